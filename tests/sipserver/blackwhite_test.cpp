// The source filter: which prefix lengths it keeps, the longest listed prefix
// deciding, the two families apart, addresses of other lengths, and adding
// and checking from several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/mutex.h"
#include "bus/queue.h"
#include "db/config.h"
#include "sipserver/blackwhite.h"

namespace {

str v4(int a, int b, int c, int d)
{
    return str(static_cast<unsigned char>(a), static_cast<unsigned char>(b), static_cast<unsigned char>(c),
        static_cast<unsigned char>(d));
}

// 2001:db8:: with the last two bytes given.
str v6(int hi_byte0 = 0x20, int low = 0)
{
    unsigned char b[16] = {static_cast<unsigned char>(hi_byte0), 0x01, 0x0d, 0xb8};
    b[14] = static_cast<unsigned char>(low >> 8);
    b[15] = static_cast<unsigned char>(low);
    return str(b, 16);
}

// The address with bit `n` (0 = most significant of the first byte) flipped.
str flip(str const& adr, int n)
{
    std::vector<unsigned char> b(adr.bytes(), adr.bytes() + adr.length());
    b[size_t(n / 8)] ^= static_cast<unsigned char>(0x80 >> (n % 8));
    return str(b.data(), int(b.size()));
}

class BlackWhite : public ::testing::Test {
protected:
    void SetUp() override { bw_clear(); }
    void TearDown() override { bw_clear(); }
};

}

TEST_F(BlackWhite, EmptyFilterAdmitsEveryAddress)
{
    EXPECT_TRUE(bw_valid_source(v4(192, 168, 1, 1)));
    EXPECT_TRUE(bw_valid_source(v6()));
}

TEST_F(BlackWhite, OtherAddressLengthsAreRefused)
{
    unsigned char raw[17] = {10, 0, 0, 1};
    for (int n : {0, 1, 2, 3, 5, 8, 15, 17}) {
        EXPECT_FALSE(bw_valid_source(str(raw, n))) << n;
        bw_add_source(str(raw, n), 0, true); // taken nowhere
        EXPECT_FALSE(bw_valid_source(str(raw, n))) << n;
    }
    EXPECT_TRUE(bw_valid_source(v4(10, 0, 0, 1)));
}

// Each length the filter keeps: a blocked prefix refuses every address that
// shares those bits and no address that differs in the last of them.
TEST_F(BlackWhite, EachKeptLengthCoversItsPrefix)
{
    struct row {
        str base;
        int bits;
    };
    std::vector<row> rows;
    for (int bits : {32, 30, 29, 28, 27, 26, 25, 24, 16, 8, 0})
        rows.push_back({v4(10, 1, 2, 3), bits});
    for (int bits : {128, 64, 0})
        rows.push_back({v6(0x20, 0x1234), bits});
    for (auto const& r : rows) {
        int total = r.base.length() * 8;
        SCOPED_TRACE(std::to_string(total) + "/" + std::to_string(r.bits));
        bw_clear();
        bw_add_source(r.base, r.bits, false);
        EXPECT_FALSE(bw_valid_source(r.base));
        for (int n = r.bits; n < total; n++)
            EXPECT_FALSE(bw_valid_source(flip(r.base, n))) << "bit " << n;
        for (int n = 0; n < r.bits; n++)
            EXPECT_TRUE(bw_valid_source(flip(r.base, n))) << "bit " << n;
        // The other family is untouched.
        EXPECT_TRUE(bw_valid_source(total == 32 ? v6(0x0a) : v4(32, 1, 13, 184)));

        // An allow entry for the same prefix replaces the block.
        bw_add_source(r.base, r.bits, true);
        EXPECT_TRUE(bw_valid_source(r.base));
    }
}

TEST_F(BlackWhite, OtherLengthsAreIgnored)
{
    for (int bits : {31, 23, 17, 15, 12, 1, 33, -1, 64, 128})
        bw_add_source(v4(10, 1, 2, 3), bits, false);
    for (int bits : {127, 96, 65, 63, 48, 32, 8, 1, 129, -8})
        bw_add_source(v6(0x20, 0x1234), bits, false);
    EXPECT_TRUE(bw_valid_source(v4(10, 1, 2, 3)));
    EXPECT_TRUE(bw_valid_source(v6(0x20, 0x1234)));
}

TEST_F(BlackWhite, LongestListedPrefixDecides)
{
    struct row {
        str address;
        bool valid;
    };
    // Block 10.1/16, allow 10.1.2/24 inside it, block 10.1.2.9 inside that.
    bw_add_source(v4(10, 1, 0, 0), 16, false);
    bw_add_source(v4(10, 1, 2, 0), 24, true);
    bw_add_source(v4(10, 1, 2, 9), 32, false);
    // Allow everything of IPv6 but block one /64 and admit one host in it.
    bw_add_source(v6(0x20), 0, true);
    bw_add_source(v6(0x20), 64, false);
    bw_add_source(v6(0x20, 7), 128, true);
    row const rows[] = {
        {v4(10, 1, 2, 5), true},
        {v4(10, 1, 2, 9), false},
        {v4(10, 1, 2, 8), true},
        {v4(10, 1, 3, 5), false},
        {v4(10, 1, 255, 255), false},
        {v4(10, 2, 0, 1), true},
        {v4(11, 1, 2, 5), true},
        {v6(0x20, 7), true},
        {v6(0x20, 8), false},
        {v6(0x21, 8), true},
    };
    for (auto const& r : rows)
        EXPECT_EQ(bw_valid_source(r.address), r.valid)
            << r.address.length() << " " << r.address[2] << "." << r.address[3] << " " << r.address[15];
}

