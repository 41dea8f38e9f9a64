#pragma once
// The LDAP directory server: simple bind with an extension's web password,
// unbind, and a search by name over the address books and extensions.

#include <map>
#include <set>

#include "foundation/str.h"

class http_request;

// The BER codec of the directory (the certificates and the tunnel have
// their own of these names).
namespace ldap {

// The first BER element of data: true, with it removed from data, when data
// holds a complete one; false and data unchanged otherwise (also for a
// length of more than four bytes, which no message of ours needs).
bool get_tlv(str& data, int& tag, str& value);
// One element with the length in its shortest form.
str add_tlv(int tag, str const& value);

} // namespace ldap

struct result_entry {
    result_entry(bool a, int r) : from_adrbook(a), row(r) { }
    bool from_adrbook;
    int row;
};
using ldap_results = std::map<str, result_entry>;

void ldap_search_add_adrbook(str const& cn, std::set<int> const& rows, ldap_results& results);
void ldap_search_add_extensions(str const& cn, std::set<int> const& rows, ldap_results& results);

// Every complete message in the connection's input.
void process_ldap(http_request& r);
