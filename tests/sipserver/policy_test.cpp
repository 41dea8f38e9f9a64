// The Digest check of the server side and the answers of the client side.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/parse.h"
#include "security/auth.h"
#include "sip/sip_message.h"
#include "sipserver/policy.h"
#include "tests/support/text.h"

namespace {

std::string policy_text(str const& v) { return test_text::text(v); }
str policy_make(std::string const& s) { return str(s.data(), int(s.size())); }

sip_message policy_request(std::string const& uri = "sip:localhost")
{
    return sip_message(policy_make("REGISTER " + uri
        + " SIP/2.0\r\n"
          "Via: SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bKa\r\n"
          "From: <sip:100@localhost>;tag=1\r\n"
          "To: <sip:100@localhost>\r\n"
          "Call-ID: c1\r\n"
          "CSeq: 1 REGISTER\r\n"
          "Contact: <sip:100@192.0.2.7>\r\n"
          "Content-Length: 0\r\n\r\n"));
}

std::string response_for(std::string const& nonce, std::string const& uri, std::string const& pass = "pw",
    std::string const& user = "100", std::string const& realm = "localhost")
{
    return policy_text(auth_md5_hex(policy_make(nonce), policy_make(user), policy_make(realm), policy_make(pass), str("REGISTER"), policy_make(uri), str(),
        str(), str()));
}

// The value of a parameter of a header value: name=value or name="value".
std::string param(std::string const& value, std::string const& name)
{
    return policy_text(get_list_element(policy_make(value.substr(value.find(' ') + 1)), policy_make(name), ','));
}

} // namespace

// Which Authorization values prove the credentials, and what each does to
// the open nonces.
TEST(Policy, CheckAuthenticationTable)
{
    struct row {
        char const* what;
        std::string credentials; // {n} stands for the open nonce
        bool passes;
        bool nonce_known;
        bool wrong;
    };
    std::string const n = "0123456789abcdef0123456789abcdef";
    std::string const good = response_for(n, "sip:localhost");
    auto creds = [&](std::string const& fields) { return "Digest " + fields; };
    std::vector<row> const rows = {
        {"right", creds("username=\"100\",realm=\"localhost\",nonce=\"" + n + "\",uri=\"sip:localhost\",response=\""
                        + good + "\""), true, true, false},
        {"no username", creds("realm=\"localhost\",nonce=\"" + n + "\",uri=\"sip:localhost\",response=\"" + good
                            + "\""), false, true, true},
        {"another user", creds("username=\"101\",realm=\"localhost\",nonce=\"" + n
                             + "\",uri=\"sip:localhost\",response=\"" + response_for(n, "sip:localhost", "pw", "101")
                             + "\""), false, true, true},
        {"no realm", creds("username=\"100\",nonce=\"" + n + "\",uri=\"sip:localhost\",response=\"" + good + "\""),
            false, true, true},
        {"another digest-uri", creds("username=\"100\",realm=\"localhost\",nonce=\"" + n
                                   + "\",uri=\"sip:other\",response=\"" + response_for(n, "sip:other") + "\""),
            false, true, true},
        {"no uri", creds("username=\"100\",realm=\"localhost\",nonce=\"" + n + "\",response=\"" + good + "\""), false,
            true, true},
        {"wrong password", creds("username=\"100\",realm=\"localhost\",nonce=\"" + n
                               + "\",uri=\"sip:localhost\",response=\"" + response_for(n, "sip:localhost", "x") + "\""),
            false, true, true},
        {"unknown nonce", creds("username=\"100\",realm=\"localhost\",nonce=\"ffff\",uri=\"sip:localhost\",response=\""
                              + good + "\""), false, false, false},
        {"upper-case response", creds("username=\"100\",realm=\"localhost\",nonce=\"" + n
                                    + "\",uri=\"sip:localhost\",response=\"" + policy_text(policy_make(good).toupper()) + "\""),
            false, true, true},
    };
    sip_message const r = policy_request();
    for (row const& c : rows) {
        SCOPED_TRACE(c.what);
        std::set<str> nonces = {policy_make(n), str("other")};
        bool known = false, wrong = false;
        EXPECT_EQ(check_authentication(policy_make(c.credentials), r, str("localhost"), str("100"), str("pw"), nonces, known,
                      wrong),
            c.passes);
        EXPECT_EQ(known, c.nonce_known);
        EXPECT_EQ(wrong, c.wrong);
        // Whatever the outcome, a nonce that was tried is spent.
        EXPECT_EQ(nonces.count(policy_make(n)), c.nonce_known ? 0u : 1u);
        EXPECT_EQ(nonces.count(str("other")), 1u);
    }
}

