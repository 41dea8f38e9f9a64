#include "callcontrol/messages.h"

#include "accounts/domain.h"
#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "bus/soap_register.h"
#include "bus/soap_vocab.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/parse.h"
#include "foundation/trace.h"

text_message_services text_services;

namespace {

str const c_https_prefix("https://");


// The registrations row of a REGISTER Call-ID; 0 for none or an empty id.
int registration_of(str const& call_id)
{
    return call_id.empty() ? 0 : registrations.first(registrations_callid, call_id);
}

// A configuration order replaces every setting and every tenant: only an
// administrator may give one, and the SIP server passes it on only from an
// address the system administrator named for orders (config_order_ip) after
// a Digest check of the From account; only an HTTPS address is fetched.
// The SIP server holds the MESSAGE until this decision: it is the answer
// (200 the fetch was ordered, 403 refused).
int configuration_order(str const& from, str const& body)
{
    if (ctrl_read_registry(ctrl_settings::message_management) != str::t) {
        log_msg(log_group::web, 2, str("Permission denied for configuration message"));
        return 403;
    }
    int account = 0, domain = 0;
    if (!get_user_domain(from, account, domain) || get_extension_parm(account, extensions_admin) != str::t) {
        log_msg(log_group::web, 2, str("Permission denied for configuration message: the sender is no administrator"));
        return 403;
    }
    str word = body.strip(str::lws);
    for (int i = 0; i < int(word.length()); i++)
        if (word[i] == ' ' || word[i] == '\r' || word[i] == '\n' || word[i] == '\t') {
            word = word.substr(0, i);
            break;
        }
    if (word.length() <= c_https_prefix.length() || !word.substr(0, c_https_prefix.length()).icmp(c_https_prefix)) {
        log_msg(log_group::web, 2,
            str::sprintf("Configuration message refused: %s is no HTTPS address", str::arg_str(word)));
        return 403;
    }
    if (!text_services.load_web_config)
        return 500;
    log_msg(log_group::web, 2, str::sprintf("Received configuration message for PBX: %s", str::arg_str(word)));
    text_services.load_web_config(word);
    return 200;
}

} // namespace

void message_report(str const& body)
{
    str const from = bus_field(body, str("From"));
    str const to = bus_field(body, str("To"));
    str const type = bus_field(body, str("Type"));
    str const text = bus_field(body, str("Body"));
    str const subject = bus_field(body, str("Subject"));
    str const id = bus_field(body, str("Id"));
    // The same reading of the media type as the SIP server's, so that both
    // halves classify a message alike.
    str const media = media_type_of(type);
    if (media == c_x_pbx_config) {
        int const code = configuration_order(from, text);
        str const order = bus_field(body, str("Order"));
        if (!order.empty())
            soap_message_answer(order, code,
                str(code == 200 ? "Ok" : code == 403 ? "Forbidden" : "Server Internal Error"));
        return;
    }
    if (media == c_application_buttons) {
        int const row = registration_of(id);
        if (row && text_services.button_press)
            text_services.button_press(row, from, to, text);
        return;
    }
    int sender = 0, sender_domain = 0, recipient = 0, recipient_domain = 0;
    if (!get_user_domain(from, sender, sender_domain) || !get_user_domain(to, recipient, recipient_domain))
        return;
    if (text_services.send_im)
        text_services.send_im(sender, recipient, text, type, subject);
}

void tapi_report(str const& body)
{
    str const call_id = bus_field(body, str("Call-ID"));
    str const state = bus_field(body, str("State"));
    int const row = registration_of(call_id);
    if (row && text_services.process_tapi)
        text_services.process_tapi(row, state);
}

void install_text_messages()
{
    bus_install(soap::c_message, &message_report);
    bus_install(soap::c_tapi, &tapi_report);
}
