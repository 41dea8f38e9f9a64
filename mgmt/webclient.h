#pragma once
// The outbound HTTP client: requests to external application servers over
// HTTP, HTTPS and plain TCP, queued by the call-control half and carried out
// by the web-client thread, one at a time, each within a deadline. Queueing
// never touches the network.

#include "foundation/str.h"

// Completion of a request, run later on the control timer thread with
// ctrl_run_mutex held: the tag, the host and the path (the address for a
// plain request), the HTTP status (0 when no answer came), the body and the
// reason of a failure (empty on success).
using http_client_callback = void (*)(
    str const& tag, str const& request1, str const& request2, int status, str const& body, str const& extra);

// Queues a request for the web-client thread and wakes it. `headers` are
// extra header lines, each ended by CR LF. An empty host is logged ("HTTP
// address is empty") and nothing is queued.
void http_client_request(str const& tag, str const& scheme, str const& host, str const& path, str const& method,
    str const& body, str const& headers, http_client_callback callback);
// A GET of the URL (with "Accept: */*").
void http_client_request(str const& tag, str const& url, http_client_callback callback);
// Queues the bytes for a TCP connection to "host:port"; the answer is what
// the peer sends until it closes (or the deadline). An empty address is
// logged ("Plain address is empty") and nothing is queued.
void plain_client_request(str const& tag, str const& address, str const& data, http_client_callback callback);
// Carried out at once on the calling thread, within the deadline, for a
// thread that keeps its own queue: the HTTP status of the answer (0 when
// none came, with the reason in `failure`).
int http_client_send_now(str const& url, str const& method, str const& body, str const& headers, str& failure);
// A connected non-blocking TCP socket to "host:port" for a caller that keeps
// the connection, or -1 with the reason; and the whole of `data` written to
// it, false when the peer is gone or the deadline passed. Never on a thread
// that holds a big lock.
int client_connect(str const& address, str& failure);
bool client_send_within(int fd, str const& data);
// Scheme (lower case, "http" when none is given), host with the port (80 or
// 443 added when none is given) and path ("/" when none) of a URL.
void split_http_url(str const& url, str& scheme, str& host, str& path);

// The web-client thread's body; never returns.
[[noreturn]] void run_web_client();
// Queued outbound requests and outstanding responses.
int web_requests_size();
int web_responses_size();
// How long one request may take from its connect to its last byte.
void set_web_client_timeout_ms(int ms);
// Milliseconds of the steady clock, the time base of the clients' deadlines.
long long steady_ms();
