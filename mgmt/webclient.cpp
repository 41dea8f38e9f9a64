#include "mgmt/webclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "calllegs/call_port.h"
#include "db/config.h"
#include "db/webpages.h"
#include "foundation/callback.h"
#include "foundation/hex_digit.h"
#include "foundation/locks.h"
#include "foundation/mutex.h"
#include "foundation/timeout.h"
#include "foundation/trace.h"
#include "runtime/dns.h"
#include "security/certificates.h"
#include "security/tls.h"

namespace {

// An unreachable server must not make the queue grow without end.
constexpr size_t max_queued = 1000;
constexpr int read_size = 32768;
constexpr int send_size = 65536;

// A leaf lock: guards the request list, the responses, the next id and the
// timer; never held across the network or a callback.
std::mutex web_mutex;
semaphore web_sema;
std::deque<webclient_request> web_requests;
std::map<int, webclient_response> web_responses;
int id = 1;
timeout tolmund_web_timeout;


// Host and port text of an address: the port after the first ":" outside
// square brackets, the host without the brackets.
void split_address(str const& address, str& host, str& port)
{
    if (!address.empty() && address[0] == '[') {
        int const close = address.find(str("]"));
        host = close > 0 ? address.substr(1, close - 1) : address.substr(1);
        port = close > 0 && close + 1 < address.length() && address[close + 1] == ':' ? address.substr(close + 2)
                                                                                        : str();
        return;
    }
    int const colon = address.find(str(":"));
    host = colon >= 0 ? address.leftstr(colon) : address;
    port = colon >= 0 ? address.substr(colon + 1) : str();
}

bool has_line_break(str const& v) { return v.contains_char('\r') || v.contains_char('\n'); }

// Nothing of a configured address may add lines to the request.
bool usable_http_request(str const& address, str const& path, str const& method)
{
    if (address.empty()) {
        log_msg(log_group::web_client, 2, str("HTTP address is empty"));
        return false;
    }
    if (has_line_break(address) || has_line_break(path) || has_line_break(method) || address.contains_char(' ')
        || path.contains_char(' ')) {
        log_msg(log_group::web_client, 2, str::sprintf("HTTP address %s is not usable", address));
        return false;
    }
    return true;
}

void webclient_enqueue(webclient_request&& q)
{
    {
        std::lock_guard<std::mutex> l(web_mutex);
        if (web_requests.size() >= max_queued) {
            log_msg(log_group::web_client, 2,
                str::sprintf("Too many outbound requests; dropped one to %s", q.address));
            return;
        }
        web_requests.push_back(std::move(q));
    }
    web_sema.signal();
}

bool wait_fd(int fd, short events, long long deadline)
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
        if (r == 0)
            return false;
    }
}

// A connected non-blocking socket to the address text ("[v6]" or dotted
// IPv4) and port, or -1.
int connect_within(str const& ip, int port, long long deadline)
{
    sockaddr_storage a {};
    socklen_t len = 0;
    str const bare = !ip.empty() && ip[0] == '[' ? ip.substr(1, ip.length() - 2) : ip;
    std::string const text(bare.cbuffer(), static_cast<size_t>(bare.length()));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
    } else {
        return -1;
    }
    int const fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0
        || (errno == EINPROGRESS && wait_fd(fd, POLLOUT, deadline))) {
        int error = 0;
        socklen_t elen = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &elen) == 0 && error == 0)
            return fd;
    }
    ::close(fd);
    return -1;
}