// The same credentials twice: the second finds its nonce spent.
TEST(Policy, NonceIsGoodForOneRequest)
{
    std::string const n = policy_text(get_nonce_string());
    ASSERT_EQ(n.size(), 32u);
    std::set<str> nonces = {policy_make(n)};
    std::string const c = "Digest username=\"100\",realm=\"localhost\",nonce=\"" + n
        + "\",uri=\"sip:localhost\",response=\"" + response_for(n, "sip:localhost") + "\"";
    bool known = false, wrong = false;
    sip_message const r = policy_request();
    EXPECT_TRUE(check_authentication(policy_make(c), r, str("localhost"), str("100"), str("pw"), nonces, known, wrong));
    EXPECT_FALSE(check_authentication(policy_make(c), r, str("localhost"), str("100"), str("pw"), nonces, known, wrong));
    EXPECT_FALSE(known);
    // Nonces come from the kernel: no two alike.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; i++)
        seen.insert(policy_text(get_nonce_string()));
    EXPECT_EQ(seen.size(), 1000u);
}

// However many challenges go unanswered, the open nonces stay bounded.
TEST(Policy, OpenNoncesAreBounded)
{
    std::set<str> nonces;
    sip_message r = policy_request();
    for (int i = 0; i < 300; i++)
        EXPECT_TRUE(check_md5(r, nonces, str("localhost"), str("100"), str("pw")));
    EXPECT_EQ(int(nonces.size()), max_open_nonces);
}

// The client's answers: qop "auth" chosen from a list, no qop without it, the
// From host as realm when the challenge names none, and a Digest challenge
// found after a Basic one.
TEST(Policy, AnswerChallengeHeader)
{
    auto answer = [](std::vector<str> const& challenges) {
        return policy_text(answer_challenge_header(str("Authorization"), str("c1"), challenges, str("from.example"),
            str("INVITE"), str("sip:200@pbx.example"), str("alice"), str("pw"), -1));
    };
    std::string const with_qop = answer({str("Digest realm=\"pbx\",nonce=\"abc\",qop=\"auth-int,auth\",opaque=\"o1\"")});
    EXPECT_EQ(param(with_qop, "qop"), "auth");
    EXPECT_NE(with_qop.find(",nc=00000001,"), std::string::npos) << with_qop;
    std::string const cnonce = param(with_qop, "cnonce");
    EXPECT_EQ(cnonce.size(), 8u);
    EXPECT_EQ(param(with_qop, "opaque"), "o1");
    EXPECT_EQ(param(with_qop, "response"),
        policy_text(auth_md5_hex(str("abc"), str("alice"), str("pbx"), str("pw"), str("INVITE"), str("sip:200@pbx.example"),
            str("auth"), str("00000001"), policy_make(cnonce))));

    std::string const only_int = answer({str("Digest nonce=\"n2\",qop=\"auth-int\"")});
    EXPECT_EQ(param(only_int, "realm"), "from.example");
    EXPECT_EQ(only_int.find("qop="), std::string::npos) << only_int;
    EXPECT_EQ(param(only_int, "response"),
        policy_text(auth_md5_hex(str("n2"), str("alice"), str("from.example"), str("pw"), str("INVITE"),
            str("sip:200@pbx.example"), str(), str(), str())));

    std::string const after_basic = answer({str("Basic realm=\"x\""), str("digest realm=\"d\",nonce=\"n3\"")});
    EXPECT_EQ(param(after_basic, "nonce"), "n3");
    EXPECT_TRUE(answer({str("Basic realm=\"x\"")}).empty());
}
