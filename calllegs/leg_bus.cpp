#include "calllegs/leg_bus.h"

#include <utility>
#include <vector>

#include "bus/envelope.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "calllegs/call_port.h"
#include "calllegs/callhandler.h"
#include "calllegs/leg_soap.h"
#include "db/config.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/xml_utils.h"

using namespace ssoap;

namespace {

str const c_ip("ip");
str const c_savp("RTP/SAVP");

// The fields of one element, values decoded; the last of a name counts.
struct fields {
    std::vector<std::pair<str, str>> all;

    explicit fields(str const& body) { bus_read_fields(body, &add, this); }
    static void add(void* context, str const& name, str const& value)
    {
        static_cast<fields*>(context)->all.emplace_back(name, xml_tree::xml2txt(value));
    }
    bool has(str const& name) const
    {
        for (auto const& f : all)
            if (f.first == name)
                return true;
        return false;
    }
    str get(str const& name) const
    {
        str v;
        for (auto const& f : all)
            if (f.first == name)
                v = f.second;
        return v;
    }
    bool flag(str const& name) const { return get(name).icmp("true"); }
};

// The leg a CallID names, null when it names no leg in use.
call_port* leg_of(fields const& f)
{
    int const n = lookup_index(f.get(c_header_call_id));
    if (n < 0 || n >= call_port_count || call_ports[n].empty())
        return nullptr;
    return &call_ports[n];
}

// A tag for the leg's own side: the slot key of a new dialog, so drawn from
// the kernel's generator.
str random_tag()
{
    return str::sprintf("%u", str::arg_unsigned_int(utils::str2int(utils::generate_randbin(4)) & 0x7FFFFFFF));
}

// The paging form: "ip:" then address, port and payload type (else the
// message's Codec), colon separated, an IPv6 address in brackets. False
// for any other form.
bool start_paging(call_port& c, str const& destination, str const& to, str const& codec)
{
    int const colon = destination.find(str(":"));
    if (colon < 0 || destination.leftstr(colon) != c_ip)
        return false;
    str const rest = destination.substr(colon + 1);
    str const port_and_type = get_via_port(rest);
    str const address = utils::compact_ip(get_via_adr(rest));
    ip_port const group(address, port_and_type.get_field(0, ':').value());
    // The payload type after the port, else the message's Codec.
    str type = port_and_type.get_field(1, ':');
    if (type.empty())
        type = codec;
    // The unicast sockets are closed before the destination is chosen:
    // every packet of the leg leaves through the multicast sockets.
    open_multicast_ports();
    c.use_mc_ports();
    c.set_sdp_dest(group);
    c.set_codec(type.is_number() ? get_local_codec(type.value()) : -1);
    c.no_srtp();
    c.set_sdes(to);
    c.start_sending();
    int const limit = ctrl_read_registry(ctrl_settings::timeout_conference).value();
    c.set_rtp_timeout(limit < 10 ? 10 : limit);
    return true;
}

} // namespace

void call_port_dialog_policy_set(str const& body)
{
    fields const f(body);
    call_port* c = leg_of(f);
    if (!c)
        return;
    c->set_dialog_policy(f.get(c_header_trusted), f.get(c_header_realm), f.get(c_header_username),
        f.get(c_header_password), f.flag(c_header_challenge_cancel), f.flag(c_header_challenge_bye),
        f.flag(c_header_challenge_other), f.flag(c_header_trunk));
}

