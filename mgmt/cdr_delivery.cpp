#include "mgmt/cdr_delivery.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "db/config.h"
#include "foundation/hex_digit.h"
#include "foundation/mutex.h"
#include "foundation/trace.h"
#include "mgmt/webclient.h"

namespace {

// A listener that stays away for long costs memory and spool, not calls.
constexpr size_t max_records = 1000;
constexpr int backoff_factor_limit = 64;
char const spool_name[] = "cdr_spool.txt";

struct record {
    unsigned long long seq = 0;
    bool line = false; // TCP; else HTTP(S)
    str target, headers, body;
};

struct listener_state {
    long long next_try = 0;
    int delay = 0; // 0 while the listener takes what it gets
};

// Guards the queue and the listeners' back-off; never held across the
// network or a file write.
std::mutex queue_mutex;
semaphore wake;
std::deque<record> records;
unsigned long long next_seq = 1;
bool spool_dirty = false;
std::map<std::string, listener_state> listeners;
// One write of the spool at a time: the sender's and the stop's.
std::mutex spool_mutex;
std::atomic<bool> spool_exists {false};

std::string key(str const& s) { return std::string(s.cbuffer(), static_cast<size_t>(s.length())); }

int retry_interval_ms()
{
    int const ms = ctrl_read_registry(ctrl_settings::cdr_retry_interval).value();
    return ms > 0 ? ms : 5000;
}

void enqueue(record&& r)
{
    {
        std::lock_guard<std::mutex> l(queue_mutex);
        if (records.size() >= max_records) {
            log_msg(log_group::soap, 0, str::sprintf("Call record queue full: a record for %s is lost", r.target));
            return;
        }
        r.seq = next_seq++;
        records.push_back(std::move(r));
        spool_dirty = true;
    }
    wake.signal();
}

// ---- the spool: one record a line, "http" or "tcp", the target, then the
// headers and the body in hex ("-" for none) ----

str hex_or_dash(str const& v) { return v.empty() ? str("-") : str::sprintf("%h", v); }

bool unhex(str const& text, str& out)
{
    out = str();
    if (text == "-")
        return true;
    if (text.length() % 2 != 0)
        return false;
    std::string bytes;
    bytes.reserve(static_cast<size_t>(text.length() / 2));
    for (int i = 0; i < text.length(); i += 2) {
        int const hi = utils::hex_digit(static_cast<unsigned char>(text[i]));
        int const lo = utils::hex_digit(static_cast<unsigned char>(text[i + 1]));
        if (hi < 0 || lo < 0)
            return false;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    out = str(bytes.data(), static_cast<int>(bytes.size()));
    return true;
}

str spool_text()
{
    str out;
    for (record const& r : records) {
        out += r.line ? "tcp " : "http ";
        out += r.target;
        out += ' ';
        out += hex_or_dash(r.headers);
        out += ' ';
        out += hex_or_dash(r.body);
        out += '\n';
    }
    return out;
}

// Writes the queue as it is now, or removes the spool when nothing waits.
bool write_spool()
{
    std::lock_guard<std::mutex> s(spool_mutex);
    str text;
    {
        std::lock_guard<std::mutex> l(queue_mutex);
        if (!spool_dirty)
            return true;
        spool_dirty = false;
        text = spool_text();
    }
    if (text.empty()) {
        if (spool_exists.exchange(false))
            str::remove_file(str(spool_name), true);
        return true;
    }
    if (text.write_file(str(spool_name))) {
        spool_exists = true;
        return true;
    }
    log_msg(log_group::soap, 0, str::sprintf("Call records waiting for their listeners could not be kept in %S",
                                    spool_name));
    std::lock_guard<std::mutex> l(queue_mutex);
    spool_dirty = true;
    return false;
}

// ---- sending ----

// After the sender's end of a line's connection: waits for the listener to
// close it or answer. False when it reset the connection, which it does when
// it closes with bytes unread: the line was not taken. A listener that holds
// the connection past the client's time-out got the line all the same.
bool listener_took_line(int fd, str const& target)
{
    long long const until = steady_ms() + request_time_ms();
    for (;;) {
        long long const left = until - steady_ms();
        if (left <= 0) {
            log_msg(log_group::soap, 4, str::sprintf("Call record listener %s keeps its connection after the line", target));
            return true;
        }
        pollfd p {fd, POLLIN, 0};
        int const r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            return true; // not to be watched: the line went out
        if (r <= 0)
            continue;
        char buf[512];
        ssize_t const k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k >= 0)
            return true; // closed having read it all, or answered it
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            continue;
        log_msg(log_group::soap, 4, str::sprintf("Call record to %s not taken: the listener reset the connection", target));
        return false;
    }
}

// Each line on a connection of its own, whose end follows the line: a
// listener that takes one line a connection and one that reads on until the
// end both have it at once. No guess is made from time of how a listener
// treats a connection: one kept for the next line went, under load, to a
// listener slow to close after its first, and the lines ran together or
// were lost.
bool send_line(record const& r)
{
    str failure;
    int const fd = client_connect(r.target, failure);
    if (fd < 0) {
        log_msg(log_group::soap, 4, str::sprintf("Call record to %s not sent: %s", r.target, failure));
        return false;
    }
    bool const taken =
        client_send_within(fd, r.body) && ::shutdown(fd, SHUT_WR) == 0 && listener_took_line(fd, r.target);
    ::close(fd);
    return taken;
}

bool send_document(record const& r)
{
    webclient_request q;
    if (!http_client_make_request(r.target, str("POST"), r.body, r.headers, q)) {
        log_msg(log_group::soap, 4, str::sprintf("Call record to %s not sent: not an HTTP URL", r.target));
        return false;
    }
    int const status = http_client_exchange(q).status;
    if (status >= 200 && status < 300)
        return true;
    if (status != 0)
        log_msg(log_group::soap, 4, str::sprintf("Call record to %s refused with %d", r.target, status));
    return false;
}

} // namespace

