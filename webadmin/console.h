#pragma once
// The operator console's data: the watched extensions, their calls and their
// state as XML, the full answer of its first request and the fragments pushed
// to its long poll; and the lists of the calls now up. Every value lands
// escaped for XML (or HTML in the page rows). Under ctrl_run_mutex.

#include <map>

#include "foundation/str.h"

class session;

// Canonical extension name to account id, in name order.
using watched_map = std::map<str, int>;

// Adds the extensions of the domain that the user's list in the extension
// parameter (always "pacusers") selects and that let the user watch them.
void assemble_paclist(int domain, int user, watched_map& watched, str const& parameter);
// The opening part of one extension element; the caller closes it.
str get_extension_info(str const& account, str const& domain, int user, int extension);
// The extension elements of the watched map, inside <extensions> when wrap.
str get_extensions_info(str const& domain, watched_map const& watched, bool wrap);
// The user's own "me" element.
str get_my_info(str const& domain, int user);
// The "forward" element of an extension row, or empty.
str add_forwarding_info(int extension);
// The "acd" element of the queues the account is logged in to, or empty.
str add_agent_info_new(str const& domain, str const& account);
// The portal's "AS" element: the queues the account is logged in to with its
// state in each, or empty.
str add_agent_info(str const& domain, str const& account);
// The agent's state in the queue (its acds row), or empty for a name that is
// no account of the domain.
str agent_state(int acd_row, str const& agent, int domain);
// No park-orbit element is sent: always empty.
str get_parkorbit_info(str const& domain, watched_map const& watched);

// The queues and conference rooms the operator names in "pacusers" (literal
// names of the domain): the console's "queues" and "conferences" elements
// (empty when none), the portal's "pacqueue" and "pacconf" answers, and their
// parts: the waiting callers and the participants of a room's calls.
str get_queues_info(str const& domain, int user);
str get_conferences_info(str const& domain, int user);
str ajax_pac_queue_request(int user, str const& domain);
str ajax_pac_conf_request(int user, str const& domain);
void add_waiting_calls_new(int acd_account, str& out);
void add_waiting_calls(int acd_account, str& out);
str get_participants_new(int domain, int conference_account);
str get_participants(int domain, int conference_account);

// One call element of the console, or empty when neither account is watched.
str get_call_info(int call_object, int leg, int account_a, int account_b, str const& from, str const& to,
    watched_map const& watched);
// The "Calls" element of the domain's calls that touch a watched account.
str get_monitored_calls(str const& domain, watched_map const& watched);
// The portal's "Calls" element of the calls of the named account (To is
// always the other party), or empty. The user is not used.
str add_call_info(str const& domain, str const& account, int user);
// One portal call element each, or empty: a call of an extension (the leg of
// the account), of a hunt group and of a queue.
str get_extension_call_info(str const& type, int call_object, int domain, str const& account, bool display);
str get_hunt_call_info(int call_object, int domain, str const& account, bool display);
str get_acd_call_info(int call_object, int domain, str const& account, bool display);

// The console's full answer; the session's watched set is made anew.
str ajax_send_full_update(int user, str const& domain, session& s);
// The fragments of the push: a leg of the account, a changed parameter of the
// extension (empty for one the console does not show), a park.
str console_call_fragment(int user, int call_object, int leg, bool inbound);
str console_user_fragment(int user, str const& parameter, str const& value);
str console_orbit_fragment(int user);

// The calls now up: of the domain when in_domain, else of every domain.
str xml_call_list(bool in_domain, str const& page, int domain);
str html_call_list(bool in_domain, str const& page, int domain, str const& lang);

// The builders and the "call_list" tag.
void install_console();
