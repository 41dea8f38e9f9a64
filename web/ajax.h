#pragma once
// "ajax.htm?action=NAME": the console, portal and administration pages'
// live data. The builders that read data above the web server are
// installed at start-up (web administration); until then each answers
// with what is written beside it.

#include <map>

#include "foundation/str.h"

class http_request;
class session;

struct ajax_builder_hooks {
    // May the session act on the domain / the account? Default: only a
    // session of that very domain (account: its own account).
    bool (*may_touch_domain)(session const& s, int domain) = nullptr;
    bool (*may_touch_account)(session const& s, int account) = nullptr;
    // The enabled account of the name in the domain, 0 for none.
    int (*find_user)(int domain, str const& name) = nullptr;
    // The other builders take the AJAX arguments and the session and give
    // the XML text; a console's request may fill the session's console
    // state. Default: "<result/>".
    str (*build)(str const& action, std::map<str, str> const& args, session& s) = nullptr;
    // The console's collected changes as its answer; sets console_poll.
    str (*send_partial_update)(int account, str const& domain, session& s) = nullptr;
    // "waccalls" with token "start": the session's watched accounts made
    // anew and the full answer. Default: "<resultSet/>" with nothing watched.
    str (*wac_full_update)(int account, str const& domain, session& s) = nullptr;
    // "paccalls": the portal's wait for a change of the accounts it shows,
    // then its whole state. Gives ctrl_run_mutex up while it waits; the
    // session may be gone afterwards. Default: the console's partial update.
    str (*pac_calls)(int account, int domain, str const& session_id) = nullptr;
    // May the session see the calls of its domain (the domain
    // administrator's right)? Default: the system administrator and domain
    // administrators.
    bool (*may_list_calls)(session const& s) = nullptr;
    // The calls now up as "<Calls>" ... "</Calls>": of the domain when
    // in_domain, else of all domains. Default: none.
    str (*xml_call_list)(bool in_domain, int domain) = nullptr;
};

extern ajax_builder_hooks ajax_builders;

// The collected changes of the session (default builder: the three texts
// inside <update>, empty when nothing changed), console_poll now.
str ajax_send_partial_update(int account, str const& domain, session& s);
// The AJAX arguments of a request line's URL.
std::map<str, str> ajax_arguments(str const& request_line);
// One request of a session: the action's answer (or none).
void handle_ajax(http_request& r, str const& request, str const& session_id);
