// The relay: which legs hear which, the output buffers between them, where a
// leg sends, when a leg may forward packets as they come (pass-through), and
// the receive path of every RTP packet.

#include <cstring>

#include "calllegs/call_port.h"
#include "media/sconf.h"
#include "db/config.h"
#include "foundation/trace.h"
#include "foundation/utils.h"

std::atomic<unsigned int> media_sockets_generation {0};

namespace {

// How long after an offer/answer a new source address may take a stream.
constexpr int latch_window_ms = 3000;
// RFC 3550 A.1: a jump forward up to this is loss, a step back up to the
// other is reordering; anything else needs a second packet to be believed.
constexpr int max_dropout = 3000;
constexpr int max_misorder = 100;
constexpr int rtp_seq_mod = 1 << 16;
// The largest payload relayed unchanged to more than one destination; the
// copy keeps room for the header and the SRTP tag around it.
constexpr int relay_copy_room = 1500;

bool valid_slot(int s) { return s >= 0 && s < call_port_count; }
// A leg in use: relay targets and listeners are never free slots.
bool live_slot(int s) { return valid_slot(s) && !call_ports[s].empty(); }

unsigned int get32(unsigned char const* p)
{
    return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | unsigned(p[3]);
}

// The sequence check of RFC 3550 A.1 without probation (a relay forwards
// the first packet of a stream). Returns the packet's extended sequence
// number, or -1 when the packet is dropped: a repeat of the last one, or
// the first packet after a wild jump (the second in sequence resyncs).
long long update_sequence(call_port::sequence_check& c, uint16_t seq)
{
    if (!c.started) {
        c.started = true;
        c.max_seq = seq;
        c.cycles = 0;
        c.bad_seq = rtp_seq_mod + 1;
        return seq;
    }
    uint16_t const udelta = uint16_t(seq - c.max_seq);
    if (udelta == 0)
        return -1;
    if (udelta < max_dropout) {
        if (seq < c.max_seq)
            c.cycles += rtp_seq_mod;
        c.max_seq = seq;
        return (long long)c.cycles + seq;
    }
    if (udelta <= rtp_seq_mod - max_misorder) {
        if (seq == c.bad_seq) {
            // Two in sequence after the jump: the sender restarted.
            c.max_seq = seq;
            c.bad_seq = rtp_seq_mod + 1;
            return (long long)c.cycles + seq;
        }
        c.bad_seq = (seq + 1) & (rtp_seq_mod - 1);
        return -1;
    }
    // Late or reordered: forwarded with its own number, the state stays.
    long long const cycles = seq > c.max_seq && c.cycles >= uint32_t(rtp_seq_mod) ? c.cycles - rtp_seq_mod : c.cycles;
    return cycles + seq;
}

} // namespace

void call_port::clear_media()
{
    for (outgoing_buffer& b : out_buffers) {
        for (str& f : b.frames)
            f.clear();
        b.clear();
    }
    transparent_ports.clear();
    rx_seq = sequence_check {};
    rx_first_ext = -1;
    latch_until.clear();
    rx_codec.clear();
    tx_codec.clear();
    dtmf_detector.clear();
    dtmf_rx_synth.clear();
    oob_sender.clear();
    dtmf_tx_synth.clear();
    tones.clear();
    playback_speed = 1;
}

// ---- Topology ----

void call_port::set_rtp_dest(std::set<int> const& slots)
{
    if (empty())
        return;
    for (int s : slots)
        if (!live_slot(s) || s == slot)
            return;
    for (int s : rtp_dests)
        if (!slots.count(s))
            call_ports[s].free_obuf(slot, 0);
    for (int s : slots)
        if (!rtp_dests.count(s))
            call_ports[s].allocate_obuf(slot, 0);
    rtp_dests = slots;
}

void call_port::add_rtp_dest(int s)
{
    if (empty() || !live_slot(s) || s == slot || rtp_dests.count(s))
        return;
    call_ports[s].allocate_obuf(slot, 0);
    rtp_dests.insert(s);
}

