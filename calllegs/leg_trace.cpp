// A leg's own trace of its SIP messages, attached to the e-mails about
// broken calls. Bounded: a call that goes on for days must not grow it.

#include <cstring>
#include <ctime>

#include "calllegs/call_port.h"
#include "db/config.h"
#include "db/timezones.h"
#include "sip/sip_trace.h"
#include "foundation/trace.h"

namespace {

constexpr int sip_log_limit = 65535;
str const c_cut_marker("[...]\r\n");

str two(int v) { return str::sprintf("%02d", str::arg_int(v)); }

} // namespace

void call_port::add_log(str const& raw, str const& direction, str const& address)
{
    if (ctrl_read_registry(ctrl_settings::sip_log_collection) != "false") {
        if (sip_log.length() <= sip_log_limit && !raw.empty()) {
            str const text = redact_packet(raw);
            int offset = 0, year = 0, weekday = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
            time_t const now = atimestamp::now().get_time();
            timezone_entry::get_localtime3(unsigned(now), ctrl_read_registry(ctrl_settings::timezone), offset, year,
                weekday, month, day, hour, minute, second);
            if (year == 0) {
                // The zones are not read yet: the time in GMT.
                tm t;
                gmtime_r(&now, &t);
                year = t.tm_year + 1900;
                month = t.tm_mon + 1;
                day = t.tm_mday;
                hour = t.tm_hour;
                minute = t.tm_min;
                second = t.tm_sec;
            }
            sip_log += str::sprintf("%d/%d/%d %s:%s:%s %s: %s (%d bytes)\r\n", str::arg_int(year),
                str::arg_int(month), str::arg_int(day), str::arg_str(two(hour)), str::arg_str(two(minute)),
                str::arg_str(two(second)), str::arg_str(direction), str::arg_str(address),
                str::arg_int(text.length()));
            sip_log += text;
        } else if (sip_log.length() < c_cut_marker.length()
            || !sip_log.substr(sip_log.length() - c_cut_marker.length()).cmp(c_cut_marker))
            sip_log += c_cut_marker;
    }
    trace_dialog_packet(redact_packet(raw), direction, address);
}

void install_leg_trace()
{
    call_port_add_log = [](int port, str const& packet, str const& direction, str const& address) {
        if (port < 0 || port >= call_port_count || call_ports[port].empty())
            return false;
        call_ports[port].add_log(packet, direction, address);
        return true;
    };
}
