#include "foundation/timeout.h"

#include <climits>
#include <cstdint>
#include <unistd.h>

namespace {
// Never destroyed: a static timer destroyed at exit, or a serving thread still
// running then, finds its queue intact.
constinit never_destroyed<timeout_queue> sip_storage {"sip_thread_queue"};
constinit never_destroyed<timeout_queue> rtp_storage {"rtp_thread_queue"};
constinit never_destroyed<timeout_queue> http_storage {"http_thread_queue"};

constexpr unsigned int arity = 4;
}

constinit std::atomic<int> timeout_objects {0};

constinit timeout_queue& sip_thread_queue = sip_storage.v;
constinit timeout_queue& rtp_thread_queue = rtp_storage.v;
constinit timeout_queue& http_thread_queue = http_storage.v;

// ---- the heap, all under lock_ ------------------------------------------------

// Moves the hole at `at` up until e fits there; returns where e went. e is a
// copy: the entry it came from is overwritten on the way.
unsigned int timeout_queue::sift_up(unsigned int at, heap_entry const e)
{
    while (at > 0) {
        unsigned int parent = (at - 1) / arity;
        if (!before(e, heap[parent]))
            break;
        put(at, heap[parent]);
        at = parent;
    }
    put(at, e);
    return at;
}

unsigned int timeout_queue::sift_down(unsigned int at, heap_entry const e)
{
    unsigned int const n = unsigned(heap.size());
    for (;;) {
        unsigned int first = at * arity + 1;
        if (first >= n)
            break;
        unsigned int last = first + arity < n ? first + arity : n;
        unsigned int best = first;
        for (unsigned int c = first + 1; c < last; c++)
            if (before(heap[c], heap[best]))
                best = c;
        if (!before(heap[best], e))
            break;
        put(at, heap[best]);
        at = best;
    }
    put(at, e);
    return at;
}

// Puts e at `at` and restores the order around it.
void timeout_queue::reheap(unsigned int at, heap_entry const e)
{
    if (at > 0 && before(e, heap[(at - 1) / arity]))
        sift_up(at, e);
    else
        sift_down(at, e);
}

unsigned int timeout_queue::insert(rtimestamp const& due, callback_element const& e)
{
    lock_.must_own("timeout_queue::insert");
    unsigned int slot = free_slot;
    if (slot != no_slot) {
        free_slot = slots[slot].at;
        slots[slot].owner = e.owner;
    } else {
        slot = unsigned(slots.size());
        slots.push_back(slot_entry {e.owner, 0});
    }
    heap_entry const e2 {due, next_seq++, slot};
    heap.push_back(e2);
    if (sift_up(unsigned(heap.size() - 1), e2) == 0)
        trigger_wakeup_nolock();
    return slot;
}

void timeout_queue::move(unsigned int slot, rtimestamp const& due)
{
    unsigned int at = slots[slot].at;
    heap_entry e {due, next_seq++, slot};
    if (at == 0) {
        // The first entry itself, which the serving thread may be sleeping
        // on until its old due time: brought forward it must wake the thread
        // as a new first entry does; put back, the thread wakes early and
        // looks again.
        bool const earlier = due < heap[0].due;
        if (sift_down(0, e) == 0 && earlier)
            trigger_wakeup_nolock();
    } else if (before(e, heap[(at - 1) / arity])) {
        if (sift_up(at, e) == 0)
            trigger_wakeup_nolock();
    } else {
        sift_down(at, e);
    }
}

void timeout_queue::erase(unsigned int slot)
{
    unsigned int at = slots[slot].at;
    heap_entry last = heap.back();
    heap.pop_back();
    if (at < heap.size())
        reheap(at, last);
    slots[slot].owner = nullptr;
    slots[slot].at = free_slot;
    free_slot = slot;
}

