#pragma once
// The call-control half of the bus, played by a test in the same process over
// the real queues: it takes what the SIP-server half posts to ctrl_queue,
// reads it through the call-control dispatcher (so only names of its table
// are seen, in its order), records every message with its fields, answers the
// policy and state questions from a table the test gives, and posts messages
// down to srv_queue for the test.
//
// Single-threaded: the test calls pump() where the control timer thread
// would drain the queue.

#include <string>
#include <utility>
#include <vector>

#include "foundation/str.h"

namespace test_support {

using bus_fields = std::vector<std::pair<std::string, std::string>>;

// The usual fields with the test's own: one of the same name replaces the
// usual value, any other is added at the end.
inline bus_fields with_fields(bus_fields usual, bus_fields const& own)
{
    for (auto const& o : own) {
        bool replaced = false;
        for (auto& e : usual)
            if (e.first == o.first) {
                e.second = o.second;
                replaced = true;
            }
        if (!replaced)
            usual.push_back(o);
    }
    return usual;
}

struct bus_record {
    std::string name;   // element name without prefix
    bus_fields fields;  // field names as sent, values decoded, in order
    std::string raw;    // the element's inner text as received
    // The last value of a field; empty when absent.
    std::string field(std::string const& n) const;
    bool has(std::string const& n) const;
};

// One row of the answer table: a question (GetDialogPolicy, GetDialogState,
// GetRegisterPolicy, ...) whose field `match_field` equals `match_value`
// (any question of that name when match_field is empty) is answered by the
// message `answer` with CallID = the question's Call-ID followed by `fields`.
struct bus_answer {
    std::string question;
    std::string match_field;
    std::string match_value;
    std::string answer;
    bus_fields fields;
};

class bus_peer {
public:
    explicit bus_peer(std::vector<bus_answer> answers = {});
    ~bus_peer();
    bus_peer(bus_peer const&) = delete;
    bus_peer& operator=(bus_peer const&) = delete;

    // Drains ctrl_queue: records each message and answers the questions the
    // table knows (first matching row). Returns the envelopes taken.
    int pump();
    std::vector<bus_record> const& records() const { return records_; }
    // Recorded messages of one name.
    std::vector<bus_record> named(std::string const& name) const;

    // Posts one message down (call control to SIP server) with soap_send; the
    // values are escaped.
    static void post(std::string const& name, bus_fields const& fields);
    // The messages waiting in srv_queue, taken off it and read as the
    // SIP-server end reads them (every element, any name).
    static std::vector<bus_record> take_down();

    // Builds an element with escaped fields, without envelope.
    static str element(std::string const& name, bus_fields const& fields);
    // Reads the elements of an envelope; false when it is none.
    static bool read(str const& envelope, std::vector<bus_record>& out);

    // Called by the dispatch table's handlers.
    void on_message(int index, str const& body);

private:
    std::vector<bus_answer> answers_;
    std::vector<bus_record> records_;
};

std::string to_std(str const& v);

// The two timer threads of the daemon, as far as the bus needs them: one
// serves sip_thread_queue holding srv_run_mutex, one http_thread_queue holding
// ctrl_run_mutex, each giving its lock up only while it waits. Leaves
// single-thread mode (locks live from then on, for good).
class bus_timer_threads {
public:
    bus_timer_threads();
    ~bus_timer_threads(); // stops and joins both
    bus_timer_threads(bus_timer_threads const&) = delete;
    bus_timer_threads& operator=(bus_timer_threads const&) = delete;

private:
    struct state;
    state* s_;
};

} // namespace test_support
