#pragma once
// E-mail: every message of the system is written as one record into the
// spool folder "spool" (0700; records 0600, created exclusively, named
// "%07d-%02d.msg" by sequence number and attempt, the last sequence number
// in "spool/index.txt") and delivered by the e-mail thread over SMTP, one
// record at a time, with retries. Queueing never touches the network, so the
// call-control half may queue while it holds ctrl_run_mutex. Lock order:
// ctrl_run_mutex before the spool's own lock; the thread never waits for
// ctrl_run_mutex while it holds the spool's.

#include <atomic>
#include <memory>
#include <vector>

#include "db/config.h"
#include "foundation/mime.h"
#include "foundation/str.h"
#include "runtime/tcp.h"
#include "security/tls.h"

// Where one SMTP conversation stands: what the client waits for, then its
// three ends.
enum smtp_state : int {
    smtp_idle = 0,
    smtp_greeting = 1,
    smtp_ehlo = 2,
    smtp_ehlo_again = 3,
    smtp_starttls = 4,
    smtp_tls_ehlo = 5,
    smtp_auth = 6,
    smtp_mail = 7,
    smtp_rcpt = 8,
    smtp_data = 9,
    smtp_message = 10,
    smtp_quit = 11,
    smtp_refused = 12,
    smtp_failed = 13, // transient: the record is tried again
    smtp_delivered = 14,
};

class body_source; // web/http.h
class smtp_message_writer;

// A stretch of a message's body as it goes out: text of the record, or a
// recording read from its file as the connection takes it, in base64 lines
// (`text_length` characters).
struct mail_piece {
    str text;
    std::shared_ptr<body_source> recording;
    long long text_length = 0;
};

// One message to one recipient, as it waits in the spool, with the state of
// the one conversation that delivers it.
class email {
public:
    str from, to, user;
    // Never spooled: the thread looks it up when it delivers. Filled only
    // from an old record that still carries a "Password:" line.
    str password;
    str subject, content_type, body, transfer_encoding;

    // Connection state only, never written to disk.
    str auth_method; // "PLAIN" or "LOGIN" as the server offered it
    bool starttls = false;
    bool tls_active = false;
    // STARTTLS is not used even when offered (smtp_starttls not "true").
    bool starttls_off = false;
    // AUTH may go over a connection without TLS (setting smtp_plain_auth).
    bool plain_auth = false;
    // The host name the server's certificate must carry.
    str server_host;
    int state = smtp_idle;
    int login_step = 0; // AUTH LOGIN prompts answered
    str smtp_input; // received, not yet consumed

    int domain = 0;
    ::tls tls;
    // The body with its recordings attached (reports/smtp.cpp); empty: the
    // body goes as it is. Never spooled.
    std::vector<mail_piece> pieces;
    // The message being written after DATA.
    std::shared_ptr<smtp_message_writer> writer;

    email() = default;
    // From spool record text: header lines, an empty line, the body.
    explicit email(str const& text);
    // The spool record text; single-line fields with their CR and LF as
    // blanks, so that nothing from outside adds a line. No password.
    str serialize() const;

    // The AUTH PLAIN initial response.
    str get_plain() const;
    // Logs (with `log_text` in place of the data when given, so that no
    // credential reaches the log) and sends, through TLS when it is on.
    void send_pdu(tcp::connection& conn, str const& data, str const& log_text);
    // Sends without a log line, through TLS when it is on.
    void send_raw(tcp::connection& conn, str const& data);
};

// The address has an "@" that is not its first byte.
bool valid_email(str const& address);
// Splits "Name <a@b>", "\"Name, x\" <a@b>", "<a@b>", "[a@b]" or "a@b" into
// display name and bare address; false (both empty) when it does not parse.
bool parse_email_address(str const& text, str& name, str& address);
// "name<address>", or "<address>" without a name.
str get_email_address(str const& name, str const& address);
// The normal form of a written address; empty when it does not parse.
str get_email_address(str const& text);

// Queueing. True when spooled; false, and a log line, when refused or when
// the record could not be written.
// The raw form: one record with these values (domain 0: the system's own
// mail). The password is not spooled: delivery looks it up.
bool send_email(int domain, str const& from, str const& to, str const& user, str const& password,
    str const& subject, str const& content_type, str const& transfer_encoding, str const& body);
// A domain's mail to one address.
bool send_email(int domain, str const& to, str const& subject, str const& content_type,
    str const& transfer_encoding, str const& body);
// Mail to each address of the extension's `email_address` column.
bool send_email(int user, str const& subject, str const& content_type, str const& transfer_encoding,
    str const& body);

// Administrator mail: from the system sender (email_from) with the system
// login, the subject after "sys_name: " when sys_name is set, one record per
// address of the ";"-separated list that parses. Without a sender nothing
// is queued.
void send_admin_email(str const& addresses, str const& subject, str const& body, str const& content_type,
    str const& transfer_encoding);
