#pragma once
// Deferred calls: a plain function pointer with up to three text arguments or
// an integer, run later by a timer queue's serving thread.

#include "foundation/mutex.h"
#include "foundation/str.h"

// Live callback_argument objects, a diagnostic of the memory report; changed
// under callback_mutex. Both are constant-initialised and never destroyed, so
// callbacks may be built and destroyed by any static constructor or destructor.
extern int callback_objects;
extern mutex& callback_mutex;

class callback_argument {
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
    // Runs the function with the arguments its kind names; kind 0, kinds
    // above 6 and the placeholder run nothing.
    void call() const;

    // 0 nothing; 1 f(); 2 f(s1); 3 f(i); 4 f(s1, s2); 5 f(s1, i); 6 f(s1, s2, s3)
    int kind;
    // Stored as one pointer type and cast back to the kind's own type to call.
    void (*function)();
    str s1, s2, s3;
    int i;

private:
    static void count(int d);
};
