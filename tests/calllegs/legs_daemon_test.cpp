// Call legs of the real daemon, seen from a phone over UDP and from the bus
// traffic the daemon logs.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/socket.h>

#include "tests/support/daemon.h"
#include "tests/support/sip_peer.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;

std::string const sdp_pcmu = "v=0\r\n"
                             "o=- 1 1 IN IP4 127.0.0.1\r\n"
                             "s=-\r\n"
                             "c=IN IP4 127.0.0.1\r\n"
                             "t=0 0\r\n"
                             "m=audio 40000 RTP/AVP 0\r\n"
                             "a=rtpmap:0 PCMU/8000\r\n";

std::string invite(std::string const& body)
{
    return "INVITE sip:200@{target} SIP/2.0\r\n"
           "Via: SIP/2.0/{transport} {host};branch={branch};rport\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:100@{adr}>;tag={tag}\r\n"
           "To: <sip:200@{target}>\r\n"
           "Call-ID: {call-id}\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:100@{host}>\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: {content-length}\r\n\r\n"
        + body;
}

} // namespace

// A new call: one 100 at once, and the leg asks call control for its policy.
TEST(LegsDaemon, AnInviteGetsOneTryingAndAPolicyQuestion)
{
    daemon_process d;
    daemon_process::options o;
    o.args = {"--log", "9"};
    ASSERT_TRUE(d.start(o)) << d.error;
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    ASSERT_TRUE(phone.send(invite(sdp_pcmu)));
    auto trying = phone.expect("SIP/2.0 100", {{"Call-ID", phone.call_id()}, {"CSeq", "1 INVITE"}});
    ASSERT_TRUE(trying) << phone.error;
    EXPECT_TRUE(d.wait_for_output("GetDialogPolicy", 10s)) << d.output();
    // The same INVITE again (a retransmission) finds its leg: no second
    // leg, no second question.
    ASSERT_TRUE(phone.send(invite(sdp_pcmu)));
    EXPECT_TRUE(d.wait_for_output("Tagging request with existing tag", 10s)) << d.output();
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.count_output("<sns:GetDialogPolicy>"), 1) << d.output();
}
