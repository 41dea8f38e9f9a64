// The timers of a leg, all on the SIP timer queue: named timers of the
// call-control half, the maximum call duration, and the media timer that
// hangs up a leg whose media stopped (and tells the administrator why).
// Callbacks get the slot number, never the leg: a slot may hold another leg
// by the time one fires.

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/ssoap_vocab.h"
#include "calllegs/call_port.h"
#include "calllegs/leg_soap.h"
#include "foundation/trace.h"
#include "foundation/utils.h"

namespace {

str const c_reason_prefix("Preemption;cause=3;text=\"");
str const c_email_rtp_timeout("email_rtp_timeout");
str const c_email_call_timeout("email_call_timeout");

str preemption(char const* phrase)
{
    str r = c_reason_prefix;
    r += phrase;
    r += '"';
    return r;
}

// address:port, an IPv6 address in brackets.
str address_and_port(ip_port const& a)
{
    return str::sprintf("%s:%d", str::arg_str(utils::readable_ip(a.adr, true)), str::arg_int(a.port));
}

void soap_dialog_response_timeout(int slot, str const& name, str const& argument)
{
    using namespace ssoap;
    str b = c_soap_dialog_timout_report_start;
    bus_add_int(b, c_call_id_start, c_call_id_end, slot);
    bus_add_text(b, c_arg1_start, c_arg1_end, name);
    bus_add_text(b, c_arg2_start, c_arg2_end, argument);
    b += c_soap_dialog_timout_report_end;
    soap_send_request(b);
}

} // namespace

void call_port::add_timeout(int ms, str const& name, str const& argument)
{
    callback_argument const cb(&call_port::on_timeout, str::sprintf("%d", str::arg_int(slot)), name, argument);
    named_timer& t = timers[name];
    t.argument = argument;
    t.timer.callback(sip_thread_queue, rtimestamp::ms2ticks(ms), cb);
}

void call_port::clear_timeout(str const& name) { timers.erase(name); }

void call_port::clear_timeouts()
{
    // The charge timers ("tocrg", "tocrgend") stay: a feature that takes a
    // leg over clears the timers of the one before it, but the call's money
    // runs on for as long as the leg does.
    for (auto it = timers.begin(); it != timers.end();) {
        if (it->first.length() >= 5 && it->first.leftstr(5) == "tocrg")
            ++it;
        else
            it = timers.erase(it);
    }
}

void call_port::on_timeout(str const& slot_text, str const& name, str const& argument)
{
    int const s = slot_text.value();
    if (s < 0 || s >= call_port_count)
        return;
    call_port& c = call_ports[s];
    auto it = c.timers.find(name);
    if (c.empty() || it == c.timers.end())
        return;
    soap_dialog_response_timeout(s, name, argument);
    c.timers.erase(it);
}

void call_port::set_abs_timeout(int seconds, str const& reason)
{
    abs_reason = reason;
    abs_timer.callback(sip_thread_queue, rtimestamp::s2ticks(seconds), callback_argument(&call_port::abs_hangup, slot));
}

void call_port::abs_hangup(int s)
{
    if (s < 0 || s >= call_port_count || call_ports[s].empty()) {
        log_msg(log_group::media, 2, str::sprintf("Maximum call duration: Call %d not found", str::arg_int(s)));
        return;
    }
    call_port& c = call_ports[s];
    log_msg(log_group::media, 5, str::sprintf("%s on %s", str::arg_str(c.abs_reason), str::arg_str(c.call_id)));
    c.bye_reason = preemption("Maximum Call Duration");
    c.send_hangup(hangup_reason_callduration);
}

void call_port::set_rtp_timeout(int seconds)
{
    // A heard hang-up tone has its own 10 ms timer: not to be postponed.
    if (tones.disconnected())
        return;
    rtp_timeout_s = seconds;
    rtp_timer.callback(sip_thread_queue, rtimestamp::s2ticks(seconds), callback_argument(&call_port::rtp_hangup, slot));
}

std::atomic<unsigned> rtp_hangup_no_media {0};
std::atomic<unsigned> rtp_hangup_media_timeout {0};

void call_port::rtp_hangup(int s)
{
    if (s < 0 || s >= call_port_count || call_ports[s].empty()) {
        log_msg(log_group::media, 2, str::sprintf("RTP Timeout: Call %d not found", str::arg_int(s)));
        return;
    }
    call_port& c = call_ports[s];
    rtimestamp const now = rtimestamp::now_quick();
    if (!c.last_rtp_time.empty()) {
        long long const left = c.last_rtp_time.diff_ticks(now) + rtimestamp::s2ticks(c.rtp_timeout_s);
        if (left > 0) {
            c.rtp_timer.callback(sip_thread_queue, left, callback_argument(&call_port::rtp_hangup, s));
            return;
        }
    }
    str reason;
    if (c.tones.disconnected()) {
        c.bye_reason = preemption("Busy Tone");
        reason = hangup_reason_busydetected;
        log_msg(log_group::media, 8,
            str::sprintf("Tone: Hangup tone detected on call from %s to %s",
                str::arg_str(c.from.addr_spec().get_user()), str::arg_str(c.to.addr_spec().get_user())));
    } else if (c.leg_active && !c.connect_time.empty()) {
        str const from_uri = c.from.addr_spec().serialize();
        str const to_uri = c.to.addr_spec().serialize();
        if (c.rtp_packets_sent != 0) {
            rtp_hangup_media_timeout.fetch_add(1, std::memory_order_relaxed);
            c.bye_reason = preemption("No Media");
            reason = hangup_reason_nomedia;
            str const subject("RTP timeout");
            log_msg(log_group::media, 5, subject);
            soap_admin_email(c_email_rtp_timeout, subject,
                str::sprintf("The call between %s and %s has been disconnected because of media timeout (%d "
                             "seconds), %d/%d packets have been received/sent\r\n",
                    str::arg_str(from_uri), str::arg_str(to_uri), str::arg_int(c.rtp_timeout_s),
                    str::arg_int(c.rtp_packets_received), str::arg_int(c.rtp_packets_sent)),
                c.sip_log);
        } else {
            rtp_hangup_no_media.fetch_add(1, std::memory_order_relaxed);
            c.bye_reason = preemption("Media Timeout");
            reason = hangup_reason_oneway;
            str const subject("Unconnected call");
            log_msg(log_group::media, 5, subject);
            soap_admin_email(c_email_call_timeout, subject,
                str::sprintf("The call between %s and %s has been disconnected because media session was not "
                             "established (source=%s).\r\n\r\n",
                    str::arg_str(from_uri), str::arg_str(to_uri), str::arg_str(address_and_port(c.request_source))),
                c.sip_log);
        }
    }
    c.send_hangup(reason);
    c.sending = false;
}
