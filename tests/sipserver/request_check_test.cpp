// Requests that are unusual but valid, malformed, or valid in syntax but not
// for this exchange (RFC 3261 8.2, 16.3 and the kinds RFC 4475 collects),
// sent to the real daemon over UDP and TCP: each gets its status, or no
// answer where none can be sent, and the daemon answers OPTIONS after each.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/digest.h"
#include "tests/support/sip_peer.h"
#include "tests/support/sdp.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::table_row;

std::string const request_check_options_request = "OPTIONS sip:{target} SIP/2.0\r\n"
                                    "Via: SIP/2.0/{transport} {host};branch={branch};rport\r\n"
                                    "Max-Forwards: 70\r\n"
                                    "From: <sip:100@{adr}>;tag={tag}\r\n"
                                    "To: <sip:{target}>\r\n"
                                    "Call-ID: {call-id}\r\n"
                                    "CSeq: 1 OPTIONS\r\n"
                                    "Content-Length: {content-length}\r\n\r\n";

::testing::AssertionResult answers_options(sip_peer& peer)
{
    peer.new_call();
    if (!peer.send(request_check_options_request))
        return ::testing::AssertionFailure() << peer.error;
    auto ok = peer.expect("SIP/2.0 200", {{"CSeq", "1 OPTIONS"}, {"Call-ID", peer.call_id()}});
    if (!ok)
        return ::testing::AssertionFailure() << peer.error;
    return ::testing::AssertionSuccess();
}

std::string const via = "Via: SIP/2.0/{transport} {host};branch={branch}\r\n";
std::string const from = "From: <sip:100@{adr}>;tag={tag}\r\n";
std::string const to = "To: <sip:{target}>\r\n";
std::string const call_id = "Call-ID: {call-id}\r\n";
std::string const end = "Content-Length: {content-length}\r\n\r\n";
std::string const request_check_dialog = from + to + call_id;

std::string const request_check_sdp = std::string(test_sdp::offer_session) + "m=audio 4000 RTP/AVP 0\r\n";

std::string options_with(std::string const& headers, std::string const& uri = "sip:{target}")
{
    return "OPTIONS " + uri + " SIP/2.0\r\n" + via + request_check_dialog + "CSeq: 1 OPTIONS\r\n" + headers + end;
}

// An OPTIONS to the exchange with the Via lines given.
std::string options_via(std::string const& vias)
{
    return "OPTIONS sip:{target} SIP/2.0\r\n" + vias + request_check_dialog + "CSeq: 1 OPTIONS\r\n" + end;
}

std::string invite_with(std::string const& headers, std::string const& body = {})
{
    return "INVITE sip:200@{target} SIP/2.0\r\n" + via + request_check_dialog + "CSeq: 1 INVITE\r\nContact: <sip:100@{host}>\r\n" +
        headers + end + body;
}

struct row {
    char const* what;
    std::string text;
    int udp; // status expected over UDP; 0: no answer at all
    int tcp; // over TCP; -1: as over UDP
    std::string reason = {}; // part of the reason phrase
    std::vector<sip_peer::header_match> headers = {};
    bool closes_stream = false; // a TCP connection is closed after it
};

// Domain "localhost" with extension 100, so that REGISTER meets an account.
std::vector<table_row> request_check_account_rows()
{
    return {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "100"}, {"display", "100"}}},
        {"extensions", 1, {{"password", "s3cret-100"}}},
    };
}

struct RequestCheck : ::testing::Test {
    static daemon_process* d;
    static void SetUpTestSuite()
    {
        d = new daemon_process;
        daemon_process::options o;
        o.args = {"--log", "9"};
        o.settings["sip_rate"] = "0";
        // The INVITEs of these tests come from one address faster than a
        // phone's: no limit per second on them.
        o.settings["max_udp_invite"] = "0";
        o.rows = request_check_account_rows();
        ASSERT_TRUE(d->start(o)) << d->error;
    }
    static void TearDownTestSuite()
    {
        delete d;
        d = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(d && d->running()) << (d ? d->output() : "no daemon"); }
    void TearDown() override { EXPECT_TRUE(d->running()) << d->output(); }

