#include "foundation/callback.h"

namespace {
// Never destroyed: static callbacks may be destroyed after this unit's
// objects at exit.
union lock_storage {
    constexpr lock_storage()
        : lock()
    {
    }
    ~lock_storage() { }
    mutex lock;
};
constinit lock_storage callback_lock;
}

constinit int callback_objects = 0;
constinit mutex& callback_mutex = callback_lock.lock;

void callback_argument::count(int d)
{
    mutex_lock l(callback_mutex);
    callback_objects += d;
}

callback_argument::callback_argument()
    : kind(1)
    , function(nullptr)
    , i(0)
{
    count(1);
}

callback_argument::callback_argument(void (*f)())
    : kind(1)
    , function(f)
    , i(0)
{
    count(1);
}

callback_argument::callback_argument(void (*f)(str const&), str const& a)
    : kind(2)
    , function(reinterpret_cast<void (*)()>(f))
    , s1(a)
    , i(0)
{
    count(1);
}

callback_argument::callback_argument(void (*f)(int), int n)
    : kind(3)
    , function(reinterpret_cast<void (*)()>(f))
    , i(n)
{
    count(1);
}

callback_argument::callback_argument(void (*f)(str const&, str const&), str const& a, str const& b)
    : kind(4)
    , function(reinterpret_cast<void (*)()>(f))
    , s1(a)
    , s2(b)
    , i(0)
{
    count(1);
}

callback_argument::callback_argument(void (*f)(str const&, int), str const& a, int n)
    : kind(5)
    , function(reinterpret_cast<void (*)()>(f))
    , s1(a)
    , i(n)
{
    count(1);
}

callback_argument::callback_argument(
    void (*f)(str const&, str const&, str const&), str const& a, str const& b, str const& c)
    : kind(6)
    , function(reinterpret_cast<void (*)()>(f))
    , s1(a)
    , s2(b)
    , s3(c)
    , i(0)
{
    count(1);
}

callback_argument::callback_argument(callback_argument const& o)
    : kind(o.kind)
    , function(o.function)
    , s1(o.s1)
    , s2(o.s2)
    , s3(o.s3)
    , i(o.i)
{
    count(1);
}

callback_argument& callback_argument::operator=(callback_argument const& o)
{
    if (this == &o)
        return *this;
    kind = o.kind;
    function = o.function;
    s1 = o.s1;
    s2 = o.s2;
    s3 = o.s3;
    i = o.i;
    return *this;
}

callback_argument::~callback_argument() { count(-1); }

void callback_argument::call() const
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
