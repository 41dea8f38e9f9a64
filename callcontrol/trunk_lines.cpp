#include "callcontrol/trunk_lines.h"

#include "accounts/registration.h"
#include "db/tables.h"

namespace {

bool begins_with(str const& text, str const& prefix)
{
    return !prefix.empty() && text.length() >= prefix.length() && text.substr(0, prefix.length()) == prefix;
}

str nanpa(str const& n, bool keep_one)
{
    if (n.length() > 0 && n[0] == '1')
        return keep_one ? n : n.substr(1);
    return str("011") + n;
}

} // namespace

bool trunk_has_coline_available(int trunk, int line)
{
    return colines.has_row(line) && colines.get(line, coline_trunk).value() == trunk &&
        colines.get(line, coline_leg).empty();
}

str coline_name(int line)
{
    int const account = coline_account(line);
    return account ? get_canonical_user_name(account) : str();
}

str get_trunk_representation(int trunk, str const& number)
{
    if (number.empty() || number[0] != '+')
        return number;
    str const n = number.substr(1);
    str const glob = trunks.get(trunk, trunks_glob);
    if (glob == "nanpa")
        return nanpa(n, false);
    if (glob == "nanpa2")
        return nanpa(n, true);
    if (glob == "row2")
        return str("00") + n;
    if (glob == "plus")
        return number;
    if (glob == "noplus")
        return n;
    int const domain = trunks.get(trunk, trunks_domain).value();
    str const cc = domains.get(domain, domains_country_code);
    if (glob == "row") {
        if (begins_with(n, cc)) {
            str const rest = n.substr(cc.length());
            str const area = domains.get(domain, domains_area_code);
            if (begins_with(rest, area))
                return rest.substr(area.length());
            return str("0") + rest;
        }
        return str("00") + n;
    }
    if (cc == "1")
        return nanpa(n, false);
    if (begins_with(n, cc))
        return str("0") + n.substr(cc.length());
    return str("00") + n;
}

bool only_numbers(str const& text)
{
    for (int i = 0; i < text.length(); i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

str beautify_dialplan_replacement(str const& r)
{
    static str const default_replacement("sip:\\1@\\r;user=phone");
    int const n = r.length();
    if (n == 0)
        return default_replacement;
    bool const star = r[n - 1] == '*';
    if (r[0] == '+') {
        if (star && only_numbers(r.substr(1, n - 2)))
            return str::sprintf("sip:\\%s\\1@\\r;user=phone", r.leftstr(n - 1));
        if (only_numbers(r.substr(1)))
            return str::sprintf("sip:\\%s@\\r;user=phone", r);
        return r;
    }
    if (star && only_numbers(r.leftstr(n - 1)))
        return str::sprintf("sip:%s\\1@\\r;user=phone", r.leftstr(n - 1));
    if (only_numbers(r))
        return str::sprintf("sip:%s@\\r;user=phone", r);
    return r;
}
