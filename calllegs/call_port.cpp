#include "calllegs/call_port.h"

#include "bus/dispatch.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "calllegs/leg_bus.h"
#include "calllegs/leg_named_timers.h"
#include "calllegs/leg_identity.h"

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

int allocate_call_port(str const& call_id, str const& from_tag)
{
    for (int probe = 0; probe < call_port_count; probe++) {
        int const s = next_slot;
        next_slot = next_slot == call_port_count - 1 ? 0 : next_slot + 1;
        if (!call_ports[s].empty())
            continue;
        call_port_map.emplace(call_id, s);
        call_ports[s].slot = s;
        // Known to erase_call_port before init runs, so that a slot given up
        // at once leaves no index entry behind.
        call_ports[s].call_id = call_id;
        if (leg_services.register_dialog)
            leg_services.register_dialog(call_id, from_tag);
        return s;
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
