#include "features/starcode.h"

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "db/loadsave.h"
#include "db/tables.h"
#include "callcontrol/cdr.h"
#include "db/config.h"
#include "accounts/permission.h"
#include "features/attendant.h"
#include "features/caller.h"
#include "features/camp.h"
#include "features/cell.h"
#include "features/orbit.h"
#include "features/pickup.h"
#include "callcontrol/recording.h"
#include "accounts/number_pattern.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "media/prompt_lists.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"

namespace {

str const state_unavail("unavail");
str const starcode_state_not_existing("not_exist");
str const state_not_allowed("not_allowed");
str const state_park("park");
str const state_park_failed("park_failed");
str const state_intercom_ext("ie");
str const state_park_ext("pe");
str const state_retrieve_ext("re");
str const state_retrieve_failed("retrieve_failed");
str const state_transfered("trans");
str const state_credit("credit");
str const state_cfaa("cfaa");
str const state_cleanup("cleanup");
str const state_cfaa1("cfaa1");
str const state_white("white");
str const state_black("black");
str const state_mailbox("mailbox");
str const state_mailbox_rec("mailbox_rec");
str const state_ask_pin("pin");
str const state_wrong_pin("wrongpin");
// Hot desking: the extension is asked for, then its PIN; signed in, signed
// out, impossible (no PIN), wrong PIN.
str const state_cfr1("cfr1");
str const state_cfr2("cfr2");
str const state_cfr3("cfr3");
str const state_cfr4("cfr4");
str const state_cfr5("cfr5");
str const state_cfr6("cfr6");
// The wake-up dialogue: asking for the time, the time set, cleared.
str const state_wakeup_ask("wkw");
str const state_wakeup_set("wkc");
str const state_wakeup_off("wko");
str const state_trace("trace");
str const state_prerec("prerec");
str const state_record("record");
str const state_deleted("deleted");
str const state_tap("tap");
str const starcode_noise("$m/noise.wav");
// How often a question is asked before a caller who types nothing is hung
// up.
constexpr int max_questions = 10;
// Wrong PINs one call may type before it is hung up: the PIN guards another
// extension's phone, and guessing is not to go on for ever.
constexpr int max_pin_tries = 3;
// Kept in columns of their own: var1 to var3 hold the dialogue's values.
str const& questions_asked = cobj_ivr_var4;
str const& wrong_pins = cobj_ivr_var5;

// The phone's message lamp shows the mailbox of `shown`.
void show_mailbox(int phone, int shown)
{
    if (phone != 0 && event_hooks.mwi_body)
        send_notify(phone, 0, c_event_mwi, c_type_mwi, event_hooks.mwi_body(shown));
}

// The phone that the extension is hot-desked at.
int hot_desk_phone(int extension)
{
    str const seat = get_extension_parm(extension, extensions_cfr);
    return seat.empty() ? 0 : find_user(get_domain(extension), seat, false);
}

// Both while "cfr" still names the phone: it shows its own mailbox again,
// or the one of the extension that signed in.
void clean_hot_desk(int extension)
{
    int const phone = hot_desk_phone(extension);
    show_mailbox(phone, phone);
}
void setup_hot_desk(int extension) { show_mailbox(hot_desk_phone(extension), extension); }

// A group table with its night columns.
struct night_columns {
    table* group;
    str const* flag;
    str const* night;
};
night_columns const night_tables[] = {
    {&attendants, &attendants_flag, &attendants_night},
    {&hunts, &hunts_flag, &hunts_night},
    {&acds, &acd_flag, &acd_night},
};

str first_word(str const& text) { return text.get_field(0, ' '); }
str without_first_word(str const& text)
{
    int const blank = text.find(str(" "));
    return blank < 0 ? str() : text.substr(blank + 1).strip(str(" "));
}

} // namespace

// A leading "#t" in "flag" with the destination as the first word of
// "night" is a redirection by star code; an empty destination removes it.
int features::set_nightmode_flag(int domain, int account, int target, table& group_table, str const& flag_column,
    str const& night_column, str const& destination)
{
    if (!check_permission(account, target, extensions_change_redirect, false))
        return 0;
    int const row = users.get(target, users_type_index).value();
    str const flag = group_table.get(row, flag_column);
    str const night = group_table.get(row, night_column);
    str const name = get_canonical_user_name(target);
    str const domain_name = get_canonical_domain_name(domain);
    bool const redirected = first_word(flag).icmp("#t");
    if (destination.empty()) {
        if (!redirected)
            return 1;
        log_msg(log_group::app, 6, str::sprintf("Clearing redirection for %s in domain %s", name, domain_name));
        group_table.set(row, flag_column, without_first_word(flag), false, false);
        group_table.set(row, night_column, without_first_word(night), true, false);
        return 1;
    }
    if (!redirected) {
        log_msg(log_group::app, 6,
            str::sprintf("Setting redirection for %s in domain %s to %s", name, domain_name, destination));
        group_table.set(row, flag_column, (str("#t ") + flag).strip(str(" ")), false, false);
    } else {
        log_msg(log_group::app, 6,
            str::sprintf("Changing redirection for %s in domain %s to %s", name, domain_name, destination));
        group_table.set(row, flag_column, flag, false, false);
    }
    str const rest = redirected ? without_first_word(night) : night;
    group_table.set(row, night_column, (destination + str(" ") + rest).strip(str(" ")), true, false);
    return 1;
}

int features::set_nightmode_flags(int account, int domain, table& group_table, str const& flag_column, str const& night_column,
    str const& destination)
{
    int handled = 0;
    for (int target : users.search_list(
             users_domain, cobj_decimal(domain), users_type_name, group_table.get_name(), 2147483647, 0, false))
        handled += features::set_nightmode_flag(domain, account, target, group_table, flag_column, night_column, destination);
    return handled;
}

