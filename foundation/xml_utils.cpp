// The XML element type. Everything read here comes from outside (the control
// bus, SOAP and CSTA peers, configuration and table files): every scan is
// bounded by its text, nothing recurses, and every loop consumes input.

#include "foundation/xml_utils.h"

#include <climits>
#include <cstring>
#include <utility>

str const r_apos("&apos;");
str const r_quot("&quot;");
str const r_amp("&amp;");
str const r_lt("&lt;");
str const r_gt("&gt;");

namespace {

inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The dot is deliberately not a name byte: senders rely on "a.b" being the
// name "a" followed by an attribute chunk.
inline bool is_name(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == ':';
}

inline void xml_utils_trim(unsigned char const* p, int& a, int& b)
{
    while (a < b && is_space(p[a]))
        a++;
    while (b > a && is_space(p[b - 1]))
        b--;
}

inline str xml_utils_view_or_null(str const& s, int a, int b) { return a < b ? s.view(a, b) : str(); }

// Offset of the '>' that closes the first complete element of p[0, n), or -1.
// The byte after each '<' moves the depth (down for '/', else up); a '>' after
// '/', '?' or '-' closes one level itself, any other '>' ends the element
// when the depth is 0. Only '<' and '>' need a look, so the scan hops from
// one to the next. Depth moves by at most one per byte and cannot overflow.
int segment_end(unsigned char const* p, int n)
{
    int depth = 0;
    for (int i = 0; i < n; i++) {
        // '<' and '>' are the only bytes with (c | 2) == '>'.
        if ((p[i] | 2) != '>')
            continue;
        if (p[i] == '<') {
            if (i + 1 < n)
                depth += p[i + 1] == '/' ? -1 : 1;
            continue;
        }
        unsigned char const prev = i > 0 ? p[i - 1] : 0;
        if (prev == '/' || prev == '?' || prev == '-') {
            if (--depth == 0)
                return i;
        } else if (depth == 0) {
            return i;
        }
    }
    return -1;
}

// The references are spelled out here rather than taken from r_amp and
// friends, so that escaping works from other units' static constructors too.
struct reference_text {
    char const* text;
    int length;
};

inline reference_text reference_of(unsigned char c)
{
    switch (c) {
    case '\'':
        return {"&apos;", 6};
    case '"':
        return {"&quot;", 6};
    case '&':
        return {"&amp;", 5};
    case '<':
        return {"&lt;", 4};
    case '>':
        return {"&gt;", 4};
    default:
        return {nullptr, 1};
    }
}

// Escapes p[0, n) into out (appending), between double quotes when quoted is
// set; the apostrophe is escaped only when apos is set. Returns false, with
// out unchanged, when the result would not fit a str.
bool escape_append(str& out, unsigned char const* p, int n, bool apos, bool quoted)
{
    long long total = quoted ? 2 : 0;
    for (int i = 0; i < n; i++)
        total += (p[i] != '\'' || apos) ? reference_of(p[i]).length : 1;
    if (total + out.length() > INT_MAX)
        return false;
    if (total == 0)
        return true;
    unsigned char* w = out.writable(int(total));
    if (quoted)
        *w++ = '"';
    for (int i = 0; i < n; i++) {
        unsigned char const c = p[i];
        reference_text const r = reference_of(c);
        if (r.text && (c != '\'' || apos)) {
            memcpy(w, r.text, size_t(r.length));
            w += r.length;
        } else {
            *w++ = c;
        }
    }
    if (quoted)
        *w = '"';
    return true;
}

bool needs_escape(unsigned char const* p, int n, bool apos)
{
    for (int i = 0; i < n; i++) {
        unsigned char const c = p[i];
        if (c == '"' || c == '&' || c == '<' || c == '>' || (apos && c == '\''))
            return true;
    }
    return false;
}

// The reference at the '&' at offset i of p[0, n): the number of bytes it
// replaces (0 when it is none) and the byte it stands for. Its name is field
// 0 of the rest with ';' as separator (leading ';' skipped, ended by ';', CR,
// LF or the end); what is replaced is the '&', the name and one more byte,
// counted from the '&'.
int decode_at(unsigned char const* p, int n, int i, unsigned char& out)
{
    int k = i + 1;
    while (k < n && p[k] == ';')
        k++;
    if (k >= n)
        return 0;
    // No name is longer than five bytes: stop looking there, which also keeps
    // a text of many '&' without ';' linear.
    int e = k;
    while (e < n && e - k < 6 && p[e] != ';' && p[e] != '\r' && p[e] != '\n')
        e++;
    char const* name = reinterpret_cast<char const*>(p + k);
    int removed = 0;
    switch (e - k) {
    case 2:
        if (memcmp(name, "lt", 2) == 0)
            out = '<', removed = 4;
        else if (memcmp(name, "gt", 2) == 0)
            out = '>', removed = 4;
        break;
    case 3:
        if (memcmp(name, "amp", 3) == 0)
            out = '&', removed = 5;
        break;
    case 4:
        if (memcmp(name, "apos", 4) == 0)
            out = '\'', removed = 6;
        else if (memcmp(name, "quot", 4) == 0)
            out = '"', removed = 6;
        break;
    case 5:
        if (memcmp(name, "aquot", 5) == 0)
            out = '"', removed = 7;
        break;
    }
    // "&lt" at the very end has no byte after the name to remove.
    return removed > n - i ? n - i : removed;
}

// xml2txt of [a, b) of s; a view when there is nothing to decode.
str decode_range(str const& s, int a, int b)
{
    if (a >= b)
        return str();
    unsigned char const* p = s.bytes() + a;
    int const n = b - a;
    void const* amp = memchr(p, '&', size_t(n));
    if (!amp)
        return s.view(a, b);
    int const first = int(static_cast<unsigned char const*>(amp) - p);
    int length = first;
    bool changed = false;
    for (int i = first; i < n;) {
        unsigned char c;
        int const used = p[i] == '&' ? decode_at(p, n, i, c) : 0;
        i += used ? used : 1;
        changed |= used != 0;
        length++;
    }
    if (!changed)
        return s.view(a, b);
    str r;
    unsigned char* w = r.writable(length);
    memcpy(w, p, size_t(first));
    w += first;
    for (int i = first; i < n;) {
        unsigned char c = p[i];
        int const used = c == '&' ? decode_at(p, n, i, c) : 0;
        *w++ = c;
        i += used ? used : 1;
    }
    return r;
}

// att2txt of [a, b) of s.
str attribute_value(str const& s, int a, int b)
{
    if (a >= b)
        return str();
    unsigned char const* p = s.bytes();
    unsigned char const c = p[a];
    if ((c == '"' || c == '\'') && p[b - 1] == c)
        return b - a < 2 ? str() : decode_range(s, a + 1, b - 1);
    return s.view(a, b);
}

} // namespace

