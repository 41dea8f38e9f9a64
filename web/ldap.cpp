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

// Result codes (RFC 4511).
constexpr int ldap_success = 0;
constexpr int ldap_invalid_credentials = 49;
constexpr int ldap_unwilling_to_perform = 53;

// A value of a distinguished name, escaped as RFC 4514 asks: the special
// characters with a backslash, a blank or "#" at the front and a blank at
// the end too, control bytes as two hex digits.
str dn_value(str const& value)
{
    str out;
    int const n = value.length();
    for (int i = 0; i < n; i++) {
        unsigned char const c = value[i];
        if (c < 0x20 || c == 0x7f) {
            out += str::sprintf("\\%02X", str::arg_int(c));
            continue;
        }
        bool const special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
            c == '=' || (i == 0 && (c == ' ' || c == '#')) || (i == n - 1 && c == ' ');
        if (special)
            out += '\\';
        out += static_cast<char>(c);
    }
    return out;
}

// One entry as a filter sees it. The common name also matches by the first
// and by the last name alone, so that "cn=jo*" finds Anna Jones.
struct directory_entry {
    str name, first, last, number, mobile;
};

enum class truth { no, yes, undefined };

truth negate(truth t) { return t == truth::yes ? truth::no : t == truth::no ? truth::yes : t; }

// The entry's values of an attribute; false for an attribute it does not
// know (the filter item is then undefined).
bool attribute_values(directory_entry const& e, str const& type, str const*(&values)[3], int& count)
{
    count = 0;
    if (type.icmp("cn") || type.icmp("commonName")) {
        for (str const* v : {&e.name, &e.first, &e.last})
            if (!v->empty())
                values[count++] = v;
    } else if (type.icmp("givenName")) {
        if (!e.first.empty())
            values[count++] = &e.first;
    } else if (type.icmp("sn") || type.icmp("surname")) {
        if (!e.last.empty())
            values[count++] = &e.last;
    } else if (type.icmp("telephoneNumber")) {
        if (!e.number.empty())
            values[count++] = &e.number;
    } else if (type.icmp("mobileTelephoneNumber") || type.icmp("mobile")) {
        if (!e.mobile.empty())
            values[count++] = &e.mobile;
    } else
        return false;
    return true;
}

// Compares without regard to letter case: <0, 0, >0.
int compare_nocase(str const& a, str const& b)
{
    str const x = a.tolower(), y = b.tolower();
    return x == y ? 0 : x < y ? -1 : 1;
}

// A substrings filter's parts (initial, any, final) against one value.
bool substrings_match(str const& value, str parts)
{
    str const text = value.tolower();
    int at = 0;
    int tag = 0;
    str part;
    while (get_tlv(parts, tag, part)) {
        str const p = part.tolower();
        if (tag == 0x80) {
            if (text.length() < p.length() || text.leftstr(p.length()) != p)
                return false;
            at = p.length();
        } else if (tag == 0x81) {
            int const found = p.empty() ? at : text.substr(at).find(p);
            if (found < 0)
                return false;
            at += found + p.length();
        } else if (tag == 0x82) {
            if (text.length() - at < p.length() || text.rightstr(p.length()) != p)
                return false;
        }
    }
    return true;
}

