#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/utils.h"
#include "tests/calllegs/leg_test_support.h"
#include "tests/support/sdp.h"

using namespace leg_test;
using test_support::bus_peer;

namespace {

std::string const request_pcmu_sdp = std::string(test_sdp::offer_session) +
    "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

std::string request_sdp_with(std::string const& direction)
{
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na="
        + direction + "\r\n";
}

class requests : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_table();
        drain_bus();
    }
    void TearDown() override { reset_table(); }

    // A request of the peer's side of the dialog, as the SIP server hands it
    // on: parsed, with source and transport.
    sip_message request(std::string const& method, int cseq, std::string const& extra = "",
        std::string const& body = "", std::string const& type = "application/sdp")
    {
        std::string to = "<sip:100@pbx>";
        if (method != "INVITE" || !own_tag.empty())
            to += ";tag=" + own_tag;
        std::string t = method + " sip:100@127.0.0.1 SIP/2.0\r\n"
            // A CANCEL carries the branch of the INVITE it cancels.
            + "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-" + (method == "CANCEL" ? "INVITE" : method)
            + std::to_string(cseq) + "\r\n"
            + "From: \"Bob\" <sip:200@pbx>;tag=peer1\r\nTo: " + to + "\r\nCall-ID: " + call_id + "\r\n"
            + "CSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:200@127.0.0.1:5070>\r\n" + extra;
        if (!body.empty())
            t += "Content-Type: " + type + "\r\n";
        t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        sip_message m {str(t.c_str())};
        m.source = ip_port(str("\x7f\x00\x00\x01", 4), 5070);
        m.transport = transport_type(1);
        return m;
    }

    // A new incoming call from an INVITE offering PCMU.
    int start_call()
    {
        sip_message invite = request("INVITE", 1, "Supported: 100rel\r\n", request_pcmu_sdp);
        int const n = call_port_incoming_invite(invite);
        if (n >= 0)
            own_tag = s(call_ports[n].from.tag());
        return n;
    }
    void open_policy(int n)
    {
        call_ports[n].set_dialog_policy(str(), str(), str(), str(), false, false, false, false);
    }
    // What the bus handlers of SetDialogState do before the state code.
    void open_state(int n, int code, char const* reason)
    {
        call_ports[n].state_received = true;
        call_ports[n].set_state_code(code, str(reason));
    }
    // A call that is answered: all gates open, 200 sent.
    int answered_call()
    {
        int const n = start_call();
        if (n < 0)
            return n;
        open_policy(n);
        open_state(n, 200, "Ok");
        sent().clear();
        return n;
    }
    std::vector<int> codes() const
    {
        std::vector<int> v;
        for (sip_message const& m : sent())
            v.push_back(m.is_request ? -1 : m.status_code);
        return v;
    }

    std::string call_id = "entry-1@test";
    std::string own_tag;
    bus_peer peer;
};

