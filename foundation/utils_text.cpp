#include "foundation/utils_text.h"

#include <cstring>

#include "foundation/gstrings.h"
#include "foundation/str_internal.h"
#include "foundation/trace.h"

namespace {

bool is_leading_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0; }

int leading_whitespace(unsigned char const* p, int n)
{
    int i = 0;
    while (i < n && is_leading_space(p[i]))
        i++;
    return i;
}

// Offset after the first empty line in p[from, n), looking at no line end
// that starts at or beyond `scan_end`; 0 when there is none.
int body_pos(unsigned char const* p, int n, int from, int scan_end)
{
    if (scan_end > n)
        scan_end = n;
    for (int i = from; i < scan_end; i++) {
        unsigned char c = p[i];
        if (c == '\r') {
            if (i + 3 < n && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n')
                return i + 4;
            if (i + 1 < n && p[i + 1] == '\r')
                return i + 2;
        } else if (c == '\n') {
            if (i + 1 < n && p[i + 1] == '\n')
                return i + 2;
        }
    }
    return 0;
}

template <class Words> str join(Words const& words)
{
    // Size the result once: a blank before every word after the first, less
    // one for each leading run of empty words.
    int total = 0;
    bool any = false;
    for (str const& w : words) {
        if (any)
            total++;
        total += w.length();
        if (total > 0)
            any = true;
    }
    str r;
    if (total == 0)
        return r;
    unsigned char* out = r.writable(total);
    int k = 0;
    for (str const& w : words) {
        if (k > 0)
            out[k++] = ' ';
        if (w.length() > 0) {
            memcpy(out + k, w.bytes(), size_t(w.length()));
            k += w.length();
        }
    }
    return r;
}

template <class Add> void split(str const& text, char sep, Add add)
{
    unsigned char const* p = text.bytes();
    int n = text.length();
    unsigned char s = static_cast<unsigned char>(sep);
    int i = 0;
    while (i < n) {
        int a = i;
        while (i < n && p[i] != s)
            i++;
        if (i > a)
            add(text.view(a, i));
        i++;
    }
}

// Matches prefix + tag + suffix at p[i], comparing the text in lower case.
bool match_lower(unsigned char const* p, int n, int i, char const* prefix, str const& tag, char const* suffix)
{
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    for (; *prefix; prefix++, i++)
        if (i >= n || lower(p[i]) != static_cast<unsigned char>(*prefix))
            return false;
    unsigned char const* t = tag.bytes();
    for (int k = 0, m = tag.length(); k < m; k++, i++)
        if (i >= n || lower(p[i]) != t[k])
            return false;
    for (; *suffix; suffix++, i++)
        if (i >= n || lower(p[i]) != static_cast<unsigned char>(*suffix))
            return false;
    return true;
}

int find_lower(unsigned char const* p, int n, char const* prefix, str const& tag, char const* suffix)
{
    for (int i = 0; i < n; i++)
        if (p[i] == '<' && match_lower(p, n, i, prefix, tag, suffix))
            return i;
    return -1;
}

void append_blanks(str& out, int k)
{
    if (k > 0)
        memset(out.writable(k), ' ', size_t(k));
}

// One line p[s, e) of text, wrapped into out.
void wrap_line(str& out, str const& text, int s, int e, int n)
{
    unsigned char const* p = text.bytes();
    int indent = 0;
    while (s + indent < e && p[s + indent] == ' ')
        indent++;
    int hang = indent;
    if (s + indent + 1 < e && (p[s + indent] == '-' || p[s + indent] == 'o') && p[s + indent + 1] == ' ')
        hang += 2;
    int a = s + indent, b = e;
    if (a == b) {
        out += str::crlf;
        return;
    }
    bool first = true;
    while (a < b) {
        int pad = first ? indent : hang;
        first = false;
        append_blanks(out, pad);
        int room = n - pad;
        int rest = b - a;
        int cut = -1;
        if (rest <= room)
            cut = b;
        else {
            for (int i = room; i >= 1; i--)
                if (p[a + i] == ' ') {
                    cut = a + i;
                    break;
                }
            if (cut < 0) {
                log_msg(log_group::general, 9,
                    str::sprintf("Warning: Line break for %s was not possible", str::arg_str(text.view(a, b))),
                    str::null);
                // The rest never starts with a blank, so the cut is past its
                // first byte and every round makes progress.
                int i = room + 1 > 1 ? room + 1 : 1;
                while (i < rest && p[a + i] != ' ')
                    i++;
                cut = a + i;
            }
        }
        int pa = a, pb = cut;
        str_internal::trim_lws(p, pa, pb);
        if (pb > pa)
            out.append(p + pa, pb - pa);
        out += str::crlf;
        a = cut;
        str_internal::trim_lws(p, a, b);
    }
}

}

