#pragma once
// The call legs' entries for start-up and the memory report.

// Entries of the Call-ID index of the call legs.
int call_port_map_size();
// Opens the multicast RTP send sockets (one per address of mcast_addresses,
// else one IPv4 and one IPv6 socket on the any address).
void setup_multicast_ports();
