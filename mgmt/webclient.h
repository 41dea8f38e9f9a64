#pragma once
// The outbound HTTP client.

#include "foundation/str.h"

// Completion of a request, run later on the control timer thread with
// ctrl_run_mutex held: the tag, two texts of the request, the HTTP status,
// the body and one more text.
using http_client_callback = void (*)(
    str const& tag, str const& request1, str const& request2, int status, str const& body, str const& extra);

// Queues an HTTP GET of the URL (with "Accept: */*") for the web-client
// thread. A URL without a host is logged and dropped.
void http_client_request(str const& tag, str const& url, http_client_callback callback);
// The web-client thread's body; never returns.
[[noreturn]] void run_web_client();
// Queued outbound requests and outstanding responses.
int web_requests_size();
int web_responses_size();
