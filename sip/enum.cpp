#include "sip/enum.h"
#include "foundation/str_internal.h"

#include <climits>
#include <cstring>

#include "foundation/trace.h"

namespace {

using uc = unsigned char;

// The same reading as str::value, without making a view.
int read_decimal(uc const* p, int n) { return int(str_internal::parse_decimal(p, n, true)); }

// Length of the bracket expression at p[0] == '[' up to its closing ']'; a ']'
// right after "[" or "[^" is a member, not the end. 0: no closing ']'.
int bracket_length(uc const* p, int n)
{
    int i = n > 1 && p[1] == '^' ? 3 : 2;
    for (; i < n; i++)
        if (p[i] == ']')
            return i + 1;
    return 0;
}

// Length of the group at p[0] == '('. Backslashes are not honoured here, so an
// escaped parenthesis still counts; bracket expressions are passed over whole.
int group_length(uc const* p, int n)
{
    int depth = 1;
    int i = 1;
    while (i < n) {
        uc c = p[i];
        if (c == '[') {
            int k = bracket_length(p + i, n - i);
            if (k == 0)
                return 0;
            i += k;
            continue;
        }
        if (c == '(')
            depth++;
        else if (c == ')' && --depth == 0)
            return i + 1;
        i++;
    }
    return 0;
}

int unit_length(uc const* p, int n)
{
    if (n <= 0)
        return 0;
    switch (p[0]) {
    case '[':
        return bracket_length(p, n);
    case '(':
        return group_length(p, n);
    case '\\':
        // A trailing backslash stands alone and matches the zero byte.
        return n >= 2 ? 2 : 1;
    default:
        return 1;
    }
}

int multiplier_length(uc const* p, int n)
{
    if (n <= 0)
        return 0;
    if (p[0] == '?' || p[0] == '*' || p[0] == '+')
        return 1;
    if (p[0] == '{') {
        void const* close = memchr(p + 1, '}', size_t(n - 1));
        if (close)
            return int(static_cast<uc const*>(close) - p) + 1;
    }
    return 0;
}

void times_of(uc const* p, int n, int& minimum, int& maximum)
{
    minimum = maximum = 1;
    if (n <= 0)
        return;
    switch (p[0]) {
    case '?':
        minimum = 0;
        return;
    case '*':
        minimum = 0;
        maximum = INT_MAX;
        return;
    case '+':
        maximum = INT_MAX;
        return;
    case '{':
        break;
    default:
        return;
    }
    uc const* inner = p + 1;
    int len = n >= 2 && p[n - 1] == '}' ? n - 2 : n - 1;
    uc const* comma = static_cast<uc const*>(memchr(inner, ',', size_t(len)));
    if (!comma) {
        minimum = maximum = read_decimal(inner, len);
        return;
    }
    minimum = read_decimal(inner, int(comma - inner));
    int after = len - int(comma - inner) - 1;
    if (after == 0) {
        maximum = INT_MAX;
        return;
    }
    int most = read_decimal(comma + 1, after);
    maximum = most >= 1 ? most : minimum;
}

inline uc fold(uc c, bool flag) { return flag && c >= 'A' && c <= 'Z' ? uc(c + ('a' - 'A')) : c; }

// One member of a set after escapes: the byte and where the next one starts.
// An escape at the very end names the zero byte.
inline int set_char(uc const* s, int n, int j, uc& c)
{
    if (s[j] == '\\') {
        c = j + 1 < n ? s[j + 1] : 0;
        return j + 2;
    }
    c = s[j];
    return j + 1;
}

// p, n: the whole bracket unit, '[' to ']'. Members and range ends compare as
// signed bytes.
bool bracket_accepts(uc byte, uc const* p, int n, bool flag)
{
    uc const* s = p + 1;
    int len = n - 2;
    bool negate = false;
    if (len > 0 && s[0] == '^') {
        negate = true;
        s++;
        len--;
    }
    signed char b = static_cast<signed char>(fold(byte, flag));
    bool found = false;
    int j = 0;
    while (j < len && !found) {
        uc c1, c2, c3;
        int j1 = set_char(s, len, j, c1);
        if (j1 < len) {
            int j2 = set_char(s, len, j1, c2);
            if (c2 == '-' && j2 < len) {
                int j3 = set_char(s, len, j2, c3);
                signed char lo = static_cast<signed char>(fold(c1, flag));
                signed char hi = static_cast<signed char>(fold(c3, flag));
                found = b >= lo && b <= hi;
                j = j3;
                continue;
            }
        }
        found = static_cast<signed char>(fold(c1, flag)) == b;
        j = j1;
    }
    return found != negate;
}

// One evaluation over the marked text: cell 0 is the start, cells 1..n the
// bytes, cell n+1 the end. Results are end cells, -1 for no match; a result
// equal to the start position is an empty match.
struct ere_run {
    uc const* text;
    int n;
    bool flag;
    match_set* groups;
    int depth;
    long steps;
    bool over;

