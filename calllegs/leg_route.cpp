// Route sets per dialog tag, the Contact a leg presents, the outbound proxy
// and registration flow of an outgoing leg, and the binding to a trunk.
// srv_run_mutex held throughout.

#include "calllegs/call_port.h"
#include "db/config.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "runtime/locks.h"

namespace {

str const c_placeholder_adr("{x-pre-adr}");
str const c_placeholder_port("{x-pre-port}");
str const c_placeholder_trans("{x-pre-trans}");
str const c_lo("lo");

// Read once, on the first call, and kept for the life of the process.
bool log_routing()
{
    static int const on = ctrl_read_registry(ctrl_settings::log_sip_routing) == "true" ? 1 : 0;
    return on == 1;
}

} // namespace

void call_port::set_initial_route(std::vector<from_to_spec> const& routes, str const& proxy, str const& registration)
{
    route_set& initial = route_sets[str()];
    initial.routes.assign(routes.begin(), routes.end());
    outbound_proxy = proxy;
    peer_registration = registration;
    leg_registration r;
    if (!registration.empty() && leg_services.find_registration_binding
        && leg_services.find_registration_binding(registration, r)) {
        if (user_agent.empty())
            user_agent = r.user_agent;
        if (r.flow) {
            interface = r.interface;
            // Over a stream the flow needs its connection open; otherwise
            // the proxy stays as given.
            if (!r.transport.is_reliable() || r.connected) {
                outbound_proxy = str("sip:") + utils::readable_ip(r.source) + str(";transport=") + r.transport.serialize();
                outbound_proxy_used = true;
                log_msg(log_group::sip, 9,
                    str::sprintf("Using outbound proxy %s because of flow-label", str::arg_str(outbound_proxy)));
            }
        }
    }
    show_routes(str());
}

void call_port::extract_routing(sip_message const& message)
{
    if (message.contact.empty())
        return;
    str key;
    if (message.is_request) {
        key = message.from.tag();
        route_set& rs = route_sets[key];
        rs.routes.assign(message.record_route.begin(), message.record_route.end());
        rs.routes.push_back(message.contact.front());
        rs.confirmed = true;
    } else {
        if (message.status_code >= 300)
            return;
        key = message.to.tag();
        route_set& rs = route_sets[key];
        // A fixed entry stays; an early dialog's set follows the next
        // response.
        if (!rs.confirmed) {
            rs.routes.assign(message.record_route.rbegin(), message.record_route.rend());
            rs.routes.push_back(message.contact.front());
            rs.confirmed = message.status_code >= 200;
        }
    }
    show_routes(key);
}

void call_port::show_routes(str const& tag) const
{
    if (!log_routing())
        return;
    str text;
    for (auto const& [key, rs] : route_sets) {
        text += key.empty() ? str("Route:") : str::sprintf("Route %s:", str::arg_str(key));
        bool first = true;
        for (from_to_spec const& r : rs.routes) {
            if (!first)
                text += ',';
            text += ' ';
            text += r.angle_content();
            first = false;
        }
        if (rs.confirmed)
            text += str(" (fixed)");
        text += str::crlf;
    }
    if (!outbound_proxy.empty())
        text += str::sprintf("Outbound Proxy: %s\r\n", str::arg_str(outbound_proxy));
    if (!log_check_condition(log_group::sip, 5))
        return;
    str const title = tag.empty()
        ? str::sprintf("Route Set for %s:", str::arg_str(call_id))
        : str::sprintf("Route Set for %s (tag=%s):", str::arg_str(call_id), str::arg_str(tag));
    log_add_message(log_group::sip, 5, title, text);
}

void call_port::add_contact(sip_message& message, str const& user)
{
    contact.set_user(user);
    message.contact.clear();
    if (message.method != m_cancel)
        message.contact.push_back(from_to_spec(contact));
}

void call_port::copy_routing_to_response(sip_message& response, sip_message const&)
{
    int const at = policy_user.find(str("@"));
    bool const address = policy_user.empty() || (at >= 0 && at + 1 < policy_user.length());
    add_contact(response, address ? response.to.addr_spec().get_user() : policy_user);
}

void call_port::reset_contact()
{
    if (interface.empty() || !leg_services.get_contact) {
        contact = sip_uri(c_sip, str(), c_placeholder_adr, c_placeholder_port);
        contact.set_parameter(c_transport, c_placeholder_trans);
    } else
        contact = leg_services.get_contact(interface);
}

namespace {

// A learned trunk address as the leg's Contact; the placeholder Contact while
// none is learned.
void trunk_contact(call_port& c)
{
    if (c.trunk_address.adr.empty()) {
        c.reset_contact();
        return;
    }
    c.contact = sip_uri(c_sip, str(), utils::readable_ip(c.trunk_address.adr, true),
        str::sprintf("%d", str::arg_int(c.trunk_address.port)));
    c.contact.set_parameter(c_transport, c_udp);
}

} // namespace

void call_port::set_trunk(str const& name)
{
    srv_run_mutex.must_own("call_port::set_trunk");
    trunk_name = name;
    if (name.empty()) {
        trunk_line = false;
        trunk_address.clear();
        icid_value.clear();
        orig_ioi.clear();
        reset_contact();
        tone_detect = false;
        transcode_dtmf = false;
        bool const symmetric = ctrl_read_registry(ctrl_settings::symmetrical_rtp).icmp("true");
        if (symmetric != symmetric_rtp) {
            symmetric_rtp = symmetric;
            // Choosing the media destination again belongs to the relay:
            // until then the description's address stands.
            if (!sdp_dest.adr.empty())
                set_sdp_dest(sdp_dest);
        }
        return;
    }
    if (name == c_lo) {
        trunk_contact(*this);
        return;
    }
    leg_trunk t;
    if (!leg_services.find_trunk || !leg_services.find_trunk(name, t))
        return;
    trunk_address = t.public_address;
    icid_value = t.icid_value;
    orig_ioi = t.domains.get_field(0, ' ');
    if (t.rfc_rtp)
        symmetric_rtp = false;
    tone_detect = t.analog_trunk;
    transcode_dtmf = t.dtmf;
    trunk_contact(*this);
}

void call_port::fetch_ip_adr(ip_port& address, std::vector<str> const& lines)
{
    for (str const& line : lines)
        if (!line.empty() && line[0] == 'c')
            address.adr = utils::compact_ip(line.get_field(2, ' '));
}
