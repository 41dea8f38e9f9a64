#include "foundation/mime.h"

#include <cstring>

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
