// CSTA over TCP against the running daemon, spoken as a CTI application
// speaks it: framed requests on the web port from a non-loopback source,
// byte-exact framed answers, a monitor and its events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cti/csta.h"
#include "tests/cti/csta_client.h"
#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/digest.h"
#include "tests/support/sip_peer.h"
#include "tests/support/soft_phone.h"
#include "tests/support/web_client.h"

namespace {

using test_support::daemon_process;
using test_support::csta_client;

std::string csta_between(std::string const& s, std::string const& a, std::string const& b)
{
    size_t const i = s.find(a);
    if (i == std::string::npos)
        return "";
    size_t const j = s.find(b, i + a.size());
    return j == std::string::npos ? "" : s.substr(i + a.size(), j - i - a.size());
}

std::string start_request(std::string const& user, std::string const& password, std::string const& duration)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><StartApplicationSession "
           "xmlns=\"http://www.ecma-international.org/standards/ecma-354/appl_session\"><applicationInfo>"
           "<applicationID>test</applicationID><applicationSpecificInfo><SessionLoginInfo><userName>" +
        user + "</userName><password>" + password +
        "</password><domain>localhost</domain></SessionLoginInfo></applicationSpecificInfo></applicationInfo>"
        "<requestedProtocolVersions><protocolVersion>http://www.ecma-international.org/standards/ecma-323/csta/ed4"
        "</protocolVersion></requestedProtocolVersions>" +
        (duration.empty() ? "" : "<requestedSessionDuration>" + duration + "</requestedSessionDuration>") +
        "</StartApplicationSession>";
}

std::string monitor_request(std::string const& device)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><csta:MonitorStart xmlns:csta=\"x\"><monitorObject><deviceObject>" +
        device + "</deviceObject></monitorObject></csta:MonitorStart>";
}

std::string const csta_test_ed4 = "http://www.ecma-international.org/standards/ecma-323/csta/ed4";
// An event document as it must come: declaration, root, monitor, content.
std::string event_doc(std::string const& name, std::string const& xref, std::string const& content)
{
    return "9999<?xml version=\"1.0\" encoding=\"UTF-8\" ?><" + name + " xmlns=\"" + csta_test_ed4 + "\"><monitorCrossRefID>" +
        xref + "</monitorCrossRefID>" + content + "</" + name + ">";
}
std::string device_ref(std::string const& wrapper, std::string const& device)
{
    return "<" + wrapper + "><deviceIdentifier>" + device + "</deviceIdentifier></" + wrapper + ">";
}
std::string csta_connection(std::string const& wrapper, std::string const& call_id, std::string const& device)
{
    return "<" + wrapper + "><callID>" + call_id + "</callID><deviceID>" + device + "</deviceID></" + wrapper + ">";
}

// The answer to a request and the events that come with it, in whatever
// order the connection delivers them (each frame without its length).
struct answer_and_events {
    std::string answer;
    std::vector<std::string> events;
};
answer_and_events ask_with_events(test_support::csta_client& c, std::string const& invoke, std::string const& xml,
    size_t events)
{
    answer_and_events out;
    if (!c.send(invoke, xml))
        return out;
    while (out.answer.empty() || out.events.size() < events) {
        auto const f = c.receive();
        if (!f)
            break;
        if (f->substr(4, 4) == "9999")
            out.events.push_back(f->substr(4));
        else
            out.answer = f->substr(4);
    }
    return out;
}

// A REGISTER of the user's contact at the peer, answered with the
// password when challenged: the final status.
int register_contact(test_support::sip_peer& peer, std::string const& user, std::string const& password,
    int expires, int& cseq)
{
    std::string nonce;
    for (int attempt = 0; attempt < 2; attempt++) {
        std::string m = "REGISTER sip:localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                        "Max-Forwards: 70\r\nFrom: <sip:" + user + "@localhost>;tag={tag}\r\nTo: <sip:" + user +
            "@localhost>\r\nCall-ID: {call-id}\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\nContact: <sip:" +
            user + "@{host}>\r\nExpires: " + std::to_string(expires) + "\r\n";
        if (!nonce.empty())
            m += "Authorization: " +
                test_support::digest_credentials(user, password, "localhost", nonce, "sip:localhost", "REGISTER") +
                "\r\n";
        if (!peer.send(m + "Content-Length: 0\r\n\r\n"))
            return 0;
        std::string const want = std::to_string(cseq++) + " REGISTER";
        auto r = peer.expect([&](test_support::sip_text const& t) {
            return t.is_response() && t.status() >= 200 && t.header("CSeq") == want;
        });
        if (!r)
            return 0;
        if (r->status() != 401)
            return r->status();
        nonce = test_support::digest_param(r->header("WWW-Authenticate"), "nonce");
    }
    return 0;
}

std::string const error_doc_start = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CSTAErrorCode xmlns=\"" + csta_test_ed4 +
    "\"><operation>";

