#include "mgmt/cdr_delivery.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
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

// Each listener's own room: one that stays away costs memory and spool,
// never a record of another.
constexpr size_t max_records = 1000;
constexpr int backoff_factor_limit = 64;
char const spool_name[] = "cdr_spool.txt";

// A record that fails this often (its listener away for well over an hour
// at the default interval, or refusing it) is given up: logged and counted.
constexpr int max_tries = 20;
// The first line of a connection goes alone, and the next follows once the
// connection stayed open this long past its acknowledgement: a collector
// that takes one line a connection closes it meanwhile, however slowly, and
// finds no second line run together with the first.
constexpr int settle_first_ms = 1000;
// Lines acknowledged on a kept connection stay at hand, to go again should
// the collector's system reset the connection: as much as a collector that
// stopped reading can hold unread.
constexpr size_t replay_bytes = 256 * 1024;
// Bytes handed to a connection at once; more wait for it to take them.
constexpr size_t write_batch = 64 * 1024;
// How often a connection with lines not yet acknowledged is looked at: soon
// after writing, less often while the collector takes nothing.
constexpr int ack_look_first_ms = 2;
constexpr int ack_look_max_ms = 200;
// A listener's thread with nothing to send looks this often anyway.
constexpr int idle_look_ms = 10000;
// A collector host that vanishes is found within a minute: data it does not
// acknowledge for this long, or keep-alive probes it does not answer, end
// the connection.
constexpr unsigned user_timeout_ms = 30000;
constexpr int keepalive_idle_s = 20, keepalive_interval_s = 10, keepalive_count = 3;

struct record {
    unsigned long long seq = 0;
    bool line = false; // TCP; else HTTP(S)
    int tries = 0;
    str target, headers, body;
};

struct listener_state {
    // In order; only the listener's thread takes from the front.
    std::deque<record> records;
    // The first records that are on the kept connection, not yet
    // acknowledged.
    size_t written = 0;
    long long next_try = 0;
    int delay = 0; // 0 while the listener takes what it gets
    bool served = false; // its thread runs
    int wake = -1; // its thread's eventfd, told of each new record
};

// Guards the queues and the listeners' state; never held across a wait for
// the network or a file write.
std::mutex queue_mutex;
std::atomic<int> records_given_up {0};
// Wakes the sender for a pass (threads to start, the spool to write); many
// changes meanwhile make one pass.
semaphore wake;
std::atomic<bool> wake_pending {false};
unsigned long long next_seq = 1;
bool spool_dirty = false;
std::map<std::string, listener_state> listeners;
// One write of the spool at a time: the sender's and the stop's.
std::mutex spool_mutex;
std::atomic<bool> spool_exists {false};

// A listener is its kind and its target.
std::string key(record const& r)
{
    return (r.line ? "tcp " : "http ") + std::string(r.target.cbuffer(), static_cast<size_t>(r.target.length()));
}

int retry_interval_ms()
{
    int const ms = ctrl_read_registry(ctrl_settings::cdr_retry_interval).value();
    return ms > 0 ? ms : 5000;
}

void wake_sender()
{
    if (!wake_pending.exchange(true))
        wake.signal();
}

// Caller holds queue_mutex, which keeps the descriptor open.
void wake_thread(listener_state const& s)
{
    if (s.wake >= 0) {
        uint64_t const one = 1;
        (void)!::write(s.wake, &one, sizeof one);
    }
}

