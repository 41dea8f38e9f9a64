#pragma once
// The SIP server's transaction layer on the sending side: every message the
// system puts on the wire goes through send_packet, which keeps a pending
// packet for it until its lifetime ends. A pending packet carries the list of
// destination steps the resolution works through (NAPTR, SRV, A and AAAA
// records, ENUM), is repeated over UDP until answered, and filters the
// repetitions the peer sends. Also the dialog CSeq registry.
//
// Everything here runs under srv_run_mutex, which the SIP threads hold while
// they call in; the tables have no lock of their own.

#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "foundation/str.h"
#include "foundation/timeout.h"
#include "foundation/utils_ip.h"
#include "sip/sip_message.h"
#include "sipserver/stored_answers.h"
#include "sipserver/transport_type.h"

// Sends a DNS query to the server (4 or 16 raw bytes) at port: on dns_port6
// for an IPv6 server, on dns_port4 otherwise. The resolver calls it holding
// its lock, so sends on the two sockets never interleave. False when the
// socket of that family is not open or the send failed.
bool dns_send_proc(str const& server, str const& datagram, int port = 53);

// The value of a parameter of one Via value (the text after its first ";",
// ";"-separated), matched ignoring case, stripped and unquoted; empty when
// absent.
str get_via_parameter(str const& via, str const& name);
// The protocol of a Via ("SIP/2.0/UDP"), blanks dropped; end is where it
// stops in the text.
str get_via_protocol(str const& via, int& end);

// A response once it has left by UDP with no destination step left: the text
// as it went, which a repetition of the request gets again byte for byte, and
// what repetitions are matched by. One exact-size allocation: the fields, then
// the text, with the keys as places in the text; nothing of the request it
// answers or of the parsed response stays. A registrar under load holds tens
// of thousands of these for the 32 s a repetition may still come.
struct stored_response {
    struct field {
        int at = 0;
        int length = 0;
    };
    unsigned int cseq = 0;
    int status_code = 0;
    int call_port = -1;
    int length = 0;
    // Bytes of the allocation.
    int block = 0;
    field from_tag, cseq_method;
    // The top Via of the request it answers, as marked on arrival.
    field top_via;

    unsigned char const* text() const { return reinterpret_cast<unsigned char const*>(this + 1); }
    // A copy; only for a repetition and the pages, not for matching.
    str copy(field const& f) const { return str(text() + f.at, f.length); }
    str copy_text() const { return str(text(), length); }
    bool equals(field const& f, str const& value) const { return value.compare_sensitiv(text() + f.at, f.length); }
    // Bytes the record takes.
    int size() const { return block; }

    struct release {
        void operator()(stored_response* s) const;
    };
    // Of the response as it went (text) and its parsed form.
    static std::unique_ptr<stored_response, release> make(sip_message const& m, str const& text);
};

// One message sent, from send_packet until its lifetime ends.
struct pending_packet {
    // As prepared: CSeq, branch and our Via; a request's top Via reads
    // "SIP/2.0/XXX " until it is first transmitted. Null once the response
    // is stored (stored).
    std::unique_ptr<sip_message> prepared_message;
    std::unique_ptr<stored_response, stored_response::release> stored;
    // The Call-ID the index files it under, in a block of its own once the
    // response is stored.
    str stored_call_id;
    // Steps the resolution may still work on.
    int iterations = 50;
    // In units of 500 ms.
    int resend_interval = 0;
    // A request: a final response came. A response: its ACK came.
    bool final_seen = false;
    // Repeated over UDP until answered.
    bool retransmit = false;
    transport_type current_transport;
    // The SIP UDP port or connection name it leaves by.
    str send_interface;
    ip_port current_destination;
    // Destination steps still to work on, head first.
    std::list<str> route_steps;
    // Retransmission and failover: resend_packet(number). Its lifetime's end
    // is an entry in pending_lifetimes.
    timeout resend_timer;
};

// The lifetimes of the pending packets: one queue and one timer for all of
// them, instead of a timer in each record (a stored response lives some
// 32 s, and a busy registrar holds tens of thousands). An entry is due at
// its packet's lifetime's end. A packet erased before then leaves its entry
// behind; it finds no packet when due, as numbers are never reused.
class lifetime_queue {
public:
    void add(rtimestamp const& due, int number);
    // The number of the first entry due at now, taken off; 0 when none is
    // due. Equal due times come in the order they were added.
    int take_due(rtimestamp const& now);
    bool empty() const { return heap.empty(); }
    // Due time of the first entry; the queue must not be empty.
    rtimestamp const& first_due() const { return heap.front().due; }
    int size() const { return int(heap.size()); }
    void clear() { heap.clear(); }

private:
    struct entry {
        rtimestamp due;
        unsigned long long seq;
        int number;
    };
    // Min-heap on (due, seq).
    static bool later(entry const& a, entry const& b) { return b.due < a.due || (!(a.due < b.due) && a.seq > b.seq); }
    std::vector<entry> heap;
    unsigned long long next_seq = 0;
};
extern lifetime_queue pending_lifetimes;

// By number; numbers are negative, so key order visits the newest first.
extern std::map<int, pending_packet> pending_packets;
// The index by Call-ID; equal keys keep insertion order (oldest first).
extern std::multimap<str, int> pending_packet_callids;
// The answers to non-INVITE requests sent by UDP to an address, which never
// become pending packets.
extern answer_table stored_answers;
// Where a pending packet went last, as the refusals of that place name it.
struct packet_destination {
    int transport = 0;
    ip_port destination;
    bool operator<(packet_destination const& o) const
    {
        if (transport != o.transport)
            return transport < o.transport;
        if (destination.port != o.destination.port)
            return destination.port < o.destination.port;
        return destination.adr < o.destination.adr;
    }
};
// The pending packets by their current destination: a refusal looks at its
// own packets only, not at every pending one.
extern std::map<packet_destination, std::set<int>> pending_packet_destinations;
// Moves the packet to a new current destination, in its record and in the
// index.
void set_packet_destination(int number, pending_packet& packet, transport_type const& transport,
    ip_port const& destination);
