// The dialog messages as the SIP-server end's dispatcher hands them to the
// legs: SetDialogPolicy, SetDialogState and both forms of StartDialog, with
// what each sets on a leg, what it sends and what it reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/envelope.h"
#include "bus/ssoap.h"
#include "foundation/trace.h"
#include "tests/calllegs/leg_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/sdp.h"

using namespace leg_test;
using test_support::bus_fields;
using test_support::bus_peer;

namespace {

std::string const pcmu_sdp =
    std::string(test_sdp::offer_session) + "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

str make(std::string const& t) { return str(t.data(), int(t.size())); }

class dialog_messages : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_table();
        drain_bus();
        ctrl_write_setting(ctrl_settings::max_ring_duration, str("60"));
        ctrl_write_setting(ctrl_settings::timeout_conference, str("3600"));
        saved_up = log_up.load();
        saved_level = get_log_level();
        log_up = true;
        set_log_level(9);
        set_log_group(0, true);
        set_log_group(2, true);
        test_support::log_distinct_marker("dialog messages"); // nothing folds into an earlier test's line
        clear_log();
        drain_log_queue();
    }
    void TearDown() override
    {
        reset_table();
        clear_log();
        drain_log_queue();
        log_up = saved_up;
        set_log_level(saved_level);
    }

    // One message through the SIP-server end's dispatcher (which tells only
    // of a StartDialog, for its pacing).
    static void deliver(std::string const& name, bus_fields const& fields)
    {
        EXPECT_EQ(handle_ssoap(soap_put_in_envelope(bus_peer::element(name, fields))), name == "StartDialog");
    }

    static bool logged(std::string const& text) { return test_support::logged_exactly(text); }

    // A phone's request, parsed with its source.
    sip_message request(std::string const& method, int cseq, std::string const& to_tag = "",
        std::string const& body = "")
    {
        std::string t = method + " sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-"
            + method + std::to_string(cseq) + "\r\nFrom: \"Bob\" <sip:200@pbx>;tag=peer1\r\nTo: <sip:100@pbx>"
            + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\nCall-ID: dm-in@test\r\nCSeq: " + std::to_string(cseq)
            + " " + method + "\r\nContact: <sip:200@127.0.0.1:5070>\r\n";
        if (!body.empty())
            t += "Content-Type: application/sdp\r\n";
        t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        sip_message m {make(t)};
        m.source = ip_port(str("\x7f\x00\x00\x01", 4), 5070);
        m.transport = transport_type(1);
        return m;
    }

    // A new incoming call held at the policy gate.
    int incoming()
    {
        sip_message invite = request("INVITE", 1, "", pcmu_sdp);
        return call_port_incoming_invite(invite);
    }

    // A StartDialog of the normal form with the row's fields added or
    // replacing the usual ones; the slot from UpdateCID, -1 for none.
    int start(std::string const& call_id, bus_fields const& own = {})
    {
        bus_fields f = {{"CallID", call_id}, {"AlertInfo", ""}, {"URI", "<sip:200@192.0.2.5:5062>"},
            {"From", "\"Alice\" <sip:100@pbx.example>"}, {"To", "<sip:200@pbx.example>"}, {"OutboundProxy", ""},
            {"AnalyseDTMF", "false"}, {"CodecLock", "false"}};
        f = test_support::with_fields(f, own);
        size_t const before = peer.named("UpdateCID").size();
        deliver("StartDialog", f);
        peer.pump();
        auto update = peer.named("UpdateCID");
        if (update.size() != before + 1)
            return -1;
        return std::stoi(update.back().field("New"));
    }

    std::vector<std::string> methods() const
    {
        std::vector<std::string> v;
        for (auto const& m : sent())
            v.push_back(m.is_request ? s(m.method) : std::to_string(m.status_code));
        return v;
    }

    bus_peer peer;
    bool saved_up = false;
    int saved_level = 0;
};

std::vector<int> list_of(std::list<int> const& l) { return std::vector<int>(l.begin(), l.end()); }

} // namespace

