#include "foundation/thread_start.h"

#include <pthread.h>

#include <memory>

namespace {

struct thread_start {
    char const* name;
    std::function<void()> body;
};

void* run_started_thread(void* arg)
{
    std::unique_ptr<thread_start> const start(static_cast<thread_start*>(arg));
    pthread_setname_np(pthread_self(), start->name);
    start->body();
    return nullptr;
}

} // namespace

int start_detached_thread(char const* name, std::function<void()> body, size_t stack_size)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stack_size > 0)
        pthread_attr_setstacksize(&attributes, stack_size);
    auto* start = new thread_start {name, std::move(body)};
    pthread_t t;
    int const rc = pthread_create(&t, &attributes, run_started_thread, start);
    pthread_attr_destroy(&attributes);
    if (rc != 0)
        delete start;
    return rc;
}
