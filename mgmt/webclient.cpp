#include "mgmt/webclient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/callback.h"
#include "foundation/mutex.h"
#include "foundation/timeout.h"
#include "foundation/trace.h"
#include "security/tls.h"

namespace {

// A peer that never stops talking is cut off here.
constexpr int max_answer = 1 << 20;
// Requests beyond this wait nowhere: an unreachable server must not make
// the queue grow without end.
constexpr size_t max_queued = 1000;
std::atomic<int> request_timeout_ms {30000};

struct web_request {
    str tag, scheme, host, path, method, body, headers;
    bool plain = false;
    http_client_callback callback = nullptr;
};

struct web_response {
    str tag, request1, request2, body, failure;
    int status = 0;
    http_client_callback callback = nullptr;
};

// Guards both queues and the drain timer; never held while waiting for
// ctrl_run_mutex or for the network.
std::mutex web_mutex;
semaphore web_sema;
std::deque<web_request> requests;
std::deque<web_response> responses;
timeout drain_timer;

// Control timer thread, ctrl_run_mutex held: the completions of the
// requests that ended.
void drain_responses()
{
    for (;;) {
        web_response r;
        {
            std::lock_guard<std::mutex> l(web_mutex);
            if (responses.empty())
                return;
            r = std::move(responses.front());
            responses.pop_front();
        }
        if (r.callback)
            r.callback(r.tag, r.request1, r.request2, r.status, r.body, r.failure);
    }
}

bool has_line_break(str const& v) { return v.contains_char('\r') || v.contains_char('\n'); }

// Host and port of "host:port", "[v6]:port" or a host alone.
void split_address(str const& address, int default_port, str& host, int& port)
{
    str const s = address.strip(' ');
    str rest;
    if (!s.empty() && s[0] == '[') {
        int const close = s.find(str("]"));
        host = close > 0 ? s.substr(1, close - 1) : s.substr(1);
        rest = close > 0 && s[close + 1] == ':' ? s.substr(close + 2) : str();
    } else {
        int const colon = s.find(str(":"));
        host = colon >= 0 ? s.leftstr(colon) : s;
        rest = colon >= 0 ? s.substr(colon + 1) : str();
    }
    port = rest.is_number() && rest.value() > 0 && rest.value() < 65536 ? rest.value() : default_port;
}

// One TCP connection with a deadline on every wait.
class connection {
public:
    explicit connection(long long deadline)
        : deadline_(deadline)
    {
    }
    ~connection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool open(str const& host, int port, str& failure)
    {
        fd_ = connect_within(host, port, deadline_, failure);
        return fd_ >= 0;
    }

    // A connected non-blocking socket to the host and port, or -1 with the
    // reason; no wait goes past the deadline (milliseconds of steady_ms).
    static int connect_within(str const& host, int port, long long deadline, str& failure)
    {
        int connected = -1;
        addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        std::string const h(host.cbuffer(), static_cast<size_t>(host.length()));
        std::string const p = std::to_string(port);
        if (getaddrinfo(h.c_str(), p.c_str(), &hints, &list) != 0 || !list) {
            failure = str("Cannot resolve host");
            return -1;
        }
        for (addrinfo* a = list; a && connected < 0; a = a->ai_next) {
            int const fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                continue;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0
                || (errno == EINPROGRESS && wait_fd(fd, POLLOUT, deadline))) {
                int error = 0;
                socklen_t len = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
                    connected = fd;
                    break;
                }
            }
            ::close(fd);
        }
        freeaddrinfo(list);
        if (connected < 0)
            failure = str("Cannot connect");
        return connected;
    }

    bool send(str const& data) { return send_all(fd_, data, deadline_); }

    static bool send_all(int fd, str const& data, long long deadline)
    {
        int off = 0;
        while (off < data.length()) {
            ssize_t const k = ::send(fd, data.cbuffer() + off, static_cast<size_t>(data.length() - off), MSG_NOSIGNAL);
            if (k > 0) {
                off += static_cast<int>(k);
                continue;
            }
            if (k < 0 && (errno == EAGAIN || errno == EINTR) && wait_fd(fd, POLLOUT, deadline))
                continue;
            return false;
        }
        return true;
    }

    // >0 bytes appended to `into`, 0 closed, -1 deadline or error.
    int receive(str& into)
    {
        for (;;) {
            char buf[16384];
            ssize_t const k = ::recv(fd_, buf, sizeof buf, 0);
            if (k > 0) {
                into.append(buf, static_cast<int>(k));
                return static_cast<int>(k);
            }
            if (k == 0)
                return 0;
            if ((errno != EAGAIN && errno != EINTR) || !wait_fd(fd_, POLLIN, deadline_))
                return -1;
        }
    }

    static bool wait_fd(int fd, short events, long long deadline)
    {
        for (;;) {
            long long const left = deadline - steady_ms();
            if (left <= 0)
                return false;
            pollfd p {fd, events, 0};
            int const r = ::poll(&p, 1, static_cast<int>(left));
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
        }
    }

