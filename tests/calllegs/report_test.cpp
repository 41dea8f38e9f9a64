// What a leg reports up the bus for what arrives on the wire (responses to
// its INVITE, BYEs, INFOs, re-INVITEs), as a transcript of reports; and the
// named timers that call control arms, re-arms and clears over the bus.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bus/queue.h"
#include "bus/ssoap.h"
#include "calllegs/leg_soap.h"
#include "foundation/mutex.h"
#include "foundation/timeout.h"
#include "tests/calllegs/leg_test_support.h"
#include "tests/support/sdp.h"

using namespace leg_test;
using test_support::bus_fields;
using test_support::bus_peer;
using test_support::bus_record;

namespace {

std::string const report_pcmu_sdp = std::string(test_sdp::offer_session) +
    "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

std::string sdp_with(std::string const& direction)
{
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na="
        + direction + "\r\n";
}

// A report as one line: name and fields in order; a voice-quality report
// is long and only its presence is shown.
std::string line(bus_record const& r)
{
    std::string l = r.name;
    for (auto const& f : r.fields)
        l += " " + f.first + "=" + (f.first == "Report" && !f.second.empty() ? "(report)" : f.second);
    return l;
}

class reports : public ::testing::Test {
public:
    void SetUp() override
    {
        reset_table();
        drain_bus();
        ctrl_write_setting(ctrl_settings::max_ring_duration, str("60"));
    }
    void TearDown() override
    {
        reset_table();
        drain_bus();
    }

    // An incoming call, answered: every gate open, 200 sent.
    int incoming()
    {
        std::string const body = report_pcmu_sdp;
        sip_message invite = request("INVITE", 1, "", body);
        int const n = call_port_incoming_invite(invite);
        if (n < 0)
            return n;
        own_tag = s(call_ports[n].from.tag());
        call_ports[n].set_dialog_policy(str(), str(), str(), str(), false, false, false, false);
        call_ports[n].state_received = true;
        call_ports[n].set_state_code(200, str("Ok"));
        return n;
    }
    sip_message request(std::string const& method, int cseq, std::string const& extra = "",
        std::string const& body = "", std::string const& type = "application/sdp")
    {
        std::string to = "<sip:100@pbx>";
        if (method != "INVITE" || !own_tag.empty())
            to += ";tag=" + own_tag;
        std::string t = method + " sip:100@127.0.0.1 SIP/2.0\r\n"
            + "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-" + method + std::to_string(cseq) + "\r\n"
            + "From: \"Bob\" <sip:200@pbx>;tag=peer1\r\nTo: " + to + "\r\nCall-ID: in-1@test\r\n"
            + "CSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:200@127.0.0.1:5070>\r\n" + extra;
        if (!body.empty())
            t += "Content-Type: " + type + "\r\n";
        t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        sip_message m {str(t.c_str())};
        m.source = ip_port(str("\x7f\x00\x00\x01", 4), 5070);
        m.transport = transport_type(1);
        return m;
    }

    // An outgoing leg as StartDialog makes it, its INVITE sent.
    int outgoing()
    {
        int const n = allocate_call_port(str("out-1@test"), str("own1"));
        if (n < 0 || !call_ports[n].init(str("out-1@test")))
            return -1;
        call_port& c = call_ports[n];
        c.state_received = true;
        c.from = str("\"Alice\" <sip:100@pbx.example>;tag=own1");
        c.to = str("<sip:200@pbx.example>");
        std::vector<from_to_spec> list;
        sip_message::add_to_list(list, str("<sip:200@192.0.2.5:5062>"));
        c.set_initial_route(list, str(), str());
        c.set_state_code(100, str("Trying"));
        return n;
    }
    sip_message response(std::string const& status, std::string const& extra, std::string const& body = "")
    {
        std::string t = "SIP/2.0 " + status
            + "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
              "From: \"Alice\" <sip:100@pbx.example>;tag=own1\r\nTo: <sip:200@pbx.example>;tag=far1\r\n"
              "Call-ID: out-1@test\r\nCSeq: 12 INVITE\r\n"
            + extra;
        if (!body.empty())
            t += "Content-Type: application/sdp\r\n";
        t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return sip_message(str(t.c_str()));
    }

