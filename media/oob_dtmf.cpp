#include "media/oob_dtmf.h"

#include <cstring>

#include "media/codec.h"
#include "media/dtmf.h"

char dtmf_report_char(int code)
{
    if (code >= 0 && code <= 9)
        return static_cast<char>('0' + code);
    switch (code) {
    case 10:
        return '*';
    case 11:
        return '#';
    case 16:
        return 'R';
    case 31:
        return 'S';
    case '*':
    case '#':
    case 'F':
        return static_cast<char>(code);
    default:
        break;
    }
    if (code >= '0' && code <= '9')
        return static_cast<char>(code);
    return 0;
}

str get_oob_dtmf(
    int payload_type, bool marker, uint16_t seq, uint32_t timestamp, uint32_t ssrc, int code, int duration, bool end)
{
    str out;
    unsigned char* p = out.writable(16);
    p[0] = 0x80;
    p[1] = static_cast<unsigned char>((payload_type & 0x7F) | (marker ? 0x80 : 0));
    p[2] = static_cast<unsigned char>(seq >> 8);
    p[3] = static_cast<unsigned char>(seq);
    p[4] = static_cast<unsigned char>(timestamp >> 24);
    p[5] = static_cast<unsigned char>(timestamp >> 16);
    p[6] = static_cast<unsigned char>(timestamp >> 8);
    p[7] = static_cast<unsigned char>(timestamp);
    p[8] = static_cast<unsigned char>(ssrc >> 24);
    p[9] = static_cast<unsigned char>(ssrc >> 16);
    p[10] = static_cast<unsigned char>(ssrc >> 8);
    p[11] = static_cast<unsigned char>(ssrc);
    p[12] = static_cast<unsigned char>(code);
    p[13] = end ? 0x8A : 0x0A;
    p[14] = static_cast<unsigned char>(duration >> 8);
    p[15] = static_cast<unsigned char>(duration);
    return out;
}

str dtmf_tone_payload(dtmf_synthesizer& synth, codec& tx, int send_codec, int code, int ptime, bool talkspurt)
{
    int frames = ptime / 10;
    if (frames <= 0)
        return str();
    str audio;
    unsigned char* p = audio.writable(frames * frame_bytes);
    int16_t frame[frame_samples];
    for (int i = 0; i < frames; ++i) {
        synth.get_samples(code, frame);
        std::memcpy(p + i * frame_bytes, frame, frame_bytes);
    }
    if (!talkspurt)
        tx.marker(send_codec);
    return tx.encode(send_codec, audio);
}

bool oob_event_sender::refresh(str const& key, int code)
{
    // A late refresh of an event already ended for lost end packets must not
    // start it again as a second key press.
    if (!last_ended_key.empty() && key == last_ended_key)
        return false;
    pending = true;
    ended = false;
    pending_key = key;
    pending_code = code;
    quiet = 0;
    return true;
}

// An ended event is not started again by a refresh that comes late (after
// its end packets, or from a phone that sends audio and events together):
// one key press is one event.
void oob_event_sender::end_received()
{
    if (pending) {
        ended = true;
        last_ended_key = pending_key;
    }
}

void oob_event_sender::audio_received() { end_received(); }

void oob_event_sender::clear() { *this = oob_event_sender(); }

oob_event_sender::step oob_event_sender::interval(int ptime, uint32_t rtp_timestamp, bool telephone_event)
{
    step s;
    int samples = ptime * 8;
    if (pending && !ended) {
        quiet += samples;
        if (quiet > lost_end_samples) {
            ended = true;
            last_ended_key = pending_key;
        }
    }
    if (st == state::sending && (ended || !pending)) {
        // The event is over: end packets (or one more tone) and back to idle.
        if (telephone_event) {
            oob_event_duration += samples;
            if (oob_event_duration > max_duration)
                oob_event_duration = max_duration;
            s.what = action::end;
            s.copies = 3;
            s.duration = oob_event_duration;
            s.timestamp = oob_event_timestamp;
        } else {
            s.what = action::tone_end;
        }
        s.code = oob_event_code;
        oob_event_key.clear();
        st = state::idle;
        pending = false;
        ended = false;
        return s;
    }
    if (!pending || ended) {
        pending = false;
        ended = false;
        return s;
    }
    if (st == state::idle || pending_key != oob_event_key) {
        // A new event; an old one replaced without its end gets none.
        oob_event_key = pending_key;
        oob_event_code = pending_code;
        oob_event_timestamp = rtp_timestamp;
        oob_event_duration = 0;
        event_started = false;
        st = state::sending;
    }
    s.code = oob_event_code;
    if (telephone_event) {
        oob_event_duration += samples;
        if (oob_event_duration > max_duration)
            oob_event_duration = max_duration;
        s.what = action::event;
        s.duration = oob_event_duration;
        s.marker = !event_started;
        s.timestamp = oob_event_timestamp;
        event_started = true;
    } else {
        s.what = action::tone;
    }
    return s;
}
