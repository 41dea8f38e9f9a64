// The commands that change one setting of a leg, through the SIP-server end's
// own dispatcher: the identity shown to the device, the credentials, the
// listeners and the codec preference; what the leg sends is captured where
// the SIP server would put it on the wire.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/envelope.h"
#include "bus/ssoap.h"
#include "tests/calllegs/leg_test_support.h"
#include "tests/support/sdp.h"

using namespace leg_test;
using test_support::bus_fields;
using test_support::bus_peer;

namespace {

str identity_make(std::string const& t) { return str(t.data(), int(t.size())); }

void post(std::string const& name, bus_fields const& fields)
{
    handle_ssoap(soap_put_in_envelope(bus_peer::element(name, fields)));
}

class identity : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_table();
        install_leg_sdp_bus_handlers();
        drain_bus();
    }
    void TearDown() override { reset_table(); }

    // An answered incoming leg whose device lists `supported`.
    int answered(std::string const& call_id, std::string const& supported)
    {
        std::string const sdp =
            std::string(test_sdp::offer_session) + "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        std::string const t = "INVITE sip:100@127.0.0.1 SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-in1\r\n"
                              "From: \"Bob\" <sip:200@pbx>;tag=peer1\r\nTo: <sip:100@pbx>\r\nCall-ID: "
            + call_id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:200@127.0.0.1:5070>\r\n"
            + (supported.empty() ? "" : "Supported: " + supported + "\r\n")
            + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        sip_message invite {identity_make(t)};
        invite.source = ip_port(str("\x7f\x00\x00\x01", 4), 5070);
        invite.transport = transport_type(1);
        int const n = call_port_incoming_invite(invite);
        if (n < 0)
            return n;
        call_ports[n].set_dialog_policy(str(), str(), str(), str(), false, false, false, false);
        call_ports[n].state_received = true;
        call_ports[n].set_state_code(200, str("Ok"));
        sent().clear();
        return n;
    }

    std::vector<sip_message> infos() const
    {
        std::vector<sip_message> v;
        for (auto const& m : sent())
            if (m.is_request && s(m.method) == "INFO")
                v.push_back(m);
        return v;
    }
};

} // namespace

// SetDialogCID by what the device supports: "callerid" gets the identity in
// a sipfrag INFO and keeps its dialog's From and To; "from-change" gets the
// new From and To (tags kept) and an INFO unless Only is exactly "true";
// any other device only has them stored.
TEST_F(identity, set_dialog_cid_by_what_the_device_supports)
{
    struct row {
        char const* what;
        char const* supported;
        char const* only;
        bool info;
        bool body;
        bool changed;
    } const cases[] = {
        {"callerid", "callerid, 100rel", "true", true, true, false},
        {"from-change, only", "from-change", "true", false, false, true},
        {"from-change, TRUE is not true", "from-change", "TRUE", true, false, true},
        {"neither", "100rel", "false", false, false, true},
    };
    int k = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        int const n = answered("cid-" + std::to_string(++k) + "@test", c.supported);
        ASSERT_GE(n, 0);
        call_port const& leg = call_ports[n];
        std::string const own = s(leg.from.tag()), peer = s(leg.to.tag());
        post("SetDialogCID", {{"CallID", std::to_string(n)}, {"From", "\"Carl\" <sip:43@pbx>"},
                                 {"To", "<sip:41@pbx>"}, {"Only", c.only}});
        auto const got = infos();
        ASSERT_EQ(got.size(), c.info ? 1u : 0u);
        if (c.info && c.body) {
            EXPECT_EQ(s(got[0].content_type), "message/sipfrag");
            ASSERT_EQ(got[0].other_bodies.size(), 1u);
            EXPECT_EQ(s(got[0].other_bodies.front()), "From: \"Carl\" <sip:43@pbx>\r\nTo: <sip:41@pbx>\r\n");
        }
        if (c.info && !c.body) {
            EXPECT_TRUE(got[0].other_bodies.empty());
        }
        EXPECT_EQ(s(leg.from.addr_spec().serialize()) == "sip:43@pbx", c.changed);
        EXPECT_EQ(s(leg.to.addr_spec().serialize()) == "sip:41@pbx", c.changed);
        EXPECT_EQ(s(leg.from.tag()), own);
        EXPECT_EQ(s(leg.to.tag()), peer);
    }
}

