#pragma once
// The web server's connection object, its sessions and the text services
// that other subsystems use. Everything here runs under ctrl_run_mutex.

#include <map>
#include <memory>
#include <set>

#include "foundation/str.h"
#include "foundation/timeout.h"
#include "foundation/timestamp.h"
#include "foundation/utils_text.h"
#include "runtime/tcp.h"
#include "web/responses.h"
#include "web/text_utils.h"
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
    timeout expiry; // remove_session with the id when it fires
    // The secret the session's forms carry (web/form_token.h); never in
    // vars, which pages may show.
    str form_token;
    // The operator consoles' state: the accounts on the console's list,
    // the time of its last full list request, and the changes its long
    // poll has not fetched yet.
    std::set<int> console_ids;
    rtimestamp console_start;
    rtimestamp console_poll;
    struct notification_content {
        str extension_changes, call_changes, orbit_changes;
        bool changed = false;
        void clear()
        {
            extension_changes = call_changes = orbit_changes = str();
            changed = false;
        }
    } notification;
};

// What a form post left for the page its redirect leads to (the refusal
// flags such as "dom_exists", and "message"): shown on that one page view,
// then forgotten, so that neither a later visit nor a reload repeats it.
void forget_form_results(session& s);
// A refusal flag is set: the post did not do what it was asked.
bool form_refused(session const& s);
// The post was refused with no field to mark (an entry not stored, a row of
// another tenant): its page says so instead of what the keyword would do.
void refuse_form(session& s);
// What the post did when its keyword alone would say otherwise (a form that
// changes with the keyword that adds): an item of the dictionary.
void note_form_done(session& s, char const* message);

// The open sessions by their 20-character id (the cookie "session").
extern std::map<str, session> sessions;
int sessions_size();

// A body made a piece at a time as the connection's output drains: a disk
// file, a recording decoded as it goes. The connection thread asks for the
// pieces without ctrl_run_mutex, so a source touches nothing but its own
// file, and bounds the work and memory of one piece.
class body_source {
public:
    virtual ~body_source() = default;
    // Bytes of the whole body, announced before the first piece.
    virtual long long length() const = 0;
    // The next piece, about `most` bytes; empty at the end or when the
    // source can no longer be read.
    virtual str next(int most) = 0;
};

