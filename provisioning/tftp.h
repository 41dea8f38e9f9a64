#pragma once
// Phone provisioning: plug-and-play and ring-tone descriptions, dial plans
// and the TFTP server. The TFTP request ports (tftp_read_ports) belong to the
// listen-port code; the running transfers are kept here. Under
// ctrl_run_mutex.

#include <map>

#include "foundation/str.h"
#include "foundation/utils_ip.h"
#include "sipserver/ringtones.h"
#include "runtime/udp.h"

// One running transfer, on a port of its own.
struct tftp_result {
    udp port;
};

// Running transfers by their number; served by the main loop in that order.
extern std::map<int, tftp_result> tftp_write_ports;

// Reads the dial plans that provisioning offers.
void init_dialplans();
// A datagram on the port of a running transfer; may end the transfer and
// remove its entry from tftp_write_ports.
void on_tftp_packet(tftp_result& transfer, str const& data, ip_port const& from);
// A datagram (read or write request) on a TFTP request port.
void on_tftp_packet(udp& port, str const& data, ip_port const& from);
// The plug-and-play description: provisioning/pnp.h.
#include "provisioning/pnp.h"
