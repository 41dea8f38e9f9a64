// Reading SIP messages: the parser, the header table, list splitting, access
// to the other headers, clearing and comparison. The parser walks the raw
// text once with offsets and keeps every value as a view of it; only a folded
// header is built anew.

#include "sip/sip_message.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "foundation/gstrings.h"
#include "foundation/parse.h"
#include "foundation/str_internal.h"
#include "foundation/trace.h"
#include "foundation/mime.h"

str const m_invite("INVITE");
str const m_ack("ACK");
str const m_cancel("CANCEL");
str const m_bye("BYE");
str const m_prack("PRACK");
str const m_update("UPDATE");
str const m_refer("REFER");
str const m_info("INFO");
str const m_message("MESSAGE");
str const m_publish("PUBLISH");
str const m_subscribe("SUBSCRIBE");
str const m_notify("NOTIFY");
str const m_register("REGISTER");
str const m_options("OPTIONS");
str const m_discover("DISCOVER");
str const m_log("LOG");
str const m_ping("PING");
str const m_service("SERVICE");
str const c_sip_20("SIP/2.0");

namespace {

using str_internal::trim_lws;

str const c_boundary("boundary");
str const c_no_via("Message without via!");

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// n bytes of p equal a lower-case ASCII literal, ignoring case.
inline bool lower_equal(unsigned char const* p, char const* lower, int n)
{
    for (int i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c + 32);
        if (c != static_cast<unsigned char>(lower[i]))
            return false;
    }
    return true;
}

enum class header_kind {
    other,
    from,
    to,
    call_id,
    cseq,
    content_type,
    content_length,
    contact,
    expires,
    route,
    record_route,
    path,
    via,
    max_forwards,
};

// The header table, by length first so most names cost one compare.
header_kind classify(unsigned char const* p, int n)
{
    switch (n) {
    case 1:
        // Only the letters themselves turn into these with the case bit set.
        switch (p[0] | 0x20) {
        case 'f':
            return header_kind::from;
        case 't':
            return header_kind::to;
        case 'i':
            return header_kind::call_id;
        case 'c':
            return header_kind::content_type;
        case 'l':
            return header_kind::content_length;
        case 'm':
            return header_kind::contact;
        case 'v':
            return header_kind::via;
        }
        break;
    case 2:
        if (lower_equal(p, "to", 2))
            return header_kind::to;
        break;
    case 3:
        if (lower_equal(p, "via", 3))
            return header_kind::via;
        break;
    case 4:
        if (lower_equal(p, "from", 4))
            return header_kind::from;
        if (lower_equal(p, "cseq", 4))
            return header_kind::cseq;
        if (lower_equal(p, "path", 4))
            return header_kind::path;
        break;
    case 5:
        if (lower_equal(p, "route", 5))
            return header_kind::route;
        break;
    case 7:
        if (lower_equal(p, "call-id", 7))
            return header_kind::call_id;
        if (lower_equal(p, "contact", 7))
            return header_kind::contact;
        if (lower_equal(p, "expires", 7))
            return header_kind::expires;
        break;
    case 12:
        if (lower_equal(p, "content-type", 12))
            return header_kind::content_type;
        if (lower_equal(p, "max-forwards", 12))
            return header_kind::max_forwards;
        if (lower_equal(p, "record-route", 12))
            return header_kind::record_route;
        break;
    case 14:
        if (lower_equal(p, "content-length", 14))
            return header_kind::content_length;
        break;
    }
    return header_kind::other;
}

inline header_kind classify(str const& name) { return classify(name.bytes(), name.length()); }

// Field n of [0, len) as str::get_field(n, sep) cuts it: leading separators
// skipped, a run of them counts as one, the field also ends at CR or LF.
// False when there is no such field.
bool field_range(unsigned char const* p, int len, int n, unsigned char sep, int& a, int& b)
{
    int i = 0;
    while (i < len && p[i] == sep)
        ++i;
    for (; n > 0 && i < len; --n) {
        while (i < len && p[i] != sep)
            ++i;
        while (i < len && p[i] == sep)
            ++i;
    }
    if (i >= len)
        return false;
    int j = i;
    while (j < len && p[j] != sep && p[j] != '\r' && p[j] != '\n')
        ++j;
    a = i;
    b = j;
    return true;
}

// Splits "name: value" at [a, b) of p: the name before the first colon, the
// value after it and any colons that follow directly, both trimmed. Without a
// colon the whole text is the name.
void split_header_line(unsigned char const* p, int a, int b, int& na, int& nb, int& va, int& vb)
{
    int colon = a;
    while (colon < b && p[colon] != ':')
        ++colon;
    na = a;
    nb = colon;
    trim_lws(p, na, nb);
    va = colon;
    while (va < b && p[va] == ':')
        ++va;
    vb = b;
    trim_lws(p, va, vb);
}

