#include "accounts/domain.h"

#include <algorithm>
#include <atomic>

#include "accounts/pending.h"
#include "accounts/registration.h"
#include "accounts/trunks.h"
#include "db/backup.h"
#include "db/config.h"
#include "db/loadsave.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "runtime/locks.h"
#include "sip/from_to_spec.h"

bool good_domain_name(str const& name)
{
    int const n = name.length();
    if (n == 0)
        return false;
    for (int i = 0; i < n; i++) {
        int const c = name[i];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            continue;
        if (i == 0)
            return false;
        if (c == '.' && name[i - 1] != '.')
            continue;
        if (c == '-' && i + 1 < n && name[i - 1] != '.' && name[i + 1] != '.')
            continue;
        return false;
    }
    return true;
}

int find_domain_without_localhost(str const& host)
{
    int const alias = domain_alias.search(domain_alias_name, host.tolower());
    return alias != 0 ? domain_alias.get(alias, domain_alias_domain).value() : 0;
}

void set_default_codes(int domain)
{
    struct code {
        str const* column;
        char const* value;
    };
    static code const codes[] = {
        {&domains_code_callcell, "*00"},
        {&domains_code_pickup_cell, "*51"},
        {&domains_code_transfer_cell, "*52"},
        {&domains_code_conference, "*53"},
        {&domains_code_connect, "*601"},
        {&domains_code_seize, "*602"},
        {&domains_code_unseize, "*603"},
        {&domains_code_credit, "*61"},
        {&domains_code_wakeup, "*62"},
        {&domains_code_trace, "*63"},
        {&domains_code_agent_login, "*64"},
        {&domains_code_agent_logout, "*65"},
        {&domains_code_redial, "*66"},
        {&domains_code_bcide, "*67"},
        {&domains_code_bcidd, "*68"},
        {&domains_code_return, "*69"},
        {&domains_code_cfr, "*70"},
        {&domains_code_cfae, "*71"},
        {&domains_code_cfad, "*72"},
        {&domains_code_cfbe, "*73"},
        {&domains_code_cfbd, "*74"},
        {&domains_code_cfne, "*75"},
        {&domains_code_cfnd, "*76"},
        {&domains_code_transfer, "*77"},
        {&domains_code_dnde, "*78"},
        {&domains_code_dndd, "*79"},
        {&domains_code_cfaa, "*80"},
        {&domains_code_barge, "*81"},
        {&domains_code_teach, "*82"},
        {&domains_code_listen, "*83"},
        {&domains_code_cleanup, "*84"},
        {&domains_code_park, "*85"},
        {&domains_code_retrieve, "*86"},
        {&domains_code_pickup, "*87"},
        {&domains_code_banoe, "*88"},
        {&domains_code_banod, "*89"},
        {&domains_code_intercom, "*90"},
        {&domains_code_white, "*91"},
        {&domains_code_black, "*92"},
        {&domains_code_vme, "*95"},
        {&domains_code_vmd, "*96"},
        {&domains_code_govm, "*97"},
        {&domains_code_rec, "*98"},
        {&domains_code_clrvm, "*99"},
    };
    for (code const& c : codes)
        domains.set(domain, *c.column, str(c.value), false, false);
    domains.write_row(domain, false);
}

str get_extension_parm(int account, str const& column)
{
    return extensions.get(users.cell(account, users_type_index).value(), column);
}

int get_user_profile(int account)
{
    int const own = button_lists.search(button_list_user, str::sprintf("%d", str::arg_int(account)));
    if (own != 0)
        return own;
    // Another type's row id would read an unrelated extension's list; a
    // list stored before lists were checked may be another tenant's.
    if (!is_extension(account))
        return 0;
    str const named = get_extension_parm(account, extensions_profile);
    return button_list_for_account(account, named) ? named.value() : 0;
}

namespace {

// The blank-separated fields of a value, empty ones dropped.
std::vector<str> blank_fields(str const& value)
{
    std::vector<str> r;
    for (int i = 0;; i++) {
        str const field = value.get_field(i, ' ');
        if (field.empty()) {
            if (value.get_rest(i, ' ').empty())
                break;
            continue;
        }
        r.push_back(field);
    }
    return r;
}

// The MAC entries of a value, upper-cased hexadecimal digits only.
std::vector<str> clean_macs(str const& value)
{
    std::vector<str> r;
    for (str const& field : blank_fields(value)) {
        str const upper = field.toupper();
        str clean;
        for (int k = 0; k < upper.length(); k++) {
            int const c = upper[k];
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))
                clean += char(c);
        }
        r.push_back(clean);
    }
    return r;
}

void rebuild_rows(table& t, str const& key_column, str const& user_column, int account,
    std::vector<str> const& keys)
{
    str const user = decimal(account);
    t.delete_row(user_column, user);
    for (str const& key : keys) {
        int const row = t.add_row(false);
        t.set(row, user_column, user, false, false);
        t.set(row, key_column, key, true, false);
    }
}

// "h:mm" from what was typed: "7:5", "730", "0730".
str normalise_wakeup(str const& value)
{
    str hours, minutes;
    if (value.contains_char(':')) {
        hours = value.get_field(0, ':');
        minutes = value.get_field(1, ':');
    } else if (value.length() == 3) {
        hours = value.substr(0, 1);
        minutes = value.substr(1);
    } else {
        hours = value.leftstr(2);
        minutes = value.rightstr(2);
    }
    return str::sprintf("%d:%s", hours.value(), str::sprintf("%02d", minutes.value()));
}

} // namespace

bool button_list_for_account(int account, str const& list)
{
    if (list.empty() || list == "0")
        return true;
    int const row = list.value();
    if (!list.is_number() || row <= 0 || !button_lists.has_row(row))
        return false;
    // A phone shows its list's lamps and call state: never another
    // tenant's, nor a colleague's personal list.
    str const owner = button_lists.get(row, button_list_user);
    return button_lists.get(row, button_list_domain).value() == get_domain(account) &&
        (owner.empty() || owner.value() == account);
}

