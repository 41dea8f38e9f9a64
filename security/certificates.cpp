#include "security/certificates.h"

#include <atomic>

#include "foundation/trace.h"

std::map<str, certificate> certificate::certmap;
mutex certificate::m;

void certificate::init()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "certificate::init: the certificate store is not built yet");
}

void load_certificates()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "load_certificates: the certificate store is not built yet");
}
