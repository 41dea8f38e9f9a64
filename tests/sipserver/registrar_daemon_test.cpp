// The registrar against the real daemon: accounts seeded as table rows, a
// phone over UDP, and the bus messages the daemon logs at level 9.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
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
#include "tests/support/web_client.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::table_row;

std::string const registrar_password = "s3cret-100";

// Domain "localhost" with the extensions 100 (password above), 101 (an
// empty password) and 102 (a password of its own).
std::vector<table_row> account_rows()
{
    return {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "100"}, {"display", "100"}}},
        {"extensions", 1, {{"password", registrar_password}}},
        {"users", 2, {{"alias", "2"}, {"domain", "1"}, {"type", "extensions"}, {"id", "2"}}},
        {"user_alias", 2, {{"user", "2"}, {"domain", "1"}, {"name", "101"}, {"display", "101"}}},
        {"extensions", 2, {{"password", ""}}},
        {"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "extensions"}, {"id", "3"}}},
        {"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "102"}, {"display", "102"}}},
        {"extensions", 3, {{"password", "s3cret-102"}}},
    };
}

std::string s(str const& v) { return test_text::text(v); }

using test_support::digest_param;

struct phone_request {
    std::string user = "100";
    std::string method = "REGISTER";
    int cseq = 1;
    std::string expires = "3600";
    std::string extra;
    std::string to_tag;
    std::string contact_user; // defaults to the user
    std::string host = "localhost";
    std::string contact; // the whole Contact value; defaults to the user's
};

std::string register_text(phone_request const& r, std::string const& authorization = {})
{
    std::string const contact_user = r.contact_user.empty() ? r.user : r.contact_user;
    std::string const contact = r.contact.empty() ? "<sip:" + contact_user + "@{host}>" : r.contact;
    std::string text = r.method + " sip:" + r.host +
        " SIP/2.0\r\n"
        "Via: SIP/2.0/{transport} {host};branch={branch}\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:" +
        r.user + "@" + r.host + ">;tag={tag}\r\nTo: <sip:" + r.user + "@" + r.host + ">" +
        (r.to_tag.empty() ? "" : ";tag=" + r.to_tag) + "\r\nCall-ID: {call-id}\r\nCSeq: " + std::to_string(r.cseq) +
        " " + r.method + "\r\nContact: " + contact + "\r\nExpires: " + r.expires + "\r\n" + r.extra;
    if (!authorization.empty())
        text += "Authorization: " + authorization + "\r\n";
    return text + "Content-Length: {content-length}\r\n\r\n";
}

std::string registrar_credentials(std::string const& user, std::string const& pass, std::string const& nonce,
    std::string const& uri, std::string const& realm = "localhost", std::string const& method = "REGISTER")
{
    std::string const response = s(auth_md5_hex(str(nonce.c_str()), str(user.c_str()), str(realm.c_str()),
        str(pass.c_str()), str(method.c_str()), str(uri.c_str()), str(), str(), str()));
    return "Digest username=\"" + user + "\",realm=\"" + realm + "\",nonce=\"" + nonce + "\",uri=\"" + uri
        + "\",response=\"" + response + "\",algorithm=MD5";
}

struct RegistrarDaemon : ::testing::Test {
    daemon_process d;
    sip_peer phone;

    void start(std::map<std::string, std::string> settings = {})
    {
        daemon_process::options o;
        o.args = {"--log", "9"};
        o.rows = account_rows();
        o.settings = std::move(settings);
        ASSERT_TRUE(d.start(o)) << d.error;
        ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    }

    // Sends the request and waits for its final answer.
    std::optional<sip_text> ask(phone_request const& r, std::string const& authorization = {})
    {
        if (!phone.send(register_text(r, authorization)))
            return std::nullopt;
        return phone.expect([&](sip_text const& m) {
            return m.is_response() && m.status() >= 200
                && m.header("CSeq") == std::to_string(r.cseq) + " " + r.method;
        });
    }

    // The 401, then the request with credentials for its nonce: the answer.
    std::optional<sip_text> register_with_password(phone_request r, std::string const& pass = registrar_password)
    {
        auto challenge = ask(r);
        if (!challenge || challenge->status() != 401)
            return challenge;
        r.cseq++;
        std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
        return ask(r, registrar_credentials(r.user, pass, nonce, "sip:" + r.host, r.host, r.method));
    }

    int bus_count(std::string const& element) const { return d.count_output("<sns:" + element + ">"); }
    bool wait_bus(std::string const& element, int times) const
    {
        return const_cast<daemon_process&>(d).wait_for_output("<sns:" + element + ">", 5000ms, times);
    }
};

} // namespace

