#pragma once
// How accounts and callers are named, the call-control side of
// registrations and subscriptions, and the feature events phones send.
// Everything here runs under ctrl_run_mutex.

#include <set>

#include "foundation/str.h"
#include "foundation/timestamp.h"

class from_to_spec;

// ---- canonical names and caller identity ----

str get_canonical_domain_name(int domain);
str get_canonical_user_name(int account);
// The URI of the alias row (0: the primary alias).
str get_canonical_uri(int account, int alias);
str get_canonical_display_name(int account);
// The account's name-address; a given text is kept only when the domain
// turned canonical names off ("false").
str get_canonical_name(int account, str const& given);
// The entered texts of every alias, the primary first.
str get_alias_names(int account);
// The name of an address-book row.
str get_display_name(int adrbook_row);
// The first plain number of the account's (else the domain's) ANI list.
str get_ani_name(int account);
// The caller number to present on the trunk (0: none).
str get_trunk_ani(int account, int trunk, bool emergency, str const& proposed);
// Ten random digits no account holds as its EPID.
str generate_epid();
// The account an extension's hot seat names, else the account itself.
int get_hot_seat_account(int account);
// The same for an extension whose row of its type table is at hand.
int hot_seat_of(int extension, int extension_row);
// The extension of the domain whose hot seat names the name; 0 when none.
int find_hot_seat_origin(int domain, str const& name);
// Parts of a received From or To text, as the domain shows them.
str get_spell_name(str const& text, int domain);
str get_phone_number(str const& text, int domain);
str get_display_name(str const& text, int domain, str const& extension);
// A received From or To made canonical for the domain, with the name and
// client matter code of the account's (else the domain's) address book.
str get_canonical_name(str const& text, int domain, int account, str& cmc);
// The same on a parsed From or To, which becomes the canonical one: a caller
// that reads its parts next need not parse the text again.
str get_canonical_name_of(from_to_spec& spec, int domain, int account, str& cmc);

// ---- registrations ----

// The fields of a RegisterRequest.
struct registration_request_input {
    str call_id;
    unsigned int cseq = 0;
    str from, to, transport, expires, contact, event, instance, www, user_agent, supported, proxy_require, body;
};
struct get_register_policy_input {
    str call_id, from, to, transport;
};

// A REGISTER or SUBSCRIBE the SIP side cannot answer alone: decided here,
// answered by one RegisterResponse.
void registration_request(registration_request_input const& request);
// A refresh the SIP side answered itself: the binding's life renewed.
void registration_request_update(str const& call_id, str const& cseq, str const& expires, str const& body);
// The SIP side let the binding lapse.
void registration_expires(str const& call_id);
// The credentials for a challenge: one SetRegisterPolicy.
void get_register_policy(get_register_policy_input const& request);

// Row ids of the account's valid bindings of the event (empty: REGISTER),
// its own and those regidx links to it; expired ones are deleted on the way.
std::set<int> get_registrations(int account, str const& event);
// The list subscription reg also receives the account's events of the
// package (a regidx row).
void add_regindex(int account, int reg, str const& event);
// False, after deleting the row, when its life ended before now.
bool registration_still_valid(int reg, rtimestamp const& now);
void clear_registrations(int account);
// The binding with its regidx rows; the second form every binding whose
// column holds the value.
void delete_a_registration(int registration);
void delete_a_registration(str const& column, str const& value);
// The new SIP password to the SIP side for each valid binding.
void extensions_password_changed(int account);
// The registration report, as the extension's log_register asks.
void log_message(int account, str const& text);
// The comma list holds the token (parameters and blanks ignored, any case).
bool list_contains(str const& list, str const& token);
// The watcher may see the watched account's calls, mailbox and presence.
bool dialog_permission(int watched, int watcher);

// The bounds of a granted expiry, as the last accepted request derived them.
extern int set_min_expires;
extern int set_max_expires;

// Installs the handlers of RegisterRequest, RRU, GetRegisterPolicy and
// RegisterExpires on the bus. At start-up, before the bus runs.
void install_registration_handlers();

// ---- feature events ----

// A SUBSCRIBE body asking to change forwarding, do-not-disturb or the agent
// state of the extension.
void process_as_feature_event(int account, str const& body);
