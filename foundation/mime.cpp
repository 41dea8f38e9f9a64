#include "foundation/mime.h"

#include <cstring>

#include "foundation/trace.h"
#include "foundation/utils.h"

std::vector<str> mime_split_up(str const& body, str const& boundary)
{
    std::vector<str> parts;
    str const delimiter = str("--") + boundary;
    unsigned char const* p = body.bytes();
    int const n = body.length();
    int const dl = delimiter.length();
    // A delimiter counts only as a line of its own: at the start of the body
    // or after a line end, followed by "--", or by blanks up to the line end.
    // The same bytes inside a line are content.
    auto delimiter_at = [&](int from, bool& closing) {
        for (int at = from; at + dl <= n;) {
            void const* hit = memmem(p + at, size_t(n - at), delimiter.bytes(), size_t(dl));
            if (!hit)
                return -1;
            int const found = int(static_cast<unsigned char const*>(hit) - p);
            at = found + 1;
            if (found > 0 && p[found - 1] != '\n')
                continue;
            int i = found + dl;
            closing = i + 1 < n && p[i] == '-' && p[i + 1] == '-';
            if (closing)
                return found;
            while (i < n && (p[i] == ' ' || p[i] == '\t'))
                ++i;
            if (i == n || p[i] == '\r' || p[i] == '\n')
                return found;
        }
        return -1;
    };
    int pos = 0;
    while (pos < n) {
        bool closing = false;
        int const at = delimiter_at(pos, closing);
        if (at < 0)
            break; // a piece without a delimiter after it is not a part
        if (at > pos)
            parts.push_back(body.view(pos, at));
        if (closing)
            break;
        pos = at + dl;
        while (pos < n && (p[pos] == ' ' || p[pos] == '\t'))
            ++pos;
        if (pos + 1 < n && p[pos] == '\r' && p[pos + 1] == '\n')
            pos += 2;
    }
    return parts;
}

str mime_get_boundary() { return str("b-") + utils::generate_randpat(26); }

void mime_add_header(str& body, str const& name, str const& value)
{
    body += name;
    body += str(": ");
    body += value;
    body += str("\r\n");
}

void mime_section(str& body, str const& boundary)
{
    body += str("--");
    body += boundary;
    body += str("\r\n");
}

void mime_terminate(str& body, str const& boundary)
{
    body += str("--");
    body += boundary;
    body += str("--\r\n");
}

void mime_append(str& body, str const& content_type, str const& text, bool line_wise)
{
    body += str("Content-Type: ");
    body += content_type;
    body += str("\r\n\r\n");
    if (!line_wise) {
        body += text;
        body += str("\r\n");
        return;
    }
    int start = 0;
    int const n = text.length();
    while (start < n) {
        int end = start;
        while (end < n && text[end] != '\n')
            end++;
        str line = text.substr(start, end - start);
        if (!line.empty() && line[line.length() - 1] == '\r')
            line = line.leftstr(line.length() - 1);
        // A line "." stays as it is: the SMTP client doubles leading dots
        // when it sends, so doubling here would deliver "..".
        body += line;
        body += str("\r\n");
        start = end + 1;
    }
    body += str("\r\n");
}

bool needs_q_encoding(str const& value)
{
    for (int i = 0; i < value.length(); i++) {
        int const c = value[i];
        if (c < 33 || c > 126 || c == '?' || c == '=' || c == '_')
            return true;
    }
    return false;
}

str append_rfc2047_header(str const& name, str const& value, bool keep_address)
{
    if (!needs_q_encoding(value) && name.length() + value.length() <= 71)
        return name + value;
    str text = value;
    str tail;
    if (keep_address) {
        int at = -1;
        for (int i = value.length() - 1; i >= 0; i--)
            if (value[i] == '<') {
                at = i;
                break;
            }
        if (at >= 0) {
            tail = value.substr(at);
            text = value.leftstr(at);
        }
    }
    static char const hex[] = "0123456789ABCDEF";
    str out = name;
    out += str(" =?UTF-8?Q?");
    int column = name.length() + 10;
    for (int i = 0; i < text.length(); i++) {
        int const c = text[i];
        if (column > 66) {
            out += str("?=\r\n =?UTF-8?Q?");
            column = 11;
        }
        if (c == ' ') {
            out += '_';
            column++;
        } else if (c < 33 || c > 126 || c == '?' || c == '=' || c == '_') {
            out += '=';
            out += hex[c >> 4];
            out += hex[c & 15];
            column += 3;
        } else {
            out += static_cast<unsigned char>(c);
            column++;
        }
    }
    out += str("?=");
    column += 2;
    if (!tail.empty()) {
        if (tail.length() + column > 70)
            out += str("\r\n");
        out += ' ';
        out += tail;
    }
    return out;
}

namespace {

void append_utf8(str& out, unsigned int c)
{
    if (c < 0x80) {
        out += static_cast<unsigned char>(c);
    } else if (c < 0x800) {
        out += static_cast<unsigned char>(0xC0 | (c >> 6));
        out += static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<unsigned char>(0xE0 | (c >> 12));
        out += static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<unsigned char>(0xF0 | (c >> 18));
        out += static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
}

// The text a title element shows: a subject is no HTML, so the references
// with which a template made a name safe there become the characters again.
str title_text(str const& html)
{
    if (html.find(str("&")) < 0 && html.find(str("<")) < 0)
        return html;
    static struct {
        char const* name;
        char c;
    } const named[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '}};
    str out;
    int const n = html.length();
    for (int i = 0; i < n; i++) {
        int const c = html[i];
        if (c == '<' && html.substr(i, 4).icmp("<br>")) {
            out += ' ';
            i += 3;
            continue;
        }
        int const semi = c == '&' ? html.substr(i, 12).find(str(";")) : -1;
        if (semi < 2) {
            out += static_cast<unsigned char>(c);
            continue;
        }
        str const ref = html.substr(i + 1, semi - 1);
        bool done = false;
        if (ref[0] == '#') {
            bool const hex = ref[1] == 'x' || ref[1] == 'X';
            unsigned int v = 0;
            bool digits = ref.length() > (hex ? 2 : 1);
            for (int k = hex ? 2 : 1; k < ref.length() && digits; k++) {
                int const d = ref[k];
                if (d >= '0' && d <= '9')
                    v = v * (hex ? 16 : 10) + unsigned(d - '0');
                else if (hex && ((d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F')))
                    v = v * 16 + unsigned((d | 0x20) - 'a' + 10);
                else
                    digits = false;
            }
            if (digits && v > 0 && v <= 0x10FFFF) {
                append_utf8(out, v < 32 ? ' ' : v); // a subject is one line
                done = true;
            }
        } else {
            for (auto const& e : named)
                if (ref == e.name) {
                    out += e.c;
                    done = true;
                }
        }
        if (done)
            i += semi;
        else
            out += static_cast<unsigned char>(c);
    }
    return out;
}

} // namespace

str email_get_title(str const& html)
{
    int start = 0, end = -1;
    for (int i = 0; i < html.length(); i++) {
        if (html[i] != '<')
            continue;
        if (html.substr(i, 7).icmp("<title>"))
            start = i;
        else if (html.substr(i, 8).icmp("</title>")) {
            end = i;
            break;
        }
    }
    if (end - (start + 7) < 1) {
        log_msg(log_group::email, 5, str("Could not find title tag in html document"));
        return str();
    }
    return title_text(html.substr(start + 7, end - start - 7));
}