// The first REGISTER is challenged; the same with Digest credentials gets
// 200 with the Contact and its granted expiry, and call control hears of it.
TEST_F(RegistrarDaemon, ChallengeThenDigestGivesOkWithContact)
{
    start();
    phone_request r;
    auto challenge = ask(r);
    ASSERT_TRUE(challenge) << phone.error << d.output();
    ASSERT_EQ(challenge->status(), 401) << challenge->raw;
    std::string const www = challenge->header("WWW-Authenticate");
    EXPECT_EQ(www.rfind("Digest realm=\"localhost\"", 0), 0u) << www;
    std::string const nonce = digest_param(www, "nonce");
    EXPECT_EQ(nonce.size(), 32u);

    r.cseq = 2;
    auto ok = ask(r, registrar_credentials("100", registrar_password, nonce, "sip:localhost"));
    ASSERT_TRUE(ok) << phone.error << d.output();
    ASSERT_EQ(ok->status(), 200) << ok->raw;
    std::string const contact = ok->header("Contact");
    EXPECT_NE(contact.find("sip:100@"), std::string::npos) << contact;
    size_t const at = contact.find("expires=");
    ASSERT_NE(at, std::string::npos) << contact;
    int const granted = std::stoi(contact.substr(at + 8));
    // Clamped to max_expires (360) and spread by two seconds.
    EXPECT_GE(granted, 358);
    EXPECT_LE(granted, 362);
    EXPECT_TRUE(wait_bus("RegisterRequest", 1)) << d.output();
    EXPECT_EQ(bus_count("GetRegisterPolicy"), 1);
}

// An unchanged refresh is answered at once and reported as RRU; a changed
// one (another User-Agent) is checked again and becomes a RegisterRequest;
// an Expires of 0 removes the binding, which call control hears as
// RegisterExpires.
TEST_F(RegistrarDaemon, RefreshChangeAndRemoval)
{
    start();
    phone_request r;
    auto ok = register_with_password(r);
    ASSERT_TRUE(ok && ok->status() == 200) << (ok ? ok->raw : phone.error) << d.output();
    ASSERT_TRUE(wait_bus("RegisterRequest", 1)) << d.output();
    std::string const to_tag = ok->header("To").substr(ok->header("To").find("tag=") + 4);

    r.cseq = 3;
    r.to_tag = to_tag;
    auto refresh = ask(r);
    ASSERT_TRUE(refresh) << phone.error;
    EXPECT_EQ(refresh->status(), 200) << refresh->raw;
    EXPECT_TRUE(wait_bus("RRU", 1)) << d.output();
    EXPECT_EQ(bus_count("RegisterRequest"), 1);

    // A REGISTER opens no dialog: most phones refresh without the To tag.
    // The tag the system gives it is the binding's own, so that is no change
    // either.
    r.cseq = 4;
    r.to_tag.clear();
    auto untagged = ask(r);
    ASSERT_TRUE(untagged) << phone.error;
    EXPECT_EQ(untagged->status(), 200) << untagged->raw;
    EXPECT_EQ(untagged->header("To").substr(untagged->header("To").find("tag=") + 4), to_tag) << untagged->raw;
    EXPECT_TRUE(wait_bus("RRU", 2)) << d.output();
    EXPECT_EQ(bus_count("RegisterRequest"), 1);
    r.to_tag = to_tag;

    // Another User-Agent: a change, proven again.
    r.cseq = 5;
    r.extra = "User-Agent: phone/2\r\n";
    auto changed = register_with_password(r);
    ASSERT_TRUE(changed) << phone.error;
    EXPECT_EQ(changed->status(), 200) << changed->raw;
    EXPECT_TRUE(wait_bus("RegisterRequest", 2)) << d.output();
    EXPECT_EQ(bus_count("RRU"), 2);

    // Removal: Expires 0, answered without Contact, and the binding goes.
    r.cseq = 10;
    r.expires = "0";
    auto removed = register_with_password(r);
    ASSERT_TRUE(removed) << phone.error;
    EXPECT_EQ(removed->status(), 200) << removed->raw;
    EXPECT_FALSE(removed->has("Contact")) << removed->raw;
    EXPECT_TRUE(wait_bus("RegisterExpires", 1)) << d.output();
}

// A binding whose expiry runs out is removed with RegisterExpires.
TEST_F(RegistrarDaemon, BindingIsRemovedAtExpiry)
{
    start({{"min_expires", "1"}, {"max_expires", "1"}});
    phone_request r;
    r.expires = "1";
    auto ok = register_with_password(r);
    ASSERT_TRUE(ok && ok->status() == 200) << (ok ? ok->raw : phone.error) << d.output();
    EXPECT_EQ(bus_count("RegisterExpires"), 0);
    // 1 s granted plus 15 s of grace.
    EXPECT_TRUE(d.wait_for_output("<sns:RegisterExpires>", 25000ms)) << d.output();
}