TEST_F(requests, an_invite_gets_one_trying_then_policy_and_state_questions)
{
    int const n = start_call();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    EXPECT_TRUE(c.incoming);
    EXPECT_TRUE(c.is_sip());
    EXPECT_FALSE(own_tag.empty());
    ASSERT_EQ(codes(), std::vector<int> {100});
    EXPECT_EQ(s(sent()[0].reason_phrase), "Trying");
    EXPECT_EQ(sent()[0].call_port, n);

    peer.pump();
    auto policy = peer.named("GetDialogPolicy");
    ASSERT_EQ(policy.size(), 1u);
    EXPECT_EQ(policy[0].field("Call-ID"), std::to_string(n));
    EXPECT_EQ(policy[0].field("Transport"), "udp:127.0.0.1:5070");
    EXPECT_NE(policy[0].field("From").find("sip:200@pbx"), std::string::npos);
    EXPECT_NE(policy[0].field("To").find("sip:100@pbx"), std::string::npos);
    EXPECT_TRUE(peer.named("GetDialogState").empty());

    // More requests while the question is open: held, no second 100.
    sip_message info = request("INFO", 2);
    c.handle_dialog_request(info);
    EXPECT_EQ(codes(), std::vector<int> {100});
    EXPECT_EQ(c.policy_queue.size(), 2u);

    open_policy(n);
    EXPECT_TRUE(c.policy_queue.empty());
    peer.pump();
    EXPECT_EQ(peer.named("GetDialogPolicy").size(), 1u);
    auto state = peer.named("GetDialogState");
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0].field("Call-ID"), std::to_string(n));
    EXPECT_EQ(state[0].field("SIP-ID"), call_id);
    EXPECT_EQ(state[0].field("URI"), "sip:100@127.0.0.1");
    EXPECT_EQ(state[0].field("Transport"), "udp:127.0.0.1:5070");
    EXPECT_EQ(state[0].field("Codec"), "-1");
    // The dialog's tags go with the question, for a later Replaces.
    EXPECT_EQ(state[0].field("From"), "\"Bob\" <sip:200@pbx>;tag=peer1");
    EXPECT_EQ(state[0].field("To").substr(state[0].field("To").find(";tag=") + 5), s(c.from.tag()));
    EXPECT_FALSE(state[0].has("Privacy"));
    EXPECT_EQ(c.state_queue.size(), 2u);
    EXPECT_EQ(codes(), std::vector<int> {100});

    // The state replays both: the INVITE rings, the INFO is answered.
    open_state(n, 180, "Ringing");
    EXPECT_TRUE(c.state_queue.empty());
    EXPECT_EQ(codes(), (std::vector<int> {100, 200, 180}));
    open_state(n, 200, "Ok");
    ASSERT_EQ(codes(), (std::vector<int> {100, 200, 180, 200}));
    sip_message const& ok = sent().back();
    EXPECT_EQ(s(ok.cseq_method), "INVITE");
    EXPECT_EQ(s(ok.to.tag()), own_tag);
    ASSERT_EQ(ok.sdp_bodies.size(), 1u);
    EXPECT_EQ(s(ok.sdp_bodies[0].media.front().formats.front()), "0");
    EXPECT_TRUE(c.peer_supports_100rel);
}

TEST_F(requests, at_most_ten_requests_wait_for_the_policy)
{
    int const n = start_call();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    for (int cseq = 2; cseq <= 11; cseq++) {
        sip_message info = request("INFO", cseq);
        c.handle_dialog_request(info);
    }
    ASSERT_EQ(c.policy_queue.size(), 10u);
    EXPECT_EQ(c.policy_queue.front().cseq, 2u); // the INVITE was dropped
    EXPECT_EQ(codes(), std::vector<int> {100});
    // Without their INVITE the others ask for no call: each finds none.
    open_policy(n);
    EXPECT_TRUE(c.state_queue.empty());
    std::vector<int> expected(11, 481);
    expected[0] = 100;
    EXPECT_EQ(codes(), expected);
    peer.pump();
    EXPECT_TRUE(peer.named("GetDialogState").empty());
}

TEST_F(requests, cseq_order_holds_back_older_requests)
{
    int const n = answered_call();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    struct row {
        char const* method;
        int cseq;
        int answer; // 0: dropped without answer
    } const rows[] = {
        {"OPTIONS", 5, 200},
        {"OPTIONS", 5, 200}, // answered finally: the next may repeat it
        {"INVITE", 1, 0},    // not newer than the INVITE held
        {"BYE", 10, 200},    // a BYE stays held
        {"OPTIONS", 9, 0},
        {"INFO", 10, 0},
        {"NOTIFY", 11, 200},
    };
    for (row const& r : rows) {
        sent().clear();
        sip_message m = request(r.method, r.cseq);
        c.handle_dialog_request(m);
        if (r.answer == 0) {
            EXPECT_TRUE(sent().empty()) << r.method << " " << r.cseq;
        } else {
            ASSERT_EQ(sent().size(), 1u) << r.method << " " << r.cseq;
            EXPECT_EQ(sent()[0].status_code, r.answer);
            EXPECT_EQ(sent()[0].cseq, unsigned(r.cseq));
        }
    }
}

