#include "sip/sip_uri.h"
#include "foundation/str_internal.h"
#include "foundation/digits.h"

#include <algorithm>
#include <cstring>

str const pre_reserved("{x-pre-");

int find_placeholder(unsigned char const* p, int n, int from)
{
    int const k = pre_reserved.length();
    unsigned char const* const pre = pre_reserved.bytes();
    while (n - from >= k) {
        auto const* at = static_cast<unsigned char const*>(memchr(p + from, '{', size_t(n - from - k + 1)));
        if (!at)
            return -1;
        if (memcmp(at + 1, pre + 1, size_t(k - 1)) == 0)
            return int(at - p);
        from = int(at - p) + 1;
    }
    return -1;
}

namespace {

inline bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// True when the 7 bytes at p[i] are "{x-pre-".
inline bool placeholder_at(unsigned char const* p, int n, int i)
{
    return n - i >= 7 && std::memcmp(p + i, "{x-pre-", 7) == 0;
}

// True when the 9 bytes at p[i] are "%7Bx-pre-": a placeholder made inert.
inline bool inert_at(unsigned char const* p, int n, int i)
{
    return n - i >= 9 && std::memcmp(p + i, "%7Bx-pre-", 9) == 0;
}

inline bool has_byte(str const& s, unsigned char c)
{
    return s.length() > 0 && std::memchr(s.bytes(), c, size_t(s.length())) != nullptr;
}

// A part is de-escaped only when it holds a "%": the view stays shared otherwise.
inline str part(str const& w, int a, int b)
{
    str r = w.view(a, b);
    if (has_byte(r, '%'))
        deescape(r);
    return r;
}

int find_name(std::vector<header> const& list, str const& name)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name.icmp(name))
            return int(i);
    return -1;
}

void set_in(std::vector<header>& list, str const& name, str const& value)
{
    int i = find_name(list, name);
    if (i >= 0)
        list[size_t(i)].value = value;
    else
        list.emplace_back(name, value);
}

bool restricted_parameter(str const& name)
{
    return name.icmp("user") || name.icmp("ttl") || name.icmp("method") || name.icmp("maddr");
}

inline unsigned char sip_uri_fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// An order of names that ignores the case of A to Z: shorter first, then by
// folded bytes. 0 when equal.
int name_order(str const& a, str const& b)
{
    int const n = a.length();
    if (n != b.length())
        return n < b.length() ? -1 : 1;
    unsigned char const* p = a.bytes();
    unsigned char const* q = b.bytes();
    for (int i = 0; i < n; ++i)
        if (sip_uri_fold(p[i]) != sip_uri_fold(q[i]))
            return sip_uri_fold(p[i]) < sip_uri_fold(q[i]) ? -1 : 1;
    return 0;
}

// Compares two lists name by name, ignoring case: for each name the left
// list has, `both(left entry, first right entry of that name)` for every
// left entry, or `left_only(left entry)` when the right list lacks the name;
// `right_only(right entry)` for each right entry whose name the left list
// lacks. False as soon as a call does. Short lists are searched directly; a
// long list (a peer decides how long) is sorted once, so the cost stays
// n log n.
template <class Both, class LeftOnly, class RightOnly>
bool match_names(
    std::vector<header> const& a, std::vector<header> const& b, Both both, LeftOnly left_only, RightOnly right_only)
{
    size_t const na = a.size(), nb = b.size();
    if (na * nb <= 64) {
        auto first = [](std::vector<header> const& list, str const& name) -> header const* {
            for (header const& h : list)
                if (name_order(h.name, name) == 0)
                    return &h;
            return nullptr;
        };
        for (header const& h : a) {
            header const* r = first(b, h.name);
            if (r ? !both(h, *r) : !left_only(h))
                return false;
        }
        for (header const& h : b)
            if (!first(a, h.name) && !right_only(h))
                return false;
        return true;
    }
    // Sorted by name, equal names in list order so that the first of a name
    // comes first. The length and the first four folded bytes decide most
    // comparisons as one number.
    auto sorted = [](std::vector<header> const& list) {
        struct entry {
            uint64_t key;
            int index;
        };
        std::vector<entry> keyed(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            str const& name = list[i].name;
            unsigned char const* p = name.bytes();
            int const n = name.length();
            uint64_t key = uint64_t(uint32_t(n)) << 32;
            for (int k = 0; k < 4; ++k)
                key |= uint64_t(k < n ? sip_uri_fold(p[k]) : 0) << (24 - 8 * k);
            keyed[i] = {key, int(i)};
        }
        std::sort(keyed.begin(), keyed.end(), [&list](entry const& x, entry const& y) {
            if (x.key != y.key)
                return x.key < y.key;
            if (x.key >> 32 > 4) {
                int const c = name_order(list[size_t(x.index)].name, list[size_t(y.index)].name);
                if (c)
                    return c < 0;
            }
            return x.index < y.index;
        });
        std::vector<int> order(list.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = keyed[i].index;
        return order;
    };
    std::vector<int> const sa = sorted(a), sb = sorted(b);
    size_t i = 0, j = 0;
    while (i < na || j < nb) {
        header const* l = i < na ? &a[size_t(sa[i])] : nullptr;
        header const* r = j < nb ? &b[size_t(sb[j])] : nullptr;
        int const c = !l ? 1 : !r ? -1 : name_order(l->name, r->name);
        if (c <= 0) {
            // Every left entry of this name, against the first right one.
            for (; i < na && name_order(a[size_t(sa[i])].name, l->name) == 0; ++i)
                if (c == 0 ? !both(a[size_t(sa[i])], *r) : !left_only(a[size_t(sa[i])]))
                    return false;
        }
        if (c >= 0) {
            for (; j < nb && name_order(b[size_t(sb[j])].name, r->name) == 0; ++j)
                if (c > 0 && !right_only(b[size_t(sb[j])]))
                    return false;
        }
    }
    return true;
}

} // namespace

