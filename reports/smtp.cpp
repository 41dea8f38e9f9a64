// The SMTP conversation of one spool record and the e-mail thread that
// delivers the spool.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "db/tables.h"
#include "foundation/locks.h"
#include "foundation/parse.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/transport_type.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "security/certificates.h"
#include "reports/email.h"
#include "reports/email_template.h"
#include "reports/spool.h"
#include "web/http.h"
#include "web/web_hooks.h"

std::atomic<int> email_sent {0}, email_rejected {0}, email_alert {0};

namespace {

str const c_auth_plain("PLAIN");
str const c_auth_login("LOGIN");
constexpr int idle_wake_ms = 60000;
// A server that sends without ever ending a reply is cut off.
constexpr int max_reply = 65536;
// Of the message, what is made and handed to the connection at once.
constexpr int message_piece = 49152;
// A server that takes a long message slower than 32 kB/s is given up.
constexpr long long slowest_reader_bytes_per_ms = 32;

bool is_2xx(int code) { return code >= 200 && code < 300; }
bool is_3xx(int code) { return code >= 300 && code < 400; }
bool is_4xx(int code) { return code >= 400 && code < 500; }
bool is_5xx(int code) { return code >= 500 && code < 600; }

// A reply out of place: a temporary one (4xx) is tried again later, with
// the record and its recording kept; anything else is a refusal.
void unexpected(email& e, int code)
{
    log_msg(log_group::email, 5, str::sprintf("SMTP Server returned %d", code));
    e.state = is_4xx(code) ? smtp_failed : smtp_refused;
}

void send_command(email& e, tcp::connection& conn, char const* text) { e.send_pdu(conn, str(text), str()); }

void send_mail_from(email& e, tcp::connection& conn)
{
    e.state = smtp_mail;
    e.send_pdu(conn, str("MAIL FROM:") + get_rfc_compliant_address(e.from) + str("\r\n"), str());
}

// The password crosses the network only under TLS, unless the
// installation allows it in the clear.
bool may_login(email const& e)
{
    if (e.auth_method.empty() || e.user.empty())
        return false;
    if (e.tls_active || e.plain_auth)
        return true;
    log_msg(log_group::email, 5, str::sprintf("SMTP: No login to %s without TLS", e.server_host));
    return false;
}

void send_auth(email& e, tcp::connection& conn)
{
    e.state = smtp_auth;
    if (e.auth_method == c_auth_plain)
        e.send_pdu(conn, str::sprintf("AUTH PLAIN %s\r\n", e.get_plain()), str("AUTH PLAIN ********"));
    else
        e.send_pdu(conn, str::sprintf("AUTH %s\r\n", e.auth_method), str());
}

// After an EHLO: STARTTLS when offered and wanted, then the login, then the
// envelope.
void after_ehlo(email& e, tcp::connection& conn)
{
    if (e.starttls && !e.starttls_off && !e.tls_active) {
        e.state = smtp_starttls;
        return send_command(e, conn, "STARTTLS\r\n");
    }
    if (may_login(e))
        return send_auth(e, conn);
    send_mail_from(e, conn);
}

// The authority of the setting smtp_authority joins the trusted server
// authorities, under its own name, as the chain check looks them up.
void trust_private_authority()
{
    static std::mutex m;
    static str last, last_name;
    str const value = ctrl_read_registry(ctrl_settings::smtp_authority);
    if (value.empty())
        return;
    std::lock_guard<std::mutex> hold(m);
    if (value == last && certificate::has_certificate(certificate::c_server, last_name))
        return;
    str const pem = value.find(str("-----BEGIN")) >= 0 ? value : str::read_file(value, true);
    str const probe("smtp authority");
    certificate const c = certificate::import(certificate::c_server, probe, pem, str());
    certificate::remove(certificate::c_server, probe);
    if (c.get_domain().empty() || !c.is_ca()) {
        log_msg(log_group::email, 3, str("SMTP: The setting smtp_authority holds no authority's certificate"));
        return;
    }
    certificate::import(certificate::c_server, c.get_domain(), pem, str());
    last = value;
    last_name = c.get_domain();
}

void start_tls(email& e, tcp::connection& conn)
{
    trust_private_authority();
    e.tls_active = true;
    e.tls.set_domain(e.server_host);
    e.tls.verify_certs(true);
    e.tls.start_client();
    str const hello = e.tls.filter_output(str());
    if (!hello.empty())
        conn.send_pdu(hello);
}

} // namespace

str email::get_plain() const { return utils::encode64(str::sprintf("%s%c%s%c%s", user, 0, user, 0, password), 2147483647); }

void email::send_pdu(tcp::connection& conn, str const& data, str const& log_text)
{
    if (log_check_condition(log_group::email, 8))
        log_add_message(log_group::email, 8,
            log_text.empty() ? str::sprintf("SMTP: Send %s", data) : str::sprintf("SMTP: Send %s", log_text));
    send_raw(conn, data);
}