    bool charge(long k)
    {
        steps += k;
        if (steps > ere_max_steps)
            over = true;
        return !over;
    }
    int match16(int pos, uc const* p, int len);
    int match2(int pos, uc const* p, int len);
    int try_unit(int pos, uc const* u, int k);
};

int ere_run::match16(int pos, uc const* p, int len)
{
    // Alternatives are tried in turn; each remainder is looked at afresh, as
    // when the part after a '|' is matched as a pattern of its own. Knowing
    // where the last '|' is keeps this linear in the pattern. The first
    // alternative that takes a cell wins; one that matches only the empty
    // text is the answer when no later one takes more.
    if (!charge(len + 1))
        return -1;
    void const* bar = len > 0 ? memrchr(p, '|', size_t(len)) : nullptr;
    if (!bar)
        return match2(pos, p, len);
    uc const* last_bar = static_cast<uc const*>(bar);
    bool empty_match = false;
    auto last = [&](int r) { return r < 0 && empty_match && !over ? pos : r; };
    for (;;) {
        if (p > last_bar)
            return last(match2(pos, p, len));
        int i = 0;
        for (;;) {
            if (i >= len)
                return last(match2(pos, p, len));
            if (p[i] == '|')
                break;
            int k = unit_length(p + i, len - i);
            if (k == 0 || !charge(k))
                return -1;
            i += k;
            i += multiplier_length(p + i, len - i);
        }
        int r = match2(pos, p, i);
        if (r > pos || over)
            return r;
        empty_match = empty_match || r == pos;
        p += i + 1;
        len -= i + 1;
    }
}

int ere_run::match2(int pos, uc const* p, int len)
{
    if (over || depth >= ere_max_depth) {
        over = true;
        return -1;
    }
    depth++;
    int cur = pos;
    int i = 0;
    while (i < len) {
        int k = unit_length(p + i, len - i);
        if (k == 0 || !charge(k)) {
            cur = -1;
            break;
        }
        uc const* unit = p + i;
        int m = multiplier_length(p + i + k, len - i - k);
        int minimum, maximum;
        times_of(p + i + k, m, minimum, maximum);
        uc const* rest = p + i + k + m;
        int rest_len = len - i - k - m;
        int count = 0;
        while (count < maximum && cur <= n + 1) {
            if (count >= minimum && match16(cur, rest, rest_len) > cur)
                break;
            int q = over ? -1 : try_unit(cur, unit, k);
            if (q < 0)
                break;
            if (q == cur) {
                // A group that took no cell would take none again: it
                // stands for every repetition still owed.
                count = count + 1 > minimum ? count + 1 : minimum;
                break;
            }
            count++;
            cur = q;
        }
        if (over || count < minimum) {
            cur = -1;
            break;
        }
        i += k + m;
    }
    depth--;
    return cur;
}

int ere_run::try_unit(int pos, uc const* u, int k)
{
    if (!charge(1))
        return -1;
    bool is_byte = pos >= 1 && pos <= n;
    switch (u[0]) {
    case '[':
        // Testing a byte against a set walks the set: a long one costs its
        // length every time.
        if (!charge(k))
            return -1;
        return is_byte && bracket_accepts(text[pos - 1], u, k, flag) ? pos + 1 : -1;
    case '(': {
        // A group may match the empty text ("0*" in a dial plan is "0"
        // followed by any digits, none included).
        int number = groups->next++;
        int q = match16(pos, u + 1, k - 2);
        if (q < 0) {
            groups->next = number;
            return -1;
        }
        if (number >= 0 && number <= 9) {
            groups->from[number] = pos;
            groups->to[number] = q;
        }
        return q;
    }
    case '\\': {
        uc c = k >= 2 ? u[1] : 0;
        return is_byte && fold(text[pos - 1], flag) == fold(c, flag) ? pos + 1 : -1;
    }
    default:
        if (is_byte)
            return u[0] == '.' || fold(text[pos - 1], flag) == fold(u[0], flag) ? pos + 1 : -1;
        if (pos == 0)
            return u[0] == '^' ? pos + 1 : -1;
        return pos == n + 1 && u[0] == '$' ? pos + 1 : -1;
    }
}

bool has_text(int n, int from, int to) { return (to < n + 1 ? to : n + 1) > (from > 1 ? from : 1); }

// Leftmost non-empty match; from/to receive its cells. An evaluation that
// ran past its bounds is undecided (logged, with who gave the pattern).
ere_result search(str const& text, uc const* p, int len, bool flag, match_set& groups, str const& source, int& from,
    int& to)
{
    ere_run r {text.bytes(), text.length(), flag, &groups, 0, 0, false};
    for (int start = 0; start <= r.n + 1; start++) {
        groups.next = 1;
        int q = r.match16(start, p, len);
        if (r.over) {
            log_msg(log_group::sip, 2,
                str::sprintf("Regular expression %s exceeds the matcher's limits, taken as no match",
                    str::arg_str(source.length() > 200 ? source.leftstr(200) : source)),
                str::null);
            return ere_result::undecided;
        }
        if (has_text(r.n, start, q)) {
            from = start;
            to = q;
            return ere_result::match;
        }
    }
    return ere_result::no_match;
}

struct piece {
    uc const* p;
    int n;
};

void split_rule(str const& rule, piece& regexp, piece& replacement, piece& flags)
{
    uc const* p = rule.bytes();
    int n = rule.length();
    regexp = replacement = flags = piece {p, 0};
    if (n == 0)
        return;
    uc delimiter = p[0];
    piece* out[3] = {&regexp, &replacement, &flags};
    int k = 0;
    int begin = 1;
    for (int i = 1; i <= n && k < 3; i++) {
        if (i == n || p[i] == delimiter) {
            *out[k++] = piece {p + begin, i - begin};
            begin = i + 1;
        }
    }
}

} // namespace

