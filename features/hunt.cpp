#include "features/hunt.h"

#include <climits>
#include <set>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/permission.h"
#include "accounts/registration.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialog.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/features.h"
#include "callcontrol/pending.h"
#include "callcontrol/ringing.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/config.h"
#include "db/languages.h"
#include "db/tables.h"
#include "features/attendant_email.h"
#include "features/cell.h"
#include "features/group_display.h"
#include "features/night_service.h"
#include "features/screening.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"

str const hunt::c_type_("hunt");
str const hunt::state_stage0("stage0");
str const hunt::state_stage1("stage1");
str const hunt::state_stage2("stage2");
str const hunt::state_stage3("stage3");
str const hunt::state_connected("connected");

namespace {

str const c_next_hunt("next_hunt");

std::set<int> legs_of(int cobj) { return legs.search_list(leg_reference, cobj_decimal(cobj), INT_MAX, 0, false); }

} // namespace

str get_time(str const& duration)
{
    if (duration.empty() || duration.is_number())
        return duration;
    return str("10");
}

hunt::hunt(int call_object, int l)
    : cobj(call_object)
{
    feature_place const place(cobj, l, "hunts");
    leg = place.leg;
    call_id = place.call_id;
    account = place.account;
    domain = place.domain;
    row = place.type_row;
    frame_.load(cobj, cobj_ivr_state, state);
}

hunt::~hunt() { frame_.write_back(cobj); }

str hunt::column(str const& name) const { return row != 0 ? hunts.get(row, name) : str(); }

bool hunt::allow_extension(int account)
{
    return get_extension_parm(account, extensions_dnd) != "true" && get_extension_parm(account, extensions_cfa).empty();
}

void hunt::set_audio_file(str const& files)
{
    int const code = get_ringback_code(leg);
    soap_dialog_state_entry_output(leg, call_id, files, true, false, true, str(), true, code,
        str(code == 180 ? "Ringing" : "Session Progress"), str(), false);
}

str hunt::get_moh_file()
{
    int const moh = column(hunts_moh).value();
    if (moh != 0 && mohs.has_row(moh)) {
        str const owner = mohs.get(moh, moh_domain);
        if (owner.empty() || owner.value() == domain)
            return mohs.get(moh, moh_string);
    }
    return ::get_moh_file(domain);
}

void hunt::hangup()
{
    int const c = cobj;
    cobj = 0;
    if (c != 0 && cobjs.has_row(c))
        cobj_hangup(c, 486, str("Busy Here"));
}

void hunt::start()
{
    dialog_hangup_all_others(cobj, leg);
    soap_dialog_timer_clear(call_id);
    set_cobj_state(cobj, c_idle);
    set_audio_file(c_file_noise);

    str const number = get_global_number(domain, from_to_spec(cobjs.get(cobj, cobj_from)).addr_spec().get_user());
    if (get_white_black_type(0, number, domain) == "black") {
        log_msg(log_group::app, 5, str::sprintf("Hunt: Caller %s is on black list, dropping the call", number));
        email_dom_black_call(cobj, number, domain);
        set_cobj_state(cobj, c_idle);
        int const c = cobj;
        cobj = 0;
        cobj_hangup(c, 486, str("Black listed Number"));
        return;
    }
    str destination;
    if (night_destination(
            domain, column(hunts_flag), column(hunts_night), "Account %s is not a Service Flag", destination) >= 0) {
        log_msg(log_group::app, 8, str("Hunt group: Night service"));
        int const c = cobj;
        cobj = 0;
        dial_a_number(account, c, convert_to_uri(destination, domain), cobjs.get(c, cobj_to));
        return;
    }
    state = state_stage0;
    goto_next_stage();
}