void set_extension_parm(int account, str const& column, str const& given)
{
    int const row = users.get(account, users_type_index).value();
    str const old = extensions.get(row, column);
    str value = given;

    if (column == extensions_mac) {
        std::vector<str> entries;
        if (!value.empty() && value != "*" && value != "?") {
            entries = clean_macs(value);
            int const domain = get_domain(account);
            for (str const& entry : entries) {
                for (int mac : macs.search_list(macs_adr, entry, 2147483647, 0, false)) {
                    if (get_domain(macs.get(mac, macs_user).value()) != domain) {
                        log_msg(log_group::general, 3, str::sprintf("MAC %s already used in different domain", entry));
                        return;
                    }
                }
            }
            value = str();
            for (str const& entry : entries)
                value += (value.empty() ? str() : str(" ")) + entry;
        }
        rebuild_rows(macs, macs_adr, macs_user, account, entries);
    } else if (column == extensions_profile) {
        if (!button_list_for_account(account, value)) {
            log_msg(log_group::general, 3,
                str::sprintf("Key list %s is not one of the domain of %s", value, get_canonical_useratdomain(account)));
            return;
        }
    } else if (column == extensions_cell_display) {
        int const domain = get_domain(account);
        std::vector<str> numbers;
        for (str const& entry : blank_fields(value))
            numbers.push_back(purify_telnumber_input(domain, entry));
        rebuild_rows(cells, cells_number, cells_user, account, numbers);
    } else if (column == extensions_wakeup) {
        if (!value.empty())
            value = normalise_wakeup(value);
        if (!old.empty())
            remove_wakeup(account, str("wakeup"));
        if (!value.empty())
            add_wakeup(get_wakeup_timestamp(value, get_extension_tz(account)), account, str("wakeup"), str(), str());
    } else if (column == "agent_login") {
        auto const change = value.icmp("true") ? agent_login_hooks.log_in : agent_login_hooks.log_out;
        if (change)
            change(account);
        return;
    }

    if (value == old || !extensions.has_row(row))
        return;
    extensions.set(row, column, value, true, false);

    if (column == extensions_sip_password) {
        extensions_password_changed(account);
    } else if (column == extensions_cfr) {
        email_extension_status(account);
    } else if (column == extensions_vm_indicator) {
        notify_mwi(account, 0);
    } else if (column == extensions_cfa) {
        notify_state_change(account);
        notify_feature_event(account, false, true, false, false, 0);
        notify_csta_application_non_call(account, str("cfa"), value);
    } else if (column == extensions_cfb) {
        notify_state_change(account);
        notify_feature_event(account, false, false, true, false, 0);
        notify_csta_application_non_call(account, str("cfb"), value);
    } else if (column == extensions_cfn || column == extensions_cfn_timeout) {
        notify_state_change(account);
        notify_feature_event(account, false, false, false, true, 0);
        notify_csta_application_non_call(account, column, value);
    } else if (column == extensions_dnd) {
        notify_state_change(account);
        notify_feature_event(account, true, false, false, false, 0);
        if (agent_login_hooks.track_availability)
            agent_login_hooks.track_availability(account, str("dnd"), str(value == "false" ? "login" : "logout"));
        notify_csta_application_non_call(account, str("dnd"), value);
    }
    // The consoles watching the extension: the builder says which columns
    // they show (an empty fragment for the others).
    if (int const domain = get_domain(account); state_change_watched(account, domain)) {
        str const data = build_user_data(account, column, value);
        if (!data.empty())
            post_state_change(account, domain, data, str("extensions"));
    }
}

void reset_extension(int account, bool keep)
{
    str const password = get_extension_parm(account, extensions_sip_password);
    str const web_pass = get_extension_parm(account, extensions_web_password);
    str const mb_pin = get_extension_parm(account, extensions_mb_pin);
    str const mac = get_extension_parm(account, extensions_mac);
    str const profile = get_extension_parm(account, extensions_profile);

    remove_working_file(recorded_name_file(account), true);
    for (str const& key : blank_fields(get_extension_parm(account, extensions_personal_greetings)))
        remove_working_file(personal_greeting_file(account, key), true);
    str const user = decimal(account);
    for (int message : messages.search_list(messages_user, user, 2147483647, 0, false))
        remove_working_file(messages.get(message, messages_filename), true);
    messages.delete_row(messages_user, user);
    adrbook.delete_row(adrbook_user, user);

    extensions.reset_row(users.get(account, users_type_index).value());
    // The emptied account keeps no phone, cell number or wake-up call of its
    // last user: an old phone must not provision as this account.
    macs.delete_row(macs_user, user);
    cells.delete_row(cells_user, user);
    remove_wakeup(account, str("wakeup"));

    if (!keep)
        return;
    set_extension_parm(account, extensions_sip_password, password);
    set_extension_parm(account, extensions_web_password, web_pass);
    set_extension_parm(account, extensions_mb_pin, mb_pin);
    set_extension_parm(account, extensions_mac, mac);
    set_extension_parm(account, extensions_profile, profile);
    set_extension_parm(account, extensions_name_use, str("false"));
}

// ---- the per-domain alias index ----

std::map<int, domain_index> domain_indexes;

void domain_index::update(int domain)
{
    // Byte order of the names; a later row of an equal name replaces the
    // earlier one.
    std::map<str, int> by_name;
    for (int alias : user_alias.search_list(user_alias_domain, decimal(domain), 2147483647, 0, false))
        by_name[user_alias.get(alias, user_alias_name)] = alias;
    aliases.clear();
    names.clear();
    aliases.reserve(by_name.size());
    names.reserve(by_name.size());
    for (auto const& entry : by_name) {
        aliases.push_back(entry.second);
        names.push_back(entry.first);
    }
}

