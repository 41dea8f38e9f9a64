// The memory report: its 65 lines in their order and form, the table lines
// each showing their own table, and the counts following real changes to the
// containers they count. Tables live in a scratch working directory.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/tables.h"
#include "foundation/callback.h"
#include "foundation/timeout.h"
#include "foundation/trace.h"
#include "foundation/utils_net.h"
#include "runtime/connections.h"
#include "runtime/locks.h"
#include "runtime/memory_report.h"
#include "runtime/process.h"
#include "sipserver/sip.h"
#include "tests/foundation/test_support.h"
#include "web/http.h"
#include "tests/support/text.h"

namespace {

std::string s(str const& v) { return test_text::text(v); }

char const* const count_labels[] = {
    "call_port_index",
    "sip_connections",
    "ip_adr_cache",
    "reg_ins",
    "ipadr2regs",
    "confmixs",
    "sip_connection_objects",
    "pending_packets",
    "srvtrunks",
    "log_entries",
    "dialog_cseqs",
    "srv_queue",
    "publishers",
    "moh_rtps",
    "tls_sessions",
    "ringtone_entries",
    "pnp_ua",
    "pnp_entries",
    "ctrl_queue",
    "sessions",
    "web_requests",
    "web_responses",
    "current_ajax_acd_agents",
    "current_ajax_acd_calls",
    "authentication_failures",
    "authentication_list",
    "sip_thread_queue",
    "rtp_thread_queue",
    "http_thread_queue",
    "callback_objects",
    "timeout_objects",
};

struct table_label {
    char const* label;
    table* t;
};

// The line labelled calls shows the call objects.
table_label const table_labels[] = {
    {"domains", &domains},
    {"domain_alias", &domain_alias},
    {"users", &users},
    {"user_alias", &user_alias},
    {"extensions", &extensions},
    {"attendants", &attendants},
    {"auto_callbacks", &auto_callbacks},
    {"callingcards", &callingcards},
    {"hunts", &hunts},
    {"hoots", &hoots},
    {"srvflags", &srvflags},
    {"ivrnodes", &ivrnodes},
    {"acds", &acds},
    {"conferences", &conferences},
    {"schedules", &schedules},
    {"wipers", &wipers},
    {"registrations", &registrations},
    {"regidx", &regidx},
    {"dial_plan", &dial_plan},
    {"dial_plan_entry", &dial_plan_entry},
    {"calls", &cobjs},
    {"legs", &legs},
    {"trunk_cdr", &trunk_cdr},
    {"ext_cdr", &ext_cdr},
    {"ivr_cdr", &ivr_cdr},
    {"messages", &messages},
    {"adrbook", &adrbook},
    {"trunks", &trunks},
    {"colines", &colines},
    {"lamps", &lamps},
    {"mohs", &mohs},
    {"button_lists", &button_lists},
    {"buttons", &buttons},
    {"pnp_parms", &pnp_parms},
};

struct report_line {
    std::string label, value;
};

// Splits the report at CR LF into label and value; a line without ": " or a
// text not ending in CR LF fails the test.
std::vector<report_line> parse(std::string const& text)
{
    std::vector<report_line> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t const end = text.find("\r\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "text after the last CR LF: " << text.substr(at);
            break;
        }
        std::string const line = text.substr(at, end - at);
        size_t const colon = line.find(": ");
        EXPECT_NE(colon, std::string::npos) << line;
        if (colon != std::string::npos)
            lines.push_back({line.substr(0, colon), line.substr(colon + 2)});
        at = end + 2;
    }
    return lines;
}

std::string report()
{
    mutex_lock hold(ctrl_run_mutex);
    return s(get_meminfo());
}

std::string value_of(std::string const& label)
{
    for (report_line const& l : parse(report()))
        if (l.label == label)
            return l.value;
    ADD_FAILURE() << "no line " << label;
    return std::string();
}

int count_of(std::string const& label) { return std::stoi(value_of(label)); }

bool is_count(std::string const& v)
{
    size_t i = v.size() > 1 && v[0] == '-' ? 1 : 0;
    if (i == v.size())
        return false;
    for (; i < v.size(); i++)
        if (!isdigit(static_cast<unsigned char>(v[i])))
            return false;
    return true;
}

