#pragma once
// Domains and the account operations that start-up and the repair passes
// use. Everything here runs under ctrl_run_mutex (or before the threads
// start): it reads and writes the tables.

#include <map>
#include <vector>

#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "foundation/str.h"

class session;
class sip_uri;
class from_to_spec;

// Creates a domain (session variable "domain" absent or 0) or updates that
// domain: its row, its name and one alias row per name (the primary name
// first, then each blank-separated alias). Names are lower-cased. Returns the
// domain's row id, or 0 when a name is not a valid domain name ("dom_name")
// or already belongs to another domain ("dom_exists"); the outcome goes into
// the session's variables.
int setup_domain(session& s, str const& name, str const& aliases);

// "recordings/name<account>.wav": the account's recorded name.
str account_name_file(int account);
// "recordings/personal<account>-<greeting>.wav": a personal greeting of the
// account.
str account_greeting_file(int account, str const& greeting);
// The 44 star-code columns of a domain set to their defaults, the row
// written once.
void set_default_codes(int domain);
// Letters a-z, digits, and "." and "-" between labels; see the .cpp for the
// exact rule. Callers lower-case first.
bool good_domain_name(str const& name);
// The domain an alias row names for the (lower-cased) host; 0 when none.
int find_domain_without_localhost(str const& host);

// The alias rows of one domain, one per distinct name, in byte order of the
// name (the higher row id wins among equal names): the paged account lists
// and the account counts. Rebuilt, never patched.
class domain_index {
public:
    void update(int domain);
    int account(int position) const { return aliases[position]; }
    int size() const { return int(aliases.size()); }

    // Rebuilds one domain's index, creating its entry.
    static void update_domain(int domain);
    // Rebuilds the index of every domain.
    static void update_domains();
    static void delete_domain(int domain);

    // The position of the first name not below the given one (byte order);
    // size() when there is none. Names as they were at the last rebuild.
    int lower_bound(str const& name) const;

private:
    std::vector<int> aliases;
    std::vector<str> names; // beside aliases, so a lookup reads no row
};
extern std::map<int, domain_index> domain_indexes;

// ---- lookups: host to domain, name or number to account ----
// Every find function skips a disabled account; names match exactly, letter
// case significant; hosts are lower-cased.

// The domain of the host; a host no alias names goes to the domain with the
// alias "localhost", if any. 0 for an empty host.
int find_domain(str const& host);
// The account's domain; an empty users.domain is taken from the primary
// alias and stored back.
int get_domain(int account);
// The host part of user@host; without one, the one alias name of the system
// when every alias row has the same name.
str get_domain_name(str const& text);
// "<sip:number@domain>".
str domain_number(int domain, str const& number);
// The account of the name in the domain; with fallback, a name the domain
// does not hold is looked up in every domain.
int find_user(int domain, str const& name, bool fallback);
// The account of a user@host text.
int find_user(str const& text, bool fallback);
int find_system_user(str const& name);
int find_tel_user(str const& name);
int find_system_account(int domain, str const& name, bool any_domain);
// The account id as text when the name in the domain (id as text) is an
// extension; the disabled flag is not looked at.
str get_extension_user_id(str const& domain, str const& name);
// The account and domain a URI (or a From/To text) names; false without an
// account. The user part is read as the domain dials it.
bool get_user_domain(sip_uri const& uri, int& account, int& domain);
bool get_user_domain(str const& text, int& account, int& domain);
bool is_anonymous(from_to_spec const& from);

// ---- account properties ----
bool valid_type(str const& type);
bool is_extension(int account);
bool is_hunt(int account);
bool is_acd(int account);
bool is_hoot(int account);
bool is_orbit(int account);
bool is_callingcard(int account);
bool is_ivrnode(int account);
bool is_user_disabled(int account);
int count_user_calls(int account);
int count_active_user_calls(int account);
// Valid registrations of the domain's extensions.
int get_reg_count(int domain);
// Index positions of the domain passing the filter ("all", a type, or
// "r_extensions", "a_extensions", "u_extensions").
int get_num_accounts(int domain, str const& ignored, str const& filter);

// The primary alias name, "@" and the canonical name of the alias's domain.
str get_canonical_useratdomain(int account);

// ---- text helpers ----
bool good_user_name(str const& name);
bool valid_name_char(int c);
str append_extension(str const& name, str const& extension);
// "90", "2 m", "1w": seconds.
int get_seconds(str const& text);
// Four lower-case hexadecimal digits of (random & mask) | bits.
str randhex(int mask, int bits);
// "urn:uuid:" and a random version-4 UUID.
str get_uuid();

// Re-derives the domain's number columns from its dialling settings; with
// refresh false the domain is not re-indexed and its trunks are not set up.
void country_code_changed(int domain, bool refresh);
// The account with its type row and everything that belongs to it.
void delete_user(int account);
// The alias; another alias of the account takes the place of a main alias,
// and an account left without one is deleted.
void delete_user_alias(int alias);
// A cell of the account's `extensions` row; empty when there is none.
str get_extension_parm(int account, str const& column);
// The one way to change an extension's setting: stores the (prepared)
// value when it differs and runs what the column implies. `mac` and
// `cell_dis` rebuild the account's `macs` and `cells` rows, `wakeup` its
// wake-up element; "agent_login" only logs the agent in or out.
void set_extension_parm(int account, str const& column, str const& value);
// Empties the extension (files, messages, address book, row, and its
// `macs`, `cells` and wake-up entries); with keep, its credentials, MAC
// addresses and profile are set again.
void reset_extension(int account, bool keep);
// Removes the file of every `wipers` row unless its context is "record",
// then every row.
void wiper_clear();
// Resets every trunk's status and applies the trunks to the SIP-server half.
void init_trunks();
