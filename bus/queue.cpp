#include "bus/queue.h"

#include <atomic>

#include "foundation/trace.h"

void soap_reset()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "soap_reset: the control bus is not built yet");
}

int srv_queue_size() { return 0; }