    // Sends each row on a fresh socket or connection of each transport and
    // checks the answer, then that OPTIONS is still answered there.
    void run(std::vector<row> const& rows)
    {
        for (auto kind : {sip_peer::udp, sip_peer::tcp})
            for (row const& r : rows) {
                SCOPED_TRACE(std::string(r.what) + (kind == sip_peer::udp ? " over UDP" : " over TCP"));
                int const expected = kind == sip_peer::tcp && r.tcp >= 0 ? r.tcp : r.udp;
                sip_peer peer;
                ASSERT_TRUE(peer.open(kind, AF_INET, kind == sip_peer::udp ? d->sip_udp_port : d->sip_tcp_port))
                    << peer.error;
                ASSERT_TRUE(peer.send(r.text)) << peer.error;
                if (expected) {
                    // 100 Trying may come first; the final answer counts.
                    auto answer = peer.expect(
                        [](sip_text const& m) { return m.is_response() && m.status() >= 200; }, 5000ms);
                    ASSERT_TRUE(answer) << peer.error;
                    EXPECT_EQ(answer->status(), expected) << answer->raw;
                    if (expected == r.udp) {
                        EXPECT_NE(answer->start_line.find(r.reason), std::string::npos) << answer->start_line;
                    }
                    for (auto const& h : r.headers)
                        EXPECT_NE(answer->header(h.name).find(h.contains), std::string::npos)
                            << h.name << " in " << answer->raw;
                }
                if (r.closes_stream && kind == sip_peer::tcp) {
                    // The stream cannot be cut into messages any more.
                    EXPECT_TRUE(peer.closed_within(5000ms));
                    sip_peer next;
                    ASSERT_TRUE(next.open(kind, AF_INET, d->sip_tcp_port)) << next.error;
                    EXPECT_TRUE(answers_options(next));
                } else
                    EXPECT_TRUE(answers_options(peer));
                if (!expected)
                    for (sip_text const& s : peer.skipped)
                        ADD_FAILURE() << "answered: " << s.start_line;
            }
    }
};
daemon_process* RequestCheck::d = nullptr;

} // namespace

