// The queue call: its entry (screening, night service, welcome), the waiting
// line with music, the end of prompts and the hang-up.
#include <climits>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "callcontrol/calls.h"
#include "callcontrol/call_table.h"
#include "callcontrol/cdr.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/pending.h"
#include "callcontrol/recording.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/config.h"
#include "db/languages.h"
#include "db/tables.h"
#include "features/attendant_email.h"
#include "features/screening.h"
#include "features/srvflag.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "queues/acd.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"

str const acd::state_init("init");
str const acd::state_waiting("waiting");
str const acd::state_next("next");
str const acd::state_ringing("ringing");
str const acd::state_connected("connected");
str const acd::reason_redirect_waiting("rw");
str const acd::reason_redirect_ringing("rr");
str const acd::reason_hangup_waiting("hw");
str const acd::reason_hangup_ringing("hr");
str const acd::reason_user_interaction("user");

namespace {

// Night-service conditions.
str const c_primary_agents_logged_out("#l");
str const c_all_agents_logged_out("#e");
str const c_all_agents_not_registered("#r");
str const c_night_always("#t");

// Music while the caller waits, and under the welcome.
int const moh_full = 65536;
int const moh_welcome = 8192;

} // namespace

// ---- frame ----

acd::acd(int call_object, int l)
    : cobj(call_object)
{
    leg = l != 0 ? l : cobjs.get(cobj, cobj_primary_leg).value();
    call_id = legs.get(leg, leg_call_id);
    account = cobjs.get(cobj, cobj_ivr_user).value();
    domain = account != 0 ? get_domain(account) : 0;
    queue_row = users.get(account, users_type_index).value();
    frame_.load(cobj, cobj_ivr_state, state);
    frame_.load(cobj, cobj_ivr_files, files);
    frame_.load(cobj, cobj_ivr_var1, var1);
    frame_.load(cobj, cobj_ivr_var2, var2);
    frame_.load(cobj, cobj_ivr_var3, var3);
    frame_.load(cobj, cobj_ivr_var4, var4_text_);
    var4 = var4_loaded_ = var4_text_.value();
}

acd::~acd() { write_back(); }

void acd::write_back()
{
    if (var4 != var4_loaded_)
        frame_.produce(5, decimal(var4));
    frame_.write_back(cobj);
}

str acd::column(str const& name) const { return acds.get(queue_row, name); }

void acd::arm(str const& name, int ms) { soap_dialog_timer_entry_output(call_id, decimal(ms), name, str()); }

void acd::cancel(str const& name) { soap_dialog_timer_entry_output(call_id, str(), name, str()); }

// Watchers of the queue account learn of the change.
void acd::state_changed() { notify_dialog(account, 0); }

// ---- start ----