// A two-part message: the text and the attachment, each Base64 in lines of
// 72 characters.
void send_admin_email_att(str const& addresses, str const& subject, str const& text, str const& text_type,
    str const& attachment, str const& attachment_type);
// Plain text wrapped to 72 columns; with an attachment, the text and it as
// two text parts (the text not wrapped).
void send_text_email(str const& addresses, str const& subject, str const& text, str const& attachment);
// Unless the setting is exactly "false", mails the text (and attachment)
// to the administrator address list (setting email_list_performance).
void send_admin_email(ctrl_settings::setting on_off, str const& subject, str const& text, str const& attachment);
// "PBX Stop": nothing calls it, as the process never stops in order.
void send_service_stopped_email();
// Mails what the SIP-server half asks for (AdminEmail); at start-up, before
// the bus runs.
void install_admin_email_messages();

// The SMTP conversation (reports/smtp.cpp).
// The next line of `buffer` up to CR LF, taken off with it; empty (and the
// buffer unchanged) while there is no CR LF.
str get_next_line(str& buffer);
// Takes the lines of one reply off `buffer`: the code of its last line, or
// 0 while it has not arrived; notes the AUTH mechanism and the STARTTLS
// offer of "250" lines.
int get_retcode(str& buffer, str& auth_method, bool& starttls);
// "<address>" for MAIL FROM and RCPT TO.
str get_rfc_compliant_address(str const& address);
str get_in_brackets(str const& text);
// Consumes server data (decrypted), handles at most one complete reply,
// sends at most one command or the message, and moves `e.state`.
void smtp_receive_data(email& e, tcp::connection& conn, str const& data);
// The message as it goes out after DATA, made a piece at a time as the
// connection takes it: header, the body with its lines ended by CR LF and
// leading dots doubled (each recording in base64 lines of 72 characters
// read from its file as it goes), and the end mark. It holds a piece at a
// time, whatever the length of the recordings.
class smtp_message_writer {
public:
    explicit smtp_message_writer(email const& e);
    // The header block, for the log.
    str const& header() const { return head; }
    // Bytes of the message before its lines are ended and dots doubled.
    long long size() const { return length; }
    // The next piece: the header, then about `most` bytes of the body at a
    // time (more by the line ends and dots), then the end mark; empty once
    // all was given, or at once when a recording ended short.
    str next(int most);
    bool done() const { return stage == stage_done; }
    // A recording ended short of its length: the message was not ended and
    // must not be.
    bool broken() const { return short_read; }

private:
    str text_slice(str const& text, int most);
    str recording_text(body_source& recording, int most);
    str stuffed(str const& raw);

    enum { stage_head, stage_body, stage_done } stage = stage_head;
    std::vector<mail_piece> pieces;
    str head;
    long long length = 0;
    size_t index = 0; // the piece being written
    int offset = 0; // of its text
    long long given = 0; // of its recording's bytes
    str carry; // of its recording, short of a line's 54 bytes
    bool lines_begun = false, piece_done = false, short_read = false;
    bool line_start = true, after_cr = false;
};
// The characters of `bytes` in base64 lines of 72, joined by CR LF.
long long mail_base64_length(long long bytes);
// The message whole, as the writer gives it.
str smtp_message_text(email const& e);

// One delivery attempt of a record to host:port, with `password` for its
// login, each wait for the server bounded by `timeout_ms`.
enum class smtp_outcome { delivered, refused, failed };
// TLS on the connection: never; by STARTTLS when the server offers it; from
// the first byte (port 465 by default). The server's certificate must be
// vouched for by an installed server authority (a private one is installed
// as such) and name the host.
enum class smtp_tls { none, starttls, at_once };
smtp_outcome smtp_deliver(email const& m, str const& server, str const& password, int timeout_ms,
    smtp_tls mode = smtp_tls::starttls, bool plain_auth = false);

// A mail that cannot go out at all (no sender, no server, given up): logged
// where an administrator sees it and kept for the mail settings page.
void email_problem(str const& text);
// The last such problem with its time (GMT); empty when none came.
str email_last_problem();

// The e-mail thread (reports/smtp.cpp).
// Delivery counters: delivered records, failed attempts, 1 after a failed
// attempt and 0 after a delivery.
extern std::atomic<int> email_sent, email_rejected, email_alert;
// "spool/" and the name of the record to try next: of those not waiting
// for a retry, the one spooled first; empty when none is due.
str get_next_filename();
// The clock of the retries: monotonic; a test may put its own.
extern long long (*email_clock_ms)();
// The wait before the attempt of that number: none before the first, then
// base doubled with each attempt up to limit.
long long email_retry_wait_ms(int attempt, long long base, long long limit);
// Removes a voicemail row that went out by e-mail, and its recording when
// no other row refers to it; takes ctrl_run_mutex.
void delete_message(int id);
// Delivers the spool's next record; false when there is none, or no server
// to send it to.
bool email_deliver_next();
// The e-mail thread's body; never returns.
[[noreturn]] void run_email_client();