// A disk file as it is stored, read as it is asked for; null when it is no
// plain file that can be opened.
std::unique_ptr<body_source> stored_file_source(str const& path);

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
    // The header in input announces a body (plain digits) that would take
    // the request beyond `limit` bytes.
    bool announces_too_much(int limit);
    // The same for a request of `length` bytes (header and body), as its
    // header announces it.
    bool too_long(long long length);
    // A request beyond the limit: answered 413 (on HTTP), its input dropped,
    // the connection closed after the answer and a linger.
    void refuse_too_long();
    // The protocol the buffered bytes announce, leading white space skipped:
    // an upper-case letter is HTTP, "<" first or as the ninth byte is CSTA
    // XML, anything else (or nothing yet) is still unknown.
    static int choose_protocol(str const& buffered);
    // Ends the body being streamed, if any.
    void close_files();
    // Removes a spooled upload, if any.
    void end_spool();
    static constexpr long long spool_from = 1048576;
    // Whether the request whose header input holds is one whose body goes
    // to a file; then begins to write it there (false, with the request
    // answered, when no file could take it).
    bool spool_wanted();
    bool start_spool();
    // Data of a spooled body: written to its file; what follows the body
    // stays in input. At the body's end the request is handled.
    void spool_input(str const& data);
    // A body is being streamed: the next answer waits behind it.
    bool streaming() const { return stream != nullptr; }
    // The next piece of the body being streamed; empty when there is none.
    // Needs no ctrl_run_mutex (the source and the connection's fields are
    // its thread's): the connection thread makes the pieces without it. At
    // the stream's end input_deferred is set when requests wait behind it.
    str stream_next();
    // stream_next under ctrl_run_mutex, and at the stream's end the
    // requests that waited behind it handled.
    str check_filecontent();

    // The request router: one complete HTTP request, header and body.
    void handle_packet(str const& request);

    // Answers (http_answer.cpp). Each starts its status line with
    // http_version and queues through send.
    void return_result(int code, str const& reason, str const& type, str const& body);
    // status is the code with its text ("404 Not Found"); message is plain
    // text, escaped here.
    void error(str const& status, str const& message);
    void challenge(str const& realm);
    void redirect_file(str const& location, str const& session_id);
    // The answer to a form post: 303 to the page, which the browser then
    // gets, so that a reload does not post the form again. No pause: the
    // post was made with a session.
    void see_other(str const& location);
    void send_file(str const& body, str const& type, str const& stamp, bool keep_alive);
    // A file no cache may keep (it holds secrets): "Cache-Control: no-store".
    void send_private_file(str const& body, str const& type);
    // The page in output, which is emptied.
    void send_html_file(str const& type);
    // The header of a streamed disk file; check_filecontent gives the body.
    // False, with nothing sent, when the file cannot be opened.
    bool send_from_file_descriptor(str const& path, str const& type);
    // The header of the source's body, which then follows a piece at a time
    // as the peer reads it. kept_private: no cache may keep it (the backup).
    void send_stream(std::unique_ptr<body_source> source, str const& type, bool kept_private = false);
    // A stored WAV file (path, or its content when path is empty) as a
    // browser plays it (web_services.playable_wav), streamed. False, with
    // nothing sent, when there is none.
    bool send_playable_wav(str const& path, str const& content);
    // A named web file: a page through the template engine, other files
    // with their time stamp (304 when modified_since matches it).
    void get_file(str const& name, str const& modified_since);
    // The template engine (web/template.cpp): fills content into output,
    // name being the template's name (the dictionary section of its items).
    void filter_file(str const& content, str const& name);
    // One tag text: 0, or 1 when the attribute holding it is to be dropped.
    int handle_ssi(str const& tag, str const& file);
    // One loop block; header is the loop type and its fields.
    void handle_loop(str const& header, str const& body, str const& file);
    // A named condition of the templates (web/template_conditions.cpp).
    bool get_profile(str const& keyword, str const& parameter) const;
    // The administration form actions (web_services.post_file and
    // post_form_data; 403 while none is installed).
    void post_file(str const& path, std::map<str, str>& arguments);
    void post_form_data(str const& path, str const& body, str const& boundary);
    // Holds the answers queued so far, and every later request of the
    // connection, for the milliseconds: the connection thread writes them
    // when the time is up, and watches the socket meanwhile, so that a
    // closed connection ends at once and no thread sleeps.
    void pause_answers(int ms);
    // The pause is on: nothing is written and no input handled.
    bool paused() const { return !hold_until.empty(); }
    // Called by the connection thread once the pause is over and whenever
    // input_deferred is set: the next complete unit of input is handled.
    void resume_input();

    std::map<str, session>::iterator session_link; // sessions.end(): none
    // The header block and method of the request being routed.
    str request_header;
    str request_method;
    // The request is a form posted with a logged-in session: it is answered
    // with see_other once its actions ran.
    bool post_redirect_get = false;
    // Header lines the next page answer carries (a login cookie replaced at
    // logout).
    str page_headers;
    str input;                                     // received and not yet handled
    str http_version;                              // of the current request line
    int disable_level = 0;
    // Set when the session went away while a tag had ctrl_run_mutex given
    // up: the page ends there, with what it has so far.
    bool session_lost = false;
    int status = 200;
    int template_depth = 0;         // files being filled inside one another
    bool close_after_reply = false; // close once all output is sent
    bool secure = false;            // the connection runs TLS
    int protocol = protocol_unknown;
    int max_request_length = 1048576;
    tcp::connection connection;
    std::unique_ptr<body_source> stream; // the body being streamed, if any
    long long stream_left = 0; // bytes of its announced length not given yet
    str output;
    int ldap_user = 0;
    // When a request that is not complete yet must be in, header and body;
    // empty while none is buffered. The connection thread ends the
    // connection at it.
    rtimestamp request_deadline;
    // Until when the answers are held (pause_answers); empty: none.
    rtimestamp hold_until;
    // After a refusal that ends the connection: until when what the peer
    // still sends is read and dropped (its answer written, the sending side
    // shut); empty: none.
    rtimestamp linger_until;
    static constexpr int linger_ms = 2000;
    // Input holds more to handle, left for the connection thread to come
    // back to once the answer before it is written (and any pause is over),
    // so that a connection closed meanwhile goes no further.
    bool input_deferred = false;
    // Requests taken whole from the input so far: the connection thread
    // tells by it a peer that completed a request from one that still
    // sends the same.
    unsigned int requests_begun = 0;
    // A system administrator's form beyond the ordinary limit (a backup to
    // restore): its body is written to a file below the working directory
    // as it arrives, not held in memory, and removed once the request is
    // handled or the connection ends. The form actions read it from there
    // (spooled_body).
    int spool_fd = -1;
    std::string spool_path;
    long long spool_left = 0; // body bytes still to come
    long long spool_length = 0;
    str spool_header;
    // The request being handled came with its body in spool_path.
    bool spooled_body() const { return spool_fd >= 0 && spool_left == 0; }
    // The fields of a spooled form too large for memory, left in the file:
    // name, then the offset and length of the value in spool_fd.
    std::map<str, std::pair<long long, long long>> spooled_fields;

    // The TLS engine of an HTTPS connection, made on first use: a plain
    // connection waiting for its next request then holds a few hundred bytes
    // rather than the engine's buffers.
    tls& engine();

    // The session the current request counts as logged in with.
    bool authenticated() const;

    // Sessions and login (web/session.cpp, web/login.cpp).
    void setup_session(session& s, str const& id);
    void refresh_timeout(str const& id);
    bool check_root_permission() const;
    bool has_root_permission() const;
    bool has_domain_permission() const;
    bool check_account_permission() const;
    bool check_dialplan_permission() const;
    bool check_trunk_permission() const;
    // True for an account's credentials (user and domain set) or the
    // domain's provisioning password (domain set, user 0: a phone download,
    // never an account's page or session).
    bool get_authentication(str const& request, str const& authorization, int& user, int& domain);
    // The dictionary in the language of the request's session (web/dict.cpp).
    str lang_dict(str const& file, str const& item) const;
    // That language: the session's "langsel", English when it has none.
    str const& session_language() const;
    bool get_language(str const& language) const;

    // The value of the cookie element "session" in a request header, blanks
    // and the quotes of a login cookie stripped; empty when there is none.
    // The one reader of the cookie: every step of the router reads it here.
    static str session_cookie(str const& header);
    // Its first blank-separated field: the session id.
    static str cookie_session_id(str const& header);

