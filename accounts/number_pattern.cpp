#include "accounts/number_pattern.h"

#include <algorithm>
#include <bitset>
#include <utility>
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
        case '$':
            out.push_back({kind::dial});
            pi++;
            break;
        case '%':
            out.push_back({kind::percent});
            pi++;
            break;
        case '*':
            out.push_back({kind::star});
            pi++;
            break;
        case '?':
            out.push_back({kind::any});
            pi++;
            break;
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
        default:
            out.push_back({kind::literal, p[pi]});
            pi++;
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

bool steps_on(element const& x, unsigned char const* p, int c)
{
    switch (x.k) {
    case kind::literal:
        return c == x.a;
    case kind::dial:
        return dial_char(c);
    case kind::any:
        return true;
    case kind::set:
        return set_covers(p, x.a, x.b, c) == 1;
    default:
        return false;
    }
}

bool stays_on(element const& x, int c) { return x.k == kind::star || (x.k == kind::percent && dial_char(c)); }

// Patterns of up to this many elements run bit-parallel.
constexpr int fast_elements = 255;
using positions = std::bitset<fast_elements + 1>;

// Adds the positions a run of "*" and "%" may skip to.
void close_over(positions& s, positions const& skippable)
{
    for (;;) {
        positions const more = s | ((s & skippable) << 1);
        if (more == s)
            return;
        s = more;
    }
}

bool match_fast(std::vector<element> const& e, unsigned char const* p, unsigned char const* n, int nl)
{
    int const m = int(e.size());
    positions skippable;
    for (int i = 0; i < m; i++)
        if (e[i].k == kind::star || e[i].k == kind::percent)
            skippable.set(i);
    // What each byte does, worked out once for each byte the number holds
    // (slot 0: not yet).
    unsigned short slot[256] = {};
    std::vector<std::pair<positions, positions>> does; // step, stay
    positions cur;
    cur.set(0);
    close_over(cur, skippable);
    for (int ni = 0; ni < nl && cur.any(); ni++) {
        int const c = n[ni];
        if (slot[c] == 0) {
            positions step, stay;
            for (int i = 0; i < m; i++) {
                if (steps_on(e[i], p, c))
                    step.set(i);
                if (stays_on(e[i], c))
                    stay.set(i);
            }
            does.emplace_back(step, stay);
            slot[c] = static_cast<unsigned short>(does.size());
        }
        auto const& [step, stay] = does[slot[c] - 1];
        cur = ((cur & step) << 1) | (cur & stay);
        close_over(cur, skippable);
    }
    return cur.test(m);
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
    if (m <= fast_elements)
        return match_fast(e, p, n, nl);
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
            if (stays_on(e[i], c))
                next[i] = 1, any = true;
            if (steps_on(e[i], p, c))
                next[i + 1] = 1, any = true;
        }
        if (!any)
            return false;
        close_over(e, next);
        cur.swap(next);
    }
    return cur[m] != 0;
}
