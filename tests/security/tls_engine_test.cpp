// Two engines talking to each other over a certificate chain made by the
// openssl tool; the checks of the server's certificate and of a client
// certificate; hostile handshakes each ended with its alert; and tolmund's
// client against openssl s_server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/utils.h"
#include "security/auth.h"
#include "security/certificates.h"
#include "security/rsa.h"
#include "security/tls.h"
#include "security/tls_crypto.h"
#include "tests/security/crypto_tools.h"
#include "tests/support/listening_child.h"
#include "tests/support/ports.h"

using namespace crypto_tools;

namespace {

std::vector<std::pair<int, str>> messages_of(str const& out);
str server_hello_session(str const& body);

class TlsEngine : public ::testing::Test {
protected:
    static scratch* dir;

    // One PKI for the suite: a root and a leaf for pbx.example.com (and a
    // second root that nobody trusts, with a leaf of the same name).
    static void SetUpTestSuite()
    {
        // Without openssl each test fails in SetUp, naming the package.
        if (find_program("openssl").empty())
            return;
        dir = new scratch;
        dir->write("req.cnf",
            "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n"
            "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
            "[leaf]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:pbx.example.com\n");
        for (std::string const root : {"root", "other"}) {
            openssl(*dir, "req -x509 -config req.cnf -extensions ca -newkey rsa:2048 -nodes -keyout " + root +
                    ".key -out " + root + ".pem -subj /CN=Test" + root + " -days 30 -sha256");
            std::string const leaf = root == "root" ? "leaf" : "stranger";
            openssl(*dir, "req -new -config req.cnf -newkey rsa:2048 -nodes -keyout " + leaf + ".key -out " + leaf +
                    ".csr -subj /CN=pbx.example.com");
            openssl(*dir, "x509 -req -in " + leaf + ".csr -CA " + root + ".pem -CAkey " + root + ".key -CAcreateserial -out " +
                    leaf + ".pem -extfile req.cnf -extensions leaf -days 10 -sha256");
            // The store reads PKCS#1 keys.
            openssl(*dir, "rsa -in " + leaf + ".key -traditional -out " + leaf + ".rsa");
        }
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    void SetUp() override
    {
        REQUIRE_TOOL("openssl");
        ASSERT_TRUE(dir) << "the certificates could not be made";
        install("leaf", true, true);
    }

    str text(std::string const& name) { return to_str(dir->read(name)); }

    // The leaf (with its key) becomes the installation's own certificate;
    // its root is trusted for servers and clients as asked.
    void install(std::string const& leaf, bool trust_servers, bool trust_clients)
    {
        certificate::certmap.clear();
        certificate const own =
            certificate::import(certificate::c_domain, str("own.invalid"), text(leaf + ".pem"), text(leaf + ".rsa"));
        certificate::certmap.clear();
        certificate::certmap[certificate::c_default] = own;
        if (trust_servers)
            certificate::import(certificate::c_server, str("Testroot"), text("root.pem"), str());
        certificate::client_ca_names.clear();
        if (trust_clients) {
            certificate const root =
                certificate::import(certificate::c_client, str("Testroot"), text("root.pem"), str());
            certificate::client_ca_names.push_back(root.get_subject());
        }
    }

    // Moves bytes between the two until neither has anything to say; the
    // hook may change or drop what the server sends (s2c) or the client
    // sends (c2s).
    static void pump(tls& client, tls& server, std::function<void(str&, bool)> const& hook = nullptr)
    {
        for (int round = 0; round < 20; round++) {
            str c2s = client.filter_output(str());
            if (hook)
                hook(c2s, true);
            str const to_server = server.filter_input(c2s);
            str s2c = server.filter_output(str());
            if (hook)
                hook(s2c, false);
            client.filter_input(s2c);
            if (c2s.empty() && s2c.empty())
                return;
        }
    }

    // A whole handshake on the listener "HTTPS 127.0.0.1:443" of a client
    // for pbx.example.com, which presents the installation's certificate
    // when the server asks for one; the session id the server gave.
    static str client_session(tls& server, bool ask)
    {
        tls client;
        server.enable_session(str("HTTPS 127.0.0.1:443"));
        server.request_client_certificate(ask);
        client.set_domain(str("pbx.example.com"));
        client.start_client();
        return session_of_handshake(client, server);
    }
    // A whole handshake between the two; the session id the server gave.
    static str session_of_handshake(tls& client, tls& server)
    {
        str id;
        pump(client, server, [&](str& bytes, bool to_server) {
            if (!to_server && id.empty())
                for (auto const& m : messages_of(bytes))
                    if (m.first == 2)
                        id = server_hello_session(m.second);
        });
        return id;
    }
};
scratch* TlsEngine::dir = nullptr;

TEST_F(TlsEngine, HandshakeAndDataBothWays)
{
    tls server, client;
    server.enable_session(str("test"));
    client.set_domain(str("pbx.example.com"));
    client.start_client();
    // Data handed in before the handshake waits for it.
    str const early = client.filter_output(str("early words"));
    EXPECT_EQ(early[0], 22); // only the ClientHello
    str received = server.filter_input(early);
    for (int round = 0; round < 10; round++) {
        str const c2s = client.filter_output(str());
        received += server.filter_input(c2s);
        client.filter_input(server.filter_output(str()));
    }
    ASSERT_TRUE(server.is_established());
    ASSERT_TRUE(client.is_established());
    EXPECT_EQ(client.get_server_info(), str("pbx.example.com"));
    EXPECT_EQ(received, str("early words"));

    // 40000 bytes leave as records of 16384, 16384 and 7232 bytes of
    // plaintext (each with 8 bytes of nonce and a 16-byte tag).
    str const big(static_cast<unsigned char>('x'), 40000);
    str const records = server.filter_output(big);
    std::vector<int> lengths;
    for (int at = 0; at + 5 <= records.length(); at += 5 + (records[at + 3] << 8 | records[at + 4]))
        lengths.push_back(records[at + 3] << 8 | records[at + 4]);
    EXPECT_EQ(lengths, (std::vector<int> {16384 + 24, 16384 + 24, 7232 + 24}));
    // Delivered one byte at a time, the data comes out whole.
    str back;
    for (int i = 0; i < records.length(); i++)
        back += client.filter_input(records.substr(i, 1));
    EXPECT_EQ(back, big);

    // A changed byte of a protected record ends the engine with bad_record_mac.
    str bad = client.filter_output(str("hello"));
    bad.set_character(bad.length() - 1, static_cast<unsigned char>(bad[bad.length() - 1] ^ 0x40));
    EXPECT_TRUE(server.filter_input(bad).empty());
    EXPECT_EQ(server.last_alert_sent(), int(tls::bad_record_mac));
    EXPECT_TRUE(server.is_closed());
}

TEST_F(TlsEngine, ServerCertificateChecks)
{
    struct row {
        char const* what;
        std::string leaf;
        bool trusted;
        char const* domain;
        int alert; // -1: the handshake completes
        bool rejected;
    } const rows[] = {
        {"the right name", "leaf", true, "pbx.example.com", -1, false},
        {"the right name in upper case", "leaf", true, "PBX.Example.COM", -1, false},
        {"no name asked for", "leaf", true, "", -1, false},
        {"a wrong name", "leaf", true, "other.example.com", tls::certificate_unknown, true},
        {"a name below the certificate's", "leaf", true, "a.pbx.example.com", tls::certificate_unknown, true},
        {"an untrusted chain", "leaf", false, "pbx.example.com", tls::unsupported_certificate, true},
        {"a chain of another root", "stranger", true, "pbx.example.com", tls::unsupported_certificate, true},
    };
    for (auto const& r : rows) {
        install(r.leaf, r.trusted, false);
        tls server, client;
        client.set_domain(str(r.domain));
        client.start_client();
        // Data handed in at once must not leave before the server was
        // verified.
        str leaked = server.filter_input(client.filter_output(str("secret")));
        pump(client, server);
        leaked += server.filter_input(str());
        if (r.alert < 0) {
            EXPECT_TRUE(client.is_established()) << r.what;
            EXPECT_TRUE(server.is_established()) << r.what;
        } else {
            EXPECT_EQ(client.last_alert_sent(), r.alert) << r.what;
            EXPECT_TRUE(client.is_closed()) << r.what;
            EXPECT_FALSE(server.is_established()) << r.what;
            EXPECT_EQ(server.last_alert_received(), r.alert) << r.what;
        }
        EXPECT_EQ(client.certificate_rejected(), r.rejected) << r.what;
        EXPECT_TRUE(leaked.empty()) << r.what;
        // The owner reports a rejected certificate once, with its name.
        str subject, der;
        EXPECT_EQ(client.take_rejected_report(subject, der), r.rejected) << r.what;
        if (r.rejected) {
            EXPECT_EQ(der, client.get_rejected_certificate()) << r.what;
            EXPECT_FALSE(subject.empty()) << r.what;
            EXPECT_FALSE(client.take_rejected_report(subject, der)) << r.what;
        }
    }
}

TEST_F(TlsEngine, ClientCertificateNeedsItsSignature)
{
    // Honest: the server learns the client's name.
    {
        tls server, client;
        server.request_client_certificate(true);
        client.set_domain(str("pbx.example.com"));
        client.start_client();
        pump(client, server);
        ASSERT_TRUE(server.is_established());
        EXPECT_EQ(server.get_client_info(), str("pbx.example.com"));
    }
    // The CertificateVerify (sent in the clear before the ChangeCipherSpec)
    // with one bit of its signature changed: refused, no name given.
    {
        tls server, client;
        server.request_client_certificate(true);
        client.set_domain(str("pbx.example.com"));
        client.start_client();
        pump(client, server, [](str& bytes, bool to_server) {
            if (!to_server)
                return;
            for (int at = 0; at + 9 < bytes.length(); at += 5 + (bytes[at + 3] << 8 | bytes[at + 4])) {
                int const len = bytes[at + 3] << 8 | bytes[at + 4];
                // Handshake records hold Certificate, ClientKeyExchange and
                // CertificateVerify; find the last (type 15) by walking.
                if (bytes[at] != 22)
                    continue;
                for (int m = at + 5; m + 4 <= at + 5 + len;) {
                    int const mlen = bytes[m + 1] << 16 | bytes[m + 2] << 8 | bytes[m + 3];
                    if (bytes[m] == 15)
                        bytes.set_character(m + 4 + mlen - 1, static_cast<unsigned char>(bytes[m + 4 + mlen - 1] ^ 1));
                    m += 4 + mlen;
                }
            }
        });
        EXPECT_FALSE(server.is_established());
        EXPECT_EQ(server.last_alert_sent(), int(tls::decrypt_error));
        EXPECT_TRUE(server.get_client_info().empty());
    }
    // Not asked for when no installed authority could vouch for a client.
    {
        install("leaf", true, false);
        tls server, client;
        server.request_client_certificate(true);
        client.set_domain(str("pbx.example.com"));
        client.start_client();
        pump(client, server);
        ASSERT_TRUE(server.is_established());
        EXPECT_TRUE(server.get_client_info().empty());
    }
}

TEST_F(TlsEngine, FullHandshakesFillTheSessionCache)
{
    int const before = tls::sessions_size();
    tls server;
    server.enable_session(str("test"));
    tls client;
    client.start_client();
    pump(client, server);
    ASSERT_TRUE(server.is_established());
    EXPECT_EQ(tls::sessions_size(), before + 1);
    EXPECT_FALSE(server.session_resumed());
}

// A record of the type with the body, in the clear.
str record(int type, str const& body)
{
    str r;
    r += static_cast<unsigned char>(type);
    r += static_cast<unsigned char>(3);
    r += static_cast<unsigned char>(3);
    r += static_cast<unsigned char>(body.length() >> 8);
    r += static_cast<unsigned char>(body.length());
    return r + body;
}

str handshake(int type, str const& body)
{
    str m;
    m += static_cast<unsigned char>(type);
    m += static_cast<unsigned char>(body.length() >> 16);
    m += static_cast<unsigned char>(body.length() >> 8);
    m += static_cast<unsigned char>(body.length());
    return m + body;
}

TEST_F(TlsEngine, HostileHandshakesAreRefused)
{
    str const ccs = record(20, str(static_cast<unsigned char>(1), 1));
    str const app = record(23, str("GET / HTTP/1.0\r\n\r\n"));
    str const finished = record(22, handshake(20, str(static_cast<unsigned char>(0), 12)));
    str const done = record(22, handshake(14, str()));
    str const key_exchange = record(22, handshake(16, str(static_cast<unsigned char>(32), 1) + str('k', 32)));
    str const oversized = str("\x17\x03\x03\x40\x01", 5) + str('a', 16385);

    // What the server is sent first; the alert it must send.
    struct server_row {
        char const* what;
        str bytes;
        int alert;
    } const server_rows[] = {
        {"Finished first", finished, tls::unexpected_message},
        {"ClientKeyExchange first", key_exchange, tls::unexpected_message},
        {"an early ChangeCipherSpec", ccs, tls::unexpected_message},
        {"application data before the handshake", app, tls::unexpected_message},
        {"an oversized record", oversized, tls::record_overflow},
        {"an unknown record type", record(99, str("x")), tls::unexpected_message},
        {"an empty handshake record", record(22, str()), tls::unexpected_message},
        {"a hello of TLS 1.0", record(22, handshake(1, str("\x03\x01", 2) + str('r', 32) + str("\x00\x00\x02\x00\x2f\x01\x00", 7))),
            tls::protocol_version},
        {"a hello without a common suite",
            record(22, handshake(1, str("\x03\x03", 2) + str('r', 32) + str("\x00\x00\x02\x00\x0a\x01\x00", 7))),
            tls::handshake_failure},
        {"a truncated hello", record(22, handshake(1, str("\x03\x03\x01", 3))), tls::decode_error},
        {"a handshake message longer than allowed", record(22, str("\x0b\x7f\xff\xff", 4)), tls::decode_error},
    };
    for (auto const& r : server_rows) {
        tls server;
        EXPECT_TRUE(server.filter_input(r.bytes).empty()) << r.what;
        EXPECT_EQ(server.last_alert_sent(), r.alert) << r.what;
        EXPECT_TRUE(server.is_closed()) << r.what;
        // The alert goes out; nothing else does, and nothing more is taken.
        str const out = server.filter_output(str("data"));
        EXPECT_EQ(out.length(), 7) << r.what;
        EXPECT_EQ(out[0], 21) << r.what;
        EXPECT_EQ(out[5], 2) << r.what;
        EXPECT_TRUE(server.filter_input(app).empty()) << r.what;
    }

    // What the client is sent after its ClientHello.
    struct client_row {
        char const* what;
        str bytes;
        int alert;
    } const client_rows[] = {
        {"ServerHelloDone first", done, tls::unexpected_message},
        {"an early ChangeCipherSpec", ccs, tls::unexpected_message},
        {"application data before the handshake", app, tls::unexpected_message},
        {"Finished first", finished, tls::unexpected_message},
        {"an oversized record", oversized, tls::record_overflow},
    };
    for (auto const& r : client_rows) {
        tls client;
        client.start_client();
        client.filter_output(str());
        client.filter_input(r.bytes);
        EXPECT_EQ(client.last_alert_sent(), r.alert) << r.what;
        EXPECT_TRUE(client.is_closed()) << r.what;
    }

    // Changes to a real exchange.
    struct flow_row {
        char const* what;
        std::function<void(str&, bool)> hook;
        bool client_alerts; // else the server does
        int alert;
    } const flow_rows[] = {
        {"a ServerHello choosing a suite that was not offered",
            [](str& b, bool to_server) {
                // Record header 5, message header 4, version 2, random 32,
                // then the session id and the suite.
                if (!to_server && b.length() > 44 && b[5] == 2) {
                    int const at = 5 + 4 + 2 + 32 + 1 + b[5 + 4 + 2 + 32];
                    b.set_character(at, 0x00);
                    b.set_character(at + 1, 0x2f);
                }
            },
            true, tls::illegal_parameter},
        {"a ChangeCipherSpec before the ClientKeyExchange",
            [](str& b, bool to_server) {
                // The client's flight with its ChangeCipherSpec moved in front.
                if (to_server && b[0] == 22 && b.length() > 5 && b[5] == 16) {
                    int const first = 5 + (b[3] << 8 | b[4]);
                    b = b.substr(first, 6) + b.substr(0, first) + b.substr(first + 6);
                }
            },
            false, tls::unexpected_message},
        {"a Finished that does not verify (the ClientHello changed on the way)",
            [](str& b, bool to_server) {
                // The extended master secret extension renamed: both sides
                // make the same keys, but the transcripts differ.
                if (to_server && b[0] == 22 && b[5] == 1)
                    for (int i = 5 + 4 + 35; i + 3 < b.length(); i++)
                        if (b[i] == 0x00 && b[i + 1] == 0x17 && b[i + 2] == 0 && b[i + 3] == 0)
                            b.set_character(i + 1, 0x77);
            },
            false, tls::decrypt_error},
        {"a changed byte in the server's Certificate",
            [](str& b, bool to_server) {
                if (!to_server && b[0] == 22 && b[5] == 2 && b.length() > 300)
                    b.set_character(200, static_cast<unsigned char>(b[200] ^ 1));
            },
            true, -2},
    };
    for (auto const& r : flow_rows) {
        tls server, client;
        client.set_domain(str("pbx.example.com"));
        client.start_client();
        pump(client, server, r.hook);
        EXPECT_FALSE(server.is_established()) << r.what;
        EXPECT_FALSE(client.is_established()) << r.what;
        tls const& alerting = r.client_alerts ? client : server;
        if (r.alert == -2)
            EXPECT_GE(alerting.last_alert_sent(), 0) << r.what;
        else
            EXPECT_EQ(alerting.last_alert_sent(), r.alert) << r.what;
    }
}

// A ClientHello of the version with the suites (two bytes each), no
// extensions.
str old_hello(int version, std::vector<int> const& suites)
{
    str body;
    body += static_cast<unsigned char>(version >> 8);
    body += static_cast<unsigned char>(version);
    body += str('r', 32);
    body += static_cast<unsigned char>(0);
    body += static_cast<unsigned char>(0);
    body += static_cast<unsigned char>(2 * suites.size());
    for (int s : suites) {
        body += static_cast<unsigned char>(s >> 8);
        body += static_cast<unsigned char>(s);
    }
    body += str("\x01\x00", 2);
    return record(22, handshake(1, body));
}

// SSL 3.0 and TLS 1.0 are answered only with the legacy setting, with the
// client's first RC4 suite and without a ServerKeyExchange; so is a TLS 1.2
// client that offers nothing else served at 1.2.
TEST_F(TlsEngine, OldProtocolsOnlyWhenAllowed)
{
    struct row {
        char const* what;
        str hello;
        int alert_without; // the alert without the setting
        int alert_with;    // -1: answered
        int version, suite;
    } const rows[] = {
        {"SSL 3.0 offering 002F, 0005, 0004", old_hello(0x0300, {0x002f, 0x0005, 0x0004}), tls::protocol_version, -1,
            0x0300, 0x0005},
        {"TLS 1.0 offering 0004", old_hello(0x0301, {0x0004}), tls::protocol_version, -1, 0x0301, 0x0004},
        {"TLS 1.1 is answered with 1.0", old_hello(0x0302, {0x0005}), tls::protocol_version, -1, 0x0301, 0x0005},
        {"TLS 1.0 offering only 000A", old_hello(0x0301, {0x000a}), tls::protocol_version, tls::handshake_failure, 0,
            0},
        {"TLS 1.0 as a fallback", old_hello(0x0301, {0x0005, 0x5600}), tls::protocol_version,
            tls::inappropriate_fallback, 0, 0},
        {"TLS 1.2 offering only RC4 is answered with 1.0", old_hello(0x0303, {0x0004, 0x0005}),
            tls::handshake_failure, -1, 0x0301, 0x0004},
        {"TLS 1.2 offering RC4 and AES-CBC gets AES-CBC", old_hello(0x0303, {0x0005, 0x002f}), -1, -1, 0x0303,
            0x002f},
        {"SSL 2.0", old_hello(0x0200, {0x0005}), tls::protocol_version, tls::protocol_version, 0, 0},
    };
    for (auto const& r : rows) {
        for (bool const legacy : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (legacy ? ", allowed" : ", not allowed"));
            tls server;
            server.allow_legacy(legacy);
            server.filter_input(r.hello);
            str const out = server.filter_output(str());
            int const alert = legacy ? r.alert_with : r.alert_without;
            EXPECT_EQ(server.last_alert_sent(), alert);
            if (alert >= 0)
                continue;
            // ServerHello, Certificate, ServerHelloDone in one output.
            ASSERT_GT(out.length(), 50);
            EXPECT_EQ(out[0], 22);
            EXPECT_EQ(out[1] << 8 | out[2], r.version);
            EXPECT_EQ(out[5], 2);
            EXPECT_EQ(out[9] << 8 | out[10], r.version);
            int const suite_at = 5 + 4 + 2 + 32 + 1 + out[5 + 4 + 2 + 32];
            EXPECT_EQ(out[suite_at] << 8 | out[suite_at + 1], r.suite);
            EXPECT_EQ(server.get_version(), r.version);
            std::vector<int> types;
            for (int at = 0; at + 5 <= out.length(); at += 5 + (out[at + 3] << 8 | out[at + 4])) {
                EXPECT_EQ(out[at + 1] << 8 | out[at + 2], r.version);
                int const end = at + 5 + (out[at + 3] << 8 | out[at + 4]);
                for (int m = at + 5; m + 4 <= end; m += 4 + (out[m + 1] << 16 | out[m + 2] << 8 | out[m + 3]))
                    types.push_back(out[m]);
            }
            EXPECT_EQ(types, (std::vector<int> {2, 11, 14}));
        }
    }
}

// A TLS 1.2 client of the test's own with RSA key exchange and
// TLS_RSA_WITH_AES_128_CBC_SHA, built from the engine's primitives, so that
// it can send what no real client would: a secret of the wrong version or
// not PKCS#1 at all, a record with a changed MAC or padding.
struct cbc_client {
    str client_random = utils::generate_randbin(32), server_random, transcript, master;
    str client_mac, server_mac;
    aes_block client_key, server_key;
    uint64_t write_seq = 0, read_seq = 0;

