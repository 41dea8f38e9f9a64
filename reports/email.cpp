// The administrator e-mails and the e-mail thread.

#include "reports/email.h"

#include <atomic>
#include <cstring>

#include "foundation/mutex.h"
#include "foundation/trace.h"

void send_admin_email(ctrl_settings::setting on_off, str const& subject, str const& text, str const& attachment)
{
    if (ctrl_read_registry(on_off) == "false")
        return;
    static std::atomic<bool> said {false};
    log_not_built(said, "send_admin_email: e-mail is not built yet");
}

void run_email_client()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "run_email_client: e-mail is not built yet");
    // Nothing to send: sleep for good without spinning.
    wait_forever();
}
