#pragma once
// The SIP-server half of the bus, played by a test in the same process over
// the real queues: the mirror of bus_peer. It posts messages up to the
// call-control half as the SIP side does (soap_send_request), runs the
// call-control drain where the control timer thread would (the real
// dispatcher, ctrl_run_mutex held), and records what comes down to
// srv_queue, read as the SIP-server end reads it.
//
// Single-threaded: the test calls deliver() where the timer would fire.

#include <string>
#include <vector>

#include "tests/support/bus_peer.h"

namespace test_support {

class bus_mirror {
public:
    bus_mirror();  // both queues emptied, drains disarmed
    ~bus_mirror(); // the same, so that the next test starts clean
    bus_mirror(bus_mirror const&) = delete;
    bus_mirror& operator=(bus_mirror const&) = delete;

    // One message up (SIP server to call control); values are escaped.
    static void post_up(std::string const& name, bus_fields const& fields);
    // Hands every envelope waiting in ctrl_queue to the call-control
    // dispatcher under ctrl_run_mutex; returns the number handed over.
    static int deliver();
    // What came down since the last call, recorded and returned.
    std::vector<bus_record> take_down();
    // post_up, deliver, take_down.
    std::vector<bus_record> ask(std::string const& name, bus_fields const& fields);

    // Everything that came down so far, in order.
    std::vector<bus_record> const& records() const { return records_; }

private:
    std::vector<bus_record> records_;
};

} // namespace test_support
