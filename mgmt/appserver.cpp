#include "mgmt/appserver.h"

#include "bus/queue.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "web/http.h"

namespace {

// One child element: an empty value gives a start tag followed by its end
// tag.
void element(str& out, char const* name, str const& value, bool escaped)
{
    out += '<';
    out += name;
    out += '>';
    out += escaped ? xml_tree::txt2xml(value) : value;
    out += "</";
    out += name;
    out += '>';
}

void element_if_set(str& out, char const* name, str const& value, bool escaped)
{
    if (!value.empty())
        element(out, name, value, escaped);
}

bool local_name_is(xml_tree const& e, char const* name) { return element_local_name(e.get_name()).icmp(name); }

// The Destination below the element at that depth of the path; the last one
// found wins.
void find_destination(xml_tree const& parent, int depth, str& destination)
{
    static char const* const path[] = {"Body", "IVROutput", "Destination"};
    str rest = parent.get_body();
    while (!rest.empty()) {
        str const segment = xml_tree::get_segment(rest);
        xml_tree const child(segment, true);
        if (child.get_name().empty() || !local_name_is(child, path[depth]))
            continue;
        if (depth == 2)
            destination = child.get_content();
        else
            find_destination(child, depth + 1, destination);
    }
}

} // namespace

str soap_ivr_input(str const& call_id, str const& output, str const& from, str const& to, str const& ip_address)
{
    str b("<sns:IVRInput>");
    element(b, "CallID", call_id, true);
    element(b, "Output", output, true);
    element(b, "From", from, true);
    element(b, "To", to, true);
    element(b, "IpAdr", ip_address, true);
    b += "</sns:IVRInput>";
    return soap_put_in_envelope(b);
}

str soap_acd_list(str const& queue, acd_welcome_element const& e)
{
    str b("<sns:ACDWelcome>");
    element(b, "Queue", queue, true);
    b += "<Element>";
    // The queue's servers read the call's identifier as Call-ID. Every text
    // is escaped: names and states come from accounts and callers as much
    // as the addresses do.
    element(b, "Call-ID", e.call_id, true);
    element(b, "From", e.from, true);
    element(b, "To", e.to, true);
    element(b, "Duration", str(e.duration, 0), false);
    element(b, "State", e.state, true);
    element_if_set(b, "Extension", e.extension, true);
    element_if_set(b, "Agent", e.agent, true);
    element_if_set(b, "Reason", e.reason, true);
    b += "</Element></sns:ACDWelcome>";
    return soap_put_in_envelope(b);
}

str soap_acd_available(str const& call_id, str const& queue, str const& agent, str const& from, str const& to)
{
    str b("<sns:ACDAvailable>");
    element(b, "CallID", call_id, true);
    element(b, "From", from, true);
    element(b, "To", to, true);
    element(b, "Queue", queue, true);
    element(b, "Agent", agent, true);
    b += "</sns:ACDAvailable>";
    return soap_put_in_envelope(b);
}

str soap_callingcard_auth(str const& call_id, str const& unique_id, str const& account, str const& from, str const& to)
{
    str b("<sns:CallingCardLogin>");
    element(b, "CallID", call_id, true);
    element(b, "UniqueID", unique_id, true);
    element(b, "Account", account, true);
    element(b, "From", from, true);
    element(b, "To", to, true);
    b += "</sns:CallingCardLogin>";
    return soap_put_in_envelope(b);
}

str soap_callingcard_credit(str const& call_id, str const& unique_id, str const& account, str const& destination,
    str const& from, str const& to, str const& parameter1, str const& parameter2, str const& parameter3)
{
    str b("<sns:CallingCardCredit>");
    element(b, "CallID", call_id, true);
    element(b, "UniqueID", unique_id, true);
    element(b, "Account", account, true);
    element(b, "From", from, true);
    element(b, "To", to, true);
    element(b, "Destination", destination, true);
    element_if_set(b, "Parameter1", parameter1, true);
    element_if_set(b, "Parameter2", parameter2, true);
    element_if_set(b, "Parameter3", parameter3, true);
    b += "</sns:CallingCardCredit>";
    return soap_put_in_envelope(b);
}

str soap_callingcard_cdr(str const& call_id, str const& unique_id, str const& destination, str const& from,
    str const& to, str const& duration)
{
    str b("<sns:CallingCardCDR>");
    element(b, "CallID", call_id, true);
    element(b, "UniqueID", unique_id, true);
    element(b, "From", from, true);
    element(b, "To", to, true);
    element(b, "Destination", destination, true);
    element_if_set(b, "Duration", duration, false);
    b += "</sns:CallingCardCDR>";
    return soap_put_in_envelope(b);
}

void post_ivr_soap(str const& tag, str const& url, str const& document, http_client_callback callback)
{
    str scheme, address, path;
    split_http_url(url, scheme, address, path);
    if (address.empty()) {
        log_msg(log_group::web_client, 4, str::sprintf("HTTP client: Cannot resolve URL %s", url));
        return;
    }
    http_client_request(tag, scheme, address, path, str("POST"), document,
        str("SOAPAction: IvrInput\r\nContent-Type: text/xml\r\n"), callback);
}

str ivr_answer_destination(str const& body)
{
    xml_tree const root(body, true);
    str destination;
    if (!root.get_name().empty() && local_name_is(root, "Envelope"))
        find_destination(root, 0, destination);
    return destination;
}

str ivr_answer(int status, str const& body)
{
    if (status < 200 || status > 299) {
        log_msg(log_group::app, 3, str::sprintf("IVR Node: Received http code %d", str::arg_int(status)));
        return str();
    }
    str const destination = ivr_answer_destination(body);
    log_msg(log_group::soap, 8,
        str::sprintf("Received response code %d with destination %s", str::arg_int(status), destination));
    return destination;
}

void acd_web_callback(str const&, str const&, str const&, int status, str const&, str const&)
{
    log_msg(log_group::app, 8, str::sprintf("ACD: Received http code %d", str::arg_int(status)));
}