void call_port::sub_rtp_dest(int s)
{
    if (!valid_slot(s) || !rtp_dests.count(s))
        return;
    call_ports[s].free_obuf(slot, 0);
    rtp_dests.erase(s);
}

void call_port::add_listener(int s)
{
    if (empty() || !live_slot(s) || s == slot || listeners.count(s))
        return;
    call_ports[s].allocate_obuf(slot, 1);
    listeners.insert(s);
    determine_pt_mode();
}

void call_port::sub_listener(int s)
{
    if (!valid_slot(s) || !listeners.count(s))
        return;
    call_ports[s].free_obuf(slot, 1);
    listeners.erase(s);
    determine_pt_mode();
}

void call_port::set_codec_hint(int s)
{
    if (live_slot(s))
        codec_hint = s;
}

void call_port::reset_codec_hint() { codec_hint = rtp_dests.size() == 1 ? *rtp_dests.begin() : -1; }

// ---- Output buffers ----

void call_port::allocate_obuf(int source, int kind)
{
    // Another source numbers its packets its own way: a relay that goes on
    // with the old deltas jumps, and the phone drops what looks late.
    passthrough_active = false;
    for (outgoing_buffer& b : out_buffers)
        if (b.source < 0) {
            b.out_clear();
            b.source = source;
            b.kind = kind;
            return;
        }
}

void call_port::free_obuf(int source, int kind)
{
    passthrough_active = false;
    for (outgoing_buffer& b : out_buffers)
        if (b.source == source && b.kind == kind) {
            b.clear();
            return;
        }
}

int call_port::find_obuf(int source, int kind) const
{
    for (int i = 0; i < 2; i++)
        if (out_buffers[i].source == source && out_buffers[i].kind == kind)
            return i;
    return -1;
}

void call_port::clear_jitter(int source, int kind)
{
    int const i = find_obuf(source, kind);
    if (i >= 0)
        out_buffers[i].out_clear();
}

void call_port::add_audio(int source, int kind, int codec_id, unsigned int timestamp, str const& frame)
{
    int const i = find_obuf(source, kind);
    if (i < 0)
        return;
    outgoing_buffer& b = out_buffers[i];
    if (b.out_size() >= 15)
        return;
    // Walk from the newest frame towards the oldest, moving later (and
    // equal) frames one place on.
    int at = b.tail;
    while (at != b.head) {
        int const prev = at == 0 ? 15 : at - 1;
        if (int32_t(b.frame_timestamps[prev] - timestamp) < 0)
            break;
        b.frames[at] = b.frames[prev];
        b.frame_codecs[at] = b.frame_codecs[prev];
        b.frame_timestamps[at] = b.frame_timestamps[prev];
        at = prev;
    }
    b.frames[at] = frame;
    b.frame_codecs[at] = codec_id;
    b.frame_timestamps[at] = timestamp;
    b.tail = b.tail == 15 ? 0 : b.tail + 1;
}

void call_port::add_audio(int source, int kind, int codec_id, str const& frame)
{
    int const i = find_obuf(source, kind);
    if (i < 0)
        return;
    outgoing_buffer& b = out_buffers[i];
    if (b.out_size() >= 15)
        return;
    int const prev = b.tail == 0 ? 15 : b.tail - 1;
    b.frames[b.tail] = frame;
    b.frame_codecs[b.tail] = codec_id;
    b.frame_timestamps[b.tail] = b.frame_timestamps[prev] + 80;
    b.tail = b.tail == 15 ? 0 : b.tail + 1;
}

// ---- Destination and mode ----

bool valid_destination(ip_port const& a)
{
    if (a.port == 0 || a.adr.empty())
        return false;
    if (a.adr.length() == 4 && get32(a.adr.bytes()) == 0)
        return false;
    return true;
}