xml_tree::xml_tree(bool indented)
    : indent(indented)
    , has_children(false)
{
}

xml_tree::xml_tree(str const& text, bool document)
    : indent(false)
    , has_children(false)
{
    unsigned char const* p = text.bytes();
    int pos = 0, end = text.length();
    if (!document) {
        xml_utils_trim(p, pos, end);
        parse(text, pos, end, true);
        return;
    }
    // Each round consumes at least one byte, so this ends on any input.
    while (pos < end) {
        int const e = segment_end(p + pos, end - pos);
        int const cut = e < 0 ? end : pos + e + 1;
        parse(text, pos, cut, true);
        if (!name.empty())
            return;
        pos = cut;
        xml_utils_trim(p, pos, end);
    }
}

xml_tree::xml_tree(str const& name, str const& text)
    : name(name)
    , body(txt2xml(text))
    , indent(false)
    , has_children(false)
{
}

void xml_tree::parse(str const& text, int a, int b, bool keep_attributes)
{
    unsigned char const* p = text.bytes();
    int i = a;
    while (i < b && is_space(p[i]))
        i++;
    if (i >= b || p[i] != '<')
        return;
    i++;
    while (i < b && is_space(p[i]))
        i++;
    if (i < b && (p[i] == '?' || p[i] == '!'))
        return;
    int const name_start = i;
    while (i < b && is_name(p[i]))
        i++;
    name = xml_utils_view_or_null(text, name_start, i);
    while (i < b && is_space(p[i]))
        i++;

    // Blanks outside double quotes separate the attribute texts; apostrophes
    // protect nothing.
    int kept = keep_attributes ? int(attributes.size()) : max_attributes;
    auto add_chunk = [&](int from, int to) {
        xml_utils_trim(p, from, to);
        if (from < to && kept < max_attributes) {
            attributes.push_back(text.view(from, to));
            kept++;
        }
    };
    bool quoted = false;
    int chunk = i;
    for (; i < b; i++) {
        unsigned char const c = p[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted) {
            if (c == '/' || c == '>')
                break;
            if (is_space(c)) {
                add_chunk(chunk, i);
                chunk = i + 1;
            }
        }
    }
    add_chunk(chunk, i);

    // Step over "/>" or ">" (whatever the bytes are).
    if (i < b && p[i] == '/')
        i++;
    if (i < b)
        i++;
    // The end tag is not checked: the body ends at the last '<'.
    if (i < b) {
        void const* lt = memrchr(p + i, '<', size_t(b - i));
        if (lt)
            body = xml_utils_view_or_null(text, i, int(static_cast<unsigned char const*>(lt) - p));
    }
}

str xml_tree::get_content() const { return decode_range(body, 0, body.length()); }

