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
#include "db/tables.h"
#include "features/orbit.h"
#include "foundation/trace.h"
#include "sip/sip_uri.h"

namespace {

str const state_unavail("unavail");
str const state_not_existing("not_exist");
str const state_not_allowed("not_allowed");
str const state_park("park");
str const state_park_failed("park_failed");
str const state_park_ext("pe");
str const state_retrieve_ext("re");
str const state_retrieve_failed("retrieve_failed");
str const state_transfered("trans");
str const noise("$m/noise.wav");
// How often a question is asked before a caller who types nothing is hung
// up.
constexpr int max_questions = 10;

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
char const* const confirmed[] = {"bcide", "bcidd", "cfad", "cfbd", "cfnd", "dnde", "dndd", "clrvm", "banoe", "banod",
    "vme", "vmd"};

void not_built(str const& code, char const* feature)
{
    log_msg(log_group::app, 5, str::sprintf("Star code %s: %s is not built yet", code, str(feature)));
}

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
    files = get_audio_list();
    play_next_audio_file();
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

str starcode::get_initial_state(str const& code, bool)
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

    if (exact(domains_code_trace)) {
        not_built(code, "the call record e-mail");
        return state_unavail;
    }
    // The white and black lists need the caller lists; without them the
    // codes match nothing and the comparison goes on.
    if (exact(domains_code_bcide)) {
        set(extensions_block_cid, "true");
        return str("bcide");
    }
    if (exact(domains_code_bcidd)) {
        set(extensions_block_cid, "false");
        return str("bcidd");
    }
    if (exact(domains_code_cfr)) {
        not_built(code, "hot desking");
        return state_unavail;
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
        return str(turn_off ? "dndd" : "dnde");
    }
    if (exact(domains_code_agent_login) || exact(domains_code_agent_logout)) {
        not_built(code, "queue agent log-in");
        return state_unavail;
    }
    if ((prefix(domains_code_agent_login) || prefix(domains_code_agent_logout))
        && find_user(domain, suffix, false) != 0) {
        not_built(code, "queue agent log-in");
        return state_unavail;
    }
    if (exact(domains_code_intercom)) {
        not_built(code, "the intercom dialogue");
        return state_unavail;
    }
    if (prefix(domains_code_intercom))
        return state_not_allowed;
    if (exact(domains_code_clrvm)) {
        set_extension_parm(account, extensions_vm_indicator, str());
        return str("clrvm");
    }
    if (exact(domains_code_govm)) {
        not_built(code, "the mailbox");
        return state_unavail;
    }
    if (prefix(domains_code_rec)) {
        not_built(code, "prompt recording");
        return state_unavail;
    }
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
        not_built(code, "night redirection");
        return state_unavail;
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
    if (prefix(domains_code_conference)) {
        not_built(code, "the conference code");
        return state_unavail;
    }
    if (prefix(domains_code_transfer)) {
        if (suffix.empty()) {
            log_msg(log_group::app, 5, str("Transfer: No destination behind the code"));
            return state_unavail;
        }
        int const held = locate_leg(account);
        if (held == 0)
            return state_unavail;
        int const call = legs.get(held, leg_reference).value();
        int const other = call_other_side(call, held);
        if (other != 0) {
            // The held party's call goes on to the destination; the user's
            // held leg ends.
            cobjs.set(call, cobj_primary_leg, cobj_decimal(other), false, false);
            dialog_hangup_all_others(call, other);
            dial_a_number(account, call, convert_to_uri(suffix, domain), str());
            return state_transfered;
        }
    }
    struct missing {
        str const* column;
        bool whole;
        char const* feature;
    } const later[] = {
        {&domains_code_transfer_cell, true, "the cell-phone transfer"},
        {&domains_code_barge, false, "barge-in"},
        {&domains_code_teach, false, "teach"},
        {&domains_code_listen, false, "listen"},
        {&domains_code_wakeup, false, "the wake-up dialogue"},
        {&domains_code_credit, true, "the credit announcement"},
        {&domains_code_cleanup, false, "clean-up"},
    };
    for (auto const& m : later)
        if (m.whole ? exact(*m.column) : prefix(*m.column)) {
            not_built(code, m.feature);
            return state_unavail;
        }
    return state_unavail;
}

