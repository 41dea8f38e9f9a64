#include "cti/notify.h"

#include <vector>

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/permission.h"
#include "accounts/registration.h"
#include "bus/soap_register.h"
#include "cti/csta.h"
#include "cti/csta_vocab.h"
#include "cti/dialog_notify.h"
#include "cti/keypress.h"
#include "callcontrol/messages.h"
#include "cti/led.h"
#include "cti/tapi.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/mime.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "mgmt/webclient.h"
#include "sip/sip_uri.h"

namespace cti {

namespace {

str const c_type_feature_event("application/x-as-feature-event+xml");

void web_callback(str const&, str const&, str const&, int, str const&, str const&) { }

// Only addresses an administrator listed receive events over HTTP: a
// contact is text a user or a phone chose, and the exchange must not post
// wherever it says.
bool http_allowed(str const& address)
{
    str const allowed = ctrl_read_registry(ctrl_settings::event_http_hosts);
    for (int i = 0;; i++) {
        str const entry = allowed.get_field(i, ' ');
        if (entry.empty())
            return false;
        if (entry.tolower() == address.tolower())
            return true;
    }
}

str indicator(int user) { return get_extension_parm(user, extensions_vm_indicator); }

void log_mwi_sent(int user, int reg)
{
    if (reg == 0)
        log_msg(log_group::app, 6,
            str::sprintf("Sent MWI notification \"%s\" to user %s", str::arg_str(indicator(user)),
                str::arg_str(get_canonical_useratdomain(user))));
    else
        log_msg(log_group::app, 6,
            str::sprintf("Reg %d, Sent MWI notification %s to user %s", str::arg_int(reg),
                str::arg_str(indicator(user)), str::arg_str(get_canonical_useratdomain(user))));
}

str forward_document(str const& device, str const& type, str const& destination, int ring_count)
{
    str doc = str("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ForwardingEvent xmlns=\"") + csta_ed3 +
        str("\">\r\n<device>") + xml_tree::txt2xml(device) + str("</device>\r\n<forwardingType>") + type +
        str("</forwardingType>\r\n<forwardStatus>") + str(destination.empty() ? "false" : "true") +
        str("</forwardStatus>\r\n<forwardTo>") + xml_tree::txt2xml(destination) + str("</forwardTo>\r\n");
    if (ring_count >= 0)
        doc += str::sprintf("<ringCount>%d</ringCount>\r\n", str::arg_int(ring_count));
    doc += str("</ForwardingEvent>\r\n");
    return doc;
}

} // namespace

void send_notify_out(int registration, str const& event, str const& content_type, str const& body)
{
    str const contact = registrations.get(registration, registrations_contact);
    str const scheme = contact.get_field(0, ':');
    if (scheme == c_http || scheme == c_https) {
        str s, address, path;
        split_http_url(contact, s, address, path);
        if (!http_allowed(address)) {
            log_msg(log_group::app, 5,
                str::sprintf("Event %s not posted to %s: not an allowed address", str::arg_str(event),
                    str::arg_str(address)));
            return;
        }
        str const headers = content_type.empty() ? str() : str("Content-Type: ") + content_type + str("\r\n");
        http_client_request(str(), s, address, path, str("POST"), body, headers, &web_callback);
        return;
    }
    if (scheme == c_soap || scheme == c_soaps)
        return;
    soap_send_notify_output(registrations.get(registration, registrations_callid), event, content_type, body);
}

void send_notify(int user, int registration, str const& event, str const& content_type, str const& body)
{
    bool const mwi = event == c_event_mwi;
    if (registration != 0) {
        send_notify_out(registration, event, content_type, body);
        if (mwi)
            log_mwi_sent(user, 0);
        return;
    }
    std::set<int> recipients = get_registrations(user, event);
    if (recipients.empty() && (mwi || event == c_check_sync)) {
        recipients = get_registrations(user, str());
        if (recipients.empty() && mwi)
            log_msg(log_group::app, 6,
                str::sprintf("No Reg, not sending MWI notification \"%s\" to user %s",
                    str::arg_str(indicator(user)), str::arg_str(get_canonical_useratdomain(user))));
    }
    for (int reg : recipients) {
        send_notify_out(reg, event, content_type, body);
        if (mwi)
            log_mwi_sent(user, reg);
    }
}

str get_mwi_body(int user)
{
    str const vm = indicator(user);
    int const domain = get_domain(user);
    str body = vm.get_field(0, '/').value() != 0 ? str("Messages-Waiting: yes\r\n") : str("Messages-Waiting: no\r\n");
    sip_uri const account(str("sip"), domains.get(domain, domains_mb_prefix) + get_canonical_user_name(user),
        get_canonical_domain_name(domain), str());
    body += str("Message-Account: ") + account.serialize() + str("\r\n");
    if (!vm.empty())
        body += str("Voice-Message: ") + vm + str("\r\n");
    return body;
}

void notify_mwi(int user, int registration)
{
    str const body = get_mwi_body(user);
    cti::send_notify(user, registration, c_event_mwi, c_type_mwi, body);
    if (registration != 0)
        return;
    int const origin = find_hot_seat_origin(get_domain(user), get_canonical_user_name(user));
    if (origin != 0)
        cti::send_notify(origin, 0, c_event_mwi, c_type_mwi, body);
}

str feature_event_body(int user, bool dnd, bool cfa, bool cfb, bool cfn, str& content_type)
{
    content_type.clear();
    if (!is_extension(user))
        return str();
    str const device = get_canonical_useratdomain(user);
    std::vector<str> docs;
    if (dnd)
        docs.push_back(str("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<DoNotDisturbEvent xmlns=\"") + csta_ed3 +
            str("\">\r\n<device>") + xml_tree::txt2xml(device) + str("</device>\r\n<doNotDisturbOn>") +
            str(is_on_dnd(user, 0) ? "true" : "false") + str("</doNotDisturbOn>\r\n</DoNotDisturbEvent>\r\n"));
    if (cfa)
        docs.push_back(forward_document(device, csta_forward_all, get_extension_parm(user, extensions_cfa), -1));
    if (cfb)
        docs.push_back(forward_document(device, csta_forward_busy, get_extension_parm(user, extensions_cfb), -1));
    if (cfn)
        docs.push_back(forward_document(device, csta_forward_noans, get_extension_parm(user, extensions_cfn),
            (get_extension_parm(user, extensions_cfn_timeout).value() + 2) / 5));
    if (docs.empty())
        return str();
    if (docs.size() == 1) {
        content_type = c_type_feature_event;
        return docs.front();
    }
    str const boundary = mime_get_boundary();
    str body("This is a multi-part message in MIME format.\r\n\r\n");
    for (str const& doc : docs) {
        mime_section(body, boundary);
        mime_append(body, c_type_feature_event, doc, false);
    }
    mime_terminate(body, boundary);
    content_type = str::sprintf("multipart/mixed;boundary=\"%s\"", str::arg_str(boundary));
    return body;
}

void notify_feature_event(int user, bool dnd, bool cfa, bool cfb, bool cfn, int registration)
{
    str type;
    str const body = feature_event_body(user, dnd, cfa, cfb, cfn, type);
    if (!body.empty())
        cti::send_notify(user, registration, c_event_as_feature_event, type, body);
}

} // namespace cti

void install_cti()
{
    event_hooks.notify_mwi = &cti::notify_mwi;
    event_hooks.notify_feature_event = &cti::notify_feature_event;
    event_hooks.send_notify = &cti::send_notify;
    event_hooks.mwi_body = &cti::get_mwi_body;
    event_hooks.button_list_welcome_im = &cti::button_list_welcome_im;
    event_hooks.button_list_update_button = &cti::button_list_update_button;
    event_hooks.notify_dialog = &cti::notify_dialog;
    event_hooks.notify_dialog_list = &cti::notify_dialog_list;
    event_hooks.notify_presence_list = &cti::notify_presence_list;
    event_hooks.notify_state_change = &cti::notify_state_change;
    text_services.button_press = &cti::button_press;
    install_csta();
    install_tapi();
}
