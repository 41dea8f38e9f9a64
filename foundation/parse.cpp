#include "foundation/parse.h"
#include "foundation/str_internal.h"

#include <strings.h>

// Constant-initialised, so it is usable from any static constructor.
constinit charset const token("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-.!%*_+`'~");

namespace {

using str_internal::is_lws;
inline void trim(unsigned char const* p, int& a, int& b) { str_internal::trim_lws(p, a, b); }

inline str view_or_null(str const& s, int a, int b) { return a < b ? s.view(a, b) : str(); }

// The content of the quoted string at [a, b) of s. The common case, without
// escaped quotes, is a view and copies nothing.
str unquote_range(str const& s, int a, int b)
{
    unsigned char const* p = s.bytes();
    int const from = a + 1;
    int end = b;
    int escapes = 0;
    for (int i = from; i < b; ++i) {
        if (p[i] == '\\' && i + 1 < b && p[i + 1] == '"') {
            ++escapes;
            ++i;
        } else if (p[i] == '"') {
            end = i;
            break;
        }
    }
    if (from >= end)
        return str();
    if (escapes == 0)
        return s.view(from, end);
    str r;
    unsigned char* w = r.writable(end - from - escapes);
    for (int i = from; i < end; ++i) {
        if (p[i] == '\\' && i + 1 < end && p[i + 1] == '"')
            ++i;
        *w++ = p[i];
    }
    return r;
}

inline bool needs_quoted_string_escape(unsigned char c) { return c < 0x20 || c >= 0x7F || c == '\\' || c == '"'; }

} // namespace

bool is_token(str const& s)
{
    unsigned char const* p = s.bytes();
    int const n = s.length();
    for (int i = 0; i < n; ++i)
        if (!token.contains(static_cast<char>(p[i])))
            return false;
    return true;
}

str quote(str const& s)
{
    unsigned char const* p = s.bytes();
    int const n = s.length();
    int extra = 0;
    for (int i = 0; i < n; ++i)
        extra += p[i] == '"' || p[i] == '\\';
    str r;
    unsigned char* w = r.writable(n + extra + 2);
    *w++ = '"';
    for (int i = 0; i < n; ++i) {
        if (p[i] == '"' || p[i] == '\\')
            *w++ = '\\';
        *w++ = p[i];
    }
    *w = '"';
    return r;
}

str quoted_string(str const& s)
{
    unsigned char const* p = s.bytes();
    int const n = s.length();
    int extra = 0;
    for (int i = 0; i < n; ++i)
        extra += needs_quoted_string_escape(p[i]);
    str r;
    unsigned char* w = r.writable(n + extra + 2);
    *w++ = '"';
    for (int i = 0; i < n; ++i) {
        if (needs_quoted_string_escape(p[i]))
            *w++ = '\\';
        *w++ = p[i];
    }
    *w = '"';
    return r;
}

str unquote(str const& s) { return unquote_range(s, 0, s.length()); }

str get_list_element(str const& list, int n, char sep)
{
    unsigned char const* p = list.bytes();
    int const len = list.length();
    state s = quote_plain;
    int count = 0;
    int begin = 0;
    // The end of the list counts as one more separator.
    for (int i = 0; i <= len; ++i) {
        char const c = i < len ? static_cast<char>(p[i]) : sep;
        quote_state_machine(s, c);
        if (s != quote_plain || c != sep)
            continue;
        if (count == n) {
            int a = begin, b = i;
            trim(p, a, b);
            return view_or_null(list, a, b);
        }
        ++count;
        begin = i + 1;
    }
    return str();
}

str get_list_element(str const& list, str const& name, char sep)
{
    unsigned char const* p = list.bytes();
    int const len = list.length();
    unsigned char const* wanted = name.bytes();
    int const wanted_len = name.length();
    state s = quote_plain;
    // The current name is kept across an element without "=": it has been
    // compared already, so such an element never matches a non-empty name.
    int name_a = 0, name_b = 0;
    int name_start = 0;
    int value_start = 0;
    for (int i = 0; i <= len; ++i) {
        char const c = i < len ? static_cast<char>(p[i]) : sep;
        quote_state_machine(s, c);
        if (s != quote_plain)
            continue;
        if (c == '=') {
            // The last "=" of an element divides name from value.
            name_a = name_start;
            name_b = i;
            trim(p, name_a, name_b);
            value_start = i + 1;
        }
        if (c == sep) {
            int const name_len = name_b - name_a;
            if (name_len == wanted_len &&
                strncasecmp(reinterpret_cast<char const*>(p + name_a), reinterpret_cast<char const*>(wanted),
                    static_cast<size_t>(name_len)) == 0) {
                int a = value_start, b = i;
                trim(p, a, b);
                if (a < b && p[a] == '"')
                    return unquote_range(list, a, b);
                return view_or_null(list, a, b);
            }
            name_start = i + 1;
        }
    }
    return str();
}

str media_type_of(str const& content_type)
{
    int end = 0;
    while (end < content_type.length() && content_type[end] != ';')
        end++;
    return content_type.leftstr(end).strip(str::lws).tolower();
}
