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

namespace test_support {

inline bool endless_threads_started = false;

// Called right after such threads are started.
inline void mark_endless_threads_started() { endless_threads_started = true; }

// The RTP thread is started once per process, whichever test file of the
// binary asks first.
inline std::once_flag rtp_thread_once;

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
