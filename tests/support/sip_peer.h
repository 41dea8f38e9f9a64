#pragma once
// A scripted SIP user agent for black-box tests: it sends request or
// response texts to the daemon over UDP or TCP (IPv4 or IPv6) and waits, with
// a deadline, for the messages the daemon sends back. Tests read as
// transcripts:
//
//     test_support::sip_peer phone;
//     ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
//     phone.send("OPTIONS sip:{target} SIP/2.0\r\n"
//                "Via: SIP/2.0/{transport} {host};branch={branch}\r\n"
//                "From: <sip:100@{adr}>;tag={tag}\r\n"
//                "To: <sip:{target}>\r\n"
//                "Call-ID: {call-id}\r\n"
//                "CSeq: 1 OPTIONS\r\n"
//                "Content-Length: {content-length}\r\n\r\n");
//     auto ok = phone.expect("SIP/2.0 200", {{"CSeq", "1 OPTIONS"}});
//     ASSERT_TRUE(ok) << phone.error;
//
// Placeholders filled by send():
//   {adr}        the peer's own address ("127.0.0.1", "::1")
//   {port}       the peer's own port
//   {host}       address and port ("127.0.0.1:5999", "[::1]:5999")
//   {transport}  "UDP" or "TCP"
//   {target}     the daemon's address and port as the peer reaches it
//   {branch}     a fresh "z9hG4bK" branch for each send (branch() is the last)
//   {tag}        the peer's From tag (one per peer)
//   {call-id}    the peer's Call-ID (one per peer, new_call() makes another)
//   {content-length} the length of what follows the empty line
//
// The parser here is independent of the daemon's: what the daemon sends is
// read as a plain start line, headers and body.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sdp.h"

namespace test_support {

// One message as received: start line, headers in order, body.
struct sip_text {
    std::string raw;
    std::string start_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool is_response() const { return start_line.compare(0, 8, "SIP/2.0 ") == 0; }
    int status() const;          // 0 for a request
    std::string method() const;  // empty for a response
    // The first value of a header by its long or compact name, ignoring
    // case; empty when absent. headers() gives every value.
    std::string header(std::string const& name) const;
    std::vector<std::string> all(std::string const& name) const;
    bool has(std::string const& name) const;
};

// Reads one whole message; nullopt when the text is not one.
std::optional<sip_text> parse_sip_text(std::string const& text);

// A callee's response to the request it received: its own tag unless the To
// has one, the body as SDP; for sip_peer::send.
inline std::string answer(sip_text const& request, std::string const& status, std::string const& tag,
    std::string const& body = "", std::string const& contact_user = "42")
{
    std::string t = "SIP/2.0 " + status + "\r\n";
    for (auto const& v : request.all("Via"))
        t += "Via: " + v + "\r\n";
    t += "From: " + request.header("From") + "\r\n";
    std::string to = request.header("To");
    if (to.find(";tag=") == std::string::npos)
        to += ";tag=" + tag;
    t += "To: " + to + "\r\n";
    t += "Call-ID: " + request.header("Call-ID") + "\r\n";
    t += "CSeq: " + request.header("CSeq") + "\r\n";
    t += "Contact: <sip:" + contact_user + "@{host}>\r\n";
    if (!body.empty())
        t += "Content-Type: application/sdp\r\n";
    return t + "Content-Length: {content-length}\r\n\r\n" + body;
}

// An INVITE from <from>@localhost to <number>@localhost offering PCMU alone
// (test_sdp::pcmu_offer) in the peer's current call; for sip_peer::send.
inline std::string pcmu_invite(std::string const& from, std::string const& number)
{
    return "INVITE sip:" + number + "@localhost SIP/2.0\r\n"
           "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:" + from + "@localhost>;tag={tag}\r\n"
           "To: <sip:" + number + "@localhost>\r\n"
           "Call-ID: {call-id}\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:" + from + "@{host}>\r\n"
           "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" + test_sdp::pcmu_offer;
}

// A first REGISTER (CSeq 1, no credentials) of <user>@localhost binding the
// sending peer's own address for an hour; for sip_peer::send.
inline std::string register_request(std::string const& user)
{
    std::string const aor = "<sip:" + user + "@localhost>";
    std::string m = "REGISTER sip:localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n";
    m += "From: " + aor + ";tag={tag}\r\nTo: " + aor + "\r\n";
    m += "Call-ID: {call-id}\r\nCSeq: 1 REGISTER\r\n";
    m += "Contact: <sip:" + user + "@{host}>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
    return m;
}

class sip_peer {
public:
    enum transport_kind { udp, tcp };

    // A header whose value contains `contains` (empty: the header is there).
    struct header_match {
        std::string name;
        std::string contains;
    };

    sip_peer();
    ~sip_peer();
    sip_peer(sip_peer const&) = delete;
    sip_peer& operator=(sip_peer const&) = delete;

    // UDP: a socket on the loopback address of the family (AF_INET or
    // AF_INET6) on a port of the system's choice, sending to `port` there.
    // TCP: a connection to `port` on that loopback address.
    bool open(transport_kind kind, int family, int port);
    // An IPv4 loopback address ("127.0.0.2") that open() binds to instead
    // of 127.0.0.1: several peers then stand for several hosts.
    std::string source;
    void close();

    // Fills the placeholders and sends; false when the send failed.
    bool send(std::string const& text);
    // Sends the bytes as they are.
    bool send_raw(std::string const& bytes);
    std::string fill(std::string const& text);

    // Waits for a message whose start line begins with `start` and whose
    // headers match; messages that do not match are set aside in `skipped`.
    // nullopt at the deadline (or when a TCP peer closed), with the reason in
    // `error`.
    std::optional<sip_text> expect(std::string const& start, std::vector<header_match> const& headers = {},
        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    std::optional<sip_text> expect(std::function<bool(sip_text const&)> const& match,
        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // True when nothing at all arrives for the whole time (a dropped message).
    bool silent_for(std::chrono::milliseconds timeout);
    // Raw bytes as they come (a STUN answer): the next datagram, or over TCP
    // what is there; empty at the deadline.
    std::string receive_raw(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // TCP: true when the daemon closes the connection within the time.
    bool closed_within(std::chrono::milliseconds timeout);

    void new_call();

    std::string const& adr() const { return adr_; }
    int port() const { return port_; }
    std::string host() const;
    std::string const& tag() const { return tag_; }
    std::string const& call_id() const { return call_id_; }
    std::string const& branch() const { return branch_; }
    int fd() const { return fd_; }

    std::vector<sip_text> skipped;
    std::string error;

private:
    // The next whole message, or nullopt at the deadline.
    std::optional<sip_text> next(std::chrono::steady_clock::time_point deadline);
    // One read; >0 bytes, 0 closed, -1 nothing by the deadline.
    int read_some(std::chrono::steady_clock::time_point deadline);

    transport_kind kind_ = udp;
    int family_ = 0;
    int fd_ = -1;
    int target_port_ = 0;
    std::string adr_;
    int port_ = 0;
    std::string tag_, call_id_, branch_;
    std::string stream_; // TCP bytes not yet cut into messages
    std::vector<std::string> datagrams_;
    bool closed_ = false;
};

} // namespace test_support
