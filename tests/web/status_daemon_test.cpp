// The administrator's status pages of the real daemon: the system status
// with the registrations a phone made, and the call list during a call
// between two phones, with a caller's display name that is markup.

#include <string>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/sip_peer.h"
#include "tests/support/web_client.h"

using test_support::daemon_process;
using test_support::http_ask;
using test_support::http_get;
using test_support::http_session;
using test_support::sip_peer;

namespace {

std::string const sdp = "v=0\r\n"
                        "o=- 1 1 IN IP4 127.0.0.1\r\n"
                        "s=-\r\n"
                        "c=IN IP4 127.0.0.1\r\n"
                        "t=0 0\r\n"
                        "m=audio 40000 RTP/AVP 0\r\n"
                        "a=rtpmap:0 PCMU/8000\r\n";

bool contains(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

class StatusPages : public ::testing::Test {
protected:
    daemon_process d;
    std::string admin;

    void SetUp() override
    {
        daemon_process::options o;
        o.settings["allow_empty_passwords"] = "true";
        // The caller's name as the exchange shows it: markup, to be escaped.
        o.rows = test_support::two_extensions(
            {{"password", ""}, {"display_name", "<img src=x onerror=alert(1)>"}}, {{"password", ""}});
        ASSERT_TRUE(d.start(o)) << d.error;
        admin = http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
        ASSERT_NE(admin, "-");
    }
    std::string page(std::string const& path, std::string const& cookie)
    {
        test_support::http_answer const a = http_ask(d.http_port, http_get(path, cookie));
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << path << "\n" << a.head << a.body;
        return a.body;
    }
};

TEST_F(StatusPages, StatusShowsTheRegistrationsAndTheFigures)
{
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    phone.send("REGISTER sip:localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
               "From: <sip:42@localhost>;tag={tag}\r\nTo: <sip:42@localhost>\r\n"
               "Call-ID: {call-id}\r\nCSeq: 1 REGISTER\r\nUser-Agent: <script>alert(42)</script>\r\n"
               "Contact: <sip:42@{host}>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << phone.error;

    std::string const body = page("/reg_status.htm", admin);
    EXPECT_TRUE(contains(body, "<link rel=\"stylesheet\" href=\"style.css\">")) << body;
    // Every figure has its word, and the version is the one the log gives.
    EXPECT_TRUE(contains(body, "(uptime: 0 days ")) << body;
    EXPECT_TRUE(contains(body, "<br>Memory: ")) << body;
    EXPECT_TRUE(contains(body, "<br>Audio files in memory: ")) << body;
    EXPECT_TRUE(contains(body, "<td id=\"callstat\">Calls: 0, ")) << body;
    EXPECT_TRUE(contains(body, "Call records (trunks/extensions/services): 0/0/0")) << body;
    EXPECT_TRUE(contains(body, "<td id=\"sessions\">Web: 1, Phones: 0<br>SIP threads: ")) << body;
    EXPECT_TRUE(contains(body, "<td id=\"packets\">Sent: ")) << body;
    EXPECT_TRUE(contains(body, std::string("<td id=\"version\">") + TOLMUND_VERSION + " (Linux)</td>")) << body;
    EXPECT_TRUE(contains(body, "%</td>")) << body;
    size_t const table = body.find("id=\"registrations\"");
    ASSERT_NE(table, std::string::npos) << body;
    std::string const regs = body.substr(table);
    // Addresses as a reader wants them: no brackets, tags or header parameters.
    EXPECT_TRUE(contains(regs, "<tr><td>sip:42@localhost</td><td>sip:42@")) << regs;
    EXPECT_FALSE(contains(regs, ";tag=")) << regs;
    EXPECT_FALSE(contains(regs, "&#60;sip:")) << regs;
    EXPECT_TRUE(contains(regs, "&#60;script&#62;alert(42)&#60;/script&#62;")) << regs;
    EXPECT_FALSE(contains(body, "<script>")) << body;

    // A user's session does not see the system's pages.
    std::string const user = http_session(d.http_port, "41@localhost", "", "user");
    if (user != "-") {
        test_support::http_answer const a = http_ask(d.http_port, http_get("/reg_status.htm", user));
        EXPECT_FALSE(contains(a.body, "id=\"registrations\"")) << a.body;
    }
}

TEST_F(StatusPages, CallListShowsACallInProgressEscaped)
{
    sip_peer callee;
    ASSERT_TRUE(callee.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << callee.error;
    callee.send(test_support::register_request("42"));
    ASSERT_TRUE(callee.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << callee.error;

    sip_peer caller;
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
    caller.send("INVITE sip:42@localhost SIP/2.0\r\n"
                "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                "Max-Forwards: 70\r\n"
                "From: \"<img src=x onerror=alert(1)>\" <sip:41@localhost>;tag={tag}\r\n"
                "To: <sip:42@localhost>\r\n"
                "Call-ID: {call-id}\r\n"
                "CSeq: 1 INVITE\r\n"
                "Contact: <sip:41@{host}>\r\n"
                "Content-Type: application/sdp\r\n"
                "Content-Length: {content-length}\r\n\r\n"
        + sdp);
    auto rung = callee.expect("INVITE ");
    ASSERT_TRUE(rung) << callee.error << "\n" << d.output();

    // The administrator's list: one row per call, as he reads it; every
    // field of the call objects behind a link.
    std::string const body = page("/reg_calls.htm", admin);
    size_t const table = body.find("id=\"calls\"");
    ASSERT_NE(table, std::string::npos) << body;
    std::string const calls = body.substr(table);
    EXPECT_FALSE(contains(calls, "cobj=")) << calls;
    EXPECT_FALSE(contains(calls, "ivr_type=")) << calls;
    EXPECT_TRUE(contains(calls, "onerror=alert(1)")) << calls;
    EXPECT_TRUE(contains(calls, "<td>localhost</td>")) << calls;
    EXPECT_TRUE(contains(calls, "?delete_call=")) << calls;
    EXPECT_TRUE(contains(calls, "alt=\"Delete\"")) << calls;
    EXPECT_FALSE(contains(body, "<img src=x")) << body;
    EXPECT_TRUE(contains(body, "href=\"reg_calls_raw.htm\"")) << body;

    std::string const raw = page("/reg_calls_raw.htm", admin);
    size_t const raw_table = raw.find("id=\"calls\"");
    ASSERT_NE(raw_table, std::string::npos) << raw;
    EXPECT_TRUE(contains(raw.substr(raw_table), "cobj=")) << raw;
    EXPECT_TRUE(contains(raw.substr(raw_table), "sip:41@localhost")) << raw;
    EXPECT_TRUE(contains(raw.substr(raw_table), "sip:42@localhost")) << raw;
    EXPECT_FALSE(contains(raw, "<img src=x")) << raw;

    // The log view holds the daemon's own lines, as text.
    std::string const log = page("/reg_logfile.htm", admin);
    EXPECT_TRUE(contains(log, "id=\"log\"")) << log;
    EXPECT_FALSE(contains(log, "<img src=x")) << log;
}

} // namespace
