#include "sip/from_to_spec.h"

#include "foundation/gstrings.h"
#include "foundation/parse.h"
#include "foundation/str_internal.h"

#include <cstring>

str const c_tag(";tag=");

namespace {

using str_internal::is_lws;
inline void trim(unsigned char const* p, int& a, int& b) { str_internal::trim_lws(p, a, b); }

// Parameter text after a value: trimmed, one leading ";" dropped, trimmed.
str parameter_text(str const& w, int a, int b)
{
    unsigned char const* p = w.bytes();
    trim(p, a, b);
    if (a < b && p[a] == ';')
        ++a;
    trim(p, a, b);
    return w.view(a, b);
}

bool is_name(str const& a, char const* b) { return a.icmp(b); }

// The text of a quoted string in w[a, b) with its backslashes resolved; a
// backslash at the end stands for nothing. A "{x-pre-" that an escape spelt
// comes out inert ("%7Bx-pre-"): decoding a peer's text never creates a
// placeholder.
str unquote(str const& w, int a, int b)
{
    unsigned char const* p = w.bytes();
    str r;
    for (int i = a; i < b;) {
        if ((p[i] == '{' || p[i] == '\\') && decodes_to_placeholder(p, b, i, escape_kind::backslash)) {
            r += '%';
            r += '7';
            r += 'B';
            i += p[i] == '\\' ? 2 : 1;
        } else if (p[i] == '\\') {
            if (i + 1 < b)
                r += p[i + 1];
            i += 2;
        } else
            r += p[i++];
    }
    return r;
}

} // namespace

bool is_token_character(char const& c) { return token.contains(c); }

bool parse_contact(str const& text, str& display_name, bool& quoted, sip_uri& uri, str& parameters, bool whole_uri)
{
    str const w = text.strip(str::lws);
    unsigned char const* p = w.bytes();
    int const n = w.length();
    int a = 0, b = n;
    display_name.clear();
    parameters.clear();
    bool result = false;
    quoted = n > 0 && p[0] == '"';
    if (quoted) {
        result = true;
        // The name stays a view of the text unless a backslash needs resolving.
        bool escaped = false;
        int i = 1, close = -1;
        for (; i < n; ++i) {
            if (p[i] == '"') {
                close = i;
                break;
            }
            if (p[i] == '\\') {
                escaped = true;
                ++i;
            }
        }
        int const name_end = close >= 0 ? close : n;
        display_name = escaped ? unquote(w, 1, name_end) : w.view(1, name_end);
        if (close >= 0) {
            a = close + 1;
            // Stray text between the name and its "<" is dropped, as it is
            // before the "<" of an unquoted name.
            if (void const* lt = a < b ? std::memchr(p + a, '<', size_t(b - a)) : nullptr)
                a = int(static_cast<unsigned char const*>(lt) - p);
        }
    } else if (void const* lt = n > 0 ? std::memchr(p, '<', size_t(n)) : nullptr) {
        int const at = int(static_cast<unsigned char const*>(lt) - p);
        int d0 = 0, d1 = at;
        trim(p, d0, d1);
        display_name = w.view(d0, d1);
        a = at;
        result = true;
    }
    trim(p, a, b);

    if (a < b && p[a] == '<') {
        void const* gt = std::memchr(p + a + 1, '>', size_t(b - a - 1));
        if (gt) {
            int const g = int(static_cast<unsigned char const*>(gt) - p);
            int x0 = a + 1, x1 = g;
            trim(p, x0, x1);
            uri = w.view(x0, x1);
            parameters = parameter_text(w, g + 1, b);
        } else
            uri = w.view(a + 1, b);
    } else if (whole_uri) {
        uri = w.view(a, b);
    } else {
        void const* semi = b - a >= 2 ? std::memchr(p + a + 1, ';', size_t(b - a - 1)) : nullptr;
        int const s = semi ? int(static_cast<unsigned char const*>(semi) - p) : b;
        // A ">" is never part of an address, and one left in it would close
        // the brackets early once the value is written in angle form: the
        // address ends before it, and what follows up to the parameters is
        // dropped.
        int x0 = a, x1 = s;
        if (void const* gt = x1 > x0 ? std::memchr(p + x0, '>', size_t(x1 - x0)) : nullptr)
            x1 = int(static_cast<unsigned char const*>(gt) - p);
        if (semi || x1 < s)
            trim(p, x0, x1);
        uri = w.view(x0, x1);
        if (semi)
            parameters = parameter_text(w, s + 1, b);
    }
    return result;
}