class CstaDaemon : public ::testing::Test {
protected:
    static daemon_process* d;
    static void SetUpTestSuite()
    {
        d = new daemon_process;
        daemon_process::options o;
        o.settings["blacklist_attempts"] = "1000";
        o.settings["nat_tcp"] = "180";
        o.rows = test_support::two_extensions({{"password", "pw41-secret"}, {"web_pass", "pw-41-user"}},
            {{"password", "pw42-secret"}, {"web_pass", "pw-42-user"}, {"dnd", "false"}});
        o.rows.push_back({"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "extensions"}, {"id", "3"}}});
        o.rows.push_back({"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "43"}, {"display", "43"}}});
        o.rows.push_back({"extensions", 3, {{"web_pass", ""}}});
        ASSERT_TRUE(d->start(o)) << d->error;
    }
    static void TearDownTestSuite()
    {
        delete d;
        d = nullptr;
    }
    // A connection with a session of 42, from a non-loopback source.
    std::string open(csta_client& c, std::string const& user = "42", std::string const& pw = "pw-42-user")
    {
        EXPECT_TRUE(c.connected);
        std::string const answer = c.ask("0001", start_request(user, pw, ""));
        return csta_between(answer, "<sessionID>", "</sessionID>");
    }
};
daemon_process* CstaDaemon::d = nullptr;

TEST_F(CstaDaemon, AnswersAreFramedWithTheInvokeIdAndLength)
{
    csta_client c(d->http_port, "127.0.0.2");
    ASSERT_TRUE(c.connected);
    std::string const answer = c.ask("0042", start_request("42", "pw-42-user", "3600"));
    ASSERT_GE(answer.size(), 8u) << answer;
    EXPECT_EQ(answer.substr(0, 2), std::string(2, '\0'));
    EXPECT_EQ(size_t((unsigned char)answer[2]) << 8 | (unsigned char)answer[3], answer.size());
    EXPECT_EQ(answer.substr(4, 4), "0042");
    std::string const id = csta_between(answer, "<sessionID>", "</sessionID>");
    EXPECT_EQ(id.size(), 20u) << answer;
    // The duration is cut to the ceiling.
    EXPECT_EQ(answer.substr(8),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><StartApplicationSessionPosResponse "
        "xmlns=\"http://www.ecma-international.org/standards/ecma-354/appl_session\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><sessionID>" +
            id + "</sessionID><actualProtocolVersion>" + csta_test_ed4 +
            "</actualProtocolVersion><actualSessionDuration>180</actualSessionDuration>"
            "</StartApplicationSessionPosResponse>");
    // The CSTA session id opens no web session.
    auto const page = test_support::http_ask(d->http_port,
        "GET /reg_status.htm HTTP/1.1\r\nHost: localhost\r\nCookie: session=" + id + "\r\n\r\n");
    EXPECT_EQ(page.body.find("42@localhost"), std::string::npos) << page.body;
}

TEST_F(CstaDaemon, LoginsThatFailAndServicesWithoutSession)
{
    struct {
        char const* user;
        char const* password;
    } const bad[] = {{"42", "wrong"}, {"42", ""}, {"", ""}, {"43", ""}, {"99", "pw-42-user"}, {"41", "pw-42-user"}};
    csta_client c(d->http_port, "127.0.0.2");
    for (auto const& b : bad) {
        std::string const answer = c.ask("0007", start_request(b.user, b.password, ""));
        EXPECT_EQ(answer.substr(4),
            "0007" + error_doc_start + "serverResourcesBusy</operation></CSTAErrorCode>")
            << b.user << "/" << b.password;
    }
    // Nothing but the start of a session is served without one.
    for (std::string const& request : std::vector<std::string> {"<GetCSTAFeatures/>", "<SnapshotDevice/>", "<GetSwitchingFunctionDevices/>",
            monitor_request("42@localhost"), std::string("<GetLogicalDeviceInformation><device>42@localhost</device>"
                                                          "</GetLogicalDeviceInformation>")}) {
        std::string const answer = c.ask("0008", request);
        EXPECT_NE(answer.find("<operation>invalidSessionID</operation>"), std::string::npos) << request << answer;
    }
    // A session on one connection is nothing on another.
    csta_client owner(d->http_port, "127.0.0.3");
    std::string const id = open(owner);
    ASSERT_FALSE(id.empty());
    std::string const reset = c.ask("0009",
        "<ResetApplicationSessionTimer><sessionID>" + id + "</sessionID></ResetApplicationSessionTimer>");
    EXPECT_NE(reset.find("invalidSessionID"), std::string::npos) << reset;
}

TEST_F(CstaDaemon, ServicesOfASession)
{
    csta_client c(d->http_port, "127.0.0.2");
    std::string const id = open(c);
    ASSERT_FALSE(id.empty());
    // Any namespace prefix, any case.
    std::string const features = c.ask("0010", "<x:getcstafeatures xmlns:x=\"y\"/>");
    EXPECT_NE(features.find("GetCSTAFeaturesResponse"), std::string::npos) << features;
    std::string const caps = c.ask("0011", "<GetSwitchingFunctionCaps/>");
    EXPECT_NE(caps.find("<manufacturerName>Corvane</manufacturerName>"), std::string::npos) << caps;
    EXPECT_EQ(c.ask("0012", "<Frobnicate/>").substr(4),
        "0012" + error_doc_start + "serviceNotSupported</operation></CSTAErrorCode>");
    EXPECT_NE(c.ask("0013", "<DirectedPickupCall/>").find("serviceNotSupported"), std::string::npos);
    // Another account's device is refused; the own one is described.
    std::string const other = c.ask("0014", "<GetLogicalDeviceInformation><device>41@localhost</device>"
                                            "</GetLogicalDeviceInformation>");
    EXPECT_NE(other.find("<operation>invalidDeviceID</operation>"), std::string::npos) << other;
    std::string const own = c.ask("0015", "<GetLogicalDeviceInformation><device>42@localhost</device>"
                                          "</GetLogicalDeviceInformation>");
    EXPECT_NE(own.find("<hasPhysicalElement>false</hasPhysicalElement>"), std::string::npos) << own;
    EXPECT_NE(c.ask("0016", monitor_request("41@localhost")).find("privilegeViolation"), std::string::npos);
    EXPECT_NE(c.ask("0017", monitor_request("42")).find("invalidMonitorObject"), std::string::npos);
    // The device list: the answer, then the list with the same id, of the
    // own device only.
    std::string const list = c.ask("0018", "<GetSwitchingFunctionDevices/>");
    EXPECT_EQ(list.substr(4, 4), "0018");
    auto const devices = c.receive();
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->substr(4, 4), "9999");
    std::string const xref = csta_between(list, "<serviceCrossRefID>", "</serviceCrossRefID>");
    EXPECT_EQ(xref.size(), 20u);
    EXPECT_EQ(csta_between(*devices, "<serviceCrossRefID>", "</serviceCrossRefID>"), xref);
    EXPECT_NE(devices->find("<deviceList><device><deviceID>42@localhost</deviceID></device></deviceList>"),
        std::string::npos)
        << *devices;
    // Stopped: the id opens nothing any more.
    std::string const stop = c.ask("0019", "<StopApplicationSession><sessionID>" + id + "</sessionID></StopApplicationSession>");
    EXPECT_NE(stop.find("StopApplicationSessionPosResponse"), std::string::npos) << stop;
    EXPECT_NE(c.ask("0020", "<GetCSTAFeatures/>").find("invalidSessionID"), std::string::npos);
}

TEST_F(CstaDaemon, MonitorDeliversDeviceEventsToItsConnection)
{
    csta_client c(d->http_port, "127.0.0.2");
    ASSERT_FALSE(open(c).empty());
    std::string const started = c.ask("0030", monitor_request("42@LOCALHOST"));
    std::string const xref = csta_between(started, "<monitorCrossRefID>", "</monitorCrossRefID>");
    ASSERT_FALSE(xref.empty()) << started;
    // Another application cannot stop it.
    csta_client other(d->http_port, "127.0.0.3");
    ASSERT_FALSE(open(other, "41", "pw-41-user").empty());
    EXPECT_NE(other.ask("0031", "<MonitorStop><monitorCrossRefID>" + xref + "</monitorCrossRefID></MonitorStop>")
                  .find("invalidMonitorCrossRefID"),
        std::string::npos);

    // Do-not-disturb switched on at the portal: the event reaches the
    // monitoring connection by itself.
    std::string const cookie = test_support::http_session(d->http_port, "42", "pw-42-user", "user");
    ASSERT_EQ(test_support::http_ask(d->http_port, test_support::http_post_form("/ajax.htm?action=pacdnd", cookie, {}))
                  .status,
        "HTTP/1.1 200 Ok");
    auto const event = c.receive();
    ASSERT_TRUE(event) << d->output();
    EXPECT_EQ(event->substr(4),
        "9999<?xml version=\"1.0\" encoding=\"UTF-8\" ?><DoNotDisturbEvent xmlns=\"" + csta_test_ed4 + "\"><monitorCrossRefID>" +
            xref + "</monitorCrossRefID><device>42@localhost</device><doNotDisturbOn>true</doNotDisturbOn>"
                   "</DoNotDisturbEvent>");
    EXPECT_FALSE(other.receive(std::chrono::milliseconds(200)));
    // Off again (calls to 42 follow), told the same way.
    ASSERT_EQ(test_support::http_ask(d->http_port, test_support::http_post_form("/ajax.htm?action=pacdnd", cookie, {}))
                  .status,
        "HTTP/1.1 200 Ok");
    auto const off = c.receive();
    ASSERT_TRUE(off) << d->output();
    EXPECT_NE(off->find("<doNotDisturbOn>false</doNotDisturbOn>"), std::string::npos) << *off;

    // Forwarding set by the application itself: the answer and the event
    // (a value with markup in it comes escaped); no answer forwarding tells
    // its ring count when the number is set and again when its time is.
    std::string const dev = "<device>42@localhost</device>";
    std::string const forward_ref = device_ref("device", "42@localhost");
    struct forwarding_case {
        char const* what;
        std::string request;
        std::vector<std::string> events;
    } const forwardings[] = {
        {"immediate, to a number with markup",
            "<SetForwarding>" + dev + "<forwardingType>forwardImmediate</forwardingType><activateForward>true"
                "</activateForward><forwardDN>7&lt;8&amp;9&quot;0</forwardDN></SetForwarding>",
            {event_doc("ForwardingEvent", xref,
                forward_ref + "<forwardingType>forwardImmediate</forwardingType><forwardStatus>true</forwardStatus>"
                              "<forwardTo>7&lt;8&amp;9&quot;0</forwardTo>")}},
        {"immediate off",
            "<SetForwarding>" + dev + "<forwardingType>forwardImmediate</forwardingType><activateForward>false"
                "</activateForward></SetForwarding>",
            {event_doc("ForwardingEvent", xref,
                forward_ref + "<forwardingType>forwardImmediate</forwardingType><forwardStatus>false</forwardStatus>"
                              "<forwardTo></forwardTo>")}},
        {"busy", "<SetForwarding>" + dev + "<forwardingType>forwardBusy</forwardingType><activateForward>true"
                     "</activateForward><forwardDN>300</forwardDN></SetForwarding>",
            {event_doc("ForwardingEvent", xref,
                forward_ref + "<forwardingType>forwardBusy</forwardingType><forwardStatus>true</forwardStatus>"
                              "<forwardTo>300</forwardTo>")}},
        {"no answer after five rings",
            "<SetForwarding>" + dev + "<forwardingType>forwardNoAns</forwardingType><activateForward>true"
                "</activateForward><forwardDN>200</forwardDN><ringCount>5</ringCount></SetForwarding>",
            {event_doc("ForwardingEvent", xref,
                 forward_ref + "<forwardingType>forwardNoAns</forwardingType><forwardStatus>true</forwardStatus>"
                               "<forwardTo>200</forwardTo><ringCount>1</ringCount>"),
                event_doc("ForwardingEvent", xref,
                    forward_ref + "<forwardingType>forwardNoAns</forwardingType><forwardStatus>true</forwardStatus>"
                                  "<forwardTo>200</forwardTo><ringCount>6</ringCount>")}},
        // Off again, for the calls to 42 that follow.
        {"busy off", "<SetForwarding>" + dev + "<forwardingType>forwardBusy</forwardingType><activateForward>false"
                         "</activateForward></SetForwarding>",
            {event_doc("ForwardingEvent", xref,
                forward_ref + "<forwardingType>forwardBusy</forwardingType><forwardStatus>false</forwardStatus>"
                              "<forwardTo></forwardTo>")}},
        {"no answer off", "<SetForwarding>" + dev + "<forwardingType>forwardNoAns</forwardingType><activateForward>"
                              "false</activateForward></SetForwarding>",
            {event_doc("ForwardingEvent", xref,
                forward_ref + "<forwardingType>forwardNoAns</forwardingType><forwardStatus>false</forwardStatus>"
                              "<forwardTo></forwardTo><ringCount>6</ringCount>")}},
    };
    int invoke = 40;
    for (auto const& k : forwardings) {
        auto const got = ask_with_events(c, "00" + std::to_string(invoke++), k.request, k.events.size());
        EXPECT_NE(got.answer.find("SetForwardingResponse"), std::string::npos) << k.what << got.answer;
        EXPECT_EQ(got.events, k.events) << k.what;
    }
    EXPECT_FALSE(other.receive(std::chrono::milliseconds(200)));

    // The device registers and unregisters from another host.
    test_support::sip_peer phone;
    phone.source = "127.0.0.4";
    ASSERT_TRUE(phone.open(test_support::sip_peer::udp, AF_INET, d->sip_udp_port));
    int cseq = 1;
    EXPECT_EQ(register_contact(phone, "42", "pw42-secret", 600, cseq), 200);
    auto const in = c.receive();
    ASSERT_TRUE(in) << d->output();
    EXPECT_EQ(in->substr(4), event_doc("BackInServiceEvent", xref, forward_ref));
    EXPECT_EQ(register_contact(phone, "42", "pw42-secret", 0, cseq), 200);
    auto const out = c.receive();
    ASSERT_TRUE(out) << d->output();
    EXPECT_EQ(out->substr(4), event_doc("OutOfServiceEvent", xref, forward_ref));

    std::string const stop = c.ask("0032", "<MonitorStop><monitorCrossRefID>" + xref + "</monitorCrossRefID></MonitorStop>");
    EXPECT_NE(stop.find("MonitorStopResponse"), std::string::npos) << stop;
    EXPECT_NE(c.ask("0033", "<MonitorStop><monitorCrossRefID>" + xref + "</monitorCrossRefID></MonitorStop>")
                  .find("invalidMonitorCrossRefID"),
        std::string::npos);
}

// Every monitor of a device gets its events: two of one application, one of
// a second application of the same user, and the monitor of an application
// that connects again after its connection closed (its old session ended
// with the connection, and its stale monitors with it). A session left on a
// connection is taken over by the same login, not by another.
TEST_F(CstaDaemon, EveryMonitorOfADeviceGetsItsEvents)
{
    // The user's own console switches do-not-disturb; it monitors nothing.
    csta_client console(d->http_port, "127.0.0.5");
    ASSERT_FALSE(open(console).empty());
    // Whatever an earlier case left; it is left so again.
    bool dnd = console.ask("0069", "<GetDoNotDisturb><device>42@localhost</device></GetDoNotDisturb>")
                   .find("<doNotDisturbOn>true</doNotDisturbOn>") != std::string::npos;
    bool const found = dnd;
    auto toggle = [&] {
        dnd = !dnd;
        std::string const answer = console.ask("0070", "<SetDoNotDisturb><device>42@localhost</device><doNotDisturbOn>" +
                std::string(dnd ? "true" : "false") + "</doNotDisturbOn></SetDoNotDisturb>");
        return answer.find("SetDoNotDisturbResponse") != std::string::npos;
    };
    auto monitor = [](csta_client& c) {
        return csta_between(c.ask("0071", monitor_request("42@localhost")), "<monitorCrossRefID>", "</monitorCrossRefID>");
    };
    // The monitors whose DoNotDisturbEvent (of the current value) came to
    // the connection, in the order they came.
    auto told = [&](csta_client& c, size_t events) {
        std::vector<std::string> xrefs;
        while (xrefs.size() < events) {
            auto const f = c.receive();
            if (!f)
                break;
            if (f->find("<doNotDisturbOn>" + std::string(dnd ? "true" : "false") + "</doNotDisturbOn>") !=
                std::string::npos)
                xrefs.push_back(csta_between(*f, "<monitorCrossRefID>", "</monitorCrossRefID>"));
        }
        std::sort(xrefs.begin(), xrefs.end());
        return xrefs;
    };
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };

    csta_client first(d->http_port, "127.0.0.2"), second(d->http_port, "127.0.0.3");
    ASSERT_FALSE(open(first).empty());
    std::string const id2 = open(second);
    ASSERT_FALSE(id2.empty());
    std::string const a = monitor(first), b = monitor(first), c = monitor(second);
    ASSERT_FALSE(a.empty() || b.empty() || c.empty());
    ASSERT_TRUE(toggle());
    EXPECT_EQ(told(first, 2), sorted({a, b}));
    EXPECT_EQ(told(second, 1), std::vector<std::string> {c});

    // An application that loses its connection and comes again, several
    // times: each new connection hears the next change at once, whatever
    // ids the earlier monitors had.
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        csta_client again(d->http_port, "127.0.0.4");
        ASSERT_FALSE(open(again).empty());
        std::string const x = monitor(again);
        ASSERT_FALSE(x.empty());
        ASSERT_TRUE(toggle());
        EXPECT_EQ(told(again, 1), std::vector<std::string> {x});
        EXPECT_EQ(told(first, 2), sorted({a, b}));
        EXPECT_EQ(told(second, 1), std::vector<std::string> {c});
    }

    // Another login cannot end the second application's session; the same
    // login can, from a connection of its own, and the monitor goes with it.
    csta_client stranger(d->http_port, "127.0.0.6");
    ASSERT_FALSE(open(stranger, "41", "pw-41-user").empty());
    stranger.ask("0072", "<StopApplicationSession><sessionID>" + id2 + "</sessionID></StopApplicationSession>");
    ASSERT_TRUE(toggle());
    EXPECT_EQ(told(second, 1), std::vector<std::string> {c});
    EXPECT_EQ(told(first, 2), sorted({a, b}));
    std::string const taken = console.ask("0073",
        "<StopApplicationSession><sessionID>" + id2 + "</sessionID></StopApplicationSession>");
    EXPECT_NE(taken.find("StopApplicationSessionPosResponse"), std::string::npos) << taken;
    EXPECT_NE(second.ask("0074", "<GetCSTAFeatures/>").find("invalidSessionID"), std::string::npos);
    ASSERT_TRUE(toggle());
    EXPECT_EQ(told(first, 2), sorted({a, b}));
    EXPECT_TRUE(told(second, 1).empty());
    if (dnd != found) {
        ASSERT_TRUE(toggle());
    }
}

// The kind of the next event frame (its root element), or what came.
std::string next_event(csta_client& c)
{
    auto const f = c.receive(std::chrono::milliseconds(15000));
    if (!f)
        return "(nothing)";
    return f->substr(4, 4) + ":" + csta_between(*f, "?><", " ");
}

TEST_F(CstaDaemon, CallEventsOfRealPhonesInOrder)
{
    csta_client c(d->http_port, "127.0.0.2");
    std::string const id = open(c);
    ASSERT_FALSE(id.empty());
    std::string const started = c.ask("0060", monitor_request("42@localhost"));
    ASSERT_NE(started.find("MonitorStartResponse"), std::string::npos) << started;
    std::string const xref42 = csta_between(started, "<monitorCrossRefID>", "</monitorCrossRefID>");
    // The caller's own application watches the caller.
    csta_client app41(d->http_port, "127.0.0.3");
    std::string const id41 = open(app41, "41", "pw-41-user");
    ASSERT_FALSE(id41.empty());
    std::string const started41 = app41.ask("0060", monitor_request("41@localhost"));
    std::string const xref41 = csta_between(started41, "<monitorCrossRefID>", "</monitorCrossRefID>");
    ASSERT_FALSE(xref41.empty()) << started41;
    auto const step = std::chrono::milliseconds(15000);
    test_support::soft_phone callee;
    ASSERT_TRUE(callee.start(d->dir() + "/phone42", "42", "pw42-secret", d->sip_udp_port));
    ASSERT_NE(callee.wait_for("registered successfully", step), std::string::npos) << callee.output();
    EXPECT_EQ(next_event(c), "9999:BackInServiceEvent");
    // The caller's display name holds markup: the parties are its number
    // and host, and no document is broken by it.
    test_support::soft_phone caller;
    caller.display_name = "A<b>&\\\"C\\\"'";
    ASSERT_TRUE(caller.start(d->dir() + "/phone41", "41", "pw41-secret", d->sip_udp_port));
    ASSERT_NE(caller.wait_for("registered successfully", step), std::string::npos) << caller.output();
    EXPECT_EQ(next_event(app41), "9999:BackInServiceEvent");
    caller.command("/dial sip:42@localhost");
    ASSERT_NE(callee.wait_for("Call established", step), std::string::npos) << callee.output() << d->output();
    std::string const d41 = "41@localhost", d42 = "42@localhost";
    std::string const calling_called = device_ref("callingDevice", d41) + device_ref("calledDevice", d42);
    // A call of 41 to 42 as each side's monitor is told of it.
    std::string const not_known = "<lastRedirectionDevice><notKnown /></lastRedirectionDevice>";
    auto delivered = [&](std::string const& xref, std::string const& call, std::string const& device,
                         std::string const& info) {
        return event_doc("DeliveredEvent", xref,
            csta_connection("connection", call, device) + device_ref("alertingDevice", d42) + calling_called + not_known +
                "<localConnectionInfo>" + info + "</localConnectionInfo><cause>normal</cause>");
    };
    auto established = [&](std::string const& xref, std::string const& call, std::string const& device) {
        return event_doc("EstablishedEvent", xref,
            csta_connection("establishedConnection", call, device) + device_ref("answeringDevice", d42) + calling_called +
                not_known + "<localConnectionInfo>connected</localConnectionInfo><cause>normal</cause>");
    };
    auto const delivered42 = c.receive(step);
    ASSERT_TRUE(delivered42);
    std::string const call42 = csta_between(*delivered42, "<callID>", "</callID>");
    EXPECT_EQ(delivered42->substr(4), delivered(xref42, call42, d42, "alerting"));
    auto const established42 = c.receive(step);
    ASSERT_TRUE(established42);
    EXPECT_EQ(established42->substr(4), established(xref42, call42, d42));

    // The caller's side: its call is initiated, originated and delivered as
    // the callee rings, then established; each document whole.
    auto const initiated = app41.receive(step);
    ASSERT_TRUE(initiated) << d->output();
    std::string const call41 = csta_between(*initiated, "<callID>", "</callID>");
    ASSERT_FALSE(call41.empty()) << *initiated;
    std::string const expected41[] = {
        event_doc("ServiceInitiatedEvent", xref41,
            csta_connection("initiatedConnection", call41, d41) + device_ref("initiatingDevice", d41) +
                "<localConnectionInfo>initiated</localConnectionInfo><cause>normal</cause>"),
        event_doc("OriginatedEvent", xref41,
            csta_connection("originatedConnection", call41, d41) + calling_called +
                "<localConnectionInfo>connected</localConnectionInfo><cause>normal</cause>"),
        delivered(xref41, call41, d41, "connected"),
        established(xref41, call41, d41),
    };
    EXPECT_EQ(initiated->substr(4), expected41[0]);
    for (size_t i = 1; i < std::size(expected41); i++) {
        auto const e = app41.receive(step);
        ASSERT_TRUE(e) << i;
        EXPECT_EQ(e->substr(4), expected41[i]);
    }
    caller.command("/hangup");
    EXPECT_EQ(next_event(c), "9999:ConnectionClearedEvent");
    auto const cleared = app41.receive(step);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->substr(4),
        event_doc("ConnectionClearedEvent", xref41,
            csta_connection("droppedConnection", call41, d41) + device_ref("releasingDevice", d41) +
                "<localConnectionInfo>null</localConnectionInfo><cause>normalClearing</cause>"));
    EXPECT_FALSE(xref42.empty());
    // Its monitor ends with the session.
    c.ask("0061", "<StopApplicationSession><sessionID>" + id + "</sessionID></StopApplicationSession>");
    app41.ask("0061", "<StopApplicationSession><sessionID>" + id41 + "</sessionID></StopApplicationSession>");
}

