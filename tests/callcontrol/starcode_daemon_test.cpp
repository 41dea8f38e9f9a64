// Feature codes and emergency numbers through the real daemon, with scripted
// phones on loopback: "*87" takes over a call that rings another extension;
// "*601" with the leg of a call the caller is no party of is refused, while
// an extension allowed to barge joins it; an emergency number mails the
// administrator (an SMTP sink on loopback receives it) and goes out to the
// extension's emergency destination with its emergency caller identity.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sdp.h"
#include "tests/support/daemon.h"
#include "tests/support/ports.h"
#include "tests/support/sip_peer.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/tools.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::table_row;

using columns = std::vector<std::pair<std::string, std::string>>;

// Domain localhost with the codes given and one extension per entry: name
// 41, 42, ... with its extension columns (no password).
std::vector<table_row> domain_rows(columns const& domain, std::vector<columns> const& extensions)
{
    columns d = {{"name", "localhost"}};
    d.insert(d.end(), domain.begin(), domain.end());
    std::vector<table_row> rows = {{"domains", 1, d}, {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}}};
    for (size_t i = 0; i < extensions.size(); i++) {
        int const id = int(i) + 1;
        std::string const n = std::to_string(41 + i);
        rows.push_back({"users", id,
            {{"alias", std::to_string(id)}, {"domain", "1"}, {"type", "extensions"}, {"id", std::to_string(id)}}});
        rows.push_back({"user_alias", id, {{"user", std::to_string(id)}, {"domain", "1"}, {"name", n}, {"display", n}}});
        columns e = {{"password", ""}};
        e.insert(e.end(), extensions[i].begin(), extensions[i].end());
        rows.push_back({"extensions", id, e});
    }
    return rows;
}

std::string starcode_invite(std::string const& from, std::string const& number) { return test_support::pcmu_invite(from, number); }

using test_support::answer;

std::optional<sip_text> final_to_invite(sip_peer& phone, std::chrono::milliseconds wait = 5000ms)
{
    return phone.expect(
        [](sip_text const& m) { return m.is_response() && m.status() >= 200 && m.header("CSeq") == "1 INVITE"; },
        wait);
}

struct ringing_call {
    sip_peer caller, callee;
    std::optional<sip_text> rung;
};

