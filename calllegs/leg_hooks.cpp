// What the call-control half turns on for a leg's media: its announcement,
// its conference and multicast paging. The player and the conference mixer
// take their state from the fields set here. srv_run_mutex held throughout.

#include <atomic>
#include <vector>

#include "calllegs/call_port.h"
#include "calllegs/callhandler.h"
#include "calllegs/leg_soap.h"
#include "media/sconf.h"
#include "db/config.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "runtime/process.h"

namespace {

// The send sockets of multicast paging, opened once at start-up and kept
// for the life of the process.
never_destroyed<std::vector<udp>> multicast4_storage;
never_destroyed<std::vector<udp>> multicast6_storage;
// The local addresses to send from, read at start-up; the sockets are bound
// with the first paging leg, so a system that never pages keeps none open.
never_destroyed<std::vector<str>> bindings_storage;
std::vector<str>& multicast_bindings = bindings_storage.v;
bool multicast_set_up = false;
bool multicast_opened = false;

int conference_timeout()
{
    int const t = ctrl_read_registry(ctrl_settings::timeout_conference).value();
    return t < 10 ? 10 : t;
}

} // namespace

std::vector<udp>& multicast_ports4 = multicast4_storage.v;
std::vector<udp>& multicast_ports6 = multicast6_storage.v;

void call_port::set_play_file(str const& files, bool cache)
{
    if (files == play_file)
        return;
    player.close();
    play_list.clear();
    for (int i = 0;; i++) {
        str const name = files.get_field(i, ' ');
        if (name.empty())
            break;
        play_list.push_back(name);
    }
    play_cache = cache;
    play_failed = false;
    if (!play_list.empty()) {
        player.open(play_list.front(), play_cache);
        player.set_speed(playback_speed);
        play_list.pop_front();
        play_failed = !player.is_open();
    }
    play_file = files;
    determine_pt_mode();
}

// Opens the next file of the request, with the request's cache flag.
static bool open_next(call_port& c)
{
    while (!c.play_list.empty()) {
        str const name = c.play_list.front();
        c.play_list.pop_front();
        c.player.open(name, c.play_cache);
        c.player.set_speed(c.playback_speed);
        if (c.player.is_open())
            return true;
    }
    return false;
}

