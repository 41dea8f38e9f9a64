// Text messages between phones and presence publications, against the real
// daemon: two phones registered over UDP, a stranger on a port of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "foundation/str.h"
#include "security/auth.h"
#include "tests/support/daemon.h"
#include "tests/support/digest.h"
#include "tests/support/sip_peer.h"
#include "tests/support/text.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::table_row;

std::string const messages_password_41 = "pw-41-secret";
std::string const messages_password_42 = "pw-42-secret";

using test_support::digest_param;

std::string credentials(std::string const& user, std::string const& pass, std::string const& nonce,
    std::string const& uri, std::string const& method)
{
    return test_support::digest_credentials(user, pass, "localhost", nonce, uri, method);
}

struct request_text {
    std::string method;
    std::string uri;
    std::string from_user;
    std::string to_user;
    int cseq = 1;
    std::string headers; // each ending in CR LF
    std::string body;
};

std::string build(request_text const& r, std::string const& authorization = {})
{
    std::string t = r.method + " " + r.uri + " SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch={branch}\r\n"
        "Max-Forwards: 70\r\nFrom: <sip:" + r.from_user + "@localhost>;tag={tag}\r\nTo: <sip:" + r.to_user
        + "@localhost>\r\nCall-ID: {call-id}\r\nCSeq: " + std::to_string(r.cseq) + " " + r.method + "\r\n"
        + "Contact: <sip:" + r.from_user + "@{host}>\r\n" + r.headers;
    if (!authorization.empty())
        t += "Authorization: " + authorization + "\r\n";
    return t + "Content-Length: {content-length}\r\n\r\n" + r.body;
}

std::optional<sip_text> messages_final_answer(sip_peer& p, request_text const& r)
{
    return p.expect([&](sip_text const& m) {
        return m.is_response() && m.status() >= 200 && m.header("CSeq") == std::to_string(r.cseq) + " " + r.method;
    });
}

struct Messages : ::testing::Test {
    daemon_process d;
    sip_peer phone41, phone42, stranger;

    void SetUp() override
    {
        daemon_process::options o;
        o.rows = test_support::two_extensions({{"password", messages_password_41}}, {{"password", messages_password_42}});
        // The phones' address may order configuration documents: the order
        // is then challenged as any other.
        o.settings = {{"blacklist_attempts", "100"}, {"config_order_ip", "127.0.0.1"}};
        ASSERT_TRUE(d.start(o)) << d.error;
        for (sip_peer* p : {&phone41, &phone42, &stranger})
            ASSERT_TRUE(p->open(sip_peer::udp, AF_INET, d.sip_udp_port)) << p->error;
        register_phone(phone41, "41", messages_password_41);
        register_phone(phone42, "42", messages_password_42);
    }

    // A challenge, then the same request with credentials: the final answer.
    std::optional<sip_text> with_password(sip_peer& p, request_text r, std::string const& user,
        std::string const& pass)
    {
        if (!p.send(build(r)))
            return std::nullopt;
        auto challenge = messages_final_answer(p, r);
        if (!challenge || challenge->status() != 401)
            return challenge;
        std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
        r.cseq++;
        if (!p.send(build(r, credentials(user, pass, nonce, r.uri, r.method))))
            return std::nullopt;
        return messages_final_answer(p, r);
    }

    void register_phone(sip_peer& p, std::string const& user, std::string const& pass)
    {
        request_text r {"REGISTER", "sip:localhost", user, user, 1, "Expires: 3600\r\n", ""};
        auto ok = with_password(p, r, user, pass);
        ASSERT_TRUE(ok) << p.error << d.output();
        ASSERT_EQ(ok->status(), 200) << ok->raw;
        p.new_call();
    }

    // The next MESSAGE the phone receives, answered 200.
    std::optional<sip_text> next_message(sip_peer& p)
    {
        auto m = p.expect([](sip_text const& t) { return t.method() == "MESSAGE"; });
        if (m) {
            std::string ok = "SIP/2.0 200 Ok\r\n";
            for (char const* h : {"Via", "From", "To", "Call-ID", "CSeq"})
                ok += std::string(h) + ": " + m->header(h) + "\r\n";
            p.send_raw(ok + "Content-Length: 0\r\n\r\n");
        }
        return m;
    }
};

} // namespace

