#include "accounts/trunks.h"

#include <set>
#include <vector>

#include "accounts/colines.h"
#include "accounts/domain.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "bus/soap_trunk.h"
#include "bus/soap_vocab.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "runtime/locks.h"

namespace {

str const trunks_c_true("true");
str const c_masked(trunk_password_mask);
str const c_strip(" \t\r\n");


// The trunk text's keys in the order they are written, with their columns.
struct trunk_key {
    char const* key;
    str const* column;
};
trunk_key const trunk_keys[] = {
    {"Name", &trunks_name},
    {"Type", &trunks_type},
    {"To", &trunks_to},
    {"RegPass", &trunks_reg_pass},
    {"Direction", &trunks_direction},
    {"Disabled", &trunks_disabled},
    {"Global", &trunks_reg_global},
    {"Display", &trunks_reg_display},
    {"RegAccount", &trunks_reg_account},
    {"RegRegistrar", &trunks_reg_registrar},
    {"RegKeep", &trunks_reg_keep},
    {"RegUser", &trunks_reg_user},
    {"Icid", &trunks_icid_value},
    {"Require", &trunks_require},
    {"OutboundProxy", &trunks_outbound_proxy},
    {"Ani", &trunks_ani},
    {"DialExtension", &trunks_dial_extension},
    {"Prefix", &trunks_prefix},
    {"Trusted", &trunks_trusted},
    {"AcceptRedirect", &trunks_accept_redirect},
    {"RfcRtp", &trunks_rfcrtp},
    {"Analog", &trunks_analog},
    {"SendEmail", &trunks_send_email},
    {"UseUuid", &trunks_use_uuid},
    {"Ring180", &trunks_ring180},
    {"Failover", &trunks_failover},
    {"Privacy", &trunks_privacy},
    {"Glob", &trunks_glob},
    {"RequestTimeout", &trunks_request_timeout},
    {"Codecs", &trunks_codecs},
    {"CodecLock", &trunks_codec_lock},
    {"Expires", &trunks_expires},
    {"FromUser", &trunks_from_user},
    {"Tel", &trunks_tel},
    {"TranscodeDtmf", &trunks_transcode_dtmf},
    {"AssociatedAddresses", &trunks_associated_addresses},
    {"InterOffice", &trunks_interoffice},
    {"DialPlan", &trunks_dialplan},
    {"TrustLine", &trunks_trust_line},
};

// The saved columns in the order the forms set them, with the web form's and
// the management API's field names; `word` keeps the first blank-separated
// word only. The name, the domain and the password are handled apart.
struct trunk_field {
    str const* column;
    char const* web;
    char const* api;
    bool word;
};
trunk_field const trunk_fields[] = {
    {&trunks_type, "type", "type", false},
    {&trunks_to, "to", "to", false},
    {&trunks_direction, "dir", "dir", false},
    {&trunks_disabled, "dis", "dis", false},
    {&trunks_reg_global, "reg_global", "global", false},
    {&trunks_reg_display, "reg_display", "reg_display", false},
    {&trunks_reg_account, "reg_account", "reg_account", true},
    {&trunks_reg_registrar, "reg_registrar", "reg_registrar", true},
    {&trunks_reg_keep, "reg_keep", "reg_keep", true},
    {&trunks_reg_user, "reg_user", "reg_user", true},
    {&trunks_icid_value, "icid", "icid", true},
    {&trunks_require, "require", "require", false},
    {&trunks_outbound_proxy, "outbound_proxy", "outbound_proxy", true},
    {&trunks_ani, "remote_party", "remote_party", false},
    {&trunks_dial_extension, "dial_extension", "dial_extension", false},
    {&trunks_prefix, "prefix", "prefix", false},
    {&trunks_trusted, "trusted", "trusted", false},
    {&trunks_accept_redirect, "redirect", "redirect", false},
    {&trunks_rfcrtp, "rfcrtp", "rfcrtp", false},
    {&trunks_analog, "analog", "analog", false},
    {&trunks_send_email, "send_email", "send_email", false},
    {&trunks_use_uuid, "use_uuid", "use_uuid", false},
    {&trunks_use_epid, "use_epid", nullptr, false},
    {&trunks_ring180, "ring180", "ring180", false},
    {&trunks_failover, "failover", "failover", false},
    {&trunks_privacy, "privacy", "privacy", false},
    {&trunks_glob, "glob", "glob", false},
    {&trunks_request_timeout, "request_timeout", "request_timeout", false},
    {&trunks_codecs, "codecs", "codecs", false},
    {&trunks_codec_lock, "codec_lock", "codec_lock", false},
    {&trunks_expires, "expires", "expires", false},
    {&trunks_from_user, "from_user", "from_user", false},
    {&trunks_tel, "tel", "tel", false},
    {&trunks_transcode_dtmf, "dtmf", "dtmf", false},
    {&trunks_associated_addresses, "aadr", "aadr", false},
    {&trunks_interoffice, "interoffice", "interoffice", false},
    {&trunks_dialplan, "dialplan", "dialplan", false},
    {&trunks_trust_line, "trust_line", "trust_line", false},
};

str field(std::map<str, str> const& m, char const* name)
{
    auto it = m.find(str(name));
    return it == m.end() ? str() : it->second;
}

// A stripped name made of the allowed characters; false (the page's flags
// set) otherwise. An empty name passes only when allowed.
bool check_name(form_vars& vars, str const& name, bool empty_ok)
{
    bool good = empty_ok || !name.empty();
    for (int i = 0; good && i < name.length(); i++)
        good = valid_name_char(name[i]);
    if (good)
        return true;
    vars[str("dom_name")] = trunks_c_true;
    vars[str("name")] = name;
    return false;
}

// Another trunk of the domain with this name.
bool name_taken(int domain, int trunk, str const& name)
{
    if (name.empty())
        return false;
    for (int other : trunks.search_list(trunks_domain, decimal(domain), trunks_name, name, 2147483647, 0, false))
        if (other != trunk)
            return true;
    return false;
}

// An associated address that a trunk of another domain already claims: the
// SIP-server half takes a request from such a source as that trunk's, so a
// second claim would pull another tenant's calls over.
bool address_of_other_domain(int domain, str const& addresses)
{
    std::set<str> const mine = utils::split_set(addresses, ' ');
    if (mine.empty())
        return false;
    str const own = decimal(domain);
    for (int other = trunks.first(); other != 0; other = trunks.next(other)) {
        if (trunks.get(other, trunks_domain) == own)
            continue;
        for (str const& a : utils::split_set(trunks.get(other, trunks_associated_addresses), ' '))
            if (mine.count(a))
                return true;
    }
    return false;
}

// The names of the domain (its alias rows in row order), blank-separated.
str get_domain_names(int domain)
{
    str names;
    for (int alias : domain_alias.search_list(domain_alias_domain, decimal(domain), 2147483647, 0, false)) {
        str const name = domain_alias.get(alias, domain_alias_name);
        if (name.empty())
            continue;
        if (!names.empty())
            names += " ";
        names += name;
    }
    return names;
}

// The names and numbers of every account of the domain: all of them, or
// with a country code only the global numbers.
str get_domain_numbers(int domain, bool global_only)
{
    std::set<str> numbers;
    for (int alias : user_alias.search_list(user_alias_domain, decimal(domain), 2147483647, 0, false)) {
        str const name = user_alias.get(alias, user_alias_name);
        if (name.empty() || (global_only && name[0] != '+'))
            continue;
        numbers.insert(name);
    }
    return utils::create_set(numbers);
}

void send_delete(int trunk) { soap_delete_trunk_output(decimal(trunk)); }

void send_setup(int trunk) { setup_trunk(trunk); }

// The steps both save forms share. Returns the row, 0 when refused.
int save_fields(form_vars& vars, int domain, std::map<str, str>& in, bool web)
{
    vars.erase(str("dom_exists"));
    vars.erase(str("dom_name"));
    vars.erase(str("aadr_exists"));
    str const name = field(in, "name").strip(c_strip);
    if (!check_name(vars, name, false))
        return 0;
    str const trunk_text = field(in, "trunk");
    int row = 0;
    if (!trunk_text.empty()) {
        row = trunk_text.value();
        if (row == 0)
            return 0;
        // A row id from the form is the caller's word only: it must be a
        // trunk of the caller's own domain.
        if (!trunks.has_row(row) || trunks.get(row, trunks_domain).value() != domain) {
            log_msg(log_group::trunk, 4, str("Could not save trunk because it affects another domain"));
            return 0;
        }
    }
    if (name_taken(domain, row, name)) {
        vars[str("dom_exists")] = trunks_c_true;
        vars[str("name")] = name;
        if (web)
            log_msg(log_group::trunk, 7,
                str::sprintf("Trunk %s in domain %s already exists", name, get_canonical_domain_name(domain)));
        return 0;
    }
    if (address_of_other_domain(domain, field(in, "aadr"))) {
        vars[str("aadr_exists")] = trunks_c_true;
        vars[str("name")] = name;
        log_msg(log_group::trunk, 4, str::sprintf("Trunk %s: an associated address belongs to a trunk of another domain", name));
        return 0;
    }
    if (row == 0) {
        row = trunks.add_row(false);
        if (row == 0)
            return 0;
        in[str("trunk")] = decimal(row);
        trunks.set(row, trunks_uuid, get_uuid(), false, false);
        if (web)
            log_msg(log_group::trunk, 7,
                str::sprintf("Adding new trunk %s (id=%d, type=%s) in domain %s", name, row, field(in, "type"),
                    get_canonical_domain_name(domain)));
    }
    // Every column is set without writing; the one write at the end runs the
    // trigger once, so the SIP-server half gets the whole trunk once.
    trunks.set(row, trunks_name, name, false, false);
    trunks.set(row, trunks_domain, decimal(domain), false, false);
    for (trunk_field const& f : trunk_fields) {
        char const* key = web ? f.web : f.api;
        if (!key)
            continue;
        str v = field(in, key);
        if (f.word)
            v = v.get_field(0, ' ');
        trunks.set(row, *f.column, v, false, false);
    }
    if (web) {
        // Equal, not empty and not the mask: a form shown with the mask, or
        // left empty, keeps the stored password.
        str const p1 = field(in, "pass1");
        if (p1 == field(in, "pass2") && !p1.empty() && p1 != c_masked)
            trunks.set(row, trunks_reg_pass, p1, false, false);
    } else {
        str const p = field(in, "reg_pass");
        if (p != c_masked)
            trunks.set(row, trunks_reg_pass, p, false, false);
    }
    trunks.write_row(row, true);
    set_co_lines(row, field(in, "co_lines"), field(in, "dialog_permission"));
    vars.erase(str("name"));
    return row;
}

} // namespace

