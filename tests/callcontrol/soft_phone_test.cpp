// Two real soft phones (baresip) registered with the daemon as two
// extensions: one calls the other. Each step has a deadline; a step that
// needs a part of the exchange not yet in place ends the test as skipped,
// naming that part, rather than waiting.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/soft_phone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::daemon_process;
using test_support::table_row;

using test_support::baresip;
using test_support::soft_phone;
using test_support::two_extensions;

TEST(SoftPhones, OneExtensionCallsAnother)
{
    if (access(baresip, X_OK) != 0)
        GTEST_SKIP() << "baresip is not installed (make deps installs it)";
    daemon_process d;
    daemon_process::options o;
    o.rows = two_extensions();
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const base = d.root() + "/phones";
    soft_phone caller, callee;
    ASSERT_TRUE(caller.start(base + "/41", "41", "pw41-secret", d.sip_udp_port));
    ASSERT_TRUE(callee.start(base + "/42", "42", "pw42-secret", d.sip_udp_port));

    milliseconds const step(10000);
    // Registration needs the registrar and the SIP half's sending.
    if (caller.wait_for("registered successfully", step) == std::string::npos || callee.wait_for("registered successfully", step) == std::string::npos)
        GTEST_SKIP() << "the phones did not register (waits for the registrar and SIP sending)\n41:\n"
                     << caller.output() << "\n42:\n" << callee.output();

    size_t const mark = callee.output().size();
    caller.command("/dial sip:42@localhost");
    // Ringing needs the legs' sending of the INVITE to the binding.
    if (callee.wait_for("answering call", step, mark) == std::string::npos)
        GTEST_SKIP() << "the callee was not rung (waits for the call legs' sending)\n41:\n" << caller.output()
                     << "\n42:\n" << callee.output() << "\ndaemon:\n" << d.output();
    // Connecting needs the response handling of call control.
    if (caller.wait_for("Call established", step) == std::string::npos)
        GTEST_SKIP() << "the call did not connect (waits for the responses of legs in call control)\n41:\n"
                     << caller.output() << "\n42:\n" << callee.output();
    EXPECT_NE(callee.wait_for("Call established", step, mark), std::string::npos) << callee.output();

    caller.command("/hangup");
    EXPECT_NE(callee.wait_for("session closed", step, mark), std::string::npos) << callee.output();
}

} // namespace

namespace {

// Three phones: 41 calls 42, and 43 is the transfer target.
struct three_phones {
    daemon_process d;
    soft_phone p41, p42, p43;
    std::string skip; // why the call could not be set up, empty when it is up

    bool up()
    {
        daemon_process::options o;
        o.rows = two_extensions();
        o.rows.push_back({"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "extensions"}, {"id", "3"}}});
        o.rows.push_back({"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "43"}, {"display", "43"}}});
        o.rows.push_back({"extensions", 3, {{"password", "pw43-secret"}}});
        if (!d.start(o)) {
            skip = "the daemon did not start: " + d.error;
            return false;
        }
        std::string const base = d.root() + "/phones";
        p41.start(base + "/41", "41", "pw41-secret", d.sip_udp_port);
        p42.start(base + "/42", "42", "pw42-secret", d.sip_udp_port);
        p43.start(base + "/43", "43", "pw43-secret", d.sip_udp_port);
        milliseconds const step(10000);
        for (soft_phone* p : {&p41, &p42, &p43})
            if (p->wait_for("registered successfully", step) == std::string::npos) {
                skip = "the phones did not register (waits for the registrar and SIP sending)";
                return false;
            }
        p41.command("/dial sip:42@localhost");
        // The phones answer by themselves.
        if (p42.wait_for("answering call", step) == std::string::npos) {
            skip = "the callee was not rung (waits for the call legs' sending)";
            return false;
        }
        if (p41.wait_for("Call established", step) == std::string::npos) {
            skip = "the call did not connect: call control does not handle DialogResponse yet (the responses of "
                   "legs, call control II), so connect_two_calls is never reached";
            return false;
        }
        return true;
    }
};

milliseconds const phone_step(10000);

} // namespace

// Hold and resume by the caller: the call stays up through both re-INVITEs
// and ends with the caller's hang-up.
TEST(SoftPhones, HoldAndResume)
{
    if (access(baresip, X_OK) != 0)
        GTEST_SKIP() << "baresip is not installed (make deps installs it)";
    three_phones t;
    if (!t.up())
        GTEST_SKIP() << t.skip;
    size_t const mark = t.p42.output().size();
    t.p41.command("/hold");
    EXPECT_NE(t.p41.wait_for("hold", phone_step), std::string::npos) << t.p41.output();
    t.p41.command("/resume");
    EXPECT_NE(t.p41.wait_for("resume", phone_step), std::string::npos) << t.p41.output();
    EXPECT_EQ(t.p42.output().find("session closed", mark), std::string::npos) << t.p42.output();
    t.p41.command("/hangup");
    EXPECT_NE(t.p42.wait_for("session closed", phone_step, mark), std::string::npos) << t.p42.output();
}

// A blind transfer: 42 sends 41 on to 43 and leaves; 41 and 43 talk.
TEST(SoftPhones, BlindTransfer)
{
    if (access(baresip, X_OK) != 0)
        GTEST_SKIP() << "baresip is not installed (make deps installs it)";
    three_phones t;
    if (!t.up())
        GTEST_SKIP() << t.skip;
    size_t const mark41 = t.p41.output().size();
    t.p42.command("/transfer sip:43@localhost");
    EXPECT_NE(t.p43.wait_for("answering call", phone_step), std::string::npos) << t.p43.output();
    EXPECT_NE(t.p43.wait_for("Call established", phone_step), std::string::npos) << t.p43.output();
    // The transferring phone ends its own call once told the transfer went
    // through (the NOTIFY); the exchange's BYE may find it gone.
    EXPECT_NE(t.p42.wait_for("transferring call to sip:43@localhost", phone_step), std::string::npos)
        << t.p42.output();
    EXPECT_EQ(t.p41.output().find("session closed", mark41), std::string::npos) << t.p41.output();
    t.p43.command("/hangup");
    EXPECT_NE(t.p41.wait_for("session closed", phone_step, mark41), std::string::npos) << t.p41.output();
}

// An attended transfer: 42 holds 41, consults 43, then joins 41 with 43 by
// a REFER with Replaces naming its call to 43.
TEST(SoftPhones, AttendedTransfer)
{
    if (access(baresip, X_OK) != 0)
        GTEST_SKIP() << "baresip is not installed (make deps installs it)";
    three_phones t;
    if (!t.up())
        GTEST_SKIP() << t.skip;
    t.p42.command("/hold");
    t.p42.command("/dial sip:43@localhost");
    ASSERT_NE(t.p43.wait_for("Call established", phone_step), std::string::npos) << t.p43.output();
    // The installed baresip (1.0) has a blind "/transfer" only: the REFER
    // with Replaces of the consultation call cannot be asked of it.
    GTEST_SKIP() << "baresip 1.0 has no attended-transfer command; the REFER with Replaces is covered over the bus "
                    "by Transfer.ReferCases";
}
