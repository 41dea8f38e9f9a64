// Dial by name: names become keypad digits, and the extensions of the
// domain whose first or last name begins with the digits typed are found.
#include <climits>
#include <set>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "callcontrol/calls.h"
#include "db/tables.h"
#include "features/attendant.h"
#include "foundation/utils_text.h"

str get_digit_representation(str const& name)
{
    // a..z: the key that carries the letter.
    static char const keys[] = "22233344455566677778889999";
    str out;
    for (int i = 0; i < name.length(); i++) {
        int c = name[i];
        if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        char d = '1';
        if (c >= 'a' && c <= 'z')
            d = keys[c - 'a'];
        else if (c == '0' || (c >= '2' && c <= '9'))
            d = static_cast<char>(c);
        out += str(&d, 1);
    }
    return out;
}

void find_name_matches(int attendant_row, int domain, std::map<int, str>& matches, str const& digits)
{
    std::set<str> const excluded = utils::split_set(attendants.get(attendant_row, attendants_excluded), ' ');
    for (int user :
        users.search_list(users_domain, cobj_decimal(domain), users_type_name, str("extensions"), INT_MAX, 0, false)) {
        int const row = users.get(user, users_type_index).value();
        str const first = get_digit_representation(extensions.get(row, extensions_first_name).tolower());
        str const last = get_digit_representation(extensions.get(row, extensions_last_name).tolower());
        str const* matched = nullptr;
        if (first.leftstr(digits.length()) == digits && first.length() >= digits.length())
            matched = &first;
        else if (last.leftstr(digits.length()) == digits && last.length() >= digits.length())
            matched = &last;
        if (matched == nullptr)
            continue;
        if (!excluded.empty() && excluded.count(get_canonical_user_name(user)) != 0)
            continue;
        matches[user] = *matched;
    }
}

str attendant::process_name_input()
{
    if (letters.length() < attendant_column(attendants_name_min_digits).value())
        return str();
    std::map<int, str> matches;
    find_name_matches(attendant_row, domain, matches, letters);
    if (matches.empty()) {
        target = 0;
        return c_complete;
    }
    if (matches.size() == 1) {
        target = matches.begin()->first;
        return c_complete;
    }
    for (auto const& m : matches)
        if (m.second != matches.begin()->second)
            return str();
    setup_match_list(name_matches, matches);
    return c_select;
}