void call_port_dialog_state_set(str const& body)
{
    fields const f(body);
    int const code = f.get(c_header_state_code).value();
    call_port* c = leg_of(f);
    if (!c) {
        // A final code for a leg that is gone is expected: it ended first.
        if (code < 300)
            log_msg(log_group::general, 5,
                str::sprintf("Not setting dialog state of non-existing call port (call-id=%s)",
                    str::arg_str(f.get(c_header_call_id))));
        return;
    }
    if (!c->is_sip()) {
        // A listening, recording or paging leg has no dialog to answer on.
        if (code >= 300) {
            int const n = c->slot;
            soap_dialog_hangup_request(n, hangup_reason_bye, str());
            call_port::erase_call_port(n);
        }
        return;
    }
    c->state_received = true;
    c->set_play_file(f.get(c_header_play_file), f.flag(c_header_cache));
    str const conference = f.get(c_header_conf_dest);
    c->set_conf_dest(conference.empty() ? 0 : conference.value());
    c->set_analyse_dtmf(f.flag(c_header_analyze_dtmf));
    c->set_keys_secret(f.flag(c_header_secret_keys));
    c->set_play_loop(f.flag(c_header_play_loop));
    c->set_play_alert(f.flag(c_header_play_alert));
    if (f.has(c_header_ring180))
        c->set_ring_180(f.flag(c_header_ring180));
    str const picture = f.get(c_header_picture);
    if (!picture.empty())
        c->set_picture(picture);
    c->set_state_code(code, f.get(c_header_state_reason));
    c->set_conf_moderator(f.flag(c_header_conf_moderator));
    // A leg that has just been hung up sends no more media.
    if (c->leg_active)
        c->start_sending();
}

void call_port_start_dialog(str const& body)
{
    fields const f(body);
    str const id = f.get(c_header_call_id);
    str const tag = random_tag();
    int const n = allocate_call_port(id, tag);
    if (n < 0) {
        log_msg(log_group::general, 5, str::sprintf("Cannot allocate Call-ID %s", str::arg_str(id)));
        // Call control waits for this leg: it is told, and the caller gets
        // a final answer.
        if (!id.empty() && !id.is_number())
            soap_dialog_no_leg(id);
        return;
    }
    soap_update_call_id(id, str::sprintf("%d", str::arg_int(n)));
    call_port& c = call_ports[n];
    if (!c.init(id)) {
        // Never a leg with dead media: reported as failed.
        soap_dialog_hangup_request(n, hangup_reason_nomedia, str());
        call_port::erase_call_port(n);
        return;
    }
    // Requests arriving on the leg are handled at once; it starts silent
    // and on its own.
    c.state_received = true;
    c.set_play_file(str(), false);
    c.recordings.clear();
    c.set_conf_dest(0);
    c.set_play_loop(false);
    c.set_play_alert(false);

    str const trunk = f.get(c_header_trunk);
    c.set_trunk(trunk);
    c.secure = f.flag(c_header_secure);
    if (c.secure)
        c.media_profile = c_savp;
    str const alert = f.get(c_header_alert_info);
    if (!alert.empty())
        c.set_alert_info(alert);
    c.set_diversion(f.get(c_header_diversion));
    c.set_picture(f.get(c_header_picture));
    c.set_codecs(f.get(c_header_codec), f.flag(c_header_codec_lock));
    c.set_analyse_dtmf(f.flag(c_header_analyze_dtmf));
    str const other = f.get(c_header_other_side);
    if (other.is_number()) {
        int const o = other.value();
        if (o >= 0 && o < call_port_count) {
            c.set_codec_hint(o);
            if (!trunk.empty() && !call_ports[o].empty() && !call_ports[o].trunk_name.empty())
                c.set_related(call_ports[o].call_id);
        }
    }
    c.policy_user = f.get(c_header_username);
    c.policy_password = f.get(c_header_password);
    c.accept_redirect = f.flag(c_header_accept_redirect);

    str const destination = f.get(c_header_media_destination);
    if (!destination.empty()) {
        // Without a known form the slot waits, silent, for call control to
        // end it.
        start_paging(c, destination, f.get(c_header_to), f.get(c_header_codec));
        return;
    }
    std::vector<from_to_spec> routes;
    sip_message::add_to_list(routes, f.get(c_header_uri));
    if (routes.empty())
        return;
    from_to_spec const from(f.get(c_header_from));
    c.from = from.addr_spec();
    c.from.set_display_name(from.display_name());
    c.from.set_tag(tag);
    from_to_spec const to(f.get(c_header_to));
    c.to = to.addr_spec();
    c.to.set_display_name(to.display_name());
    c.preferred_identity = f.get(c_header_identity);
    c.anonymous = f.flag(c_header_clip);
    c.privacy_mode = f.get(c_header_privacy_style);
    c.set_initial_route(routes, f.get(c_header_outbound), f.get(c_header_registration));
    c.set_state_code(100, str("Trying"));
    c.start_sending();
}
