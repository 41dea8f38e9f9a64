#include "foundation/timeout.h"

#include <climits>

namespace {
// Storage that is never destroyed: a static timer destroyed at exit, or a
// serving thread still running then, finds the lock and its queue intact.
template <class T> union never_destroyed {
    constexpr never_destroyed()
        : v()
    {
    }
    ~never_destroyed() { }
    T v;
};
constinit never_destroyed<mutex> timeout_lock;
constinit never_destroyed<timeout_queue> sip_storage;
constinit never_destroyed<timeout_queue> rtp_storage;
constinit never_destroyed<timeout_queue> http_storage;
}

constinit mutex& timeout_mutex = timeout_lock.v;
constinit unsigned int callback_id = 1;
constinit std::atomic<int> timeout_objects {0};

constinit timeout_queue& sip_thread_queue = sip_storage.v;
constinit timeout_queue& rtp_thread_queue = rtp_storage.v;
constinit timeout_queue& http_thread_queue = http_storage.v;

timeout_queue::~timeout_queue()
{
    if (built)
        map.~entry_map();
}

timeout_queue::position timeout_queue::insert(rtimestamp const& due, callback_element const& e)
{
    timeout_mutex.must_own("timeout_queue::insert");
    entry_map& m = entries();
    // A multimap inserts behind every entry with an equal key.
    position p = m.insert(entry_map::value_type(due, e));
    if (p == m.begin() && wakeup)
        wakeup->signal();
    return p;
}

void timeout_queue::register_wakeup(semaphore& s)
{
    mutex_lock l(timeout_mutex);
    wakeup = &s;
}

void timeout_queue::register_wakeup()
{
    mutex_lock l(timeout_mutex);
    wakeup = nullptr;
}

void timeout_queue::trigger_wakeup()
{
    mutex_lock l(timeout_mutex);
    trigger_wakeup_nolock();
}

void timeout_queue::trigger_wakeup_nolock()
{
    if (wakeup)
        wakeup->signal();
}

unsigned int timeout_queue::wait_id() const
{
    mutex_lock l(timeout_mutex);
    entry_map const* m = entries_if_built();
    if (!m || m->empty())
        return 0;
    return m->begin()->second.id;
}

int timeout_queue::delay(rtimestamp& now, unsigned int& id, bool precise) const
{
    mutex_lock l(timeout_mutex);
    entry_map const* m = entries_if_built();
    if (!m || m->empty())
        return -1;
    now = precise ? rtimestamp::now_precise() : rtimestamp::now_quick();
    auto first = m->begin();
    id = first->second.id;
    // In 64 bits: an entry more than 24.8 days ahead must not wrap to "due".
    long long d = rtimestamp::ticks2ms(first->first.diff_ticks(now));
    return d < 0 ? 0 : d > INT_MAX ? INT_MAX : int(d);
}

void timeout_queue::next()
{
    timeout_mutex.lock();
    entry_map const* m = entries_if_built();
    if (!m || m->empty()) {
        timeout_mutex.unlock();
        return;
    }
    position first = entries().begin();
    timeout* owner = first->second.owner;
    // The copy shares the owner's string buffers; the owner is idle before
    // its callback runs, so the callback may re-arm or destroy it.
    callback_argument cb(*owner);
    owner->queue.store(nullptr, std::memory_order_relaxed);
    entries().erase(first);
    timeout_mutex.unlock();
    cb.call();
}

timespec timeout_queue::ms2ts(unsigned int ms) { return monotonic_deadline(ms); }

timeout::timeout()
    : queue(nullptr)
{
    timeout_objects.fetch_add(1, std::memory_order_relaxed);
}

timeout::timeout(timeout const& o)
    : callback_argument()
    , queue(nullptr)
{
    timeout_objects.fetch_add(1, std::memory_order_relaxed);
    mutex_lock l(timeout_mutex);
    timeout_queue* q = o.queue.load(std::memory_order_relaxed);
    if (q)
        insert(*q, o.position->first, o);
}

timeout& timeout::operator=(timeout const& o)
{
    if (this == &o)
        return *this;
    mutex_lock l(timeout_mutex);
    clear_nolock();
    timeout_queue* q = o.queue.load(std::memory_order_relaxed);
    if (q)
        insert(*q, o.position->first, o);
    return *this;
}

timeout::~timeout()
{
    clear();
    timeout_objects.fetch_sub(1, std::memory_order_relaxed);
}

void timeout::insert(timeout_queue& q, rtimestamp const& due, callback_argument const& cb)
{
    timeout_queue::callback_element e;
    e.owner = this;
    e.id = callback_id++;
    position = q.insert(due, e);
    queue.store(&q, std::memory_order_relaxed);
    callback_argument::operator=(cb);
}

void timeout::callback(timeout_queue& q, rtimestamp const& due, callback_argument const& cb)
{
    mutex_lock l(timeout_mutex);
    clear_nolock();
    insert(q, due, cb);
}

void timeout::callback(timeout_queue& q, long long const& ticks, callback_argument const& cb)
{
    mutex_lock l(timeout_mutex);
    clear_nolock();
    rtimestamp due = rtimestamp::now_quick();
    if (ticks > 0)
        due += ticks;
    insert(q, due, cb);
}

void timeout::clear()
{
    mutex_lock l(timeout_mutex);
    clear_nolock();
}

void timeout::clear_nolock()
{
    timeout_mutex.must_own("timeout::clear_nolock");
    timeout_queue* q = queue.load(std::memory_order_relaxed);
    if (!q)
        return;
    q->erase_nolock(position);
    queue.store(nullptr, std::memory_order_relaxed);
}

int timeout::ms() const
{
    mutex_lock l(timeout_mutex);
    if (!queue.load(std::memory_order_relaxed))
        return 0;
    return position->first.diff_ms(rtimestamp::now_quick());
}

int timeout::seconds() const
{
    // Half a second up, then truncation toward zero, as for the stamps.
    return (ms() + 500) / 1000;
}

str timeout::serialize() const
{
    rtimestamp due;
    {
        mutex_lock l(timeout_mutex);
        if (!queue.load(std::memory_order_relaxed))
            return str();
        due = position->first;
    }
    return due.serialize();
}

void serve_timeout_queue_once(timeout_queue& q, semaphore& s, mutex* big_lock, bool precise)
{
    rtimestamp now;
    unsigned int id = 0;
    int d = q.delay(now, id, precise);
    int result = 1; // as if a wait had timed out
    if (d != 0) {
        q.register_wakeup(s);
        // A thread that does not hold big_lock may have armed a new first
        // entry between delay() and the registration, unseen by any signal:
        // count that as a wake-up rather than sleep past it.
        if (q.wait_id() != id) {
            result = 2;
        } else {
            if (big_lock)
                big_lock->unlock();
            result = s.wait(d);
            if (big_lock)
                big_lock->lock();
            rtimestamp::set_quick();
        }
        q.register_wakeup();
    }
    // Anything else (a new first entry, the first entry gone, a failed wait)
    // means the caller's next pass looks again. A wait cut short by the
    // longest delay an int holds leaves an entry that is not yet due.
    if (result == 1 && q.wait_id() == id) {
        unsigned int due_id = 0;
        if (q.delay(now, due_id, precise) == 0 && due_id == id)
            q.next();
    }
}