void hunt::goto_next_stage()
{
    // A stage that starts nothing and finds no member alive is passed at
    // once.
    while (cobj != 0) {
        if (check_loop_count(cobj)) {
            int const c = cobj;
            cobj = 0;
            cobj_hangup(c, 482, str("Loop Detected"));
            return;
        }
        log_msg(
            log_group::app, 7, str::sprintf("Hunt Group %s: Moving to next stage", get_canonical_user_name(account)));
        str const melody = column(hunts_melody);
        bool going = false;
        if (state == state_stage0) {
            going = hunt_stage(column(hunts_st1_ext), str(), get_time(column(hunts_st1_dur)), melody);
            state = state_stage1;
        } else if (state == state_stage1) {
            going = hunt_stage(column(hunts_st2_ext), column(hunts_st1_ext), get_time(column(hunts_st2_dur)), melody);
            state = state_stage2;
        } else if (state == state_stage2) {
            going = hunt_stage(column(hunts_st3_ext), column(hunts_st2_ext), get_time(column(hunts_st3_dur)), melody);
            state = state_stage3;
        } else if (state == state_stage3) {
            str const final_destination = purify_telnumber_input(domain, column(hunts_st4_ext).get_field(0, ' '));
            if (!final_destination.empty()) {
                int const c = cobj;
                cobj = 0;
                dial_a_number(account, c, convert_to_uri(final_destination, domain), cobjs.get(c, cobj_to));
                return;
            }
            log_msg(log_group::app, 6, str("Hunt: Last stage, no destination"));
            if (cobjs.get(cobj, cobj_state).empty())
                set_cobj_state(cobj, c_idle);
            hangup();
            return;
        } else {
            log_msg(log_group::app, 6, str::sprintf("Hunt: Unknown state %s", state));
            return;
        }
        if (going)
            return;
    }
}

bool hunt::hunt_stage(str const& new_members, str const& old_members, str const& duration, str const& melody)
{
    soap_dialog_timer_clear(call_id);
    std::set<str> call = utils::split_set(new_members, ' ');
    std::set<str> stop = utils::split_set(old_members, ' ');
    for (auto i = call.begin(); i != call.end();) {
        auto const both = stop.find(*i);
        if (both == stop.end()) {
            ++i;
            continue;
        }
        stop.erase(both);
        i = call.erase(i);
    }
    bool alive = false;
    for (int l : legs_of(cobj)) {
        if (l == leg)
            continue;
        if (stop.count(legs.get(l, leg_group_party)) != 0)
            leg_hangup(cobj, l, 486, str("Busy Here"));
        else if (legs.get(l, leg_state) != c_terminated)
            alive = true;
    }
    if (call.size() > 3)
        log_msg(log_group::app, 3,
            str::sprintf("Hunt group %s wants to add %d members", get_canonical_user_name(account),
                static_cast<int>(call.size())));
    str const from = get_display_style(cobj, column(hunts_display), column(hunts_from_header));
    str const to = cobjs.get(cobj, cobj_to);
    bool const secure = legs.get(leg, leg_secure) == "true";
    int started = 0;
    for (str const& name : call) {
        int const member = find_user(domain, name, false);
        if (member != 0 && !is_extension(member)) {
            log_msg(log_group::app, 5,
                str::sprintf("Hunt Group: Account %s cannot be included in hunt group in domain %s", name,
                    get_canonical_domain_name(domain)));
            continue;
        }
        if (member == 0) {
            int out = 0;
            if (try_external_number(out, cobj, leg, account, name, str(), dialplan_first_preference) ==
                    external_placed &&
                out != 0) {
                legs.set(out, leg_group_party, name, true, false);
                started++;
            }
            continue;
        }
        if (!allow_extension(member) || !extension_call_have_more_calls(member, true, false))
            continue;
        std::set<int> const regs = get_registrations(get_hot_seat_account(member), str());
        if (!regs.empty()) {
            for (int l : initiate_call_to_all_registered_extensions(
                     regs, cobj, leg, from, to, 0, member, secure, melody, str(), false)) {
                legs.set(l, leg_group_party, name, true, false);
                started++;
            }
        }
        if (get_extension_parm(member, extensions_cell_hunt) == "true" && check_cellphone_time(member)) {
            bool rung = false;
            for (int c : cells.search_list(cells_user, cobj_decimal(member), INT_MAX, 0, false)) {
                int out = 0;
                if (try_external_number(out, cobj, leg, member, cells.get(c, cells_number),
                        get_extension_parm(member, extensions_cell_connect),
                        dialplan_first_preference) != external_placed ||
                    out == 0)
                    continue;
                legs.set(out, leg_extension, cobj_decimal(member), false, false);
                legs.set(out, leg_group_party, name, true, false);
                started++;
                rung = true;
            }
            if (rung)
                notify_dialog(member, 0);
        }
    }
    log_msg(
        log_group::app, 7, str::sprintf("Hunt group %s started %d calls", get_canonical_user_name(account), started));
    if (duration.is_number())
        soap_dialog_timer_entry_output(call_id, cobj_decimal(duration.value() * 1000), c_next_hunt, str());
    return started > 0 || alive;
}

