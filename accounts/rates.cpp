#include "accounts/rates.h"

#include <cstdio>

#include "accounts/domain.h"
#include "db/tables.h"

namespace {

// Fraction digits the arithmetic carries; more than this is no amount.
constexpr int max_fraction = 9;
constexpr long long max_integer = 1000000000000LL; // 10^12

// An amount as integer part and fraction scaled to `digits` digits.
struct amount {
    long long integer = 0;
    long long fraction = 0;
    int digits = 0;
    bool ok = true;
};

long long pow10(int n)
{
    long long r = 1;
    while (n-- > 0)
        r *= 10;
    return r;
}

amount parse(str const& text)
{
    amount a;
    unsigned char const* p = text.buffer();
    int const n = text.length();
    int i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t'))
        i++;
    if (i < n && p[i] == '+')
        i++;
    bool negative = false;
    if (i < n && p[i] == '-')
        negative = true, i++;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; i++) {
        a.integer = a.integer * 10 + (p[i] - '0');
        if (a.integer >= max_integer) {
            a.ok = false;
            return a;
        }
    }
    if (negative)
        a.integer = -a.integer;
    // The fraction runs from the first "." to the next one.
    while (i < n && p[i] != '.')
        i++;
    if (i < n) {
        for (i++; i < n && p[i] != '.'; i++) {
            if (p[i] < '0' || p[i] > '9' || a.digits == max_fraction) {
                a.ok = false;
                return a;
            }
            a.fraction = a.fraction * 10 + (p[i] - '0');
            a.digits++;
        }
    }
    return a;
}

str write(long long integer, long long fraction, int digits)
{
    char text[48];
    int const n = digits == 0 ? std::snprintf(text, sizeof text, "%lld", integer)
                              : std::snprintf(text, sizeof text, "%lld.%0*lld", integer, digits, fraction);
    return str(text, n);
}

} // namespace

bool rate::has_rate(int trunk) { return trunk != 0 && rates.search(rate_trunk, str::sprintf("%d", trunk)) != 0; }

int rate::get_rate(int trunk, str const& number)
{
    str const t = str::sprintf("%d", trunk);
    for (int l = number.length(); l >= 1; l--) {
        int const r = rates.search(rate_prefix, number.substr(0, l), rate_trunk, t);
        if (r != 0)
            return r;
    }
    return rates.search(rate_prefix, str("*"), rate_trunk, t);
}

str rate::float_add(str const& a, str const& b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    amount const x = parse(a), y = parse(b);
    if (!x.ok || !y.ok)
        return str();
    int const d = x.digits > y.digits ? x.digits : y.digits;
    long long const m = pow10(d);
    long long const s = x.fraction * pow10(d - x.digits) + y.fraction * pow10(d - y.digits);
    return write(x.integer + y.integer + s / m, s % m, d);
}

str rate::float_sub(str const& a, str const& b)
{
    if (b.empty())
        return a;
    amount const x = parse(a), y = parse(b);
    if (!x.ok || !y.ok)
        return str();
    int const d = x.digits > y.digits ? x.digits : y.digits;
    long long const m = pow10(d);
    long long const fa = x.fraction * pow10(d - x.digits), fb = y.fraction * pow10(d - y.digits);
    if (fa >= fb)
        return write(x.integer - y.integer, fa - fb, d);
    return write(x.integer - y.integer - 1, fa - fb + m, d);
}

bool rate::float_less(str const& a, str const& b)
{
    str const d = float_sub(a, b);
    return d.empty() || d[0] == '-';
}

bool rate::enough_credit(int account, str const& amount_text)
{
    if (amount_text.empty())
        return true;
    str credit = users.get(account, users_credit);
    if (credit.empty())
        credit = domains.get(get_domain(account), domains_credit);
    str const rest = float_sub(credit.empty() ? str("0") : credit, amount_text);
    return !rest.empty() && rest[0] != '-';
}
