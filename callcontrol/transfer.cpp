#include "callcontrol/transfer.h"

#include "accounts/registration.h"
#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "bus/soap_vocab.h"
#include "callcontrol/calls.h"
#include "callcontrol/connect.h"
#include "callcontrol/dialling.h"
#include "callcontrol/newcall.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"

namespace {

str const transfer_c_busy_here("Busy Here");

// The account a blind transfer is dialled as: the transferring extension,
// or for a trunk that accepts redirects the account charged for the
// transferred party. 0 when the transfer cannot be dialled.
int transfer_account(int leg, int other)
{
    int const extension = legs.get(leg, leg_extension).value();
    if (extension != 0)
        return extension;
    int const trunk = legs.get(leg, leg_trunk).value();
    if (trunk == 0)
        return 0;
    int const account = legs.get(other, leg_charge_user).value();
    if (trunks.get(trunk, trunks_accept_redirect) != "true" || account == 0 || !users.has_row(account)) {
        log_msg(log_group::app, 5,
            str::sprintf("REFER without a valid extension is not accepted on trunk %d %d", trunk, account));
        return 0;
    }
    return account;
}

void blind_transfer(int cobj, int leg, sip_uri const& uri)
{
    int const other = call_other_side(cobj, leg);
    if (other == 0) {
        log_msg(log_group::app, 4, str("REFER without existing call"));
        return;
    }
    int const extension = legs.get(leg, leg_extension).value();
    str const park = domains.get(cobjs.get(cobj, cobj_domain).value(), domains_code_park);
    str const user = uri.get_user();
    if (!park.empty() && user.length() >= park.length() && user.leftstr(park.length()) == park
        && park_call(extension, leg, user.substr(park.length())) != 0)
        return;
    // Decided before anything is hung up: a transfer that cannot be dialled
    // leaves both parties connected rather than one connected to nothing.
    int const account = user.empty() ? 0 : transfer_account(leg, other);
    if (account == 0) {
        log_msg(log_group::app, 5, str::sprintf("REFER to %s refused: it cannot be dialled", uri.serialize()));
        return;
    }
    begin_cdr_segment(cobj, str());
    leg_hangup(cobj, leg, 486, transfer_c_busy_here);
    cobjs.set(cobj, cobj_primary_leg, cobj_decimal(other), false, false);
    log_msg(log_group::app, 5, str::sprintf("Redirecting call to %s", user));
    dial_a_number(account, cobj, uri, str());
}

// The Replaces rule of new calls holds here too: the dialog is named by its
// Call-ID and both tags, and the transferring party takes part in the
// replaced call or may pick it up. A trunk leg may name calls of its own
// trunk when that trunk accepts redirects.
int replaced_leg(int cobj, int leg, str const& replaces)
{
    replaces_value const rv = parse_replaces(replaces);
    int const domain = cobjs.get(cobj, cobj_domain).value();
    int const r = search_callid(domain, rv.call_id, rv.from_tag, rv.to_tag);
    if (r == 0) {
        log_msg(log_group::sip, 5, str::sprintf("Replaces: Call-ID %s not found", rv.call_id));
        return 0;
    }
    if (!replaces_tags_match(r, rv.to_tag, rv.from_tag)) {
        log_msg(log_group::app, 5, str::sprintf("Replaces: no dialog %s with those tags", rv.call_id));
        return 0;
    }
    int const c2 = legs.get(r, leg_reference).value();
    int const extension = legs.get(leg, leg_extension).value();
    if (extension != 0 && may_replace(extension, c2))
        return r;
    int const trunk = legs.get(leg, leg_trunk).value();
    if (extension == 0 && trunk != 0 && trunks.get(trunk, trunks_accept_redirect) == "true")
        for (int l : legs.search_list(leg_reference, cobj_decimal(c2), 2147483647, 0, false))
            if (legs.get(l, leg_trunk).value() == trunk)
                return r;
    log_msg(log_group::app, 5, str::sprintf("Replaces: the transferring party takes no part in call %s", rv.call_id));
    return 0;
}

void attended_transfer(int cobj, int leg, str const& replaces)
{
    int const r = replaced_leg(cobj, leg, replaces);
    if (r == 0) {
        cobj_hangup(cobj, 486, transfer_c_busy_here);
        return;
    }
    int const c2 = legs.get(r, leg_reference).value();
    int const t = call_other_side(cobj, leg);
    int const x = call_other_side(c2, r);
    str const from = cobjs.get(cobj, cobj_from);
    str const to = cobjs.get(c2, cobj_to);
    str const t_id = legs.get(t, leg_call_id);
    soap_move_ivr_state(legs.get(r, leg_call_id), t_id);
    leg_hangup(c2, r, 486, transfer_c_busy_here);
    if (t != 0) {
        legs.set(t, leg_reference, cobj_decimal(c2), false, false);
        if (call_primary_side(c2) == r)
            cobjs.set(c2, cobj_primary_leg, cobj_decimal(t), false, false);
    }
    cobj_hangup(cobj, 486, transfer_c_busy_here);
    if (x == 0)
        return;
    str const x_id = legs.get(x, leg_call_id);
    str const state = legs.get(x, leg_state);
    if (t != 0 && (state == c_onhold || state == c_connected)) {
        soap_set_mohfile(x_id, str(), 0, -512);
        set_leg_state(x, c_connected);
        soap_connect_calls(x_id, t_id);
    }
    soap_set_callerid(x_id, from, to, true);
    soap_send_reinvite_to(x_id);
    if (t != 0)
        set_leg_state(t, c_connected);
}

// DialogRefer as the bus delivers it.
void call_dialog_refer(str const& body)
{
    using namespace soap;
    dialog_refer_input r;
    struct target {
        str const* name;
        str* out;
    } const fields[] = {
        {&c_header_call_id, &r.call_id},
        {&c_header_refer_to, &r.refer_to},
        {&c_header_referred_by, &r.referred_by},
        {&c_header_user_agent, &r.user_agent},
    };
    struct context {
        target const* list;
        int count;
    } c {fields, 4};
    bus_read_fields(
        body,
        [](void* p, str const& name, str const& value) {
            auto const& t = *static_cast<context*>(p);
            for (int i = 0; i < t.count; i++)
                if (name == *t.list[i].name)
                    *t.list[i].out = xml_tree::xml2txt(value);
        },
        &c);
    dialog_refer(r);
}

} // namespace