private:
    int fd_ = -1;
    long long deadline_;
};

// Has the answer so far a complete HTTP message (header and, when it gives
// one, the whole Content-Length)?
bool answer_complete(str const& answer)
{
    int const head = answer.find(str("\r\n\r\n"));
    if (head < 0)
        return false;
    str const header = answer.leftstr(head).tolower();
    int const cl = header.find(str("\r\ncontent-length:"));
    if (cl < 0)
        return false;
    int const length = header.substr(cl + 17).get_field(0, '\r').strip(' ').value();
    return answer.length() - head - 4 >= length;
}

// The bytes to the peer and its answer, over TLS when asked; the answer is
// what came until the peer closed, the message was complete or the
// deadline.
bool exchange(web_request const& q, str const& data, str const& host, int port, bool secure, str& answer,
    str& failure)
{
    connection c(steady_ms() + request_timeout_ms.load());
    if (!c.open(host, port, failure))
        return false;
    if (!secure) {
        if (!c.send(data)) {
            failure = str("Cannot send");
            return false;
        }
        while (answer.length() < max_answer) {
            if (!q.plain && answer_complete(answer))
                return true;
            int const k = c.receive(answer);
            if (k == 0)
                return true;
            if (k < 0)
                break;
        }
        failure = str("No complete answer");
        return !answer.empty() && q.plain;
    }
    tls engine;
    engine.set_domain(host);
    engine.start_client();
    if (!c.send(engine.filter_output(str()))) {
        failure = str("Cannot send");
        return false;
    }
    bool sent = false;
    str input;
    while (answer.length() < max_answer && !engine.is_closed()) {
        if (engine.is_established() && !sent) {
            sent = true;
            if (!c.send(engine.filter_output(data))) {
                failure = str("Cannot send");
                return false;
            }
        }
        if (sent && answer_complete(answer))
            return true;
        input = str();
        int const k = c.receive(input);
        if (k <= 0)
            break;
        answer += engine.filter_input(input);
        str const reply = engine.filter_output(str());
        if (!reply.empty() && !c.send(reply)) {
            failure = str("Cannot send");
            return false;
        }
    }
    if (sent && !answer.empty())
        return true;
    failure = str(engine.certificate_rejected() ? "Certificate not accepted" : "TLS failed");
    return false;
}

web_response perform(web_request const& q)
{
    web_response r;
    r.tag = q.tag;
    r.callback = q.callback;
    str host;
    int port = 0;
    str data;
    bool const secure = !q.plain && q.scheme == "https";
    if (q.plain) {
        split_address(q.host, 0, host, port);
        r.request1 = q.host;
        data = q.body;
    } else {
        split_address(q.host, secure ? 443 : 80, host, port);
        r.request1 = q.host;
        r.request2 = q.path;
        data = q.method + str(" ") + q.path + str(" HTTP/1.1\r\nHost: ") + q.host + str("\r\n") + q.headers
            + str::sprintf("Content-Length: %d\r\nConnection: close\r\n\r\n", str::arg_int(q.body.length()))
            + q.body;
    }
    str answer;
    if (host.empty() || port == 0) {
        r.failure = str("Bad address");
    } else if (exchange(q, data, host, port, secure, answer, r.failure)) {
        if (q.plain) {
            r.body = answer;
        } else {
            str const status = answer.get_field(0, '\n').get_field(1, ' ');
            r.status = status.is_number() ? status.value() : 0;
            int const head = answer.find(str("\r\n\r\n"));
            r.body = head >= 0 ? answer.substr(head + 4) : str();
        }
    }
    if (!r.failure.empty())
        log_msg(log_group::web_client, 4, str::sprintf("Request to %s failed: %s", q.host, r.failure));
    return r;
}

void carry_out(web_request const& q)
{
    web_response r = perform(q);
    std::lock_guard<std::mutex> l(web_mutex);
    responses.push_back(std::move(r));
    drain_timer.callback(http_thread_queue, 0LL, callback_argument(&drain_responses));
}

