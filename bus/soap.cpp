#include "bus/soap.h"

#include "bus/envelope.h"
#include "bus/soap_handlers.h"
#include "bus/soap_vocab.h"
#include "bus/queue.h"
#include "foundation/trace.h"

namespace {

// The last entry is compared with a name of its own, outside the vocabulary.
str const report_rejected_certificate_name("ReportRejectedCertificate");

bus_handler const soap_table_entries[] = {
    {&soap::c_registration_request_update, &soap_registration_request_update},
    {&soap::c_registration_request, &soap_registration_request},
    {&soap::c_get_register_policy, &soap_get_register_policy},
    {&soap::c_register_expires, &soap_register_expires},
    {&soap::c_blacklist_adr, &soap_blacklist_adr},
    {&soap::c_get_dialog_policy, &soap_get_dialog_policy},
    {&soap::c_get_dialog_state, &soap_get_dialog_state},
    {&soap::c_dialog_response, &soap_dialog_response},
    {&soap::c_dialog_hangup, &soap_dialog_hangup},
    {&soap::c_dialog_eof, &soap_dialog_eof},
    {&soap::c_dialog_dtmf, &soap_dialog_dtmf},
    {&soap::c_dialog_end, &soap_dialog_end},
    {&soap::c_dialog_timeout, &soap_dialog_timeout},
    {&soap::c_dialog_hold, &soap_dialog_hold},
    {&soap::c_dialog_rec, &soap_dialog_rec},
    {&soap::c_dialog_cmc, &soap_dialog_cmc},
    {&soap::c_dialog_refer, &soap_dialog_refer},
    {&soap::c_soap_trunk_status, &soap_trunk_status},
    {&soap::c_soap_admin_email, &soap_admin_email},
    {&soap::c_soap_update_cid, &soap_update_cid},
    {&soap::c_file_written, &file_written},
    {&soap::c_tapi, &request_tapi},
    {&soap::c_message, &message},
    {&soap::c_dns_response, &dns_response},
    {&soap::c_request_password, &request_password},
    {&report_rejected_certificate_name, &report_rejected_certificate},
};

void dispatch_element(void* context, str const& name, str const& body)
{
    bus_handler const* h = bus_find(*static_cast<bus_table*>(context), get_tag(name));
    if (h)
        h->handler(body);
}

} // namespace

bus_table const soap_table {soap_table_entries, int(sizeof soap_table_entries / sizeof soap_table_entries[0])};

void soap_dispatch(str const& envelope, bus_table const& table)
{
    str root;
    bus_table copy = table;
    if (!bus_read_envelope(envelope, soap::c_envelope, soap::c_body, root, &dispatch_element, &copy)) {
        log_msg(log_group::soap, 5, str::sprintf("SOAP: Unrecognized type %s, expect envelope", root));
    }
}

void soap_on_request(str const& envelope) { soap_dispatch(envelope, soap_table); }

void soap_request_dns(str const& adr, str const& arg, str const& type)
{
    using namespace soap;
    str b = c_dns_request_start;
    bus_add_text(b, c_adr_start, c_adr_end, adr);
    if (!type.empty()) {
        b += c_type_start;
        b += type;
        b += c_type_end;
    }
    bus_add_text(b, c_arg_start, c_arg_end, arg);
    b += c_dns_request_end;
    soap_send(b);
}

void dns_response(str const& body)
{
    // No asker yet: the answer is read and goes no further.
    str const adr = bus_field(body, str("Adr"));
    str const result = bus_field(body, str("Result"));
    str const type = bus_field(body, str("Type"));
    str const arg = bus_field(body, str("Arg"));
    log_msg(log_group::soap, 9,
        str::sprintf("DNSResponse %s %s: %s (%s)", str::arg_str(type), str::arg_str(adr), str::arg_str(result),
            str::arg_str(arg)));
}