// A Python application over TLS: session, monitor, then the event that the
// test causes once it says READY.
char const* const tls_client = R"(
import socket, ssl, struct, sys
port = int(sys.argv[1])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
raw = socket.create_connection(('127.0.0.1', port), timeout=15, source_address=('127.0.0.2', 0))
s = ctx.wrap_socket(raw)
buf = b''
def frame(invoke, xml):
    return struct.pack('>HH', 0, 8 + len(xml)) + invoke + xml
def receive():
    global buf
    while True:
        if len(buf) >= 4:
            n = struct.unpack('>H', buf[2:4])[0]
            if len(buf) >= n:
                f, buf = buf[:n], buf[n:]
                return f
        d = s.recv(65536)
        if not d:
            sys.exit('closed')
        buf += d
s.sendall(frame(b'0101', b'<StartApplicationSession><applicationInfo><applicationSpecificInfo><SessionLoginInfo>'
    b'<userName>42</userName><password>pw-42-user</password><domain>localhost</domain></SessionLoginInfo>'
    b'</applicationSpecificInfo></applicationInfo></StartApplicationSession>'))
a = receive()
if a[4:8] != b'0101' or b'<sessionID>' not in a:
    sys.exit('no session: %r' % a)
s.sendall(frame(b'0102', b'<MonitorStart><monitorObject><deviceObject>42@localhost</deviceObject></monitorObject></MonitorStart>'))
m = receive()
if b'MonitorStartResponse' not in m:
    sys.exit('no monitor: %r' % m)