namespace {

int set_all_nightmode_flags(int account, int domain, str const& destination)
{
    int handled = 0;
    for (auto const& t : night_tables)
        handled += features::set_nightmode_flags(account, domain, *t.group, *t.flag, *t.night, destination);
    return handled;
}

// A guest leaves the room: the lamp off, the phone told to fetch its
// settings again, the extension back to its defaults but for its secrets.
void clean_up(int extension)
{
    set_extension_parm(extension, extensions_vm_indicator, str("0/0 (0/0)"));
    notify_mwi(extension, 0);
    send_notify(extension, 0, c_check_sync, str(), str());
    reset_extension(extension, true);
}

void sign_out(int extension)
{
    clean_hot_desk(extension);
    set_extension_parm(extension, extensions_cfr, str());
    email_extension_status(extension);
}

// One forwarding kind: its set, asking and clearing states, the extension
// column, and the prompts.
struct forwarding {
    char const* ask;   // "cfae": asking for the number
    char const* typing; // "cfae1"
    char const* set;   // "cfae2"
    char const* clear; // "cfad"
    str const* column;
    char const* ask_prompt;
    char const* set_prompt;
};
forwarding const forwardings[] = {
    {"cfae", "cfae1", "cfae2", "cfad", &extensions_cfa, "$a/code_cfae.wav", "$a/code_cf2.wav"},
    {"cfbe", "cfbe1", "cfbe2", "cfbd", &extensions_cfb, "$a/code_cfbe.wav", "$a/code_cf3.wav"},
    {"cfne", "cfne1", "cfne2", "cfnd", &extensions_cfn, "$a/code_cfne.wav", "$a/code_cf4.wav"},
};

forwarding const* forwarding_of(str const& state)
{
    for (auto const& f : forwardings)
        if (state == f.ask || state == f.typing || state == f.set || state == f.clear)
            return &f;
    return nullptr;
}

// The states whose confirmation is one prompt of the same name.
char const* const confirmed[] = {"agent_login", "agent_logout", "bcide", "bcidd", "cfad", "cfbd", "cfnd", "dnde", "dndd", "clrvm", "banoe", "banod",
    "vme", "vmd"};

// The values a recording description carries are sets of greeting
// numbers: a blank travels as "+" inside the one field.
str swap_char(str const& text, char from, char to)
{
    str out;
    for (int i = 0; i < text.length(); i++)
        out += text[i] == from ? str(&to, 1) : text.substr(i, 1);
    return out;
}
str encode_blanks(str const& text) { return swap_char(text, ' ', '+'); }
str decode_blanks(str const& text) { return swap_char(text, '+', ' '); }

// The greeting numbers of the set, with n added or removed, sorted and
// joined by single blanks.
str greeting_set(str const& list, int n, bool with)
{
    std::set<int> numbers;
    for (int i = 0;; i++) {
        str const item = list.get_field(i, ' ');
        if (item.empty())
            break;
        if (item.is_number())
            numbers.insert(item.value());
    }
    if (with)
        numbers.insert(n);
    else
        numbers.erase(n);
    str out;
    for (int k : numbers)
        out += (out.empty() ? str() : str(" ")) + cobj_decimal(k);
    return out;
}

// The fields of a recording description: table, row, file, column, the
// value while recorded and the value once deleted.
struct recording_description {
    str table_name, file, column, recorded, deleted;
    int row = 0;

    explicit recording_description(str const& text)
        : table_name(text.get_field(0, ' '))
        , file(text.get_field(2, ' '))
        , column(text.get_field(3, ' '))
        , recorded(decode_blanks(text.get_field(4, ' ')))
        , deleted(decode_blanks(text.get_field(5, ' ')))
        , row(text.get_field(1, ' ').value())
    {
    }
    bool usable() const { return !table_name.empty() && row != 0 && table_exists(table_name); }
};

// Who may re-record a group's prompts: its admin list as number patterns;
// an empty list leaves it to the extensions that administer the domain, as
// anybody else could change what every caller of the group hears.
bool may_record_for(int account, str const& admins)
{
    if (admins.strip(str(" ")).empty())
        return get_extension_parm(account, extensions_admin) == "true";
    str const name = get_canonical_user_name(account);
    for (int i = 0;; i++) {
        str const pattern = admins.get_field(i, ' ');
        if (pattern.empty())
            return false;
        if (dialplan_match_tel(name, pattern))
            return true;
    }
}

// Barge-in, teach and listen: the code, the permission list, the mode and
// the log lines of the three refusals.
struct tap_kind {
    str const* code;
    str const* permission;
    char const* mode;
    char const* not_found;
    char const* denied;
    char const* no_call;
};
tap_kind const taps[] = {
    {&domains_code_barge, &extensions_barge, "barge", "Call barge in to %s failed, user not found",
        "Call barge in to %s failed, permission denied", "Call barge in: No call found"},
    {&domains_code_teach, &extensions_teach, "teach", "Teach to %s failed, user not found",
        "Teach to %s failed, permission denied", "Teach: No call found"},
    {&domains_code_listen, &extensions_listen, "listen", "Listen to %s failed, user not found",
        "Listen to %s failed, permission denied", "Listen: No call found"},
};

} // namespace