TEST_F(RequestCheck, ValidButUnusualRequestsAreAnswered)
{
    std::string const long_user(3000, 'u');
    std::vector<row> const rows = {
        {"tabs and blanks around colons and inside values",
            "OPTIONS sip:{target} SIP/2.0\r\n"
            "Via\t:\tSIP/2.0/{transport}\t{host}\t;\tbranch={branch}\r\n"
            "From\t: <sip:100@{adr}>\t;tag={tag}\r\n"
            "To :\t<sip:{target}>\r\n"
            "Call-ID\t:\t{call-id}\r\n"
            "CSeq:\t1\tOPTIONS\r\n"
            "Subject :\t\ta  subject\twith tabs\r\n"
            "Content-Length\t:\t{content-length}\r\n\r\n",
            200, -1},
        {"folded header lines",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via +
                "From: <sip:100@{adr}>\r\n   ;tag={tag}\r\n"
                "To:\r\n\t<sip:{target}>\r\n" +
                call_id +
                "CSeq: 1\r\n OPTIONS\r\n"
                "Subject: first\r\n\tsecond\r\n third\r\n" +
                end,
            200, -1},
        {"Max-Forwards with leading zeros", options_with("Max-Forwards: 0070\r\n"), 200, -1},
        {"CSeq number with leading zeros",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via + request_check_dialog + "CSeq: 000000000001 OPTIONS\r\n" + end, 200, -1},
        {"Content-Length with leading zeros",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via + request_check_dialog + "CSeq: 1 OPTIONS\r\nContent-Length: 0000\r\n\r\n",
            200, -1},
        {"a user part of several kilobytes", options_with("", "sip:" + long_user + "@{target}"), 200, -1},
        {"long header values",
            options_with("X-Long-Header: " + std::string(6000, 'x') + "\r\nTo-Long: \"" + std::string(3000, 'y') +
                "\" <sip:" + long_user + "@example.com;p=" + std::string(2000, 'z') + ">\r\n"),
            200, -1},
        {"escaped characters in the URI and the display names",
            "OPTIONS sip:sips%3Auser%40example.com@{target};name=v%61lue%25%31 SIP/2.0\r\n" + via +
                "From: \"J \\\"Rosenberg\\\" \\\\\\\\ %Z%45\" <sip:j%40r@{adr}>;tag={tag}\r\n"
                "To: \"\\x\\y\" <sip:%61lice@{target}>\r\n" +
                call_id + "CSeq: 1 OPTIONS\r\n" + end,
            200, -1},
        {"semicolons and escaped nulls in the user part",
            options_with("", "sip:user;par=u%40example.net%00x@{target}"), 200, -1},
        {"display name of tokens without quotes and no space before <",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via + "From: caller<sip:100@{adr}>;tag={tag}\r\n" +
                "To: Mr. J. User <sip:{target}>\r\n" + call_id + "CSeq: 1 OPTIONS\r\n" + end,
            200, -1},
        {"a tel URI", options_with("", "tel:+1-201-555-0123;phone-context=example.com"), 200, -1},
        {"OPTIONS to the exchange itself with Max-Forwards 0", options_with("Max-Forwards: 0\r\n"), 200, -1},
        {"Require on an ACK or CANCEL is not looked at",
            "CANCEL sip:{target} SIP/2.0\r\n" + via + request_check_dialog + "CSeq: 1 CANCEL\r\nRequire: nothing-known\r\n" + end,
            481, -1},
        {"an extension the exchange supports",
            options_with("Require: 100rel\r\nProxy-Require: no-proxy-here\r\n"), 200, -1},
        {"an unknown method of every token character",
            "!interesting-Method0123456789_*+`.%indeed'~ sip:{target} SIP/2.0\r\n" + via + request_check_dialog +
                "CSeq: 1 !interesting-Method0123456789_*+`.%indeed'~\r\n" + end,
            501, -1},
        {"an unknown method with a body of an unknown type",
            "NEWMETHOD sip:{target} SIP/2.0\r\n" + via + request_check_dialog +
                "CSeq: 1 NEWMETHOD\r\nContent-Type: application/unknown\r\n" + end + "abc",
            501, -1},
        {"an RFC 2543 request: no branch, no From tag",
            "OPTIONS sip:{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host}\r\nFrom: sip:100@{adr}\r\n"
            "To: sip:{target}\r\n" +
                call_id + "CSeq: 1 OPTIONS\r\n" + end,
            200, -1},
        {"an RFC 2543 request: no branch, Max-Forwards or Content-Length",
            "OPTIONS sip:{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host}\r\nFrom: sip:100@{adr}\r\n"
            "To: sip:{target}\r\n" +
                call_id + "CSeq: 1 OPTIONS\r\n\r\n",
            200, -1},
        // Served as any INVITE of an extension is: challenged.
        {"an RFC 2543 INVITE: no branch, Max-Forwards, Content-Length or tags",
            "INVITE sip:999@{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host}\r\nFrom: <sip:100@{adr}>\r\n"
            "To: <sip:999@{target}>\r\n" +
                call_id + "CSeq: 1 INVITE\r\nContact: <sip:100@{host}>\r\n\r\n",
            401, -1},
        {"a branch of the magic cookie alone",
            "OPTIONS sip:{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch=z9hG4bK\r\n" + request_check_dialog +
                "CSeq: 1 OPTIONS\r\n" + end,
            200, -1},
        // Only the exchange marks where a request came from: the answer does
        // not go where the sender's own received says.
        {"a received parameter the sender wrote",
            options_via("Via: SIP/2.0/{transport} {host};received=127.0.0.99;branch={branch};rport\r\n"), 200, -1},
        // Answered to where it came from, whatever its sent-by says.
        {"a sent-by that is no host, with a received of the sender's",
            options_via("Via: SIP/2.0/{transport} 127.0\xde\xde;received=127\xeb\xeb;rport;branch={branch}\r\n"), 200,
            -1},
        // The same with a control byte for the "=", NULs and a bare line feed
        // behind it, in a REGISTER: answered once the registrar knows the
        // account.
        {"a REGISTER whose Via holds control bytes, NULs and a bare line feed",
            "REGISTER sip:localhost SIP/2.0\r\n"
            "Via: SIP/2.0/{transport} 127.0\xde\xde;received\x11"
            "127\xeb\xeb;rport=58"s +
                std::string(22, '\0') + "\nFrom: <sip:100@localhost>;tag={tag}\r\nTo: <sip:100@localhost>\r\n" + call_id +
                "CSeq: 2 REGISTER\r\n" + end,
            401, -1},
        {"empty parameters in the Via", options_via("Via: SIP/2.0/{transport} {host};;branch={branch};;rport\r\n"),
            200, -1},
        // Answered by the transport it came by (RFC 3261 18.2.2).
        {"a top Via naming TCP", options_via("Via: SIP/2.0/TCP {host};branch={branch}\r\n"), 200, -1},
        {"a top Via naming TLS", options_via("Via: SIP/2.0/TLS {host};branch={branch}\r\n"), 200, -1},
        {"a REGISTER without Contact in a scheme nobody knows, its Via naming TCP",
            "REGISTER sip:localhost SIP/2.0\r\nVia: SIP/2.0/TCP {host};branch={branch}\r\n"
            "From: <sip:100@localhost>;tag={tag}\r\nTo: <sip:100@localhost>\r\n" +
                call_id + "CSeq: 1 REGISTER\r\nAuthorization: NoOneKnowsThisScheme opaque-data=here\r\n" + end,
            401, -1},
        {"unknown transport in a lower Via",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via +
                "Via: SIP/2.0/SCTP 192.0.2.1;branch=z9hG4bKsctp, SIP/2.0/NEWTRANSPORT 192.0.2.2;branch=z9hG4bKnew\r\n" +
                request_check_dialog + "CSeq: 1 OPTIONS\r\n" + end,
            200, -1},
        {"INVITE with a multipart body holding SDP",
            invite_with("Max-Forwards: 0\r\nContent-Type: multipart/mixed;boundary=unique-boundary-1\r\n",
                "--unique-boundary-1\r\nContent-Type: application/sdp\r\n\r\n" + request_check_sdp +
                    "\r\n--unique-boundary-1\r\nContent-Type: application/isup\r\n\r\nxx\r\n--unique-boundary-1--\r\n"),
            483, -1, "Too Many Hops"},
        {"REGISTER with credentials for a realm the exchange does not know",
            "REGISTER sip:localhost SIP/2.0\r\n" + via +
                "From: <sip:100@localhost>;tag={tag}\r\nTo: <sip:100@localhost>\r\n" + call_id +
                "CSeq: 1 REGISTER\r\nContact: <sip:100@{host}>\r\n"
                "Authorization: Digest username=\"100\", realm=\"elsewhere.example\", nonce=\"abc\", "
                "uri=\"sip:localhost\", response=\"0123456789abcdef0123456789abcdef\"\r\n" +
                end,
            401, -1},
        {"REGISTER with credentials in a scheme nobody knows",
            "REGISTER sip:localhost SIP/2.0\r\n" + via +
                "From: <sip:100@localhost>;tag={tag}\r\nTo: <sip:100@localhost>\r\n" + call_id +
                "CSeq: 1 REGISTER\r\nContact: <sip:100@{host}>\r\n"
                "Authorization: NoOneKnowsThisScheme opaque-data=here\r\n" +
                end,
            401, -1},
        {"REGISTER with credentials of a user the exchange does not know",
            "REGISTER sip:localhost SIP/2.0\r\n" + via +
                "From: <sip:999@localhost>;tag={tag}\r\nTo: <sip:999@localhost>\r\n" + call_id +
                "CSeq: 1 REGISTER\r\nContact: <sip:999@{host}>\r\n"
                "Authorization: Digest username=\"999\", realm=\"localhost\", nonce=\"abc\", "
                "uri=\"sip:localhost\", response=\"0123456789abcdef0123456789abcdef\"\r\n" +
                end,
            401, -1},
    };
    run(rows);
}

