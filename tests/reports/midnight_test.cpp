// The midnight jobs under a fixed clock and real zones: which wake-up does
// what in which zone, the resets, the agent logout, the reports and the
// automatic reboot; no thread, the sleeps only counted.
#include <gtest/gtest.h>

#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "accounts/report_hooks.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "foundation/timestamp.h"
#include "reports/account_email.h"
#include "reports/daily_reports.h"
#include "reports/email.h"
#include "reports/email_template.h"
#include "reports/midnight.h"
#include "tests/accounts/accounts_support.h"
#include "tests/reports/mail_support.h"
#include "tests/support/daemon.h"
#include "web/dict.h"

namespace {

using namespace accounts_test;
using namespace mail_test;

atimestamp at(long long t) { return atimestamp(static_cast<unsigned int>(t)); }

int slept = 0;
int reboots = 0;

TEST(MidnightClock, MidnightWindowAndReportTime)
{
    web_pages::init();
    init_timezones();
    struct row {
        int hour, minute;
        bool midnight;
    } const rows[] = {{23, 55, false}, {23, 56, true}, {0, 0, true}, {0, 10, true}, {0, 11, false}, {12, 0, false}};
    for (row const& r : rows) {
        // Berlin is an hour ahead of GMT in January.
        EXPECT_EQ(is_midnight(at(utc(2026, 1, 10, r.hour, r.minute)), str("GMT")), r.midnight) << r.hour << r.minute;
        EXPECT_EQ(is_midnight(at(utc(2026, 1, 10, r.hour, r.minute) - 3600), str("Europe/Berlin")), r.midnight);
        EXPECT_EQ(is_midnight(at(utc(2026, 1, 10, r.hour, r.minute)), str("No/Such_Zone")), r.midnight);
    }
    struct time_row {
        char const* hhmm;
        int hour, minute;
        bool due;
    } const times[] = {{"08:10", 8, 15, true}, {"08:10", 8, 23, true}, {"08:10", 8, 24, false},
        {"08:10", 8, 9, false}, {"08:01", 8, 15, false}, {"08:01", 8, 14, true}, {"08:50", 9, 0, false},
        {"8:5", 8, 5, true}, {"nonsense", 0, 0, false}};
    for (time_row const& t : times)
        EXPECT_EQ(is_time(1, 2, str(t.hhmm), at(utc(2026, 1, 10, t.hour, t.minute)), str("GMT")), t.due) << t.hhmm;
}

class Midnight : public Accounts {
protected:
    int berlin = 0, york = 0;
    account ann, bob, cat, queue;

    void SetUp() override
    {
        Accounts::SetUp();
        web_pages::init();
        init_timezones();
        init_cdrs_tables();
        load_lang_dict(S(slurp(test_support::source_dir() + "/builtin/dict.txt")));
        clear_spool();
        slept = reboots = 0;
        midnight_hooks.sleep = [](int seconds) { slept += seconds; };
        midnight_hooks.reboot = [] { reboots++; };
        report_hooks.extension_status = &send_extension_status;
        ctrl_write_setting(ctrl_settings::email_from, str("PBX <pbx@example.com>"));
        berlin = domain("berlin.example");
        york = domain("york.example");
        struct zone {
            int d;
            char const* tz;
        } const zones[] = {{berlin, "Europe/Berlin"}, {york, "America/New_York"}};
        for (zone const& z : zones) {
            domains.set(z.d, domains_tz, str(z.tz), false, false);
            domains.set(z.d, domains_email_from, str("PBX <pbx@example.com>"), false, false);
            domains.set(z.d, domains_reset_dnd, str("true"), false, false);
            domains.set(z.d, domains_reset_hot, str("true"), false, false);
            domains.set(z.d, domains_reset_block_cid, str("true"), false, false);
            domains.set(z.d, domains_midnight_logout, str("true"), true, false);
        }
        domains.set(berlin, domains_email_cdr, str("trunks@berlin.example"), true, false);
        ann = extension(berlin, {"40"});
        bob = extension(berlin, {"41"});
        cat = extension(york, {"50"});
        queue = make(berlin, "acds", {"80"});
        for (account const* a : {&ann, &bob, &cat}) {
            extensions.set(a->row, extensions_email_address,
                S(std::to_string(a->aliases.empty() ? a->user : a->user) + "@mail.example"), false, false);
            extensions.set(a->row, extensions_dnd, str("true"), false, false);
            extensions.set(a->row, extensions_block_cid, str("true"), false, false);
            extensions.set(a->row, extensions_cfr, str("hot"), true, false);
        }
        extensions.set(bob.row, extensions_dnd, str("false"), true, false);
        acds.set(queue.row, acd_logged_agents, str("40 41"), true, false);
        legs.delete_row();
    }
    void TearDown() override
    {
        ntp_set_clock(0);
        midnight_hooks = midnight_services();
        report_hooks = report_services();
        for (auto id : {ctrl_settings::email_from, ctrl_settings::hosted_email_address, ctrl_settings::reboot,
                 ctrl_settings::timezone})
            ctrl_write_setting(id, str());
        Accounts::TearDown();
    }