    std::string own_tag;
};

// Each row: a leg, what arrives on the wire, and the reports that follow,
// line by line ({n} is the leg's slot). The hang-up after a refusal comes
// from the transaction layer, which these legs run without.
TEST_F(reports, wire_events_give_their_reports)
{
    struct row {
        char const* name;
        bool outgoing;
        std::function<void(reports&, int)> wire;
        std::vector<std::string> transcript;
    };
    auto in = [](reports& t, int n, sip_message m) { call_ports[n].handle_dialog_request(m); };
    auto out = [](reports&, int n, sip_message m) { call_ports[n].handle_dialog_response(m); };
    std::vector<row> const rows = {
        {"ringing", true, [&](reports& t, int n) { out(t, n, t.response("180 Ringing", "")); },
            {"DialogResponse Call-ID={n} CSeq=12 Code=180 Method=INVITE State=sendrecv Redirect= "
             "Explanation=Ringing HasSdp=false"}},
        {"early media with one Contact", true,
            [&](reports& t, int n) {
                out(t, n, t.response("183 Session Progress", "Contact: <sip:200@192.0.2.5:5062>\r\n", report_pcmu_sdp));
            },
            {"DialogResponse Call-ID={n} CSeq=12 Code=183 Method=INVITE State=sendrecv "
             "Redirect=<sip:200@192.0.2.5:5062> Explanation=Session Progress HasSdp=true"}},
        {"answer", true,
            [&](reports& t, int n) { out(t, n, t.response("200 OK", "Contact: <sip:200@192.0.2.5:5062>\r\n", report_pcmu_sdp)); },
            {"DialogResponse Call-ID={n} CSeq=12 Code=200 Method=INVITE State=sendrecv "
             "Redirect=<sip:200@192.0.2.5:5062> Explanation=OK HasSdp=true"}},
        {"refusal with markup in its phrase", true,
            [&](reports& t, int n) { out(t, n, t.response("486 Busy <b> & \"gone\"", "")); },
            {"DialogResponse Call-ID={n} CSeq=12 Code=486 Method=INVITE State=sendrecv Redirect= "
             "Explanation=Busy <b> & \"gone\" HasSdp=false"}},
        {"bye", false, [&](reports& t, int n) { in(t, n, t.request("BYE", 2)); },
            {"DialogHangup Call-ID={n} Reason=bye Report=(report)"}},
        {"info with a recording request", false,
            [&](reports& t, int n) { in(t, n, t.request("INFO", 2, "Record: on\r\n")); },
            {"DialogRec Call-ID={n} State=on"}},
        {"info with a client code and a recording request", false,
            [&](reports& t, int n) { in(t, n, t.request("INFO", 2, "X-ClientCode: 12<3>\r\nRecord: off\r\n")); },
            {"CMC Call-ID={n} Cmc=12<3>", "DialogRec Call-ID={n} State=off"}},
        {"info with a key", false,
            [&](reports& t, int n) {
                call_ports[n].set_analyse_dtmf(true);
                in(t, n, t.request("INFO", 2, "", "Signal=*\r\nDuration=100\r\n", "application/dtmf-relay"));
            },
            {"DialogDTMF Call-ID={n} DTMF=*"}},
        {"re-invite to hold", false, [&](reports& t, int n) { in(t, n, t.request("INVITE", 2, "", sdp_with("sendonly"))); },
            {"DialogHold Call-ID={n} State=sendonly"}},
    };
    for (row const& r : rows) {
        SetUp();
        int const n = r.outgoing ? outgoing() : incoming();
        ASSERT_GE(n, 0) << r.name;
        drain_bus();
        r.wire(*this, n);
        bus_peer peer;
        peer.pump();
        std::vector<std::string> got;
        for (auto const& rec : peer.records())
            got.push_back(line(rec));
        std::vector<std::string> want;
        for (std::string w : r.transcript) {
            for (size_t at = w.find("{n}"); at != std::string::npos; at = w.find("{n}"))
                w.replace(at, 3, std::to_string(n));
            want.push_back(w);
        }
        EXPECT_EQ(got, want) << r.name;
        // Text from the wire arrives escaped: it never adds an element.
        for (auto const& rec : peer.records())
            EXPECT_EQ(rec.raw.find("<b>"), std::string::npos) << r.name << ": " << rec.raw;
        TearDown();
        own_tag.clear();
    }
}

// The report of a method or state token is escaped like every other text.
TEST_F(reports, every_text_of_a_response_report_is_escaped)
{
    soap_dialog_response_request(3, 200, str("A&B"), 7, str("IN<VITE"), str("send&recv"), str("<sip:x>"), false);
    soap_update_call_id(str("a<b>@pbx"), str("3"));
    soap_dialog_eof(3, str("audio_en/a&b.wav"));
    bus_peer peer;
    peer.pump();
    ASSERT_EQ(peer.records().size(), 3u);
    EXPECT_EQ(peer.records()[0].field("Method"), "IN<VITE");
    EXPECT_EQ(peer.records()[0].field("State"), "send&recv");
    EXPECT_NE(peer.records()[0].raw.find("<Method>IN&lt;VITE</Method><State>send&amp;recv</State>"), std::string::npos)
        << peer.records()[0].raw;
    EXPECT_EQ(peer.records()[1].field("Old"), "a<b>@pbx");
    EXPECT_EQ(peer.records()[1].raw.find("<b>"), std::string::npos) << peer.records()[1].raw;
    EXPECT_EQ(line(peer.records()[2]), "DialogEOF Call-ID=3 File=audio_en/a&b.wav");
}

class named_timers : public reports {
protected:
    static void idle() { }
    // Hands what call control posted down to the SIP-server end.
    static void deliver_down()
    {
        str envelope;
        while (srv_queue_pop(envelope))
            handle_ssoap(envelope);
    }
    static void arm(int slot, std::string const& name, std::string const& ms, std::string const& argument)
    {
        bus_fields f = {{"CallID", std::to_string(slot)}, {"Arg1", name}, {"Arg2", argument}};
        if (!ms.empty())
            f.push_back({"Expires", ms});
        bus_peer::post("SetDialogTimeout", f);
        deliver_down();
    }
    // Serves the SIP timer queue until `count` reports came or the deadline
    // passed; the reports as "slot name argument".
    static std::vector<std::string> reports_within(size_t count, std::chrono::milliseconds limit)
    {
        semaphore wake;
        sip_thread_queue.register_wakeup(wake);
        std::vector<std::string> got;
        bus_peer peer;
        auto const deadline = std::chrono::steady_clock::now() + limit;
        // The legs' own timers lie far ahead: a short tick bounds each turn.
        timeout tick;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            tick.callback(sip_thread_queue, rtimestamp::ms2ticks(10), callback_argument(&idle));
            serve_timeout_queue_once(sip_thread_queue, wake, nullptr, true);
            peer.pump();
            for (size_t i = got.size(); i < peer.records().size(); i++) {
                auto const& r = peer.records()[i];
                got.push_back(r.name + " " + r.field("Call-ID") + " " + r.field("Arg1") + " " + r.field("Arg2"));
            }
        }
        sip_thread_queue.register_wakeup();
        return got;
    }
};