bool send_all(int fd, char const* data, int length, long long deadline)
{
    int off = 0;
    while (off < length) {
        int const chunk = std::min(length - off, send_size);
        ssize_t const k = ::send(fd, data + off, static_cast<size_t>(chunk), MSG_NOSIGNAL);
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

bool send_all(int fd, str const& data, long long deadline)
{
    return send_all(fd, data.cbuffer(), data.length(), deadline);
}

struct socket_holder {
    int fd = -1;
    ~socket_holder()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The authorities of the setting web_client_authorities, kept while the
// setting and the file stay as they were. Web-client thread and the
// call-record sender.
std::mutex authorities_mutex;
str authorities_name;
long long authorities_stamp = -1;
std::vector<str> authorities;

} // namespace

std::vector<str> web_client_authorities()
{
    str const name = ctrl_read_registry(ctrl_settings::web_client_authorities).strip(str::lws);
    long long stamp = -1;
    if (!name.empty() && valid_filename(name)) {
        std::string const path(name.cbuffer(), static_cast<size_t>(name.length()));
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            stamp = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    std::lock_guard<std::mutex> l(authorities_mutex);
    if (name == authorities_name && stamp == authorities_stamp)
        return authorities;
    authorities_name = name;
    authorities_stamp = stamp;
    authorities.clear();
    if (name.empty())
        return authorities;
    if (!valid_filename(name)) {
        log_msg(log_group::web_client, 2, str::sprintf("Authorities file %s is not below the working directory", name));
        return authorities;
    }
    authorities =
        parse_import_file(str::read_file(name, false), str("BEGIN CERTIFICATE"), str("END CERTIFICATE"));
    if (authorities.empty())
        log_msg(log_group::web_client, 2, str::sprintf("No authority read from %s", name));
    return authorities;
}

// ---- the answer ----

http_answer::result http_answer::add(char const* data, int length)
{
    if (phase_ == phase::done || length <= 0)
        return phase_ == phase::done ? result::whole : result::more;
    total_ += length;
    if (total_ > limit_)
        return result::too_long;
    switch (phase_) {
    case phase::length: {
        int const take = static_cast<int>(std::min<long long>(left_, length));
        body_.append(data, take);
        left_ -= take;
        if (left_ == 0)
            phase_ = phase::done;
        return phase_ == phase::done ? result::whole : result::more;
    }
    case phase::to_close: body_.append(data, length); return result::more;
    default: pending_.append(data, length); return parse();
    }
}

str http_answer::header(char const* name, char const* short_name) const
{
    // The status line is no header line.
    int const eol = head_.find(str("\n"));
    str const lines = eol >= 0 ? head_.substr(eol + 1) : str();
    str const value = short_name ? lines.get_record_content(str(name), str(short_name), ':', str::lws)
                                 : lines.get_record_content(str(name), ':', str::lws);
    return value.strip(str(" \t"));
}

int http_answer::status() const { return head_.get_field(1, ' ').value(); }

str http_answer::content_type() const { return header("Content-Type", "c"); }

void http_answer::start_body()
{
    body_ = str();
    int const s = status();
    str const te = header("Transfer-Encoding", nullptr).get_field(0, ';').strip(str(" \t"));
    str const cl = header("Content-Length", "l");
    // Interim answers and these two never have a body.
    if ((s >= 100 && s < 200) || s == 204 || s == 304) {
        phase_ = s < 200 ? phase::head : phase::done;
        started_ = false;
        return;
    }
    if (te.icmp("chunked")) {
        phase_ = phase::chunk_size;
        return;
    }
    if (cl.is_number() && cl.value() >= 0) {
        left_ = cl.value();
        phase_ = left_ == 0 ? phase::done : phase::length;
        return;
    }
    phase_ = phase::to_close;
}

http_answer::result http_answer::parse()
{
    for (;;) {
        unsigned char const* p = pending_.bytes();
        int const n = pending_.length();
        switch (phase_) {
        case phase::head: {
            if (!started_) {
                while (pos_ < n && (p[pos_] == ' ' || p[pos_] == '\t' || p[pos_] == '\r' || p[pos_] == '\n'))
                    pos_++;
                if (pos_ == n)
                    break;
                started_ = true;
                scan_ = pos_;
            }
            // The first CR LF CR LF, CR CR or LF LF ends the block.
            int end = -1;
            for (; scan_ + 1 < n; scan_++) {
                if (p[scan_] == '\r' && p[scan_ + 1] == '\n') {
                    if (scan_ + 3 >= n)
                        break; // not yet decided
                    if (p[scan_ + 2] == '\r' && p[scan_ + 3] == '\n') {
                        end = scan_ + 4;
                        break;
                    }
                } else if ((p[scan_] == '\r' || p[scan_] == '\n') && p[scan_ + 1] == p[scan_]) {
                    end = scan_ + 2;
                    break;
                }
            }
            if (end < 0)
                break;
            head_ = pending_.substr(pos_, end - pos_);
            pos_ = end;
            start_body();
            if (phase_ == phase::length && left_ > limit_)
                return result::too_long;
            continue;
        }
        case phase::length:
        case phase::to_close: {
            int const avail = n - pos_;
            int const take = phase_ == phase::length ? static_cast<int>(std::min<long long>(left_, avail)) : avail;
            body_.append(pending_.cbuffer() + pos_, take);
            pos_ += take;
            if (phase_ == phase::length) {
                left_ -= take;
                if (left_ == 0)
                    phase_ = phase::done;
            }
            break;
        }
        case phase::chunk_size: {
            if (scan_ < pos_)
                scan_ = pos_;
            while (scan_ + 1 < n && !(p[scan_] == '\r' && p[scan_ + 1] == '\n'))
                scan_++;
            if (scan_ + 1 >= n)
                break;
            str const field = pending_.substr(pos_, scan_ - pos_).get_field(0, ';').strip(str(" \t"));
            long long size = 0;
            for (int i = 0; i < field.length(); i++) {
                int const d = utils::hex_digit(static_cast<unsigned char>(field[i]));
                if (d < 0) {
                    size = 0;
                    break;
                }
                size = size * 16 + d;
                if (size > limit_)
                    return result::too_long;
            }
            pos_ = scan_ + 2;
            if (size == 0) {
                phase_ = phase::done;
                break;
            }
            left_ = size;
            phase_ = phase::chunk_data;
            continue;
        }
        case phase::chunk_data: {
            int const take = static_cast<int>(std::min<long long>(left_, n - pos_));
            body_.append(pending_.cbuffer() + pos_, take);
            pos_ += take;
            left_ -= take;
            if (left_ > 0)
                break;
            // The CR LF after the data.
            left_ = 2;
            phase_ = phase::chunk_end;
            continue;
        }
        case phase::chunk_end: {
            int const skip = static_cast<int>(std::min<long long>(left_, n - pos_));
            pos_ += skip;
            left_ -= skip;
            if (left_ > 0)
                break;
            phase_ = phase::chunk_size;
            continue;
        }
        case phase::done: break;
        }
        break;
    }
    // Only an unfinished header block or chunk-size line stays behind.
    if (phase_ == phase::done) {
        pending_ = str();
        pos_ = scan_ = 0;
        return result::whole;
    }
    if (pos_ > 0) {
        pending_ = pending_.substr(pos_);
        scan_ -= pos_;
        pos_ = 0;
        if (scan_ < 0)
            scan_ = 0;
    }
    return result::more;
}

void http_answer::at_close(bool clean)
{
    if (phase_ == phase::head) {
        head_ = pending_.substr(pos_);
        body_ = str();
    } else if (phase_ != phase::done) {
        cut_ = phase_ != phase::to_close || !clean;
    }
    pending_ = str();
    pos_ = scan_ = 0;
    phase_ = phase::done;
}

// ---- requests ----

str get_packet(webclient_request const& q)
{
    if (q.mode == webclient_request::mode_plain)
        return q.body;
    str host, port;
    split_address(q.address, host, port);
    str out;
    out += q.method;
    out += ' ';
    out += q.path;
    out += " HTTP/1.1\r\nHost: ";
    if (port.strip(str(" ")) == "80")
        out += !q.address.empty() && q.address[0] == '[' ? str("[") + host + str("]") : host;
    else
        out += q.address;
    out += "\r\n";
    if (!q.body.empty())
        out += str::sprintf("Content-Length: %d\r\n", str::arg_int(q.body.length()));
    out += q.headers;
    out += "Accept-Language: en-us\r\nUser-Agent: ";
    out += user_agent_value();
    out += "\r\n\r\n";
    out += q.body;
    return out;
}

void split_http_url(str const& url, str& scheme, str& address, str& path)
{
    address = str();
    path = str();
    str rest;
    if (url.leftstr(7) == "http://") {
        scheme = str("http");
        rest = url.substr(7);
    } else if (url.leftstr(8) == "https://") {
        scheme = str("https");
        rest = url.substr(8);
    } else {
        return;
    }
    int const slash = rest.find(str("/"));
    if (slash > 0) {
        address = rest.leftstr(slash);
        path = rest.substr(slash);
    } else {
        address = rest;
    }
    if (!address.empty()) {
        str host, port;
        split_address(address, host, port);
        if (port.empty())
            address += scheme == "https" ? str(":443") : str(":80");
    }
    if (path.empty())
        path = str("/");
}

webclient_response http_client_exchange(webclient_request const& q)
{
    webclient_response r;
    r.tag = q.tag;
    r.address = q.address;
    r.path = q.path;
    r.callback = q.callback;
    long long const deadline = steady_ms() + request_time_ms();

    str host, port_text;
    split_address(q.address, host, port_text);
    int port = port_text.strip(str(" ")).value();
    if (port <= 0 || port > 65535)
        port = 80;
    str const ip = host.empty() ? str() : dns_services.gethostbyname(host);
    bool const v6 = !ip.empty() && (ip[0] == '[' || ip.contains_char(':'));
    str const where = v6 ? str::sprintf("%s:%d", ip[0] == '[' ? ip : str("[") + ip + str("]"), str::arg_int(port))
                         : str::sprintf("%s:%d", ip, str::arg_int(port));
    log_msg(log_group::web_client, 8, str::sprintf("HTTP client: Connect to %s", where));
    socket_holder s;
    if (!ip.empty())
        s.fd = connect_within(ip, port, deadline);
    if (s.fd < 0) {
        log_msg(log_group::web_client, 4, str::sprintf("HTTP client: Cannot connect to %s", q.address));
        r.failure = ip.empty() ? str::sprintf("the name %s could not be resolved", host)
                               : str::sprintf("%s could not be reached", q.address);
        return r;
    }

    str const packet = get_packet(q);
    if (q.mode == webclient_request::mode_plain) {
        if (send_all(s.fd, packet, deadline))
            r.status = 200;
        else
            log_msg(log_group::web_client, 4, str::sprintf("HTTP client: Cannot send to %s", q.address));
        return r;
    }

    bool const secure = q.mode == webclient_request::mode_https;
    tls engine;
    bool sent = false;
    if (secure) {
        engine.set_description(str::sprintf("HTTP %s", where));
        // The engine checks the chain and this name before its handshake
        // ends; the request is handed to it only after that.
        engine.set_domain(host);
        engine.trust_authorities(web_client_authorities());
        engine.start_client();
        if (!send_all(s.fd, engine.filter_output(str()), deadline)) {
            log_msg(log_group::web_client, 4, str::sprintf("HTTP client: Cannot send to %s", q.address));
            r.failure = str::sprintf("the connection to %s ended before the request was sent", q.address);
            return r;
        }
    } else {
        sent = send_all(s.fd, packet, deadline);
        r.sent = sent;
        if (!sent) {
            log_msg(log_group::web_client, 4, str::sprintf("HTTP client: Cannot send to %s", q.address));
            r.failure = str::sprintf("the connection to %s ended before the request was sent", q.address);
            return r;
        }
    }

    http_answer answer(q.answer_limit);
    http_answer::result got = http_answer::result::more;
    char buffer[read_size];
    for (;;) {
        if (!wait_fd(s.fd, POLLIN, deadline)) {
            log_msg(log_group::web_client, 4, str::sprintf("HTTP client: Timeout on %s", q.address));
            r.failure = str::sprintf("%s did not answer in time", q.address);
            break;
        }
        ssize_t const k = ::recv(s.fd, buffer, sizeof buffer, 0);
        if (k < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (k <= 0) {
            // Over TLS a bare TCP close may be anyone's on the way.
            answer.at_close(!secure);
            break;
        }
        if (!secure) {
            got = answer.add(buffer, static_cast<int>(k));
        } else {
            str const plain = engine.filter_input(str(buffer, static_cast<int>(k)));
            if (engine.is_closed() && !sent) {
                log_msg(log_group::web_client, 2,
                    engine.certificate_rejected() ? str::sprintf("Certificate mismatch for %s", host)
                                                  : str::sprintf("HTTP client: TLS handshake with %s failed", host));
                r.failure = engine.certificate_rejected()
                    ? str::sprintf("the certificate of %s was rejected: it did not verify", host)
                    : str::sprintf("the TLS handshake with %s failed", host);
                return r;
            }
            if (!plain.empty())
                got = answer.add(plain);
            str out = engine.filter_output(str());
            if (engine.is_established() && !sent) {
                out += engine.filter_output(packet);
                sent = true;
            }
            bool const went = out.empty() || send_all(s.fd, out, deadline);
            r.sent = r.sent || (sent && went);
            if (!went) {
                log_msg(log_group::web_client, 4, str::sprintf("HTTP client: Cannot send to %s", q.address));
                r.failure = str::sprintf("the connection to %s ended before the request was sent", q.address);
                break;
            }
            if (engine.is_closed() && got == http_answer::result::more) {
                answer.at_close(engine.last_alert_received() == tls::close_notify);
                break;
            }
        }
        if (got != http_answer::result::more)
            break;
    }
    if (got == http_answer::result::too_long) {
        log_msg(log_group::web_client, 2,
            str::sprintf("HTTP client: Answer from %s longer than %d bytes", q.address,
                str::arg_int(int(std::min<long long>(q.answer_limit, INT_MAX)))));
        r.failure = str::sprintf("the answer from %s is longer than %d bytes", q.address,
            str::arg_int(int(std::min<long long>(q.answer_limit, INT_MAX))));
        return r;
    }
    // Part of an answer is no answer: a caller that acted on it would act
    // on a document or a decision cut anywhere.
    if (!answer.whole() || answer.cut()) {
        log_msg(log_group::web_client, 2,
            str::sprintf("HTTP client: The answer from %s ended after %d bytes of its body, before its end; "
                         "dropped",
                q.address, str::arg_int(answer.body().length())));
        if (r.failure.empty())
            r.failure = str::sprintf("the answer from %s was cut off after %d bytes of its body", q.address,
                str::arg_int(answer.body().length()));
        return r;
    }
    r.status = answer.status();
    r.body = answer.body();
    r.content_type = answer.content_type();
    return r;
}

bool http_client_make_request(
    str const& url, str const& method, str const& body, str const& headers, webclient_request& request)
{
    str scheme, address, path;
    split_http_url(url, scheme, address, path);
    if (address.empty() || !usable_http_request(address, path, method))
        return false;
    request.address = address;
    request.path = path;
    request.method = method;
    request.body = body;
    request.headers = headers;
    request.mode = scheme == "https" ? webclient_request::mode_https : webclient_request::mode_http;
    return true;
}

void http_client_request(str const& tag, str const& scheme, str const& address, str const& path, str const& method,
    str const& body, str const& headers, http_client_callback callback, long long answer_limit)
{
    ctrl_run_mutex.must_own("http_client_request");
    if (!usable_http_request(address, path, method))
        return;
    webclient_request q;
    q.tag = tag;
    q.address = address;
    q.path = path;
    q.method = method;
    q.body = body;
    q.headers = headers;
    q.callback = callback;
    q.mode = scheme == "https" ? webclient_request::mode_https : webclient_request::mode_http;
    q.answer_limit = answer_limit;
    webclient_enqueue(std::move(q));
}

void http_client_request(
    str const& tag, str const& scheme, str const& address, str const& path, http_client_callback callback)
{
    http_client_request(tag, scheme, address, path, str("GET"), str(), str("Accept: */*\r\n"), callback);
}

void http_client_request(str const& tag, str const& url, http_client_callback callback)
{
    str scheme, address, path;
    split_http_url(url, scheme, address, path);
    if (address.empty()) {
        log_msg(log_group::web_client, 4, str::sprintf("HTTP client: Cannot resolve URL %s", url));
        return;
    }
    http_client_request(tag, scheme, address, path, callback);
}

void plain_client_request(str const& tag, str const& address, str const& data, http_client_callback callback)
{
    ctrl_run_mutex.must_own("plain_client_request");
    if (address.empty()) {
        log_msg(log_group::web_client, 2, str("Plain address is empty"));
        return;
    }
    webclient_request q;
    q.tag = tag;
    q.address = address;
    q.body = data;
    q.callback = callback;
    q.mode = webclient_request::mode_plain;
    webclient_enqueue(std::move(q));
}

namespace {
// The failure of the answer being handed to its callback.
str& current_failure = *new str;
} // namespace

str const& http_client_failure() { return current_failure; }

void process_web(int)
{
    for (;;) {
        webclient_response r;
        {
            std::lock_guard<std::mutex> l(web_mutex);
            if (web_responses.empty())
                return;
            auto const first = web_responses.begin();
            r = std::move(first->second);
            web_responses.erase(first);
        }
        current_failure = r.failure;
        if (r.callback)
            r.callback(r.tag, r.address, r.path, r.status, r.body, r.content_type);
        current_failure = str();
    }
}

void run_web_client()
{
    for (;;) {
        webclient_request q;
        bool have = false;
        {
            std::lock_guard<std::mutex> l(web_mutex);
            if (!web_requests.empty()) {
                q = std::move(web_requests.front());
                web_requests.pop_front();
                have = true;
            }
        }
        if (!have) {
            web_sema.wait(60000);
            continue;
        }
        webclient_response r = http_client_exchange(q);
        std::lock_guard<std::mutex> l(web_mutex);
        web_responses.emplace(id, std::move(r));
        tolmund_web_timeout.callback(http_thread_queue, 0LL, callback_argument(&process_web, id));
        id++;
    }
}

int web_requests_size()
{
    std::lock_guard<std::mutex> l(web_mutex);
    return static_cast<int>(web_requests.size());
}

int web_responses_size()
{
    std::lock_guard<std::mutex> l(web_mutex);
    return static_cast<int>(web_responses.size());
}

int client_connect(str const& address, str& failure)
{
    str host, port_text;
    split_address(address.strip(str(" ")), host, port_text);
    int const port = port_text.value();
    if (host.empty() || !port_text.is_number() || port <= 0 || port > 65535) {
        failure = str("Bad address");
        return -1;
    }
    long long const deadline = steady_ms() + request_time_ms();
    str const ip = dns_services.gethostbyname(host);
    int const fd = ip.empty() ? -1 : connect_within(ip, port, deadline);
    if (fd < 0)
        failure = str("Cannot connect");
    return fd;
}

bool client_send_within(int fd, str const& data) { return send_all(fd, data, steady_ms() + request_time_ms()); }

long long request_time_ms()
{
    int const seconds = ctrl_read_registry(ctrl_settings::web_client_delay).value();
    return (seconds >= 1 ? seconds : 60) * 1000LL;
}

long long steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
