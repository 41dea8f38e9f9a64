#include "bus/ssoap.h"

#include "bus/envelope.h"
#include "bus/ssoap_handlers.h"
#include "bus/ssoap_vocab.h"
#include "bus/queue.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "runtime/dns.h"

ssoap_services bus_services;

namespace {

bus_handler const ssoap_table_entries[] = {
    {&ssoap::c_soap_set_register_policy, &soap_register_policy_set},
    {&ssoap::c_soap_register_response, &soap_register_response},
    {&ssoap::c_soap_set_dialog_timeout, &soap_dialog_timeout_set},
    {&ssoap::c_soap_clear_dialog_timeout, &soap_dialog_timeout_clear},
    {&ssoap::c_soap_set_dialog_policy, &soap_dialog_policy_set},
    {&ssoap::c_soap_set_dialog_state, &soap_dialog_state_set},
    {&ssoap::c_soap_start_dialog, &soap_start_dialog_set},
    {&ssoap::c_soap_set_codecs, &soap_set_codecs},
    {&ssoap::c_soap_send_refer, &soap_send_refer},
    {&ssoap::c_soap_send_reinvite, &soap_send_reinvite},
    {&ssoap::c_soap_set_dialog_cid, &soap_dialog_cid_set},
    {&ssoap::c_soap_set_listener, &soap_set_listener},
    {&ssoap::c_soap_setup_trunk, &soap_setup_trunk},
    {&ssoap::c_soap_delete_trunk, &soap_delete_trunk},
    {&ssoap::c_soap_reregister_trunk, &soap_reregister_trunk},
    {&ssoap::c_soap_set_dialog_credentials, &soap_set_dialog_credentials},
    {&ssoap::c_soap_send_notify, &soap_send_notify},
    {&ssoap::c_soap_send_notify_talk, &soap_send_notify_talk},
    {&ssoap::c_soap_delete_file, &soap_delete_file},
    {&ssoap::c_soap_fax_detection, &soap_fax_detection},
    {&ssoap::c_soap_call_mute, &soap_call_mute},
    {&ssoap::c_soap_conf_mute, &soap_conf_mute},
    {&ssoap::c_soap_play_conference_annoucement, &soap_play_conference_annoucement},
    {&ssoap::c_soap_start_t38, &ssoap_start_t38},
    {&ssoap::c_soap_set_recording, &soap_set_recording},
    {&ssoap::c_soap_change_record_filename, &soap_change_record_filename},
    {&ssoap::c_soap_set_playfile, &soap_set_playfile},
    {&ssoap::c_soap_set_playback_speed, &soap_set_playback_speed},
    {&ssoap::c_soap_set_mohfile, &soap_set_mohfile},
    {&ssoap::c_soap_change_rtp_dest, &soap_change_rtp_dest},
    {&ssoap::c_soap_connect_calls, &soap_connect_calls},
    {&ssoap::c_soap_reset, &soap_reset},
    {&ssoap::c_soap_send_message, &soap_send_message},
    {&ssoap::c_soap_dns_request, &soap_dns_request},
    {&ssoap::c_soap_send_password, &soap_send_password},
    {&ssoap::c_soap_set_password, &soap_set_password},
    {&ssoap::c_soap_move_ivr, &soap_move_ivr},
    {&ssoap::c_soap_send_aoc, &soap_send_aoc},
    {&ssoap::c_soap_message_answer, &soap_message_answer},
};

struct dispatch_state {
    bus_table const* table;
    bool started;
};

void ssoap_dispatch_element(void* context, str const& name, str const& body)
{
    auto& state = *static_cast<dispatch_state*>(context);
    str const tag = get_tag(name);
    bus_handler const* h = bus_find(*state.table, tag);
    if (!h)
        return;
    h->handler(body);
    if (tag == ssoap::c_soap_start_dialog)
        state.started = true;
}

} // namespace

bus_table const ssoap_table {ssoap_table_entries, int(sizeof ssoap_table_entries / sizeof ssoap_table_entries[0])};

void soap_trunk_status(str const& trunk, str const& message, str const& minor, str const& report)
{
    using namespace ssoap;
    str b = c_soap_trunk_status_start;
    bus_add_text(b, ssoap::c_trunk_start, ssoap::c_trunk_end, trunk);
    bus_add_text(b, c_message_start, c_message_end, message);
    if (!minor.empty())
        bus_add_text(b, c_minor_start, c_minor_end, minor);
    if (!report.empty())
        bus_add_text(b, c_report_start, c_report_end, report);
    b += c_soap_trunk_status_end;
    soap_send_request(b);
}

