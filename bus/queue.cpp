#include "bus/queue.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <ctime>

#include "bus/envelope.h"
#include "bus/soap.h"
#include "bus/soap_vocab.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "foundation/xml_utils.h"
#include "runtime/locks.h"
#include "runtime/process.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"

std::list<str> srv_queue;
constinit mutex srv_queue_mutex {"srv_queue_mutex"};
timeout pbxsrv_soap_timeout;
timeout tolmund_soap_timeout;
std::atomic<unsigned long> srv_messages_posted {0};
std::atomic<unsigned long> srv_messages_handled {0};
std::atomic<unsigned long> ctrl_messages_handled {0};
std::atomic<unsigned long> ctrl_messages_posted {0};

// The end of the pause after a message that started a leg: the next drain
// runs no earlier. Written by the SIP timer thread only.
static std::atomic<rtimestamp> srv_resume;

namespace {

// When each waiting envelope was posted, oldest first, under the queue's
// lock.
std::deque<rtimestamp> srv_posted_at, ctrl_posted_at;

// Takes the first envelope off a queue under its lock.
bool pop(std::list<str>& q, std::deque<rtimestamp>& at, mutex& m, str& envelope)
{
    mutex_lock l(m);
    if (q.empty())
        return false;
    envelope = std::move(q.front());
    q.pop_front();
    // Envelopes put on the list directly (tests do) have no time: the times
    // left over belong to nothing once the list is empty.
    if (q.empty())
        at.clear();
    else if (!at.empty())
        at.pop_front();
    return true;
}

int waited_ms(std::deque<rtimestamp> const& at, mutex& m, rtimestamp const& now)
{
    mutex_lock l(m);
    return at.empty() ? 0 : int(now.diff_ms(at.front()));
}

// Appends an envelope under the queue's lock; true when the queue was empty,
// so that the drain must be armed. A queue that already held a message has
// its drain armed or running, and a drain runs until the queue is empty (or,
// in the pause after a new leg, arms itself for the rest): arming it again
// would only wake the timer thread once per message while it falls behind.
bool push(std::list<str>& q, std::deque<rtimestamp>& at, mutex& m, str const& envelope)
{
    rtimestamp const now = rtimestamp::now_quick();
    mutex_lock l(m);
    bool const first = q.empty();
    q.push_back(envelope);
    at.push_back(now);
    return first;
}

} // namespace

void pbxsrv_post(str const& envelope)
{
    log_msg(log_group::soap, 9, str("SOAP: to SIP server"), bus_mask_passwords(envelope));
    srv_messages_posted.fetch_add(1, std::memory_order_relaxed);
    if (!push(srv_queue, srv_posted_at, srv_queue_mutex, envelope))
        return;
    // Armed with the queue lock released: the timer lock is never taken
    // inside a queue lock. In a pause the drain is armed for its end, so the
    // timer thread is not woken for nothing; a pause that starts just after
    // this look is kept by the drain itself.
    rtimestamp const resume = srv_resume.load(std::memory_order_relaxed);
    if (rtimestamp::now_precise() < resume)
        pbxsrv_soap_timeout.callback(sip_thread_queue, resume, callback_argument(&pbxsrv_soap));
    else
        pbxsrv_soap_timeout.callback(sip_thread_queue, 0LL, callback_argument(&pbxsrv_soap));
}

void out_post(str const& envelope) { out_post_shown(envelope, envelope); }

void out_post_shown(str const& envelope, str const& shown)
{
    log_msg(log_group::soap, 9, str("SOAP: to call control"), bus_mask_passwords(shown));
    ctrl_messages_posted.fetch_add(1, std::memory_order_relaxed);
    if (!push(ctrl_queue, ctrl_posted_at, ctrl_queue_mutex, envelope))
        return;
    tolmund_soap_timeout.callback(http_thread_queue, 0LL, callback_argument(&tolmund_soap));
}

void pbxsrv_soap()
{
    rtimestamp resume = srv_resume.load(std::memory_order_relaxed);
    // A post that looked just before the pause began armed the drain at
    // once: send it on to the end of the pause, so the order and the pause
    // stand.
    rtimestamp const now = rtimestamp::now_precise();
    if (now < resume) {
        pbxsrv_soap_timeout.callback(sip_thread_queue, resume, callback_argument(&pbxsrv_soap));
        return;
    }
    str envelope;
    // The other SIP-server threads get in between messages once the drain
    // has held the lock for a while. A hand-over after every message woke
    // the waiting thread each time (a system call and a switch) only for it
    // to find the lock taken again: under a registration load that cost
    // more than the messages.
    constexpr long long hold_ticks = 500000; // 0.5 ms
    rtimestamp let_in = now;
    let_in += hold_ticks;
    while (srv_queue_pop(envelope)) {
        bool const started = handle_ssoap(envelope);
        srv_messages_handled.fetch_add(1, std::memory_order_relaxed);
        if (started) {
            // A new leg gets 5 ms to send its first request before the next
            // message. The rest of the queue waits on the timer, not in a
            // sleep: the timer thread serves retransmissions, ring timers
            // and the resolver meanwhile.
            resume = rtimestamp::now_precise();
            resume += rtimestamp::ms2ticks(5);
            srv_resume.store(resume, std::memory_order_relaxed);
            if (srv_queue_size() > 0)
                pbxsrv_soap_timeout.callback(sip_thread_queue, resume, callback_argument(&pbxsrv_soap));
            return;
        }
        if (let_in < rtimestamp::now_precise()) {
            srv_run_mutex.unlock();
            srv_run_mutex.lock();
            let_in = rtimestamp::now_precise();
            let_in += hold_ticks;
        }
    }
}

