#pragma once
// The address-book listing of the pages: the rows of `adrbook` whose first
// or last name begins with the keypad digits typed, in name order. The
// template loop calls the builders and prints the map. The caller holds
// ctrl_run_mutex.

#include <map>
#include <set>

#include "foundation/str.h"

struct adrbook_entry {
    str first_name;
    str last_name;
    str name; // first and last name, a blank between when both are there
    str number;
    str display;
};

// Keyed "last first number": byte order gives the listing order.
using adrbook_map = std::map<str, adrbook_entry>;

// The first letters of the name typed on a keypad give match (the empty
// match is met by every name).
bool adrbook_name_matches(str const& name, str const& match);
// The matching rows among rows, in ascending row id, at most count of them.
void add_adrbook_entries(adrbook_map& result, std::set<int> const& rows, str const& match, int count);
// The personal book of the account (its row id in decimal).
void add_personal_adrbook_entries(adrbook_map& result, str const& user, str const& match, int count);
// The shared book of the domain (its row id in decimal).
void add_domain_adrbook_entries(adrbook_map& result, str const& domain, str const& match, int count);
