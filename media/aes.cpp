#include "media/aes.h"

#include <atomic>

#include "foundation/trace.h"

void aes_compute_tables()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "aes_compute_tables: SRTP is not built yet");
}
