// Lines and fields. Lines end in CR LF, LF CR, CR or LF, mixed in one text;
// with folding, a line that starts with a space or TAB after CR LF continues
// the line before. Results are views.

#include <cstring>

#include "foundation/str.h"
#include "foundation/str_internal.h"

namespace {
enum line_state { in_line, after_cr, after_lf, after_crlf, after_lfcr };

int line_start_impl(unsigned char const* p, int len, int n, bool fold)
{
    line_state s = in_line;
    for (int i = 0; i < len; i++) {
        unsigned char c = p[i];
        bool new_line = false;
        switch (s) {
        case in_line:
            if (c == '\r')
                s = after_cr;
            else if (c == '\n')
                s = after_lf;
            else {
                // Skip to the next line end in one go.
                int j = i + 1;
                while (j < len && p[j] != '\r' && p[j] != '\n')
                    j++;
                i = j - 1;
            }
            break;
        case after_cr:
            if (c == '\n')
                s = after_crlf;
            else {
                new_line = true;
                s = c == '\r' ? after_cr : in_line;
            }
            break;
        case after_lf:
            new_line = c != '\r';
            s = c == '\r' ? after_lfcr : c == '\n' ? after_lf : in_line;
            break;
        case after_crlf:
            if (fold && (c == ' ' || c == '\t')) {
                s = in_line; // a continuation
            } else {
                new_line = true;
                s = c == '\r' ? after_cr : c == '\n' ? after_lf : in_line;
            }
            break;
        case after_lfcr:
            new_line = true;
            s = c == '\r' ? after_cr : c == '\n' ? after_lf : in_line;
            break;
        }
        if (new_line && --n == 0)
            return i;
    }
    return len;
}

}

int str::line_start(unsigned char const* p, int len, int n, bool fold) { return line_start_impl(p, len, n, fold); }

namespace {
int step_back_over_line_end(unsigned char const* p, int e, int floor)
{
    while (e > floor && (p[e - 1] == '\r' || p[e - 1] == '\n'))
        e--;
    return e;
}

using separators = str_internal::byte_set;

struct one_separator {
    unsigned char sep;
    bool has(unsigned char c) const { return c == sep; }
};

// Start of field n, or -1 when there is none.
template <class Sep> int field_start(unsigned char const* p, int len, int n, Sep const& sep)
{
    int i = 0;
    while (i < len && sep.has(p[i]))
        i++;
    if (i == len)
        return -1;
    for (; n > 0; n--) {
        while (i < len && !sep.has(p[i]))
            i++;
        if (i == len)
            return -1;
        while (i < len && sep.has(p[i]))
            i++;
        if (i == len)
            return -1;
    }
    return i;
}
}

int str::first_letter_of_line(int n, bool fold) const
{
    if (n <= 0)
        return 0;
    return line_start(bytes(), length(), n, fold);
}

int str::last_letter_of_line(int n, bool fold) const
{
    return step_back_over_line_end(bytes(), first_letter_of_line(n + 1, fold), 0);
}

str str::get_line(int n) const
{
    unsigned char const* p = bytes();
    int len = length();
    int s = n <= 0 ? 0 : line_start(p, len, n, false);
    if (s >= len)
        return str();
    int e = s + line_start(p + s, len - s, 1, false);
    e = step_back_over_line_end(p, e, s);
    return view(s, e);
}

str str::get_first_line()
{
    if (empty())
        return str();
    unsigned char const* p = bytes();
    int len = length();
    int second = line_start(p, len, 1, false);
    if (second < len) {
        str line = view(0, step_back_over_line_end(p, second, 0));
        *this = view(second, len);
        return line;
    }
    str line = view(0, step_back_over_line_end(p, len, 0));
    clear();
    return line;
}

str str::get_field(int n, char sep) const
{
    unsigned char const* p = bytes();
    int len = length();
    one_separator s {static_cast<unsigned char>(sep)};
    int i = field_start(p, len, n, s);
    if (i < 0)
        return str();
    int j = i;
    while (j < len && p[j] != s.sep && p[j] != '\r' && p[j] != '\n')
        j++;
    return view(i, j);
}

str str::get_rest(int n, char sep) const
{
    int i = field_start(bytes(), length(), n, one_separator {static_cast<unsigned char>(sep)});
    return i < 0 ? str() : view(i, length());
}

str str::get_field(int n, str const& set) const
{
    unsigned char const* p = bytes();
    int len = length();
    separators s(set);
    int i = field_start(p, len, n, s);
    if (i < 0)
        return str();
    int j = i;
    while (j < len && !s.has(p[j]))
        j++;
    return view(i, j);
}

str str::get_rest(int n, str const& set) const
{
    int i = field_start(bytes(), length(), n, separators(set));
    return i < 0 ? str() : view(i, length());
}