void hunt::on_timeout(str const& name, str const&)
{
    if (name == c_next_hunt && state != state_connected)
        goto_next_stage();
}

void hunt::on_error(int code, str const& id)
{
    int const failed = legs.search(leg_call_id, id);
    if (failed == 0)
        return;
    int const trunk = legs.get(failed, leg_trunk).value();
    if (trunk != 0 && try_failover(trunk, code, legs.get(failed, leg_number))) {
        int const member = legs.get(failed, leg_extension).value();
        bool const extension = is_extension(member);
        int next = 0;
        if (try_external_number(next, cobj, leg, extension ? member : account, legs.get(failed, leg_number),
                extension ? get_extension_parm(member, extensions_cell_connect) : str(),
                legs.get(failed, leg_dp_prio).value()) == external_placed &&
            next != 0) {
            if (extension)
                legs.set(next, leg_extension, cobj_decimal(member), false, false);
            legs.set(next, leg_group_party, legs.get(failed, leg_group_party), true, false);
            if (extension)
                notify_dialog(member, 0);
            return;
        }
    }
    // Legs already ended stay listed until the SIP side confirms their end:
    // only those still ringing count.
    int members = 0;
    for (int l : legs_of(cobj))
        if (legs.get(l, leg_state) != c_terminated || l == failed)
            members++;
    log_msg(log_group::app, 6, str::sprintf("Hunt member returns error code (%d members)", members));
    if (members == 2)
        goto_next_stage();
}

bool hunt::on_connect(str const& id)
{
    if (state == state_connected) {
        log_msg(log_group::app, 3, str::sprintf("Hunt: Call %s already connected", id));
        return false;
    }
    int const answered = legs.search(leg_call_id, id);
    cobjs.set(cobj, cobj_ivr_extension, legs.get(answered, leg_extension), false, false);
    state = state_connected;
    set_cobj_state(cobj, c_connected);
    begin_cdr_segment(cobj, cobj_duration_talk);
    return true;
}

void hunt::on_ringback(str const&)
{
    if (state == state_connected)
        return;
    set_cobj_state(cobj, c_alerting);
    set_audio_file(get_ringback_file(account));
    begin_cdr_segment(cobj, cobj_duration_ring);
}

void hunt::on_hangup(bool primary)
{
    if (primary || state == state_connected)
        hangup();
}

bool hunt::on_hold(bool) { return state == state_connected; }

namespace {

void hunt_hook_start(int cobj) { hunt(cobj, 0).start(); }
void hunt_hook_ringback(int cobj, str const& id) { hunt(cobj, 0).on_ringback(id); }
bool hunt_hook_connect(int cobj, str const& id) { return hunt(cobj, 0).on_connect(id); }
void hunt_hook_error(int cobj, int code, str const& id) { hunt(cobj, 0).on_error(code, id); }
void hunt_hook_hangup(int cobj, bool primary) { hunt(cobj, 0).on_hangup(primary); }
bool hunt_hook_hold(int cobj, bool primary) { return hunt(cobj, 0).on_hold(primary); }
void hunt_hook_timeout(int cobj, str const& name, str const& argument) { hunt(cobj, 0).on_timeout(name, argument); }
str hunt_hook_moh(int cobj) { return hunt(cobj, 0).get_moh_file(); }

} // namespace

void install_hunt()
{
    hunt_hooks = {
        &hunt_hook_start, &hunt_hook_ringback, &hunt_hook_connect, &hunt_hook_error, &hunt_hook_hangup, &hunt_hook_hold, &hunt_hook_timeout, &hunt_hook_moh};
}
