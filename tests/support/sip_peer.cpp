#include "tests/support/sip_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

namespace {

using clock = std::chrono::steady_clock;

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

std::string trim(std::string const& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The compact form of a header name, empty when it has none.
std::string compact_of(std::string const& name)
{
    static std::pair<char const*, char const*> const forms[] = {{"via", "v"}, {"from", "f"}, {"to", "t"},
        {"call-id", "i"}, {"contact", "m"}, {"content-length", "l"}, {"content-type", "c"}, {"event", "o"},
        {"subject", "s"}, {"supported", "k"}, {"refer-to", "r"}, {"referred-by", "b"}};
    std::string const n = lower(name);
    for (auto const& [longer, shorter] : forms)
        if (n == longer)
            return shorter;
    return "";
}

std::string random_hex(int n)
{
    unsigned char bytes[32];
    if (getrandom(bytes, size_t(n), 0) != n)
        memset(bytes, 0x5a, sizeof bytes);
    static char const digits[] = "0123456789abcdef";
    std::string r;
    for (int i = 0; i < n; i++)
        r += digits[bytes[i] & 15];
    return r;
}

void replace_all(std::string& s, std::string const& from, std::string const& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Where the headers of a stream's first message end, and its whole length;
// 0 while incomplete.
size_t whole_length(std::string const& s)
{
    size_t const end = s.find("\r\n\r\n");
    if (end == std::string::npos)
        return 0;
    std::optional<sip_text> head = parse_sip_text(s.substr(0, end + 4));
    size_t body = 0;
    if (head) {
        std::string const l = head->header("Content-Length");
        body = l.empty() ? 0 : size_t(std::strtoul(l.c_str(), nullptr, 10));
    }
    return s.size() >= end + 4 + body ? end + 4 + body : 0;
}

} // namespace

int sip_text::status() const { return is_response() ? std::atoi(start_line.c_str() + 8) : 0; }

std::string sip_text::method() const { return is_response() ? "" : start_line.substr(0, start_line.find(' ')); }

std::vector<std::string> sip_text::all(std::string const& name) const
{
    std::string const n = lower(name), c = compact_of(name);
    std::vector<std::string> r;
    for (auto const& [k, v] : headers) {
        std::string const lk = lower(k);
        if (lk == n || (!c.empty() && lk == c))
            r.push_back(v);
    }
    return r;
}

std::string sip_text::header(std::string const& name) const
{
    std::vector<std::string> const v = all(name);
    return v.empty() ? "" : v.front();
}

bool sip_text::has(std::string const& name) const { return !all(name).empty(); }

std::optional<sip_text> parse_sip_text(std::string const& text)
{
    size_t const end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        return std::nullopt;
    sip_text m;
    m.raw = text;
    m.body = text.substr(end + 4);
    size_t line_end = text.find("\r\n");
    m.start_line = text.substr(0, line_end);
    for (size_t at = line_end + 2; at < end + 2;) {
        size_t e = text.find("\r\n", at);
        std::string line = text.substr(at, e - at);
        at = e + 2;
        // Folded lines continue the header before.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !m.headers.empty()) {
            m.headers.back().second += " " + trim(line);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            return std::nullopt;
        m.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return m;
}

sip_peer::sip_peer() { new_call(); }

sip_peer::~sip_peer() { close(); }

void sip_peer::new_call()
{
    tag_ = random_hex(10);
    call_id_ = random_hex(16) + "@peer";
}

std::string sip_peer::host() const
{
    return family_ == AF_INET6 ? "[" + adr_ + "]:" + std::to_string(port_) : adr_ + ":" + std::to_string(port_);
}

bool sip_peer::open(transport_kind kind, int family, int port)
{
    close();
    kind_ = kind;
    family_ = family;
    target_port_ = port;
    adr_ = family == AF_INET6 ? "::1" : source.empty() ? "127.0.0.1" : source;
    fd_ = socket(family, (kind == udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    sockaddr_storage target {};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&target);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(uint16_t(port));
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&target);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(uint16_t(port));
        len = sizeof(sockaddr_in);
    }
    if (kind == tcp && family == AF_INET && !source.empty()) {
        sockaddr_in own {};
        own.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &own.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
            error = "bind " + source + ": " + strerror(errno);
            close();
            return false;
        }
    }
    if (kind == tcp) {
        // With a deadline: a listener that is not served leaves the
        // connection waiting in its backlog.
        int const flags = fcntl(fd_, F_GETFL);
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        int r = connect(fd_, reinterpret_cast<sockaddr*>(&target), len);
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p {fd_, POLLOUT, 0};
            int err = ETIMEDOUT;
            socklen_t err_len = sizeof err;
            if (poll(&p, 1, 5000) == 1)
                getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &err_len);
            errno = err;
            r = err == 0 ? 0 : -1;
        }
        if (r != 0) {
            error = std::string("connect: ") + strerror(errno);
            close();
            return false;
        }
        fcntl(fd_, F_SETFL, flags);
    } else {
        sockaddr_storage own {};
        own.ss_family = sa_family_t(family);
        if (family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&own)->sin6_addr = in6addr_loopback;
        else if (source.empty() || inet_pton(AF_INET, source.c_str(), &reinterpret_cast<sockaddr_in*>(&own)->sin_addr) != 1)
            reinterpret_cast<sockaddr_in*>(&own)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&own), len) != 0 ||
            connect(fd_, reinterpret_cast<sockaddr*>(&target), len) != 0) {
            error = std::string("bind/connect: ") + strerror(errno);
            close();
            return false;
        }
    }
    sockaddr_storage own {};
    socklen_t own_len = sizeof own;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &own_len);
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&own)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&own)->sin_port);
    return true;
}