callback_call timeout_queue::take_first()
{
    unsigned int slot = heap[0].slot;
    timeout* owner = slots[slot].owner;
    // The copy shares the owner's string buffers. The owner is idle before
    // its callback runs, so the callback may re-arm or destroy it; release:
    // whoever next finds it idle also sees this copy taken.
    callback_call copy(*owner);
    erase(slot);
    owner->queue.store(nullptr, std::memory_order_release);
    return copy;
}

// ---- the queue ----------------------------------------------------------------

void timeout_queue::register_wakeup(semaphore& s)
{
    mutex_lock l(lock_);
    wakeup = &s;
}

void timeout_queue::register_wakeup_fd(int fd)
{
    mutex_lock l(lock_);
    wakeup_fd = fd;
}

void timeout_queue::register_wakeup()
{
    mutex_lock l(lock_);
    wakeup = nullptr;
    wakeup_fd = -1;
}

void timeout_queue::trigger_wakeup()
{
    mutex_lock l(lock_);
    trigger_wakeup_nolock();
}

void timeout_queue::trigger_wakeup_nolock()
{
    if (wakeup)
        wakeup->signal();
    // The waiter said so before it read the delay under this lock: an entry
    // it did not see finds the flag set.
    if (wakeup_fd >= 0 && waiting_on_fd.load(std::memory_order_seq_cst)) {
        uint64_t const one = 1;
        [[maybe_unused]] ssize_t const w = ::write(wakeup_fd, &one, sizeof one);
    }
}

unsigned int timeout_queue::wait_id() const
{
    mutex_lock l(lock_);
    return heap.empty() ? 0 : id_of(heap[0].seq);
}

int timeout_queue::size() const
{
    mutex_lock l(lock_);
    return int(heap.size());
}

int timeout_queue::delay(rtimestamp& now, unsigned int& id, bool precise) const
{
    mutex_lock l(lock_);
    if (heap.empty())
        return -1;
    now = precise ? rtimestamp::now_precise() : rtimestamp::now_quick();
    id = id_of(heap[0].seq);
    // Rounded up: a wait of this many milliseconds ends with the entry due,
    // never just before it. In 64 bits: an entry more than 24.8 days ahead
    // must not wrap to "due".
    long long ticks = heap[0].due.diff_ticks(now);
    if (ticks <= 0)
        return 0;
    long long d = (ticks + rtimestamp::ms2ticks(1) - 1) / rtimestamp::ms2ticks(1);
    return d > INT_MAX ? INT_MAX : int(d);
}

void timeout_queue::next()
{
    lock_.lock();
    if (heap.empty()) {
        lock_.unlock();
        return;
    }
    callback_call const cb = take_first();
    lock_.unlock();
    cb.call();
}

bool timeout_queue::next_if(unsigned int id, rtimestamp const& now)
{
    lock_.lock();
    if (heap.empty() || id_of(heap[0].seq) != id || now < heap[0].due) {
        lock_.unlock();
        return false;
    }
    callback_call const cb = take_first();
    lock_.unlock();
    cb.call();
    return true;
}

timespec timeout_queue::ms2ts(unsigned int ms) { return monotonic_deadline(ms); }

// ---- the timer ----------------------------------------------------------------

timeout::timeout()
    : queue(nullptr)
    , slot(0)
{
    timeout_objects.fetch_add(1, std::memory_order_relaxed);
}

timeout::timeout(timeout const& o)
    : callback_argument()
    , queue(nullptr)
    , slot(0)
{
    timeout_objects.fetch_add(1, std::memory_order_relaxed);
    if (timeout_queue* q = o.lock_queue()) {
        rtimestamp const due = q->due_of(o.slot); // a copy: arming may move the heap
        arm_nolock(*q, due, o);
        q->lock_.unlock();
    }
}

timeout& timeout::operator=(timeout const& o)
{
    if (this == &o)
        return *this;
    clear();
    if (timeout_queue* q = o.lock_queue()) {
        rtimestamp const due = q->due_of(o.slot); // a copy: arming may move the heap
        arm_nolock(*q, due, o);
        q->lock_.unlock();
    }
    return *this;
}