// RFC 4511 filters over one entry: and, or, not, equality, substrings,
// ordering, present and approximate; anything else is undefined. Nesting
// is bounded, for the peer chooses it.
truth evaluate(int tag, str value, directory_entry const& e, int depth)
{
    if (depth > 16)
        return truth::undefined;
    int inner = 0;
    str element;
    switch (tag) {
    case 0xA0: // and
    case 0xA1: { // or
        bool const all = tag == 0xA0;
        truth result = all ? truth::yes : truth::no;
        while (get_tlv(value, inner, element)) {
            truth const t = evaluate(inner, element, e, depth + 1);
            if (t == (all ? truth::no : truth::yes))
                return t;
            if (t == truth::undefined)
                result = truth::undefined;
        }
        return result;
    }
    case 0xA2: // not
        return get_tlv(value, inner, element) ? negate(evaluate(inner, element, e, depth + 1)) : truth::undefined;
    case 0x87: { // present
        str const* values[3];
        int count = 0;
        if (value.icmp("objectClass"))
            return truth::yes;
        return attribute_values(e, value, values, count) && count > 0 ? truth::yes : truth::no;
    }
    case 0xA3: // equality
    case 0xA5: // greater or equal
    case 0xA6: // less or equal
    case 0xA8: // approximate: as equality
    case 0xA4: { // substrings
        str type, assertion;
        if (!get_tlv(value, inner, type) || !get_tlv(value, inner, assertion))
            return truth::undefined;
        if (type.icmp("objectClass") && tag != 0xA4) {
            for (char const* c : {"top", "person", "organizationalPerson", "inetOrgPerson"})
                if (assertion.icmp(c))
                    return truth::yes;
            return truth::no;
        }
        str const* values[3];
        int count = 0;
        if (!attribute_values(e, type, values, count))
            return truth::undefined;
        for (int i = 0; i < count; i++) {
            bool hit = false;
            if (tag == 0xA4)
                hit = substrings_match(*values[i], assertion);
            else {
                int const c = compare_nocase(*values[i], assertion);
                hit = tag == 0xA5 ? c >= 0 : tag == 0xA6 ? c <= 0 : c == 0;
            }
            if (hit)
                return truth::yes;
        }
        return truth::no;
    }
    default:
        return truth::undefined;
    }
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
    // Without a password a bind proves nothing and costs nothing (RFC
    // 4513): without a name it is the anonymous one, which may search and
    // finds nothing; with a name it is refused.
    if (password.empty()) {
        int code = ldap_unwilling_to_perform;
        if (name.empty()) {
            r.ldap_user = 0;
            code = ldap_success;
        }
        r.send(message(id, 0x61, ldap_result(code)));
        return;
    }
    int code = ldap_invalid_credentials;
    int const slash = name.find(str("\\"));
    if (slash > 0 && web_services.find_login_account) {
        str const domain_name = name.leftstr(slash);
        str const user = name.substr(slash + 1);
        int domain = web_services.find_domain ? web_services.find_domain(domain_name) : 0;
        if (domain <= 0 && web_services.find_domain)
            domain = web_services.find_domain(str("localhost"));
        login_account account;
        if (domain > 0 && !user.empty() && web_services.find_login_account(user, str(), domain, account) &&
            account.extension && !account.web_pass.empty() && account.web_pass == password) {
            r.ldap_user = account.account;
            code = ldap_success;
        }
    }
    // A guessed password costs the guesser what a failed web login costs:
    // the answer comes after the pause.
    if (code != ldap_success)
        failed_credential(r, name, "ldap");
    else
        proved_credential(r, name, "ldap");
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
    // No filter at all matches everything, as the present filter does.
    if (!get_tlv(request, filter_tag, filter)) {
        filter_tag = 0x87;
        filter = str("objectClass");
    }
    if (log_check_condition(log_group::ldap, 6))
        log_add_message(log_group::ldap, 6, str::sprintf("Received searchRequest, filter %H", str::arg_str(filter)));
    ldap_results results;
    // Without a bind nothing is found: the directory is not for strangers.
    if (r.ldap_user > 0 && users.has_row(r.ldap_user)) {
        str const user = str::sprintf("%d", r.ldap_user);
        str const domain = users.get(r.ldap_user, users_domain);
        ldap_search_add_adrbook(str(), adrbook.search_list(adrbook_user, user, INT_MAX, 0, false), results);
        ldap_search_add_adrbook(
            str(), adrbook.search_list(adrbook_domain, domain, adrbook_user, str(), INT_MAX, 0, false), results);
        ldap_search_add_extensions(str(),
            users.search_list(users_domain, domain, users_type_name, str("extensions"), INT_MAX, 0, false), results);
    }
    unsigned int sent = 0;
    for (auto const& [key, hit] : results) {
        if (size_limit != 0 && sent >= size_limit)
            break;
        directory_entry e;
        if (hit.from_adrbook) {
            e.first = adrbook.get(hit.row, adrbook_first_name).strip(lws);
            e.last = adrbook.get(hit.row, adrbook_last_name).strip(lws);
            e.number = adrbook.get(hit.row, adrbook_display_number);
        } else {
            int const ext = users.get(hit.row, users_type_index).value();
            e.first = extensions.get(ext, extensions_first_name).strip(lws);
            e.last = extensions.get(ext, extensions_last_name).strip(lws);
            e.number = template_services.canonical_user_name ? template_services.canonical_user_name(hit.row) : str();
            str const cell = extensions.get(ext, extensions_cell_display).strip(lws);
            int const blank = cell.find(str(" "));
            e.mobile = blank < 0 ? cell : cell.leftstr(blank);
        }
        e.name = (e.first + str(" ") + e.last).strip(lws);
        if (e.name.empty() || evaluate(filter_tag, filter, e, 0) != truth::yes)
            continue;
        str attributes;
        add_attribute(attributes, "cn", e.name);
        add_attribute(attributes, "telephoneNumber", e.number);
        add_attribute(attributes, "mobileTelephoneNumber", e.mobile);
        r.send(message(id, 0x64, add_tlv(0x04, str("CN=") + dn_value(e.name)) + add_tlv(0x30, attributes)));
        sent++;
    }
    r.send(message(id, 0x65, ldap_result(ldap_success)));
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
        // After a failed bind nothing more is read until its answer is out.
        if (r.paused()) {
            r.input_deferred = !r.input.empty();
            return;
        }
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
