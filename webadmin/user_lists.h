#pragma once
// The lists of the user and domain pages that read stored rows: address
// books, voicemail messages, the extension call log, the trunk call history,
// the key profiles offered in a form and the service flags of a domain. They
// change nothing, and every stored value lands escaped for where it lands.
// Under ctrl_run_mutex; ext_call_log gives it up for 5 ms before each record
// it examines, so a caller that holds a session must look it up again.

#include <list>
#include <map>

#include "foundation/str.h"

class session;

// The address book as table rows, the limit entries with the smallest
// display numbers among those that pass the search (limit 10 when below 1):
// with shared the domain's entries, else the personal ones of user; a check
// box unless shared and user; the display number linked to edit_page when
// given; a dial link when user is not 0.
str html_adrbook_list(int domain, int user, str const& search, int limit, bool shared, str const& page,
    str const& edit_page);
// True when pattern is empty or occurs in text lowered (A to Z only).
bool check_match(str const& pattern, str const& text);
// The link that starts a click-to-dial call of the account to the number:
// "pac_remote_call.htm?dest=" on the portal, else "remote_call.htm" with the
// account's URI and the number, under click_root (runtime/bindings.h):
// relative to the page when that is "-".
str click2dial_link(int user, str const& number, bool portal);

// The messages of the account's mailbox, one row each, oldest first: the
// user pages' look and the portal's.
str html_mailbox(int user, str const& page);
str pac_html_mailbox(int user, str const& page);
// The account's newest call records, at most cdr_list_size examined: the
// missed calls (all false) or the others.
str ext_call_log(int user, str const& page, bool all);
// The same rows in the portal's look, over the newest pac_call_log_limit
// records: a page of the whole history would keep the connection (and, in
// its pauses, the exchange's lock) for as long as the history is long.
inline constexpr int pac_call_log_limit = 500;
str pac_html_missed(int user, str const& page, bool all);
// How many of the records ext_call_log examines are missed calls.
int ext_missed_count(int user);
// The cell of one party of a call record.
str show_other_party(int user, int domain, str const& party, bool portal);
// The newest trunk call records, of the domain or of the whole system.
str html_call_history(bool in_domain, int domain, int limit);
// The extensions' call records of a domain or of all, one row per call.
str html_extension_history(bool in_domain, int domain, int limit);
// The cdr_list_size setting; 30 when it is not a number.
int cdr_list_limit();

// The select element of the domain's key profiles.
str button_list_profiles(str const& domain, str const& current, str const& name, str const& empty_text,
    str const& unnamed_text);

// One edit line of a key (key_row 0: the blank line for a new key), its
// type chosen among types ("type label" each).
str get_button_line(int key_row, str const& number, str const& type, str const& parameter, str const& label,
    std::list<str> const& types);
// The edit lines of the profile's keys by key number after the blank line;
// brings each key's derived user and line columns up to date.
str html_buttons(str const& profile, std::list<str> const& types);
// The domain's profiles (variables "domain" and "filename") with edit, copy
// and delete links, by name.
str button_list_table(std::map<str, str> const& variables, str const& arg);

// "msgdel": a message of the session's own account deleted, with its
// recording, and the account's message-waiting state updated.
struct form_request;
void action_msgdel(form_request& q, str const& keyword);

// The tags of these lists.
void install_user_lists();