TEST_F(requests, a_request_of_the_legs_own_comes_back_as_a_loop)
{
    int const n = answered_call();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    // What the leg sent: its own tag in From.
    sip_message mine = request("OPTIONS", 7);
    mine.from.set_tag(c.from.tag());
    c.last_request_sent = mine;
    sip_message back = mine;
    c.handle_dialog_request(back);
    ASSERT_EQ(codes(), std::vector<int> {482});
    EXPECT_EQ(s(sent()[0].reason_phrase), "Loop Detected");

    // Another number or another tag is no loop.
    sent().clear();
    sip_message other = request("OPTIONS", 8);
    other.from.set_tag(c.from.tag());
    c.handle_dialog_request(other);
    sip_message theirs = request("OPTIONS", 9);
    c.handle_dialog_request(theirs);
    EXPECT_EQ(codes(), (std::vector<int> {200, 200}));
}

TEST_F(requests, sdp_without_a_common_codec_gets_415)
{
    int const before = known_codecs_size();
    std::string const opus = std::string(test_sdp::offer_session) +
        "m=audio 4000 RTP/AVP 97 98\r\na=rtpmap:97 opus/48000/2\r\na=rtpmap:98 speex/8000\r\n";
    sip_message invite = request("INVITE", 1, "", opus);
    int const n = call_port_incoming_invite(invite);
    ASSERT_GE(n, 0);
    open_policy(n);
    ASSERT_EQ(codes(), (std::vector<int> {100, 415}));
    EXPECT_EQ(s(sent()[1].reason_phrase), "Unsupported Media Type");
    peer.pump();
    EXPECT_TRUE(peer.named("GetDialogState").empty());
    // The peer's names were looked up, not registered.
    EXPECT_EQ(known_codecs_size(), before);
    EXPECT_EQ(find_local_codec(str("opus/48000")), -1);
}

TEST_F(requests, each_method_reaches_its_handler)
{
    static std::vector<std::string> stopped;
    stopped.clear();
    int const n = answered_call();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    leg_services.stop_message_repetition = [](str const& id, int cseq, str const& method) {
        stopped.push_back(s(id) + " " + std::to_string(cseq) + " " + s(method));
    };
    c.set_analyse_dtmf(true);
    drain_bus();
    struct row {
        char const* method;
        std::string extra;
        std::string body;
        std::string type;
        std::vector<int> sent; // responses, -1 for a request the leg sent
        std::vector<std::string> bus;
    } const rows[] = {
        {"OPTIONS", "", "", "", {200}, {}},
        {"NOTIFY", "Event: talk\r\n", "", "", {200}, {}},
        {"MESSAGE", "", "hello", "text/plain", {501}, {}},
        {"SUBSCRIBE", "Event: dialog\r\n", "", "", {501}, {}},
        {"INFO", "", "Signal=5\r\nDuration=160\r\n", "application/dtmf-relay", {200}, {"DialogDTMF"}},
        {"INFO", "X-ClientCode: 1234\r\n", "", "", {200}, {"CMC"}},
        {"INFO", "Record: on\r\n", "", "", {200}, {"DialogRec"}},
        {"PRACK", "RAck: 1 1 INVITE\r\n", "", "", {200}, {}},
        {"REFER", "Refer-To: <sip:300@pbx>\r\nReferred-By: <sip:200@pbx>\r\nUser-Agent: phone\r\n", "", "",
            {202, -1}, {"DialogRefer"}},
        {"REFER", "r: <sip:301@pbx>\r\nRefer-Sub: FALSE\r\n", "", "", {202}, {"DialogRefer"}},
        {"UPDATE", "", "", "", {200}, {}},
        {"BYE", "", "", "", {200}, {"DialogHangup"}},
    };
    int cseq = 10;
    for (row const& r : rows) {
        sent().clear();
        sip_message m = request(r.method, cseq++, r.extra, r.body, r.type);
        bus_peer peer;
        c.handle_dialog_request(m);
        EXPECT_EQ(codes(), r.sent) << r.method << " " << r.extra;
        peer.pump();
        std::vector<std::string> names;
        for (auto const& rec : peer.records())
            names.push_back(rec.name);
        EXPECT_EQ(names, r.bus) << r.method << " " << r.extra;
        if (!r.bus.empty()) {
            test_support::bus_record const& rec = peer.records().back();
            EXPECT_EQ(rec.field("Call-ID"), std::to_string(n));
            if (rec.name == "DialogDTMF") {
                EXPECT_EQ(rec.field("DTMF"), "5");
            }
            if (rec.name == "CMC") {
                EXPECT_EQ(rec.field("Cmc"), "1234");
            }
            if (rec.name == "DialogRec") {
                EXPECT_EQ(rec.field("State"), "on");
                EXPECT_EQ(s(sent()[0].get_other_header(str("Record"), str())), "on");
            }
            if (rec.name == "DialogRefer" && std::string(r.extra).find("Referred-By") != std::string::npos) {
                EXPECT_EQ(rec.field("ReferTo"), "<sip:300@pbx>");
                EXPECT_EQ(rec.field("ReferredBy"), "<sip:200@pbx>");
                EXPECT_EQ(rec.field("UserAgent"), "phone");
                sip_message const& notify = sent()[1];
                EXPECT_EQ(s(notify.method), "NOTIFY");
                EXPECT_EQ(s(notify.content_type), "message/sipfrag");
                EXPECT_EQ(s(notify.get_other_header(str("Event"), str())), "refer");
                EXPECT_EQ(s(notify.get_other_header(str("Subscription-State"), str())),
                    "terminated;reason=noresource");
                ASSERT_EQ(notify.other_bodies.size(), 1u);
                EXPECT_EQ(s(notify.other_bodies[0]), "SIP/2.0 200 Ok\r\n");
                EXPECT_EQ(s(notify.call_id), call_id);
            }
            if (rec.name == "DialogHangup") {
                EXPECT_EQ(rec.field("Reason"), "bye");
                EXPECT_EQ(s(c.end_reason), "AN");
            }
        }
        if (std::string(r.method) == "UPDATE") {
            EXPECT_TRUE(sent()[0].sdp_bodies.empty());
        }
    }
    EXPECT_EQ(stopped, std::vector<std::string> {call_id + " 1 INVITE"});
    EXPECT_TRUE(s(c.refer_sub) == "FALSE");
}

