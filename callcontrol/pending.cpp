#include "callcontrol/pending.h"

#include <atomic>

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialog.h"
#include "callcontrol/ringing.h"
#include "callcontrol/soap_dialog.h"
#include "db/tables.h"
#include "foundation/trace.h"

namespace {

void clear_dialog_timeout(str const& call_id)
{
    str out = soap::c_clear_dialog_timeout_start;
    bus_add_text(out, soap::c_call_id_start, soap::c_call_id_end, call_id);
    out += soap::c_clear_dialog_timeout_end;
    soap_send(out);
}

std::set<int> legs_of(int cobj) { return legs.search_list(leg_reference, cobj_decimal(cobj), 2147483647, 0, false); }

} // namespace

// ---- teardown ----

void leg_hangup(int cobj, int leg, int code, str const& reason)
{
    if (!legs.has_row(leg) || legs.get(leg, leg_state) == c_terminated)
        return;
    soap_dialog_state_entry_output(
        0, legs.get(leg, leg_call_id), str(), false, false, false, str(), false, code, reason, str(), false);
    if (legs.get(leg, leg_call_type).empty())
        legs.set(leg, leg_call_type, cobjs.get(cobj, cobj_ivr_type), false, false);
    legs.set(leg, leg_state, c_terminated, false, false);
}

void dialog_hangup_all_others(int cobj, int keep)
{
    if (keep != 0)
        clear_dialog_timeout(legs.get(keep, leg_call_id));
    for (int leg : legs_of(cobj))
        if (leg != keep)
            leg_hangup(cobj, leg, 486, str("Busy Here"));
}

void calls_connect(str const& a, str const& b, bool answer, bool analyse_a)
{
    soap_set_mohfile(b, str(), 0, -512);
    soap_set_mohfile(a, str(), 0, -512);
    int const la = legs.search(leg_call_id, a);
    int const lb = legs.search(leg_call_id, b);
    bool analyse_b = false;
    int const domain = cobjs.get(legs.get(la, leg_reference).value(), cobj_domain).value();
    // The in-call codes of the domain need the keys of every extension's
    // leg.
    if (!domains.get(domain, domains_code_record_start).empty() || !domains.get(domain, domains_code_park_call).empty()
        || !domains.get(domain, domains_code_end_call).empty()) {
        analyse_a = legs.get(la, leg_extension).value() != 0;
        analyse_b = legs.get(lb, leg_extension).value() != 0;
    }
    if (answer) {
        soap_dialog_state_entry_output(
            lb, b, str(), false, false, false, str(), analyse_b, 200, str("Ok"), str(), false);
        soap_dialog_state_entry_output(
            la, a, str(), false, false, false, str(), analyse_a, 200, str("Ok"), str(), false);
    }
    str out = soap::c_connect_calls_start;
    bus_add_text(out, soap::c_call_id_start, soap::c_call_id_end, b);
    bus_add_text(out, soap::c_call_id_start, soap::c_call_id_end, a);
    out += soap::c_connect_calls_end;
    soap_send(out);
}

void connect_two_calls(int cobj, int leg_a, str const& a, int leg_b, str const& b, bool analyse_a)
{
    int const account = legs.get(leg_a, leg_extension).value();
    if (account != 0)
        set_extension_parm(account, extensions_call_return, str());
    clear_dialog_timeout(a);
    for (int leg : legs_of(cobj))
        if (leg != leg_a && leg != leg_b)
            leg_hangup(cobj, leg, 1487, str("Request Terminated"));
    calls_connect(a, b, true, analyse_a);
}

// ---- call records, charging and recording ----

void begin_cdr_segment(int cobj, str const& type) { }

void send_leg_cdr(int cobj, int leg) { }

void dialog_charge(int cobj, int leg, str const& call_id, str const& cost, bool start) { }

void record_on_connect(int cobj, int primary, int leg, str const& type) { }

void call_set_cmc(int cobj, str const& cmc) { cobjs.set(cobj, cobj_cmc, cmc, false, false); }

// ---- phone state and CTI ----

void notify_csta_application(int leg, str const& from, str const& state, str const& reason) { }

str build_call_data(int account, int cobj, int leg, bool inbound) { return str(); }

void tapi_state_changed(int leg, str const& tapi) { }

void set_ivr_user(int cobj, int account, str const& type)
{
    cobjs.set(cobj, cobj_ivr_user, account ? cobj_decimal(account) : str(), false, false);
    cobjs.set(cobj, cobj_ivr_type, type, false, false);
}