namespace features {

str spell_digits(str const& text)
{
    str out;
    for (int i = 0; i < text.length(); i++) {
        int const c = text[i];
        str item;
        if (c >= '0' && c <= '9')
            item = str::sprintf("$a/bi_%d.wav", c - '0');
        else if (c == '*')
            item = str("$a/bi_star.wav");
        else if (c == '#')
            item = str("$a/bi_pound.wav");
        else if (c == '+')
            item = str("$a/bi_plus.wav");
        else if (c == '-')
            item = str("$a/bi_minus.wav");
        else if (c == '.')
            item = str("$a/bi_dot.wav");
        if (!item.empty())
            out += (out.empty() ? str() : str(" ")) + item;
    }
    return out;
}

starcode::starcode(int call_object)
    : cobj(call_object)
{
    leg = cobjs.get(cobj, cobj_primary_leg).value();
    account = cobjs.get(cobj, cobj_ivr_user).value();
    domain = account ? get_domain(account) : 0;
    loaded_state = state = cobjs.get(cobj, cobj_ivr_state);
    loaded_var1 = var1 = cobjs.get(cobj, cobj_ivr_var1);
    loaded_var2 = var2 = cobjs.get(cobj, cobj_ivr_var2);
    loaded_var3 = var3 = cobjs.get(cobj, cobj_ivr_var3);
    loaded_files = files = cobjs.get(cobj, cobj_ivr_files);
}

starcode::~starcode()
{
    // Given away (joined, ended): the row is no longer this object's.
    if (cobj == 0 || !cobjs.has_row(cobj))
        return;
    if (state != loaded_state)
        cobjs.set(cobj, cobj_ivr_state, state, false, false);
    if (files != loaded_files)
        cobjs.set(cobj, cobj_ivr_files, files, false, false);
    if (var1 != loaded_var1)
        cobjs.set(cobj, cobj_ivr_var1, var1, false, false);
    if (var2 != loaded_var2)
        cobjs.set(cobj, cobj_ivr_var2, var2, false, false);
    if (var3 != loaded_var3)
        cobjs.set(cobj, cobj_ivr_var3, var3, false, false);
}

void starcode::start(str const& code, bool pin_entered)
{
    dialog_hangup_all_others(cobj, leg);
    set_cobj_state(cobj, c_connected);
    state = get_initial_state(code, pin_entered);
    if (cobj == 0)
        return;
    if (state == state_mailbox || state == state_mailbox_rec)
        return to_mailbox();
    files = get_audio_list();
    play_next_audio_file();
}

int starcode::give_away()
{
    int const call = cobj;
    cobj = 0;
    // The next owner keeps its dialogue in the same columns.
    for (str const* column : {&cobj_ivr_state, &cobj_ivr_files, &cobj_ivr_var1, &cobj_ivr_var2, &cobj_ivr_var3,
             &questions_asked, &wrong_pins})
        cobjs.set(call, *column, str(), false, false);
    return call;
}

void starcode::to_mailbox()
{
    int const call = give_away();
    set_ivr_user(call, account, str("mailbox"));
    if (state == state_mailbox) {
        mailbox_set_diversion(call, account, str("unconditional"));
        mailbox_hooks.start(call, false);
    } else {
        mailbox_hooks.start_rec_greeting(call);
    }
}

str starcode::recording(str const& code, str const& suffix, bool pin_entered)
{
    if (!pin_entered && domains.get(domain, domains_mb_enter_pin) != "false"
        && !get_extension_parm(account, extensions_mb_pin).empty()) {
        var2 = code;
        var1 = str();
        return state_ask_pin;
    }
    if (suffix.empty()) {
        if (get_extension_parm(account, extensions_mb_enable) == "false" || !mailbox_hooks.start_rec_greeting)
            return state_unavail;
        return state_mailbox_rec;
    }
    str const id = cobj_decimal(account);
    if (suffix[0] == '*') {
        if (get_extension_parm(account, extensions_mb_enable) == "false")
            return state_unavail;
        int n = suffix.substr(1).value();
        if (n < 1 || n > 5)
            n = 1;
        str const list = get_extension_parm(account, extensions_personal_greetings);
        int const row = users.get(account, users_type_index).value();
        var1 = str::sprintf("extensions %d %s %s %s %s", row, personal_greeting_file(account, cobj_decimal(n)),
            extensions_personal_greetings, encode_blanks(greeting_set(list, n, true)),
            encode_blanks(greeting_set(list, n, false)));
        var1 = var1.strip(str(" "));
        return state_prerec;
    }
    int const star = suffix.find(str("*"));
    str const name = star < 0 ? suffix : suffix.leftstr(star);
    int slot = star < 0 ? 0 : suffix.substr(star + 1).value();
    int const group = find_user(domain, name, false);
    if (group == 0)
        return state_unavail;
    str const type = users.get(group, users_type_name);
    int const row = users.get(group, users_type_index).value();
    str const gid = cobj_decimal(group);
    str admins;
    if (type == c_ivrnodes) {
        var1 = str::sprintf("ivrnodes %d recordings/ivr%s.wav %s", row, gid, ivrnodes_wavfile);
        admins = ivrnodes.get(row, ivrnodes_admin_account);
    } else if (type == c_attendants) {
        if (slot < 0 || slot > 5)
            slot = 0;
        var1 = slot == 0 ? str::sprintf("attendants %d recordings/att%s.wav %s", row, gid, attendants_wavfile_0)
                         : str::sprintf("attendants %d recordings/att%d_%s.wav wf%d", row, slot, gid, slot);
        admins = attendants.get(row, attendants_admin_account);
    } else if (type == c_acds) {
        if (slot < 0 || slot > 9)
            slot = 0;
        var1 = str::sprintf("acds %d recordings/acd%d_%s.wav wavfile%d", row, slot, gid, slot);
        admins = acds.get(row, acd_admin_account);
    } else {
        return state_unavail;
    }
    if (!may_record_for(account, admins)) {
        log_msg(log_group::app, 5, str::sprintf("Recording the prompts of %s refused to %s", name,
                                        get_canonical_useratdomain(account)));
        var1 = str();
        return state_unavail;
    }
    return state_prerec;
}

// The caller's leg joins the call of the extension the suffix names: its
// first leg; empty when that fails.
static str tap(int account, int domain, int leg, tap_kind const& kind, str const& suffix)
{
    int const target = suffix.empty() ? 0 : find_user(domain, suffix, false);
    if (target == 0) {
        log_msg(log_group::app, 5, str::sprintf(kind.not_found, suffix));
        return str();
    }
    if (!check_permission(account, target, *kind.permission, false)) {
        log_msg(log_group::app, 5, str::sprintf(kind.denied, suffix));
        return str();
    }
    // A leg that ended may stay a row for a moment: it is no call to join.
    for (int l : legs.search_list(leg_extension, cobj_decimal(target), 2147483647, 0, false))
        if (l != leg && legs.get(l, leg_state) != c_terminated)
            return tap_call(l, leg, str(kind.mode)) ? state_tap : str();
    log_msg(log_group::app, 5, str(kind.no_call));
    return str();
}

str starcode::conference(str const& suffix)
{
    if (!conference_hooks.user_conference)
        return state_unavail;
    auto open = [](int room) {
        return room != 0 && users.get(room, users_type_name) == c_conferences
            && conferences.get(users.get(room, users_type_index).value(), conferences_type) == "open";
    };
    int room = 0;
    if (suffix.empty()) {
        for (int a : users.search_list(
                 users_domain, cobj_decimal(domain), users_type_name, c_conferences, 2147483647, 0, false))
            if (open(a)) {
                room = a;
                break;
            }
    } else if (int const named = find_user(domain, suffix, false); open(named)) {
        room = named;
    }
    if (room == 0) {
        log_msg(log_group::app, 5, str("Conference: No suitable conference room found"));
        return state_unavail;
    }
    std::set<int> const held = legs.search_list(leg_extension, cobj_decimal(account), 2147483647, 0, false);
    if (held.empty()) {
        log_msg(log_group::app, 5, str("Conference: No calls found"));
        return state_unavail;
    }
    for (int l : held) {
        if (l == leg)
            continue;
        int const call = legs.get(l, leg_reference).value();
        int const other = call_other_side(call, l);
        if (call == 0 || other == 0)
            continue;
        // The other party stays; the user's leg in that call ends.
        cobjs.set(call, cobj_primary_leg, cobj_decimal(other), false, false);
        dialog_hangup_all_others(call, other);
        str const id = legs.get(other, leg_call_id);
        soap_dialog_state_entry_output(
            other, id, str(), false, false, false, str(), true, 200, str("Ok"), str(), false);
        soap_set_mohfile(id, str(), 0, -512);
        set_ivr_user(call, room, str("conference"));
        conference_hooks.user_conference(call, account);
    }
    begin_cdr_segment(cobj, str());
    set_ivr_user(cobj, room, str("conference"));
    int const own = cobj;
    cobj = 0;
    conference_hooks.user_conference(own, account);
    return state_transfered;
}

int starcode::redirect_groups()
{
    if (var2.empty())
        return set_all_nightmode_flags(account, domain, var1);
    int const group = find_user(domain, var2, false);
    str const type = users.get(group, users_type_name);
    for (auto const& t : night_tables)
        if (group != 0 && type == t.group->get_name())
            return set_nightmode_flag(domain, account, group, *t.group, *t.flag, *t.night, var1);
    return 0;
}

bool starcode::agent_logged_in(int queue) const
{
    return agent_login_hooks.logged_in && agent_login_hooks.logged_in(account, queue);
}

str starcode::agent(bool in, int queue, str const& queue_name)
{
    auto const& hooks = agent_login_hooks;
    if (!hooks.log_in || !hooks.log_out || !hooks.log_in_queue || !hooks.log_out_queue)
        return state_unavail;
    str const name = queue != 0 ? get_canonical_user_name(account) : get_canonical_useratdomain(account);
    if (queue != 0)
        log_msg(log_group::app, 5,
            str::sprintf(in ? "Agent %s trying to log in to %s" : "Agent %s trying to log out of %s", name, queue_name));
    bool const done = queue != 0 ? (in ? hooks.log_in_queue : hooks.log_out_queue)(account, queue)
                                 : (in ? hooks.log_in : hooks.log_out)(account);
    if (!done)
        return state_unavail;
    email_extension_status(account);
    if (queue == 0)
        log_msg(log_group::app, 5, str::sprintf(in ? "Agent %s logged in" : "Agent %s logged out", name));
    return str(in ? "agent_login" : "agent_logout");
}

bool starcode::hand_on(int held, str const& destination)
{
    int const call = legs.get(held, leg_reference).value();
    int const other = call_other_side(call, held);
    if (other == 0)
        return false;
    // The held party's call goes on to the destination; the user's held leg
    // ends.
    cobjs.set(call, cobj_primary_leg, cobj_decimal(other), false, false);
    dialog_hangup_all_others(call, other);
    dial_a_number(account, call, convert_to_uri(destination, domain), str());
    return true;
}

bool starcode::add_to_adrbook(int owner, str const& type)
{
    std::set<int> const last = ext_cdr.search_list(ext_cdr_extension, cobj_decimal(owner), 1, 0, true);
    if (last.empty())
        return false;
    from_to_spec const from(ext_cdr.get(*last.begin(), ext_cdr_from));
    if (is_anonymous(from))
        return false;
    str const number = from.addr_spec().get_user();
    if (number.empty())
        return false;
    var1 = number;
    str const user = cobj_decimal(owner);
    int row = adrbook.search(adrbook_number, number, adrbook_user, user);
    if (row == 0) {
        row = adrbook.add_row(false);
        adrbook.set(row, adrbook_domain, cobj_decimal(get_domain(owner)), false, false);
        adrbook.set(row, adrbook_user, user, false, false);
        adrbook.set(row, adrbook_number, number, false, false);
        adrbook.set(row, adrbook_display_number, number, false, false);
    }
    adrbook.set(row, adrbook_type, type, true, false);
    return true;
}

bool starcode::wrong_pin_ends_call(str const& whose)
{
    int const tries = cobjs.get(cobj, wrong_pins).value() + 1;
    cobjs.set(cobj, wrong_pins, cobj_decimal(tries), false, false);
    if (tries < max_pin_tries)
        return false;
    log_msg(log_group::app, 4,
        str::sprintf("Star code call of %s hung up after %d wrong PINs for %s", get_canonical_useratdomain(account),
            tries, whose));
    hangup();
    return true;
}

void starcode::pin_key()
{
    if (state == state_wrong_pin)
        state = state_ask_pin;
    if (var1.length() == 1)
        mute();
    if (var1.length() < get_extension_parm(account, extensions_mb_pin).length())
        return;
    bool const right = pin_attempt(leg, account, var1);
    var1 = str();
    if (right) {
        str const code = var2;
        return start(code, true);
    }
    if (!wrong_pin_ends_call(get_canonical_useratdomain(account)))
        goto_state(state_wrong_pin);
}

void starcode::hot_desk_key()
{
    if (var1.length() == 1)
        mute();
    if (state == state_cfr1) {
        int const target = find_user(domain, var1, false);
        if (target == 0 || !is_extension(target))
            return;
        if (target == legs.get(leg, leg_extension).value()) {
            log_msg(log_group::app, 5, str::sprintf("Extension %s cleared hot seating", var1));
            sign_out(target);
            return goto_state(state_cfr4);
        }
        var1 = str();
        // The PIN itself stays in the extension's row.
        var3 = cobj_decimal(target);
        return goto_state(get_extension_parm(target, extensions_mb_pin).empty() ? state_cfr5 : state_cfr2);
    }
    int const target = var3.value();
    if (var1.length() < get_extension_parm(target, extensions_mb_pin).length())
        return;
    bool const right = pin_attempt(leg, target, var1);
    var1 = str();
    str const b = get_canonical_user_name(target);
    if (!right) {
        log_msg(log_group::app, 5, str::sprintf("Wrong PIN for hot desking as extension %s", b));
        if (!wrong_pin_ends_call(b))
            goto_state(state_cfr6);
        return;
    }
    str const a = get_canonical_user_name(account);
    if (get_extension_parm(target, extensions_cfr) == a) {
        log_msg(log_group::app, 5, str::sprintf("Extension %s cleared hot desking", b));
        sign_out(target);
        return goto_state(state_cfr4);
    }
    int const origin = find_hot_seat_origin(domain, a);
    if (origin != 0 && ctrl_read_registry(ctrl_settings::multiple_hot_destking) != "true") {
        log_msg(log_group::app, 5, str::sprintf("Hot desking for extension %s is being replaced", b));
        sign_out(origin);
    } else {
        log_msg(log_group::app, 5, str::sprintf("Extension %s sets hot desking to %s", b, a));
    }
    set_extension_parm(target, extensions_cfr, a);
    setup_hot_desk(target);
    email_extension_status(target);
    goto_state(state_cfr3);
}

str starcode::park(str const& suffix)
{
    if (suffix.empty() && get_extension_parm(account, extensions_orbits) == "*")
        return state_park_ext;
    int const orbit = features::park_call(account, leg, suffix);
    if (orbit == 0)
        return state_park_failed;
    var1 = get_canonical_user_name(orbit);
    return state_park;
}

str starcode::get_initial_state(str const& code, bool pin_entered)
{
    if (code.empty() || account == 0)
        return state_unavail;
    auto column = [&](str const& c) { return domains.get(domain, c); };
    auto exact = [&](str const& c) {
        str const v = column(c);
        return !v.empty() && code == v;
    };
    str suffix;
    auto prefix = [&](str const& c) {
        str const v = column(c);
        if (v.empty() || code.length() < v.length() || code.leftstr(v.length()) != v)
            return false;
        suffix = code.substr(v.length());
        return true;
    };
    auto set = [&](str const& c, char const* value) {
        set_extension_parm(account, c, str(value));
        email_extension_status(account);
    };

    if (exact(domains_code_trace))
        return email_last_call_cdr(account) ? state_trace : state_unavail;
    // Without a last caller to list the codes match nothing and the
    // comparison goes on.
    if (exact(domains_code_white) && add_to_adrbook(account, state_white))
        return state_white;
    if (exact(domains_code_black) && add_to_adrbook(account, state_black))
        return state_black;
    if (exact(domains_code_bcide)) {
        set(extensions_block_cid, "true");
        return str("bcide");
    }
    if (exact(domains_code_bcidd)) {
        set(extensions_block_cid, "false");
        return str("bcidd");
    }
    if (exact(domains_code_cfr)) {
        var1 = var2 = var3 = str();
        return state_cfr1;
    }
    if (exact(domains_code_cfad)) {
        set(extensions_cfa, "");
        return str("cfad");
    }
    if (exact(domains_code_cfbd)) {
        set(extensions_cfb, "");
        return str("cfbd");
    }
    if (exact(domains_code_cfnd)) {
        set(extensions_cfn, "");
        return str("cfnd");
    }
    bool const off = exact(domains_code_dndd);
    bool const on = exact(domains_code_dnde);
    if (off || on) {
        // One code in both columns toggles.
        bool const turn_off = off && (!on || get_extension_parm(account, extensions_dnd) == "true");
        set(extensions_dnd, turn_off ? "false" : "true");
        // A camp-on that waited for the extension may start now.
        if (turn_off && count_user_calls(account) == 0)
            check_callbacks(account);
        return str(turn_off ? "dndd" : "dnde");
    }
    bool const all_in = exact(domains_code_agent_login);
    bool const all_out = exact(domains_code_agent_logout);
    if (all_in || all_out)
        return agent(all_in && (!all_out || !agent_logged_in(0)), 0, str());
    bool const in = prefix(domains_code_agent_login);
    str const in_queue = suffix;
    bool const out = prefix(domains_code_agent_logout);
    if (in)
        suffix = in_queue;
    if (in || out) {
        if (int const queue = find_user(domain, suffix, false); queue != 0)
            return agent(in && (!out || !agent_logged_in(queue)), queue, suffix);
    }
    if (exact(domains_code_intercom))
        return state_intercom_ext;
    if (prefix(domains_code_intercom))
        return state_not_allowed;
    if (exact(domains_code_clrvm)) {
        set_extension_parm(account, extensions_vm_indicator, str());
        notify_mwi(account, 0);
        return str("clrvm");
    }
    if (exact(domains_code_govm)) {
        return mailbox_hooks.start ? state_mailbox : state_unavail;
    }
    if (prefix(domains_code_rec))
        return recording(code, suffix, pin_entered);
    if (exact(domains_code_banoe)) {
        set(extensions_anonymous, "true");
        return str("banoe");
    }
    if (exact(domains_code_banod)) {
        set(extensions_anonymous, "false");
        return str("banod");
    }
    if (exact(domains_code_vme)) {
        if (get_extension_parm(account, extensions_email_address).empty())
            return state_unavail;
        set_extension_parm(account, extensions_vmail_option, str("read"));
        set_extension_parm(account, extensions_email_vmail, str("attach"));
        return str("vme");
    }
    if (exact(domains_code_vmd)) {
        set_extension_parm(account, extensions_vmail_option, str("keep"));
        set_extension_parm(account, extensions_email_vmail, str("none"));
        return str("vmd");
    }
    if (prefix(domains_code_cfaa)) {
        if (get_extension_parm(account, extensions_change_redirect).empty())
            return state_not_allowed;
        if (suffix.empty())
            return state_cfaa;
        var2 = suffix;
        int const group = find_user(domain, suffix, false);
        if (group == 0)
            return starcode_state_not_existing;
        str const type = users.get(group, users_type_name);
        return type == c_attendants || type == c_acds || type == c_hunts ? state_cfaa : state_not_allowed;
    }
    str const* const forward_codes[] = {&domains_code_cfae, &domains_code_cfbe, &domains_code_cfne};
    for (int i = 0; i < 3; i++) {
        if (!prefix(*forward_codes[i]))
            continue;
        forwarding const& f = forwardings[i];
        if (suffix.empty())
            return str(f.ask);
        var1 = suffix.leftstr(1) == "-" ? suffix.substr(1) : suffix;
        // Forwarding to oneself is no forwarding.
        if (find_user(domain, var1, false) == account) {
            set(*f.column, "");
            return str(f.clear);
        }
        set_extension_parm(account, *f.column, var1);
        email_extension_status(account);
        return str(f.set);
    }
    if (prefix(domains_code_park))
        return park(suffix);
    if (exact(domains_code_retrieve))
        return state_retrieve_ext;
    if (prefix(domains_code_conference))
        return conference(suffix);
    if (prefix(domains_code_transfer)) {
        if (suffix.empty()) {
            log_msg(log_group::app, 5, str("Transfer: No destination behind the code"));
            return state_unavail;
        }
        int const held = locate_leg(account);
        if (held == 0)
            return state_unavail;
        if (hand_on(held, suffix))
            return state_transfered;
    }
    if (exact(domains_code_transfer_cell)) {
        str const callcell = column(domains_code_callcell);
        int const held = locate_leg(account);
        // The call-cell code rings the account's cell phone; a call that
        // came in on a trunk is not sent out again.
        if (get_extension_parm(account, extensions_cell_display).empty() || callcell.empty() || held == 0
            || !legs.get(held, leg_trunk).empty() || !hand_on(held, callcell + get_canonical_user_name(account)))
            return state_unavail;
        return state_transfered;
    }
    // A failed tap goes on comparing.
    for (auto const& kind : taps)
        if (prefix(*kind.code))
            if (str const tapped = tap(account, domain, leg, kind, suffix); !tapped.empty())
                return tapped;
    if (prefix(domains_code_wakeup)) {
        if (suffix.empty())
            return state_wakeup_ask;
        // Another room's wake-up time needs the right to clean it up.
        int const target = find_user(domain, suffix, false);
        if (target == 0 || !is_extension(target) || !check_permission(account, target, extensions_cleanup, false))
            return state_unavail;
        account = target;
        cobjs.set(cobj, cobj_ivr_user, cobj_decimal(target), true, false);
        return state_wakeup_ask;
    }
    if (exact(domains_code_credit))
        return state_credit;
    if (prefix(domains_code_cleanup)) {
        int const target = suffix.empty() ? 0 : find_user(domain, suffix, false);
        if (target == 0 || !is_extension(target)) {
            var1 = cobj_decimal(account);
            return state_cleanup;
        }
        if (!check_permission(account, target, extensions_cleanup, false)) {
            log_msg(log_group::app, 5, str::sprintf("Cleaning up of extension %s failed, permission denied", suffix));
            return state_not_allowed;
        }
        var1 = cobj_decimal(target);
        return state_cleanup;
    }
    return state_unavail;
}

} // namespace features

