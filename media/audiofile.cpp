#include "media/audiofile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include <unistd.h>

#include "foundation/mutex.h"
#include "foundation/trace.h"

namespace {

// Never destroyed: the thread still waits while exit() runs destructors.
constinit never_destroyed<mutex> audio_mutex_storage {"audio_mutex"};
mutex& audio_mutex = audio_mutex_storage.v;
never_destroyed<semaphore> audio_sema_storage;
semaphore& audio_sema = audio_sema_storage.v;
never_destroyed<std::deque<str>> audio_requests_storage;
std::deque<str>& audio_requests = audio_requests_storage.v;

void remove_path(str const& path)
{
    std::string const name(reinterpret_cast<char const*>(path.bytes()), size_t(path.length()));
    int r = ::unlink(name.c_str());
    if (r != 0 && (errno == EISDIR || errno == EPERM))
        r = ::rmdir(name.c_str());
    if (r != 0) {
        int const error = errno;
        log_msg(log_group::general, 4,
            str::sprintf("Could not delete %s: %s", str::arg_str(path), str::arg_cstr(strerror(error))));
    } else {
        log_msg(log_group::general, 7, str::sprintf("Deleted %s", str::arg_str(path)));
    }
}

} // namespace

void delete_something(str const& path)
{
    {
        mutex_lock l(audio_mutex);
        audio_requests.push_back(path);
    }
    audio_sema.signal();
}

void audio_serve_requests()
{
    for (;;) {
        str path;
        {
            mutex_lock l(audio_mutex);
            if (audio_requests.empty())
                return;
            path = audio_requests.front();
            audio_requests.pop_front();
        }
        remove_path(path);
    }
}

void* audio_func(void*)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "audio_func: audio files are not built yet");
    // Playback and recording come later; removals are served already.
    for (;;) {
        audio_sema.wait();
        audio_serve_requests();
    }
}
