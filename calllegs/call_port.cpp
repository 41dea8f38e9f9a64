#include "calllegs/call_port.h"

#include "bus/queue.h"
#include "bus/dispatch.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "calllegs/leg_bus.h"
#include "calllegs/leg_named_timers.h"
#include "calllegs/leg_identity.h"
#include "db/config.h"

call_port_services leg_services;


// Never destroyed: the SIP and RTP threads may still reach a leg while exit()
// runs the static destructors.
namespace {
never_destroyed<call_port[call_port_count]> slots_storage;
never_destroyed<std::multimap<str, int>> map_storage;
}
call_port (&call_ports)[call_port_count] = slots_storage.v;
std::multimap<str, int>& call_port_map = map_storage.v;
int next_slot = 0;

call_port::call_port()
    : crypto_suite("AES_CM_128_HMAC_SHA1_32")
    , media_profile("RTP/AVP")
{
}

str const c_load_retry_after("10");

namespace {

// A freed slot keeps its number on the bus until call control has read
// the leg's end and the SIP-server half has read all call control sent
// before that: a late order for the old leg (a 486 to end it) must not
// reach a new leg in the same slot. Phase 1 waits for call control to
// handle the message counted in mark, phase 2 for this half to handle
// what call control had posted by then.
struct slot_release {
    int phase = 0;
    unsigned long mark = 0;
};
slot_release releases[call_port_count];

} // namespace

void call_port_released(int s)
{
    if (s >= 0 && s < call_port_count)
        releases[s] = {1, ctrl_messages_posted.load(std::memory_order_relaxed)};
}

bool call_port_settled(int s)
{
    slot_release& r = releases[s];
    if (r.phase == 1 && ctrl_messages_handled.load(std::memory_order_relaxed) >= r.mark)
        r = {2, srv_messages_posted.load(std::memory_order_relaxed)};
    if (r.phase == 2 && srv_messages_handled.load(std::memory_order_relaxed) >= r.mark)
        r.phase = 0;
    return r.phase == 0;
}

int call_port_limit()
{
    int const n = ctrl_read_number(ctrl_settings::call_legs, call_port_count);
    return n > 0 && n < call_port_count ? n : call_port_count;
}

int call_port_legs_committed()
{
    int const limit = call_port_limit();
    int n = 0;
    for (int s = 0; s < limit; s++) {
        call_port const& c = call_ports[s];
        if (!c.empty())
            n += c.incoming && c.connect_time.empty() ? 2 : 1;
        else if (!call_port_settled(s))
            n++;
    }
    return n;
}

int allocate_call_port(str const& call_id, str const& from_tag)
{
    int const limit = call_port_limit();
    // A settled slot first; one still known on the bus only when no other
    // is free.
    for (int pass = 0; pass < 2; pass++) {
        for (int probe = 0; probe < limit; probe++) {
            int const s = next_slot < limit ? next_slot : 0;
            next_slot = s == limit - 1 ? 0 : s + 1;
            if (!call_ports[s].empty() || (pass == 0 && !call_port_settled(s)))
                continue;
            releases[s].phase = 0;
            call_port_map.emplace(call_id, s);
            call_ports[s].slot = s;
            // Known to erase_call_port before init runs, so that a slot given
            // up at once leaves no index entry behind.
            call_ports[s].call_id = call_id;
            if (leg_services.register_dialog)
                leg_services.register_dialog(call_id, from_tag);
            return s;
        }
    }
    return -1;
}

int find_port(str const& call_id, str const& tag_a, str const& tag_b)
{
    if (tag_a.empty() && tag_b.empty())
        return -1;
    auto range = call_port_map.equal_range(call_id);
    for (auto i = range.first; i != range.second; ++i) {
        int const s = i->second;
        if (s < 0 || s >= call_port_count)
            continue;
        call_port const& c = call_ports[s];
        if ((!tag_a.empty() && tag_a == c.from.tag()) || (!tag_b.empty() && tag_b == c.to.tag()))
            return s;
    }
    return -1;
}

int call_port_map_size() { return int(call_port_map.size()); }

int call_port_first(str const& call_id)
{
    auto i = call_port_map.find(call_id);
    return i == call_port_map.end() ? -1 : i->second;
}

void call_port::set_sdes(str const& cname)
{
    sdes_cname = cname;
    sdes_cname += static_cast<unsigned char>(0);
}

void call_port::set_sdp_dest(ip_port const& address)
{
    sdp_dest = address;
    // An offer/answer: the peer's media may now come from a new address.
    open_latch_window();
    set_destination();
}

void call_port::set_codec(int id)
{
    send_codec = id;
    int const pt = get_remote_codec(id);
    if (pt >= 0)
        payload_map.add(pt, id);
}

namespace {

void bus_slots(std::vector<int>& slots)
{
    for (auto const& [id, s] : call_port_map)
        slots.push_back(s);
}

void bus_end(int s)
{
    if (s < 0 || s >= call_port_count)
        return;
    call_ports[s].send_hangup(hangup_reason_bye);
    call_port::erase_call_port(s);
}

} // namespace

void install_call_port_bus_services()
{
    bus_services.call_port_find = &call_port_first;
    bus_services.call_port_slots = &bus_slots;
    bus_services.call_port_end = &bus_end;
    bus_services.call_port_map_clear = [] { call_port_map.clear(); };
    bus_install(ssoap::c_soap_set_dialog_policy, &call_port_dialog_policy_set);
    bus_install(ssoap::c_soap_set_dialog_state, &call_port_dialog_state_set);
    bus_install(ssoap::c_soap_start_dialog, &call_port_start_dialog);
    bus_install(ssoap::c_soap_set_dialog_timeout, &call_port_dialog_timeout_set);
    bus_install(ssoap::c_soap_clear_dialog_timeout, &call_port_dialog_timeout_clear);
    install_leg_identity_handlers();
    install_leg_sdp_bus_handlers();
    install_media_commands();
}
