#pragma once
// Domains and the account operations that start-up and the repair passes
// use. Everything here runs under ctrl_run_mutex (or before the threads
// start): it reads and writes the tables.

#include "foundation/str.h"

class session;

// Creates a domain (session variable "domain" absent or 0) or updates that
// domain: its row, its name and one alias row per name (the primary name
// first, then each blank-separated alias). Names are lower-cased. Returns the
// domain's row id, or 0 when a name is not a valid domain name ("dom_name")
// or already belongs to another domain ("dom_exists"); the outcome goes into
// the session's variables.
int setup_domain(session& s, str const& name, str const& aliases);
// The 44 star-code columns of a domain set to their defaults, the row
// written once.
void set_default_codes(int domain);
// Letters a-z, digits, and "." and "-" between labels; see the .cpp for the
// exact rule. Callers lower-case first.
bool good_domain_name(str const& name);
// The domain an alias row names for the (lower-cased) host; 0 when none.
int find_domain_without_localhost(str const& host);

class domain_index {
public:
    // Rebuilds the sorted account index of every domain.
    static void update_domains();
};

// Re-derives the domain's number columns from its dialling settings; with
// refresh false the domain is not re-indexed and its trunks are not set up.
void country_code_changed(int domain, bool refresh);
// The registration row and its regidx rows.
void delete_a_registration(int registration);
// The account with its type row and everything that belongs to it.
void delete_user(int account);
// The alias; another alias of the account takes the place of a main alias,
// and an account left without one is deleted.
void delete_user_alias(int alias);
// The account's main alias name, "@" and the canonical name of its domain.
str get_canonical_useratdomain(int account);
// The display form of a number for the domain's country.
str get_display_number(int domain, str const& number);
// A cell of the account's `extensions` row; empty when there is none.
str get_extension_parm(int account, str const& column);
// Writes the cell only when the value changes; `mac` and `cell_dis` also
// rebuild the account's rows of the memory-only `macs` and `cells`.
void set_extension_parm(int account, str const& column, str const& value);
// Removes the file of every `wipers` row unless its context is "record",
// then every row.
void wiper_clear();
// Resets every trunk's status and applies the trunks to the SIP-server half.
void init_trunks();