bool call_port::set_destination()
{
    ip_port const* candidate = nullptr;
    if (symmetric_rtp && valid_destination(rtp_source))
        candidate = &rtp_source;
    else if (valid_destination(sdp_dest))
        candidate = &sdp_dest;
    if (!candidate)
        return false;
    if (*candidate == rtp_dest)
        return true;
    if (multicast) {
        use_ipv4 = use_ipv6 = false;
        rtp_socket.close();
        rtcp_socket.close();
        rtp_socket6.close();
        rtcp_socket6.close();
        media_changed();
    } else if (candidate->adr.length() == 16) {
        // The sockets of both families stay open until the leg ends: a
        // later address of the other family must still find them. A
        // destination without a socket of its family is refused.
        if (!rtp_socket6.open())
            return false;
        use_ipv6 = true;
        use_ipv4 = false;
        rtp_socket6.set_destination(*candidate);
    } else {
        if (!rtp_socket.open())
            return false;
        use_ipv4 = true;
        use_ipv6 = false;
        rtp_socket.set_destination(*candidate);
    }
    rtp_dest = *candidate;
    if (log_check_condition(log_group::media, 6)) {
        if (send_codec < 0)
            log_add_message(log_group::media, 6,
                str::sprintf("Sending RTP for %s to %s, codec not set yet", str::arg_str(call_id),
                    str::arg_str(utils::readable_ip(rtp_dest))));
        else
            log_add_message(log_group::media, 6,
                str::sprintf("Sending RTP for %s to %s, codec %s", str::arg_str(call_id),
                    str::arg_str(utils::readable_ip(rtp_dest)), str::arg_str(get_codec_name(send_codec))));
    }
    return true;
}

// The signalling's host: the last request of the peer, else where the
// dialog's peer was learned (the INVITE of an incoming leg, the first answer
// to an outgoing leg's INVITE, which may be all the callee ever sends).
bool call_port::is_signalled(media_address const& from) const
{
    return (valid_destination(sdp_dest) && from.same(sdp_dest))
        || (!request_source.adr.empty() && from.same_host(request_source))
        || (!peer_source.adr.empty() && from.same_host(peer_source));
}

bool call_port::is_signalled(ip_port const& a) const
{
    return !a.adr.empty()
        && ((valid_destination(sdp_dest) && a == sdp_dest) || (!request_source.adr.empty() && a.adr == request_source.adr)
            || (!peer_source.adr.empty() && a.adr == peer_source.adr));
}

bool call_port::may_relatch(bool source_signalled, bool source_empty, rtimestamp const& now) const
{
    return !source_signalled && !source_empty && !latch_until.empty() && now.diff_ticks(latch_until) <= 0;
}

void call_port::open_latch_window()
{
    latch_until = rtimestamp::now_quick();
    latch_until += rtimestamp::ms2ticks(latch_window_ms);
}

void call_port::determine_pt_mode()
{
    if (ctrl_read_registry(ctrl_settings::allow_pass_through) == "false")
        return;
    int sources = 0;
    for (outgoing_buffer const& b : out_buffers)
        if (b.source >= 0)
            sources++;
    bool const qualifies = play_file.empty() && moh_name.empty() && recordings.empty() && listeners.empty()
        && !cn_mode && conf_id == 0 && rtp_dests.size() < 2 && sources == 1;
    int const mode = qualifies ? 1 : 0;
    if (mode == pt_mode)
        return;
    pt_mode = mode;
    passthrough_active = false;
    log_msg(log_group::media, 7,
        str::sprintf(mode ? "%s: RTP pass-through mode" : "%s: Media-aware pass-through mode", str::arg_str(call_id)));
    if (mode == 0)
        restart_rtp_clock();
}

void call_port::transparent_port::set_dest(ip_port const& address, bool force)
{
    if (!force && !dest.empty())
        return;
    log_msg(log_group::media, 8,
        str::sprintf("Passthrough: Setting destination to %s", str::arg_str(utils::readable_ip(address))));
    dest = address;
    socket.set_destination(address);
}

void call_port::transparent_port::check_destination(ip_port const& from)
{
    rtimestamp const now = rtimestamp::now_quick();
    if (from != dest && (last_packet.empty() || now.diff_ms(last_packet) > 100)) {
        log_msg(log_group::media, 5, str("Passthrough: Changing destination"));
        set_dest(from, true);
    }
    last_packet = now;
}

