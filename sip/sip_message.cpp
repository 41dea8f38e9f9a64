// Reading SIP messages: the parser, the header table, list splitting, access
// to the other headers, clearing and comparison. The parser walks the raw
// text once with offsets and keeps every value as a view of it; only a folded
// header is built anew.

#include "sip/sip_message.h"

#include <algorithm>
#include <utility>

#include "foundation/gstrings.h"
#include "foundation/parse.h"
#include "foundation/str_internal.h"
#include "foundation/trace.h"
#include "reports/email.h"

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

// Via entries split at commas outside quoted strings, trimmed; the first
// empty entry ends the list.
void split_via(std::vector<str>& list, str const& value)
{
    unsigned char const* p = value.bytes();
    int const len = value.length();
    state s = quote_plain;
    int begin = 0;
    // The end of the value counts as one more comma.
    for (int i = 0; i <= len; ++i) {
        char const c = i < len ? static_cast<char>(p[i]) : ',';
        quote_state_machine(s, c);
        if (s != quote_plain || c != ',')
            continue;
        int a = begin, b = i;
        trim_lws(p, a, b);
        if (a >= b)
            return;
        if (list.capacity() == 0)
            list.reserve(4);
        list.push_back(value.view(a, b));
        begin = i + 1;
    }
}

// The one place headers get into their fields. The parser hands in values
// already made inert; what the system stores through the public operations
// keeps its placeholders.
void store_value(sip_message& m, header_kind k, str name, str value)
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
        unsigned char const* p = value.bytes();
        int const len = value.length();
        int a = 0, b = 0;
        m.cseq = field_range(p, len, 0, ' ', a, b) ? str_internal::parse_decimal(p + a, b - a, false) : 0u;
        m.cseq_method = field_range(p, len, 1, ' ', a, b) ? value.view(a, b) : str();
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
        split_via(m.via, value);
        break;
    case header_kind::max_forwards:
        m.max_forwards = value.value();
        break;
    case header_kind::other: {
        header& h = m.other_headers.emplace_back();
        h.name = std::move(name);
        h.value = std::move(value);
        break;
    }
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

    // Start line.
    int line_end = 0;
    int pos = next_line(p, len, 0, line_end);
    {
        int a = 0, b = 0;
        method = field_range(p, line_end, 0, ' ', a, b) ? inert(text.view(a, b)) : str();
        is_request = method != c_sip_20;
        if (is_request) {
            status_code = 0;
            request_uri = field_range(p, line_end, 1, ' ', a, b) ? inert(text.view(a, b)) : str();
        } else {
            status_code =
                field_range(p, line_end, 1, ' ', a, b) ? int(str_internal::parse_decimal(p + a, b - a, true)) : 0;
            // The reason is all that follows the code, whatever blanks, tabs
            // or line ends separate them.
            int i = 0;
            for (int word = 0; word < 2; ++word) {
                while (i < line_end && str_internal::is_lws(p[i]))
                    ++i;
                while (i < line_end && !str_internal::is_lws(p[i]))
                    ++i;
            }
            int e = line_end;
            trim_lws(p, i, e);
            reason_phrase = inert(text.view(i, e));
        }
    }

    // Headers up to the empty line. One header is collected at a time: a
    // plain line as a range of the text, a folded one as its pieces.
    int body_length = 0;
    int body_start = len;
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
        if (k == header_kind::content_length) {
            body_length = int(str_internal::parse_decimal(s + va, vb - va, true));
            return;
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
        store_value(*this, k, str(), value_source->view(va, vb));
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

    if (body_length > 0) {
        int const available = len - body_start;
        split_body(text.view(body_start, body_start + std::min(body_length, available)));
    } else {
        // Without a positive Content-Length whatever follows is no body.
        sdp_bodies.clear();
        other_bodies.clear();
    }
}

void sip_message::split_body(str const& body)
{
    if (!is_multipart(content_type)) {
        store_body(body);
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
    for (str const& part : mime_split_up(body, boundary)) {
        unsigned char const* p = part.bytes();
        int const len = part.length();
        int head_end = -1;
        for (int i = 0; i + 3 < len; ++i)
            if (p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') {
                head_end = i;
                break;
            }
        int content_start;
        if (head_end >= 0)
            content_start = head_end + 4;
        else if (len >= 2 && p[0] == '\r' && p[1] == '\n') {
            // No header lines at all: the empty line comes first.
            head_end = 0;
            content_start = 2;
        } else {
            // Header lines without content, or a preamble: nothing to keep.
            continue;
        }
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
                content_type = part.view(va, vb);
            }
            pos = next;
        }
        store_body(part.view(content_start, len));
    }
}

void sip_message::store_body(str const& content)
{
    if (media_type_is(content_type, "application/sdp", 15))
        sdp_bodies.emplace_back(content);
    else
        other_bodies.push_back(content);
}

// ---- storing headers --------------------------------------------------------

void sip_message::store_header(str const& name, str const& value)
{
    if (name.empty())
        return;
    header_kind const k = classify(name);
    store_value(*this, k, name, value);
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
    // The end of the value counts as a comma.
    for (int i = 0; i <= len; ++i) {
        unsigned char const c = i < len ? p[i] : ',';
        if (c == '"') {
            if (!angle) {
                if (!quoted)
                    quoted = true;
                else if (p[i - 1] != '\\')
                    quoted = false;
            }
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

void sip_message::add_to_list(std::vector<str>& list, str const& value) { split_via(list, value); }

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
        if (log_check_condition(1, 2))
            log_add_message(1, 2, c_no_via);
        return false;
    }
    return via_branch(via.front()) == via_branch(o.via.front()) && from.tag() == o.from.tag() &&
        to.tag() == o.to.tag() && get_other_header(c_rseq, str()) == o.get_other_header(c_rseq, str());
}