TEST_F(BlackWhite, BlockedEmptyPrefixRefusesItsFamily)
{
    bw_add_source(v4(1, 2, 3, 4), 0, false);
    bw_add_source(v4(192, 168, 0, 0), 16, true);
    EXPECT_FALSE(bw_valid_source(v4(8, 8, 8, 8)));
    EXPECT_FALSE(bw_valid_source(v4(0, 0, 0, 0)));
    EXPECT_TRUE(bw_valid_source(v4(192, 168, 7, 7)));
    EXPECT_TRUE(bw_valid_source(v6()));
    bw_clear();
    EXPECT_TRUE(bw_valid_source(v4(8, 8, 8, 8)));
}

// Writers enter blocks for their own /24s while readers check; afterwards
// every entry is there and nothing else was blocked.
TEST_F(BlackWhite, ConcurrentAddAndCheck)
{
    single_thread_mode = false; // strings are made on several threads
    constexpr int writers = 4, per_writer = 200, readers = 4;
    std::atomic<bool> wrong {false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++)
        threads.emplace_back([w, &wrong] {
            for (int i = 0; i < per_writer; i++) {
                bw_add_source(v4(10, w, i, 0), 24, false);
                bw_add_source(v4(10, w, i, 1), 32, true);
                if (bw_valid_source(v4(10, w, i, 2)) || !bw_valid_source(v4(10, w, i, 1)))
                    wrong = true;
            }
        });
    for (int r = 0; r < readers; r++)
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 2000; i++)
                if (!bw_valid_source(v4(172, 16, i & 255, 1)) || !bw_valid_source(v6(0x20, i)))
                    wrong = true;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(wrong);
    for (int w = 0; w < writers; w++)
        for (int i = 0; i < per_writer; i++) {
            EXPECT_FALSE(bw_valid_source(v4(10, w, i, 200)));
            EXPECT_TRUE(bw_valid_source(v4(10, w, i, 1)));
        }
    EXPECT_TRUE(bw_valid_source(v4(10, writers, 0, 0)));
}

TEST_F(BlackWhite, RemovedEntryNoLongerDecides)
{
    bw_add_source(v4(10, 0, 0, 0), 8, false);
    bw_add_source(v4(10, 0, 0, 1), 32, true);
    bw_sub_source(v4(10, 0, 0, 1), 32);
    EXPECT_FALSE(bw_valid_source(v4(10, 0, 0, 1)));
    bw_sub_source(v4(10, 9, 9, 9), 8);
    EXPECT_TRUE(bw_valid_source(v4(10, 0, 0, 1)));
    // A length that is not kept removes nothing.
    bw_add_source(v4(10, 0, 0, 1), 32, false);
    bw_sub_source(v4(10, 0, 0, 1), 31);
    EXPECT_FALSE(bw_valid_source(v4(10, 0, 0, 1)));
}

namespace {

// The BlackListAdr messages posted to the call-control half since the last
// call, as "address state reason" texts.
std::vector<std::string> blacklist_reports()
{
    std::vector<std::string> out;
    str envelope;
    while (ctrl_queue_pop(envelope)) {
        std::string const e(reinterpret_cast<char const*>(envelope.bytes()), size_t(envelope.length()));
        size_t at = 0;
        while ((at = e.find("<sns:BlackListAdr>", at)) != std::string::npos) {
            size_t const end = e.find("</sns:BlackListAdr>", at);
            out.push_back(e.substr(at + 18, end - at - 18));
            at = end;
        }
    }
    return out;
}

rtimestamp at_ms(rtimestamp base, int ms)
{
    base += rtimestamp::ms2ticks(ms);
    return base;
}

} // namespace

// One authentication of a source in a case below.
struct auth_event {
    int at_s10; // tenths of a second after the case's start
    bool success;
    char const* user; // the account it tried
};

