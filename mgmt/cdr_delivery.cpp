#include "mgmt/cdr_delivery.h"

#include <fcntl.h>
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
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "callcontrol/cdr.h"
#include "db/config.h"
#include "foundation/hex_digit.h"
#include "foundation/locks.h"
#include "foundation/mutex.h"
#include "foundation/thread_start.h"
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
// the collector's system reset the connection; each costs its bytes and its
// record. Once no more fit, the connection is ended in order (see
// line_connection), never a line let go unread.
constexpr size_t keep_bytes = 1024 * 1024;
// How long a collector has to close a connection the sender ended in order
// because its lines at hand were full; one that does not is taken to have
// left them unread.
constexpr int close_wait_ms = 10000;
// Bytes handed to a connection at once; more wait for it to take them.
constexpr size_t write_batch = 64 * 1024;
// How often a connection with lines not yet acknowledged is looked at: soon
// after writing, less often while the collector takes nothing.
constexpr int ack_look_first_ms = 2;
constexpr int ack_look_max_ms = 200;
// A listener's thread with nothing to send looks this often anyway.
constexpr int idle_look_ms = 10000;
// While listeners are served, the destination lists are looked at this
// often: a listener no list names any more is let go.
constexpr int config_look_ms = 2000;
// Changes of the queues reach the spool at most this often, each time in
// one append: records made together cost one write.
constexpr int spool_batch_ms = 20;
// A spool that could not be written is tried again this often.
constexpr int spool_retry_ms = 1000;
// The spool is written anew, without the records that left, once its file
// holds this much more than twice what waits.
constexpr long long spool_slack = 64 * 1024;
// A collector host that vanishes is found within a minute: data it does not
// acknowledge for this long, or keep-alive probes it does not answer, end
// the connection.
constexpr unsigned user_timeout_ms = 30000;
constexpr int keepalive_idle_s = 20, keepalive_interval_s = 10, keepalive_count = 3;
// A collector whose system answers every probe but takes no byte (its
// window stays closed) is away all the same once it took nothing for this
// long: its connection is renewed, with the back-off of a failed try, so
// that one that hangs holds no connection and no queue room for ever.
constexpr long long stalled_ms = 60000;

struct record {
    unsigned long long seq = 0; // its order among its listener's records
    bool line = false;          // TCP; else HTTP(S)
    // It went once and may have been taken: a line a collector's system
    // acknowledged, on a connection that then ended with a reset (once
    // acknowledged again it is done, whatever follows); a document a
    // listener took whole without an answer (sent once more at most).
    bool again = false;
    int tries = 0;
    long long spool_bytes = 0; // its line in the spool
    str target, headers, body;
};

struct listener_state {
    // In order; only the listener's thread takes from the front.
    std::deque<record> records;
    // Lines given back after a reset, which the bound of new records
    // leaves out: they never push a new record out.
    size_t given_back = 0;
    // The first records that are on the kept connection, not yet
    // acknowledged.
    size_t written = 0;
    // Lines the collector's system acknowledged on the kept connection,
    // not yet known to be read (see line_connection): out of the queue, in
    // the spool as lines that went once, so that a crash meanwhile sends
    // each of them once more.
    std::deque<record> at_hand;
    long long next_try = 0;
    int delay = 0;             // 0 while the listener takes what it gets
    bool served = false;       // its thread runs
    bool start_failed = false; // its thread could not be started: said once
    // Counts the times its records were given up because no destination
    // list names it any more; a thread that sees it change lets go.
    unsigned removals = 0;
    int wake = -1; // its thread's eventfd, told of each new record
    // Records refused while its queue was full, since it last had room:
    // said in one line once it has room again (or goes).
    int lost = 0;
};

// Guards the queues, the listeners' state and the spool's bookkeeping;
// never held across a wait for the network or a file write.
std::mutex queue_mutex;
std::atomic<int> records_given_up {0};
// Wakes the sender for a pass (threads to start, the spool to write); many
// changes meanwhile make one pass.
semaphore wake;
std::atomic<bool> wake_pending {false};
unsigned long long next_seq = 1;
std::map<std::string, listener_state> listeners;

