// The call-control half's handlers of the dialog questions: each message is
// read into its input record and answered by call control.
#include "bus/envelope.h"
#include "bus/soap_vocab.h"
#include "bus/dispatch.h"
#include "bus/queue.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/leg_events.h"
#include "callcontrol/pending.h"
#include "callcontrol/newcall.h"
#include "callcontrol/teardown.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"

namespace {

struct field_target {
    str const* name;
    str* out;
};

struct field_targets {
    field_target const* list;
    int count;
};

void take_field(void* context, str const& name, str const& value)
{
    auto const& t = *static_cast<field_targets*>(context);
    for (int i = 0; i < t.count; i++)
        if (name == *t.list[i].name)
            *t.list[i].out = xml_tree::xml2txt(value);
}

template <int N> void take_fields(str const& body, field_target const (&list)[N])
{
    field_targets t {list, N};
    bus_read_fields(body, &take_field, &t);
}

} // namespace

void get_dialog_policy_request(str const& body)
{
    using namespace soap;
    get_dialog_policy_input r;
    str line;
    field_target const fields[] = {
        {&c_header_call_id, &r.call_id},
        {&c_header_from, &r.from},
        {&c_header_to, &r.to},
        {&c_header_transport, &r.transport},
        {&c_header_trunk, &r.trunk},
        {&c_header_trunk_line, &line},
    };
    take_fields(body, fields);
    r.trunk_line = line == "true";
    get_dialog_policy(r);
}

void get_dialog_state_request(str const& body)
{
    using namespace soap;
    get_dialog_state_input r;
    str privacy, line;
    field_target const fields[] = {
        {&c_header_call_id, &r.call_id},
        {&c_header_sip_id, &r.sip_id},
        {&c_header_uri, &r.uri},
        {&c_header_from, &r.from},
        {&c_header_to, &r.to},
        {&c_header_trunk, &r.trunk},
        {&c_header_replaces, &r.replaces},
        {&c_header_codec, &r.codec},
        {&c_header_identity, &r.identity},
        {&c_header_id, &r.id},
        {&c_header_transport, &r.transport},
        {&c_header_privacy, &privacy},
        {&c_header_trunk_line, &line},
    };
    take_fields(body, fields);
    r.privacy = privacy == "true";
    r.trunk_line = line == "true";
    get_dialog_state(r);
}

// ---- the reports about legs ----

