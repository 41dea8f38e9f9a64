// The send clock of the media-aware legs and the RTP packets every leg
// writes, media-aware or passed through.

#include <cstring>

#include "calllegs/call_port.h"
#include "foundation/trace.h"

namespace {

// The clock shared by every media-aware leg, on the RTP thread's queue.
never_destroyed<timeout> rtp_timeout_storage;
timeout& rtp_timeout = rtp_timeout_storage.v;
rtimestamp next_rtp_packet;

constexpr int max_packet = 1500;
// Room after every packet built here for the SRTP tag.
constexpr int tag_room = 16;

unsigned char const comfort_noise[32] = {0x0A, 0x00, 0x1B, 0x35, 0x4E, 0x67, 0x7F, 0x95, 0xAA, 0xBD, 0xCD, 0xDC, 0xE8,
    0xF2, 0xF8, 0xFD, 0xFE, 0xFD, 0xF8, 0xF2, 0xE8, 0xDC, 0xCD, 0xBD, 0xAA, 0x95, 0x7F, 0x67, 0x4E, 0x35, 0x1B, 0x00};

int16_t clip(int v) { return int16_t(v > 32767 ? 32767 : v < -32767 ? -32767 : v); }

int16_t sample(str const& s, int i)
{
    int16_t v;
    std::memcpy(&v, s.bytes() + 2 * i, 2);
    return v;
}

void put_sample(unsigned char* p, int i, int16_t v) { std::memcpy(p + 2 * i, &v, 2); }

str silence() { return str(static_cast<unsigned char>(0), frame_bytes); }

} // namespace

// ---- The clock ----

void call_port::start_sending()
{
    if (sending) {
        if (!rtp_timeout.pending())
            next_rtp_batch();
        return;
    }
    sending = true;
    rtcp_started = true;
    if (sdes_cname.empty()) {
        sip_uri const& u = from.addr_spec();
        str const user = u.get_user();
        str const host = u.get_host();
        if (host.empty())
            sdes_cname = str("PBX");
        else if (user.empty())
            sdes_cname = host;
        else {
            sdes_cname = user;
            sdes_cname += '@';
            sdes_cname += host;
        }
        sdes_cname += str(static_cast<unsigned char>(0), 1);
    }
    send_ticks = 0;
    if (!local_key.empty())
        srtp_key_send();
    arm_rtcp(100);
    int const keep = ptime / 10;
    for (outgoing_buffer& b : out_buffers)
        if (b.out_size() > keep) {
            b.head = b.tail - keep;
            if (b.head < 0)
                b.head += 16;
        }
    if (!rtp_timeout.pending())
        next_rtp_batch();
}

void call_port::restart_rtp_clock()
{
    if (rtp_timeout.pending())
        return;
    next_rtp_packet = rtimestamp::now_precise();
    next_rtp_packet += rtimestamp::ticks10;
    rtp_timeout.callback(rtp_thread_queue, next_rtp_packet, callback_argument(&call_port::next_rtp_batch));
}

void call_port::next_rtp_batch()
{
    bool ticked = false;
    for (auto const& [id, s] : call_port_map) {
        if (s < 0 || s >= call_port_count)
            continue;
        call_port& c = call_ports[s];
        if (!c.sending || c.pt_mode != 0)
            continue;
        ticked = true;
        c.send_ticks += 10;
        if (c.send_ticks >= c.ptime) {
            c.send_ticks = 0;
            c.send_rtp();
        }
    }
    if (!ticked) {
        next_rtp_packet.clear();
        return;
    }
    rtimestamp const now = rtimestamp::now_precise();
    long long lag = 0;
    if (!next_rtp_packet.empty()) {
        next_rtp_packet += rtimestamp::ticks10;
        lag = next_rtp_packet.diff_ticks(now);
    } else {
        next_rtp_packet = now;
        next_rtp_packet += rtimestamp::ticks10;
    }
    callback_argument const cb(&call_port::next_rtp_batch);
    if (lag >= 0)
        rtp_timeout.callback(rtp_thread_queue, next_rtp_packet, cb);
    else if (lag >= -4 * rtimestamp::ticks10)
        // Late: the missed ticks follow one another at once.
        rtp_timeout.callback(rtp_thread_queue, now, cb);
    else {
        // Too late: the backlog is dropped, not sent in a burst.
        next_rtp_packet = now;
        next_rtp_packet += rtimestamp::ticks10;
        rtp_timeout.callback(rtp_thread_queue, now, cb);
    }
}

void call_port::send_rtp()
{
    if (!fax.empty()) {
        send_t38();
        return;
    }
    if (rtp_dest.empty())
        return;
    if (!cn_mode) {
        for (outgoing_buffer const& b : out_buffers)
            if (b.source >= 0 && !b.idle) {
                send_rtp_outband();
                return;
            }
        send_rtp_inband();
        return;
    }
    rtp_timestamp += 80;
    if (++cn_ticks > 99) {
        cn_ticks = 0;
        send_comfort_noise();
    }
}

