#include "accounts/rates.h"

#include <cstdio>
#include <optional>

#include "accounts/domain.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "foundation/xml_utils.h"

namespace {

str const c_usd("USD");
str const c_lws(" \t\r\n");

// An amount as value / 10^digits.
struct amount {
    long long scaled = 0;
    int digits = 0;
};

constexpr long long pow10(int n)
{
    long long r = 1;
    while (n-- > 0)
        r *= 10;
    return r;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads [blanks] ["+"] ["-"] digits ["." digits ["." anything]] [blanks].
// `whole_sign` says whether the "-" negates the whole amount (as people
// write it) or only the integer part (the stored form, where the fraction
// is never negative). nullopt for anything else or more digits than the
// arithmetic holds exactly.
std::optional<amount> parse(str const& text, bool whole_sign)
{
    unsigned char const* p = text.bytes();
    int const n = text.length();
    int i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t'))
        i++;
    if (!whole_sign && i < n && p[i] == '+')
        i++;
    bool negative = false;
    if (i < n && p[i] == '-') {
        negative = true;
        i++;
    }
    long long ip = 0;
    int idigits = 0;
    while (i < n && is_digit(p[i])) {
        if (++idigits > rate::max_integer_digits)
            return std::nullopt;
        ip = ip * 10 + (p[i++] - '0');
    }
    long long fp = 0;
    int fdigits = 0;
    bool point = false;
    if (i < n && p[i] == '.') {
        point = true;
        i++;
        while (i < n && is_digit(p[i])) {
            if (++fdigits > rate::max_fraction_digits)
                return std::nullopt;
            fp = fp * 10 + (p[i++] - '0');
        }
        // The stored form's reading ends at a second point ("1.2.3" is 1.2);
        // people's amounts have one point at most.
        if (!whole_sign && i < n && p[i] == '.')
            i = n;
    }
    while (i < n && is_blank(p[i]))
        i++;
    if (i != n)
        return std::nullopt;
    if (whole_sign && (idigits == 0 || (point && fdigits == 0)))
        return std::nullopt;
    amount a;
    a.digits = fdigits;
    long long const scale = pow10(fdigits);
    if (whole_sign) {
        a.scaled = ip * scale + fp;
        if (negative)
            a.scaled = -a.scaled;
    } else {
        a.scaled = (negative ? -ip : ip) * scale + fp;
    }
    return a;
}

// Brings a to n fraction digits (n >= a.digits).
long long rescale(amount const& a, int n) { return a.scaled * pow10(n - a.digits); }

// The stored form with n fraction digits: the floor as integer part and a
// fraction of exactly n digits; empty when the integer part is out of range.
str format(long long scaled, int n)
{
    long long const m = pow10(n);
    long long ip = scaled / m;
    long long fp = scaled % m;
    if (fp < 0) {
        fp += m;
        ip -= 1;
    }
    if (ip >= pow10(rate::max_integer_digits) || ip <= -pow10(rate::max_integer_digits))
        return str();
    char buf[48];
    int const len = n == 0 ? std::snprintf(buf, sizeof buf, "%lld", ip)
                           : std::snprintf(buf, sizeof buf, "%lld.%0*lld", ip, n, fp);
    return str(buf, len);
}

str combine(str const& a, str const& b, bool subtract)
{
    auto const x = parse(a.empty() ? str("0") : a, false);
    auto const y = parse(b, false);
    if (!x || !y)
        return str();
    int const n = x->digits > y->digits ? x->digits : y->digits;
    // At most 9 + 9 digits each: the sum stays far inside 63 bits.
    long long const s = subtract ? rescale(*x, n) - rescale(*y, n) : rescale(*x, n) + rescale(*y, n);
    return format(s, n);
}

// The credit cell that pays for the account: its own, or its domain's when
// its own is empty.
void credit_cell(int account, table*& t, int& row, str const*& column)
{
    // No account: no cell, so no credit (row 0 reads empty and is never
    // written).
    if (account == 0 || !users.get(account, users_credit).empty()) {
        t = &users;
        row = account;
        column = &users_credit;
        return;
    }
    t = &domains;
    row = get_domain(account);
    column = &domains_credit;
}

bool whole_number(str const& s) { return s.is_number(); }

bool valid_prefix(str const& p)
{
    if (p == "*")
        return true;
    if (!p.empty() && p[0] == '+')
        return whole_number(p.substr(1));
    return whole_number(p);
}

// A typed amount for a rate: stored form, never negative; empty when refused.
str rate_amount(str const& typed)
{
    str const v = rate::normalize(typed);
    if (v.empty() || v[0] == '-')
        return str();
    return v;
}


} // namespace

str rate::normalize(str const& typed)
{
    auto const a = parse(typed, true);
    if (!a)
        return str();
    return format(a->scaled, a->digits);
}

str rate::float_add(str const& a, str const& b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    return combine(a, b, false);
}

str rate::float_sub(str const& a, str const& b)
{
    if (b.empty())
        return a;
    return combine(a, b, true);
}

bool rate::float_less(str const& a, str const& b)
{
    // A difference the arithmetic refuses counts as less: a credit compared
    // with a price fails closed.
    str const d = float_sub(a, b);
    return d.empty() || d[0] == '-';
}

void rate::load_table(int trunk, str const& text)
{
    str currency;
    bool named = false;
    str rest = text;
    str const id = decimal(trunk);
    while (!rest.empty()) {
        str line = utils::get_csv_line(rest, ',');
        if (!line.empty() && line[0] == '#') {
            str const comment = line.lstrip('#');
            if (comment.get_field(0, ':').strip(c_lws).tolower() == "currency") {
                currency = comment.get_field(1, ':').strip(c_lws);
                named = true;
            }
            continue;
        }
        str const name = utils::get_csv_cell(line, ',');
        str const prefix = utils::get_csv_cell(line, ',').strip(c_lws);
        str const price_text = utils::get_csv_cell(line, ',');
        str const period_text = utils::get_csv_cell(line, ',');
        str const upfront_text = utils::get_csv_cell(line, ',');
        if (!valid_prefix(prefix))
            continue;
        str const price = rate_amount(price_text);
        if (price.empty())
            continue;
        str upfront;
        if (!upfront_text.strip(c_lws).empty()) {
            upfront = rate_amount(upfront_text);
            if (upfront.empty())
                continue;
        }
        // The period becomes milliseconds of a leg timer: a whole number of
        // seconds up to a day, else the default.
        str period = period_text.strip(c_lws);
        if (!period.is_number() || period.value() < 1 || period.value() > 86400 || period.length() > 5)
            period = str();
        int const row = rates.add_row(false);
        if (row == 0)
            return;
        rates.set(row, rate_trunk, id, false, false);
        rates.set(row, rate_name, name, false, false);
        rates.set(row, rate_prefix, prefix, false, false);
        rates.set(row, rate_price, price, false, false);
        rates.set(row, rate_period, period, false, false);
        rates.set(row, rate_upfront, upfront, true, false);
    }
    // The currency is not part of what the SIP-server half gets: written
    // without the trunk's trigger.
    trunks.set(trunk, trunks_currency, named ? currency : c_usd, true, false);
}

void rate::clear_table(int trunk) { rates.delete_row(rate_trunk, decimal(trunk)); }

str rate::get_table(int trunk)
{
    str out;
    str const currency = trunks.get(trunk, trunks_currency);
    if (!currency.empty())
        out = str::sprintf("#Currency: %s\r\n", currency);
    for (int row : rates.search_list(rate_trunk, decimal(trunk), 2147483647, 0, false)) {
        out += utils::get_csv_value(rates.get(row, rate_name), ',');
        out += ",";
        out += utils::get_csv_value(rates.get(row, rate_prefix), ',');
        out += ",";
        out += utils::get_csv_value(rates.get(row, rate_price), ',');
        str const period = rates.get(row, rate_period);
        str const upfront = rates.get(row, rate_upfront);
        if (!period.empty() || !upfront.empty()) {
            out += ",";
            out += utils::get_csv_value(period, ',');
        }
        if (!upfront.empty()) {
            out += ",";
            out += utils::get_csv_value(upfront, ',');
        }
        out += "\r\n";
    }
    return out;
}

bool rate::has_rate(int trunk) { return rates.search(rate_trunk, decimal(trunk)) != 0; }

int rate::get_rate(int trunk, str const& number)
{
    str const id = decimal(trunk);
    for (int l = number.length(); l >= 1; l--) {
        int const row = rates.search(rate_prefix, number.leftstr(l), rate_trunk, id);
        if (row != 0)
            return row;
    }
    return rates.search(rate_prefix, str("*"), rate_trunk, id);
}

str rate::get_initial(int rate_row)
{
    str const price = rates.get(rate_row, rate_price);
    str const upfront = rates.get(rate_row, rate_upfront);
    return upfront.empty() ? price : float_add(price, upfront);
}

bool rate::enough_credit(int account, str const& amount_text)
{
    if (amount_text.empty())
        return true;
    table* t = nullptr;
    int row = 0;
    str const* column = nullptr;
    credit_cell(account, t, row, column);
    str const left = float_sub(t->get(row, *column), amount_text);
    return !left.empty() && left[0] != '-';
}

void rate::charge_extension(int account, str const& amount_text)
{
    table* t = nullptr;
    int row = 0;
    str const* column = nullptr;
    credit_cell(account, t, row, column);
    if (row == 0)
        return;
    str const credit = t->get(row, *column);
    str const left = float_sub(credit, amount_text);
    if (left.empty() && !amount_text.empty()) {
        log_msg(log_group::app, 2, str::sprintf("Charging account %d: the credit %s less %s cannot be held exactly", account,
                         credit, amount_text));
        return;
    }
    t->set(row, *column, left, true, false);
}

long long rate::periods_covered(int account, str const& price)
{
    auto const p = parse(price, false);
    if (!p || p->scaled <= 0)
        return p ? -1 : 0;
    table* t = nullptr;
    int row = 0;
    str const* column = nullptr;
    credit_cell(account, t, row, column);
    str const credit = t->get(row, *column);
    auto const c = parse(credit.empty() ? str("0") : credit, false);
    if (!c)
        return 0;
    int const n = c->digits > p->digits ? c->digits : p->digits;
    long long const cv = rescale(*c, n);
    if (cv < 0)
        return 0;
    return cv / rescale(*p, n);
}

str rate::get_aoc(str const& amount_text, str const& currency)
{
    return str::sprintf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<aoc><aoc-d><charging-info>subtotal</charging-info>"
                        "<recorded-charges><recorded-currency-units><currency-id>%s</currency-id>"
                        "<currency-amount>%s</currency-amount></recorded-currency-units></recorded-charges>"
                        "<billing-id>normal-charging</billing-id></aoc-d></aoc>",
        xml_tree::txt2xml(currency), xml_tree::txt2xml(amount_text));
}