    str hello()
    {
        str body("\x03\x03", 2);
        body += client_random;
        body += str("\x00\x00\x02\x00\x2f\x01\x00", 7);
        str const m = handshake(1, body);
        transcript += m;
        return record(22, m);
    }

    // The server's flight: its random, and its messages into the transcript.
    std::vector<int> take_flight(str const& out)
    {
        std::vector<int> types;
        for (int at = 0; at + 5 <= out.length(); at += 5 + (out[at + 3] << 8 | out[at + 4])) {
            int const end = at + 5 + (out[at + 3] << 8 | out[at + 4]);
            for (int m = at + 5; m + 4 <= end; m += 4 + (out[m + 1] << 16 | out[m + 2] << 8 | out[m + 3])) {
                int const length = out[m + 1] << 16 | out[m + 2] << 8 | out[m + 3];
                types.push_back(out[m]);
                if (out[m] == 2)
                    server_random = out.substr(m + 6, 32);
                transcript += out.substr(m, 4 + length);
            }
        }
        return types;
    }

    str mac(str const& key, uint64_t seq, int type, str const& data)
    {
        str head;
        for (int i = 7; i >= 0; i--)
            head += static_cast<unsigned char>(seq >> (8 * i));
        head += static_cast<unsigned char>(type);
        head += str("\x03\x03", 2);
        head += static_cast<unsigned char>(data.length() >> 8);
        head += static_cast<unsigned char>(data.length());
        return hmac_sha(key, head + data);
    }

