#include "media/codec.h"

#include <atomic>

#include "foundation/trace.h"

void init_codecs()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "init_codecs: codecs are not built yet");
}

int moh_rtps_size() { return 0; }