void email::send_raw(tcp::connection& conn, str const& data)
{
    if (tls_active)
        conn.send_pdu(tls.filter_output(data));
    else
        conn.send_pdu(data);
}

str get_next_line(str& buffer)
{
    int const at = buffer.find(str::crlf);
    if (at < 0)
        return str();
    str const line = buffer.leftstr(at);
    buffer = buffer.substr(at + 2);
    return line;
}

int get_retcode(str& buffer, str& auth_method, bool& starttls)
{
    for (;;) {
        if (buffer.find(str::crlf) < 0)
            return 0;
        str const line = get_next_line(buffer);
        if (line.empty())
            continue; // an empty line is no reply; the next line may be
        if (line.length() > 4 && line.leftstr(3) == "250") {
            str const rest = line.substr(4);
            str const keyword = rest.get_field(0, ' ');
            if (keyword == "AUTH") {
                str const list = rest.substr(rest.find(keyword) + keyword.length()).toupper();
                std::set<str> mechanisms;
                for (int n = 0;; n++) {
                    str const m = list.get_field(n, ' ');
                    if (m.empty())
                        break;
                    mechanisms.insert(m);
                }
                auth_method = mechanisms.count(c_auth_plain) ? c_auth_plain
                    : mechanisms.count(c_auth_login)         ? c_auth_login
                                                             : str();
            } else if (keyword == "STARTTLS") {
                // Whether it is used is the caller's (smtp_starttls).
                starttls = true;
            }
        }
        // The last line: the code and a blank, or the code alone (RFC 5321
        // 4.2 allows a reply line without text). A code is three digits, the
        // first of them 1 to 5: 0 would read as "not yet", and the lines
        // after it would wait for more bytes, or not, as the bytes came.
        if (line.length() >= 3 && (line.length() == 3 || line[3] == ' ') && line[0] >= '1' && line[0] <= '5' &&
            line[1] >= '0' && line[1] <= '9' && line[2] >= '0' && line[2] <= '9')
            return line.leftstr(3).value();
    }
}

str get_in_brackets(str const& text)
{
    if (text.empty() || text[0] == '<')
        return text;
    return str::sprintf("<%s>", text);
}

str get_rfc_compliant_address(str const& a)
{
    if (a.empty())
        return str();
    if (a[0] == '"') {
        for (int i = a.length() - 1; i >= 1; i--)
            if (a[i] == '"')
                return get_in_brackets(a.substr(i + 1).strip(str::lws));
    }
    int open = 0, close = -1;
    for (int i = 0; i < a.length(); i++) {
        if (a[i] == '<')
            open = i;
        else if (a[i] == '>' && close < 0 && i > open)
            close = i;
    }
    if (close > open)
        return a.substr(open, close - open + 1);
    return get_in_brackets(a);
}

long long mail_base64_length(long long bytes)
{
    if (bytes <= 0)
        return 0;
    long long const groups = (bytes + 2) / 3;
    return 4 * groups + 2 * ((groups - 1) / 18);
}

smtp_message_writer::smtp_message_writer(email const& e)
    : pieces(e.pieces)
{
    if (pieces.empty())
        pieces.push_back(mail_piece {e.body, nullptr, 0});
    long long body_length = 0;
    for (mail_piece const& p : pieces)
        body_length += p.recording ? p.text_length : p.text.length();
    head += append_rfc2047_header(str("From:"), e.from, true) + str::crlf;
    head += append_rfc2047_header(str("To:"), e.to, true) + str::crlf;
    head += append_rfc2047_header(str("Subject:"), e.subject, false) + str::crlf;
    // Universal time: the zone tables need not know the system's zone.
    char date[64];
    time_t const now = time(nullptr);
    tm t {};
    gmtime_r(&now, &t);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S -0000", &t);
    head += str("Date: ") + str(date) + str::crlf;
    head += str("MIME-Version: 1.0\r\n");
    head += str("Content-Type: ") + e.content_type + str::crlf;
    if (!e.transfer_encoding.empty())
        head += str("Content-Transfer-Encoding: ") + e.transfer_encoding + str::crlf;
    head += str("Content-Length: ") + decimal(body_length) + str("\r\n\r\n");
    length = head.length() + body_length;
}

str smtp_message_writer::next(int most)
{
    // Up to `most` bytes in one piece: a short message goes out whole, as
    // one write.
    str out;
    if (stage == stage_head) {
        stage = stage_body;
        out = head;
    }
    while (stage == stage_body && out.length() < most) {
        if (index >= pieces.size()) {
            stage = stage_done;
            out += str("\r\n.\r\n");
            break;
        }
        mail_piece const& p = pieces[index];
        str const raw = p.recording ? recording_text(*p.recording, most) : text_slice(p.text, most);
        if (short_read) {
            stage = stage_done;
            return str();
        }
        if (piece_done) {
            index++;
            offset = 0;
            given = 0;
            carry.clear();
            lines_begun = false;
            piece_done = false;
        }
        if (!raw.empty())
            out += stuffed(raw);
    }
    return out;
}

