#include "foundation/syslog_client.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/trace.h"
#include "foundation/utils.h"

char const* const syslog_months[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

syslog_client& sl_client = *new syslog_client;

static constexpr int syslog_port = 514;
static constexpr int facility_local0 = 16;
static constexpr int datagram_limit = 1024;

void syslog_client::init_syslog(str const& address)
{
    if (address.empty()) {
        enabled = false;
        if (log_check_condition(3, 7))
            log_add_message(3, 7, str("syslog is disabled on the PBX"), str::null);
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
    if (!socket.open() && log_check_condition(0, 0))
        log_add_message(0, 0, str("UDP::set destination: No socket"), str::null);
    if (log_check_condition(3, 1))
        log_add_message(3, 1, str::sprintf("syslog messages will be sent to %s", str::arg_str(address)), str::null);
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

str syslog_client::get_timestamp(tm* t)
{
    int month = t->tm_mon >= 0 && t->tm_mon <= 11 ? t->tm_mon : 0;
    return str::sprintf("%S %02d %02d:%02d:%02d", str::arg_cstr(syslog_months[month]), str::arg_int(t->tm_mday),
        str::arg_int(t->tm_hour), str::arg_int(t->tm_min), str::arg_int(t->tm_sec));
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
    log_mutex.unlock();
}

// ---- the local system log --------------------------------------------------

str local_syslog_path("/dev/log");

namespace {
int local_fd = -1;
}

void init_syslog()
{
    if (local_fd < 0)
        local_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void send_syslog(str const& text)
{
    init_syslog();
    if (local_fd < 0)
        return;
    time_t now = time_t(ntp_time());
    tm t;
    localtime_r(&now, &t);
    // daemon.notice, the identity with the process id, then "PBX: " and the text
    constexpr int daemon_notice = 3 * 8 + 5;
    str message = str::sprintf("<%d>%s PBX[%d]: PBX: %s", str::arg_int(daemon_notice),
        str::arg_str(syslog_client::get_timestamp(&t)), str::arg_int(int(getpid())), str::arg_str(text));
    sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    int n = local_syslog_path.length();
    if (n <= 0 || n >= int(sizeof sa.sun_path))
        return;
    memcpy(sa.sun_path, local_syslog_path.bytes(), size_t(n));
    ::sendto(local_fd, message.bytes(), size_t(message.length()), MSG_DONTWAIT | MSG_NOSIGNAL,
        reinterpret_cast<sockaddr*>(&sa), socklen_t(sizeof sa));
}
