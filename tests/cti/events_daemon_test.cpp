// Event notifications and key descriptions against the running daemon, as
// phones and an application server get them: a real soft phone's message
// waiting, the feature events of a subscribed phone, the HTTP POST of an
// allowed http contact, and the keys of a phone that registers with
// "buttons".
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/digest.h"
#include "tests/support/sip_peer.h"
#include "tests/support/soft_phone.h"
#include "tests/support/tcp_listener.h"
#include "tests/support/web_client.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::http_answer;
using test_support::http_ask;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::soft_phone;
using test_support::tcp_listener;
using test_support::table_row;

class PhoneEvents : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;

    void SetUp() override
    {
        o.settings["blacklist_attempts"] = "1000";
        o.rows = test_support::two_extensions(
            {{"password", "pw41-secret"}, {"web_pass", "pw-41-user"}, {"vm_indicator", "1/0 (0/0)"}},
            {{"password", "pw42-secret"}, {"web_pass", "pw-42-user"}, {"dnd", "false"}, {"cfb", "<b>99</b>"},
                {"cfn", "43"}, {"cfn_timeout", "18"}, {"profile", "1"}, {"first_name", "Bo"}});
        o.rows.push_back({"messages", 1,
            {{"user", "1"}, {"start", "1700000000"}, {"from", "<sip:77@example.com>"}, {"duration", "5"},
                {"new", "true"}, {"filename", "recordings/msg-1.wav"}}});
    }
    void start()
    {
        ASSERT_TRUE(d.prepare()) << d.error;
        ::mkdir((d.dir() + "/recordings").c_str(), 0700);
        std::ofstream(d.dir() + "/recordings/msg-1.wav") << "RIFF";
        ASSERT_TRUE(d.start(o)) << d.error;
    }
    // A user's session, its forms' token booked.
    std::string login(std::string const& account, std::string const& password)
    {
        return test_support::http_session(d.http_port, account, password, "user");
    }
    http_answer press(std::string const& address, std::string const& cookie)
    {
        return http_ask(d.http_port, test_support::http_post_form(address, cookie, {}));
    }

    // A request of 42 from the peer, challenged once and sent again with
    // credentials: the final answer.
    // The target: the account whose state is asked for (42 itself unless
    // said).
    std::optional<sip_text> authenticated(
        sip_peer& phone, std::string const& method, std::string const& extra, std::string const& target = "42")
    {
        std::string const uri = "sip:" + target + "@localhost";
        std::string nonce;
        for (int cseq = 1; cseq <= 2; cseq++) {
            std::string m = method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                                     "Max-Forwards: 70\r\nFrom: <sip:42@localhost>;tag={tag}\r\nTo: <" + uri + ">\r\n"
                                     "Call-ID: {call-id}\r\nCSeq: " +
                std::to_string(cseq) + " " + method + "\r\nContact: <sip:42@{host}>\r\nExpires: 600\r\n" + extra;
            if (!nonce.empty())
                m += "Authorization: " +
                    test_support::digest_credentials("42", "pw42-secret", "localhost", nonce, uri, method) + "\r\n";
            if (!phone.send(m + "Content-Length: 0\r\n\r\n"))
                return std::nullopt;
            auto r = phone.expect([&](sip_text const& t) {
                return t.is_response() && t.status() >= 200 && t.header("CSeq") == std::to_string(cseq) + " " + method;
            });
            if (!r || r->status() != 401)
                return r;
            nonce = test_support::digest_param(r->header("WWW-Authenticate"), "nonce");
        }
        return std::nullopt;
    }
    // The next request of the method, answered 200.
    std::optional<sip_text> next_request(sip_peer& phone, std::string const& method)
    {
        auto r = phone.expect([&](sip_text const& t) { return t.method() == method; }, 10000ms);
        if (r)
            phone.send(test_support::answer(*r, "200 OK", "peer42"));
        return r;
    }
};

// The message waiting of a real phone: what it finds when it subscribes,
// and its change when the user deletes the message.
TEST_F(PhoneEvents, ASoftPhoneSeesMessageWaitingChange)
{
    REQUIRE_TOOL(test_support::baresip);
    start();
    test_support::soft_phone_audio with_mwi;
    with_mwi.modules = {"mwi"};
    with_mwi.account_params = ";mwi=yes";
    soft_phone phone;
    ASSERT_TRUE(phone.start(d.root() + "/phones/41", "41", "pw41-secret", d.sip_udp_port, with_mwi));
    size_t const waiting = phone.wait_for("Messages-Waiting: yes", 15000ms);
    ASSERT_NE(waiting, std::string::npos) << phone.output() << "\ndaemon:\n" << d.output();
    EXPECT_NE(phone.output().find("Voice-Message: 1/0 (0/0)", waiting), std::string::npos) << phone.output();
    EXPECT_NE(phone.output().find("Message-Account: sip:41@localhost", waiting), std::string::npos) << phone.output();

    std::string const cookie = login("41", "pw-41-user");
    ASSERT_EQ(press("/pac_mailbox.htm?msgdel=1", cookie).status, "HTTP/1.1 200 Ok");
    size_t const read = phone.wait_for("Messages-Waiting: no", 10000ms, waiting);
    ASSERT_NE(read, std::string::npos) << phone.output() << "\ndaemon:\n" << d.output();
    EXPECT_NE(phone.output().find("Voice-Message: 0/0 (0/0)", read), std::string::npos) << phone.output();
}

