#include "security/certs.h"

#include <atomic>

#include "foundation/trace.h"

std::map<str, str> root_ca;

void load_certs()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "load_certs: root certificates are not built yet");
}
