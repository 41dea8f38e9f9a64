#include "web/adrbook.h"

#include <climits>

#include "db/tables.h"
#include "web/text_utils.h"

bool adrbook_name_matches(str const& name, str const& match)
{
    return key_representation(name.leftstr(match.length())) == match;
}

void add_adrbook_entries(adrbook_map& result, std::set<int> const& rows, str const& match, int count)
{
    for (int row : rows) {
        if (count <= 0)
            break;
        str const first = adrbook.get(row, adrbook_first_name);
        str const last = adrbook.get(row, adrbook_last_name);
        if (first.empty() && last.empty())
            continue;
        if (!adrbook_name_matches(first, match) && !adrbook_name_matches(last, match))
            continue;
        str const number = adrbook.get(row, adrbook_number);
        if (number.empty())
            continue;
        adrbook_entry entry;
        entry.first_name = first;
        entry.last_name = last;
        entry.name = first;
        if (!first.empty() && !last.empty())
            entry.name += ' ';
        entry.name += last;
        entry.number = number;
        entry.display = adrbook.get(row, adrbook_display_number);
        result[str::sprintf("%s %s %s", str::arg_str(last), str::arg_str(first), str::arg_str(number))] = entry;
        count--;
    }
}

void add_personal_adrbook_entries(adrbook_map& result, str const& user, str const& match, int count)
{
    add_adrbook_entries(result, adrbook.search_list(adrbook_user, user, INT_MAX, 0, false), match, count);
}

void add_domain_adrbook_entries(adrbook_map& result, str const& domain, str const& match, int count)
{
    add_adrbook_entries(
        result, adrbook.search_list(adrbook_domain, domain, adrbook_user, str(), INT_MAX, 0, false), match, count);
}