namespace {

// The states whose prompts are always the same.
struct fixed_prompts {
    str const* state;
    char const* list;
};
fixed_prompts const fixed[] = {
    {&state_cfr1, "$a/ex_enter_extension_number.wav space50"},
    {&state_cfaa, "$a/aa_welcome_auto.wav $a/code_cfae.wav $a/code_cf1.wav space10 $a/mb_to_delete.wav "
        "$a/bi_press_star.wav"},
    {&state_cleanup, "$a/code_pound_confirm.wav space20"},
    {&state_wakeup_ask, "$a/wk_welcome.wav $a/wk_enter_time.wav $a/wk_enter_cancel.wav $a/bi_press_star.wav space50"},
    {&state_wakeup_off, "$a/wk_off.wav"},
    {&state_cfr2, "$a/ex_enter_access_code.wav space50"},
    {&state_cfr3, "$a/bi_active.wav"},
    {&state_cfr4, "$a/bi_inactive.wav"},
    {&state_cfr6, "$a/ex_wrong_pin_try_again.wav space20"},
    {&state_ask_pin, "$a/ex_enter_access_code.wav space20"},
    {&state_wrong_pin, "$a/mb_wrong_pin.wav space10"},
    {&state_transfered, "$a/code_transfered.wav"},
    {&state_park_failed, "$a/code_park_failed.wav"},
    {&state_retrieve_failed, "$a/code_pickup_failed.wav"},
    {&starcode_state_not_existing, "$a/aa_not_existing.wav"},
    {&state_not_allowed, "$a/ex_permission.wav"},
    {&state_trace, "$a/code_trace.wav"},
    {&state_prerec, "$a/code_record_start.wav $a/mb_to_delete.wav $a/bi_press_star.wav $m/mb_beep.wav"},
    {&state_deleted, "$a/mb_message_deleted.wav"},
};

} // namespace

