#include "accounts/colines.h"

#include <set>
#include <vector>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"

namespace {

str const c_coline_type("colines");


} // namespace

int coline_account(int line)
{
    if (line == 0)
        return 0;
    return users.search(users_type_name, c_coline_type, users_type_index, decimal(line));
}

void set_co_lines(int trunk, str const& lines, str const& permission)
{
    std::set<str> items = utils::split_set(lines, ' ');
    str const id = decimal(trunk);
    for (int line : colines.search_list(coline_trunk, id, 2147483647, 0, false)) {
        int const account = coline_account(line);
        if (account == 0)
            continue;
        str const name = get_canonical_user_name(account);
        auto match = items.end();
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (it->get_field(0, ':') != name)
                continue;
            users.set(account, users_dialog_subscribe, permission, true, false);
            colines.set(line, coline_type, it->get_field(1, ':'), true, false);
            log_msg(log_group::trunk, 7, str::sprintf("coline %s already existis", name));
            match = it;
            break;
        }
        if (match != items.end()) {
            log_msg(log_group::trunk, 7, str::sprintf("Erasing coline %s from the list", name));
            items.erase(match);
        } else {
            log_msg(log_group::trunk, 7, str::sprintf("Deleting coline %s (user = %d) from the system", name, account));
            delete_user(account);
        }
    }
    int const domain = trunks.get(trunk, trunks_domain).value();
    for (str const& item : items) {
        str const name = item.get_field(0, ':');
        if (name.empty())
            continue;
        log_msg(log_group::trunk, 7, str::sprintf("coline %s is being created, size = %d", name, 1));
        // A fresh set of variables names no account: setup_user with no
        // edited account always creates one, in the trunk's own domain.
        form_vars fresh;
        int const account = domain == 0 ? 0 : setup_user(fresh, false, 0, domain, std::vector<str> {name}, c_coline_type);
        if (account == 0) {
            log_msg(log_group::app, 4, str::sprintf("Could not create CO line %s", name));
            return;
        }
        int const line = colines.add_row(false);
        colines.set(line, coline_trunk, id, false, false);
        colines.set(line, coline_type, item.get_field(1, ':'), true, false);
        users.set(account, users_type_index, decimal(line), false, false);
        users.set(account, users_dialog_subscribe, permission, true, false);
    }
}

void get_co_lines(int trunk, str& lines, str& permission)
{
    lines = str();
    permission = str();
    for (int line : colines.search_list(coline_trunk, decimal(trunk), 2147483647, 0, false)) {
        int const account = coline_account(line);
        if (account == 0)
            continue;
        if (permission.empty())
            permission = users.get(account, users_dialog_subscribe);
        if (!lines.empty())
            lines += " ";
        lines += get_canonical_user_name(account);
        str const type = colines.get(line, coline_type);
        if (!type.empty()) {
            lines += ":";
            lines += type;
        }
    }
}

void clear_co_line_state()
{
    for (int line = colines.first(); line != 0; line = colines.next(line)) {
        if (colines.get(line, coline_leg).empty() && colines.get(line, coline_seized_user).empty()
            && colines.get(line, coline_seized_timestamp).empty())
            continue;
        colines.set(line, coline_leg, str(), false, false);
        colines.set(line, coline_seized_user, str(), false, false);
        colines.set(line, coline_seized_timestamp, str(), true, false);
    }
}
