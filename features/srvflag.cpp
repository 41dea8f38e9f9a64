#include "features/srvflag.h"

#include <atomic>

#include "foundation/trace.h"

int srvflag_next_tick(atimestamp const& now) { return 15 - static_cast<int>(now.get_time() % 15); }

int srvflag_update_state()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "srvflag_update_state: service flags are not built yet");
    return srvflag_next_tick(atimestamp::now());
}
