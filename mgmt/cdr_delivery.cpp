#include "mgmt/cdr_delivery.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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

// A record that fails this often (its listener away for well over an hour
// at the default interval, or refusing it) is given up: logged and counted.
constexpr int max_tries = 20;
// How long a line must stay on a connection that the listener does not
// close before it counts as taken: the first line of a connection waits
// for a listener that closes after each line, however slowly; a later one
// for the reset of a listener that closed with it unread.
constexpr int settle_first_ms = 1000;
constexpr int settle_next_ms = 250;
// A listener's thread with nothing to send looks this often whether the
// listener closed the connection it keeps.
constexpr int idle_look_ms = 10000;

struct record {
    unsigned long long seq = 0;
    bool line = false; // TCP; else HTTP(S)
    int tries = 0;
    str target, headers, body;
};

struct listener_state {
    long long next_try = 0;
    int delay = 0; // 0 while the listener takes what it gets
    bool served = false; // its thread runs
};

// Guards the queue and the listeners' state; never held across the network
// or a file write.
std::mutex queue_mutex;
// The listeners' threads wait on it for their records; never destroyed, as
// they may still wait at the process's exit.
std::condition_variable& queued = *new std::condition_variable;
std::atomic<int> records_given_up {0};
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
    queued.notify_all();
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

// What became of a record: taken; to be sent again at once on a new
// connection (written to one the listener then closed); failed (back-off).
enum class outcome { taken, again, failed };

// The connection kept to one TCP listener, and how many lines it carried.
struct line_connection {
    int fd = -1;
    int lines = 0;
    void end()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        lines = 0;
    }
};

// Reads what the listener sent (nothing of it is used) until it would
// block, a bounded amount a call; true when it closed or reset the
// connection.
bool peer_ended(int fd)
{
    for (int reads = 0;; reads++) {
        char buf[512];
        ssize_t const k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k > 0 && reads >= 128)
            return false;
        if (k > 0)
            continue;
        if (k < 0 && errno == EINTR)
            continue;
        return !(k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

// Watches the connection for `ms`: true when the listener closed or reset
// it meanwhile.
bool ended_within(int fd, long long ms)
{
    long long const until = steady_ms() + ms;
    for (;;) {
        long long const left = until - steady_ms();
        pollfd p {fd, POLLIN, 0};
        int const r = ::poll(&p, 1, static_cast<int>(std::max(0LL, left)));
        if (r < 0 && errno != EINTR)
            return true;
        if (r > 0 && peer_ended(fd))
            return true;
        if (left <= 0)
            return false;
    }
}

// A line goes on the connection kept to its listener, which a collector
// that reads a stream keeps open and one that takes one line a connection
// closes. A line counts as taken once it stayed on a connection the
// listener kept open past it, or when it was the first line of a
// connection the listener then ended: closing, or resetting after reading,
// is how such a listener says it took its one line (a reset cannot tell
// "read" from "unread", so it is never asked to). A later line on a
// connection the listener ended may have been left unread: it goes again,
// first on a new connection, so at most once more.
outcome send_line(line_connection& c, record const& r)
{
    if (c.fd >= 0 && ended_within(c.fd, 0))
        c.end(); // it closed after the line before, as it may
    if (c.fd < 0) {
        str failure;
        c.fd = client_connect(r.target, failure);
        if (c.fd < 0) {
            log_msg(log_group::soap, 4, str::sprintf("Call record to %s not sent: %s", r.target, failure));
            return outcome::failed;
        }
        // A listener that vanishes without a word is found out while the
        // connection waits for the next line.
        int const on = 1, idle = 60, interval = 10, count = 3;
        ::setsockopt(c.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }
    bool const first = c.lines == 0;
    c.lines++;
    if (!client_send_within(c.fd, r.body)) {
        c.end();
        log_msg(log_group::soap, 4, str::sprintf("Call record to %s not sent: the connection failed", r.target));
        return first ? outcome::failed : outcome::again;
    }
    if (!ended_within(c.fd, first ? settle_first_ms : settle_next_ms))
        return outcome::taken;
    c.end();
    if (first)
        return outcome::taken;
    log_msg(log_group::soap, 4,
        str::sprintf("Call record listener %s ended the connection after an earlier line: the line goes again", r.target));
    return outcome::again;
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

namespace {

// The records of one listener, in order, on a thread of its own, so that a
// slow or dead listener holds back no other. The thread ends once nothing
// waits for its listener and no connection to it is kept.
void serve_listener(std::string const k)
{
    line_connection c;
    std::unique_lock<std::mutex> l(queue_mutex);
    for (;;) {
        listener_state& state = listeners[k];
        long long const now = steady_ms();
        auto const it = std::find_if(records.begin(), records.end(), [&](record const& x) { return key(x.target) == k; });
        if (it == records.end() || state.next_try > now) {
            if (it == records.end() && c.fd < 0) {
                state.served = false;
                return;
            }
            long long const wait = it == records.end() ? idle_look_ms : state.next_try - now;
            queued.wait_for(l, std::chrono::milliseconds(std::min<long long>(wait, idle_look_ms)));
            if (c.fd >= 0 && std::none_of(records.begin(), records.end(), [&](record const& x) { return key(x.target) == k; })) {
                l.unlock();
                if (ended_within(c.fd, 0))
                    c.end();
                l.lock();
            }
            continue;
        }
        record const r = *it;
        l.unlock();
        outcome const o = r.line ? send_line(c, r) : send_document(r) ? outcome::taken : outcome::failed;
        l.lock();
        if (o == outcome::again)
            continue;
        listener_state& after = listeners[k];
        auto const at = std::find_if(records.begin(), records.end(), [&](record const& x) { return x.seq == r.seq; });
        if (o == outcome::taken) {
            if (at != records.end())
                records.erase(at);
            after.delay = 0;
            after.next_try = 0;
        } else {
            int const base = retry_interval_ms();
            after.delay = after.delay == 0 ? base : std::min(after.delay * 2, base * backoff_factor_limit);
            after.next_try = steady_ms() + after.delay;
            if (at != records.end() && ++at->tries >= max_tries) {
                log_msg(log_group::soap, 1,
                    str::sprintf("Call record to %s given up after %d attempts", r.target, str::arg_int(max_tries)));
                records.erase(at);
                records_given_up++;
            }
        }
        spool_dirty = true;
        wake.signal();
    }
}

} // namespace

void run_cdr_delivery()
{
    for (;;) {
        bool waiting = false;
        {
            std::lock_guard<std::mutex> l(queue_mutex);
            for (record const& r : records) {
                listener_state& state = listeners[key(r.target)];
                if (!state.served) {
                    state.served = true;
                    std::thread(serve_listener, key(r.target)).detach();
                }
            }
            for (auto const& [name, state] : listeners)
                waiting = waiting || state.delay > 0;
        }
        // The spool is written only while a record waits for its listener,
        // not for every record that goes straight out.
        if (waiting || spool_exists)
            write_spool();
        wake.wait(idle_look_ms);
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

int cdr_delivery_given_up() { return records_given_up.load(); }

int cdr_delivery_size()
{
    std::lock_guard<std::mutex> l(queue_mutex);
    return static_cast<int>(records.size());
}
