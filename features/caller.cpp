#include "features/caller.h"

#include <atomic>

#include "foundation/trace.h"

void process_wakeup_elements()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "process_wakeup_elements: wake-up calls are not built yet");
}

void rebuild_wakeup_list()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "rebuild_wakeup_list: wake-up calls are not built yet");
}
