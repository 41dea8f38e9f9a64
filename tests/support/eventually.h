#pragma once
// A state the daemon reaches behind its answer (a row the table writer puts
// on disk after the page was answered, say), waited for with a deadline.

#include <poll.h>

#include <chrono>

namespace test_support {

template <class Check>
bool eventually(Check check, std::chrono::milliseconds within = std::chrono::seconds(15))
{
    auto const deadline = std::chrono::steady_clock::now() + within;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        poll(nullptr, 0, 20); // polling what the daemon writes, with a deadline
    }
    return true;
}

} // namespace test_support