// 41 calls 42, whose phone rings; both phones stay open for the test.
void ring(daemon_process& d, ringing_call& c)
{
    ASSERT_TRUE(c.callee.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << c.callee.error;
    c.callee.send(test_support::register_request("42"));
    ASSERT_TRUE(c.callee.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << c.callee.error;
    ASSERT_TRUE(c.caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << c.caller.error;
    c.caller.send(starcode_invite("41", "42"));
    c.rung = c.callee.expect("INVITE ");
    ASSERT_TRUE(c.rung) << c.callee.error << "\n" << d.output();
    c.callee.send(answer(*c.rung, "180 Ringing", "callee1"));
    ASSERT_TRUE(c.caller.expect([](sip_text const& m) { return m.status() == 180 || m.status() == 183; }))
        << c.caller.error;
}

TEST(StarCodesThroughTheDaemon, PickupTakesTheRingingCall)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.rows = domain_rows({{"code_pickup", "*87"}}, {{}, {}, {}});
    ASSERT_TRUE(d.start(o)) << d.error;
    ringing_call c;
    ring(d, c);
    if (HasFatalFailure())
        return;

    // In its first second the call is left to the phone it rings; then it
    // can be taken.
    std::optional<sip_text> taken;
    bool first = true;
    auto const until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        sip_peer picker;
        picker.source = "127.0.0.4";
        ASSERT_TRUE(picker.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << picker.error;
        picker.send(starcode_invite("43", "*87"));
        taken = final_to_invite(picker);
        ASSERT_TRUE(taken) << picker.error << "\n" << d.output();
        if (first) {
            EXPECT_GE(taken->status(), 400) << taken->raw;
            first = false;
        }
        if (taken->status() == 200)
            break;
        poll(nullptr, 0, 100);
    }
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status(), 200) << taken->raw;
    // The caller is answered by the one who picked up, and the phone that
    // rang is told to stop.
    auto answered = final_to_invite(c.caller);
    ASSERT_TRUE(answered) << c.caller.error;
    EXPECT_EQ(answered->status(), 200) << answered->raw;
    auto cancel = c.callee.expect("CANCEL ");
    ASSERT_TRUE(cancel) << c.callee.error << "\n" << d.output();
    EXPECT_EQ(cancel->header("Call-ID"), c.rung->header("Call-ID"));
}

// The leg ids of a fresh daemon start at 1: the caller's leg of the first
// call.
TEST(StarCodesThroughTheDaemon, ConnectCodeJoinsOnlyWithPermission)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    // 43 has no permission; 44 may barge into every extension's call.
    o.rows = domain_rows({{"code_connect", "*601"}}, {{}, {}, {}, {{"barge", "*"}}});
    ASSERT_TRUE(d.start(o)) << d.error;
    ringing_call c;
    ring(d, c);
    if (HasFatalFailure())
        return;

    sip_peer stranger;
    ASSERT_TRUE(stranger.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << stranger.error;
    stranger.send(starcode_invite("43", "*6011"));
    auto refused = final_to_invite(stranger);
    ASSERT_TRUE(refused) << stranger.error << "\n" << d.output();
    EXPECT_GE(refused->status(), 400) << refused->raw;
    // The call it named goes on ringing, untouched.
    EXPECT_FALSE(c.callee.expect("CANCEL ", {}, 700ms));
    EXPECT_FALSE(final_to_invite(c.caller, 10ms));

    sip_peer allowed;
    ASSERT_TRUE(allowed.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << allowed.error;
    allowed.send(starcode_invite("44", "*6011"));
    auto joined = final_to_invite(allowed);
    ASSERT_TRUE(joined) << allowed.error << "\n" << d.output();
    EXPECT_EQ(joined->status(), 200) << joined->raw;
    auto answered = final_to_invite(c.caller);
    ASSERT_TRUE(answered) << c.caller.error;
    EXPECT_EQ(answered->status(), 200);
}

TEST(StarCodesThroughTheDaemon, EmergencyNumberMailsTheAdministratorAndGoesToTheDestination)
{
    REQUIRE_TOOL("/usr/bin/python3");
    daemon_process d;
    test_support::smtp_sink sink;
    // The provider only has to hear the INVITE: a UDP socket held open.
    int provider_fd = -1;
    int const provider_port = test_support::free_port(SOCK_DGRAM, &provider_fd);
    ASSERT_GT(provider_port, 0);
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } const hold {provider_fd};

    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.settings["email_smtp"] = "127.0.0.1:" + std::to_string(sink.port);
    o.settings["email_from"] = "PBX <pbx@example.com>";
    o.settings["email_list_performance"] = "admin@example.com";
    o.settings["sys_name"] = "Office";
    o.rows = domain_rows({{"e911", "911  112"}, {"default_dialplan", "1"}},
        {{{"edest", "0555 0777"}, {"eani", "0999123"}}});
    o.rows.push_back({"trunks", 1,
        {{"name", "provider"}, {"domain", "1"}, {"type", "gateway"},
            {"outbound_proxy", "127.0.0.1:" + std::to_string(provider_port)}}});
    o.rows.push_back({"dial_plan", 1, {{"name", "office"}, {"domain", "1"}}});
    o.rows.push_back({"dial_plan_entry", 1,
        {{"id", "1"}, {"preference", "10"}, {"trunk", "1"}, {"pattern", "0*"}, {"replacement", "0*"}}});
    // The sink listens before the daemon mails its start: nothing waits
    // for a retry.
    ASSERT_TRUE(sink.start_in_temp_dir()) << sink.error;
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    // 112 is the second number of the list: the second destination.
    phone.send(starcode_invite("41", "112"));
    std::optional<sip_text> out;
    auto const until = std::chrono::steady_clock::now() + 10s;
    while (!out && std::chrono::steady_clock::now() < until) {
        pollfd p {provider_fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        char buf[65536];
        ssize_t const k = recv(provider_fd, buf, sizeof buf, 0);
        if (k > 0)
            out = test_support::parse_sip_text(std::string(buf, size_t(k)));
        if (out && out->method() != "INVITE")
            out.reset();
    }
    ASSERT_TRUE(out) << d.output();
    EXPECT_EQ(out->start_line.rfind("INVITE sip:0777@", 0), 0u) << out->raw;
    EXPECT_NE(out->header("From").find("0999123"), std::string::npos) << out->raw;

    std::string const mail = sink.wait_for("is_calling_112!");
    ASSERT_FALSE(mail.empty()) << d.output();
    EXPECT_NE(mail.find("Subject: =?UTF-8?Q?Office:_41_is_calling_112!?="), std::string::npos) << mail;
    EXPECT_NE(mail.find("Account 41@localhost is calling the emergency number 112 at "), std::string::npos) << mail;
    EXPECT_NE(mail.find("admin@example.com"), std::string::npos) << mail;
    // The spool is private, and delivered records leave it.
    struct stat st {};
    ASSERT_EQ(stat((d.dir() + "/spool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((d.dir() + "/spool/index.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto const until_empty = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> left;
    do {
        left.clear();
        for (auto const& e : std::filesystem::directory_iterator(d.dir() + "/spool"))
            if (e.path().extension() == ".msg")
                left.push_back(e.path().filename());
    } while (!left.empty() && std::chrono::steady_clock::now() < until_empty && poll(nullptr, 0, 20) == 0);
    EXPECT_TRUE(left.empty()) << left.front();
}

// The in-dialog request of the phone that placed the call answered by ok.
std::string starcode_in_dialog(sip_text const& ok, std::string const& from, std::string const& method, int cseq,
    std::string const& body = "")
{
    std::string const contact = ok.header("Contact");
    std::string const uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
    std::string t = method + " " + uri + " SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                    "Max-Forwards: 70\r\n"
                    "From: <sip:" + from + "@localhost>;tag={tag}\r\n"
                    "To: " + ok.header("To") + "\r\nCall-ID: {call-id}\r\n"
                    "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
                    "Contact: <sip:" + from + "@{host}>\r\n";
    if (!body.empty())
        t += "Content-Type: application/sdp\r\n";
    return t + "Content-Length: {content-length}\r\n\r\n" + body;
}

// A code dialled from 41 is answered, its confirmation is played, and the
// exchange hangs up; the answered call left its mark on 41's row (the
// message lamp cleared among them); a text that is no code of the domain
// goes on as a number.
TEST(StarCodesThroughTheDaemon, SettingCodesAreConfirmedAndStored)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.rows = domain_rows({{"code_cfad", "*72"}, {"code_dnde", "*78"}, {"code_dndd", "*78"}, {"code_bcide", "*67"},
                             {"code_cfae", "*71"}, {"code_clrvm", "*99"}},
        {{{"cfa", "0555"}, {"dnd", "false"}, {"block_cid", "false"}, {"vm_indicator", "3/1"}}});
    ASSERT_TRUE(d.start(o)) << d.error;
    struct row {
        char const* dialled;
        bool answered;
    } const rows[] = {{"*72", true}, {"*78", true}, {"*67", true}, {"*71-0777", true}, {"*99", true}, {"*55", false}};
    for (auto const& r : rows) {
        SCOPED_TRACE(r.dialled);
        sip_peer phone;
        ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
        phone.send(starcode_invite("41", r.dialled));
        auto final = final_to_invite(phone, 10s);
        ASSERT_TRUE(final) << phone.error << "\n" << d.output();
        if (!r.answered) {
            EXPECT_GE(final->status(), 400) << final->raw;
            continue;
        }
        ASSERT_EQ(final->status(), 200) << final->raw;
        phone.send(starcode_in_dialog(*final, "41", "ACK", 1));
        // The announcement ends and the exchange hangs up.
        auto bye = phone.expect("BYE ", {}, 20s);
        ASSERT_TRUE(bye) << phone.error << "\n" << d.output();
        phone.send(answer(*bye, "200 OK", "x"));
    }
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const row = d.read_file("extensions/1.xml");
    // "*71-0777" set forwarding after "*72" had cleared it.
    EXPECT_NE(row.find("<cfa>0777</cfa>"), std::string::npos) << row;
    EXPECT_NE(row.find("<dnd>true</dnd>"), std::string::npos) << row;
    EXPECT_NE(row.find("<block_cid>true</block_cid>"), std::string::npos) << row;
    EXPECT_EQ(row.find("3/1"), std::string::npos) << row;
}

// 41 talks with 42, who answered, and holds the call.
struct held_call {
    sip_peer caller, callee;
    std::optional<sip_text> ok;
};

void hold(daemon_process& d, held_call& h)
{
    sip_peer& callee = h.callee;
    sip_peer& caller = h.caller;
    ASSERT_TRUE(callee.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << callee.error;
    callee.send(test_support::register_request("42"));
    ASSERT_TRUE(callee.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << callee.error;
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
    caller.send(starcode_invite("41", "42"));
    auto rung = callee.expect("INVITE ");
    ASSERT_TRUE(rung) << callee.error << "\n" << d.output();
    std::string const answer_sdp = std::string(test_sdp::answer_session) + "m=audio 40002 RTP/AVP 0\r\n";
    callee.send(answer(*rung, "200 OK", "callee1", answer_sdp));
    h.ok = final_to_invite(caller);
    auto& ok = h.ok;
    ASSERT_TRUE(ok) << caller.error << "\n" << d.output();
    ASSERT_EQ(ok->status(), 200) << ok->raw;
    caller.send(starcode_in_dialog(*ok, "41", "ACK", 1));

    // 41 holds the call.
    std::string const held = std::string(test_sdp::offer_session) + "m=audio 40000 RTP/AVP 0\r\na=sendonly\r\n";
    caller.send(starcode_in_dialog(*ok, "41", "INVITE", 2, held));
    auto hold_ok = caller.expect("SIP/2.0 200", {{"CSeq", "2 INVITE"}});
    ASSERT_TRUE(hold_ok) << caller.error << "\n" << d.output();
    caller.send(starcode_in_dialog(*ok, "41", "ACK", 2));
}

// 41 talks with 42 and holds the call; "*85" from another of 41's lines
// parks 42 on 41's orbit 700: 41's held line ends, the code's own call is
// confirmed and ended. "*86700" from 43 then takes the parked call; before
// the park the same code found nothing and went on as a number.
TEST(StarCodesThroughTheDaemon, ParkOnTheOrbitAndRetrieveFromIt)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.rows = domain_rows({{"code_park", "*85"}, {"code_retrieve", "*86"}}, {{{"orbits", "700"}}, {}, {}});
    o.rows.push_back({"users", 4, {{"alias", "4"}, {"domain", "1"}, {"type", "orbits"}, {"id", "1"}}});
    o.rows.push_back({"user_alias", 4, {{"user", "4"}, {"domain", "1"}, {"name", "700"}, {"display", "700"}}});
    o.rows.push_back({"orbits", 1, {{"reminder", "false"}}});
    ASSERT_TRUE(d.start(o)) << d.error;

    {
        sip_peer early;
        ASSERT_TRUE(early.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << early.error;
        early.send(starcode_invite("43", "*86700"));
        auto nothing = final_to_invite(early, 10s);
        ASSERT_TRUE(nothing) << early.error;
        EXPECT_GE(nothing->status(), 400) << nothing->raw;
    }

    held_call h;
    hold(d, h);
    if (HasFatalFailure())
        return;
    sip_peer& caller = h.caller;
    sip_peer& callee = h.callee;

    sip_peer code;
    ASSERT_TRUE(code.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << code.error;
    code.send(starcode_invite("41", "*85"));
    auto confirmed = final_to_invite(code, 10s);
    ASSERT_TRUE(confirmed) << code.error << "\n" << d.output();
    ASSERT_EQ(confirmed->status(), 200) << confirmed->raw;
    code.send(starcode_in_dialog(*confirmed, "41", "ACK", 1));
    // 41's held line is over: the call waits in the orbit.
    auto parked = caller.expect("BYE ", {}, 10s);
    ASSERT_TRUE(parked) << caller.error << "\n" << d.output();
    // Its BYE is answered only after the retrieval: the ended leg is still
    // a row of the parked call then, and must not be the one joined.
    auto done = code.expect("BYE ", {}, 20s);
    ASSERT_TRUE(done) << code.error << "\n" << d.output();
    code.send(answer(*done, "200 OK", "x"));
    // 42 was not hung up.
    EXPECT_FALSE(callee.expect("BYE ", {}, 300ms));

    sip_peer taker;
    ASSERT_TRUE(taker.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << taker.error;
    taker.send(starcode_invite("43", "*86700"));
    auto taken = final_to_invite(taker, 10s);
    ASSERT_TRUE(taken) << taker.error << "\n" << d.output();
    EXPECT_EQ(taken->status(), 200) << taken->raw;
    EXPECT_FALSE(callee.expect("BYE ", {}, 300ms));
    caller.send(answer(*parked, "200 OK", "x"));
}

// "*77" and a number from another of 41's lines sends the party 41 holds
// on to that number: 43's phone rings with it, and 41's held line ends.
TEST(StarCodesThroughTheDaemon, TransferCodeSendsTheHeldCallOn)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.rows = domain_rows({{"code_transfer", "*77"}}, {{}, {}, {}});
    ASSERT_TRUE(d.start(o)) << d.error;
    sip_peer third;
    ASSERT_TRUE(third.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << third.error;
    third.send(test_support::register_request("43"));
    ASSERT_TRUE(third.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << third.error;
    held_call h;
    hold(d, h);
    if (HasFatalFailure())
        return;

    sip_peer code;
    ASSERT_TRUE(code.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << code.error;
    code.send(starcode_invite("41", "*7743"));
    auto confirmed = final_to_invite(code, 10s);
    ASSERT_TRUE(confirmed) << code.error << "\n" << d.output();
    ASSERT_EQ(confirmed->status(), 200) << confirmed->raw;
    code.send(starcode_in_dialog(*confirmed, "41", "ACK", 1));
    auto rings = third.expect("INVITE ", {}, 10s);
    ASSERT_TRUE(rings) << third.error << "\n" << d.output();
    auto ended = h.caller.expect("BYE ", {}, 10s);
    ASSERT_TRUE(ended) << h.caller.error;
    h.caller.send(answer(*ended, "200 OK", "x"));
    EXPECT_FALSE(h.callee.expect("BYE ", {}, 300ms));
    auto done = code.expect("BYE ", {}, 20s);
    ASSERT_TRUE(done) << code.error << "\n" << d.output();
    code.send(answer(*done, "200 OK", "x"));
}

} // namespace