char hexchar(char high, char low)
{
    // A byte that is not a hexadecimal digit counts as 0.
    auto v = [](char c) {
        int d = str_internal::hex_digit(static_cast<unsigned char>(c));
        return d < 0 ? 0 : d;
    };
    return static_cast<char>(v(high) * 16 + v(low));
}

str escape(str const& text, charset const& allowed)
{
    unsigned char const* p = text.bytes();
    int const n = text.length();
    // Two passes over the same walk: the first sizes the result once.
    auto walk = [&](unsigned char* w) -> int {
        int out = 0;
        // Once no "}" is left, later openings need not search again: keeps a
        // text full of openings linear.
        bool no_close = false;
        for (int i = 0; i < n;) {
            if (p[i] == '{' && placeholder_at(p, n, i)) {
                void const* close = no_close ? nullptr : std::memchr(p + i, '}', size_t(n - i));
                no_close = !close;
                if (close) {
                    int const end = int(static_cast<unsigned char const*>(close) - p) + 1;
                    if (w)
                        std::memcpy(w + out, p + i, size_t(end - i));
                    out += end - i;
                    i = end;
                } else {
                    if (w)
                        w[out] = '{';
                    ++out;
                    ++i;
                }
                continue;
            }
            if (p[i] == '%' && inert_at(p, n, i)) {
                if (w)
                    std::memcpy(w + out, p + i, 3);
                out += 3;
                i += 3;
                continue;
            }
            unsigned char const c = p[i++];
            if (allowed.contains(static_cast<char>(c))) {
                if (w)
                    w[out] = c;
                ++out;
            } else {
                if (w) {
                    w[out] = '%';
                    utils::write_hex(w + out + 1, &c, 1, true);
                }
                out += 3;
            }
        }
        return out;
    };
    int const size = walk(nullptr);
    if (size == n)
        return text; // nothing escaped: the same bytes
    str r;
    walk(r.writable(size));
    return r;
}

bool decodes_to_placeholder(unsigned char const* p, int n, int i, escape_kind kind)
{
    static char const opening[] = "{x-pre-";
    bool escaped = false;
    for (int k = 0; k < 7; ++k) {
        if (i >= n)
            return false;
        unsigned char c = p[i];
        if (kind == escape_kind::percent && c == '%' && n - i >= 3) {
            c = static_cast<unsigned char>(hexchar(char(p[i + 1]), char(p[i + 2])));
            escaped = true;
            i += 3;
        } else if (kind == escape_kind::backslash && c == '\\' && n - i >= 2) {
            c = p[i + 1];
            escaped = true;
            i += 2;
        } else
            ++i;
        if (c != static_cast<unsigned char>(opening[k]))
            return false;
    }
    return escaped;
}

void deescape(str& text)
{
    unsigned char const* p = text.bytes();
    int const n = text.length();
    if (!has_byte(text, '%'))
        return;
    // A decoded "{" that would open a placeholder is written as the three
    // bytes "%7B" instead.
    auto created = [&](int i) {
        return (p[i] == '%' || p[i] == '{') && decodes_to_placeholder(p, n, i, escape_kind::percent);
    };
    int size = 0;
    for (int i = 0; i < n;) {
        size += created(i) ? 3 : 1;
        i += (p[i] == '%' && n - i >= 3) ? 3 : 1;
    }
    str r;
    unsigned char* w = r.writable(size);
    for (int i = 0; i < n;) {
        if (created(i)) {
            *w++ = '%';
            *w++ = '7';
            *w++ = 'B';
            i += p[i] == '%' ? 3 : 1;
        } else if (p[i] == '%' && n - i >= 3) {
            *w++ = static_cast<unsigned char>(hexchar(char(p[i + 1]), char(p[i + 2])));
            i += 3;
        } else
            *w++ = p[i++];
    }
    text = static_cast<str&&>(r);
}

