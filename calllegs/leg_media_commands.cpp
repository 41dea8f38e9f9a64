// The media-path commands of the call-control half: which legs hear which,
// muting, fax detection and T.38, conference mixers, playback speed, file
// removal and advice of charge. None is answered on the bus; a command that
// names no leg (or no mixer) does nothing. They run on the SIP timer thread
// under srv_run_mutex, like every change to a leg's relay state.

#include <climits>
#include <cstring>
#include <set>
#include <vector>

#include <stdlib.h>

#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "calllegs/call_port.h"
#include "calllegs/leg_soap.h"
#include "runtime/process.h"
#include "db/backup.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "media/audiofile.h"
#include "media/sconf.h"
#include "sip/sip_uri.h"
#include "db/config.h"
#include "foundation/utils.h"

using namespace ssoap;

namespace {

// The fields of a command in order, names without prefix, texts decoded.
struct command {
    struct field {
        str name;
        str value;
    };
    std::vector<field> fields;

    explicit command(str const& body) { bus_read_fields(body, &add, this); }
    static void add(void* context, str const& name, str const& value)
    {
        static_cast<command*>(context)->fields.push_back({get_tag(name), xml_tree::xml2txt(value)});
    }
    // The last one of the name counts; empty when absent.
    str get(str const& name, bool* present = nullptr) const
    {
        str v;
        for (field const& f : fields)
            if (f.name == name) {
                v = f.value;
                if (present)
                    *present = true;
            }
        return v;
    }
    // Only the exact text "true" sets a flag.
    bool flag(str const& name) const { return get(name) == "true"; }
    // "true" in any letter case.
    bool iflag(str const& name) const { return get(name).icmp("true"); }
};

// The slot a text names, -1 outside the table.
int slot_of(str const& reference)
{
    if (reference.empty())
        return -1;
    int const n = lookup_index(reference);
    return n >= 0 && n < call_port_count ? n : -1;
}

// The leg the command names; null for a free slot, which no command may
// touch (the next call in it would inherit the change).
call_port* leg_named(command const& c)
{
    int const n = slot_of(c.get(c_header_call_id));
    return n < 0 || call_ports[n].empty() ? nullptr : &call_ports[n];
}

confmix* mixer_named(command const& c)
{
    auto it = confmixs.find(c.get(c_header_conference).value());
    return it == confmixs.end() ? nullptr : &it->second;
}

void media_commands_connect_calls(str const& body)
{
    command const c(body);
    std::set<int> legs;
    for (auto const& f : c.fields) {
        if (f.name != c_header_call_id)
            continue;
        int const n = slot_of(f.value);
        if (n < 0)
            continue;
        if (call_ports[n].empty()) {
            log_msg(log_group::media, 5, str::sprintf("Connect calls: Call %d already disconnected", str::arg_int(n)));
            return;
        }
        legs.insert(n);
    }
    for (int n : legs) {
        std::set<int> others = legs;
        others.erase(n);
        call_ports[n].set_rtp_dest(others);
        call_ports[n].start_sending();
    }
    for (int n : legs)
        call_ports[n].determine_pt_mode();
}

void media_commands_change_rtp_dest(str const& body)
{
    command const c(body);
    call_port* leg = leg_named(c);
    if (!leg)
        return;
    for (auto const& f : c.fields) {
        if (f.name == c_header_add)
            leg->add_rtp_dest(slot_of(f.value));
        else if (f.name == c_header_sub)
            leg->sub_rtp_dest(slot_of(f.value));
    }
    leg->determine_pt_mode();
    leg->start_sending();
}

void media_commands_call_mute(str const& body)
{
    command const c(body);
    if (call_port* leg = leg_named(c))
        leg->mute(c.flag(c_header_mute));
}

void media_commands_conf_mute(str const& body)
{
    command const c(body);
    if (confmix* m = mixer_named(c))
        m->mute(c.flag(c_header_mute));
}

void media_commands_fax_detection(str const& body)
{
    command const c(body);
    if (call_port* leg = leg_named(c))
        leg->set_fax_detection(c.flag(c_header_fax));
}

void media_commands_start_t38(str const& body)
{
    command const c(body);
    if (call_port* leg = leg_named(c))
        leg->start_t38();
}

void media_commands_conference_announcement(str const& body)
{
    command const c(body);
    if (confmix* m = mixer_named(c))
        m->set_play_file(c.get(c_header_name));
}

void media_commands_playback_speed(str const& body)
{
    command const c(body);
    bool present = false;
    str const speed = c.get(c_header_speed, &present);
    if (call_port* leg = leg_named(c))
        leg->set_playback_speed(present ? speed.value() : 1);
}

// A name inside the working directory as a path relative to it: relative
// names as they stand, absolute ones only below the directory itself;
// ".." and anything leading out are refused.
bool working_path(str const& name, str& path)
{
    str relative = name;
    if (name.length() > 0 && name[0] == '/') {
        char cwd[PATH_MAX];
        if (!::realpath(".", cwd))
            return false;
        int const n = int(std::strlen(cwd));
        if (name.length() <= n + 1 || std::memcmp(name.bytes(), cwd, size_t(n)) != 0 || name[n] != '/')
            return false;
        relative = name.substr(n + 1);
    }
    return inside_working_dir(relative, path) && !(path == ".");
}

void media_commands_delete_file(str const& body)
{
    command const c(body);
    str const name = c.get(c_header_name);
    str path;
    if (!working_path(name, path)) {
        log_msg(log_group::media, 4,
            str::sprintf("DeleteFile: %s is not inside the working directory, not deleted", str::arg_str(name)));
        return;
    }
    delete_something(path);
}

// A bus name confined below the working directory, logged when refused.
bool confined(char const* what, str const& name, str& path)
{
    if (working_path(name, path))
        return true;
    if (log_check_condition(log_group::media, 4))
        log_add_message(log_group::media, 4,
            str::sprintf("%s: %s is not inside the working directory, refused", str::arg_cstr(what), str::arg_str(name)));
    return false;
}

void media_commands_set_playfile(str const& body)
{
    command const c(body);
    str const list = c.get(c_header_play_file);
    bool speed_present = false;
    str const speed = c.get(c_header_speed, &speed_present);
    bool const loop = c.iflag(c_header_play_loop), alert = c.iflag(c_header_play_alert), cache = c.iflag(c_header_cache);
    for (auto const& f : c.fields) {
        if (f.name != c_header_call_id)
            continue;
        int const n = slot_of(f.value);
        if (n < 0 || call_ports[n].empty())
            continue;
        call_port& leg = call_ports[n];
        leg.set_play_loop(loop);
        leg.set_play_alert(alert);
        if (speed_present && !speed.empty())
            leg.set_playback_speed(speed.value());
        leg.set_play_file(list, cache);
    }
}

void media_commands_set_mohfile(str const& body)
{
    command const c(body);
    call_port* leg = leg_named(c);
    if (!leg)
        return;
    bool file_present = false, volume_present = false, delta_present = false, destination_present = false;
    str const file = c.get(c_header_moh_file, &file_present);
    str const volume = c.get(c_header_moh_volume, &volume_present);
    str const delta = c.get(c_header_moh_delta, &delta_present);
    str const destination = c.get(c_header_moh_destination, &destination_present);
    if (file_present)
        leg->set_moh_stream(file);
    if (volume_present)
        leg->set_moh_vol_val(volume.value());
    else if (file_present && file.empty())
        leg->set_moh_vol_val(0);
    if (delta_present)
        leg->set_moh_vol_delta(delta.value());
    if (destination_present)
        leg->set_moh_vol_dst(destination.value());
}

// Whether the URI is one of the setting recorder_addresses: same scheme,
// user, host (any case) and port.
bool configured_recorder(str const& uri)
{
    sip_uri const want(uri);
    if (want.get_host().empty())
        return false;
    str const list = ctrl_read_registry(ctrl_settings::recorder_addresses);
    for (int i = 0;; i++) {
        str const entry = list.get_field(i, ' ');
        if (entry.empty())
            return false;
        sip_uri const have(entry);
        if (have.get_scheme().icmp(want.get_scheme()) && have.get_user() == want.get_user()
            && have.get_host().icmp(want.get_host()) && have.get_port() == want.get_port())
            return true;
    }
}

// A new leg that calls the recorder and hears the recorded leg for as long
// as both exist; the recorded leg hangs it up when it goes.
void end_recorder_call(int recorded, str const& key)
{
    call_port& leg = call_ports[recorded];
    auto it = leg.recorder_legs.find(key);
    if (it == leg.recorder_legs.end())
        return;
    auto const [slot, id] = it->second;
    leg.recorder_legs.erase(it);
    if (slot < 0 || slot >= call_port_count || call_ports[slot].empty() || call_ports[slot].call_id != id)
        return;
    leg.sub_listener(slot);
    call_ports[slot].send_hangup(hangup_reason_bye);
}

void call_recorder(int recorded, str const& key, str const& uri)
{
    str const r = utils::generate_randbin(8);
    str const id = str::sprintf("rec-%H@pbx", str::arg_str(r));
    str const tag = str::sprintf("%u", str::arg_unsigned_int(utils::str2int(utils::generate_randbin(4)) & 0x7FFFFFFF));
    int const n = allocate_call_port(id, tag);
    if (n < 0) {
        if (log_check_condition(log_group::general, 5))
            log_add_message(log_group::general, 5, str::sprintf("Cannot allocate Call-ID %s", str::arg_str(id)));
        return;
    }
    call_port& c = call_ports[n];
    if (!c.init(id)) {
        call_port::erase_call_port(n);
        return;
    }
    c.state_received = true;
    c.set_play_file(str(), false);
    c.recordings.clear();
    c.set_conf_dest(0);
    c.set_play_loop(false);
    c.set_play_alert(false);
    c.set_analyse_dtmf(true);
    c.set_trunk(str());
    c.secure = false;
    c.set_diversion(str());
    // A recorder that is a phone answers by itself.
    if (leg_services.auto_answer_tone)
        c.set_alert_info(leg_services.auto_answer_tone());
    call_port const& leg = call_ports[recorded];
    from_to_spec const& remote = leg.incoming ? leg.from : leg.to;
    from_to_spec const& local = leg.incoming ? leg.to : leg.from;
    c.from = remote.addr_spec();
    c.from.set_display_name(remote.display_name());
    c.from.set_tag(tag);
    c.to = local.addr_spec();
    c.to.set_display_name(local.display_name());
    std::vector<from_to_spec> routes;
    sip_message::add_to_list(routes, uri);
    c.set_initial_route(routes, str(), str());
    c.set_state_code(100, str("Trying"));
    c.start_sending();
    call_ports[recorded].add_listener(n);
    call_ports[recorded].recorder_legs[key] = {n, id};
}

void media_commands_set_recording(str const& body)
{
    command const c(body);
    str const reference = c.get(c_header_call_id);
    int const n = slot_of(reference);
    if (n < 0)
        return;
    call_port& leg = call_ports[n];
    if (leg.empty()) {
        if (log_check_condition(log_group::general, 8))
            log_add_message(log_group::general, 8, str::sprintf("Call port is empty for call_id %s", str::arg_str(reference)));
        return;
    }
    str const file = c.get(c_header_record_file);
    str const field = file.get_field(0, ':');
    str const key = c.get(c_header_id);
    // A recorder call under this key ends with an empty RecordFile or is
    // replaced by the next one: a stopped recording sends no more audio.
    if (file.empty() || field.icmp("sip") || field.icmp("sips"))
        end_recorder_call(n, key);
    if (field.icmp("sip") || field.icmp("sips")) {
        // A leg's audio is sent out only to a recorder the administrator
        // named: a bus message alone never opens a call to anywhere.
        if (!configured_recorder(file)) {
            if (log_check_condition(log_group::media, 4))
                log_add_message(log_group::media, 4,
                    str::sprintf("SetRecording: recorder %s is not a configured address, refused", str::arg_str(file)));
            return;
        }
        call_recorder(n, key, file);
        return;
    }
    bool present = false;
    str const duration = c.get(c_header_duration, &present);
    str path;
    if (!file.empty()) {
        if (!confined("SetRecording", file, path))
            return;
        str::create_path(path);
    }
    leg.add_record_file(c.get(c_header_id), path, c.iflag(c_header_record_compress), present ? duration.value() : 600,
        c.iflag(c_header_append));
}

void media_commands_change_record_filename(str const& body)
{
    command const c(body);
    int const n = slot_of(c.get(c_header_call_id));
    if (n < 0 || call_ports[n].empty())
        return;
    str path;
    if (!confined("ChangeRecordFilename", c.get(c_header_record_file), path))
        return;
    call_ports[n].change_recording(c.get(c_header_id), path);
}

void mixer_allocate(int slot)
{
    if (slot >= 0 && slot < call_port_count)
        call_ports[slot].allocate_obuf(slot, 2);
}

void mixer_release(int slot)
{
    if (slot >= 0 && slot < call_port_count)
        call_ports[slot].free_obuf(slot, 2);
}

void mixer_deliver(int slot, int16_t const* frame)
{
    if (slot < 0 || slot >= call_port_count || call_ports[slot].empty())
        return;
    call_ports[slot].add_conference_audio(frame);
}

long long uptime_ms()
{
    return start_time.empty() ? 0 : rtimestamp::now_precise().diff_ms(start_time);
}

// MoveIVR names two plain slot numbers, never Call-IDs.
void media_commands_move_ivr(str const& body)
{
    command const c(body);
    str const from = c.get(c_header_from), to = c.get(c_header_to);
    if (!from.is_number() || !to.is_number())
        return;
    int const f = from.value(), t = to.value();
    if (f < 0 || f >= call_port_count || t < 0 || t >= call_port_count)
        return;
    if (call_ports[f].empty() || call_ports[t].empty())
        return;
    call_ports[t].copy_state(call_ports[f]);
}

void media_commands_send_aoc(str const& body)
{
    command const c(body);
    if (call_port* leg = leg_named(c))
        leg->send_aoc_info(c.get(c_header_aoc));
}

} // namespace