// SetDialogPolicy: Trunk true in any letter case keeps the leg's trunk,
// anything else or nothing detaches it; the stored values are replaced, also
// by nothing; the held requests are replayed once, in order.
TEST_F(dialog_messages, policy_keeps_or_drops_the_trunk_and_replaces_the_credentials)
{
    struct row {
        bus_fields fields;
        bool keeps_trunk;
        std::string user;
    } const rows[] = {
        {{{"Trunk", "TRUE"}, {"Username", "alice"}, {"Password", "pw"}, {"Realm", "pbx"}}, true, "alice"},
        {{{"Trunk", "false"}, {"Username", "alice"}, {"Password", "pw"}}, false, "alice"},
        {{{"Found", "false"}}, false, ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.user + (r.keeps_trunk ? " keeps" : " drops"));
        reset_table();
        drain_bus();
        int const n = incoming();
        ASSERT_GE(n, 0);
        call_port& c = call_ports[n];
        c.trunk_name = str("lo");
        c.policy_user = str("before");
        sip_message info = request("INFO", 2, s(c.from.tag()));
        c.handle_dialog_request(info);
        ASSERT_EQ(c.policy_queue.size(), 2u);
        bus_fields f = {{"CallID", std::to_string(n)}};
        f.insert(f.end(), r.fields.begin(), r.fields.end());
        deliver("SetDialogPolicy", f);
        EXPECT_TRUE(c.policy_received);
        EXPECT_EQ(s(c.trunk_name), r.keeps_trunk ? "lo" : "");
        EXPECT_EQ(s(c.policy_user), r.user);
        EXPECT_TRUE(c.policy_queue.empty());
        if (r.user.empty()) {
            // No account: both go on to the state gate, the INVITE first.
            ASSERT_EQ(c.state_queue.size(), 2u);
            EXPECT_EQ(s(c.state_queue.front().method), "INVITE");
            EXPECT_EQ(s(c.state_queue.back().method), "INFO");
        }
    }
}

// SetDialogState: every media setting of the message lands on the leg; the
// ring-180 flag and the picture stay as they were when the message has none.
TEST_F(dialog_messages, state_sets_the_media_of_the_leg)
{
    int const n = incoming();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    c.set_dialog_policy(str(), str(), str(), str(), false, false, false, false);
    c.set_ring_180(true);
    c.set_picture(str("http://pbx/old.png"));
    deliver("SetDialogState",
        {{"CallID", std::to_string(n)}, {"PlayFile", "ring.wav hold.wav"}, {"PlayLoop", "TRUE"},
            {"PlayAlert", "true"}, {"ConfDest", "7"}, {"AnalyseDTMF", "true"}, {"Cache", "true"},
            {"StateCode", "183"}, {"StateReason", "Session Progress"}, {"Moderator", "true"}});
    EXPECT_TRUE(c.state_received);
    EXPECT_EQ(s(c.play_file), "ring.wav hold.wav");
    // The first file is open, the second waits.
    EXPECT_EQ(s(c.player.name()), "ring.wav");
    EXPECT_EQ(c.play_list.size(), 1u);
    EXPECT_TRUE(c.play_cache);
    EXPECT_TRUE(c.play_loop);
    EXPECT_TRUE(c.play_alert);
    EXPECT_EQ(c.conf_id, 7);
    EXPECT_EQ(c.rtp_timeout_s, 3600);
    EXPECT_TRUE(c.analyse_dtmf);
    EXPECT_TRUE(c.conf_moderator);
    EXPECT_TRUE(c.ring_180);
    EXPECT_EQ(s(c.picture), "http://pbx/old.png");
    EXPECT_EQ(c.get_state_code(), 183);
    EXPECT_TRUE(c.sending);

    // The same code again: the media settings change, nothing is sent.
    sent().clear();
    deliver("SetDialogState", {{"CallID", std::to_string(n)}, {"StateCode", "183"}, {"Ring180", "false"},
                                  {"Picture", "http://pbx/new.png"}});
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(c.play_file.empty());
    EXPECT_TRUE(c.play_list.empty());
    EXPECT_EQ(c.conf_id, 0);
    EXPECT_FALSE(c.play_loop);
    EXPECT_FALSE(c.analyse_dtmf);
    EXPECT_FALSE(c.conf_moderator);
    EXPECT_FALSE(c.ring_180);
    EXPECT_EQ(s(c.picture), "http://pbx/new.png");
}