// Armed, re-armed, cancelled, cleared: only timers still armed report, each
// once, the re-armed one with its new argument and after its new delay;
// an argument with markup comes back unchanged.
TEST_F(named_timers, armed_rearmed_and_cleared_over_the_bus)
{
    int const a = incoming();
    ASSERT_GE(a, 0);
    int const b = allocate_call_port(str("in-2@test"), str("t2"));
    ASSERT_GE(b, 0);
    ASSERT_TRUE(call_ports[b].init(str("in-2@test")));
    drain_bus();

    arm(a, "ivrto", "60000", "first");
    // Its delay runs from its arming, after this. The later, shorter timer
    // must report first: 770 ms between them hold on a loaded machine, and
    // under the sanitizers.
    auto const started = std::chrono::steady_clock::now();
    arm(a, "ivrto", "800", "second");  // replaces the first arming
    arm(a, "park", "60000", "x");
    arm(a, "park", "", "");            // cancelled without report
    arm(a, "hunt", "30", "a<b&c");
    arm(b, "ring", "60000", "b1");
    arm(b, "next", "20", "b2");
    arm(999, "lost", "1", "");         // no such slot: dropped
    EXPECT_EQ(call_ports[a].timers.size(), 2u);
    EXPECT_EQ(call_ports[b].timers.size(), 2u);
    bus_peer::post("ClearDialogTimeout", {{"CallID", std::to_string(b)}});
    deliver_down();
    EXPECT_TRUE(call_ports[b].timers.empty());
    EXPECT_EQ(call_ports[a].timers.size(), 2u);

    auto got = reports_within(2, std::chrono::seconds(5));
    auto const took = std::chrono::steady_clock::now() - started;
    std::string const sa = std::to_string(a);
    EXPECT_EQ(got, (std::vector<std::string> {
                       "DialogTimoutReport " + sa + " hunt a<b&c",
                       "DialogTimoutReport " + sa + " ivrto second",
                   }));
    EXPECT_GE(took, std::chrono::milliseconds(790));
    EXPECT_TRUE(call_ports[a].timers.empty());
    // Nothing more: the cancelled and cleared timers never report.
    EXPECT_TRUE(reports_within(1, std::chrono::milliseconds(100)).empty());

    // A non-numeric delay runs out at the next turn of the queue.
    arm(a, "now", "soon", "");
    EXPECT_EQ(reports_within(1, std::chrono::seconds(5)), (std::vector<std::string> {"DialogTimoutReport " + sa + " now "}));
}

} // namespace
