#include "cti/led.h"

#include <set>
#include <string>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "callcontrol/dialog.h"
#include "db/config.h"
#include "db/tables.h"
#include "features/im.h"
#include "features/srvflag.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "sip/from_to_spec.h"
#include "web/dict.h"

namespace cti {

str const c_button_type_none("none"), c_button_type_shared("shared"), c_button_type_private("private"),
    c_button_type_extension_short("extension"), c_button_type_extension_long("long"), c_button_type_flag("flag"),
    c_button_type_park("park"), c_button_type_record("record"), c_button_type_dnd("dnd"),
    c_button_type_login("login"), c_button_type_intercom("intercom"), c_button_type_speed("speed"),
    c_button_type_redirect("redirect"), c_button_type_blf("blf"), c_button_type_queue("queue"),
    c_button_type_mwi("mwi"), c_button_type_cell("cell");
str const c_button_color_off("off"), c_button_color_on("on"), c_button_color_onhold("hold"),
    c_button_color_holding("hold"), c_button_color_pickup("pickup"), c_button_color_park("park");
str const c_button_action_invite("invite"), c_button_action_message("message"), c_button_action_seize("seize"),
    c_button_action_release("release");
str const c_button_mode_flag("flag"), c_button_mode_line("line"), c_button_mode_queue("queue"),
    c_button_mode_group("group"), c_button_mode_extension("ext"), c_button_mode_conference("conf"),
    c_button_mode_mwi("mwi");
str const c_button_dir_in("in"), c_button_dir_out("out"), c_button_local("local"), c_button_remote("remote");
str const led_state_on("on"), led_state_off("off"), led_state_hold("hold"), led_state_pickup("pickup"),
    led_state_park("park");
str const c_initiator("initiator"), c_recipient("recipient"), c_dummy("dummy");

namespace {

str const c_key_labels("phone_keys");
str const c_buttons_subject("buttons");
int constexpr led_all_rows = 2147483647;

// The fields of one key description, in the order they are written.
struct key_fields {
    str c, x, i, b, n, a, e, l, m, s, f, d, o;
};

str account_type(int account) { return users.get(account, users_type_name); }
int type_row(int account) { return users.get(account, users_type_index).value(); }
str domain_code(int domain, str const& column) { return domains.get(domain, column); }
str uri_user(str const& text) { return from_to_spec(text).addr_spec().get_user(); }

// A display text of the phone's own language.
str key_label(int user, str const& item)
{
    return lang_dict2(c_key_labels, item, get_extension_parm(user, extensions_language_web));
}

// First name, a blank when both are set, last name.
str full_name(int account)
{
    str const first = get_extension_parm(account, extensions_first_name);
    str const last = get_extension_parm(account, extensions_last_name);
    if (first.empty())
        return last;
    if (last.empty())
        return first;
    return first + str(" ") + last;
}

void set_connect_to(int domain, int leg, str& n, str& a)
{
    str const code = domain_code(domain, domains_code_connect);
    if (code.empty()) {
        log_msg(log_group::app, 7, str("No code for connect available"));
        return;
    }
    a = c_button_action_invite;
    n = code + decimal(leg);
}

void set_callerid(int leg, str& i, str& b)
{
    i = uri_user(legs.get(leg, leg_to));
    b = legs.get(leg, leg_inbound) == "true" ? c_button_dir_in : c_button_dir_out;
}

void set_regular_call_state(int cobj, int leg, int domain, str const& state, str& c, str& n, str& a)
{
    if (state == "alerting" || state == "ringback" || state == "idle") {
        if (cobjs.get(cobj, cobj_ivr_type) == c_type_extcall) {
            c = c_button_color_on;
        } else {
            c = c_button_color_pickup;
            set_connect_to(domain, cobjs.get(cobj, cobj_primary_leg).value(), n, a);
        }
    } else if (state == "onhold" || state == "holding") {
        c = c_button_color_onhold;
        set_connect_to(domain, leg, n, a);
    } else {
        c = c_button_color_on;
    }
}

// The call objects of a feature account, ascending.
std::set<int> feature_calls(int account, str const& type)
{
    if (type.empty())
        return cobjs.search_list(cobj_ivr_user, decimal(account), led_all_rows, 0, false);
    return cobjs.search_list(cobj_ivr_type, type, cobj_ivr_user, decimal(account), led_all_rows, 0, false);
}

bool agent_in(int queue, str const& name)
{
    str const agents = acds.get(type_row(queue), acd_logged_agents);
    for (int k = 0;; k++) {
        str const entry = agents.get_field(k, ' ');
        if (entry.empty())
            return false;
        if (entry == name)
            return true;
    }
}

bool agent_logged_in(int user, int queue)
{
    str const name = get_canonical_user_name(user);
    if (queue != 0)
        return agent_in(queue, name);
    str const domain = decimal(get_domain(user));
    for (int account : users.search_list(users_domain, domain, users_type_name, c_acds, led_all_rows, 0, false))
        if (agent_in(account, name))
            return true;
    return false;
}

void get_key_flag(int account, key_fields& k)
{
    if (account == 0)
        return;
    if (get_flag_state(account) == "true")
        k.c = c_button_color_on;
    k.n = get_canonical_user_name(account);
    k.a = c_button_action_invite;
    k.l = srvflags.get(type_row(account), srvflags_display);
}

void get_key_extension(int account, key_fields& k, bool long_form)
{
    if (account == 0)
        return;
    str const type = account_type(account);
    int const domain = get_domain(account);
    if (type == c_srvflags) {
        k.x = c_button_mode_flag;
        get_key_flag(account, k);
    } else if (type == c_colines) {
        k.x = c_button_mode_line;
        int const leg = colines.get(type_row(account), coline_leg).value();
        if (leg != 0) {
            int const cobj = legs.get(leg, leg_reference).value();
            set_regular_call_state(cobj, leg, domain, cobjs.get(cobj, cobj_state), k.c, k.n, k.a);
            if (cobjs.get(cobj, cobj_ivr_type) != c_type_extcall) {
                k.i = uri_user(cobjs.get(cobj, cobj_from));
                k.b = c_button_dir_in;
            } else {
                k.i = uri_user(cobjs.get(cobj, cobj_to));
                k.b = c_button_dir_out;
            }
        }
        k.l = get_canonical_user_name(account);
    } else if (type == c_acds) {
        k.x = c_button_mode_queue;
        k.l = get_canonical_user_name(account);
        int ringing = 0, connected = 0, waiting = 0;
        unsigned long long waiting_since = 0;
        for (int cobj : feature_calls(account, c_type_acd)) {
            str const is = cobjs.get(cobj, cobj_ivr_state);
            if (is == "ringing" || is == "next") {
                ringing = cobj;
                break;
            }
            if (is == "connected") {
                if (connected == 0)
                    connected = cobj;
            } else if (is == "waiting" || is == "init") {
                unsigned long long const since = cobjs.get(cobj, cobj_segment_start).uvalue();
                if (waiting == 0 || since < waiting_since || waiting_since == 0) {
                    waiting = cobj;
                    waiting_since = since;
                }
            }
        }
        if (ringing != 0) {
            set_connect_to(domain, cobjs.get(ringing, cobj_primary_leg).value(), k.n, k.a);
            k.i = uri_user(cobjs.get(ringing, cobj_from));
            k.b = c_button_dir_in;
            k.c = c_button_color_pickup;
        } else if (waiting != 0) {
            k.i = uri_user(cobjs.get(waiting, cobj_from));
            k.b = c_button_dir_in;
            k.c = c_button_color_park;
        } else if (connected != 0) {
            k.i = uri_user(cobjs.get(connected, cobj_from));
            k.b = c_button_dir_in;
            k.c = c_button_color_on;
        }
    } else if (type == c_hunts) {
        k.x = c_button_mode_group;
        k.l = get_canonical_user_name(account);
        int ringing = 0, held = 0, connected = 0;
        for (int cobj : feature_calls(account, c_type_hunt)) {
            if (cobjs.get(cobj, cobj_ivr_state) != "connected") {
                ringing = cobj;
                break;
            }
            if (cobjs.get(cobj, cobj_state) == "onhold")
                held = cobj;
            else
                connected = cobj;
        }
        int const shown = ringing != 0 ? ringing : held != 0 ? held : connected;
        if (shown != 0) {
            if (shown != connected)
                set_connect_to(domain, cobjs.get(shown, cobj_primary_leg).value(), k.n, k.a);
            k.i = uri_user(cobjs.get(shown, cobj_from));
            k.b = c_button_dir_in;
            k.c = shown == ringing ? c_button_color_pickup
                : shown == held    ? c_button_color_onhold
                                   : c_button_color_on;
        }
    } else if (type == c_extensions) {
        k.x = c_button_mode_extension;
        int alerting = 0, held = 0, active = 0;
        for (int leg : legs.search_list(leg_extension, decimal(account), led_all_rows, 0, false)) {
            str const state = legs.get(leg, leg_state);
            if (state == "alerting")
                alerting = leg;
            else if (state == "onhold")
                held = leg;
            else if (state == "ringback" || state == "holding" || state == "connected")
                active = leg;
        }
        str const name = get_canonical_user_name(account);
        if (alerting != 0) {
            k.c = c_button_color_pickup;
            int const cobj = legs.get(alerting, leg_reference).value();
            set_connect_to(domain, cobjs.get(cobj, cobj_primary_leg).value(), k.n, k.a);
            set_callerid(alerting, k.i, k.b);
        } else if (held != 0) {
            k.c = c_button_color_onhold;
            set_connect_to(domain, held, k.n, k.a);
            set_callerid(held, k.i, k.b);
        } else if (active != 0) {
            k.c = c_button_color_on;
            if (ctrl_read_registry(ctrl_settings::button_speed_on_busy) == "true") {
                k.a = c_button_action_invite;
                k.n = name;
            }
        } else if (ctrl_read_registry(ctrl_settings::button_speed_on_idle) == "true") {
            k.a = c_button_action_invite;
            k.n = name;
        }
        if (long_form) {
            k.s.clear();
            k.l = name;
            if (get_extension_parm(account, extensions_dnd) == "true")
                k.s = c_dnd;
            if (get_registrations(get_hot_seat_account(account), str()).empty())
                k.s = k.s.empty() ? str("offline") : k.s + str(" offline");
            k.m = get_extension_parm(account, extensions_vm_indicator).get_field(0, ' ');
            k.d = full_name(account);
            str const cfa = get_extension_parm(account, extensions_cfa);
            str const cfb = get_extension_parm(account, extensions_cfb);
            if (!cfa.empty())
                k.f = str("always ") + cfa;
            else if (!cfb.empty())
                k.f = str("busy ") + cfb;
        }
    } else {
        std::set<int> const calls = feature_calls(account, str());
        if (!calls.empty()) {
            int const cobj = *calls.rbegin();
            set_regular_call_state(cobj, cobjs.get(cobj, cobj_primary_leg).value(), domain,
                cobjs.get(cobj, cobj_state), k.c, k.n, k.a);
        }
    }
}

void get_key_shared(int button, key_fields& k)
{
    int const line_account = buttons.get(button, buttons_user).value();
    if (line_account == 0 || account_type(line_account) != c_colines)
        return;
    int const line = type_row(line_account);
    int const domain = get_domain(line_account);
    str const name = get_canonical_user_name(line_account);
    int const leg = colines.get(line, coline_leg).value();
    if (leg != 0) {
        set_regular_call_state(legs.get(leg, leg_reference).value(), leg, domain, legs.get(leg, leg_state), k.c, k.n,
            k.a);
        bool const in = legs.get(leg, leg_inbound) == "true";
        k.l = get_phone_number(legs.get(leg, in ? leg_from : leg_to), domain);
        return;
    }
    bool const seized =
        !colines.get(line, coline_seized_user).empty() && !check_if_seize_expired(line);
    int const list_domain =
        button_lists.get(buttons.get(button, buttons_profile).value(), button_list_domain).value();
    if (seized) {
        k.n = domain_code(list_domain, domains_code_unseize) + name;
        k.a = c_button_action_release;
        k.c = c_button_color_on;
    } else {
        k.n = domain_code(list_domain, domains_code_seize) + name;
        k.a = c_button_action_seize;
    }
    k.l = str("(") + name + str(")");
}

void get_key_park(int orbit, key_fields& k)
{
    if (orbit == 0)
        return;
    str const name = get_canonical_user_name(orbit);
    k.l = name;
    str code;
    if (cobjs.search(cobj_ivr_user, decimal(orbit)) != 0) {
        k.c = c_button_color_park;
        code = domain_code(get_domain(orbit), domains_code_retrieve);
    } else {
        code = domain_code(get_domain(orbit), domains_code_park);
    }
    if (!code.empty()) {
        k.a = c_button_action_invite;
        k.n = code + name;
    }
}

void get_key_dnd(int user, key_fields& k)
{
    if (user == 0)
        return;
    int const domain = get_domain(user);
    if (get_extension_parm(user, extensions_dnd) == "true") {
        k.c = c_button_color_on;
        k.n = domain_code(domain, domains_code_dndd);
    } else {
        k.n = domain_code(domain, domains_code_dnde);
    }
    k.l = key_label(user, c_dnd);
    k.a = c_button_action_message;
}

void get_key_redirect(int user, str const& target, key_fields& k)
{
    if (user == 0)
        return;
    int const domain = get_domain(user);
    str const cfa = get_extension_parm(user, extensions_cfa);
    if (cfa.empty()) {
        k.n = domain_code(domain, domains_code_cfae) + target;
    } else {
        if (cfa == target)
            k.c = c_button_color_on;
        k.n = domain_code(domain, domains_code_cfad);
    }
    k.l = key_label(user, c_redirect);
    k.a = c_button_action_message;
}

void get_key_mwi(int account, key_fields& k)
{
    if (account == 0 || !is_extension(account))
        return;
    str const indicator = get_extension_parm(account, extensions_vm_indicator);
    k.x = c_button_mode_mwi;
    k.l = indicator;
    k.c = indicator.get_field(0, '/').value() != 0 ? c_button_color_on : c_button_color_off;
    k.n = domains.get(get_domain(account), domains_mb_prefix) + get_canonical_user_name(account);
    k.d = full_name(account);
    k.a = c_button_action_invite;
}

void get_key_agent(int user, int queue, key_fields& k)
{
    if (user == 0)
        return;
    int const domain = get_domain(user);
    str suffix;
    if (queue != 0 && account_type(queue) == c_acds)
        suffix = get_canonical_user_name(queue);
    else
        queue = 0;
    if (agent_logged_in(user, queue)) {
        k.c = c_button_color_on;
        k.n = domain_code(domain, domains_code_agent_logout) + suffix;
    } else {
        k.c = c_button_color_off;
        k.n = domain_code(domain, domains_code_agent_login) + suffix;
    }
    k.l = key_label(user, c_login);
    k.a = c_button_action_invite;
}

void get_key_cell(int user, key_fields& k)
{
    if (user == 0)
        return;
    k.l = key_label(user, c_cell);
    std::set<int> const own = legs.search_list(leg_extension, decimal(user), led_all_rows, 0, false);
    if (own.empty())
        return;
    int const domain = get_domain(user);
    for (int leg : own)
        if (!legs.get(leg, leg_trunk).empty() && legs.get(leg, leg_trunk) != "0") {
            k.c = c_button_color_park;
            k.n = domain_code(domain, domains_code_pickup_cell);
            k.o = c_button_local;
            return;
        }
    k.c = c_button_color_on;
    k.n = domain_code(domain, domains_code_transfer_cell);
    k.o = c_button_remote;
}

// One line of the body; a value never breaks the line format, whatever a
// name or a header carried.
void add_line(str& body, char letter, str const& value)
{
    if (value.empty())
        return;
    char head[3] = {letter, '=', 0};
    body += str(head);
    if (!value.contains_char('\r') && !value.contains_char('\n')) {
        body += value;
    } else {
        std::string clean(value.cbuffer(), size_t(value.length()));
        for (char& ch : clean)
            if (ch == '\r' || ch == '\n')
                ch = ' ';
        body += str(clean.data(), int(clean.size()));
    }
    body += str("\r\n");
}

// Every binding of the account that takes key descriptions.
std::vector<int> key_bindings(int account)
{
    std::vector<int> out;
    for (int reg : get_registrations(account, str()))
        if (registrations.get(reg, registrations_buttons) == "true")
            out.push_back(reg);
    return out;
}

void send_keys(int account, int reg, str const& body)
{
    send_im_binding(reg, account, account, body, c_application_buttons, c_buttons_subject);
}

} // namespace

bool button_does_not_change(str const& type) { return type == c_button_type_none || type == c_button_type_speed; }

bool button_depends_on_user(str const& type)
{
    return type == c_button_type_dnd || type == c_button_type_login || type == c_button_type_redirect ||
        type == c_button_type_cell;
}

str get_button_description(int button, int user)
{
    str const type = buttons.get(button, buttons_type);
    int const account = buttons.get(button, buttons_user).value();
    str const label = buttons.get(button, buttons_label);
    str const parameter = buttons.get(button, buttons_parameter);
    key_fields k;
    bool label_rule = true;
    if (type == c_button_type_shared) {
        get_key_shared(button, k);
    } else if (type == c_button_type_extension_short || type == c_button_type_extension_long) {
        get_key_extension(account, k, type == c_button_type_extension_long);
    } else if (type == c_button_type_flag) {
        get_key_flag(account, k);
    } else if (type == c_button_type_park) {
        get_key_park(account, k);
    } else if (type == c_button_type_dnd) {
        get_key_dnd(user, k);
    } else if (type == c_button_type_redirect) {
        get_key_redirect(user, parameter, k);
    } else if (type == c_button_type_cell) {
        get_key_cell(user, k);
    } else if (type == c_button_type_mwi) {
        get_key_mwi(account, k);
    } else if (type == c_button_type_login) {
        get_key_agent(user, account, k);
    } else {
        label_rule = false;
        if (type == c_button_type_intercom) {
            str const code = user == 0 ? str() : domain_code(get_domain(user), domains_code_intercom);
            if (!code.empty() && !parameter.empty()) {
                k.n = code + parameter;
                k.l = label.empty() ? parameter : label;
                k.a = c_button_action_invite;
            }
        } else if (type == c_button_type_speed) {
            k.n = parameter;
            k.l = label.empty() ? parameter : label;
            k.a = c_button_action_invite;
        } else if (type == c_button_type_blf) {
            if (account != 0)
                get_key_extension(account, k, false);
            if (k.c != c_button_color_pickup) {
                k.n = parameter;
                k.l = label.empty() ? parameter : label;
                k.a = c_button_action_invite;
            }
        } else if (type == c_button_type_queue) {
            get_key_extension(account, k, true);
        }
    }
    if (label_rule && !label.empty())
        k.l = label;
    str body;
    body += str("k=");
    body += buttons.get(button, buttons_number);
    body += str("\r\n");
    add_line(body, 'c', k.c);
    add_line(body, 'x', k.x);
    add_line(body, 'i', k.i);
    add_line(body, 'b', k.b);
    add_line(body, 'n', k.n);
    add_line(body, 'a', k.a);
    add_line(body, 'e', k.e);
    add_line(body, 'l', k.l);
    add_line(body, 'm', k.m);
    add_line(body, 's', k.s);
    add_line(body, 'f', k.f);
    add_line(body, 'd', k.d);
    add_line(body, 'o', k.o);
    body += str("\r\n");
    return body;
}

void button_list_update_button(int button, bool force)
{
    str const type = buttons.get(button, buttons_type);
    if (!force && button_does_not_change(type))
        return;
    str const profile = buttons.get(button, buttons_profile);
    if (profile.empty())
        return;
    std::set<int> receivers;
    int const owner = button_lists.get(profile.value(), button_list_user).value();
    if (owner != 0) {
        receivers.insert(owner);
    } else {
        for (int row : extensions.search_list(extensions_profile, profile, led_all_rows, 0, false)) {
            int const account = users.search(users_type_name, c_extensions, users_type_index, decimal(row));
            if (account != 0)
                receivers.insert(account);
        }
    }
    bool const per_user = button_depends_on_user(type);
    str shared;
    if (!per_user)
        shared = get_button_description(button, 0);
    // One message per binding that takes keys, to that binding alone: the
    // phone hears each change once.
    for (int account : receivers) {
        std::vector<int> const bindings = key_bindings(account);
        if (bindings.empty())
            continue;
        str const body = per_user ? get_button_description(button, account) : shared;
        for (int reg : bindings)
            send_keys(account, reg, body);
    }
}

void button_list_welcome_im(int registration)
{
    int const account = registrations.get(registration, registrations_fuser).value();
    int const list = get_user_profile(account);
    if (list == 0)
        return;
    str body;
    for (int key : buttons.search_list(buttons_profile, decimal(list), led_all_rows, 0, false))
        body += get_button_description(key, account);
    if (!body.empty())
        send_keys(account, registration, body);
}

} // namespace cti
