// The offer/answer engine of a leg: the SDP it sends (audio line, SDES
// crypto, packet time, RTCP XR, direction), the remote SDP it takes in
// (address, ports, payload types, key, hold), the streams it does not handle
// itself forwarded to the bridged legs through transparent ports, and the
// re-offer call control asks for. srv_run_mutex held throughout.

#include "bus/envelope.h"
#include "bus/dispatch.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "calllegs/call_port.h"
#include "calllegs/media.h"
#include "db/config.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils.h"

namespace {

// Longest packet time taken from a peer; anything above is refused like a
// time that is no multiple of 10.
constexpr int max_ptime = 200;
constexpr int sdp_bind_tries = 10;

str const c_crypto_name("crypto");
str const c_suite_32("AES_CM_128_HMAC_SHA1_32");
str const c_suite_80("AES_CM_128_HMAC_SHA1_80");
str const c_rtcp_name("rtcp");
str const c_rtcp_xr_name("rtcp-xr");
str const c_ptime_name("ptime");
str const c_adrs_placeholder("{x-pre-adrs}");
str const c_in("IN");
str const c_ip4("IP4");
str const c_ip6("IP6");

// A peer's decimal number from 0 to max, blanks around it allowed; -1 for
// anything else. Never read modulo 2^32.
int bounded_number(str const& text, int max)
{
    str const t = text.strip(str::lws);
    int const n = t.length();
    if (n == 0 || n > 10)
        return -1;
    long long v = 0;
    for (int i = 0; i < n; i++) {
        int const c = t[i];
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v > max ? -1 : int(v);
}


str crypto_line(int tag, str const& suite, str const& key)
{
    return str::sprintf("a=crypto:%d %s inline:%s", str::arg_int(tag), str::arg_str(suite),
        str::arg_str(utils::encode64(key, 18)));
}

// The key of one crypto attribute value ("1 AES_CM_128_HMAC_SHA1_80
// inline:KEY|2^20|1:32"): the text of the third field between its first and
// second colon, up to the first "|", decoded.
str crypto_key(str const& value)
{
    str const params = value.get_field(2, ' ');
    int const colon = params.find(str(":"));
    if (colon < 0)
        return str();
    str inline_text = params.substr(colon + 1);
    int const next = inline_text.find(str(":"));
    if (next >= 0)
        inline_text = inline_text.leftstr(next);
    int const bar = inline_text.find(str("|"));
    if (bar >= 0)
        inline_text = inline_text.leftstr(bar);
    return utils::decode64(inline_text);
}

// Opens a transparent port's socket on a random even RTP port, in the
// family of the address it is for, with the leg's TOS.
void open_transparent(call_port& leg, call_port::transparent_port& port, bool ipv6)
{
    if (port.socket.open())
        return;
    str const& binding = ipv6 ? rtp_binding6 : rtp_binding4;
    for (int i = 0; i < sdp_bind_tries; i++)
        if (port.socket.set_port(call_port::get_random_rtp_port(), binding, false))
            break;
    if (!port.socket.open())
        return;
    port.socket.set_tos(leg.tos);
    leg.media_changed();
}

bool is_ipv6_leg(call_port const& leg) { return !leg.rtp_socket.open() && leg.rtp_socket6.open(); }

int own_rtp_port(call_port const& leg)
{
    return leg.rtp_socket.open() ? leg.rtp_socket.get_port() : leg.rtp_socket6.get_port();
}

// An SDP with streams this leg does not handle goes on to the relay slots
// unchanged, but for the ports and addresses, which become this system's.
bool forward_sdp(call_port& c, sdp const& s)
{
    c.other_sdp = s;
    c.attachment_state = c.attachment_state == 2 ? 3 : 2;
    str const session_address = utils::compact_ip(s.connection_address);
    for (m_line& m : c.other_sdp.media) {
        int const port = bounded_number(m.port, 65535);
        if (port <= 0)
            continue;
        // The writer leaves the direction member out: a forwarded hold
        // must still reach the far end.
        if (!m.direction.empty()) {
            m.attributes.push_back(m.direction);
            m.direction.clear();
        }
        int const index = get_port_index(m);
        if (index == 0) {
            // The audio goes through the relay slot's own RTP socket: the
            // port the remote named here means nothing at this address.
            if (m.media == m_line::m_audio) {
                call_port& p = call_ports[*c.rtp_dests.begin()];
                int const own = own_rtp_port(p);
                if (own > 0)
                    m.port = str::sprintf("%d", str::arg_int(own));
            }
            continue;
        }
        ip_port destination(session_address, port);
        call_port::fetch_ip_adr(destination, m.attributes);
        if (!valid_destination(destination))
            continue;
        call_port::transparent_port& own = c.transparent_ports[index];
        own.signalled = destination;
        own.set_dest(destination, false);
        open_transparent(c, own, destination.adr.length() == 16);
        for (int d : c.rtp_dests) {
            call_port& p = call_ports[d];
            if (p.empty())
                continue;
            call_port::transparent_port& theirs = p.transparent_ports[index];
            open_transparent(p, theirs, is_ipv6_leg(p));
            m.port = str::sprintf("%d", str::arg_int(theirs.socket.get_port()));
        }
    }
    patch_c_lines(c.other_sdp, c_adrs_placeholder);
    for (int d : c.rtp_dests) {
        call_port& p = call_ports[d];
        if (p.empty())
            continue;
        p.attachment_state = c.attachment_state;
        p.send_update();
    }
    return true;
}

// The offer holds an audio line this leg would answer itself but not one of
// its codecs: it is refused before anything changes.
// The leg takes the SDP as its own audio session: every stream audio, or
// with the search_audio setting, any one of them.
bool handled_as_audio(sdp const& s)
{
    bool any_audio = false, all_audio = true;
    for (m_line const& m : s.media) {
        if (m.media == m_line::m_audio)
            any_audio = true;
        else
            all_audio = false;
    }
    return ctrl_read_registry(ctrl_settings::search_audio) == "true" ? any_audio : all_audio;
}

bool offer_without_common_codec(call_port const& c, sdp const& s)
{
    if (c.oa_state == 3)
        return false;
    if ((!handled_as_audio(s) || c.attachment_state == 2) && !c.rtp_dests.empty())
        return false;
    for (m_line const& m : s.media) {
        if (!m_line::is_rtp(m.protocol))
            continue;
        if (m.media != m_line::m_audio || bounded_number(m.port, 65535) <= 0)
            return false;
        codec_map offered;
        read_payload_types(m, offered);
        for (int id : c.codecs)
            if (id != codec_dtmf && id != codec_cn && offered.find_remote(id) != -1)
                return false;
        return true;
    }
    return false;
}

// A usable key of a crypto attribute value: one of the suites with a tag
// and a whole 30-byte key; a suite without authentication is never taken.
bool acceptable_crypto(str const& value)
{
    if (srtp_suite_tag_length(value.get_field(1, ' ')) == 0)
        return false;
    if (bounded_number(value.get_field(0, ' '), 999999999) < 0)
        return false;
    return crypto_key(value).length() == 30;
}

// The first RTP stream of an offer asks for SRTP (RTP/SAVP) but gives no key
// the leg may take (none over TLS, or none of a suite it accepts): such an
// offer cannot be answered.
bool offer_needs_srtp(call_port const& c, sdp const& s, bool tls)
{
    if ((!handled_as_audio(s) || c.attachment_state == 2) && !c.rtp_dests.empty())
        return false;
    for (m_line const& m : s.media)
        if (m_line::is_rtp(m.protocol) && m.media == m_line::m_audio && bounded_number(m.port, 65535) > 0) {
            if (!m_line::is_secure(m.protocol))
                return false;
            if (tls)
                for (str const& value : m.get_attributes(c_crypto_name))
                    if (acceptable_crypto(value))
                        return false;
            // A key taken before still protects the stream.
            return c.remote_key.empty();
        }
    return false;
}

// The offer's audio is in no profile the leg speaks (RTP over DTLS or TCP,
// say): it cannot be answered, and is refused before anything rings.
bool offer_in_foreign_profile(call_port const& c, sdp const& s)
{
    if ((!handled_as_audio(s) || c.attachment_state == 2) && !c.rtp_dests.empty())
        return false;
    bool audio = false;
    for (m_line const& m : s.media) {
        if (m.media != m_line::m_audio || bounded_number(m.port, 65535) <= 0)
            continue;
        if (m_line::is_rtp(m.protocol))
            return false;
        audio = true;
    }
    return audio;
}

// The profile of the peer's RTP stream has feedback (AVPF, SAVPF).
bool feedback_peer(sdp const& remote)
{
    for (m_line const& m : remote.media)
        if (m_line::is_rtp(m.protocol))
            return m_line::has_feedback(m.protocol);
    return false;
}

} // namespace

void read_payload_types(m_line const& m, codec_map& map)
{
    // Static payload types first, then the rtpmap lines: the first payload
    // type of a codec stays, so a static number is never displaced.
    for (str const& f : m.formats) {
        int const pt = bounded_number(f, 95);
        int const c = pt < 0 ? -1 : get_local_codec(pt);
        if (c >= 0)
            map.add(pt, c);
    }
    for (str const& line : m.attributes) {
        if (!is_aline(line))
            continue;
        str const a = get_aline(line);
        int const colon = a.find(str(":"));
        if (colon < 0 || !a.leftstr(colon).icmp(c_rtpmap))
            continue;
        str const rest = a.substr(colon + 1).strip(str::lws);
        int const pt = bounded_number(rest.get_field(0, ' '), 127);
        // A peer's names are looked up, never registered.
        int const c = pt < 0 ? -1 : find_local_codec(rest.get_field(1, ' '));
        if (c >= 0 && map.find_remote(c) == -1)
            map.add(pt, c);
    }
}

// ---- The local SDP ----

void patch_c_lines(sdp& s, str const& address)
{
    s.origin_address = address;
    s.connection_address = address;
    str const line = str("c=IN {x-pre-ipv} ") + address;
    for (m_line& m : s.media)
        for (str& a : m.attributes)
            if (!a.empty() && a[0] == 'c')
                a = line;
}

int get_port_index(m_line const& m)
{
    if (m.media == m_line::m_image && m.protocol == m_line::m_udptl)
        return 1;
    if (m.media == m_line::m_video && m_line::is_rtp(m.protocol))
        return 2;
    return 0;
}

void call_port::set_local_sdp()
{
    static char const* const xr_tokens[] = {"pkt-loss-rle", "pkt-dup-rle", "pkt-rcpt-times", "rcvr-rtt=all",
        "stat-summary=loss,dup,jitt", "voip-metrics"};
    bool const xr_flags[] = {xr_loss_rle, xr_dup_rle, xr_rcpt_times, xr_rcvr_rtt, xr_stat_summary, xr_voip_metrics};
    for (m_line& m : local_sdp.media) {
        if (m.media != m_line::m_audio)
            continue;
        m.formats.clear();
        m.attributes.clear();
        if (!local_key.empty()) {
            m.attributes.push_back(crypto_line(crypto_tag, crypto_suite, local_key));
            m.protocol = media_profile;
            // A first offer for a caller who insisted on SRTP (RTP/SAVP with
            // a key) insists too: its media is never relayed in clear.
            if (remote_sdp.media.empty() && codec_hint >= 0 && codec_hint < call_port_count && codec_hint != slot) {
                call_port const& caller = call_ports[codec_hint];
                if (!caller.empty() && caller.media_profile == m_line::m_rtp_savp && !caller.remote_key.empty())
                    m.protocol = m_line::m_rtp_savp;
            }
        } else
            m.protocol = m_line::m_rtp_avp;
        // A peer that spoke the feedback profile is answered in it: the
        // media are the same, and an answer in another profile it may refuse.
        if (feedback_peer(remote_sdp))
            m.protocol = m.protocol == m_line::m_rtp_savp ? m_line::m_rtp_savpf : m_line::m_rtp_avpf;
        for (int c : send_codecs) {
            int pt = payload_map.find_remote(c);
            if (pt == -1)
                pt = get_remote_codec(c);
            if (pt == -1)
                continue;
            m.attributes.push_back(
                str::sprintf("a=rtpmap:%d %s", str::arg_int(pt), str::arg_str(get_codec_name(c))));
            m.formats.push_back(str::sprintf("%d", str::arg_int(pt)));
            if (c == codec_dtmf)
                m.attributes.push_back(str::sprintf("a=fmtp:%d 0-16", str::arg_int(pt)));
            else if (c == codec_g729)
                m.attributes.push_back(str::sprintf("a=fmtp:%d annexb=no", str::arg_int(pt)));
        }
        if (!remote_ptime.empty())
            m.attributes.push_back(str("a=ptime:") + remote_ptime);
        else if (ctrl_read_registry(ctrl_settings::always_send_ptime) == "true") {
            str const size = ctrl_read_registry(ctrl_settings::packet_size);
            if (!size.empty())
                m.attributes.push_back(str("a=ptime:") + size);
        }
        str xr;
        for (int i = 0; i < 6; i++)
            if (xr_flags[i]) {
                if (!xr.empty())
                    xr += ' ';
                xr += xr_tokens[i];
            }
        if (!xr.empty())
            m.attributes.push_back(str("a=rtcp-xr:") + xr);
        // The remote's direction mirrored; the last line that sets one wins.
        str direction = c_sendrecv;
        for (m_line const& r : remote_sdp.media) {
            if (r.direction == a_sendonly)
                direction = c_recvonly;
            else if (r.direction == a_recvonly)
                direction = c_sendonly;
            else if (r.direction == a_inactive)
                direction = c_inactive;
        }
        m.attributes.push_back(str("a=") + direction);
    }
}

void call_port::update_sdp_crypto()
{
    for (m_line& m : local_sdp.media) {
        if (m.media != m_line::m_audio)
            continue;
        for (str& a : m.attributes)
            if (a.find(str("a=crypto:")) == 0) {
                a = crypto_line(crypto_tag, crypto_suite, local_key);
                break;
            }
    }
}

void call_port::set_offer_answer_hint()
{
    if (oa_state == 3)
        local_sdp.mark = sdp::a_offer;
    else if (oa_state == 4 || oa_state == 5)
        local_sdp.mark = sdp::a_answer;
    else
        local_sdp.mark.clear();
}

// ---- The remote SDP ----

str call_port::unanswerable_offer(sip_message const& message) const
{
    if (!message.is_request || message.sdp_bodies.empty() || oa_state == 3)
        return str();
    sdp const& s = message.sdp_bodies.front();
    if (offer_needs_srtp(*this, s, message.transport.is_tls()))
        return str("SRTP offer refused: no key that can be used");
    if (offer_in_foreign_profile(*this, s))
        return str("Offer refused: no RTP profile the legs speak");
    return str();
}

bool call_port::process_sdp_attachment(sip_message const& message)
{
    if (!message.sdp_bodies.empty()) {
        sdp const& s = message.sdp_bodies.front();
        // An offer without a codec of this leg is refused (415) and leaves
        // the session as it was.
        if (message.is_request && offer_without_common_codec(*this, s))
            return false;
        bool const taken = set_remote_sdp(s, message.transport.is_tls());
        // A forwarded offer is answered by the far end later.
        if (message.is_request && message.method != m_ack && attachment_state != 0) {
            sip_message trying(100, str("Trying"), message);
            send_response(trying);
        }
        return taken;
    }
    if (!message.is_request && message.status_code >= 300 && attachment_state == 2) {
        log_msg(log_group::sip, 5, str("Re-INVITE was rejected"));
        attachment_state = 0;
        for (int d : rtp_dests) {
            call_port& p = call_ports[d];
            if (p.empty())
                continue;
            p.attachment_state = 0;
            if (!p.last_invite.empty())
                p.send_invite_response(message.status_code, message.reason_phrase);
        }
    }
    return true;
}

bool call_port::set_remote_sdp(sdp const& s, bool accept_crypto)
{
    // A T.38 session takes every later SDP as its answer; a peer's T.38
    // offer to a leg without a partner turns the leg to fax.
    if (!fax.empty()) {
        process_t38_answer(s);
        return true;
    }
    if (oa_state != 3 && rtp_dests.empty())
        for (m_line const& m : s.media)
            if (get_port_index(m) == 1 && bounded_number(m.port, 65535) > 0) {
                if (process_t38_offer(s))
                    handle_dtmf('F');
                return true;
            }
    if (oa_state == 3)
        oa_state = 2;
    else if (oa_state >= 0 && oa_state <= 5)
        oa_state = 1;

    if ((!handled_as_audio(s) || attachment_state == 2) && !rtp_dests.empty())
        return forward_sdp(*this, s);

    // An audio-only session after a forwarded exchange is the leg's own
    // again: its answers are its own SDP, with the remote's stream count.
    if (attachment_state == 3)
        attachment_state = 0;
    remote_sdp = s;
    payload_map.clear();
    sdp_dest.adr = utils::compact_ip(remote_sdp.connection_address);
    str rtcp_address;
    int rtcp_port = 0;

    m_line const* line = nullptr;
    for (m_line const& m : remote_sdp.media)
        if (m_line::is_rtp(m.protocol)) {
            line = &m;
            break;
        }
    if (line) {
        if (accept_crypto)
            for (str const& value : line->get_attributes(c_crypto_name)) {
                // Only the suites that authenticate, and only a whole key:
                // a short one is never padded into a weak key.
                if (!acceptable_crypto(value))
                    continue;
                str const suite = value.get_field(1, ' ');
                crypto_suite = suite == c_suite_32 ? c_suite_32 : c_suite_80;
                media_profile = m_line::is_secure(line->protocol) ? m_line::m_rtp_savp : m_line::m_rtp_avp;
                crypto_tag = bounded_number(value.get_field(0, ' '), 999999999);
                srtp_tag_length = srtp_suite_tag_length(crypto_suite);
                srtp.send_ctx.tag_len = srtp_tag_length;
                // The same key again leaves the receiving context as it is.
                str const key = crypto_key(value);
                if (key != remote_key) {
                    remote_key = key;
                    srtp_key_receive();
                } else
                    srtp.recv_ctx.tag_len = srtp_tag_length;
                break;
            }
        if (remote_key.empty())
            local_key.clear();

        int const port = bounded_number(line->port, 65535);
        sdp_dest.port = port < 0 ? 0 : port;
        read_payload_types(*line, payload_map);

        for (str const& a : line->attributes) {
            if (a.empty())
                continue;
            if (a[0] == 'c') {
                sdp_dest.adr = utils::compact_ip(a.get_field(2, ' '));
                continue;
            }
            if (!is_aline(a))
                continue;
            str const text = get_aline(a);
            int const colon = text.find(str(":"));
            str const name = colon < 0 ? text : text.leftstr(colon);
            str const rest = colon < 0 ? str() : text.substr(colon + 1);
            if (name.icmp(c_ptime_name)) {
                int const value = bounded_number(rest, max_ptime);
                if (value > 0 && value % 10 == 0) {
                    remote_ptime = rest.strip(str::lws);
                    ptime = value;
                    log_msg(log_group::media, 7, str::sprintf("Set packet length to %d", str::arg_int(value)));
                } else {
                    log_msg(log_group::media, 4, str::sprintf("Cannot process ptime %s", str::arg_str(rest)));
                    ptime = ctrl_read_registry(ctrl_settings::packet_size).value();
                    remote_ptime.clear();
                }
            } else if (name.icmp(c_rtcp_xr_name)) {
                rtcp_xr_mode = rest.strip(str::lws);
                rtcp_stats.set_mode(rtcp_xr_mode);
            } else if (name.icmp(c_rtcp_name)) {
                str const r = rest.strip(str::lws);
                int const p = bounded_number(r.get_field(0, ' '), 65535);
                if (p > 0)
                    rtcp_port = p;
                str const type = r.get_field(2, ' ');
                if (r.get_field(1, ' ').icmp(c_in) && (type.icmp(c_ip4) || type.icmp(c_ip6)))
                    rtcp_address = utils::compact_ip(r.get_field(3, ' '));
            }
        }

        // The remote's codecs in the order of its formats.
        for (str const& f : line->formats) {
            int const pt = bounded_number(f, 127);
            int const c = pt < 0 ? -1 : payload_map.find_local(pt);
            if (c < 0)
                continue;
            bool seen = false;
            for (int p : payload_map.preference)
                if (p == c)
                    seen = true;
            if (!seen)
                payload_map.preference.push_back(c);
        }
        if (payload_map.find_remote(codec_dtmf) != -1)
            inband_decoding = false;
        if (oa_state == 2)
            // The answer to the leg's offer: the first speech codec it kept.
            for (int c : payload_map.preference) {
                if (c == codec_dtmf || c == codec_cn)
                    continue;
                send_codec = c;
                log_msg(log_group::media, 6,
                    str::sprintf(
                        "Codec %s is chosen for call id %s", str::arg_str(get_codec_name(c)), str::arg_str(call_id)));
                break;
            }
    }

    // Hold by the address 0.0.0.0.
    if (sdp_dest.adr.length() == 4 && sdp_dest.adr == str(static_cast<unsigned char>(0), 4))
        for (m_line& m : remote_sdp.media)
            if (m.media == m_line::m_audio)
                m.direction = a_sendonly;

    if (rtcp_port == 0)
        rtcp_port = sdp_dest.port + 1;
    if (rtcp_address.empty())
        rtcp_address = sdp_dest.adr;
    rtcp_dest = ip_port(rtcp_address, rtcp_port);

    // A new exchange: the peer's media may now come from a new address.
    open_latch_window();
    set_destination();
    return true;
}

sdp call_port::get_other_sdp_body()
{
    if (rtp_dests.empty())
        return sdp();
    call_port& p = call_ports[*rtp_dests.begin()];
    local_sdp.session_version = utils::increment(local_sdp.session_version);
    // Towards its own remote the leg keeps its own origin.
    p.other_sdp.session_id = local_sdp.session_id;
    p.other_sdp.session_version = local_sdp.session_version;
    p.other_sdp.user = c_minus;
    p.other_sdp.session_name = c_minus;
    return p.other_sdp;
}

// ---- Re-offer ----

void call_port::send_reinvite()
{
    if (rtp_dests.size() != 1 || call_ports[*rtp_dests.begin()].empty()) {
        log_msg(log_group::sip, 5, str("Re-INVITE is not possible because there is no other side"));
        return;
    }
    call_port& o = call_ports[*rtp_dests.begin()];
    call_port* target = nullptr;
    if (!trunk_name.empty() || !o.trunk_name.empty()) {
        if (trunk_name.empty())
            target = this;
        else if (o.trunk_name.empty())
            target = &o;
        else {
            log_msg(log_group::sip, 5, str("Re-INVITE on trunk"));
            if (ctrl_read_registry(ctrl_settings::trunk_reinvite) == "true")
                target = this;
        }
    } else if (oa_state == 4 || oa_state == 5)
        target = &o;
    else if (o.oa_state == 4 || o.oa_state == 5)
        target = this;
    if (!target) {
        log_msg(log_group::sip, 5, str("Cannot perform Re-INVITE"));
        return;
    }
    if (target->oa_state == 3 && !target->peer_allows_update) {
        log_msg(log_group::sip, 5,
            str("Cannot send Re-INVITE (offer has already been sent and UA does not support UPDATE)"));
        return;
    }
    log_msg(log_group::sip, 7, str("Performing Re-INVITE"));
    target->update_codecs();
    target->local_sdp.session_version = utils::increment(target->local_sdp.session_version);
    target->set_local_sdp();
    target->send_update();
}

// ---- Bus ----

namespace {

call_port* sdp_leg_named(str const& body)
{
    int const n = lookup_index(bus_field(body, ssoap::c_header_call_id));
    if (n < 0 || n >= call_port_count || call_ports[n].empty())
        return nullptr;
    return &call_ports[n];
}

void soap_set_codecs_handler(str const& body)
{
    if (call_port* c = sdp_leg_named(body))
        c->set_codecs(bus_field(body, ssoap::c_header_codec), bus_field(body, ssoap::c_header_codec_lock).icmp("true"));
}

void soap_send_reinvite_handler(str const& body)
{
    if (call_port* c = sdp_leg_named(body)) {
        c->reset_codec_hint();
        c->send_reinvite();
    }
}

} // namespace

void install_leg_sdp_bus_handlers()
{
    bus_install(ssoap::c_soap_set_codecs, &soap_set_codecs_handler);
    bus_install(ssoap::c_soap_send_reinvite, &soap_send_reinvite_handler);
}