void button_release_shared(int line)
{
    colines.set(line, coline_seized_user, str(), false, false);
    colines.set(line, coline_seized_timestamp, str(), true, false);
}

// ---- CO lines ----

bool search_free_trunkline(int trunk, str const& excluded_type, int& line, int account, str const& name)
{
    line = 0;
    std::set<int> const lines = colines.search_list(coline_trunk, cobj_decimal(trunk), 2147483647, 0, false);
    if (lines.empty())
        return true;
    for (int l : lines)
        if (colines.get(l, coline_leg).empty() && colines.get(l, coline_seized_user).empty()
            && colines.get(l, coline_type) != excluded_type) {
            line = l;
            return true;
        }
    return false;
}

void associate_coline(int line, int leg)
{
    colines.set(line, coline_seized_user, str(), false, false);
    colines.set(line, coline_seized_timestamp, str(), false, false);
    colines.set(line, coline_leg, cobj_decimal(leg), true, false);
}

// ---- the call list and joining calls ----

int search_callid(int domain, str const& call_id, str const& from_tag, str const& to_tag)
{
    for (int leg : legs.search_list(leg_sip_id, call_id, 2147483647, 0, false))
        if (cobjs.get(legs.get(leg, leg_reference).value(), cobj_domain).value() == domain)
            return leg;
    return 0;
}

int directed_pickup(int account, int leg, str const& target, bool flag) { return 0; }

void replace_call(int leg, int new_leg, bool flag)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "replace_call: joining calls is not built yet");
    int const cobj = legs.get(new_leg, leg_reference).value();
    cobj_hangup(cobj, 404, str("Not Available"));
}

void starcode_connect(int target_cobj, int leg, int target_leg)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "starcode_connect: joining calls is not built yet");
    cobj_hangup(legs.get(leg, leg_reference).value(), 404, str("Not Available"));
}

void dialog_response_ok(str const& call_id) { }

int undirected_pickup(int account, int leg) { return 0; }

int retrieve_call(int account, int leg, str const& orbit) { return 0; }

void starcode_start(int cobj, str const& code) { feature_start(cobj, str("starcode"), code); }

// ---- features ----

bool check_permission(int account, int target, str const& column, bool fallback)
{
    str const list = get_extension_parm(account, column);
    if (list.empty())
        return fallback;
    str const name = get_canonical_user_name(target);
    unsigned char const* p = list.buffer();
    int const n = list.length();
    for (int i = 0; i < n;) {
        while (i < n && p[i] == ' ')
            i++;
        int j = i;
        while (j < n && p[j] != ' ')
            j++;
        if (j > i) {
            str const item = list.substr(i, j - i);
            if (item == "*" || item == name)
                return true;
            int const dash = item.find(str("-"));
            if (dash > 0 && name.is_number()) {
                str const low = item.leftstr(dash);
                str const high = item.substr(dash + 1);
                if (low.is_number() && high.is_number() && name.value() >= low.value() && name.value() <= high.value())
                    return true;
            }
        }
        i = j;
    }
    return false;
}

int is_direct_mailbox(int domain, str const& number) { return 0; }

void mailbox_set_diversion(int cobj, int account, str const& reason)
{
    cobjs.set(cobj, cobj_diversion, reason, false, false);
}

void attendant_start(int cobj, int target, bool attendant_account)
{
    // Until the attendant is built: an extension is rung on every binding,
    // anything else is a missing target.
    int const leg = call_primary_side(cobj);
    std::set<int> const regs = target ? get_registrations(target, str()) : std::set<int>();
    if (regs.empty()) {
        cobj_hangup(cobj, 404, str("Not Found"));
        return;
    }
    set_cobj_state(cobj, c_alerting);
    initiate_call_to_all_registered_extensions(regs, cobj, leg, cobjs.get(cobj, cobj_from),
        cobjs.get(cobj, cobj_to), 0, target, legs.get(leg, leg_secure) == "true", str(), str(), false);
}

void attendant_intercom(int cobj, str const& number) { cobj_hangup(cobj, 404, str("Not Found")); }

void attendant_call_cell(int cobj, str const& number) { cobj_hangup(cobj, 404, str("Not Found")); }

void feature_start(int cobj, str const& type, str const& argument)
{
    if (log_check_condition(3, 5))
        log_add_message(3, 5, str::sprintf("Call object %d: feature %s is not built yet", cobj, type));
    cobj_hangup(cobj, 404, str("Not Found"));
}
