#include "web/text_utils.h"

#include "foundation/utils.h"
#include "web/web_hooks.h"

namespace {

bool is_lws(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_csv_separator(int c) { return c == '\t' || c == ',' || c == ';'; }

// 32 for what is no hexadecimal digit, as the decoders have always read it.
int hex_value(int c)
{
    int const d = utils::hex_digit(static_cast<unsigned char>(c));
    return d < 0 ? 32 : d;
}

// The byte a "%" at i stands for, when two more bytes follow it.
bool percent_byte(str const& text, int i, unsigned char& byte)
{
    if (i + 2 >= text.length())
        return false;
    byte = static_cast<unsigned char>((16 * hex_value(text[i + 1]) + hex_value(text[i + 2])) & 255);
    return true;
}

str strip_lws(str const& text)
{
    int a = 0, b = text.length();
    while (a < b && is_lws(text[a]))
        a++;
    while (b > a && is_lws(text[b - 1]))
        b--;
    return text.substr(a, b - a);
}

} // namespace

char get_csv_seperator(str const& text)
{
    int const n = text.length();
    if (text[0] != '"') {
        for (int i = 0; i < n; i++) {
            int const c = text[i];
            if (is_csv_separator(c))
                return static_cast<char>(c);
            if (c == '\n')
                return ';';
        }
        return ';';
    }
    for (int i = 2; i < n; i++) {
        int const c = text[i];
        if (text[i - 1] == '"' && text[i - 2] != '\\')
            return is_csv_separator(c) ? static_cast<char>(c) : ';';
        if (c == '\n')
            return ';';
    }
    return ';';
}

void add_to_result(std::map<str, str>& result, str const& key, str const& value)
{
    result[key.tolower()] = strip_lws(value);
}

void convert_post_body(str const& body, std::map<str, str>& result)
{
    str key, token;
    int const n = body.length();
    for (int i = 0; i < n; i++) {
        int const c = body[i];
        unsigned char byte;
        if (c == '+') {
            token += ' ';
        } else if (c == '&' || c == '?') {
            if (!key.empty())
                add_to_result(result, key, token);
            key.clear();
            token.clear();
        } else if (c == '=') {
            key = token;
            token.clear();
        } else if (c == '%' && percent_byte(body, i, byte)) {
            token += byte;
            i += 2;
        } else {
            token += static_cast<char>(c);
        }
    }
    if (!key.empty())
        add_to_result(result, key, token);
}

str url_decode(str const& text)
{
    str out;
    int const n = text.length();
    for (int i = 0; i < n; i++) {
        int const c = text[i];
        unsigned char byte;
        if (c == '+')
            out += ' ';
        else if (c == '&')
            out += '\n';
        else if (c == '=')
            out += ':';
        else if (c == '%' && percent_byte(text, i, byte)) {
            out += byte;
            i += 2;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

str url_encode(str const& text)
{
    str out;
    int const n = text.length();
    for (int i = 0; i < n; i++) {
        int const c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else {
            out += '%';
            out += utils::hex_char(unsigned(c) >> 4);
            out += utils::hex_char(unsigned(c));
        }
    }
    return out;
}

bool check_exists2(std::map<str, str> const& map, str const& key)
{
    auto const a = map.find(key);
    if (a != map.end() && !a->second.empty())
        return true;
    auto const b = map.find(key + str(".x"));
    return b != map.end() && !b->second.empty();
}

str hexchar(unsigned char byte) { return str::sprintf("&#%d;", str::arg_int(int(byte))); }

// Both escapes copy the runs between the bytes they replace whole, and give
// the text itself back when it has none: most texts of a page have none.
str get_field_text(str const& text)
{
    unsigned char const* const p = text.bytes();
    int const n = text.length();
    str out;
    int from = 0; // the first byte not yet copied
    for (int i = 0; i < n; i++) {
        unsigned char const c = p[i];
        if (c != '"' && c != '<' && c != '>' && c != '&' && c != '\'')
            continue;
        out.append(p + from, i - from);
        out += hexchar(c);
        from = i + 1;
    }
    if (from == 0)
        return text;
    out.append(p + from, n - from);
    return out;
}

str get_html_text(str const& text)
{
    unsigned char const* const p = text.bytes();
    int const n = text.length();
    str out;
    bool changed = false;
    bool line_start = true;
    int from = 0; // the first byte not yet copied
    for (int i = 0; i < n; i++) {
        unsigned char const c = p[i];
        if (c == '\r' || c == '\n') {
            out.append(p + from, i - from);
            out += "<br>\n";
            if (i + 1 < n && (p[i + 1] == '\n' || p[i + 1] == '\r'))
                i++;
            line_start = true;
        } else if (c == ' ') {
            if (!line_start)
                continue;
            out.append(p + from, i - from);
            out += "&nbsp;";
        } else if (c == '<' || c == '>' || c == '&') {
            out.append(p + from, i - from);
            out += hexchar(c);
            line_start = false;
        } else {
            line_start = false;
            continue;
        }
        changed = true;
        from = i + 1;
    }
    if (!changed)
        return text;
    out.append(p + from, n - from);
    return out;
}

str get_xml_text(str const& text)
{
    str out;
    int const n = text.length();
    for (int i = 0; i < n; i++) {
        int const c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += static_cast<char>(c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? ' ' : c);
        }
    }
    return out;
}

str html_quote(str const& text)
{
    str out;
    int const n = text.length();
    for (int i = 0; i < n; i++) {
        int const c = text[i];
        if (c == '"' || c == '\\')
            out += '\\';
        out += static_cast<char>(c);
    }
    return out;
}

str conv_html_str(str const& text)
{
    str out;
    int const n = text.length();
    for (int i = 0; i < n; i++) {
        int const c = text[i];
        if (c == '"')
            out += '\\';
        out += static_cast<char>(c);
    }
    return out;
}

str javascript_character(unsigned char byte)
{
    str out("\\");
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
    return out;
}

str get_javascript_text(str const& text)
{
    str out;
    int const n = text.length();
    for (int i = 0; i < n; i++) {
        int const c = text[i];
        // The backslash too: left alone it would swallow the next byte,
        // or the closing quote, of the literal.
        if (c == '"' || c == '<' || c == '>' || c == '&' || c == '\'' || c == '\\' || c < 32)
            out += javascript_character(static_cast<unsigned char>(c));
        else
            out += static_cast<char>(c);
    }
    return out;
}

str key_representation(str const& text)
{
    //                            ABCDEFGHIJKLMNOPQRSTUVWXYZ
    static char const keys[] = "22233344455566677778889999";
    str out;
    int const n = text.length();
    for (int i = 0; i < n; i++) {
        int c = text[i];
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        out += (c >= 'A' && c <= 'Z') ? keys[c - 'A'] : '0';
    }
    return out;
}

str readable_uri(str const& value)
{
    int const open = value.find(str("<"));
    if (open >= 0) {
        str const inside = value.substr(open + 1);
        int const close = inside.find(str(">"));
        return close >= 0 ? inside.substr(0, close) : inside;
    }
    int const semicolon = value.find(str(";"));
    return (semicolon >= 0 ? value.substr(0, semicolon) : value).strip(str::lws);
}
