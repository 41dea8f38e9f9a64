#include "media/codec_map.h"

#include <algorithm>
#include <iterator>

#include "db/config.h"


codec_map local_codec_maping;

namespace {

std::map<str, int> known_codecs;
std::map<int, str> codec_names;
int next_codec = 1;

str const c_g729a_rate("g729a/8000");
str const c_g729_rate("g729/8000");

// Lower case, channel count dropped, g729a as g729.
str normalise(str const& name)
{
    str n = name.tolower();
    str const third = n.get_field(2, '/');
    if (!third.empty()) {
        str two = n.get_field(0, '/');
        two += '/';
        two += n.get_field(1, '/');
        n = two;
    }
    if (n == c_g729a_rate)
        n = c_g729_rate;
    return n;
}

} // namespace

void codec_map::add(int payload_type, int id)
{
    pt_to_codec[payload_type] = id;
    codec_to_pt[id] = payload_type;
    if (payload_type >= 0 && payload_type < 128)
        local_fast[payload_type] = id >= 0 && id < 0xFFFF ? (unsigned short)(id + 1) : 0;
    if (id >= 0 && id < 64)
        remote_fast[id] = payload_type >= 0 && payload_type < 0xFF ? (unsigned char)(payload_type + 1) : 0;
}

int codec_map::find_local(int payload_type) const
{
    if (payload_type >= 0 && payload_type < 128 && local_fast[payload_type] != 0)
        return local_fast[payload_type] - 1;
    auto i = pt_to_codec.find(payload_type);
    return i == pt_to_codec.end() ? -1 : i->second;
}

int codec_map::find_remote(int id) const
{
    if (id >= 0 && id < 64 && remote_fast[id] != 0)
        return remote_fast[id] - 1;
    auto i = codec_to_pt.find(id);
    return i == codec_to_pt.end() ? -1 : i->second;
}

int codec_map::get_dynamic(int id)
{
    int pt = 96;
    if (!pt_to_codec.empty() && pt_to_codec.rbegin()->first > 95)
        pt = pt_to_codec.rbegin()->first + 1;
    if (pt > 127) {
        pt = -1;
        for (int p = 96; p <= 127; p++)
            if (!pt_to_codec.count(p)) {
                pt = p;
                break;
            }
        if (pt < 0)
            return -1;
    }
    add(pt, id);
    return pt;
}

void codec_map::clear()
{
    pt_to_codec.clear();
    codec_to_pt.clear();
    preference.clear();
    std::fill(std::begin(local_fast), std::end(local_fast), 0);
    std::fill(std::begin(remote_fast), std::end(remote_fast), 0);
}

int get_local_codec(str const& name)
{
    str const n = normalise(name);
    auto i = known_codecs.find(n);
    if (i != known_codecs.end())
        return i->second;
    int const id = next_codec++;
    known_codecs.emplace(n, id);
    codec_names.emplace(id, n);
    return id;
}

int find_local_codec(str const& name)
{
    auto i = known_codecs.find(normalise(name));
    return i == known_codecs.end() ? -1 : i->second;
}

int get_local_codec2(str const& entry)
{
    if (entry.is_number())
        return local_codec_maping.find_local(entry.value());
    str e = entry.tolower();
    if (e == "g729a")
        e = str("g729");
    for (auto const& [name, id] : known_codecs)
        if (name.get_field(0, '/') == e)
            return id;
    struct alias {
        char const* name;
        int const* id;
    };
    static alias const aliases[] = {{"ulaw", &codec_ulaw}, {"alaw", &codec_alaw}, {"gsm", &codec_gsm},
        {"cn", &codec_cn}, {"g729", &codec_g729}, {"g726-32", &codec_g726}, {"g722", &codec_g722}};
    for (alias const& a : aliases)
        if (e == a.name)
            return *a.id;
    return -1;
}

str get_codec_name(int id)
{
    auto i = codec_names.find(id);
    return i == codec_names.end() ? str() : i->second;
}

int get_local_codec(int payload_type) { return local_codec_maping.find_local(payload_type); }

int get_remote_codec(int id) { return local_codec_maping.find_remote(id); }

void read_codec_list(str const& list, std::list<int>& out)
{
    out.clear();
    str text = list.strip(str::lws);
    while (!text.empty()) {
        str const field = text.get_field(0, ' ');
        text = text.get_rest(1, ' ').strip(str::lws);
        int const id = get_local_codec2(field);
        if (id != -1)
            out.push_back(id);
    }
    out.push_back(codec_dtmf);
}

void refresh_local_codec_maping(str const& setting) { read_codec_list(setting, local_codec_maping.preference); }

void refresh_local_codec_maping() { refresh_local_codec_maping(ctrl_read_registry(ctrl_settings::codec_preference)); }

void init_codecs()
{
    static bool registered = false;
    if (registered) {
        // The ids are fixed once; only the preference is read again.
        refresh_local_codec_maping();
        return;
    }
    registered = true;
    codec_dtmf = get_local_codec(str("telephone-event/8000"));
    codec_ulaw = get_local_codec(str("pcmu/8000"));
    codec_alaw = get_local_codec(str("pcma/8000"));
    codec_gsm = get_local_codec(str("gsm/8000"));
    codec_g726 = get_local_codec(str("g726-32/8000"));
    codec_linear = get_local_codec(str("l16/8000"));
    codec_g722 = get_local_codec(str("g722/8000"));
    codec_g729 = get_local_codec(str("g729/8000"));
    codec_cn = get_local_codec(str("cn/8000"));
    local_codec_maping.add(0, codec_ulaw);
    local_codec_maping.add(8, codec_alaw);
    local_codec_maping.add(3, codec_gsm);
    local_codec_maping.add(2, codec_g726);
    local_codec_maping.add(9, codec_g722);
    local_codec_maping.add(101, codec_dtmf);
    local_codec_maping.add(18, codec_g729);
    local_codec_maping.add(13, codec_cn);
    refresh_local_codec_maping();
}

bool valid_media_type(int id)
{
    return id > 0
        && (id == codec_ulaw || id == codec_alaw || id == codec_gsm || id == codec_linear || id == codec_g726
            || id == codec_g722 || id == codec_g729);
}

int known_codecs_size() { return int(known_codecs.size()); }