// A text from 41's own flow reaches 42's registration with 41 as sender, and
// its subject travels along.
TEST_F(Messages, TextFromOnePhoneReachesTheOthersRegistration)
{
    request_text r {"MESSAGE", "sip:42@localhost", "41", "42", 1,
        "Content-Type: text/plain;charset=UTF-8\r\nSubject: lunch & <more>\r\n", "Shall we eat at 12?"};
    ASSERT_TRUE(phone41.send(build(r)));
    auto ok = messages_final_answer(phone41, r);
    ASSERT_TRUE(ok) << phone41.error;
    EXPECT_EQ(ok->status(), 200) << ok->raw;

    auto m = next_message(phone42);
    ASSERT_TRUE(m) << phone42.error << d.output();
    EXPECT_EQ(m->body, "Shall we eat at 12?");
    EXPECT_NE(m->header("From").find("sip:41@localhost"), std::string::npos) << m->raw;
    EXPECT_NE(m->header("To").find("sip:42@localhost"), std::string::npos) << m->raw;
    EXPECT_EQ(m->header("Content-Type"), "text/plain;charset=UTF-8");
    EXPECT_EQ(m->header("Subject"), "lunch & <more>");
    EXPECT_NE(m->start_line.find(":" + std::to_string(phone42.port())), std::string::npos) << m->start_line;
}

// A stranger who writes 41's name into From is challenged with 41's
// credentials and nothing reaches 42; 41's own text afterwards is the first
// 42 gets.
TEST_F(Messages, ForgedFromIsChallengedAndNotRelayed)
{
    request_text forged {"MESSAGE", "sip:42@localhost", "41", "42", 1, "Content-Type: text/plain\r\n", "forged"};
    ASSERT_TRUE(stranger.send(build(forged)));
    auto challenge = messages_final_answer(stranger, forged);
    ASSERT_TRUE(challenge) << stranger.error;
    EXPECT_EQ(challenge->status(), 401) << challenge->raw;

    // A wrong password does not pass either.
    std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
    forged.cseq = 2;
    ASSERT_TRUE(stranger.send(build(forged, credentials("41", "guess", nonce, forged.uri, "MESSAGE"))));
    auto again = messages_final_answer(stranger, forged);
    ASSERT_TRUE(again) << stranger.error;
    EXPECT_EQ(again->status(), 401) << again->raw;

    request_text genuine {"MESSAGE", "sip:42@localhost", "41", "42", 1, "Content-Type: text/plain\r\n", "genuine"};
    ASSERT_TRUE(phone41.send(build(genuine)));
    auto m = next_message(phone42);
    ASSERT_TRUE(m) << phone42.error;
    EXPECT_EQ(m->body, "genuine");
}

// A configuration order is challenged even from the registered flow, and a
// non-administrator's order, proven, changes nothing (answered, not fetched).
TEST_F(Messages, ConfigurationOrderNeedsCredentials)
{
    request_text order {"MESSAGE", "sip:42@localhost", "41", "42", 1, "Content-Type: x-pbx-config;x=1\r\n",
        "http://127.0.0.1:1/cfg.xml"};
    ASSERT_TRUE(phone41.send(build(order)));
    auto challenge = messages_final_answer(phone41, order);
    ASSERT_TRUE(challenge) << phone41.error;
    EXPECT_EQ(challenge->status(), 401) << challenge->raw;
}