// The rules of the codes: a provisional code after an answer is ignored and
// replays nothing; the held requests are handled before the code's own
// effect; a redirect code reaches the caller with its reason.
TEST_F(dialog_messages, state_codes_and_the_state_wait_queue)
{
    int const n = incoming();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    c.set_dialog_policy(str(), str(), str(), str(), false, false, false, false);
    sip_message info = request("INFO", 2, s(c.from.tag()));
    c.handle_dialog_request(info);
    ASSERT_EQ(c.state_queue.size(), 2u);
    sent().clear();
    deliver("SetDialogState", {{"CallID", std::to_string(n)}, {"StateCode", "200"}, {"StateReason", "Ok"}});
    // In arrival order: the INVITE, answered as the code is known already,
    // then the INFO; the code's own answer is not sent twice.
    ASSERT_EQ(methods(), (std::vector<std::string> {"200", "200"}));
    EXPECT_EQ(s(sent()[0].cseq_method), "INVITE");
    EXPECT_EQ(s(sent()[1].cseq_method), "INFO");

    sent().clear();
    c.state_queue.push_back(request("OPTIONS", 3, s(c.from.tag())));
    deliver("SetDialogState", {{"CallID", std::to_string(n)}, {"StateCode", "180"}});
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(c.state_queue.size(), 1u);
    EXPECT_EQ(c.get_state_code(), 200);

    // A redirect of an unanswered call.
    reset_table();
    int const m = incoming();
    ASSERT_GE(m, 0);
    call_ports[m].set_dialog_policy(str(), str(), str(), str(), false, false, false, false);
    sent().clear();
    deliver("SetDialogState",
        {{"CallID", std::to_string(m)}, {"StateCode", "302"}, {"StateReason", "Moved Temporarily"}});
    ASSERT_EQ(methods(), std::vector<std::string> {"302"});
    EXPECT_EQ(s(sent()[0].reason_phrase), "Moved Temporarily");
    EXPECT_FALSE(call_ports[m].sending);
}

// A SetDialogState for no leg changes nothing; it is logged below 300 only.
TEST_F(dialog_messages, state_for_a_missing_leg_is_logged_below_300)
{
    struct row {
        char const* call_id;
        char const* code;
        bool logged;
    } const rows[] = {{"600", "200", true}, {"601", "480", false}, {"nobody@test", "180", true}, {"17", "0", true}};
    for (row const& r : rows) {
        deliver("SetDialogState", {{"CallID", r.call_id}, {"StateCode", r.code}});
        drain_log_queue();
        EXPECT_EQ(logged(std::string("Not setting dialog state of non-existing call port (call-id=") + r.call_id + ")"),
            r.logged)
            << r.call_id << " " << r.code;
    }
    EXPECT_TRUE(sent().empty());
    peer.pump();
    EXPECT_TRUE(peer.records().empty());
}

