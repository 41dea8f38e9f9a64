// BlackListAdr from the SIP server's failure count through the bus to the
// call-control handler: the block becomes an access-list row with its
// moment, the administrator's log line says for how long, and the row and
// the block go once blacklist_expires has passed; rows the administrator
// made never expire.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus/queue.h"
#include "bus/soap.h"
#include "callcontrol/blacklist.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/mutex.h"
#include "foundation/utils_ip.h"
#include "runtime/process.h"
#include "sipserver/blackwhite.h"
#include "tests/foundation/test_support.h"

namespace {

void deliver()
{
    str envelope;
    while (ctrl_queue_pop(envelope))
        soap_on_request(envelope);
}

std::string text(str const& v) { return std::string(reinterpret_cast<char const*>(v.bytes()), size_t(v.length())); }

// Four wrong passwords from the address, as the Digest check reports them.
void guess(str const& address)
{
    rtimestamp const t0 = rtimestamp::now_precise();
    for (int i = 0; i < 4; i++) {
        rtimestamp at = t0;
        at += rtimestamp::ms2ticks(i * 100);
        authentication_result(at, address, false, str("100"), str("digest"));
    }
    deliver();
}

int row_of(std::string const& adr)
{
    for (int row = accesslist.first(); row; row = accesslist.next(row))
        if (text(accesslist.get(row, accesslist_adr)) == adr)
            return row;
    return 0;
}

struct BlackListReports : ::testing::Test {
    std::unique_ptr<test_support::scratch_dir> scratch;
    bool threads_before = single_thread_mode;
    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-blacklist");
        ASSERT_TRUE(scratch->ok);
        single_thread_mode = true;
        config_file = str("pbx.xml");
        init_config();
        init_tables();
        bw_clear();
        install_blacklist(&bw_add_source, &bw_sub_source);
        test_support::open_test_log("black list");
    }
    void TearDown() override
    {
        bw_clear();
        single_thread_mode = threads_before;
    }
};

} // namespace

TEST_F(BlackListReports, BlockIsKeptAndReleasedAfterTheExpiry)
{
    ctrl_write_setting(ctrl_settings::blacklist_expires, str("120"));
    str const a = utils::compact_ip(str("192.0.2.7"));
    atimestamp const before = atimestamp::now();
    guess(a);
    EXPECT_FALSE(bw_valid_source(a));
    int const row = row_of("192.0.2.7");
    ASSERT_NE(row, 0);
    EXPECT_EQ(text(accesslist.get(row, accesslist_mask)), "32");
    EXPECT_EQ(text(accesslist.get(row, accesslist_type)), "false");
    EXPECT_EQ(text(accesslist.get(row, accesslist_reason)), "digest");
    atimestamp const moment(accesslist.get(row, accesslist_expires));
    EXPECT_GE(moment.get_time(), before.get_time());
    bool told = false;
    for (auto const& e : test_support::logged_now())
        if (e.text ==
            "The IP address 192.0.2.7 has been blacklisted for 2 minutes because there were 4 unsuccessful "
            "authentication attempts (digest).")
            told = e.level <= 5;
    EXPECT_TRUE(told) << "at a level the default log keeps";

    // The administrator's own entry has no moment and stays.
    int const own = accesslist.add_row(false);
    accesslist.set(own, accesslist_adr, str("198.51.100.9"), false, false);
    accesslist.set(own, accesslist_mask, str("32"), false, false);
    accesslist.set(own, accesslist_type, str("false"), true, false);
    bw_add_source(utils::compact_ip(str("198.51.100.9")), 32, false);

    // Not yet: the next walk is due when the 120 s are past.
    atimestamp soon = moment;
    soon.add_s(60);
    int const wait = blacklist_expire(soon);
    EXPECT_GE(wait, 60);
    EXPECT_LE(wait, 62);
    EXPECT_FALSE(bw_valid_source(a));
    atimestamp later = moment;
    later.add_s(121);
    EXPECT_EQ(blacklist_expire(later), -1);
    EXPECT_TRUE(bw_valid_source(a));
    EXPECT_EQ(row_of("192.0.2.7"), 0);
    EXPECT_NE(row_of("198.51.100.9"), 0);
    EXPECT_FALSE(bw_valid_source(utils::compact_ip(str("198.51.100.9"))));

    // Blocked again: a row of its own again, for a new moment.
    guess(a);
    EXPECT_NE(row_of("192.0.2.7"), 0);
    EXPECT_FALSE(bw_valid_source(a));
}

// The minutes of the administrator's text: whole minutes, rounded.
TEST_F(BlackListReports, MinutesOfTheBlock)
{
    struct row {
        char const* seconds;
        std::string minutes;
    } const rows[] = {{"3600", "60"}, {"89", "1"}, {"90", "2"}, {"", "60"}};
    int n = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(r.seconds);
        ctrl_write_setting(ctrl_settings::blacklist_expires, str(r.seconds));
        std::string const adr = "203.0.113." + std::to_string(++n);
        test_support::open_test_log("minutes");
        guess(utils::compact_ip(str(adr.c_str())));
        bool found = false;
        for (auto const& e : test_support::logged_now())
            found |= e.text.find(adr + " has been blacklisted for " + r.minutes + " minutes") != std::string::npos;
        EXPECT_TRUE(found);
    }
}

// An IPv6 source is kept without its brackets, as the administrator's rows
// are, with the whole address as its prefix.
TEST_F(BlackListReports, Ipv6SourceRow)
{
    str const a = utils::compact_ip(str("2001:db8::5"));
    guess(a);
    int const row = row_of("2001:db8::5");
    ASSERT_NE(row, 0);
    EXPECT_EQ(text(accesslist.get(row, accesslist_mask)), "128");
    EXPECT_FALSE(bw_valid_source(a));
}

namespace {

// The administrator lifts a block before its time: the source is let in at
// once, the row is gone, and the release is logged where the administrator
// sees it. A row that is not there is no success.
TEST_F(BlackListReports, AdministratorLiftsABlock)
{
    str const a = utils::compact_ip(str("192.0.2.44"));
    guess(a);
    EXPECT_FALSE(bw_valid_source(a));
    int const row = row_of("192.0.2.44");
    ASSERT_NE(row, 0);
    test_support::open_test_log("lift");
    EXPECT_TRUE(blacklist_lift(row));
    EXPECT_TRUE(bw_valid_source(a));
    EXPECT_EQ(row_of("192.0.2.44"), 0);
    bool told = false;
    for (auto const& e : test_support::logged_now())
        if (e.text.find("192.0.2.44 is no longer blacklisted") != std::string::npos)
            told = e.level <= 5;
    EXPECT_TRUE(told);
    EXPECT_FALSE(blacklist_lift(row));
}

} // namespace