timeout::~timeout()
{
    clear();
    timeout_objects.fetch_sub(1, std::memory_order_relaxed);
}

timeout_queue* timeout::lock_queue() const
{
    for (;;) {
        timeout_queue* q = queue.load(std::memory_order_acquire);
        if (!q)
            return nullptr;
        q->lock_.lock();
        // The serving thread may have taken the entry, or the owner moved
        // the timer, between the load and the lock.
        if (queue.load(std::memory_order_relaxed) == q)
            return q;
        q->lock_.unlock();
    }
}

void timeout::arm_nolock(timeout_queue& q, rtimestamp const& due, callback_argument const& cb)
{
    timeout_queue::callback_element e;
    e.owner = this;
    slot = q.insert(due, e);
    queue.store(&q, std::memory_order_relaxed);
    callback_argument::operator=(cb);
}

void timeout::callback(timeout_queue& q, rtimestamp const& due, callback_argument const& cb)
{
    timeout_queue* armed = lock_queue();
    if (armed == &q) {
        // Re-armed on its own queue: the entry moves, nothing is allocated.
        q.move(slot, due);
        callback_argument::operator=(cb);
        q.lock_.unlock();
        return;
    }
    if (armed) {
        armed->erase(slot);
        queue.store(nullptr, std::memory_order_relaxed);
        armed->lock_.unlock();
    }
    mutex_lock l(q.lock_);
    arm_nolock(q, due, cb);
}

void timeout::callback(timeout_queue& q, long long const& ticks, callback_argument const& cb)
{
    rtimestamp due = rtimestamp::now_quick();
    if (ticks > 0)
        due += ticks;
    callback(q, due, cb);
}

void timeout::clear()
{
    if (timeout_queue* q = lock_queue()) {
        q->erase(slot);
        queue.store(nullptr, std::memory_order_relaxed);
        q->lock_.unlock();
    }
}

void timeout::clear_nolock()
{
    timeout_queue* q = queue.load(std::memory_order_relaxed);
    if (!q)
        return;
    q->lock_.must_own("timeout::clear_nolock");
    q->erase(slot);
    queue.store(nullptr, std::memory_order_relaxed);
}

int timeout::ms() const
{
    timeout_queue* q = lock_queue();
    if (!q)
        return 0;
    rtimestamp due = q->due_of(slot);
    q->lock_.unlock();
    return due.diff_ms(rtimestamp::now_quick());
}

int timeout::seconds() const
{
    // Half a second up, then truncation toward zero, as for the stamps.
    return (ms() + 500) / 1000;
}

str timeout::serialize() const
{
    timeout_queue* q = lock_queue();
    if (!q)
        return str();
    rtimestamp due = q->due_of(slot);
    q->lock_.unlock();
    return due.serialize();
}

// The one serving loop of every timer thread. The check that the first entry
// is still the one waited for, and due, is made where it is taken (next_if):
// another thread may clear or re-arm timers at any point in between.
void serve_timeout_queue_once(timeout_queue& q, semaphore& s, mutex* big_lock, bool precise)
{
    rtimestamp now;
    unsigned int id = 0;
    int const d = q.delay(now, id, precise);
    if (d != 0) {
        q.register_wakeup(s);
        // A thread that does not hold big_lock may have armed a new first
        // entry between delay() and the registration, unseen by any signal:
        // look again rather than sleep past it.
        if (q.wait_id() != id) {
            q.register_wakeup();
            return;
        }
        if (big_lock)
            big_lock->unlock();
        // An empty queue waits for its first entry, however late.
        int const result = d < 0 ? s.wait() : s.wait(d);
        if (big_lock)
            big_lock->lock();
        rtimestamp::set_quick();
        q.register_wakeup();
        // Signalled (a new first entry) or failed: the next pass looks again.
        if (result != 1)
            return;
        now = precise ? rtimestamp::now_precise() : rtimestamp::now_quick();
    }
    q.next_if(id, now);
}
