#include "mgmt/snmp.h"

#include <atomic>

#include "foundation/trace.h"

void on_snmp_pdu(udp& port, str const& data, ip_port const& from)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "on_snmp_pdu: the SNMP agent is not built yet");
}
