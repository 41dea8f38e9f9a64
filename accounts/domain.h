#pragma once
// Domains and the account operations that start-up and the repair passes
// use. Everything here runs under ctrl_run_mutex (or before the threads
// start): it reads and writes the tables.

#include <map>
#include <vector>

#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "foundation/str.h"

class sip_uri;
class from_to_spec;

// The variables of the web session that asks: the result flags go there
// ("dom_exists", "user_created", ...), for the page to show.
using form_vars = std::map<str, str>;

// Creates a domain (edited 0) or updates the edited one: its row, its name
// and one alias row per name (the primary name first, then each
// blank-separated alias). Names are lower-cased. Returns the domain's row id,
// or 0 when a name is not a valid domain name ("dom_name"), already belongs
// to another domain ("dom_exists"), or the edited domain does not exist. The
// domain that the caller's session has open is no argument: creating never
// touches it. A new domain's provisioning password and PIN are random.
int setup_domain(form_vars& vars, int edited, str const& name, str const& aliases);
// Deletes one alias row: the next alias takes the name of a main alias, and
// a domain left without one is deleted.
void delete_domain_alias(int alias);
// The domain and everything of it: accounts with their rows and files, dial
// plans, trunks with their CO lines, registrations, address book, button
// lists. Leaves the domain_alias rows to the caller.
void delete_domain(int domain);
// Creates a domain from a name and aliases and imports a domain export
// archive into it. The archive is checked whole first; a bad archive, or a
// name another domain has, creates nothing. Returns the new domain, or 0.
int import_domain(form_vars& vars, str const& name, str const& aliases, str const& archive);
// The same for an archive staged without ctrl_run_mutex
// (stage_domain_archive): under the lock only rows are made and the staged
// recordings linked into place.
struct staged_domain_archive;
int import_domain(form_vars& vars, str const& name, str const& aliases, staged_domain_archive const& staged);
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
// Creates an account (edited 0) or gives the edited account of the domain
// its names (entered texts, the primary first; numbers are stored in their
// global form). Returns the account, or 0 when refused: a type outside the
// eleven ("invalid_user_type"), the domain's limits reached by a new account
// ("no_more_dom_accounts", "no_more_dom_extensions"), a name that fails
// good_user_name ("invalid_user_name"), a name another account holds
// ("user_exists"; a "+" number counts in every domain, since it routes calls
// of the whole system), or, unless system_admin, a new "+" number for an
// existing account ("user_exists"). Nothing is written before every name
// passed. The caller creates the type row.
int setup_user(form_vars& vars, bool system_admin, int edited, int domain, std::vector<str> const& names,
    str const& type);
// The account with its type row and everything that belongs to it.
void delete_user(int account);
// The alias; another alias of the account takes the place of a main alias,
// and an account left without one is deleted.
void delete_user_alias(int alias);
// The web list's delete of an account line: with the domain's delete_alias
// "true" the main alias takes every alias (and the account) along.
void delete_user_and_aliases(int alias);
// Through one of the account's alias rows.
void enable_user(int alias);
// An extension loses its registrations at once.
void disable_user(int alias);
// Asks an extension's phones to read their configuration again.
void reboot_devices(int alias);
// A cell of the account's `extensions` row; empty when there is none.
str get_extension_parm(int account, str const& column);
// The account's own button profile, else the one its extension names when
// the account may use it (button_list_for_account).
int get_user_profile(int account);
// A key list (`profile`) the account may use: none (empty or "0"), a
// shared list of the account's domain, or the account's own list.
bool button_list_for_account(int account, str const& list);
// The one way to change an extension's setting: stores the (prepared)
// value when it differs and runs what the column implies. `mac` and
// `cell_dis` rebuild the account's `macs` and `cells` rows, `wakeup` its
// wake-up element; "agent_login" only logs the agent in or out. A MAC of
// another domain's phone, or a key list that is not the account's to use,
// is refused and changes nothing.
void set_extension_parm(int account, str const& column, str const& value);
// Empties the extension (files, messages, address book, row, and its
// `macs`, `cells` and wake-up entries); with keep, its credentials, MAC
// addresses and profile are set again.
void reset_extension(int account, bool keep);
// Files to be deleted later by their owner (context), or at the next start.
void wiper_add(str const& context, str const& name);
// Deletes the files recorded under the context and their rows.
void wiper_clear(str const& context);
// Removes the file of every `wipers` row unless its context is "record",
// then every row. Files are removed only below the working directory.
void wiper_clear();

// ---- dial plans and button profiles as text ----
// Longest dial-plan pattern (and replacement) a text may set: the patterns
// become regular expressions evaluated on every outgoing call.
constexpr int max_dial_plan_pattern = 256;
// The entries of the dial plan (row id as text), one line each:
// preference;trunk;cmc;pattern;replacement, by numeric preference, escaped for
// a JavaScript string. Empty unless the plan belongs to the domain or is
// global.
str txt_dial_plan(int domain, str const& dial_plan);
// Replaces the plan's entries by those of a text of that form. A trunk name
// is looked up in the plan's own domain, then among global trunks; a line
// with an unknown trunk, an empty preference or pattern, or a pattern or
// replacement longer than max_dial_plan_pattern is skipped. False, nothing
// changed, when the plan is not the domain's or the text is empty.
bool read_dial_plan(int domain, int dial_plan, str const& text);
// An empty dial plan of the domain; "dom_name" for a bad or empty name,
// "dom_exists" for a name the domain has (with "name" set to it).
int setup_dial_plan(form_vars& vars, int domain, str const& name);
void delete_dial_plan(int dial_plan);
void delete_dial_plan_entry(int entry);
// The keys of the profile (row id as text): number;type;parameter;label by
// numeric key number, escaped for a JavaScript string. Empty unless the
// profile belongs to the domain or to one of its accounts.
str txt_button_profile(int domain, str const& profile);
// Replaces the profile's keys by those of such a text; keys 1 to 138 and
// "dnd" with a type. False, nothing changed, when the profile is not the
// domain's or the text is empty.
bool read_button_profile(int domain, int profile, str const& text);
// Resets every trunk's status and applies the trunks to the SIP-server half.
// The caller holds ctrl_run_mutex.
void init_trunks();
