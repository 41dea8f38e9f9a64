// Calls the exchange places, through the real daemon with phones on their
// own loopback addresses: the wake-up call in its minute with the snooze
// written back, and camp-on calling both parties back once the busy one is
// free.
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"

namespace {

using namespace std::chrono_literals;
using test_support::answer;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::table_row;

// A phone on its own address, registered as the extension.
bool caller_registered(sip_peer& phone, daemon_process const& d, std::string const& name, std::string const& source)
{
    phone.source = source;
    if (!phone.open(sip_peer::udp, AF_INET, d.sip_udp_port))
        return false;
    phone.send(test_support::register_request(name));
    return bool(phone.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}}));
}

std::string uri_of(std::string const& header)
{
    auto const a = header.find('<');
    return header.substr(a + 1, header.find('>') - a - 1);
}

// A request inside a dialog: by the caller on the 200 it got, or by the
// callee on the INVITE it answered with its tag.
std::string caller_in_dialog(sip_text const& m, bool callee, std::string const& tag, std::string const& method, int cseq,
    std::string const& body = "")
{
    std::string const from = callee ? m.header("To") + ";tag=" + tag : m.header("From");
    std::string const to = callee ? m.header("From") : m.header("To");
    std::string r = method + " " + uri_of(m.header("Contact")) + " SIP/2.0\r\n"
        "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
        "From: " + from + "\r\nTo: " + to + "\r\nCall-ID: " + m.header("Call-ID") + "\r\n"
        "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    if (!body.empty())
        r += "Content-Type: application/dtmf-relay\r\n";
    return r + "Content-Length: {content-length}\r\n\r\n" + body;
}

std::string key(char k) { return std::string("Signal=") + k + "\r\nDuration=160\r\n"; }

// The phone's INVITE from the exchange, answered; the ACK seen.
std::optional<sip_text> rings_and_answers(sip_peer& phone, std::string const& tag, std::chrono::milliseconds wait)
{
    auto invite = phone.expect("INVITE ", {}, wait);
    if (!invite)
        return invite;
    phone.send(answer(*invite, "200 OK", tag, test_sdp::pcmu_offer));
    if (!phone.expect("ACK ", {{"Call-ID", invite->header("Call-ID")}}))
        return std::nullopt;
    return invite;
}

int seconds_of_day(std::chrono::system_clock::time_point t)
{
    return int(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() % 86400);
}

