#pragma once
// Dial plans and outside numbers: pattern conversion, walking a plan for a
// dialled number, placing the result (a trunk leg, a loopback leg, an
// extension or the general router), and the caller identity a trunk sees.
// Everything reads the tables afresh, keeps nothing between calls and runs
// under ctrl_run_mutex. A dialled number is only ever matched: it never
// becomes part of a path or a command.

#include "accounts/number_pattern.h" // dialplan_match_tel
#include "foundation/str.h"
#include "sip/enum.h"

class sip_uri;
class from_to_spec;

// c_pattern_tel: a "t:" pattern matches the user part of a URI of the domain.
extern str const c_pattern_tel;
bool dialplan_match(sip_uri const& uri, str const& pattern, int domain);

// A dial-plan pattern ("*", "+49*", "9xxx|1234", "[2-9]xx", ...) as the
// regular expression matched against "user@host"; anything else (a regular
// expression already) unchanged.
str beautify_dialplan_pattern(str const& pattern);

// A dialled text as a SIP URI: a text with "@" and a host is parsed (scheme
// "sip" when it has none), anything else becomes "sip:text@" the domain's
// canonical name.
sip_uri convert_to_uri(str const& text, int domain);

// One entry of a plan on "user@host", with the arguments set as for its
// kind: the rewritten text, "-" when a blocking entry matches, empty when
// it does not match.
str dialplan_entry_result(int entry, str const& subject, naptr_variables const& args);

// The replacement's arguments: \r the trunk's registrar (else its outbound
// proxy), \a the account's calling number on the trunk, \x \y \z its three
// parameters. \c (the CO-line name) is the caller's to add.
void set_args(naptr_variables& args, int trunk, int user);

// Walks the dial plan of `user` (the domain's for an account without one;
// for a call without an account from a trusted interoffice trunk, that
// trunk's domain plan) against the URI. Entries at or below
// start_preference are skipped. See dialplan.cpp for what each kind of
// entry yields. An emergency call passes blocking entries and takes a trunk
// whose CO line is taken. An outside number (`outside`) passes the entries
// that lead to accounts: it is somebody's through a trunk. A number the
// exchange showed a phone of `user` for a trunk's caller (in the domain's
// context, or a global one the domain has no rule to dial; `callback_trunk`
// is the trunk that call came in on) that no trunk entry's pattern takes
// goes out as it is through that trunk's entry of the plan: its patterns
// were written for what users dial, and a blocking entry that matches
// still blocks it. A plan without an entry for that trunk keeps it in.
void find_extension_dialplan_entry(int user, sip_uri const& uri, int co_line, int& trunk, str& destination,
    int& preference, int start_preference, bool& loopback, str& co_line_name, int leg, bool emergency = false,
    bool outside = false, int callback_trunk = 0);

// The `cmc` of the first entry of the user's plan that matches the number:
// "c" asks for a client matter code, "p" for the PIN.
str get_call_flag(int user, str const& number, int co_line);

// Notes that a phone of `account` rang for a caller of `trunk`, shown as
// `shown` (a From) in the domain: a call back of that number by the
// account may go out through that trunk whatever the plan's patterns
// (`find_extension_dialplan_entry`'s `callback_trunk`), as a number a user
// dials in the same form may not. Only a call that reached a phone counts:
// what a trunk's caller says without ringing anybody opens nothing.
void remember_trunk_caller(int domain, int account, str const& shown, int trunk);

// Result codes of try_external_number.
enum external_result : int {
    external_placed = 0,
    external_no_route = 1,
    external_no_rate = 2,
    external_no_credit = 3,
    external_busy = 4,
    external_routed = 5,
};

// The smallest preference: a first attempt walks the whole plan.
constexpr int dialplan_first_preference = -2147483647 - 1;

// Places `number` for the call object on behalf of `user` (whose plan,
// credit and identity count). An emergency number (the call's priority, or
// the number) is neither rated, charged nor held back by a block, a busy CO
// line or a plan without a route: it takes the best trunk there is; `leg` is the caller's leg. On code 0 with a new
// trunk or loopback leg, leg_out names it. confirm_key goes to the leg's
// `symbol`. A failed trunk leg resumes with start_preference = its `prio`.
int try_external_number(
    int& leg_out, int cobj, int leg, int user, str const& number, str const& confirm_key, int start_preference);
// Is placing `number` for the call object an emergency call (its priority,
// or the number in its global form)?
bool is_emergency_placement(int cobj, str const& number);

// The From, To, identity, request URI and outbound proxy of a trunk call
// before the caller-identity rewrite.
void make_trunk_call(int trunk, int user, from_to_spec const& from, from_to_spec const& to, str& from_out, str& to_out,
    str& identity_out, str& request_uri_out, str& proxy_out);

// The caller withholds the identity ("CLIP" of StartDialog).
bool withhold_caller_id(int cobj, int user, str const& global_number);

// One name-address of a trunk call (From, To or identity) as the provider
// wants it: a telephone number in the trunk's format; `is_to` for the To.
str substitute_ani_name(int domain, int trunk, bool emergency, str const& name_address, bool is_to);