str xml_tree::get_attribute(str const& n) const
{
    unsigned char const* wanted = n.bytes();
    int const wanted_length = n.length();
    for (str const& at : attributes) {
        unsigned char const* p = at.bytes();
        int const len = at.length();
        // The name is field 0 with '=' as separator, the value the rest from
        // field 1.
        int k = 0;
        while (k < len && p[k] == '=')
            k++;
        int e = k;
        while (e < len && p[e] != '=' && p[e] != '\r' && p[e] != '\n')
            e++;
        if (e - k != wanted_length || (wanted_length && memcmp(p + k, wanted, size_t(wanted_length)) != 0))
            continue;
        int v = e;
        while (v < len && p[v] != '=')
            v++;
        while (v < len && p[v] == '=')
            v++;
        return attribute_value(at, v, len);
    }
    return str();
}

void xml_tree::add_attribute(str const& n, str const& v)
{
    str a;
    unsigned char const* p = v.bytes();
    int const len = v.length();
    long long const total = n.length() + 1LL;
    if (total + 2 + len > INT_MAX)
        return;
    unsigned char* w = a.writable(int(total));
    memcpy(w, n.bytes(), size_t(n.length()));
    w[n.length()] = '=';
    if (!escape_append(a, p, len, false, true))
        return;
    attributes.push_back(std::move(a));
}

void xml_tree::add_body(str const& text)
{
    if (body.empty()) {
        body = txt2xml(text);
    } else {
        // A sharer keeps the bytes alive should text be the body itself and
        // the body move to a larger block.
        str const source = text;
        escape_append(body, source.bytes(), source.length(), true, false);
    }
    has_children = false;
}

void xml_tree::add_tree(xml_tree const& child)
{
    str s = child.serialize(false);
    if (indent) {
        static str const linebreak("\r\n  ");
        while (!s.empty()) {
            str const line = s.get_first_line();
            body += linebreak;
            body += line;
        }
    } else if (body.empty()) {
        body = s;
    } else {
        body += s;
    }
    has_children = true;
}

str xml_tree::serialize(bool declaration) const
{
    if (name.empty())
        return str();
    static str const termination("/>");
    static str const termination1("</");
    static str const termination2(">");
    static char const xml_declaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    int const declaration_length = int(sizeof xml_declaration) - 1;

    bool const line_end = indent && has_children;
    long long total = (declaration ? declaration_length : 0) + 1LL + name.length();
    for (str const& a : attributes)
        total += 1 + a.length();
    if (body.empty())
        total += termination.length();
    else
        total +=
            1LL + body.length() + (line_end ? 2 : 0) + termination1.length() + name.length() + termination2.length();
    if (total > INT_MAX)
        return str();

    str r;
    unsigned char* w = r.writable(int(total));
    auto put = [&w](str const& s) {
        memcpy(w, s.bytes(), size_t(s.length()));
        w += s.length();
    };
    if (declaration) {
        memcpy(w, xml_declaration, size_t(declaration_length));
        w += declaration_length;
    }
    *w++ = '<';
    put(name);
    for (str const& a : attributes) {
        *w++ = ' ';
        put(a);
    }
    if (body.empty()) {
        put(termination);
        return r;
    }
    *w++ = '>';
    put(body);
    if (line_end) {
        *w++ = '\r';
        *w++ = '\n';
    }
    put(termination1);
    put(name);
    put(termination2);
    return r;
}

void xml_tree::lookup(lookup_pair const* pairs, int count, bool content) const
{
    // A copy keeps the bytes alive should an output be this tree's own body.
    str const text = body;
    unsigned char const* p = text.bytes();
    int pos = 0;
    int const end = text.length();
    while (pos < end) {
        int const e = segment_end(p + pos, end - pos);
        int const cut = e < 0 ? end : pos + e + 1;
        int a = pos, b = cut;
        xml_utils_trim(p, a, b);
        xml_tree child(false);
        child.parse(text, a, b, false);
        for (int j = 0; j < count; j++) {
            if (child.name == *pairs[j].name) {
                *pairs[j].out = content ? child.get_content() : child.body;
                break;
            }
        }
        pos = cut;
    }
}

void xml_tree::for_each_element(str const& whole, element_fn each, void* context)
{
    // A copy keeps the bytes alive should a callback assign the text itself.
    str const text = whole;
    unsigned char const* p = text.bytes();
    int pos = 0;
    int const end = text.length();
    while (pos < end) {
        int const e = segment_end(p + pos, end - pos);
        int const cut = e < 0 ? end : pos + e + 1;
        // A cut piece holds one element: parsed as a document it gives the
        // same name and body (a leading declaration or comment gives none).
        int a = pos, b = cut;
        xml_utils_trim(p, a, b);
        xml_tree element(false);
        element.parse(text, a, b, false);
        if (!element.name.empty())
            each(context, element.name, element.body);
        pos = cut;
    }
}