int domain_index::lower_bound(str const& name) const
{
    return int(std::lower_bound(names.begin(), names.end(), name) - names.begin());
}

void domain_index::update_domain(int domain) { domain_indexes[domain].update(domain); }

void domain_index::update_domains()
{
    domain_indexes.clear();
    for (int domain = domains.first(); domain != 0; domain = domains.next(domain)) {
        update_domain(domain);
        refresh_buttons_user(domain);
    }
}

void domain_index::delete_domain(int domain) { domain_indexes.erase(domain); }

// ---- lookups ----

namespace {

// The account of an alias row unless it is disabled.
int enabled_account(int alias)
{
    if (alias == 0)
        return 0;
    int const account = user_alias.get(alias, user_alias_user).value();
    return is_user_disabled(account) ? 0 : account;
}

bool has_type(int account, char const* type) { return account != 0 && users.cell(account, users_type_name) == type; }

} // namespace

int find_domain(str const& host)
{
    if (host.empty())
        return 0;
    int alias = domain_alias.search(domain_alias_name, host.tolower());
    if (alias == 0)
        alias = domain_alias.search(domain_alias_name, c_localhost);
    return alias != 0 ? domain_alias.get(alias, domain_alias_domain).value() : 0;
}

int get_domain(int account)
{
    if (account == 0)
        return 0;
    int const domain = users.cell(account, users_domain).value();
    if (domain != 0)
        return domain;
    int const from_alias = user_alias.cell(users.cell(account, users_alias).value(), user_alias_domain).value();
    if (from_alias != 0)
        users.set(account, users_domain, decimal(from_alias), true, false);
    return from_alias;
}

str get_domain_name(str const& text)
{
    str const host = text.get_field(1, '@');
    if (!host.empty())
        return host;
    str one;
    for (int row = domain_alias.first(); row != 0; row = domain_alias.next(row)) {
        str const name = domain_alias.get(row, domain_alias_name);
        if (row == domain_alias.first())
            one = name;
        else if (name != one)
            return str();
    }
    return one;
}

str domain_number(int domain, str const& number)
{
    return str::sprintf("<sip:%s@%s>", number, get_canonical_domain_name(domain));
}

// The alias row of the name in the domain: a binary search of the domain's
// index, each hit checked against the row (the index is rebuilt only when
// accounts change, so it may lag); else the table's name index, whose group
// holds that name in every domain.
static int alias_in_domain(int domain, str const& name)
{
    auto const it = domain_indexes.find(domain);
    if (it != domain_indexes.end()) {
        domain_index const& index = it->second;
        int const low = index.lower_bound(name);
        if (low < index.size()) {
            int const alias = index.account(low);
            if (user_alias.get(alias, user_alias_name) == name
                && user_alias.get(alias, user_alias_domain).value() == domain)
                return alias;
        }
    }
    return user_alias.search(user_alias_name, name, user_alias_domain, decimal(domain));
}

int find_user(int domain, str const& name, bool fallback)
{
    int const alias = alias_in_domain(domain, name);
    if (alias != 0)
        return enabled_account(alias);
    if (!fallback)
        return 0;
    if (!domains.get(domain, domains_country_code).empty() && name[0] == '+')
        return find_tel_user(name);
    return find_system_user(name);
}

int find_user(str const& text, bool fallback)
{
    str const user = text.get_field(0, '@');
    str const host = text.get_field(1, '@');
    if (user.empty() || host.empty())
        return 0;
    int const domain = find_domain(host);
    if (domain != 0) {
        int const alias = alias_in_domain(domain, user);
        if (alias != 0)
            return enabled_account(alias);
    }
    return fallback ? find_tel_user(user) : 0;
}

int find_system_user(str const& name) { return enabled_account(user_alias.search(user_alias_name, name)); }

int find_tel_user(str const& name) { return find_system_user(name); }

int find_system_account(int domain, str const& name, bool any_domain)
{
    int const alias = alias_in_domain(domain, name);
    if (alias != 0)
        return enabled_account(alias);
    return any_domain ? find_system_user(name) : 0;
}

str get_extension_user_id(str const& domain, str const& name)
{
    int const alias = user_alias.search(user_alias_name, name, user_alias_domain, domain);
    str const account = user_alias.get(alias, user_alias_user);
    return is_extension(account.value()) ? account : str();
}

bool get_user_domain(sip_uri const& uri, int& account, int& domain)
{
    domain = find_domain(uri.get_host());
    if (domain == 0) {
        account = 0;
        return false;
    }
    account = find_user(domain, get_global_number(domain, uri.get_user()), false);
    return account != 0;
}

bool get_user_domain(str const& text, int& account, int& domain)
{
    from_to_spec const spec(text);
    return get_user_domain(spec.addr_spec(), account, domain);
}

bool is_anonymous(from_to_spec const& from)
{
    sip_uri const& uri = from.addr_spec();
    str const user = uri.get_user();
    int const domain = find_domain(uri.get_host());
    if (domain != 0 && find_user(domain, user, false) != 0)
        return false;
    int const n = user.length();
    if (n == 0)
        return true;
    for (int i = 0; i < n; i++) {
        int const c = user[i];
        if (!(c >= '0' && c <= '9') && !(i == 0 && c == '+'))
            return true;
    }
    return n < 3;
}

// ---- account properties ----

bool valid_type(str const& type)
{
    static char const* const types[] = {"extensions", "attendants", "callingcards", "hunts", "hoots", "srvflags",
        "ivrnodes", "colines", "acds", "conferences", "orbits"};
    for (char const* t : types)
        if (type == t)
            return true;
    return false;
}

bool is_extension(int account) { return has_type(account, "extensions"); }
bool is_hunt(int account) { return has_type(account, "hunts"); }
bool is_acd(int account) { return has_type(account, "acds"); }
bool is_hoot(int account) { return has_type(account, "hoots"); }
bool is_orbit(int account) { return has_type(account, "orbits"); }
bool is_callingcard(int account) { return has_type(account, "callingcards"); }
bool is_ivrnode(int account) { return has_type(account, "ivrnodes"); }
bool is_user_disabled(int account) { return users.cell(account, users_disabled) == "true"; }