    // One protected record; `spoil` 1 changes a MAC byte, 2 a padding byte.
    str seal(int type, str const& data, int spoil = 0)
    {
        str plain = data + mac(client_mac, write_seq++, type, data);
        int const pad = 15 - plain.length() % 16 + 16; // two padding blocks
        plain += str(static_cast<unsigned char>(pad), pad + 1);
        if (spoil == 1)
            plain.set_character(data.length(), static_cast<unsigned char>(plain[data.length()] ^ 1));
        if (spoil == 2)
            plain.set_character(plain.length() - 2, static_cast<unsigned char>(plain[plain.length() - 2] ^ 1));
        str const iv = utils::generate_randbin(16);
        str out;
        aes_cbc_encrypt(client_key, iv.bytes(), plain.bytes(), out.writable(plain.length()), plain.length());
        return record(type, iv + out);
    }

    // The plaintext of a protected record of the server's, empty when its
    // MAC does not verify.
    str open(str const& rec)
    {
        int const length = rec[3] << 8 | rec[4];
        str const frag = rec.substr(5, length);
        str plain;
        aes_cbc_decrypt(server_key, frag.bytes(), frag.bytes() + 16, plain.writable(length - 16), length - 16);
        int const pad = plain[plain.length() - 1];
        str const data = plain.leftstr(plain.length() - pad - 1 - 20);
        str const tag = plain.substr(data.length(), 20);
        return mac(server_mac, read_seq++, rec[0], data) == tag ? data : str();
    }