static void add_frame(int16_t* frame, int16_t const* add)
{
    for (int i = 0; i < 80; i++) {
        int const v = frame[i] + add[i];
        frame[i] = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
}

void call_port::play_step(int16_t* frame)
{
    if (!player.is_open()) {
        if (play_failed) {
            if (play_alert)
                soap_dialog_eof(slot, play_file);
            play_failed = false;
            play_file.clear();
        }
        return;
    }
    if (!rtp_received) {
        // After answering, the prompt waits for the party's media, at most
        // 50 packets.
        if (state_code < 200 || rtp_packets_sent > 50)
            rtp_received = true;
        return;
    }
    int16_t samples[80];
    if (player.read_samples(samples, 80)) {
        add_frame(frame, samples);
        return;
    }
    player.close();
    if (open_next(*this)) {
        if (player.read_samples(samples, 80))
            add_frame(frame, samples);
        return;
    }
    str const done = play_file;
    if (play_alert)
        soap_dialog_eof(slot, done);
    if (play_loop && play_file == done) {
        for (int i = 0;; i++) {
            str const name = play_file.get_field(i, ' ');
            if (name.empty())
                break;
            play_list.push_back(name);
        }
        if (open_next(*this) && player.read_samples(samples, 80))
            add_frame(frame, samples);
        return;
    }
    play_file.clear();
    play_list.clear();
    determine_pt_mode();
}

void call_port::add_record_file(str const& id, str const& file, bool compress, int duration, bool append)
{
    if (!file.empty()) {
        record_entry& e = recordings[id];
        e.compress = compress;
        e.duration = duration;
        e.file_name = file;
        e.append = append;
        e.writer.open(file, compress ? wav_gsm : wav_ulaw, duration, append);
    } else {
        auto it = recordings.find(id);
        if (it != recordings.end()) {
            it->second.writer.close();
            recordings.erase(it);
        }
    }
    determine_pt_mode();
}

void call_port::change_recording(str const& id, str const& file)
{
    auto it = recordings.find(id);
    if (it != recordings.end() && it->second.writer.is_open())
        it->second.writer.change_filename(file);
}

void call_port::set_moh_stream(str const& name)
{
    if (name == moh_name)
        return;
    moh_name = name;
    if (!name.empty())
        moh.open(slot, name);
    else
        moh.close(slot);
    determine_pt_mode();
    start_sending();
}

void call_port::set_conf_dest(int id)
{
    if (id == conf_id)
        return;
    if (conf_id != 0) {
        auto it = confmixs.find(conf_id);
        if (it != confmixs.end()) {
            it->second.remove_participant(slot);
            if (it->second.empty())
                confmixs.erase(it);
        }
    }
    conf_id = id;
    if (id != 0) {
        auto it = confmixs.try_emplace(id, id).first;
        it->second.add_participant(slot);
    }
    set_rtp_timeout(conference_timeout());
    determine_pt_mode();
    if (id != 0 && leg_active)
        start_sending();
}

void call_port::copy_state(call_port const& from)
{
    if (&from == this || empty() || from.empty())
        return;
    // What this leg's listeners had queued belongs to the state it leaves.
    for (int l : listeners)
        if (l >= 0 && l < call_port_count) {
            int const i = call_ports[l].find_obuf(slot, 1);
            if (i >= 0)
                call_ports[l].out_buffers[i].out_clear();
        }

    // The announcement, at the point `from` has reached.
    player.close();
    play_list = from.play_list;
    play_file = from.play_file;
    play_loop = from.play_loop;
    play_alert = from.play_alert;
    play_cache = from.play_cache;
    play_failed = from.play_failed;
    playback_speed = from.playback_speed;
    if (from.player.is_open())
        player.open_at(from.player, play_cache);

    // Music on hold: the same source for this slot.
    moh_vol_val = from.moh_vol_val;
    moh_vol_delta = from.moh_vol_delta;
    moh_vol_dst = from.moh_vol_dst;
    set_moh_stream(from.moh_name);

    // Recordings: a copy shares its writer, and the file is closed by the
    // last leg that lets go of it.
    for (auto const& [id, entry] : from.recordings)
        recordings[id] = entry;

    conf_moderator = from.conf_moderator;
    set_conf_dest(from.conf_id);

    // The named timers report this slot from now on, at the same due times.
    for (auto const& [name, t] : from.timers)
        if (t.timer.pending())
            add_timeout(t.timer.ms() > 0 ? t.timer.ms() : 0, name, t.argument);
    // The ring timer bounds an INVITE that is still unanswered; an answered
    // leg taking it over would be hung up in the middle of its call.
    if (from.invite_timer.pending() && invite_pending && state_code < 200) {
        int const ms = from.invite_timer.ms();
        invite_timer.callback(
            sip_thread_queue, rtimestamp::ms2ticks(ms > 0 ? ms : 0), callback_argument(&cancel_timeout_proc, slot));
    }

    determine_pt_mode();
    if (!play_file.empty() && leg_active)
        start_sending();
}

void call_port::send_multicast(unsigned char const* packet, int length)
{
    std::vector<udp>& sockets = rtp_dest.adr.length() == 16 ? multicast_ports6 : multicast_ports4;
    bool sent = false;
    for (udp& s : sockets) {
        s.set_destination(rtp_dest);
        sent = s.send_pdu(packet, length, false) || sent;
    }
    // A group this host cannot reach is said once; the leg goes on.
    if (!sent && !multicast_failed) {
        multicast_failed = true;
        log_msg(log_group::media, 4,
            str::sprintf("Cannot send to multicast group %s for %s", str::arg_str(utils::readable_ip(rtp_dest)),
                str::arg_str(call_id)));
    }
}

void setup_multicast_ports()
{
    std::vector<str>& bindings = multicast_bindings;
    bindings.clear();
    str const addresses = ctrl_read_registry(ctrl_settings::mcast_addresses);
    if (addresses.empty()) {
        if (system_ipv4)
            bindings.push_back(str(static_cast<unsigned char>(0), 4));
        if (system_ipv6)
            bindings.push_back(str(static_cast<unsigned char>(0), 16));
    } else
        for (int i = 0;; i++) {
            str const a = addresses.get_field(i, ' ');
            if (a.empty())
                break;
            str const raw = utils::compact_ip(a);
            if (raw.length() == 4 || raw.length() == 16)
                bindings.push_back(raw);
        }
    multicast_set_up = true;
}

void open_multicast_ports()
{
    if (multicast_opened)
        return;
    multicast_opened = true;
    if (!multicast_set_up)
        setup_multicast_ports();
    for (str const& b : multicast_bindings) {
        udp s;
        if (!s.set_port(0, b, true))
            continue;
        (b.length() == 16 ? multicast_ports6 : multicast_ports4).push_back(s);
    }
}
