// A call through the real daemon: a phone registered as one extension is
// called from another, rings, answers, and the caller hangs up; every step on
// the wire with a deadline.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/sdp.h"
#include "tests/support/daemon.h"
#include "tests/support/sip_peer.h"

namespace {

using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;

std::string const sdp_pcmu = test_sdp::pcmu_offer;

using test_support::answer;

TEST(CallThroughTheDaemon, RingAnswerAndByeOnBothSides)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.rows = test_support::two_extensions({{"password", ""}}, {{"password", ""}});
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer callee;
    ASSERT_TRUE(callee.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << callee.error;
    callee.send(test_support::register_request("42"));
    ASSERT_TRUE(callee.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << callee.error;

    sip_peer caller;
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
    caller.send("INVITE sip:42@localhost SIP/2.0\r\n"
                "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                "Max-Forwards: 70\r\n"
                "From: <sip:41@localhost>;tag={tag}\r\n"
                "To: <sip:42@localhost>\r\n"
                "Call-ID: {call-id}\r\n"
                "CSeq: 1 INVITE\r\n"
                "Contact: <sip:41@{host}>\r\n"
                "Content-Type: application/sdp\r\n"
                "Content-Length: {content-length}\r\n\r\n"
        + sdp_pcmu);

    auto rung = callee.expect("INVITE ");
    ASSERT_TRUE(rung) << callee.error << "\n" << d.output();
    EXPECT_NE(rung->header("From").find("sip:41@"), std::string::npos) << rung->raw;
    callee.send(answer(*rung, "180 Ringing", "callee1"));
    // Ringback toward the caller.
    ASSERT_TRUE(caller.expect([](sip_text const& m) { return m.status() == 180 || m.status() == 183; }))
        << caller.error;
    callee.send(answer(*rung, "200 OK", "callee1", sdp_pcmu));
    auto ack_in = callee.expect("ACK ");
    ASSERT_TRUE(ack_in) << callee.error;

    auto ok = caller.expect("SIP/2.0 200", {{"CSeq", "1 INVITE"}});
    ASSERT_TRUE(ok) << caller.error << "\n" << d.output();
    std::string const to = ok->header("To");
    std::string const contact = ok->header("Contact");
    ASSERT_NE(contact.find('<'), std::string::npos) << ok->raw;
    std::string const uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
    std::string const in_dialog = "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                                  "Max-Forwards: 70\r\n"
                                  "From: <sip:41@localhost>;tag={tag}\r\n"
                                  "To: "
        + to + "\r\nCall-ID: {call-id}\r\n";
    caller.send("ACK " + uri + " SIP/2.0\r\n" + in_dialog + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    // No repeated 200: the ACK was taken.
    EXPECT_TRUE(caller.silent_for(std::chrono::milliseconds(600))) << caller.error;

    caller.send("BYE " + uri + " SIP/2.0\r\n" + in_dialog + "CSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(caller.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}})) << caller.error;
    auto bye = callee.expect("BYE ");
    ASSERT_TRUE(bye) << callee.error << "\n" << d.output();
    EXPECT_EQ(bye->header("Call-ID"), rung->header("Call-ID"));
    callee.send(answer(*bye, "200 OK", "callee1"));
    // Nothing more for either phone: the call is over on both sides.
    EXPECT_TRUE(callee.silent_for(std::chrono::milliseconds(600))) << callee.error;
}

} // namespace
