#include "foundation/mutex.h"

#include <cerrno>
#include <cstring>
#include <ctime>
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

semaphore::semaphore()
    : count(0)
{
    // Time-outs run on the monotonic clock: a step of the wall clock must not
    // stall or hurry every timer queue.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&condition, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&lock_, nullptr);
}

semaphore::~semaphore()
{
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&lock_);
}

void semaphore::signal()
{
    pthread_mutex_lock(&lock_);
    count++;
    pthread_cond_signal(&condition);
    pthread_mutex_unlock(&lock_);
}

int semaphore::wait()
{
    int result = 2;
    pthread_mutex_lock(&lock_);
    while (count <= 0) {
        if (pthread_cond_wait(&condition, &lock_) != 0)
            result = 0;
    }
    count--;
    pthread_mutex_unlock(&lock_);
    return result;
}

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
    pthread_mutex_lock(&lock_);
    for (;;) {
        if (count > 0) {
            count--;
            pthread_mutex_unlock(&lock_);
            return 2;
        }
        // A wake-up that finds nothing starts a full new period, as a fresh
        // wait would.
        timespec deadline = monotonic_deadline(static_cast<unsigned int>(ms));
        int rc = pthread_cond_timedwait(&condition, &lock_, &deadline);
        if (rc == ETIMEDOUT) {
            // A signal may have raced the time-out; it is taken next time.
            pthread_mutex_unlock(&lock_);
            return 1;
        }
        if (rc != 0) {
            pthread_mutex_unlock(&lock_);
            return 0;
        }
    }
}

void wait_forever()
{
    semaphore idle;
    for (;;)
        idle.wait();
}