str smtp_message_writer::text_slice(str const& text, int most)
{
    int const n = std::min(most, text.length() - offset);
    str const slice = text.substr(offset, n);
    offset += n;
    piece_done = offset >= text.length();
    return slice;
}

str smtp_message_writer::recording_text(body_source& recording, int most)
{
    // Whole lines of 54 bytes (72 characters) but at the end, so that the
    // lines come out as one encoding of the whole file would give them.
    int const want = std::max(54, most / 72 * 54);
    str out;
    while (out.empty() && !piece_done) {
        str const got = recording.next(want);
        given += got.length();
        str const data = carry.empty() ? got : carry + got;
        bool const last = got.empty();
        if (last && given != recording.length()) {
            short_read = true;
            return str();
        }
        int const whole = last ? data.length() : data.length() / 54 * 54;
        if (whole > 0) {
            if (lines_begun)
                out += str::crlf;
            out += utils::encode64(data.leftstr(whole), 18);
            lines_begun = true;
        }
        carry = data.substr(whole);
        piece_done = last;
    }
    return out;
}

str smtp_message_writer::stuffed(str const& raw)
{
    // Every line ends in CR LF, and a line that begins with "." gets one
    // more, so that no line of the body ends the message early (RFC 5321
    // 4.5.2). Runs of plain bytes are copied in one piece; a CR at the end
    // of one piece and the LF that begins the next are one line end.
    str out;
    unsigned char const* p = raw.bytes();
    int const n = raw.length();
    int run = 0;
    for (int i = 0; i < n; i++) {
        unsigned char const c = p[i];
        if (after_cr) {
            after_cr = false;
            if (c == '\n') {
                run = i + 1;
                continue;
            }
        }
        if (c == '\r' || c == '\n') {
            out.append(p + run, i - run);
            out += str::crlf;
            if (c == '\r' && i + 1 < n && p[i + 1] == '\n')
                i++;
            else if (c == '\r' && i + 1 == n)
                after_cr = true;
            run = i + 1;
            line_start = true;
            continue;
        }
        if (line_start && c == '.') {
            out.append(p + run, i - run);
            out += '.';
            run = i;
        }
        line_start = false;
    }
    out.append(p + run, n - run);
    return out;
}

str smtp_message_text(email const& e)
{
    smtp_message_writer w(e);
    str out;
    for (str piece; !(piece = w.next(65536)).empty();)
        out += piece;
    return out;
}

