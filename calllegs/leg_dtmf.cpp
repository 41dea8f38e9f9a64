// Keys on a leg: reported once to the call-control half, and passed on to
// the destination legs in the form each takes: RFC 4733 packets when its
// party negotiated telephone-event, tone in its audio otherwise, and an INFO
// request when its party announced the telephone-event package and the key
// did not travel in the media. INFO bodies (text, advice of charge) go to
// the destination legs as they came.

#include <cstring>

#include "calllegs/call_port.h"
#include "calllegs/leg_soap.h"

namespace {

bool dtmf_valid_slot(int s) { return s >= 0 && s < call_port_count; }

// An event frame in an output buffer: the source packet's 4 timestamp bytes
// (the key of the event), then the code.
constexpr int event_frame_bytes = 5;

} // namespace

// ---- Reporting and INFO ----

void call_port::handle_dtmf(int key)
{
    char const c = dtmf_report_char(key);
    if (c == 0)
        return;
    soap_dialog_dtmf(slot, c, keys_secret);
}

void call_port::send_telephony_event(int key)
{
    // Only keys: the recogniser's blank and unknown classes come here too.
    if (key < 0 || key > 15)
        return;
    // With telephone-event negotiated here the key travels in the media.
    if (payload_map.find_remote(codec_dtmf) >= 0)
        return;
    for (int d : rtp_dests) {
        if (!dtmf_valid_slot(d))
            continue;
        call_port& o = call_ports[d];
        if (!o.empty() && o.peer_allows_telephone_event)
            o.send_telephone_event(static_cast<char>(key));
    }
}

void call_port::forward_info_message(str const& body)
{
    for (int d : rtp_dests)
        if (dtmf_valid_slot(d) && !call_ports[d].empty())
            call_ports[d].forward_info(body);
}

void call_port::send_aoc(str const& body)
{
    for (int d : rtp_dests)
        if (dtmf_valid_slot(d) && !call_ports[d].empty())
            call_ports[d].send_aoc_info(body);
}

// ---- Events queued by a source ----

void call_port::set_oob(int source, int kind, unsigned int timestamp, unsigned char const* key, int event)
{
    int const i = find_obuf(source, kind);
    if (i < 0)
        return;
    // A late refresh of an event ended for its lost end packets is dropped:
    // the source's audio flows again.
    if (!oob_sender.refresh(str(key, 4), event))
        return;
    outgoing_buffer& b = out_buffers[i];
    // The event replaces whatever audio of that source was waiting.
    b.out_clear();
    b.frames[0].clear();
    unsigned char* f = b.frames[0].writable(event_frame_bytes);
    std::memcpy(f, key, 4);
    f[4] = static_cast<unsigned char>(event);
    b.frame_codecs[0] = codec_dtmf;
    b.frame_timestamps[0] = timestamp;
    b.tail = 1;
}

void call_port::end_oob(int source, int kind)
{
    int const i = find_obuf(source, kind);
    if (i < 0)
        return;
    outgoing_buffer& b = out_buffers[i];
    bool const holds_event = b.out_size() > 0 && b.frame_codecs[b.head] == codec_dtmf;
    if (holds_event) {
        b.frames[b.head].clear();
        b.head = b.head == 15 ? 0 : b.head + 1;
    }
    // Only the source of the event ends it; repeated end packets find
    // nothing left to end.
    if (holds_event || !b.idle)
        oob_sender.end_received();
}

// ---- Sending ----

void call_port::send_rtp_outband()
{
    // The end test: a buffer sending an event that the source emptied (end
    // packet) or refilled with audio has ended it.
    for (outgoing_buffer const& b : out_buffers)
        if (b.source >= 0 && !b.idle && (b.out_size() == 0 || b.frame_codecs[b.head] != codec_dtmf)) {
            oob_sender.end_received();
            break;
        }
    int const pt = payload_map.find_remote(codec_dtmf);
    oob_event_sender::step const s = oob_sender.interval(ptime, rtp_timestamp, pt >= 0);
    oob_event_code = s.code;
    switch (s.what) {
    case oob_event_sender::action::event:
        send_event_packet(pt, s, false, 1);
        return;
    case oob_event_sender::action::tone:
        send_dtmf_tone(s.code);
        return;
    case oob_event_sender::action::end:
        send_event_packet(pt, s, true, s.copies);
        break;
    case oob_event_sender::action::tone_end:
        send_dtmf_tone(s.code);
        dtmf_tx_synth.clear();
        break;
    case oob_event_sender::action::nothing:
        break;
    }
    // The event is over: audio queued behind it is dropped.
    oob_event_code = -1;
    oob_event_key.clear();
    for (outgoing_buffer& b : out_buffers) {
        b.idle = true;
        while (b.out_size() > 0) {
            b.frames[b.head].clear();
            b.head = b.head == 15 ? 0 : b.head + 1;
        }
        b.out_clear();
    }
}

void call_port::send_event_packet(int payload_type, oob_event_sender::step const& s, bool end, int copies)
{
    uint32_t ssrc_value = 0;
    if (ssrc.length() == 4) {
        unsigned char const* p = ssrc.bytes();
        ssrc_value = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    oob_event_timestamp = s.timestamp;
    oob_event_duration = s.duration;
    str const packet = get_oob_dtmf(payload_type, s.marker, uint16_t(rtp_seq), s.timestamp, ssrc_value, s.code,
        s.duration, end);
    unsigned char out[64];
    int length = packet.length();
    if (length > int(sizeof out) - 16)
        return;
    std::memcpy(out, packet.bytes(), size_t(length));
    if (srtp_active()) {
        srtp.send_ctx.tag_len = srtp_tag_length;
        length = srtp_protect(srtp.send_ctx, out, length, 12, uint32_t(rtp_seq));
        if (length < 0) {
            srtp_send_failures++;
            length = 0;
        }
    }
    for (int i = 0; i < copies && length > 0; i++) {
        if (use_ipv4)
            rtp_socket.send_pdu(out, length, false);
        if (use_ipv6)
            rtp_socket6.send_pdu(out, length, false);
    }
    // The copies share one sequence number.
    rtp_packets_sent += copies;
    rtp_octets_sent += copies * (packet.length() - 12);
    rtp_seq++;
    rtp_timestamp += unsigned(ptime * 8);
    passthrough_active = false;
    event_started = true;
    talkspurt = false;
}

void call_port::send_dtmf_tone(int code)
{
    if (send_codec < 0)
        return;
    int const p = payload_map.find_remote(send_codec);
    if (p < 0)
        return;
    str const payload = dtmf_tone_payload(dtmf_tx_synth, tx_codec, send_codec, code, ptime, talkspurt);
    send_rtp_inband_payload(payload, p);
}
