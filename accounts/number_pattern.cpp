#include "accounts/number_pattern.h"

namespace {

bool dial_char(int c) { return (c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+' || c == '-'; }

// -1: the set makes the match fail; 0: no item covers c; 1: one does.
// `close` is the set's "]".
int set_covers(unsigned char const* p, int open, int close, int c)
{
    signed char const ch = static_cast<signed char>(c);
    for (int i = open + 1; i < close; i++) {
        if (i + 1 < close && p[i + 1] == '-') {
            if (i + 2 >= close)
                return -1; // "-" at the end of the set
            signed char const low = static_cast<signed char>(p[i]);
            signed char const high = static_cast<signed char>(p[i + 2]);
            if (high <= low)
                return -1;
            if (c >= 0 && ch >= low && ch <= high)
                return 1;
            i += 2;
        } else if (c >= 0 && p[i] == c) {
            return 1;
        }
    }
    return 0;
}

bool match(unsigned char const* n, int nl, int ni, unsigned char const* p, int pl, int pi)
{
    for (;;) {
        int const c = ni < nl ? n[ni] : -1; // -1: past the end of the number
        if (pi == pl)
            return c < 0;
        switch (p[pi]) {
        case '$':
            if (c < 0 || !dial_char(c))
                return false;
            ni++, pi++;
            break;
        case '%':
            for (int k = ni;; k++) {
                if (match(n, nl, k, p, pl, pi + 1))
                    return true;
                if (k >= nl || !dial_char(n[k]))
                    return false;
            }
        case '*':
            for (int k = ni; k <= nl; k++)
                if (match(n, nl, k, p, pl, pi + 1))
                    return true;
            return false;
        case '?':
            if (c < 0)
                return false;
            ni++, pi++;
            break;
        case '[': {
            int close = pi + 1;
            while (close < pl && p[close] != ']')
                close++;
            if (close >= pl || close == pi + 1)
                return false;
            if (set_covers(p, pi, close, c) != 1)
                return false;
            ni++, pi = close + 1;
            break;
        }
        case '\\':
            if (pi + 1 == pl)
                return c < 0;
            if (c != p[pi + 1])
                return false;
            ni++, pi += 2;
            break;
        default:
            if (c != p[pi])
                return false;
            ni++, pi++;
        }
    }
}

} // namespace

bool dialplan_match_tel(str const& number, str const& pattern)
{
    return match(number.buffer(), number.length(), 0, pattern.buffer(), pattern.length(), 0);
}
