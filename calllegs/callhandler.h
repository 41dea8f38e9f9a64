#pragma once
// The call legs' entries for start-up and the memory report.

// Entries of the Call-ID index of the call legs.
int call_port_map_size();
// The multicast RTP send sockets: one per address of mcast_addresses, else
// one IPv4 and one IPv6 socket on the any address. Start-up reads the
// addresses; the first paging leg opens the sockets (srv_run_mutex held).
void setup_multicast_ports();
void open_multicast_ports();
// Start-up, after the configuration is read and before any leg exists: the
// codec ids and the codec preference, the bus's leg lookup, and the rebuild
// of the preference when codec_preference is written.
void start_call_legs();
