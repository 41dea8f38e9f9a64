#pragma once
// Login and authentication of web requests: the administrator password and
// its first-start file, the login cookie, and the ways in (login form,
// cookie restoration, pac console, HTTP Basic). Under ctrl_run_mutex.

#include <map>
#include <vector>

#include "foundation/gstrings.h"
#include "foundation/str.h"
#include "web/http.h"

extern str const initial_password_file;
extern str const cookie_secret_file;

// Start-up: draws the administrator password when pw_pass is empty (and
// writes it to initial_password_file), removes that file once a password
// of the administrator's own is set, and loads (or draws) the cookie key.
void init_web_login();
// An empty administrator password is replaced by a drawn one, written to
// "initial_admin_password.txt"; that file goes once the stored password is
// another. At start and after a restore replaced the settings.
void check_admin_password_file();
// True when the password is the administrator's; a stored value in the old
// form is rewritten in the new one. Gives ctrl_run_mutex up while the hash
// is computed: a caller looks its session up again afterwards.
bool check_admin_password(str const& password);
// Sets the administrator password (stored hashed); the first-start file is
// then obsolete and removed.
void set_admin_password(str const& password);
// The check value of a login cookie: keyed with the installation's secret,
// over the stored credential too, so that a changed password voids it.
str login_cookie_mac(str const& id, str const& login, str const& type_word, str const& expiry, str const& credential);
// At logout: a login cookie the request carries is revoked for the rest of
// its life (a restart keeps the revocation), and the page answered gives
// the browser the bare session id in its place.
void end_remembered_login(http_request& r, str const& header);
// The file of revoked login cookies: one id and its expiry a line.
extern str const revoked_logins_file;
// The type word of a session type ("" for 4 and beyond).
str session_type_word(int type);

struct route_request {
    str const& request;
    str const& header;
    str const& method;
    str path; // the request path, may be changed by a login
    std::map<str, str>& arguments;
    std::map<str, str> const& query_arguments; // those of the query alone
    // Credentials may come in the query: the connection is TLS or the peer
    // is trusted.
    bool query_credentials;
};

// The system language ("en" when none is set).
str web_system_language();
// A failed credential of the account named `user`, by whatever way in:
// counted toward the address black list at once, and the answers of the
// connection are held for web_failure_pause ms (no thread sleeps).
// `protocol` names the way in for the log ("http", "ldap").
void failed_credential(http_request& r, str const& user, char const* protocol = "http");
// A place among the credential checks of the request's source. Checks of
// one source that run at once (the administrator's hash gives
// ctrl_run_mutex up) together take no more places than the failures the
// source has left before it is black-listed, so that its failures count
// before any further attempt of it is checked: attempts sent together are
// checked at most blacklist_attempts times, the rest refused unchecked.
// Held from before the check until its result is counted. Under
// ctrl_run_mutex.
class credential_check_place {
public:
    explicit credential_check_place(http_request const& r);
    ~credential_check_place();
    credential_check_place(credential_check_place const&) = delete;
    credential_check_place& operator=(credential_check_place const&) = delete;
    // False: refused, the source has no failure left to spend.
    bool taken() const { return held; }

private:
    str source;
    bool held = false;
};
// The answer to an attempt refused without a check (403); the connection
// closes after it.
void refuse_credential_check(http_request& r);
// The fewest characters a new web or SIP password may have: one under the
// password_policy "weak" ("none", "off"), six under any other.
int password_min_length();
// The rule of a password form in words, from the dictionary items of the
// page: "A password has at least 6 characters." and, with `not_login`, that
// it is not the login name. Escaped for the page.
str password_rule_words(str const& page, str const& language, int min_length, bool not_login);
// A credential of the account named `user` proved: its failures from the
// address are forgotten.
void proved_credential(http_request& r, str const& user, char const* protocol = "http");
// The peer address (4 or 16 bytes) equals a line of pw_trusted.
bool peer_is_trusted(str const& adr);
// A file of "tftp/" by its real path: empty when it is missing, no plain
// file, or a link leads out of the folder.
str tftp_file(str const& name);
// Whose a raw file of "tftp/" is, by the phone its name names: a run of
// twelve or more hexadecimal digits holding a MAC of the table macs, or a
// MAC written with separators (six pairs joined by "-" or ":", three quads
// joined by "."), in any case.
struct raw_file_owner {
    // The domain of that phone; 0 when the name names no phone (a file of
    // the system that every phone may read); -1 when it names a MAC that no
    // domain, or more than one, holds (the system administrator's alone).
    int domain = 0;
    std::vector<int> phone_accounts; // the accounts of the phone named
    std::vector<str> macs;           // the MACs the name may name: 12 digits, upper case
};
raw_file_owner raw_file_owner_of(str const& name);
// Read over HTTP by the phone's accounts, the domain's administrators (or
// its provisioning password: user 0) and, for a file naming no phone, by
// any account that authenticated; user and domain as get_authentication
// set them.
bool raw_file_readable(raw_file_owner const& owner, int user, int domain);
// Written over HTTP by an administrator account of the file's domain.
bool raw_file_writable(raw_file_owner const& owner, int user, int domain);

// The special downloads of a session's request (web/downloads.cpp): true
// when one was sent.
bool route_downloads(http_request& r, route_request& q);

// The session paths of the router: restoration, pac login, Basic, the new
// anonymous session, the login form and the pages of a logged-in session.
// True when the request has been answered (or ended).
bool route_session_paths(http_request& r, route_request& q);