// The defaults (4 failures within 900 s): fast and slow guessing block, a
// success of another account changes nothing, one of the guessed account
// forgets its own failures, and failures spread beyond the window never add
// up. Each case on an address of its own.
TEST_F(BlackWhite, FailuresPerSourceWithinTheWindow)
{
    ctrl_write_setting(ctrl_settings::blacklist_attempts, str());
    ctrl_write_setting(ctrl_settings::blacklist_period, str());
    ctrl_write_setting(ctrl_settings::blacklist_window, str());
    struct row {
        char const* what;
        std::vector<auth_event> events;
        bool blocked;
        std::vector<std::string> reports;
    };
    std::string const blocked = "<State>true</State><Reason>digest</Reason>";
    auto failures = [](int n, int every_s10, char const* user = "100") {
        std::vector<auth_event> e;
        for (int i = 0; i < n; i++)
            e.push_back({i * every_s10, false, user});
        return e;
    };
    auto join = [](std::vector<auth_event> a, std::vector<auth_event> const& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    row const rows[] = {
        {"four within a second", failures(4, 1), true, {blocked}},
        {"three are not enough", failures(3, 1), false, {}},
        {"one every half second", failures(4, 5), true, {blocked}},
        {"one every two minutes", failures(4, 1200), true, {blocked}},
        {"spread wider than the window", failures(6, 4000), false, {}},
        {"several accounts tried", {{0, false, "100"}, {5, false, "101"}, {10, false, "102"}, {15, false, "103"}}, true,
            {blocked}},
        {"another account's success between",
            join({{0, false, "100"}, {5, false, "100"}, {10, true, "200"}}, {{15, false, "100"}, {20, false, "100"}}),
            true, {blocked}},
        {"a success without an account", join(failures(3, 5), {{20, true, ""}, {25, false, "100"}}), true, {blocked}},
        {"the account's own success forgets its failures",
            join(failures(3, 5), {{20, true, "100"}, {25, false, "100"}}), false, {"<State>false</State>"}},
        {"a success forgets only its account's failures",
            {{0, false, "100"}, {5, false, "101"}, {10, true, "100"}, {15, false, "101"}, {20, false, "101"},
                {25, false, "101"}},
            true, {blocked}},
        {"a success with nothing recorded", {{0, true, "100"}}, false, {}},
    };
    blacklist_reports();
    rtimestamp const t0 = rtimestamp::now_precise();
    int n = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        str const a = v4(192, 0, 2, ++n);
        for (auth_event const& e : r.events)
            authentication_result(
                at_ms(t0, e.at_s10 * 100), a, e.success, str(e.user), e.success ? str() : str("digest"));
        EXPECT_EQ(bw_valid_source(a), !r.blocked);
        std::vector<std::string> expected;
        for (std::string const& report : r.reports)
            expected.push_back("<Adr>192.0.2." + std::to_string(n) + "</Adr>" + report);
        EXPECT_EQ(blacklist_reports(), expected);
    }
}

// A block starts the count afresh: once released, one more failure does not
// block again. An allowed prefix is never counted; IPv6 addresses are
// reported in brackets; the window follows its setting, and an older
// installation's longer period counts too.
TEST_F(BlackWhite, BlockReleaseAllowedAndSettings)
{
    ctrl_write_setting(ctrl_settings::blacklist_attempts, str());
    ctrl_write_setting(ctrl_settings::blacklist_period, str());
    ctrl_write_setting(ctrl_settings::blacklist_window, str());
    blacklist_reports();
    rtimestamp const t0 = rtimestamp::now_precise();
    str const a = v4(192, 0, 2, 1);
    for (int i = 0; i < 4; i++)
        authentication_result(at_ms(t0, i * 100), a, false, str("100"), str("digest"));
    EXPECT_FALSE(bw_valid_source(a));
    EXPECT_EQ(blacklist_reports().size(), 1u);
    bw_sub_source(a, 32);
    authentication_result(at_ms(t0, 500), a, false, str("100"), str("digest"));
    EXPECT_TRUE(bw_valid_source(a));
    EXPECT_TRUE(blacklist_reports().empty());

    bw_add_source(v4(198, 51, 100, 0), 24, true);
    str const d = v4(198, 51, 100, 7);
    for (int i = 0; i < 6; i++)
        authentication_result(at_ms(t0, 10000 + i), d, false, str("100"), str("digest"));
    EXPECT_TRUE(bw_valid_source(d));
    EXPECT_TRUE(blacklist_reports().empty());

    str const e = v6(0x20, 5);
    for (int i = 0; i < 4; i++)
        authentication_result(at_ms(t0, 11000 + i), e, false, str("100"), str());
    EXPECT_EQ(blacklist_reports(), std::vector<std::string> {"<Adr>[2001:db8::5]</Adr><State>true</State>"});

    // A window of 10 s: one failure every 4 s never gets to four.
    ctrl_write_setting(ctrl_settings::blacklist_window, str("10"));
    str const f = v4(192, 0, 2, 50);
    for (int i = 0; i < 8; i++)
        authentication_result(at_ms(t0, 20000 + i * 4000), f, false, str("100"), str("digest"));
    EXPECT_TRUE(bw_valid_source(f));
    // A period of 60 s is the longer one.
    ctrl_write_setting(ctrl_settings::blacklist_period, str("60000"));
    str const g = v4(192, 0, 2, 51);
    for (int i = 0; i < 4; i++)
        authentication_result(at_ms(t0, 60000 + i * 4000), g, false, str("100"), str("digest"));
    EXPECT_FALSE(bw_valid_source(g));
    EXPECT_EQ(blacklist_reports().size(), 1u);
    ctrl_write_setting(ctrl_settings::blacklist_window, str());
    ctrl_write_setting(ctrl_settings::blacklist_period, str());
}
