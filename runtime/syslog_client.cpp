#include "runtime/syslog_client.h"

#include <unistd.h>

#include "foundation/trace.h"
#include "foundation/utils.h"

syslog_client& sl_client = *new syslog_client;

static constexpr int syslog_port = 514;
static constexpr int facility_local0 = 16;
static constexpr int datagram_limit = 1024;

void syslog_client::init_syslog(str const& address)
{
    if (address.empty()) {
        enabled = false;
        log_msg(log_group::app, 7, str("syslog is disabled on the PBX"), str::null);
        return;
    }
    set_host_name();
    str adr = utils::compact_ip(address);
    bool v6 = adr.length() == 16;
    static unsigned char const zeros[16] = {0};
    str const any(zeros, v6 ? 16 : 4);
    // Port 514 takes the privileges of a system service, or another program
    // has it: the datagrams then leave from a port the system picks.
    if (!socket.set_port(syslog_port, any, true))
        socket.set_port(0, any, true);
    socket.set_destination(ip_port(adr, syslog_port));
    if (!socket.open())
        log_msg(log_group::general, 0, str("UDP::set destination: No socket"), str::null);
    log_msg(log_group::app, 1, str::sprintf("syslog messages will be sent to %s", str::arg_str(address)), str::null);
    enabled = true; // also when the bind failed: sending is still attempted
}

void syslog_client::set_host_name()
{
    char name[128];
    if (gethostname(name, sizeof name) != 0) {
        host_name = str("unknown-pbx");
        return;
    }
    name[sizeof name - 1] = 0;
    host_name = str(name);
}

int syslog_client::get_pri_value(int facility, int level)
{
    int severity = level < 5 ? level : level <= 6 ? 5 : level == 7 ? 6 : 7;
    return facility * 8 + severity;
}

void syslog_client::send_syslog(int level, str const& text, str const& attachment, tm* t)
{
    if (!enabled)
        return;
    int pri = get_pri_value(facility_local0, level);
    str priority = pri == 0 ? str("<0>") : str::sprintf("<%03d>", str::arg_int(pri));
    str datagram = str::sprintf("%s%s %s %s %s", str::arg_str(priority), str::arg_str(get_timestamp(t)),
        str::arg_str(host_name), str::arg_str(text), str::arg_str(attachment));
    socket.send_pdu(datagram, datagram.length() > datagram_limit ? datagram_limit : datagram.length(), false);
}

void set_syslog_server_ip(str const& address)
{
    log_mutex.lock();
    sl_client.init_syslog(address);
    log_remote_syslog = [](int level, str const& text, str const& attachment, tm* t) {
        sl_client.send_syslog(level, text, attachment, t);
    };
    log_mutex.unlock();
}

