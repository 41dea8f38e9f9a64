#include "calllegs/callhandler.h"

#include <atomic>

#include "calllegs/call_port.h"
#include "db/config.h"
#include "foundation/trace.h"
#include "runtime/locks.h"

void start_call_legs()
{
    install_call_port_bus_services();
    // A number the table cannot hold is used as all of it: said once, here,
    // rather than on every leg taken.
    str const legs = ctrl_read_registry(ctrl_settings::call_legs);
    if (!legs.empty() && !(legs.is_number() && legs.value() >= 1 && legs.value() <= call_port_count))
        log_msg(log_group::general, 0,
            str::sprintf("call_legs %s not taken: the leg table holds 1 to %d legs; %d are used",
                str::arg_str(legs.leftstr(16)), str::arg_int(call_port_count), str::arg_int(call_port_count)));
    // A leg copying the preference never sees it half built.
    config_codec_preference_changed = [] {
        srv_run_mutex.lock();
        refresh_local_codec_maping();
        srv_run_mutex.unlock();
    };
}