bool call_port::transparent_port::signalled_by(call_port const& leg, media_address const& from) const
{
    return (valid_destination(signalled) && from.same(signalled)) || leg.is_signalled(from);
}

void call_port::on_transparent(
    int key, unsigned char const* data, int length, media_address const& from, rtimestamp const& now)
{
    if (length <= 0)
        return;
    auto it = transparent_ports.find(key);
    if (it == transparent_ports.end())
        return;
    transparent_port& own = it->second;
    if (!from.same(own.dest)) {
        // The rule of the audio stream: a sender that was not signalled
        // moves the destination only inside the latch window and only away
        // from another unsignalled one, never from none; the signalled peer
        // always may.
        bool const from_signalled = own.signalled_by(*this, from);
        bool const dest_signalled
            = !own.dest.empty() && ((valid_destination(own.signalled) && own.dest == own.signalled) || is_signalled(own.dest));
        if (!from_signalled && !may_relatch(dest_signalled, own.dest.empty(), now))
            return;
        if (from_signalled && !dest_signalled)
            own.set_dest(from.get(), true);
        else
            own.check_destination(from.get());
        if (!from.same(own.dest))
            return;
    }
    own.last_packet = now;
    last_rtp_time = now;
    rtp_packets_received++;
    rtp_octets_received += length;
    for (int d : rtp_dests) {
        call_port& o = call_ports[d];
        if (o.empty())
            continue;
        o.rtp_packets_sent++;
        o.rtp_octets_sent += length - 12;
        o.last_rtp_time = now;
        auto p = o.transparent_ports.find(key);
        if (p != o.transparent_ports.end() && !p->second.dest.empty())
            p->second.socket.send_pdu(data, length, false);
    }
}

bool call_port::srtp_receive(unsigned char* data, int& length, int header)
{
    srtp_ctx& c = srtp.recv_ctx;
    c.tag_len = srtp_tag_length;
    // Each SSRC keeps its own index and replay list, and a refused packet
    // changes neither: a new stream starts afresh once its first packet has
    // proved itself, and an earlier stream's packets stay replays.
    uint64_t index = 0;
    srtp_result const r = srtp_unprotect(c, data, &length, header, &index);
    if (r == srtp_ok)
        return true;
    if (r == srtp_auth_fail || r == srtp_bad) {
        srtp_auth_failures++;
        if (srtp_auth_failures == 10 || srtp_auth_failures == 100 || srtp_auth_failures == 1000)
            log_msg(log_group::media, 4,
                str::sprintf("Dropped %d SRTP packets with wrong MAC", str::arg_int(srtp_auth_failures)));
    }
    return false;
}

// ---- The receive path ----