str match_set::slot(str const& text, int i) const
{
    if (i < 0 || i > 9)
        return str();
    return conv_ascii(text, from[i], to[i]);
}

str conv_ascii(str const& text, int from, int to)
{
    int n = text.length();
    int lo = from > 1 ? from : 1;
    int hi = to < n + 1 ? to : n + 1;
    return hi > lo ? text.view(lo - 1, hi - 1) : str();
}

str get_unit(str const& pattern) { return pattern.view(0, unit_length(pattern.bytes(), pattern.length())); }

str ere_get_multiplier(str const& rest) { return rest.view(0, multiplier_length(rest.bytes(), rest.length())); }

void get_times(str const& multiplier, int& minimum, int& maximum)
{
    times_of(multiplier.bytes(), multiplier.length(), minimum, maximum);
}

bool match_bracket(unsigned char byte, str const& set, bool flag)
{
    return set.length() >= 2 && bracket_accepts(byte, set.bytes(), set.length(), flag);
}

unsigned char case_insensitive(unsigned char byte, bool flag) { return fold(byte, flag); }

void parse_input(str const& rule, str& regexp, str& replacement, str& flags)
{
    piece e, r, f;
    split_rule(rule, e, r, f);
    uc const* base = rule.bytes();
    regexp = rule.view(int(e.p - base), int(e.p - base) + e.n);
    replacement = rule.view(int(r.p - base), int(r.p - base) + r.n);
    flags = rule.view(int(f.p - base), int(f.p - base) + f.n);
}

