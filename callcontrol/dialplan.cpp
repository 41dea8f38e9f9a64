#include "callcontrol/dialplan.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "accounts/domain.h"
#include "accounts/rates.h"
#include "accounts/registration.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialog.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/pending.h"
#include "callcontrol/ringing.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/trunk_lines.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/transport_type.h"
#include "runtime/locks.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"

str const c_pattern_tel("t");

namespace {

bool digits_only(str const& s, int from, int to)
{
    for (int i = from; i < to; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

bool is_sip_scheme(str const& scheme) { return scheme.icmp("sip") || scheme.icmp("sips"); }

// One alternative of the general pattern form; false when a character
// outside the form makes the whole pattern a regular expression.
bool translate_alternative(str const& alt, str& out)
{
    int const n = alt.length();
    for (int i = 0; i < n;) {
        int const c = alt[i];
        if (c == 'x' || c == 'X') {
            int j = i;
            while (j < n && (alt[j] == 'x' || alt[j] == 'X'))
                j++;
            out += "[0-9]";
            if (j - i > 1)
                out += str::sprintf("{%d}", j - i);
            i = j;
        } else if (c >= '0' && c <= '9') {
            out += static_cast<char>(c);
            i++;
        } else if (c == '[') {
            int j = i + 1;
            while (j < n && alt[j] != ']')
                j++;
            if (j >= n)
                return true; // no "]": the rest of the alternative is dropped
            out += alt.substr(i, j - i + 1);
            i = j + 1;
        } else {
            return false;
        }
    }
    return true;
}

// An entry of a plan, as the walk orders them.
struct plan_entry {
    int row;
    int preference;
};

// The plan's entries by preference, ties in row order; those at or below
// `after` left out.
std::vector<plan_entry> plan_entries(int plan, int after)
{
    std::vector<plan_entry> out;
    for (int e : dial_plan_entry.search_list(dial_plan_entry_id, decimal(plan), 2147483647, 0, false)) {
        int const p = dial_plan_entry.get(e, dial_plan_entry_preference).value();
        if (p > after)
            out.push_back({e, p});
    }
    std::stable_sort(
        out.begin(), out.end(), [](plan_entry const& a, plan_entry const& b) { return a.preference < b.preference; });
    return out;
}

// The rule of an entry: its converted pattern and its replacement ("-",
// "+" and ignored entries keep theirs as stored).
str entry_rule(int e, str const& pattern)
{
    str const target = dial_plan_entry.get(e, dial_plan_entry_trunk);
    str replacement = dial_plan_entry.get(e, dial_plan_entry_replacement);
    if (target.is_number() || target == "*")
        replacement = beautify_dialplan_replacement(replacement);
    return str::sprintf("!%s!%s!i", pattern, replacement);
}

// The entry's rule on the subject: the rewritten text, empty when the
// pattern does not match. A blocking entry blocks whatever its replacement:
// its result is never used, and an empty one must not let the number pass;
// nor does a pattern too costly to decide.
str evaluate_entry(int e, str const& subject, naptr_variables const& args, bool log)
{
    str const pattern = beautify_dialplan_pattern(dial_plan_entry.get(e, dial_plan_entry_pattern));
    str const rule = entry_rule(e, pattern);
    if (log)
        log_msg(log_group::app, 9, str::sprintf("Dialplan: Evaluating %s against %s", rule, subject));
    str const result = eval_naptr_enum(subject, rule, args);
    if (result.empty() && dial_plan_entry.get(e, dial_plan_entry_trunk) == "-" &&
        ere_test(subject, pattern, true) != ere_result::no_match)
        return str("-");
    return result;
}

// A plan that names an existing row, else 0.
int existing_plan(str const& id)
{
    int const p = id.value();
    return p != 0 && dial_plan.has_row(p) ? p : 0;
}

// A trunk an entry of a plan for callers of `domain` may send calls to: the
// domain's own trunks and the global ones, never another tenant's.
bool trunk_serves(int trunk, int domain)
{
    if (!trunks.has_row(trunk))
        return true; // a deleted trunk is no trunk call; the placer says so
    return trunks.get(trunk, trunks_domain).value() == domain || trunks.get(trunk, trunks_reg_global) == "true";
}

// The text in the trunk's format: cleaned, global, then the trunk's form.
str number_for_trunk(int domain, int trunk, str const& text)
{
    return get_trunk_representation(trunk, purify_telnumber_input(domain, text));
}

str angle(from_to_spec const& spec) { return spec.angle_content(); }

void mark_phone(sip_uri& uri) { uri.set_parameter(c_user, c_phone); }

} // namespace

// ---- patterns ----

bool dialplan_match(sip_uri const& uri, str const& pattern, int domain)
{
    int const colon = pattern.find(str(":"));
    if (colon < 0 || pattern.leftstr(colon) != c_pattern_tel)
        return false;
    int rest = colon;
    while (rest < pattern.length() && pattern[rest] == ':')
        rest++;
    if (domain == 0 || find_domain(uri.get_host()) != domain)
        return false;
    return dialplan_match_tel(uri.get_user(), pattern.substr(rest));
}

str beautify_dialplan_pattern(str const& pattern)
{
    int const n = pattern.length();
    if (pattern == "*")
        return str("^(\\+?[0-9]*)@.*");
    bool const star = n > 0 && pattern[n - 1] == '*';
    if (n > 0 && pattern[0] == '+') {
        if (star && digits_only(pattern, 1, n - 1))
            return str::sprintf("^\\%s([0-9]*)@.*", pattern.leftstr(n - 1));
        if (digits_only(pattern, 1, n))
            return str::sprintf("^(\\%s)@.*", pattern);
    } else {
        if (star && digits_only(pattern, 0, n - 1))
            return str::sprintf("^%s([0-9]*)@.*", pattern.leftstr(n - 1));
        if (digits_only(pattern, 0, n))
            return str::sprintf("^(%s)@.*", pattern);
    }
    str joined;
    bool any = false;
    for (int i = 0; i <= n;) {
        int j = i;
        while (j < n && pattern[j] != '|')
            j++;
        if (j > i) {
            str out;
            if (!translate_alternative(pattern.substr(i, j - i), out))
                return pattern;
            if (any)
                joined += '|';
            joined += out;
            any = true;
        }
        i = j + 1;
    }
    return any ? str::sprintf("^(%s)@.*", joined) : pattern;
}

str dialplan_entry_result(int entry, str const& subject, naptr_variables const& args)
{
    return evaluate_entry(entry, subject, args, false);
}

sip_uri convert_to_uri(str const& text, int domain)
{
    // "@" runs count as one and leading ones are skipped.
    int i = 0;
    while (i < text.length() && text[i] == '@')
        i++;
    int at = i;
    while (at < text.length() && text[at] != '@')
        at++;
    int host = at;
    while (host < text.length() && text[host] == '@')
        host++;
    if (host < text.length()) {
        sip_uri uri(text);
        if (uri.get_scheme().empty())
            uri.set_scheme(str("sip"));
        return uri;
    }
    return sip_uri(str("sip"), text, get_canonical_domain_name(domain), str());
}

void set_args(naptr_variables& args, int trunk, int user)
{
    args.clear();
    if (trunk != 0) {
        str registrar = trunks.get(trunk, trunks_reg_registrar);
        if (registrar.empty())
            registrar = trunks.get(trunk, trunks_outbound_proxy);
        args['r'] = registrar;
    }
    args['a'] = get_trunk_ani(user, trunk, false, str());
    args['x'] = users.get(user, users_param1);
    args['y'] = users.get(user, users_param2);
    args['z'] = users.get(user, users_param3);
}

// ---- walking a plan ----

// Kinds of entry, by the `trunk` column: a trunk row id, "-" blocks, "+" an
// extension of the caller's domain, "*" an account anywhere ("Try
// Loopback"); anything else is skipped. The first match decides, except
// that an extension or loopback result that names no account, and a trunk
// entry whose CO line is taken, let the walk go on.
void find_extension_dialplan_entry(int user, sip_uri const& uri, int co_line, int& trunk, str& destination,
    int& preference, int start_preference, bool& loopback, str& co_line_name, int leg, bool emergency, bool outside,
    int callback_trunk)
{
    trunk = 0;
    preference = start_preference;
    loopback = false;
    int domain = get_domain(user);
    int plan = existing_plan(users.get(user, users_dial_plan));
    if (plan == 0) {
        if (user != 0 && domain != 0) {
            plan = existing_plan(domains.get(domain, domains_default_dialplan));
        } else if (user == 0) {
            // Interoffice: a caller without an account uses a domain plan
            // only through a trunk that both allows it and is trusted; the
            // plan's trunks and loopback entries are the tenant's to use.
            int const t = legs.get(leg, leg_trunk).value();
            if (t != 0 && trunks.get(t, trunks_dialplan) == "true" && trunks.get(t, trunks_trusted) == "true") {
                domain = trunks.get(t, trunks_domain).value();
                plan = existing_plan(domains.get(domain, domains_default_dialplan));
            } else if (t != 0) {
                log_msg(log_group::app, 5,
                    str::sprintf("Trunk %s may not be set to use domain dial plan for interoffice call",
                        trunks.get(t, trunks_name)));
                return;
            }
        }
    }
    if (plan == 0) {
        if (user == 0)
            log_msg(log_group::app, 5, str("No dial plan available"));
        else
            log_msg(
                log_group::app, 5, str::sprintf("No dial plan for user %s available", get_canonical_user_name(user)));
        return;
    }
    str const plan_name = dial_plan.get(plan, dial_plan_name);
    str const subject = uri.get_user() + str("@") + uri.get_host();
    naptr_variables args;
    // The entry of the trunk a call back's caller came in on, taken when no
    // pattern takes the number.
    struct {
        int trunk = 0, preference = 0;
        str destination, line_name;
    } back;

    for (plan_entry const& entry : plan_entries(plan, start_preference)) {
        int const e = entry.row;
        str const target = dial_plan_entry.get(e, dial_plan_entry_trunk);
        bool const block = target == "-";
        bool const extension = target == "+";
        bool const loop = target == "*";
        int const t = target.value();
        if (!block && !extension && !loop && t == 0)
            continue;
        if (outside && (extension || loop))
            continue;
        // Nothing an administrator set keeps an emergency call in.
        if (block && emergency)
            continue;
        str line_name;
        if (block || extension) {
            set_args(args, 0, user);
        } else if (loop) {
            set_args(args, 0, user);
            args['r'] = str("localhost");
            args['a'] = str();
        } else {
            if (!trunk_serves(t, domain)) {
                log_msg(log_group::app, 5,
                    str::sprintf(
                        "Dialplan \"%s\": trunk %s belongs to another domain", plan_name, trunks.get(t, trunks_name)));
                continue;
            }
            if (co_line != 0 && !trunk_has_coline_available(t, co_line) && !emergency) {
                log_msg(log_group::app, 7,
                    str::sprintf("Skipping pattern match because CO-line is not available for trunk %s",
                        trunks.get(t, trunks_name)));
                continue;
            }
            if (co_line != 0 && trunk_has_coline_available(t, co_line)) {
                line_name = coline_name(co_line);
            } else {
                int line = 0;
                search_free_trunkline(t, str("i"), line, user, str());
                if (line != 0)
                    line_name = coline_name(line);
            }
            set_args(args, t, user);
        }
        args['c'] = line_name;
        str const result = evaluate_entry(e, subject, args, true);
        if (result.empty() && callback_trunk != 0 && back.trunk == 0 && t == callback_trunk) {
            back.trunk = t;
            back.preference = entry.preference;
            back.line_name = line_name;
            back.destination = eval_naptr_enum(
                subject, str::sprintf("!^([^@]*)@.*!%s!i", beautify_dialplan_replacement(str())), args);
        }
        if (result.empty())
            continue;

        if (block) {
            log_msg(log_group::app, 5, str::sprintf("Dialplan %s: %s is not allowed", plan_name, subject));
            trunk = 0;
            return;
        }
        if (extension) {
            log_msg(log_group::app, 5, str::sprintf("Dialplan \"%s\": %s goes to extension", plan_name, result));
            if (find_user(domain, result, false) != 0) {
                trunk = 0;
                destination = result;
                return;
            }
            log_msg(log_group::app, 5,
                str::sprintf("Dialplan \"%s\": %s is not a known user in domain %s", plan_name, result,
                    get_canonical_domain_name(domain)));
            continue;
        }
        if (loop) {
            str const global = get_global_number(domain, sip_uri(result).get_user());
            int const found = find_system_account(domain, global, true);
            if (found == 0) {
                log_msg(log_group::app, 8,
                    str::sprintf(
                        "Dialplan \"%s\": %s not found in the local system for the Try Loopback", plan_name, subject));
                continue;
            }
            trunk = 0;
            destination = str::sprintf("<sip:%s@%s;user=phone>", global, get_canonical_domain_name(get_domain(found)));
            preference = entry.preference;
            loopback = true;
            log_msg(log_group::app, 5,
                str::sprintf("Dialplan \"%s\": Match %s to %s on Try Loopback trunk", plan_name, subject, destination));
            return;
        }
        trunk = t;
        destination = str("<") + result + str(">");
        preference = entry.preference;
        co_line_name = line_name;
        log_msg(log_group::app, 5,
            str::sprintf("Dialplan \"%s\": Match %s to %s on trunk %s", plan_name, subject, destination,
                trunks.get(t, trunks_name)));
        return;
    }
    if (back.trunk != 0 && !back.destination.empty()) {
        trunk = back.trunk;
        destination = str("<") + back.destination + str(">");
        preference = back.preference;
        co_line_name = back.line_name;
        log_msg(log_group::app, 5,
            str::sprintf("Dialplan \"%s\": %s calls a trunk's caller back as %s on trunk %s", plan_name, subject,
                destination, trunks.get(back.trunk, trunks_name)));
    }
}

str get_call_flag(int user, str const& number, int co_line)
{
    int const domain = get_domain(user);
    sip_uri uri(number);
    if (is_sip_scheme(uri.get_scheme()))
        uri.set_user(get_dialled_form(domain, uri.get_user()));
    else
        uri = convert_to_uri(get_dialled_form(domain, number), domain);
    int plan = existing_plan(users.get(user, users_dial_plan));
    if (plan == 0 && domains.has_row(domain))
        plan = existing_plan(domains.get(domain, domains_default_dialplan));
    if (plan == 0)
        return str();
    int const line_trunk = co_line != 0 ? colines.get(co_line, coline_trunk).value() : 0;
    str const subject = uri.get_user() + str("@") + uri.get_host();
    for (plan_entry const& entry : plan_entries(plan, dialplan_first_preference)) {
        int const t = dial_plan_entry.get(entry.row, dial_plan_entry_trunk).value();
        if (line_trunk != 0 && t != 0 && t != line_trunk)
            continue;
        if (!evaluate_entry(entry.row, subject, naptr_variables(), false).empty())
            return dial_plan_entry.get(entry.row, dial_plan_entry_cmc);
    }
    return str();
}

// ---- caller identity on trunk calls ----

str substitute_ani_name(int domain, int trunk, bool emergency, str const& name_address, bool is_to)
{
    if (trunks.get(trunk, trunks_tel) == "false")
        return name_address;
    from_to_spec spec(name_address);
    sip_uri& uri = spec.addr_spec();
    str const received = uri.get_user();
    if (uri.get_parameter(c_user) == c_phone) {
        str const number = get_trunk_representation(trunk, get_global_number(domain, received));
        if (number == received)
            return name_address;
        uri.set_user(number);
        return angle(spec);
    }
    int const account = find_user(domain, received, false);
    if (account == 0)
        return name_address;
    str const registrar = trunks.get(trunk, trunks_reg_registrar);
    if (!is_to) {
        str const list = trunks.get(trunk, trunks_ani);
        from_to_spec fallback;
        bool have_fallback = false;
        for (int k = 0;; k++) {
            str const item = list.get_field(k, ' ');
            if (item.empty()) {
                if (list.get_rest(k, ' ').empty())
                    break;
                continue;
            }
            int const colon = item.find(str(":"));
            if (colon >= 0) {
                str const name = item.leftstr(colon);
                if (name == "*" || find_user(domain, name, false) == account) {
                    uri.set_user(number_for_trunk(domain, trunk, item.substr(colon + 1)));
                    mark_phone(uri);
                    return angle(spec);
                }
            } else if (!have_fallback) {
                fallback = spec;
                fallback.addr_spec().set_user(number_for_trunk(domain, trunk, item));
                mark_phone(fallback.addr_spec());
                have_fallback = true;
            }
        }
        str const current = have_fallback ? fallback.addr_spec().get_user() : received;
        str const ani = get_trunk_ani(account, trunk, emergency, current);
        if (!ani.empty()) {
            uri.set_user(number_for_trunk(domain, trunk, ani));
            mark_phone(uri);
            return angle(spec);
        }
        str const prefix = trunks.get(trunk, trunks_prefix);
        if (!prefix.empty()) {
            uri.set_user(number_for_trunk(domain, trunk, prefix + received));
            mark_phone(uri);
            return angle(spec);
        }
        if (have_fallback)
            return angle(fallback);
    }
    if (registrar.empty())
        return name_address;
    if (is_to)
        uri.set_host(registrar);
    mark_phone(uri);
    return angle(spec);
}

// ---- placing ----

bool withhold_caller_id(int cobj, int user, str const& global_number)
{
    if (cobjs.get(cobj, cobj_clip) == "true")
        return true;
    str const type = users.get(user, users_type_name);
    if (type == "callingcards")
        return callingcards.get(users.get(user, users_type_index).value(), callingcards_block_cid) == "true";
    if (type == "acds" || type == "hunts" || type == "attendants" || type == "ivrnodes")
        return false;
    int const domain = cobjs.get(cobj, cobj_domain).value();
    if (is_emergency_call(domain, global_number))
        return false;
    return get_extension_parm(user, extensions_block_cid) == "true";
}

void make_trunk_call(int trunk, int user, from_to_spec const& from, from_to_spec const& to, str& from_out, str& to_out,
    str& identity_out, str& request_uri_out, str& proxy_out)
{
    from_out = angle(from);
    to_out = angle(to);
    request_uri_out = to.addr_spec().serialize();
    str const account = trunks.get(trunk, trunks_reg_account);
    str const registrar = trunks.get(trunk, trunks_reg_registrar);
    str const display = trunks.get(trunk, trunks_reg_display);
    if (!account.empty() && !registrar.empty()) {
        from_to_spec id;
        id.set_display_name(display);
        id.set_addr_spec(sip_uri(str("sip"), account, get_via_adr(registrar), get_via_port(registrar)));
        identity_out = angle(id);
    } else if (!display.empty()) {
        from_to_spec id;
        id.set_display_name(display);
        id.set_addr_spec(sip_uri(get_canonical_uri(user, 0)));
        identity_out = angle(id);
    } else {
        identity_out = get_canonical_name(user, str());
    }
    str const proxy = trunks.get(trunk, trunks_outbound_proxy);
    if (proxy.empty()) {
        proxy_out = str();
    } else {
        // A bare "host:port" has no scheme; read as one it would lose the
        // host.
        str const lower = proxy.tolower();
        bool const scheme = lower.length() > 4 && (lower.leftstr(4) == "sip:" || lower.leftstr(5) == "sips:");
        proxy_out = sip_uri(scheme ? proxy : str("sip:") + proxy).serialize();
    }
}

namespace {

// The route of an emergency call that the plan gave none: the first trunk
// that serves the domain, the number as dialled to its registrar. Only on
// the first attempt: a failed emergency leg does not start the list again.
int emergency_route(int domain, str const& local, str& destination, int start_preference)
{
    if (start_preference != dialplan_first_preference)
        return 0;
    for (int t : trunks.search_list(2147483647, 0, false)) {
        if (!trunk_serves(t, domain))
            continue;
        naptr_variables args;
        set_args(args, t, 0);
        if (args['r'].empty())
            continue;
        destination = str::sprintf("<sip:%s@%s;user=phone>", local, args['r']);
        log_msg(log_group::app, 1,
            str::sprintf("Emergency number %s goes out on trunk %s", local, trunks.get(t, trunks_name)));
        return t;
    }
    return 0;
}

int place_trunk_call(int& leg_out, int cobj, int leg, int user, str const& number, str const& confirm_key, int trunk,
    str const& destination, int preference, str const& local, str const& global, bool emergency)
{
    int const domain = cobjs.get(cobj, cobj_domain).value();
    str const trunk_name = trunks.get(trunk, trunks_name);

    // An emergency call goes out whatever the caller's rate or credit, and
    // costs nothing: no credit running out may end it.
    str price_text, period, upfront;
    bool const rated = !emergency && rate::has_rate(trunk);
    if (rated) {
        int const r = rate::get_rate(trunk, local);
        if (r == 0) {
            log_msg(log_group::app, 5,
                str::sprintf("No rate found for destination %s on trunk %s", destination, trunk_name));
            return external_no_rate;
        }
        upfront = rates.get(r, rate_upfront);
        period = rates.get(r, rate_period);
        if (period.empty())
            period = str("60");
        str const price = rates.get(r, rate_price);
        str const currency = trunks.get(trunk, trunks_currency);
        price_text = currency.empty() ? price : price + str(" ") + currency;
        // The bare price: with the currency appended the text is no amount.
        if (!rate::enough_credit(user, rate::float_add(upfront, price))) {
            log_msg(log_group::app, 5,
                str::sprintf("Extension %s has not enough credit for destination %s on trunk %s",
                    get_canonical_user_name(user), destination, trunk_name));
            return external_no_credit;
        }
    }

    int line = 0;
    if (!search_free_trunkline(trunk, str("i"), line, user, str()) && !emergency) {
        if (try_failover(trunk, 500, number))
            return try_external_number(leg_out, cobj, leg, user, number, str(), preference);
        return external_busy;
    }

    str const call_id = get_new_call_id();
    bool const clip = withhold_caller_id(cobj, user, global);
    str const diversion = cobjs.get(cobj, cobj_diversion);
    if (legs.get(leg, leg_extension).empty() || !diversion.empty())
        log_msg(log_group::sip, 5, str::sprintf("Using %s as redirect source address", cobjs.get(cobj, cobj_from)));

    str from, to, identity, request_uri, proxy;
    make_trunk_call(trunk, user, from_to_spec(cobjs.get(cobj, cobj_from)), from_to_spec(destination), from, to,
        identity, request_uri, proxy);
    bool const secure = legs.get(leg, leg_secure) == "true" && trunks.get(trunk, trunks_trusted) != "true";
    bool const marked = cobjs.get(cobj, cobj_priority) == cobj_priority_911;
    from = substitute_ani_name(domain, trunk, marked, from, false);
    to = substitute_ani_name(domain, trunk, false, to, true);
    identity = substitute_ani_name(domain, trunk, false, identity, false);

    sip_uri ruri(request_uri);
    str const ruri_global = get_global_number(domain, ruri.get_user());
    str const represented = get_trunk_representation(trunk, ruri_global);
    if (represented != ruri_global) {
        ruri.set_user(represented);
        request_uri = ruri.serialize();
    }

    start_call_fields f;
    f.call_id = call_id;
    f.uri = str("<") + request_uri + str(">");
    f.from = from;
    f.to = to;
    f.outbound_proxy = proxy;
    f.identity = identity;
    f.clip = clip;
    f.privacy_style = trunks.get(trunk, trunks_privacy);
    f.diversion = trunks.get(trunk, trunks_to) == "msum" ? str() : diversion;
    f.trunk = decimal(trunk);
    f.other_side = legs.get(leg, leg_call_id);
    f.secure = secure;
    f.username = trunks.get(trunk, trunks_reg_user);
    if (f.username.empty())
        f.username = trunks.get(trunk, trunks_reg_account);
    // The trunk's password goes to the SIP-server half in this message only;
    // the bus log masks every Password element.
    f.password = trunks.get(trunk, trunks_reg_pass);
    f.accept_redirect = trunks.get(trunk, trunks_accept_redirect) == "true";
    f.analyse_dtmf = !confirm_key.empty();
    f.codec = trunks.get(trunk, trunks_codecs);
    f.codec_lock = trunks.get(trunk, trunks_codec_lock) != "false";

    int const l = leg_create(false, str(), call_id, from, to, cobj, secure);
    leg_out = l;
    soap_start_call(f);

    legs.set(l, leg_trunk, decimal(trunk), false, false);
    legs.set(l, leg_charge_user, decimal(user), false, false);
    legs.set(l, leg_charge_remote_party, global, false, false);
    if (rated) {
        legs.set(l, leg_charge_price, price_text, false, false);
        legs.set(l, leg_charge_duration, period, false, false);
        legs.set(l, leg_charge_cost, upfront, false, false);
    }
    legs.set(l, leg_inbound, str("false"), false, false);
    legs.set(l, leg_connect_symbol, confirm_key, false, false);
    legs.set(l, leg_dp_prio, decimal(preference), false, false);
    legs.set(l, leg_number, number, false, false);
    legs.set(l, leg_call_type, str("trunk"), false, false);

    if (f.accept_redirect)
        log_msg(log_group::app, 5, str::sprintf("Charge user %s for redirecting calls", get_canonical_user_name(user)));
    if (line != 0)
        associate_coline(line, l);
    int const timeout = trunks.get(trunk, trunks_request_timeout).value();
    // At most a day: the milliseconds must stay a 32-bit number.
    if (timeout > 0 && timeout <= 86400)
        soap_dialog_timer_entry_output(
            cobjs.get(cobj, cobj_cid), decimal(timeout * 1000), str("request-timeout"), str());
    return external_placed;
}

int place_loopback_call(int& leg_out, int cobj, int leg, int user, str const& number, str const& confirm_key,
    str const& destination, str const& local, str const& global)
{
    str const call_id = get_new_call_id();
    bool const clip = withhold_caller_id(cobj, user, global);
    from_to_spec from(cobjs.get(cobj, cobj_from));
    sip_uri& from_uri = from.addr_spec();
    if (find_user(from_uri.get_user() + str("@") + from_uri.get_host(), false) != 0) {
        str const ani = get_ani_name(user);
        if (!ani.empty())
            from_uri.set_user(ani);
    }
    str const from_text = angle(from);
    bool const secure = legs.get(leg, leg_secure) == "true";

    start_call_fields f;
    f.call_id = call_id;
    f.uri = str("<") + from_to_spec(destination).addr_spec().serialize() + str(">");
    f.from = from_text;
    f.to = destination;
    f.outbound_proxy = str("sip:loopback");
    f.identity = get_canonical_name(user, str());
    f.clip = clip;
    f.privacy_style = str("rfc3325");
    f.diversion = cobjs.get(cobj, cobj_diversion);
    f.trunk = str("0");
    f.other_side = legs.get(leg, leg_call_id);
    f.secure = secure;
    // The leg comes back in as a new call and is checked as any caller is,
    // by the account its From names: it answers that check with the
    // account's credentials, which a stranger who echoes the loop's Call-ID
    // and tag does not have.
    int from_account = 0, from_domain = 0;
    if (get_user_domain(from_uri, from_account, from_domain) && is_extension(from_account)) {
        f.username = from_uri.get_user();
        f.password = get_extension_parm(from_account, extensions_sip_password);
    }
    f.analyse_dtmf = !confirm_key.empty();

    int const l = leg_create(false, str(), call_id, from_text, destination, cobj, secure);
    leg_out = l;
    soap_start_call(f);
    legs.set(l, leg_trunk, str("lo"), false, false);
    legs.set(l, leg_charge_user, decimal(user), false, false);
    legs.set(l, leg_charge_remote_party, local, false, false);
    legs.set(l, leg_connect_symbol, confirm_key, false, false);
    legs.set(l, leg_inbound, str("false"), false, false);
    legs.set(l, leg_number, number, false, false);
    legs.set(l, leg_call_type, cobjs.get(cobj, cobj_ivr_type), false, false);
    return external_placed;
}

int place_account_call(int cobj, int leg, int user, str const& destination)
{
    int const domain = cobjs.get(cobj, cobj_domain).value();
    int const account = find_user(domain, destination, false);
    if (account == 0)
        return external_no_route;
    if (is_extension(account)) {
        std::set<int> const regs = get_registrations(get_hot_seat_account(account), str());
        if (!regs.empty() && extension_call_have_more_calls(account, true, false)) {
            initiate_call_to_all_registered_extensions(regs, cobj, leg, cobjs.get(cobj, cobj_from),
                cobjs.get(cobj, cobj_to), user, account, legs.get(leg, leg_secure) == "true", str(), str(), false);
            return external_placed;
        }
        log_msg(log_group::app, 5,
            str::sprintf("Could not start call to extension %s because there is no registration or the "
                         "extension is busy",
                destination));
        return external_busy;
    }
    dial_a_number(user, cobj, convert_to_uri(destination, domain), str());
    return external_routed;
}

} // namespace

namespace {

// A URI's user part as the plan sees it: a number in the domain's own
// context (how an outside caller without a global number is shown) is that
// number, marked `context_number`.
str plan_user(int domain, str const& user, bool& context_number)
{
    str const context = get_context_number(domain, user);
    context_number = !context.empty();
    return context_number ? context : user;
}

// The numbers the exchange showed a phone for a trunk's caller, in the
// local form a call back of them is dialled in, each with the trunk the call
// came in on; by domain and the account whose phone rang, so that a call
// nobody was shown opens nothing, and one account's callers never push out
// another's. Kept in memory only: a note widens what a plan lets its user
// dial, so a restart that forgets it leaves the plan as it was written.
// Under ctrl_run_mutex.
constexpr std::size_t shown_callers_per_account = 64;
struct shown_callers {
    str account_name; // a row that another account takes later finds nothing
    std::deque<std::pair<str, int>> numbers; // oldest first
};
std::map<std::pair<int, int>, shown_callers> shown_trunk_callers;

bool callback_form(bool context_number, str const& local)
{
    return context_number || (local.length() > 1 && local[0] == '+');
}

int trunk_shown_to(int domain, int user, str const& local)
{
    auto const found = shown_trunk_callers.find({domain, user});
    if (found == shown_trunk_callers.end() || found->second.account_name != get_canonical_user_name(user))
        return 0;
    for (auto const& [number, trunk] : found->second.numbers)
        if (number == local)
            return trunk;
    return 0;
}

// The dialled text as the plan sees it (a URI with the local number) and
// the number in local and global form. A number in the domain's own
// context is marked `outside`. Such a number, and a global number that the
// domain has no local form for (so shown as it came), gets the trunk its
// caller came in on (`callback_trunk`) when the exchange showed it to a
// phone of `user` for that caller: only then may it pass the plan's
// patterns, as a number a user dials in that form may not.
sip_uri dialled_number(int domain, str const& number, str& local, str& global, int user = 0,
    bool* outside = nullptr, int* callback_trunk = nullptr)
{
    sip_uri uri(number);
    bool context_number = false;
    if (is_sip_scheme(uri.get_scheme())) {
        str const u = plan_user(domain, uri.get_user(), context_number);
        local = get_dialled_form(domain, u);
        global = get_global_number(domain, u);
        uri.set_user(local);
    } else {
        local = get_dialled_form(domain, number);
        global = get_global_number(domain, number);
        uri = convert_to_uri(local, domain);
    }
    if (outside)
        *outside = context_number;
    if (callback_trunk)
        *callback_trunk =
            user != 0 && callback_form(context_number, local) ? trunk_shown_to(domain, user, local) : 0;
    return uri;
}

} // namespace

void remember_trunk_caller(int domain, int account, str const& shown, int trunk)
{
    ctrl_run_mutex.must_own("remember_trunk_caller");
    if (domain == 0 || account == 0 || trunk == 0)
        return;
    bool context_number = false;
    str const u = plan_user(domain, from_to_spec(shown).addr_spec().get_user(), context_number);
    str const local = get_dialled_form(domain, u);
    if (!callback_form(context_number, local))
        return;
    shown_callers& notes = shown_trunk_callers[{domain, account}];
    str const name = get_canonical_user_name(account);
    if (notes.account_name != name) {
        notes.account_name = name;
        notes.numbers.clear();
    }
    std::erase_if(notes.numbers, [&](auto const& note) { return note.first == local; });
    notes.numbers.push_back({local, trunk});
    if (notes.numbers.size() > shown_callers_per_account) {
        log_msg(log_group::app, 7,
            str::sprintf("Dialplan: the caller %s shown to %s is called back by the plan's patterns only",
                notes.numbers.front().first, name));
        notes.numbers.pop_front();
    }
}

bool is_emergency_placement(int cobj, str const& number)
{
    if (cobjs.get(cobj, cobj_priority) == cobj_priority_911)
        return true;
    int const domain = cobjs.get(cobj, cobj_domain).value();
    str local, global;
    dialled_number(domain, number, local, global);
    return is_emergency_call(domain, global);
}

int try_external_number(
    int& leg_out, int cobj, int leg, int user, str const& number, str const& confirm_key, int start_preference)
{
    int const domain = cobjs.get(cobj, cobj_domain).value();
    str local, global;
    bool outside = false;
    int callback_trunk = 0;
    sip_uri uri = dialled_number(domain, number, local, global, user, &outside, &callback_trunk);
    int trunk = 0;
    str destination;
    int preference = start_preference;
    bool loopback = false;
    str co_line_name;
    bool const emergency = is_emergency_placement(cobj, number);
    find_extension_dialplan_entry(user, uri, cobjs.get(cobj, cobj_co_preference).value(), trunk, destination,
        preference, start_preference, loopback, co_line_name, leg, emergency, outside, callback_trunk);
    if (emergency && destination.empty())
        trunk = emergency_route(domain, local, destination, start_preference);
    if (trunk != 0 && !destination.empty() && trunks.has_row(trunk))
        return place_trunk_call(
            leg_out, cobj, leg, user, number, confirm_key, trunk, destination, preference, local, global, emergency);
    if (loopback)
        return place_loopback_call(leg_out, cobj, leg, user, number, confirm_key, destination, local, global);
    if (!destination.empty())
        return place_account_call(cobj, leg, user, destination);
    if (emergency)
        log_msg(log_group::general, 0,
            str::sprintf("Emergency call to %s from %s refused: no trunk serves the domain", number,
                get_canonical_user_name(user)));
    return external_no_route;
}
