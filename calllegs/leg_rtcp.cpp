// RTCP of a leg: the compound report every 5 s (sender report, source
// description, extended report), BYE, SRTCP, the peer's reports for the
// round trip and quality, and the voice-quality report of the hang-up.
// Runs on the RTP thread (reports) and the SIP threads (the report text),
// always under srv_run_mutex.

#include <cstring>
#include <ctime>

#include "calllegs/call_port.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_net.h"
#include "foundation/utils_text.h"

namespace {

constexpr int report_interval_ms = 5000;
// Longest compound the leg takes or builds, SRTCP trailer included.
constexpr int max_rtcp = 2048;

void put32(str& out, uint32_t v)
{
    unsigned char const b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    out.append(b, 4);
}

uint32_t rtcp_get32(unsigned char const* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool same4(unsigned char const* p, str const& s) { return s.length() == 4 && std::memcmp(p, s.bytes(), 4) == 0; }

str utc_text(time_t t)
{
    struct tm u {};
    gmtime_r(&t, &u);
    return str::sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", str::arg_int(u.tm_year + 1900), str::arg_int(u.tm_mon + 1),
        str::arg_int(u.tm_mday), str::arg_int(u.tm_hour), str::arg_int(u.tm_min), str::arg_int(u.tm_sec));
}

} // namespace

void call_port::arm_rtcp(int ms)
{
    rtimestamp at = rtimestamp::now_quick();
    at += rtimestamp::ms2ticks(ms);
    rtcp_timer.callback(rtp_thread_queue, at, callback_argument(&call_port::send_rtcp_update, slot));
}

void call_port::send_rtcp_update(int s)
{
    if (s < 0 || s >= call_port_count)
        return;
    call_port& c = call_ports[s];
    if (c.empty())
        return;
    c.send_rtcp_sr();
    if (c.passthrough_active && !c.last_rtp_sent.empty()
        && rtimestamp::now_quick().diff_ms(c.last_rtp_sent) > report_interval_ms) {
        c.send_comfort_noise();
        c.passthrough_active = true;
    }
    c.arm_rtcp(report_interval_ms);
}

str call_port::get_rtcp_packet(str const& packet)
{
    if (packet.empty())
        return str();
    int const n = packet.length();
    str out = packet;
    int const words = (n + 3) / 4 - 1;
    out.set_character(2, uint8_t(words >> 8));
    out.set_character(3, uint8_t(words));
    while (out.length() % 4)
        out += static_cast<unsigned char>(0);
    return out;
}

str call_port::build_rtcp_sr(atimestamp const& wall, rtimestamp const& mono)
{
    str sr;
    bool const block = remote_ssrc.length() == 4;
    unsigned char const head[4] = {uint8_t(block ? 0x81 : 0x80), 200, 0, 0};
    sr.append(head, 4);
    if (ssrc.length() == 4)
        sr += ssrc;
    else
        put32(sr, 0);
    put32(sr, uint32_t(uint64_t(wall.get_time()) + 2208988800ULL));
    put32(sr, uint32_t(uint64_t(wall.get_ms()) * 4294967ULL));
    put32(sr, rtp_timestamp);
    put32(sr, uint32_t(rtp_packets_sent));
    put32(sr, uint32_t(rtp_octets_sent));
    if (block) {
        sr += remote_ssrc;
        int const lost = lost_packets();
        long long const all = (long long)rtp_packets_received + lost;
        long long fraction = all > 0 ? (long long)lost * 256 / all : 0;
        if (fraction > 255)
            fraction = 255;
        unsigned char const l[4] = {uint8_t(fraction), uint8_t(lost >> 16), uint8_t(lost >> 8), uint8_t(lost)};
        sr.append(l, 4);
        put32(sr, uint32_t(highest_seq));
        put32(sr, uint32_t(rtcp_stats.get_interarrival_jitter()));
        if (last_sr_ntp.length() == 4 && !last_sr_time.empty()) {
            sr += last_sr_ntp;
            long long const ms = wall.diff_ms(last_sr_time);
            put32(sr, uint32_t(ms < 0 ? 0 : ms * 65536 / 1000));
        } else {
            put32(sr, 0);
            put32(sr, 0);
        }
    }
    (void)mono;
    return sr;
}

int call_port::lost_packets() const
{
    if (rx_first_ext < 0)
        return 0;
    long long const expected = (long long)rx_seq.cycles + rx_seq.max_seq - rx_first_ext + 1;
    long long lost = expected - rtp_packets_received;
    if (lost < 0)
        lost = 0;
    // The field holds 24 bits.
    return int(lost > 0x7FFFFF ? 0x7FFFFF : lost);
}