// A nonce is good for one request: sent again, the same credentials are
// challenged afresh. Credentials for another digest-uri, user or realm are
// refused however right their hash.
TEST_F(RegistrarDaemon, ReplayedNonceAndWrongDigestFields)
{
    start({{"blacklist_attempts", "100"}});
    struct row {
        char const* what;
        std::string user, realm, uri;
    };
    std::vector<row> const wrong = {
        {"another digest-uri", "100", "localhost", "sip:elsewhere.example"},
        {"another realm", "100", "elsewhere.example", "sip:localhost"},
    };
    int cseq = 1;
    for (row const& w : wrong) {
        SCOPED_TRACE(w.what);
        phone.new_call();
        phone_request r;
        r.cseq = cseq++;
        auto challenge = ask(r);
        ASSERT_TRUE(challenge && challenge->status() == 401) << phone.error;
        std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
        r.cseq = cseq++;
        auto refused = ask(r, registrar_credentials(w.user, registrar_password, nonce, w.uri, w.realm));
        ASSERT_TRUE(refused) << phone.error;
        EXPECT_EQ(refused->status(), 401) << refused->raw;
    }

    phone.new_call();
    phone_request r;
    r.cseq = cseq++;
    auto challenge = ask(r);
    ASSERT_TRUE(challenge && challenge->status() == 401) << phone.error;
    std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
    std::string const creds = registrar_credentials("100", registrar_password, nonce, "sip:localhost");
    r.cseq = cseq++;
    auto ok = ask(r, creds);
    ASSERT_TRUE(ok && ok->status() == 200) << (ok ? ok->raw : phone.error);
    // The same credentials for a change: the nonce is spent.
    r.cseq = cseq++;
    r.extra = "User-Agent: replay\r\n";
    auto replay = ask(r, creds);
    ASSERT_TRUE(replay) << phone.error;
    EXPECT_EQ(replay->status(), 401) << replay->raw;
    EXPECT_NE(digest_param(replay->header("WWW-Authenticate"), "nonce"), nonce);
}

// An account with an empty password is challenged and never admitted,
// unless allow_empty_passwords says so.
TEST_F(RegistrarDaemon, EmptyPasswordIsRefusedUnlessAllowed)
{
    start({{"blacklist_attempts", "100"}});
    phone_request r;
    r.user = "101";
    auto first = register_with_password(r, "");
    ASSERT_TRUE(first) << phone.error;
    EXPECT_EQ(first->status(), 401) << first->raw;
}

TEST_F(RegistrarDaemon, EmptyPasswordPassesWhenAllowed)
{
    start({{"allow_empty_passwords", "true"}});
    phone_request r;
    r.user = "101";
    auto ok = ask(r);
    ASSERT_TRUE(ok) << phone.error;
    EXPECT_EQ(ok->status(), 200) << ok->raw;
}

// Four authentication failures within a second block the source, and call
// control hears it with BlackListAdr; the blocked source then gets nothing.
TEST_F(RegistrarDaemon, FourFailuresBlockTheSource)
{
    start();
    int cseq = 1;
    for (int i = 0; i < 4; i++) {
        phone_request r;
        r.cseq = cseq++;
        auto challenge = ask(r);
        ASSERT_TRUE(challenge && challenge->status() == 401) << phone.error << d.output();
        std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
        r.cseq = cseq++;
        auto refused = ask(r, registrar_credentials("100", "wrong", nonce, "sip:localhost"));
        ASSERT_TRUE(refused) << phone.error;
        EXPECT_EQ(refused->status(), 401);
        EXPECT_NE(refused->header("Warning").find("Password does not match"), std::string::npos) << refused->raw;
    }
    EXPECT_TRUE(d.wait_for_output("<sns:BlackListAdr><Adr>127.0.0.1</Adr><State>true</State>", 5000ms))
        << d.output();
    phone_request r;
    r.cseq = cseq++;
    ASSERT_TRUE(phone.send(register_text(r)));
    EXPECT_TRUE(phone.silent_for(300ms));
}

// Challenges alone (a phone that sends a burst of requests at boot) never
// block the source.
TEST_F(RegistrarDaemon, ChallengesAloneDoNotBlock)
{
    start();
    for (int i = 1; i <= 8; i++) {
        phone.new_call();
        phone_request r;
        r.cseq = i;
        auto challenge = ask(r);
        ASSERT_TRUE(challenge) << phone.error << d.output();
        EXPECT_EQ(challenge->status(), 401);
    }
    EXPECT_EQ(bus_count("BlackListAdr"), 0);
}

