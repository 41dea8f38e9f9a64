#pragma once
// Timers and the timer queues that run them. A timeout carries a callback and,
// while armed, one entry in one queue; each queue is served by one thread that
// sleeps until its first entry is due and runs one callback per pass.
//
// Each queue has a lock of its own, which guards its entries and the position
// of every timer armed on it: threads serving or arming on different queues
// never meet on a lock. Any thread may arm a timer on any queue; one timer is
// armed and cleared by one thread at a time (its owner's lock sees to that),
// while the queue's serving thread may take it at any moment. Callbacks run
// on a copy with the queue's lock released: a callback may re-arm its own
// timer or destroy the timer's owner.
//
// Entries sit in a 4-ary heap ordered by due time and arming order, which
// points into a table of slots; a timer keeps its slot number. A freed slot is
// reused by the next arming, and re-arming an armed timer on its own queue
// moves its entry in place, so arming allocates only when a queue grows past
// the most timers it has held at once.
//
// A queue must outlive the timers armed on it. The three global queues are
// constant-initialised and never destroyed, so timers may be armed and
// cleared from any static constructor or destructor.

#include <atomic>
#include <ctime>
#include <vector>

#include "foundation/callback.h"
#include "foundation/mutex.h"
#include "foundation/timestamp.h"

class timeout;

// Live timeout objects, a diagnostic of the memory report.
extern std::atomic<int> timeout_objects;

class timeout_queue {
public:
    struct callback_element {
        timeout* owner = nullptr;
        unsigned int id = 0;
    };

    constexpr timeout_queue() = default;
    // The name goes to the queue's lock, for lock reports.
    constexpr explicit timeout_queue(char const* lock_name)
        : lock_(lock_name)
    {
    }
    timeout_queue(timeout_queue const&) = delete;
    timeout_queue& operator=(timeout_queue const&) = delete;

    void register_wakeup(semaphore& s);
    // For a serving thread that waits on descriptors: a new first entry adds
    // one to the eventfd fd, but only while the thread has said it waits
    // (fd_waiting(true) before it reads the delay, false once woken), so
    // that its own arming costs no system call.
    void register_wakeup_fd(int fd);
    void fd_waiting(bool waiting) { waiting_on_fd.store(waiting, std::memory_order_seq_cst); }
    // Clears both forms of wake-up.
    void register_wakeup();
    void trigger_wakeup();
    // Caller holds this queue's lock.
    void trigger_wakeup_nolock();

    // Id of the first entry; 0 when the queue is empty. Ids grow by one with
    // every arming on the queue.
    unsigned int wait_id() const;
    // Milliseconds until the first entry is due, 0 only once it is due (a
    // part of a millisecond counts as a whole one), -1 for an empty queue (and
    // then now and id are left alone).
    int delay(rtimestamp& now, unsigned int& id, bool precise) const;
    // Runs the first entry's callback, if any, with the queue's lock released.
    void next();
    // Runs the first entry's callback when that entry still has the id and
    // is due at now: the check and the taking are one hold of the lock, so
    // a timer cleared meanwhile never lets a later one run early. True when
    // a callback ran.
    bool next_if(unsigned int id, rtimestamp const& now);
    // Armed entries.
    int size() const;

    // Deadline for a timed wait ms milliseconds from now, on CLOCK_MONOTONIC
    // like the semaphores' waits, so that setting the wall clock neither
    // stalls nor hurries a timer.
    static timespec ms2ts(unsigned int ms);

private:
    friend class timeout;
    static constexpr unsigned int no_slot = ~0u;
    struct heap_entry {
        rtimestamp due;
        unsigned long long seq; // arming order: equal due times run first-armed first
        unsigned int slot;
    };
    // An armed timer's slot: its owner and where its entry is in the heap. A
    // free slot links to the next free one through `at`.
    struct slot_entry {
        timeout* owner;
        unsigned int at;
    };

    // All below: caller holds lock_.
    // Arms a new entry after every entry of an equal due time; a new first
    // entry signals the registered wake-up semaphore. Returns its slot.
    unsigned int insert(rtimestamp const& due, callback_element const& e);
    // Moves an armed entry to a new due time, behind entries due then. An
    // entry that becomes first, or stays first and is due sooner, signals
    // the wake-up as insert does.
    void move(unsigned int slot, rtimestamp const& due);
    void erase(unsigned int slot);
    rtimestamp const& due_of(unsigned int slot) const { return heap[slots[slot].at].due; }
    // Takes the first entry off: its owner is idle; returns what to run.
    callback_call take_first();

    static bool before(heap_entry const& a, heap_entry const& b)
    {
        return a.due < b.due || (!(b.due < a.due) && a.seq < b.seq);
    }
    static unsigned int id_of(unsigned long long seq) { return unsigned(seq) ? unsigned(seq) : 1u; }
    void put(unsigned int at, heap_entry const& e)
    {
        heap[at] = e;
        slots[e.slot].at = at;
    }
    unsigned int sift_up(unsigned int at, heap_entry e);
    unsigned int sift_down(unsigned int at, heap_entry e);
    void reheap(unsigned int at, heap_entry e);

    mutable mutex lock_;
    std::vector<heap_entry> heap;
    std::vector<slot_entry> slots;
    unsigned int free_slot = no_slot;
    unsigned long long next_seq = 1;
    semaphore* wakeup = nullptr;
    int wakeup_fd = -1;
    std::atomic<bool> waiting_on_fd {false};
};

class timeout : public callback_argument {
public:
    timeout();
    // An armed source arms the copy on the same queue at the same due time
    // (an entry of its own); an idle source gives an idle placeholder.
    timeout(timeout const& o);
    timeout& operator=(timeout const& o);
    ~timeout();

    // Disarms, then arms at an absolute due time.
    void callback(timeout_queue& q, rtimestamp const& due, callback_argument const& cb);
    // Disarms, then arms a delay in ticks from now; 0 or less is due at once.
    void callback(timeout_queue& q, long long const& ticks, callback_argument const& cb);
    void clear();
    // Caller holds the lock of the queue the timer is armed on (a callback
    // never does: it runs with the lock released).
    void clear_nolock();
    bool pending() const { return queue.load(std::memory_order_acquire) != nullptr; }
    // Until due, in ms (negative when overdue) and rounded seconds; 0 when idle.
    int ms() const;
    int seconds() const;
    // The due time's text; empty when idle.
    str serialize() const;

private:
    friend class timeout_queue;
    // The queue this timer is armed on, with that queue's lock held; null
    // (and no lock held) when idle.
    timeout_queue* lock_queue() const;
    // Caller holds q's lock and the timer is idle.
    void arm_nolock(timeout_queue& q, rtimestamp const& due, callback_argument const& cb);

    // Written under the lock of the queue it points to (or from, when it
    // becomes null); atomic so that pending() and lock_queue() need no lock.
    std::atomic<timeout_queue*> queue;
    unsigned int slot; // in that queue, under its lock
};

// The three queues: the SIP timer thread's, the RTP thread's and the control
// thread's.
extern timeout_queue& sip_thread_queue;
extern timeout_queue& rtp_thread_queue;
extern timeout_queue& http_thread_queue;

// One pass of a serving thread: sleep on s until the first entry is due (or a
// new first entry arrives), with big_lock (when given) released while asleep,
// then run at most one callback. The caller holds big_lock.
void serve_timeout_queue_once(timeout_queue& q, semaphore& s, mutex* big_lock, bool precise);