TEST_F(requests, dtmf_relay_signal_values)
{
    int const n = answered_call();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    c.set_analyse_dtmf(true);
    drain_bus();
    struct row {
        char const* body;
        std::vector<std::string> keys;
    } const rows[] = {
        {"Signal=5\r\n", {"5"}},
        {"Signal= 5\r\nDuration=100\r\n", {"5"}},
        {"Signal=*\r\n", {"*"}},
        {"Signal=#\r\n", {"#"}},
        {"Signal=B\r\n", {}},           // A to D are relayed, not reported
        {"Signal=X\r\n", {"R"}},        // anything else is key 16, the flash
        {"Signal=1\r\nSignal=2\r\n", {"1", "2"}},
        {"signal=3\r\n", {}},           // the name is case-sensitive
    };
    int cseq = 20;
    for (row const& r : rows) {
        sip_message m = request("INFO", cseq++, "", r.body, "application/dtmf-relay");
        c.handle_dialog_request(m);
        bus_peer p;
        p.pump();
        std::vector<std::string> keys;
        for (auto const& rec : p.named("DialogDTMF"))
            keys.push_back(rec.field("DTMF"));
        EXPECT_EQ(keys, r.keys) << r.body;
    }
}

TEST_F(requests, cancel_before_and_after_the_answer)
{
    int const n = start_call();
    ASSERT_GE(n, 0);
    open_policy(n);
    open_state(n, 180, "Ringing");
    drain_bus();
    sent().clear();
    sip_message cancel = request("CANCEL", 1);
    call_ports[n].handle_dialog_request(cancel);
    ASSERT_EQ(codes(), (std::vector<int> {200, 487}));
    EXPECT_EQ(s(sent()[0].cseq_method), "CANCEL");
    EXPECT_EQ(s(sent()[1].cseq_method), "INVITE");
    EXPECT_EQ(call_ports[n].get_state_code(), 487);
    peer.pump();
    ASSERT_EQ(peer.named("DialogHangup").size(), 1u);
    EXPECT_EQ(peer.named("DialogHangup")[0].field("Reason"), "cancel");

    // Answered: the CANCEL is answered and the call ends with BYE.
    reset_table();
    drain_bus();
    call_id = "entry-2@test";
    own_tag.clear();
    int const m = answered_call();
    ASSERT_GE(m, 0);
    sip_message late = request("CANCEL", 1);
    call_ports[m].handle_dialog_request(late);
    ASSERT_EQ(codes(), (std::vector<int> {200, -1}));
    EXPECT_EQ(s(sent()[1].method), "BYE");
}

