#include "web/ldap.h"

#include <climits>

#include "db/tables.h"
#include "foundation/trace.h"
#include "web/http.h"
#include "web/login.h"
#include "web/web_hooks.h"

using ldap::add_tlv;
using ldap::get_tlv;

namespace {

str const lws(" \t\r\n");

// The message ID is echoed as the client sent it: clients match answers by
// it, and one byte would wrap IDs above 127.
str message(str const& id, int tag, str const& value)
{
    return add_tlv(0x30, add_tlv(0x02, id) + add_tlv(tag, value));
}

str ldap_result(int code)
{
    return add_tlv(0x0A, str(static_cast<unsigned char>(code), 1)) + add_tlv(0x04, str()) + add_tlv(0x04, str());
}

bool name_matches(str const& name, str const& cn)
{
    return name.length() >= cn.length() && name.leftstr(cn.length()).icmp(cn);
}

str sort_key(str const& first, str const& last, int row, char kind)
{
    return str::sprintf("%s %s %d %c", str::arg_str(first), str::arg_str(last), row, kind).strip(lws).tolower();
}

void bind_request(http_request& r, str const& id, str request)
{
    int tag = 0;
    str version, name, password;
    get_tlv(request, tag, version);
    get_tlv(request, tag, name);
    get_tlv(request, tag, password);
    if (log_check_condition(log_group::ldap, 6))
        log_add_message(log_group::ldap, 6, str::sprintf("Received bindRequest for user %s", str::arg_str(name)));
    int code = 1;
    int const slash = name.find(str("\\"));
    if (slash > 0 && web_services.find_login_account && !password.empty()) {
        str const domain_name = name.leftstr(slash);
        str const user = name.substr(slash + 1);
        int domain = web_services.find_domain ? web_services.find_domain(domain_name) : 0;
        if (domain <= 0 && web_services.find_domain)
            domain = web_services.find_domain(str("localhost"));
        login_account account;
        if (domain > 0 && !user.empty() && web_services.find_login_account(user, str(), domain, account) &&
            account.extension && !account.web_pass.empty() && account.web_pass == password) {
            r.ldap_user = account.account;
            code = 0;
        }
    }
    if (code != 0) {
        // A guessed password costs the guesser what a failed web login
        // costs: the answer comes after the pause.
        failed_credential(r);
        r.send(message(id, 0x61, ldap_result(code)));
        return;
    }
    web_authentication_result(r.connection.get_remote_adr().adr, true);
    r.send(message(id, 0x61, ldap_result(code)));
}

void add_attribute(str& list, char const* type, str const& value)
{
    if (value.empty())
        return;
    list += add_tlv(0x30, add_tlv(0x04, str(type)) + add_tlv(0x31, add_tlv(0x04, value)));
}

void search_request(http_request& r, str const& id, str request)
{
    int tag = 0;
    str value, filter;
    int filter_tag = 0;
    unsigned int size_limit = 0;
    for (int i = 0; i < 3; i++)
        get_tlv(request, tag, value);
    if (get_tlv(request, tag, value)) {
        for (int i = 0; i < value.length() && i < 4; i++)
            size_limit = size_limit << 8 | static_cast<unsigned int>(value[i]);
    }
    get_tlv(request, tag, value);
    get_tlv(request, tag, value);
    get_tlv(request, filter_tag, filter);
    str cn;
    if (filter_tag == 0xA4) {
        str walk = filter;
        while (get_tlv(walk, tag, value)) {
            if (tag == 0x04 && value.icmp("cn")) {
                str part;
                if (get_tlv(walk, tag, part) && tag == 0x30 && get_tlv(part, tag, value))
                    cn = value;
                break;
            }
        }
    }
    if (log_check_condition(log_group::ldap, 6))
        log_add_message(log_group::ldap, 6, str::sprintf("Received searchRequest, cn=%s", str::arg_str(cn)));
    ldap_results results;
    // Without a bind nothing is found: the directory is not for strangers.
    if (r.ldap_user > 0 && users.has_row(r.ldap_user)) {
        str const user = str::sprintf("%d", r.ldap_user);
        str const domain = users.get(r.ldap_user, users_domain);
        ldap_search_add_adrbook(cn, adrbook.search_list(adrbook_user, user, INT_MAX, 0, false), results);
        ldap_search_add_adrbook(
            cn, adrbook.search_list(adrbook_domain, domain, adrbook_user, str(), INT_MAX, 0, false), results);
        ldap_search_add_extensions(cn,
            users.search_list(users_domain, domain, users_type_name, str("extensions"), INT_MAX, 0, false), results);
    }
    unsigned int sent = 0;
    for (auto const& [key, hit] : results) {
        if (size_limit != 0 && sent >= size_limit)
            break;
        str name, number, mobile;
        if (hit.from_adrbook) {
            name = (adrbook.get(hit.row, adrbook_first_name) + str(" ") + adrbook.get(hit.row, adrbook_last_name))
                       .strip(lws);
            number = adrbook.get(hit.row, adrbook_display_number);
        } else {
            int const ext = users.get(hit.row, users_type_index).value();
            name = (extensions.get(ext, extensions_first_name) + str(" ") + extensions.get(ext, extensions_last_name))
                       .strip(lws);
            number = template_services.canonical_user_name ? template_services.canonical_user_name(hit.row) : str();
            str const cell = extensions.get(ext, extensions_cell_display).strip(lws);
            int const blank = cell.find(str(" "));
            mobile = blank < 0 ? cell : cell.leftstr(blank);
        }
        if (name.empty())
            continue;
        str attributes;
        add_attribute(attributes, "cn", name);
        add_attribute(attributes, "telephoneNumber", number);
        add_attribute(attributes, "mobileTelephoneNumber", mobile);
        r.send(message(id, 0x64, add_tlv(0x04, str("CN=") + name) + add_tlv(0x30, attributes)));
        sent++;
    }
    r.send(message(id, 0x65, ldap_result(0)));
}

} // namespace

