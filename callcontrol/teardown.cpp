#include "callcontrol/teardown.h"

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialog.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/leg_events.h"
#include "callcontrol/features.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"

std::atomic<std::uint32_t> snmp_call_attempts {0};
std::atomic<std::uint32_t> snmp_calls {0};

namespace {

std::set<int> teardown_legs_of(int cobj) { return legs.search_list(leg_reference, cobj_decimal(cobj), 2147483647, 0, false); }

struct dump_line {
    char const* label;
    str const* column;
};

dump_line const dump_lines[] = {
    {"reference", &leg_reference},
    {"call_id", &leg_call_id},
    {"extension", &leg_extension},
    {"trunk", &leg_trunk},
    {"registration", &leg_registration},
    {"inbound", &leg_inbound},
    {"from", &leg_from},
    {"to", &leg_to},
    {"state", &leg_state},
    {"start", &leg_start},
    {"connect", &leg_connect},
    {"dtmf_digits", &leg_dtmf_digits},
    {"dtmf_stamp", &leg_dtmf_stamp},
    {"connect_symbol", &leg_connect_symbol},
    {"charge_user", &leg_charge_user},
    {"charge_remote_party", &leg_charge_remote_party},
    {"charge_price", &leg_charge_price},
    {"charge_duration", &leg_charge_duration},
    {"charge_cost", &leg_charge_cost},
    {"secure", &leg_secure},
    {"codec", &leg_codec},
    {"tap", &leg_tap},
    {"listener", &leg_listener},
    {"source", &leg_source},
    {"rec", &leg_rec},
    {"picture", &leg_picture},
    {"dp_prio", &leg_dp_prio},
    {"tapi", &leg_tapi},
};

} // namespace

void leg_disconnected(int cobj, int leg, str const& quality_report)
{
    if (!legs.has_row(leg))
        return;
    legs.set(leg, leg_cqdr, quality_report, false, false);
    // A ring that ends unanswered while its caller stays (an agent who
    // refuses, a registration that is gone) is no end of the caller's part
    // of the call: the caller keeps its place and no record is written.
    int const primary = call_primary_side(cobj);
    bool const caller_stays = primary != 0 && primary != leg && legs.has_row(primary)
        && legs.get(primary, leg_state) != c_terminated && legs.get(leg, leg_connect).empty();
    if (!caller_stays)
        begin_cdr_segment(cobj, str());
    send_leg_cdr(cobj, leg);
    if (call_list_changed)
        call_list_changed();
    int const account = legs.get(leg, leg_extension).value();
    if (account != 0) {
        str const why = legs.get(leg, leg_disconnect_reason) == "redirected" ? str("redirected") : str("normal");
        notify_csta_application(leg, str(), str("terminated"), why);
        if (int const domain = get_domain(account); state_change_watched(account, domain)) {
            str const data = build_call_data(account, legs.get(leg, leg_reference).value(), leg,
                legs.get(leg, leg_inbound) == "true");
            post_state_change(account, domain, data, str("calls"));
        }
    }
    int const trunk = legs.get(leg, leg_trunk).value();
    str const tapi = legs.get(leg, leg_tapi);
    bool const answered = !legs.get(leg, leg_connect).empty();
    forget_leg_keys_secret(leg);
    legs.delete_row(leg);
    if (account != 0) {
        if (answered && legs.search(leg_extension, cobj_decimal(account)) == 0)
            set_extension_parm(account, extensions_available_timestamp, rtimestamp::now_precise().serialize());
        notify_dialog(account, 0);
        if (camp_hooks.check_callbacks && count_user_calls(account) == 0)
            camp_hooks.check_callbacks(account);
    }
    if (trunk != 0)
        clear_coline(leg);
    if (!tapi.empty())
        tapi_state_changed(leg, tapi);
    if (legs.search(leg_reference, cobj_decimal(cobj)) == 0)
        cobj_last_reference_deleted(cobj);
}

