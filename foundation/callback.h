#pragma once
// Deferred calls: a plain function pointer with up to three text arguments or
// an integer, run later by a timer queue's serving thread.

#include "foundation/mutex.h"
#include "foundation/str.h"

#include <atomic>

// Live callback_argument objects, a diagnostic of the memory report. Every
// arming builds and drops one, on any thread: a relaxed atomic, not a lock
// shared by every timer. Both are constant-initialised and never destroyed, so
// callbacks may be built and destroyed by any static constructor or
// destructor; callback_mutex is kept for readers that pair the count with
// other diagnostics.
extern std::atomic<int> callback_objects;
extern mutex& callback_mutex;

// The function and its arguments, without the count: what a timer queue
// copies out of a firing timer to run once its lock is released.
struct callback_call {
    // Runs the function with the arguments its kind names; kind 0, kinds
    // above 6 and the placeholder run nothing.
    void call() const;

    // 0 nothing; 1 f(); 2 f(s1); 3 f(i); 4 f(s1, s2); 5 f(s1, i); 6 f(s1, s2, s3)
    int kind;
    // Stored as one pointer type and cast back to the kind's own type to call.
    void (*function)();
    str s1, s2, s3;
    int i;
};

class callback_argument : public callback_call {
public:
    // The placeholder: kind 1 without a function; calling it does nothing.
    callback_argument();
    explicit callback_argument(void (*f)());
    callback_argument(void (*f)(str const&), str const& a);
    callback_argument(void (*f)(int), int n);
    callback_argument(void (*f)(str const&, str const&), str const& a, str const& b);
    callback_argument(void (*f)(str const&, int), str const& a, int n);
    callback_argument(void (*f)(str const&, str const&, str const&), str const& a, str const& b, str const& c);
    // The strings share their buffers with the source.
    callback_argument(callback_argument const& o);
    callback_argument& operator=(callback_argument const& o);
    ~callback_argument();

    void set_s1(str const& a) { s1 = a; }

private:
    static void count(int d) { callback_objects.fetch_add(d, std::memory_order_relaxed); }
};