// A text message speaks for its From account: from the account's registered
// flow it is taken, from anywhere else it must prove the credentials, and
// an account with no binding is refused.
TEST_F(RegistrarDaemon, MessageOnlyFromTheBindingOrWithCredentials)
{
    start({{"blacklist_attempts", "100"}});
    phone_request r;
    auto ok = register_with_password(r);
    ASSERT_TRUE(ok && ok->status() == 200) << (ok ? ok->raw : phone.error) << d.output();

    auto message = [](std::string const& user, int cseq, std::string const& authorization = {}) {
        std::string text = "MESSAGE sip:101@localhost SIP/2.0\r\n"
                           "Via: SIP/2.0/{transport} {host};branch={branch}\r\n"
                           "From: <sip:"
            + user + "@localhost>;tag={tag}\r\nTo: <sip:101@localhost>\r\nCall-ID: {call-id}\r\nCSeq: "
            + std::to_string(cseq) + " MESSAGE\r\nContent-Type: text/plain\r\n";
        if (!authorization.empty())
            text += "Authorization: " + authorization + "\r\n";
        return text + "Content-Length: {content-length}\r\n\r\nhello";
    };
    auto answer = [](sip_peer& p, int cseq) {
        return p.expect([cseq](sip_text const& m) {
            return m.is_response() && m.header("CSeq") == std::to_string(cseq) + " MESSAGE";
        });
    };

    phone.new_call();
    ASSERT_TRUE(phone.send(message("100", 1)));
    auto own = answer(phone, 1);
    ASSERT_TRUE(own) << phone.error;
    EXPECT_EQ(own->status(), 200) << own->raw;

    sip_peer elsewhere;
    ASSERT_TRUE(elsewhere.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << elsewhere.error;
    ASSERT_TRUE(elsewhere.send(message("100", 1)));
    auto challenged = answer(elsewhere, 1);
    ASSERT_TRUE(challenged) << elsewhere.error;
    ASSERT_EQ(challenged->status(), 401) << challenged->raw;
    std::string const nonce = digest_param(challenged->header("WWW-Authenticate"), "nonce");
    ASSERT_TRUE(elsewhere.send(
        message("100", 2, registrar_credentials("100", registrar_password, nonce, "sip:101@localhost", "localhost", "MESSAGE"))));
    auto proven = answer(elsewhere, 2);
    ASSERT_TRUE(proven) << elsewhere.error;
    EXPECT_EQ(proven->status(), 200) << proven->raw;

    // 101 has no binding at all: challenged as an account that could
    // answer, so that the answer tells nothing of its bindings.
    ASSERT_TRUE(elsewhere.send(message("101", 3)));
    auto refused = answer(elsewhere, 3);
    ASSERT_TRUE(refused) << elsewhere.error;
    EXPECT_EQ(refused->status(), 401) << refused->raw;
}

namespace {

// The rows of a table as files on disk: file name to content.
std::map<std::string, std::string> rows_on_disk(daemon_process const& d, std::string const& table)
{
    std::map<std::string, std::string> rows;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(d.dir() + "/" + table, ec)) {
        std::string const name = e.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
            rows[name] = d.read_file(table + "/" + name);
    }
    return rows;
}

// The one access-list row of the address, blocked by the daemon itself: a
// black entry with the moment of the block.
bool blocked_row_of(daemon_process const& d, std::string const& adr)
{
    for (auto const& [name, row] : rows_on_disk(d, "accesslist"))
        if (row.find("<adr>" + adr + "</adr>") != std::string::npos &&
            row.find("<type>false</type>") != std::string::npos && row.find("<mask>32</mask>") != std::string::npos &&
            row.find("<expires></expires>") == std::string::npos && row.find("<expires/>") == std::string::npos)
            return true;
    return false;
}

struct BlackList : RegistrarDaemon {
    int cseq = 1;

    // One wrong password for the user: challenged, then refused.
    void wrong_password(std::string const& user)
    {
        phone.new_call();
        phone_request r;
        r.user = user;
        r.cseq = cseq++;
        auto challenge = ask(r);
        ASSERT_TRUE(challenge && challenge->status() == 401) << phone.error << d.output();
        std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
        r.cseq = cseq++;
        auto refused = ask(r, registrar_credentials(user, "wrong", nonce, "sip:localhost"));
        ASSERT_TRUE(refused) << phone.error;
        EXPECT_EQ(refused->status(), 401) << refused->raw;
    }

    // A correct login of the user: 200.
    void login(std::string const& user, std::string const& pass)
    {
        phone.new_call();
        phone_request r;
        r.user = user;
        r.cseq = cseq;
        cseq += 2;
        auto ok = register_with_password(r, pass);
        ASSERT_TRUE(ok) << phone.error << d.output();
        EXPECT_EQ(ok->status(), 200) << ok->raw;
    }

    // A REGISTER of the phone is answered within the time.
    bool served(std::chrono::milliseconds within)
    {
        phone.new_call();
        phone_request r;
        r.cseq = cseq++;
        if (!phone.send(register_text(r)))
            return false;
        return phone
            .expect(
                [&](sip_text const& m) {
                    return m.is_response() && m.header("CSeq") == std::to_string(r.cseq) + " REGISTER";
                },
                within)
            .has_value();
    }
};

} // namespace