str serialize_trunk(int trunk)
{
    if (!trunks.has_row(trunk))
        return str();
    str out = str::sprintf(
        "# Trunk %d in domain %s\r\n", trunk, get_canonical_domain_name(trunks.get(trunk, trunks_domain).value()));
    for (trunk_key const& k : trunk_keys) {
        out += k.key;
        out += ": ";
        // The password never leaves the row.
        if (k.column != &trunks_reg_pass)
            out += trunks.get(trunk, *k.column);
        else
            out += c_masked;
        out += "\r\n";
    }
    str lines, permission;
    get_co_lines(trunk, lines, permission);
    out += "Colines: ";
    out += lines;
    out += "\r\nDialogPermission: ";
    out += permission;
    out += "\r\n";
    return out;
}

void parse_trunk(int trunk, str const& text, form_vars& vars)
{
    if (!trunks.has_row(trunk))
        return;
    vars.erase(str("dom_exists"));
    vars.erase(str("dom_name"));
    vars.erase(str("aadr_exists"));
    std::map<str const*, str> values;
    str colines_text, permission;
    str rest = text;
    while (!rest.empty()) {
        str const line = rest.get_first_line();
        str const key = line.get_field(0, ':').strip(c_strip).tolower();
        if (key.empty() || key[0] == '#')
            continue;
        str const value = line.get_rest(1, ':').strip(c_strip);
        if (key == "colines") {
            colines_text = value;
            continue;
        }
        if (key == "dialogpermission") {
            permission = value;
            continue;
        }
        for (trunk_key const& k : trunk_keys)
            if (key == str(k.key).tolower()) {
                values[k.column] = value;
                break;
            }
    }
    // The checks of a save before anything is set: an empty name is allowed
    // here (it takes the trunk off the SIP-server half).
    int const domain = trunks.get(trunk, trunks_domain).value();
    auto const name = values.find(&trunks_name);
    if (name != values.end()) {
        if (!check_name(vars, name->second, true))
            return;
        if (name_taken(domain, trunk, name->second)) {
            vars[str("dom_exists")] = trunks_c_true;
            vars[str("name")] = name->second;
            return;
        }
    }
    auto const aadr = values.find(&trunks_associated_addresses);
    if (aadr != values.end() && address_of_other_domain(domain, aadr->second)) {
        vars[str("aadr_exists")] = trunks_c_true;
        return;
    }
    for (auto const& [column, value] : values) {
        if (column == &trunks_reg_pass && value == c_masked)
            continue;
        trunks.set(trunk, *column, value, false, false);
    }
    // One write: one SetupTrunk (or DeleteTrunk for a cleared name).
    trunks.write_row(trunk, true);
    set_co_lines(trunk, colines_text, permission);
}

