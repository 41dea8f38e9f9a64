// The queue order (which waiting call is offered next) and the events of a
// queue call: its timers, keys, an agent's answer, failure and ringing.
#include <climits>
#include <map>

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialog.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/mime.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "queues/acd.h"
#include "sip/sip_uri.h"
#include "media/prompt_lists.h"

namespace {

// By address: the column names are other units' globals.
str const* const column_wavfile[] = {&acd_wavfile0, &acd_wavfile1, &acd_wavfile2, &acd_wavfile3, &acd_wavfile4,
    &acd_wavfile5, &acd_wavfile6, &acd_wavfile7, &acd_wavfile8, &acd_wavfile9};
str const* const column_key[] = {&acd_key0, &acd_key1, &acd_key2, &acd_key3, &acd_key4, &acd_key5, &acd_key6,
    &acd_key7, &acd_key8, &acd_key9};

} // namespace

int acd::find_next(int queue_account, int exclude)
{
    str const queue = decimal(queue_account);
    // While one call of the queue is offered, no other is.
    for (str const* s : {&state_next, &state_ringing}) {
        int const busy = cobjs.search(cobj_ivr_user, queue, cobj_ivr_state, *s);
        if (busy != 0 && busy != exclude)
            return 0;
    }
    int const row = users.get(queue_account, users_type_index).value();
    bool const same = acds.get(row, acd_pull_policy) == "same";
    int const domain = get_domain(queue_account);
    // The earliest caller, and the earliest whose own agent is free. Callers
    // of the same millisecond keep the order they came in (the lower call
    // object first): a later one must not pass over them.
    int head = 0, preferred = 0;
    atimestamp head_since, preferred_since;
    for (int c : cobjs.search_list(cobj_ivr_user, queue, cobj_ivr_state, state_waiting, INT_MAX, 0, false)) {
        if (c == exclude)
            continue;
        atimestamp const since(cobjs.get(c, cobj_segment_start));
        if (head == 0 || since < head_since) {
            head = c;
            head_since = since;
        }
        if (!same || (preferred != 0 && !(since < preferred_since)))
            continue;
        int const book = cobjs.get(c, cobj_ivr_var4).value();
        str const agent_name = book != 0 ? adrbook.get(book, adrbook_agent) : str();
        if (agent_name.empty())
            continue;
        int const agent = find_user(domain, agent_name, false);
        if (agent != 0 && available_agents(c, queue_account, domain, false).count(agent)) {
            preferred = c;
            preferred_since = since;
        }
    }
    return preferred != 0 ? preferred : head;
}

void acd::pull_out_next(int queue_account, int exclude)
{
    int const next = find_next(queue_account, exclude);
    if (next != 0)
        acd(next, 0).next_stage();
}

void acd::before_leaving_queue() { pull_out_next(account, cobj); }

void acd::on_timeout(str const& name, str const&)
{
    bool const ringback = column(acd_ringback) != "false";
    if (name == c_start_mute) {
        if (state == state_ringing && ringback)
            return;
        int index = var1.get_field(0, ' ').value();
        int const announced = var1.get_field(1, ' ').value();
        var2 = str();
        int position = 0;
        bool const read_position = column(acd_read_pos) == "true";
        if (read_position) {
            position = waiting_position();
            if (position != announced) {
                var1 = str::sprintf("%d %d", index, position);
                if (position == 1)
                    var2 = str("$a/pb_one_caller_ahead.wav");
                else if (position > 1)
                    var2 = str::sprintf("$a/pb_there_are.wav %s $a/pb_callers_ahead.wav", ivr_number(position));
            }
        }
        for (int tries = 0; var2.empty() && tries < 10; tries++) {
            index = index < 9 ? index + 1 : 1;
            str const file = column(*column_wavfile[index]);
            if (!file.empty()) {
                var1 = str::sprintf("%d %d", index, position);
                var2 = file;
            }
        }
        if (read_position && var2.empty())
            var2 = str("$a/pb_hold_wait.wav");
        if (var2.empty())
            return;
        soap_set_mohfile(call_id, get_moh_file(), 8192, -4);
        arm(c_start_prompt, 2000);
    } else if (name == c_start_prompt) {
        if (state == state_ringing && ringback)
            return;
        if (!var2.empty())
            set_audio_file(var2, false);
    } else if (name == c_user_timeout) {
        force_agent_logout();
        str const destination = purify_telnumber_input(domain, column(acd_redirect));
        if (!destination.empty()) {
            soap_acd_call(account, cobj, state, reason_redirect_ringing);
            goto_number(destination, reason_redirect_ringing);
        }
    } else if (name == c_next_stage) {
        if (state == state_ringing || state == state_next)
            next_stage();
    } else if (name == c_wait_timeout) {
        if (state != state_waiting && state != state_init && state != state_next)
            return;
        str const destination = purify_telnumber_input(domain, column(acd_wait_target));
        if (destination.empty())
            return;
        log_msg(log_group::app, 7, str::sprintf("ACD: Caller waited too long, redirecting to %s", destination));
        soap_acd_call(account, cobj, state, reason_redirect_waiting);
        goto_number(destination, reason_redirect_waiting);
    }
}

