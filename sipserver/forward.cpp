#include "sipserver/forward.h"

#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "runtime/locks.h"
#include "sip/sip_message.h"
#include "sipserver/sip.h"

namespace {

str const c_allow("Allow");
str const c_allowed_methods("INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");

void log_sip(int level, str const& text)
{
    if (log_check_condition(1, level))
        log_add_message(1, level, text);
}

// Answers along the way the request came; the sending layer with its
// transactions takes this over.
void answer(sip_message const& request, int code, char const* reason, bool allow = false)
{
    sip_message response(code, str(reason), request);
    if (allow)
        response.add_other_header(c_allow, c_allowed_methods);
    send_on_interface(request.interface, request.source, response.serialize(request.source.adr, request.transport),
        request.transport);
}

} // namespace

void travel_forward(sip_message& request, str const& text)
{
    srv_run_mutex.must_own("travel_forward");
    (void)text;
    // Without a Via there is nowhere to answer.
    if (request.via.empty()) {
        log_sip(8, str::sprintf("Request %s without Via dropped", str::arg_str(request.method)));
        return;
    }
    log_sip(7,
        str::sprintf("No target for %s %s from %s", str::arg_str(request.method),
            str::arg_str(request.request_uri.serialize()), str::arg_str(utils::readable_ip(request.source))));
    if (request.method == m_ack)
        return;
    if (request.method == m_options)
        answer(request, 200, "Ok", true);
    else if (request.method == m_notify)
        answer(request, 404, "Not Available");
    else if (request.method == m_bye || request.method == m_cancel)
        answer(request, 481, "Call/Transaction Does Not Exist");
    else
        answer(request, 501, "Not Supported");
}

void travel_backward(sip_message& response)
{
    srv_run_mutex.must_own("travel_backward");
    log_sip(8,
        str::sprintf("Response %d %s for %s dropped: no transaction waits for it", str::arg_int(response.status_code),
            str::arg_str(response.cseq_method), str::arg_str(response.call_id)));
}
