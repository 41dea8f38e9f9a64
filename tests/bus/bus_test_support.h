#pragma once
// Shared by the bus tests: the log held in memory for reading, and texts.

#include <string>
#include <vector>

#include "bus/queue.h"
#include "foundation/str.h"
#include "foundation/timeout.h"
#include "foundation/trace.h"
#include "tests/foundation/test_support.h"
#include "tests/support/bus_peer.h"

namespace bus_test {

using test_support::to_std;

inline str S(std::string const& v) { return str(v.data(), int(v.size())); }

inline constexpr char const env_start[]
    = "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:sns=\"urn:tolmund\">";

// The log on at level 9 for every group, history empty; off again at the end.
struct log_on {
    log_on()
    {
        set_log_file(str());
        test_support::open_test_log("bus test");
        set_log_length(1000);
    }
    ~log_on()
    {
        clear_log();
        log_up = false;
    }
    // Text and attachment of every entry so far, "text|attachment".
    static std::vector<std::string> lines()
    {
        std::vector<std::string> r;
        for (test_support::logged const& e : test_support::logged_now())
            r.push_back(e.text + (e.attachment.empty() ? "" : "|" + e.attachment));
        return r;
    }
    static std::vector<std::string> matching(std::string const& prefix)
    {
        std::vector<std::string> r;
        for (auto const& l : lines())
            if (l.rfind(prefix, 0) == 0)
                r.push_back(l);
        return r;
    }
};

// Empties both queues and disarms the drains, so that a test starts clean.
inline void clear_queues()
{
    str e;
    while (srv_queue_pop(e)) {
    }
    while (ctrl_queue_pop(e)) {
    }
    pbxsrv_soap_timeout.clear();
    tolmund_soap_timeout.clear();
}

} // namespace bus_test
