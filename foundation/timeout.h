#pragma once
// Timers and the timer queues that run them. A timeout carries a callback and,
// while armed, one entry in one queue; each queue is served by one thread that
// sleeps until its first entry is due and runs one callback per pass.
//
// One lock, timeout_mutex, guards every queue and every timer, so any thread
// may arm any timer on any queue. Callbacks run on a copy with the lock
// released: a callback may re-arm its own timer or destroy the timer's owner.
//
// A queue must outlive the timers armed on it. The three global queues and
// timeout_mutex are constant-initialised and never destroyed, so timers may
// be armed and cleared from any static constructor or destructor.

#include <atomic>
#include <ctime>
#include <map>
#include <new>

#include "foundation/callback.h"
#include "foundation/mutex.h"
#include "foundation/timestamp.h"

class timeout;

extern mutex& timeout_mutex;
// Id of the next arming; starts at 1, so no entry has id 0. Under timeout_mutex.
extern unsigned int callback_id;
// Live timeout objects, a diagnostic of the memory report.
extern std::atomic<int> timeout_objects;

class timeout_queue {
public:
    struct callback_element {
        timeout* owner = nullptr;
        unsigned int id = 0;
    };
    // Earliest first; equal due times in the order they were armed.
    using entry_map = std::multimap<rtimestamp, callback_element>;
    using position = entry_map::iterator;

    constexpr timeout_queue()
        : none(0)
        , built(false)
        , wakeup(nullptr)
    {
    }
    ~timeout_queue();
    timeout_queue(timeout_queue const&) = delete;
    timeout_queue& operator=(timeout_queue const&) = delete;

    // Caller holds timeout_mutex. Goes behind entries of an equal due time;
    // a new first entry signals the registered wake-up semaphore.
    position insert(rtimestamp const& due, callback_element const& e);

    void register_wakeup(semaphore& s);
    void register_wakeup();
    void trigger_wakeup();
    void trigger_wakeup_nolock();

    // Id of the first entry; 0 when the queue is empty.
    unsigned int wait_id() const;
    // Milliseconds until the first entry is due, 0 when it is overdue, -1 for
    // an empty queue (and then now and id are left alone).
    int delay(rtimestamp& now, unsigned int& id, bool precise) const;
    // Runs the first entry's callback, if any, with timeout_mutex released.
    void next();
    // Armed entries; caller holds timeout_mutex.
    int size_nolock() const
    {
        entry_map const* m = entries_if_built();
        return m ? int(m->size()) : 0;
    }

    // Deadline for a timed wait ms milliseconds from now, on CLOCK_MONOTONIC
    // like the semaphores' waits, so that setting the wall clock neither
    // stalls nor hurries a timer.
    static timespec ms2ts(unsigned int ms);

private:
    friend class timeout;
    // Caller holds timeout_mutex.
    void erase_nolock(position p) { entries().erase(p); }

    // Built on first use rather than by a constructor, so that the global
    // queues need no dynamic initialisation and work from any static
    // constructor, whatever the order of the units.
    entry_map& entries()
    {
        if (!built) {
            new (&map) entry_map();
            built = true;
        }
        return map;
    }
    entry_map const* entries_if_built() const { return built ? &map : nullptr; }

    union {
        char none;
        entry_map map;
    };
    bool built;
    semaphore* wakeup;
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
    void clear_nolock();
    bool pending() const { return queue.load(std::memory_order_relaxed) != nullptr; }
    // Until due, in ms (negative when overdue) and rounded seconds; 0 when idle.
    int ms() const;
    int seconds() const;
    // The due time's text; empty when idle.
    str serialize() const;

private:
    friend class timeout_queue;
    // Caller holds timeout_mutex and has disarmed the timer.
    void insert(timeout_queue& q, rtimestamp const& due, callback_argument const& cb);

    // Written under timeout_mutex; atomic so that pending() needs no lock.
    std::atomic<timeout_queue*> queue;
    timeout_queue::position position;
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
