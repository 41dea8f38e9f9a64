#include "callcontrol/newcall.h"

#include "accounts/domain.h"
#include "accounts/trunks.h"
#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/dialog.h"
#include "callcontrol/pending.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "sip/enum.h"
#include "sip/from_to_spec.h"

namespace {

str or_not_set(str const& v) { return v.empty() ? str("not set") : v; }

// From or To of a loopback or trunk call: "user=phone" (unless the URI has
// a user parameter, and for a trunk only with the tel flag), the plus rule,
// the user part in global form when that differs. The global form is given
// back through `global`.
str format_header(str const& text, str const& cc, str const& ac, bool tel, bool plus, str& global)
{
    from_to_spec spec(text);
    sip_uri& uri = spec.addr_spec();
    if (tel && !uri.has_parameter(c_user))
        uri.set_parameter(c_user, c_phone);
    str const u = uri.get_user();
    str const n = plus && !(u.length() > 0 && u[0] == '+') ? str("+") + u : u;
    global = get_global_number(cc, ac, n);
    if (global != u)
        uri.set_user(global);
    return spec.angle_content();
}

// A trunk caller's short number (a short caller ID as "<tel:41>" or
// "<sip:555@gw>"; one that names an account of the trunk's domain any
// outside caller can set) is an outside number all the same: in global form
// after the trunk's country and area code, as the trunk's longer numbers
// are; where the domain has no country code, a local number in the domain's
// context (RFC 3966). No phone shows it as an account, and a call back of
// what a phone was shown goes out through the trunk, whatever the dial
// plan's patterns (`remember_trunk_caller`, noted when a phone rings).
str outside_number(str const& text, int domain, str const& cc, str const& ac, str& global)
{
    from_to_spec spec(text);
    sip_uri& uri = spec.addr_spec();
    str const u = uri.get_user();
    for (int i = 0; i < u.length(); i++)
        if (u[i] < '0' || u[i] > '9')
            return text;
    if (u.empty())
        return text;
    str number = get_global_short_number(cc, ac, u);
    if (number.empty())
        number = u + str(";phone-context=") + get_canonical_domain_name(domain);
    uri.set_user(number);
    global = number;
    return spec.angle_content();
}

str format_uri(str const& text, str const& cc, str const& ac)
{
    sip_uri uri(text);
    if (!uri.has_parameter(c_user))
        uri.set_parameter(c_user, c_phone);
    str const u = uri.get_user();
    str const g = get_global_number(cc, ac, u);
    if (g != u)
        uri.set_user(g);
    return uri.serialize();
}

// The account whose EPID is the number, within the trunk's domain unless
// the trunk is global.
int find_epid(str const& number, int trunk_domain, bool global)
{
    if (number.empty())
        return 0;
    for (int u : users.search_list(users_epid, number, 2147483647, 0, false))
        if (global || get_domain(u) == trunk_domain)
            return u;
    return 0;
}

} // namespace

replaces_value parse_replaces(str const& value)
{
    replaces_value r;
    int const semi = value.find(str(";"));
    r.call_id = (semi < 0 ? value : value.leftstr(semi)).strip(str(" \t"));
    for (int k = 1;; k++) {
        str const param = value.get_field(k, ';').strip(str(" \t"));
        if (param.empty()) {
            if (value.get_rest(k, ';').empty())
                break;
            continue;
        }
        int const eq = param.find(str("="));
        if (eq < 0)
            continue;
        str const name = param.leftstr(eq).strip(str(" \t")).tolower();
        str const v = param.substr(eq + 1).strip(str(" \t"));
        if (name == "to-tag")
            r.to_tag = v;
        else if (name == "from-tag")
            r.from_tag = v;
    }
    return r;
}

// Both tags of the Replaces value against the leg's dialog: the to-tag is
// the exchange's own tag, the from-tag the peer's.
bool replaces_tags_match(int leg, str const& to_tag, str const& from_tag)
{
    if (to_tag.empty() || from_tag.empty())
        return false;
    str const from = from_to_spec(legs.get(leg, leg_from)).tag();
    str const to = from_to_spec(legs.get(leg, leg_to)).tag();
    bool const inbound = legs.get(leg, leg_inbound) == "true";
    str const own = inbound ? to : from;
    str const peer = inbound ? from : to;
    return !own.empty() && !peer.empty() && own == to_tag && peer == from_tag;
}