// "idx=%d size=%d col=%d" and a pair of numbers per index.
bool is_table_summary(std::string const& v)
{
    int idx, size, col, used = 0;
    if (sscanf(v.c_str(), "idx=%d size=%d col=%d%n", &idx, &size, &col, &used) != 3)
        return false;
    std::string rest = v.substr(size_t(used));
    while (!rest.empty()) {
        int a, b, n = 0;
        if (sscanf(rest.c_str(), " %d %d%n", &a, &b, &n) != 2 || rest[0] != ' ')
            return false;
        rest = rest.substr(size_t(n));
    }
    return true;
}

// Declared and empty tables in a fresh directory, and the log up with room
// for many entries.
class memory_report_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::make_unique<test_support::scratch_dir>("memory_report_test");
        ASSERT_TRUE(dir->ok);
        saved_up = log_up;
        saved_level = get_log_level();
        for (int g = 0; g < log_groups; g++)
            saved_groups[g] = log_enabled[g];
        mutex_lock hold(ctrl_run_mutex);
        init_tables();
        init_cdrs_tables();
        // The background tables are not read by init_tables: rows of an
        // earlier test may still be in memory.
        empty_tables();
        test_support::open_test_log("memory report test");
        set_log_length(1000);
    }
    void TearDown() override
    {
        {
            mutex_lock hold(ctrl_run_mutex);
            empty_tables();
        }
        clear_log();
        drain_log_queue();
        log_up = saved_up;
        set_log_level(saved_level);
        for (int g = 0; g < log_groups; g++)
            set_log_group(g, saved_groups[g]);
        dir.reset();
    }
    static void empty_tables()
    {
        for (table_label const& t : table_labels)
            t.t->delete_row();
    }

    std::unique_ptr<test_support::scratch_dir> dir;
    bool saved_up = false;
    int saved_level = 0;
    bool saved_groups[log_groups] = {};
};

TEST_F(memory_report_fixture, SixtyFiveLinesInOrder)
{
    std::string const text = report();
    std::vector<report_line> const lines = parse(text);
    ASSERT_EQ(lines.size(), 65u) << text;
    size_t n = 0;
    for (char const* label : count_labels) {
        EXPECT_EQ(lines[n].label, label) << "line " << n + 1;
        EXPECT_TRUE(is_count(lines[n].value)) << lines[n].label << ": " << lines[n].value;
        n++;
    }
    for (table_label const& t : table_labels) {
        EXPECT_EQ(lines[n].label, t.label) << "line " << n + 1;
        EXPECT_TRUE(is_table_summary(lines[n].value)) << lines[n].label << ": " << lines[n].value;
        n++;
    }
    EXPECT_EQ(n, 65u);
    // Making the report changes none of what it counts.
    EXPECT_EQ(report(), text);
}

TEST_F(memory_report_fixture, NoCallsShowSizeZero)
{
    for (char const* label : {"calls", "legs"}) {
        std::string const v = value_of(label);
        EXPECT_NE(v.find(" size=0 "), std::string::npos) << label << ": " << v;
    }
}

// One table at a time gets a row: exactly the line of its label changes, to
// that table's summary, so no line shows another table than its label names.
TEST_F(memory_report_fixture, TableLinesShowTheirTables)
{
    size_t const first = std::size(count_labels);
    for (size_t k = 0; k < std::size(table_labels); k++) {
        table_label const& t = table_labels[k];
        mutex_lock hold(ctrl_run_mutex);
        std::vector<report_line> const before = parse(report());
        t.t->add_row(false);
        std::vector<report_line> const after = parse(report());
        ASSERT_EQ(before.size(), 65u);
        ASSERT_EQ(after.size(), 65u);
        for (size_t n = first; n < 65; n++) {
            if (n == first + k) {
                EXPECT_EQ(after[n].label, t.label);
                EXPECT_EQ(after[n].value, s(t.t->get_info())) << t.label;
                EXPECT_NE(after[n].value.find(" size=1 "), std::string::npos) << t.label << ": " << after[n].value;
            } else {
                EXPECT_EQ(after[n].value, before[n].value) << after[n].label << " changed with a row of " << t.label;
            }
        }
        t.t->delete_row();
    }
}

