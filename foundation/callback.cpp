#include "foundation/callback.h"

namespace {
// Never destroyed: static callbacks may be destroyed after this unit's
// objects at exit.
constinit never_destroyed<mutex> callback_lock {"callback_mutex"};
}

constinit std::atomic<int> callback_objects {0};
constinit mutex& callback_mutex = callback_lock.v;

callback_argument::callback_argument()
    : callback_call {1, nullptr, str(), str(), str(), 0}
{
    count(1);
}

callback_argument::callback_argument(void (*f)())
    : callback_call {1, f, str(), str(), str(), 0}
{
    count(1);
}

callback_argument::callback_argument(void (*f)(str const&), str const& a)
    : callback_call {2, reinterpret_cast<void (*)()>(f), a, str(), str(), 0}
{
    count(1);
}

callback_argument::callback_argument(void (*f)(int), int n)
    : callback_call {3, reinterpret_cast<void (*)()>(f), str(), str(), str(), n}
{
    count(1);
}

callback_argument::callback_argument(void (*f)(str const&, str const&), str const& a, str const& b)
    : callback_call {4, reinterpret_cast<void (*)()>(f), a, b, str(), 0}
{
    count(1);
}

callback_argument::callback_argument(void (*f)(str const&, int), str const& a, int n)
    : callback_call {5, reinterpret_cast<void (*)()>(f), a, str(), str(), n}
{
    count(1);
}

callback_argument::callback_argument(
    void (*f)(str const&, str const&, str const&), str const& a, str const& b, str const& c)
    : callback_call {6, reinterpret_cast<void (*)()>(f), a, b, c, 0}
{
    count(1);
}

callback_argument::callback_argument(callback_argument const& o)
    : callback_call(o)
{
    count(1);
}

callback_argument& callback_argument::operator=(callback_argument const& o)
{
    if (this != &o)
        callback_call::operator=(o);
    return *this;
}

callback_argument::~callback_argument() { count(-1); }

void callback_call::call() const
{
    if (!function)
        return;
    switch (kind) {
    case 1:
        function();
        break;
    case 2:
        reinterpret_cast<void (*)(str const&)>(function)(s1);
        break;
    case 3:
        reinterpret_cast<void (*)(int)>(function)(i);
        break;
    case 4:
        reinterpret_cast<void (*)(str const&, str const&)>(function)(s1, s2);
        break;
    case 5:
        reinterpret_cast<void (*)(str const&, int)>(function)(s1, i);
        break;
    case 6:
        reinterpret_cast<void (*)(str const&, str const&, str const&)>(function)(s1, s2, s3);
        break;
    default:
        break;
    }
}