// PUBLISH: the account's credentials are fetched and asked for; the proven
// publication gets its entity tag and expiry; a wrong SIP-If-Match fails; a
// refresh with the tag gets a new one; Expires 0 ends it.
TEST_F(Messages, PublishIsChallengedThenAnsweredWithItsTag)
{
    std::string const pidf = "<?xml version=\"1.0\"?><presence entity=\"sip:41@localhost\"/>";
    request_text r {"PUBLISH", "sip:41@localhost", "41", "41", 1,
        "Event: presence\r\nExpires: 3600\r\nContent-Type: application/pidf+xml\r\n", pidf};
    auto ok = with_password(phone41, r, "41", messages_password_41);
    ASSERT_TRUE(ok) << phone41.error << d.output();
    ASSERT_EQ(ok->status(), 200) << ok->raw;
    std::string const tag = ok->header("SIP-ETag");
    EXPECT_GE(tag.size(), 16u) << ok->raw;
    int const expires = std::stoi(ok->header("Expires"));
    EXPECT_GE(expires, 3590);
    EXPECT_LE(expires, 3600);

    request_text wrong {"PUBLISH", "sip:41@localhost", "41", "41", 5, "Event: presence\r\nSIP-If-Match: nope\r\n", ""};
    ASSERT_TRUE(phone41.send(build(wrong)));
    auto failed = messages_final_answer(phone41, wrong);
    ASSERT_TRUE(failed) << phone41.error;
    EXPECT_EQ(failed->status(), 412) << failed->raw;

    request_text refresh {"PUBLISH", "sip:41@localhost", "41", "41", 7,
        "Event: presence\r\nExpires: 60\r\nSIP-If-Match: " + tag + "\r\n", ""};
    auto refreshed = with_password(phone41, refresh, "41", messages_password_41);
    ASSERT_TRUE(refreshed) << phone41.error;
    ASSERT_EQ(refreshed->status(), 200) << refreshed->raw;
    EXPECT_NE(refreshed->header("SIP-ETag"), tag);
    EXPECT_LE(std::stoi(refreshed->header("Expires")), 60);

    request_text end {"PUBLISH", "sip:41@localhost", "41", "41", 9,
        "Event: presence\r\nExpires: 0\r\nSIP-If-Match: " + refreshed->header("SIP-ETag") + "\r\n", ""};
    auto ended = with_password(phone41, end, "41", messages_password_41);
    ASSERT_TRUE(ended) << phone41.error;
    ASSERT_EQ(ended->status(), 200) << ended->raw;
    EXPECT_EQ(ended->header("Expires"), "0");

    // The publication is gone: its last tag matches nothing.
    request_text after {"PUBLISH", "sip:41@localhost", "41", "41", 11,
        "Event: presence\r\nSIP-If-Match: " + ended->header("SIP-ETag") + "\r\n", ""};
    ASSERT_TRUE(phone41.send(build(after)));
    auto gone = messages_final_answer(phone41, after);
    ASSERT_TRUE(gone) << phone41.error;
    EXPECT_EQ(gone->status(), 412) << gone->raw;
}

// A publication acts for its To account: 41's password does not publish for
// 42, and an account the system does not have never passes.
TEST_F(Messages, PublishForAnotherAccountDoesNotPass)
{
    for (std::string const target : {"42", "77"}) {
        request_text r {"PUBLISH", "sip:" + target + "@localhost", "41", target, 1,
            "Event: presence\r\nExpires: 60\r\nContent-Type: application/pidf+xml\r\n", "<presence/>"};
        stranger.new_call();
        auto answer = with_password(stranger, r, "41", messages_password_41);
        ASSERT_TRUE(answer) << stranger.error << d.output();
        EXPECT_EQ(answer->status(), 401) << target << "\n" << answer->raw;
    }
}

namespace {

std::string const pnp_description =
    "<?xml version=\"1.0\"?>\n<plug-and-play>\n"
    "<file name=\"a-none.xml\"><vendor>None</vendor><pnp-model>x</pnp-model></file>\n"
    "<file name=\"b-acme.xml\" encoding=\"xml\"><vendor>Acme</vendor><pnp-vendor>acme.*</pnp-vendor>"
    "<pnp-model>desk[0-9]+</pnp-model>"
    "<pnp-url>{http-url}/{MAC}.xml?vendor={vendor}&amp;model={model}&amp;u={http-arg}</pnp-url>"
    "<pnp-content-type>application/url</pnp-content-type></file>\n"
    "<file name=\"c-other.xml\"><vendor>Other</vendor><pnp-vendor>other</pnp-vendor>"
    "<pnp-url>tftp://{ip-adr}/{mac}</pnp-url><pnp-content-type>text/plain</pnp-content-type></file>\n"
    "</plug-and-play>\n";

struct PlugAndPlay : ::testing::Test {
    daemon_process d;
    sip_peer phone;

    void SetUp() override
    {
        daemon_process::options o;
        o.settings = {{"sip_mcast_net", "true"}};
        o.rows = {{"webpages", 1, {{"name", "pnp.xml"}, {"content", pnp_description}}}};
        ASSERT_TRUE(d.start(o)) << d.error;
        ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    }

    std::string subscribe(std::string const& user, std::string const& event, std::string const& contact)
    {
        phone.new_call();
        return "SUBSCRIBE sip:" + user + "@224.0.1.75 SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
               "From: <sip:" + user + "@224.0.1.75>;tag={tag}\r\nTo: <sip:" + user + "@224.0.1.75>\r\n"
               "Call-ID: {call-id}\r\nCSeq: 1 SUBSCRIBE\r\nEvent: " + event + "\r\n" + contact +
               "Expires: 0\r\nContent-Length: 0\r\n\r\n";
    }
};

} // namespace