void tolmund_soap()
{
    str envelope;
    while (ctrl_queue_pop(envelope)) {
        soap_on_request(envelope);
        ctrl_messages_handled.fetch_add(1, std::memory_order_relaxed);
    }
}

bool ctrl_queue_pop(str& envelope) { return pop(ctrl_queue, ctrl_posted_at, ctrl_queue_mutex, envelope); }

bool srv_queue_pop(str& envelope) { return pop(srv_queue, srv_posted_at, srv_queue_mutex, envelope); }

int bus_oldest_wait_ms()
{
    rtimestamp const now = rtimestamp::now_quick();
    return std::max(waited_ms(srv_posted_at, srv_queue_mutex, now), waited_ms(ctrl_posted_at, ctrl_queue_mutex, now));
}

int srv_queue_size()
{
    mutex_lock l(srv_queue_mutex);
    return int(srv_queue.size());
}

int ctrl_queue_size()
{
    mutex_lock l(ctrl_queue_mutex);
    return int(ctrl_queue.size());
}

// In one block of the final size: every message down the bus passes here,
// and growing a copy of the shared start text piece by piece reallocated.
str soap_put_in_envelope(str const& body)
{
    str const* const parts[] = {&soap::c_env_start, &soap::c_body_start, &body, &soap::c_body_end, &soap::c_env_end};
    int total = 0;
    for (str const* p : parts)
        total += p->length();
    str out;
    unsigned char* w = out.writable(total);
    for (str const* p : parts) {
        if (p->length() > 0)
            std::memcpy(w, p->bytes(), size_t(p->length()));
        w += p->length();
    }
    return out;
}

void soap_send(str const& body) { pbxsrv_post(soap_put_in_envelope(body)); }

namespace {

// The envelope of one element (open, the fields in order, close) in one
// block of its final size, byte for byte what the body built with
// bus_add_text and wrapped would be; empty when it does not fit that way (too
// many fields, too long), for the caller to build it piece by piece.
str bus_element_envelope(str const& env_start, str const& body_start, str const& open,
    std::initializer_list<bus_out_field> fields, str const& close, str const& body_end, str const& env_end)
{
    // The escaped length of each field, taken once for the size and the copy.
    constexpr size_t most = 16;
    long long escaped[most];
    long long total = env_start.length() + body_start.length() + open.length() + close.length()
        + body_end.length() + env_end.length();
    size_t i = 0;
    for (bus_out_field const& f : fields) {
        if (i == most)
            break;
        escaped[i] = f.text != nullptr ? xml_tree::txt2xml_length(*f.text) : 0;
        if (f.text != nullptr)
            total += f.start->length() + escaped[i] + f.end->length();
        i++;
    }
    if (fields.size() > most || total > str::max_length)
        return str();
    str out;
    unsigned char* w = out.writable(int(total));
    auto copy = [&w](str const& part) {
        std::memcpy(w, part.bytes(), size_t(part.length()));
        w += part.length();
    };
    copy(env_start);
    copy(body_start);
    copy(open);
    i = 0;
    for (bus_out_field const& f : fields) {
        long long const n = escaped[i++];
        if (f.text == nullptr)
            continue;
        copy(*f.start);
        // Every reference is longer than its character: the same length
        // means nothing to escape.
        if (n == f.text->length())
            copy(*f.text);
        else
            w += xml_tree::txt2xml_to(w, w + n, *f.text);
        copy(*f.end);
    }
    copy(close);
    copy(body_end);
    copy(env_end);
    return out;
}

// The body of one element built piece by piece.
str bus_element_body(str const& open, std::initializer_list<bus_out_field> fields, str const& close)
{
    str body = open;
    for (bus_out_field const& f : fields)
        if (f.text != nullptr)
            bus_add_text(body, *f.start, *f.end, *f.text);
    body += close;
    return body;
}

} // namespace

void soap_send_element(str const& open, std::initializer_list<bus_out_field> fields, str const& close)
{
    str const out = bus_element_envelope(
        soap::c_env_start, soap::c_body_start, open, fields, close, soap::c_body_end, soap::c_env_end);
    if (out.empty())
        soap_send(bus_element_body(open, fields, close));
    else
        pbxsrv_post(out);
}

void soap_send_request_element(str const& open, std::initializer_list<bus_out_field> fields, str const& close)
{
    str const out = bus_element_envelope(
        ssoap::c_env_start, ssoap::c_body_start, open, fields, close, ssoap::c_body_end, ssoap::c_env_end);
    if (out.empty())
        soap_send_request(bus_element_body(open, fields, close));
    else
        out_post(out);
}

namespace {

str request_envelope(str const& body)
{
    str out(ssoap::c_env_start);
    if (body.empty()) {
        out += ssoap::c_body_empty;
    } else {
        out += ssoap::c_body_start;
        out += body;
        out += ssoap::c_body_end;
    }
    out += ssoap::c_env_end;
    return out;
}

} // namespace

void soap_send_request(str const& body) { out_post(request_envelope(body)); }

void soap_send_request_shown(str const& body, str const& shown)
{
    out_post_shown(request_envelope(body), request_envelope(shown));
}

void soap_reset()
{
    str body(soap::c_reset_start);
    body += soap::c_reset_end;
    soap_send(body);
}
