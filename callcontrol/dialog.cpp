#include "callcontrol/dialog.h"

#include <atomic>

#include "foundation/trace.h"

void process_co_lines()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "process_co_lines: call control is not built yet");
}