print('READY', flush=True)
e = receive()
print(e[4:].decode(), flush=True)
)";

TEST_F(CstaDaemon, EventsReachATlsApplication)
{
    std::string const script = d->dir() + "/tls_client.py";
    { std::ofstream(script) << tls_client; }
    auto child = spawn_child("/usr/bin/python3", {script, std::to_string(d->https_port)}, d->dir());
    ASSERT_GT(child.pid, 0) << child.error;
    std::string out;
    auto read_until = [&](std::string const& text) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (out.find(text) == std::string::npos) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p {child.out_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return false;
            char b[4096];
            ssize_t const r = ::read(child.out_fd, b, sizeof b);
            if (r <= 0)
                return false;
            out.append(b, size_t(r));
        }
        return true;
    };
    bool const ready = read_until("READY\n");
    if (ready) {
        std::string const cookie = test_support::http_session(d->http_port, "42", "pw-42-user", "user");
        test_support::http_ask(d->http_port, test_support::http_post_form("/ajax.htm?action=pacdnd", cookie, {}));
    }
    bool const event = ready && read_until("</DoNotDisturbEvent>");
    // Off again, for the calls to 42 of the other cases.
    if (ready) {
        std::string const cookie = test_support::http_session(d->http_port, "42", "pw-42-user", "user");
        test_support::http_ask(d->http_port, test_support::http_post_form("/ajax.htm?action=pacdnd", cookie, {}));
    }
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    char err[4096];
    ssize_t const n = ::read(child.err_fd, err, sizeof err);
    ::close(child.out_fd);
    ::close(child.err_fd);
    ASSERT_TRUE(ready) << out << std::string(err, n > 0 ? size_t(n) : 0) << d->output();
    EXPECT_TRUE(event) << out << d->output();
    EXPECT_NE(out.find("9999<?xml version=\"1.0\" encoding=\"UTF-8\" ?><DoNotDisturbEvent"), std::string::npos) << out;
}