// Guessing from one address blocks it, fast or slow, whatever accounts it
// tries and whatever other account succeeds in between; the block is kept as
// an access-list row with its moment, and ends after blacklist_expires: the
// address is served again, a correct login works, and the row is gone.
TEST_F(BlackList, GuessingBlocksUntilTheExpiry)
{
    struct row {
        char const* what;
        std::function<void(BlackList&)> attack;
    };
    auto wrong = [](char const* user, int times, std::chrono::milliseconds pause) {
        return [=](BlackList& t) {
            for (int i = 0; i < times; i++) {
                if (i > 0) {
                    EXPECT_TRUE(t.phone.silent_for(pause));
                }
                t.wrong_password(user);
            }
        };
    };
    row const rows[] = {
        {"fast guessing", wrong("100", 4, 0ms)},
        {"one guess every half second", wrong("100", 4, 500ms)},
        {"guessing at unknown accounts", wrong("999", 4, 0ms)},
        {"the attacker's own account succeeds between the guesses",
            [](BlackList& t) {
                t.wrong_password("100");
                t.wrong_password("999");
                t.login("102", "s3cret-102");
                t.wrong_password("100");
                t.login("102", "s3cret-102");
                t.wrong_password("100");
            }},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        d.stop();
        phone.close();
        cseq = 1;
        start({{"blacklist_expires", "2"}});
        r.attack(*this);
        if (HasFatalFailure())
            return;
        auto const blocked_at = std::chrono::steady_clock::now();
        // Blocked: nothing comes back, and the access list holds the block.
        EXPECT_FALSE(served(400ms)) << d.output();
        for (auto deadline = blocked_at + 5s;
             !blocked_row_of(d, "127.0.0.1") && std::chrono::steady_clock::now() < deadline;)
            EXPECT_TRUE(phone.silent_for(100ms));
        EXPECT_TRUE(blocked_row_of(d, "127.0.0.1")) << d.output();

        // Released after the expiry, not before.
        bool back = false;
        for (auto deadline = blocked_at + 15s; !back && std::chrono::steady_clock::now() < deadline;)
            back = served(300ms);
        ASSERT_TRUE(back) << d.output();
        EXPECT_GE(std::chrono::steady_clock::now() - blocked_at, 1500ms);
        login("100", registrar_password);
        for (auto deadline = std::chrono::steady_clock::now() + 5s;
             blocked_row_of(d, "127.0.0.1") && std::chrono::steady_clock::now() < deadline;)
            EXPECT_TRUE(served(300ms));
        EXPECT_FALSE(blocked_row_of(d, "127.0.0.1")) << d.output();
    }
}

// Guesses spread wider than the window (shortened here) never block; a
// correct login of the guessed account forgets its failures.
TEST_F(BlackList, SpreadGuessesAndOwnSuccessDoNotBlock)
{
    start({{"blacklist_window", "1"}, {"blacklist_period", "0"}});
    for (int i = 0; i < 6; i++) {
        if (i > 0) {
            EXPECT_TRUE(phone.silent_for(1100ms));
        }
        wrong_password("100");
    }
    EXPECT_TRUE(served(2s)) << d.output();

    d.stop();
    phone.close();
    start();
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 3; i++)
            wrong_password("100");
        login("100", registrar_password);
    }
    EXPECT_TRUE(served(2s)) << d.output();
    EXPECT_TRUE(rows_on_disk(d, "accesslist").empty());
}