// The requester is a party of the call, or may pick up one of its
// extensions (its `pickups` list names it, or is "*").
bool may_replace(int caller, int cobj)
{
    str const pickups = get_extension_parm(caller, extensions_pickup);
    for (int l : legs.search_list(leg_reference, cobj_decimal(cobj), 2147483647, 0, false)) {
        int const ext = legs.get(l, leg_extension).value();
        if (ext == 0)
            continue;
        if (ext == caller)
            return true;
        str const name = get_canonical_user_name(ext);
        for (int k = 0;; k++) {
            str const item = pickups.get_field(k, str(" "));
            if (item.empty())
                break;
            if (item == "*" || item == name)
                return true;
        }
    }
    return false;
}

namespace {

void handle_replaces(get_dialog_state_input const& input, int caller, int cobj, int domain, int leg)
{
    replaces_value const rv = parse_replaces(input.replaces);
    str const& call_id = rv.call_id;
    str const& to_tag = rv.to_tag;
    str const& from_tag = rv.from_tag;
    int const r = search_callid(domain, call_id, from_tag, to_tag);
    if (r == 0 || !replaces_tags_match(r, to_tag, from_tag)) {
        log_msg(log_group::app, 5, str::sprintf("Replaces: no dialog %s with those tags", call_id));
        cobj_hangup(cobj, 481, str("Call/Transaction Does Not Exist"));
        return;
    }
    int const other = legs.get(r, leg_reference).value();
    if (!may_replace(caller, other)) {
        log_msg(log_group::app, 5,
            str::sprintf("Replaces: %s is no party of call %s", get_canonical_user_name(caller), call_id));
        cobj_hangup(cobj, 403, str("Forbidden"));
        return;
    }
    if (cobjs.get(other, cobj_ivr_type) == "acd") {
        int const p = directed_pickup(
            caller, leg, get_canonical_user_name(cobjs.get(other, cobj_ivr_user).value()), true);
        if (p != 0) {
            dialog_hangup_all_others(other, p);
            starcode_connect(other, leg, p);
        } else {
            cobj_hangup(cobj, 404, str("Not Available"));
        }
        return;
    }
    str const state = legs.get(r, leg_state);
    // The party that stays is the other leg of the replaced call: the one
    // that holds, is held or was ringing for the replaced dialog.
    int replace = 0;
    if (state == c_onhold || state == c_alerting || state == c_holding)
        replace = call_other_side(other, r);
    if (replace == 0) {
        cobj_hangup(cobj, 404, str("Not Available"));
        return;
    }
    replace_call(replace, leg, true);
    dialog_response_ok(input.call_id);
}

} // namespace

