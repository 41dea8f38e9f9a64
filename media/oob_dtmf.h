#pragma once
// Keys as RFC 4733 telephone events on the sending side of a leg: the
// character a key is reported as, the event packet, and the sender that
// paces one event over the leg's packet intervals. The leg owns one sender
// and feeds it from its output buffers; everything runs under
// srv_run_mutex.

#include <cstdint>

#include "foundation/str.h"

class codec;
class dtmf_synthesizer;

// The character a key code is reported as (DialogDTMF): codes 0..9, 10 "*",
// 11 "#", 16 "R", 31 "S"; the characters "0".."9", "*", "#" and "F" stand
// for themselves. 0 for anything else (A to D included): not reported.
char dtmf_report_char(int code);

// One RFC 4733 packet: 12-byte RTP header (the marker when `marker`) and the
// event: code, end bit with volume 10, duration (big-endian).
str get_oob_dtmf(
    int payload_type, bool marker, uint16_t seq, uint32_t timestamp, uint32_t ssrc, int code, int duration, bool end);

// One packet of a key sent as tone to a party without telephone-event:
// ptime / 10 frames of the synthesizer's tone, encoded in the send codec;
// when no talk spurt is running the coder starts one first.
str dtmf_tone_payload(dtmf_synthesizer& synth, codec& tx, int send_codec, int code, int ptime, bool talkspurt);

class oob_event_sender {
public:
    enum class state { idle, sending };
    // What one packet interval sends.
    enum class action { nothing, event, end, tone, tone_end };
    struct step {
        action what = action::nothing;
        int code = 0;
        int duration = 0;    // event and end: the duration the packet carries
        bool marker = false; // event: the first packet of the event
        uint32_t timestamp = 0;
        int copies = 0; // end: sent three times with one sequence number
    };

    // No refresh for this long (8 kHz samples) ends an event whose end
    // packets were lost: a few missed refreshes of a source that refreshes
    // every 50 ms.
    static constexpr int lost_end_samples = 1600;
    // The duration field is 16 bits; a longer event stays at the top.
    static constexpr int max_duration = 0xFFFF;

    // A packet of the source's event without the end bit: key is the
    // source's RTP timestamp bytes, the same for every packet of one event.
    // False for a late refresh of an event that has ended (end packet,
    // audio, or lost end packets): it is not sent again.
    bool refresh(str const& key, int code);
    // The source's end packet.
    void end_received();
    // Audio from the source arrived: whatever event it was sending is over.
    void audio_received();
    // One packet interval of ptime ms; rtp_timestamp is the leg's current
    // send timestamp; telephone_event: the party negotiated the events
    // (otherwise the key goes out as tone).
    step interval(int ptime, uint32_t rtp_timestamp, bool telephone_event);
    void clear();

    state current() const { return st; }

private:
    state st = state::idle;
    bool pending = false; // an event frame is queued (refreshed, no end yet)
    bool ended = false;   // the source ended it (end packet or audio)
    str pending_key;
    int pending_code = 0;
    str oob_event_key;
    int oob_event_code = 0;
    uint32_t oob_event_timestamp = 0;
    int oob_event_duration = 0;
    bool event_started = false;
    int quiet = 0;      // samples since the last refresh
    str last_ended_key; // refreshes of an event ended for lost end packets
};