TEST_F(RequestCheck, MalformedRequestsAreRefused)
{
    std::vector<row> const rows = {
        // On a stream blanks before a message are keep-alive bytes.
        {"blanks before the request line", "  " + options_with(""), 400, 200, "Leading White Space"},
        {"a tab before the request line", "\t" + options_with(""), 400, 200, "Leading White Space"},
        {"a double quote in the Request-URI", options_with("", "sip:us\"er@{target}"), 400, -1, "Request-URI"},
        {"a bar in the Request-URI", options_with("", "sip:user|x@{target}"), 400, -1, "Request-URI"},
        {"a broken escape in the Request-URI", options_with("", "sip:user%G1@{target}"), 400, -1, "Request-URI"},
        {"a byte above 127 in the Request-URI", options_with("", "sip:us\xc3\xa9r@{target}"), 400, -1,
            "Request-URI"},
        {"headers in a SIP Request-URI", options_with("", "sip:user@{target}?Route=%3Csip:example.com%3E"), 400, -1,
            "Request-URI"},
        {"a scheme that is not one", options_with("", "1sip:user@{target}"), 400, -1, "Request-URI"},
        {"a Request-URI in angle brackets", options_with("", "<sip:{target}>"), 400, -1, "Request-URI"},
        {"a Content-Type without subtype", options_with("Content-Type: application\r\n") + "body", 400, -1,
            "Content-Type"},
        {"a Content-Type with a blank subtype", options_with("Content-Type: text/ \r\n") + "body", 400, -1,
            "Content-Type"},
        {"blanks inside the addr-spec of To",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via + from + "To: \"Watson, Thomas\" < sip:t.watson@{target} >\r\n" +
                call_id + "CSeq: 1 OPTIONS\r\n" + end,
            400, -1, "Bad To"},
        {"a comma in a display name without quotes",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via + "From: Bell, Alexander <sip:a.g.bell@{adr}>;tag={tag}\r\n" +
                to + call_id + "CSeq: 1 OPTIONS\r\n" + end,
            400, -1, "Bad From"},
        {"a blank inside a From URI without brackets",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via + "From: sip:100@ {adr};tag={tag}\r\n" + to + call_id +
                "CSeq: 1 OPTIONS\r\n" + end,
            400, -1, "Bad From"},
        {"a To without scheme", "OPTIONS sip:{target} SIP/2.0\r\n" + via + from + "To: <{target}>\r\n" + call_id +
                "CSeq: 1 OPTIONS\r\n" + end,
            400, -1, "Bad To"},
        {"an unterminated quoted display name",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via + "From: \"Bell <sip:100@{adr}>;tag={tag}\r\n" + to + call_id +
                "CSeq: 1 OPTIONS\r\n" + end,
            400, -1, "Bad From"},
        {"two Content-Length headers",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via + request_check_dialog + "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n" + end,
            400, -1, "Content-Length"},
        // A length that cannot be read or two that disagree: a datagram is
        // still one message and is answered; a stream is answered and cut
        // there.
        {"a negative Content-Length",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via + request_check_dialog + "CSeq: 1 OPTIONS\r\nContent-Length: -999\r\n\r\n",
            400, -1, "Content-Length", {}, true},
        {"two different Content-Length values",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via + request_check_dialog +
                "CSeq: 1 OPTIONS\r\nContent-Length: 13\r\nMax-Forwards: 60\r\nContent-Length: 5\r\n"
                "Content-Type: text/plain\r\n\r\nThere's no way to know how many octets are supposed to be here.",
            400, -1, "Content-Length", {}, true},
        {"Via entries of separators alone",
            options_via("Via: SIP/2.0/{transport} {host};branch={branch};;,;,,\r\n"),
            400, -1, "Bad Via"},
        {"a Via of white space alone", options_via(via + "Via:  \t \r\n"), 400, -1, "Bad Via"},
        // A Via of separators is left out; the request is refused along the
        // Vias that are.
        {"a Via of separators alone above the sender's",
            options_via("Via: :;/@<>=\r\n" + via), 400, -1, "Bad Via"},
        {"no Call-ID", "OPTIONS sip:{target} SIP/2.0\r\n" + via + from + to + "CSeq: 1 OPTIONS\r\n" + end, 400, -1,
            "Missing Call-ID"},
        {"no CSeq", "OPTIONS sip:{target} SIP/2.0\r\n" + via + request_check_dialog + end, 400, -1, "Missing CSeq"},
        {"no From", "OPTIONS sip:{target} SIP/2.0\r\n" + via + to + call_id + "CSeq: 1 OPTIONS\r\n" + end, 400, -1,
            "Missing From"},
        {"no To", "OPTIONS sip:{target} SIP/2.0\r\n" + via + from + call_id + "CSeq: 1 OPTIONS\r\n" + end, 400, -1,
            "Missing To"},
        {"no Call-ID, From or To", "OPTIONS sip:{target} SIP/2.0\r\n" + via + "CSeq: 1 OPTIONS\r\n" + end, 400, -1,
            "Missing"},
        // Nothing says where an answer would go.
        {"no Via", "OPTIONS sip:{target} SIP/2.0\r\n" + request_check_dialog + "CSeq: 1 OPTIONS\r\n" + end, 0, -1},
        {"a branch that is no token",
            "OPTIONS sip:{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch=\"z9hG4bK-quoted\"\r\n" + request_check_dialog +
                "CSeq: 1 OPTIONS\r\n" + end,
            400, -1, "Branch"},
        {"a branch with a bracket",
            "OPTIONS sip:{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch=z9hG4bK[1]\r\n" + request_check_dialog +
                "CSeq: 1 OPTIONS\r\n" + end,
            400, -1, "Branch"},
        {"an empty branch in a lower Via",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via + "Via: SIP/2.0/UDP 192.0.2.1;branch=\r\n" + request_check_dialog +
                "CSeq: 1 OPTIONS\r\n" + end,
            400, -1, "Branch"},
        {"CSeq method other than the request's",
            "OPTIONS sip:{target} SIP/2.0\r\n" + via + request_check_dialog + "CSeq: 1 INVITE\r\n" + end, 400, -1, "CSeq"},
        {"an unknown method whose CSeq names another",
            "NEWMETHOD sip:{target} SIP/2.0\r\n" + via + request_check_dialog + "CSeq: 1 INVITE\r\n" + end, 400, -1, "CSeq"},
    };
    run(rows);
}

