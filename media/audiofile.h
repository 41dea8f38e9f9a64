#pragma once
// The audio-file thread.

// The thread's body; never returns. With flash_operation set a file's
// content stays cached after its last reader closes it.
[[noreturn]] void* audio_func(void* arg);
