#include "cti/tapi.h"

#include <climits>

#include "accounts/registration.h"
#include "callcontrol/call_delete.h"
#include "callcontrol/messages.h"
#include "callcontrol/pending.h"
#include "cti/notify.h"
#include "db/tables.h"
#include "features/click2dial.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"

namespace cti {

namespace {

// The value of the key (ignoring case) among the text's lines, trimmed.
str value_of(str const& text, char const* key)
{
    str const wanted(key);
    str const trim(" \t\r\n");
    int lines = 1;
    for (int i = 0; i < text.length(); i++)
        lines += text[i] == '\n';
    for (int i = 0; i < lines; i++) {
        str const line = text.get_field(i, '\n');
        int const colon = line.find(str(":"));
        if (colon > 0 && line.leftstr(colon).strip(trim).icmp(wanted))
            return line.substr(colon + 1).strip(trim);
    }
    return str();
}

// The driver's subscriptions: its own account's, in row order.
void send_to_subscriptions(int account, str const& message)
{
    for (int row : registrations.search_list(
             registrations_event, c_event_x_tapi, registrations_fuser, decimal(account), INT_MAX, 0, false))
        send_notify_out(row, c_event_x_tapi, c_type_x_tapi, message);
}

void action_make_call(int registration, str const& text)
{
    str const line = value_of(text, "Line");
    str const address = normalize_address(value_of(text, "Address"));
    int const account = registrations.get(registration, registrations_fuser).value();
    if (log_check_condition(log_group::web, 6))
        log_msg(log_group::web, 6, str::sprintf("TAPI: Click to dial to %s", str::arg_str(address)));
    if (account == 0 || address.empty())
        return;
    click2dial_start2(account, get_canonical_user_name(account), address, line);
}

void action_drop_call(int registration, str const& text)
{
    str const key = registrations.get(registration, registrations_fuser) + str(" ") + value_of(text, "Line");
    int const leg = legs.search(leg_tapi, key);
    if (leg != 0)
        web_call_delete(legs.get(leg, leg_reference).value());
}

// Only the requesting account's own drivers learn that its line closed.
void action_close_call(int registration, str const& text)
{
    int const line = value_of(text, "Line").value();
    int const account = registrations.get(registration, registrations_fuser).value();
    if (account != 0)
        send_to_subscriptions(account, str::sprintf("Message: LINE_CLOSE\r\nLine: %d\r\n", str::arg_int(line)));
}

} // namespace

str normalize_address(str const& text)
{
    str out;
    for (int i = 0; i < text.length(); i++) {
        char const c = text[i];
        if ((c >= '0' && c <= '9') || (c == '+' && out.empty()))
            out += str(&c, 1);
    }
    return out;
}

void process_tapi(int registration, str const& text)
{
    str const action = value_of(text, "Action");
    if (action.icmp("MakeCall"))
        action_make_call(registration, text);
    else if (action.icmp("Drop"))
        action_drop_call(registration, text);
    else if (action.icmp("CloseCall"))
        action_close_call(registration, text);
}

str tapi_call_state_message(str const& state, int line)
{
    char const* param1 = "LINECALLSTATE_DISCONNECTED";
    char const* param2 = "LINEDISCONNECTMODE_NORMAL";
    if (state == "ringback") {
        param1 = "LINECALLSTATE_OFFERING";
        param2 = "LINECALLORIGIN_OUTBOUND";
    } else if (state == "alerting") {
        param1 = "LINECALLSTATE_RINGBACK";
        param2 = "LINECALLORIGIN_OUTBOUND";
    } else if (state == "connected" || state == "holding") {
        param1 = "LINECALLSTATE_CONNECTED";
        param2 = "LINECALLORIGIN_OUTBOUND";
    } else if (state == "onhold") {
        param1 = "LINECALLSTATE_ONHOLD";
        param2 = nullptr;
    } else if (state == "seized") {
        param1 = "LINECALLSTATE_DIALTONE";
        param2 = nullptr;
    }
    str out = str::sprintf("Message: LINE_CALLSTATE\r\nLine: %d\r\nParam1: %S\r\n", str::arg_int(line),
        str::arg_cstr(param1));
    if (param2)
        out += str::sprintf("Param2: %S\r\n", str::arg_cstr(param2));
    return out;
}

void tapi_state_changed(int leg, str const& tapi)
{
    int const account = tapi.get_field(0, ' ').value();
    int const line = tapi.get_field(1, ' ').value();
    if (account == 0)
        return;
    // An ended leg's row is gone: its state reads empty, a disconnect.
    str const state = legs.has_row(leg) ? legs.get(leg, leg_state) : str();
    send_to_subscriptions(account, tapi_call_state_message(state, line));
}

} // namespace cti

void install_tapi()
{
    text_services.process_tapi = &cti::process_tapi;
    tapi_leg_event = &cti::tapi_state_changed;
}
