// The attendant's router: a target account handed to its feature, or an
// extension rung through its forwarding and screening rules.
#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/dialplan.h"
#include "accounts/permission.h"
#include "callcontrol/pending.h"
#include "callcontrol/ringing.h"
#include "callcontrol/teardown.h"
#include "db/config.h"
#include "db/tables.h"
#include "features/attendant.h"
#include "features/attendant_email.h"
#include "features/attendant_states.h"
#include "features/cell.h"
#include "features/screening.h"
#include "foundation/trace.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"
#include "sipserver/ringtones.h"

namespace {

struct handover {
    char const* type;
    char const* word;
};
// Account types and the feature that takes their calls.
constexpr handover handovers[] = {{"attendants", "attendant"}, {"callingcards", "extcall"}, {"hunts", "hunt"},
    {"conferences", "conference"}, {"orbits", "orbit"}, {"hoots", "hoot"}, {"acds", "acd"}, {"srvflags", "srvflag"},
    {"ivrnodes", "ivrnode"}};

} // namespace

void attendant::goto_extension(int) { route(caller_extension()); }

void attendant::route(int caller)
{
    clear_fax();
    if (target == 0) {
        goto_state(attendant_names::state_not_existing);
        return;
    }
    str const type = users.get(target, users_type_name);
    if (type != c_extensions) {
        char const* word = nullptr;
        for (auto const& h : handovers)
            if (type == h.type)
                word = h.word;
        // An account type that no feature takes: the call stays as it was.
        if (word == nullptr)
            return;
        if (domain_is_canonical(domain)) {
            cobjs.set(cobj, cobj_to, get_canonical_name(target, str()), false, false);
            cobjs.write_row(cobj, false);
        }
        int const c = cobj;
        int const t = target;
        // The row is the new owner's from here on.
        cobj = 0;
        set_ivr_user(c, t, str(word));
        if (str(word) == c_type_)
            attendant(c, 0).start(str(), true);
        else
            feature_start(c, str(word), str());
        return;
    }
    // The extension's row of its type table, looked up once for every
    // setting the rules read.
    int const row = users.get(target, users_type_index).value();
    legs.set(leg, leg_picture, extensions.get(row, extensions_picture), false, false);
    if (caller == target && domains.get(domain, domains_mailbox_call) != "false") {
        goto_mailbox(str("unconditional"));
        return;
    }
    cobjs.set(cobj, cobj_ivr_extension, cobj_decimal(target), false, false);
    if (is_on_dnd_row(target, row, caller)) {
        on_unavailable();
        return;
    }
    str const cfa = cleaned_cell(row, extensions_cfa);
    if (usable_forward(cfa, caller)) {
        redirect_to_number(cfa);
        return;
    }
    ring(caller, row);
}