TEST_F(CstaDaemon, FramesSplitOrHostile)
{
    // One frame cut over two writes, then two in one write.
    csta_client c(d->http_port, "127.0.0.2");
    std::string const f = csta_client::frame("0050", start_request("42", "pw-42-user", ""));
    ASSERT_TRUE(c.send_raw(f.substr(0, 13)));
    EXPECT_FALSE(c.receive(std::chrono::milliseconds(200)));
    ASSERT_TRUE(c.send_raw(f.substr(13)));
    auto const first = c.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->substr(4, 4), "0050");
    ASSERT_TRUE(c.send_raw(csta_client::frame("0051", "<SnapshotDevice/>") + csta_client::frame("0052", "<GetCSTAFeatures/>")));
    auto const a = c.receive();
    auto const b = c.receive();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->substr(4, 4), "0051");
    EXPECT_EQ(b->substr(4, 4), "0052");

    // Lengths that cannot be a frame end the connection; the daemon serves on.
    for (std::string const& hostile : {std::string("\0\0\0\0" "0001<x/>", 12), std::string("\0\0\0\x07" "0001<x/>", 12),
             std::string("\0\0\0\x01" "0001<SnapshotDevice/>", 25)}) {
        csta_client h(d->http_port, "127.0.0.2");
        ASSERT_TRUE(h.send_raw(hostile));
        EXPECT_FALSE(h.receive(std::chrono::milliseconds(2000)));
        EXPECT_TRUE(h.closed);
    }
    // A frame that says it is longer than what comes waits for the rest.
    csta_client partial(d->http_port, "127.0.0.2");
    ASSERT_TRUE(partial.send_raw(std::string("\xff\xff\0\x01" "0001<Snap", 13)));
    EXPECT_FALSE(partial.receive(std::chrono::milliseconds(200)));
    csta_client after(d->http_port, "127.0.0.2");
    EXPECT_FALSE(open(after).empty());
}

