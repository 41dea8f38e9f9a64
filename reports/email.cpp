// MIME multipart helpers, the administrator e-mails and the e-mail thread.

#include "reports/email.h"

#include <atomic>

#include "foundation/mutex.h"
#include "foundation/trace.h"

std::vector<str> mime_split_up(str const& body, str const& boundary)
{
    std::vector<str> parts;
    str const delimiter = str("--") + boundary;
    str rest = body;
    while (!rest.empty()) {
        int const at = rest.find(delimiter);
        if (at < 0)
            break; // a piece without a delimiter after it is not a part
        if (at > 0)
            parts.push_back(rest.leftstr(at));
        rest = rest.substr(at + delimiter.length());
        if (rest.length() >= 2 && rest[0] == '-' && rest[1] == '-')
            break;
        if (rest.length() >= 2 && rest[0] == '\r' && rest[1] == '\n')
            rest = rest.substr(2);
    }
    return parts;
}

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
