#include "mgmt/webclient.h"

#include <atomic>

#include "foundation/mutex.h"
#include "foundation/trace.h"

// The host of "scheme://host[:port]/path" (or of "host/path"); empty when
// the URL names none.
static str url_host(str const& url)
{
    str rest = url;
    int const scheme = url.find(str("://"));
    if (scheme >= 0)
        rest = url.substr(scheme + 3);
    int end = 0;
    while (end < rest.length() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#')
        end++;
    return rest.substr(0, end);
}

void http_client_request(str const& tag, str const& url, http_client_callback callback)
{
    if (url_host(url).empty()) {
        log_msg(log_group::web_client, 4, str::sprintf("HTTP client: Cannot resolve URL %s", url));
        return;
    }
    static std::atomic<bool> said {false};
    log_not_built(said, "http_client_request: the web client is not built yet");
}

void run_web_client()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "run_web_client: the web client is not built yet");
    wait_forever();
}

int web_requests_size() { return 0; }
int web_responses_size() { return 0; }
