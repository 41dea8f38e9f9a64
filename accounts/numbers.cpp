#include "accounts/numbers.h"

#include "accounts/domain.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/trace.h"

provisioning_dialplans dialplans;

namespace {

bool all_digits(str const& s)
{
    int const n = s.length();
    for (int i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

bool starts_with(str const& s, char const* prefix)
{
    int const n = int(__builtin_strlen(prefix));
    return s.length() >= n && s.substr(0, n) == prefix;
}

bool starts_with(str const& s, str const& prefix)
{
    return s.length() >= prefix.length() && s.substr(0, prefix.length()) == prefix;
}

str without_leading_zero(str const& s) { return s[0] == '0' ? s.substr(1) : s; }

str first_of(str const& a, str const& b)
{
    return a.empty() ? b : a;
}

} // namespace

int country_digits(str const& number)
{
    static char const table[10][11] = {
        "0000000000",
        "1111111111",
        "2333333223",
        "2222232332",
        "2232222222",
        "3222222223",
        "2222222333",
        "1111111111",
        "3222232332",
        "2222223323",
    };
    if (number.length() < 3 || number[0] != '+')
        return 0;
    int const a = number[1] - '0', b = number[2] - '0';
    if (a < 0 || a > 9 || b < 0 || b > 9)
        return 0;
    return table[a][b] - '0';
}

namespace {

// The country's rules for a number of digits; empty when they give none.
str global_by_rules(str const& cc, str const& area, str const& number)
{
    int const n = number.length();
    if (cc == "1") {
        if (starts_with(number, "011") && n >= 7)
            return str("+") + number.substr(3);
        if (n == 11 && number[0] == '1')
            return str("+") + number;
        if (n == 10)
            return str("+1") + number;
        if (n == 7 && starts_with(number, "555"))
            return str("+1") + number;
        if (n == 8 && starts_with(number, "1555"))
            return str("+") + number;
        if (n == 7 && area.length() == 3)
            return str("+1") + area + number;
    } else {
        if (!cc.is_number())
            return str();
        if (starts_with(number, "00"))
            return str("+") + number.substr(2);
        if (number[0] == '0')
            return str("+") + cc + number.substr(1);
        if (area == "-")
            return str("+") + cc + number;
        if (!area.empty())
            return str("+") + cc + without_leading_zero(area) + number;
    }
    return str();
}

} // namespace

str get_global_number(str const& cc, str const& area, str const& number)
{
    if (number.length() < 6 || !all_digits(number) || (cc != "1" && !cc.is_number()))
        return number;
    str const global = global_by_rules(cc, area, number);
    if (!global.empty())
        return global;
    log_msg(log_group::general, 7, str::sprintf("Cannot convert number %s into global format", number));
    return number;
}

str get_global_short_number(str const& cc, str const& area, str const& number)
{
    return number.length() > 0 && all_digits(number) ? global_by_rules(cc, area, number) : str();
}

str get_global_number(int domain, str const& number)
{
    if (number.length() < 6)
        return number;
    return get_global_number(domains.get(domain, domains_country_code),
        without_leading_zero(domains.get(domain, domains_area_code)), number);
}

namespace {

str local_number(int domain, str const& number, bool shorten_own_area)
{
    if (number.length() <= 5 || number[0] != '+')
        return number;
    str const cc = domains.get(domain, domains_country_code);
    if (cc == "1") {
        if (number.length() == 12 && starts_with(number, "+1") && all_digits(number.substr(2)))
            return number.substr(2);
        if (starts_with(number, "+1555"))
            return number.substr(2);
        return str("011") + number.substr(1);
    }
    if (!cc.is_number())
        return number;
    str const digits = number.substr(1);
    if (starts_with(digits, cc)) {
        str const rest = without_leading_zero(digits.substr(cc.length()));
        str const area = without_leading_zero(domains.get(domain, domains_area_code));
        // A number of the own area is dialled without its area code,
        // unless an account of the domain bears that short form: the call
        // would reach the account, so it keeps the national form.
        if (shorten_own_area && !area.empty() && starts_with(rest, area)
            && find_user(domain, rest.substr(area.length()), false) == 0)
            return rest.substr(area.length());
        return str("0") + rest;
    }
    return str("00") + digits;
}

} // namespace

str get_local_number(int domain, str const& number) { return local_number(domain, number, true); }

str get_dialled_form(int domain, str const& number) { return local_number(domain, number, false); }

str get_context_number(int domain, str const& user)
{
    static str const context(";phone-context=");
    int const at = user.find(context);
    if (at <= 0 || domain == 0)
        return str();
    str const number = user.leftstr(at);
    str const name = user.substr(at + context.length());
    if (!all_digits(number) || name.empty() || name.contains_char(';') || find_domain(name) != domain)
        return str();
    return number;
}

str get_display_number(int domain, str const& number)
{
    if (number.length() <= 5 || number[0] != '+')
        return number;
    str const cc = domains.get(domain, domains_country_code);
    bool const nanpa10 = number.length() == 12 && starts_with(number, "+1") && all_digits(number.substr(2));
    if (cc == "1") {
        if (nanpa10)
            return str::sprintf("%s-%s-%s", number.substr(2, 3), number.substr(5, 3), number.substr(8));
        if (starts_with(number, "+1555"))
            return str::sprintf("555-%s", number.substr(5, 4));
        int const d = country_digits(number);
        return str::sprintf("011-%s-%s", number.substr(1, d), number.substr(1 + d));
    }
    if (!cc.is_number())
        return number;
    if (starts_with(number.substr(1), cc))
        return str::sprintf("0%s", number.substr(1 + cc.length()));
    if (nanpa10)
        return str::sprintf("%s-%s-%s-%s", str("+1"), number.substr(2, 3), number.substr(5, 3), number.substr(8));
    int const d = country_digits(number);
    return str::sprintf("%s-%s", number.substr(0, 1 + d), number.substr(1 + d));
}

str get_system_language() { return first_of(ctrl_read_registry(ctrl_settings::language_web), str("en")); }

str get_domain_language(int domain)
{
    return first_of(domains.get(domain, domains_language_web), get_system_language());
}

str get_extension_language(int account)
{
    return first_of(get_extension_parm(account, extensions_language_web), get_domain_language(get_domain(account)));
}

str get_domain_audio(int domain)
{
    return first_of(domains.get(domain, domains_lang_audio),
        first_of(ctrl_read_registry(ctrl_settings::language_audio), str("en")));
}

str get_extension_audio(int account, int domain)
{
    return first_of(get_extension_parm(account, extensions_language_audio), get_domain_audio(domain));
}

str get_language(int account) { return get_domain_audio(get_domain(account)); }

str get_domain_tones(int domain)
{
    return first_of(domains.get(domain, domains_lang_tones),
        first_of(ctrl_read_registry(ctrl_settings::language_tones), str("en")));
}

str get_dialplan(str const& plan, str const& vendor)
{
    auto it = dialplans.plans.find(plan);
    if (it == dialplans.plans.end())
        it = dialplans.plans.find(dialplans.default_plan);
    if (it == dialplans.plans.end())
        return str();
    for (auto const& entry : it->second)
        if (entry.first.icmp(vendor))
            return entry.second;
    log_msg(log_group::tftp, 7, str::sprintf("Could not find a dial plan for vendor %s", vendor));
    return str();
}

// Installed with the library: every program that has the accounts has
// numbers to clean up before any start-up code runs.
static bool const global_number_installed = [] {
    global_number_hook = [](int domain, str const& number) { return get_global_number(domain, number); };
    return true;
}();