void acd::start()
{
    dialog_hangup_all_others(cobj, leg);
    soap_dialog_timer_clear(call_id);
    set_cobj_state(cobj, c_idle);
    str const number =
        get_global_number(domain, from_to_spec(cobjs.get(cobj, cobj_from)).addr_spec().get_user());
    if (get_white_black_type(0, number, domain) == "black") {
        log_msg(log_group::app, 5, str::sprintf("ACD: Caller %s is on black list, dropping the call", number));
        email_dom_black_call(cobj, number, domain);
        int const c = cobj;
        cobj = 0;
        cobj_hangup(c, 486, str("Black listed Number"));
        return;
    }
    str const contyp = column(acd_connect_type);
    if (contyp.empty() || contyp == "always")
        set_cobj_state(cobj, c_connected);
    var1 = str();
    var2 = str();
    int priority = column(acd_priority).value();
    if (priority < 1)
        priority = 1;
    cobjs.set(cobj, cobj_priority, decimal(priority), false, false);
    log_msg(log_group::app, 6, str::sprintf("ACD: Set priority to %d", priority));

    // Night service: the first rule that holds names where the call goes.
    str destination;
    auto rule = [&](bool holds, str const& to, char const* text) {
        if (!holds)
            return false;
        destination = to;
        log_msg(log_group::app, 8, str::sprintf(text, to));
        return true;
    };
    char const* const primary_text = "ACD: primary agents are logged out. Send calls to %s";
    char const* const all_text = "ACD: All agents are logged out. Send calls to %s";
    char const* const unregistered_text = "ACD: All agents are unregistered. Send calls to %s";
    str const primary_out = column(acd_primary_logged_out);
    str const all_out = column(acd_all_logged_out);
    str const unregistered = column(acd_all_unregistered);
    bool found = (!primary_out.empty() && rule(all_agents_are_logged_out(false), primary_out, primary_text)) ||
        (!all_out.empty() && rule(all_agents_are_logged_out(true), all_out, all_text)) ||
        (!unregistered.empty() && rule(all_agents_are_not_registered(true), unregistered, unregistered_text));
    str const flags = column(acd_flag);
    str const nights = column(acd_night);
    for (int i = 0; !found; i++) {
        str const condition = flags.get_field(i, ' ');
        str const to = purify_telnumber_input(domain, nights.get_field(i, ' '));
        if (condition.empty() || to.empty())
            break;
        if (condition.icmp(c_primary_agents_logged_out))
            found = rule(all_agents_are_logged_out(false), to, primary_text);
        else if (condition.icmp(c_all_agents_logged_out))
            found = rule(all_agents_are_logged_out(true), to, all_text);
        else if (condition.icmp(c_all_agents_not_registered))
            found = rule(all_agents_are_not_registered(true), to, unregistered_text);
        else if (condition.icmp(c_night_always))
            found = rule(true, to, "ACD: Night service always is set. Send calls to %s");
        else {
            int const flag = find_user(domain, condition, false);
            if (users.get(flag, users_type_name) != "srvflags") {
                log_msg(log_group::app, 3, str::sprintf("ACD: Account %s is not a Service Flag", condition));
                continue;
            }
            found = rule(get_flag_state(flag) == "true", to, "ACD: Night service is active. Send calls to %s");
        }
    }
    if (found) {
        log_msg(log_group::app, 8, str("ACD: Night service"));
        // The notice first: the call object is the new owner's once routed.
        soap_acd_call(account, cobj, state, str("redirected"));
        int const c = cobj;
        cobj = 0;
        dial_a_number(account, c, convert_to_uri(destination, domain), cobjs.get(c, cobj_to));
        return;
    }

    // The caller in the address book, and the client matter code.
    str cmc;
    var4 = 0;
    str const list = column(acd_add_adrbook);
    if (!list.empty() && list.is_number()) {
        var4 = call_add_adrbook(cobj, 0, domain, list.value());
        if (var4 != 0)
            cmc = adrbook.get(var4, adrbook_cmc);
    }
    str const rule_text = column(acd_add_cmc);
    if (cmc.empty() && !rule_text.empty()) {
        str const made = call_add_cmc(cobj, domain, rule_text);
        if (!made.empty() && var4 != 0)
            adrbook.set(var4, adrbook_cmc, made, true, false);
    } else if (!cmc.empty()) {
        call_set_cmc(cobj, cmc);
    }

    cobjs.set(cobj, cobj_segment_start, atimestamp::now().serialize(), false, false);
    str const wait = column(acd_wait_time);
    if (!wait.empty()) {
        int const seconds = wait.value() < 1 ? 1 : wait.value();
        arm(c_wait_timeout, seconds * 1000);
    }
    str const welcome = column(acd_wavfile0);
    if (!welcome.empty()) {
        check_for_ivr_connect();
        soap_set_mohfile(call_id, get_moh_file(), moh_welcome, -128);
        set_audio_file(welcome, false);
        goto_state(state_init);
    } else {
        set_audio_file(str(), false);
        goto_state(state_init);
        on_audio_end();
    }
}

// ---- prompts and music ----

void acd::on_audio_end()
{
    if (state == state_init) {
        goto_state(state_waiting);
        enter_queue();
        if (find_next(account, 0) == cobj)
            next_stage();
        return;
    }
    if (state == state_waiting || state == state_next ||
        (state == state_ringing && column(acd_ringback) == "false")) {
        soap_set_mohfile(call_id, get_moh_file(), moh_full, 4);
        int gap = column(acd_gap_time).get_field(0, ' ').value();
        if (gap < 1)
            gap = 30;
        arm(c_start_mute, gap * 1000);
    }
}

void acd::enter_queue()
{
    log_msg(log_group::app, 7, str::sprintf("ACD: Entering queue %s", get_canonical_user_name(account)));
    str const gaps = column(acd_gap_time);
    int delay = gaps.get_field(1, ' ').value();
    if (delay == 0)
        delay = gaps.get_field(0, ' ').value() / 2;
    if (delay == 0)
        delay = 15;
    check_for_ivr_connect();
    soap_set_mohfile(call_id, get_moh_file(), moh_full, 4);
    arm(c_start_mute, delay * 1000);
    goto_state(state_waiting);
    soap_acd_call(account, cobj, state, str());
}

