// Requests in the name of an account that may be used only from its
// trusted addresses, sent from another address, as anyone can forge the
// source of a datagram: each is refused, and the address they name is not
// black-listed for it (its later requests are still answered).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "tests/support/daemon.h"
#include "tests/support/sip_peer.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;

std::string forged_source_request(std::string const& method, std::string const& from, std::string const& to)
{
    std::string const uri = method == "REGISTER" ? "sip:localhost" : "sip:" + to + "@localhost";
    return method + " " + uri +
        " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\nMax-Forwards: 70\r\n"
        "From: <sip:" +
        from + "@localhost>;tag={tag}\r\nTo: <sip:" + to + "@localhost>\r\nCall-ID: {call-id}\r\nCSeq: 1 " + method +
        "\r\nContact: <sip:" + from + "@{host}>\r\nExpires: 60\r\nContent-Length: 0\r\n\r\n";
}

// The final answer to the peer's current call, or nullopt.
std::optional<sip_text> forged_source_final_answer(sip_peer& p)
{
    std::string const call = p.call_id();
    return p.expect([call](sip_text const& m) { return m.is_response() && m.status() >= 200 && m.header("Call-ID") == call; },
        5000ms);
}

TEST(ForgedSource, RefusalsOfATrustedAddressAccountBlackListNobody)
{
    daemon_process d;
    daemon_process::options o;
    // Extension 41 may be used from 127.0.0.99 only; 42 is the callee and
    // the victim's own account.
    o.rows = test_support::two_extensions(
        {{"password", "pw-41-secret"}, {"auth_adr", "127.0.0.99"}}, {{"password", "pw-42-secret"}});
    ASSERT_TRUE(d.start(o)) << d.error;
    struct row {
        char const* method;
        char const* source; // the victim's address, forged
        char const* to;
    } const rows[] = {
        {"INVITE", "127.0.0.6", "42"},
        {"REGISTER", "127.0.0.16", "41"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.method);
        sip_peer forged;
        forged.source = r.source;
        ASSERT_TRUE(forged.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << forged.error;
        // More than the default count of failures that black-lists.
        for (int i = 0; i < 6; i++) {
            forged.new_call();
            ASSERT_TRUE(forged.send(forged_source_request(r.method, "41", r.to)));
            auto const refused = forged_source_final_answer(forged);
            ASSERT_TRUE(refused) << i << ": " << forged.error;
            // Challenged or forbidden: either way refused, and no guess.
            EXPECT_TRUE(refused->status() == 401 || refused->status() == 403 || refused->status() == 407)
                << refused->raw;
        }
        // The victim's own account from its own address is still answered.
        forged.new_call();
        ASSERT_TRUE(forged.send(forged_source_request("REGISTER", "42", "42")));
        auto const challenge = forged_source_final_answer(forged);
        ASSERT_TRUE(challenge) << forged.error;
        EXPECT_EQ(challenge->status(), 401) << challenge->raw;
    }
}

} // namespace