TEST_F(RequestCheck, RequestsThisExchangeCannotServeGetTheirStatus)
{
    std::vector<row> const rows = {
        {"INVITE with Max-Forwards 0", invite_with("Max-Forwards: 0\r\n"), 483, -1, "Too Many Hops"},
        {"MESSAGE with Max-Forwards 0",
            "MESSAGE sip:200@{target} SIP/2.0\r\n" + via + request_check_dialog +
                "CSeq: 1 MESSAGE\r\nMax-Forwards: 0\r\nContent-Type: text/plain\r\n" + end + "hi",
            483, -1, "Too Many Hops"},
        {"OPTIONS to a user with Max-Forwards 0", options_with("Max-Forwards: 0\r\n", "sip:200@{target}"), 483, -1,
            "Too Many Hops"},
        {"an unknown scheme in the Request-URI", options_with("", "nobodyknowsthisscheme:totallyopaquecontent"), 416,
            -1, "Unsupported URI Scheme"},
        {"an INVITE to a web address", "INVITE http://{target}/x SIP/2.0\r\n" + via + request_check_dialog +
                "CSeq: 1 INVITE\r\nContact: <sip:100@{host}>\r\n" + end,
            416, -1},
        // The scheme is looked at before the hop count (RFC 3261 16.3).
        {"an unknown scheme and Max-Forwards 0",
            "INVITE im:200@{target} SIP/2.0\r\n" + via + request_check_dialog +
                "CSeq: 1 INVITE\r\nMax-Forwards: 0\r\nContact: <sip:100@{host}>\r\n" + end,
            416, -1},
        {"a Require the exchange does not know", options_with("Require: nothing-known, 100rel\r\n"), 420, -1,
            "Bad Extension", {{"Unsupported", "nothing-known"}}},
        {"two unknown option tags in two Require headers",
            invite_with("Require: foo\r\nRequire: 100rel, bar\r\nContent-Type: application/sdp\r\n", request_check_sdp), 420, -1,
            "Bad Extension", {{"Unsupported", "foo"}, {"Unsupported", "bar"}}},
        // Header inspection comes before the body (RFC 3261 8.2.2, 8.2.3).
        {"an unknown Require and a body of an unknown type",
            invite_with("Require: foo\r\nContent-Type: application/unknownformat\r\n", "abc"), 420, -1},
        {"an INVITE body of a type it cannot take",
            invite_with("Content-Type: application/unknownformat\r\n", "<audio> <pcmu port=\"443\"/> </audio>\r\n"),
            415, -1, "Unsupported Media Type", {{"Accept", "application/sdp"}}},
        {"an INVITE body in an encoding it cannot read",
            invite_with("Content-Type: application/sdp\r\nContent-Encoding: gzip\r\n", request_check_sdp), 415, -1,
            "Unsupported Media Type", {{"Accept-Encoding", "identity"}}},
        {"a compact Content-Encoding",
            invite_with("Content-Type: application/sdp\r\ne: deflate\r\n", request_check_sdp), 415, -1, "Unsupported Media Type",
            {{"Accept-Encoding", "identity"}}},
        {"REGISTER with To and From of unknown schemes",
            "REGISTER sip:localhost SIP/2.0\r\n" + via +
                "To: isbn:2983792873\r\nFrom: <http://www.example.com>;tag={tag}\r\n" + call_id +
                "CSeq: 1 REGISTER\r\nContact: <name:John_Smith>\r\n" + end,
            400, -1, "URI Scheme"},
        {"REGISTER with a tel To", "REGISTER sip:localhost SIP/2.0\r\n" + via +
                "To: <tel:+15551234>\r\nFrom: <sip:100@localhost>;tag={tag}\r\n" + call_id +
                "CSeq: 1 REGISTER\r\nContact: <sip:100@{host}>\r\n" + end,
            400, -1, "To URI Scheme"},
        // No answer to an ACK, whatever is wrong with it.
        {"ACK with an unknown Require and scheme",
            "ACK nobodyknowsthisscheme:x SIP/2.0\r\n" + via + request_check_dialog +
                "CSeq: 1 ACK\r\nRequire: foo\r\nMax-Forwards: 0\r\n" + end,
            0, -1},
    };
    run(rows);
}