void acd::goto_state(str const& new_state)
{
    if (new_state == state)
        return;
    str const& kind = new_state == state_connected ? cobj_duration_talk
        : new_state == state_ringing              ? cobj_duration_ring
                                                  : cobj_duration_ivr;
    begin_cdr_segment(cobj, kind);
    state = new_state;
    cobjs.set(cobj, cobj_ivr_state, state, false, false);
}

void acd::set_audio_file(str const& list, bool loop)
{
    soap_dialog_state_entry_output(leg, call_id, get_play_file(call_id, list), loop, !loop, false, str(), true, 200,
        str("Ok"), str(), false);
}

str acd::get_moh_file() const
{
    int const row = column(acd_moh).value();
    if (row != 0 && mohs.has_row(row)) {
        str const owner = mohs.get(row, moh_domain);
        if (owner.empty() || owner.value() == domain)
            return mohs.get(row, moh_string);
    }
    return ::get_moh_file(domain);
}

void acd::check_for_ivr_connect()
{
    if (column(acd_connect_type) == "ivr")
        set_cobj_state(cobj, c_connected);
}

int acd::waiting_position() const
{
    atimestamp const mine(cobjs.get(cobj, cobj_segment_start));
    int position = 0;
    for (int c : cobjs.search_list(cobj_ivr_type, c_type_acd, cobj_ivr_user, decimal(account), INT_MAX, 0, false))
        if (atimestamp(cobjs.get(c, cobj_segment_start)) < mine)
            position++;
    return position;
}

// ---- hang-up and hold ----

void acd::on_hangup(bool primary)
{
    if (!primary && state != state_connected)
        return;
    if (state == state_waiting || state == state_next || state == state_init) {
        cobjs.set(cobj, cobj_termination_reason, reason_hangup_waiting, true, false);
        soap_acd_call(account, cobj, str("terminated"), reason_hangup_waiting);
    } else if (state == state_ringing) {
        cobjs.set(cobj, cobj_termination_reason, reason_hangup_ringing, true, false);
        soap_acd_call(account, cobj, str("terminated"), reason_hangup_ringing);
    } else {
        soap_acd_call(account, cobj, str("terminated"), str("normal"));
    }
    hangup();
}

bool acd::on_hold(bool) const { return state == state_connected; }

bool acd::ignore_hangup() const { return state != state_connected; }

void acd::hangup()
{
    // What the handler changed is in the row for the call's records.
    write_back();
    int const c = cobj;
    cobj = 0;
    cobj_hangup(c, 486, str("Busy Here"));
}

// ---- installation ----

void install_acd()
{
    acd_hooks.start = [](int c) { acd(c, 0).start(); };
    acd_hooks.on_ringback = [](int c, str const& id) { acd(c, 0).on_ringback(id); };
    acd_hooks.on_connect = [](int c, str const& id) { return acd(c, 0).on_connect(id); };
    acd_hooks.on_error = [](int c, int code, str const& id) { acd(c, 0).on_error(code, id); };
    acd_hooks.on_hangup = [](int c, bool primary) { acd(c, 0).on_hangup(primary); };
    acd_hooks.on_hold = [](int c, bool primary) { return acd(c, 0).on_hold(primary); };
    acd_hooks.on_dtmf = [](int c, str const& keys) { acd(c, 0).on_dtmf(keys); };
    acd_hooks.on_audio_end = [](int c) { acd(c, 0).on_audio_end(); };
    acd_hooks.on_timeout = [](int c, str const& name, str const& argument) { acd(c, 0).on_timeout(name, argument); };
    acd_hooks.get_moh_file = [](int c) { return acd(c, 0).get_moh_file(); };
    acd_hooks.directory_xml = &acd_directory_xml;
    acd_hooks.before_leaving_queue = [](int c) { acd(c, 0).before_leaving_queue(); };
    agent_login_hooks.log_in = [](int extension) { return acd::log_in(extension); };
    agent_login_hooks.log_out = [](int extension) { return acd::log_out(extension); };
    agent_login_hooks.track_availability = [](int extension, str const& reason, str const& action) {
        acd::track_availability(extension, reason, action);
    };
    agent_login_hooks.logged_in = [](int extension, int queue) {
        return queue != 0 ? acd::logged_in(extension, queue) : acd::logged_in(extension);
    };
    agent_login_hooks.log_in_queue = [](int extension, int queue) { return acd::log_in(extension, queue); };
    agent_login_hooks.log_out_queue = [](int extension, int queue) { return acd::log_out(extension, queue); };
}