void install_media_commands()
{
    bus_install(c_soap_connect_calls, &media_commands_connect_calls);
    bus_install(c_soap_change_rtp_dest, &media_commands_change_rtp_dest);
    bus_install(c_soap_call_mute, &media_commands_call_mute);
    bus_install(c_soap_conf_mute, &media_commands_conf_mute);
    bus_install(c_soap_fax_detection, &media_commands_fax_detection);
    bus_install(c_soap_start_t38, &media_commands_start_t38);
    bus_install(c_soap_play_conference_annoucement, &media_commands_conference_announcement);
    bus_install(c_soap_set_playback_speed, &media_commands_playback_speed);
    bus_install(c_soap_delete_file, &media_commands_delete_file);
    bus_install(c_soap_send_aoc, &media_commands_send_aoc);
    bus_install(c_soap_move_ivr, &media_commands_move_ivr);
    bus_install(c_soap_set_playfile, &media_commands_set_playfile);
    bus_install(c_soap_set_mohfile, &media_commands_set_mohfile);
    bus_install(c_soap_set_recording, &media_commands_set_recording);
    bus_install(c_soap_change_record_filename, &media_commands_change_record_filename);
    mixer_services.allocate = &mixer_allocate;
    mixer_services.release = &mixer_release;
    mixer_services.deliver = &mixer_deliver;
    audio_file_written = &soap_file_written;
    moh_uptime_ms = &uptime_ms;
}
