#pragma once
// Codec ids: the process-wide names of the audio formats, independent of the
// RTP payload types of any one session, and the payload map of a session.
// No lock of its own: the registry grows only on the SIP-server half under
// srv_run_mutex, and the preference is rebuilt under that lock too.

#include <list>
#include <map>

#include "foundation/str.h"

// The nine built-in ids: init_codecs registers them in this order, so they
// hold these values from the start.
inline int codec_dtmf = 1;
inline int codec_ulaw = 2;
inline int codec_alaw = 3;
inline int codec_gsm = 4;
inline int codec_g726 = 5;
inline int codec_linear = 6;
inline int codec_g722 = 7;
inline int codec_g729 = 8;
inline int codec_cn = 9;

// Payload type to codec id and back, and the codec ids in order of preference.
class codec_map {
public:
    // Replaces earlier entries under the same keys; an old entry under the
    // other key stays.
    void add(int payload_type, int id);
    int find_local(int payload_type) const;
    int find_remote(int id) const;
    // A dynamic payload type for the codec, entered with add: 96 on a map
    // whose types are all 95 or less, else the largest plus one; when that
    // would pass 127, the lowest free type of 96 to 127. -1, entering
    // nothing, when all 32 are taken: a payload type never exceeds 127.
    int get_dynamic(int id);
    void clear();

    std::map<int, int> pt_to_codec;
    std::map<int, int> codec_to_pt;
    std::list<int> preference;

private:
    // The two maps again as arrays (value + 1, 0 for none), read for every
    // relayed packet without walking a tree; add and clear keep them equal
    // to the maps.
    unsigned short local_fast[128] {};
    unsigned char remote_fast[64] {};
};

// The static payload types and the system-wide preference.
extern codec_map local_codec_maping;

// Registers the built-in names in their fixed order and the static payload
// types, then reads the preference. Once, at start-up, before any call leg.
void init_codecs();
// The id of a name ("PCMU/8000", "pcmu/8000/1"; any case, the channel count
// dropped, g729a read as g729); a name not known yet is registered under the
// next id. Only the start-up registers names: a peer's names go through
// find_local_codec, so that no peer can grow the registry.
int get_local_codec(str const& name);
// The same lookup without registering: -1 for a name not known.
int find_local_codec(str const& name);
// One entry of a preference list: a static payload type number, or a name
// without rate ("pcma", or the aliases ulaw, alaw, ...); -1 when nothing
// matches. Registers nothing.
int get_local_codec2(str const& entry);
// The registered name of an id; empty for an id never handed out.
str get_codec_name(int id);
// The codec of a static payload type, and the static payload type of a codec;
// -1 when none.
int get_local_codec(int payload_type);
int get_remote_codec(int id);
// The ids of a blank-separated list of entries (get_local_codec2; unknown
// entries dropped, duplicates kept) followed by telephone-event, always.
void read_codec_list(str const& list, std::list<int>& out);
// Rebuilds local_codec_maping.preference from codec_preference (blank
// separated entries, telephone-event always last). The text form is the
// rebuild itself.
void refresh_local_codec_maping();
void refresh_local_codec_maping(str const& setting);
// The ids the transcoder turns into audio: pcmu, pcma, gsm, l16, g726-32,
// g722 and g729.
bool valid_media_type(int id);
// Entries of the name registry (the memory report).
int known_codecs_size();
