#pragma once
// For tests that start the daemon's own threads in the test process (the SIP
// socket, SIP timer or RTP thread): those never end, so the process must not
// run its static destructors under them at exit. Once a test has started
// them, the process ends after the last test with _Exit, passing on the
// verdict.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace test_support {

inline bool endless_threads_started = false;

// Called right after such threads are started.
inline void mark_endless_threads_started() { endless_threads_started = true; }

// The RTP thread is started once per process, whichever test file of the
// binary asks first.
inline std::once_flag rtp_thread_once;

// So are the SIP socket and timer threads (run_pbxsrv_sip and
// run_pbxsrv_sip_timer, passed in): one pair serves every test of the
// process. A test that needs ports of its own writes the port settings as
// an administrator does (ctrl_write_registry), which rebinds the running
// loop at once; the caller has left single-thread mode before.
inline std::once_flag sip_threads_once;
inline void start_sip_threads(void (*socket_loop)(), void (*timer_loop)())
{
    std::call_once(sip_threads_once, [=] {
        std::thread(socket_loop).detach();
        std::thread(timer_loop).detach();
        mark_endless_threads_started();
    });
}

struct end_without_destructors : ::testing::Environment {
    void TearDown() override
    {
        if (!endless_threads_started)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
    }
};

inline ::testing::Environment* const end_without_destructors_registered =
    ::testing::AddGlobalTestEnvironment(new end_without_destructors);

} // namespace test_support