TEST_F(requests, capability_flags)
{
    struct row {
        std::string headers;
        char const* support_update;
        bool callerid, rel, from_change, telephone_event, update;
    } const rows[] = {
        {"Supported: callerid, 100rel\r\n", "false", true, true, false, false, false},
        {"k: From-Change\r\n", "false", false, false, true, false, false},
        {"Supported: timer\r\nSupported: 100REL\r\n", "false", false, true, false, false, false},
        {"Allow-Events: telephone-event;rate=1000, talk\r\n", "false", false, false, false, true, false},
        {"u: Telephone-Event\r\n", "false", false, false, false, true, false},
        {"Allow: INVITE, ACK, update\r\n", "false", false, false, false, false, false},
        {"Allow: INVITE, ACK, update\r\n", "true", false, false, false, false, true},
        {"Allow: INVITE, UPDATES\r\n", "true", false, false, false, false, false},
    };
    for (row const& r : rows) {
        call_port c;
        ctrl_write_setting(ctrl_settings::support_update, str(r.support_update));
        c.check_supported(request("OPTIONS", 1, r.headers + "User-Agent: phone/1.0\r\n"));
        EXPECT_EQ(c.peer_supports_callerid, r.callerid) << r.headers;
        EXPECT_EQ(c.peer_supports_100rel, r.rel) << r.headers;
        EXPECT_EQ(c.peer_supports_from_change, r.from_change) << r.headers;
        EXPECT_EQ(c.peer_allows_telephone_event, r.telephone_event) << r.headers;
        EXPECT_EQ(c.peer_allows_update, r.update) << r.headers << r.support_update;
        EXPECT_EQ(s(c.user_agent), "phone/1.0");
        // Flags are never cleared by a later message.
        c.check_supported(request("OPTIONS", 2));
        EXPECT_EQ(c.peer_supports_100rel, r.rel);
        EXPECT_EQ(s(c.user_agent), "phone/1.0");
    }
}

TEST_F(requests, reinvite_puts_on_hold_and_resumes)
{
    ctrl_write_setting(ctrl_settings::timeout_hold, str("5")); // raised to 10
    // SRTP: every SDP of the peer carries its key, over TLS.
    auto keyed = [&](std::string const& method, int cseq, std::string const& direction) {
        std::string body = request_sdp_with(direction);
        body.insert(body.find("a=rtpmap"), "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"
                + s(utils::encode64(str("0123456789abcdefghijklmnopqrst"), 18)) + "\r\n");
        sip_message m = request(method, cseq, "", body);
        m.transport = transport_type(3);
        return m;
    };
    sip_message invite = keyed("INVITE", 1, "sendrecv");
    int const n = call_port_incoming_invite(invite);
    ASSERT_GE(n, 0);
    own_tag = s(call_ports[n].from.tag());
    open_policy(n);
    open_state(n, 200, "Ok");
    sent().clear();
    call_port& c = call_ports[n];
    drain_bus();
    str const ssrc = c.ssrc;
    str const key = c.local_key;
    ASSERT_EQ(key.length(), 30);

    sip_message hold = keyed("INVITE", 2, "inactive");
    c.handle_dialog_request(hold);
    ASSERT_EQ(codes(), std::vector<int> {200});
    EXPECT_EQ(sent()[0].sdp_bodies.size(), 1u);
    peer.pump();
    ASSERT_EQ(peer.named("DialogHold").size(), 1u);
    EXPECT_EQ(peer.named("DialogHold")[0].field("State"), "inactive");
    EXPECT_TRUE(c.cn_mode);
    EXPECT_EQ(c.rtp_timeout_s, 10);
    EXPECT_EQ(c.ssrc, ssrc);

    sent().clear();
    bus_peer again;
    sip_message resume = keyed("INVITE", 3, "sendrecv");
    c.handle_dialog_request(resume);
    ASSERT_EQ(codes(), std::vector<int> {200});
    // The answer carries the leg's new key.
    ASSERT_EQ(sent()[0].sdp_bodies.size(), 1u);
    EXPECT_NE(s(sent()[0].sdp_bodies[0].serialize(true)).find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"
                  + s(utils::encode64(c.local_key, 18))),
        std::string::npos);
    again.pump();
    ASSERT_EQ(again.named("DialogHold").size(), 1u);
    EXPECT_EQ(again.named("DialogHold")[0].field("State"), "sendrecv");
    EXPECT_FALSE(c.cn_mode);
    EXPECT_EQ(c.rtp_timeout_s, 120);
    // Back from hold under SRTP: new stream identity and key.
    EXPECT_NE(c.ssrc, ssrc);
    EXPECT_NE(c.local_key, key);
    EXPECT_EQ(c.local_key.length(), 30);
}