// Offset of the line after the one starting at pos, and the end of that
// line's text, as str::get_first_line splits lines: a line ends at CR LF,
// LF CR, CR or LF.
inline int next_line(unsigned char const* p, int len, int pos, int& text_end)
{
    int i = pos;
    while (i < len && p[i] != '\r' && p[i] != '\n')
        ++i;
    text_end = i;
    if (i >= len)
        return len;
    unsigned char const pair = p[i] == '\r' ? '\n' : '\r';
    return i + 1 < len && p[i + 1] == pair ? i + 2 : i + 1;
}

// A received value with any "{x-pre-" made inert; the value itself, without
// a copy, when it has no "{".
inline str inert(str&& value) { return value.contains_char('{') ? neutralise_placeholders(value) : std::move(value); }

// The opening of a placeholder in p[a, b).
inline bool holds_placeholder(unsigned char const* p, int a, int b) { return find_placeholder(p, b, a) >= 0; }

// The media type (up to the first ";") of a Content-Type, trimmed, equals a
// lower-case literal ignoring case.
bool media_type_is(str const& content_type, char const* lower, int n)
{
    unsigned char const* p = content_type.bytes();
    int b = 0;
    int const len = content_type.length();
    while (b < len && p[b] != ';')
        ++b;
    int a = 0;
    trim_lws(p, a, b);
    return b - a == n && lower_equal(p + a, lower, n);
}


// [a, b) of p is decimal digits and nothing else, at most max_digits of
// them after any leading zeros ("0070" is 70); the value, read without
// wrapping, is no more than limit.
bool bounded_decimal(unsigned char const* p, int a, int b, int max_digits, long long limit, long long& value)
{
    if (a >= b)
        return false;
    while (b - a > 1 && p[a] == '0')
        ++a;
    if (b - a > max_digits)
        return false;
    long long v = 0;
    for (int i = a; i < b; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + (p[i] - '0');
    }
    if (v > limit)
        return false;
    value = v;
    return true;
}

// Word n of [0, len), words separated by blanks and tabs (the LWS of a
// header value once folded): false when there is none.
bool word_range(unsigned char const* p, int len, int n, int& a, int& b)
{
    int i = 0;
    for (;;) {
        while (i < len && is_blank(p[i]))
            ++i;
        if (i >= len)
            return false;
        int j = i;
        while (j < len && !is_blank(p[j]))
            ++j;
        if (n-- == 0) {
            a = i;
            b = j;
            return true;
        }
        i = j;
    }
}