void call_port::on_rtp(unsigned char* data, int length, media_address const& from, rtimestamp const& now,
    unsigned int receipt)
{
    if (length < 12)
        return;
    unsigned char const first = data[0];
    // STUN and anything that is not RTP version 2 only shows the path lives.
    if (first <= 1 || (first & 0xC0) != 0x80) {
        // Only the accepted source (before any RTP, the signalled address)
        // keeps a silent call alive: anyone can send a datagram to the port.
        if (rtp_source.empty() ? valid_destination(sdp_dest) && from.same(sdp_dest) : from.same(rtp_source))
            last_rtp_time = now;
        return;
    }

    // Latching: the signalled media address or the signalling peer's host
    // always takes the stream from a source that was not signalled, and is
    // never displaced by one. Before a source is learned nobody else is
    // taken: a stranger who sends first would otherwise be heard as the
    // peer and receive its audio. An unsignalled address takes the stream
    // only from a learned source that the last offer/answer no longer names,
    // and only shortly after it (a peer whose NAT moved).
    bool const moved = !from.same(rtp_source);
    bool const signalled = is_signalled(from);
    if (moved && !signalled && !may_relatch(is_signalled(rtp_source), rtp_source.empty(), now))
        return;

    int const payload_type = data[1] & 0x7F;
    bool const marker = (data[1] & 0x80) != 0;
    int c = payload_map.find_local(payload_type);
    int header = 12 + 4 * (first & 0x0F);
    if (first & 0x10) {
        if (header + 4 > length)
            return;
        header += 4 + 4 * ((int(data[header + 2]) << 8) | data[header + 3]);
    }
    if (header > length)
        return;

    bool const new_ssrc = remote_ssrc.length() != 4 || std::memcmp(remote_ssrc.bytes(), data + 8, 4) != 0;
    if (new_ssrc && remote_ssrc.length() == 4) {
        // A second sender on the source's own address is held off for a
        // while; the signalled peer displacing a stranger is not.
        if (!(moved && signalled) && !last_rtp_time.empty()
            && now.diff_ticks(last_rtp_time) < rtimestamp::ms2ticks(100))
            return;
    }
    if (!remote_key.empty() && !srtp_receive(data, length, header))
        return;
    if (new_ssrc) {
        if (remote_ssrc.length() == 4)
            log_msg(log_group::media, 5, str("Tuning to new SSRC"));
        remote_ssrc = str(data + 8, 4);
        rx_seq.started = false;
        rx_first_ext = -1;
    }

    unsigned char* payload = data + header;
    int payload_length = length - header;
    uint16_t const seq = uint16_t((data[2] << 8) | data[3]);
    long long const ext = update_sequence(rx_seq, seq);

    if (moved) {
        rtp_source = from.get();
        set_destination();
    }
    rtp_packets_received++;
    rtp_octets_received += length;
    rtp_received = true;
    unsigned int t = get32(data + 4);
    last_rtp_time = now;
    // Receipt times on the 8 kHz clock: the kernel's when the socket gave
    // one.
    unsigned int const arrival = receipt ? receipt : now.get_rtp_timestamp();
    if (rtcp_stats.enabled())
        rtcp_stats.monitor(int((ext >= 0 ? ext : (long long)rx_seq.cycles + seq) & 0x7FFFFFFF), int(t), int(arrival));
    if (ext < 0)
        return;
    rtcp_stats.monitor_jitter(int(t), int(arrival));
    if (rx_first_ext < 0)
        rx_first_ext = ext;
    highest_seq = int((long long)rx_seq.cycles + rx_seq.max_seq);

    if (remote_event_pt < 0 && payload_length == 4 && int(int8_t(payload[0])) >= 0 && payload[0] <= 11) {
        log_msg(log_group::media, 7, str::sprintf("Received RFC4733 DTMF on codec %d", str::arg_int(payload_type)));
        remote_event_pt = payload_type;
    }
    bool const is_event = remote_event_pt >= 0 && payload_type == remote_event_pt;

    bool const inband = fax_detection || (inband_decoding && remote_event_pt < 0);
    bool const need_audio = inband || tone_detect || !recordings.empty() || !listeners.empty() || conf_id != 0;
    str decoded;
    if (need_audio) {
        if (codec::valid_media_type(c)) {
            decoded = rx_codec.decode(c, str(payload, payload_length), true);
            rx_event_samples = 0;
            dtmf_rx_synth.clear();
        } else if (is_event && payload_length >= 4) {
            int const duration = (payload[2] << 8) | payload[3];
            while (rx_event_samples < duration && decoded.length() <= 5119) {
                decoded += dtmf_rx_synth.get_samples(payload[0]);
                rx_event_samples += 80;
            }
        }
    }

    if (is_event && payload_length >= 4 && int(t) != last_event_timestamp) {
        int const event = payload[0];
        if (analyse_dtmf)
            handle_dtmf(event);
        last_event_timestamp = int(t);
        send_telephony_event(event);
    }

    // In-band DTMF becomes RFC 4733 for destinations that want it: the event
    // packet is built here with room for the header before it.
    unsigned char event_packet[16];
    unsigned char ts_bytes[4];
    std::memcpy(ts_bytes, data + 4, 4);
    if (inband && !decoded.empty()) {
        dtmf_detector.calc_dtmf(decoded);
        auto key_code = [](int ch) {
            if (ch >= '0' && ch <= '9')
                return ch - '0';
            switch (ch) {
            case '*': return 10;
            case '#': return 11;
            case 'A': return 12;
            case 'B': return 13;
            case 'C': return 14;
            case 'D': return 15;
            default: return ch;
            }
        };
        str const keys = dtmf_detector.get_dtmf_nums();
        for (int i = 0; i < keys.length(); i++) {
            int const ch = keys[i];
            if (fax_detection && ch == 'F') {
                handle_dtmf('F');
                continue;
            }
            if (!inband_decoding)
                continue;
            int const code = key_code(ch);
            if (analyse_dtmf)
                handle_dtmf(code);
            send_telephony_event(code);
        }
        bool wanted = false;
        for (int d : rtp_dests)
            if (!call_ports[d].empty() && call_ports[d].transcode_dtmf)
                wanted = true;
        if (wanted) {
            int const k = key_code(dtmf_detector.get_current_tone());
            int const n = (decoded.length() / 160) * 80;
            unsigned char* ev = event_packet + 12;
            bool made = false;
            if (k >= 0 && k <= 15 && (inband_event_key < 0 || k != inband_event_key)) {
                // A new key (a change of key starts the new event afresh).
                inband_event_key = k;
                inband_event_duration = n;
                inband_event_timestamp = int(t);
                ev[0] = uint8_t(k);
                ev[1] = 10;
                made = true;
            } else if (k >= 0 && k <= 15) {
                inband_event_duration += n;
                ev[0] = uint8_t(k);
                ev[1] = 10;
                made = true;
            } else if (inband_event_duration > 0) {
                ev[0] = uint8_t(inband_event_key);
                ev[1] = 0x8A;
                made = true;
            }
            if (made) {
                ev[2] = uint8_t(inband_event_duration >> 8);
                ev[3] = uint8_t(inband_event_duration);
                t = unsigned(inband_event_timestamp);
                ts_bytes[0] = uint8_t(t >> 24);
                ts_bytes[1] = uint8_t(t >> 16);
                ts_bytes[2] = uint8_t(t >> 8);
                ts_bytes[3] = uint8_t(t);
                if (ev[1] & 0x80) {
                    inband_event_duration = 0;
                    inband_event_key = -1;
                }
                payload = ev;
                payload_length = 4;
                c = codec_dtmf;
            }
        }
    }

    if (tone_detect && !decoded.empty()) {
        tones.calc_tone(decoded);
        if (tones.disconnected()) {
            rtp_timeout_s = 0;
            rtp_timer.callback(sip_thread_queue, rtimestamp::ms2ticks(10), callback_argument(&call_port::rtp_hangup, slot));
        }
    }

    if ((!recordings.empty() || !listeners.empty()) && !decoded.empty())
        for (int at = 0; at < decoded.length(); at += 160) {
            int const next = rec_queue_tail == 15 ? 0 : rec_queue_tail + 1;
            if (next == rec_queue_head)
                break;
            rec_queue[rec_queue_tail] = decoded.substr(at, 160);
            rec_queue_tail = next;
        }
    // In a muted conference only the moderators are heard; a muted leg is
    // not heard in its conference at all.
    if (conf_id != 0 && !muted && !decoded.empty()) {
        auto m = confmixs.find(conf_id);
        if (m != confmixs.end() && (!m->second.muted() || conf_moderator)) {
            int16_t frame[80];
            for (int at = 0; at + 160 <= decoded.length(); at += 160) {
                std::memcpy(frame, decoded.bytes() + at, 160);
                m->second.add_audio(slot, frame);
            }
        }
    }

    // A muted leg is still heard by its keys, its recording and its
    // timers, but by nobody else.
    if (muted)
        return;
    relay(payload, payload_length, c, t, ts_bytes, marker, ext, now);
}

