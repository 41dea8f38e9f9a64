// The loop types the web server fills itself (the address book), and the
// table of its built-in tags. The call lists come from the call records,
// which belong to a higher layer: it registers them at start-up.

#include "db/tables.h"
#include "web/adrbook.h"
#include "web/http.h"
#include "web/template_builtin.h"
#include "web/web_hooks.h"

namespace {

int template_loops_account_domain(int account)
{
    if (template_services.account_domain)
        return template_services.account_domain(account);
    return users.get(account, users_domain).value();
}

str canonical_user_name(int account)
{
    if (template_services.canonical_user_name)
        return template_services.canonical_user_name(account);
    return user_alias.get(users.get(account, users_alias).value(), user_alias_name);
}

constexpr builtin_tag tags[] = {
    {"li", tag_li},
    {"file", tag_file},
    {"product", tag_product},
    {"xml-config", tag_xml_config},
    {"oem", tag_oem},
    {"help", tag_help},
    {"header1", tag_header1},
    {"header1_v4", tag_header1_v4},
    {"header2", tag_header2},
    {"header2_v4", tag_header2_v4},
    {"max_calls", tag_max_calls},
    {"max_registrations", tag_max_registrations},
    {"button", tag_button},
    {"userphoto", tag_userphoto},
    {"link", tag_link},
    {"xml-link", tag_xml_link},
    {"web_width", tag_web_width},
    {"permission", tag_permission},
    {"delete_user_alias", tag_delete_user_alias},
    {"form_token", tag_form_token},
    {"var", tag_var},
    {"varh", tag_varh},
    {"varv", tag_varv},
    {"varx", tag_varx},
    {"arg", tag_arg},
    {"edit", tag_edit},
    {"rvar", tag_rvar},
    {"pname", tag_pname},
    {"templc", tag_templc},
    {"check", tag_check},
    {"checkn", tag_checkn},
    {"sel", tag_sel},
    {"ssel", tag_sel},
    {"rsel", tag_rsel},
    {"dbsel", tag_dbsel},
    {"set", tag_set},
    {"allow", tag_allow},
    {"load", tag_load},
    {"load_trunk", tag_load_trunk},
    {"load_adrbook", tag_load_adrbook},
    {"load_rates", tag_load_rates},
    {"load_dialplan", tag_load_dialplan},
    {"lang", tag_lang},
    {"dialplan_select", tag_dialplan_select},
    {"version", tag_version},
    {"build_date", tag_build_date},
    {"date", tag_date},
    {"copyright", tag_copyright},
    {"copyright2", tag_copyright2},
    {"cwd", tag_cwd},
    {"mac", tag_mac},
    {"fsstat", tag_fsstat},
    {"uptime", tag_uptime},
    {"rlog", tag_rlog},
    {"http_sessions", tag_http_sessions},
    {"callstat", tag_callstat},
    {"emailstat", tag_emailstat},
    {"packet_stat", tag_packet_stat},
    {"reset_ip_cache", tag_reset_ip_cache},
    {"list_access", tag_list_access},
    {"list_certs", tag_list_certs},
    {"list_domains", tag_list_domains},
    {"list_languages", tag_list_languages},
    {"list_moh", tag_list_moh},
    {"moh_list", tag_moh_list},
    {"pnp_parms", tag_pnp_parms},
    {"domain", tag_domain},
    {"dom_user_count", tag_dom_user_count},
    {"reg_list", tag_reg_list},
    {"list_timezones", tag_list_timezones},
    {"list_avail_prompts", tag_list_avail_prompts},
};

constexpr builtin_loop loops[] = {
    {"adrbook", loop_adrbook},
};

} // namespace

std::span<builtin_tag const> builtin_tags() { return tags; }
std::span<builtin_loop const> builtin_loops() { return loops; }

void loop_adrbook(http_request& r, str const& header, str const& body, str const& file)
{
    session& s = tag_session(r);
    str const match = s.last_args[str("match")];
    int count = tag_field(header, 1).value();
    if (count <= 0)
        count = 20;
    int const account = session_var(s, str("id")).value();
    if (users.get(account, users_type_name) != c_extensions)
        return;
    int const ext = users.get(account, users_type_index).value();
    if (ext == 0)
        return;
    int const domain = template_loops_account_domain(account);
    str const domain_text = decimal(domain);

    adrbook_map entries;
    str const pref = extensions.get(ext, extensions_adrbook_pref);
    if (pref != "personal")
        add_domain_adrbook_entries(entries, domain_text, match, count);
    if (pref != "domain")
        add_personal_adrbook_entries(entries, decimal(account), match, count);
    if (extensions.get(ext, extensions_adrbook_local_extns) != "false") {
        for (int other : users.search_list(users_domain, domain_text, 2147483647, 0, false)) {
            if (users.get(other, users_type_name) != c_extensions)
                continue;
            int const row = users.get(other, users_type_index).value();
            adrbook_entry e;
            e.first_name = extensions.get(row, extensions_first_name);
            e.last_name = extensions.get(row, extensions_last_name);
            if (e.first_name.empty() && e.last_name.empty())
                continue;
            if (!match.empty() && !adrbook_name_matches(e.first_name, match) &&
                !adrbook_name_matches(e.last_name, match))
                continue;
            e.name = e.first_name;
            if (!e.first_name.empty() && !e.last_name.empty())
                e.name += ' ';
            e.name += e.last_name;
            e.number = e.display = canonical_user_name(other);
            str const key = e.last_name + str(" ") + e.first_name + str(" ") + e.number;
            entries[key] = e;
        }
    }
    for (auto const& [key, e] : entries) {
        if (count <= 0)
            break;
        // A tag of the body may give the lock up: the session is looked up
        // again each time, and the loop ends when it has gone.
        session& current = tag_session(r);
        session_var(current, str("first_name")) = e.first_name;
        session_var(current, str("last_name")) = e.last_name;
        session_var(current, str("name")) = e.name;
        session_var(current, str("number")) = e.number;
        session_var(current, str("display")) = e.display;
        r.filter_file(body, file);
        if (r.session_lost)
            return;
        count--;
    }
}