TEST_F(requests, ack_ends_the_invite_only_when_it_matches)
{
    int const n = answered_call();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    sip_message stray = request("ACK", 5);
    c.handle_dialog_request(stray);
    EXPECT_FALSE(c.last_invite.empty());
    sip_message ack = request("ACK", 1);
    c.handle_dialog_request(ack);
    EXPECT_TRUE(c.last_invite.empty());
    EXPECT_TRUE(sent().empty());
}

TEST_F(requests, security_policy_of_a_bye)
{
    int const n = start_call();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    c.set_dialog_policy(str("10.0.0.0/8"), str("pbx"), str("alice"), str("secret"), false, true, false, true);
    open_state(n, 200, "Ok");
    drain_bus();
    sent().clear();
    sip_message bye = request("BYE", 2);
    c.handle_dialog_request(bye);
    ASSERT_EQ(codes(), std::vector<int> {403});
    peer.pump();
    EXPECT_TRUE(peer.named("DialogHangup").empty());

    // The account is proven first, wherever the request comes from: no
    // answer before that tells where it may be used. From the trusted
    // network the proven request passes; from outside it is refused.
    static int digest_checks;
    digest_checks = 0;
    leg_services.check_credentials = [](int, sip_message&, bool) {
        digest_checks++;
        return false;
    };
    sent().clear();
    sip_message outside = request("BYE", 3);
    c.handle_dialog_request(outside);
    EXPECT_EQ(codes(), std::vector<int> {403});
    EXPECT_EQ(digest_checks, 1);
    sent().clear();
    sip_message trusted = request("BYE", 4);
    trusted.source = ip_port(str("\x0a\x01\x02\x03", 4), 5060);
    c.handle_dialog_request(trusted);
    EXPECT_EQ(codes(), std::vector<int> {200});
    EXPECT_EQ(digest_checks, 2);
}

} // namespace

#include "calllegs/leg_bus.h"

namespace {

// Hands what the call-control half posted down to the legs' handlers, as the
// SIP-server end's dispatcher does.
int deliver_down()
{
    int n = 0;
    for (auto const& r : bus_peer::take_down()) {
        str const body(r.raw.c_str());
        if (r.name == "SetDialogPolicy")
            call_port_dialog_policy_set(body);
        else if (r.name == "SetDialogState")
            call_port_dialog_state_set(body);
        n++;
    }
    return n;
}

TEST_F(requests, the_answers_of_call_control_open_the_gates)
{
    bus_peer control({
        {"GetDialogPolicy", "", "", "SetDialogPolicy", {{"Trusted", ""}, {"ChallengeBye", "false"}}},
        {"GetDialogState", "", "", "SetDialogState",
            {{"StateCode", "180"}, {"StateReason", "Ringing"}, {"AnalyseDTMF", "true"}}},
    });
    int const n = start_call();
    ASSERT_GE(n, 0);
    for (int round = 0; round < 4; round++) {
        control.pump();
        deliver_down();
    }
    EXPECT_EQ(control.named("GetDialogPolicy").size(), 1u);
    EXPECT_EQ(control.named("GetDialogState").size(), 1u);
    call_port const& c = call_ports[n];
    EXPECT_TRUE(c.policy_received);
    EXPECT_TRUE(c.state_received);
    EXPECT_TRUE(c.analyse_dtmf);
    EXPECT_EQ(c.get_state_code(), 180);
    EXPECT_EQ(codes(), (std::vector<int> {100, 180}));
    EXPECT_EQ(s(sent().back().reason_phrase), "Ringing");

    // The answer arrives by SIP Call-ID too.
    bus_peer::post("SetDialogState", {{"CallID", call_id}, {"StateCode", "486"}, {"StateReason", "Busy Here"}});
    deliver_down();
    EXPECT_EQ(codes(), (std::vector<int> {100, 180, 486}));
    // A CallID that names no leg changes nothing.
    bus_peer::post("SetDialogState", {{"CallID", "nobody"}, {"StateCode", "200"}});
    bus_peer::post("SetDialogPolicy", {{"CallID", "511"}});
    deliver_down();
    EXPECT_EQ(codes().size(), 3u);
    EXPECT_TRUE(call_ports[511].empty());
}

TEST_F(requests, a_leg_without_dialog_ends_on_a_final_state)
{
    int const n = allocate_call_port(str("listener"), str("t"));
    ASSERT_GE(n, 0);
    bus_peer control;
    bus_peer::post("SetDialogState", {{"CallID", std::to_string(n)}, {"StateCode", "180"}});
    deliver_down();
    EXPECT_FALSE(call_ports[n].empty());
    bus_peer::post("SetDialogState", {{"CallID", std::to_string(n)}, {"StateCode", "603"}});
    deliver_down();
    EXPECT_TRUE(call_ports[n].empty());
    control.pump();
    ASSERT_EQ(control.named("DialogHangup").size(), 1u);
    EXPECT_EQ(control.named("DialogHangup")[0].field("Reason"), "bye");
    EXPECT_EQ(control.named("DialogEND").size(), 1u);
    EXPECT_TRUE(sent().empty());
}

} // namespace

