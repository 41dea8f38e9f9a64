// An IVR node with an application server, through the real daemon: the
// caller's key goes to a real HTTP listener as IvrInput, and the listener's
// answer routes the call (an extension rings) or, for an error status,
// ends it.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/call_audio.h"
#include "tests/support/daemon.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/tcp_listener.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::in_dialog;
using test_support::in_dialog_body;
using test_support::sip_peer;
using test_support::sip_text;

bool registered(sip_peer& phone, daemon_process const& d, std::string const& name)
{
    if (!phone.open(sip_peer::udp, AF_INET, d.sip_udp_port))
        return false;
    phone.send(test_support::register_request(name));
    return bool(phone.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}}));
}

std::string element(std::string const& text, std::string const& name)
{
    size_t const a = text.find("<" + name + ">");
    if (a == std::string::npos)
        return "-";
    size_t const from = a + name.size() + 2;
    return text.substr(from, text.find("</" + name + ">", from) - from);
}

TEST(IvrNodeThroughTheDaemon, ApplicationServerRoutesTheCall)
{
    // Key 1: the destination 42, in prefixed upper-case elements; key 9: an
    // error status.
    test_support::tcp_listener server(true);
    ASSERT_NE(server.port, 0);
    server.answer_with([](std::string const& request) {
        if (element(request, "Output") == "9")
            return std::string("HTTP/1.1 500 Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        std::string const body = "<?xml version=\"1.0\"?><S:ENVELOPE xmlns:S=\"urn:s\"><S:BODY><m:IVROUTPUT "
                                 "xmlns:m=\"urn:m\"><m:CallID>x</m:CallID><m:Destination>42</m:Destination>"
                                 "</m:IVROUTPUT></S:BODY></S:ENVELOPE>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
    });

    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.rows = test_support::two_extensions({{"password", ""}}, {{"password", ""}, {"mb_enable", "false"}});
    o.rows.push_back({"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "ivrnodes"}, {"id", "1"}}});
    o.rows.push_back({"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "900"}, {"display", "900"}}});
    o.rows.push_back({"ivrnodes", 1,
        {{"wavfile", "$a/aa_welcome.wav"}, {"match", "!^([19])$!\\1!"},
            {"soap_uri", "http://127.0.0.1:" + std::to_string(server.port) + "/ivr"}}});
    ASSERT_TRUE(d.prepare()) << d.error;
    std::filesystem::copy(test_support::prompts_dir() + "/audio_en", d.dir() + "/audio_en",
        std::filesystem::copy_options::recursive);
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer p42;
    ASSERT_TRUE(registered(p42, d, "42")) << p42.error;
    sip_peer caller;
    caller.source = "127.0.0.2";
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;

    auto call_and_key = [&](char key) -> std::optional<sip_text> {
        caller.new_call();
        caller.send(test_support::pcmu_invite("41", "900"));
        std::string const id = caller.call_id();
        auto ok = caller.expect([&](sip_text const& m) { return m.status() >= 200 && m.header("Call-ID") == id; });
        if (!ok || ok->status() != 200)
            return std::nullopt;
        caller.send(in_dialog(*ok, "ACK", 1));
        caller.send(in_dialog_body(*ok, "INFO", 2, "application/dtmf-relay",
            std::string("Signal=") + key + "\r\nDuration=160\r\n"));
        if (!caller.expect("SIP/2.0 200", {{"CSeq", "2 INFO"}}))
            return std::nullopt;
        return ok;
    };

    // Key 1: the server hears the input and the caller's call rings 42.
    auto ok = call_and_key('1');
    ASSERT_TRUE(ok) << caller.error << "\n" << d.output();
    auto const posts = server.wait_for(1, 5000ms);
    ASSERT_EQ(posts.size(), 1u) << d.output();
    std::string const& post = posts[0];
    EXPECT_NE(post.find("POST /ivr HTTP/1.1\r\n"), std::string::npos) << post;
    EXPECT_NE(post.find("SOAPAction: IvrInput\r\n"), std::string::npos) << post;
    EXPECT_NE(post.find("<sns:IVRInput>"), std::string::npos) << post;
    EXPECT_EQ(element(post, "Output"), "1") << post;
    EXPECT_NE(element(post, "From").find("sip:41@localhost"), std::string::npos) << post;
    EXPECT_NE(element(post, "To").find("sip:900@localhost"), std::string::npos) << post;
    EXPECT_NE(element(post, "IpAdr").find("127.0.0.2"), std::string::npos) << post;
    EXPECT_NE(element(post, "CallID"), "-") << post;
    auto rung = p42.expect([](sip_text const& m) { return m.method() == "INVITE"; }, 5000ms);
    ASSERT_TRUE(rung) << p42.error << "\n" << d.output();
    EXPECT_NE(rung->header("From").find("sip:41@"), std::string::npos) << rung->raw;
    caller.send(in_dialog(*ok, "BYE", 3));
    EXPECT_TRUE(caller.expect("SIP/2.0 200", {{"CSeq", "3 BYE"}})) << caller.error;

    // Key 9: the server answers 500 and the call is ended.
    ok = call_and_key('9');
    ASSERT_TRUE(ok) << caller.error << "\n" << d.output();
    EXPECT_EQ(server.wait_for(2, 5000ms).size(), 2u);
    std::string const id = caller.call_id();
    auto bye = caller.expect([&](sip_text const& m) { return m.method() == "BYE" && m.header("Call-ID") == id; },
        5000ms);
    ASSERT_TRUE(bye) << caller.error << "\n" << d.output();
}

} // namespace
