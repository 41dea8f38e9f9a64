#include "accounts/permission.h"

#include "accounts/domain.h"
#include "accounts/number_pattern.h"
#include "accounts/registration.h"
#include "db/tables.h"

bool check_permission(int account, str const& list, bool empty_result)
{
    if (list.empty())
        return empty_result;
    if (list == "*")
        return true;
    str const name = get_canonical_user_name(account);
    bool const numeric = name.is_number();
    unsigned char const* p = list.buffer();
    int const n = list.length();
    for (int i = 0; i < n;) {
        while (i < n && p[i] == ' ')
            i++;
        int j = i;
        while (j < n && p[j] != ' ')
            j++;
        if (j == i)
            break;
        str const item = list.substr(i, j - i);
        i = j;
        if (item == "*")
            return true;
        if (numeric) {
            str const low = item.get_field(0, '-');
            str const high = item.get_field(1, '-');
            // A range settles a numeric name either way: later items are
            // not looked at, as the lists have always been read.
            if (low.is_number() && high.is_number()) {
                int const v = name.value();
                return low.value() <= v && v <= high.value();
            }
        }
        if (dialplan_match_tel(name, item))
            return true;
    }
    return false;
}

bool check_permission(int owner, int account, str const& column, bool empty_result)
{
    return check_permission(account, get_extension_parm(owner, column), empty_result);
}

bool is_on_dnd(int called, int caller)
{
    return is_on_dnd_row(called, users.get(called, users_type_index).value(), caller);
}

bool is_on_dnd_row(int called, int called_row, int caller)
{
    if (extensions.get(called_row, extensions_dnd) != "true")
        return false;
    if (caller == 0)
        return true;
    return !check_permission(caller, called, extensions_disturb, false);
}