void acd::on_dtmf(str const& key)
{
    if (key.length() != 1 || key.cbuffer()[0] < '0' || key.cbuffer()[0] > '9')
        return;
    goto_number(purify_telnumber_input(domain, column(*column_key[key.cbuffer()[0] - '0'])), reason_user_interaction);
}

void acd::goto_number(str const& destination, str const& reason)
{
    if (destination.empty())
        return;
    sip_uri const uri = convert_to_uri(destination, domain);
    cobjs.set(cobj, cobj_termination_reason, reason, false, false);
    int const c = cobj;
    cobj = 0;
    // Ends the segment, which offers the next waiting call first.
    begin_cdr_segment(c, str());
    dial_a_number(account, c, uri, str());
}

bool acd::on_connect(str const& agent_call_id)
{
    int const agent_leg = legs.search(leg_call_id, agent_call_id);
    if (state == state_connected) {
        log_msg(log_group::app, 3, str("ACD: Call already connected"));
        // The later answer is not bridged: its phone is told so.
        if (agent_leg != 0 && legs.get(agent_leg, leg_state) != c_terminated)
            leg_hangup(cobj, agent_leg, 486, str("Busy Here"));
        return false;
    }
    soap_dialog_timer_clear(agent_call_id);
    goto_state(state_connected);
    str const contyp = column(acd_connect_type);
    if (contyp == "pickup" || contyp == "ivr")
        set_cobj_state(cobj, c_connected);
    var3 = legs.get(agent_leg, leg_extension);
    if (!var3.empty() && var3.is_number()) {
        int const agent = var3.value();
        cobjs.set(cobj, cobj_ivr_extension, var3, true, false);
        log_msg(log_group::app, 8, str::sprintf("ACD: Connected agent %s", get_canonical_user_name(agent)));
        put_agent_to_end(queue_row, agent);
        if (var4 != 0 && adrbook.has_row(var4))
            // The queue order looks the agent up by this name.
            adrbook.set(var4, adrbook_agent, get_canonical_user_name(agent), true, false);
        if (column(acd_email_connect_flag) == "true" && !get_extension_parm(agent, extensions_email_address).empty() &&
            !column(acd_email_connect_content).empty())
            send_connect_email();
        soap_acd_call(account, cobj, state_connected, str());
    }
    pull_out_next(account, cobj);
    return true;
}

void acd::send_connect_email()
{
    int const agent = var3.value();
    str const name = column(acd_display);
    str const from = cobjs.get(cobj, cobj_from);
    std::map<str, str> variables {{str("from"), from}, {str("to"), cobjs.get(cobj, cobj_to)},
        {str("cmc"), cobjs.get(cobj, cobj_cmc)}, {str("name"), name}};
    str const text =
        report_filter_file(column(acd_email_connect_content), variables, str("email_acd_connect.htm"));
    str subject;
    str type("text/plain");
    if (!utils::get_xml_content(text, str("html")).empty()) {
        subject = email_get_title(text);
        type = c_text_html_utf8;
    }
    if (subject.empty())
        subject = str::sprintf("%s: %s", name, from);
    report_email(agent, subject, type, str("base64"), utils::encode64(text, 18));
}

void acd::on_error(int code, str const& agent_call_id)
{
    int const failed = legs.search(leg_call_id, agent_call_id);
    if (failed == 0)
        return;
    int const trunk = legs.get(failed, leg_trunk).value();
    str const number = legs.get(failed, leg_number);
    if (trunk == 0 || !try_failover(trunk, code, number))
        return;
    int const preference = legs.get(failed, leg_dp_prio).value();
    str const party = legs.get(failed, leg_group_party);
    str const ext = legs.get(failed, leg_extension);
    int const agent = is_extension(ext.value()) ? ext.value() : 0;
    str const connect = agent != 0 ? get_extension_parm(agent, extensions_cell_connect) : str();
    int placed = 0;
    if (try_external_number(placed, cobj, leg, account, number, connect, preference) != external_placed ||
        placed == 0)
        return;
    if (agent != 0)
        legs.set(placed, leg_extension, ext, false, false);
    legs.set(placed, leg_group_party, party, false, false);
    if (agent != 0)
        notify_dialog(agent, 0);
}

void acd::on_ringback(str const&) { set_cobj_state(cobj, c_alerting); }