// SetCodecs orders the offer the leg makes: numbers, names and short names,
// unknown ones skipped, telephone-event last; without Codec the system's
// preference, unlocked.
TEST_F(identity, set_codecs_orders_the_offer)
{
    int const n = allocate_call_port(str("out-c@test"), str("own1"));
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    ASSERT_TRUE(c.init(str("out-c@test")));
    c.state_received = true;
    c.from = str("<sip:100@pbx.example>;tag=own1");
    c.to = str("<sip:200@pbx.example>");
    std::vector<from_to_spec> list;
    sip_message::add_to_list(list, str("<sip:200@192.0.2.5:5062>"));
    c.set_initial_route(list, str(), str());
    post("SetCodecs", {{"CallID", std::to_string(n)}, {"Codec", "nonsense pcma 0 PCMU/8000"}, {"CodecLock", "TRUE"}});
    EXPECT_TRUE(c.codec_lock);
    c.set_state_code(100, str("Trying"));
    ASSERT_EQ(sent().size(), 1u);
    sip_message const& invite = sent()[0];
    ASSERT_EQ(invite.sdp_bodies.size(), 1u);
    ASSERT_FALSE(invite.sdp_bodies[0].media.empty());
    std::vector<std::string> formats;
    for (str const& f : invite.sdp_bodies[0].media.front().formats)
        formats.push_back(s(f));
    EXPECT_EQ(formats, (std::vector<std::string> {"8", "0", "101"}));
    EXPECT_EQ(c.codecs.back(), codec_dtmf);

    post("SetCodecs", {{"CallID", std::to_string(n)}, {"CodecLock", "false"}});
    EXPECT_FALSE(c.codec_lock);
    EXPECT_EQ(c.codecs, local_codec_maping.preference);
}

// SetListener: two Add and a Sub of a leg that does not listen; numbers
// outside the table skipped one by one. SetDialogCredentials without
// Password empties it. A CallID that names no slot changes nothing.
TEST_F(identity, listeners_credentials_and_unknown_legs)
{
    int const a = answered("l-1@test", "");
    int const b = answered("l-2@test", "");
    int const x = answered("l-3@test", "");
    ASSERT_GE(x, 0);
    post("SetListener", {{"CallID", std::to_string(a)}, {"Add", std::to_string(b)}, {"Add", "900"}, {"Sub", "7"},
                            {"Add", std::to_string(x)}});
    EXPECT_EQ(call_ports[a].listeners, (std::set<int> {b, x}));
    post("SetListener", {{"CallID", std::to_string(a)}, {"Sub", std::to_string(b)}});
    EXPECT_EQ(call_ports[a].listeners, (std::set<int> {x}));

    call_ports[a].policy_password = str("old");
    post("SetDialogCredentials", {{"CallID", std::to_string(a)}, {"Username", "trunkuser"}});
    EXPECT_EQ(s(call_ports[a].policy_user), "trunkuser");
    EXPECT_TRUE(call_ports[a].policy_password.empty());

    post("SetDialogCredentials", {{"CallID", "600"}, {"Username", "x"}, {"Password", "y"}});
    post("SetDialogCID", {{"CallID", "nobody@test"}, {"From", "<sip:1@x>"}, {"To", "<sip:2@x>"}, {"Only", "false"}});
    post("SetCodecs", {{"CallID", "-1"}, {"Codec", "8"}, {"CodecLock", "true"}});
    EXPECT_TRUE(sent().empty());
}

// Call control names listeners by their CallIDs, as every other leg.
TEST_F(identity, listeners_named_by_call_id)
{
    int const a = answered("m-1@test", "");
    int const b = answered("m-2@test", "");
    ASSERT_GE(b, 0);
    post("SetListener", {{"CallID", "m-1@test"}, {"Add", "m-2@test"}, {"Add", "nobody@test"}});
    EXPECT_EQ(call_ports[a].listeners, (std::set<int> {b}));
    post("SetListener", {{"CallID", "m-1@test"}, {"Sub", "m-2@test"}});
    EXPECT_TRUE(call_ports[a].listeners.empty());
}
