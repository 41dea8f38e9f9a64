#include "calllegs/callhandler.h"

#include <atomic>

#include "foundation/trace.h"

void setup_multicast_ports()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "setup_multicast_ports: call legs are not built yet");
}
