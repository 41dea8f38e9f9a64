#include "callcontrol/trunk_numbers.h"

#include "db/tables.h"

namespace {

bool begins_with(str const& text, str const& prefix)
{
    return !prefix.empty() && text.length() >= prefix.length() && text.leftstr(prefix.length()) == prefix;
}

// The North American form: "1" numbers without their "1", others
// international with "011"; with keep_one the "1" stays.
str nanpa(str const& n, bool keep_one)
{
    if (!n.empty() && n[0] == '1')
        return keep_one ? n : n.substr(1);
    return str("011") + n;
}

} // namespace

bool only_numbers(str const& text)
{
    unsigned char const* p = text.bytes();
    for (int i = 0, len = text.length(); i < len; i++)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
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
    int const domain = trunks.get(trunk, trunks_domain).value();
    if (glob == "row") {
        str const cc = domains.get(domain, domains_country_code);
        if (begins_with(n, cc)) {
            str const national = n.substr(cc.length());
            str const ac = domains.get(domain, domains_area_code);
            if (begins_with(national, ac))
                return national.substr(ac.length());
            return str("0") + national;
        }
        return str("00") + n;
    }
    if (glob == "row2")
        return str("00") + n;
    if (glob == "plus")
        return number;
    if (glob == "noplus")
        return n;
    str const cc = domains.get(domain, domains_country_code);
    if (cc == "1")
        return nanpa(n, false);
    if (begins_with(n, cc))
        return str("0") + n.substr(cc.length());
    return str("00") + n;
}

str beautify_dialplan_replacement(str const& replacement)
{
    static str const c_default("sip:\\1@\\r;user=phone");
    if (replacement.empty())
        return c_default;
    int const len = replacement.length();
    bool const star = replacement[len - 1] == '*';
    if (replacement[0] == '+') {
        if (star && only_numbers(replacement.substr(1, len - 2)))
            return str::sprintf("sip:\\%s\\1@\\r;user=phone", replacement.leftstr(len - 1));
        if (only_numbers(replacement.substr(1)))
            return str::sprintf("sip:\\%s@\\r;user=phone", replacement);
        return replacement;
    }
    if (star && only_numbers(replacement.leftstr(len - 1)))
        return str::sprintf("sip:%s\\1@\\r;user=phone", replacement.leftstr(len - 1));
    if (only_numbers(replacement))
        return str::sprintf("sip:%s@\\r;user=phone", replacement);
    return replacement;
}