// An element of RFC 2543 sends no "z9hG4bK" branch: its retransmission is
// matched by the request's own fields and gets the answer it got before,
// and its ACK of a failure is taken without an answer.
TEST_F(RequestCheck, Rfc2543RequestIsMatchedAndAnswered)
{
    std::string const invite = "INVITE sip:200@{target} SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP {host}\r\n"
                               "Max-Forwards: 0\r\n"
                               "From: <sip:100@{adr}>;tag={tag}\r\n"
                               "To: <sip:200@{target}>\r\n"
                               "Call-ID: {call-id}\r\n"
                               "CSeq: 5 INVITE\r\n"
                               "Contact: <sip:100@{host}>\r\n"
                               "Content-Length: {content-length}\r\n\r\n";
    sip_peer peer;
    ASSERT_TRUE(peer.open(sip_peer::udp, AF_INET, d->sip_udp_port)) << peer.error;
    ASSERT_TRUE(peer.send(invite));
    auto first = peer.expect("SIP/2.0 483", {{"CSeq", "5 INVITE"}});
    ASSERT_TRUE(first) << peer.error;
    std::string const to_tag = first->header("To");
    ASSERT_NE(to_tag.find(";tag="), std::string::npos) << first->raw;
    // The same request again: the same answer, the same To tag.
    ASSERT_TRUE(peer.send(invite));
    auto again = peer.expect("SIP/2.0 483", {{"CSeq", "5 INVITE"}});
    ASSERT_TRUE(again) << peer.error;
    EXPECT_EQ(again->header("To"), to_tag);
    // The ACK carries the To of the answer; nothing answers it.
    std::string ack = "ACK sip:200@{target} SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP {host}\r\n"
                      "Max-Forwards: 70\r\n"
                      "From: <sip:100@{adr}>;tag={tag}\r\n"
                      "To: " +
        to_tag +
        "\r\n"
        "Call-ID: {call-id}\r\n"
        "CSeq: 5 ACK\r\n"
        "Content-Length: {content-length}\r\n\r\n";
    ASSERT_TRUE(peer.send(ack));
    EXPECT_TRUE(answers_options(peer));
    for (sip_text const& s : peer.skipped)
        ADD_FAILURE() << "answered: " << s.start_line;
}