// The extension's registrations and cell phones, the call limit, the
// caller's lists and the anonymous rule; then every registration rings.
void attendant::ring(int caller, int row)
{
    int const target_domain = get_domain(target);
    int const mailbox_timeout = mailbox_timeout_of(row, target_domain);
    bool const cfn = !cleaned_cell(row, extensions_cfn).empty();
    int const cfn_timeout = cfn_timeout_of(row, target_domain);
    int const redirect_timeout = cfn ? cfn_timeout : attendant_names::no_timer;
    int const noanswer_timeout = cfn ? attendant_names::no_timer : cfn_timeout;

    std::set<int> cell_rows;
    str cell_time;
    bool const cells_now = check_cellphone(cobj, domain, target, cell_rows, cell_time);
    std::set<int> const regs = get_registrations(hot_seat_of(target, row), str());
    if (regs.empty()) {
        str const cfd = cleaned_cell(row, extensions_cfd);
        if (usable_forward(cfd, caller)) {
            redirect_to_number(cfd);
            return;
        }
        if (!cells_now) {
            on_unavailable();
            return;
        }
    }
    if (!extension_row_have_more_calls(target, row, true, false)) {
        on_busy();
        return;
    }
    str cmc;
    from_to_spec from_spec = caller_from();
    str const from = get_canonical_name_of(from_spec, domain, target, cmc);
    if (!cmc.empty())
        cobjs.set(cobj, cobj_cmc, cmc, false, false);
    str const number = get_global_number(domain, from_spec.addr_spec().get_user());
    str const list = target == listed_target_ && number == listed_number_ ? listed_type_
                                                                          : get_white_black_type(target, number, 0);
    if (list == "black") {
        log_msg(log_group::app, 7, str::sprintf("Caller %s is on black list", number));
        email_black_call(target, cobj, number);
        goto_state(attendant_names::state_blocked);
        return;
    }
    if (list == "white")
        log_msg(log_group::app, 7, str::sprintf("Caller %s is on white list", number));
    str const anonymous = extensions.get(row, extensions_anonymous);
    bool const caller_anonymous = is_number_anonymous(number) || is_anonymous(from_spec);
    if (anonymous == "all") {
        ask_for_name();
        return;
    }
    if (caller_anonymous) {
        if (anonymous == "true") {
            on_blocked();
            return;
        }
        if (anonymous == "ask") {
            ask_for_name();
            return;
        }
        if (anonymous == "reject") {
            goto_state(attendant_names::state_blocked);
            return;
        }
    }

    // The menu's idle time ends here: it must not cut off the call while
    // it rings or once it is answered.
    if (!timers_clear_)
        soap_dialog_timer_entry_output(call_id, str(), str("timeout"), str());
    if (mailbox_timeout != attendant_names::no_timer)
        register_reminder(mailbox_timeout, attendant_names::timer_mailbox);
    if (redirect_timeout != attendant_names::no_timer)
        register_reminder(redirect_timeout, attendant_names::timer_extension);
    if (noanswer_timeout != attendant_names::no_timer)
        register_reminder(noanswer_timeout, attendant_names::timer_noanswer);
    if (caller != 0) {
        str const from_user = cobj_decimal(caller);
        str const to_user = cobj_decimal(target);
        auto_callbacks.delete_row(auto_callback_fuser, from_user, auto_callback_tuser, to_user);
        auto_callbacks.delete_row(auto_callback_fuser, to_user, auto_callback_tuser, from_user);
    }
    if (!caller_anonymous)
        set_extension_parm(target, extensions_call_return, from);
    ring_registrations(regs, cells_now ? cell_rows : std::set<int>(), cell_time, from, false, caller);
    goto_state(attendant_names::state_noise);
}

void attendant::ring_registrations(std::set<int> const& regs, std::set<int> const& cell_rows, str const& cell_time,
    str const& from, bool analyse, int caller)
{
    int const cell_delay = cell_time.value();
    bool const cells_later = !cell_rows.empty() && !cell_time.empty();
    if (cells_later && !regs.empty() && cell_delay >= 1)
        register_reminder(cell_delay, attendant_names::timer_cell);
    set_cobj_state(cobj, c_alerting);
    if (!regs.empty())
        initiate_call_to_all_registered_extensions(regs, cobj, leg, from, to_name(), 0, target,
            legs.get(leg, leg_secure) == "true",
            caller != 0 ? call_info_internal() : call_info_external(),
            caller != 0 ? get_extension_parm(caller, extensions_picture) : str(), analyse);
    if (cells_later && (regs.empty() || cell_delay == 0))
        for (int row : cell_rows)
            add_external_number(cobj, leg, target, cells.get(row, cells_number));
}

// Naming an account is idempotent (its name named again is itself), so a To
// still as it was named for this target is its name.
str attendant::to_name() const
{
    if (target != 0 && target == to_named_for_ && !to_named_.empty() && cobjs.cell_equals(cobj, cobj_to, to_named_))
        return to_named_;
    return get_canonical_name(target, cobjs.get(cobj, cobj_to));
}

void attendant::ask_for_name() { goto_state(str("ask1")); }

