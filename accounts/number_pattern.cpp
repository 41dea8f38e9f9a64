#include "accounts/number_pattern.h"

#include <vector>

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
            if (ch >= low && ch <= high)
                return 1;
            i += 2;
        } else if (p[i] == c) {
            return 1;
        }
    }
    return 0;
}

enum class kind : unsigned char { literal, dial, any, set, star, percent, never };

// One element of a pattern; for a set, `a` and `b` are its "[" and "]".
struct element {
    kind k;
    int a = 0, b = 0;
};

std::vector<element> compile(unsigned char const* p, int pl)
{
    std::vector<element> out;
    for (int pi = 0; pi < pl;) {
        switch (p[pi]) {
        case '$': out.push_back({kind::dial}); pi++; break;
        case '%': out.push_back({kind::percent}); pi++; break;
        case '*': out.push_back({kind::star}); pi++; break;
        case '?': out.push_back({kind::any}); pi++; break;
        case '[': {
            int close = pi + 1;
            while (close < pl && p[close] != ']')
                close++;
            if (close >= pl || close == pi + 1) {
                // "[]" or no "]": nothing beyond can match.
                out.push_back({kind::never});
                return out;
            }
            out.push_back({kind::set, pi, close});
            pi = close + 1;
            break;
        }
        case '\\':
            // A "\" at the very end matches the end of the number, which
            // the end of the pattern does anyway.
            if (pi + 1 < pl)
                out.push_back({kind::literal, p[pi + 1]});
            pi += 2;
            break;
        default: out.push_back({kind::literal, p[pi]}); pi++;
        }
    }
    return out;
}

// Adds the elements a run of "*" and "%" may skip over.
void close_over(std::vector<element> const& e, std::vector<unsigned char>& s)
{
    int const m = int(e.size());
    for (int i = 0; i < m; i++)
        if (s[i] && (e[i].k == kind::star || e[i].k == kind::percent))
            s[i + 1] = 1;
}

} // namespace

// The pattern runs as a set of positions over the number, one step per
// character: work is length of number times length of pattern whatever the
// "*" and "%" are, where a backtracking matcher grows exponentially with
// their count. The result is the same: whole number against whole pattern.
bool dialplan_match_tel(str const& number, str const& pattern)
{
    unsigned char const* const p = pattern.buffer();
    unsigned char const* const n = number.buffer();
    int const nl = number.length();
    std::vector<element> const e = compile(p, pattern.length());
    int const m = int(e.size());
    std::vector<unsigned char> cur(m + 1, 0), next(m + 1, 0);
    cur[0] = 1;
    close_over(e, cur);
    for (int ni = 0; ni < nl; ni++) {
        int const c = n[ni];
        bool any = false;
        std::fill(next.begin(), next.end(), 0);
        for (int i = 0; i < m; i++) {
            if (!cur[i])
                continue;
            element const& x = e[i];
            bool step = false;
            switch (x.k) {
            case kind::literal: step = c == x.a; break;
            case kind::dial: step = dial_char(c); break;
            case kind::any: step = true; break;
            case kind::set: step = set_covers(p, x.a, x.b, c) == 1; break;
            case kind::star: next[i] = 1, any = true; break;
            case kind::percent:
                if (dial_char(c))
                    next[i] = 1, any = true;
                break;
            case kind::never: break;
            }
            if (step)
                next[i + 1] = 1, any = true;
        }
        if (!any)
            return false;
        close_over(e, next);
        cur.swap(next);
    }
    return cur[m] != 0;
}
