#pragma once
// The audio-file thread.

#include "foundation/str.h"

// The thread's body; never returns. With flash_operation set a file's
// content stays cached after its last reader closes it.
[[noreturn]] void* audio_func(void* arg);

// Queues the removal of a file (or an empty directory) for the audio-file
// thread, so that it happens after the requests queued before it (a
// recording still being written, say). The path is the caller's to check:
// it is removed as it stands. Takes audio_mutex.
void delete_something(str const& path);
// Performs the requests queued so far, in order: the thread's work, and
// what a test calls in its stead.
void audio_serve_requests();