// Where a ringing step of the screening checks left the call.
void attendant::follow(ring_result r)
{
    switch (r) {
    case ring_result::not_existing: goto_state(attendant_names::state_not_existing); break;
    case ring_result::busy: on_busy(); break;
    case ring_result::unavailable: on_unavailable(); break;
    case ring_result::ringing: goto_state(attendant_names::state_noise); break;
    }
}

void attendant::intercom(str const& destination)
{
    digits = destination;
    target = find_user(domain, destination, false);
    follow(::intercom(cobj, leg, destination));
}

void attendant::call_cell(str const& destination)
{
    digits = destination;
    target = find_user(domain, destination, false);
    follow(::call_cell(cobj, leg, destination));
}

bool attendant::call_from_cellphone()
{
    int owner = 0;
    cell_caller const c = ::call_from_cellphone(cobj, leg, owner);
    if (c == cell_caller::stranger)
        return false;
    target = owner;
    refresh_hangup_timeout();
    if (c == cell_caller::bound) {
        goto_state(str("cell_calling"));
    } else {
        // Anyone can send a From: the owner's PIN first, the leg is bound
        // only when it is right.
        letters = str();
        loop_count = 0;
        goto_state(str("cell_pin"));
    }
    return true;
}

void attendant::goto_extension(str const& number, int depth)
{
    target = find_user(domain, number, false);
    if (depth >= 6) {
        on_unavailable();
        return;
    }
    if (target == 0) {
        int const mailbox = direct_mailbox(domain, number);
        if (mailbox != 0) {
            target = mailbox;
            goto_mailbox(str("unconditional"));
            return;
        }
    }
    goto_extension(depth);
}

void attendant::goto_extension_say()
{
    if (target != 0 && attendants.get(attendant_row, attendants_verify) != "false")
        goto_state(str("say_name"));
    else
        goto_extension(0);
}

void attendant::redirect_to_number(str const& number)
{
    if (check_loop_count(cobj)) {
        int const c = cobj;
        cobj = 0;
        cobj_hangup(c, 482, str("Loop Detected"));
        return;
    }
    soap_dialog_timer_clear(call_id);
    int const to = find_user(domain, number, false);
    if (to != 0 && to == target) {
        log_msg(log_group::app, 3, str("Cannot redirect to myself"));
        on_unavailable();
        return;
    }
    if (state == "ringing" && to == 0) {
        log_msg(log_group::app, 5, str::sprintf("Attendant: Redirecting to external number %s", number));
        redirect_number = number;
        goto_state(str("redirecting"));
        return;
    }
    log_msg(log_group::app, 5, str::sprintf("Attendant: Redirect to %s", number));
    clear_fax();
    int const c = cobj;
    cobj = 0;
    dial_a_number(target, c, convert_to_uri(number, domain), str());
}

bool attendant::redirect_to_source(str const& number) { return leads_to(number, caller_extension()); }

bool attendant::leads_to(str const& number, int caller) const
{
    return caller != 0 && find_user(domain, number, false) == caller;
}

void attendant::goto_mailbox(str const& reason) { hand_to_mailbox(reason, false); }

void attendant::hand_to_mailbox(str const& reason, bool)
{
    int const c = cobj;
    cobj = 0;
    set_ivr_user(c, target, str("mailbox"));
    mailbox_set_diversion(c, target, reason);
    feature_start(c, str("mailbox"), str());
}

int attendant::direct_mailbox(int domain, str const& number)
{
    str const prefix = domains.get(domain, domains_mb_prefix);
    if (prefix.empty() || number.leftstr(prefix.length()) != prefix)
        return 0;
    if (!domains.get(domain, domains_voicemail).empty()) {
        log_msg(log_group::app, 7, str("Mailbox prefix ignored because external voicemail in use"));
        return 0;
    }
    int const account = find_user(domain, number.substr(prefix.length()), false);
    return is_extension(account) && has_mailbox(account) ? account : 0;
}