void sip_peer::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    stream_.clear();
    datagrams_.clear();
    closed_ = false;
}

std::string sip_peer::fill(std::string const& text)
{
    std::string s = text;
    if (s.find("{branch}") != std::string::npos)
        branch_ = "z9hG4bK" + random_hex(12);
    replace_all(s, "{adr}", adr_);
    replace_all(s, "{port}", std::to_string(port_));
    replace_all(s, "{host}", host());
    replace_all(s, "{transport}", kind_ == udp ? "UDP" : "TCP");
    replace_all(s, "{target}",
        (family_ == AF_INET6 ? "[" + adr_ + "]" : adr_) + ":" + std::to_string(target_port_));
    replace_all(s, "{branch}", branch_);
    replace_all(s, "{tag}", tag_);
    replace_all(s, "{call-id}", call_id_);
    size_t const end = s.find("\r\n\r\n");
    if (end != std::string::npos)
        replace_all(s, "{content-length}", std::to_string(s.size() - end - 4));
    return s;
}

bool sip_peer::send(std::string const& text)
{
    return send_raw(fill(text));
}

bool sip_peer::send_raw(std::string const& bytes)
{
    if (fd_ < 0) {
        error = "not open";
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("send: ") + strerror(errno);
            return false;
        }
        done += size_t(n);
        if (kind_ == udp)
            break;
    }
    return true;
}

int sip_peer::read_some(clock::time_point deadline)
{
    if (fd_ < 0 || closed_)
        return 0;
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left < 0)
            return -1;
        pollfd p {fd_, POLLIN, 0};
        int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        char buffer[65536];
        ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (kind_ == udp) {
            // A refused datagram (ICMP) reads as an error: nothing came.
            if (n < 0)
                continue;
            datagrams_.emplace_back(buffer, size_t(n));
            return int(n) + 1;
        }
        if (n <= 0) {
            closed_ = true;
            return 0;
        }
        stream_.append(buffer, size_t(n));
        return int(n);
    }
}

std::optional<sip_text> sip_peer::next(clock::time_point deadline)
{
    for (;;) {
        if (kind_ == udp && !datagrams_.empty()) {
            std::string d = std::move(datagrams_.front());
            datagrams_.erase(datagrams_.begin());
            if (auto m = parse_sip_text(d))
                return m;
            continue; // not SIP (a STUN answer): not what is waited for
        }
        if (kind_ == tcp) {
            // Blank-line keep-alives before a message are skipped.
            size_t lead = 0;
            while (lead < stream_.size() && (stream_[lead] == '\r' || stream_[lead] == '\n'))
                lead++;
            stream_.erase(0, lead);
            if (size_t n = whole_length(stream_)) {
                std::string one = stream_.substr(0, n);
                stream_.erase(0, n);
                if (auto m = parse_sip_text(one))
                    return m;
                continue;
            }
        }
        int const r = read_some(deadline);
        if (r <= 0) {
            error = r == 0 ? "the daemon closed the connection" : "nothing matching arrived in time";
            return std::nullopt;
        }
    }
}

std::optional<sip_text> sip_peer::expect(
    std::string const& start, std::vector<header_match> const& headers, std::chrono::milliseconds timeout)
{
    auto r = expect(
        [&](sip_text const& m) {
            if (m.start_line.compare(0, start.size(), start) != 0)
                return false;
            for (header_match const& h : headers) {
                std::vector<std::string> const values = m.all(h.name);
                bool found = false;
                for (std::string const& v : values)
                    found = found || v.find(h.contains) != std::string::npos;
                if (!found)
                    return false;
            }
            return true;
        },
        timeout);
    if (!r)
        error += " (waited for \"" + start + "\")";
    return r;
}

std::optional<sip_text> sip_peer::expect(
    std::function<bool(sip_text const&)> const& match, std::chrono::milliseconds timeout)
{
    auto const deadline = clock::now() + timeout;
    for (;;) {
        std::optional<sip_text> m = next(deadline);
        if (!m) {
            for (sip_text const& s : skipped)
                error += "\nskipped: " + s.start_line;
            return std::nullopt;
        }
        if (match(*m))
            return m;
        skipped.push_back(std::move(*m));
    }
}

bool sip_peer::silent_for(std::chrono::milliseconds timeout)
{
    if (!datagrams_.empty() || !stream_.empty())
        return false;
    return read_some(clock::now() + timeout) < 0;
}

std::string sip_peer::receive_raw(std::chrono::milliseconds timeout)
{
    auto const deadline = clock::now() + timeout;
    if (kind_ == udp) {
        if (datagrams_.empty() && read_some(deadline) <= 0)
            return "";
        std::string d = std::move(datagrams_.front());
        datagrams_.erase(datagrams_.begin());
        return d;
    }
    if (stream_.empty() && read_some(deadline) <= 0)
        return "";
    std::string s;
    s.swap(stream_);
    return s;
}

bool sip_peer::closed_within(std::chrono::milliseconds timeout)
{
    auto const deadline = clock::now() + timeout;
    for (;;) {
        int const r = read_some(deadline);
        if (r == 0)
            return true;
        if (r < 0)
            return false;
    }
}

} // namespace test_support