from_to_spec::from_to_spec()
    : name_addr(1)
    , quoted(1)
    , parse_pending(0)
    , modified(0)
{
}

from_to_spec::from_to_spec(str const& t)
    : text(t)
    , name_addr(0)
    , quoted(1)
    , parse_pending(1)
    , modified(0)
{
}

from_to_spec::from_to_spec(sip_uri const& uri)
    : addr(uri)
    , name_addr(0)
    , quoted(1)
    , parse_pending(0)
    , modified(1)
{
}

from_to_spec& from_to_spec::operator=(str const& t)
{
    text = t;
    parse_pending = 1;
    modified = 0;
    return *this;
}

void from_to_spec::clear()
{
    text.clear();
    display.clear();
    tag_value.clear();
    addr.clear();
    parameters.clear();
    name_addr = 0;
    quoted = 1;
    parse_pending = 0;
    modified = 0;
}

void from_to_spec::store_parameter(str const& name, str const& value) const
{
    if (is_name(name, "tag"))
        tag_value = value;
    else
        parameters.emplace_back(name, value);
}

void from_to_spec::do_parse() const
{
    parse_pending = 0;
    if (text.empty()) {
        const_cast<from_to_spec*>(this)->clear();
        return;
    }
    tag_value.clear();
    parameters.clear();
    bool q = false;
    str params;
    name_addr = parse_contact(text, display, q, addr, params, false);
    quoted = q;

    // Lenient on purpose: peers write stray blanks and bytes between
    // parameters, and a value is never a reason to drop the header.
    enum { before_name, in_name, after_name, after_equal, in_token, in_quoted, in_escape, after_value } s = before_name;
    unsigned char const* p = params.bytes();
    int const n = params.length();
    int n0 = 0, n1 = 0, v0 = 0, q0 = 0;
    str name;
    bool escaped = false;
    auto finish = [&](str const& value) {
        store_parameter(name, value);
        name.clear();
    };
    for (int i = 0; i < n; ++i) {
        unsigned char const c = p[i];
        switch (s) {
        case before_name:
            if (is_token_character(char(c))) {
                n0 = i;
                s = in_name;
            }
            break;
        case in_name:
            if (is_token_character(char(c)))
                break;
            n1 = i;
            name = params.view(n0, n1);
            if (c == '=')
                s = after_equal;
            else if (c == ';') {
                finish(str());
                s = before_name;
            } else
                s = after_name;
            break;
        case after_name:
            if (c == '=')
                s = after_equal;
            else if (c == ';') {
                finish(str());
                s = before_name;
            }
            break;
        case after_equal:
            if (is_lws(c))
                break;
            if (c == ';') {
                finish(str());
                s = before_name;
            } else if (c == '"') {
                q0 = i;
                v0 = i + 1;
                escaped = false;
                s = in_quoted;
            } else {
                v0 = i;
                s = in_token;
            }
            break;
        case in_token:
            if (is_token_character(char(c)))
                break;
            finish(params.view(v0, i));
            s = c == ';' ? before_name : after_value;
            break;
        case in_quoted:
            if (c == '"') {
                finish(escaped ? unquote(params, v0, i) : params.view(v0, i));
                s = after_value;
            } else if (c == '\\') {
                escaped = true;
                s = in_escape;
            }
            break;
        case in_escape:
            s = in_quoted;
            break;
        case after_value:
            if (c == ';')
                s = before_name;
            break;
        }
    }
    switch (s) {
    case in_name:
        name = params.view(n0, n);
        finish(str());
        break;
    case after_name:
    case after_equal:
        finish(str());
        break;
    case in_token:
        finish(params.view(v0, n));
        break;
    case in_quoted:
        finish(params.view(q0, n));
        break;
    case in_escape:
        finish(unquote(params, v0, n));
        break;
    default:
        break;
    }
}

str from_to_spec::display_name() const { return parse(), display; }

void from_to_spec::set_display_name(str const& name)
{
    parse();
    display = name;
    modified = 1;
}

sip_uri& from_to_spec::addr_spec() { return parse(), addr; }
sip_uri const& from_to_spec::addr_spec() const { return parse(), addr; }

void from_to_spec::set_addr_spec(sip_uri const& uri)
{
    parse();
    addr = uri;
    modified = 1;
}

str from_to_spec::tag() const { return parse(), tag_value; }

void from_to_spec::set_tag(str const& t)
{
    parse();
    tag_value = t;
    modified = 1;
}

str from_to_spec::extract_parameter(str const& name) const
{
    parse();
    for (header const& h : parameters)
        if (h.name.icmp(name))
            return h.value;
    return str();
}