private:
    void on_plain_input(str const& data, str& csta_state, int socket);
    // The complete HTTP requests at the front of input, in order.
    void handle_http_input();
    // The complete CSTA frames (or bare elements) at the front of input.
    void handle_csta_input(str& csta_state);
    void handle_csta_elements(str elements, str const& prefix, str& csta_state);
    // The answer to a complete HTTP request, or its refusal (size limit,
    // Transfer-Encoding): false when the connection ends with it.
    bool acceptable_request(str const& request);
    // Where the framing of `input` stands: each read costs its own bytes.
    utils::packet_scanner scan;
    // When the first byte of the request being received came, and the
    // time it has (web_request_timeout, read once per request).
    rtimestamp request_started;
    int request_timeout_ms = 30000;
    // CSTA elements come framed (a length first) or bare ("<" first):
    // decided by the first message, like the protocol, for the connection.
    enum class csta_framing { undecided, framed, bare } csta_mode = csta_framing::undecided;

public:
    // The number by which CSTA events find this connection (csta_link_send),
    // given on its first CSTA element; 0 before.
    int csta_link();
    // Readable when events wait: the connection thread polls it beside its
    // socket (-1 while the connection has no link).
    int events_fd() const { return wake_fd; }
    // Queues the waiting events on the connection (through TLS when it
    // runs); the connection thread calls it, so that its engine stays its own.
    void flush_events();

private:
    std::unique_ptr<tls> tls_engine;
    int link_id = 0;
    int wake_fd = -1;
    str pending_events;
    friend bool csta_link_send(int link, str const& frame);
};

// Hands an event frame to the connection of the link for its own thread to
// send; false when that connection is gone. Under ctrl_run_mutex.
bool csta_link_send(int link, str const& frame);
// The peer address (4 or 16 bytes) of the link's connection; empty when it
// is gone. Under ctrl_run_mutex.
str csta_link_address(int link);

// The CSTA services by their place in the service table.
enum class csta_service : int {
    none,
    start_application_session,
    stop_application_session,
    reset_application_session_timer,
    get_switching_function_caps,
    get_logical_device_info,
    get_features,
    get_snapshot_device,
    get_switching_function_devices,
    monitor_start,
    monitor_stop,
    alternate_call,
    answer_call,
    clear_connection,
    consultation_call,
    deflect_call,
    generate_digits,
    hold_call,
    make_call,
    reconnect_call,
    retrieve_call,
    single_step_transfer_call,
    transfer_call,
    get_mwi,
    set_mwi,
    get_dnd,
    set_dnd,
    get_forwarding,
    set_forwarding,
    directed_pickup_call,
};

// The CSTA service table: the index (1 to 29) of the element name,
// compared without regard to case, or 0 when it names no service.
int csta_service_index(str const& name);
// The element name without its namespace prefix.
str element_local_name(str const& name);
// A CSTA frame: two zero bytes, the 16-bit length, invoke id and message.
// Empty for a message that the 16-bit length cannot carry.
str csta_frame(str const& invoke_id, str const& message);
int const csta_max_frame = 65535;

// Loads the translation dictionary from the web file "dict.txt".
void init_lang_dict();