// What a URI may hold unescaped (RFC 3261 25.1: reserved, unreserved, and
// the brackets of an IPv6 reference). "#" is let through as well: phones
// dial star codes with it unescaped.
constexpr charset uri_character(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.!~*'();/?:@&=+$,[]#");
constexpr charset scheme_character(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");

inline bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// p[0, n) is a URI: a scheme (a letter, then letters, digits, "+", "-",
// "."), a colon, then URI characters and "%" with two hex digits, nothing
// else (no blank, quote, angle bracket, control or 8-bit byte). A Request-URI
// of scheme sip or sips holds no headers (RFC 3261 19.1.1): no "?" after
// the user part, which ends at the last "@". A bare URI in a header value
// holds no ",", "?" or ";" at all (RFC 3261 20.10): those belong to the
// header.
enum class uri_use { request_line, bracketed, bare };
bool uri_ok(unsigned char const* p, int n, uri_use use)
{
    if (n < 2 || !((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z'))
        return false;
    int colon = 1;
    while (colon < n && scheme_character.contains(static_cast<char>(p[colon])))
        ++colon;
    if (colon >= n || p[colon] != ':')
        return false;
    int last_at = -1, first_question = -1;
    for (int i = colon + 1; i < n; ++i) {
        unsigned char const c = p[i];
        if (c == '%') {
            if (i + 2 >= n || !is_hex(p[i + 1]) || !is_hex(p[i + 2]))
                return false;
            i += 2;
            continue;
        }
        if (!uri_character.contains(static_cast<char>(c)))
            return false;
        if (c == '@')
            last_at = i;
        else if (c == '?' && first_question < 0)
            first_question = i;
        if (use == uri_use::bare && (c == ',' || c == '?' || c == ';'))
            return false;
    }
    if (use == uri_use::request_line && first_question >= 0 &&
        ((colon == 3 && lower_equal(p, "sip", 3)) || (colon == 4 && lower_equal(p, "sips", 4)))) {
        // A "?" in the user part is a user character; after it, headers.
        for (int i = first_question; i < n; ++i)
            if (p[i] == '?' && i > last_at)
                return false;
    }
    return true;
}

// A From or To value (RFC 3261 20.20, 20.39): a name-address (a quoted
// display name or one of tokens and blanks, then "<" URI ">") or a bare URI,
// then parameters after ";". An unquoted display name may hold 8-bit bytes,
// as phones write names in UTF-8 without quotes. An empty value is left to
// the check for missing headers.
bool name_addr_ok(unsigned char const* p, int n)
{
    auto display_byte = [](unsigned char c) {
        return str_internal::is_lws(c) || c >= 0x80 || token.contains(static_cast<char>(c));
    };
    int i = 0;
    while (i < n && str_internal::is_lws(p[i]))
        ++i;
    if (i >= n)
        return true;
    int lt = -1;
    if (p[i] == '"') {
        for (++i; i < n && p[i] != '"'; ++i)
            if (p[i] == '\\')
                ++i;
        if (i >= n)
            return false;
        for (++i; i < n && str_internal::is_lws(p[i]); ++i) {
        }
        if (i >= n || p[i] != '<')
            return false;
        lt = i;
    } else {
        // Tokens and blanks up to a "<" are a display name; any other byte
        // before one makes the value a bare URI.
        int j = i;
        while (j < n && display_byte(p[j]))
            ++j;
        if (j < n && p[j] == '<')
            lt = j;
    }
    if (lt < 0) {
        int e = i;
        while (e < n && p[e] != ';')
            ++e;
        // The parameters of a bare URI hold no angle bracket outside a
        // quoted value: a "<" there would be read as a name-address's.
        bool quoted = false;
        for (int k = e; k < n; ++k) {
            if (p[k] == '"')
                quoted = !quoted;
            else if (quoted && p[k] == '\\')
                ++k;
            else if (!quoted && (p[k] == '<' || p[k] == '>'))
                return false;
        }
        while (e > i && str_internal::is_lws(p[e - 1]))
            --e;
        return uri_ok(p + i, e - i, uri_use::bare);
    }
    int gt = lt + 1;
    while (gt < n && p[gt] != '>')
        ++gt;
    if (gt >= n || !uri_ok(p + lt + 1, gt - lt - 1, uri_use::bracketed))
        return false;
    int k = gt + 1;
    while (k < n && str_internal::is_lws(p[k]))
        ++k;
    return k >= n || p[k] == ';';
}

// A Content-Type (RFC 3261 20.15): type "/" subtype, both tokens, blanks
// allowed around the slash, then nothing or parameters after ";". The one
// type without a subtype is the exchange's own configuration order,
// "x-pbx-config", which the routing answers itself.
bool media_type_ok(unsigned char const* p, int n)
{
    int i = 0;
    while (i < n && str_internal::is_lws(p[i]))
        ++i;
    int const type = i;
    while (i < n && token.contains(static_cast<char>(p[i])))
        ++i;
    if (i == type)
        return false;
    bool const config_order = i - type == 12 && lower_equal(p + type, "x-pbx-config", 12);
    while (i < n && str_internal::is_lws(p[i]))
        ++i;
    if (config_order && (i >= n || p[i] == ';'))
        return true;
    if (i >= n || p[i] != '/')
        return false;
    ++i;
    while (i < n && str_internal::is_lws(p[i]))
        ++i;
    int const subtype = i;
    while (i < n && token.contains(static_cast<char>(p[i])))
        ++i;
    if (i == subtype)
        return false;
    while (i < n && str_internal::is_lws(p[i]))
        ++i;
    return i >= n || p[i] == ';';
}

// The text begins with "SIP/", ignoring case: a version word.
bool is_version_word(unsigned char const* p, int n) { return n >= 4 && lower_equal(p, "sip/", 4); }

bool is_sip_20(unsigned char const* p, int n) { return n == 7 && lower_equal(p, "sip/2.0", 7); }

// Quotes and angle brackets of a name-address value (or a list of them) are
// balanced: every quoted string outside brackets is closed (a backslash
// escapes the next byte), every "<" is closed by a ">" before the next "<",
// and no ">" stands alone. The splitter and the value's own parser read
// such a value the same way; an unbalanced one could be read differently by
// the next hop once it is written again.
bool balanced_name_addr(unsigned char const* p, int n)
{
    bool quoted = false, angle = false;
    for (int i = 0; i < n; ++i) {
        unsigned char const c = p[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '<') {
            if (angle)
                return false;
            angle = true;
        } else if (c == '>') {
            if (!angle)
                return false;
            angle = false;
        } else if (c == '"' && !angle)
            quoted = true;
    }
    return !quoted && !angle;
}

// A Via entry without a letter or a digit (separators, blanks, brackets
// alone) names nobody to answer. What else is wrong with an entry is the
// reader's business: the received and rport this side writes say where the
// request came from.
bool via_entry_ok(unsigned char const* p, int a, int b)
{
    for (int i = a; i < b; ++i)
        if (std::isalnum(p[i]))
            return true;
    return false;
}

// Via entries split at commas outside quoted strings, trimmed; the first
// empty entry ends the list. False when a received value held an entry that
// is empty or of separators alone: those are not kept.
bool split_via(std::vector<str>& list, str const& value, bool received)
{
    unsigned char const* p = value.bytes();
    int const len = value.length();
    state s = quote_plain;
    int begin = 0;
    bool ok = true;
    // The end of the value counts as one more comma.
    for (int i = 0; i <= len; ++i) {
        char const c = i < len ? static_cast<char>(p[i]) : ',';
        quote_state_machine(s, c);
        if (s != quote_plain || c != ',')
            continue;
        int a = begin, b = i;
        trim_lws(p, a, b);
        begin = i + 1;
        if (received && !via_entry_ok(p, a, b)) {
            ok = false;
            continue;
        }
        if (a >= b)
            return ok;
        if (list.capacity() == 0)
            list.reserve(4);
        list.push_back(value.view(a, b));
    }
    return ok;
}

// The one place headers get into their fields. The parser hands in values
// already made inert; what the system stores through the public operations
// keeps its placeholders. Only received values can make the message
// malformed.
void store_value(sip_message& m, header_kind k, str name, str value, bool received)
{
    switch (k) {
    case header_kind::from:
        m.from = value;
        break;
    case header_kind::to:
        m.to = value;
        break;
    case header_kind::call_id:
        m.call_id = std::move(value);
        break;
    case header_kind::cseq: {
        // The number below 2^31, then the method; nothing else. Blanks or
        // tabs between them.
        unsigned char const* p = value.bytes();
        int const len = value.length();
        int a = 0, b = 0, c = 0, d = 0;
        long long number = 0;
        bool const has_number = word_range(p, len, 0, a, b);
        bool const ok = has_number && bounded_decimal(p, a, b, 10, 0x7fffffffLL, number);
        m.cseq = ok ? unsigned(number) : 0u;
        bool const has_method = word_range(p, len, 1, c, d);
        m.cseq_method = has_method ? value.view(c, d) : str();
        if (received && (!ok || !has_method || !is_token(m.cseq_method) || word_range(p, len, 2, a, b)))
            m.set_malformed(400, "Bad CSeq");
        break;
    }
    case header_kind::content_type:
        m.content_type = std::move(value);
        break;
    case header_kind::content_length:
        // Only the parser reads it; a message writes its own.
        break;
    case header_kind::contact:
        sip_message::add_to_list(m.contact, value);
        break;
    case header_kind::expires:
        m.expires = std::move(value);
        break;
    case header_kind::route:
        sip_message::add_to_list(m.route, value);
        break;
    case header_kind::record_route:
        sip_message::add_to_list(m.record_route, value);
        break;
    case header_kind::path:
        sip_message::add_to_list(m.path, value);
        break;
    case header_kind::via:
        if (!split_via(m.via, value, received))
            m.set_malformed(400, "Bad Via");
        break;
    case header_kind::max_forwards: {
        // At most 255; anything else is no hop count at all.
        long long hops = 0;
        if (bounded_decimal(value.bytes(), 0, value.length(), 3, 255, hops))
            m.max_forwards = int(hops);
        else {
            m.max_forwards = 0;
            if (received)
                m.set_malformed(400, "Bad Max-Forwards");
        }
        break;
    }
    case header_kind::other: {
        header& h = m.other_headers.emplace_back();
        h.name = std::move(name);
        h.value = std::move(value);
        break;
    }
    }
}

char const* duplicate_reason(header_kind k)
{
    switch (k) {
    case header_kind::from:
        return "Duplicate From";
    case header_kind::to:
        return "Duplicate To";
    case header_kind::call_id:
        return "Duplicate Call-ID";
    case header_kind::cseq:
        return "Duplicate CSeq";
    case header_kind::max_forwards:
        return "Duplicate Max-Forwards";
    default:
        return "Duplicate Content-Length";
    }
}

char const* unbalanced_reason(header_kind k)
{
    switch (k) {
    case header_kind::from:
        return "Bad From";
    case header_kind::to:
        return "Bad To";
    case header_kind::contact:
        return "Bad Contact";
    case header_kind::route:
        return "Bad Route";
    case header_kind::record_route:
        return "Bad Record-Route";
    default:
        return "Bad Path";
    }
}

// The "branch" parameter of a Via entry.
str via_branch(str const& via)
{
    unsigned char const* p = via.bytes();
    int const len = via.length();
    int semi = 0;
    while (semi < len && p[semi] != ';')
        ++semi;
    if (semi >= len)
        return str();
    return get_list_element(via.view(semi + 1, len), c_branch, ';');
}

} // namespace

bool rfc3261_branch(str const& branch)
{
    static str const cookie("z9hG4bK");
    return branch.length() > cookie.length() && branch.leftstr(cookie.length()) == cookie;
}

bool is_multipart(str const& content_type)
{
    unsigned char const* p = content_type.bytes();
    int const len = content_type.length();
    int b = 0;
    while (b < len && p[b] != ';' && p[b] != '/')
        ++b;
    int a = 0;
    trim_lws(p, a, b);
    return b - a == 9 && lower_equal(p + a, "multipart", 9);
}

// ---- construction and parsing ----------------------------------------------

sip_message::sip_message() = default;

sip_message::sip_message(str const& text)
    : raw(text)
{
    deassemble();
}

sip_message& sip_message::operator=(str const& text)
{
    raw = text;
    deassemble();
    return *this;
}

void sip_message::deassemble()
{
    // Keeps the block alive and the offsets stable whatever the fields do.
    str const text = raw;
    unsigned char const* p = text.bytes();
    int const len = text.length();
    if (len == 0)
        return;
    malformed = nullptr;
    malformed_code = 0;
    content_length = -1;

    // Start line: "method URI SIP/2.0" or "SIP/2.0 code reason". Its fields
    // are stored whatever they hold; what is wrong with them is noted.
    int line_end = 0;
    int pos = next_line(p, len, 0, line_end);
    {
        int a = 0, b = 0;
        bool const has_first = field_range(p, line_end, 0, ' ', a, b);
        // A version word of any case or number starts a response: answering
        // it as a request could start a loop with a peer of another version.
        is_request = !has_first || !is_version_word(p + a, b - a);
        if (is_request) {
            int const method_end = b;
            method = has_first ? inert(text.view(a, b)) : str();
            status_code = 0;
            int u0 = 0, u1 = 0, v0 = 0, v1 = 0;
            bool const has_uri = field_range(p, line_end, 1, ' ', u0, u1);
            request_uri = has_uri ? inert(text.view(u0, u1)) : str();
            bool const has_version = field_range(p, line_end, 2, ' ', v0, v1);
            // Nothing may stand before the request line (a stream's
            // keep-alive bytes never reach here).
            if (has_first && is_blank(p[0]))
                set_malformed(400, "Leading White Space");
            // One blank between the elements and nothing after the version
            // (RFC 3261 25.1; RFC 4475 "lwsstart" and "trws").
            if (method.empty() || !is_token(method) || !has_uri || !has_version ||
                field_range(p, line_end, 3, ' ', a, b) || u0 != method_end + 1 || v0 != u1 + 1 || v1 != line_end)
                set_malformed(400, "Bad Request Line");
            else if (p[u0] == '<')
                set_malformed(400, "Bad Request-URI");
            else if (!is_sip_20(p + v0, v1 - v0))
                set_malformed(is_version_word(p + v0, v1 - v0) ? 505 : 400,
                    is_version_word(p + v0, v1 - v0) ? "Version Not Supported" : "Bad Request Line");
            else if (!uri_ok(p + u0, u1 - u0, uri_use::request_line))
                set_malformed(400, "Bad Request-URI");
        } else {
            // The version, the code and the reason, whatever blanks, tabs or
            // line ends separate them.
            int i = 0, word_a[2] = {0, 0}, word_b[2] = {0, 0};
            for (int word = 0; word < 2; ++word) {
                while (i < line_end && str_internal::is_lws(p[i]))
                    ++i;
                word_a[word] = i;
                while (i < line_end && !str_internal::is_lws(p[i]))
                    ++i;
                word_b[word] = i;
            }
            bool const version_ok = is_sip_20(p + word_a[0], word_b[0] - word_a[0]);
            method = version_ok ? c_sip_20 : inert(text.view(word_a[0], word_b[0]));
            if (!version_ok)
                set_malformed(505, "Version Not Supported");
            // Three digits, 100 to 699: nothing else reads as a code.
            long long code = 0;
            if (word_b[1] - word_a[1] == 3 && bounded_decimal(p, word_a[1], word_b[1], 3, 699, code) && code >= 100)
                status_code = int(code);
            else {
                status_code = 0;
                set_malformed(400, "Bad Status Line");
            }
            int e = line_end;
            trim_lws(p, i, e);
            reason_phrase = inert(text.view(i, e));
        }
    }

    // Headers up to the empty line. One header is collected at a time: a
    // plain line as a range of the text, a folded one as its pieces.
    // -1 while no Content-Length was read, -2 for one that is not a length.
    int body_length = -1;
    int body_start = len;
    // The headers that may appear once.
    unsigned int seen = 0;
    bool cseq_seen = false;
    int head_a = -1, head_b = -1;
    std::vector<std::pair<int, int>> folds;
    str built, inert_value;
    auto end_header = [&]() {
        str const* source = &text;
        int a = head_a, b = head_b;
        head_a = -1;
        if (!folds.empty()) {
            // Built once at its full length: a hostile run of continuation
            // lines must not cost a copy per line.
            int n = b - a;
            for (auto const& f : folds)
                n += 1 + f.second - f.first;
            built.clear();
            unsigned char* w = built.writable(n);
            w = std::copy(p + a, p + b, w);
            for (auto const& f : folds) {
                *w++ = ' ';
                w = std::copy(p + f.first, p + f.second, w);
            }
            folds.clear();
            source = &built;
            a = 0;
            b = n;
        }
        unsigned char const* s = source->bytes();
        int na, nb, va, vb;
        split_header_line(s, a, b, na, nb, va, vb);
        if (na >= nb)
            return;
        header_kind const k = classify(s + na, nb - na);
        switch (k) {
        case header_kind::from:
        case header_kind::to:
        case header_kind::call_id:
        case header_kind::cseq:
        case header_kind::max_forwards:
        case header_kind::content_length: {
            unsigned int const bit = 1u << unsigned(k);
            if (seen & bit)
                set_malformed(400, duplicate_reason(k));
            seen |= bit;
            break;
        }
        default:
            break;
        }
        switch (k) {
        case header_kind::from:
        case header_kind::to:
            if (!balanced_name_addr(s + va, vb - va) || !name_addr_ok(s + va, vb - va))
                set_malformed(400, unbalanced_reason(k));
            break;
        case header_kind::contact:
        case header_kind::route:
        case header_kind::record_route:
        case header_kind::path:
            if (!balanced_name_addr(s + va, vb - va))
                set_malformed(400, unbalanced_reason(k));
            break;
        case header_kind::content_type:
            if (!media_type_ok(s + va, vb - va))
                set_malformed(400, "Bad Content-Type");
            break;
        case header_kind::cseq:
            cseq_seen = true;
            break;
        case header_kind::content_length: {
            // Bounded: a length that does not fit is no length, never a
            // wrapped one.
            long long n = 0;
            if (bounded_decimal(s, va, vb, 10, 0x7fffffffLL, n))
                body_length = int(n);
            else {
                body_length = -2;
                set_malformed(400, "Bad Content-Length");
            }
            return;
        }
        default:
            break;
        }
        // Every value a peer sent is stored inert, whatever field it lands
        // in and wherever it is copied from there.
        str const* value_source = source;
        if (holds_placeholder(s, va, vb)) {
            inert_value = neutralise_placeholders(source->view(va, vb));
            value_source = &inert_value;
            va = 0;
            vb = inert_value.length();
        }
        // The common plain values straight into their fields: one pass under
        // the string lock each.
        switch (k) {
        case header_kind::call_id:
            call_id.assign_view(*value_source, va, vb);
            return;
        case header_kind::content_type:
            content_type.assign_view(*value_source, va, vb);
            return;
        case header_kind::expires:
            expires.assign_view(*value_source, va, vb);
            return;
        case header_kind::other: {
            if (other_headers.capacity() == 0)
                other_headers.reserve(12);
            header& h = other_headers.emplace_back();
            h.name.assign_view(*source, na, nb);
            h.value.assign_view(*value_source, va, vb);
            return;
        }
        default:
            break;
        }
        store_value(*this, k, str(), value_source->view(va, vb), true);
    };
    while (pos < len) {
        int e = 0;
        int const next = next_line(p, len, pos, e);
        if (e == pos) {
            body_start = next;
            break;
        }
        if (is_blank(p[pos])) {
            int a = pos;
            while (a < e && is_blank(p[a]))
                ++a;
            if (a < e) {
                if (head_a < 0) {
                    head_a = a;
                    head_b = e;
                } else
                    folds.emplace_back(a, e);
            }
        } else {
            if (head_a >= 0)
                end_header();
            head_a = pos;
            head_b = e;
        }
        pos = next;
    }
    if (head_a >= 0)
        end_header();

    if (is_request && cseq_seen && !cseq_method.empty() && cseq_method != method)
        set_malformed(400, "CSeq Method Mismatch");

    content_length = body_length >= 0 ? body_length : -1;
    int const available = len - body_start;
    if (body_length > available)
        set_malformed(400, "Bad Content-Length");
    // Without Content-Length a datagram's body runs to its end; a stream
    // cuts the message at its header then, and the SIP server refuses it.
    int const take = body_length == -1 ? available : std::min(body_length, available);
    if (body_length > 0 || (body_length == -1 && take > 0))
        split_body(text.view(body_start, body_start + take));
    else {
        sdp_bodies.clear();
        other_bodies.clear();
        sdp_part_headers.clear();
        other_part_headers.clear();
    }
}

void sip_message::split_body(str const& body)
{
    if (!is_multipart(content_type)) {
        store_body(body, content_type);
        return;
    }
    str boundary;
    {
        unsigned char const* p = content_type.bytes();
        int const len = content_type.length();
        int semi = 0;
        while (semi < len && p[semi] != ';')
            ++semi;
        if (semi < len)
            boundary = get_list_element(content_type.view(semi + 1, len), c_boundary, ';');
    }
    if (boundary.empty())
        return;
    // The message keeps its multipart Content-Type, with the boundary, so the
    // body can be written again whole; each part is judged by its own type.
    std::vector<str> const parts = mime_split_up(body, boundary);
    // What stands before the first delimiter is a preamble, not a part: the
    // only piece that starts where the body starts.
    bool const preamble = !parts.empty() && parts[0].bytes() == body.bytes();
    for (size_t n = preamble ? 1 : 0; n < parts.size(); ++n) {
        str const& part = parts[n];
        unsigned char const* p = part.bytes();
        int const len = part.length();
        int head_end = -1;
        int content_start;
        if (len >= 2 && p[0] == '\r' && p[1] == '\n') {
            // No header lines at all: the empty line comes first.
            head_end = 0;
            content_start = 2;
        } else {
            for (int i = 0; i + 3 < len; ++i)
                if (p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') {
                    head_end = i;
                    break;
                }
            // Header lines without content: nothing to keep.
            if (head_end < 0)
                continue;
            content_start = head_end + 4;
        }
        str type;
        int pos = 0;
        while (pos < head_end) {
            int e = 0;
            int const next = next_line(p, head_end, pos, e);
            // Name before the first colon, value after it, both trimmed.
            int colon = pos;
            while (colon < e && p[colon] != ':')
                ++colon;
            int na = pos, nb = colon;
            trim_lws(p, na, nb);
            if (nb - na == 12 && lower_equal(p + na, "content-type", 12)) {
                int va = colon < e ? colon + 1 : e, vb = e;
                trim_lws(p, va, vb);
                type = part.view(va, vb);
            }
            pos = next;
        }
        str const headers = part.view(0, head_end);
        if (store_body(part.view(content_start, len), type)) {
            sdp_part_headers.resize(sdp_bodies.size() - 1);
            sdp_part_headers.push_back(headers);
        } else {
            other_part_headers.resize(other_bodies.size() - 1);
            other_part_headers.push_back(headers);
        }
    }
}

bool sip_message::store_body(str const& content, str const& type)
{
    if (media_type_is(type, "application/sdp", 15)) {
        sdp_bodies.emplace_back(content);
        return true;
    }
    other_bodies.push_back(content);
    return false;
}

// ---- storing headers --------------------------------------------------------

void sip_message::store_header(str const& name, str const& value)
{
    if (name.empty())
        return;
    header_kind const k = classify(name);
    store_value(*this, k, name, value, false);
}

void sip_message::store_header(str const& line)
{
    int na, nb, va, vb;
    split_header_line(line.bytes(), 0, line.length(), na, nb, va, vb);
    if (na >= nb)
        return;
    store_header(line.view(na, nb), line.view(va, vb));
}

void sip_message::add_to_list(std::vector<from_to_spec>& list, str const& value)
{
    unsigned char const* p = value.bytes();
    int const len = value.length();
    bool quoted = false, angle = false;
    int begin = 0;
    // The end of the value counts as a comma. Quoted strings are read as the
    // value's own parser reads them: a backslash escapes the byte after it.
    for (int i = 0; i <= len; ++i) {
        unsigned char const c = i < len ? p[i] : ',';
        if (quoted) {
            if (c == '\\' && i + 1 < len)
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') {
            if (!angle)
                quoted = true;
        } else if (c == '<') {
            if (!quoted)
                angle = true;
        } else if (c == '>') {
            if (!quoted)
                angle = false;
        } else if (c == ',' && !quoted && !angle) {
            int a = begin, b = i;
            trim_lws(p, a, b);
            if (a < b)
                list.emplace_back(value.view(a, b));
            begin = i + 1;
        }
    }
}

void sip_message::add_to_list(std::vector<str>& list, str const& value) { split_via(list, value, false); }

// ---- reading headers --------------------------------------------------------

str sip_message::get_header(str const& name) const
{
    switch (classify(name)) {
    case header_kind::from:
        return from.content();
    case header_kind::to:
        return to.content();
    case header_kind::call_id:
        return call_id;
    case header_kind::cseq:
        return str::sprintf("%u %s", cseq, cseq_method);
    case header_kind::content_type:
        return content_type;
    case header_kind::expires:
        return expires;
    case header_kind::max_forwards:
        return str::sprintf("%d", max_forwards);
    case header_kind::content_length:
    case header_kind::contact:
    case header_kind::route:
    case header_kind::record_route:
    case header_kind::via:
        return str();
    case header_kind::path:
    case header_kind::other:
        break;
    }
    return get_other_header(name, str());
}

std::vector<str> sip_message::get_headers(str const& name) const
{
    auto uris = [](std::vector<from_to_spec> const& list) {
        std::vector<str> r;
        r.reserve(list.size());
        for (from_to_spec const& e : list)
            r.push_back(e.addr_spec().serialize());
        return r;
    };
    switch (classify(name)) {
    case header_kind::from:
    case header_kind::to:
    case header_kind::call_id:
    case header_kind::cseq:
    case header_kind::content_type:
    case header_kind::content_length:
    case header_kind::expires:
    case header_kind::max_forwards:
        return std::vector<str> {get_header(name)};
    case header_kind::contact:
        return uris(contact);
    case header_kind::route:
        return uris(route);
    case header_kind::record_route:
        return uris(record_route);
    case header_kind::path:
        return uris(path);
    case header_kind::via:
        return via;
    case header_kind::other:
        break;
    }
    // Credentials hold commas inside their values.
    bool const whole = name.icmp(c_proxy_authorization) || name.icmp(c_authorization);
    return get_other_headers(name, str(), !whole, ',');
}

str sip_message::get_other_header(str const& name, str const& compact) const
{
    for (header const& h : other_headers)
        if (h.name.icmp(name) || h.name.icmp(compact))
            return h.value;
    return str();
}

std::vector<str> sip_message::get_other_headers(str const& name, str const& compact, bool split, char separator) const
{
    std::vector<str> r;
    unsigned char const sep = static_cast<unsigned char>(separator);
    for (header const& h : other_headers) {
        if (!h.name.icmp(name) && !h.name.icmp(compact))
            continue;
        if (!split) {
            r.push_back(h.value);
            continue;
        }
        // The pieces str::get_field(0, 1, ...) gives, in one pass, up to the
        // first empty one.
        unsigned char const* p = h.value.bytes();
        int const len = h.value.length();
        int i = 0;
        while (i < len && p[i] == sep)
            ++i;
        while (i < len) {
            int j = i;
            while (j < len && p[j] != sep && p[j] != '\r' && p[j] != '\n')
                ++j;
            if (j == i)
                break;
            r.push_back(h.value.view(i, j));
            while (i < len && p[i] != sep)
                ++i;
            while (i < len && p[i] == sep)
                ++i;
        }
    }
    return r;
}

std::vector<header> sip_message::get_complete_headers(str const& name, str const& compact) const
{
    std::vector<header> r;
    for (header const& h : other_headers)
        if (h.name.icmp(name) || h.name.icmp(compact))
            r.push_back(h);
    return r;
}

// ---- changing other headers -------------------------------------------------

void sip_message::add_other_header(str const& name, str const& value) { other_headers.emplace_back(name, value); }

void sip_message::add_other_header(str const& name, str const&, str const& value)
{
    other_headers.emplace_back(name, value);
}

void sip_message::set_other_header(str const& name, str const& value) { set_other_header(name, str(), value); }

void sip_message::set_other_header(str const& name, str const& compact, str const& value)
{
    remove_other_header(name, compact);
    other_headers.emplace_back(name, value);
}

void sip_message::set_other_headers(str const& name, str const& compact, std::vector<str> const& values)
{
    remove_other_header(name, compact);
    add_list_element(name, values);
}

void sip_message::add_list_element(str const& name, std::vector<str> const& values)
{
    other_headers.reserve(other_headers.size() + values.size());
    for (str const& v : values)
        other_headers.emplace_back(name, v);
}

void sip_message::remove_other_header(str const& name, str const& compact)
{
    std::erase_if(other_headers, [&](header const& h) { return h.name.icmp(name) || h.name.icmp(compact); });
}

// ---- state ------------------------------------------------------------------

bool sip_message::empty() const { return is_request ? method.empty() : status_code == 0; }

void sip_message::clear()
{
    raw.clear();
    method.clear();
    request_uri.clear();
    from.clear();
    to.clear();
    call_id.clear();
    cseq = 0;
    cseq_method.clear();
    expires.clear();
    status_code = 0;
    reason_phrase.clear();
    content_type.clear();
    via.clear();
    route.clear();
    record_route.clear();
    path.clear();
    contact.clear();
    other_headers.clear();
    sdp_bodies.clear();
    other_bodies.clear();
    sdp_part_headers.clear();
    other_part_headers.clear();
    content_length = -1;
    malformed = nullptr;
    malformed_code = 0;
}

bool sip_message::operator==(sip_message const& o) const
{
    if (is_request != o.is_request)
        return false;
    if (is_request)
        return request_uri == o.request_uri && via.size() == o.via.size() && route.size() == o.route.size() &&
            call_id == o.call_id && from.tag() == o.from.tag() && to.tag() == o.to.tag() && cseq == o.cseq &&
            cseq_method == o.cseq_method && method == o.method;
    if (status_code != o.status_code || cseq != o.cseq || call_id != o.call_id || cseq_method != o.cseq_method ||
        via.size() != o.via.size())
        return false;
    if (via.empty() || o.via.empty()) {
        log_msg(log_group::sip, 2, c_no_via);
        return false;
    }
    return via_branch(via.front()) == via_branch(o.via.front()) && from.tag() == o.from.tag() &&
        to.tag() == o.to.tag() && get_other_header(c_rseq, str()) == o.get_other_header(c_rseq, str());
}