bool save_trunk(form_vars& vars, int domain, int trunk, str const& text)
{
    if (!trunks.has_row(trunk) || trunks.get(trunk, trunks_domain).value() != domain) {
        log_msg(log_group::trunk, 4, str("Could not save trunk because it affects another domain"));
        return false;
    }
    parse_trunk(trunk, text, vars);
    return true;
}

int create_trunk(form_vars& vars, int domain, std::map<str, str>& args)
{
    return save_fields(vars, domain, args, false);
}

int setup_trunk(form_vars& vars, int domain, std::map<str, str>& form) { return save_fields(vars, domain, form, true); }

void setup_trunk(int trunk)
{
    if (!trunks.has_row(trunk))
        return;
    auto get = [trunk](str const& column) { return trunks.get(trunk, column); };
    int const domain = get(trunks_domain).value();
    str const country = domains.get(domain, domains_country_code);
    str area = domains.get(domain, domains_area_code);
    if (!area.empty() && area[0] == '0')
        area = area.substr(1);
    setup_trunk_fields f;
    f.name = decimal(trunk);
    f.trunk_name = get(trunks_name);
    f.display_name = get(trunks_reg_display);
    if (get(trunks_type) != trunks_type_gateway)
        f.account = get(trunks_reg_account);
    f.registrar = get(trunks_reg_registrar);
    f.username = get(trunks_reg_user);
    f.password = get(trunks_reg_pass);
    f.outbound_proxy = get(trunks_outbound_proxy);
    f.expires = get(trunks_expires);
    f.keepalive = get(trunks_reg_keep);
    f.request_timeout = get(trunks_request_timeout);
    f.rfcrtp = get(trunks_rfcrtp);
    f.analog_trunk = get(trunks_analog);
    f.dtmf = get(trunks_transcode_dtmf);
    f.use_uuid = get(trunks_use_uuid);
    f.uuid = get(trunks_uuid);
    f.inter_office = get(trunks_interoffice);
    f.dial_plan = get(trunks_dialplan);
    f.direction = get(trunks_direction);
    f.disabled = get(trunks_disabled);
    f.proxy_require = get(trunks_require);
    f.address = get(trunks_associated_addresses);
    f.trust_line = get(trunks_trust_line);
    f.domains = get_domain_names(domain);
    f.icid_value = get(trunks_icid_value);
    f.did = get_domain_numbers(domain, !country.empty());
    f.area_code = area;
    f.country_code = country;
    soap_setup_trunk_output(f);
}

