#pragma once
// Threads started while the daemon runs (a web connection, a call-record
// listener, the configuration reader). A thread the system cannot give
// (out of memory, the process's thread limit) is refused with its error,
// never the end of the process, as std::thread's exception would be.

#include <cstddef>
#include <functional>

// Runs `body` on a new detached thread, which names itself `name` (at most
// 15 characters) before anything else, so that the name is there however
// soon it ends. `stack_size` 0 keeps the default. 0 when the thread runs;
// otherwise pthread_create's error, and `body` is dropped without running.
int start_detached_thread(char const* name, std::function<void()> body, size_t stack_size = 0);
