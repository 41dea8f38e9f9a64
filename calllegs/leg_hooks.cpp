// What the call-control half turns on for a leg's media: its announcement,
// its conference and multicast paging. The player and the conference mixer
// take their state from the fields set here. srv_run_mutex held throughout.

#include <atomic>
#include <vector>

#include "calllegs/call_port.h"
#include "calllegs/callhandler.h"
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
    play_list.clear();
    for (int i = 0;; i++) {
        str const name = files.get_field(i, ' ');
        if (name.empty())
            break;
        play_list.push_back(name);
    }
    play_cache = cache;
    play_failed = false;
    play_file = files;
    if (!play_list.empty()) {
        static std::atomic<bool> said {false};
        log_not_built(said, "set_play_file: the player of announcements is not built yet");
    }
    determine_pt_mode();
}

void call_port::set_conf_dest(int id)
{
    if (id == conf_id)
        return;
    conf_id = id;
    if (id != 0) {
        static std::atomic<bool> said {false};
        log_not_built(said, "set_conf_dest: the conference mixer is not built yet");
    }
    set_rtp_timeout(conference_timeout());
    determine_pt_mode();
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