void from_to_spec::set_parm(str const& name, str const& value)
{
    parse();
    if (is_name(name, "tag")) {
        tag_value = value;
        return;
    }
    for (header& h : parameters)
        if (h.name.icmp(name)) {
            h.value = value;
            return;
        }
    parameters.emplace_back(name, value);
}

void from_to_spec::add_parm(str const& name, str const& value)
{
    parse();
    store_parameter(name, value);
}

str from_to_spec::get_parameters_as_string() const
{
    parse();
    str r;
    for (header const& h : parameters) {
        if (!r.empty())
            r += ' ';
        r += h.name;
        r += '=';
        r += h.value;
    }
    return r;
}

bool from_to_spec::empty() const
{
    parse();
    return addr.empty();
}

namespace {

// A display name reads back the same without quotes only when it is tokens
// separated by blanks.
bool needs_quotes(str const& name)
{
    unsigned char const* p = name.bytes();
    int const n = name.length();
    if (n > 0 && (p[0] == ' ' || p[n - 1] == ' '))
        return true;
    for (int i = 0; i < n; ++i)
        if (p[i] != ' ' && !is_token_character(char(p[i])))
            return true;
    return false;
}

// The value as written after "=": unchanged when it is a token (the empty
// value included), otherwise quoted.
str parameter_value(str const& v) { return is_token(v) ? v : quoted_string(v); }

} // namespace

str from_to_spec::quoted_display_name(str const& name, bool quote)
{
    static str const escaped_quote("\\\"");
    static str const escaped_backslash("\\\\");
    if (!quote && !needs_quotes(name))
        return name;
    unsigned char const* p = name.bytes();
    int const n = name.length();
    str r;
    r += '"';
    for (int i = 0; i < n; ++i) {
        if (p[i] == '"')
            r += escaped_quote;
        else if (p[i] == '\\')
            r += escaped_backslash;
        else
            r += p[i];
    }
    r += '"';
    return r;
}

// The display name and its blank, or nothing.
str from_to_spec::head() const
{
    if (display.empty())
        return str();
    str r = quoted_display_name(display, quoted != 0);
    r += ' ';
    return r;
}

// The tag and the other parameters; values quoted only in the angle form.
str from_to_spec::tail(bool quote_values) const
{
    str r;
    if (!tag_value.empty()) {
        r += c_tag;
        r += quote_values ? parameter_value(tag_value) : tag_value;
    }
    for (header const& h : parameters) {
        r += ';';
        r += h.name;
        r += '=';
        r += quote_values ? parameter_value(h.value) : h.value;
    }
    return r;
}

// The bare form (no brackets) reads back the same: an address that the
// parameter split cannot cut and no parameter value that needs quotes.
bool from_to_spec::bare_form_reads_back() const
{
    str const uri = addr.serialize();
    unsigned char const* p = uri.bytes();
    int const n = uri.length();
    if (n == 0 || p[0] == '"')
        return false;
    for (int i = 0; i < n; ++i)
        switch (p[i]) {
        case ';':
        case ',':
        case '?':
        case '<':
        case '>':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            return false;
        }
    if (!is_token(tag_value))
        return false;
    for (header const& h : parameters)
        if (!is_token(h.value))
            return false;
    return true;
}

str from_to_spec::angle_content() const
{
    parse();
    str r = head();
    r += '<';
    // A ">" would end the brackets early; a parsed address never holds one.
    str const uri = addr.serialize();
    if (uri.contains_char('>')) {
        unsigned char const* p = uri.bytes();
        for (int i = 0, n = uri.length(); i < n; ++i)
            if (p[i] == '>')
                r += "%3E";
            else
                r += p[i];
    } else
        r += uri;
    r += '>';
    r += tail(true);
    return r;
}

str from_to_spec::content() const
{
    if (!modified)
        return text;
    modified = 0;
    if (name_addr || !display.empty() || addr.num_parameters() > 0 || !bare_form_reads_back())
        text = angle_content();
    else {
        str r = addr.serialize();
        r += tail(false);
        text = r;
    }
    return text;
}

str tel_as_sip(str const& value, str const& host)
{
    from_to_spec spec(value);
    // The address as it came: a tel: URI has no host for the URI parser.
    str const address = spec.addr_spec().serialize().strip(str::lws);
    if (address.length() < 5 || !address.leftstr(4).icmp("tel:"))
        return value;
    str subscriber = address.substr(4);
    deescape(subscriber);
    sip_uri uri(str("sip"), subscriber, host, str());
    uri.set_parameter(c_user, c_phone);
    spec.set_addr_spec(uri);
    return spec.angle_content();
}
