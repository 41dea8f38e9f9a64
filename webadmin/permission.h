#pragma once
// Who may do what through the administration pages. Every form action, bulk
// action and list builder decides here, from three things only: the session's
// type, the session's domain and the owner of the row it is about to touch.
// Under ctrl_run_mutex (the tables and the settings are read).

#include "foundation/str.h"

class http_request;
class session;
class table;

enum class web_right {
    system_admin, // type 0
    domain_admin, // type 0, or type 1 with a domain of its own
    trunks,       // type 0; type 1 unless trunk_dom_admin is "false"
    dial_plans,   // type 0; type 1 unless dp_dom_admin is "false"
    accounts,     // type 0; type 1 unless ac_dom_admin is "false"
    logged_in,    // types 0 to 3
};

// The requester of one request, read once from its session.
struct web_actor {
    int type = 4; // 0 system administrator ... 4 not logged in (or no session)
    str domain;   // the session variable "domain" as stored
    int domain_id = 0;
    int account = 0; // types 2 and 3: the session's own account

    static web_actor of(http_request const& r);
    static web_actor of(session const& s);
};

bool has_right(web_actor const& a, web_right right);

// Things of the domain: any existing domain for type 0, the session's own
// domain for the other logged-in types.
bool may_touch_domain(web_actor const& a, int domain);
// A `users` row: any for type 0; for type 1 one of its domain; for types 2
// and 3 only the session's own account.
bool may_touch_account(web_actor const& a, int account);
// A `user_alias` row: the alias and its account both pass the above.
bool may_touch_alias(web_actor const& a, int alias);
// A row of a table whose `column` names its domain (trunks, dial plans,
// button profiles): any existing row for type 0, rows of its domain for
// type 1, none for users and console users. A row without a domain is the
// whole system's and only type 0's.
bool may_touch_domain_row(web_actor const& a, table const& t, str const& column, int row);
// An address book: the domain's shared one (owner 0) for the domain's
// administrators (type 0 with a domain open, type 1); a personal one for an
// account the actor may touch (its own for users and console users).
bool may_touch_adrbook_book(web_actor const& a, int domain, int owner);
// An `adrbook` row: it lies in the session's domain and its book passes the
// test above.
bool may_touch_adrbook_entry(web_actor const& a, int row);
// The answer of a form action about a row it names: unless `allowed` (the
// row exists and passes the tests above) the page says "Refused: nothing was
// changed.", and the action changes nothing. Returns `allowed`.
bool allowed_or_refused(session& s, bool allowed);
// A column of `domains` that the domain form may set: the limits never (their
// own form sets them), "credit" and "name" only for type 0.
bool may_set_domain_column(web_actor const& a, str const& column);