int count_user_calls(int account) { return legs.count(leg_extension, decimal(account)); }

int count_active_user_calls(int account)
{
    int n = 0;
    for (int leg : legs.search_list(leg_extension, decimal(account), 2147483647, 0, false))
        if (!legs.get(leg, leg_connect).empty())
            n++;
    return n;
}

int get_reg_count(int domain)
{
    int n = 0;
    for (int account : users.search_list(users_domain, decimal(domain), users_type_name, str("extensions"), 2147483647,
             0, false))
        n += int(get_registrations(account, str()).size());
    return n;
}

int get_num_accounts(int domain, str const& ignored, str const& filter)
{
    auto const it = domain_indexes.find(domain);
    if (it == domain_indexes.end())
        return 0;
    domain_index const& index = it->second;
    if (filter.empty() || filter == "all")
        return index.size();
    bool const by_registration = filter == "r_extensions" || filter == "a_extensions" || filter == "u_extensions";
    int n = 0;
    for (int i = 0; i < index.size(); i++) {
        int const account = user_alias.get(index.account(i), user_alias_user).value();
        str const type = users.get(account, users_type_name);
        if (type == "extensions" && by_registration) {
            if (filter == "a_extensions") {
                n++;
                continue;
            }
            bool const registered = !get_registrations(account, str()).empty();
            if (registered == (filter == "r_extensions"))
                n++;
        } else if (type == filter) {
            n++;
        }
    }
    return n;
}

// ---- text helpers ----