// StartDialog: the leg's settings from the message, table by table.
TEST_F(dialog_messages, start_dialog_codecs_identity_and_other_side)
{
    struct codec_row {
        char const* list;
        std::vector<int> codecs; // empty: the system's preference
        bool lock;
    } const codec_rows[] = {
        {"", {}, false},
        {"pcmu speex pcma", {2, 3, codec_dtmf}, true},
        {"  8   0 ", {3, 2, codec_dtmf}, false},
        {"telephone-event pcma", {codec_dtmf, 3, codec_dtmf}, false},
    };
    int call = 0;
    for (codec_row const& r : codec_rows) {
        int const n = start("codecs-" + std::to_string(call++) + "@test",
            {{"Codec", r.list}, {"CodecLock", r.lock ? "true" : "false"}});
        ASSERT_GE(n, 0) << r.list;
        std::vector<int> const want = r.codecs.empty() ? list_of(local_codec_maping.preference) : r.codecs;
        EXPECT_EQ(list_of(call_ports[n].codecs), want) << r.list;
        EXPECT_EQ(call_ports[n].codec_lock, r.lock) << r.list;
    }

    struct flag_row {
        char const* clip;
        bool anonymous;
    } const flag_rows[] = {{"TRUE", true}, {"true", true}, {"yes", false}, {"", false}};
    for (flag_row const& r : flag_rows) {
        int const n = start("clip-" + std::to_string(call++) + "@test", {{"CLIP", r.clip}, {"Secure", r.clip}});
        ASSERT_GE(n, 0);
        EXPECT_EQ(call_ports[n].anonymous, r.anonymous) << r.clip;
        EXPECT_EQ(call_ports[n].secure, r.anonymous) << r.clip;
        EXPECT_EQ(s(call_ports[n].media_profile), r.anonymous ? "RTP/SAVP" : "RTP/AVP") << r.clip;
    }

    // The other side: a slot number gives the codec hint, and between two
    // trunk legs the related Call-ID.
    int const other = start("other@test", {{"Trunk", "lo"}});
    ASSERT_GE(other, 0);
    struct side_row {
        std::string other_side;
        char const* trunk;
        int hint;
        std::string related;
    } const side_rows[] = {
        {std::to_string(other), "lo", other, "other@test"},
        {std::to_string(other), "", other, ""},
        {"600", "lo", -1, ""},
        {"abc", "lo", -1, ""},
    };
    for (side_row const& r : side_rows) {
        int const n = start("side-" + std::to_string(call++) + "@test", {{"OtherSide", r.other_side}, {"Trunk", r.trunk}});
        ASSERT_GE(n, 0);
        EXPECT_EQ(call_ports[n].codec_hint, r.hint) << r.other_side << " " << r.trunk;
        EXPECT_EQ(s(call_ports[n].related), r.related) << r.other_side << " " << r.trunk;
        EXPECT_EQ(s(call_ports[n].last_invite_sent.get_other_header(str("Related-Call-ID"), str())), r.related);
    }
}

