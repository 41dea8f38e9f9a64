#pragma once
// The account forms: editing an account, adding accounts (one, ten, or a
// CSV text), uploading and deleting its prompts, and the CSV import and
// export. Which field of a form may reach which column is decided here, per
// session type, through webadmin/permission.h. Under ctrl_run_mutex.

#include <map>
#include <vector>

#include "foundation/str.h"
#include "webadmin/actions.h"

class session;

// Writes the protected columns itself: true when it dealt with the write
// (stored or refused), false when the caller is to store the value.
bool check_exception(int session_type, str const& table_name, int account, int type_row, str const& column,
    str const& value);

// A value no form, CSV line or SOAP write may store in an account of the
// domain: a key list of another domain (by row id, or by name when by_name),
// a web or SIP password shorter than the minimum. The whole change is then
// refused.
bool account_value_refused(int domain, str const& table_name, str const& column, str const& value, bool by_name);

// May a form of this requester write the column of the account's `users`
// row or of its type row? The account must be one the requester may touch.
bool account_column_allowed(web_actor const& a, str const& table_name, str const& column);

// The form actions ("editaccount", "addacc", "editfiles", "deletewav").
// Under the "medium" password policy and above: the password is one of the
// account's names (its number), the first guess of anyone who knows it.
bool sip_password_too_weak(str const& password, std::vector<str> const& names);
void action_editaccount(form_request& q, str const& keyword);
void action_addacc(form_request& q, str const& keyword);
void action_editfiles(form_request& q, str const& keyword);
void action_deletewav(form_request& q, str const& keyword);
// "welcome": the account's welcome mail again, on request.
void action_welcome(form_request& q, str const& keyword);

// CSV: a header line of column names, then one account per line. Each line
// is taken or refused whole; the outcome counts both and names each line
// with its reason, for the page's answer.
struct csv_outcome {
    int taken = 0;
    int refused = 0;
    // One line per CSV line: its number, a tab, the dictionary item of what
    // became of it, a tab, the names as typed; at most csv_listed_lines.
    str lines;
};
constexpr int csv_listed_lines = 200;
csv_outcome create_accounts_from_csv(str const& text, session& s);
// The changes of accounts named by their aliases: a line naming an account
// not of the domain or not of the line's type is refused.
csv_outcome update_accounts_from_csv(str const& text, session& s);
// The outcome as the page's answer: "Added."/"Saved." when every line was
// taken, a refusal when none was, and the line-by-line list in the session.
void note_csv_outcome(session& s, csv_outcome const& outcome, char const* all_taken);
// One line per account of the domain: name;display;type title;"mac";"epid".
str get_users_csv(int domain, std::map<str, str> const& titles);

// A file name below a folder: no "/", "\\" or "..", not empty.
bool confined_name(str const& name);

// Registers the "list_users" tag and the masked account value tag.
void install_account_forms();
