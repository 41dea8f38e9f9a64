// An administrator mail of the SIP-server half through the running daemon:
// an extension that registers again from another address makes the server
// report the change over the bus, and call control mails it, with the
// REGISTER attached, to the administrator list as a real server receives it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/mail_parse.h"
#include "tests/support/sip_peer.h"
#include "tests/support/smtp_sink.h"

namespace {

using test_support::daemon_process;
using test_support::sip_peer;

TEST(AdminMailDaemon, AddressChangeReachesTheAdministrator)
{
    char dir[] = "/tmp/tolmund-admin-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string const sink_dir = dir;
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start(sink_dir)) << sink.error;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    sink.point_at_me(o.settings);
    o.settings["email_list_performance"] = "Admin <admin@example.com>";
    o.settings["email_restart_system"] = "false";
    o.settings["sys_name"] = "Branch 7";
    o.rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "41"}, {"display", "41"}}},
        {"extensions", 1, {{"password", ""}}},
    };
    daemon_process d;
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string const request = "REGISTER sip:localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                                "From: <sip:41@localhost>;tag=moved\r\nTo: <sip:41@localhost>\r\n"
                                "Call-ID: one-phone@example\r\nCSeq: CSEQ REGISTER\r\n"
                                "Contact: <sip:41@{host}>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
    auto with_cseq = [&](char const* n) {
        std::string r = request;
        r.replace(r.find("CSEQ"), 4, n);
        return r;
    };
    sip_peer first;
    first.source = "127.0.0.2";
    ASSERT_TRUE(first.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << first.error;
    ASSERT_TRUE(first.send(with_cseq("1")));
    ASSERT_TRUE(first.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << first.error;
    sip_peer second;
    second.source = "127.0.0.3";
    ASSERT_TRUE(second.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << second.error;
    ASSERT_TRUE(second.send(with_cseq("2")));
    ASSERT_TRUE(second.expect("SIP/2.0 200", {{"CSeq", "2 REGISTER"}})) << second.error;

    // The subject travels in encoded words.
    std::string const raw = sink.wait_for("admin@example.com");
    ASSERT_FALSE(raw.empty()) << d.output();
    EXPECT_EQ(sink.messages().size(), 1u);
    test_support::parsed_mail const m = test_support::parse_mail(raw);
    ASSERT_TRUE(m.error.empty()) << m.error;
    EXPECT_EQ(m.defects, 0);
    EXPECT_EQ(m.to, "Admin <admin@example.com>");
    EXPECT_EQ(m.from, "PBX <pbx@example.com>");
    EXPECT_EQ(m.subject, "Branch 7: Address change for sip:41@localhost");
    EXPECT_EQ(m.type, "multipart/mixed");
    ASSERT_EQ(m.parts.size(), 2u);
    EXPECT_NE(m.parts[0].bytes.find("127.0.0.3"), std::string::npos) << m.parts[0].bytes;
    EXPECT_EQ(m.parts[1].bytes.rfind("REGISTER sip:localhost SIP/2.0\r\n", 0), 0u) << m.parts[1].bytes;
    EXPECT_NE(m.parts[1].bytes.find("CSeq: 2 REGISTER"), std::string::npos);
    d.stop();
    std::error_code ec;
    std::filesystem::remove_all(sink_dir, ec);
}

} // namespace
