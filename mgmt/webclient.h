#pragma once
// The outbound HTTP client: requests to external application servers over
// HTTP, HTTPS and plain TCP. The call-control half queues a request with its
// completion callback and returns at once; the web-client thread carries the
// requests out one at a time, one connection each, and the control timer
// thread runs each callback, ctrl_run_mutex held. No connection reuse, no
// redirects, no retries: every queued request gets its callback once.

#include <vector>

#include "foundation/str.h"

// Completion of a request: the caller's tag, the address and path of the
// request, the HTTP status of the final answer (0 when none came; 200 for a
// plain request), the body and the answer's content type.
using http_client_callback = void (*)(
    str const& tag, str const& address, str const& path, int status, str const& body, str const& content_type);

struct webclient_request {
    static constexpr int mode_http = 0;
    static constexpr int mode_https = 1;
    static constexpr int mode_plain = 2;
    str tag;
    str address; // host, or host:port; an IPv6 literal in brackets
    str path;
    str method;
    str body; // plain mode: all the data to send
    str headers; // extra lines, each ended by CR LF
    http_client_callback callback = nullptr;
    int mode = mode_http;
    // The longest answer taken, header and body: a caller that fetches a
    // document growing with the installation sets its own bound.
    long long answer_limit = 4 << 20;
};

struct webclient_response {
    str tag, address, path;
    int status = 0;
    str body, content_type;
    str failure; // status 0: why no answer came, in words for a page
    // The request went whole to the peer: with status 0 it may have been
    // taken though no answer came.
    bool sent = false;
    http_client_callback callback = nullptr;
};

// Inside a callback of a request that got no answer (status 0): why, in
// words for a page ("the certificate of ... was rejected", "... could not be
// reached", ...). Control timer thread only.
str const& http_client_failure();

// The queueing forms; the caller holds ctrl_run_mutex. An empty address is
// logged and nothing is queued. `scheme` "https" (exactly) makes it HTTPS.
// `answer_limit`: the longest answer taken (see webclient_request).
void http_client_request(str const& tag, str const& scheme, str const& address, str const& path, str const& method,
    str const& body, str const& headers, http_client_callback callback, long long answer_limit = 4 << 20);
// A GET with "Accept: */*".
void http_client_request(
    str const& tag, str const& scheme, str const& address, str const& path, http_client_callback callback);
// A GET of an "http://" or "https://" URL; another URL is logged and dropped.
void http_client_request(str const& tag, str const& url, http_client_callback callback);
// Writes the data to the TCP peer "host:port" and reads nothing.
void plain_client_request(str const& tag, str const& address, str const& data, http_client_callback callback);

// "http://" or "https://" URLs only (else address and path come back
// empty): the address gets ":80" or ":443" when it names no port, the path
// is "/" when the URL has none. `scheme` is left as it was for another URL.
void split_http_url(str const& url, str& scheme, str& address, str& path);

// The web-client thread's body; never returns.
[[noreturn]] void run_web_client();
// Control timer thread: hands the finished requests to their callbacks, in
// the order they finished. The argument is not used.
void process_web(int);
int web_requests_size();
int web_responses_size();

// One request carried out on the calling thread, for a thread that keeps
// its own queue (the call-record sender); never on a thread holding a big
// lock. The response's callback is not called.
webclient_response http_client_exchange(webclient_request const& request);
// A request of a URL as http_client_request would queue it (mode 0 or 1 by
// the scheme); false when the URL is not "http://" or "https://".
bool http_client_make_request(str const& url, str const& method, str const& body, str const& headers,
    webclient_request& request);

// The bytes of a request as they go on the wire.
str get_packet(webclient_request const& request);

// An answer as its bytes arrive: the header block, then the body by
// Content-Length, by chunks, or up to the close. Each byte is looked at
// once (a chunked body is decoded as it comes), and an answer longer than
// its limit (max_size unless given) ends the request. Interim (1xx) answers
// are passed over.
class http_answer {
public:
    static constexpr int max_size = 4 << 20;
    enum class result { more, whole, too_long };

    explicit http_answer(long long limit = max_size)
        : limit_(limit)
    {
    }

    result add(char const* data, int length);
    result add(str const& bytes) { return add(bytes.cbuffer(), bytes.length()); }
    // The peer closed: what arrived is the answer (a text without a header
    // block end counts as the header). `clean` says the transport ended in
    // order (a TCP close; over TLS only the peer's close alert, since anyone
    // on the way can end the TCP connection): a body that runs to the close
    // is whole only then.
    void at_close(bool clean = true);
    // The body stopped short of what the header announced (its length, or
    // the last chunk), or a body without length ended without a clean close:
    // what arrived is no answer to act on.
    bool cut() const { return cut_; }

    str const& head() const { return head_; }
    str const& body() const { return body_; }
    int status() const;
    str content_type() const;
    bool whole() const { return phase_ == phase::done; }

private:
    enum class phase { head, length, chunk_size, chunk_data, chunk_end, to_close, done };
    result parse();
    void start_body();
    str header(char const* name, char const* short_name) const;

    str pending_; // bytes not yet parsed: a header block or a chunk-size line
    int pos_ = 0; // the next byte of pending_ to parse
    int scan_ = 0; // where the search for a line end goes on
    bool started_ = false; // leading white space passed
    str head_, body_;
    phase phase_ = phase::head;
    long long left_ = 0; // bytes of the body or chunk still to come
    long long total_ = 0;
    long long limit_;
    bool cut_ = false;
};

// Tests: the authorities that the HTTPS client trusts from the setting
// web_client_authorities, read when its value or the file changes.
std::vector<str> web_client_authorities();

// TCP for a caller that handles the connection itself (the call-record
// sender): a connected non-blocking socket to "host:port", or -1 with the reason; and
// all of `data` written within the client's time-out.
int client_connect(str const& address, str& failure);
bool client_send_within(int fd, str const& data);
// Milliseconds a whole request may take, connect included (setting
// web_client_delay).
long long request_time_ms();

// Milliseconds of the steady clock, the time base of the clients' deadlines.
long long steady_ms();