void call_port::relay(unsigned char* payload, int length, int c, unsigned int timestamp,
    unsigned char const* ts_bytes, bool marker, long long ext, rtimestamp const& now)
{
    size_t left = rtp_dests.size();
    for (int d : rtp_dests) {
        left--;
        call_port& o = call_ports[d];
        if (o.empty())
            continue;
        if (o.pt_mode == 0) {
            queue_frames(o, c, payload, length, timestamp, ts_bytes);
            continue;
        }
        if (o.ptime != ptime) {
            log_msg(log_group::media, 6,
                str::sprintf("Different packet size (%d and %d), callid %s, falling back to transcoding",
                    str::arg_int(o.ptime), str::arg_int(ptime), str::arg_str(call_id)));
            o.pt_mode = 0;
            o.start_sending();
            queue_frames(o, c, payload, length, timestamp, ts_bytes);
            continue;
        }
        int const p = c < 0 ? -1 : o.payload_map.find_remote(c);
        if (p >= 0 && (!o.codec_lock || c == o.send_codec || c == codec_dtmf || c == codec_cn)) {
            if (!o.passthrough_active) {
                o.passthrough_active = true;
                o.passthrough_seq_delta = int(o.rtp_seq - ext);
                o.passthrough_ts_delta = int(o.rtp_timestamp - timestamp);
            }
            o.rtp_seq = int(ext + o.passthrough_seq_delta);
            o.rtp_timestamp = timestamp + unsigned(o.passthrough_ts_delta);
            // The packet is rewritten where it lies (header, SRTP): every
            // destination but the last gets its own copy, so that a page to
            // several members reaches them all.
            if (left == 0) {
                o.send_rtp_passthrough(payload, length, marker, p, now);
            } else if (length <= relay_copy_room) {
                unsigned char copy[12 + relay_copy_room + 16];
                std::memcpy(copy, payload - 12, size_t(length) + 12);
                o.send_rtp_passthrough(copy + 12, length, marker, p, now);
            }
            continue;
        }
        if (o.send_codec >= 0) {
            log_msg(log_group::media, 6,
                str::sprintf("Different Codecs (local %s, remote %s), callid %s, falling back to transcoding",
                    str::arg_str(get_codec_name(c)), str::arg_str(get_codec_name(o.send_codec)),
                    str::arg_str(call_id)));
            o.pt_mode = 0;
            o.start_sending();
        }
        queue_frames(o, c, payload, length, timestamp, ts_bytes);
    }
}