void call_port::send_rtcp_sr()
{
    atimestamp const wall = atimestamp::now();
    rtimestamp const mono = rtimestamp::now_quick();
    str const sr = build_rtcp_sr(wall, mono);
    str sdes;
    unsigned char const head[4] = {0x81, 202, 0, 0};
    sdes.append(head, 4);
    if (ssrc.length() == 4)
        sdes += ssrc;
    else
        put32(sdes, 0);
    str const cname = sdes_cname.length() > 255 ? sdes_cname.leftstr(255) : sdes_cname;
    unsigned char const item[2] = {1, uint8_t(cname.length())};
    sdes.append(item, 2);
    sdes += cname;
    sdes += static_cast<unsigned char>(0);
    rtcp_stats.calc_voip_metrics(remote_ssrc, send_codec, ptime);
    rtcp_stats.calc_stat_summary(remote_ssrc);
    str const xr = rtcp_stats.get_packet(remote_ssrc, ssrc, mono);
    str compound = get_rtcp_packet(sr);
    compound += get_rtcp_packet(sdes);
    compound += get_rtcp_packet(xr);
    send_rtcp_packet(compound);
    local_voip_metrics = rtcp_stats.get_voip_metrics();
}

void call_port::send_rtcp_bye(str const& reason)
{
    if (!rtcp_started)
        return;
    rtcp_started = false;
    str bye;
    unsigned char const head[4] = {0x81, 203, 0, 0};
    bye.append(head, 4);
    if (ssrc.length() == 4)
        bye += ssrc;
    else
        put32(bye, 0);
    str const text = reason.length() > 255 ? reason.leftstr(255) : reason;
    unsigned char const n = uint8_t(text.length());
    bye.append(&n, 1);
    bye += text;
    send_rtcp_packet(get_rtcp_packet(bye));
}

void call_port::send_rtcp_packet(str const& packet)
{
    if (packet.length() < 8 || packet.length() > max_rtcp - 32)
        return;
    unsigned char buffer[max_rtcp];
    std::memcpy(buffer, packet.bytes(), size_t(packet.length()));
    int length = packet.length();
    if (srtp_active()) {
        srtp.send_ctx.tag_len = srtp_tag_length;
        // Tagged as the peer tags its own: 80 bits, or 32 from a peer that
        // cuts SRTCP tags to its SRTP suite.
        srtp.send_ctx.rtcp_tag_len = srtp.recv_ctx.rtcp_tag_len;
        length = srtcp_protect(srtp.send_ctx, buffer, length, uint32_t(srtcp_index));
        // Never sent clear: past the 31-bit index (or without a key) the
        // leg stops reporting.
        if (length < 0)
            return;
        srtcp_index++;
    }
    udp& socket = rtcp_dest.adr.length() == 4 ? rtcp_socket : rtcp_socket6;
    if ((rtcp_dest.adr.length() != 4 && rtcp_dest.adr.length() != 16) || !socket.open() || rtcp_dest.port == 0)
        return;
    socket.set_destination(rtcp_dest);
    socket.send_pdu(buffer, length, false);
}

bool call_port::rtcp_sender_allowed(media_address const& from) const
{
    // Only the host of the accepted RTP source (before any RTP, the
    // signalled media host or the signalling peer) may report.
    if (!rtp_source.empty())
        return from.same_host(rtp_source);
    return (valid_destination(sdp_dest) && from.same_host(sdp_dest))
        || (!request_source.adr.empty() && from.same_host(request_source));
}

void call_port::on_rtcp(unsigned char const* data, int length, media_address const& from, rtimestamp const& now)
{
    if (length <= 0 || length > max_rtcp)
        return;
    if (!rtcp_sender_allowed(from))
        return;
    if (!rtcp_source.empty() && !from.same_host(rtcp_source))
        return;
    unsigned char buffer[max_rtcp];
    std::memcpy(buffer, data, size_t(length));
    if (!remote_key.empty()) {
        srtp.recv_ctx.tag_len = srtp_tag_length;
        srtp_result const r = srtcp_unprotect(srtp.recv_ctx, buffer, &length);
        if (r != srtp_ok) {
            if (r == srtp_auth_fail || r == srtp_bad)
                log_msg(log_group::media, 7,
                    str::sprintf("Discard SRTCP packet from %s with wrong MAC", str::arg_str(utils::readable_ip(from.get()))));
            return;
        }
    }
    last_rtp_time = now;
    if (!from.same(rtcp_source))
        rtcp_source = from.get();
    if (symmetric_rtp && !from.same(rtcp_dest))
        rtcp_dest = from.get();
    atimestamp const wall = atimestamp::now();
    // Every length is checked against what remains of the datagram.
    for (int at = 0; length - at > 4;) {
        unsigned char const* p = buffer + at;
        int const n = ((p[2] << 8) | p[3]) * 4 + 4;
        if (n > length - at)
            break;
        at += n;
        if (n < 8)
            continue;
        if (p[1] == 200 && same4(p + 4, remote_ssrc))
            process_rtcp_sr(p, n, wall);
        else if (p[1] == 207 && same4(p + 4, remote_ssrc))
            for (int b = 8; n - b >= 4;) {
                unsigned char const* q = p + b;
                int const bn = ((q[2] << 8) | q[3]) * 4 + 4;
                if (bn > n - b)
                    break;
                b += bn;
                if (q[0] == 4)
                    rtcp_stats.process_rrtr_block(q, bn, now);
                else if (q[0] == 5)
                    rtcp_stats.process_dlrr_block(ssrc, q, bn, wall);
                else if (q[0] == 7)
                    remote_voip_metrics = str(q, bn);
            }
    }
}