void smtp_receive_data(email& e, tcp::connection& conn, str const& data)
{
    if (log_check_condition(log_group::email, 8))
        log_add_message(log_group::email, 8, str::sprintf("SMTP: Received %s", data));
    e.smtp_input += data;
    str const challenge = e.smtp_input.get_field(1, str(" \r\n"));
    str method;
    bool offered = false;
    int const code = get_retcode(e.smtp_input, method, offered);
    // The offers of an EHLO reply that arrives in pieces are kept from the
    // lines already taken.
    if (!method.empty())
        e.auth_method = method;
    if (offered)
        e.starttls = true;
    if (code == 0) {
        if (e.smtp_input.length() > max_reply) {
            log_msg(log_group::email, 5, str("SMTP: Reply too long"));
            e.state = smtp_failed;
        }
        return;
    }
    switch (e.state) {
    case smtp_greeting:
        if (!is_2xx(code))
            return unexpected(e, code);
        e.state = smtp_ehlo;
        return send_command(e, conn, "EHLO localhost\r\n");
    case smtp_ehlo:
        if (is_2xx(code))
            return after_ehlo(e, conn);
        if (is_5xx(code)) {
            e.state = smtp_ehlo_again;
            return send_command(e, conn, "EHLO localhost\r\n");
        }
        return unexpected(e, code);
    case smtp_ehlo_again:
        if (!is_2xx(code))
            return unexpected(e, code);
        // A server that needed a second EHLO gets neither STARTTLS nor a
        // login.
        return send_mail_from(e, conn);
    case smtp_starttls:
        // A refused STARTTLS leaves a plain connection: a handshake now
        // would meet a server that does not expect one, and going on in
        // the clear would be a downgrade.
        if (!is_2xx(code))
            return unexpected(e, code);
        e.auth_method.clear();
        start_tls(e, conn);
        e.state = smtp_tls_ehlo;
        return send_command(e, conn, "EHLO localhost\r\n");
    case smtp_tls_ehlo:
        if (!is_2xx(code))
            return unexpected(e, code);
        if (may_login(e))
            return send_auth(e, conn);
        return send_mail_from(e, conn);
    case smtp_auth:
        if (is_2xx(code))
            return send_mail_from(e, conn);
        if (is_3xx(code) && e.auth_method == c_auth_login) {
            // Servers word the prompts differently ("Username:", "User
            // Name"): a prompt that names neither gets the user name first
            // and the password second; a third is not answered.
            str const prompt = utils::decode64(challenge).tolower();
            bool const password = prompt.find(str("pass")) >= 0 || (prompt.find(str("user")) < 0 && e.login_step == 1);
            if (e.login_step >= 2) {
                e.state = smtp_refused;
                return;
            }
            e.login_step++;
            if (password)
                e.send_pdu(conn, utils::encode64(e.password, 18) + str::crlf, str("[password]"));
            else
                e.send_pdu(conn, utils::encode64(e.user, 18) + str::crlf, str("[user name]"));
            return;
        }
        if (is_3xx(code)) {
            log_msg(log_group::email, 5, str::sprintf("SMTP Server returned unexpected authentication result %d", code));
            e.state = smtp_refused;
            return;
        }
        return unexpected(e, code);
    case smtp_mail:
        if (!is_2xx(code))
            return unexpected(e, code);
        e.state = smtp_rcpt;
        return e.send_pdu(conn, str("RCPT TO:") + get_rfc_compliant_address(e.to) + str::crlf, str());
    case smtp_rcpt:
        if (!is_2xx(code))
            return unexpected(e, code);
        e.state = smtp_data;
        return send_command(e, conn, "DATA\r\n");
    case smtp_data:
        if (!is_3xx(code))
            return unexpected(e, code);
        // The conversation writes the message as the connection takes it.
        e.state = smtp_message;
        e.writer = std::make_shared<smtp_message_writer>(e);
        if (log_check_condition(log_group::email, 8))
            log_add_message(log_group::email, 8, str::sprintf("SMTP: Send %s[...]", e.writer->header()));
        return;
    case smtp_message:
        if (is_2xx(code) && e.writer && !e.writer->done()) {
            // Taken before its end: whether all of it arrived is unknown,
            // so it goes again later.
            log_msg(log_group::email, 5, str("SMTP: Server accepted the message before its end"));
            e.state = smtp_failed;
            return;
        }
        if (!is_2xx(code))
            return unexpected(e, code);
        e.state = smtp_quit;
        return send_command(e, conn, "QUIT\r\n");
    case smtp_quit:
        // The message was accepted; what the server says to QUIT does not
        // take that back.
        log_msg(log_group::email, 8, str::sprintf("Sucessfully sent email to %s", e.to));
        e.state = smtp_delivered;
        return;
    default:
        log_msg(log_group::email, 0, str("SMTP: Illegal state"));
        e.state = smtp_refused;
        return;
    }
}