void cdr_delivery_http(str const& url, str const& document, str const& headers)
{
    record r;
    r.target = url;
    r.headers = headers;
    r.body = document;
    enqueue(std::move(r));
}

void cdr_delivery_tcp(str const& address, str const& line)
{
    record r;
    r.line = true;
    r.target = address;
    r.body = line;
    enqueue(std::move(r));
}

void cdr_delivery_load()
{
    str::remove_temporaries(str(spool_name));
    str const text = str::read_file(str(spool_name), true);
    if (text.empty())
        return;
    std::deque<record> loaded;
    bool damaged = false;
    for (int n = 0;; n++) {
        str const line = text.get_field(n, '\n');
        if (line.empty()) {
            if (text.get_rest(n, '\n').empty())
                break;
            continue;
        }
        record r;
        str const kind = line.get_field(0, ' ');
        r.line = kind == "tcp";
        r.target = line.get_field(1, ' ');
        if ((kind != "tcp" && kind != "http") || r.target.empty() || !unhex(line.get_field(2, ' '), r.headers)
            || !unhex(line.get_field(3, ' '), r.body) || !line.get_field(4, ' ').empty()) {
            damaged = true;
            continue;
        }
        loaded.push_back(std::move(r));
    }
    if (damaged) {
        // Kept as it was for whoever looks; the good records go on.
        str const aside = str::sprintf("cdr_spool-damaged-%d.txt", str::arg_int(static_cast<int>(time(nullptr))));
        text.write_file(aside);
        log_msg(log_group::general, 0, str::sprintf("Damaged call record spool %S copied to %s", spool_name, aside));
    }
    std::lock_guard<std::mutex> l(queue_mutex);
    for (record& r : loaded) {
        r.seq = next_seq++;
        records.push_back(std::move(r));
    }
    spool_exists = true;
    spool_dirty = true;
    log_msg(log_group::soap, 2,
        str::sprintf("%d call records wait for their listeners", str::arg_int(static_cast<int>(records.size()))));
}

void run_cdr_delivery()
{
    for (;;) {
        record r;
        bool have = false, waiting = false;
        long long wait = -1;
        {
            std::lock_guard<std::mutex> l(queue_mutex);
            long long const now = steady_ms();
            // The first record of each listener, in order: a later one never
            // overtakes it.
            std::set<std::string> seen;
            for (record const& candidate : records) {
                std::string const k = key(candidate.target);
                if (!seen.insert(k).second)
                    continue;
                auto const it = listeners.find(k);
                if (it != listeners.end() && it->second.next_try > now) {
                    long long const left = it->second.next_try - now;
                    wait = wait < 0 ? left : std::min(wait, left);
                    continue;
                }
                r = candidate;
                have = true;
                break;
            }
            for (auto const& [name, state] : listeners)
                waiting = waiting || state.delay > 0;
        }
        // The spool is written only while a record waits for its listener,
        // not for every record that goes straight out.
        if (waiting || spool_exists)
            write_spool();
        if (!have) {
            wake.wait(wait < 0 ? -1 : static_cast<int>(std::min<long long>(wait, 86400000LL)));
            continue;
        }
        bool const sent = r.line ? send_line(r) : send_document(r);
        std::lock_guard<std::mutex> l(queue_mutex);
        listener_state& state = listeners[key(r.target)];
        if (sent) {
            auto const it = std::find_if(
                records.begin(), records.end(), [&](record const& x) { return x.seq == r.seq; });
            if (it != records.end())
                records.erase(it);
            spool_dirty = true;
            state = listener_state();
            continue;
        }
        int const base = retry_interval_ms();
        state.delay = state.delay == 0 ? base : std::min(state.delay * 2, base * backoff_factor_limit);
        state.next_try = steady_ms() + state.delay;
        spool_dirty = true;
    }
}

namespace {

// Records whose listener is not known to be away.
bool any_due()
{
    std::lock_guard<std::mutex> l(queue_mutex);
    for (record const& r : records) {
        auto const it = listeners.find(key(r.target));
        if (it == listeners.end() || it->second.delay == 0)
            return true;
    }
    return false;
}

} // namespace

bool cdr_delivery_finish(int ms)
{
    long long const until = steady_ms() + ms;
    while (any_due() && steady_ms() < until)
        ::poll(nullptr, 0, 10);
    {
        std::lock_guard<std::mutex> l(queue_mutex);
        spool_dirty = true;
    }
    return write_spool();
}

int cdr_delivery_size()
{
    std::lock_guard<std::mutex> l(queue_mutex);
    return static_cast<int>(records.size());
}