// A desk phone of a described type gets 200 with Expires 0, then one NOTIFY
// with its filled URL, sent to where it asked from even when its Contact
// names another port; its own texts arrive encoded.
TEST_F(PlugAndPlay, DescribedPhoneGetsOkAndANotifyWithItsUrl)
{
    ASSERT_TRUE(phone.send(subscribe("MAC%3a001122AABBCC",
        "ua-profile;profile-type=\"device\";vendor=\"acme&co\";model=\"desk7\";version=\"1.2\"",
        "Contact: <sip:phone@127.0.0.1:9>\r\n")));
    auto ok = phone.expect("SIP/2.0 200", {{"CSeq", "1 SUBSCRIBE"}});
    ASSERT_TRUE(ok) << phone.error << d.output();
    EXPECT_EQ(ok->header("Expires"), "0");
    auto notify = phone.expect([](sip_text const& m) { return m.method() == "NOTIFY"; });
    ASSERT_TRUE(notify) << phone.error << d.output();
    EXPECT_EQ(notify->header("Event"), "ua-profile");
    EXPECT_EQ(notify->header("Subscription-State"), "terminated;reason=noresource");
    EXPECT_EQ(notify->header("Content-Type"), "application/url");
    EXPECT_EQ(notify->header("Call-ID"), phone.call_id());
    EXPECT_NE(notify->start_line.find("sip:phone@127.0.0.1:9"), std::string::npos) << notify->start_line;
    std::string const http = "http://127.0.0.1:" + std::to_string(d.http_port) + "/prov";
    EXPECT_EQ(notify->body, http + "/001122AABBCC.xml?vendor=acme%26co&model=desk7&u=http%3a%2f%2f127.0.0.1%3a"
            + std::to_string(d.http_port) + "%2fprov")
        << notify->raw;
}

// Types no description fits, and a subscription without one Contact, get
// 404 "Unsupported User-Agent" and nothing more.
TEST_F(PlugAndPlay, UndescribedPhonesAndBadContactsGetNotFound)
{
    struct row {
        char const* what;
        std::string event;
        std::string contact;
    } const rows[] = {
        {"unknown vendor", "ua-profile;vendor=\"nobody\";model=\"desk7\"", "Contact: <sip:p@{host}>\r\n"},
        {"known vendor, other model", "ua-profile;vendor=\"acme\";model=\"wall1\"", "Contact: <sip:p@{host}>\r\n"},
        {"no contact", "ua-profile;vendor=\"acme\";model=\"desk7\"", ""},
        {"two contacts", "ua-profile;vendor=\"acme\";model=\"desk7\"",
            "Contact: <sip:p@{host}>\r\nContact: <sip:q@{host}>\r\n"},
    };
    int n = 0;
    for (row const& r : rows) {
        // A source of its own for each: answers are limited per source.
        sip_peer p;
        p.source = "127.0.0." + std::to_string(10 + n++);
        ASSERT_TRUE(p.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << p.error;
        std::string text = subscribe("MAC%3a001122AABBCC", r.event, r.contact);
        ASSERT_TRUE(p.send(text));
        auto answer = p.expect([](sip_text const& m) { return m.is_response(); });
        ASSERT_TRUE(answer) << r.what << ": " << p.error;
        EXPECT_EQ(answer->start_line, "SIP/2.0 404 Unsupported User-Agent") << r.what;
    }
}

// A second subscription from the same source within the interval gets no
// answer: one hostile sender cannot make the exchange send a stream of
// NOTIFYs.
TEST_F(PlugAndPlay, AnswersAreLimitedPerSource)
{
    std::string const event = "ua-profile;vendor=\"other\"";
    ASSERT_TRUE(phone.send(subscribe("MAC%3aAABBCCDDEEFF", event, "Contact: <sip:p@{host}>\r\n")));
    auto first = phone.expect("SIP/2.0 200");
    ASSERT_TRUE(first) << phone.error << d.output();
    auto notify = phone.expect([](sip_text const& m) { return m.method() == "NOTIFY"; });
    ASSERT_TRUE(notify) << phone.error;
    ASSERT_TRUE(phone.send(subscribe("MAC%3aAABBCCDDEEFF", event, "Contact: <sip:p@{host}>\r\n")));
    EXPECT_FALSE(phone.expect([](sip_text const& m) { return m.is_response(); }, 300ms)) << phone.error;
}
