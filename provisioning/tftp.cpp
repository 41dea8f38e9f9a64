#include "provisioning/tftp.h"

#include <atomic>

#include "foundation/trace.h"

std::map<int, tftp_result> tftp_write_ports;

void on_tftp_packet(tftp_result& transfer, str const& data, ip_port const& from)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "on_tftp_packet: the TFTP server is not built yet");
}

void on_tftp_packet(udp& port, str const& data, ip_port const& from)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "on_tftp_packet: the TFTP server is not built yet");
}

