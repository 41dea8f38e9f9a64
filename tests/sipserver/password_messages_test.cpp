// SetPassword on the SIP-server half: through the real bus dispatcher, the
// binding's next REGISTER is checked against the new password, and the old
// one no longer passes.

#include <gtest/gtest.h>

#include <string>

#include "bus/queue.h"
#include "bus/soap_register.h"
#include "bus/ssoap.h"
#include "security/auth.h"
#include "sip/sip_message.h"
#include "sipserver/publish.h"
#include "sipserver/regserv.h"
#include "tests/support/text.h"

namespace {

str password_messages_make(std::string const& s) { return str(s.data(), int(s.size())); }
std::string password_messages_text(str const& v) { return test_text::text(v); }

std::string posted()
{
    std::string all;
    str envelope;
    while (ctrl_queue_pop(envelope))
        all += password_messages_text(envelope);
    return all;
}

// Hands what call control sent down to the SIP-server dispatcher.
void deliver_down()
{
    str envelope;
    while (srv_queue_pop(envelope))
        handle_ssoap(envelope);
}

sip_message register_request(int cseq, std::string const& authorization = {})
{
    std::string t = "REGISTER sip:localhost SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bKsp"
        + std::to_string(cseq) + "\r\nFrom: <sip:100@localhost>;tag=1\r\nTo: <sip:100@localhost>\r\n"
        "Call-ID: setpw-1\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\nContact: <sip:100@192.0.2.7>\r\n"
        "Expires: 60\r\n";
    if (!authorization.empty())
        t += "Authorization: " + authorization + "\r\n";
    sip_message m(password_messages_make(t + "Content-Length: 0\r\n\r\n"));
    m.source = ip_port(utils::compact_ip(str("192.0.2.7")), 5060);
    m.transport = transport_type(1);
    return m;
}

std::string password_messages_credentials(std::string const& nonce, std::string const& password)
{
    std::string const response = password_messages_text(auth_md5_hex(password_messages_make(nonce), str("100"), str("localhost"), password_messages_make(password),
        str("REGISTER"), str("sip:localhost"), str(), str(), str()));
    return "Digest username=\"100\",realm=\"localhost\",nonce=\"" + nonce
        + "\",uri=\"sip:localhost\",response=\"" + response + "\",algorithm=MD5";
}

// The newest nonce the binding holds: a fresh challenge was just sent.
std::string open_nonce(reg_in& r)
{
    return r.state().nonces.empty() ? std::string() : password_messages_text(*r.state().nonces.begin());
}

struct SetPassword : ::testing::Test {
    void SetUp() override
    {
        install_registrar_bus_handlers();
        install_publish_bus_handlers();
        clear_reg_ins();
        posted();
        deliver_down();
    }
    void TearDown() override
    {
        clear_reg_ins();
        posted();
        deliver_down();
    }
};

} // namespace

TEST_F(SetPassword, TakesEffectOnTheNextRegister)
{
    sip_message first = register_request(1);
    reg_in& r = create_registration(first);
    r.set_from(first.from);
    r.handle_register_request(first);
    ASSERT_NE(posted().find("<sns:GetRegisterPolicy>"), std::string::npos);
    registrar_policy_set(str("<CallID>setpw-1</CallID><Found>true</Found><Realm>localhost</Realm>"
                             "<Username>100</Username><Password>old-secret</Password>"));
    ASSERT_EQ(r.state().nonces.size(), 1u) << "the queued REGISTER was challenged";

    // Call control changes the password (the builder the accounts use).
    soap_set_password(str("setpw-1"), str("new & <secret>"));
    deliver_down();
    EXPECT_EQ(password_messages_text(r.password), "new & <secret>");
    EXPECT_EQ(password_messages_text(r.realm), "localhost");
    EXPECT_EQ(password_messages_text(r.user), "100");

    // The old password is challenged again; the new one passes.
    std::string nonce = open_nonce(r);
    sip_message old_try = register_request(2, password_messages_credentials(nonce, "old-secret"));
    r.handle_register_request(old_try);
    EXPECT_EQ(posted().find("<sns:RegisterRequest>"), std::string::npos);
    ASSERT_EQ(r.state().nonces.size(), 1u);
    nonce = open_nonce(r);
    sip_message new_try = register_request(3, password_messages_credentials(nonce, "new & <secret>"));
    r.handle_register_request(new_try);
    EXPECT_NE(posted().find("<sns:RegisterRequest>"), std::string::npos);
}

// A binding the SIP server does not know: nothing happens.
TEST_F(SetPassword, UnknownBindingIsIgnored)
{
    soap_set_password(str("nobody"), str("x"));
    deliver_down();
    EXPECT_TRUE(reg_ins.empty());
    EXPECT_EQ(posted(), "");
}