void enqueue(record&& r)
{
    {
        std::lock_guard<std::mutex> l(queue_mutex);
        listener_state& s = listeners[key(r)];
        if (s.records.size() >= max_records) {
            log_msg(log_group::soap, 0, str::sprintf("Call record queue full: a record for %s is lost", r.target));
            return;
        }
        r.seq = next_seq++;
        s.records.push_back(std::move(r));
        spool_dirty = true;
        wake_thread(s);
    }
    wake_sender();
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
    for (auto const& [name, state] : listeners)
        for (record const& r : state.records) {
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

// The end of a try, under queue_mutex: the listener's first record was
// taken, or it failed and waits with a back-off; a record that failed too
// often is given up.
void tried(listener_state& s, bool taken)
{
    if (taken) {
        s.records.pop_front();
        s.delay = 0;
        s.next_try = 0;
    } else {
        int const base = retry_interval_ms();
        s.delay = s.delay == 0 ? base : std::min(s.delay * 2, base * backoff_factor_limit);
        s.next_try = steady_ms() + s.delay;
        record& r = s.records.front();
        if (++r.tries >= max_tries) {
            log_msg(log_group::soap, 1,
                str::sprintf("Call record to %s given up after %d attempts", r.target, str::arg_int(max_tries)));
            s.records.pop_front();
            records_given_up++;
        }
    }
    spool_dirty = true;
    wake_sender();
}

// Caller holds queue_mutex: the listener's thread ends.
void thread_ends(listener_state& s)
{
    s.served = false;
    if (s.wake >= 0)
        ::close(s.wake);
    s.wake = -1;
}

// Waits for a new record of the listener or for `ms`.
void wait_for_record(int wake_fd, long long ms)
{
    pollfd p {wake_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::clamp(ms, 0LL, static_cast<long long>(idle_look_ms)))) > 0) {
        uint64_t n = 0;
        (void)!::read(wake_fd, &n, sizeof n);
    }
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

// The documents of an HTTP(S) listener, one request each, in order.
void serve_documents(std::string const& k, int wake_fd)
{
    std::unique_lock<std::mutex> l(queue_mutex);
    for (;;) {
        listener_state& s = listeners[k];
        if (s.records.empty()) {
            thread_ends(s);
            return;
        }
        long long const now = steady_ms();
        if (s.next_try > now) {
            l.unlock();
            wait_for_record(wake_fd, s.next_try - now);
            l.lock();
            continue;
        }
        record const r = s.records.front();
        l.unlock();
        bool const taken = send_document(r);
        l.lock();
        tried(s, taken);
    }
}

// How the collector ended a connection. Linux tells a reset that follows
// the collector's own close (it had read all the connection brought, and
// lines that came after its close were refused: EPIPE) from a reset of a
// connection it closed with lines unread (ECONNRESET).
enum class ending {
    open,
    closed, // after reading all it acknowledged
    reset, // with lines perhaps unread
    failed, // the network: the host vanished, a route went
};

ending ending_of(int error)
{
    if (error == 0 || error == EPIPE)
        return ending::closed;
    return error == ECONNRESET ? ending::reset : ending::failed;
}

// A line on the kept connection that the collector's system has not yet
// acknowledged: the listener's records up to `written` in order.
struct unacked_line {
    long long end; // offset in the connection's bytes just past the line
    str body;
};

// The connection kept to one TCP listener. Lines go on it in a stream and
// each counts as taken once the collector's system acknowledged it (the
// send queue shrank past it), but stays at hand (replay) until a clean end:
// a reset, a host that vanished, says the collector may not have read what
// it acknowledged, and those lines go again on a new connection, first the
// oldest. A line twice is better than a line lost.
//
// The first line of a connection is the exception, counted taken for good
// once acknowledged or answered by a reset: a collector that takes one line
// a connection says so by closing, some with a reset after reading, and
// sending its line again would repeat it for ever. A close (FIN) that came
// before the first line was acknowledged says it was not read.
struct line_connection {
    int fd = -1;
    bool first_taken = false;
    long long first_taken_at = 0;
    long long handed = 0; // bytes the kernel took
    long long appended = 0; // bytes handed or waiting in out
    std::string out;
    std::deque<unacked_line> unacked;
    std::deque<str> replay;
    size_t replay_size = 0;
    int ack_look_ms = ack_look_first_ms;

    // The first line's time is over: lines follow each other.
    bool streaming(long long now) const { return first_taken && now >= first_taken_at + settle_first_ms; }

    // Caller holds queue_mutex. Lines acknowledged up to `acked` bytes leave
    // the queue.
    void take(listener_state& s, long long acked)
    {
        while (!unacked.empty() && unacked.front().end <= acked) {
            take_front(s);
            if (!first_taken) {
                first_taken = true;
                first_taken_at = steady_ms();
            } else {
                replay_size += static_cast<size_t>(unacked.front().body.length());
                replay.push_back(std::move(unacked.front().body));
                while (replay_size > replay_bytes || replay.size() > max_records) {
                    replay_size -= static_cast<size_t>(replay.front().length());
                    replay.pop_front();
                }
            }
            unacked.pop_front();
            ack_look_ms = ack_look_first_ms;
        }
    }

    void take_front(listener_state& s)
    {
        s.written--;
        tried(s, true);
    }

    // Caller holds queue_mutex. Lines the collector may not have read go
    // back to the front of the queue; the descriptor is closed.
    void end(listener_state& s, str const& target, ending how, long long acked)
    {
        if (how == ending::closed)
            take(s, acked);
        bool const first_left = !first_taken && !unacked.empty();
        if (first_left && how == ending::reset) {
            take_front(s);
            unacked.pop_front();
        }
        s.written = 0;
        if (how != ending::closed && !replay.empty()) {
            log_msg(log_group::soap, 4,
                str::sprintf("Call record listener %s: the connection ended with %d lines perhaps unread; they go again",
                    target, str::arg_int(static_cast<int>(replay.size()))));
            for (auto it = replay.rbegin(); it != replay.rend(); ++it) {
                record r;
                r.seq = next_seq++;
                r.line = true;
                r.target = target;
                r.body = *it;
                s.records.push_front(std::move(r));
            }
            spool_dirty = true;
        }
        // A host that vanished, or a collector that closed before its first
        // line came, counts as a failed try, with its back-off.
        if ((how == ending::failed || (first_left && how == ending::closed)) && !s.records.empty())
            tried(s, false);
        ::close(fd);
        *this = line_connection();
    }

    // Bytes the collector's system acknowledged; -1 when the connection
    // cannot say.
    long long acked() const
    {
        int queued = 0;
        return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? handed - queued : -1;
    }

    // Hands what waits to the kernel; how the connection ended.
    ending flush()
    {
        while (!out.empty()) {
            ssize_t const k = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k > 0) {
                out.erase(0, static_cast<size_t>(k));
                handed += k;
            } else if (k < 0 && errno == EINTR) {
                continue;
            } else if (k == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else {
                return ending_of(errno);
            }
        }
        return ending::open;
    }

    // Reads what the collector sent (nothing of it is used), a bounded
    // amount a call; how the connection ended.
    ending read_peer() const
    {
        for (int reads = 0; reads < 128; reads++) {
            char buf[512];
            ssize_t const k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (k > 0)
                continue;
            if (k < 0 && errno == EINTR)
                continue;
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return ending::open;
            if (k < 0)
                return ending_of(errno);
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            return ending_of(error);
        }
        return ending::open;
    }
};

int open_line_connection(str const& target)
{
    str failure;
    int const fd = client_connect(target, failure);
    if (fd < 0) {
        log_msg(log_group::soap, 4, str::sprintf("Call record to %s not sent: %s", target, failure));
        return -1;
    }
    int const on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_s, sizeof keepalive_idle_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_s, sizeof keepalive_interval_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_count, sizeof keepalive_count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
    return fd;
}

// The lines of a TCP listener on the connection kept for it (see
// line_connection). The thread ends once nothing waits for its listener and
// no connection to it is kept.
void serve_lines(std::string const& k, int wake_fd)
{
    line_connection c;
    str target;
    for (;;) {
        bool connect = false;
        long long wait = idle_look_ms;
        {
            std::lock_guard<std::mutex> l(queue_mutex);
            listener_state& s = listeners[k];
            long long const now = steady_ms();
            if (c.fd < 0 && s.records.empty()) {
                thread_ends(s);
                return;
            }
            if (c.fd < 0 && s.next_try > now) {
                wait = s.next_try - now;
            } else if (c.fd < 0) {
                connect = true;
                target = s.records.front().target;
            } else if (c.appended == 0 || c.streaming(now)) {
                while (s.written < s.records.size() && c.out.size() < write_batch) {
                    str const& body = s.records[s.written++].body;
                    c.out.append(body.cbuffer(), static_cast<size_t>(body.length()));
                    c.appended += body.length();
                    c.unacked.push_back({c.appended, body});
                    c.ack_look_ms = ack_look_first_ms;
                    if (!c.streaming(now))
                        break;
                }
            }
        }
        if (connect) {
            int const fd = open_line_connection(target);
            std::lock_guard<std::mutex> l(queue_mutex);
            if (fd < 0)
                tried(listeners[k], false);
            c.fd = fd;
            continue;
        }
        if (c.fd < 0) {
            wait_for_record(wake_fd, wait);
            continue;
        }
        ending how = c.flush();
        long long acked = c.acked();
        if (how == ending::open && acked < 0)
            how = ending::failed;
        {
            std::lock_guard<std::mutex> l(queue_mutex);
            listener_state& s = listeners[k];
            if (how != ending::open) {
                c.end(s, target, how, acked);
                continue;
            }
            c.take(s, acked);
        }
        long long const now = steady_ms();
        if (!c.unacked.empty()) {
            wait = c.ack_look_ms;
            c.ack_look_ms = std::min(c.ack_look_ms * 2, ack_look_max_ms);
        } else if (c.first_taken && !c.streaming(now)) {
            wait = c.first_taken_at + settle_first_ms - now;
        }
        pollfd p[2] = {{c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0}, {wake_fd, POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(std::clamp(wait, 0LL, static_cast<long long>(idle_look_ms)))) <= 0)
            continue;
        if (p[1].revents & POLLIN) {
            uint64_t n = 0;
            (void)!::read(wake_fd, &n, sizeof n);
        }
        if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            // What it acknowledged before it ended, asked before the ending
            // is known, so that a reset coming meanwhile is not missed.
            acked = c.acked();
            how = c.read_peer();
            if (how != ending::open) {
                std::lock_guard<std::mutex> l(queue_mutex);
                c.end(listeners[k], target, how, acked);
            }
        }
    }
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
        listeners[key(r)].records.push_back(std::move(r));
    }
    spool_exists = true;
    spool_dirty = true;
    log_msg(log_group::soap, 2,
        str::sprintf("%d call records wait for their listeners", str::arg_int(static_cast<int>(loaded.size()))));
}

void run_cdr_delivery()
{
    for (;;) {
        bool waiting = false;
        {
            std::lock_guard<std::mutex> l(queue_mutex);
            for (auto& [name, state] : listeners) {
                if (!state.served && !state.records.empty()) {
                    state.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
                    state.served = true;
                    std::thread(state.records.front().line ? serve_lines : serve_documents, name, state.wake).detach();
                }
                waiting = waiting || state.delay > 0;
            }
        }
        // The spool is written only while a record waits for its listener,
        // not for every record that goes straight out.
        if (waiting || spool_exists)
            write_spool();
        wake.wait(idle_look_ms);
        wake_pending = false;
    }
}

namespace {

// Records whose listener is not known to be away.
bool any_due()
{
    std::lock_guard<std::mutex> l(queue_mutex);
    for (auto const& [name, state] : listeners)
        if (!state.records.empty() && state.delay == 0)
            return true;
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
    size_t n = 0;
    for (auto const& [name, state] : listeners)
        n += state.records.size();
    return static_cast<int>(n);
}