// An RFC 2543 element may send no From tag: its CANCEL, which has no To tag
// either, finds the INVITE it cancels by the Request-URI, Call-ID, CSeq
// number and top Via (RFC 3261 17.2.3), not "481 Call/Transaction Does Not
// Exist". A branch of the magic cookie alone is no RFC 3261 branch.
TEST_F(RequestCheck, Rfc2543CancelWithoutTagsFindsItsInvite)
{
    for (char const* via : {"Via: SIP/2.0/UDP {host}\r\n", "Via: SIP/2.0/UDP {host};branch=z9hG4bK\r\n"}) {
        SCOPED_TRACE(via);
        std::string const head = std::string("sip:200@localhost SIP/2.0\r\n") + via +
            "Max-Forwards: 70\r\n"
            "From: <sip:100@localhost>\r\n"
            "To: <sip:200@localhost>\r\n"
            "Call-ID: {call-id}\r\n";
        sip_peer peer;
        ASSERT_TRUE(peer.open(sip_peer::udp, AF_INET, d->sip_udp_port)) << peer.error;
        // The first INVITE is challenged at once and gets no leg; the one
        // that proves 100's password waits for call control's answers. A
        // CANCEL that comes while it waits cancels it (200, and 487 for the
        // INVITE); one that comes after its final answer (200 has no
        // account) finds its transaction answered (481). Which one it meets
        // depends on the timing; a 481 before the INVITE's final answer is
        // never right.
        std::string const offer = "Contact: <sip:100@{host}>\r\nContent-Type: application/sdp\r\n";
        std::string const uri = "sip:200@localhost";
        for (int attempt = 0; attempt < 5; attempt++) {
            SCOPED_TRACE(attempt);
            peer.new_call();
            peer.skipped.clear();
            ASSERT_TRUE(peer.send("INVITE " + head + "CSeq: 7 INVITE\r\n" + offer
                                  + "Content-Length: {content-length}\r\n\r\n" + request_check_sdp));
            auto challenge = peer.expect("SIP/2.0 401", {{"CSeq", "7 INVITE"}, {"Call-ID", peer.call_id()}});
            ASSERT_TRUE(challenge) << peer.error;
            std::string const nonce = test_support::digest_param(challenge->header("WWW-Authenticate"), "nonce");
            ASSERT_TRUE(peer.send("INVITE " + head + "CSeq: 8 INVITE\r\n" + offer + "Authorization: "
                + test_support::digest_credentials("100", "s3cret-100", "localhost", nonce, uri, "INVITE")
                + "\r\nContent-Length: {content-length}\r\n\r\n" + request_check_sdp));
            ASSERT_TRUE(peer.expect("SIP/2.0 100", {{"CSeq", "8 INVITE"}, {"Call-ID", peer.call_id()}})) << peer.error;
            ASSERT_TRUE(peer.send("CANCEL " + head + "CSeq: 8 CANCEL\r\nContent-Length: {content-length}\r\n\r\n"));
            std::string const call = peer.call_id();
            auto answer = peer.expect([&call](sip_text const& m) {
                return m.is_response() && m.status() >= 200 && m.header("CSeq") == "8 CANCEL" &&
                    m.header("Call-ID") == call;
            });
            ASSERT_TRUE(answer) << peer.error;
            auto invite_final = [&call](sip_text const& m) {
                return m.is_response() && m.status() >= 300 && m.header("CSeq") == "8 INVITE" &&
                    m.header("Call-ID") == call;
            };
            bool answered_first = false;
            for (sip_text const& m : peer.skipped)
                answered_first = answered_first || invite_final(m);
            if (answer->status() == 200) {
                EXPECT_FALSE(answered_first) << "the INVITE had its answer: nothing was left to cancel";
                auto terminated = peer.expect(invite_final);
                ASSERT_TRUE(terminated) << peer.error;
                EXPECT_EQ(terminated->status(), 487) << terminated->raw;
                continue;
            }
            EXPECT_EQ(answer->status(), 481) << answer->raw;
            EXPECT_TRUE(answered_first) << "481 to a CANCEL of an INVITE still pending\n" << answer->raw;
        }
    }
}

// RFC 3261 17.2.3: a repetition is known by its top Via (branch and
// sent-by), not by the Call-ID, CSeq and From tag alone. The same request
// with the same branch gets the stored answer; with another branch it is a
// transaction of its own and is answered along its own Via.
TEST_F(RequestCheck, RepetitionIsKnownByTheTopVia)
{
    sip_peer peer;
    ASSERT_TRUE(peer.open(sip_peer::udp, AF_INET, d->sip_udp_port)) << peer.error;
    auto send = [&](std::string const& branch) {
        return peer.send("OPTIONS sip:{target} SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch=" + branch +
            ";rport\r\n" + request_check_dialog + "CSeq: 3 OPTIONS\r\n" + end);
    };
    for (char const* branch : {"z9hG4bK-first", "z9hG4bK-first", "z9hG4bK-second", "z9hG4bK-first"}) {
        SCOPED_TRACE(branch);
        ASSERT_TRUE(send(branch));
        auto answer = peer.expect("SIP/2.0 200", {{"CSeq", "3 OPTIONS"}});
        ASSERT_TRUE(answer) << peer.error;
        EXPECT_NE(answer->header("Via").find(std::string("branch=") + branch + ";"), std::string::npos)
            << answer->raw;
    }
}
