#include "bus/envelope.h"

#include <charconv>
#include <cstring>

#include "foundation/trace.h"
#include "foundation/xml_utils.h"

namespace {

str const c_true("true");
str const c_false("false");
str const c_password("Password");
str const c_masked("********");

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts text into its elements and calls f(name, body) for each named one.
template <class F> void for_each_element(str const& text, F&& f)
{
    xml_tree::for_each_element(
        text, [](void* context, str const& name, str const& body) { (*static_cast<F*>(context))(name, body); }, &f);
}

} // namespace

str get_tag(str const& name)
{
    str const field = name.get_field(1, ':');
    return field.empty() ? name : field;
}

// Tags and escaped text written in one step: every text field of every
// message passes here, and appending a copy of the text took the lock of
// its block twice and grew the message three times.
void bus_add_text(str& out, str const& start, str const& end, str const& text)
{
    long long const escaped = xml_tree::txt2xml_length(text);
    long long const total = start.length() + escaped + end.length();
    if (&text == &out || &start == &out || &end == &out || out.length() + total > str::max_length) {
        out += start;
        out += xml_tree::txt2xml(text);
        out += end;
        return;
    }
    unsigned char* w = out.writable(int(total));
    if (start.length() > 0)
        std::memcpy(w, start.bytes(), size_t(start.length()));
    w += start.length();
    // Every reference is longer than its character: the same length means
    // nothing to escape, and most fields (ids, numbers, flags) have none.
    if (escaped == text.length()) {
        if (escaped > 0)
            std::memcpy(w, text.bytes(), size_t(escaped));
    } else {
        xml_tree::txt2xml_to(w, w + escaped, text);
    }
    w += escaped;
    if (end.length() > 0)
        std::memcpy(w, end.bytes(), size_t(end.length()));
}

namespace {

// Tags and a text that needs no escaping, in one step.
void bus_add_plain(str& out, str const& start, str const& end, char const* text, int length)
{
    if (&start == &out || &end == &out || out.length() + start.length() + length + end.length() > str::max_length) {
        out += start;
        out += str(text, length);
        out += end;
        return;
    }
    unsigned char* w = out.writable(start.length() + length + end.length());
    if (start.length() > 0)
        std::memcpy(w, start.bytes(), size_t(start.length()));
    w += start.length();
    std::memcpy(w, text, size_t(length));
    w += length;
    if (end.length() > 0)
        std::memcpy(w, end.bytes(), size_t(end.length()));
}

} // namespace

void bus_add_int(str& out, str const& start, str const& end, int value)
{
    char digits[16];
    char const* const stop = std::to_chars(digits, digits + sizeof digits, value).ptr;
    bus_add_plain(out, start, end, digits, int(stop - digits));
}

void bus_add_bool(str& out, str const& start, str const& end, bool value)
{
    if (value)
        bus_add_plain(out, start, end, "true", 4);
    else
        bus_add_plain(out, start, end, "false", 5);
}

bool bus_add_number(str& out, str const& start, str const& end, str const& text)
{
    if (!text.is_number())
        return false;
    // What is_number accepts is blanks, one "-" and digits: nothing that
    // could be markup, and no wrap of a large value through an int.
    out += start;
    static str const blanks(" \t");
    out += text.strip(blanks);
    out += end;
    return true;
}

str bool2xml(bool value) { return value ? c_true : c_false; }

str int2xml(int value) { return str::sprintf("%d", value); }

bool bus_read_envelope(str const& envelope, str const& envelope_name, str const& body_name, str& root_name,
    bus_element_fn each, void* context)
{
    xml_tree const root(envelope, true);
    root_name = root.get_name();
    if (root_name.empty() || get_tag(root_name) != envelope_name)
        return false;
    for_each_element(root.body, [&](str const& child, str const& child_body) {
        if (get_tag(child) != body_name)
            return;
        xml_tree::for_each_element(child_body, each, context);
    });
    return true;
}

void bus_read_fields(str const& body, bus_field_fn each, void* context)
{
    xml_tree::for_each_element(body, each, context);
}

str bus_field(str const& body, str const& name)
{
    str value;
    for_each_element(body, [&](str const& field, str const& field_body) {
        if (field == name)
            value = xml_tree::xml2txt(field_body);
    });
    return value;
}

str bus_mask_elements(str const& text, std::function<bool(str const& tag, str const& value)> const& secret)
{
    str out;
    int copied = 0;
    unsigned char const* p = text.bytes();
    int const n = text.length();
    for (int i = 0; i < n; i++) {
        if (p[i] != '<' || i + 1 >= n || p[i + 1] == '/' || p[i + 1] == '?' || p[i + 1] == '!')
            continue;
        int j = i + 1;
        while (j < n && p[j] != '>' && p[j] != '/' && !is_blank(p[j]))
            j++;
        str const tag = get_tag(text.substr(i + 1, j - i - 1));
        while (j < n && p[j] != '>')
            j++;
        if (j >= n || p[j - 1] == '/')
            continue;
        // The value runs from the end of the start tag to the next tag.
        int k = j + 1;
        while (k < n && p[k] != '<')
            k++;
        if (secret(tag, text.substr(j + 1, k - j - 1))) {
            out.append(p + copied, j + 1 - copied);
            out += c_masked;
            copied = k;
        }
        i = k - 1;
    }
    if (copied == 0)
        return text;
    out.append(p + copied, n - copied);
    return out;
}

str bus_mask_passwords(str const& text)
{
    return bus_mask_elements(text, [](str const& tag, str const&) { return tag == c_password; });
}
