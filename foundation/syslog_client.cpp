#include "foundation/syslog_client.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"

char const* const syslog_months[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

str syslog_timestamp(tm* t)
{
    int month = t->tm_mon >= 0 && t->tm_mon <= 11 ? t->tm_mon : 0;
    return str::sprintf("%S %02d %02d:%02d:%02d", str::arg_cstr(syslog_months[month]), str::arg_int(t->tm_mday),
        str::arg_int(t->tm_hour), str::arg_int(t->tm_min), str::arg_int(t->tm_sec));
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
        str::arg_str(syslog_timestamp(&t)), str::arg_int(int(getpid())), str::arg_str(text));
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