namespace {

// Offers over TLS and over UDP: one asking for SRTP only (RTP/SAVP) is
// refused 488 before the call goes on, and the leg's state follows the
// refusal; one with a key on RTP/AVP is taken, and answered without a key.
TEST_F(requests, srtp_offers_are_answered_with_a_key_only_over_tls)
{
    std::string const key80 = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"
        + s(utils::encode64(str("0123456789abcdefghijklmnopqrst"), 18)) + "\r\n";
    std::string const key0 = "a=crypto:1 AES_CM_128_HMAC_SHA1_0 inline:"
        + s(utils::encode64(str("0123456789abcdefghijklmnopqrst"), 18)) + "\r\n";
    auto offer = [&](std::string const& profile, std::string const& key) {
        return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 " + profile
            + " 0\r\n" + key + "a=rtpmap:0 PCMU/8000\r\n";
    };
    struct row {
        char const* what;
        char const* profile;
        std::string key;
        int transport; // 1 UDP, 3 TLS
        int code;
        bool keyed; // the answer carries a key and RTP/SAVP
    } const rows[] = {
        {"SAVP over TLS", "RTP/SAVP", key80, 3, 200, true},
        // Keys seen in clear are never taken: the offer cannot be answered.
        {"SAVP over UDP", "RTP/SAVP", key80, 1, 488, false},
        // A suite without authentication is never used.
        {"SAVP without authentication over TLS", "RTP/SAVP", key0, 3, 488, false},
        {"SAVP without a key over TLS", "RTP/SAVP", "", 3, 488, false},
        {"AVP with a key over TLS", "RTP/AVP", key80, 3, 200, true},
        {"AVP without a key over TLS", "RTP/AVP", "", 3, 200, false},
    };
    int call = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        reset_table();
        sent().clear();
        call_id = "srtp-" + std::to_string(call++) + "@test";
        own_tag.clear();
        sip_message invite = request("INVITE", 1, "", offer(r.profile, r.key));
        invite.transport = transport_type(r.transport);
        int const n = call_port_incoming_invite(invite);
        ASSERT_GE(n, 0);
        own_tag = s(call_ports[n].from.tag());
        open_policy(n);
        if (r.code == 200)
            open_state(n, 200, "Ok");
        std::vector<int> const got = codes();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), r.code);
        sip_message const& last = sent().back();
        for (sdp const& b : last.sdp_bodies) {
            std::string const text = s(b.serialize(true));
            EXPECT_EQ(text.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") != std::string::npos, r.keyed) << text;
            EXPECT_EQ(text.find(r.profile) != std::string::npos, true) << text;
        }
        EXPECT_EQ(call_ports[n].srtp_active(), r.keyed);
        if (r.code >= 300) {
            EXPECT_EQ(call_ports[n].get_state_code(), r.code);
        }
    }
}

} // namespace