void cobj_hangup(int cobj, int code, str const& reason)
{
    std::set<int> const all = teardown_legs_of(cobj);
    for (int leg : all)
        leg_hangup(cobj, leg, code, reason);
    if (all.empty())
        cobj_last_reference_deleted(cobj);
}

void end_listeners(int leg)
{
    for (int l : legs.search_list(leg_listener, cobj_decimal(leg), 2147483647, 0, false))
        if (l != leg)
            cobj_hangup(legs.get(l, leg_reference).value(), 486, str("Busy Here"));
}

void cobj_last_reference_deleted(int cobj)
{
    if (!cobjs.has_row(cobj))
        return;
    int const iu = cobjs.get(cobj, cobj_ivr_user).value();
    str const state = cobjs.get(cobj, cobj_state);
    begin_cdr_segment(cobj, str());
    cobjs.delete_row(cobj);
    if (iu != 0) {
        notify_dialog(iu, 0);
        if (is_hoot(iu))
            feature::hoot::next_playback(iu);
    }
    if (state == c_alerting || state == c_idle)
        snmp_call_attempts.fetch_add(1, std::memory_order_relaxed);
    else
        snmp_calls.fetch_add(1, std::memory_order_relaxed);
    dialog_garbage_collection();
}

int end_all_calls()
{
    int ended = 0;
    // The caller of every call hangs up, as far as its feature is
    // concerned: a message being left is kept and announced, a page or a
    // missed call recorded, as at any hang-up.
    for (int cobj : cobjs.search_list(2147483647, 0, false))
        if (int const primary = call_primary_side(cobj); primary != 0 && cobjs.has_row(cobj))
            feature_leg_hangup(cobj, primary);
    // Each leg is told to end (a BYE to an answered peer, a final answer
    // or CANCEL to one that was still ringing) and its record is written
    // now: the SIP-server half's report of the end comes too late.
    for (int cobj : cobjs.search_list(2147483647, 0, false))
        for (int leg : teardown_legs_of(cobj))
            leg_hangup(cobj, leg, 503, str("Service Unavailable"));
    for (int leg : legs.search_list(2147483647, 0, false)) {
        if (!legs.has_row(leg))
            continue;
        str const call_id = legs.get(leg, leg_call_id);
        if (!call_id.empty())
            soap_dialog_timer_clear(call_id);
        leg_disconnected(legs.get(leg, leg_reference).value(), leg, str());
        ended++;
    }
    for (int cobj : cobjs.search_list(2147483647, 0, false))
        cobj_last_reference_deleted(cobj);
    return ended;
}

int leg_expiry_age()
{
    int const longest = ctrl_read_registry(ctrl_settings::max_call_duration).value();
    return longest > 0 ? longest + 600 : 28800;
}

str leg_dump(int leg)
{
    str out;
    for (auto const& l : dump_lines) {
        out += l.label;
        out += ": ";
        out += legs.get(leg, *l.column);
        out += "\r\n";
    }
    return out;
}

void dialog_garbage_collection()
{
    atimestamp threshold = atimestamp::now();
    threshold.add_s(-leg_expiry_age());
    // The list of this moment: a leg that a nested run removed reads an
    // empty start and is passed over.
    for (int leg : legs.search_list(2147483647, 0, false)) {
        str const start = legs.get(leg, leg_start);
        if (start.empty() || !(atimestamp(start) < threshold))
            continue;
        str const dump = leg_dump(leg);
        log_msg(log_group::general, 0, str("Removing expired call"), dump);
        // The SIP half ends the dialog and its timers: nothing of the leg
        // runs on there without an owner here.
        str const call_id = legs.get(leg, leg_call_id);
        if (!call_id.empty()) {
            soap_dialog_timer_clear(call_id);
            soap_dialog_refuse(call_id, 408, str("Request Timeout"));
        }
        leg_disconnected(legs.get(leg, leg_reference).value(), leg, str());
        dump.write_file(str::sprintf("expired-%d.txt", leg));
    }
}
