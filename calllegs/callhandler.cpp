#include "calllegs/callhandler.h"

#include <atomic>

#include "calllegs/call_port.h"
#include "db/config.h"
#include "foundation/trace.h"
#include "runtime/locks.h"

void start_call_legs()
{
    install_call_port_bus_services();
    // A leg copying the preference never sees it half built.
    config_codec_preference_changed = [] {
        srv_run_mutex.lock();
        refresh_local_codec_maping();
        srv_run_mutex.unlock();
    };
}