namespace utils {

std::list<str> split_list(str const& text, char sep)
{
    std::list<str> r;
    split(text, sep, [&r](str&& s) { r.push_back(std::move(s)); });
    return r;
}

std::set<str> split_set(str const& text, char sep)
{
    std::set<str> r;
    split(text, sep, [&r](str&& s) { r.insert(std::move(s)); });
    return r;
}

str create_list(std::list<str> const& words) { return join(words); }

str create_set(std::set<str> const& words) { return join(words); }

str own_copy(str const& text) { return text.empty() ? str() : str(text.bytes(), text.length()); }

int get_leading_whitespace(str const& text) { return leading_whitespace(text.bytes(), text.length()); }

int get_body_pos(str const& text)
{
    unsigned char const* p = text.bytes();
    int n = text.length();
    return body_pos(p, n, leading_whitespace(p, n), n);
}

str get_header(str const& text)
{
    unsigned char const* p = text.bytes();
    int n = text.length();
    int ws = leading_whitespace(p, n);
    int b = body_pos(p, n, ws, n);
    return b ? text.view(ws, b) : str();
}

str get_body(str const& text)
{
    int b = get_body_pos(text);
    return b ? text.view(b, text.length()) : str();
}

namespace {

// get_first_packet once the end of the header is known: `ws` leading
// whitespace bytes, then a header whose empty line ends at `body` (counted
// after the whitespace). `size` is the message's length without the
// whitespace, when its header could be read.
str finish_packet(str const& buffer, int ws, int body, bool stream, packet_state& state, int limit, long long& size)
{
    unsigned char const* p = buffer.bytes() + ws;
    int len = buffer.length() - ws;

    // The Content-Length of this header only, never of the body or of a
    // message behind it: logical lines ("Name: value", continuation lines
    // folded in) up to the empty line.
    long long content_length = -1;
    for (int line = 0; line < body;) {
        int next = line + str::line_start(p + line, body - line, 1, true);
        int ce = next;
        while (ce > line && (p[ce - 1] == '\r' || p[ce - 1] == '\n'))
            ce--;
        int na = line;
        while (na < ce && p[na] == ':')
            na++;
        int ne = na;
        while (ne < ce && p[ne] != ':' && p[ne] != '\r' && p[ne] != '\n')
            ne++;
        int sa = na, sb = ne;
        str_internal::trim_lws(p, sa, sb);
        if (c_content_length.compare_insensitiv(p + sa, sb - sa) || c_l.compare_insensitiv(p + sa, sb - sa)) {
            int va = ne + 1, vb = ce;
            if (va > vb)
                va = vb;
            str_internal::trim_lws(p, va, vb);
            long long v = 0;
            bool digits = va < vb;
            for (int i = va; digits && i < vb; i++) {
                if (p[i] < '0' || p[i] > '9')
                    digits = false;
                else if (v <= limit)
                    v = v * 10 + (p[i] - '0');
            }
            if (!digits || v > limit || (content_length >= 0 && v != content_length)) {
                state = packet_state::broken;
                return str();
            }
            content_length = v;
        }
        if (next <= line)
            break;
        line = next;
    }

    size = content_length >= 0 ? body + content_length : stream ? body : len;
    if (size > limit) {
        state = packet_state::broken;
        return str();
    }
    if (len < size) {
        state = packet_state::incomplete;
        return str();
    }
    state = packet_state::complete;
    return buffer.view(ws, ws + int(size));
}

} // namespace

str get_first_packet(str const& buffer, bool stream, packet_state& state, int limit)
{
    unsigned char const* base = buffer.bytes();
    int n = buffer.length();
    int ws = leading_whitespace(base, n);
    int len = n - ws;

    // An empty line that ends the header must start within the limit.
    int body = body_pos(base + ws, len, 0, limit);
    if (body == 0) {
        state = len > limit ? packet_state::broken : packet_state::incomplete;
        return str();
    }
    long long size = 0;
    return finish_packet(buffer, ws, body, stream, state, limit, size);
}

str packet_scanner::first_packet(str const& buffer, packet_state& state, int limit)
{
    unsigned char const* p = buffer.bytes();
    int const n = buffer.length();
    if (needed > 0) {
        // The header was read: only the body's length is awaited.
        if (n < needed) {
            state = packet_state::incomplete;
            return str();
        }
        state = packet_state::complete;
        return buffer.view(blanks, int(needed));
    }
    if (scanned == blanks) {
        while (blanks < n && is_leading_space(p[blanks]))
            blanks++;
        scanned = blanks;
    }
    // An empty line may have begun in the last three bytes searched.
    int const from = scanned - 3 > blanks ? scanned - 3 : blanks;
    int const body = body_pos(p + blanks, n - blanks, from - blanks, limit);
    if (body == 0) {
        scanned = n;
        state = n - blanks > limit ? packet_state::broken : packet_state::incomplete;
        return str();
    }
    long long size = 0;
    str const message = finish_packet(buffer, blanks, body, true, state, limit, size);
    if (state == packet_state::incomplete)
        needed = blanks + size;
    return message;
}

str get_first_packet(str const& buffer, bool stream)
{
    packet_state state;
    return get_first_packet(buffer, stream, state, max_packet_length);
}

str get_xml_content(str const& text, str const& tag)
{
    unsigned char const* p = text.bytes();
    int n = text.length();
    int open = find_lower(p, n, "<", tag, "");
    if (open < 0)
        return str();
    int close = find_lower(p, n, "</", tag, ">");
    if (close < 0)
        return str();
    int end = close > open ? close : n;
    for (int i = open; i < end; i++)
        if (p[i] == '>')
            return text.view(i + 1, end);
    return str();
}

str line_wrap(str const& text, int n)
{
    str out;
    unsigned char const* p = text.bytes();
    int len = text.length();
    int pos = 0;
    while (pos < len) {
        int next = pos + str::line_start(p + pos, len - pos, 1, false);
        int e = next;
        while (e > pos && (p[e - 1] == '\r' || p[e - 1] == '\n'))
            e--;
        wrap_line(out, text, pos, e, n);
        if (next <= pos)
            break;
        pos = next;
    }
    return out;
}

str line_indent(str const& text, int n)
{
    // No piece of two bytes or less could carry the two blanks of a
    // continuation and still make progress.
    if (n <= 2)
        return text;
    unsigned char const* p = text.bytes();
    int len = text.length();
    // The rest is `pre` blanks followed by p[off, len).
    int pre = 0, off = 0;
    auto at = [&](int k) { return k < pre ? ' ' : p[off + k - pre]; };
    str out;
    while (pre + (len - off) >= n) {
        int i = n - 1;
        while (i >= 2 && at(i) != ' ')
            i--;
        int take = i >= 2 ? i : n;
        // pre is at most 2 and take at least 2: the piece is the blanks, then
        // text bytes.
        append_blanks(out, pre);
        out.append(p + off, take - pre);
        out += str::crlf;
        off += take - pre;
        pre = i >= 2 ? 1 : 2;
    }
    append_blanks(out, pre);
    out.append(p + off, len - off);
    return out;
}

str get_dirname(str const& path)
{
    int n = path.length();
    if (n > 0 && (path[n - 1] == '/' || path[n - 1] == '\\'))
        return path.leftstr(n - 1);
    return path;
}

str get_csv_line(str& text, char sep)
{
    int const n = text.length();
    unsigned char const* p = text.bytes();
    bool quoted = false;
    int end = n;
    for (int i = 0; i < n; i++) {
        if (p[i] == '"')
            quoted = !quoted;
        else if (p[i] == '\n' && !quoted) {
            end = i;
            break;
        }
    }
    str const line = text.substr(0, end).strip(str("\r\n"));
    text = end < n ? text.substr(end + 1) : str();
    return line;
}

str get_csv_cell(str& line, char sep)
{
    int const n = line.length();
    unsigned char const* p = line.bytes();
    if (n == 0)
        return str();
    if (p[0] != '"') {
        int i = 0;
        while (i < n && p[i] != (unsigned char)sep)
            i++;
        str const cell = line.substr(0, i);
        line = i < n ? line.substr(i + 1) : str();
        return cell;
    }
    str cell;
    int i = 1;
    for (; i < n; i++) {
        if (p[i] != '"') {
            cell += char(p[i]);
        } else if (i + 1 < n && p[i + 1] == '"') {
            cell += '"';
            i++;
        } else {
            break;
        }
    }
    // Whatever stands between the closing quote and the separator goes.
    while (i < n && p[i] != (unsigned char)sep)
        i++;
    line = i < n ? line.substr(i + 1) : str();
    return cell;
}

str get_csv_value(str const& value, char sep)
{
    int const n = value.length();
    unsigned char const* p = value.bytes();
    bool needs = false;
    for (int i = 0; i < n && !needs; i++)
        needs = p[i] == (unsigned char)sep || p[i] == '"' || p[i] == '\r' || p[i] == '\n';
    if (!needs)
        return value;
    str r("\"");
    for (int i = 0; i < n; i++) {
        if (p[i] == '"')
            r += '"';
        r += char(p[i]);
    }
    r += '"';
    return r;
}

str get_javascript(str const& text)
{
    int const n = text.length();
    unsigned char const* p = text.bytes();
    str r;
    for (int i = 0; i < n; i++) {
        unsigned char const c = p[i];
        if (c == '\r')
            continue;
        if (c == '\n') {
            r += str("\\n");
            continue;
        }
        if (c == '\'' || c == '\\')
            r += '\\';
        r += char(c);
    }
    return r;
}

str counted_text(int n, char const* one, char const* more)
{
    return str::sprintf("%d %S", str::arg_int(n), str::arg_cstr(n == 1 ? one : more));
}

str duration_text(str const& seconds)
{
    if (seconds.empty())
        return seconds;
    int const n = seconds.value() > 0 ? seconds.value() : 0;
    int const hours = n / 3600;
    int const rest = n - 3600 * hours;
    int const minutes = rest / 60;
    int const secs = rest - 60 * minutes;
    auto two = [](int v) { return str::sprintf("%S%d", str::arg_cstr(v < 10 ? "0" : ""), str::arg_int(v)); };
    str out;
    if (hours > 0)
        out = str::sprintf("%d:", str::arg_int(hours));
    out += two(minutes);
    out += ':';
    out += two(secs);
    return out;
}

}