namespace {

long long now_ms()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for the connection: poll's result (0 at the deadline, -1 on a failure).
int wait_socket(int fd, short events, int timeout_ms, short& revents)
{
    long long const until = now_ms() + timeout_ms;
    for (;;) {
        pollfd p {fd, events, 0};
        long long const left = until - now_ms();
        int const r = ::poll(&p, 1, left > 0 ? int(left) : 0);
        if (r < 0 && errno == EINTR)
            continue;
        revents = p.revents;
        return r;
    }
}

// Connects to the first address of the server that takes the connection;
// false when none does.
bool connect_server(tcp::connection& conn, str const& host, int port, int timeout_ms)
{
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    str h = host;
    if (h.empty() || getaddrinfo(h.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    bool ok = false;
    for (addrinfo* a = found; a && !ok; a = a->ai_next) {
        ip_port to;
        if (a->ai_family == AF_INET)
            to.adr = str(reinterpret_cast<unsigned char const*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr), 4);
        else if (a->ai_family == AF_INET6)
            to.adr = str(reinterpret_cast<unsigned char const*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr), 16);
        else
            continue;
        to.port = port;
        log_msg(log_group::email, 8, str::sprintf("SMTP: Connect to %s", utils::readable_ip(to)));
        conn.connect(to, true);
        // A connect that failed at once leaves no socket to wait on.
        int const fd = conn.get_socket();
        if (fd < 0)
            continue;
        short revents = 0;
        if (wait_socket(fd, POLLOUT, timeout_ms, revents) > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        if (!ok)
            conn.close();
    }
    freeaddrinfo(found);
    return ok;
}

// The conversation until it ends; the end state.
int converse(email& e, tcp::connection& conn, str const& server, int timeout_ms)
{
    e.state = smtp_greeting;
    e.smtp_input.clear();
    e.tls.set_description(str("SMTP ") + server);
    if (e.tls_active) {
        e.tls_active = false;
        start_tls(e, conn);
    }
    // A server that keeps talking without ever finishing holds the thread,
    // and every record behind this one, no longer than ten waits; a long
    // message adds the time it takes at the slowest rate a server may read.
    long long until = now_ms() + 10LL * timeout_ms;
    bool writing = false;
    while (e.state != smtp_refused && e.state != smtp_failed && e.state != smtp_delivered) {
        if (!writing && e.writer && !e.writer->done()) {
            writing = true;
            until += e.writer->size() / slowest_reader_bytes_per_ms;
        }
        writing = writing && !e.writer->done();
        if (now_ms() > until) {
            log_msg(log_group::email, 5, str("SMTP: Timeout"));
            e.state = smtp_failed;
            break;
        }
        int const fd = conn.get_socket();
        if (fd < 0) {
            log_msg(log_group::email, 5, str("SMTP: Connection closed"));
            e.state = smtp_failed;
            break;
        }
        short const events = POLLIN | (conn.output_pending() || writing ? POLLOUT : 0);
        short revents = 0;
        int const r = wait_socket(fd, events, timeout_ms, revents);
        if (r == 0) {
            log_msg(log_group::email, 5, str("SMTP: Timeout"));
            e.state = smtp_failed;
            break;
        }
        if (r < 0) {
            log_msg(log_group::email, 5, str("SMTP: Socket error"));
            e.state = smtp_failed;
            break;
        }
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            str const data = conn.get_pdu();
            if (data.empty()) {
                log_msg(log_group::email, 5,
                    str::sprintf("SMTP: Connection refused on %s", utils::readable_ip(conn.get_remote_adr())));
                // A server that closes after the accepted message's QUIT
                // has delivered it.
                e.state = e.state == smtp_quit ? smtp_delivered : smtp_failed;
                break;
            }
            if (e.tls_active) {
                str const plain = e.tls.filter_input(data);
                if (!plain.empty())
                    smtp_receive_data(e, conn, plain);
                str const out = e.tls.filter_output(str());
                if (!out.empty())
                    conn.send_pdu(out);
                if (e.tls.is_closed() && e.state < smtp_refused) {
                    log_msg(log_group::email, 5, str::sprintf("SMTP: TLS with %s failed", server));
                    e.state = smtp_failed;
                }
            } else {
                smtp_receive_data(e, conn, data);
            }
            continue;
        }
        if ((revents & POLLOUT) && conn.output_pending()) {
            conn.send_pdu(str());
        } else if ((revents & POLLOUT) && writing) {
            // The next piece only once the last has gone: the message never
            // waits in memory longer than a piece.
            str const piece = e.writer->next(message_piece);
            if (e.writer->broken()) {
                log_msg(log_group::email, 3, str("SMTP: A recording could not be read to its end"));
                e.state = smtp_failed;
                break;
            }
            e.send_raw(conn, piece);
        }
    }
    conn.close();
    return e.state;
}

} // namespace

smtp_outcome smtp_deliver(email const& m, str const& server, str const& password, int timeout_ms, smtp_tls mode,
    bool plain_auth)
{
    email e = m;
    e.password = password;
    e.plain_auth = plain_auth;
    e.tls_active = mode == smtp_tls::at_once;
    e.starttls_off = mode != smtp_tls::starttls;
    str const host = get_via_adr(server.strip(str::lws));
    int port = get_via_port(server.strip(str::lws)).value();
    if (port <= 0 || port > 65535)
        port = e.tls_active ? 465 : 25;
    e.server_host = host;
    tcp::connection conn;
    int end = smtp_failed;
    if (!connect_server(conn, host, port, timeout_ms)) {
        log_msg(log_group::email, 3, str::sprintf("SMTP: Cannot connect to %s", server));
    } else {
        end = converse(e, conn, server, timeout_ms);
    }
    return end == smtp_delivered ? smtp_outcome::delivered
        : end == smtp_refused    ? smtp_outcome::refused
                                 : smtp_outcome::failed;
}

