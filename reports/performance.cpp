#include "reports/performance.h"

#include <atomic>

#include "foundation/trace.h"

void performance_init()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "performance_init: performance statistics are not built yet");
}

void update_max_calls(str const& trunk, atimestamp const& now, int calls, int legs)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "update_max_calls: performance statistics are not built yet");
}

void update_max_registrations(atimestamp const& now, int registrations, int devices)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "update_max_registrations: performance statistics are not built yet");
}

int get_calls_max(str const&)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "get_calls_max: performance statistics are not built yet");
    return 0;
}

int get_registrations_max()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "get_registrations_max: performance statistics are not built yet");
    return 0;
}