void dialog_refer(dialog_refer_input const& input)
{
    int const leg = input.call_id.empty() ? 0 : legs.search(leg_call_id, input.call_id);
    if (leg == 0) {
        log_msg(log_group::sip, 1, str::sprintf("Refer: Call %s not found", input.call_id));
        return;
    }
    int const cobj = legs.get(leg, leg_reference).value();
    str const& text = input.refer_to;
    sip_uri uri = text.length() > 0 && text[text.length() - 1] == '>' ? from_to_spec(text).addr_spec() : sip_uri(text);
    str const replaces = uri.get_header(str("Replaces"));
    uri.clear_headers();
    if (uri.get_host().empty())
        uri.set_host(get_canonical_domain_name(cobjs.get(cobj, cobj_domain).value()));
    if (replaces.empty())
        blind_transfer(cobj, leg, uri);
    else
        attended_transfer(cobj, leg, replaces);
}

void replace_call(int leg_a, int leg_b, bool answer)
{
    int const old_cobj = legs.get(leg_a, leg_reference).value();
    int const new_cobj = legs.get(leg_b, leg_reference).value();
    if (old_cobj == new_cobj)
        return;
    // The new-call handling chose leg_a as the other leg of the replaced
    // dialog: it joins the new call, so the old call's hang-up passes it by.
    legs.set(leg_a, leg_reference, cobj_decimal(new_cobj), false, false);
    cobj_hangup(old_cobj, 486, transfer_c_busy_here);
    str const a = legs.get(leg_a, leg_call_id);
    str const b = legs.get(leg_b, leg_call_id);
    soap_set_mohfile(a, str(), 0, -512);
    soap_set_mohfile(b, str(), 0, -512);
    set_cobj_state(new_cobj, c_connected);
    calls_connect(a, b, answer, false);
    // A party that was held is held no more: it talks to the new leg.
    set_leg_state(leg_a, c_connected);
}

void start_call_transfer() { bus_install(soap::c_dialog_refer, &call_dialog_refer); }
