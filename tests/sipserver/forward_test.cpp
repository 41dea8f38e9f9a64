// Forwarding in the process: the admission limits, the transaction key and
// Via parameters, and responses finding their leg.

#include <chrono>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/queue.h"
#include "calllegs/call_port.h"
#include "db/config.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "runtime/locks.h"
#include "runtime/process.h"
#include "sip/sip_message.h"
#include "sipserver/forward.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/regserv.h"
#include "sipserver/sip.h"
#include "sipserver/sip_send.h"
#include "security/auth.h"
#include "tests/foundation/test_support.h"
#include "tests/support/text.h"

namespace {

std::string text(str const& v) { return test_text::text(v); }
str make(std::string const& s) { return str(s.data(), int(s.size())); }

sip_message parse(std::string const& t) { return sip_message(make(t)); }

bool logged(std::string const& line)
{
    for (auto const& e : test_support::logged_now())
        if (e.text.find(line) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(Forward, ViaParameters)
{
    struct row {
        char const* via;
        char const* name;
        char const* value;
    };
    std::vector<row> const rows = {
        {"SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1;rport=5062", "branch", "z9hG4bK1"},
        {"SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1;rport=5062", "RPORT", "5062"},
        {"SIP/2.0/UDP 192.0.2.1:5060 ; Received = \"192.0.2.9\" ;rport", "received", "192.0.2.9"},
        {"SIP/2.0/UDP 192.0.2.1:5060;rport", "rport", ""},
        {"SIP/2.0/UDP 192.0.2.1:5060", "branch", ""},
    };
    for (row const& r : rows)
        EXPECT_EQ(text(get_via_parameter(str(r.via), str(r.name))), r.value) << r.via << " " << r.name;
}

TEST(Forward, BranchKeyFollowsCallIdBranchCSeqAndMethod)
{
    std::string const base = "INVITE sip:200@192.0.2.1 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 192.0.2.7;branch=z9hG4bKa\r\n"
                             "From: <sip:100@192.0.2.7>;tag=1\r\n"
                             "To: <sip:200@192.0.2.1>\r\n"
                             "Call-ID: c1\r\n"
                             "CSeq: 5 INVITE\r\n"
                             "Content-Length: 0\r\n\r\n";
    sip_message invite = parse(base);
    str const key = get_branch(invite);
    EXPECT_EQ(key.length(), 32);
    EXPECT_EQ(text(key), text(auth_md5_hex(str("c1 z9hG4bKa 5INVITE"))));
    // Without a branch the blank after it goes too.
    std::string no_branch = base;
    no_branch.replace(no_branch.find(";branch=z9hG4bKa"), 16, "");
    EXPECT_EQ(text(get_branch(parse(no_branch))), text(auth_md5_hex(str("c1 5INVITE"))));
    // The same request gives the same key; another CSeq another.
    EXPECT_EQ(text(get_branch(parse(base))), text(key));
    std::string other = base;
    other.replace(other.find("CSeq: 5"), 7, "CSeq: 6");
    EXPECT_NE(text(get_branch(parse(other))), text(key));
}

TEST(Forward, RateLimitAdmitsTheLimitPlusOneWithinASecondPerSource)
{
    struct row {
        char const* setting;
        int admitted; // of 300 asked at once by each source
    };
    std::vector<row> const rows = {{"10", 11}, {"0", 300}, {"1000", 254}, {"1", 2}};
    // A flood from one address leaves the next one its own full share.
    std::vector<str> const sources = {utils::compact_ip(str("192.0.2.1")), utils::compact_ip(str("192.0.2.2")),
        utils::compact_ip(str("2001:db8::1"))};
    for (row const& r : rows) {
        ctrl_write_setting(ctrl_settings::max_udp_invite, str(r.setting));
        reset_too_many_requests();
        for (str const& source : sources) {
            int admitted = 0;
            for (int i = 0; i < 300; i++)
                if (!too_many_requests(source))
                    admitted++;
            EXPECT_EQ(admitted, r.admitted) << r.setting << " " << str(utils::readable_ip(source, true)).c_str();
        }
    }
    // Many sources: the table stays bounded and each keeps its limit. The
    // counts hold within one second of the clock; a pass that a loaded
    // machine stretched past it is made again.
    ctrl_write_setting(ctrl_settings::max_udp_invite, str("1"));
    std::vector<str> many;
    for (int i = 0; i < 10000; i++)
        many.push_back(utils::compact_ip(str::sprintf("10.%d.%d.1", str::arg_int(i / 256), str::arg_int(i % 256))));
    int refused = 0;
    for (int pass = 0; pass < 5; pass++) {
        reset_too_many_requests();
        refused = 0;
        auto const start = std::chrono::steady_clock::now();
        for (str const& source : many)
            for (int k = 0; k < 3; k++)
                if (too_many_requests(source))
                    refused++;
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900))
            break;
    }
    // Two of three admitted from each of the 4,096 sources the table holds;
    // past its size the newcomers share one history, which admits two.
    EXPECT_EQ(refused, 4096 + (10000 - 4096) * 3 - 2);
    ctrl_write_setting(ctrl_settings::max_udp_invite, str("10"));
    reset_too_many_requests();
}

TEST(Forward, CpuLimitRefusesAboveTheMeter)
{
    test_support::open_test_log("cpu limit");
    struct row {
        char const* limit;
        int meter;
        bool refused;
    };
    std::vector<row> const rows = {
        {"50", 51, true},
        {"50", 50, false},
        {"100", 100, false}, // 100 and more switch the check off
        {"0", 99, false},
        {"", 99, false},
        {"1", 2, true},
    };
    for (row const& r : rows) {
        ctrl_write_setting(ctrl_settings::performance_limit, str(r.limit));
        performance_media = r.meter;
        EXPECT_EQ(performance_break(), r.refused) << r.limit << " " << r.meter;
    }
    EXPECT_TRUE(logged("CPU limit exceeded, rejecting incoming call"));
    performance_media = 0;
    ctrl_write_setting(ctrl_settings::performance_limit, str("50"));
    log_up = false;
}

// A failed INVITE ends a leg that never connected; the answer to a re-INVITE
// of a connected leg does not. Each response finds its leg by its tags.
TEST(Forward, ResponsesEndOnlyTheLegsTheyFail)
{
    mutex_lock l(srv_run_mutex);
    int const a = allocate_call_port(str("resp-a"), str("ta"));
    int const b = allocate_call_port(str("resp-b"), str("tb"));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    call_ports[a].from.set_tag(str("ta"));
    call_ports[b].from.set_tag(str("tb"));
    call_ports[b].connect_time = rtimestamp::now_quick();
    auto respond = [](char const* call_id, char const* tag, int code) {
        std::string const m = "SIP/2.0 " + std::to_string(code)
            + " X\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\n"
              "From: <sip:a@example.com>;tag="
            + tag
            + "\r\n"
              "To: <sip:b@example.com>;tag=far\r\n"
              "Call-ID: "
            + call_id + "\r\nCSeq: 2 INVITE\r\nContent-Length: 0\r\n\r\n";
        sip_message r = parse(m);
        r.call_port = find_port(r.call_id, r.from.tag(), r.to.tag());
        travel_backward(r);
    };
    respond("resp-b", "tb", 488);
    EXPECT_FALSE(call_ports[b].empty()) << "a connected leg outlives a failed re-INVITE";
    respond("resp-a", "ta", 486);
    EXPECT_TRUE(call_ports[a].empty()) << "a failed INVITE ends the leg";
    EXPECT_EQ(find_port(str("resp-a"), str("ta"), str()), -1);
    call_port::erase_call_port(b);
}

// A TLS connection that carries a confirmed registration proves the identity
// registered, and only for a request whose From is that identity: a
// P-Preferred-Identity naming it does not lend its proof to another From.
TEST(Forward, TransportProvesOnlyTheFromItRegistered)
{
    mutex_lock l(srv_run_mutex);
    system_ipv4 = true;
    system_ipv6 = false;
    ctrl_write_setting(ctrl_settings::port_bind4, str("127.0.0.1"));
    ctrl_write_setting(ctrl_settings::max_udp_invite, str("0"));
    ip_port const source(str("\x7f\x00\x00\x01", 4), 5071);
    transport_type const tls(3);
    auto reg = std::make_unique<reg_in>();
    reg->from = str("<sip:43@localhost>;tag=r");
    reg->confirmed = true;
    reg_ins[str("reg-43@tls")] = std::move(reg);
    ipadr2regs[ipadr2regs_key(tls, source)].insert(str("reg-43@tls"));
    struct row {
        char const* what;
        char const* from;
        char const* ppi;
        bool authenticated;
    };
    std::vector<row> const rows = {
        {"the registered identity", "43", "", true},
        {"the registered identity named by P-Preferred-Identity only", "41", "<sip:43@localhost>", false},
        {"another identity", "41", "", false},
    };
    int n = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        std::string const call_id = "tls-" + std::to_string(n++) + "@test";
        std::string t = std::string("INVITE sip:42@localhost SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:5071;branch=z9hG4bK-")
            + std::to_string(n) + "\r\nFrom: <sip:" + r.from + "@localhost>;tag=p" + std::to_string(n)
            + "\r\nTo: <sip:42@localhost>\r\nCall-ID: " + call_id
            + "\r\nCSeq: 1 INVITE\r\nContact: <sip:" + r.from + "@127.0.0.1:5071;transport=tls>\r\n";
        if (*r.ppi)
            t += std::string("P-Preferred-Identity: ") + r.ppi + "\r\n";
        t += "Content-Length: 0\r\n\r\n";
        sip_message invite = parse(t);
        invite.source = source;
        invite.transport = tls;
        travel_forward(invite, make(t));
        int const slot = call_port_first(make(call_id));
        if (!r.authenticated) {
            // Unproven, the new call is challenged before it gets a leg.
            EXPECT_LT(slot, 0);
            continue;
        }
        ASSERT_GE(slot, 0);
        ASSERT_EQ(call_ports[slot].policy_queue.size(), 1u);
        EXPECT_EQ(call_ports[slot].policy_queue.front().authenticated, r.authenticated);
        call_port::erase_call_port(slot);
    }
    ipadr2regs.clear();
    reg_ins.clear();
    ctrl_write_setting(ctrl_settings::max_udp_invite, str("10"));
    str envelope;
    while (ctrl_queue_pop(envelope)) { }
}