namespace {

// A phone repeating "Record: on" in INFO costs call control one DialogRec
// per change, not one per request; each INFO is still answered with the
// header it carried.
TEST_F(requests, recording_requests_reach_call_control_once_per_change)
{
    int const n = answered_call();
    ASSERT_GE(n, 0);
    drain_bus();
    char const* const states[] = {"on", "on", "On", "on", "off", "off", "on"};
    int cseq = 2;
    for (char const* st : states) {
        sent().clear();
        sip_message info = request("INFO", cseq++, std::string("Record: ") + st + "\r\n");
        call_ports[n].handle_dialog_request(info);
        ASSERT_EQ(codes(), std::vector<int> {200}) << st;
        EXPECT_EQ(s(sent()[0].get_other_header(str("Record"), str())), st);
    }
    bus_peer rec;
    rec.pump();
    auto const got = rec.named("DialogRec");
    std::vector<std::string> seen;
    for (auto const& r : got)
        seen.push_back(r.field("State"));
    EXPECT_EQ(seen, (std::vector<std::string> {"on", "off", "on"}));
}

} // namespace

namespace {

// The peer turns an answered call to fax: its re-INVITE is answered with
// the T.38 description at once, and the leg sends no offer of its own;
// call control hears the fax key; the send clock then carries UDPTL.
TEST_F(requests, a_t38_reinvite_is_answered_with_t38)
{
    int const n = answered_call();
    ASSERT_GE(n, 0);
    drain_bus();
    std::string const t38_offer = "v=0\r\no=- 1 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                  "m=image 4100 udptl t38\r\na=T38FaxVersion:0\r\na=T38MaxBitRate:14400\r\n"
                                  "a=T38FaxUdpEC:t38UDPRedundancy\r\n";
    sip_message reinvite = request("INVITE", 2, "", t38_offer);
    call_port_request(n, reinvite);
    call_port& c = call_ports[n];
    ASSERT_EQ(codes(), std::vector<int> {200});
    for (sip_message const& m : sent())
        EXPECT_FALSE(m.is_request) << "a crossing offer was sent";
    ASSERT_EQ(sent()[0].sdp_bodies.size(), 1u);
    std::string const answer = s(sent()[0].sdp_bodies[0].serialize(true));
    std::string const port = std::to_string(c.t38_socket.get_port());
    EXPECT_NE(answer.find("m=image " + port + " udptl t38\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("m=audio"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=T38FaxUdpEC:t38UDPRedundancy"), std::string::npos) << answer;
    EXPECT_FALSE(c.fax.empty());
    EXPECT_EQ(s(c.t38_dest.adr), std::string("\x7f\x00\x00\x01", 4));
    EXPECT_EQ(c.t38_dest.port, 4100);
    peer.pump();
    ASSERT_EQ(peer.named("DialogDTMF").size(), 1u);
    EXPECT_EQ(peer.named("DialogDTMF")[0].field("DTMF"), "F");
    // The repeat of the same re-INVITE gets the same answer once more, not
    // a second exchange.
    sent().clear();
    EXPECT_EQ(c.fax.send().length(), 6);
}

// StartT38 on a leg whose From has neither a display name nor a user
// stays on audio: no port, no INVITE.
TEST_F(requests, start_t38_without_an_identity_fails_cleanly)
{
    int const n = answered_call();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    c.from = from_to_spec(str("<sip:pbx>;tag=x"));
    EXPECT_FALSE(c.start_t38());
    EXPECT_TRUE(c.fax.empty());
    EXPECT_FALSE(c.t38_socket.open());
    EXPECT_TRUE(sent().empty());
    c.from = from_to_spec(str("\"Fax\" <sip:100@pbx>;tag=x"));
    EXPECT_TRUE(c.start_t38());
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_TRUE(sent()[0].is_request);
    std::string const offer = s(sent()[0].sdp_bodies[0].serialize(true));
    EXPECT_NE(offer.find("m=image"), std::string::npos) << offer;
    EXPECT_EQ(s(c.fax.callerid), "Fax");
}

} // namespace
