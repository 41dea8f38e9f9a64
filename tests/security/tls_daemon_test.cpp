// TLS on the running daemon against the real peers: curl and openssl
// s_client on the HTTPS port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security/certificates.h"
#include "security/tls.h"
#include "tests/security/crypto_tools.h"
#include "tests/support/daemon.h"
#include "tests/support/slowdown.h"
#include "tests/support/web_client.h"

using namespace crypto_tools;

namespace {

class HttpsPort : public ::testing::Test {
protected:
    test_support::daemon_process d;
    scratch dir;

    void SetUp() override
    {
        REQUIRE_TOOL("openssl");
        REQUIRE_TOOL("curl");
        ASSERT_TRUE(d.start()) << d.output();
    }

    // s_client sends one request and prints what came back.
    child_result s_client(int port, std::string const& options)
    {
        std::string const cmd = "printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:" +
            std::to_string(port) + " -ign_eof " + options + " 2>&1";
        return tool("sh", {"-c", cmd}, dir.path, std::chrono::seconds(20));
    }
};

TEST_F(HttpsPort, CurlFetchesTheAnswer)
{
    child_result const r = tool("curl",
        {"-k", "-s", "-S", "--max-time", "15", "-o", "/dev/null", "-w", "%{http_code} %{ssl_verify_result}",
            "https://127.0.0.1:" + std::to_string(d.https_port) + "/"},
        dir.path, std::chrono::seconds(20));
    ASSERT_EQ(r.error, "") << r.err;
    // The web server's own answer came through TLS: a first visit is sent
    // to the login page.
    EXPECT_EQ(r.out.substr(0, 3), "302") << r.out;
}

TEST_F(HttpsPort, OpensslClientWithTls12)
{
    for (std::string const suite : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"}) {
        child_result const r = s_client(d.https_port, "-tls1_2 -cipher " + suite);
        ASSERT_EQ(r.error, "") << r.out;
        EXPECT_NE(r.out.find("Protocol  : TLSv1.2"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Cipher    : " + suite), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("HTTP/1.1 302"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Extended master secret: yes"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Secure Renegotiation IS supported"), std::string::npos) << r.out;
    }
}

TEST_F(HttpsPort, OldProtocolsAndUnknownSuitesAreRefused)
{
    struct row {
        char const* options;
    } const rows[] = {
        {"-tls1 -cipher DEFAULT@SECLEVEL=0"},
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0"},
        // Neither finite-field DHE nor the curves besides X25519 and P-256.
        {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256"},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -curves P-384"},
        // RC4 only without the setting.
        {"-tls1_2 -cipher RC4-SHA"},
    };
    for (auto const& r : rows) {
        child_result const c = s_client(d.https_port, r.options);
        EXPECT_EQ(c.out.find("HTTP/1.1"), std::string::npos) << r.options << "\n" << c.out;
    }
}

TEST_F(HttpsPort, SessionsAreResumed)
{
    std::string const file = dir.file("session.pem");
    child_result const first = s_client(d.https_port, "-tls1_2 -sess_out " + file);
    ASSERT_NE(first.out.find("HTTP/1.1 302"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("New, TLSv1.2"), std::string::npos) << first.out;
    child_result const again = s_client(d.https_port, "-tls1_2 -sess_in " + file);
    EXPECT_NE(again.out.find("Reused, TLSv1.2"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("HTTP/1.1 302"), std::string::npos) << again.out;
}

// A session resumes only under the server name it was made for (RFC 6066,
// section 3): s_client offering it under another name, or none, gets a
// full handshake; under its own name it is resumed.
TEST_F(HttpsPort, SessionsResumeOnlyUnderTheirServerName)
{
    std::string const file = dir.file("named-session.pem");
    child_result const first = s_client(d.https_port, "-tls1_2 -servername a.test -sess_out " + file);
    ASSERT_NE(first.out.find("New, TLSv1.2"), std::string::npos) << first.out;
    struct row {
        char const* options;
        char const* expect;
    } const rows[] = {
        {"-servername b.test", "New, TLSv1.2"},
        {"-noservername", "New, TLSv1.2"},
        {"-servername a.test", "Reused, TLSv1.2"},
    };
    for (auto const& r : rows) {
        child_result const c = s_client(d.https_port, std::string("-tls1_2 ") + r.options + " -sess_in " + file);
        EXPECT_NE(c.out.find(r.expect), std::string::npos) << r.options << "\n" << c.out;
        EXPECT_NE(c.out.find("HTTP/1.1 302"), std::string::npos) << r.options << "\n" << c.out;
    }
}

// openssl s_client on the SIP TLS port: an OPTIONS request is answered
// through the engine. A small driver feeds s_client and reads until the
// answer's start line comes, within a deadline.
TEST_F(HttpsPort, SipOverTlsWithOpensslClient)
{
    REQUIRE_TOOL("python3");
    dir.write("drive.py",
        "import subprocess,sys,time\n"
        "p=subprocess.Popen(['openssl','s_client','-connect','127.0.0.1:'+sys.argv[1],'-tls1_2','-cipher',sys.argv[2],"
        "'-ign_eof'],"
        "stdin=subprocess.PIPE,stdout=subprocess.PIPE,stderr=subprocess.STDOUT)\n"
        "u=sys.argv[2][-6:]\n"
        "req=('OPTIONS sip:200@127.0.0.1 SIP/2.0\\r\\nVia: SIP/2.0/TLS 127.0.0.1:5061;branch=z9hG4bK77ab'+u+';rport\\r\\n'"
        "'Max-Forwards: 70\\r\\nFrom: <sip:100@127.0.0.1>;tag=1a2b\\r\\nTo: <sip:200@127.0.0.1>\\r\\n'"
        "'Call-ID: tls-options-'+u+'\\r\\nCSeq: 1 OPTIONS\\r\\nContent-Length: 0\\r\\n\\r\\n')\n"
        "p.stdin.write(req.encode());p.stdin.flush()\n"
        "import os,select\n"
        "out=b'';end=time.time()+15;w=select.poll();w.register(p.stdout,select.POLLIN)\n"
        "while time.time()<end and b'SIP/2.0 ' not in out:\n"
        "  if w.poll(500):\n"
        "    b=os.read(p.stdout.fileno(),65536)\n"
        "    if not b: break\n"
        "    out+=b\n"
        "p.kill();p.wait()\n"
        "sys.stdout.write(out.decode('latin1'))\n");
    for (std::string const suite : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"}) {
        child_result const r =
            tool("python3", {"drive.py", std::to_string(d.sip_tls_port), suite}, dir.path, std::chrono::seconds(25));
        ASSERT_EQ(r.error, "") << r.out;
        EXPECT_NE(r.out.find("Protocol  : TLSv1.2"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Cipher    : " + suite), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("SIP/2.0 200"), std::string::npos) << r.out;
    }
}

// Runs a TLS client program, writes the request to it and reads what it
// prints until the marker comes or the deadline passes.
child_result drive(scratch& dir, std::vector<std::string> const& command, std::string const& request,
    std::string const& marker)
{
    dir.write("drive_any.py",
        "import subprocess,sys,time,os,select,json\n"
        "cmd=json.loads(sys.argv[1]);req=sys.argv[2].encode();mark=sys.argv[3].encode()\n"
        "p=subprocess.Popen(cmd,stdin=subprocess.PIPE,stdout=subprocess.PIPE,stderr=subprocess.STDOUT)\n"
        "p.stdin.write(req);p.stdin.flush()\n"
        "out=b'';end=time.time()+15;w=select.poll();w.register(p.stdout,select.POLLIN)\n"
        "while time.time()<end and mark not in out:\n"
        "  if w.poll(500):\n"
        "    b=os.read(p.stdout.fileno(),65536)\n"
        "    if not b: break\n"
        "    out+=b\n"
        "p.kill();p.wait()\n"
        "sys.stdout.write(out.decode('latin1'))\n");
    std::string json = "[";
    for (size_t i = 0; i < command.size(); i++)
        json += (i ? ",\"" : "\"") + command[i] + "\"";
    json += "]";
    return tool("python3", {"drive_any.py", json, request, marker}, dir.path, std::chrono::seconds(25));
}

// Clients that offer little: only P-256, only CBC suites, only RSA key
// exchange, SHA-384 signatures only. Each completes its handshake and
// exchanges data on the HTTPS and the SIP TLS port, with the suite and
// group the server prefers among what it offered.
TEST_F(HttpsPort, PeersThatOfferLittleAreServed)
{
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("gnutls-cli");
    struct row {
        char const* what;
        bool gnutls;
        char const* options; // s_client options, or the gnutls priority
        char const* expect;  // in the client's report of the session
    } const rows[] = {
        {"P-256 only", false, "-tls1_2 -curves P-256", "Cipher    : ECDHE-RSA-AES256-GCM-SHA384"},
        {"P-256 and P-384", false, "-tls1_2 -curves P-256:P-384 -cipher ECDHE-RSA-AES128-GCM-SHA256",
            "Server Temp Key: ECDH, prime256v1"},
        {"X25519 before P-256", false, "-tls1_2 -curves P-256:X25519", "Server Temp Key: X25519"},
        {"RSA AES-128-CBC-SHA only", false, "-tls1_2 -cipher AES128-SHA", "Cipher    : AES128-SHA"},
        {"RSA AES-256-CBC-SHA256 only", false, "-tls1_2 -cipher AES256-SHA256", "Cipher    : AES256-SHA256"},
        {"RSA AES-128-CBC-SHA256 only", false, "-tls1_2 -cipher AES128-SHA256", "Cipher    : AES128-SHA256"},
        {"RSA AES-256-CBC-SHA only", false, "-tls1_2 -cipher AES256-SHA", "Cipher    : AES256-SHA"},
        {"ECDHE CBC SHA-1", false, "-tls1_2 -cipher ECDHE-RSA-AES128-SHA -curves P-256",
            "Cipher    : ECDHE-RSA-AES128-SHA"},
        {"ECDHE CBC SHA-384", false, "-tls1_2 -cipher ECDHE-RSA-AES256-SHA384", "Cipher    : ECDHE-RSA-AES256-SHA384"},
        {"forward secrecy first", false, "-tls1_2 -cipher AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256",
            "Cipher    : ECDHE-RSA-AES128-GCM-SHA256"},
        {"AEAD first", false, "-tls1_2 -cipher AES256-SHA256:ECDHE-RSA-AES128-SHA256",
            "Cipher    : ECDHE-RSA-AES128-SHA256"},
        {"SHA-384 signatures only", false, "-tls1_2 -sigalgs RSA+SHA384", "Peer signing digest: SHA384"},
        {"gnutls RSA AES-128-CBC-SHA1", true, "NONE:+VERS-TLS1.2:+AES-128-CBC:+RSA:+SHA1:+COMP-NULL:+SIGN-ALL",
            "(TLS1.2-X.509)-(RSA)-(AES-128-CBC)-(SHA1)"},
        {"gnutls RSA AES-256-CBC-SHA256", true, "NONE:+VERS-TLS1.2:+AES-256-CBC:+RSA:+SHA256:+COMP-NULL:+SIGN-ALL",
            "(TLS1.2-X.509)-(RSA)-(AES-256-CBC)-(SHA256)"},
        {"gnutls P-256 only", true, "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CURVE-ALL:+CURVE-SECP256R1",
            "(TLS1.2-X.509)-(ECDHE-SECP256R1)-(RSA-SHA256)-(AES-256-GCM)"},
        {"gnutls P-256 with CBC", true,
            "NONE:+VERS-TLS1.2:+AES-128-CBC:+ECDHE-RSA:+SHA1:+CURVE-SECP256R1:+COMP-NULL:+SIGN-ALL",
            "(TLS1.2-X.509)-(ECDHE-SECP256R1)-(RSA-SHA256)-(AES-128-CBC)-(SHA1)"},
    };
    int round = 0;
    for (bool const sip : {false, true}) {
        int const port = sip ? d.sip_tls_port : d.https_port;
        for (auto const& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (sip ? " on SIP" : " on HTTPS"));
            std::string const n = std::to_string(++round);
            std::string const request = sip
                ? "OPTIONS sip:200@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:5061;branch=z9hG4bKfew" + n +
                    ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:100@127.0.0.1>;tag=f" + n +
                    "\r\nTo: <sip:200@127.0.0.1>\r\nCall-ID: tls-few-" + n +
                    "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"
                : "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
            std::string const marker = sip ? "SIP/2.0 200" : "HTTP/1.1 302";
            std::vector<std::string> command;
            if (r.gnutls) {
                command = {"gnutls-cli", "--insecure", "--priority", r.options, "-p", std::to_string(port), "127.0.0.1"};
            } else {
                command = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof"};
                std::string const o = r.options;
                for (size_t at = 0; at < o.size();) {
                    size_t const end = std::min(o.find(' ', at), o.size());
                    command.push_back(o.substr(at, end - at));
                    at = end + 1;
                }
            }
            child_result const c = drive(dir, command, request, marker);
            EXPECT_NE(c.out.find(marker), std::string::npos) << c.out;
            EXPECT_NE(c.out.find(r.expect), std::string::npos) << c.out;
        }
    }
}

// A phone that reconnects to the SIP TLS port resumes its session: the
// second handshake is an abbreviated one. A session made on the HTTPS port
// does not resume on the SIP port: it gets a full handshake there.
TEST_F(HttpsPort, SipOverTlsResumesSessions)
{
    REQUIRE_TOOL("python3");
    int round = 0;
    auto sip_client = [&](std::string const& session) {
        // A new transaction each time: a repeated one is not answered again.
        std::string const n = std::to_string(++round);
        std::string const request = "OPTIONS sip:200@127.0.0.1 SIP/2.0\r\n"
                                    "Via: SIP/2.0/TLS 127.0.0.1:5061;branch=z9hG4bK5e55"
            + n + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:100@127.0.0.1>;tag=5e55\r\n"
                  "To: <sip:200@127.0.0.1>\r\nCall-ID: tls-resume-"
            + n + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
        return drive(dir,
            {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(d.sip_tls_port), "-tls1_2", "-ign_eof",
                session.substr(0, session.find(' ')), session.substr(session.find(' ') + 1)},
            request, "SIP/2.0 200");
    };
    std::string const file = dir.file("sip-session.pem");
    child_result const first = sip_client("-sess_out " + file);
    ASSERT_NE(first.out.find("SIP/2.0 200"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("New, TLSv1.2"), std::string::npos) << first.out;
    child_result const again = sip_client("-sess_in " + file);
    EXPECT_NE(again.out.find("Reused, TLSv1.2"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("SIP/2.0 200"), std::string::npos) << again.out;

    std::string const web = dir.file("web-session.pem");
    child_result const https = s_client(d.https_port, "-tls1_2 -sess_out " + web);
    // Any answer of the web server: the session is what this is about.
    ASSERT_NE(https.out.find("HTTP/1.1 "), std::string::npos) << https.out;
    child_result const across = sip_client("-sess_in " + web);
    EXPECT_NE(across.out.find("New, TLSv1.2"), std::string::npos) << across.out;
    EXPECT_NE(across.out.find("SIP/2.0 200"), std::string::npos) << across.out;
}

// A daemon with "tls_legacy" on or off.
bool start_legacy(test_support::daemon_process& d, bool legacy)
{
    test_support::daemon_process::options o;
    o.settings["tls_legacy"] = legacy ? "true" : "false";
    return d.start(o);
}

// SSL 3.0 / TLS 1.0 with RC4, for old phones, only with "tls_legacy": the
// real peer is gnutls-cli (openssl here has no RC4 suite at all, so its
// -tls1 is refused either way, for the version or for the suites).
TEST(LegacyHttps, OldProtocolsOnlyWithTheSetting)
{
    for (char const* p : {"openssl", "gnutls-cli", "python3"})
        REQUIRE_TOOL(p);
    std::string const get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (bool const legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "tls_legacy on" : "tls_legacy off");
        test_support::daemon_process d;
        ASSERT_TRUE(start_legacy(d, legacy)) << d.error;
        scratch dir;
        std::string const port = std::to_string(d.https_port);
        struct row {
            char const* what;
            std::vector<std::string> command;
            bool old; // served only with the setting
        } const rows[] = {
            {"gnutls TLS 1.0 RC4-SHA",
                {"gnutls-cli", "--insecure", "--priority",
                    "NONE:+VERS-TLS1.0:+ARCFOUR-128:+RSA:+SHA1:+COMP-NULL:+SIGN-ALL", "-p", port, "127.0.0.1"},
                true},
            {"gnutls TLS 1.0 RC4-MD5",
                {"gnutls-cli", "--insecure", "--priority",
                    "NONE:+VERS-TLS1.0:+ARCFOUR-128:+RSA:+MD5:+COMP-NULL:+SIGN-ALL", "-p", port, "127.0.0.1"},
                true},
            {"gnutls TLS 1.2",
                {"gnutls-cli", "--insecure", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "-p", port, "127.0.0.1"},
                false},
            {"openssl -tls1_2", {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-tls1_2", "-ign_eof"},
                false},
        };
        for (auto const& r : rows) {
            child_result const c = drive(dir, r.command, get, "HTTP/1.1 302");
            bool const served = c.out.find("HTTP/1.1 302") != std::string::npos;
            EXPECT_EQ(served, !r.old || legacy) << r.what << "\n" << c.out;
        }
        // openssl's -tls1: refused for its version without the setting, for
        // want of a common suite with it.
        child_result const c = drive(dir,
            {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-tls1", "-cipher", "ALL:@SECLEVEL=0",
                "-ign_eof"},
            get, "HTTP/1.1 302");
        EXPECT_EQ(c.out.find("HTTP/1.1 302"), std::string::npos) << c.out;
        EXPECT_NE(c.out.find(legacy ? "alert handshake failure" : "alert protocol version"), std::string::npos)
            << c.out;
    }
}

// A TLS 1.2 client that offers RC4 and nothing else served at 1.2 is
// answered at TLS 1.0 with RC4 when "tls_legacy" is on, and resumes its
// session; one that also offers AES-CBC gets that at TLS 1.2. Without the
// setting the RC4 offer alone is refused.
TEST(LegacyHttps, Tls12ClientsOfferingRc4)
{
    for (char const* p : {"gnutls-cli", "python3"})
        REQUIRE_TOOL(p);
    for (bool const legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "tls_legacy on" : "tls_legacy off");
        test_support::daemon_process d;
        ASSERT_TRUE(start_legacy(d, legacy)) << d.error;
        scratch dir;
        int round = 0;
        for (bool const sip : {false, true}) {
            SCOPED_TRACE(sip ? "SIP" : "HTTPS");
            std::string const port = std::to_string(sip ? d.sip_tls_port : d.https_port);
            std::string const marker = sip ? "SIP/2.0 200" : "HTTP/1.1 302";
            auto request = [&] {
                std::string const n = std::to_string(++round);
                return sip ? "OPTIONS sip:200@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:5061;branch=z9hG4bKrc4" +
                        n + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:100@127.0.0.1>;tag=r" + n +
                        "\r\nTo: <sip:200@127.0.0.1>\r\nCall-ID: tls-rc4-" + n +
                        "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"
                           : std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            };
            for (char const* mac : {"+SHA1", "+MD5"}) {
                // -r: a first connection, then a second that resumes it.
                child_result const c = drive(dir,
                    {"gnutls-cli", "--insecure", "-r", "--priority",
                        std::string("NONE:+VERS-TLS1.2:+VERS-TLS1.0:+ARCFOUR-128:+RSA:") + mac + ":+COMP-NULL:+SIGN-ALL",
                        "-p", port, "127.0.0.1"},
                    request(), marker);
                if (!legacy) {
                    EXPECT_EQ(c.out.find(marker), std::string::npos) << c.out;
                    continue;
                }
                EXPECT_NE(c.out.find(std::string("(TLS1.0-X.509)-(RSA)-(ARCFOUR-128)-(") + (mac + 1) + ")"),
                    std::string::npos)
                    << c.out;
                EXPECT_NE(c.out.find("This is a resumed session"), std::string::npos) << c.out;
                EXPECT_NE(c.out.find(marker), std::string::npos) << c.out;
            }
            child_result const both = drive(dir,
                {"gnutls-cli", "--insecure", "--priority",
                    "NONE:+VERS-TLS1.2:+VERS-TLS1.0:+ARCFOUR-128:+AES-128-CBC:+RSA:+SHA1:+COMP-NULL:+SIGN-ALL", "-p",
                    port, "127.0.0.1"},
                request(), marker);
            EXPECT_NE(both.out.find("(TLS1.2-X.509)-(RSA)-(AES-128-CBC)-(SHA1)"), std::string::npos) << both.out;
            EXPECT_NE(both.out.find(marker), std::string::npos) << both.out;
        }
    }
}

// A root (trusted for clients), a phone's certificate that it signed for
// the MAC address 00:15:65:aa:bb:cc, and one for the same name that signs
// itself; keys in openssl's default form.
void make_phone_certificates(scratch& dir)
{
    dir.write("req.cnf",
        "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n"
        "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
        "[leaf]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:001565aabbcc\n");
    openssl(dir, "req -x509 -config req.cnf -extensions ca -newkey rsa:2048 -nodes -keyout root.key -out root.pem "
                 "-subj /CN=Testroot -days 30 -sha256");
    openssl(dir, "req -new -config req.cnf -newkey rsa:2048 -nodes -keyout phone.key -out phone.csr -subj /CN=001565aabbcc");
    openssl(dir, "x509 -req -in phone.csr -CA root.pem -CAkey root.key -CAcreateserial -out phone.pem -extfile req.cnf "
                 "-extensions leaf -days 10 -sha256");
    openssl(dir, "req -x509 -config req.cnf -extensions leaf -newkey rsa:2048 -nodes -keyout self.key -out self.pem "
                 "-subj /CN=001565aabbcc -days 10 -sha256");
}

// A daemon whose first extension has the phone's MAC address and which
// trusts the phone's root for clients.
test_support::daemon_process::options phone_daemon_options(scratch& dir)
{
    test_support::daemon_process::options o;
    o.settings["blacklist_attempts"] = "1000";
    o.rows = test_support::two_extensions({{"mac", "00:15:65:aa:bb:cc"}}, {});
    o.rows.push_back({"certificates", 2, {{"type", "client"}, {"subject", "Testroot"}, {"public", dir.read("root.pem")}}});
    return o;
}

// A phone that logs in by its client certificate is logged in on a resumed
// session too: the session keeps who the peer proved to be. openssl
// s_client saves and offers the session; gnutls-cli -r resumes at once.
TEST(ClientCertificateHttps, ResumedSessionKeepsThePhone)
{
    for (char const* p : {"openssl", "gnutls-cli", "python3"})
        REQUIRE_TOOL(p);
    scratch dir;
    make_phone_certificates(dir);
    test_support::daemon_process d;
    ASSERT_TRUE(d.start(phone_daemon_options(dir))) << d.error;
    std::string const port = std::to_string(d.https_port);
    std::string const get = "GET /usr_index.htm?auth=basic HTTP/1.1\r\nHost: localhost\r\n\r\n";
    auto s_client = [&](std::string const& session) {
        return drive(dir,
            {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-tls1_2", "-ign_eof", "-cert",
                dir.file("phone.pem"), "-key", dir.file("phone.key"), session.substr(0, session.find(' ')),
                session.substr(session.find(' ') + 1)},
            get, "\r\n\r\n");
    };
    std::string const file = dir.file("phone-session.pem");
    child_result const first = s_client("-sess_out " + file);
    EXPECT_NE(first.out.find("New, TLSv1.2"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("HTTP/1.1 200"), std::string::npos) << first.out;
    child_result const again = s_client("-sess_in " + file);
    EXPECT_NE(again.out.find("Reused, TLSv1.2"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("HTTP/1.1 200"), std::string::npos) << again.out;

    child_result const g = drive(dir,
        {"gnutls-cli", "--insecure", "-r", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2",
            "--x509certfile=" + dir.file("phone.pem"), "--x509keyfile=" + dir.file("phone.key"), "-p", port,
            "127.0.0.1"},
        get, "\r\n\r\n");
    size_t const resumed = g.out.find("This is a resumed session");
    ASSERT_NE(resumed, std::string::npos) << g.out;
    EXPECT_NE(g.out.find("HTTP/1.1 200", resumed), std::string::npos) << g.out;
}

// Sessions of the old protocols are asked for a client certificate too: a
// phone whose certificate an installed authority vouches for, and which
// signs the handshake (MD5 and SHA-1 at TLS 1.0), logs in by it over RC4;
// one that vouches for itself, or none, does not.
TEST(LegacyHttps, ClientCertificatesAtTls10)
{
    for (char const* p : {"openssl", "gnutls-cli", "python3"})
        REQUIRE_TOOL(p);
    scratch dir;
    make_phone_certificates(dir);
    test_support::daemon_process d;
    test_support::daemon_process::options o = phone_daemon_options(dir);
    o.settings["tls_legacy"] = "true";
    ASSERT_TRUE(d.start(o)) << d.error;
    struct row {
        char const* what;
        char const* versions;
        std::string cert;
        char const* code;
    } const rows[] = {
        {"TLS 1.0, vouched for", "+VERS-TLS1.0", "phone", "HTTP/1.1 200"},
        {"TLS 1.2 client answered at 1.0, vouched for", "+VERS-TLS1.2:+VERS-TLS1.0", "phone", "HTTP/1.1 200"},
        {"TLS 1.0, vouching for itself", "+VERS-TLS1.0", "self", "HTTP/1.1 401"},
        {"TLS 1.0, no certificate", "+VERS-TLS1.0", "", "HTTP/1.1 401"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> command = {"gnutls-cli", "--insecure", "--priority",
            std::string("NONE:") + r.versions + ":+ARCFOUR-128:+RSA:+SHA1:+COMP-NULL:+SIGN-ALL", "-p",
            std::to_string(d.https_port), "127.0.0.1"};
        if (!r.cert.empty()) {
            command.push_back("--x509certfile=" + dir.file(r.cert + ".pem"));
            command.push_back("--x509keyfile=" + dir.file(r.cert + ".key"));
        }
        child_result const c =
            drive(dir, command, "GET /usr_index.htm?auth=basic HTTP/1.1\r\nHost: localhost\r\n\r\n", r.code);
        EXPECT_NE(c.out.find("(TLS1.0-X.509)-(RSA)-(ARCFOUR-128)-(SHA1)"), std::string::npos) << c.out;
        EXPECT_NE(c.out.find(r.code), std::string::npos) << c.out;
    }
}

// SSL 3.0, which no tool here speaks any more, against a client of the
// test's own written from RFC 6101 (record MAC, RC4 keys, Finished), with
// each RC4 suite; without the setting the server refuses it.
TEST(LegacyHttps, Ssl3WithAClientOfItsOwn)
{
    REQUIRE_TOOL("openssl");
    REQUIRE_TOOL("python3");
    scratch dir;
    openssl(dir, "genrsa -traditional -out k.pem 2048");
    openssl(dir, "req -x509 -key k.pem -out c.pem -subj /CN=old.example.com -days 2 -sha256");
    std::string modulus = openssl(dir, "rsa -in k.pem -noout -modulus");
    ASSERT_EQ(modulus.rfind("Modulus=", 0), 0u) << modulus;
    modulus = modulus.substr(8, modulus.find_first_of("\r\n") - 8);
    std::string const script = std::string(TOLMUND_SOURCE_DIR) + "/tests/security/ssl3_client.py";
    for (bool const legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "tls_legacy on" : "tls_legacy off");
        test_support::daemon_process d;
        test_support::daemon_process::options o;
        o.settings["tls_legacy"] = legacy ? "true" : "false";
        o.rows = {{"certificates", 1,
            {{"private", dir.read("k.pem")}, {"public", dir.read("c.pem")}, {"subject", "old.example.com"},
                {"type", "default"}}}};
        ASSERT_TRUE(d.start(o)) << d.error;
        for (char const* suite : {"4", "5"}) {
            child_result const c = tool("python3", {script, std::to_string(d.https_port), modulus, "65537", suite},
                dir.path, std::chrono::seconds(30));
            if (legacy) {
                EXPECT_EQ(c.error, "") << suite;
                EXPECT_EQ(c.out.rfind("HTTP/1.0 302", 0), 0u) << suite << ": " << c.out;
            } else {
                EXPECT_NE(c.error, "") << suite;
                EXPECT_EQ(c.out.find("HTTP/1.1"), std::string::npos) << suite << ": " << c.out;
            }
        }
    }
}

// A connected TCP socket to the port on 127.0.0.1, or -1.
int connect_local(int port)
{
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

int local_port_of(int fd)
{
    sockaddr_in a {};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// The bytes waiting unread in the daemon's end of the connection from
// client_port (on the loopback address whose last byte is client_host) to
// port, as the kernel lists them; -1 while it is not listed.
long unread_by_daemon(int port, int client_port, int client_host = 1)
{
    std::ifstream in("/proc/net/tcp");
    char local[32], remote[32];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    snprintf(remote, sizeof remote, "%02X00007F:%04X", client_host, client_port);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string slot, l, r, state, queues;
        f >> slot >> l >> r >> state >> queues;
        if (l == local && r == remote && queues.find(':') != std::string::npos)
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// Reads what arrives within the deadline until the peer closes.
std::string read_until_closed(int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string r;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t const n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        r.append(buf, size_t(n));
    }
    return r;
}

// A connected TCP socket to the port on 127.0.0.1 from the loopback
// address 127.0.0.<host>, or -1.
int connect_from_host(int host, int port)
{
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + uint32_t(host));
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

bool write_all(int fd, str const& bytes)
{
    return bytes.empty() || write(fd, bytes.bytes(), size_t(bytes.length())) == ssize_t(bytes.length());
}

// What arrives within 100 ms: empty when nothing did, or the peer closed.
str read_some(int fd)
{
    pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
        return str();
    char buf[16384];
    ssize_t const n = read(fd, buf, sizeof buf);
    return n > 0 ? str(buf, int(n)) : str();
}

// The session id of the ServerHello among a server's first records; empty
// while none came whole.
str server_hello_session_id(str const& records)
{
    str stream;
    for (int at = 0; at + 5 <= records.length(); at += 5 + (records[at + 3] << 8 | records[at + 4]))
        if (records[at] == 22)
            stream += records.substr(at + 5, records[at + 3] << 8 | records[at + 4]);
    // type, length (3), version (2), random (32), then the id with its length
    if (stream.length() < 39 || stream[0] != 2 || stream.length() < 39 + stream[38])
        return str();
    return stream.substr(39, stream[38]);
}

// A ClientHello of tls's client role that offers the session id: the engine
// never offers one itself.
str offering_session(str hello, str const& id)
{
    // record header (5), handshake header (4), version (2), random (32)
    int const at = 43;
    if (hello.length() <= at || hello[at] != 0)
        return str();
    int const record = (hello[3] << 8 | hello[4]) + id.length();
    int const message = (hello[6] << 16 | hello[7] << 8 | hello[8]) + id.length();
    unsigned char const lengths[] = {static_cast<unsigned char>(record >> 8), static_cast<unsigned char>(record),
        0, static_cast<unsigned char>(message >> 16), static_cast<unsigned char>(message >> 8),
        static_cast<unsigned char>(message)};
    return hello.substr(0, 3) + str(lengths, 2) + hello.substr(5, 1) + str(lengths + 3, 3) + hello.substr(9, at - 9) +
        str(static_cast<char>(id.length()), 1) + id + hello.substr(at + 1);
}

// A phone that holds its handshake (Certificate and CertificateVerify sent,
// Finished held) while the administrator removes the root that vouched for
// it is not logged in by that certificate, neither on that connection nor
// by resuming its session later: the session is not kept. Held without a
// change, the same phone is logged in and resumes. The phone is the test's
// own TLS client, from an address of its own.
TEST(ClientCertificateHttps, HandshakeHeldAcrossTheRootsRemovalDoesNotResume)
{
    REQUIRE_TOOL("openssl");
    if (access("/proc/net/tcp", R_OK) != 0)
        GTEST_SKIP() << "no /proc/net/tcp to see when the daemon has read";
    scratch dir;
    make_phone_certificates(dir);
    openssl(dir, "req -x509 -newkey rsa:2048 -nodes -keyout pbx.key -out pbx.pem -subj /CN=pbx.test -days 2 -sha256 "
                 "-addext subjectAltName=DNS:pbx.test");
    test_support::daemon_process::options o = phone_daemon_options(dir);
    o.rows.push_back({"certificates", 1,
        {{"private", dir.read("pbx.key")}, {"public", dir.read("pbx.pem")}, {"subject", "pbx.test"}, {"type", "default"}}});
    test_support::daemon_process d;
    ASSERT_TRUE(d.start(o)) << d.error;
    // The phone trusts the exchange's certificate and presents its own.
    struct phone_store {
        phone_store(scratch& dir)
        {
            certificate::import(certificate::c_server, str("pbx.test"), to_str(dir.read("pbx.pem")), str());
            certificate::import(
                certificate::c_domain, str("pbx.test"), to_str(dir.read("phone.pem")), to_str(dir.read("phone.key")));
        }
        ~phone_store()
        {
            certificate::remove(certificate::c_server, str("pbx.test"));
            certificate::remove(certificate::c_domain, str("pbx.test"));
        }
    } const store(dir);
    std::string const admin =
        test_support::http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
    ASSERT_NE(admin, "-");
    auto const wait = std::chrono::seconds(30) * test_support::sanitizer_slowdown;

    struct row {
        char const* what;
        bool remove_root;
        char const* answer;
        bool resumed;
    } const rows[] = {
        {"held without a change", false, "HTTP/1.1 200", true},
        {"held across the root's removal", true, "HTTP/1.1 401", false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        int const fd = connect_from_host(2, d.https_port);
        ASSERT_GE(fd, 0);
        tls phone;
        phone.set_domain(str("pbx.test"));
        phone.start_client();
        str id, first_records, held;
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (held.empty() && !phone.is_closed() && std::chrono::steady_clock::now() < deadline) {
            str out = phone.filter_output(str());
            held = split_before_change_cipher_spec(out);
            ASSERT_TRUE(write_all(fd, out));
            if (!held.empty())
                break;
            str const in = read_some(fd);
            if (id.empty()) {
                first_records += in;
                id = server_hello_session_id(first_records);
            }
            phone.filter_input(in);
        }
        ASSERT_FALSE(held.empty()) << "the phone never came to its Finished";
        ASSERT_EQ(id.length(), 32);
        // The daemon has read the phone's certificate and its signature.
        while (unread_by_daemon(d.https_port, local_port_of(fd), 2) != 0 && std::chrono::steady_clock::now() < deadline)
            poll(nullptr, 0, 1);
        ASSERT_EQ(unread_by_daemon(d.https_port, local_port_of(fd), 2), 0);
        if (r.remove_root) {
            test_support::http_ask(
                d.http_port, test_support::http_post_form("/reg_certificate.htm", admin, {{"deletecert", "2"}}));
            ASSERT_EQ(test_support::http_ask(d.http_port, test_support::http_get("/reg_certificate.htm", admin))
                          .body.find("Testroot"),
                std::string::npos);
        }
        ASSERT_TRUE(write_all(fd, held));
        std::string answer;
        bool asked = false;
        deadline = std::chrono::steady_clock::now() + wait;
        while (answer.find("\r\n\r\n") == std::string::npos && !phone.is_closed() &&
            std::chrono::steady_clock::now() < deadline) {
            if (phone.is_established() && !asked) {
                asked = true;
                ASSERT_TRUE(write_all(fd,
                    phone.filter_output(str("GET /usr_index.htm?auth=basic HTTP/1.1\r\nHost: pbx.test\r\n\r\n"))));
            }
            answer += to_std(phone.filter_input(read_some(fd)));
        }
        close(fd);
        EXPECT_EQ(answer.substr(0, 12), r.answer) << answer;

        // Later, the phone offers the session again.
        int const again = connect_from_host(2, d.https_port);
        ASSERT_GE(again, 0);
        tls later;
        later.set_domain(str("pbx.test"));
        later.start_client();
        ASSERT_TRUE(write_all(again, offering_session(later.filter_output(str()), id)));
        str records, given;
        while (given.empty() && std::chrono::steady_clock::now() < deadline) {
            str const in = read_some(again);
            records += in;
            given = server_hello_session_id(records);
        }
        close(again);
        ASSERT_EQ(given.length(), 32);
        EXPECT_EQ(given == id, r.resumed);
    }
}

// The HTTPS handshake runs without the control lock: while the server signs
// for one client with a slow (12288-bit) key, a plain request on another
// connection is answered, before the first client hears anything. The key
// is that large so that the signature outlasts the plain request by far
// also on two busy cores under a sanitizer, where an 8192-bit one did not
// always; with the lock held the request could never come first. The
// plain connection is served already (the start of its request read) when
// the hello goes out, so that only the lock stands between it and its
// answer.
TEST(SlowHandshake, DoesNotHoldOtherRequests)
{
    REQUIRE_TOOL("openssl");
    if (access("/proc/net/tcp", R_OK) != 0)
        GTEST_SKIP() << "no /proc/net/tcp to see when the daemon has read";
    scratch dir;
    std::ifstream key_file(std::string(TOLMUND_SOURCE_DIR) + "/tests/security/slow_handshake_key.pem");
    std::stringstream key;
    key << key_file.rdbuf();
    ASSERT_FALSE(key.str().empty());
    dir.write("slow.key", key.str());
    openssl(dir, "req -x509 -key slow.key -out slow.pem -subj /CN=slow.example.com -days 2 -sha256");
    test_support::daemon_process d;
    test_support::daemon_process::options o;
    o.rows = {{"certificates", 1,
        {{"private", key.str()}, {"public", dir.read("slow.pem")}, {"subject", "slow.example.com"}, {"type", "default"}}}};
    // The signature may outlast the handshake's 10 s under a sanitizer on
    // loaded cores: the daemon would end it, which is not what is shown here.
    o.settings["web_handshake_timeout"] = "120000";
    ASSERT_TRUE(d.start(o)) << d.error;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    auto read_by_daemon = [&](int port, int fd) {
        while (unread_by_daemon(port, local_port_of(fd)) != 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd none {-1, 0, 0};
            poll(&none, 0, 1);
        }
        return unread_by_daemon(port, local_port_of(fd)) == 0;
    };

    int const plain = connect_local(d.http_port);
    ASSERT_GE(plain, 0);
    // A file, not a page: a redirect to the login would pause the answer.
    std::string const get = "GET /robots.txt HTTP/1.1\r\n";
    ASSERT_EQ(write(plain, get.data(), get.size()), ssize_t(get.size()));
    ASSERT_TRUE(read_by_daemon(d.http_port, plain));

    int const slow = connect_local(d.https_port);
    ASSERT_GE(slow, 0);
    // The test's own client trusts the daemon's certificate.
    certificate::import(certificate::c_server, str("slow.example.com"), to_str(dir.read("slow.pem")), str());
    tls client;
    client.set_domain(str("slow.example.com"));
    client.start_client();
    str const hello = client.filter_output(str());
    ASSERT_EQ(write(slow, hello.bytes(), size_t(hello.length())), ssize_t(hello.length()));
    // Once the daemon has read the hello, its connection thread is in the
    // handshake (the signature takes a long while with this key).
    ASSERT_TRUE(read_by_daemon(d.https_port, slow));

    std::string const rest = "Host: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(write(plain, rest.data(), rest.size()), ssize_t(rest.size()));
    std::string const answer = read_until_closed(plain, deadline);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
    pollfd p {slow, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the handshake was over before the plain request was answered";

    // The handshake then goes on to its end.
    str got;
    while (!client.is_established() && !client.is_closed() && std::chrono::steady_clock::now() < deadline) {
        pollfd q {slow, POLLIN, 0};
        if (poll(&q, 1, 100) <= 0)
            continue;
        char buf[16384];
        ssize_t const n = read(slow, buf, sizeof buf);
        if (n <= 0)
            break;
        client.filter_input(str(buf, int(n)));
        str const reply = client.filter_output(str());
        if (!reply.empty()) {
            ASSERT_EQ(write(slow, reply.bytes(), size_t(reply.length())), ssize_t(reply.length()));
        }
    }
    EXPECT_TRUE(client.is_established());
    close(slow);
    close(plain);
}

} // namespace
