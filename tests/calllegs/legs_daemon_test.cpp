// Call legs of the real daemon, seen from a phone over UDP and from the bus
// traffic the daemon logs.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/socket.h>

#include "tests/support/sdp.h"
#include "tests/support/daemon.h"
#include "tests/support/digest.h"
#include "tests/support/sip_peer.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;

std::string const sdp_pcmu = test_sdp::pcmu_offer;

std::string invite(std::string const& body, int cseq = 1, std::string const& authorization = {})
{
    return "INVITE sip:200@{target} SIP/2.0\r\n"
           "Via: SIP/2.0/{transport} {host};branch={branch};rport\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:41@localhost>;tag={tag}\r\n"
           "To: <sip:200@{target}>\r\n"
           "Call-ID: {call-id}\r\n"
           "CSeq: " + std::to_string(cseq) + " INVITE\r\n"
           + (authorization.empty() ? std::string() : "Authorization: " + authorization + "\r\n")
           + "Contact: <sip:41@{host}>\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: {content-length}\r\n\r\n"
        + body;
}

} // namespace

// A new call past its challenge, proving 41's password: one 100, and the
// leg asks call control for its policy.
TEST(LegsDaemon, AnInviteGetsOneTryingAndAPolicyQuestion)
{
    daemon_process d;
    daemon_process::options o;
    o.args = {"--log", "9"};
    o.rows = test_support::numbered_extensions({{{"password", "pw41"}}});
    ASSERT_TRUE(d.start(o)) << d.error;
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    // The first INVITE is challenged before any leg is made for it.
    ASSERT_TRUE(phone.send(invite(sdp_pcmu)));
    auto challenge = phone.expect("SIP/2.0 401", {{"Call-ID", phone.call_id()}, {"CSeq", "1 INVITE"}});
    ASSERT_TRUE(challenge) << phone.error;
    std::string const nonce = test_support::digest_param(challenge->header("WWW-Authenticate"), "nonce");
    std::string const uri = "sip:200@127.0.0.1:" + std::to_string(d.sip_udp_port);
    std::string const trying_request = phone.fill(invite(
        sdp_pcmu, 2, test_support::digest_credentials("41", "pw41", "localhost", nonce, uri, "INVITE")));
    ASSERT_TRUE(phone.send_raw(trying_request));
    auto trying = phone.expect("SIP/2.0 100", {{"Call-ID", phone.call_id()}, {"CSeq", "2 INVITE"}});
    ASSERT_TRUE(trying) << phone.error;
    EXPECT_TRUE(d.wait_for_output("GetDialogPolicy", 10s)) << d.output();
    // Call control refuses the unknown number; the same INVITE again (a
    // retransmission, same branch) gets that stored final answer once more:
    // no second leg, no second question.
    auto const is_final = [&](sip_text const& m) {
        return m.is_response() && m.header("CSeq") == "2 INVITE" && m.header("Call-ID") == phone.call_id()
            && m.status() >= 300;
    };
    auto const final_answer = phone.expect(is_final);
    ASSERT_TRUE(final_answer) << phone.error;
    ASSERT_TRUE(phone.send_raw(trying_request));
    auto const repeated = phone.expect(is_final);
    ASSERT_TRUE(repeated) << phone.error;
    EXPECT_EQ(repeated->status(), final_answer->status());
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.count_output("<sns:GetDialogPolicy>"), 1) << d.output();
}