void enqueue(web_request&& q)
{
    {
        std::lock_guard<std::mutex> l(web_mutex);
        if (requests.size() >= max_queued) {
            log_msg(log_group::web_client, 2, str::sprintf("Too many outbound requests; dropped one to %s", q.host));
            return;
        }
        requests.push_back(std::move(q));
    }
    web_sema.signal();
}

bool usable_http_address(str const& host, str const& path, str const& method)
{
    if (host.empty()) {
        log_msg(log_group::web_client, 2, str("HTTP address is empty"));
        return false;
    }
    // Nothing of a configured address may add lines to the request.
    if (has_line_break(host) || has_line_break(path) || has_line_break(method) || host.contains_char(' ')
        || path.contains_char(' ')) {
        log_msg(log_group::web_client, 2, str::sprintf("HTTP address %s is not usable", host));
        return false;
    }
    return true;
}

} // namespace

int http_client_send_now(str const& url, str const& method, str const& body, str const& headers, str& failure)
{
    web_request q;
    split_http_url(url, q.scheme, q.host, q.path);
    if (!usable_http_address(q.host, q.path, method)) {
        failure = str("Bad address");
        return 0;
    }
    q.method = method;
    q.body = body;
    q.headers = headers;
    web_response const r = perform(q);
    failure = r.failure;
    return r.status;
}

int client_connect(str const& address, str& failure)
{
    str host;
    int port = 0;
    split_address(address, 0, host, port);
    if (host.empty() || port == 0) {
        failure = str("Bad address");
        return -1;
    }
    return connection::connect_within(host, port, steady_ms() + request_timeout_ms.load(), failure);
}

bool client_send_within(int fd, str const& data)
{
    return connection::send_all(fd, data, steady_ms() + request_timeout_ms.load());
}

void split_http_url(str const& url, str& scheme, str& host, str& path)
{
    str rest = url.strip(' ');
    int const sep = rest.find(str("://"));
    scheme = sep > 0 ? rest.leftstr(sep).tolower() : str("http");
    if (sep > 0)
        rest = rest.substr(sep + 3);
    int end = 0;
    while (end < rest.length() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#')
        end++;
    host = rest.leftstr(end);
    path = end < rest.length() ? rest.substr(end) : str("/");
    if (!path.empty() && path[0] != '/')
        path = str("/") + path;
    // A port is given when the host ends in ":digits" outside brackets.
    int const close = host.find(str("]"));
    str const tail = close >= 0 ? host.substr(close + 1) : host;
    if (!host.empty() && tail.find(str(":")) < 0)
        host += scheme == "https" ? str(":443") : str(":80");
}

void http_client_request(str const& tag, str const& scheme, str const& host, str const& path, str const& method,
    str const& body, str const& headers, http_client_callback callback)
{
    if (!usable_http_address(host, path, method))
        return;
    web_request q;
    q.tag = tag;
    q.scheme = scheme.tolower();
    q.host = host;
    q.path = path.empty() ? str("/") : path;
    q.method = method;
    q.body = body;
    q.headers = headers;
    q.callback = callback;
    enqueue(std::move(q));
}

void http_client_request(str const& tag, str const& url, http_client_callback callback)
{
    str scheme, host, path;
    split_http_url(url, scheme, host, path);
    http_client_request(tag, scheme, host, path, str("GET"), str(), str("Accept: */*\r\n"), callback);
}

void plain_client_request(str const& tag, str const& address, str const& data, http_client_callback callback)
{
    if (address.empty()) {
        log_msg(log_group::web_client, 2, str("Plain address is empty"));
        return;
    }
    web_request q;
    q.tag = tag;
    q.host = address;
    q.body = data;
    q.plain = true;
    q.callback = callback;
    enqueue(std::move(q));
}

void run_web_client()
{
    for (;;) {
        web_request q;
        {
            std::lock_guard<std::mutex> l(web_mutex);
            if (!requests.empty()) {
                q = std::move(requests.front());
                requests.pop_front();
            }
        }
        if (q.host.empty()) {
            web_sema.wait();
            continue;
        }
        log_msg(log_group::web_client, 9, str::sprintf("Outbound request to %s", q.host));
        carry_out(q);
    }
}

int web_requests_size()
{
    std::lock_guard<std::mutex> l(web_mutex);
    return static_cast<int>(requests.size());
}

int web_responses_size()
{
    std::lock_guard<std::mutex> l(web_mutex);
    return static_cast<int>(responses.size());
}

void set_web_client_timeout_ms(int ms) { request_timeout_ms.store(ms > 0 ? ms : 30000); }

long long steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
