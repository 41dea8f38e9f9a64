#pragma once
// Codecs: the process-wide codec ids and the transcoder of one direction of a
// call leg.

#include <array>
#include <cstdint>

#include "foundation/str.h"
#include "media/codec_map.h"
#include "media/g722.h"
#include "media/g726.h"

// Music-on-hold RTP sources.
int moh_rtps_size();


struct gsm_state;
struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

// Samples of a 10 ms frame at 8000 Hz, and its size in bytes.
constexpr int frame_samples = 80;
constexpr int frame_bytes = 160;

// Internal audio (16-bit samples in host order at 8000 Hz) to the payload of
// an RTP codec and back, with every piece of coder state that runs on from
// packet to packet. Used under srv_run_mutex only. The GSM and G.729A states
// are the libraries' own blocks, held by pointer, made at their first use
// and dropped whole when a coder restarts.
class codec {
public:
    codec();
    // A fresh transcoder: nothing of the source, buffered audio least of all.
    codec(codec const&);
    codec& operator=(codec const&) = delete;
    ~codec();

    // Restarts every coder (a slot is set up or cleared): a new call on a
    // slot must not adapt from the state the previous call left. Buffered
    // GSM audio stays.
    void clear();
    // A talk spurt begins on the sending side.
    void marker(int codec_id);
    str encode(int codec_id, str const& samples);
    // all: hand out every decoded GSM sample; otherwise 10 ms per call.
    str decode(int codec_id, str const& payload, bool all);

    static bool valid_media_type(int id);

    // Little-endian file order to host order and back.
    static str file_to_short(str const& s);
    static str short_to_file(str const& s);
    static void check_rep();
    static str swap_short(str const& s);

    static str encode_ulaw(str const& samples);
    static str decode_ulaw(str const& codes);
    static str convert_ulaw_to_alaw(str const& codes);
    static str convert_alaw_to_ulaw(str const& codes);

    static bool check_representation;
    static bool need_swap;

private:
    gsm_state* gsm_dec;
    gsm_state* gsm_enc;
    str gsm_in;
    str gsm_out;
    g726 g726_enc;
    g726 g726_dec;
    bcg729EncoderChannelContextStruct_struct* g729_enc;
    bcg729DecoderChannelContextStruct_struct* g729_dec;
    g722 g722_codec;

    void release_coders();
};

// The G.711 tables: u-law code of every 14-bit sample (index sample + 8192),
// the linear value of every u-law code, and the code conversions.
extern std::array<unsigned char, 16384> const linear2ulaw;
extern std::array<int16_t, 256> const ulaw2linear;
extern std::array<unsigned char, 256> const loc_aud_ulaw2alaw;
extern std::array<unsigned char, 256> const loc_aud_alaw2ulaw;
