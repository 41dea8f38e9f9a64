#include "db/languages.h"

#include <sys/stat.h>

#include "db/config.h"
#include "db/tables.h"
#include "foundation/gstrings.h"

std::set<str> available_wavs;

namespace {

// Optional announcements for auto attendant menus ("aa_") and alternative
// voicemail menu prompts ("mb_").
constexpr char const* optional_prompts[] = {"aa_sales", "aa_support", "aa_accounting", "aa_investor", "aa_public",
    "aa_complain", "aa_marketing", "aa_procurement", "aa_repair", "aa_legal", "aa_reservations", "aa_laundry",
    "aa_housekeep", "aa_reception", "aa_roomservice", "aa_frontdesk", "aa_operator", "aa_customer", "aa_valet",
    "aa_fitness", "aa_healthclub", "aa_bar", "aa_medical", "aa_restaurant", "aa_airline", "aa_bus", "aa_shuttle",
    "aa_golf", "aa_tour", "aa_businesscenter", "aa_store", "aa_massage", "aa_luggage", "aa_concierge",
    "aa_bell_captain", "aa_voicemail", "aa_checkout", "aa_intcall", "aa_emergency", "aa_wakeup", "aa_toroom",
    "aa_other_inquiries", "aa_accounts_payable", "aa_accounts_receivables", "aa_bistro_division", "aa_branch_manager",
    "aa_equipment", "aa_food_service_manager", "aa_not_existing_customer", "aa_office_closed", "aa_place_order",
    "aa_please_note_options", "aa_receiving", "aa_receptionist", "aa_service_call", "aa_shipping", "aa_tech_support",
    "aa_warehouse", "aa_shipping_receiving", "aa_business_operation", "aa_business_dev", "aa_procurement2",
    "aa_std_practices", "aa_hr", "aa_president_office", "aa_national_account", "aa_ap_national_account",
    "aa_for_english", "aa_continue_english", "aa_for_french", "aa_setup_new_account", "aa_sales_division",
    "aa_retail_division", "aa_holiday", "aa_office_hours", "aa_welcome_1", "aa_welcome_2", "aa_welcome_3",
    "aa_welcome_4", "aa_welcome_5", "aa_coffee_operation", "aa_business_dev_national_account", "aa_talent_dev",
    "aa_hr_inquiries", "aa_national_account_billing", "aa_for_previous_menu", "aa_welcome_voicemail",
    "aa_national_procurement", "aa_more_info", "aa_other_sales_inquiries", "aa_payroll_benefit", "mb_to_move2",
    "mb_enter_choice2", "mb_saved2", "mb_to_mark_urgent", "mb_to_mark_private"};
static_assert(sizeof optional_prompts / sizeof optional_prompts[0] == 96);

str prompt_path(str const& language, str const& name)
{
    return str::sprintf("audio_%s/%s.wav", str::arg_str(language), str::arg_str(name));
}

// Whether the file has content, without reading a whole recording.
bool languages_has_content(str const& path)
{
    struct stat st;
    str name = path;
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

} // namespace

void check_lang_availability(str const& language)
{
    for (char const* name : optional_prompts)
        check_wav_availability(str(name), language);
}

void check_wav_availability(str const& name, str const& language)
{
    str path = prompt_path(language, name);
    if (languages_has_content(path))
        available_wavs.insert(path);
}

bool wav_available(str const& prompt, str const& language)
{
    str name = prompt.get_field(1, '/');
    name = name.empty() ? prompt : name.get_field(0, '.');
    return available_wavs.count(prompt_path(language, name)) != 0;
}

str get_moh_string(str const& type, str const& file)
{
    if (type.cmp(c_wavein) || file.empty())
        return type;
    str r = type.strip(str::lws);
    r += ':';
    r += file.strip(str::lws);
    return r;
}

str get_moh_file(int domain)
{
    int const id = domains.get(domain, domains_moh).value();
    if (mohs.has_row(id)) {
        str owner = mohs.get(id, moh_domain);
        if (owner.empty() || owner.value() == domain)
            return mohs.get(id, moh_string);
    }
    int const shared = mohs.search(moh_domain, str());
    if (shared)
        return mohs.get(shared, moh_string);
    static str const fallback("moh.wav");
    return fallback;
}

str const secret_mask("********");

bool is_secret_account_column(str const& table_name, str const& column)
{
    if (table_name == c_extensions)
        return column == extensions_sip_password || column == extensions_web_password || column == extensions_mb_pin;
    return table_name == c_conferences && (column == conferences_mod_pin || column == conferences_user_pin);
}

void load_session_with_admin(std::map<str, str>& variables)
{
    config_mutex.lock();
    for (int i = 0; i < ctrl_settings::count; i++) {
        str const& value = ctrl_setting_values[i];
        // A session ends up in pages: a secret is only said to be set.
        if (ctrl_setting_is_secret(ctrl_settings::setting(i)))
            variables[ctrl_setting_names[i]] = value.empty() ? str() : secret_mask;
        else
            variables[ctrl_setting_names[i]] = value;
    }
    config_mutex.unlock();
}