namespace {

str const c_old("Old");
str const c_new("New");

void dialog_response_report(str const& body)
{
    using namespace soap;
    dialog_response_input r;
    str code, cseq, has_sdp;
    field_target const fields[] = {
        {&c_header_call_id, &r.call_id},
        {&c_header_cseq, &cseq},
        {&c_header_code, &code},
        {&c_header_method, &r.method},
        {&c_header_state, &r.state},
        {&c_header_explanation, &r.explanation},
        {&c_header_redirect, &r.redirect},
        {&c_header_hassdp, &has_sdp},
    };
    take_fields(body, fields);
    r.code = code.value();
    r.cseq = cseq.uvalue();
    r.has_sdp = has_sdp == "true";
    dialog_response(r);
}

void dialog_hangup_report(str const& body)
{
    using namespace soap;
    dialog_hangup_input r;
    field_target const fields[] = {
        {&c_header_call_id, &r.call_id},
        {&c_header_reason, &r.reason},
        {&c_header_report, &r.report},
    };
    take_fields(body, fields);
    dialog_hangup(r);
}

void dialog_eof_report(str const& body)
{
    using namespace soap;
    dialog_eof_input r;
    field_target const fields[] = {{&c_header_call_id, &r.call_id}, {&c_header_file, &r.file}};
    take_fields(body, fields);
    dialog_eof(r);
}

void dialog_dtmf_report(str const& body)
{
    using namespace soap;
    dialog_dtmf_input r;
    field_target const fields[] = {{&c_header_call_id, &r.call_id}, {&c_header_dtmf, &r.dtmf}};
    take_fields(body, fields);
    dialog_dtmf(r);
}

void dialog_end_report(str const& body)
{
    using namespace soap;
    str call_id;
    field_target const fields[] = {{&c_header_call_id, &call_id}};
    take_fields(body, fields);
    int const leg = call_id.empty() ? 0 : legs.search(leg_call_id, call_id);
    if (leg == 0)
        return;
    int const cobj = legs.get(leg, leg_reference).value();
    if (cobj == 0)
        return;
    log_msg(log_group::sip, 5, str::sprintf("Terminating call %s", call_id));
    cobj_hangup(cobj, 486, str("Busy Here"));
}

void dialog_timeout_report(str const& body)
{
    using namespace soap;
    dialog_timeout_input r;
    field_target const fields[] = {
        {&c_header_call_id, &r.call_id},
        {&c_header_arg1, &r.arg1},
        {&c_header_arg2, &r.arg2},
    };
    take_fields(body, fields);
    dialog_timeout(r);
}

void dialog_hold_report(str const& body)
{
    using namespace soap;
    dialog_hold_input r;
    field_target const fields[] = {{&c_header_call_id, &r.call_id}, {&c_header_state, &r.state}};
    take_fields(body, fields);
    dialog_hold(r);
}

void dialog_rec_report(str const& body)
{
    using namespace soap;
    str call_id, state;
    field_target const fields[] = {{&c_header_call_id, &call_id}, {&c_header_state, &state}};
    take_fields(body, fields);
    log_msg(log_group::soap, 6, str::sprintf("Turn recording %s", state));
    dialog_rec(call_id, state);
}

void dialog_cmc_report(str const& body)
{
    using namespace soap;
    str call_id, cmc;
    field_target const fields[] = {{&c_header_call_id, &call_id}, {&c_header_cmc, &cmc}};
    take_fields(body, fields);
    // A code keyed on a phone is digits, and short: anything else is not
    // one, and never reaches a file name.
    if (cmc.empty() || cmc.length() > 32)
        return;
    for (int i = 0; i < cmc.length(); i++)
        if (cmc[i] < '0' || cmc[i] > '9')
            return;
    int const leg = call_id.empty() ? 0 : legs.search(leg_call_id, call_id);
    // The code bills the extension's client: only its own phone keys it,
    // never the party outside.
    if (leg == 0 || legs.get(leg, leg_extension).value() == 0) {
        log_msg(log_group::app, 5, str::sprintf("Client matter code from %s ignored: not an extension's leg", call_id));
        return;
    }
    int const cobj = legs.get(leg, leg_reference).value();
    if (cobj != 0)
        call_set_cmc(cobj, cmc);
}

void update_cid_report(str const& body)
{
    str old_id, new_id;
    field_target const fields[] = {{&c_old, &old_id}, {&c_new, &new_id}};
    take_fields(body, fields);
    int const leg = old_id.empty() ? 0 : legs.search(leg_sip_id, old_id);
    if (leg != 0)
        legs.set(leg, leg_call_id, new_id, true, true);
}

} // namespace

void soap_dialog_timer_entry_output(str const& call_id, str const& expires, str const& name, str const& argument)
{
    using namespace soap;
    soap_send_element(c_set_dialog_timeout_start,
        {{&c_call_id_start, &c_call_id_end, &call_id}, {&c_arg1_start, &c_arg1_end, &name},
            {&c_arg2_start, &c_arg2_end, &argument},
            {&c_expires_start, &c_expires_end, expires.empty() ? nullptr : &expires}},
        c_set_dialog_timeout_end);
}

void install_dialog_question_handlers()
{
    bus_install(soap::c_get_dialog_policy, &get_dialog_policy_request);
    bus_install(soap::c_get_dialog_state, &get_dialog_state_request);
}

void install_dialog_report_handlers()
{
    using namespace soap;
    bus_install(c_dialog_response, &dialog_response_report);
    bus_install(c_dialog_hangup, &dialog_hangup_report);
    bus_install(c_dialog_eof, &dialog_eof_report);
    bus_install(c_dialog_dtmf, &dialog_dtmf_report);
    bus_install(c_dialog_end, &dialog_end_report);
    bus_install(c_dialog_timeout, &dialog_timeout_report);
    bus_install(c_dialog_hold, &dialog_hold_report);
    bus_install(c_dialog_rec, &dialog_rec_report);
    bus_install(c_dialog_cmc, &dialog_cmc_report);
    bus_install(c_soap_update_cid, &update_cid_report);
    install_recording_handlers();
}