TEST(CallerThroughTheDaemon, WakeupAndCampOn)
{
    // The system's zone is one whose clock reads 23:57:05 now: the wake-up
    // time 23:57 is due at once, and its snooze crosses midnight.
    int const wanted = 23 * 3600 + 57 * 60 + 5;
    int const offset = (wanted - seconds_of_day(std::chrono::system_clock::now()) + 86400) % 86400;
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    ASSERT_EQ(mkdir((d.dir() + "/html").c_str(), 0700), 0);
    std::ofstream(d.dir() + "/html/timezones.xml")
        << "<?xml version=\"1.0\"?>\n<timezones dict=\"zones.txt\"><zone name=\"Late\"><gmt_offset>" << offset
        << "</gmt_offset></zone></timezones>\n";

    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.settings["timezone"] = "Late";
    std::vector<std::pair<std::string, std::string>> const plain = {{"password", ""}, {"mb_enable", "false"}};
    auto with = [&](std::pair<std::string, std::string> const& column) {
        auto c = plain;
        c.push_back(column);
        return c;
    };
    // 42 takes one call at a time (busy); 44 is to be woken.
    o.rows = test_support::numbered_extensions({plain, with({"cw", "false"}), plain, with({"wakeup", "23:57"})});
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer p41, p42, p43, p44;
    ASSERT_TRUE(caller_registered(p41, d, "41", "127.0.0.2")) << p41.error;
    ASSERT_TRUE(caller_registered(p42, d, "42", "127.0.0.3")) << p42.error;
    ASSERT_TRUE(caller_registered(p43, d, "43", "127.0.0.4")) << p43.error;
    ASSERT_TRUE(caller_registered(p44, d, "44", "127.0.0.5")) << p44.error;

    // ---- the wake-up call: the first keep-alive pass places it ----
    auto wake = rings_and_answers(p44, "w44", 30s);
    ASSERT_TRUE(wake) << p44.error << "\n" << d.output();
    int const local = (seconds_of_day(std::chrono::system_clock::now()) + offset) % 86400;
    EXPECT_EQ(local / 60, 23 * 60 + 57) << "not in the due minute";
    EXPECT_NE(wake->header("From").find("sip:wakeup@"), std::string::npos) << wake->raw;
    p44.send(caller_in_dialog(*wake, true, "w44", "INFO", 1, key('1')));
    ASSERT_TRUE(p44.expect("SIP/2.0 200", {{"CSeq", "1 INFO"}})) << p44.error;
    auto bye = p44.expect("BYE ");
    ASSERT_TRUE(bye) << p44.error << "\n" << d.output();
    p44.send(answer(*bye, "200 OK", "w44"));

    // ---- camp-on: 42 talks with 43; 41 finds 42 busy and asks for a call-back ----
    p43.send(test_support::pcmu_invite("43", "42"));
    auto talk = rings_and_answers(p42, "t42", 5s);
    ASSERT_TRUE(talk) << p42.error << "\n" << d.output();
    auto talk_ok = p43.expect("SIP/2.0 200", {{"CSeq", "1 INVITE"}});
    ASSERT_TRUE(talk_ok) << p43.error;
    p43.send(caller_in_dialog(*talk_ok, false, "", "ACK", 1));

    p41.send(test_support::pcmu_invite("41", "42"));
    auto offer = p41.expect("SIP/2.0 200", {{"CSeq", "1 INVITE"}});
    ASSERT_TRUE(offer) << p41.error << "\n" << d.output();
    p41.send(caller_in_dialog(*offer, false, "", "ACK", 1));
    p41.send(caller_in_dialog(*offer, false, "", "INFO", 2, key('1')));
    ASSERT_TRUE(p41.expect("SIP/2.0 200", {{"CSeq", "2 INFO"}})) << p41.error;
    p41.send(caller_in_dialog(*offer, false, "", "BYE", 3));
    ASSERT_TRUE(p41.expect("SIP/2.0 200", {{"CSeq", "3 BYE"}})) << p41.error;
    EXPECT_TRUE(p41.silent_for(500ms)) << "called back while 42 is still busy";

    // 43 hangs up: 42 is free, and the exchange calls 41 first.
    p43.send(caller_in_dialog(*talk_ok, false, "", "BYE", 2));
    auto bye42 = p42.expect("BYE ");
    ASSERT_TRUE(bye42) << p42.error << "\n" << d.output();
    p42.send(answer(*bye42, "200 OK", "t42"));
    auto back = rings_and_answers(p41, "c41", 5s);
    ASSERT_TRUE(back) << p41.error << "\n" << d.output();
    EXPECT_NE(back->header("From").find("sip:42@"), std::string::npos) << back->raw;
    // "1": now 42 rings, with 41 as the caller.
    p41.send(caller_in_dialog(*back, true, "c41", "INFO", 1, key('1')));
    ASSERT_TRUE(p41.expect("SIP/2.0 200", {{"CSeq", "1 INFO"}})) << p41.error;
    auto ring42 = p42.expect("INVITE ", {}, 5s);
    ASSERT_TRUE(ring42) << p42.error << "\n" << d.output();
    EXPECT_NE(ring42->header("From").find("sip:41@"), std::string::npos) << ring42->raw;
    EXPECT_NE(ring42->header("To").find("sip:42@"), std::string::npos) << ring42->raw;
    p42.send(answer(*ring42, "200 OK", "b42", test_sdp::pcmu_offer));
    EXPECT_TRUE(p42.expect("ACK ", {{"Call-ID", ring42->header("Call-ID")}})) << p42.error;

    ASSERT_TRUE(d.stop_in_order()) << d.output();
    // The wake-up call emptied the column; the snooze at 23:57 set 0:2.
    std::string const row = d.read_file("extensions/4.xml");
    EXPECT_NE(row.find("<wakeup>0:02</wakeup>"), std::string::npos) << row;
}

} // namespace
