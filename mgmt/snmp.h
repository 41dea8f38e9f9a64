#pragma once
// The SNMP agent.

#include "foundation/str.h"
#include "foundation/utils_ip.h"
#include "runtime/udp.h"

// Handles one SNMP request datagram and answers on the same port. The ports
// themselves (snmp_ports) belong to the listen-port code.
void on_snmp_pdu(udp& port, str const& data, ip_port const& from);
