#pragma once
// What the call-control benchmarks share: the tables of a fresh working
// directory in single-thread mode with the bus handlers installed, and
// accounts and bindings written straight into their rows.
#include "accounts/domain.h"
#include "accounts/registration.h"
#include "callcontrol/dialog_reports.h"
#include "db/config.h"
#include "db/tables.h"
#include "runtime/process.h"

namespace bench_calls {

inline str num(int n) { return str::sprintf("%d", n); }

// Call before anything reads a table; the scratch directory is the
// caller's.
inline void init_call_tables()
{
    single_thread_mode = true;
    config_file = str("pbx.xml");
    init_config();
    init_tables();
    domain_indexes.clear();
    install_registration_handlers();
    install_dialog_question_handlers();
    install_dialog_report_handlers();
}

// An account of the type with one alias; the domain index is the caller's
// to rebuild.
inline int make_account(int d, char const* type, str const& name)
{
    int const user = users.add_row(false);
    int const row = get_table(str(type)).add_row(true);
    int const alias = user_alias.add_row(false);
    user_alias.set(alias, user_alias_user, num(user), false, false);
    user_alias.set(alias, user_alias_domain, num(d), false, false);
    user_alias.set(alias, user_alias_display_name, name, false, false);
    user_alias.set(alias, user_alias_name, name, true, false);
    users.set(user, users_type_name, str(type), false, false);
    users.set(user, users_type_index, num(row), false, false);
    users.set(user, users_domain, num(d), false, false);
    users.set(user, users_alias, num(alias), true, false);
    return user;
}

inline void bind_contact(int user, str const& contact, str const& call_id)
{
    int const r = registrations.add_row(false);
    registrations.set(r, registrations_tuser, num(user), false, false);
    registrations.set(r, registrations_fuser, num(user), false, false);
    registrations.set(r, registrations_contact, contact, false, false);
    registrations.set(r, registrations_callid, call_id, true, false);
}

} // namespace bench_calls
