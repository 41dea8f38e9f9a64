// The calling-card application server: the login of a typed account and the
// credit for a destination, as SOAP over HTTP, and what its answers do to
// the call they were asked for.
#include "accounts/domain.h"
#include "accounts/registration.h"
#include "bus/envelope.h"
#include "callcontrol/calls.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/locks.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "queues/extcall.h"

namespace {

str const c_callingcard_login("CallingCardLogin");
str const c_callingcard_credit("CallingCardCredit");

// The call object's row id and its caller's Call-ID: a row taken by a new
// call after this one ended does not match.
str request_tag(int cobj, str const& call_id) { return cobj_decimal(cobj) + str(" ") + call_id; }

} // namespace

bool extcall::post_request(str const& url, card_request const& request)
{
    if (extcall_web.post && extcall_web.post(request_tag(cobj, call_id), url, request, &extcall_web_callback))
        return true;
    log_msg(log_group::app, 3, str::sprintf("CallingCard: cannot send the request to %s", url));
    return false;
}

void extcall::authenticate_user(str const& url, str const& typed)
{
    card_request request;
    request.call_id = call_id;
    request.unique_id = cobj_decimal(cobj);
    request.account = typed + str("@") + get_canonical_domain_name(domain);
    request.from = cobjs.get(cobj, cobj_from);
    request.to = cobjs.get(cobj, cobj_to);
    log_msg(log_group::soap, 5, str::sprintf("SOAP: Authenticate user %s", request.account));
    payer = typed;
    // No answer will come: the caller is not left waiting for one.
    if (!post_request(url, request)) {
        on_authentication(false, str(), str(), str());
        return;
    }
    goto_state(state_wait_server);
}

void extcall::request_credit(str const& url, str const& typed, str const& wanted)
{
    card_request request;
    request.credit = true;
    request.call_id = call_id;
    request.unique_id = cobj_decimal(cobj);
    request.account = typed + str("@") + get_canonical_domain_name(domain);
    request.from = cobjs.get(cobj, cobj_from);
    request.to = cobjs.get(cobj, cobj_to);
    request.destination = wanted;
    int const named = typed.empty() ? 0 : find_user(domain, typed, false);
    if (named != 0) {
        request.parameter1 = users.get(named, users_param1);
        request.parameter2 = users.get(named, users_param2);
        request.parameter3 = users.get(named, users_param3);
    }
    log_msg(log_group::soap, 5, str::sprintf("SOAP: Request credit for %s", request.account));
    if (!post_request(url, request)) {
        on_authentication(false, str(), str(), str());
        return;
    }
    goto_state(state_wait_server);
}

void extcall::on_authentication(bool found, str const& credit, str const& pin, str const& from)
{
    if (!from.empty())
        cobjs.set(cobj, cobj_from, from, false, false);
    if (!found) {
        goto_state(state_id_not_exist);
        return;
    }
    if (credit.value() < 1) {
        expect_pin(pin);
        goto_state(state_empty);
        return;
    }
    digits = str();
    if (pin.empty()) {
        code = str();
        goto_state(state_enter_number);
        return;
    }
    expect_pin(pin);
    goto_state(state_enter_pin);
}

void extcall::on_credit(str const& destinations, int seconds, str const& from)
{
    if (!from.empty())
        cobjs.set(cobj, cobj_from, from, false, false);
    if (seconds < 1) {
        goto_state(state_permission);
        return;
    }
    str const list = destinations.strip(' ');
    if (!list.empty()) {
        destination = list.get_field(0, ' ');
        alternatives = list.substr(destination.length()).strip(' ');
    }
    set_cobj_state(cobj, c_alerting);
    code = str();
    goto_number(destination, cobj_decimal(seconds));
}

void extcall_web_callback(str const& tag, str const&, str const&, int code, str const& body, str const&)
{
    ctrl_run_mutex.must_own("web_callback");
    // The call-record post shares this handler: no call is named.
    if (tag.empty())
        return;
    int const cobj = tag.get_field(0, ' ').value();
    str const asked_for = tag.get_field(1, ' ');
    int const primary = cobj != 0 && cobjs.has_row(cobj) ? call_primary_side(cobj) : 0;
    bool const same_call = primary != 0 && legs.has_row(primary) && legs.get(primary, leg_call_id) == asked_for &&
        cobjs.get(cobj, cobj_ivr_type) == c_type_extcall;
    if (code < 200 || code > 299) {
        if (same_call)
            extcall(cobj, 0).on_authentication(false, str(), str(), str());
        log_msg(log_group::app, 3, str::sprintf("CallingCard: Received http code %d", code));
        return;
    }
    // The answer may carry the card's PIN: only its size goes to the log.
    log_msg(log_group::soap, 9, str::sprintf("SOAP: Response (%d bytes)", body.length()));
    xml_tree const root(body, true);
    if (!get_tag(root.get_name()).icmp("Envelope"))
        return;
    str outcome, call_id, pin, from, found, credit, duration, destination;
    str rest = root.get_body();
    while (true) {
        str const segment = xml_tree::get_first_segment(rest);
        if (segment.empty())
            break;
        xml_tree const child(segment.strip(str(" \t\r\n")), false);
        if (!get_tag(child.get_name()).icmp("Body"))
            continue;
        str inner = child.get_body();
        while (true) {
            str const piece = xml_tree::get_first_segment(inner);
            if (piece.empty())
                break;
            xml_tree const answer(piece.strip(str(" \t\r\n")), false);
            outcome = get_tag(answer.get_name());
            if (outcome != c_callingcard_login && outcome != c_callingcard_credit)
                continue;
            str fields = answer.get_body();
            while (true) {
                str const f = xml_tree::get_first_segment(fields);
                if (f.empty())
                    break;
                xml_tree const field(f.strip(str(" \t\r\n")), false);
                str const name = get_tag(field.get_name());
                str const value = field.get_content();
                if (name.icmp("CallID") || name.icmp("Call-ID"))
                    call_id = value;
                else if (name.icmp("PIN"))
                    pin = value;
                else if (name.icmp("From"))
                    from = value;
                else if (name.icmp("Found"))
                    found = value;
                else if (name.icmp("Credit"))
                    credit = value;
                else if (name.icmp("Duration"))
                    duration = value;
                else if (name.icmp("Destination"))
                    destination = value;
            }
        }
    }
    if (outcome != c_callingcard_login && outcome != c_callingcard_credit)
        return;
    // An answer changes only the call it was asked for: its row and its
    // caller's Call-ID.
    if (!same_call) {
        log_msg(log_group::app, 3, str::sprintf("CallingCard: Unknown Call %s", call_id));
        return;
    }
    if (outcome == c_callingcard_login)
        extcall(cobj, 0).on_authentication(found == "true", credit, pin, from);
    else
        extcall(cobj, 0).on_credit(destination, duration.value(), from);
}
