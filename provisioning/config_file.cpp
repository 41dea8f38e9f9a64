#include "provisioning/config_file.h"

#include <climits>
#include <set>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/permission.h"
#include "accounts/registration.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_net.h"
#include "foundation/xml_utils.h"
#include "provisioning/pnp.h"
#include "runtime/bindings.h"
#include "security/auth.h"
#include "sip/sip_message.h"
#include "sipserver/sbindings.h"
#include "web/text_utils.h"

str const c_xml_encoding("xml");

namespace {

str const tag_mac("mac"), tag_ip_adr("ip-adr"), tag_ip_sip_udp_port("sip-udp-port"),
    tag_ip_sip_tcp_port("sip-tcp-port"), tag_ip_sip_tls_port("sip-tls-port"), tag_ip_sip_port("sip-port"),
    tag_ip_http_ident("http-url"), tag_ip_https_ident("https-url"), tag_ip_http_resource_ident("http-resource"),
    tag_ip_ldap_port("ldap-port"), tag_tz("tz"), tag_attribute("attribute"), tag_starcode("starcode"),
    tag_loop_count("loop-count"), tag_loop_count2("lc"), tag_account("account"), tag_mwicallback("mwicallback"),
    tag_domain("domain"), tag_id("id"), tag_webhash("webhash"), tag_password("password"),
    tag_sip_password("sip-pass"), tag_web_password("web-pass"), tag_pin("pin"), tag_admin_username("admin-user"),
    tag_admin_password("admin-pass"), tag_admin_pin("admin-pin"), tag_password_start("password-start"),
    tag_password_end("password-end"), tag_display_name("display-name"), tag_outbound_proxy("outbound-proxy"),
    tag_parameter1("parameter1"), tag_parameter2("parameter2"), tag_parameter3("parameter3"), tag_lines("lines"),
    tag_dialplan("dialplan"), tag_buddy("buddy"), tag_presence("presence"), tag_parameter("parameter"),
    tag_multicast_adr("multicast-adr"), tag_multicast_port("multicast-port"),
    tag_multicast_adrport("multicast-adrport"), tag_multicast_size("multicast-size"), tag_enum_button("enum_button"),
    tag_language("language"), tag_enum("enum"), tag_global("global"), tag_adrbook_first_name("adrbook-first-name"),
    tag_adrbook_last_name("adrbook-last-name"), tag_adrbook_name("adrbook-name"),
    tag_adrbook_number("adrbook-number"), tag_adrbook_speed("adrbook-speed"), tag_if_gt("if_gt"), tag_fi_gt("fi_gt"),
    tag_if_eq("if_parm"), tag_fi_eq("fi_parm"), tag_if_button("if_button"), tag_fi_button("fi_button"),
    tag_ifn_button("ifn_button"), tag_fin_button("fin_button"), tag_loop_start("loop-start"),
    tag_loop_end("loop-end"), tag_adrbook_start("adrbook-start"), tag_adrbook_end("adrbook-end");

// A parameter whose value leads back to itself ends here.
int const max_parameter_depth = 8;
str const c_masked("********");

struct run {
    str const& file;
    str const& encoding;
    std::map<str, str>& attributes;
    bool mask;  // the administrator's copy: secrets replaced
    int depth;  // parameter nesting
};

str filter(str const& text, std::vector<int> const& accounts, int loop_index, run& r);

// The fields of a tag: runs of blanks separate, CR and LF end a field.
struct fields {
    str text;
    std::vector<std::pair<int, int>> spans;
    explicit fields(str const& t) : text(t)
    {
        int const n = t.length();
        int i = 0;
        while (i < n) {
            while (i < n && (t[i] == ' ' || t[i] == '\r' || t[i] == '\n'))
                i++;
            if (i == n)
                break;
            int const start = i;
            while (i < n && t[i] != ' ' && t[i] != '\r' && t[i] != '\n')
                i++;
            spans.emplace_back(start, i - start);
        }
    }
    str operator[](int k) const
    {
        return k < int(spans.size()) ? text.substr(spans[k].first, spans[k].second) : str();
    }
    str rest(int k) const { return k < int(spans.size()) ? text.substr(spans[k].first) : str(); }
    int size() const { return int(spans.size()); }
};

bool pnp_parameter(str const& name, str& value, bool quiet)
{
    int const row = pnp_parms.first(pnp_parm_name, name);
    if (row == 0) {
        if (!quiet && log_check_condition(log_group::tftp, 7))
            log_add_message(log_group::tftp, 7, str::sprintf("PnP parameter %s not found", str::arg_str(name)));
        return false;
    }
    value = pnp_parms.get(row, pnp_parm_value);
    return true;
}

str system_address(str const& ip) { return sip_message::replace_address(utils::readable_ip(utils::get_ip_adr(ip), true)); }

str sip_port(char const* transport, str const& ip)
{
    return decimal(sip_identity(str(), transport_type(str(transport)), ip).port);
}

char const* transport_of(str const& word)
{
    return word.icmp("tls") ? "tls" : word.icmp("tcp") ? "tcp" : "udp";
}

// The buttons of that number that belong to the account's profile and domain.
std::vector<int> account_buttons(int account, str const& number)
{
    std::vector<int> out;
    int const profile = get_user_profile(account);
    int const domain = get_domain(account);
    for (int b : buttons.search_list(buttons_number, number, INT_MAX, 0, false)) {
        if (buttons.get(b, buttons_profile).value() != profile)
            continue;
        if (button_lists.get(profile, button_list_domain).value() != domain)
            continue;
        out.push_back(b);
    }
    return out;
}

str button_type(int account, str const& number)
{
    std::vector<int> const rows = account_buttons(account, number);
    return rows.empty() ? str() : buttons.get(rows.back(), buttons_type);
}

str nth_word(str const& text, int n)
{
    if (n < 1)
        return str();
    fields const f(text);
    return f[n - 1];
}

str buddy_uri(int account, str const& column, int n)
{
    str const entry = nth_word(get_extension_parm(account, column), n);
    if (entry.empty())
        return str();
    return str("sip:") + entry + str("@") + get_canonical_domain_name(get_domain(account));
}

str get_multicast(int account, int index, int kind)
{
    str const domain = decimal(get_domain(account));
    for (int u : users.search_list(users_domain, domain, INT_MAX, 0, false)) {
        if (users.get(u, users_type_name) != "hoots")
            continue;
        int const h = users.get(u, users_type_index).value();
        if (hoots.get(h, hoots_mode) != "multicast")
            continue;
        if (index-- > 0)
            continue;
        str const ext = hoots.get(h, hoots_extensions);
        if (!ext.empty() && !check_permission(account, ext, false))
            return str();
        str const ip = hoots.get(h, hoots_address);
        switch (kind) {
        case 0: return ip.get_field(0, ':');
        case 1: return ip.get_rest(1, ':');
        case 2: return ip;
        default: return ctrl_read_registry(ctrl_settings::packet_size);
        }
    }
    return str();
}

str item_key(str const& item) { return item.get_field(0, '='); }
str item_value(str const& item)
{
    int const at = item.find(str("="));
    return at < 0 ? str() : item.substr(at + 1);
}

bool is_secret(str const& name)
{
    return name == tag_password || name == tag_sip_password || name == tag_web_password || name == tag_pin ||
        name == tag_admin_password || name == tag_admin_pin || name == tag_webhash;
}

bool needs_account(str const& name)
{
    static std::set<str> const tags {tag_starcode, tag_account, tag_mwicallback, tag_domain, tag_id, tag_webhash,
        tag_password, tag_sip_password, tag_web_password, tag_pin, tag_admin_username, tag_admin_password,
        tag_admin_pin, tag_display_name, tag_outbound_proxy, tag_parameter1, tag_parameter2, tag_parameter3,
        tag_lines, tag_dialplan, tag_buddy, tag_presence, tag_multicast_adr, tag_multicast_port,
        tag_multicast_adrport, tag_multicast_size, tag_enum_button, tag_language, tag_enum, tag_if_button,
        tag_fi_button, tag_ifn_button, tag_fin_button};
    return tags.count(name) != 0;
}

str http_url(bool secure, fields const& f, str const& ip)
{
    str const path = f[1].empty() ? str("prov") : f[1];
    return str::sprintf("%S://%s:%s/%s", str::arg_cstr(secure ? "https" : "http"), str::arg_str(system_address(ip)),
        str::arg_str(get_http_port(secure, ip)), str::arg_str(path));
}

str outbound_proxy(int account, str const& name, str const& ip)
{
    if (ctrl_read_registry(ctrl_settings::provision_domain_name) == "true")
        return str("sip:") + get_canonical_domain_name(get_domain(account));
    str word;
    char const* transport;
    if (pnp_parameter(name, word, true))
        transport = transport_of(word);
    else if (!ctrl_read_registry(ctrl_settings::ip_sip_tls_port).empty())
        transport = "tls";
    else if (!ctrl_read_registry(ctrl_settings::ip_sip_tcp_port).empty())
        transport = "tcp";
    else
        transport = "udp";
    str const adr = sip_message::replace_address(utils::readable_ip(sip_identity(str(), transport_type(str(transport)), ip)));
    if (str(transport) == "udp")
        return str("sip:") + adr;
    return str::sprintf("sip:%s;transport=%S", str::arg_str(adr), str::arg_cstr(transport));
}

str enum_value(int account, fields const& f, bool& any)
{
    str const scope = f[1].tolower(), column = f[2].tolower();
    int const domain = get_domain(account);
    str x;
    if (scope == "extension") {
        if (column == "lang_web")
            x = get_extension_language(account);
        else if (column == "lang_audio")
            x = get_extension_audio(account, domain);
        else
            x = get_extension_parm(account, column);
    } else if (scope == "domain") {
        if (column == "lang_web")
            x = get_domain_language(domain);
        else if (column == "lang_audio")
            x = get_domain_audio(domain);
        else if (column == "lang_tones")
            x = get_domain_tones(domain);
        else
            x = domains.get(domain, column);
    } else {
        any = false;
        return str();
    }
    any = true;
    for (int k = 4; k < f.size(); k++)
        if (url_decode(item_key(f[k])) == x)
            return url_decode(item_value(f[k]));
    return f[3];
}

str enum_button(int account, fields const& f)
{
    str result = url_decode(f[2]);
    for (int b : account_buttons(account, f[1])) {
        str const type = buttons.get(b, buttons_type);
        for (int k = 3; k < f.size(); k++)
            if (item_key(f[k]) == type) {
                result = url_decode(item_value(f[k]));
                break;
            }
    }
    return result;
}

int adrbook_row(int account) { return adrbook.has_row(account) ? account : 0; }

// The value of a value tag; `encode` says whether it passes do_encode.
// False when the tag is no value tag.
bool value_of(str const& name, fields const& f, std::vector<int> const& accounts, int loop_index, run& r, str& out,
    bool& encode)
{
    int const account = accounts.empty() ? 0 : accounts.front();
    str const& ip = r.attributes[str("ip")];
    encode = true;
    if (r.mask && is_secret(name)) {
        out = c_masked;
        encode = false;
        return true;
    }
    if (name == tag_mac) {
        out = r.attributes[str("mac")];
        if (out.empty())
            out = str("000000000000");
        encode = false;
    } else if (name == tag_ip_adr)
        out = system_address(ip);
    else if (name == tag_ip_sip_udp_port)
        out = sip_port("udp", ip);
    else if (name == tag_ip_sip_tcp_port)
        out = sip_port("tcp", ip);
    else if (name == tag_ip_sip_tls_port)
        out = sip_port("tls", ip);
    else if (name == tag_ip_sip_port) {
        str word;
        pnp_parameter(f[1], word, false);
        out = sip_port(transport_of(word), ip);
    } else if (name == tag_ip_http_ident || name == tag_ip_https_ident)
        out = http_url(name == tag_ip_https_ident, f, ip);
    else if (name == tag_ip_http_resource_ident) {
        str v;
        if (pnp_parameter(f[1], v, false) && !v.empty()) {
            if (v.leftstr(7) == "http://" || v.leftstr(8) == "https://")
                out = v;
            else {
                str const path = f[2].empty() ? str("prov") : f[2];
                str const port = get_http_port(false, ip);
                out = port.value() == 80
                    ? str::sprintf("http://%s/%s/%s", str::arg_str(system_address(ip)), str::arg_str(path), str::arg_str(v))
                    : str::sprintf("http://%s:%s/%s/%s", str::arg_str(system_address(ip)), str::arg_str(port),
                          str::arg_str(path), str::arg_str(v));
            }
        }
    } else if (name == tag_ip_ldap_port)
        out = get_ldap_port(ip);
    else if (name == tag_tz) {
        str const zone = account ? get_extension_tz(account) : str();
        out = timezone_entry::get_parameter(zone, f.rest(1).strip(str::lws), ip);
        encode = false;
    } else if (name == tag_attribute) {
        auto const a = r.attributes.find(f[1]);
        out = a == r.attributes.end() ? str() : a->second;
        encode = false;
    } else if (name == tag_loop_count || name == tag_loop_count2) {
        out = decimal(f[1].value() + loop_index);
        encode = false;
    } else if (name == tag_password_start || name == tag_password_end) {
        out = str();
    } else if (name == tag_parameter) {
        str v;
        encode = false;
        if (r.depth >= max_parameter_depth)
            out = str();
        else if (pnp_parameter(f[1], v, false)) {
            r.depth++;
            out = filter(v, accounts, 0, r);
            r.depth--;
        }
    } else if (name == tag_global) {
        ctrl_settings::setting const id = ctrl_variable_lookup(f[1]);
        out = f[1].empty() || id == ctrl_settings::not_found ? str() : ctrl_read_registry(id);
    } else if (name == tag_adrbook_first_name || name == tag_adrbook_last_name || name == tag_adrbook_name ||
        name == tag_adrbook_number || name == tag_adrbook_speed) {
        int const row = adrbook_row(account);
        str const first = adrbook.get(row, adrbook_first_name), last = adrbook.get(row, adrbook_last_name);
        if (name == tag_adrbook_first_name)
            out = first;
        else if (name == tag_adrbook_last_name)
            out = last;
        else if (name == tag_adrbook_name)
            out = first + (!first.empty() && !last.empty() ? str(" ") : str()) + last;
        else if (name == tag_adrbook_number)
            out = adrbook.get(row, adrbook_number);
        else {
            str const speed = adrbook.get(row, adrbook_speed);
            out = speed.empty() ? str() : speed.substr(1);
        }
    } else if (!needs_account(name) || account == 0)
        return false;
    else {
        int const domain = get_domain(account);
        if (name == tag_starcode) {
            out = domains.get(domain, f[1]);
            encode = false;
        } else if (name == tag_account)
            out = get_canonical_user_name(account);
        else if (name == tag_mwicallback)
            out = domains.get(domain, domains_mb_prefix) + get_canonical_user_name(account);
        else if (name == tag_domain)
            out = get_canonical_domain_name(domain);
        else if (name == tag_id)
            out = decimal(account);
        else if (name == tag_webhash)
            out = auth_md5_hex(get_canonical_user_name(account) + str(":") +
                get_extension_parm(account, extensions_web_password));
        else if (name == tag_password || name == tag_sip_password)
            out = get_extension_parm(account, extensions_sip_password);
        else if (name == tag_web_password)
            out = get_extension_parm(account, extensions_web_password);
        else if (name == tag_pin)
            out = get_extension_parm(account, extensions_mb_pin);
        else if (name == tag_admin_username)
            out = domains.get(domain, domains_prov_user);
        else if (name == tag_admin_password || name == tag_admin_pin)
            // The provisioning password is the domain administrator's: a file
            // that a phone, and so its user, reads never carries it. A
            // template that asks for it gets the phones' admin PIN instead,
            // never an empty admin password.
            out = domains.get(domain, domains_prov_pin);
        else if (name == tag_display_name)
            out = get_canonical_display_name(account);
        else if (name == tag_outbound_proxy)
            out = outbound_proxy(account, f[1], ip);
        else if (name == tag_parameter1)
            out = users.get(account, users_param1);
        else if (name == tag_parameter2)
            out = users.get(account, users_param2);
        else if (name == tag_parameter3)
            out = users.get(account, users_param3);
        else if (name == tag_lines)
            out = get_extension_parm(account, extensions_lines);
        else if (name == tag_dialplan) {
            str const dp = domains.get(domain, domains_dp);
            out = dp.empty() ? str() : get_dialplan(dp, f[1]);
            encode = false;
        } else if (name == tag_buddy || name == tag_presence) {
            out = buddy_uri(account, name == tag_buddy ? extensions_dialog_buddies : extensions_presence_buddies,
                f[1].value());
            encode = false;
        } else if (name == tag_multicast_adr || name == tag_multicast_port || name == tag_multicast_adrport ||
            name == tag_multicast_size) {
            int const kind = name == tag_multicast_adr ? 0 : name == tag_multicast_port ? 1
                : name == tag_multicast_adrport ? 2 : 3;
            out = get_multicast(account, f[1].value(), kind);
            encode = false;
        } else if (name == tag_enum_button) {
            out = enum_button(account, f);
            encode = false;
        } else if (name == tag_language)
            out = get_extension_language(account);
        else if (name == tag_enum) {
            bool any = false;
            out = enum_value(account, f, any);
        } else
            return false;
    }
    return true;
}

// The body of a repeating block, up to the end tag; `rest` then holds what
// follows the end tag (or the last tag found when there is none).
str block_body(str& rest, str const& end_tag)
{
    str body, prefix, tag, after;
    while (find_tag(rest, prefix, tag, after)) {
        rest = after;
        body += prefix;
        if (tag == end_tag)
            return body;
        body += str("{") + tag + str("}");
    }
    return body;
}

void range_of(fields const& f, int& from, int& to)
{
    from = 1;
    to = 9999;
    if (!f[1].empty())
        from = f[1].value();
    if (!f[2].empty())
        to = f[2].value();
}

str filter(str const& text, std::vector<int> const& accounts, int loop_index, run& r)
{
    str output, rest = text, prefix, tag, after;
    bool on = true;
    int const account = accounts.empty() ? 0 : accounts.front();
    while (find_tag(rest, prefix, tag, after)) {
        rest = after;
        if (on)
            output += prefix;
        fields const f(tag);
        str const name = f[0].tolower();
        if (name == tag_if_gt) {
            str v;
            if (!pnp_parameter(f[1], v, false) || !(v.value() > f[2].value()))
                on = false;
        } else if (name == tag_fi_gt || name == tag_fi_eq)
            on = true;
        else if (name == tag_if_eq) {
            if (r.attributes[f[1]] != f[2])
                on = false;
        } else if (name == tag_if_button || name == tag_ifn_button) {
            if (account != 0) {
                str const t = button_type(account, f[1]);
                if (name == tag_if_button ? (t.empty() || t == f[2]) : (!t.empty() && t != f[2]))
                    on = false;
            }
        } else if (name == tag_fi_button || name == tag_fin_button) {
            if (account != 0)
                on = true;
        } else if (name == tag_loop_start || name == tag_adrbook_start) {
            bool const book = name == tag_adrbook_start;
            str const body = block_body(rest, book ? tag_adrbook_end : tag_loop_end);
            int from, to;
            range_of(f, from, to);
            std::vector<int> items;
            if (!book)
                items = accounts;
            else {
                std::set<int> rows;
                for (int a : accounts) {
                    str const d = decimal(get_domain(a));
                    for (int row : adrbook.search_list(adrbook_domain, d, adrbook_user, decimal(a), INT_MAX, 0, false))
                        rows.insert(row);
                    for (int row : adrbook.search_list(adrbook_domain, d, adrbook_user, str(), INT_MAX, 0, false))
                        rows.insert(row);
                }
                items.assign(rows.begin(), rows.end());
            }
            loop_index = 0;
            for (int item : items) {
                if (loop_index + from >= to)
                    break;
                if (on)
                    output += filter(body, std::vector<int>(1, item), loop_index + from, r);
                loop_index++;
            }
        } else {
            str value;
            bool encode = false;
            if (!on) {
                // Evaluated only to be dropped: no value, no log line.
            } else if (value_of(name, f, accounts, loop_index, r, value, encode))
                output += encode ? do_encode(value, r.encoding) : value;
        }
    }
    if (on)
        output += rest;
    return output;
}

str fill(str const& text, str const& file, str const& encoding, std::vector<int> const& accounts,
    std::map<str, str>& attributes, int loop_index, bool mask)
{
    if (pnp_entries.find(file) == pnp_entries.end())
        return str();
    run r {file, encoding, attributes, mask, 0};
    return filter(text, accounts, loop_index, r);
}

} // namespace

