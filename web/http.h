#pragma once
// The web server's connection object, its sessions and the text services
// that other subsystems use. Everything here runs under ctrl_run_mutex.

#include <map>

#include "foundation/str.h"
#include "foundation/timestamp.h"
#include "foundation/utils_text.h"
#include "runtime/tcp.h"
#include "security/tls.h"

// A web session, logged in or not.
class session {
public:
    using session_t = int;
    // 0 system administrator, 1 domain administrator, 2 user, 3 console
    // user, 4 not logged in.
    session_t type = 4;
    str last_file;
    std::map<str, str> vars; // the session variables
    std::map<str, str> last_args;
};

// The open sessions by their 20-character id (the cookie "session").
extern std::map<str, session> sessions;
int sessions_size();

// One accepted connection on a web or LDAP port, owned by its connection
// thread.
class http_request {
public:
    enum : int {
        protocol_unknown = 0, // decided by the first bytes
        protocol_http = 1,
        protocol_csta = 2, // CSTA XML over TCP
        protocol_ldap = 3,
    };

    // Accepts the listener's pending connection.
    explicit http_request(tcp& listener);
    // Serves a connection accepted already.
    explicit http_request(tcp::connection const& accepted);
    ~http_request();
    http_request(http_request const&) = delete;
    http_request& operator=(http_request const&) = delete;

    // A block read from the socket: appended to input, the connection's
    // protocol chosen while unknown, complete units handled. csta_state and
    // socket are the connection thread's, passed on to the CSTA session
    // handlers.
    void on_input(str const& data, str& csta_state, int socket);
    // On HTTPS, after the engine has taken the block (filter_input, then
    // filter_output with nothing), which the connection thread does without
    // ctrl_run_mutex: the records are queued for the peer and the plain
    // data is handled as on_input handles a plain block.
    void on_tls_input(str const& plain, str const& records, str& csta_state, int socket);
    // Queues bytes for the peer (through the TLS engine on HTTPS).
    void send(str const& bytes);
    // The bytes to write for application data: the engine's records on
    // HTTPS, the data itself otherwise.
    str outgoing(str const& bytes);
    // On HTTPS: the engine of the connection, made ready for the server
    // role; peer is the readable address for its log lines.
    void start_tls(str const& peer);
    // Asked when input holds more than max_request_length bytes: true ends
    // the connection.
    bool packet_really_too_long();
    // The protocol the buffered bytes announce, leading white space skipped:
    // an upper-case letter is HTTP, "<" first or as the ninth byte is CSTA
    // XML, anything else (or nothing yet) is still unknown.
    static int choose_protocol(str const& buffered);
    // Closes the file being streamed, if any.
    void close_files();
    // The next piece of the file being streamed; empty when there is none.
    str check_filecontent();

    std::map<str, session>::iterator session_link; // sessions.end(): none
    str input;                                     // received and not yet handled
    str http_version;                              // of the current request line
    int disable_level = 0;
    int status = 200;
    bool close_after_reply = false; // close once all output is sent
    bool secure = false;            // the connection runs TLS
    int protocol = protocol_unknown;
    int max_request_length = 1048576;
    tcp::connection connection;
    int stream_fd = -1; // the file being streamed, -1 when none
    str output;
    int ldap_user = 0;
    // When the first byte of a request whose header is not complete came;
    // empty while no such request is buffered. The connection thread bounds
    // the time from here to the header's end.
    rtimestamp header_started;

    tls engine; // used when secure

private:
    void on_plain_input(str const& data, str& csta_state, int socket);
    // Where the framing of `input` stands: each read costs its own bytes.
    utils::packet_scanner scan;
};

// Loads the translation dictionary from the web file "dict.txt".
void init_lang_dict();