str starcode::get_audio_list() const
{
    for (char const* s : confirmed)
        if (state == s)
            return str::sprintf("$a/code_%s.wav", state);
    if (forwarding const* f = forwarding_of(state)) {
        if (state == f->ask)
            return str(f->ask_prompt) + str(" $a/code_cf1.wav space10 $a/mb_to_delete.wav $a/bi_press_star.wav");
        if (state == f->typing)
            return noise;
        if (state == f->set)
            return str(f->set_prompt) + str(" ") + spell_digits(var1);
    }
    if (state == state_park_ext || state == state_retrieve_ext)
        return str("$a/aa_enter_extension_number.wav space50");
    if (state == state_park)
        return str("$a/code_park.wav ") + spell_digits(var1);
    if (state == state_transfered)
        return str("$a/code_transfered.wav");
    if (state == state_park_failed)
        return str("$a/code_park_failed.wav");
    if (state == state_retrieve_failed)
        return str("$a/code_pickup_failed.wav");
    if (state == state_not_existing)
        return str("$a/aa_not_existing.wav");
    if (state == state_not_allowed)
        return str("$a/ex_permission.wav");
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
    bool const loop = file == noise;
    soap_dialog_state_entry_output(leg, legs.get(leg, leg_call_id), file, loop, !loop, false, str(), true, 200,
        str("Ok"), str(), false);
    return true;
}

void starcode::goto_state(str const& new_state)
{
    state = new_state;
    files = get_audio_list();
    if (!files.empty())
        play_next_audio_file();
}

void starcode::mute()
{
    soap_dialog_state_entry_output(
        leg, legs.get(leg, leg_call_id), str(), false, false, false, str(), true, 200, str("Ok"), str(), false);
}

void starcode::hangup()
{
    if (cobj != 0 && cobjs.has_row(cobj))
        cobj_hangup(cobj, 486, str("Busy Here"));
}

void starcode::on_audio_end()
{
    if (play_next_audio_file())
        return;
    if (state == state_park_ext || state == state_retrieve_ext) {
        // The question is asked again while no key comes, but not for
        // ever: a prompt that cannot be played ends at once, and the
        // repeats would never stop.
        int const asked = var3.value() + 1;
        if (asked >= max_questions)
            return hangup();
        var3 = str::sprintf("%d", asked);
        return goto_state(state);
    }
    if (forwarding const* f = forwarding_of(state); f && state == f->ask)
        return goto_state(str(f->typing));
    hangup();
}

// The orbit typed in "pe" or "re": waits while the digits may still grow
// into an account name.
void starcode::typed_orbit()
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
        return goto_state(state_not_existing);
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
    var3 = str();
    forwarding const* f = forwarding_of(state);
    if (key == "#") {
        if (f && state == f->typing) {
            set_extension_parm(account, *f->column, var1);
            email_extension_status(account);
            return goto_state(str(f->set));
        }
        if (state == state_park_ext || state == state_retrieve_ext) {
            var1 = str();
            return goto_state(state);
        }
        return;
    }
    if (key == "*") {
        if (f && (state == f->ask || state == f->typing) && var1.empty()) {
            set_extension_parm(account, *f->column, str());
            email_extension_status(account);
            return goto_state(str(f->clear));
        }
        var1 = str();
        if (state == state_park_ext || state == state_retrieve_ext)
            return goto_state(state);
        return;
    }
    var1 += key;
    if (state == state_park_ext || state == state_retrieve_ext)
        return typed_orbit();
    if (f && state == f->ask) {
        state = str(f->typing);
        mute();
    }
}

} // namespace features

namespace {

void hook_start(int cobj, str const& code) { features::starcode(cobj).start(code, false); }
void hook_dtmf(int cobj, str const& keys) { features::starcode(cobj).on_dtmf(keys); }
void hook_audio_end(int cobj) { features::starcode(cobj).on_audio_end(); }

} // namespace

void install_starcode() { starcode_hooks = {&hook_start, &hook_dtmf, &hook_audio_end}; }