namespace {

long long steady_clock_ms()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// A failed record, by its file name, as the thread knows it: when it may be
// tried again, and when it failed (a record not listed is due: after a
// restart every record is tried once at once). Times on email_clock_ms, so
// that a step of the wall clock neither hurries nor stalls a retry.
struct retry_state {
    long long due = 0, failed = 0;
};
std::map<std::string, retry_state>& retry_due()
{
    static std::map<std::string, retry_state> due;
    return due;
}
// The earliest moment a listed record falls due; 0 when none waits.
long long next_due_ms = 0;

// The time of the record's first spooling: renames keep it. Only orders
// the records; a wait or a give-up never depends on it.
long long spooled_ms(str const& file)
{
    struct stat st {};
    str path = file;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return (long long)st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::string std_text(str const& s) { return std::string(s.cbuffer(), size_t(s.length())); }

// How long a record's retries have spanned so far, on the thread's clock:
// the record's first header line, kept in the record itself so that a
// restart neither loses nor adds to it.
constexpr char retried_header[] = "Retried-For: ";
constexpr int retried_header_length = int(sizeof retried_header) - 1;

// The length of the record's span line, 0 when it has none.
int retried_line_length(str const& text)
{
    if (text.leftstr(retried_header_length) != retried_header)
        return 0;
    int const end = text.find(str::crlf);
    return end < 0 ? 0 : end + 2;
}

long long retried_for(str const& text)
{
    int const line = retried_line_length(text);
    if (line == 0)
        return 0;
    std::string const digits = std_text(text.substr(retried_header_length, line - 2 - retried_header_length));
    return std::max(0LL, atoll(digits.c_str()));
}

str with_retried_for(str const& text, long long ms)
{
    return str(retried_header) + str(std::to_string(ms).c_str()) + str::crlf + text.substr(retried_line_length(text));
}

} // namespace

long long (*email_clock_ms)() = steady_clock_ms;

long long email_retry_wait_ms(int attempt, long long base, long long limit)
{
    if (attempt <= 0 || base <= 0)
        return 0;
    long long wait = base;
    for (int i = 1; i < attempt && wait < limit; i++)
        wait *= 2;
    return std::min(wait, std::max(limit, base));
}

str get_next_filename()
{
    str const list = str::get_dir(str("spool"));
    long long const now = email_clock_ms();
    std::map<std::string, retry_state>& due = retry_due();
    std::map<std::string, retry_state> listed;
    str best;
    long long best_since = 0;
    next_due_ms = 0;
    int start = 0;
    for (int i = 0; i <= list.length(); i++) {
        if (i < list.length() && list[i] != '\r' && list[i] != '\n')
            continue;
        str const name = list.substr(start, i - start);
        start = i + 1;
        if (name.length() <= 4 || name.rightstr(4) != ".msg")
            continue;
        str const file = str("spool/") + name;
        std::string const key = std_text(file);
        auto const it = due.find(key);
        if (it != due.end()) {
            listed.insert(*it);
            if (it->second.due > now) {
                if (next_due_ms == 0 || it->second.due < next_due_ms)
                    next_due_ms = it->second.due;
                continue;
            }
        }
        // The oldest record first: the time it was spooled, then its name.
        long long const since = spooled_ms(file);
        if (best.empty() || since < best_since || (since == best_since && file < best)) {
            best = file;
            best_since = since;
        }
    }
    due.swap(listed);
    return best;
}

void delete_message(int id)
{
    if (id == 0)
        return;
    mutex_lock hold(ctrl_run_mutex);
    if (!messages.has_row(id))
        return;
    str const file = messages.get(id, messages_filename);
    messages.delete_row(id);
    // The recording goes with its last row.
    if (!file.empty() && messages.first(messages_filename, file) == 0)
        str::remove_file(file, true);
}

namespace {

// What the thread needs of the settings and the domain row for one record.
struct delivery_plan {
    str server;
    smtp_tls mode = smtp_tls::none;
    bool plain_auth = false;
    int timeout_ms = 120000;
    int pause_ms = 5000;
    long long retry_limit_ms = 3600000;
};

// Server, login and sender by email_global and the record's domain; the
// password never comes from the spool but from the domain row or the
// settings. A domain that is gone sends as the system. ctrl_run_mutex held.
delivery_plan plan_delivery(email& e)
{
    delivery_plan p;
    bool const global = ctrl_read_registry(ctrl_settings::email_global) == "true";
    str const starttls = ctrl_read_registry(ctrl_settings::smtp_starttls);
    str const system_server = ctrl_read_registry(ctrl_settings::email_smtp).strip(str::lws);
    bool at_once = starttls == "tls";
    str const own_server = e.domain != 0 && domains.has_row(e.domain)
        ? domains.get(e.domain, domains_email_smtp).strip(str::lws)
        : str();
    str const own_from = own_server.empty() ? str() : domains.get(e.domain, domains_email_from);
    // The system's login and sender go only to the system's server: a
    // domain's own server is the domain administrator's to name, and gets
    // the domain's login or none. A domain that named a server but no
    // sender mails as the system, through the system's server.
    bool const as_system = global || (e.domain != 0 && !domains.has_row(e.domain))
        || (!own_server.empty() && get_email_address(own_from).empty());
    if (as_system) {
        p.server = system_server;
        e.user = ctrl_read_registry(ctrl_settings::email_user);
        e.password = ctrl_read_registry(ctrl_settings::email_pass);
        e.from = ctrl_read_registry(ctrl_settings::email_from);
    } else if (!own_server.empty()) {
        p.server = own_server;
        e.user = domains.get(e.domain, domains_email_user);
        e.password = domains.get(e.domain, domains_email_pass);
        e.from = own_from;
        at_once = at_once || domains.get(e.domain, domains_email_starttls) == "tls";
    } else if (e.domain != 0) {
        p.server = system_server;
        // On the system's server a domain without a login or a sender of
        // its own uses the system's.
        e.user = domains.get(e.domain, domains_email_user);
        e.password = domains.get(e.domain, domains_email_pass);
        if (e.user.empty()) {
            e.user = ctrl_read_registry(ctrl_settings::email_user);
            e.password = ctrl_read_registry(ctrl_settings::email_pass);
        }
        e.from = domains.get(e.domain, domains_email_from);
        if (get_email_address(e.from).empty())
            e.from = ctrl_read_registry(ctrl_settings::email_from);
        at_once = at_once || domains.get(e.domain, domains_email_starttls) == "tls";
    } else {
        p.server = system_server;
        // Records of earlier versions carried their password.
        if (e.password.empty())
            e.password = ctrl_read_registry(ctrl_settings::email_pass);
    }
    p.mode = at_once ? smtp_tls::at_once : starttls == "true" ? smtp_tls::starttls : smtp_tls::none;
    p.plain_auth = ctrl_read_registry(ctrl_settings::smtp_plain_auth) == "true";
    p.timeout_ms = ctrl_read_number(ctrl_settings::smtp_timeout, 120000);
    p.pause_ms = ctrl_read_number(ctrl_settings::smtp_retry_pause, 5000);
    p.retry_limit_ms = std::max(1, ctrl_read_number(ctrl_settings::smtp_retry_limit, 3600000));
    return p;
}

// A recording that is there and holds no byte. Only a name of the
// recordings' folder is looked at.
bool recording_empty(str const& file)
{
    if (file.leftstr(11) != "recordings/" || file.find(str("..")) >= 0)
        return false;
    return str::file_present(file) && !str::file_exists(file);
}

// Puts the recordings into the audio/wav parts of a multipart/mixed record
// in place of their placeholders: each opened here, and read as the message
// goes out, as a mail reader plays it (web_services.playable_wav; unset: as
// stored). False when a recording cannot be opened: the attempt then fails
// and is made again later, nothing is sent without it. A recording of 0
// bytes is attached empty. `message` is the
// voicemail row to remove once the record is done.
bool attach_recordings(email& e, int& message)
{
    if (!e.content_type.get_field(0, ';').strip(str::lws).icmp("multipart/mixed"))
        return true;
    str const boundary = get_list_element(e.content_type.get_rest(1, ';'), str("boundary"), ';');
    if (boundary.empty())
        return true;
    std::vector<mail_piece> pieces;
    str text;
    for (str const& part : mime_split_up(e.body, boundary)) {
        if (!text.empty() || !pieces.empty())
            mime_section(text, boundary);
        str const header = utils::get_header(part);
        str file;
        for (int n = 0;; n++) {
            str const line = header.get_line(n);
            if (line.empty())
                break;
            int const colon = line.find(str(":"));
            if (colon <= 0 || !line.leftstr(colon).strip(str::lws).icmp("Content-Type"))
                continue;
            if (!line.substr(colon + 1).get_field(0, ';').strip(str::lws).icmp("audio/wav"))
                continue;
            int const id = utils::get_body(part).strip(str::lws).get_field(0, ' ').value();
            mutex_lock hold(ctrl_run_mutex);
            if (id > 0 && messages.has_row(id)) {
                file = messages.get(id, messages_filename);
                if (messages.get(id, messages_type) == "email")
                    message = id;
            }
        }
        if (file.empty()) {
            text += part;
            continue;
        }
        std::shared_ptr<body_source> const recording =
            web_services.playable_wav ? web_services.playable_wav(file, str()) : stored_file_source(file);
        if (!recording || recording->length() <= 0) {
            // A recording of no byte at all (the caller hung up at once)
            // stays empty however often it is tried: the notice goes now,
            // with its attachment empty.
            if (recording_empty(file)) {
                log_msg(log_group::email, 5, str::sprintf("SMTP: The recording %s is empty: sent empty", file));
                text += header;
                text += str::crlf;
                continue;
            }
            log_msg(log_group::email, 3, str::sprintf("SMTP: Cannot read the recording %s", file));
            return false;
        }
        text += header;
        pieces.push_back(mail_piece {text, nullptr, 0});
        pieces.push_back(mail_piece {str(), recording, mail_base64_length(recording->length())});
        text = str::crlf;
    }
    mime_terminate(text, boundary);
    pieces.push_back(mail_piece {text, nullptr, 0});
    e.pieces = std::move(pieces);
    return true;
}

// Another record still waits with the same recording (a voicemail to an
// extension with several addresses): the recording stays for it.
bool spool_attaches(int id)
{
    if (id == 0)
        return false;
    str const placeholder = str::sprintf("\r\n\r\n%d ", id);
    std::lock_guard<std::mutex> hold(email_mutex);
    str const list = str::get_dir(str("spool"));
    for (int n = 0;; n++) {
        str const name = list.get_line(n).strip(str::lws);
        if (name.empty())
            break;
        if (name.length() > 4 && name.rightstr(4) == ".msg") {
            str const text = str::read_file(str("spool/") + name, true);
            if (text.find(str("audio/wav")) >= 0 && text.find(placeholder) >= 0)
                return true;
        }
    }
    return false;
}

// A voicemail that was to be deleted once mailed stays in its mailbox as
// any message when its mail cannot be sent.
void keep_message(int id)
{
    if (id == 0)
        return;
    mutex_lock hold(ctrl_run_mutex);
    if (messages.has_row(id) && messages.get(id, messages_type) == "email")
        messages.set(id, messages_type, str("vmail"), true, false);
}

str const given_up_subject("E-mail not delivered");

// The record was given up: the log says so, and so does a mail to the
// administrators (unless that mail is such a notice itself).
void tell_given_up(email const& e, int attempts)
{
    email_problem(str::sprintf("SMTP: Gave up the e-mail \"%s\" to %s after %d attempts", e.subject, e.to,
        str::arg_int(attempts)));
    if (e.subject.find(given_up_subject) >= 0)
        return;
    str const admins = ctrl_read_registry(ctrl_settings::email_list_performance);
    if (admins.empty())
        return;
    send_text_email(admins, given_up_subject,
        str::sprintf("The e-mail \"%s\" to %s could not be delivered after %d attempts and was given up.",
            e.subject, e.to, str::arg_int(attempts)),
        str());
}

void pause_ms(int ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) { }
}

} // namespace

