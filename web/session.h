#pragma once
// Web sessions: ids, creation, expiry and the per-request carry-over. All
// under ctrl_run_mutex.

#include <map>

#include "foundation/str.h"
#include "web/http.h"

extern str const c_reg_link, c_dom_link, c_usr_link, c_console_link, c_pac_link, c_login_htm;

// Sessions whose variable "type" is "pac".
extern int pac_http_sessions;
// How long a session that has not logged in lives, in seconds: the setting
// web_anonymous_timeout, 60 when it is not a positive number.
int anonymous_session_seconds();

// The name of a session in log lines: a short hash, for the id itself is
// a bearer token.
str session_log_name(str const& id);
// A new 20-character session id from the kernel's generator, not in use.
str new_session_id();
// session_timeout in seconds (3600 when below 1).
int session_timeout_seconds();
// Arms the session's expiry for that many seconds.
void arm_session_expiry(session& s, str const& id, int seconds);
// The expiry callback.
void remove_session(str const& id);
void increment_http_sessions(str const& type);
void decrement_http_sessions(str const& type);
void copy_variable_to_session(std::map<str, str>& args, std::map<str, str>& vars, str const& name);
// A fresh anonymous session (type 4, the system language, 60 s) of a
// visitor from the address (4 or 16 bytes); its id. The visitors' sessions
// are bounded per source (web_anonymous_per_source: beyond it the source's
// oldest gives way) and overall (web_anonymous_sessions: beyond it the
// oldest of the source holding the most gives way).
str create_anonymous_session(str const& system_language, str const& address);
// The visitors' sessions held now.
int visitor_sessions();
// The logged-in sessions one account may hold (web_sessions_per_account,
// 32) and one source address (web_sessions_per_address, 1000; an IPv6 /64
// counts as one).
int login_sessions_per_account();
int login_sessions_per_address();
// Makes room for a login of the account ("administrator", or the account's
// row id) from the address (4 or 16 bytes): where either holds its bound,
// a session never used since its login gives way, else the least recently
// used (at an address, one of the account holding the most there).
void make_room_for_login(str const& account, str const& address);
// Books a session that has just logged in under its account and address.
void book_login(str const& id, str const& account, str const& address);
// Takes a session out of that book (it ended or logged out).
void forget_login(str const& id);
// A request came with the session: it gives way to a login after those
// used less recently.
void note_session_use(str const& id);
// The logged-in sessions of the account held now.
int login_sessions_of(str const& account);
// Logs the session out: type 4, its variables and arguments gone except
// those named in keep, "lang" the system language again, and removed after
// the seconds.
void log_session_out(
    str const& id, session& s, std::initializer_list<char const*> keep, str const& system_language, int seconds);
// Gives the session a new id (a login must not keep an id that was
// handed out before it): the entry moves, its expiry follows. Returns the
// new id and points link at the moved entry.
str renew_session_id(std::map<str, session>::iterator& link);
void dump_session_vars(session const& s);
void call_save();