void get_dialog_state(get_dialog_state_input const& input)
{
    // 1. The caller. P-Preferred-Identity names the caller only when it is
    // the account the From names (the one the policy authenticated) or the
    // call comes from a trusted trunk asserting an identity of its own
    // domain; otherwise any caller could act as any extension.
    int trunk = input.trunk.value();
    bool const loopback = input.trunk == "lo";
    int caller = 0;
    int caller_domain = 0;
    get_user_domain(input.from, caller, caller_domain);
    if (!input.identity.empty()) {
        int ia = 0;
        int id = 0;
        get_user_domain(input.identity, ia, id);
        bool const trusted = trunk != 0 && trunks.get(trunk, trunks_accept_redirect) == "true"
            && (ia == 0 || trunk_serves_domain(trunk, id));
        if (trusted || (ia != 0 && ia == caller)) {
            caller = ia;
            caller_domain = id;
        }
    }
    // A tel: address (a provider's caller ID, "<tel:+4930555>") is kept
    // whole as the sip: URI it stands for: the URI rules below know no
    // other form, and would take its number for a host.
    str const tel_host = trunk != 0 ? get_canonical_domain_name(trunks.get(trunk, trunks_domain).value())
                                    : sip_uri(input.uri).get_host();
    str from_text = tel_as_sip(input.from, tel_host);
    str to_text = tel_as_sip(input.to, tel_host);
    str uri_text = input.uri;
    str diversion;
    str remote;

    // 2, 3, 4.
    if (caller != 0 && users.get(caller, users_type_name) != "extensions") {
        log_msg(
            log_group::app, 4, str::sprintf("Call from account %s: Not an extension", get_canonical_user_name(caller)));
        caller = 0;
    }
    if (loopback)
        caller = 0;
    else
        trunk_or_user(trunk, caller, input.trunk_line);
    if (caller != 0)
        log_msg(log_group::app, 8, str::sprintf("Call from an user %s", get_canonical_user_name(caller)));
    if (trunk != 0)
        log_msg(log_group::app, 8, str::sprintf("Call from a trunk %d", trunk));

    // 5. Hot desking.
    if (caller != 0) {
        int const hs = find_hot_seat_origin(caller_domain, get_canonical_user_name(caller));
        if (hs != 0) {
            from_to_spec const to(to_text);
            str const user = to.addr_spec().get_user();
            int const d = find_domain(to.addr_spec().get_host());
            bool const emergency = d == caller_domain && check_e911(caller_domain, user);
            if (!emergency && user != domains.get(d, domains_code_cfr)) {
                log_msg(log_group::app, 8,
                    str::sprintf("Calling from Hot Desking extension %s", get_canonical_user_name(caller)));
                caller = hs;
            }
        }
    }

    // 6. Caller identity and number formats.
    int trunk_domain = 0;
    if (caller != 0) {
        from_text = get_canonical_name(caller, from_text);
    } else if (loopback) {
        remote = from_to_spec(from_text).addr_spec().get_user();
        log_msg(log_group::app, 8, str("Call from a loopback trunk"));
        int const d = find_domain(sip_uri(input.uri).get_host());
        if (d != 0) {
            str const cc = domains.get(d, domains_country_code);
            str const ac = domains.get(d, domains_area_code);
            str ignored;
            from_text = format_header(from_text, cc, ac, true, false, remote);
            to_text = format_header(to_text, cc, ac, true, false, ignored);
            uri_text = format_uri(uri_text, cc, ac);
            log_msg(log_group::general, 9, str::sprintf("Incoming: formatted From is = %s", from_text));
            log_msg(log_group::general, 9, str::sprintf("Incoming: formatted To is = %s", to_text));
            log_msg(log_group::general, 9, str::sprintf("Incoming: formatted URI is = %s", uri_text));
        }
    } else if (trunk == 0) {
        log_msg(
            log_group::general, 5, str("Received incoming call without trunk information and user has not been found"));
        soap_dialog_refuse(input.call_id, 404, str("Not Found"));
        return;
    } else {
        str const name = trunks.get(trunk, trunks_name);
        bool const tel = trunks.get(trunk, trunks_tel) != "false";
        str const glob = trunks.get(trunk, trunks_glob);
        trunk_domain = trunks.get(trunk, trunks_domain).value();
        str cc = domains.get(trunk_domain, domains_country_code);
        str ac = domains.get(trunk_domain, domains_area_code);
        if (glob == "nanpa" || glob == "nanpa2") {
            cc = str("1");
            ac = str();
        }
        bool const plus = glob == "noplus";
        log_msg(log_group::general, 8,
            str::sprintf("Trunk %s@%s has country code %s, area code %s", name, get_canonical_domain_name(trunk_domain),
                or_not_set(cc), or_not_set(ac)));
        str ignored;
        from_text = outside_number(format_header(from_text, cc, ac, tel, plus, remote), trunk_domain, cc, ac, remote);
        log_msg(log_group::general, 9, str::sprintf("Incoming: formatted From is = %s", from_text));
        to_text = format_header(to_text, cc, ac, tel, plus, ignored);
        log_msg(log_group::general, 9, str::sprintf("Incoming: formatted To is = %s", to_text));
        sip_uri uri(format_uri(uri_text, cc, ac));
        uri.set_host(get_canonical_domain_name(trunk_domain));
        uri_text = uri.serialize();
        log_msg(log_group::general, 9, str::sprintf("Incoming: formatted URI is = %s", uri_text));
        provide_credentials(input.call_id, input.trunk);
        str const from_user = trunks.get(trunk, trunks_from_user);
        if (!from_user.empty()) {
            log_msg(log_group::trunk, 8, str::sprintf("Trunk: Changing the user to %s", from_user));
            caller = find_user(trunk_domain, from_user, false);
            diversion = str("unconditional");
        }
    }

    // 7. The target, from To.
    int target = 0;
    int target_domain = 0;
    get_user_domain(to_text, target, target_domain);
    from_to_spec const to_spec(to_text);
    str const to_user = to_spec.addr_spec().get_user();
    if (target == 0 && caller == 0 && to_user.length() > 0 && to_user[0] == '+'
        && to_spec.addr_spec().get_parameter(c_user) == c_phone) {
        target = find_system_user(to_user);
        target_domain = target ? get_domain(target) : 0;
    }
    log_msg(log_group::trunk, 8, str::sprintf("To is %s, user %d, domain %d", to_text, target, target_domain));
    if (target != 0 && caller_domain != 0 && check_e911(caller_domain, to_user)) {
        log_msg(log_group::app, 3, str::sprintf("Calling user %s conflicts with emergency number", to_user));
        target = 0;
    }

    // 8. The request URI and the names.
    sip_uri request(uri_text);
    str const coline_name = request.get_parameter(str("coline"));
    str cmc;
    // The account to_text is named for; the trunk's rules below may change
    // the target but not the To.
    int to_named_for = 0;
    if (target != 0) {
        to_text = get_canonical_name(target, to_text);
        to_named_for = target;
        from_text = get_canonical_name(from_text, target_domain, target, cmc);
        str const g = get_global_number(target_domain, request.get_user());
        if (g != request.get_user())
            request.set_user(g);
        log_msg(log_group::app, 8, str::sprintf("To user %s", get_canonical_user_name(target)));
    } else if (caller != 0) {
        to_text = get_canonical_name(to_text, caller_domain, caller, cmc);
        str const g = get_global_number(caller_domain, request.get_user());
        if (g != request.get_user())
            request.set_user(g);
        log_msg(log_group::app, 8, str::sprintf("From user %s", get_canonical_user_name(caller)));
    }

    // 9. The trunk's destination rules.
    if (caller == 0 && trunk != 0) {
        str const rules = trunks.get(trunk, trunks_dial_extension);
        bool const global = trunks.get(trunk, trunks_reg_global) == "true";
        bool const epid = trunks.get(trunk, trunks_use_epid) == "true";
        bool secure = false;
        str account_name, fallback, number;
        for (int k = 0; account_name.empty(); k++) {
            str const entry = rules.get_field(k, str(" "));
            if (entry.empty())
                break;
            char const sep = static_cast<char>(entry[0]);
            str const re = entry.get_field(0, sep);
            str const replacement = entry.get_field(1, sep);
            bool const pattern = !good_user_name(entry) && entry.length() > 3 && !re.empty() && !replacement.empty();
            if (!pattern) {
                account_name = entry;
                break;
            }
            str const flags = entry.get_field(2, sep);
            if (flags.contains_char('s'))
                secure = true;
            str const read = flags.contains_char('t') ? from_to_spec(input.to).addr_spec().get_user() : request.get_user();
            number = get_global_number(trunk_domain, read);
            str const result = eval_naptr_enum(number, entry);
            if (!result.empty()) {
                account_name = result;
                fallback = entry.get_field(3, sep);
            }
        }
        int found = 0;
        str const canonical_domain = get_canonical_domain_name(trunk_domain);
        if (!account_name.empty()) {
            if (epid) {
                log_msg(log_group::sip, 7, str::sprintf("Looking for EPID %s", number));
                found = find_epid(number, trunk_domain, global);
            }
            if (found == 0)
                found = find_user(trunk_domain, account_name, global);
            if (found == 0 && !fallback.empty()) {
                log_msg(log_group::sip, 7,
                    str::sprintf("User not found for account %s in domain %s", account_name, canonical_domain));
                found = find_user(trunk_domain, fallback, global);
            }
        } else {
            str const received = request.get_user();
            str const g = get_global_number(trunk_domain, received);
            request.set_user(g);
            if (epid) {
                log_msg(log_group::sip, 7, str::sprintf("Looking for EPID %s", received));
                found = find_epid(received, trunk_domain, global);
            }
            if (found == 0)
                found = find_user(trunk_domain, g, global);
        }
        if (found == 0) {
            log_msg(log_group::sip, 5,
                str::sprintf("%s trunk %s@%s could not identify user for %s", global ? "Global" : "Domain",
                    trunks.get(trunk, trunks_name), canonical_domain, request.get_user()));
            if (trunks.get(trunk, trunks_dialplan) != "true")
                request.clear();
        } else {
            target = found;
            request = sip_uri(get_canonical_uri(target, 0));
            if (secure)
                request.set_scheme(c_sips);
            target_domain = get_domain(target);
            log_msg(log_group::sip, 5,
                str::sprintf("%s trunk %s@%s sends call to %s in domain %s", global ? "Global" : "Domain",
                    trunks.get(trunk, trunks_name), canonical_domain, get_canonical_user_name(target),
                    get_canonical_domain_name(target_domain)));
        }
    }

    // 10. Admission and creation.
    if (request.empty()) {
        soap_dialog_refuse(input.call_id, 404, str("Not Found"));
        return;
    }
    bool const secure = request.get_scheme() == c_sips;
    int line = 0;
    if (trunk != 0 && !search_free_trunkline(trunk, str("o"), line, 0, coline_name)) {
        soap_dialog_refuse(input.call_id, 500, str("Line Unavailable"));
        return;
    }
    int domain = 0;
    if (caller != 0) {
        domain = get_domain(caller);
        log_msg(log_group::sip, 8,
            str::sprintf("Set the To domain based on From user %s", get_canonical_user_name(caller)));
    } else if (loopback) {
        domain = find_domain(request.get_host());
        log_msg(
            log_group::sip, 8, str::sprintf("Loopback: Set the To domain to %s", get_canonical_domain_name(domain)));
    } else if (target != 0) {
        domain = target_domain;
        log_msg(
            log_group::sip, 8, str::sprintf("Set the To domain based on To user %s", get_canonical_user_name(target)));
    } else {
        domain = trunks.get(trunk, trunks_domain).value();
        log_msg(log_group::sip, 8, str::sprintf("Set the To domain based on trunk %s", trunks.get(trunk, trunks_name)));
    }
    if (domain == 0) {
        log_msg(
            log_group::sip, 2, str::sprintf("Call Reject: Could not identify domain for the call %s", input.call_id));
        soap_dialog_refuse(input.call_id, 404, str("Not Found"));
        return;
    }
    if (!check_additional_call(domain, 1)) {
        log_msg(log_group::general, 2,
            str::sprintf("Call Reject: Too many calls (domain %s)", get_canonical_domain_name(domain)));
        soap_dialog_refuse(input.call_id, 503, str("Service Unavailable"));
        return;
    }
    if (caller != 0 && !extension_call_have_more_calls(caller, false, false)) {
        log_msg(log_group::app, 5,
            str::sprintf("Call Reject: Too many calls for extension %s", get_canonical_user_name(caller)));
        soap_dialog_refuse(input.call_id, 503, str("Service Unavailable"));
        return;
    }
    int const cobj = cobjs.add_row(false);
    cobjs.set(cobj, cobj_from, from_text, false, false);
    cobjs.set(cobj, cobj_to, to_text, false, false);
    cobjs.set(cobj, cobj_cid, input.sip_id, false, false);
    cobjs.set(cobj, cobj_domain, cobj_decimal(domain), false, false);
    // The leg keeps the tags of its dialog, which a Replaces names it by.
    from_to_spec leg_from_spec(from_text), leg_to_spec(to_text);
    leg_from_spec.set_tag(from_to_spec(input.from).tag());
    leg_to_spec.set_tag(from_to_spec(input.to).tag());
    int const leg = leg_create(true, input.call_id, input.sip_id, leg_from_spec.content(), leg_to_spec.content(),
        cobj, secure);
    cobjs.set(cobj, cobj_primary_leg, cobj_decimal(leg), false, false);
    if (!remote.empty())
        legs.set(leg, leg_charge_remote_party, remote, false, false);
    set_cobj_state(cobj, c_idle);
    if (caller != 0) {
        legs.set(leg, leg_extension, cobj_decimal(caller), false, false);
        legs.set(leg, leg_charge_user, cobj_decimal(caller), false, false);
        legs.set(leg, leg_call_type, cobjs.get(cobj, cobj_ivr_type), false, false);
        cobjs.set(cobj, cobj_lang, get_extension_audio(caller, caller_domain), false, false);
        soap_set_codec_preference(input.call_id, get_extension_parm(caller, extensions_codecs),
            ctrl_read_registry(ctrl_settings::codec_lock) == "true");
    } else if (trunk != 0) {
        legs.set(leg, leg_trunk, cobj_decimal(trunk), false, false);
        legs.set(leg, leg_call_type, str("trunk"), false, false);
        soap_set_codec_preference(input.call_id, trunks.get(trunk, trunks_codecs),
            trunks.get(trunk, trunks_codec_lock) != "false");
    }
    if (!input.id.empty())
        legs.set(leg, leg_registration, input.id, false, false);
    if (input.privacy)
        cobjs.set(cobj, cobj_clip, str("true"), false, false);
    if (!cmc.empty())
        cobjs.set(cobj, cobj_cmc, cmc, false, false);
    legs.set(leg, leg_source, input.transport, false, false);
    if (!diversion.empty())
        mailbox_set_diversion(cobj, caller, diversion);
    if (line != 0) {
        associate_coline(line, leg);
    } else if (caller != 0) {
        for (int l : colines.search_list(coline_seized_user, cobj_decimal(caller), 2147483647, 0, false))
            if (colines.get(l, coline_leg).empty())
                cobjs.set(cobj, cobj_co_preference, cobj_decimal(l), false, false);
    }

    // 11, 12.
    if (!input.replaces.empty() && caller != 0)
        handle_replaces(input, caller, cobj, domain, leg);
    else
        dial_a_number(caller, cobj, request, to_text, named_to {to_named_for, &to_text});
}