// The spool, "cdr_spool.txt" of the working directory: a journal of the
// queues, kept while any record waits for its listener. A record that
// joins a queue appends its line, one that leaves appends "done" and its
// number; once the file holds much more than what waits it is written anew
// with only that. The disk work of a record is thus about its own size,
// whatever waits beside it.
struct spool_state {
    // The file holds every queued record, with the lines in `pending`.
    bool active = false;
    // Written whole at the next pass (the start, a failed append).
    bool whole = false;
    std::string pending;
    long long file_bytes = 0;
    long long live_bytes = 0; // the lines of the queued records
    long long written_at = -spool_batch_ms;
};
spool_state spool;
// One write of the spool at a time: the sender's and the stop's.
std::mutex spool_mutex;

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

// ---- the spool's lines: a record is its number, "tcp" or "http", the
// target, the headers and the body in hex ("-" for none) and "1" for a
// line given back after a reset, else "0"; "done" and a number ends one.
// A spool of an earlier version holds records without number and flag. ----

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

unsigned long long spool_number(str const& digits)
{
    return std::strtoull(std::string(digits.cbuffer(), static_cast<size_t>(digits.length())).c_str(), nullptr, 10);
}

std::string spool_line(record const& r)
{
    std::string out = std::to_string(r.seq);
    out += r.line ? " tcp " : " http ";
    for (str const& part : {r.target, str(" "), hex_or_dash(r.headers), str(" "), hex_or_dash(r.body)})
        out.append(part.cbuffer(), static_cast<size_t>(part.length()));
    out += r.again ? " 1\n" : " 0\n";
    return out;
}

// The queue operations, under queue_mutex: each keeps the bound's count,
// the spool's figures and its journal.
void joined(record& r, std::string const& line)
{
    r.spool_bytes = static_cast<long long>(line.size());
    spool.live_bytes += r.spool_bytes;
    if (spool.active && !spool.whole)
        spool.pending += line;
}

// A line given back after a reset; a document marked in place stays
// counted as the record it was.
bool given_back(record const& r) { return r.line && r.again; }

void push_back(listener_state& s, record&& r)
{
    joined(r, spool_line(r));
    s.given_back += given_back(r) ? 1 : 0;
    s.records.push_back(std::move(r));
}

void left(record const& r)
{
    spool.live_bytes -= r.spool_bytes;
    if (spool.active && !spool.whole)
        spool.pending += "done " + std::to_string(r.seq) + "\n";
}

void pop_front(listener_state& s)
{
    record const& r = s.records.front();
    left(r);
    s.given_back -= given_back(r) ? 1 : 0;
    s.records.pop_front();
}

// The listener's first line was acknowledged for the first time: it leaves
// the queue for the lines at hand, and its line in the journal says that
// it went once.
void to_hand(listener_state& s)
{
    record r = std::move(s.records.front());
    s.given_back -= given_back(r) ? 1 : 0;
    s.records.pop_front();
    spool.live_bytes -= r.spool_bytes;
    r.again = true;
    r.tries = 0;
    joined(r, spool_line(r));
    s.at_hand.push_back(std::move(r));
}

// The lines at hand were read: done.
void release_at_hand(listener_state& s)
{
    for (record const& r : s.at_hand)
        left(r);
    s.at_hand.clear();
}

// The lines at hand go back to the front of the queue, in order, to go
// once more; the journal already says they went once.
void give_back_at_hand(listener_state& s)
{
    for (auto it = s.at_hand.rbegin(); it != s.at_hand.rend(); ++it) {
        s.given_back++;
        s.records.push_front(std::move(*it));
    }
    s.at_hand.clear();
}

// The listener's first record went once and may have been taken: so it
// stays, across a restart too (its line again in the journal, which a
// loader takes by number over the earlier one).
void mark_sent_once(listener_state& s)
{
    record& r = s.records.front();
    spool.live_bytes -= r.spool_bytes;
    r.again = true;
    joined(r, spool_line(r));
}

// Caller holds queue_mutex: the records refused since the queue was full
// are told, in one line.
void tell_lost(std::string const& name, listener_state& s)
{
    if (s.lost == 0)
        return;
    log_msg(log_group::soap, 0,
        str::sprintf(
            "Call record queue for %s was full: %d records were lost", str(name.c_str()), str::arg_int(s.lost)));
    s.lost = 0;
}