bool ssoap_dispatch(str const& envelope, bus_table const& table)
{
    if (envelope.empty())
        return false;
    dispatch_state state {&table, false};
    str root;
    if (!bus_read_envelope(envelope, ssoap::c_envelope, ssoap::c_body, root, &ssoap_dispatch_element, &state)) {
        log_msg(log_group::soap, 5, str("SOAP: Unrecognized type, expect envelope"), bus_mask_passwords(envelope));
        return false;
    }
    return state.started;
}

bool handle_ssoap(str const& envelope) { return ssoap_dispatch(envelope, ssoap_table); }

namespace {

str const c_adr_field("Adr");
str const c_type_field("Type");
str const c_arg_field("Arg");

dns_resolver::dns_type dns_type_of(str const& type)
{
    if (type == ssoap::c_srv)
        return dns_resolver::dns_srv;
    if (type == ssoap::c_naptr)
        return dns_resolver::dns_naptr;
    return dns_resolver::dns_a;
}

// Answers from the cache when it holds the name, else asks the resolver.
void answer_or_ask(str const& adr, str const& type, str const& arg)
{
    str const name = dns_services.resolve_alias(adr);
    dns_resolver::dns_type const t = dns_type_of(type);
    str value;
    if (dns_services.cache_lookup(name, t, value)) {
        soap_dns_response(adr, type, value, arg);
        return;
    }
    callback_argument cb(&soap_dns_result_available, type + str(" ") + adr, arg);
    dns_services.request_dns(name, t, cb);
}

} // namespace

void soap_dns_request(str const& body)
{
    str type = bus_field(body, c_type_field);
    if (type.empty())
        type = ssoap::c_a;
    answer_or_ask(bus_field(body, c_adr_field), type, bus_field(body, c_arg_field));
}

// The resolver caches an answer (an empty one for a name that does not
// resolve, after its last try) before it calls back: asking again ends.
void soap_dns_result_available(str const& key, str const& arg)
{
    answer_or_ask(key.get_field(1, ' '), key.get_field(0, ' '), arg);
}

void soap_dns_response(str const& adr, str const& type, str const& result, str const& arg)
{
    using namespace ssoap;
    str b = c_soap_dns_response_start;
    bus_add_text(b, ssoap::c_adr_start, ssoap::c_adr_end, adr);
    b += ssoap::c_type_start;
    b += type;
    b += ssoap::c_type_end;
    bus_add_text(b, c_result_start, c_result_end, result);
    bus_add_text(b, ssoap::c_arg_start, ssoap::c_arg_end, arg);
    b += c_soap_dns_response_end;
    soap_send_request(b);
}

// The subject comes from the peer's certificate: escaped like any text from
// outside. Type and the Base64 between marker lines need no escaping.
void soap_report_rejected_certificate(str const& subject, str const& type, str const& certificate)
{
    str b("<sns:ReportRejectedCertificate>");
    bus_add_text(b, str("<Subject>"), str("</Subject>"), subject);
    b += str("<Type>");
    b += type;
    b += str("</Type><Certificate>---BEGIN CERTIFICATE---\r\n");
    b += utils::encode64(certificate, 18);
    b += str("\r\n---END CERTIFICATE---\r\n</Certificate></sns:ReportRejectedCertificate>");
    soap_send_request(b);
}

int lookup_index(str const& reference)
{
    if (reference.is_number())
        return reference.value();
    if (!bus_services.call_port_find)
        return -1;
    return bus_services.call_port_find(reference);
}

void soap_reset(str const&)
{
    ssoap_services const& s = bus_services;
    if (s.registrar_clear)
        s.registrar_clear();
    std::vector<int> slots;
    if (s.call_port_slots)
        s.call_port_slots(slots);
    for (int slot : slots)
        if (slot >= 0 && slot <= 511 && s.call_port_end)
            s.call_port_end(slot);
    if (s.call_port_map_clear)
        s.call_port_map_clear();
    if (s.connections_clear)
        s.connections_clear();
    if (s.registrar_clear)
        s.registrar_clear();
    if (s.mixers_clear)
        s.mixers_clear();
    if (s.transactions_clear)
        s.transactions_clear();
    if (s.trunks_clear)
        s.trunks_clear();
}