void call_port::queue_frames(call_port& d, int c, unsigned char const* payload, int length, unsigned int t,
    unsigned char const* ts_bytes)
{
    if (c < 0)
        return;
    if (c == codec_dtmf) {
        if (length < 4)
            return;
        if (payload[1] & 0x80) {
            oob_event_code = -1;
            d.end_oob(slot, 0);
            d.clear_jitter(slot, 0);
        } else if (payload[0] <= 15)
            d.set_oob(slot, 0, t, ts_bytes, payload[0]);
        return;
    }
    // Audio from the source ends an event it was sending, even one whose
    // end packets were lost, so its audio is never held back.
    if (int const i = d.find_obuf(slot, 0); i >= 0) {
        outgoing_buffer const& b = d.out_buffers[i];
        if (b.out_size() > 0 && b.frame_codecs[b.head] == codec_dtmf)
            d.end_oob(slot, 0);
    }
    int piece = 0, empties = 0, step = 80;
    if (c == codec_ulaw || c == codec_alaw || c == codec_g722)
        piece = 80;
    else if (c == codec_g726)
        piece = 40;
    else if (c == codec_g729)
        piece = 10;
    else if (c == codec_gsm) {
        if (length % 65 == 0) {
            piece = 65;
            empties = 3;
            step = 320;
        } else {
            piece = 33;
            empties = 1;
            step = 160;
        }
    } else
        return;
    for (int at = 0; at + piece <= length; at += piece, t += unsigned(step)) {
        d.add_audio(slot, 0, c, t, str(payload + at, piece));
        for (int e = 1; e <= empties; e++)
            d.add_audio(slot, 0, c, t + 80u * unsigned(e), str());
    }
}