str ere_match(str const& text, str const& pattern, bool case_insensitive)
{
    match_set groups;
    int from, to;
    if (search(text, pattern.bytes(), pattern.length(), case_insensitive, groups, pattern, from, to)
        != ere_result::match)
        return str();
    return conv_ascii(text, from, to);
}

ere_result ere_test(str const& text, str const& pattern, bool case_insensitive)
{
    match_set groups;
    int from, to;
    return search(text, pattern.bytes(), pattern.length(), case_insensitive, groups, pattern, from, to);
}

str eval_naptr_enum(str const& text, str const& rule, naptr_variables const& variables)
{
    piece regexp, replacement, flags;
    split_rule(rule, regexp, replacement, flags);
    if (replacement.n == 0)
        regexp = piece {rule.bytes(), rule.length()};
    bool flag = flags.n > 0 && memchr(flags.p, 'i', size_t(flags.n));
    match_set groups;
    int from, to;
    if (search(text, regexp.p, regexp.n, flag, groups, rule, from, to) != ere_result::match)
        return str();
    groups.from[0] = from;
    groups.to[0] = to;
    if (replacement.n == 0)
        return conv_ascii(text, from, to);

    // Sized once, then filled: a trailing backslash names nothing and
    // inserts nothing.
    uc const* p = replacement.p;
    int n = replacement.n;
    uc const* t = text.bytes();
    int tn = text.length();
    auto slot_range = [&](int number, int& lo, int& hi) {
        lo = groups.from[number] > 1 ? groups.from[number] - 1 : 0;
        hi = groups.to[number] < tn + 1 ? groups.to[number] - 1 : tn;
        if (hi < lo)
            hi = lo;
    };
    int total = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] != '\\') {
            total++;
            continue;
        }
        if (++i >= n)
            break;
        uc c = p[i];
        if (c >= '1' && c <= '9') {
            int lo, hi;
            slot_range(c - '0', lo, hi);
            total += hi - lo;
        } else {
            auto v = variables.find(c);
            total += v != variables.end() ? v->second.length() : 1;
        }
    }
    str out;
    if (total == 0)
        return out;
    uc* w = out.writable(total);
    for (int i = 0; i < n; i++) {
        if (p[i] != '\\') {
            *w++ = p[i];
            continue;
        }
        if (++i >= n)
            break;
        uc c = p[i];
        if (c >= '1' && c <= '9') {
            int lo, hi;
            slot_range(c - '0', lo, hi);
            memcpy(w, t + lo, size_t(hi - lo));
            w += hi - lo;
        } else {
            auto v = variables.find(c);
            if (v != variables.end()) {
                memcpy(w, v->second.bytes(), size_t(v->second.length()));
                w += v->second.length();
            } else {
                *w++ = c;
            }
        }
    }
    return out;
}

str eval_naptr_enum(str const& text, str const& rule) { return eval_naptr_enum(text, rule, naptr_variables()); }

str convert_tel_to_enum(str const& number, str const& suffix)
{
    uc const* p = number.bytes();
    int n = number.length();
    int digits = 0;
    for (int i = 0; i < n; i++) {
        uc c = p[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            return str();
        if (c >= '0' && c <= '9')
            digits++;
    }
    int total = 2 * digits + suffix.length();
    str out;
    if (total == 0)
        return out;
    uc* w = out.writable(total);
    for (int i = n - 1; i >= 0; i--) {
        if (p[i] >= '0' && p[i] <= '9') {
            *w++ = p[i];
            *w++ = '.';
        }
    }
    memcpy(w, suffix.bytes(), size_t(suffix.length()));
    return out;
}