void call_port::send_rtp_inband()
{
    if (send_codec < 0)
        return;
    if (!talkspurt)
        tx_codec.marker(send_codec);
    int const lost_before = packets_lost;
    int const frames = ptime / 10;
    str payload;
    for (int i = 0; i < frames; i++) {
        // An event frame at the head of a buffer: this interval sends the
        // event instead, the frames built so far are dropped.
        for (outgoing_buffer& b : out_buffers)
            if (b.source >= 0 && b.out_size() > 0 && b.frame_codecs[b.head] == codec_dtmf) {
                b.idle = false;
                send_rtp_outband();
                return;
            }
        payload += get_10ms(send_codec);
    }
    if (packets_lost - lost_before == frames && silent_packets < 50) {
        silent_packets++;
        return;
    }
    int const p = payload_map.find_remote(send_codec);
    if (p < 0)
        return;
    last_payload_len = payload.length();
    send_rtp_inband_payload(payload, p);
    silent_packets = 0;
}

str call_port::get_10ms(int codec_id)
{
    int single = -1;
    if ((out_buffers[0].source >= 0) != (out_buffers[1].source >= 0))
        single = out_buffers[0].source >= 0 ? 0 : 1;
    // Event frames wait for the event sender; here they count as nothing.
    for (outgoing_buffer& b : out_buffers)
        while (b.out_size() > 0 && b.frame_codecs[b.head] == codec_dtmf) {
            b.frames[b.head].clear();
            b.head = b.head == 15 ? 0 : b.head + 1;
        }
    if (single >= 0 && play_file.empty() && moh_name.empty() && recordings.empty() && listeners.empty()) {
        outgoing_buffer& b = out_buffers[single];
        if (b.out_size() == 0) {
            packets_lost++;
            return tx_codec.encode(codec_id, silence());
        }
        if (b.frame_codecs[b.head] == codec_id && !b.frames[b.head].empty()) {
            str f = b.frames[b.head];
            b.frames[b.head].clear();
            b.head = b.head == 15 ? 0 : b.head + 1;
            return f;
        }
    }
    str mix = silence();
    for (outgoing_buffer& b : out_buffers) {
        if (b.source < 0 || b.out_size() == 0)
            continue;
        int const at = b.head;
        b.head = b.head == 15 ? 0 : b.head + 1;
        {
            str const decoded = tx_codec.decode(b.frame_codecs[at], b.frames[at], false);
            add_signal(mix, decoded);
        }
        // A conference frame keeps its block for the mixer's next copy;
        // others let go of the packet they point into.
        if (b.kind != 2)
            b.frames[at].clear();
    }
    if (player.is_open() || play_failed) {
        int16_t* m = reinterpret_cast<int16_t*>(mix.buffer());
        if (mix.length() >= 160)
            play_step(m);
    }
    if (moh.is_open() && mix.length() >= 160) {
        int16_t music[80];
        moh.read(music, 80);
        mix_moh(mix, music);
    }
    if (!recordings.empty() || !listeners.empty()) {
        str record = silence();
        set_signal(record, mix);
        if (rec_queue_head != rec_queue_tail) {
            add_signal(record, rec_queue[rec_queue_head]);
            rec_queue[rec_queue_head].clear();
            rec_queue_head = rec_queue_head == 15 ? 0 : rec_queue_head + 1;
        }
        for (auto& [id, r] : recordings)
            r.writer.write(record);
        for (int l : listeners)
            call_ports[l].add_audio(slot, 1, codec_linear, record);
    }
    return tx_codec.encode(codec_id, mix);
}

void call_port::add_signal(str& a, str const& b)
{
    int const n = (a.length() < b.length() ? a.length() : b.length()) / 2;
    if (n == 0)
        return;
    // Both blocks once: a read through the handles each sample would be
    // reloaded after every store into a.
    unsigned char* p = a.buffer();
    unsigned char const* q = b.bytes();
    for (int i = 0; i < n; i++) {
        int16_t x, y;
        std::memcpy(&x, p + 2 * i, 2);
        std::memcpy(&y, q + 2 * i, 2);
        put_sample(p, i, clip(int(x) + int(y)));
    }
}

void call_port::set_signal(str& a, str const& b)
{
    int const n = a.length() < b.length() ? a.length() : b.length();
    if (n == 0)
        return;
    std::memcpy(a.buffer(), b.bytes(), size_t(n));
}

void call_port::mix_moh(str& a, int16_t const* music)
{
    // The ramp works on the same samples either way; one copy keeps the
    // loop in one place.
    mix_moh(a, str(reinterpret_cast<unsigned char const*>(music), 160));
}

