#include "media/sconf.h"

#include <algorithm>
#include <cstring>

#include "foundation/mutex.h"

namespace {
never_destroyed<std::map<int, confmix>> confmixs_storage;

inline int16_t clip16(int32_t v) { return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// The next blank-separated name of a list and the rest after it.
str first_name(str const& names, str& rest)
{
    int const n = names.length();
    unsigned char const* p = names.bytes();
    int a = 0;
    while (a < n && p[a] == ' ')
        a++;
    int b = a;
    while (b < n && p[b] != ' ')
        b++;
    int c = b;
    while (c < n && p[c] == ' ')
        c++;
    rest = names.substr(c);
    return names.substr(a, b - a);
}
} // namespace

std::map<int, confmix>& confmixs = confmixs_storage.v;
confmix_services mixer_services;

int confmixs_size() { return int(confmixs.size()); }

void add_signal(int32_t* sum, int16_t const* frame)
{
    for (int i = 0; i < 80; i += 4) {
        sum[i] += frame[i];
        sum[i + 1] += frame[i + 1];
        sum[i + 2] += frame[i + 2];
        sum[i + 3] += frame[i + 3];
    }
}

void sub_signal(int32_t const* sum, int16_t const* frame, int16_t* out)
{
    for (int i = 0; i < 80; i++)
        out[i] = clip16(sum[i] - frame[i]);
}

void clip_signal(int32_t const* sum, int16_t* out)
{
    for (int i = 0; i < 80; i++)
        out[i] = clip16(sum[i]);
}

int16_t max_signal(int16_t const* frame)
{
    int16_t m0 = 0, m1 = 0, m2 = 0, m3 = 0;
    for (int i = 0; i < 80; i += 4) {
        m0 = std::max(m0, frame[i]);
        m1 = std::max(m1, frame[i + 1]);
        m2 = std::max(m2, frame[i + 2]);
        m3 = std::max(m3, frame[i + 3]);
    }
    return std::max(std::max(m0, m1), std::max(m2, m3));
}

bool confmix::part::is_speaking(int16_t const* frame)
{
    int const p = max_signal(frame);
    level = level < p ? (level * 7 + p) / 8 : (level * 127 + p) / 128;
    if (level >= threshold) {
        if (level > 4 * threshold)
            threshold = threshold * 256 / 255;
        return true;
    }
    if (p <= out_level / 2 && level <= out_level / 2 && out_level >= 1024) {
        // Only the echo of what the participant hears.
        if (threshold > 1024)
            threshold = threshold * 2047 / 2048;
        return false;
    }
    return true;
}

void confmix::part::monitor(int16_t const* frame)
{
    int const p = max_signal(frame);
    out_level = out_level < p ? (out_level * 3 + p) / 4 : (out_level * 63 + p) / 64;
}

confmix::confmix(int id_)
    : id(id_)
{
}

confmix::~confmix() { timer.clear(); }

void confmix::add_participant(int slot)
{
    if (slot < 0 || slot > confmix_max_slot)
        return;
    bool const was_empty = parts.empty();
    if (!parts.count(slot)) {
        parts.try_emplace(slot);
        if (mixer_services.allocate)
            mixer_services.allocate(slot);
    }
    if (was_empty)
        start_sending();
}

void confmix::remove_participant(int slot)
{
    if (slot < 0 || slot > confmix_max_slot || !parts.count(slot))
        return;
    if (mixer_services.release)
        mixer_services.release(slot);
    parts.erase(slot);
    if (parts.empty())
        stop_sending();
}

void confmix::add_audio(int slot, str const& frame)
{
    if (frame.length() != 160) {
        // Not a whole frame: counted as speech and dropped, there is
        // nothing to mix of it.
        return;
    }
    int16_t samples[80];
    std::memcpy(samples, frame.bytes(), 160);
    add_audio(slot, samples);
}

void confmix::add_audio(int slot, int16_t const* frame)
{
    auto it = parts.find(slot);
    if (it == parts.end())
        return;
    part& p = it->second;
    if (p.is_speaking(frame) && p.out_size() < 6) {
        std::memcpy(p.frames[p.write_index], frame, 160);
        p.write_index = p.write_index == 7 ? 0 : p.write_index + 1;
    }
}

void confmix::clear_jitter(int slot)
{
    auto it = parts.find(slot);
    if (it != parts.end())
        it->second.out_clear();
}

void confmix::set_play_file(str const& names)
{
    if (announcement.is_open()) {
        if (names.empty())
            return;
        if (!announcement_queue.empty())
            announcement_queue += ' ';
        announcement_queue += names;
        return;
    }
    str rest;
    announcement.open(first_name(names, rest), false);
    announcement_queue = rest;
}

void confmix::start_sending()
{
    due = rtimestamp::now_precise();
    schedule_next_packet();
}

void confmix::stop_sending() { timer.clear(); }

void confmix::schedule_next_packet()
{
    due += 2 * rtimestamp::ticks10;
    rtimestamp const now = rtimestamp::now_precise();
    if (due < now)
        due = now;
    timer.callback(rtp_thread_queue, due, callback_argument(&confmix::next_sample, id));
}

void confmix::next_sample(int id)
{
    auto it = confmixs.find(id);
    if (it == confmixs.end())
        return;
    it->second.broadcast();
    it->second.broadcast();
    it->second.schedule_next_packet();
}

void confmix::broadcast()
{
    int32_t sum[80] = {};
    for (auto& [slot, p] : parts) {
        if (p.out_size() > 0) {
            p.current = p.frames[p.read_index];
            p.has_current = true;
            p.read_index = p.read_index == 7 ? 0 : p.read_index + 1;
            add_signal(sum, p.current);
        } else
            p.has_current = false;
    }
    if (announcement.is_open()) {
        int16_t a[80];
        if (announcement.read_samples(a, 80))
            add_signal(sum, a);
        else {
            announcement.close();
            if (!announcement_queue.empty()) {
                str rest;
                str const next = first_name(announcement_queue, rest);
                announcement_queue = rest;
                announcement.open(next, false);
            }
        }
    }
    int16_t out[80];
    for (auto& [slot, p] : parts) {
        if (p.has_current)
            sub_signal(sum, p.current, out);
        else
            clip_signal(sum, out);
        p.monitor(out);
        if (mixer_services.deliver)
            mixer_services.deliver(slot, out);
    }
}