    // ClientKeyExchange with the block (k bytes, before encryption), then
    // ChangeCipherSpec and Finished made from the secret the block carries
    // when it is well-formed (else from `secret`).
    str finish(certificate const& own, str const& block, str const& secret)
    {
        rsa_keypair pub;
        pub.set(own.get_exponent(), own.get_modulo());
        str const encrypted = pub.encrypt_key(block);
        str kx;
        kx += static_cast<unsigned char>(encrypted.length() >> 8);
        kx += static_cast<unsigned char>(encrypted.length());
        kx += encrypted;
        str const kx_message = handshake(16, kx);
        transcript += kx_message;
        master = tls::prf(secret, str("master secret"), client_random + server_random, 48);
        str const keys = tls::prf(master, str("key expansion"), server_random + client_random, 72);
        client_mac = keys.substr(0, 20);
        server_mac = keys.substr(20, 20);
        client_key.set_key(keys.bytes() + 40, 16);
        server_key.set_key(keys.bytes() + 56, 16);
        str const verify = tls::prf(master, str("client finished"), auth_sha256(transcript), 12);
        str const fin = handshake(20, verify);
        transcript += fin;
        return record(22, kx_message) + record(20, str(static_cast<unsigned char>(1), 1)) + seal(22, fin);
    }
};

str pkcs1_block(int k, str const& secret, int type = 2)
{
    str block("\x00", 1);
    block += static_cast<unsigned char>(type);
    str pad = utils::generate_randbin(k - 3 - secret.length());
    for (int i = 0; i < pad.length(); i++)
        if (pad[i] == 0)
            pad.set_character(i, 1);
    return block + pad + str("\x00", 1) + secret;
}

// RSA key exchange: a ClientKeyExchange that does not carry a well-formed
// secret of the offered version ends like one whose Finished is wrong, with
// the same alert at the same step; the good one is served.
TEST_F(TlsEngine, RsaKeyExchangeTellsNothingOfTheFailedCheck)
{
    certificate const own = certificate::get_certificate(certificate::c_domain, str());
    int const k = int(own.get_modulo().length());
    ASSERT_GT(k, 100);
    str const good_secret = str("\x03\x03", 2) + utils::generate_randbin(46);
    struct row {
        char const* what;
        str block;
        bool served;
    } const rows[] = {
        {"well-formed", pkcs1_block(k, good_secret), true},
        {"the negotiated version, not the offered one", pkcs1_block(k, str("\x03\x01", 2) + good_secret.substr(2)),
            false},
        {"block type 1", pkcs1_block(k, good_secret, 1), false},
        {"a secret of 47 bytes", pkcs1_block(k, good_secret.leftstr(47)), false},
        {"no zero after the padding", str("\x00\x02", 2) + str('\x11', k - 2 - 48) + good_secret, false},
        {"random bytes", str("\x00", 1) + utils::generate_randbin(k - 1), false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        tls server;
        cbc_client c;
        server.filter_input(c.hello());
        EXPECT_EQ(c.take_flight(server.filter_output(str())), (std::vector<int> {2, 11, 14}));
        EXPECT_EQ(server.get_cipher_suite(), tls::suite_rsa_aes128_cbc_sha);
        server.filter_input(c.finish(own, r.block, good_secret));
        str const out = server.filter_output(str());
        if (!r.served) {
            EXPECT_FALSE(server.is_established());
            EXPECT_EQ(server.last_alert_sent(), tls::bad_record_mac);
            EXPECT_EQ(out.length(), 7);
            continue;
        }
        ASSERT_TRUE(server.is_established()) << server.last_alert_sent();
        // ChangeCipherSpec, then the server's Finished under the new keys.
        ASSERT_GT(out.length(), 6);
        EXPECT_EQ(out.leftstr(6), str("\x14\x03\x03\x00\x01\x01", 6));
        str const fin = c.open(out.substr(6));
        EXPECT_EQ(fin, handshake(20, tls::prf(c.master, str("server finished"), auth_sha256(c.transcript), 12)));
        // Data both ways through the CBC record layer.
        EXPECT_EQ(server.filter_input(c.seal(23, str("OPTIONS sip:x SIP/2.0\r\n"))), str("OPTIONS sip:x SIP/2.0\r\n"));
        EXPECT_EQ(c.open(server.filter_output(str("SIP/2.0 200 OK\r\n"))), str("SIP/2.0 200 OK\r\n"));
    }
}

// A protected CBC record with a changed MAC byte or padding byte is refused
// with the same alert; the records before it were taken.
TEST_F(TlsEngine, CbcRecordsRefuseChangedMacAndPadding)
{
    certificate const own = certificate::get_certificate(certificate::c_domain, str());
    for (int spoil : {1, 2}) {
        SCOPED_TRACE(spoil == 1 ? "MAC" : "padding");
        tls server;
        cbc_client c;
        server.filter_input(c.hello());
        c.take_flight(server.filter_output(str()));
        str const secret = str("\x03\x03", 2) + utils::generate_randbin(46);
        server.filter_input(c.finish(own, pkcs1_block(int(own.get_modulo().length()), secret), secret));
        server.filter_output(str());
        ASSERT_TRUE(server.is_established());
        EXPECT_EQ(server.filter_input(c.seal(23, str("first"))), str("first"));
        EXPECT_TRUE(server.filter_input(c.seal(23, str("second"), spoil)).empty());
        EXPECT_EQ(server.last_alert_sent(), tls::bad_record_mac);
        EXPECT_TRUE(server.is_closed());
    }
}

// Pieces of a hand-built TLS 1.2 ClientHello.
str u16(int v)
{
    str r;
    r += static_cast<unsigned char>(v >> 8);
    r += static_cast<unsigned char>(v);
    return r;
}
str vec1(str const& s) { return str(static_cast<unsigned char>(s.length()), 1) + s; }
str vec2(str const& s) { return u16(s.length()) + s; }

using extension_list = std::vector<std::pair<int, str>>;

// server_name with one host name.
str sni(str const& name) { return vec2(str(static_cast<unsigned char>(0), 1) + vec2(name)); }

// What a usual client offers: its name, X25519 and P-256, uncompressed
// points, SHA-256 and SHA-1 signatures, the extended master secret.
extension_list usual_extensions(str const& name = str("pbx.example.com"))
{
    extension_list e;
    if (!name.empty())
        e.push_back({0, sni(name)});
    e.push_back({10, vec2(u16(0x1d) + u16(0x17))});
    e.push_back({11, vec1(str(static_cast<unsigned char>(0), 1))});
    e.push_back({13, vec2(u16(0x0401) + u16(0x0201))});
    e.push_back({23, str()});
    return e;
}

extension_list replaced(extension_list e, int type, str const& data)
{
    for (auto& x : e)
        if (x.first == type)
            x.second = data;
    return e;
}

extension_list without(extension_list e, int type)
{
    extension_list r;
    for (auto const& x : e)
        if (x.first != type)
            r.push_back(x);
    return r;
}

str hello12(std::vector<int> const& suites, extension_list const& extensions, str const& session = str())
{
    str body = u16(0x0303) + utils::generate_randbin(32) + vec1(session);
    str s;
    for (int id : suites)
        s += u16(id);
    body += vec2(s) + str("\x01\x00", 2);
    str ext;
    for (auto const& x : extensions)
        ext += u16(x.first) + vec2(x.second);
    body += vec2(ext);
    return record(22, handshake(1, body));
}

std::vector<int> const ecdhe_suites = {tls::suite_ecdhe_rsa_aes128_gcm, tls::suite_ecdhe_rsa_aes256_gcm};

// The handshake messages of a flight: (type, body).
std::vector<std::pair<int, str>> messages_of(str const& out)
{
    std::vector<std::pair<int, str>> r;
    str stream;
    for (int at = 0; at + 5 <= out.length(); at += 5 + (out[at + 3] << 8 | out[at + 4]))
        if (out[at] == 22)
            stream += out.substr(at + 5, out[at + 3] << 8 | out[at + 4]);
    for (int m = 0; m + 4 <= stream.length();) {
        int const length = stream[m + 1] << 16 | stream[m + 2] << 8 | stream[m + 3];
        r.push_back({stream[m], stream.substr(m + 4, length)});
        m += 4 + length;
    }
    return r;
}

// The extension types of a ServerHello body.
std::vector<int> server_hello_extensions(str const& body)
{
    std::vector<int> types;
    int at = 2 + 32;
    at += 1 + body[at]; // session id
    at += 3;            // suite, compression
    if (at + 2 > body.length())
        return types;
    int const end = at + 2 + (body[at] << 8 | body[at + 1]);
    for (at += 2; at + 4 <= end; at += 4 + (body[at + 2] << 8 | body[at + 3]))
        types.push_back(body[at] << 8 | body[at + 1]);
    return types;
}

// The session id of a ServerHello body.
str server_hello_session(str const& body) { return body.substr(2 + 32 + 1, body[2 + 32]); }

// Each malformed extension of a ClientHello ends the handshake with
// decode_error, or illegal_parameter where the RFCs say; the well-formed
// ones around them are served.
TEST_F(TlsEngine, MalformedExtensionsAreRefused)
{
    install("leaf", true, false);
    str const zero(static_cast<unsigned char>(0), 1);
    extension_list const usual = usual_extensions();
    struct row {
        char const* what;
        extension_list extensions;
        int alert; // -1: served
    } const rows[] = {
        {"all well-formed", usual, -1},
        {"a name without a certificate of its own", replaced(usual, 0, sni(str("other.test"))), -1},
        {"an unknown extension", [&] {
             extension_list e = usual;
             e.push_back({0x3377, str("anything")});
             return e;
         }(),
            -1},
        {"an empty server name", replaced(usual, 0, sni(str())), tls::decode_error},
        {"a server name with a control byte", replaced(usual, 0, sni(str("pbx\x01.example.com", 16))),
            tls::decode_error},
        {"a server name with a blank", replaced(usual, 0, sni(str("pbx example.com"))), tls::decode_error},
        {"a server name with a byte above 126", replaced(usual, 0, sni(str("pbx\xc3\xa9.example.com", 17))),
            tls::decode_error},
        {"a server name list with trailing data", replaced(usual, 0, sni(str("pbx.example.com")) + zero),
            tls::decode_error},
        {"a server name list longer than the extension",
            replaced(usual, 0, u16(40) + zero + vec2(str("pbx.example.com"))), tls::decode_error},
        {"a host name longer than its list", replaced(usual, 0, vec2(zero + u16(30) + str("pbx.example.com"))),
            tls::decode_error},
        {"an empty server name list", replaced(usual, 0, u16(0)), tls::decode_error},
        {"no server name list at all", replaced(usual, 0, str()), tls::decode_error},
        {"two host names", replaced(usual, 0, vec2(zero + vec2(str("pbx.example.com")) + zero + vec2(str("other.test")))),
            tls::decode_error},
        {"the same host name twice",
            replaced(usual, 0, vec2(zero + vec2(str("pbx.example.com")) + zero + vec2(str("pbx.example.com")))),
            tls::decode_error},
        {"a host name and a name of another type",
            replaced(usual, 0, vec2(zero + vec2(str("pbx.example.com")) + str("\x07", 1) + vec2(str("other")))), -1},
        {"signature_algorithms of odd length", replaced(usual, 13, vec2(u16(0x0401) + zero)), tls::decode_error},
        {"signature_algorithms padded", replaced(usual, 13, vec2(u16(0x0401)) + zero), tls::decode_error},
        {"signature_algorithms truncated", replaced(usual, 13, u16(6) + u16(0x0401)), tls::decode_error},
        {"signature_algorithms empty", replaced(usual, 13, u16(0)), tls::decode_error},
        {"supported_groups of odd length", replaced(usual, 10, vec2(u16(0x1d) + zero)), tls::decode_error},
        {"supported_groups empty", replaced(usual, 10, u16(0)), tls::decode_error},
        {"ec_point_formats empty", replaced(usual, 11, zero), tls::decode_error},
        {"ec_point_formats padded", replaced(usual, 11, vec1(zero) + zero), tls::decode_error},
        {"ec_point_formats without uncompressed", replaced(usual, 11, vec1(str("\x01\x02", 2))),
            tls::illegal_parameter},
        {"an extended master secret with a payload", replaced(usual, 23, zero), tls::decode_error},
        {"an extension twice", [&] {
             extension_list e = usual;
             e.push_back({23, str()});
             return e;
         }(),
            tls::illegal_parameter},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        tls server;
        server.filter_input(hello12(ecdhe_suites, r.extensions));
        str const out = server.filter_output(str());
        EXPECT_EQ(server.last_alert_sent(), r.alert);
        if (r.alert >= 0) {
            EXPECT_TRUE(server.is_closed());
            EXPECT_EQ(out.length(), 7);
            continue;
        }
        auto const m = messages_of(out);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.front().first, 2);
        EXPECT_EQ(m.back().first, 14);
    }
}

// The ServerHello answers only what the client offered: no ec_point_formats,
// extended master secret or renegotiation_info unless the client sent it
// (or, for the last, the signalling suite).
TEST_F(TlsEngine, ServerHelloCarriesOnlyWhatWasOffered)
{
    install("leaf", true, false);
    extension_list const usual = usual_extensions();
    std::vector<int> const with_scsv = {tls::suite_ecdhe_rsa_aes128_gcm, 0x00ff};
    struct row {
        char const* what;
        std::vector<int> suites;
        extension_list extensions;
        std::vector<int> expected;
    } const rows[] = {
        {"everything", ecdhe_suites, [&] {
             extension_list e = usual;
             e.push_back({0xff01, str(static_cast<unsigned char>(0), 1)});
             return e;
         }(),
            {0xff01, 23, 11}},
        {"no ec_point_formats", ecdhe_suites, without(usual, 11), {23}},
        {"no extended master secret", ecdhe_suites, without(usual, 23), {11}},
        {"the signalling suite in place of renegotiation_info", with_scsv, usual, {0xff01, 23, 11}},
        {"no extensions but groups and signatures", ecdhe_suites, without(without(without(usual, 0), 11), 23), {}},
        {"RSA key exchange with point formats offered", {tls::suite_rsa_aes128_cbc_sha}, usual, {23}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        tls server;
        server.filter_input(hello12(r.suites, r.extensions));
        auto const m = messages_of(server.filter_output(str()));
        ASSERT_FALSE(m.empty());
        ASSERT_EQ(m.front().first, 2);
        EXPECT_EQ(server_hello_extensions(m.front().second), r.expected);
    }
}

// A client that takes only SHA-1 signatures (or says nothing, which means
// SHA-1) gets no key exchange signed with it unless "tls_legacy" allows it;
// one that takes SHA-256 as well gets that.
TEST_F(TlsEngine, Sha1SignaturesOnlyWithLegacy)
{
    install("leaf", true, false);
    extension_list const usual = usual_extensions();
    struct row {
        char const* what;
        extension_list extensions;
        bool legacy;
        int alert;     // -1: served
        int signature; // in the ServerKeyExchange
    } const rows[] = {
        {"SHA-1 only", replaced(usual, 13, vec2(u16(0x0201))), false, tls::handshake_failure, 0},
        {"SHA-1 only, allowed", replaced(usual, 13, vec2(u16(0x0201))), true, -1, 0x0201},
        {"no signature_algorithms", without(usual, 13), false, tls::handshake_failure, 0},
        {"no signature_algorithms, allowed", without(usual, 13), true, -1, 0x0201},
        {"SHA-1 and SHA-256", usual, false, -1, 0x0401},
        {"SHA-512 only", replaced(usual, 13, vec2(u16(0x0601))), false, -1, 0x0601},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        tls server;
        server.allow_legacy(r.legacy);
        server.filter_input(hello12(ecdhe_suites, r.extensions));
        auto const m = messages_of(server.filter_output(str()));
        EXPECT_EQ(server.last_alert_sent(), r.alert);
        if (r.alert >= 0)
            continue;
        ASSERT_GE(m.size(), 3u);
        ASSERT_EQ(m[2].first, 12);
        str const& ske = m[2].second;
        int const at = 4 + ske[3]; // curve type, group, point
        EXPECT_EQ(ske[at] << 8 | ske[at + 1], r.signature);
    }
}

// A ChangeCipherSpec of two bytes in its place is unexpected, not a decode
// error; an X25519 share of the wrong size is an illegal parameter.
TEST_F(TlsEngine, KeyExchangeAndChangeCipherSpecOfTheWrongSize)
{
    install("leaf", true, false);
    struct row {
        char const* what;
        str key_exchange; // body of the ClientKeyExchange
        bool long_ccs;
        int alert;
    } const rows[] = {
        {"a 31-byte share", vec1(str('k', 31)), false, tls::illegal_parameter},
        {"a 33-byte share", vec1(str('k', 33)), false, tls::illegal_parameter},
        {"an empty share", vec1(str()), false, tls::decode_error},
        {"a two-byte ChangeCipherSpec", vec1(str('k', 32)), true, tls::unexpected_message},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        tls server;
        server.filter_input(hello12(ecdhe_suites, replaced(usual_extensions(), 10, vec2(u16(0x1d)))));
        server.filter_output(str());
        ASSERT_EQ(server.get_group(), 0x1d);
        str bytes = record(22, handshake(16, r.key_exchange));
        if (r.long_ccs)
            bytes += record(20, str("\x01\x01", 2));
        server.filter_input(bytes);
        EXPECT_EQ(server.last_alert_sent(), r.alert);
        EXPECT_TRUE(server.is_closed());
    }
}

// A session resumes only on the listener and under the server name it was
// made for, and brings back the client certificate's name.
TEST_F(TlsEngine, ResumptionKeepsThePeerAndWhereItWasMade)
{
    tls server;
    str const id = client_session(server, true);
    ASSERT_TRUE(server.is_established());
    ASSERT_EQ(server.get_client_info(), str("pbx.example.com"));
    ASSERT_EQ(id.length(), 32);
    struct row {
        char const* what;
        char const* listener;
        char const* name;
        bool resumed;
    } const rows[] = {
        {"the same listener and name", "HTTPS 127.0.0.1:443", "pbx.example.com", true},
        {"the name in capitals", "HTTPS 127.0.0.1:443", "PBX.example.com", true},
        {"another name", "HTTPS 127.0.0.1:443", "other.example.com", false},
        {"no name", "HTTPS 127.0.0.1:443", "", false},
        {"another port", "HTTPS 127.0.0.1:8443", "pbx.example.com", false},
        {"the SIP port", "SIP 127.0.0.1:5061", "pbx.example.com", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        tls again;
        again.enable_session(str(r.listener));
        again.request_client_certificate(true);
        again.filter_input(hello12(ecdhe_suites, usual_extensions(str(r.name)), id));
        auto const m = messages_of(again.filter_output(str()));
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(again.session_resumed(), r.resumed);
        EXPECT_EQ(server_hello_session(m.front().second) == id, r.resumed);
        // Resumed, the peer is who its certificate proved; otherwise nobody
        // until it proves it again.
        EXPECT_EQ(again.get_client_info(), r.resumed ? str("pbx.example.com") : str());
    }
}

// When the installed authorities change, the sessions that carry a client's
// certificate end, whether an authority was removed or added; a session
// without one is resumed as before.
TEST_F(TlsEngine, AuthorityChangeEndsTheSessionsOfClientCertificates)
{
    // The leaf, its key and its root trusted for servers and clients: the
    // client presents it when asked.
    auto session = [](bool asked) {
        tls server;
        str const id = client_session(server, asked);
        EXPECT_TRUE(server.is_established());
        EXPECT_EQ(server.get_client_info(), asked ? str("pbx.example.com") : str());
        return id;
    };
    auto resumes = [](str const& id) {
        tls again;
        again.enable_session(str("HTTPS 127.0.0.1:443"));
        again.request_client_certificate(true);
        again.filter_input(hello12(ecdhe_suites, usual_extensions(), id));
        again.filter_output(str());
        return again.session_resumed();
    };
    struct row {
        char const* what;
        std::function<void()> change;
    } const rows[] = {
        {"the authority removed",
            [] {
                certificate::remove(certificate::c_client, str("Testroot"));
                refresh_client_authorities();
            }},
        {"another authority installed",
            [this] {
                certificate::import(certificate::c_client, str("Testother"), text("other.pem"), str());
                refresh_client_authorities();
            }},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        install("leaf", true, true);
        str const with = session(true), without = session(false);
        ASSERT_EQ(with.length(), 32);
        ASSERT_EQ(without.length(), 32);
        ASSERT_TRUE(resumes(with));
        r.change();
        EXPECT_FALSE(resumes(with));
        EXPECT_TRUE(resumes(without));
    }
}

// A client that holds its Finished (Certificate and CertificateVerify sent)
// while the installed authorities change ends its handshake without the name
// its certificate proved, and its session is not kept: the drop of the
// client sessions came before it. Without a change, the same handshake is
// named and resumed.
TEST_F(TlsEngine, HandshakeHeldAcrossAnAuthorityChangeKeepsNothing)
{
    struct row {
        char const* what;
        std::function<void()> change;
        bool kept;
    } const rows[] = {
        {"nothing changed", [] {}, true},
        {"the authority removed",
            [] {
                certificate::remove(certificate::c_client, str("Testroot"));
                refresh_client_authorities();
            },
            false},
        {"another authority installed",
            [this] {
                certificate::import(certificate::c_client, str("Testother"), text("other.pem"), str());
                refresh_client_authorities();
            },
            false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        install("leaf", true, true);
        tls server, client;
        server.enable_session(str("HTTPS 127.0.0.1:443"));
        server.request_client_certificate(true);
        client.set_domain(str("pbx.example.com"));
        client.start_client();
        str id, held;
        pump(client, server, [&](str& bytes, bool to_server) {
            if (!to_server && id.empty())
                for (auto const& m : messages_of(bytes))
                    if (m.first == 2)
                        id = server_hello_session(m.second);
            if (to_server && held.empty())
                held = split_before_change_cipher_spec(bytes);
        });
        ASSERT_FALSE(held.empty());
        ASSERT_EQ(id.length(), 32);
        // The chain was checked and the handshake signed: the server waits
        // for the rest.
        ASSERT_EQ(server.get_state(), tls::state::server_wait_change_cipher_spec);
        r.change();
        server.filter_input(held);
        client.filter_input(server.filter_output(str()));
        ASSERT_TRUE(server.is_established());
        ASSERT_TRUE(client.is_established());
        EXPECT_EQ(to_std(server.get_client_info()), r.kept ? "pbx.example.com" : "");
        tls again;
        again.enable_session(str("HTTPS 127.0.0.1:443"));
        again.request_client_certificate(true);
        again.filter_input(hello12(ecdhe_suites, usual_extensions(), id));
        again.filter_output(str());
        EXPECT_EQ(again.session_resumed(), r.kept);
        EXPECT_EQ(to_std(again.get_client_info()), r.kept ? "pbx.example.com" : "");
    }
}

// When the cache is full, the session unused longest makes room, whatever
// its id.
TEST_F(TlsEngine, FullCacheDropsTheSessionUnusedLongest)
{
    install("leaf", true, false);
    auto full_handshake = [&] {
        tls server, client;
        server.enable_session(str("test cache"));
        client.start_client();
        str const id = session_of_handshake(client, server);
        EXPECT_TRUE(server.is_established());
        return id;
    };
    auto resumes = [&](str const& id) {
        tls server;
        server.enable_session(str("test cache"));
        server.filter_input(hello12(ecdhe_suites, usual_extensions(str()), id));
        server.filter_output(str());
        return server.session_resumed();
    };
    struct limit_guard {
        limit_guard() { tls::set_sessions_limit(2); }
        ~limit_guard() { tls::set_sessions_limit(20000); }
    } const limit;
    str const a = full_handshake();
    str const b = full_handshake();
    ASSERT_EQ(a.length(), 32);
    ASSERT_EQ(b.length(), 32);
    // The one unused longest gets the larger id: dropping the smallest id
    // would keep it.
    if (a < b) {
        ASSERT_TRUE(resumes(a));
    }
    str const oldest = a < b ? b : a, other = a < b ? a : b;
    str const third = full_handshake();
    EXPECT_FALSE(resumes(oldest));
    EXPECT_TRUE(resumes(other));
    EXPECT_TRUE(resumes(third));
}

// tolmund's client against openssl s_server with the test's certificate.
TEST_F(TlsEngine, ClientAgainstOpensslServer)
{
    struct row {
        char const* what;
        bool trusted;
        char const* domain;
        bool served;
        char const* suite; // the one s_server allows
    } const rows[] = {
        {"trusted chain, right name", true, "pbx.example.com", true, "ECDHE-RSA-AES128-GCM-SHA256"},
        {"trusted chain, right name, AES-256", true, "pbx.example.com", true, "ECDHE-RSA-AES256-GCM-SHA384"},
        {"wrong name", true, "wrong.example.com", false, "ECDHE-RSA-AES128-GCM-SHA256"},
        {"untrusted chain", false, "pbx.example.com", false, "ECDHE-RSA-AES128-GCM-SHA256"},
    };
    for (auto const& r : rows) {
        install("leaf", r.trusted, false);
        test_support::listening_child s;
        ASSERT_TRUE(s.start(
            find_program("openssl"),
            [&](int port) {
                return std::vector<std::string> {"s_server", "-accept", std::to_string(port), "-cert", "leaf.pem", "-key",
                    "leaf.key", "-tls1_2", "-cipher", r.suite, "-www"};
            },
            dir->path))
            << r.what << ": " << s.error;
        int const port = s.port();
        // It listens: the connection is made at once, within a deadline.
        int fd = -1;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                break;
            close(fd);
            fd = -1;
            pollfd none {-1, 0, 0};
            poll(&none, 0, 20);
        }
        ASSERT_GE(fd, 0) << r.what;
        tls client;
        client.set_domain(str(r.domain));
        client.start_client();
        str out = client.filter_output(str("GET / HTTP/1.0\r\n\r\n"));
        str answer;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!out.empty() && write(fd, out.bytes(), size_t(out.length())) < 0)
                break;
            pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0)
                continue;
            char buf[16384];
            ssize_t const n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            answer += client.filter_input(str(buf, int(n)));
            out = client.filter_output(str());
            if (client.is_closed())
                break;
        }
        if (!out.empty())
            (void)!write(fd, out.bytes(), size_t(out.length()));
        close(fd);
        std::string const text(answer.cbuffer(), size_t(answer.length()));
        if (r.served) {
            EXPECT_NE(text.find("HTTP/1.0 200 ok"), std::string::npos) << r.what << ": " << text;
            // s_server's page names the suite it chose.
            EXPECT_NE(text.find(r.suite), std::string::npos) << r.what << ": " << text;
        } else {
            EXPECT_TRUE(text.empty()) << r.what;
            EXPECT_TRUE(client.certificate_rejected()) << r.what;
        }
    }
}

} // namespace
