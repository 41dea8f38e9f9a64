// Which codecs a leg offers or accepts, and which one it sends. The leg's own
// order comes from call control; the bridged leg's remote party may move one
// codec to the front so that both legs can relay it without transcoding.
// srv_run_mutex held throughout.

#include <set>

#include "calllegs/call_port.h"
#include "foundation/trace.h"

namespace {

str const c_rtp_savp("RTP/SAVP");

// The codecs a leg sends as audio: never the event or comfort-noise types,
// which carry no speech of their own.
bool is_audio_codec(int id) { return id >= 0 && id != codec_dtmf && id != codec_cn; }

} // namespace

void call_port::set_secure(bool on)
{
    secure = on;
    if (on)
        media_profile = c_rtp_savp;
}

void call_port::set_codecs(str const& list, bool lock)
{
    if (list.empty())
        codecs = local_codec_maping.preference;
    else
        read_codec_list(list, codecs);
    codec_lock = lock;
    log_msg(log_group::media, 7,
        str::sprintf("set_codecs: for %s codecs \"%s\", codec_preference count %d", str::arg_str(call_id),
            str::arg_str(list), str::arg_int(int(codecs.size()))));
}

void call_port::update_codecs()
{
    send_codecs.clear();
    bool dtmf = false;
    std::set<int> taken;
    codec_map const* hint = nullptr;
    if (codec_hint >= 0 && codec_hint < call_port_count)
        hint = &call_ports[codec_hint].payload_map;
    bool const answering = oa_state == 1;

    auto supported = [&](int c) {
        if (!answering || payload_map.find_remote(c) != -1)
            return true;
        log_msg(log_group::media, 9,
            str::sprintf("update_codecs for %s: Other side does not support codec %s", str::arg_str(call_id),
                str::arg_str(get_codec_name(c))));
        return false;
    };
    auto take = [&](int c) {
        taken.insert(c);
        if (c == codec_dtmf) {
            dtmf = true;
            return;
        }
        send_codecs.push_back(c);
        log_msg(log_group::media, 9,
            str::sprintf("update_codecs for %s: adding codec %s to available list", str::arg_str(call_id),
                str::arg_str(get_codec_name(c))));
    };

    // The first of the own codecs that the bridged leg's remote knows goes
    // first: both legs can then relay it unchanged.
    if (hint)
        for (int c : codecs) {
            if (!supported(c))
                continue;
            if (hint->find_remote(c) != -1 && !taken.count(c)) {
                take(c);
                break;
            }
        }
    for (int c : codecs) {
        if (!supported(c))
            continue;
        if (!taken.count(c))
            take(c);
    }
    // Telephone-event never goes out without a codec for the speech.
    if (dtmf && !send_codecs.empty())
        send_codecs.push_back(codec_dtmf);
    log_msg(log_group::media, 9,
        str::sprintf("update_codecs for %s: codec_preference size %d, available codecs size %d", str::arg_str(call_id),
            str::arg_int(int(codecs.size())), str::arg_int(int(send_codecs.size()))));
}

void call_port::determine_send_codec()
{
    m_line const* audio = nullptr;
    for (m_line const& m : local_sdp.media)
        if (m.media == m_line::m_audio) {
            audio = &m;
            break;
        }
    if (!audio)
        return;
    // The first speech codec of the answer, read in the map as it stood: a
    // leg that chose telephone-event or comfort noise would send no audio.
    for (str const& f : audio->formats) {
        int const c = f.is_number() ? payload_map.find_local(f.value()) : -1;
        if (!is_audio_codec(c))
            continue;
        send_codec = c;
        log_msg(log_group::media, 6,
            str::sprintf("Codec %s is chosen for call id %s", str::arg_str(get_codec_name(c)), str::arg_str(call_id)));
        break;
    }
    // The map now describes exactly the payload types of this answer.
    payload_map.clear();
    read_payload_types(*audio, payload_map);
}