TEST_F(memory_report_fixture, TableLineFollowsRowsAddedAndDeleted)
{
    mutex_lock hold(ctrl_run_mutex);
    std::string const before = value_of("calls");
    int const a = cobjs.add_row(false);
    int const b = cobjs.add_row(false);
    std::string const two = value_of("calls");
    EXPECT_NE(two.find(" size=2 "), std::string::npos) << two;
    EXPECT_EQ(two, s(cobjs.get_info()));
    cobjs.delete_row(a);
    std::string const one = value_of("calls");
    EXPECT_NE(one.find(" size=1 "), std::string::npos) << one;
    // The row-id counter does not go back.
    EXPECT_NE(one.find("idx=" + std::to_string(b + 1) + " "), std::string::npos) << one;
    EXPECT_NE(before, one);
}

// A change to what a line counts, and its undoing.
struct change {
    char const* label;
    int delta;
    std::function<void()> make, undo;
};

TEST_F(memory_report_fixture, CountsFollowRealChanges)
{
    std::unique_ptr<callback_argument> callback;
    std::unique_ptr<sip_connection> connection;
    std::unique_ptr<timeout> timer;
    std::unique_ptr<timeout> armed;
    int marks = 0;
    std::vector<change> const changes = {
        {"log_entries", 3,
            [&] {
                for (int i = 0; i < 3; i++)
                    log_add_message(
                        log_group::general, 9, str::sprintf("memory report mark %d", str::arg_int(++marks)));
            },
            [] { clear_log(); }},
        {"ctrl_queue", 2,
            [] {
                mutex_lock hold(ctrl_queue_mutex);
                ctrl_queue.push_back(str("first"));
                ctrl_queue.push_back(str("second"));
            },
            [] {
                mutex_lock hold(ctrl_queue_mutex);
                ctrl_queue.pop_back();
                ctrl_queue.pop_back();
            }},
        {"sessions", 1, [] { sessions[str("memory-report-test00")]; },
            [] { sessions.erase(str("memory-report-test00")); }},
        {"sip_connection_objects", 1, [&] { connection = std::make_unique<sip_connection>(tcp::connection(), true); },
            [&] { connection.reset(); }},
        {"sip_connections", 1,
            [] {
                mutex_lock hold(srv_run_mutex);
                sip_connections.emplace(str("memory-report-test"), sip_connection(tcp::connection(), true));
            },
            [] {
                mutex_lock hold(srv_run_mutex);
                sip_connections.erase(str("memory-report-test"));
            }},
        {"callback_objects", 1, [&] { callback = std::make_unique<callback_argument>(); }, [&] { callback.reset(); }},
        {"sip_thread_queue", 1,
            [&] {
                armed = std::make_unique<timeout>(),
                armed->callback(sip_thread_queue, rtimestamp::s2ticks(3600), callback_argument());
            },
            [&] { armed.reset(); }},
        {"http_thread_queue", 1,
            [&] {
                armed = std::make_unique<timeout>(),
                armed->callback(http_thread_queue, rtimestamp::s2ticks(3600), callback_argument());
            },
            [&] { armed.reset(); }},
        {"timeout_objects", 2,
            [&] {
                timer = std::make_unique<timeout>();
                armed = std::make_unique<timeout>();
                // Far in the future: nothing serves the queue here anyway.
                armed->callback(http_thread_queue, rtimestamp::s2ticks(3600), callback_argument());
            },
            [&] {
                timer.reset();
                armed.reset();
            }},
    };
    // A message of its own first: a repeat count pending from before would
    // add its "repeated" line to the first mark.
    log_add_message(log_group::general, 9, str("memory report counts"));
    clear_log();
    for (change const& c : changes) {
        int const before = count_of(c.label);
        c.make();
        EXPECT_EQ(count_of(c.label), before + c.delta) << c.label;
        c.undo();
        EXPECT_EQ(count_of(c.label), before) << c.label;
    }

    // The address cache learns a destination the first time it is asked.
    utils::reset_ip_adr_cache();
    EXPECT_EQ(count_of("ip_adr_cache"), 0);
    if (utils::get_ip_adr(str(127, 0, 0, 1)).empty())
        GTEST_SKIP() << "no route to the loopback address";
    EXPECT_EQ(count_of("ip_adr_cache"), 1);
}

}