void enqueue(record&& r)
{
    {
        std::lock_guard<std::mutex> l(queue_mutex);
        std::string const k = key(r);
        listener_state& s = listeners[k];
        if (s.records.size() - s.given_back >= max_records) {
            s.lost++;
            records_given_up++;
            return;
        }
        tell_lost(k, s);
        r.seq = next_seq++;
        push_back(s, std::move(r));
        wake_thread(s);
    }
    wake_sender();
}

// Caller holds queue_mutex: the spool as the queues are now.
std::string spool_text()
{
    std::string out;
    for (auto const& [name, state] : listeners)
        for (auto const* queue : {&state.at_hand, &state.records})
            for (record const& r : *queue)
                out += spool_line(r);
    return out;
}

bool append_spool(std::string const& text)
{
    int const fd = ::open(spool_name, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    bool written = true;
    for (size_t at = 0; written && at < text.size();) {
        ssize_t const k = ::write(fd, text.data() + at, text.size() - at);
        if (k > 0)
            at += static_cast<size_t>(k);
        else if (k < 0 && errno != EINTR)
            written = false;
    }
    if (written && ::fdatasync(fd) != 0)
        written = false;
    if (::close(fd) != 0)
        written = false;
    return written;
}

// Brings the spool up to the queues: appends what changed, or writes it
// anew (`whole`, at the stop), or removes it when nothing waits. Every
// record that waits is in it, whatever its listener's state: one that is
// connected and takes nothing is no less likely to see a crash than one
// that is away. False when it could not be written.
bool write_spool(bool whole)
{
    std::lock_guard<std::mutex> w(spool_mutex);
    std::string text;
    bool append = false, remove = false;
    {
        std::lock_guard<std::mutex> l(queue_mutex);
        bool any = false;
        for (auto const& [name, state] : listeners)
            any = any || !state.records.empty() || !state.at_hand.empty();
        long long const now = steady_ms();
        append = spool.active && !spool.whole && !whole &&
            spool.file_bytes + static_cast<long long>(spool.pending.size()) <= 2 * spool.live_bytes + spool_slack;
        if (!any) {
            remove = spool.active;
            spool = spool_state {false, false, {}, 0, 0, spool.written_at};
        } else if ((append && (spool.pending.empty() || now < spool.written_at + spool_batch_ms)) ||
            (spool.whole && !whole && now < spool.written_at + spool_retry_ms)) {
            return true;
        } else {
            text = append ? std::move(spool.pending) : spool_text();
            spool.pending.clear();
            spool.active = true;
            spool.whole = false;
            spool.written_at = now;
        }
    }
    if (remove)
        str::remove_file(str(spool_name), true);
    if (text.empty())
        return true;
    bool const written =
        append ? append_spool(text) : str(text.data(), static_cast<int>(text.size())).write_file(str(spool_name));
    std::lock_guard<std::mutex> l(queue_mutex);
    if (written) {
        spool.file_bytes = (append ? spool.file_bytes : 0) + static_cast<long long>(text.size());
        return true;
    }
    log_msg(log_group::soap, 0,
        str::sprintf("Call records waiting for their listeners could not be kept in %S", spool_name));
    spool.whole = true;
    spool.pending.clear();
    return false;
}

// ---- sending ----

// The end of a try, under queue_mutex: the listener's first record was
// taken, or it failed and waits with a back-off; a record that failed too
// often is given up.
void tried(listener_state& s, bool taken, bool keep_at_hand = false)
{
    if (taken) {
        if (keep_at_hand)
            to_hand(s);
        else
            pop_front(s);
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
            pop_front(s);
            records_given_up++;
        }
    }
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

// What became of a document: taken (a 2xx answer); not taken (no
// connection, not sent whole, or refused with a status); or sent whole with
// no answer to act on (none came in time, it was cut short, or the
// listener closed without one), so it may have been taken.
enum class sending { taken, not_taken, unanswered };

sending send_document(record const& r)
{
    webclient_request q;
    if (!http_client_make_request(r.target, str("POST"), r.body, r.headers, q)) {
        log_msg(log_group::soap, 4, str::sprintf("Call record to %s not sent: not an HTTP URL", r.target));
        return sending::not_taken;
    }
    webclient_response const answer = http_client_exchange(q);
    int const status = answer.status;
    if (status >= 200 && status < 300)
        return sending::taken;
    if (status != 0)
        log_msg(log_group::soap, 4, str::sprintf("Call record to %s refused with %d", r.target, status));
    return status == 0 && answer.sent ? sending::unanswered : sending::not_taken;
}

// The documents of an HTTP(S) listener, one request each, in order. Ends
// once nothing waits, or once no destination list names the listener.
void serve_documents(std::string const& k, int wake_fd, unsigned removals)
{
    std::unique_lock<std::mutex> l(queue_mutex);
    for (;;) {
        listener_state& s = listeners[k];
        if (s.records.empty() || s.removals != removals) {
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
        sending const how = send_document(r);
        l.lock();
        // Its records went while it was sent.
        if (s.removals != removals)
            continue;
        if (how == sending::unanswered && r.again) {
            // Sent twice, perhaps taken twice: a third time is never sent.
            log_msg(log_group::soap, 1,
                str::sprintf("Call record to %s given up: sent twice, no answer came", r.target));
            pop_front(s);
            records_given_up++;
            wake_sender();
            continue;
        }
        if (how == sending::unanswered)
            mark_sent_once(s);
        tried(s, how == sending::taken);
    }
}

// How the collector ended a connection. Linux tells a reset that follows
// the collector's own close (it had read all the connection brought, and
// lines that came after its close were refused: EPIPE) from a reset of a
// connection it closed with lines unread, or closed with a reset whatever
// it had read (ECONNRESET).
enum class ending {
    open,
    closed, // after reading all it acknowledged
    reset,  // with lines perhaps unread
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
    record line;   // as it stands in the queue
};

// The connection kept to one TCP listener. Lines go on it in a stream and
// each leaves the queue once the collector's system acknowledged it (the
// send queue shrank past it). A line acknowledged for the first time stays
// at hand (the listener's `at_hand`, in the spool as having gone once)
// until the connection ends: a reset, a host that
// vanished, says the collector may not have read what it acknowledged, and
// those lines go back to the front of the queue, marked as having gone
// once. Each of them goes again alone, on a connection of its own that
// ends once the line was acknowledged: a collector that reads only the
// first line of a connection reads it too. Acknowledged a second time it
// is done, whatever follows: a line reaches the collector's system at least
// once and at most twice. A line not acknowledged when the connection ends
// stays in the queue as not sent. Lines at hand leave only with their
// connection: once no more fit, no line more goes on it and the sender
// ends it in order (its FIN) and waits for the collector's close. A FIN
// says the collector read all before it, so the lines at hand are done; a
// reset, or no close within close_wait_ms, gives them back as above, and
// so does a collector that took no byte for stalled_ms.
struct line_connection {
    int fd = -1;
    bool single = false; // it carries a line given back, and no other
    bool first_taken = false;
    long long first_taken_at = 0;
    long long handed = 0;   // bytes the kernel took
    long long appended = 0; // bytes handed or waiting in out
    std::string out;
    std::deque<unacked_line> unacked;
    size_t kept = 0;    // what the lines at hand cost
    size_t keeping = 0; // what those not yet acknowledged will
    bool full = false;  // a line waits that would not fit at hand
    bool ending_in_order = false; // for want of room at hand
    long long close_by = 0;
    int ack_look_ms = ack_look_first_ms;
    // The last time the collector's system took a byte, or a line went on
    // a connection that had none unacknowledged.
    long long progress_at = 0;
    long long acked_seen = 0;

    // The first line's time is over: lines follow each other.
    bool streaming(long long now) const { return first_taken && now >= first_taken_at + settle_first_ms; }

    static size_t cost(record const& r) { return static_cast<size_t>(r.body.length()) + sizeof(record); }

    // The line may go: once acknowledged it fits at hand (a line too long
    // for the bound goes alone).
    bool room_for(record const& r) const
    {
        return r.again || kept + keeping == 0 || kept + keeping + cost(r) <= keep_bytes;
    }

    // Caller holds queue_mutex. Lines acknowledged up to `acked` bytes leave
    // the queue.
    void take(listener_state& s, long long acked)
    {
        if (acked > acked_seen) {
            acked_seen = acked;
            progress_at = steady_ms();
        }
        while (!unacked.empty() && unacked.front().end <= acked) {
            s.written--;
            record const& r = unacked.front().line;
            if (!r.again) {
                keeping -= cost(r);
                kept += cost(r);
            }
            tried(s, true, !r.again);
            if (!first_taken) {
                first_taken = true;
                first_taken_at = steady_ms();
            }
            unacked.pop_front();
            ack_look_ms = ack_look_first_ms;
        }
    }

    // Caller holds queue_mutex. What the collector acknowledged up to the
    // end leaves the queue; after a reset or a lost host the lines
    // acknowledged for the first time go back to its front, to go once
    // more. The descriptor is closed.
    void end(listener_state& s, str const& target, ending how, long long acked)
    {
        if (acked >= 0)
            take(s, acked);
        s.written = 0;
        if (how != ending::closed && !s.at_hand.empty()) {
            log_msg(log_group::soap, 4,
                str::sprintf("Call record listener %s: the connection ended with %d lines perhaps unread; they go "
                             "once more",
                    target, str::arg_int(static_cast<int>(s.at_hand.size()))));
            give_back_at_hand(s);
            wake_sender();
        }
        // A host that vanished, or a collector that ended the connection
        // before it acknowledged a line, counts as a failed try, with its
        // back-off.
        if ((how == ending::failed || !first_taken) && !s.records.empty())
            tried(s, false);
        close(s);
    }

    // Caller holds queue_mutex. The connection ends; nothing goes back to
    // the queue, and the lines at hand are done.
    void close(listener_state& s)
    {
        release_at_hand(s);
        if (fd >= 0)
            ::close(fd);
        *this = line_connection();
    }

    // Bytes the collector's system acknowledged; -1 when the connection
    // cannot say. A FIN sent counts as one more byte until acknowledged:
    // no line is taken too early.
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
// no connection to it is kept, or once no destination list names it.
void serve_lines(std::string const& k, int wake_fd, unsigned removals)
{
    line_connection c;
    str target;
    // Under queue_mutex: the listener's records went; its thread ends.
    auto let_go = [&](listener_state& s) {
        if (s.removals == removals)
            return false;
        c.close(s);
        thread_ends(s);
        return true;
    };
    for (;;) {
        bool connect = false;
        long long wait = idle_look_ms;
        {
            std::lock_guard<std::mutex> l(queue_mutex);
            listener_state& s = listeners[k];
            long long const now = steady_ms();
            if (let_go(s))
                return;
            if (c.fd < 0 && s.records.empty()) {
                thread_ends(s);
                return;
            }
            if (c.fd < 0 && s.next_try > now) {
                wait = s.next_try - now;
            } else if (c.fd < 0) {
                connect = true;
                target = s.records.front().target;
            } else if (!c.single && !c.ending_in_order && (c.appended == 0 || c.streaming(now))) {
                while (s.written < s.records.size() && c.out.size() < write_batch) {
                    record const& r = s.records[s.written];
                    if (r.again && c.appended > 0)
                        break;
                    if (!c.room_for(r)) {
                        c.full = true;
                        break;
                    }
                    c.keeping += r.again ? 0 : line_connection::cost(r);
                    if (c.unacked.empty())
                        c.progress_at = now;
                    s.written++;
                    c.out.append(r.body.cbuffer(), static_cast<size_t>(r.body.length()));
                    c.appended += r.body.length();
                    c.unacked.push_back({c.appended, r});
                    c.ack_look_ms = ack_look_first_ms;
                    c.single = r.again;
                    if (c.single || !c.streaming(now))
                        break;
                }
            }
        }
        if (connect) {
            int const fd = open_line_connection(target);
            std::lock_guard<std::mutex> l(queue_mutex);
            listener_state& s = listeners[k];
            c.fd = fd;
            if (let_go(s))
                return;
            if (fd < 0)
                tried(s, false);
            continue;
        }
        if (c.fd < 0) {
            wait_for_record(wake_fd, wait);
            continue;
        }
        ending how = c.flush();
        bool more = false;
        if (how == ending::open && c.full && c.out.empty() && !c.ending_in_order) {
            // No more fits at hand: the collector is to show, by its close,
            // that it read what it took.
            c.ending_in_order = true;
            c.close_by = steady_ms() + close_wait_ms;
            if (::shutdown(c.fd, SHUT_WR) != 0)
                how = ending::failed;
        }
        long long acked = c.acked();
        if (how == ending::open && acked < 0)
            how = ending::failed;
        {
            std::lock_guard<std::mutex> l(queue_mutex);
            listener_state& s = listeners[k];
            if (let_go(s))
                return;
            if (how == ending::open && c.ending_in_order && steady_ms() >= c.close_by) {
                log_msg(log_group::soap, 4,
                    str::sprintf("Call record listener %s did not close a connection ended in order", target));
                how = ending::reset;
            }
            if (how == ending::open)
                c.take(s, acked);
            if (how == ending::open && !c.unacked.empty() && steady_ms() >= c.progress_at + stalled_ms) {
                log_msg(log_group::soap, 4,
                    str::sprintf("Call record listener %s took nothing for %d seconds: connecting anew", target,
                        str::arg_int(static_cast<int>(stalled_ms / 1000))));
                how = ending::failed;
            }
            if (how != ending::open) {
                c.end(s, target, how, acked);
                continue;
            }
            // Lines wait that may go on it now: on loopback a batch may be
            // acknowledged before the send returns, and nothing else would
            // wake the thread for them.
            more = !c.single && !c.ending_in_order && s.written < s.records.size() &&
                !(s.records[s.written].again && c.appended > 0);
        }
        if (c.single && c.unacked.empty()) {
            // Its one line given back was acknowledged: the collector finds
            // the connection's end after it.
            std::lock_guard<std::mutex> l(queue_mutex);
            c.close(listeners[k]);
            continue;
        }
        long long const now = steady_ms();
        if (!c.unacked.empty()) {
            wait = c.ack_look_ms;
            c.ack_look_ms = std::min(c.ack_look_ms * 2, ack_look_max_ms);
        } else if (c.first_taken && !c.streaming(now)) {
            wait = c.first_taken_at + settle_first_ms - now;
        }
        if (more && c.out.empty() && c.streaming(now))
            wait = 0;
        if (c.ending_in_order)
            wait = std::min(wait, c.close_by - now);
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
                listener_state& s = listeners[k];
                if (let_go(s))
                    return;
                c.end(s, target, how, acked);
            }
        }
    }
}

// Caller holds queue_mutex: starts the thread of a listener with records
// and none, false when the system gives none (it is tried again at the
// next pass, said once).
void serve(std::string const& name, listener_state& s)
{
    int const wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int error = wake_fd < 0 ? errno : 0;
    if (wake_fd >= 0) {
        unsigned const removals = s.removals;
        auto body = s.records.front().line ? serve_lines : serve_documents;
        error =
            start_detached_thread("cdr-listener", [name, wake_fd, removals, body] { body(name, wake_fd, removals); });
        if (error != 0)
            ::close(wake_fd);
    }
    if (error != 0) {
        if (!s.start_failed)
            log_msg(log_group::general, 0,
                str::sprintf("Call record listener %s: no thread could be started (error %d); its records wait",
                    str(name.c_str()), str::arg_int(error)));
        s.start_failed = true;
        return;
    }
    s.start_failed = false;
    s.wake = wake_fd;
    s.served = true;
}

// The listeners no destination list names any more (the settings, every
// domain's list) are let go: their waiting records are given up with one
// line each, and their threads end.
void forget_removed_listeners()
{
    std::set<std::string> named;
    {
        mutex_lock l(ctrl_run_mutex);
        for (cdr_listener const& d : cdr_network_listeners()) {
            record r;
            r.line = d.line;
            r.target = d.target;
            named.insert(key(r));
        }
    }
    std::lock_guard<std::mutex> l(queue_mutex);
    for (auto& [name, s] : listeners) {
        // A thread without records may still keep a connection.
        if (named.count(name) != 0 || (s.records.empty() && !s.served))
            continue;
        int const n = static_cast<int>(s.records.size());
        while (!s.records.empty())
            pop_front(s);
        s.written = 0;
        s.delay = 0;
        s.next_try = 0;
        s.removals++;
        records_given_up += n;
        if (n > 0)
            log_msg(log_group::soap, 1,
                str::sprintf("Call record listener %s is named by no destination list any more: %d waiting records "
                             "given up",
                    str(name.c_str()), str::arg_int(n)));
        tell_lost(name, s);
        wake_thread(s);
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
    // By number: a record given back after a reset keeps its number, and
    // so its place before those that came after it.
    std::map<unsigned long long, record> loaded;
    unsigned long long last = 0;
    bool damaged = false;
    // A last line without its end was cut short by a crash: kept aside.
    int const complete = text.length() - (text[text.length() - 1] == '\n' ? 0 : 1);
    for (int at = 0, end = 0; at < text.length(); at = end + 1) {
        for (end = at; end < text.length() && text[end] != '\n'; end++) { }
        if (end > complete) {
            damaged = true;
            break;
        }
        str const line = text.substr(at, end - at);
        if (line.empty())
            continue;
        str const first = line.get_field(0, ' ');
        if (first == "done" && line.get_field(1, ' ').is_number() && line.get_field(2, ' ').empty()) {
            loaded.erase(spool_number(line.get_field(1, ' ')));
            continue;
        }
        // An earlier version's line: no number, no flag.
        int const numbered = first.is_number() ? 1 : 0;
        record r;
        str const kind = line.get_field(numbered, ' ');
        str const flag = numbered ? line.get_field(5, ' ') : str("0");
        r.line = kind == "tcp";
        r.target = line.get_field(numbered + 1, ' ');
        r.again = flag == "1";
        r.seq = numbered ? spool_number(first) : last + 1;
        if ((kind != "tcp" && kind != "http") || r.target.empty() ||
            !unhex(line.get_field(numbered + 2, ' '), r.headers) || !unhex(line.get_field(numbered + 3, ' '), r.body) ||
            (flag != "0" && flag != "1") || !line.get_field(numbered ? 6 : 4, ' ').empty() || r.seq == 0) {
            damaged = true;
            continue;
        }
        last = std::max(last, r.seq);
        loaded[r.seq] = std::move(r);
    }
    if (damaged) {
        // Kept as it was for whoever looks; the good records go on.
        str const aside = str::sprintf("cdr_spool-damaged-%d.txt", str::arg_int(static_cast<int>(time(nullptr))));
        text.write_file(aside);
        log_msg(log_group::general, 0, str::sprintf("Damaged call record spool %S copied to %s", spool_name, aside));
    }
    std::lock_guard<std::mutex> l(queue_mutex);
    for (auto& [seq, r] : loaded) {
        next_seq = std::max(next_seq, seq + 1);
        listener_state& s = listeners[key(r)];
        push_back(s, std::move(r));
    }
    // Written anew at the first pass: without what left, or removed.
    spool.active = true;
    spool.whole = true;
    log_msg(log_group::soap, 2,
        str::sprintf("%d call records wait for their listeners", str::arg_int(static_cast<int>(loaded.size()))));
}

void run_cdr_delivery()
{
    long long next_config_look = 0;
    for (;;) {
        long long wait = idle_look_ms;
        long long now = steady_ms();
        bool any = false;
        {
            std::lock_guard<std::mutex> l(queue_mutex);
            any = !listeners.empty();
        }
        if (any && now >= next_config_look) {
            forget_removed_listeners();
            next_config_look = now + config_look_ms;
        }
        {
            std::lock_guard<std::mutex> l(queue_mutex);
            for (auto it = listeners.begin(); it != listeners.end();) {
                listener_state& s = it->second;
                if (!s.served && s.records.empty()) {
                    tell_lost(it->first, s);
                    it = listeners.erase(it);
                    continue;
                }
                if (!s.served)
                    serve(it->first, s);
                ++it;
            }
            if (!listeners.empty())
                wait = std::max(0LL, next_config_look - now);
        }
        write_spool(false);
        {
            std::lock_guard<std::mutex> l(queue_mutex);
            // What a batch left to append, or a write that failed.
            if (!spool.pending.empty() || spool.whole)
                wait = std::min<long long>(wait, spool.whole ? spool_retry_ms : spool_batch_ms);
        }
        wake.wait(static_cast<int>(std::clamp(wait, 1LL, static_cast<long long>(idle_look_ms))));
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
        for (auto& [name, s] : listeners)
            tell_lost(name, s);
    }
    return write_spool(true);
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
