#include "voicemail/ivrnode.h"

#include "accounts/domain.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/hex_digit.h"
#include "foundation/locks.h"
#include "foundation/trace.h"
#include "sip/enum.h"
#include "sip/from_to_spec.h"

namespace {

str const c_dtmf_e("E");
str const c_dtmf_t("T");
str const c_timeout_action("ivrto");
str const ivr_state_announcement("announcement");

// The extension columns an action list may set: what a caller would change
// from a phone (forwarding, do not disturb, mailbox), never a password,
// PIN, permission or dial plan.
char const* const settable_columns[] = {"cfa", "cfb", "cfn", "cfn_timeout", "cfr", "cfd", "dnd", "anonymous",
    "block_cid", "mb_enable", "mb_timeout", "name_use", "call_return"};

bool settable(str const& name)
{
    for (char const* c : settable_columns)
        if (name == c)
            return true;
    return false;
}

// "+" a blank, "%" and two hexadecimal digits the byte.
str decode_value(str const& text)
{
    str out;
    for (int i = 0; i < text.length(); i++) {
        char const c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.length() && utils::hex_digit(text[i + 1]) >= 0 &&
            utils::hex_digit(text[i + 2]) >= 0) {
            out += char(utils::hex_digit(text[i + 1]) * 16 + utils::hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Takes the text up to the separator (all of it when there is none) off
// the front of rest.
str next_field(str& rest, char const* separator)
{
    int const at = rest.find(str(separator));
    str const field = at < 0 ? rest : rest.leftstr(at);
    rest = at < 0 ? str() : rest.substr(at + 1);
    return field;
}

// The value of the parameter key in "a=1&b=2", decoded; empty when absent.
str parameter(str const& parameters, char const* key)
{
    str rest = parameters;
    while (!rest.empty()) {
        str const p = next_field(rest, "&");
        int const eq = p.find(str("="));
        if (eq > 0 && p.leftstr(eq) == key)
            return decode_value(p.substr(eq + 1));
    }
    return str();
}

// The call object's row id and its leg's Call-ID: an answer is applied only
// to the call it was asked for, not to a later call in a reused row.
str request_tag(int cobj, str const& call_id) { return str::sprintf("%d ", str::arg_int(cobj)) + call_id; }

str user_part(str const& name_address) { return from_to_spec(name_address).addr_spec().get_user(); }

} // namespace

ivrnode::ivrnode(int call_object, int l)
    : cobj(call_object)
    , leg(l)
{
    if (leg == 0)
        leg = cobjs.get(cobj, cobj_primary_leg).value();
    call_id = legs.get(leg, leg_call_id);
    account = cobjs.get(cobj, cobj_ivr_user).value();
    node = users.get(account, users_type_index).value();
    domain_ = get_domain(account);
    frame_.load(cobj, cobj_ivr_state, state);
    frame_.load(cobj, cobj_ivr_files, files);
    frame_.load(cobj, cobj_ivr_var1, digits);
}

ivrnode::~ivrnode() { frame_.write_back(cobj); }

str ivrnode::column(str const& name) const
{
    return users.get(account, users_type_name) == "ivrnodes" ? ivrnodes.get(node, name) : str();
}

void ivrnode::start(str const&)
{
    dialog_hangup_all_others(cobj, leg);
    soap_dialog_timer_clear(call_id);
    set_cobj_state(cobj, c_idle);
    digits = str();
    str const from_rules = column(ivrnodes_match_from);
    if (!from_rules.empty() && header_routing(user_part(cobjs.get(cobj, cobj_from)), from_rules))
        return;
    str const to_rules = column(ivrnodes_match_to);
    if (!to_rules.empty() && header_routing(user_part(cobjs.get(cobj, cobj_to)), to_rules))
        return;
    begin_cdr_segment(cobj, cobj_duration_talk);
    set_cobj_state(cobj, c_connected);
    state = ivr_state_announcement;
    files = get_audio_list();
    play_next_audio_file();
    register_timeout();
}

bool ivrnode::header_routing(str const& subject, str const& rules)
{
    for (int i = 0;; i++) {
        str const rule = rules.get_field(i, ' ');
        if (rule.empty())
            return false;
        str const result = eval_naptr_enum(subject, rule);
        if (result.empty())
            continue;
        log_msg(log_group::app, 7, str::sprintf("IVR Node: Go to %s because of initial match", result));
        switch_account(result, false);
        return true;
    }
}

str ivrnode::get_audio_list() { return column(ivrnodes_wavfile); }

bool ivrnode::play_next_audio_file()
{
    files = files.strip(str(" \t\r\n"));
    if (files.empty())
        return false;
    str const item = files.get_field(0, ' ');
    int const blank = files.find(str(" "));
    files = blank < 0 ? str() : files.substr(blank + 1).strip(str(" \t\r\n"));
    soap_dialog_state_entry_output(leg, call_id, item, false, true, false, str(), true, 200, str("Ok"), str(), false);
    return true;
}

void ivrnode::on_audio_end()
{
    if (play_next_audio_file())
        return;
    files = get_audio_list();
    play_next_audio_file();
    on_dtmf(c_dtmf_e);
}

void ivrnode::register_timeout()
{
    str const seconds = column(ivrnodes_timeout).strip(str(" \t"));
    if (seconds.empty())
        return;
    soap_dialog_timer_entry_output(
        call_id, str::sprintf("%d", str::arg_int(seconds.value() * 1000)), c_timeout_action, c_dtmf_t);
}

void ivrnode::on_timeout(str const& name, str const& argument)
{
    if (name == c_timeout_action)
        on_dtmf(argument);
}

void ivrnode::on_dtmf(str const& key)
{
    if (key.length() != 1) {
        if (log_check_condition(log_group::app, 0))
            log_add_message(log_group::app, 0, str::sprintf("Received unknown DTMF %s", str::arg_str(key)));
        return;
    }
    if (digits.empty() && column(ivrnodes_mute) != "false")
        soap_dialog_state_entry_output(
            leg, call_id, str(), false, false, false, str(), true, 200, str("Ok"), str(), false);
    digits += key;
    str const rules = column(ivrnodes_match);
    for (int i = 0;; i++) {
        str const rule = rules.get_field(i, ' ');
        if (rule.empty())
            break;
        str const result = eval_naptr_enum(digits, rule);
        if (result.empty())
            continue;
        switch_account(result == c_minus ? str() : result, true);
        return;
    }
    if (key != c_dtmf_e && key != c_dtmf_t)
        register_timeout();
}

// The call leaves the node for a number dialled in the node's domain on the
// node's behalf; the new destination owns the row from here on.
void ivrnode::dial(str const& destination)
{
    begin_cdr_segment(cobj, str());
    int const c = cobj;
    cobj = 0;
    dial_a_number(account, c, convert_to_uri(destination, domain_), str());
}

void ivrnode::hangup()
{
    int const c = cobj;
    cobj = 0;
    cobj_hangup(c, 486, str("Busy Here"));
}

void ivrnode::switch_account(str const& destination, bool use_application)
{
    str const address = use_application ? column(ivrnodes_soap_uri) : str();
    if (address.empty()) {
        if (destination.empty())
            hangup();
        else
            dial(destination);
        return;
    }
    if (address.get_field(0, ':').tolower() == "action") {
        int const colon = address.find(str(":"));
        run_actions(destination, colon < 0 ? str() : address.substr(colon + 1));
        return;
    }
    // The caller stays in the node, hearing its announcement, until the
    // answer comes.
    if (ivrnode_web.post)
        ivrnode_web.post(request_tag(cobj, call_id), address, call_id, destination, cobjs.get(cobj, cobj_from),
            cobjs.get(cobj, cobj_to), legs.get(leg, leg_source));
}

void ivrnode::run_actions(str const& destination, str const& list)
{
    int const target = destination.empty() ? 0 : find_user(domain_, destination, false);
    str rest = list;
    while (!rest.empty()) {
        str const command = next_field(rest, ":");
        if (command.empty())
            continue;
        int const q = command.find(str("?"));
        str const name = q < 0 ? command : command.leftstr(q);
        str const parameters = q < 0 ? str() : command.substr(q + 1);
        if (name == "dialplan") {
            if (target == 0) {
                log_msg(log_group::app, 3, str::sprintf("IVR Node: User %s not found", destination));
                continue;
            }
            str const plan_name = parameter(parameters, "plan");
            int plan = 0;
            for (int row : dial_plan.search_list(dial_plan_name, plan_name, 2147483647, 0, false))
                if (dial_plan.get(row, dial_plan_domain).value() == domain_) {
                    plan = row;
                    break;
                }
            if (plan == 0) {
                log_msg(log_group::app, 3, str::sprintf("IVR Node: Dial plan %s not found", plan_name));
                continue;
            }
            users.set(target, users_dial_plan, str::sprintf("%d", str::arg_int(plan)), true, false);
            log_msg(log_group::app, 8, str::sprintf("IVR Node: Set dial plan for u %s to %s", destination, plan_name));
        } else if (name == "set") {
            str const column_name = parameter(parameters, "name");
            if (target == 0) {
                log_msg(log_group::app, 3, str::sprintf("IVR Node: User %s not found", destination));
            } else if (column_name.empty()) {
                log_msg(log_group::app, 3, str("IVR Node: Parameter not set"));
            } else if (!is_extension(target) || !settable(column_name)) {
                log_msg(log_group::app, 3, str::sprintf("IVR Node: Parameter %s may not be set", column_name));
            } else {
                set_extension_parm(target, column_name, parameter(parameters, "value"));
            }
        } else if (name == "cmc") {
            if (cobj == 0)
                continue;
            if (target == 0)
                log_msg(log_group::app, 3, str::sprintf("IVR Node: User %s not found", destination));
            else
                cobjs.set(cobj, cobj_cmc, parameter(parameters, "value"), true, false);
        } else if (name == "goto") {
            if (cobj == 0)
                continue;
            str const dest = parameter(parameters, "dest");
            if (dest.empty())
                log_msg(log_group::app, 3, str("IVR Node: Destination missing for goto"));
            else
                dial(dest);
        } else if (name == "bye") {
            if (cobj != 0)
                hangup();
        } else {
            log_msg(log_group::app, 3, str::sprintf("IVR Node: Unknown action %s", name));
        }
    }
}

void ivrnode_answer(str const& tag, str const& destination)
{
    ctrl_run_mutex.must_own("web_callback");
    int const cobj = tag.get_field(0, ' ').value();
    if (cobj == 0 || !cobjs.has_row(cobj))
        return;
    int const leg = cobjs.get(cobj, cobj_primary_leg).value();
    // The caller hung up, or the call has left the node meanwhile: the
    // answer is dropped.
    if (!legs.has_row(leg) || legs.get(leg, leg_call_id) != tag.get_field(1, ' ') ||
        cobjs.get(cobj, cobj_ivr_type) != c_type_ivrnode)
        return;
    ivrnode(cobj, 0).on_application_answer(destination);
}

void ivrnode::on_application_answer(str const& destination)
{
    // The server picks a number or name of the node's own domain: a host of
    // another domain of this system is a tenant it may not reach.
    if (!destination.empty()) {
        int const named = find_domain_without_localhost(convert_to_uri(destination, domain_).get_host().tolower());
        if (named != 0 && named != domain_) {
            log_msg(log_group::app, 3, str::sprintf("IVR Node: Destination %s is outside the domain", destination));
            switch_account(str(), false);
            return;
        }
    }
    switch_account(destination, false);
}

namespace {

void hook_start(int cobj) { ivrnode(cobj, 0).start(str()); }
void hook_dtmf(int cobj, int leg, str const& key) { ivrnode(cobj, leg).on_dtmf(key); }
void hook_audio_end(int cobj, int leg) { ivrnode(cobj, leg).on_audio_end(); }
void hook_timeout(int cobj, int leg, str const& name, str const& argument)
{
    ivrnode(cobj, leg).on_timeout(name, argument);
}

} // namespace

void install_ivrnode()
{
    ivrnode_hooks.start = &hook_start;
    ivrnode_hooks.on_dtmf = &hook_dtmf;
    ivrnode_hooks.on_audio_end = &hook_audio_end;
    ivrnode_hooks.on_timeout = &hook_timeout;
}