void reregister_trunk(int trunk)
{
    if (trunks.has_row(trunk) && !trunks.get(trunk, trunks_name).empty())
        soap_reregister_trunk_output(decimal(trunk));
}

bool delete_trunk(form_vars& vars, int trunk)
{
    set_co_lines(trunk, str(), str());
    str const id = decimal(trunk);
    // Lines whose account is gone would outlive their trunk.
    colines.delete_row(coline_trunk, id);
    dial_plan_entry.delete_row(dial_plan_entry_trunk, id);
    trunks.delete_row(trunk);
    return true;
}

bool trunk_serves_domain(int trunk, int domain)
{
    if (trunk == 0 || domain == 0 || !trunks.has_row(trunk))
        return false;
    return trunks.get(trunk, trunks_domain).value() == domain || trunks.get(trunk, trunks_reg_global) == trunks_c_true;
}

void init_trunks()
{
    // Start-up calls it with the lock taken.
    ctrl_run_mutex.must_own("init_trunks");
    clear_co_line_state();
    for (int row = trunks.first(); row != 0; row = trunks.next(row)) {
        trunks.set(row, trunks_status, str(), false, false);
        trunks.set(row, trunks_status_minor, str(), true, false);
        // A trunk without a name is off the SIP-server half, as the trigger
        // treats it.
        if (!trunks.get(row, trunks_name).empty())
            setup_trunk(row);
    }
    // After the loop: the writes above send nothing beyond one SetupTrunk per
    // trunk.
    trunk_changed = &send_setup;
    trunk_removed = &send_delete;
    setup_trunks();
}