// A subscription to feature events gets every state at once (a multipart
// body), then a document for each change (do-not-disturb from the portal,
// forwarding from the management interface); an http contact an administrator
// allowed gets the same as a POST, one nobody allowed gets nothing.
TEST_F(PhoneEvents, FeatureEventsReachSubscribersAndAllowedHttpContacts)
{
    tcp_listener allowed(true), other(true);
    o.settings["event_http_hosts"] = "127.0.0.1:" + std::to_string(allowed.port);
    // The contact nobody allowed comes first: had it been posted to, the
    // web client would have done so before the allowed one.
    o.rows.push_back({"registrations", 1,
        {{"tuser", "2"}, {"fuser", "2"}, {"domain", "1"}, {"event", "as-feature-event"},
            {"contact", "http://127.0.0.1:" + std::to_string(other.port) + "/events"}}});
    o.rows.push_back({"registrations", 2,
        {{"tuser", "2"}, {"fuser", "2"}, {"domain", "1"}, {"event", "as-feature-event"},
            {"contact", "http://127.0.0.1:" + std::to_string(allowed.port) + "/events"}}});
    start();
    sip_peer phone;
    phone.source = "127.0.0.2";
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    auto ok = authenticated(phone, "SUBSCRIBE", "Event: as-feature-event\r\n");
    ASSERT_TRUE(ok) << phone.error << d.output();
    ASSERT_EQ(ok->status(), 200) << ok->raw;

    auto all = next_request(phone, "NOTIFY");
    ASSERT_TRUE(all) << phone.error << d.output();
    EXPECT_EQ(all->header("Event"), "as-feature-event");
    std::string const type = all->header("Content-Type");
    ASSERT_EQ(type.rfind("multipart/mixed;boundary=\"", 0), 0u) << all->raw;
    std::string const boundary = type.substr(26, type.size() - 27);
    std::string const& body = all->body;
    size_t const dnd = body.find("<doNotDisturbOn>false</doNotDisturbOn>");
    size_t const immediate = body.find("<forwardingType>forwardImmediate</forwardingType>");
    size_t const busy = body.find("<forwardTo>&lt;b&gt;99&lt;/b&gt;</forwardTo>");
    size_t const no_answer = body.find("<forwardTo>43</forwardTo>\r\n<ringCount>4</ringCount>");
    EXPECT_TRUE(dnd < immediate && immediate < busy && busy < no_answer && no_answer != std::string::npos) << body;
    EXPECT_NE(body.find("--" + boundary + "--\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("<device>42@localhost</device>"), std::string::npos) << body;

    // Do-not-disturb switched on at the portal: one document.
    std::string const cookie = login("42", "pw-42-user");
    ASSERT_EQ(press("/ajax.htm?action=pacdnd", cookie).status, "HTTP/1.1 200 Ok");
    auto on = next_request(phone, "NOTIFY");
    ASSERT_TRUE(on) << phone.error << d.output();
    EXPECT_EQ(on->header("Content-Type"), "application/x-as-feature-event+xml");
    EXPECT_NE(on->body.find("<DoNotDisturbEvent xmlns=\"http://www.ecma-international.org/standards/ecma-323/csta/ed3\">"
                            "\r\n<device>42@localhost</device>\r\n<doNotDisturbOn>true</doNotDisturbOn>"),
        std::string::npos)
        << on->body;

    // Forwarding set through the management interface: its document.
    std::string const soap = "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                             "<soap:Body><SetExtensionParameterRequest><Extension>42@localhost</Extension>"
                             "<Parameter>cfa</Parameter><Value>300</Value></SetExtensionParameterRequest>"
                             "</soap:Body></soap:Envelope>";
    http_answer const set = http_ask(d.http_port,
        "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
            std::to_string(soap.size()) + "\r\n\r\n" + soap);
    EXPECT_EQ(set.status, "HTTP/1.1 200 Ok") << set.body;
    auto forward = next_request(phone, "NOTIFY");
    ASSERT_TRUE(forward) << phone.error << d.output();
    EXPECT_EQ(forward->header("Content-Type"), "application/x-as-feature-event+xml");
    EXPECT_NE(forward->body.find("<forwardingType>forwardImmediate</forwardingType>\r\n<forwardStatus>true</forwardStatus>"
                                 "\r\n<forwardTo>300</forwardTo>\r\n</ForwardingEvent>"),
        std::string::npos)
        << forward->body;

    // The allowed application server: the POST with its content type.
    auto const posts = allowed.wait_for(2, 10000ms);
    ASSERT_EQ(posts.size(), 2u) << d.output();
    EXPECT_EQ(posts[0].rfind("POST /events HTTP/1.", 0), 0u) << posts[0];
    EXPECT_NE(posts[0].find("Content-Type: application/x-as-feature-event+xml\r\n"), std::string::npos) << posts[0];
    EXPECT_NE(posts[0].find("<doNotDisturbOn>true</doNotDisturbOn>"), std::string::npos) << posts[0];
    EXPECT_NE(posts[1].find("<forwardTo>300</forwardTo>"), std::string::npos) << posts[1];
    EXPECT_TRUE(other.wait_for(0, 0ms).empty());
}

// A phone that registers with "buttons" gets the keys of its list in one
// MESSAGE, exactly as the key descriptions read.
// A colleague's do-not-disturb and forwarding are his state as his calls
// and presence are: his list of who may watch decides for every package.
TEST_F(PhoneEvents, WatchingAColleagueObeysHisWatchList)
{
    // 41 lets 43 and 44 watch him, not 42.
    ASSERT_EQ(o.rows[2].table + std::to_string(o.rows[2].id), "users1");
    o.rows[2].columns.push_back({"dialog_subscribe", "43 44"});
    start();
    struct {
        char const* event;
        char const* target;
        int status;
    } const cases[] = {
        {"as-feature-event", "41", 403},
        {"dialog", "41", 403},
        {"presence", "41", 403},
        {"as-feature-event", "42", 200}, // the own state
    };
    for (auto const& c : cases) {
        sip_peer phone;
        phone.source = "127.0.0.2";
        ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
        auto const answer = authenticated(phone, "SUBSCRIBE", std::string("Event: ") + c.event + "\r\n", c.target);
        ASSERT_TRUE(answer) << c.event << " " << c.target << ": " << phone.error;
        EXPECT_EQ(answer->status(), c.status) << c.event << " to " << c.target << "\n" << answer->raw;
    }
}

TEST_F(PhoneEvents, APhoneRegisteringWithButtonsGetsItsKeys)
{
    o.rows.push_back({"button_lists", 1, {{"name", "desk"}, {"domain", "1"}}});
    struct key {
        char const* type;
        char const* user;
        char const* parameter;
        char const* label;
    } const keys[] = {
        {"speed", "0", "123", "Boss"},
        {"dnd", "0", "", ""},
        {"redirect", "0", "200", ""},
        {"extension", "1", "", "Ann"},
        {"long", "1", "", ""},
        {"mwi", "1", "", ""},
        {"blf", "0", "41", ""},
        {"login", "0", "", ""},
        {"cell", "0", "", ""},
        {"intercom", "0", "41", ""},
        {"none", "0", "", ""},
    };
    int n = 1;
    for (key const& k : keys) {
        o.rows.push_back({"buttons", n,
            {{"profile", "1"}, {"number", std::to_string(n)}, {"type", k.type}, {"user", k.user},
                {"parameter", k.parameter}, {"label", k.label}}});
        n++;
    }
    o.rows[0].columns.push_back({"code_dnde", "*78"});
    o.rows[0].columns.push_back({"code_cfae", "*71"});
    o.rows[0].columns.push_back({"code_agent_login", "*64"});
    o.rows[0].columns.push_back({"code_intercom", "*90"});
    o.rows[0].columns.push_back({"mb_prefix", "vm"});
    start();
    sip_peer phone;
    phone.source = "127.0.0.3";
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    auto ok = authenticated(phone, "REGISTER", "Supported: path, buttons\r\n");
    ASSERT_TRUE(ok) << phone.error << d.output();
    ASSERT_EQ(ok->status(), 200) << ok->raw;
    auto m = next_request(phone, "MESSAGE");
    ASSERT_TRUE(m) << phone.error << d.output();
    EXPECT_EQ(m->header("Content-Type"), "application/x-buttons");
    EXPECT_EQ(m->header("Subject"), "buttons");
    EXPECT_EQ(m->body,
        "k=1\r\nn=123\r\na=invite\r\nl=Boss\r\n\r\n"
        "k=2\r\nn=*78\r\na=message\r\nl=DND\r\n\r\n"
        "k=3\r\nn=*71200\r\na=message\r\nl=Redirect\r\n\r\n"
        "k=4\r\nx=ext\r\nl=Ann\r\n\r\n"
        "k=5\r\nx=ext\r\nl=41\r\nm=1/0\r\ns=offline\r\n\r\n"
        "k=6\r\nc=on\r\nx=mwi\r\nn=vm41\r\na=invite\r\nl=1/0 (0/0)\r\n\r\n"
        // The start points the blf key at the account its number names.
        "k=7\r\nx=ext\r\nn=41\r\na=invite\r\nl=41\r\n\r\n"
        "k=8\r\nc=off\r\nn=*64\r\na=invite\r\nl=Login\r\n\r\n"
        "k=9\r\nl=Cell\r\n\r\n"
        "k=10\r\nn=*9041\r\na=invite\r\nl=41\r\n\r\n"
        "k=11\r\n\r\n");
}

} // namespace