bool ldap::get_tlv(str& data, int& tag, str& value)
{
    long long const have = data.length();
    if (have < 2)
        return false;
    int const first = data[1];
    long long header = 2;
    unsigned long long length = 0;
    if (first < 0x80)
        length = static_cast<unsigned long long>(first);
    else {
        int const n = first & 0x7F;
        // More than four length bytes describe nothing a peer may send us.
        if (n > 4)
            return false;
        if (have < 2 + n)
            return false;
        for (int i = 0; i < n; i++)
            length = length << 8 | static_cast<unsigned long long>(data[2 + i]);
        header += n;
    }
    // Compared as 64-bit numbers: header + length cannot wrap.
    if (static_cast<unsigned long long>(header) + length > static_cast<unsigned long long>(have))
        return false;
    tag = data[0];
    value = data.substr(static_cast<int>(header), static_cast<int>(length));
    data = data.substr(static_cast<int>(header + static_cast<long long>(length)));
    return true;
}

str ldap::add_tlv(int tag, str const& value)
{
    int const n = value.length();
    str out(static_cast<unsigned char>(tag), 1);
    if (n < 128)
        out += static_cast<unsigned char>(n);
    else if (n < 256)
        out += str(static_cast<unsigned char>(0x81), static_cast<unsigned char>(n));
    else if (n < 65536)
        out += str(static_cast<unsigned char>(0x82), static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n));
    else {
        out += static_cast<unsigned char>(0x84);
        out += str(static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n));
    }
    return out + value;
}

void ldap_search_add_adrbook(str const& cn, std::set<int> const& rows, ldap_results& results)
{
    for (int row : rows) {
        str const first = adrbook.get(row, adrbook_first_name);
        str const last = adrbook.get(row, adrbook_last_name);
        if (name_matches(first, cn) || name_matches(last, cn))
            results.emplace(sort_key(first, last, row, 'a'), result_entry(true, row));
    }
}

void ldap_search_add_extensions(str const& cn, std::set<int> const& rows, ldap_results& results)
{
    for (int row : rows) {
        int const ext = users.get(row, users_type_index).value();
        str const first = extensions.get(ext, extensions_first_name);
        str const last = extensions.get(ext, extensions_last_name);
        if (name_matches(first, cn) || name_matches(last, cn))
            results.emplace(sort_key(first, last, row, 'e'), result_entry(false, row));
    }
}

void process_ldap(http_request& r)
{
    int tag = 0;
    str msg;
    for (;;) {
        if (r.close_after_reply)
            return;
        // A length of more than four bytes is no LDAP message: waiting for
        // its end would only hold the buffer.
        if (r.input.length() >= 2 && r.input[1] > 0x84) {
            r.input.clear();
            r.close_after_reply = true;
            return;
        }
        if (!get_tlv(r.input, tag, msg))
            return;
        if (tag != 0x30)
            continue;
        str id, op;
        int id_tag = 0, op_tag = 0;
        if (!get_tlv(msg, id_tag, id) || id_tag != 0x02 || id.empty() || !get_tlv(msg, op_tag, op))
            continue;
        // Abandon (0x50) shares the low bits of bind: it wants no answer.
        if (op_tag == 0x50)
            continue;
        switch (op_tag & 0x0F) {
        case 0:
            if (!op.empty())
                bind_request(r, id, op);
            break;
        case 2:
            r.send(message(id, 0x61, ldap_result(0)));
            break;
        case 3:
            if (!op.empty())
                search_request(r, id, op);
            break;
        default:
            break;
        }
    }
}
