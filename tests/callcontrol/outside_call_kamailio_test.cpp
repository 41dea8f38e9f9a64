// An outside call through a provider, end to end with real parts: the
// running exchange registers its trunk at Kamailio (the provider's registrar
// and proxy, which also asks each call for the account's Digest), an
// extension (baresip) dials an outside number, the dial plan sends it to the
// trunk, and Kamailio delivers it to a phone registered there (baresip
// again). Each phone plays a tone of its own and must hear the other's; the
// call ends with BYE from either side. A number the plan blocks is refused
// with its code, and nothing of it reaches the provider.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/kamailio.h"
#include "tests/support/soft_phone.h"
#include "tests/support/soft_phone_tone.h"
#include "tests/support/tools.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::kamailio;
using test_support::soft_phone;
using test_support::soft_phone_audio;

std::chrono::milliseconds const outside_call_kamailio_step(15000);

// The extension calls, the provider's phone is called.
double const extension_hz = test_support::caller_hz, outside_hz = test_support::callee_hz;

// The trunk's account at the provider, and the outside number, which is a
// phone registered at the provider.
std::string const outside_call_kamailio_account = "4930123", outside_call_kamailio_account_password = "trunk-secret", outside_call_kamailio_outside = "0301234567";

// Extension 41 (42 unused) of domain localhost, whose plan blocks 0900
// numbers and sends every other number starting with 0 to the trunk, which
// registers at the provider.
std::vector<test_support::table_row> outside_call_kamailio_rows(int provider_port)
{
    auto r = test_support::two_extensions();
    for (auto& row : r)
        if (row.table == "domains")
            row.columns.push_back({"default_dialplan", "1"});
    std::string const registrar = "127.0.0.1:" + std::to_string(provider_port);
    r.push_back({"trunks", 1,
        {{"name", "provider"}, {"domain", "1"}, {"type", "register"}, {"reg_account", outside_call_kamailio_account},
            {"reg_registrar", registrar}, {"reg_pass", outside_call_kamailio_account_password}, {"expires", "60"}}});
    r.push_back({"dial_plan", 1, {{"name", "office"}, {"domain", "1"}}});
    r.push_back({"dial_plan_entry", 1,
        {{"id", "1"}, {"preference", "10"}, {"trunk", "-"}, {"pattern", "0900*"}, {"replacement", ""}}});
    r.push_back({"dial_plan_entry", 2,
        {{"id", "1"}, {"preference", "20"}, {"trunk", "1"}, {"pattern", "0*"}, {"replacement", "0*"}}});
    return r;
}

class OutsideCallKamailio : public ::testing::TestWithParam<bool> { };

// The parameter: whether the extension hangs up (else the outside phone).
TEST_P(OutsideCallKamailio, CallThroughTheProviderCarriesAudioBothWays)
{
    REQUIRE_TOOL(test_support::baresip);
    REQUIRE_TOOL(kamailio::program);
    REQUIRE_TOOL(kamailio::control_program);
    kamailio provider;
    ASSERT_TRUE(provider.start(outside_call_kamailio_account, outside_call_kamailio_account_password, true)) << "Kamailio does not start";

    daemon_process d;
    daemon_process::options o;
    o.settings["trunk_retry_interval"] = "1";
    o.rows = outside_call_kamailio_rows(provider.port);
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(provider.registered(outside_call_kamailio_account)) << provider.location_table() << d.output();

    std::string const base = d.root() + "/phones";
    fs::create_directories(base);
    auto audio = [&](std::string const& name, double hz) {
        soft_phone_audio a;
        a.source = base + "/tone-" + name + ".wav";
        a.record = base + "/heard-" + name;
        a.codecs = "PCMU";
        EXPECT_TRUE(test_support::write_wav(a.source, test_support::tone(hz, 8000), 8000));
        return a;
    };
    soft_phone_audio const a_ext = audio("41", extension_hz), a_out = audio("outside", outside_hz);

    soft_phone far;
    far.domain = "127.0.0.1";
    ASSERT_TRUE(far.start(base + "/outside", outside_call_kamailio_outside, "unused", provider.port, a_out));
    ASSERT_NE(far.wait_for("registered successfully", outside_call_kamailio_step), std::string::npos) << far.output();
    ASSERT_TRUE(provider.registered(outside_call_kamailio_outside)) << provider.location_table();

    soft_phone phone;
    ASSERT_TRUE(phone.start(base + "/41", "41", "pw41-secret", d.sip_udp_port, a_ext));
    ASSERT_NE(phone.wait_for("registered successfully", outside_call_kamailio_step), std::string::npos) << phone.output();

    // Blocked by the plan: refused with 404, and the provider gets no call.
    phone.command("/dial sip:09001234@localhost");
    ASSERT_NE(phone.wait_for("09001234@localhost;transport=udp: session closed: 404", outside_call_kamailio_step), std::string::npos)
        << phone.output() << "\ndaemon:\n" << d.output();
    EXPECT_EQ(provider.statistic("core:rcv_requests_invite"), 0) << provider.control("stats.get_statistics all");

    phone.command("/dial sip:" + outside_call_kamailio_outside + "@localhost");
    ASSERT_NE(far.wait_for("Call established", outside_call_kamailio_step), std::string::npos)
        << "outside:\n" << far.output() << "\n41:\n" << phone.output() << "\ndaemon:\n" << d.output();
    ASSERT_NE(phone.wait_for("Call established", outside_call_kamailio_step), std::string::npos) << phone.output();

    // The call reached the provider, was challenged and came again with the
    // trunk's credentials (the provider lets no call through without them).
    EXPECT_GE(provider.statistic("core:rcv_requests_invite"), 2) << provider.control("stats.get_statistics all");

    std::string report;
    EXPECT_TRUE(test_support::hears_tone(a_out.record, extension_hz, outside_call_kamailio_step, report))
        << report << "\noutside:\n" << far.output();
    EXPECT_TRUE(test_support::hears_tone(a_ext.record, outside_hz, outside_call_kamailio_step, report))
        << report << "\n41:\n" << phone.output();

    bool const extension_ends = GetParam();
    soft_phone& ender = extension_ends ? phone : far;
    soft_phone& other = extension_ends ? far : phone;
    size_t const mark = other.output().size();
    ender.command("/hangup");
    EXPECT_NE(other.wait_for("session closed", outside_call_kamailio_step, mark), std::string::npos)
        << other.output() << "\ndaemon:\n" << d.output();
}

INSTANTIATE_TEST_SUITE_P(Ends, OutsideCallKamailio, ::testing::Bool(),
    [](::testing::TestParamInfo<bool> const& i) { return std::string(i.param ? "ExtensionHangsUp" : "OutsideHangsUp"); });

} // namespace