std::string bytes(str const& v)
{
    std::string out;
    for (int i = 0; i < v.length(); i++)
        out += char(v[i]);
    return out;
}

TEST(CstaDocuments, FramesAndEscapedValues)
{
    std::string const xml(300, 'a');
    std::string const f = bytes(cti::csta_add_response_header(str("0001"), str(xml.c_str())));
    ASSERT_EQ(f.size(), 308u);
    EXPECT_EQ(f.substr(0, 4), std::string("\0\0\x01\x34", 4));
    // Beyond the 16-bit length nothing is framed at all.
    EXPECT_TRUE(cti::csta_add_response_header(str("0001"), str(std::string(65530, 'a').c_str())).empty());
    EXPECT_EQ(bytes(cti::csta_error_response(str("a<b&c"))),
        error_doc_start + "a&lt;b&amp;c</operation></CSTAErrorCode>");
    EXPECT_EQ(bytes(cti::csta_monitor_stop_success()),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MonitorStopResponse "
        "xmlns=\"http://www.ecma-international.org/standards/ecma-354/appl_session\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" />");
}

// A failed application login is a guess from the connection's address, as a
// wrong web password is: enough of them black-list the address, which is
// then refused; a login that succeeds forgets that account's failures, and
// other addresses are not concerned.
TEST(CstaBlackList, FailedLoginsBlackListTheirAddress)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["blacklist_attempts"] = "3";
    o.settings["http_rate"] = "0";
    o.rows = test_support::two_extensions({{"password", "pw41-secret"}, {"web_pass", "pw-41-user"}},
        {{"password", "pw42-secret"}, {"web_pass", "pw-42-user"}});
    ASSERT_TRUE(d.start(o)) << d.error;
    auto login = [&](char const* source, char const* password) {
        csta_client c(d.http_port, source);
        if (!c.connected)
            return std::string("(refused)");
        if (!c.send("0001", start_request("42", password, "")))
            return std::string("(refused)");
        auto const f = c.receive();
        if (!f)
            return std::string(c.closed ? "(refused)" : "(no answer)");
        if (f->find("StartApplicationSessionPosResponse") != std::string::npos)
            return std::string("session");
        if (f->find("<operation>serverResourcesBusy</operation>") != std::string::npos)
            return std::string("failed");
        return *f;
    };
    struct step_case {
        char const* what;
        char const* source;
        char const* password;
        int times;
        char const* result;
    } const steps[] = {
        {"two guesses", "127.0.0.5", "guess", 2, "failed"},
        {"the right password forgets them", "127.0.0.5", "pw-42-user", 1, "session"},
        {"two guesses again", "127.0.0.5", "guess", 2, "failed"},
        {"another host guesses too", "127.0.0.6", "guess", 2, "failed"},
        {"the third", "127.0.0.5", "guess", 1, "failed"},
        {"the address is refused, even with the password", "127.0.0.5", "pw-42-user", 1, "(refused)"},
        {"the other host is served", "127.0.0.6", "pw-42-user", 1, "session"},
        {"and so is the own host", "127.0.0.1", "pw-42-user", 1, "session"},
    };
    for (auto const& k : steps)
        for (int i = 0; i < k.times; i++)
            EXPECT_EQ(login(k.source, k.password), k.result) << k.what << " " << i;
}

} // namespace