void call_port::add_conference_audio(int16_t const* frame)
{
    // The mix is copied into the ring's own frame, whose block get_10ms
    // leaves in place: every participant every 10 ms, no allocation.
    int const i = find_obuf(slot, 2);
    if (i < 0)
        return;
    outgoing_buffer& b = out_buffers[i];
    if (b.out_size() >= 15)
        return;
    int const prev = b.tail == 0 ? 15 : b.tail - 1;
    b.frames[b.tail].overwrite(reinterpret_cast<unsigned char const*>(frame), 160);
    b.frame_codecs[b.tail] = codec_linear;
    b.frame_timestamps[b.tail] = b.frame_timestamps[prev] + 80;
    b.tail = b.tail == 15 ? 0 : b.tail + 1;
}

void call_port::mix_moh(str& a, str const& m)
{
    int const n = (a.length() < m.length() ? a.length() : m.length()) / 2;
    if (n == 0)
        return;
    unsigned char* p = a.buffer();
    if (moh_vol_delta == 0) {
        if (moh_vol_val > 65535) {
            for (int i = 0; i < n; i++)
                put_sample(p, i, clip(int(sample(a, i)) + int(sample(m, i))));
        } else if (moh_vol_val > 0) {
            for (int i = 0; i < n; i++)
                put_sample(p, i, clip(int(sample(a, i)) + int((long long)moh_vol_val * sample(m, i) / 65536)));
        }
        return;
    }
    for (int i = 0; i < n; i++) {
        int const g = moh_vol_val;
        moh_vol_val += moh_vol_delta;
        if ((moh_vol_delta < 0 && moh_vol_val < moh_vol_dst) || (moh_vol_delta > 0 && moh_vol_val > moh_vol_dst)) {
            moh_vol_val = moh_vol_dst;
            moh_vol_delta = 0;
        }
        put_sample(p, i, clip(int(sample(a, i)) + int((long long)g * sample(m, i) / 65536)));
    }
}

// ---- Packets ----

void call_port::send_packet_out(unsigned char* packet, int length)
{
    packet[0] = 0x80;
    packet[2] = uint8_t(rtp_seq >> 8);
    packet[3] = uint8_t(rtp_seq);
    packet[4] = uint8_t(rtp_timestamp >> 24);
    packet[5] = uint8_t(rtp_timestamp >> 16);
    packet[6] = uint8_t(rtp_timestamp >> 8);
    packet[7] = uint8_t(rtp_timestamp);
    if (ssrc.length() == 4)
        std::memcpy(packet + 8, ssrc.bytes(), 4);
    else
        std::memset(packet + 8, 0, 4);
    if (srtp_active()) {
        // Never sent clear: a packet SRTP refuses (counter overflow, no
        // key) is dropped.
        srtp.send_ctx.tag_len = srtp_tag_length;
        int const n = srtp_protect(srtp.send_ctx, packet, length, 12, uint32_t(rtp_seq));
        if (n < 0) {
            srtp_send_failures++;
            rtp_seq++;
            rtp_timestamp += unsigned(ptime * 8);
            return;
        }
        rtp_octets_sent -= n - length;
        length = n;
    }
    if (multicast)
        send_multicast(packet, length);
    if (use_ipv4)
        rtp_socket.send_pdu(packet, length, false);
    if (use_ipv6)
        rtp_socket6.send_pdu(packet, length, false);
    rtp_packets_sent++;
    rtp_octets_sent += length - 12;
    rtp_seq++;
    rtp_timestamp += unsigned(ptime * 8);
}

void call_port::send_rtp_inband_payload(str const& payload, int payload_type)
{
    if (payload.empty())
        return;
    passthrough_active = false;
    unsigned char local[max_packet + tag_room];
    str big;
    unsigned char* packet = local;
    if (payload.length() + 12 > max_packet)
        packet = big.writable(payload.length() + 12 + tag_room);
    packet[1] = uint8_t((talkspurt ? 0 : 0x80) | (payload_type & 0x7F));
    std::memcpy(packet + 12, payload.bytes(), size_t(payload.length()));
    send_packet_out(packet, payload.length() + 12);
    talkspurt = true;
    event_started = false;
}

void call_port::send_rtp_passthrough(
    unsigned char* payload, int length, bool marker, int payload_type, rtimestamp const& time)
{
    if (length <= 0)
        return;
    unsigned char* packet = payload - 12;
    packet[1] = uint8_t((marker ? 0x80 : 0) | (payload_type & 0x7F));
    send_packet_out(packet, length + 12);
    last_rtp_sent = time;
}

void call_port::send_comfort_noise()
{
    talkspurt = false;
    unsigned char packet[12 + sizeof comfort_noise + tag_room];
    std::memcpy(packet + 12, comfort_noise, sizeof comfort_noise);
    packet[1] = 0x80 | 13;
    passthrough_active = false;
    send_packet_out(packet, 12 + int(sizeof comfort_noise));
    talkspurt = false;
}