// Takes the packet out of the destination index (before its record goes).
void forget_packet_destination(int number, pending_packet const& packet);
// Drops every pending packet and its indexes.
void clear_pending_packets();
// The last number given out (0 at start): -1, -2, ... never reused.
extern int pending_number;

// Sends a request or a response; failures are logged, never reported: an
// unanswered request ends with a local 408 at its lifetime's end.
void send_packet(sip_message const& message);
// A response sent once and forgotten, as a stateless proxy answers: no
// pending packet, no repetition, nothing kept for a repeated request (which
// is answered anew), and an earlier answer of the transaction that was kept
// is dropped. For the challenges of new calls, which must cost the server
// nothing.
void send_stateless_response(sip_message const& response);
// One transmission of the packet to its current destination; label is "Tx"
// for a first transmission and "Tr" for a repetition. May give srv_run_mutex
// up (a new connection's thread is started): the caller must not use the
// packet afterwards.
void send_a_packet(pending_packet& packet, str const& label);
// The host whose certificate a TLS connection opened for the request must
// show: the outbound proxy's, the first route's or the Request-URI's.
str tls_peer_name(sip_message const& m);
void link_pending_packet(str const& call_id, int number);
// Removes the first index entry of the Call-ID that holds the number, and the
// record.
void erase_pending_packet(int number, str const& call_id);
// Lifetime end: an unanswered request gets a local 408, an INVITE response
// without ACK ends its call leg.
void pending_packet_timeout(int number);
// The packet's destination refused and no step is left: the same end, with a
// local 503 (a transport failure) for an unanswered request.
void pending_packet_refused(int number);
// The timer of pending_lifetimes: ends the packets whose lifetime is over,
// a bounded batch per run so that other timers get their turn.
void pending_lifetimes_due();
// The message must not travel over UDP.
bool enforce_security_policy(pending_packet& packet);
// Answers a challenge (401, 407, ...) to one of the system's own requests;
// true when it did (the response is then consumed).
bool check_authentication(sip_message const& response, pending_packet& packet);
// An HTML fragment of the pending packets, newest first, one line each.
str get_pending_packets();
int pending_packets_size();
// The stored responses held and the bytes their records take.
int stored_responses_size();
long long stored_responses_bytes();
int stored_responses_kb();

// Retransmission timer of a packet: repeats it over UDP with a doubling
// interval (INVITE without bound, others up to 4 s), or moves it on to its
// next destination.
void resend_packet(int number);
// The filter every received message passes: true when it was absorbed (a
// repetition answered from the stored response, a response consumed by the
// transaction layer).
bool message_repetition(sip_message const& message, str const& transport);
// The answers kept for the REGISTERs of the Call-ID go once the next
// repetition of a request still open would have come (T2, 4 s, and a
// margin): its binding was replaced by a registration of the same contact
// under another Call-ID, which a device sends only once it has the answer
// to the last one (RFC 3261 10.2). A device (or a load generator) that
// overlaps them still gets the same answer to a repetition meanwhile, and
// each repetition answered keeps the answer that long again: a device whose
// answers were lost repeats until one arrives, every T2 at most.
constexpr int replaced_answer_ms = 5000;
void shorten_register_answers(str const& call_id);
// Ends the repetition of a reliable provisional response (its PRACK came).
void stop_message_repetition(str const& call_id, unsigned int cseq, str const& method);

// The destination resolution.
void route_pending_packet(int number);
// A destination refused (ICMP over UDP, a stream closed with output still
// pending): the packets sent there move to their next step, and those with
// none left are finished. Each refusal touches only the packets of its
// destination, once.
void on_connection_refused(str const& transport, ip_port const& destination);
// SRV or NAPTR answer lines: by priority (order), and within one priority in
// a random order weighted by the second word.
std::vector<str> resort_list(str const& answer);
bool check_sip_service(str const& service);
void set_flags(str const& flags, bool& s, bool& a, bool& u, bool& p);
// Only digits and dots, exactly three dots.
bool is_ipv4(str const& text);
// Only hexadecimal digits and colons, at least one colon.
bool is_ipv6(str const& text);

// The dialog CSeq registry: within a registered dialog (Call-ID and own tag)
// requests count up from a random start below 32768, an ACK or CANCEL takes
// the number of the last INVITE; any other request a random number below
// 2^31.
void register_dialog(str const& call_id, str const& tag);
void unregister_dialog(str const& call_id, str const& tag);
unsigned int get_dialog_cseq(str const& method, str const& call_id, str const& tag);
int dialog_cseqs_size();
int get_number_of_dialogs();

// What the layers above offer this one, filled in when they start (a null
// entry is skipped).
struct sip_send_services {
    // The address check: a successful exchange with the destination.
    void (*authentication_result)(str const& address, bool success) = nullptr;
    // Adds Authorization or Proxy-Authorization for the challenge to the
    // request; true when it added one.
    bool (*answer_challenge)(sip_message const& response, sip_message& request, std::vector<str> const& www,
        std::vector<str> const& proxy, str const& user, str const& password, int slot) = nullptr;
    // A trunk's DISCOVER: the addresses it found, and its end.
    void (*add_to_trusted)(str const& trunk, transport_type const& transport, ip_port const& address) = nullptr;
    void (*add_to_inbound)(str const& trunk, str const& address) = nullptr;
    void (*finish_trusted_address)(str const& trunk) = nullptr;
};
extern sip_send_services send_services;
