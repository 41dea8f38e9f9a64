#pragma once
// A small T.38 endpoint over UDPTL (ITU-T T.38 annex with redundancy): it
// signals no-signal, answers a calling tone (CNG) with the called-terminal
// tone (CED), numbers its packets and repeats the three IFP packets before
// each one. One per leg; no lock (the leg's callers hold srv_run_mutex).

#include <cstdint>
#include <map>

#include "foundation/str.h"

class t38 {
public:
    t38() { clear(); }
    void clear();
    // No T.38 session while the identity is empty.
    bool empty() const { return callerid.empty(); }
    void set_callerid(str const& id) { callerid = id; }
    void start_receiving();
    // One tick of the sender (every 20 ms): the packet to send.
    str send();
    // A received UDPTL packet; true when it is valid new fax traffic.
    bool recv(unsigned char const* udptl, int length);
    bool recv(str const& udptl) { return recv(udptl.bytes(), udptl.length()); }
    void calculate_packet(str const& data);
    void send_ind(int indicator);
    void send_no_signal() { send_ind(0); }
    bool recv_ind(int indicator);

    int state = 0;
    int ticks = 0;
    int tx_seq = 0;
    // Highest sequence number received, -1 before the first.
    int rx_seq = -1;
    str callerid;
    std::map<int, str> history;
    str packet;
    int redundancy = 3;
};
