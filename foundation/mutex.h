#pragma once
// Locks and semaphores of the whole process. Every lock is recursive and costs
// nothing until the runtime leaves single-thread mode, just before it starts
// its first thread.

#include <pthread.h>
#include <atomic>
#include <ctime>

// Cleared once by the thread start-up, immediately before the first thread is
// created; never set again.
extern bool single_thread_mode;

// Alerts are written straight to this descriptor, without any lock (an alert
// is raised from inside lock and unlock). The logger keeps the number stable
// and swaps the file behind it; -1 while no log file is open.
extern std::atomic<int> alert_descriptor;

class mutex {
public:
    constexpr mutex()
        : depth(0)
        , lock_(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)
        , name(nullptr)
    {
    }
    // Named where it is defined, so that its alerts say which lock: the name
    // is a string literal, kept by pointer.
    constexpr explicit mutex(char const* n)
        : depth(0)
        , lock_(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)
        , name(n)
    {
    }
    ~mutex();
    mutex(mutex const&) = delete;
    mutex& operator=(mutex const&) = delete;

    void lock()
    {
        if (single_thread_mode)
            return;
        lock_slow();
    }
    void unlock()
    {
        if (single_thread_mode)
            return;
        unlock_slow();
    }

    void alert(char const* event) const;
    // For a lock that is part of a larger object: before any thread uses it.
    void set_name(char const* n) { name = n; }
    char const* get_name() const { return name; }

    // Ownership assertions with the caller's name; deliberately no check.
    void must_own(char const*) const { }
    void must_not_own(char const*) const { }

private:
    void lock_slow();
    void unlock_slow();

    int depth; // nested holds of the owner; touched only by the owner
    pthread_mutex_t lock_;
    char const* name;
};

// Storage built by constant initialisation whose object is never destroyed:
// for process-wide locks and queues that threads still use while exit() runs
// the static destructors, and that static constructors may use before main.
template <class T> union never_destroyed {
    constexpr never_destroyed()
        : v()
    {
    }
    template <class... A>
    constexpr explicit never_destroyed(A const&... a)
        : v(a...)
    {
    }
    ~never_destroyed() { }
    T v;
};

// Holds a mutex for the life of a scope.
class mutex_lock {
public:
    explicit mutex_lock(mutex& m)
        : m_(m)
    {
        m_.lock();
    }
    ~mutex_lock() { m_.unlock(); }
    mutex_lock(mutex_lock const&) = delete;
    mutex_lock& operator=(mutex_lock const&) = delete;

private:
    mutex& m_;
};

// The monotonic-clock time ms milliseconds from now: the deadline of timed
// waits, which a step of the wall clock must not move.
timespec monotonic_deadline(unsigned int ms);

// A counting semaphore on one futex word. A signal is one atomic addition,
// and a system call only when a thread sleeps in a wait; a woken waiter takes
// its count without meeting a lock the signaller still holds. Every timer
// thread sleeps on one, and each bus message wakes a thread through it.
class semaphore {
public:
    semaphore();
    ~semaphore();
    semaphore(semaphore const&) = delete;
    semaphore& operator=(semaphore const&) = delete;

    void signal();
    // 2: took one count; 0: the wait failed on the way.
    int wait();
    // 2: took one count; 1: the time ran out; 0: the wait failed otherwise.
    // ms is taken unsigned, so -1 waits about 49.7 days. A wake-up that finds
    // the count taken by another starts a full new period.
    int wait(int ms);

private:
    int wait_for(timespec const* period);
    // The low 32 bits count the signals not yet taken (the futex word), the
    // high 32 bits the threads inside a wait.
    std::atomic<unsigned long long> state;
};

// The body of a thread with nothing to serve yet: sleeps for good without
// spinning.
[[noreturn]] void wait_forever();
