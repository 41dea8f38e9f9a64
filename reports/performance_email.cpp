#include "reports/performance_email.h"

#include <atomic>

#include "foundation/trace.h"

void send_performance_email(str const&, str const&, str const&, str const&, str const&)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "send_performance_email: the performance e-mail is not built yet");
}
