#include "features/caller.h"

#include <atomic>
#include <set>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/dialog.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/pending.h"
#include "callcontrol/ringing.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "sipserver/ringtones.h"

void process_wakeup_elements()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "process_wakeup_elements: wake-up calls are not built yet");
}

void rebuild_wakeup_list()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "rebuild_wakeup_list: wake-up calls are not built yet");
}

namespace {

str const state_mwi("mwi");

str decimal(int n) { return str::sprintf("%d", str::arg_int(n)); }

bool serves(int cobj) { return cobjs.get(cobj, cobj_ivr_state) == state_mwi; }

} // namespace

caller caller::call_object(int account, str const& from, str const& to)
{
    int const domain = get_domain(account);
    caller c;
    c.cobj = cobjs.add_row(false);
    cobjs.set(c.cobj, cobj_cid, get_new_call_id(), false, false);
    cobjs.set(c.cobj, cobj_ivr_var1, decimal(account), false, false);
    cobjs.set(c.cobj, cobj_domain, decimal(domain), false, false);
    cobjs.set(c.cobj, cobj_lang, get_extension_audio(account, domain), false, false);
    cobjs.set(c.cobj, cobj_from, from, false, false);
    cobjs.set(c.cobj, cobj_to, to, false, false);
    set_ivr_user(c.cobj, 0, str("caller"));
    set_cobj_state(c.cobj, c_idle);
    return c;
}

void caller::start_mwi(str const& number, int seconds)
{
    cobjs.set(cobj, cobj_ivr_state, state_mwi, false, false);
    cobjs.set(cobj, cobj_ivr_var2, decimal(seconds), false, false);
    cobjs.set(cobj, cobj_ivr_var3, number, false, false);
    if (!create_call(number, str(), false))
        cobj_hangup(cobj, 486, str("Busy Here"));
}

bool caller::create_call(str const& number, str const& tag, bool auto_answer)
{
    int const account = cobjs.get(cobj, cobj_ivr_var1).value();
    int const target = find_user(get_domain(account), number, false);
    if (target == 0) {
        int out = 0;
        if (try_external_number(out, cobj, leg, account, number, str(), dialplan_first_preference) != external_placed)
            return false;
        if (!tag.empty())
            legs.set(out, leg_tapi, str::sprintf("%d %s", str::arg_int(account), str::arg_str(tag)), false, false);
        begin_cdr_segment(cobj, cobj_duration_ring);
        return true;
    }
    std::set<int> const regs = get_registrations(get_hot_seat_account(target), str());
    if (regs.empty() || !extension_call_have_more_calls(target, true, false))
        return false;
    std::set<int> const made = initiate_call_to_all_registered_extensions(regs, cobj, 0, cobjs.get(cobj, cobj_to),
        cobjs.get(cobj, cobj_from), 0, target, false, auto_answer ? call_info_auto_answer() : call_info_internal(),
        get_extension_parm(account, extensions_picture), true);
    if (made.empty())
        return false;
    for (int l : made) {
        if (!tag.empty())
            legs.set(l, leg_tapi, str::sprintf("%d %s", str::arg_int(account), str::arg_str(tag)), false, false);
        legs.set(l, leg_inbound, str("t"), false, false);
    }
    begin_cdr_segment(cobj, cobj_duration_ring);
    return true;
}

namespace {

bool on_connect(int cobj, int, str const& call_id)
{
    if (!serves(cobj))
        return false;
    int const answered = legs.search(leg_call_id, call_id);
    if (answered == 0)
        return true;
    cobjs.set(cobj, cobj_primary_leg, decimal(answered), false, false);
    for (int l : legs.search_list(leg_reference, decimal(cobj), 2147483647, 0, false))
        if (l != answered)
            soap_dialog_state_entry_output(0, legs.get(l, leg_call_id), str(), false, false, false, str(), false,
                1487, str("Request Terminated"), str(), false);
    soap_dialog_timer_entry_output(
        call_id, decimal(cobjs.get(cobj, cobj_ivr_var2).value() * 1000), state_mwi, str());
    set_cobj_state(cobj, c_connected);
    begin_cdr_segment(cobj, cobj_duration_ivr);
    soap_dialog_state_entry_output(answered, call_id, str("$a/mb_your_mailbox.wav space50"), true, false, false,
        str(), true, 200, str("Ok"), str(), false);
    return true;
}

bool on_dtmf(int cobj, int leg, str const& key)
{
    if (!serves(cobj))
        return false;
    if (key.length() != 1) {
        if (log_check_condition(log_group::app, 0))
            log_add_message(log_group::app, 0, str::sprintf("Caller: Received unknown DTMF %s", str::arg_str(key)));
        return true;
    }
    soap_dialog_timer_clear(legs.get(leg, leg_call_id));
    if (key == "1") {
        int const account = cobjs.get(cobj, cobj_ivr_var1).value();
        set_ivr_user(cobj, account, str("mailbox"));
        mailbox_set_diversion(cobj, account, str("follow-me"));
        mailbox_start(cobj, true);
    }
    return true;
}

bool on_audio_end(int cobj) { return serves(cobj); }

bool on_timeout(int cobj, str const&, str const&)
{
    if (!serves(cobj))
        return false;
    log_msg(log_group::app, 6, str("Caller: No answer from called party, hanging up"));
    cobj_hangup(cobj, 486, str("Busy Here"));
    return true;
}

bool on_error(int cobj, int code, str const& call_id, str const&)
{
    if (!serves(cobj))
        return false;
    int const failed = legs.search(leg_call_id, call_id);
    if (failed == 0)
        return true;
    int const trunk = legs.get(failed, leg_trunk).value();
    if (trunk != 0 && try_failover(trunk, code, legs.get(failed, leg_number))) {
        int next = 0;
        if (try_external_number(next, cobj, failed, cobjs.get(cobj, cobj_ivr_var1).value(),
                legs.get(failed, leg_number), str(), legs.get(failed, leg_dp_prio).value()) == external_placed)
            return true;
    }
    int live = 0;
    for (int l : legs.search_list(leg_reference, decimal(cobj), 2147483647, 0, false))
        if (legs.get(l, leg_state) != c_terminated)
            live++;
    if (live <= 1) {
        log_msg(log_group::app, 6, str("Caller: Called party rejected"));
        cobj_hangup(cobj, 486, str("Busy Here"));
    }
    return true;
}

} // namespace

void install_caller() { caller_hooks = {&on_connect, &on_error, &on_dtmf, &on_audio_end, &on_timeout}; }