str neutralise_placeholders(str const& text)
{
    if (!has_byte(text, '{'))
        return text;
    unsigned char const* p = text.bytes();
    int const n = text.length();
    int count = 0;
    for (int i = 0; i < n; ++i)
        count += p[i] == '{' && placeholder_at(p, n, i);
    if (!count)
        return text;
    str r;
    unsigned char* w = r.writable(n + 2 * count);
    for (int i = 0; i < n; ++i) {
        if (p[i] == '{' && placeholder_at(p, n, i)) {
            *w++ = '%';
            *w++ = '7';
            *w++ = 'B';
        } else
            *w++ = p[i];
    }
    return r;
}

sip_uri::sip_uri()
    : parse_pending(0)
    , modified(1)
{
}

sip_uri::sip_uri(str const& t)
    : text(t)
    , parse_pending(1)
    , modified(0)
{
}

sip_uri::sip_uri(str const& s, str const& u, str const& h, str const& p)
    : parse_pending(0)
    , modified(1)
{
    set_scheme(s);
    set_user(u);
    set_host(h);
    set_port(p);
}

sip_uri& sip_uri::operator=(str const& t)
{
    text = t;
    parse_pending = 1;
    modified = 0;
    return *this;
}

void sip_uri::clear()
{
    text.clear();
    scheme.clear();
    user.clear();
    pass.clear();
    host.clear();
    port.clear();
    parameters.clear();
    headers.clear();
    parse_pending = 0;
    modified = 0;
}

void sip_uri::do_parse() const
{
    parse_pending = 0;
    str const w = text.strip(str::lws);
    const_cast<sip_uri*>(this)->clear();
    text = w;

    unsigned char const* p = w.bytes();
    int const n = w.length();

    // Userinfo [u0, u1) and rest [r0, n); the first "@" splits wherever it is.
    int u0 = 0, u1 = 0, r0 = 0;
    if (void const* at = n > 0 ? std::memchr(p, '@', size_t(n)) : nullptr) {
        int const a = int(static_cast<unsigned char const*>(at) - p);
        if (a > 0) {
            u1 = a;
            r0 = a + 1;
        }
    }

    if (u1 > u0) {
        int i = u0;
        while (i < u1 && is_letter(p[i]))
            ++i;
        if (i < u1 && p[i] == ':') {
            scheme = w.view(u0, i);
            u0 = i + 1;
        }
        // A "%" hides the next two bytes from the search for ":".
        int j = u0;
        while (j < u1 && p[j] != ':')
            j += p[j] == '%' ? 3 : 1;
        if (j < u1) {
            user = part(w, u0, j);
            pass = part(w, j + 1, u1);
        } else
            user = part(w, u0, u1);
    } else {
        int i = r0;
        while (i < n && is_letter(p[i]))
            ++i;
        if (i < n && p[i] == ':') {
            // "host:5060" and "sip:100" have no scheme: a number after the
            // colon is a port.
            int a = i + 1;
            while (a < n && p[a] == ';')
                ++a;
            int b = a;
            while (b < n && p[b] != ';')
                ++b;
            if (!w.view(a, b).is_number()) {
                scheme = w.view(r0, i);
                r0 = i + 1;
            }
        }
    }

    int i = r0;
    bool bracket = false;
    for (; i < n; ++i) {
        unsigned char const c = p[i];
        if (c == '[')
            bracket = true;
        else if (c == ']')
            bracket = false;
        else if (!bracket && (c == ';' || c == '?' || c == ':'))
            break;
    }
    // Blanks at its ends would be lost when a rebuilt text is trimmed.
    int h0 = r0, h1 = i;
    str_internal::trim_lws(p, h0, h1);
    host = w.view(h0, h1);

    if (i < n && p[i] == ':') {
        int const a = ++i;
        while (i < n && is_digit(p[i]))
            ++i;
        port = w.view(a, i);
    }

    while (i < n && p[i] == ';') {
        int const a = ++i;
        while (i < n && p[i] != '=' && p[i] != ';' && p[i] != '?')
            ++i;
        int const name_end = i;
        int v0 = i, v1 = i;
        if (i < n && p[i] == '=') {
            v0 = ++i;
            while (i < n && p[i] != ';' && p[i] != '?')
                ++i;
            v1 = i;
        }
        if (name_end > a)
            parameters.emplace_back(part(w, a, name_end), part(w, v0, v1));
    }

    if (i < n && p[i] == '?') {
        ++i;
        while (i < n) {
            int const a = i;
            while (i < n && p[i] != '=' && p[i] != '&')
                ++i;
            int const name_end = i;
            int v0 = i, v1 = i;
            if (i < n && p[i] == '=') {
                v0 = ++i;
                while (i < n && p[i] != '&')
                    ++i;
                v1 = i;
            }
            if (i < n) // the "&" that ends the entry
                ++i;
            if (name_end > a)
                headers.emplace_back(part(w, a, name_end), part(w, v0, v1));
        }
    }
}

