#include "foundation/mutex.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

bool single_thread_mode = true;
std::atomic<int> alert_descriptor {-1};

mutex::~mutex()
{
    if (depth != 0)
        alert("Destroy Mutex");
    pthread_mutex_destroy(&lock_);
}

void mutex::lock_slow()
{
    pthread_mutex_lock(&lock_);
    if (depth != 0)
        alert("Allocate Mutex");
    depth++;
}

void mutex::unlock_slow()
{
    depth--;
    if (depth != 0)
        alert("Release Mutex");
    pthread_mutex_unlock(&lock_);
}

// Runs inside lock() and unlock(): it may neither take a lock nor allocate.
void mutex::alert(char const* event) const
{
    int fd = alert_descriptor.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    char line[256];
    size_t n = 0;
    auto put = [&](char const* s) {
        size_t l = strlen(s);
        if (l > sizeof line - n)
            l = sizeof line - n;
        memcpy(line + n, s, l);
        n += l;
    };
    put("ALERT: ");
    if (name) {
        put(name);
        put(": ");
    }
    put(event);
    put("\n");
    // The file descriptor is written unbuffered, so nothing is left to flush.
    while (n > 0) {
        ssize_t w = ::write(fd, line, n);
        if (w < 0 && errno == EINTR)
            continue;
        break;
    }
}

namespace {

constexpr unsigned long long one_waiter = 1ull << 32;

static_assert(sizeof(std::atomic<unsigned long long>) == 8 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
    "the count is the low half of the state word");

int* count_word(std::atomic<unsigned long long>& state) { return reinterpret_cast<int*>(&state); }

} // namespace

semaphore::semaphore()
    : state(0)
{
}

semaphore::~semaphore() { }

void semaphore::signal()
{
    unsigned long long const before = state.fetch_add(1, std::memory_order_seq_cst);
    // Only the address is used after the addition, as the waiter may already
    // have taken the count and ended the semaphore's life.
    if (before >= one_waiter)
        syscall(SYS_futex, count_word(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// One waiter: takes a count, or sleeps while there is none. The period is
// relative and starts again at each wake-up; null waits without end.
int semaphore::wait_for(timespec const* period)
{
    unsigned long long s = state.load(std::memory_order_relaxed);
    while (uint32_t(s) > 0)
        if (state.compare_exchange_weak(s, s - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return 2;
    s = state.fetch_add(one_waiter, std::memory_order_seq_cst) + one_waiter;
    for (;;) {
        if (uint32_t(s) > 0) {
            if (state.compare_exchange_weak(s, s - 1 - one_waiter, std::memory_order_acquire, std::memory_order_relaxed))
                return 2;
            continue;
        }
        // Sleeps only while the count is still 0, so a signal between the
        // look and the sleep is never lost.
        long const rc = syscall(SYS_futex, count_word(state), FUTEX_WAIT_PRIVATE, 0, period, nullptr, 0);
        int const error = rc == 0 ? 0 : errno;
        if (error == ETIMEDOUT) {
            // A signal may have raced the time-out; it is taken next time.
            state.fetch_sub(one_waiter, std::memory_order_relaxed);
            return 1;
        }
        if (error != 0 && error != EAGAIN && error != EINTR) {
            state.fetch_sub(one_waiter, std::memory_order_relaxed);
            return 0;
        }
        s = state.load(std::memory_order_relaxed);
    }
}

int semaphore::wait() { return wait_for(nullptr); }

timespec monotonic_deadline(unsigned int ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += long(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

int semaphore::wait(int ms)
{
    unsigned int const u = static_cast<unsigned int>(ms);
    timespec const period {time_t(u / 1000), long(u % 1000) * 1000000L};
    return wait_for(&period);
}

void wait_forever()
{
    semaphore idle;
    for (;;)
        idle.wait();
}
