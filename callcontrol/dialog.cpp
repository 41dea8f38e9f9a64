#include "callcontrol/dialog.h"

#include <atomic>

#include "db/tables.h"
#include "foundation/trace.h"

void clear_coline(int leg)
{
    // The line's account is not told yet: dialog state does not exist.
    int const line = colines.search(coline_leg, str::sprintf("%d", leg));
    if (line != 0)
        colines.set(line, coline_leg, str(), true, false);
}

void process_co_lines()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "process_co_lines: call control is not built yet");
}