void trunk_status_report(str const& body)
{
    str const trunk = bus_field(body, str("Trunk"));
    str const message = bus_field(body, str("Message"));
    str const minor = bus_field(body, str("Minor"));
    str const report = bus_field(body, str("Report"));
    int const row = trunk.value();
    // A trunk deleted while its registration was under way.
    if (row <= 0 || !trunks.has_row(row))
        return;
    str const send_email = trunks.get(row, trunks_send_email);
    str const name = trunks.get(row, trunks_name);
    if (message == trunks.get(row, trunks_status)) {
        if (minor != trunks.get(row, trunks_status_minor))
            trunks.set(row, trunks_status_minor, minor, true, false);
    } else {
        str const change = minor.empty()
            ? str::sprintf("%s (%d) changed to \"%s\"", str::arg_str(name), row, str::arg_str(message))
            : str::sprintf("%s (%d) changed to \"%s\" (%s)", str::arg_str(name), row, str::arg_str(message),
                  str::arg_str(minor));
        log_msg(log_group::trunk, 2, str("Trunk status ") + change);
        trunks.set(row, trunks_status, message, false, false);
        trunks.set(row, trunks_status_minor, minor, true, false);
        if (send_email == trunks_c_true || send_email == "all")
            report_admin_email(ctrl_settings::email_trunk_change,
                str::sprintf("Status change on trunk %s", str::arg_str(name)),
                utils::line_wrap(
                    str::sprintf("Trunk %s. This is a notification email. Do not reply.", str::arg_str(change)), 72),
                str());
    }
    if (!report.empty() && (send_email == "metrics" || send_email == "all"))
        report_admin_email(ctrl_settings::email_trunk_change,
            str::sprintf("Registration Metrics for trunk %s", str::arg_str(name)), report, str());
}

void install_trunk_status() { bus_install(soap::c_soap_trunk_status, &trunk_status_report); }