void xml_tree::get_subtree(str const& n1, str& o1) const
{
    lookup_pair const pairs[] = {{&n1, &o1}};
    lookup(pairs, 1, false);
}

void xml_tree::get_subtree(str const& n1, str& o1, str const& n2, str& o2) const
{
    lookup_pair const pairs[] = {{&n1, &o1}, {&n2, &o2}};
    lookup(pairs, 2, false);
}

void xml_tree::get_subtree(str const& n1, str& o1, str const& n2, str& o2, str const& n3, str& o3) const
{
    lookup_pair const pairs[] = {{&n1, &o1}, {&n2, &o2}, {&n3, &o3}};
    lookup(pairs, 3, false);
}

void xml_tree::get_subtree(
    str const& n1, str& o1, str const& n2, str& o2, str const& n3, str& o3, str const& n4, str& o4) const
{
    lookup_pair const pairs[] = {{&n1, &o1}, {&n2, &o2}, {&n3, &o3}, {&n4, &o4}};
    lookup(pairs, 4, false);
}

void xml_tree::get_subtree(str const& n1, str& o1, str const& n2, str& o2, str const& n3, str& o3, str const& n4,
    str& o4, str const& n5, str& o5) const
{
    lookup_pair const pairs[] = {{&n1, &o1}, {&n2, &o2}, {&n3, &o3}, {&n4, &o4}, {&n5, &o5}};
    lookup(pairs, 5, false);
}

void xml_tree::get_subelements(str const& n1, str& o1) const
{
    lookup_pair const pairs[] = {{&n1, &o1}};
    lookup(pairs, 1, true);
}

void xml_tree::get_subelements(str const& n1, str& o1, str const& n2, str& o2) const
{
    lookup_pair const pairs[] = {{&n1, &o1}, {&n2, &o2}};
    lookup(pairs, 2, true);
}

void xml_tree::get_subelements(str const& n1, str& o1, str const& n2, str& o2, str const& n3, str& o3) const
{
    lookup_pair const pairs[] = {{&n1, &o1}, {&n2, &o2}, {&n3, &o3}};
    lookup(pairs, 3, true);
}

void xml_tree::get_subelements(
    str const& n1, str& o1, str const& n2, str& o2, str const& n3, str& o3, str const& n4, str& o4) const
{
    lookup_pair const pairs[] = {{&n1, &o1}, {&n2, &o2}, {&n3, &o3}, {&n4, &o4}};
    lookup(pairs, 4, true);
}

void xml_tree::get_subelements(str const& n1, str& o1, str const& n2, str& o2, str const& n3, str& o3, str const& n4,
    str& o4, str const& n5, str& o5) const
{
    lookup_pair const pairs[] = {{&n1, &o1}, {&n2, &o2}, {&n3, &o3}, {&n4, &o4}, {&n5, &o5}};
    lookup(pairs, 5, true);
}

str xml_tree::get_segment(str& text)
{
    int const len = text.length();
    int const e = segment_end(text.bytes(), len);
    if (e < 0) {
        str r = std::move(text);
        text.clear();
        return r;
    }
    str r = text.view(0, e + 1);
    text = text.view(e + 1, len);
    return r;
}

str xml_tree::get_first_segment(str& text)
{
    int const len = text.length();
    int const e = segment_end(text.bytes(), len);
    if (e < 0)
        return str();
    str r = text.view(0, e + 1);
    text = text.view(e + 1, len);
    return r;
}

str xml_tree::txt2xml(str const& text)
{
    if (!needs_escape(text.bytes(), text.length(), true))
        return text;
    str r;
    escape_append(r, text.bytes(), text.length(), true, false);
    return r;
}

long long xml_tree::txt2xml_length(str const& text)
{
    unsigned char const* p = text.bytes();
    int const n = text.length();
    long long total = 0;
    for (int i = 0; i < n; i++)
        total += reference_of(p[i]).length;
    return total;
}

long long xml_tree::txt2xml_to(unsigned char* w, unsigned char const* end, str const& text)
{
    long long const total = txt2xml_length(text);
    if (total > end - w)
        return -1;
    unsigned char const* p = text.bytes();
    int const n = text.length();
    for (int i = 0; i < n; i++) {
        reference_text const r = reference_of(p[i]);
        if (r.text) {
            memcpy(w, r.text, size_t(r.length));
            w += r.length;
        } else {
            *w++ = p[i];
        }
    }
    return total;
}

str xml_tree::xml2txt(str const& text) { return decode_range(text, 0, text.length()); }

str xml_tree::txt2att(str const& value)
{
    str r;
    if (!escape_append(r, value.bytes(), value.length(), false, true))
        return str();
    return r;
}

str xml_tree::att2txt(str const& value) { return attribute_value(value, 0, value.length()); }
