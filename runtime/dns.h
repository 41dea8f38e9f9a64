#pragma once
// The DNS client: one resolver, dns_services, that asks the name servers over
// UDP for A, AAAA, SRV and NAPTR records and keeps every answer in a cache
// whose entries live at least a minute. Callers never get an answer as an
// argument: they look in the cache, request on a miss with a callback that
// carries their own context, and look again when the callback runs. An empty
// cached value is a negative answer.
//
// Lock order: m is taken inside srv_run_mutex and encloses the timer lock and
// mutex_ip. Callbacks run without m.

#include <map>
#include <vector>

#include "foundation/callback.h"
#include "foundation/mutex.h"
#include "foundation/str.h"
#include "foundation/timeout.h"
#include "foundation/utils_ip.h"

// A query the resolver's own socket could not send goes out from a SIP UDP
// socket (sipserver/sip_send.h dns_send_proc): the SIP server installs this
// when it starts. Unset, such a query waits for its retry.
extern bool (*dns_send_on_sip_socket)(str const& server, str const& datagram, int port);

class dns_resolver {
public:
    // The values are those of the cache keys' texts (get_type).
    enum dns_type { dns_a = 0, dns_srv = 1, dns_cname = 2, dns_naptr = 3, dns_aaaa = 4 };

    struct dns_request {
        int request_id = 0;
        std::vector<callback_argument> callback_list; // in arrival order
        str request_name;
        dns_type request_type = dns_a;
        str query_packet; // sent unchanged on every transmission
        int resend_count = 0;
        timeout resend_timer;
        // Every server the query went to: only these may answer it.
        std::vector<str> asked_servers;
        // The query's own sockets, one per transmission, closed when the
        // question ends.
        std::vector<int> own_sockets;
    };

    // A socket of one transmission: connected to the server, so the kernel
    // drops whatever comes from another address or port, and on a port of
    // its own, so a forger must guess the port as well as the id.
    struct query_socket {
        int request_id = 0;
        str server;
    };

    struct dns_cache_entry {
        str cached_value;
        timeout expiry_timer;
    };

    dns_resolver();
    dns_resolver(dns_resolver const&) = delete;
    dns_resolver& operator=(dns_resolver const&) = delete;

    // Starts or joins a question; the callback runs once when it ends. An
    // empty name is logged and never called back.
    void request_dns(str const& name, dns_type type, callback_argument& callback);
    // True with the value (possibly empty: a negative answer) when the cache
    // holds the name, directly or through cached aliases.
    bool cache_lookup(str const& name, dns_type type, str& value);
    // The end of the cached CNAME chain that starts at the name.
    str resolve_alias(str const& name);
    // Blocking, for threads outside the SIP server: the address text of the
    // name ("[v6]" or dotted IPv4), the name when it is an address already,
    // empty when it cannot be resolved. Up to a minute per IP family.
    str gethostbyname(str const& name);
    // A datagram read from dns_port4 or dns_port6 by the SIP socket thread.
    void on_pdu_available(str const& datagram, ip_port const& sender);
    // Readable when an answer waits on a query's own socket; the SIP socket
    // thread waits on it beside dns_port4 and dns_port6. Sockets come and go
    // inside it, so the waiter's set never changes.
    int answer_descriptor() const { return epoll_fd; }
    // Takes every answer waiting on the queries' own sockets (SIP socket
    // thread, under the SIP lock as for on_pdu_available).
    void read_answers();
    // The queries' own sockets open now.
    int open_sockets();
    // Stores or replaces an entry; a TTL below 60 s is taken as 60 s.
    void add_cache(str const& name, str const& value, int ttl, dns_type type);
    // Timer callbacks; they work on dns_services.
    static void unregister_entry(str const& key);
    static void resend_request(int id);
    void call_and_delete(int id);
    // True when the datagram answers the pending question of that id and was
    // taken: its records cached, or the question ended as a failure.
    bool process_answer(str const& datagram, int id);

    // Tests: the name servers and their port instead of the host's
    // configuration; an empty list goes back to /etc/resolv.conf and port 53.
    void set_servers(std::vector<str> const& servers, int port);
    // Tests: forgets every request (no callback runs) and cache entry.
    void reset();

    std::map<int, dns_request> request_map;
    std::map<str, int> pending_map;
    str current_server;
    std::vector<str> server_list;
    std::map<str, dns_cache_entry> answer_cache;

private:
    std::vector<str> fetch_servers();
    void send_query(dns_request& r, str const& server);
    bool send_own(dns_request& r, str const& server);
    void close_sockets(dns_request& r);
    int new_id();
    bool cache_lookup_once(str const& name, dns_type type, str& value);

    bool use_own_servers = false;
    std::vector<str> own_servers;
    int server_port = 53;
    int epoll_fd = -1;
    std::map<int, query_socket> query_sockets; // by descriptor
};

extern dns_resolver dns_services;

// Seven resend delays in ms: the first after the first transmission, each
// next after the one before.
extern int const retry_timeout[7];

char const* get_type(dns_resolver::dns_type type);
// Wakes a gethostbyname waiting on that number; nothing when it has gone.
void gethostbyname_wakeup(int waiter);

// The query datagram: id, RD set, one question in lower case. Empty when a
// label is longer than 63 bytes or the name longer than 255 bytes in wire
// form: such a name is never asked.
str make_query(str const& name, int id, dns_resolver::dns_type type);
// Byte 0 times 256 plus byte 1.
int extract_id(str const& datagram);
// Reads the name at position into name (labels joined by dots) and sets next
// to the position after the name's own bytes. False, with the name cleared,
// when it runs past the datagram, a label is longer than 63 bytes, the name
// is longer than 255 bytes, or a compression pointer does not point back or
// pointers are chained too long.
bool get_domain_name(str const& datagram, int position, str& name, int& next);
// No byte of the name from 0xC0 to 0xFF.
bool valid_adr(str const& name);
