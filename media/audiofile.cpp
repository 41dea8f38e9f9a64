#include "media/audiofile.h"

#include <atomic>

#include "foundation/mutex.h"
#include "foundation/trace.h"

void* audio_func(void*)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "audio_func: audio files are not built yet");
    // Nothing to serve: sleep for good without spinning.
    wait_forever();
}