bool email_deliver_next()
{
    str file;
    str text;
    {
        std::lock_guard<std::mutex> hold(email_mutex);
        file = get_next_filename();
        if (file.empty())
            return false;
        text = str::read_file(file, true);
    }
    email e(text);
    int message = 0;
    delivery_plan plan;
    {
        mutex_lock hold(ctrl_run_mutex);
        plan = plan_delivery(e);
    }
    if (plan.server.empty()) {
        email_problem(str("SMTP: No email server specified"));
        return false;
    }
    int end = smtp_failed;
    if (attach_recordings(e, message)) {
        smtp_outcome const o = smtp_deliver(e, plan.server, e.password, plan.timeout_ms, plan.mode, plan.plain_auth);
        end = o == smtp_outcome::delivered ? smtp_delivered : o == smtp_outcome::refused ? smtp_refused : smtp_failed;
    }
    int const attempt = spool_attempt(file);
    // Tried again with a growing wait until its retries have spanned a day
    // (24 times the longest wait) on the thread's clock: the time since its
    // last failure in this run counts, a time the daemon was down does not.
    long long const now = email_clock_ms();
    long long spanned = retried_for(text);
    {
        auto const known = retry_due().find(std_text(file));
        if (known != retry_due().end())
            spanned += std::max(0LL, now - known->second.failed);
    }
    bool const give_up = end == smtp_failed && spanned >= 24LL * plan.retry_limit_ms;
    bool remove = true;
    str requeued;
    {
        std::lock_guard<std::mutex> hold(email_mutex);
        if (end == smtp_delivered) {
            email_sent++;
            email_alert = 0;
        } else {
            email_rejected++;
            email_alert = 1;
        }
        if (end == smtp_failed && !give_up) {
            remove = false;
            // The span goes into the record before it goes back, whole; the
            // file keeps its time, which orders the records.
            struct stat st {};
            bool const dated = ::stat(file.c_str(), &st) == 0;
            if (!with_retried_for(text, spanned).write_file(file))
                log_msg(log_group::email, 3, str::sprintf("SMTP: Cannot note the retries of %s", file));
            else if (dated)
                ::utimensat(AT_FDCWD, file.c_str(), std::array<timespec, 2> {st.st_atim, st.st_mtim}.data(), 0);
            requeued = spool_requeue(file, attempt + 1);
        } else {
            str::remove_file(file, true);
        }
    }
    if (end != smtp_delivered)
        log_msg(log_group::email, 5, str::sprintf("SMTP: %s to %s not delivered", file, e.to));
    if (give_up)
        tell_given_up(e, attempt + 1);
    if (remove && !spool_attaches(message)) {
        // A message is removed with its mail only once the mail went out:
        // one that could not be sent stays in its mailbox.
        if (end == smtp_delivered)
            delete_message(message);
        else
            keep_message(message);
    }
    if (end == smtp_failed)
        pause_ms(plan.pause_ms);
    // The record's wait runs from the end of the pause.
    if (!requeued.empty())
        retry_due()[std_text(requeued)] = {
            email_clock_ms() + email_retry_wait_ms(attempt + 1, plan.pause_ms, plan.retry_limit_ms), now};
    return true;
}

void run_email_client()
{
    ctrl_run_mutex.must_not_own("run_email_client");
    for (;;) {
        // The spool a stop or a crash left goes out at the start.
        while (email_deliver_next()) { }
        // Awake when the next record that waits falls due.
        long long wait = idle_wake_ms;
        if (next_due_ms != 0)
            wait = std::clamp(next_due_ms - email_clock_ms(), 1LL, (long long)idle_wake_ms);
        email_sema.wait(int(wait));
    }
}