    static void wake_at(long long t)
    {
        ntp_set_clock(static_cast<unsigned long long>(t) * 1000ULL);
        midnight_wakeup();
    }
    static void start_at(long long t)
    {
        ntp_set_clock(static_cast<unsigned long long>(t) * 1000ULL);
        midnight_reset();
    }
    static std::map<std::string, int> mailed()
    {
        std::map<std::string, int> r;
        for (email const& e : spool_records())
            r[s(e.to)]++;
        return r;
    }
    static std::string mail_of(account const& a) { return "<" + std::to_string(a.user) + "@mail.example>"; }
    str ext(account const& a, str const& column) const { return extensions.get(a.row, column); }
};

// Each domain at its own 00:00: Berlin an hour before GMT's midnight, New
// York five hours after it; nothing twice, nothing in between.
TEST_F(Midnight, EachDomainAtItsOwnMidnight)
{
    ctrl_write_setting(ctrl_settings::hosted_email_address, str("host@example.com"));
    start_at(utc(2026, 1, 10, 22, 40));
    wake_at(utc(2026, 1, 10, 22, 45));
    EXPECT_TRUE(mailed().empty());
    EXPECT_EQ(ext(ann, extensions_dnd), "true");

    wake_at(utc(2026, 1, 10, 23, 0)); // 00:00 in Berlin
    std::map<std::string, int> got = mailed();
    EXPECT_EQ(got["<trunks@berlin.example>"], 1);
    EXPECT_EQ(got["<host@example.com>"], 1);
    // Ann's status: one mail for each of the three resets.
    EXPECT_EQ(got[mail_of(ann)], 3);
    // Bob had no do-not-disturb set: the two others only.
    EXPECT_EQ(got[mail_of(bob)], 2);
    EXPECT_EQ(got.count(mail_of(cat)), 0u);
    for (account const* a : {&ann, &bob}) {
        EXPECT_EQ(ext(*a, extensions_dnd), "false");
        EXPECT_EQ(ext(*a, extensions_cfr), "");
        EXPECT_EQ(ext(*a, extensions_block_cid), "false");
    }
    EXPECT_EQ(acds.get(queue.row, acd_logged_agents), "");
    EXPECT_EQ(ext(cat, extensions_dnd), "true");
    EXPECT_EQ(ext(cat, extensions_cfr), "hot");
    EXPECT_GT(slept, 0);

    clear_spool();
    for (int hour : {23, 0, 1, 2, 3, 4})
        wake_at(utc(2026, 1, hour == 23 ? 10 : 11, hour, hour == 23 ? 15 : 0));
    EXPECT_TRUE(mailed().empty());
    EXPECT_EQ(ext(cat, extensions_dnd), "true");

    wake_at(utc(2026, 1, 11, 5, 0)); // 00:00 in New York
    got = mailed();
    EXPECT_EQ(got["<host@example.com>"], 1);
    EXPECT_EQ(got.count("<trunks@berlin.example>"), 0u);
    EXPECT_EQ(got[mail_of(cat)], 3);
    EXPECT_EQ(ext(cat, extensions_dnd), "false");
    EXPECT_EQ(ext(cat, extensions_block_cid), "false");
    EXPECT_EQ(ext(cat, extensions_cfr), "");
}

// Turned off or without a hosting address, nothing is reset or mailed.
TEST_F(Midnight, ResetsOnlyWhereAsked)
{
    domains.set(berlin, domains_reset_dnd, str("false"), false, false);
    domains.set(berlin, domains_reset_hot, str(), false, false);
    domains.set(berlin, domains_midnight_logout, str("false"), true, false);
    start_at(utc(2026, 1, 10, 22, 50));
    wake_at(utc(2026, 1, 10, 23, 0));
    EXPECT_EQ(ext(ann, extensions_dnd), "true");
    EXPECT_EQ(ext(ann, extensions_cfr), "hot");
    EXPECT_EQ(ext(ann, extensions_block_cid), "false");
    EXPECT_EQ(acds.get(queue.row, acd_logged_agents), "40 41");
    std::map<std::string, int> const got = mailed();
    EXPECT_EQ(got.count("<host@example.com>"), 0u);
    EXPECT_EQ(got.at(mail_of(ann)), 1);
}

// A pass that ran long makes the next wake-up fall after the midnight
// window: the midnight is still done then, once.
TEST_F(Midnight, LatePassStillDoesTheMidnight)
{
    start_at(utc(2026, 1, 10, 22, 40));
    wake_at(utc(2026, 1, 10, 22, 45));
    wake_at(utc(2026, 1, 10, 23, 15)); // 00:15 in Berlin
    EXPECT_EQ(ext(ann, extensions_dnd), "false");
    EXPECT_EQ(mailed()["<trunks@berlin.example>"], 1);
    clear_spool();
    wake_at(utc(2026, 1, 10, 23, 30));
    EXPECT_TRUE(mailed().empty());
}

// An account's own report time: in its window at the wake-up, or passed
// since the previous one; once a day; none at its midnight.
TEST_F(Midnight, ReportAtTheAccountsTime)
{
    users.set(bob.user, users_email_cdr, str("bob-report@example.com"), false, false);
    users.set(bob.user, users_cdr_time, str("09:01"), true, false); // 08:01 GMT
    users.set(ann.user, users_email_cdr, str("ann-report@example.com"), true, false);
    auto reports = [] {
        std::map<std::string, int> got = mailed();
        return std::make_pair(got["<bob-report@example.com>"], got["<ann-report@example.com>"]);
    };
    start_at(utc(2026, 1, 10, 22, 50));
    wake_at(utc(2026, 1, 10, 23, 0));
    EXPECT_EQ(reports(), std::make_pair(0, 1));
    clear_spool();
    wake_at(utc(2026, 1, 11, 8, 0));
    EXPECT_EQ(reports(), std::make_pair(0, 0));
    wake_at(utc(2026, 1, 11, 8, 15));
    EXPECT_EQ(reports(), std::make_pair(1, 0));
    wake_at(utc(2026, 1, 11, 8, 30));
    wake_at(utc(2026, 1, 11, 23, 0));
    EXPECT_EQ(reports(), std::make_pair(1, 1));
}

// The reboot waits for the last call leg; a reboot set for the night
// becomes due at the system's midnight, not before.
TEST_F(Midnight, AutomaticReboot)
{
    start_at(utc(2026, 1, 10, 22, 0));
    ctrl_write_setting(ctrl_settings::reboot, str("wait"));
    wake_at(utc(2026, 1, 10, 23, 45));
    EXPECT_EQ(ctrl_read_registry(ctrl_settings::reboot), "wait");
    wake_at(utc(2026, 1, 11, 0, 0));
    EXPECT_EQ(ctrl_read_registry(ctrl_settings::reboot), "next");
    EXPECT_EQ(reboots, 0);
    int const leg = legs.add_row(false);
    wake_at(utc(2026, 1, 11, 0, 15));
    EXPECT_EQ(reboots, 0);
    EXPECT_EQ(ctrl_read_registry(ctrl_settings::reboot), "next");
    legs.delete_row(leg);
    slept = 0;
    wake_at(utc(2026, 1, 11, 0, 30));
    EXPECT_EQ(reboots, 1);
    EXPECT_EQ(ctrl_read_registry(ctrl_settings::reboot), "");
    EXPECT_GE(slept, 70);
    wake_at(utc(2026, 1, 11, 0, 45));
    EXPECT_EQ(reboots, 1);
}

} // namespace