str sip_uri::get_scheme() const { return parse(), scheme; }
str sip_uri::get_user() const { return parse(), user; }
str sip_uri::get_pass() const { return parse(), pass; }
str sip_uri::get_host() const { return parse(), host.tolower(); }
str sip_uri::get_port() const { return parse(), port; }

bool sip_uri::has_parameter(str const& name) const
{
    parse();
    return find_name(parameters, name) >= 0;
}

str sip_uri::get_parameter(str const& name) const
{
    parse();
    int const i = find_name(parameters, name);
    return i < 0 ? str() : parameters[size_t(i)].value;
}

int sip_uri::num_parameters() const
{
    parse();
    return int(parameters.size());
}

str sip_uri::get_header(str const& name) const
{
    parse();
    int const i = find_name(headers, name);
    return i < 0 ? str() : headers[size_t(i)].value;
}

void sip_uri::set_scheme(str const& v) { parse(), scheme = v, modified = 1; }
void sip_uri::set_user(str const& v) { parse(), user = v, modified = 1; }
void sip_uri::set_host(str const& v) { parse(), host = v, modified = 1; }
void sip_uri::set_port(str const& v) { parse(), port = v, modified = 1; }

void sip_uri::set_parameter(str const& name, str const& value)
{
    parse();
    set_in(parameters, name, value);
    modified = 1;
}

void sip_uri::set_header(str const& name, str const& value)
{
    parse();
    set_in(headers, name, value);
    modified = 1;
}

void sip_uri::clear_headers()
{
    parse();
    headers.clear();
    modified = 1;
}

str sip_uri::serialize() const
{
    if (!modified)
        return text;
    modified = 0;
    str r;
    if (!scheme.empty()) {
        r += scheme;
        r += ':';
    }
    if (!user.empty()) {
        str const u = escape(user, user_unreserved);
        // Without a scheme, letters alone before the password's ":" would
        // read back as one: the first is written escaped.
        bool letters = scheme.empty() && !pass.empty();
        for (int i = 0; letters && i < u.length(); ++i)
            letters = is_letter(u.bytes()[i]);
        if (letters) {
            char escaped[3] = {'%'};
            utils::write_hex(escaped + 1, u.bytes(), 1, true);
            r += str(escaped, 3);
            r += u.substr(1);
        } else
            r += u;
        if (!pass.empty()) {
            r += ':';
            r += escape(pass, user_unreserved);
        }
        r += '@';
    } else if (!pass.empty() || (host.contains_char('@') && (!scheme.empty() || host.bytes()[0] != '@'))) {
        // An empty user still written, so that a password stays one and the
        // host's "@" does not split the text anew; without a scheme an empty
        // one keeps the colons where they were.
        if (scheme.empty())
            r += ':';
        if (!pass.empty()) {
            r += ':';
            r += escape(pass, user_unreserved);
        }
        r += '@';
    }
    if (!host.empty()) {
        r += host;
        if (!port.empty()) {
            r += ':';
            r += port;
        }
        for (header const& h : parameters) {
            r += ';';
            r += escape(h.name, param_unreserved);
            if (!h.value.empty()) {
                r += '=';
                r += escape(h.value, param_unreserved);
            }
        }
        bool first = true;
        for (header const& h : headers) {
            r += first ? '?' : '&';
            first = false;
            r += escape(h.name, hnv_unreserved);
            if (!h.value.empty()) {
                r += '=';
                r += escape(h.value, hnv_unreserved);
            }
        }
    }
    text = r;
    return text;
}

bool sip_uri::operator==(sip_uri const& o) const
{
    parse();
    o.parse();
    if (scheme != o.scheme || user != o.user || pass != o.pass || !host.icmp(o.host) || port != o.port)
        return false;
    if (headers.size() != o.headers.size())
        return false;
    // A parameter on one side only matters when it is one of the four that
    // change what the URI names.
    auto same_value = [](header const& l, header const& r) { return l.value == r.value; };
    auto unrestricted = [](header const& h) { return !restricted_parameter(h.name); };
    if (!match_names(parameters, o.parameters, same_value, unrestricted, unrestricted))
        return false;
    // A header the right side lacks reads there as empty.
    auto empty_value = [](header const& h) { return h.value.empty(); };
    auto any = [](header const&) { return true; };
    if (!match_names(headers, o.headers, same_value, empty_value, any))
        return false;
    return true;
}

bool same_address_of_record(sip_uri const& a, sip_uri const& b)
{
    return a.get_user() == b.get_user() && a.get_host().icmp(b.get_host());
}
