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
#include "db/backup.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "media/audiofile.h"
#include "media/sconf.h"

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
}
