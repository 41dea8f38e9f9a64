#pragma once
// The SNMP agent: SNMPv1 GetRequest for the counters and gauges of a small
// private MIB under 1.3.6.1.4.1.<snmp_enterprise>.1. No GetNext, no Set, no
// traps. A request that is not a well-formed v1 GetRequest with the set
// community from a trusted source gets no answer.

#include "foundation/str.h"
#include "foundation/utils_ip.h"
#include "runtime/udp.h"

// The private enterprise arc of the objects.
constexpr unsigned int snmp_enterprise = 61847;

// Handles one SNMP request datagram and answers on the same port (caller
// holds ctrl_run_mutex). The ports themselves (snmp_ports) belong to the
// listen-port code.
void on_snmp_pdu(udp& port, str const& data, ip_port const& from);
// The answer to a request from a trusted source: empty when none is due.
str snmp_answer(str const& packet, str const& community);
// Appends the binding of one object identifier element (0x06, length,
// sub-identifiers) to `bindings`: false when it names no object of the agent.
// The arc without an object, or object 0, is taken but answered with nothing.
bool handle_object_identifier(str const& oid_element, str& bindings);
// Appends one INTEGER binding and returns the result.
str add_response(str& bindings, str const& oid_element, int value);
// The INTEGER content bytes: shortest two's complement, most significant first.
str get_integer(int value);