namespace features {

str starcode::get_audio_list() const
{
    for (char const* s : confirmed)
        if (state == s)
            return str::sprintf("$a/code_%s.wav", state);
    if (forwarding const* f = forwarding_of(state)) {
        if (state == f->ask)
            return str(f->ask_prompt) + str(" $a/code_cf1.wav space10 $a/mb_to_delete.wav $a/bi_press_star.wav");
        if (state == f->typing)
            return starcode_noise;
        if (state == f->set)
            return str(f->set_prompt) + str(" ") + spell_digits(var1);
    }
    if (state == state_intercom_ext || state == state_park_ext || state == state_retrieve_ext)
        return str("$a/aa_enter_extension_number.wav space50");
    if (state == state_white || state == state_black)
        return ivr_spell_tel(var1) + str(state == state_white ? " $a/code_whitelist.wav" : " $a/code_blacklist.wav");
    if (state == state_cfaa1)
        return starcode_noise;
    if (state == state_credit) {
        str const credit = users.get(account, users_credit);
        int const dot = credit.find(str("."));
        str list = str("$a/ex_your_credit.wav ") + ivr_number(credit.value());
        if (dot >= 0)
            list += str(" ") + ivr_spell(str(".")) + str(" ") + ivr_number(credit.substr(dot + 1).value());
        return list;
    }
    if (state == state_park)
        return str("$a/code_park.wav ") + spell_digits(var1);
    if (state == state_wakeup_set)
        return str("$a/wk_on.wav ") + ivr_time(var1, cobjs.get(cobj, cobj_lang));
    if (state == state_record || state == state_tap)
        return str();
    for (auto const& f : fixed)
        if (state == *f.state)
            return str(f.list);
    return str("$a/code_unavailable.wav");
}

bool starcode::play_next_audio_file()
{
    str const list = files.strip(str(" \t\r\n"));
    if (list.empty()) {
        files = str();
        return false;
    }
    str const file = list.get_field(0, ' ');
    files = list.substr(list.find(file) + file.length()).strip(str(" \t\r\n"));
    // The comfort noise loops while digits are awaited; every other prompt
    // reports its end.
    bool const loop = file == starcode_noise;
    soap_dialog_state_entry_output(leg, legs.get(leg, leg_call_id), file, loop, !loop, false, str(), true, 200,
        str("Ok"), str(), false, keys_secret());
    return true;
}

void starcode::goto_state(str const& new_state)
{
    begin_cdr_segment(cobj, new_state == state_prerec || new_state == state_deleted ? cobj_duration_ivr
                                                                                     : cobj_duration_talk);
    str const old = state;
    state = new_state;
    str const id = legs.get(leg, leg_call_id);
    if (state == state_record) {
        recording_description const r(var1);
        if (r.file.empty() || !r.usable())
            return;
        soap_dialog_state_entry_output(leg, id, str(), false, false, false, str(), true, 200, str("Ok"), str(), false);
        soap_set_recording(id, str("prompt"), r.file, false, false);
        get_table(r.table_name).set(r.row, r.column, r.recorded.empty() ? r.file : r.recorded, true, false);
        return;
    }
    if (old == state_record)
        soap_set_recording(id, str("prompt"), str(), false, false);
    files = get_audio_list();
    if (!files.empty())
        play_next_audio_file();
}

void starcode::delete_recording()
{
    recording_description const r(var1);
    if (r.usable()) {
        get_table(r.table_name).set(r.row, r.column, r.deleted, true, false);
        soap_set_recording(legs.get(leg, leg_call_id), str("prompt"), str(), false, false);
        if (!r.file.empty())
            soap_delete_recorded_file(r.file);
        // Stopped already: leaving the state need not stop it again.
        state = state_prerec;
    }
    goto_state(state_deleted);
}

void starcode::mute()
{
    soap_dialog_state_entry_output(leg, legs.get(leg, leg_call_id), str(), false, false, false, str(), true, 200,
        str("Ok"), str(), false, keys_secret());
}

// The code is being typed: its keys stay out of the log.
bool starcode::keys_secret() const { return state == state_ask_pin || state == state_wrong_pin; }

void starcode::hangup()
{
    if (cobj != 0 && cobjs.has_row(cobj))
        cobj_hangup(cobj, 486, str("Busy Here"));
}

void starcode::on_audio_end()
{
    if (play_next_audio_file())
        return;
    if (state == state_intercom_ext || state == state_park_ext || state == state_retrieve_ext || state == state_cfr1
        || state == state_cfr2 || state == state_ask_pin || state == state_cleanup || state == state_wakeup_ask) {
        // The question is asked again while no key comes, but not for
        // ever: a prompt that cannot be played ends at once, and the
        // repeats would never stop.
        int const asked = cobjs.get(cobj, questions_asked).value() + 1;
        if (asked >= max_questions)
            return hangup();
        cobjs.set(cobj, questions_asked, cobj_decimal(asked), false, false);
        return goto_state(state);
    }
    if (state == state_cfr6)
        return goto_state(state_cfr2);
    if (state == state_cfaa)
        return goto_state(state_cfaa1);
    if (state == state_wrong_pin)
        return goto_state(state_ask_pin);
    if (state == state_prerec)
        return goto_state(state_record);
    if (forwarding const* f = forwarding_of(state); f && state == f->ask)
        return goto_state(str(f->typing));
    hangup();
}

// The extension or orbit typed in "ie", "pe" or "re": waits while the
// digits may still grow into an account name.
void starcode::typed_number()
{
    if (var1.length() == 1)
        mute();
    int const found = find_user(domain, var1, false);
    if (found == 0) {
        for (int a : user_alias.search_list(user_alias_domain, cobj_decimal(domain), 2147483647, 0, false)) {
            str const name = user_alias.get(a, user_alias_name);
            if (name.length() > var1.length() && name.leftstr(var1.length()) == var1)
                return;
        }
        return goto_state(starcode_state_not_existing);
    }
    if (state == state_intercom_ext) {
        if (!is_extension(found))
            return;
        if (!check_permission(account, found, extensions_intercom, false))
            return goto_state(state_not_allowed);
        int const call = give_away();
        set_ivr_user(call, 0, str("attendant"));
        return attendant(call, 0).intercom(var1);
    }
    if (state == state_park_ext) {
        int const orbit = features::park_call(account, leg, var1);
        if (orbit == 0)
            return goto_state(state_park_failed);
        var1 = get_canonical_user_name(orbit);
        return goto_state(state_park);
    }
    int const parked = features::retrieve_call(account, leg, var1);
    if (parked == 0)
        return goto_state(state_retrieve_failed);
    // The parked party is the call's primary leg; the lowest leg may be the
    // parker's, ended but not yet gone.
    int const waiting = call_primary_side(parked);
    if (waiting == 0 || legs.get(waiting, leg_state) == c_terminated)
        return goto_state(state_retrieve_failed);
    starcode_connect(parked, leg, waiting);
    // The caller's leg now belongs to the parked call.
    cobj = 0;
}

void starcode::on_dtmf(str const& key)
{
    cobjs.set(cobj, questions_asked, str(), false, false);
    forwarding const* f = forwarding_of(state);
    bool const hot_desk = state == state_cfr1 || state == state_cfr2 || state == state_cfr6;
    bool const asking_pin = state == state_ask_pin || state == state_wrong_pin;
    bool const redirecting = state == state_cfaa || state == state_cfaa1;
    if (key == "#") {
        if (f && state == f->typing) {
            set_extension_parm(account, *f->column, var1);
            email_extension_status(account);
            return goto_state(str(f->set));
        }
        if (state == state_intercom_ext || state == state_park_ext || state == state_retrieve_ext || hot_desk) {
            var1 = str();
            return goto_state(state);
        }
        if (state == state_ask_pin) {
            // "#" ends the PIN, which is then wrong.
            bool const typed = !var1.empty();
            if (typed && pin_attempt(leg, account, var1)) {
                var1 = str();
                str const code = var2;
                return start(code, true);
            }
            var1 = str();
            if (!(typed && wrong_pin_ends_call(get_canonical_useratdomain(account))))
                goto_state(state_wrong_pin);
            return;
        }
        if (state == state_wrong_pin) {
            var1 = str();
            return goto_state(state_ask_pin);
        }
        if (state == state_cfaa1)
            return goto_state(redirect_groups() < 1 ? state_not_allowed : str("cfae2"));
        if (state == state_wakeup_ask) {
            if (is_24h(var1, true)) {
                var1 = set_wakeup(account, var1);
                return goto_state(state_wakeup_set);
            }
            var1 = str();
            return goto_state(state_wakeup_ask);
        }
        if (state == state_record) {
            // The prompt before the beep names "#" as the end of the
            // recording: what was said is kept, and the call ends.
            soap_set_recording(legs.get(leg, leg_call_id), str("prompt"), str(), false, false);
            return hangup();
        }
        if (state == state_cleanup) {
            // After "*" nobody is named any more: nothing is cleaned.
            if (int const target = var1.value(); target != 0)
                clean_up(target);
            return hangup();
        }
        return;
    }
    if (key == "*") {
        if (state == state_prerec || state == state_record)
            return delete_recording();
        if (redirecting && var1.empty())
            return goto_state(set_all_nightmode_flags(account, domain, str()) < 1 ? state_not_allowed : str("cfad"));
        if (f && (state == f->ask || state == f->typing) && var1.empty()) {
            set_extension_parm(account, *f->column, str());
            email_extension_status(account);
            return goto_state(str(f->clear));
        }
        var1 = str();
        if (state == state_wakeup_ask) {
            set_wakeup(account, str());
            return goto_state(state_wakeup_off);
        }
        if (state == state_intercom_ext || state == state_park_ext || state == state_retrieve_ext || hot_desk)
            return goto_state(state);
        if (asking_pin)
            return goto_state(state_ask_pin);
        return;
    }
    // var1 names the extension to clean or the recording: keys do not
    // change it.
    if (state == state_cleanup || state == state_prerec || state == state_record || state == state_deleted)
        return;
    var1 += key;
    if (state == state_intercom_ext || state == state_park_ext || state == state_retrieve_ext)
        return typed_number();
    if (hot_desk)
        return hot_desk_key();
    if (asking_pin)
        return pin_key();
    if (state == state_wakeup_ask) {
        if (var1.length() == 1)
            mute();
        if (is_24h(var1, false)) {
            var1 = set_wakeup(account, var1);
            return goto_state(state_wakeup_set);
        }
        if (var1.length() >= 4) {
            var1 = str();
            return goto_state(state_wakeup_ask);
        }
        return;
    }
    if (state == state_cfaa) {
        state = state_cfaa1;
        mute();
    }
    if (f && state == f->ask) {
        state = str(f->typing);
        mute();
    }
}

} // namespace features

namespace {

void starcode_hook_start(int cobj, str const& code) { features::starcode(cobj).start(code, false); }
void starcode_hook_dtmf(int cobj, str const& keys) { features::starcode(cobj).on_dtmf(keys); }
void starcode_hook_audio_end(int cobj) { features::starcode(cobj).on_audio_end(); }

} // namespace

void install_starcode() { starcode_hooks = {&starcode_hook_start, &starcode_hook_dtmf, &starcode_hook_audio_end}; }