// A scan learns nothing: REGISTER and SUBSCRIBE for an account that does
// not exist, or in a domain the exchange does not know, get the same answers
// as for an existing account: a challenge with the From host as realm, a
// fresh challenge for credentials of a nonce never issued, and a refusal of
// wrong credentials.
TEST_F(RegistrarDaemon, UnknownAccountsAreAnsweredAsKnownOnes)
{
    start({{"blacklist_attempts", "100"}});
    struct row {
        char const* what;
        std::string method, user, host;
    };
    row const rows[] = {
        {"an existing extension", "REGISTER", "100", "localhost"},
        {"no such extension", "REGISTER", "999", "localhost"},
        {"a subscription of an existing extension", "SUBSCRIBE", "100", "localhost"},
        {"a subscription of no such extension", "SUBSCRIBE", "999", "localhost"},
        {"an unknown domain", "REGISTER", "100", "elsewhere.example"},
    };
    // What an answer shows a scanner: status, reason, header names, realm
    // and warning.
    auto shape = [](sip_text const& m) {
        std::string out = m.start_line + "|";
        for (auto const& [name, value] : m.headers)
            out += name + ",";
        return out + "|" + digest_param(m.header("WWW-Authenticate"), "realm") + "|" + m.header("Warning");
    };
    std::string expected[3];
    int cseq = 1;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        phone.new_call();
        phone_request q;
        q.method = r.method;
        q.user = r.user;
        q.host = r.host;
        if (r.method == "SUBSCRIBE")
            q.extra = "Event: presence\r\n";
        q.cseq = cseq++;
        auto challenge = ask(q);
        ASSERT_TRUE(challenge) << phone.error << d.output();
        EXPECT_EQ(challenge->status(), 401) << challenge->raw;
        EXPECT_EQ(digest_param(challenge->header("WWW-Authenticate"), "realm"), r.host) << challenge->raw;

        q.cseq = cseq++;
        auto stranger = ask(
            q, registrar_credentials(r.user, registrar_password, "0123456789abcdef0123456789abcdef", "sip:" + r.host, r.host, r.method));
        ASSERT_TRUE(stranger) << phone.error << d.output();
        EXPECT_EQ(stranger->status(), 401) << stranger->raw;
        EXPECT_FALSE(digest_param(stranger->header("WWW-Authenticate"), "nonce").empty()) << stranger->raw;

        std::string const nonce = digest_param(stranger->header("WWW-Authenticate"), "nonce");
        q.cseq = cseq++;
        auto refused = ask(q, registrar_credentials(r.user, "wrong", nonce, "sip:" + r.host, r.host, r.method));
        ASSERT_TRUE(refused) << phone.error << d.output();
        EXPECT_EQ(refused->status(), 401) << refused->raw;

        std::string const shapes[3] = {shape(*challenge), shape(*stranger), shape(*refused)};
        for (int i = 0; i < 3; i++) {
            // The realm is the From host of each row.
            std::string s = shapes[i];
            for (size_t at = s.find(r.host); at != std::string::npos; at = s.find(r.host, at))
                s.replace(at, r.host.size(), "HOST");
            if (expected[i].empty())
                expected[i] = s;
            EXPECT_EQ(s, expected[i]) << i;
        }
    }
}

