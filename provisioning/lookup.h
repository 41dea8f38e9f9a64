#pragma once
// The questions both provisioning transports ask about a phone's request:
// which plug-and-play entry serves a file name, which vendor a MAC address
// belongs to, and which accounts a MAC stands for. Free functions, run with
// ctrl_run_mutex held; no state of their own.

#include <vector>

#include "foundation/str.h"

bool is_hexchar(char c);
// "?" matches any byte, "#" one hexadecimal digit, anything else itself
// (case matters); both must end together.
bool tftp_match_filename(str const& name, str const& pattern);
// The entry whose pattern matches first (entries in name order) when it
// allows the protocol ("tftp", "http", "https"), else empty; a matching
// entry sets auth_required to its not being anonymous.
str tftp_find_file(str const& name, str const& protocol, bool& auth_required);
// The vendor of the first six digits of a MAC, upper-cased; empty when none.
str get_vendor_id(str const& mac);
// The User-Agent is one of the description's provisioning phones.
bool matches_ua(str const& user_agent);
// The accounts of a phone; a phone not known yet may take an extension
// waiting for one ("*" for good, "?" while it has no registration).
std::vector<int> get_user_by_mac(str const& mac);
// Only the accounts the MAC is stored for, ordered by user name: no
// extension is bound.
std::vector<int> accounts_of_mac(str const& mac);
// The bytes before the first NUL; empty when there is none.
str get_string(str const& field);
// The MAC of a neighbour's address from the ARP table; empty when there is
// none, or only an incomplete entry (all zeros). Tests point the table at a
// fixture file (utils::set_ip_files_root).
str phone_mac(str const& address);