bool find_tag(str const& text, str& prefix, str& tag, str& rest)
{
    int open = -1;
    int const n = text.length();
    for (int i = 0; i < n; i++) {
        if (text[i] == '{')
            open = i;
        else if (text[i] == '}' && open >= 0) {
            prefix = text.leftstr(open);
            tag = text.substr(open + 1, i - open - 1).strip(str(" \t\r\n"));
            rest = text.substr(i + 1);
            return true;
        }
    }
    return false;
}

str do_encode(str const& value, str const& encoding)
{
    return encoding == c_xml_encoding ? xml_tree::txt2xml(value) : value;
}

str filter_config_file(str const& text, str const& file, str const& encoding, std::vector<int> const& accounts,
    std::map<str, str>& attributes, int loop_index)
{
    return fill(text, file, encoding, accounts, attributes, loop_index, false);
}

str tftp_get_config(std::vector<int> const& accounts, str const& entry, std::map<str, str>& attributes)
{
    auto const e = pnp_entries.find(entry);
    if (e == pnp_entries.end())
        return str();
    str const encoding = e->second.encoding;
    str const text = web_pages::get_file(entry);
    str const output = filter_config_file(text, entry, encoding, accounts, attributes, 1);
    int const copy_limit = 262143, log_limit = 2047;
    bool const keep = ctrl_read_registry(ctrl_settings::tftp_log) == "true";
    if (keep && output.length() > copy_limit) {
        if (log_check_condition(log_group::tftp, 5))
            log_add_message(log_group::tftp, 5, str::sprintf("Did not write file %s because size %d is too big:",
                str::arg_str(entry), str::arg_int(output.length())));
        return output;
    }
    if (keep && accounts.empty())
        return output;
    if (!keep && !log_check_condition(log_group::tftp, 8))
        return output;
    // Neither the copy nor the log holds a secret in clear.
    str const masked = fill(text, entry, encoding, accounts, attributes, 1, true);
    if (!keep) {
        if (masked.length() <= log_limit)
            log_add_message(log_group::tftp, 8, str("Generated PnP file:"), masked);
        else
            log_add_message(log_group::tftp, 8, str("Generated PnP file (first 2K):"), masked.leftstr(log_limit + 1));
        return output;
    }
    // The copy is named only from a name that stays below its folder.
    str name = attributes[str("filename")];
    if (name.empty() || !valid_filename(name))
        name = entry;
    if (!valid_filename(name))
        return output;
    for (int a : accounts) {
        str const domain = get_canonical_domain_name(get_domain(a)), user = get_canonical_user_name(a);
        if (!valid_filename(domain) || !valid_filename(user) || domain.contains_char('/') || user.contains_char('/') ||
            domain.contains_char('\\') || user.contains_char('\\'))
            continue;
        masked.write_file(str::sprintf("generated/%s/%s/%s", str::arg_str(domain), str::arg_str(user),
            str::arg_str(name.strip(str(" \t\r\n")))));
    }
    return output;
}