// "Contact: *" with Expires 0 removes every binding of the account once its
// credentials are proven, and is answered 200 without Contact: a call to the
// account then rings no phone. Without credentials it is challenged; with
// another expiry or another Contact beside it, refused.
TEST_F(RegistrarDaemon, ContactStarRemovesEveryBinding)
{
    start({{"blacklist_attempts", "100"}, {"allow_empty_passwords", "true"}});
    sip_peer desk, soft;
    for (sip_peer* p : {&desk, &soft}) {
        ASSERT_TRUE(p->open(sip_peer::udp, AF_INET, d.sip_udp_port)) << p->error;
        ASSERT_TRUE(p->send(register_text(phone_request {})));
        auto challenge = p->expect("SIP/2.0 401", {{"CSeq", "1 REGISTER"}});
        ASSERT_TRUE(challenge) << p->error;
        phone_request r;
        r.cseq = 2;
        std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
        ASSERT_TRUE(p->send(register_text(r, registrar_credentials("100", registrar_password, nonce, "sip:localhost"))));
        ASSERT_TRUE(p->expect("SIP/2.0 200", {{"CSeq", "2 REGISTER"}})) << p->error << d.output();
    }
    ASSERT_TRUE(wait_bus("RegisterRequest", 2)) << d.output();

    struct row {
        char const* what;
        std::string contact, expires;
        int status;
    };
    row const refused[] = {
        {"a star with an expiry", "*", "3600", 400},
        {"a star beside a contact", "*, <sip:100@{host}>", "0", 400},
        {"a star without credentials", "*", "0", 401},
    };
    int cseq = 1;
    for (row const& r : refused) {
        SCOPED_TRACE(r.what);
        phone.new_call();
        phone_request q;
        q.contact = r.contact;
        q.expires = r.expires;
        q.cseq = cseq++;
        auto answer = ask(q);
        ASSERT_TRUE(answer) << phone.error;
        EXPECT_EQ(answer->status(), r.status) << answer->raw;
    }
    EXPECT_EQ(bus_count("RegisterExpires"), 0) << d.output();

    phone.new_call();
    phone_request star;
    star.contact = "*";
    star.expires = "0";
    star.cseq = cseq;
    auto removed = register_with_password(star);
    ASSERT_TRUE(removed) << phone.error;
    EXPECT_EQ(removed->status(), 200) << removed->raw;
    EXPECT_FALSE(removed->has("Contact")) << removed->raw;
    EXPECT_TRUE(wait_bus("RegisterExpires", 2)) << d.output();

    // 101 calls 100: no phone of 100 rings; the caller is turned away or
    // reaches 100's mailbox.
    sip_peer caller;
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
    caller.send("INVITE sip:100@localhost SIP/2.0\r\n"
                "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                "Max-Forwards: 70\r\n"
                "From: <sip:101@localhost>;tag={tag}\r\n"
                "To: <sip:100@localhost>\r\n"
                "Call-ID: {call-id}\r\n"
                "CSeq: 1 INVITE\r\n"
                "Contact: <sip:101@{host}>\r\n"
                "Content-Type: application/sdp\r\n"
                "Content-Length: {content-length}\r\n\r\n"
                "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
    auto final = caller.expect([](sip_text const& m) { return m.is_response() && m.status() >= 200; }, 10s);
    ASSERT_TRUE(final) << caller.error << d.output();
    EXPECT_TRUE(final->status() >= 300 || final->status() == 200) << final->raw;
    for (sip_peer* p : {&desk, &soft})
        for (auto const& m : p->skipped)
            EXPECT_NE(m.method(), "INVITE") << m.raw;
    EXPECT_FALSE(desk.expect("INVITE ", {}, 300ms));
    EXPECT_FALSE(soft.expect("INVITE ", {}, 300ms));
}

// A binding made over TCP goes with its connection, told to call control at
// once; the SIP timer thread serves on: a later "Contact: *" still removes
// the binding left over UDP through its timer.
TEST_F(RegistrarDaemon, ClosedConnectionRemovesItsBindingAndTimersRunOn)
{
    start({{"blacklist_attempts", "100"}, {"allow_empty_passwords", "true"}});
    sip_peer stream, datagram;
    ASSERT_TRUE(stream.open(sip_peer::tcp, AF_INET, d.sip_tcp_port)) << stream.error;
    ASSERT_TRUE(datagram.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << datagram.error;
    for (sip_peer* p : {&stream, &datagram}) {
        ASSERT_TRUE(p->send(register_text(phone_request {})));
        auto challenge = p->expect("SIP/2.0 401", {{"CSeq", "1 REGISTER"}});
        ASSERT_TRUE(challenge) << p->error;
        phone_request r;
        r.cseq = 2;
        std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
        ASSERT_TRUE(p->send(register_text(r, registrar_credentials("100", registrar_password, nonce, "sip:localhost"))));
        ASSERT_TRUE(p->expect("SIP/2.0 200", {{"CSeq", "2 REGISTER"}})) << p->error << d.output();
    }
    ASSERT_TRUE(wait_bus("RegisterRequest", 2)) << d.output();
    EXPECT_EQ(bus_count("RegisterExpires"), 0) << d.output();

    stream.close();
    ASSERT_TRUE(wait_bus("RegisterExpires", 1)) << d.output();

    phone_request star;
    star.contact = "*";
    star.expires = "0";
    auto removed = register_with_password(star);
    ASSERT_TRUE(removed) << phone.error;
    EXPECT_EQ(removed->status(), 200) << removed->raw;
    EXPECT_TRUE(wait_bus("RegisterExpires", 2)) << d.output();
}

namespace {

// A domain administrator gives extension 100 a new SIP password on the
// account page of the running exchange. Its registered phone's next
// REGISTER that is checked (one that changes the binding) passes with the
// new password and is challenged again with the old one.
TEST_F(RegistrarDaemon, PasswordChangedOnThePagesTakesEffectOnTheNextRegister)
{
    daemon_process::options o;
    o.rows = account_rows();
    for (auto& row : o.rows)
        if (row.table == "extensions" && row.id == 3) {
            row.columns.push_back({"admin", "true"});
            row.columns.push_back({"web_pass", "web-102"});
        }
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;

    phone_request r;
    auto ok = register_with_password(r);
    ASSERT_TRUE(ok && ok->status() == 200) << (ok ? ok->raw : phone.error) << d.output();

    std::string const fresh = "n3w & <secret>";
    std::string const session = test_support::http_session(d.http_port, "102", "web-102", "domain");
    ASSERT_EQ(session.size(), 20u) << "the domain administrator could not log in: " << session;
    test_support::http_answer const saved = test_support::http_ask(d.http_port,
        test_support::http_post_form("/dom_index.htm", session,
            {{"id", "1"}, {"editaccount", "Save"}, {"password", fresh}, {"password_again", fresh}}));
    ASSERT_EQ(saved.status, "HTTP/1.1 200 Ok") << saved.head;

    // The new password passes. The change travels to the SIP side on the
    // bus after the page answered: a try that comes first is challenged
    // again, and the phone tries once more, within a deadline.
    int agent = 2;
    std::optional<sip_text> with_new;
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    do {
        r.cseq += 2;
        r.extra = "User-Agent: phone/" + std::to_string(agent++) + "\r\n";
        with_new = register_with_password(r, fresh);
    } while (with_new && with_new->status() == 401 && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(with_new) << phone.error;
    EXPECT_EQ(with_new->status(), 200) << with_new->raw << d.output();

    // The old one no longer does.
    r.cseq += 2;
    r.extra = "User-Agent: phone/" + std::to_string(agent++) + "\r\n";
    auto const with_old = register_with_password(r, registrar_password);
    ASSERT_TRUE(with_old) << phone.error;
    EXPECT_EQ(with_old->status(), 401) << with_old->raw;
}

} // namespace

// A phone that registers its contact anew under another Call-ID (after a
// restart) replaces its binding, which goes at once as at its expiry
// (RFC 3261 10.3 step 7): the bindings follow the contacts, not the
// registrations. A REGISTER without Contact is challenged like any other and
// then answered with the bindings of its address-of-record.
TEST_F(RegistrarDaemon, NewCallIdReplacesTheBindingOfItsContact)
{
    start({{"blacklist_attempts", "100"}});
    sip_peer soft;
    soft.source = "127.0.0.2";
    ASSERT_TRUE(soft.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << soft.error;
    auto register_from = [&](sip_peer& p) -> std::optional<sip_text> {
        if (!p.send(register_text(phone_request {})))
            return std::nullopt;
        auto challenge = p.expect("SIP/2.0 401", {{"CSeq", "1 REGISTER"}});
        if (!challenge)
            return challenge;
        phone_request r;
        r.cseq = 2;
        std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
        if (!p.send(register_text(r, registrar_credentials("100", registrar_password, nonce, "sip:localhost"))))
            return std::nullopt;
        return p.expect("SIP/2.0 200", {{"CSeq", "2 REGISTER"}});
    };
    ASSERT_TRUE(register_from(soft)) << soft.error;
    int const times = 4;
    for (int i = 0; i < times; i++) {
        phone.new_call();
        ASSERT_TRUE(register_from(phone)) << phone.error << d.output();
    }
    ASSERT_TRUE(wait_bus("RegisterRequest", times + 1)) << d.output();
    // Each registration of the phone but the last was replaced.
    EXPECT_TRUE(wait_bus("RegisterExpires", times - 1)) << d.output();
    EXPECT_EQ(bus_count("RegisterExpires"), times - 1) << d.output();

    // What is bound: the soft phone's contact and the phone's, once each.
    phone.new_call();
    std::string query = register_text(phone_request {});
    query.erase(query.find("Contact: "), query.find("\r\n", query.find("Contact: ")) + 2 - query.find("Contact: "));
    ASSERT_TRUE(phone.send(query));
    auto challenge = phone.expect("SIP/2.0 401", {{"CSeq", "1 REGISTER"}});
    ASSERT_TRUE(challenge) << phone.error << d.output();
    std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
    phone_request again;
    again.cseq = 2;
    query = register_text(again, registrar_credentials("100", registrar_password, nonce, "sip:localhost"));
    query.erase(query.find("Contact: "), query.find("\r\n", query.find("Contact: ")) + 2 - query.find("Contact: "));
    ASSERT_TRUE(phone.send(query));
    auto bound = phone.expect("SIP/2.0 200", {{"CSeq", "2 REGISTER"}});
    ASSERT_TRUE(bound) << phone.error << d.output();
    std::vector<std::string> contacts;
    for (std::string const& c : bound->all("Contact"))
        contacts.push_back(c.substr(0, c.find('>') + 1));
    std::sort(contacts.begin(), contacts.end());
    EXPECT_EQ(contacts, (std::vector<std::string> {"<sip:100@" + phone.host() + ">", "<sip:100@" + soft.host() + ">"}))
        << bound->raw;
    // It bound nothing itself.
    EXPECT_EQ(bus_count("RegisterRequest"), times + 1) << d.output();
}