// StartDialog without an address: the slot is taken and reported, nothing is
// sent; a final state then ends it with DialogHangup "bye". Two messages
// with one Call-ID take two slots. With every slot busy the message is
// logged and the leg reported failed.
TEST_F(dialog_messages, start_dialog_slots)
{
    int const bare = start("bare@test", {{"URI", ""}});
    ASSERT_GE(bare, 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(call_ports[bare].state_received);
    deliver("SetDialogState", {{"CallID", std::to_string(bare)}, {"StateCode", "603"}});
    EXPECT_TRUE(call_ports[bare].empty());
    peer.pump();
    ASSERT_EQ(peer.named("DialogHangup").size(), 1u);
    EXPECT_EQ(peer.named("DialogHangup")[0].field("Reason"), "bye");
    EXPECT_EQ(peer.named("DialogEND").size(), 1u);

    int const a = start("twice@test");
    int const b = start("twice@test");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(call_port_map.count(str("twice@test")), 2u);
    EXPECT_NE(s(call_ports[a].from.tag()), s(call_ports[b].from.tag()));

    int taken = 0;
    while (allocate_call_port(str("filler"), str("f")) >= 0)
        taken++;
    EXPECT_EQ(taken, call_port_count - 2);
    size_t const reports = peer.named("UpdateCID").size();
    size_t const responses = peer.named("DialogResponse").size();
    deliver("StartDialog", {{"CallID", "one-too-many@test"}, {"URI", "<sip:200@192.0.2.5>"}});
    drain_log_queue();
    peer.pump();
    EXPECT_TRUE(logged("Cannot allocate Call-ID one-too-many@test"));
    // Call control hears of the leg under its own Call-ID, failed with 503:
    // its caller gets a final answer.
    auto const update = peer.named("UpdateCID");
    ASSERT_EQ(update.size(), reports + 1);
    EXPECT_EQ(update.back().field("Old"), "one-too-many@test");
    EXPECT_EQ(update.back().field("New"), "one-too-many@test");
    auto const failed = peer.named("DialogResponse");
    ASSERT_EQ(failed.size(), responses + 1);
    EXPECT_EQ(failed.back().field("Call-ID"), "one-too-many@test");
    EXPECT_EQ(failed.back().field("Code"), "503");
    EXPECT_EQ(failed.back().field("Method"), "INVITE");
}

// The paging form: media to the group and port with the codec of the payload
// type, no SRTP, through the multicast sockets, the media time-out of a
// conference; no SIP dialog. Any other form takes a slot and does nothing.
TEST_F(dialog_messages, start_dialog_paging_form)
{
    ctrl_write_setting(ctrl_settings::timeout_conference, str("5")); // raised to 10
    struct row {
        char const* destination;
        std::string address; // empty: no media
        int port;
        int codec;
    } const rows[] = {
        {"ip:239.0.0.1:5000:0", "239.0.0.1:5000", 5000, 2},
        {"ip:239.0.0.2:5002:8", "239.0.0.2:5002", 5002, 3},
        {"ip:239.0.0.3:5004:120", "239.0.0.3:5004", 5004, -1},
        {"tel:239.0.0.4:5006:0", "", 0, -1},
    };
    for (row const& r : rows) {
        size_t const before = peer.named("UpdateCID").size();
        deliver("StartDialog",
            {{"CallID", std::string("page-") + r.destination}, {"MediaDestination", r.destination},
                {"To", "<sip:all@pbx.example>"}, {"Codec", "pcmu"}});
        peer.pump();
        auto update = peer.named("UpdateCID");
        ASSERT_EQ(update.size(), before + 1);
        call_port const& c = call_ports[std::stoi(update.back().field("New"))];
        EXPECT_FALSE(c.is_sip()) << r.destination;
        EXPECT_TRUE(c.last_invite_sent.empty()) << r.destination;
        if (r.address.empty()) {
            EXPECT_FALSE(c.multicast) << r.destination;
            EXPECT_FALSE(c.sending) << r.destination;
            continue;
        }
        EXPECT_EQ(s(utils::readable_ip(c.sdp_dest)), r.address) << r.destination;
        EXPECT_EQ(s(utils::readable_ip(c.rtp_dest)), r.address) << r.destination;
        EXPECT_EQ(c.send_codec, r.codec) << r.destination;
        EXPECT_TRUE(c.multicast);
        EXPECT_FALSE(c.use_ipv4);
        EXPECT_FALSE(c.rtp_socket.open());
        EXPECT_TRUE(c.local_key.empty());
        EXPECT_TRUE(c.remote_key.empty());
        EXPECT_TRUE(c.sending);
        EXPECT_EQ(c.rtp_timeout_s, 10);
        EXPECT_EQ(s(c.sdes_cname.substr(0, c.sdes_cname.length() - 1)), "<sip:all@pbx.example>");
    }
    EXPECT_TRUE(sent().empty());

    // A group this host cannot send to (here: no multicast socket is left
    // open) is said once; the leg goes on.
    multicast_ports4.clear();
    multicast_ports6.clear();
    call_port& c = call_ports[std::stoi(peer.named("UpdateCID").front().field("New"))];
    unsigned char packet[12 + 160] {};
    c.send_multicast(packet, sizeof packet);
    c.send_multicast(packet, sizeof packet);
    drain_log_queue();
    int said = 0;
    log_mutex.lock();
    for (auto const& e : log_entries)
        if (s(e.text).find("Cannot send to multicast group 239.0.0.1:5000") == 0)
            said++;
    log_mutex.unlock();
    EXPECT_EQ(said, 1);
    EXPECT_FALSE(c.empty());
    EXPECT_TRUE(c.sending);
}
