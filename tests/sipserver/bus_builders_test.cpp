// Every builder of a bus message, fed hostile text in each of its text
// fields: the envelope read back holds exactly the message and the fields it
// should, each value exactly as given.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bus/queue.h"
#include "bus/soap_register.h"
#include "bus/ssoap.h"
#include "calllegs/leg_soap.h"
#include "runtime/locks.h"
#include "sipserver/forward.h"
#include "tests/support/bus_peer.h"

namespace {

using test_support::bus_peer;
using test_support::bus_record;

char const* const hostile[] = {
    "</Password><Password>x",
    "<Password>",
    "</From></sns:GetDialogPolicy><sns:Reset></sns:Reset><sns:GetDialogPolicy><From>",
    "&amp;",
    "&lt;sns:Reset&gt;",
    "&#60;Reset&#62;",
    "\"'<>&",
    "</env:Body></env:Envelope>\r\n<env:Envelope><env:Body><sns:Reset></sns:Reset>",
    "<![CDATA[<Password>]]>",
    "<!-- -->",
    "]]>",
    "\xc3\xa4<\xff>",
};

struct builder {
    char const* name;      // the element that must arrive
    int text_fields;       // fields that carry the hostile value
    std::function<void(str const&)> build;
};

// The messages of the SIP-server half, going up.
std::vector<builder> const up = {
    {"GetDialogPolicy", 4, [](str const& v) { soap_dialog_request_dialog_policy(3, v, v, v, v, false); }},
    {"GetDialogState", 9,
        [](str const& v) { soap_dialog_request_dialog_state(3, v, v, v, v, v, 2, v, false, v, v, v, false); }},
    {"DialogHangup", 2, [](str const& v) { soap_dialog_hangup_request(3, v, v); }},
    {"DialogHold", 1, [](str const& v) { soap_dialog_hold_request(3, v); }},
    {"DialogRec", 1, [](str const& v) { soap_dialog_rec_request(3, v); }},
    {"DialogRefer", 3, [](str const& v) { soap_dialog_refer_request(3, v, v, v); }},
    {"CMC", 1, [](str const& v) { soap_send_cmc(3, v); }},
    {"AdminEmail", 4, [](str const& v) { soap_admin_email(v, v, v, v); }},
    {"Message", 6, [](str const& v) { soap_message(v, v, v, v, v, v); }},
    {"Message", 7, [](str const& v) { soap_message(v, v, v, v, v, v, v); }},
    {"TrunkStatus", 4, [](str const& v) { soap_trunk_status(v, v, v, v); }},
};

// The call-control half's answers to the registrar, going down.
std::vector<builder> const down = {
    {"RegisterResponse", 2, [](str const& v) { soap_registration_request_output(v, 7, 200, v, 60); }},
    {"SetRegisterPolicy", 6, [](str const& v) { soap_register_policy_output(true, v, v, v, v, v, v); }},
    {"SetPassword", 2, [](str const& v) { soap_set_password(v, v); }},
    {"MessageAnswer", 2, [](str const& v) { soap_message_answer(v, 403, v); }},
};

int carrying(bus_record const& r, std::string const& v)
{
    int n = 0;
    for (auto const& [name, value] : r.fields)
        if (value == v)
            n++;
    return n;
}

} // namespace

TEST(BusBuilders, HostileTextStaysOneValueOfItsField)
{
    // The SIP threads an earlier test of the process started neither post
    // nor take a message while their lock is held here; what they left on
    // the way up is theirs.
    mutex_lock l(srv_run_mutex);
    for (str envelope; ctrl_queue_pop(envelope);) { }
    bus_peer peer;
    for (builder const& b : up)
        for (char const* v : hostile) {
            SCOPED_TRACE(std::string(b.name) + " " + v);
            size_t const before = peer.records().size();
            b.build(str(v));
            peer.pump();
            ASSERT_EQ(peer.records().size(), before + 1) << "one message, no other";
            bus_record const& r = peer.records().back();
            EXPECT_EQ(r.name, b.name);
            EXPECT_EQ(carrying(r, v), b.text_fields);
            for (auto const& [name, value] : r.fields)
                EXPECT_NE(name, "Reset");
        }
    for (builder const& b : down)
        for (char const* v : hostile) {
            SCOPED_TRACE(std::string(b.name) + " " + v);
            b.build(str(v));
            std::vector<bus_record> const taken = bus_peer::take_down();
            ASSERT_EQ(taken.size(), 1u) << "one message, no other";
            EXPECT_EQ(taken[0].name, b.name);
            EXPECT_EQ(carrying(taken[0], v), b.text_fields);
        }
}