void call_port::process_rtcp_sr(unsigned char const* p, int length, atimestamp const& now)
{
    if (length < 28)
        return;
    last_sr_ntp = str(p + 10, 4);
    last_sr_time = now;
    for (int at = 28; at + 24 <= length; at += 24) {
        unsigned char const* b = p + at;
        if (!same4(b, ssrc))
            continue;
        remote_jitter = int(rtcp_get32(b + 12) & 0x7FFFFFFF);
        // LSR 0: the peer has taken no report of ours, so there is no
        // round trip to measure.
        uint32_t const lsr = rtcp_get32(b + 16);
        if (lsr != 0)
            rtcp_stats.report_round_trip_delay(int(ntp_middle(now) - lsr - rtcp_get32(b + 20)));
    }
}

// ---- The voice-quality report ----

str call_port::get_session_control_metrics() const
{
    if (incoming)
        return str();
    std::list<str> items;
    if (!service_access.empty())
        items.push_back(str("SVA=") + service_access);
    if (setup_delay_ms >= 0)
        items.push_back(str::sprintf("SRD=%d", str::arg_int(setup_delay_ms)));
    if (service_failures >= 0)
        items.push_back(str::sprintf("SFC=%d", str::arg_int(service_failures)));
    return utils::create_list(items);
}

str call_port::get_session_control_term() const
{
    std::list<str> items;
    char const* code = "OK";
    if (disconnect_reason == "oneway")
        code = "AM";
    else if (disconnect_reason == "nomedia")
        code = "NM";
    else if (disconnect_reason == "duration")
        code = "CO";
    items.push_back(str("SDC=") + str(code));
    if (bye_delay_ms >= 0)
        items.push_back(str::sprintf("SDD=%d", str::arg_int(bye_delay_ms)));
    if (!end_reason.empty())
        items.push_back(str("SDR=") + end_reason);
    return utils::create_list(items);
}

str call_port::get_vq_report() const
{
    str r("VQSessionReport: CallTerm\r\nLocalMetrics:\r\n");
    if (!connect_time.empty()) {
        time_t const stop = time(nullptr);
        long long const seconds = rtimestamp::now_quick().diff_ticks(connect_time) / 1000000000LL;
        r += str::sprintf("Timestamps:START=%s STOP=%s\r\n", str::arg_str(utc_text(stop - time_t(seconds))),
            str::arg_str(utc_text(stop)));
    }
    r += str::sprintf("CallID:%s\r\n", str::arg_str(call_id));
    r += str::sprintf("FromID:%s\r\n", str::arg_str(to.content()));
    r += str::sprintf("ToID:%s\r\n", str::arg_str(from.content()));
    int const pt = send_codec < 0 ? -1 : payload_map.find_remote(send_codec);
    if (pt >= 0) {
        str name = get_codec_name(send_codec);
        int const slash = name.find(str("/"));
        if (slash >= 0)
            name = name.leftstr(slash);
        r += str::sprintf("SessionDesc:PT=%d PD=%s SR=8000 FD=%d FO=%d FPP=1 PPS=%d PLC=3\r\n", str::arg_int(pt),
            str::arg_str(name), str::arg_int(ptime), str::arg_int(last_payload_len),
            str::arg_int(ptime ? 1000 / ptime : 0));
    }
    str const local = utils::get_ip_adr(rtp_source.adr);
    int const port = rtp_socket.open() ? rtp_socket.get_port() : rtp_socket6.get_port();
    r += str::sprintf("LocalAddr:IP=%s PORT=%d SSRC=0x%s\r\n", str::arg_str(utils::readable_ip(local, false)),
        str::arg_int(port), str::arg_str(utils::bin2hex(ssrc, false)));
    r += str::sprintf("RemoteAddr:IP=%s PORT=%d SSRC=0x%s\r\n",
        str::arg_str(utils::readable_ip(rtp_source.adr, false)), str::arg_int(rtp_source.port),
        str::arg_str(utils::bin2hex(remote_ssrc, false)));
    r += str::sprintf("x-UserAgent:%s\r\n", str::arg_str(user_agent_value()));
    if (!incoming)
        r += str::sprintf("x-SIPmetrics:%s\r\n", str::arg_str(get_session_control_metrics()));
    r += str::sprintf("x-SIPterm:%s\r\n", str::arg_str(get_session_control_term()));
    r += rtcp_xr::get_vq_report(local_voip_metrics, rtcp_stats.get_interarrival_jitter());
    str const remote = rtcp_xr::get_vq_report(remote_voip_metrics, (remote_jitter + 4) / 8);
    if (!remote.empty()) {
        r += str("RemoteMetrics:\r\n");
        r += remote;
        if (!user_agent.empty())
            r += str::sprintf("x-UserAgent:%s\r\n", str::arg_str(user_agent));
    }
    return r;
}