bool good_user_name(str const& name)
{
    int const n = name.length();
    if (n == 0)
        return false;
    if (name[0] == '+' && n > 1) {
        for (int i = 1; i < n; i++)
            if (name[i] < '0' || name[i] > '9')
                return false;
        return true;
    }
    for (int i = 0; i < n; i++) {
        int const c = name[i];
        bool const ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-'
            || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

bool valid_name_char(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-'
        || c == '_' || c == '+' || c == '.';
}

str append_extension(str const& name, str const& extension)
{
    return extension.empty() ? name : str::sprintf("%s (%s)", name, extension);
}

int get_seconds(str const& text)
{
    str const t = text.strip(str(" \t\r\n"));
    if (t.empty())
        return 0;
    int const last = t[t.length() - 1];
    int unit = 0;
    switch (last) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 604800; break;
    default: return t.value();
    }
    return t.substr(0, t.length() - 1).strip(str(" \t\r\n")).value() * unit;
}

str randhex(int mask, int bits)
{
    unsigned int const v = ((utils::rand() & mask) | bits) & 0xffff;
    char out[4];
    utils::write_hex_fixed(out, v, 4);
    return str(out, 4);
}

str get_uuid()
{
    return str("urn:uuid:") + randhex(65535, 0) + randhex(65535, 0) + str("-") + randhex(65535, 0) + str("-")
        + randhex(4095, 16384) + str("-") + randhex(16383, 32768) + str("-") + randhex(65535, 0)
        + randhex(65535, 0) + randhex(65535, 0);
}

// ---- domain life cycle ----

namespace {

str const c_true("true");

// Every trunk of the domain sent to the SIP-server half again: a clean row
// written with the trigger only runs the trigger.
void setup_domain_trunks(int domain)
{
    for (int trunk : trunks.search_list(trunks_domain, decimal(domain), 2147483647, 0, false))
        trunks.write_row(trunk, true);
}

// The trunk with its CO lines (and their accounts) and the dial-plan entries
// that name it; the trigger tells the SIP-server half it is gone, once.
void delete_trunk_rows(int trunk)
{
    form_vars vars;
    delete_trunk(vars, trunk);
}

int import_account(int domain, std::vector<str> const& names, str const& type)
{
    form_vars vars;
    return setup_user(vars, true, 0, domain, names, type);
}

} // namespace

int setup_domain(form_vars& vars, int edited, str const& name_text, str const& alias_text)
{
    str const name = name_text.tolower();
    str const aliases = alias_text.tolower();
    auto refuse = [&](char const* flag) {
        vars[str(flag)] = c_true;
        vars[str("primary_name")] = name;
        vars[str("alias_name")] = aliases;
        return 0;
    };
    if (edited != 0 && !domains.has_row(edited))
        return 0;

    // Nothing changes before every name has passed both checks.
    bool valid = good_domain_name(name);
    for (int i = 0; valid; i++) {
        str const alias = aliases.get_field(i, ' ');
        if (alias.empty())
            break;
        valid = good_domain_name(alias);
    }
    if (!valid)
        return refuse("dom_name");

    auto taken = [edited](str const& host) {
        int const owner = find_domain_without_localhost(host);
        return owner != 0 && owner != edited;
    };
    bool conflict = taken(name);
    for (int i = 0; !conflict; i++) {
        str const alias = aliases.get_field(i, ' ');
        if (alias.empty())
            break;
        conflict = taken(alias);
    }
    if (conflict)
        return refuse("dom_exists");

    int domain = edited;
    if (domain == 0) {
        domain = domains.add_row(false);
        if (domain == 0)
            return 0;
        set_default_codes(domain);
        domains.set(domain, domains_prov_user, str("admin"), false, false);
        // Each domain its own secrets: phones of one domain must not be able
        // to fetch another's configuration with a shipped password.
        domains.set(domain, domains_prov_pass, utils::generate_randpat(16), false, false);
        domains.set(domain, domains_prov_pin, utils::generate_randdigits(10), false, false);
        domains.set(domain, domains_cfn_timeout, str("10"), false, false);
        domains.set(domain, domains_mb_timeout, str("20"), false, false);
        domains.set(domain, domains_mb_pinsize, str("4"), false, false);
        domains.set(domain, domains_mb_prefix, str("8"), false, false);
        domains.set(domain, domains_mb_size, str("20"), true, false);
    } else {
        domain_alias.delete_row(domain_alias_domain, decimal(domain));
    }

    str const id = decimal(domain);
    domains.set(domain, domains_name, name, true, false);
    auto add_alias = [&id](str const& host) {
        int const row = domain_alias.add_row(false);
        domain_alias.set(row, domain_alias_domain, id, false, false);
        domain_alias.set(row, domain_alias_name, host, true, false);
    };
    add_alias(name);
    for (int i = 0;; i++) {
        str const alias = aliases.get_field(i, ' ');
        if (alias.empty())
            break;
        add_alias(alias);
    }

    vars[str("dom_created")] = c_true;
    vars[str("dom_primary")] = name;
    if (edited == 0) {
        vars.erase(str("primary_name"));
        vars.erase(str("alias_name"));
    } else {
        vars[str("primary_name")] = name;
        vars[str("alias_name")] = aliases;
    }
    setup_domain_trunks(domain);
    domain_index::update_domains();
    return domain;
}

void delete_domain_alias(int alias)
{
    if (!domain_alias.has_row(alias))
        return;
    int const domain = domain_alias.get(alias, domain_alias_domain).value();
    str const name = domain_alias.get(alias, domain_alias_name);
    str const primary = domains.get(domain, domains_name);
    domain_alias.delete_row(alias);
    if (name != primary)
        return;
    int const next = domain_alias.search(domain_alias_domain, decimal(domain));
    if (next != 0) {
        domains.set(domain, domains_name, domain_alias.get(next, domain_alias_name), true, false);
        return;
    }
    log_msg(log_group::web, 2, str("Deleting last alias, removing all domain data"));
    delete_domain(domain);
}

void delete_domain(int domain)
{
    if (domain == 0)
        return;
    str const id = decimal(domain);
    for (int alias : user_alias.search_list(user_alias_domain, id, 2147483647, 0, false))
        delete_user_alias(alias);
    // Accounts that kept no alias in the domain go as well.
    for (int account : users.search_list(users_domain, id, 2147483647, 0, false))
        delete_user(account);
    for (int plan : dial_plan.search_list(dial_plan_domain, id, 2147483647, 0, false))
        delete_dial_plan(plan);
    for (int trunk : trunks.search_list(trunks_domain, id, 2147483647, 0, false))
        delete_trunk_rows(trunk);
    delete_a_registration(registrations_domain, id);
    adrbook.delete_row(adrbook_domain, id);
    for (int list : button_lists.search_list(button_list_domain, id, 2147483647, 0, false))
        button_list_delete(list);
    domains.delete_row(domain);
    domain_index::delete_domain(domain);
    domain_index::update_domains();
}

int import_domain(form_vars& vars, str const& name, str const& aliases, str const& archive)
{
    std::unique_ptr<staged_domain_archive> const staged = stage_domain_archive(archive);
    return import_domain(vars, name, aliases, *staged);
}

int import_domain(form_vars& vars, str const& name, str const& aliases, staged_domain_archive const& staged)
{
    if (!staged.valid) {
        vars[str("dom_archive")] = c_true;
        return 0;
    }
    int const domain = setup_domain(vars, 0, name, aliases);
    if (domain == 0)
        return 0;
    // The audio files that come with it (every member but the document),
    // for the answer to say what came in.
    vars[str("imported_audio")] = decimal(staged.audio_members);
    if (!load_domain(domain, staged, &import_account)) {
        // Checked above; should the load refuse all the same, no half domain
        // stays behind.
        for (int alias : domain_alias.search_list(domain_alias_domain, decimal(domain), 2147483647, 0, false))
            domain_alias.delete_row(alias);
        delete_domain(domain);
        return 0;
    }
    // The phones' addresses go through the same door as a typed one: the
    // index the phones are found by, and the refusal of an address that
    // another domain's phone has.
    for (int account : users.search_list(users_domain, decimal(domain), users_type_name, str("extensions"),
             2147483647, 0, false)) {
        int const row = users.get(account, users_type_index).value();
        str const mac = extensions.get(row, extensions_mac);
        if (mac.empty())
            continue;
        extensions.set(row, extensions_mac, str(), true, false);
        set_extension_parm(account, extensions_mac, mac);
    }
    domain_index::update_domains();
    return domain;
}

void country_code_changed(int domain, bool refresh)
{
    str const id = decimal(domain);
    for (int alias : user_alias.search_list(user_alias_domain, id, 2147483647, 0, false)) {
        // A display text that gives no valid name (a description such as
        // "Front desk") leaves the name as it is: names end up in URIs and
        // file names.
        str const name = purify_telnumber_input(domain, user_alias.get(alias, user_alias_display_name));
        if (good_user_name(name) && name != user_alias.get(alias, user_alias_name))
            user_alias.set(alias, user_alias_name, name, true, false);
    }
    for (int entry : adrbook.search_list(adrbook_domain, id, 2147483647, 0, false)) {
        str const number = purify_telnumber_input(domain, adrbook.get(entry, adrbook_display_number));
        if (!number.empty() && number != adrbook.get(entry, adrbook_number))
            adrbook.set(entry, adrbook_number, number, true, false);
    }
    for (int account : users.search_list(users_domain, id, users_type_name, str("extensions"), 2147483647, 0, false)) {
        str const cells_text = get_extension_parm(account, extensions_cell_display);
        if (!cells_text.empty())
            set_extension_parm(account, extensions_cell_display, cells_text);
    }
    if (refresh) {
        domain_index::update_domain(domain);
        setup_domain_trunks(domain);
    }
}

// ---- account life cycle ----

int setup_user(form_vars& vars, bool system_admin, int edited, int domain, std::vector<str> const& entered,
    str const& type)
{
    if (!valid_type(type)) {
        log_msg(log_group::general, 0, str::sprintf("Create User: Trying to create invalid type(%s)", type));
        vars[str("invalid_user_type")] = c_true;
        return 0;
    }
    // The edited account is named by the form, never by what the session
    // has open; it must be one of the domain's.
    if (edited != 0 && (!users.has_row(edited) || get_domain(edited) != domain)) {
        log_msg(log_group::general, 5, str::sprintf("Create User: Account %d is not one of domain %d", edited, domain));
        return 0;
    }
    str const domain_id = decimal(domain);
    // Limits keep new accounts out; an existing one can always be saved.
    if (domain != 0 && edited == 0) {
        str const max_accounts = domains.get(domain, domains_max_accounts);
        if (max_accounts.is_number() && users.count(users_domain, domain_id) >= max_accounts.value()) {
            log_msg(log_group::general, 0,
                str::sprintf(
                    "Create User: Domain %s does not permit more accounts", get_canonical_domain_name(domain)));
            vars[str("no_more_dom_accounts")] = c_true;
            return 0;
        }
        str const max_extensions = domains.get(domain, domains_max_extensions);
        if (type == "extensions" && max_extensions.is_number()
            && users.count(users_domain, domain_id, users_type_name, type) >= max_extensions.value()) {
            log_msg(log_group::general, 0,
                str::sprintf(
                    "Create User: Domain %s does not permit more extensions", get_canonical_domain_name(domain)));
            vars[str("no_more_dom_extensions")] = c_true;
            return 0;
        }
    }

    struct namepair {
        str name, display;
    };
    std::vector<namepair> pairs;
    for (str const& text : entered) {
        str const name = purify_telnumber_input(domain, text);
        if (name.empty())
            continue;
        bool twice = false;
        for (namepair const& p : pairs)
            twice = twice || p.name == name;
        if (!twice)
            pairs.push_back({name, text});
    }
    if (pairs.empty()) {
        log_msg(log_group::general, 5, str("No username provided"));
        return 0;
    }

    for (namepair const& p : pairs) {
        // Names end up in URIs, file names and call records.
        if (!good_user_name(p.name)) {
            log_msg(log_group::general, 5, str::sprintf("Create User: Invalid username %s", p.display));
            vars[str("invalid_user_name")] = c_true;
            return 0;
        }
        bool const global = p.name[0] == '+';
        // A disabled account holds its names as well: enabling it again must
        // not give two accounts one name.
        int holder = 0;
        for (int alias : user_alias.search_list(user_alias_name, p.name, 2147483647, 0, false)) {
            if (!global && user_alias.get(alias, user_alias_domain) != domain_id)
                continue;
            holder = user_alias.get(alias, user_alias_user).value();
            if (holder != edited)
                break;
        }
        if (holder != 0 && holder != edited) {
            log_msg(log_group::general, 5, str::sprintf("Create User: The name %s is already in use", p.display));
            vars[str("user_exists")] = c_true;
            return 0;
        }
        if (global && holder == 0 && edited != 0 && !system_admin) {
            log_msg(log_group::general, 5, str::sprintf("No permission to setup %s", p.display));
            vars[str("user_exists")] = c_true;
            return 0;
        }
    }

    int account = edited;
    if (account == 0) {
        account = users.add_row(false);
        if (account == 0)
            return 0;
        log_msg(log_group::general, 5, str::sprintf("Creating new user with id %d", account));
    } else {
        for (int alias : user_alias.search_list(user_alias_user, decimal(account), 2147483647, 0, false)) {
            log_msg(log_group::general, 5, str::sprintf("User with id %d already exists, delete aliases", account));
            user_alias.delete_row(alias);
        }
    }
    str const account_id = decimal(account);
    bool first = true;
    for (namepair const& p : pairs) {
        int const alias = user_alias.add_row(false);
        log_msg(log_group::general, 5, str::sprintf("Add user alias with id %d", alias));
        if (first) {
            log_msg(log_group::general, 5, str::sprintf("Set type %s for user id %d", type, account));
            users.set(account, users_type_name, type, false, false);
            users.set(account, users_alias, decimal(alias), false, false);
            users.set(account, users_domain, domain_id, true, false);
            first = false;
        }
        user_alias.set(alias, user_alias_user, account_id, false, false);
        user_alias.set(alias, user_alias_domain, domain_id, false, false);
        user_alias.set(alias, user_alias_name, p.name, false, false);
        user_alias.set(alias, user_alias_display_name, p.display, true, false);
    }

    domain_index::update_domain(domain);
    refresh_buttons_user(domain);
    setup_domain_trunks(domain);
    vars[str("user_created")] = c_true;
    vars[str("user_primary")] = pairs.front().display;
    return account;
}

void delete_user(int account)
{
    if (account == 0)
        return;
    int const domain = get_domain(account);
    str const user = decimal(account);
    delete_a_registration(registrations_tuser, user);
    delete_a_registration(registrations_fuser, user);
    for (int list : button_lists.search_list(button_list_user, user, 2147483647, 0, false))
        button_list_delete(list);
    login.delete_row(login_extension, user);
    login.delete_row(login_group, user);
    macs.delete_row(macs_user, user);
    cells.delete_row(cells_user, user);
    adrbook.delete_row(adrbook_user, user);

    // Only the account's own files, by the names the system gives them: a
    // cell may name anything. A missing one is no fault.
    str const type = users.get(account, users_type_name);
    int const row = users.get(account, users_type_index).value();
    for (str const* c : account_file_columns(type))
        remove_working_file(account_column_file(type, *c, account), true);
    if (type == "extensions") {
        remove_working_file(recorded_name_file(account), true);
        remove_working_file(account_picture_file(account), true);
        for (str const& key : blank_fields(extensions.get(row, extensions_personal_greetings)))
            remove_working_file(personal_greeting_file(account, key), true);
        extensions.delete_row(row);
    } else if (type == "conferences") {
        for (int schedule : schedules.search_list(schedules_confid, user, 2147483647, 0, false))
            delete_schedule(schedule);
        conferences.delete_row(row);
    } else if (valid_type(type)) {
        get_table(type).delete_row(row);
    }

    for (int message : messages.search_list(messages_user, user, 2147483647, 0, false)) {
        remove_working_file(messages.get(message, messages_filename), true);
        messages.delete_row(message);
    }
    users.delete_row(account);
    user_alias.delete_row(user_alias_user, user);
    if (domain != 0) {
        domain_index::update_domain(domain);
        refresh_buttons_user(domain);
    }
}

void delete_user_alias(int alias)
{
    if (!user_alias.has_row(alias))
        return;
    int const account = user_alias.get(alias, user_alias_user).value();
    int const primary = users.get(account, users_alias).value();
    int const domain = get_domain(account);
    user_alias.delete_row(alias);
    if (users.has_row(account) && primary == alias) {
        int const next = user_alias.search(user_alias_user, decimal(account));
        if (next == 0) {
            delete_user(account);
        } else {
            users.set(account, users_alias, decimal(next), false, false);
            users.set(account, users_domain, user_alias.get(next, user_alias_domain), true, false);
        }
    }
    if (domain != 0) {
        domain_index::update_domain(domain);
        refresh_buttons_user(domain);
    }
}

void delete_user_and_aliases(int alias)
{
    int const account = user_alias.get(alias, user_alias_user).value();
    bool const primary = account != 0 && users.get(account, users_alias).value() == alias;
    if (primary && domains.get(get_domain(account), domains_delete_alias) == c_true) {
        for (int a : user_alias.search_list(user_alias_user, decimal(account), 2147483647, 0, false))
            delete_user_alias(a);
        return;
    }
    delete_user_alias(alias);
}

void enable_user(int alias)
{
    int const account = user_alias.get(alias, user_alias_user).value();
    if (!users.has_row(account))
        return;
    log_msg(log_group::general, 1, str::sprintf("Enable user initiated from the web interface on user id %d", account));
    users.set(account, users_disabled, str("false"), true, false);
}

void disable_user(int alias)
{
    int const account = user_alias.get(alias, user_alias_user).value();
    if (!users.has_row(account))
        return;
    log_msg(
        log_group::general, 1, str::sprintf("Disable user initiated from the web interface on user id %d", account));
    users.set(account, users_disabled, c_true, true, false);
    if (is_extension(account)) {
        delete_a_registration(registrations_tuser, decimal(account));
        delete_a_registration(registrations_fuser, decimal(account));
    }
}

void reboot_devices(int alias)
{
    int const account = user_alias.get(alias, user_alias_user).value();
    if (!is_extension(account))
        return;
    log_msg(
        log_group::general, 1, str::sprintf("Reboot accounts initiated from the web interface on user id %d", account));
    send_notify(account, 0, str("check-sync"), str(), str());
}

void wiper_add(str const& context, str const& name)
{
    int row = wipers.search(wiper_filename, name);
    if (row == 0) {
        row = wipers.add_row(false);
        if (row == 0)
            return;
        wipers.set(row, wiper_filename, name, false, false);
    }
    wipers.set(row, wiper_context, context, true, false);
}

void wiper_clear(str const& context)
{
    for (int row : wipers.search_list(wiper_context, context, 2147483647, 0, false)) {
        remove_working_file(wipers.get(row, wiper_filename), false);
        wipers.delete_row(row);
    }
}

void wiper_clear()
{
    for (int row = wipers.first(); row != 0; row = wipers.next(row))
        if (wipers.get(row, wiper_context) != "record")
            remove_working_file(wipers.get(row, wiper_filename), false);
    wipers.delete_row();
}

// ---- dial plans ----

using utils::get_csv_cell;
using utils::get_csv_line;
using utils::get_csv_value;
using utils::get_javascript;

namespace {

// The ordered lines of a text form, by the numeric value of the first field;
// equal values keep the order of their row ids.
str ordered_text(std::multimap<int, str> const& lines)
{
    str text;
    for (auto const& [key, line] : lines)
        text += line;
    return get_javascript(text);
}

// The trunk a dial-plan line names: the plan's domain's first, then a
// global one. Another domain's trunk is never used.
int find_plan_trunk(str const& domain, str const& name)
{
    int const own = trunks.search(trunks_name, name, trunks_domain, domain);
    return own != 0 ? own : trunks.search(trunks_name, name, trunks_reg_global, c_true);
}

bool plan_readable(int domain, int plan)
{
    return dial_plan.has_row(plan)
        && (dial_plan.get(plan, dial_plan_domain).value() == domain || dial_plan.get(plan, dial_plan_global) == c_true);
}

bool profile_of(int domain, int profile)
{
    if (!button_lists.has_row(profile))
        return false;
    if (button_lists.get(profile, button_list_domain).value() == domain)
        return true;
    int const owner = button_lists.get(profile, button_list_user).value();
    return owner != 0 && get_domain(owner) == domain;
}

} // namespace

str txt_dial_plan(int domain, str const& plan_text)
{
    int const plan = plan_text.value();
    if (!plan_text.is_number() || !plan_readable(domain, plan))
        return str();
    std::multimap<int, str> lines;
    for (int entry : dial_plan_entry.search_list(dial_plan_entry_id, decimal(plan), 2147483647, 0, false)) {
        str const preference = dial_plan_entry.get(entry, dial_plan_entry_preference);
        str trunk = dial_plan_entry.get(entry, dial_plan_entry_trunk);
        if (trunk.is_number())
            trunk = trunks.get(trunk.value(), trunks_name);
        str const line = str::sprintf("%s;%s;%s;%s;%s\n", preference, get_csv_value(trunk, ';'),
            get_csv_value(dial_plan_entry.get(entry, dial_plan_entry_cmc), ';'),
            get_csv_value(dial_plan_entry.get(entry, dial_plan_entry_pattern), ';'),
            get_csv_value(dial_plan_entry.get(entry, dial_plan_entry_replacement), ';'));
        lines.emplace(preference.value(), line);
    }
    return ordered_text(lines);
}

bool read_dial_plan(int domain, int plan, str const& text)
{
    // Only the domain's own plans are edited through its pages.
    if (text.empty() || !dial_plan.has_row(plan) || dial_plan.get(plan, dial_plan_domain).value() != domain)
        return false;
    str const plan_id = decimal(plan);
    str const domain_id = decimal(domain);
    dial_plan_entry.delete_row(dial_plan_entry_id, plan_id);
    str rest = text;
    while (!rest.empty()) {
        str line = get_csv_line(rest, ';');
        str const preference = get_csv_cell(line, ';');
        str trunk = get_csv_cell(line, ';');
        str const cmc = get_csv_cell(line, ';');
        str const pattern = get_csv_cell(line, ';');
        str const replacement = get_csv_cell(line, ';');
        if (preference.empty() || trunk.empty() || pattern.empty())
            continue;
        if (pattern.length() > max_dial_plan_pattern || replacement.length() > max_dial_plan_pattern) {
            log_msg(log_group::general, 2,
                str::sprintf("Dial plan %s: a pattern of %d bytes is too long, line skipped", plan_id,
                    pattern.length() > replacement.length() ? pattern.length() : replacement.length()));
            continue;
        }
        if (trunk != "-" && trunk != "+" && trunk != "*") {
            int const found = find_plan_trunk(domain_id, trunk);
            if (found == 0)
                continue;
            trunk = decimal(found);
        }
        int const entry = dial_plan_entry.add_row(false);
        if (entry == 0)
            break;
        dial_plan_entry.set(entry, dial_plan_entry_id, plan_id, false, false);
        dial_plan_entry.set(entry, dial_plan_entry_preference, preference, false, false);
        dial_plan_entry.set(entry, dial_plan_entry_trunk, trunk, false, false);
        dial_plan_entry.set(entry, dial_plan_entry_cmc, cmc, false, false);
        dial_plan_entry.set(entry, dial_plan_entry_pattern, pattern, false, false);
        dial_plan_entry.set(entry, dial_plan_entry_replacement, replacement, true, false);
    }
    return true;
}

int setup_dial_plan(form_vars& vars, int domain, str const& name_text)
{
    vars.erase(str("dom_exists"));
    vars.erase(str("dom_name"));
    str const name = name_text.strip(str(" \t\r\n"));
    bool good = !name.empty();
    for (int i = 0; good && i < name.length(); i++)
        good = valid_name_char(name[i]);
    if (!good) {
        vars[str("dom_name")] = c_true;
        vars[str("name")] = name;
        return 0;
    }
    str const domain_id = decimal(domain);
    if (dial_plan.search(dial_plan_name, name, dial_plan_domain, domain_id) != 0) {
        vars[str("dom_exists")] = c_true;
        vars[str("name")] = name;
        return 0;
    }
    int const plan = dial_plan.add_row(false);
    if (plan == 0)
        return 0;
    dial_plan.set(plan, dial_plan_domain, domain_id, false, false);
    dial_plan.set(plan, dial_plan_name, name, true, false);
    vars.erase(str("name"));
    return plan;
}

void delete_dial_plan(int plan)
{
    dial_plan_entry.delete_row(dial_plan_entry_id, decimal(plan));
    dial_plan.delete_row(plan);
}

void delete_dial_plan_entry(int entry) { dial_plan_entry.delete_row(entry); }

// ---- button profiles ----

str txt_button_profile(int domain, str const& profile_text)
{
    int const profile = profile_text.value();
    if (!profile_text.is_number() || !profile_of(domain, profile))
        return str();
    std::multimap<int, str> lines;
    for (int button : buttons.search_list(buttons_profile, decimal(profile), 2147483647, 0, false)) {
        str const number = buttons.get(button, buttons_number);
        str const line = str::sprintf("%s;%s;%s;%s\n", number, get_csv_value(buttons.get(button, buttons_type), ';'),
            get_csv_value(buttons.get(button, buttons_parameter), ';'),
            get_csv_value(buttons.get(button, buttons_label), ';'));
        lines.emplace(number.value(), line);
    }
    return ordered_text(lines);
}

bool read_button_profile(int domain, int profile, str const& text)
{
    if (text.empty() || !profile_of(domain, profile))
        return false;
    str const profile_id = decimal(profile);
    buttons.delete_row(buttons_profile, profile_id);
    int const owner_domain = button_lists.get(profile, button_list_domain).value();
    int const lookup_domain = owner_domain != 0 ? owner_domain : domain;
    str rest = text;
    while (!rest.empty()) {
        str line = get_csv_line(rest, ';');
        str const number = get_csv_cell(line, ';');
        str const type = get_csv_cell(line, ';');
        str const parameter = get_csv_cell(line, ';');
        str const label = get_csv_cell(line, ';');
        bool const key = number == "dnd" || (number.is_number() && number.value() >= 1 && number.value() <= 138);
        if (!key || type.empty())
            continue;
        int const button = buttons.add_row(false);
        if (button == 0)
            break;
        int const account = parameter.empty() ? 0 : find_user(lookup_domain, parameter, false);
        buttons.set(button, buttons_profile, profile_id, false, false);
        buttons.set(button, buttons_number, number, false, false);
        buttons.set(button, buttons_type, type, false, false);
        buttons.set(button, buttons_parameter, parameter, false, false);
        buttons.set(button, buttons_label, label, false, false);
        buttons.set(button, buttons_line, parameter, false, false);
        buttons.set(button, buttons_user, account ? decimal(account) : str(), true, false);
    }
    return true;
}
