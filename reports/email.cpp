// The e-mail spool, the administrator e-mails and the e-mail thread with its
// SMTP conversation.

#include "reports/email.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "accounts/domain.h"
#include "db/tables.h"
#include "foundation/locks.h"
#include "foundation/mutex.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "security/tls.h"

namespace {

// Guards the spool's index file and the names of its records; never held
// while waiting for ctrl_run_mutex.
std::mutex email_mutex;
semaphore email_sema;

constexpr int max_attempts = 50;
constexpr int retry_pause_s = 5;
constexpr int idle_wake_ms = 60000;
constexpr int smtp_timeout_ms = 120000;


// A header value on one line: a value that came from outside (a caller's
// number in a subject) must not add headers of its own.
str one_line(str const& v)
{
    str out;
    for (int i = 0; i < v.length(); i++) {
        int const c = v[i];
        out += static_cast<unsigned char>(c == '\r' || c == '\n' ? ' ' : c);
    }
    return out;
}

str spool_name(int sequence, int attempt) { return str::sprintf("spool/%07d-%02d.msg", sequence, attempt); }

// The next sequence number of the spool; email_mutex held.
int next_sequence()
{
    int const n = str::read_file(str("spool/index.txt"), true).value() + 1;
    str::sprintf("%d", n).write_file(str("spool/index.txt"));
    return n;
}

// The first record of the spool; email_mutex held.
str next_record()
{
    str const list = str::get_dir(str("spool"));
    int start = 0;
    for (int i = 0; i <= list.length(); i++) {
        if (i < list.length() && list[i] != '\r' && list[i] != '\n')
            continue;
        str const name = list.substr(start, i - start);
        start = i + 1;
        if (name.length() > 4 && name.rightstr(4) == ".msg")
            return str("spool/") + name;
    }
    return str();
}

int attempt_of(str const& file) { return file.get_field(1, '/').get_field(0, '.').get_field(1, '-').value(); }

// "=?utf-8?B?...?=" for a value with bytes beyond ASCII.
str encode_header(str const& v)
{
    for (int i = 0; i < v.length(); i++)
        if (v[i] >= 0x80)
            return str("=?utf-8?B?") + utils::encode64(v, 2147483647) + str("?=");
    return v;
}

struct connection {
    int fd = -1;
    str input;
    // Set once the conversation turned to TLS: what goes out is sealed by
    // it, what comes in is opened by it, and its handshake replies go out
    // as they arise.
    tls* engine = nullptr;
    ~connection()
    {
        if (fd >= 0)
            ::close(fd);
    }

    static long long now_ms()
    {
        atimestamp const t = atimestamp::now();
        return static_cast<long long>(t.get_time()) * 1000 + t.get_ms();
    }

    bool wait(short events, long long deadline)
    {
        for (;;) {
            long long const left = deadline - now_ms();
            if (left <= 0)
                return false;
            pollfd p {fd, events, 0};
            int const r = ::poll(&p, 1, static_cast<int>(left > 2147483647 ? 2147483647 : left));
            if (r > 0)
                return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            if (r < 0 && errno != EINTR)
                return false;
        }
    }

    bool send_raw(str const& data, long long deadline)
    {
        int off = 0;
        while (off < data.length()) {
            ssize_t const k = ::send(fd, data.cbuffer() + off, static_cast<size_t>(data.length() - off), MSG_NOSIGNAL);
            if (k > 0) {
                off += static_cast<int>(k);
                continue;
            }
            if (k < 0 && (errno == EAGAIN || errno == EINTR) && wait(POLLOUT, deadline))
                continue;
            return false;
        }
        return true;
    }

    bool send(str const& data, long long deadline)
    {
        if (!engine)
            return send_raw(data, deadline);
        // Held by the engine until its handshake is done.
        return !engine->is_closed() && send_raw(engine->filter_output(data), deadline);
    }

    // The code of the server's next complete reply (its last line has a
    // blank after the code), with the reply's text; 0 on a closed
    // connection, a failed handshake or the deadline.
    int reply(long long deadline, str* text = nullptr)
    {
        for (;;) {
            int start = 0;
            for (int i = 0; i < input.length(); i++) {
                if (input[i] != '\n')
                    continue;
                str const line = input.substr(start, i - start).rstrip('\r');
                start = i + 1;
                // The last line of a reply: the code and a blank, or the
                // code alone (RFC 5321 allows both).
                if (line.length() >= 3 && (line.length() == 3 || line[3] == ' ')) {
                    if (text)
                        *text = input.leftstr(start);
                    int const code = line.leftstr(3).value();
                    input = input.substr(start);
                    return code;
                }
            }
            // A server that talks without end is cut off; a closed TLS
            // engine passes nothing more.
            if (input.length() > 65536 || (engine && engine->is_closed()) || !wait(POLLIN, deadline))
                return 0;
            char buf[4096];
            ssize_t const k = ::recv(fd, buf, sizeof buf, 0);
            if (k > 0) {
                str const raw(buf, static_cast<int>(k));
                if (!engine) {
                    input += raw;
                    continue;
                }
                input += engine->filter_input(raw);
                // Handshake records, alerts, and commands held back until
                // the handshake completed.
                str const out = engine->filter_output(str());
                if (!out.empty() && !send_raw(out, deadline))
                    return 0;
            } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
                return 0;
            }
        }
    }
};

bool is_loopback(sockaddr const* a)
{
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<sockaddr_in const*>(a)->sin_addr.s_addr) >> 24) == 127;
    if (a->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6 const*>(a)->sin6_addr);
    return false;
}

// Host and port of "host", "host:port", "[v6]" or "[v6]:port".
void split_server(str const& server, str& host, str& port, bool tls_at_once)
{
    str s = server.strip(' ');
    if (!s.empty() && s[0] == '[') {
        int const close = s.find(str("]"));
        host = close > 0 ? s.substr(1, close - 1) : s.substr(1);
        port = close > 0 && s[close + 1] == ':' ? s.substr(close + 2) : str();
    } else {
        int const colon = s.find(str(":"));
        host = colon >= 0 ? s.leftstr(colon) : s;
        port = colon >= 0 ? s.substr(colon + 1) : str();
    }
    if (port.empty() || port.value() == 0)
        port = str(tls_at_once ? "465" : "25");
}

str message_text(email const& m)
{
    str out;
    out += str("From: ") + encode_header(one_line(m.from)) + str("\r\n");
    out += str("To: ") + encode_header(one_line(m.to)) + str("\r\n");
    out += str("Subject: ") + encode_header(one_line(m.subject)) + str("\r\n");
    char date[64];
    time_t const now = time(nullptr);
    tm t {};
    gmtime_r(&now, &t);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &t);
    out += str("Date: ") + str(date) + str("\r\n");
    out += str("MIME-Version: 1.0\r\n");
    out += str("Content-Type: ") + one_line(m.content_type.empty() ? str("text/plain") : m.content_type) + str("\r\n");
    if (!m.transfer_encoding.empty())
        out += str("Content-Transfer-Encoding: ") + one_line(m.transfer_encoding) + str("\r\n");
    out += str("\r\n");
    // Lines end in CR LF and a leading "." is doubled, so that no line of
    // the body ends the message early.
    bool line_start = true;
    for (int i = 0; i < m.body.length(); i++) {
        int const c = m.body[i];
        if (line_start && c == '.')
            out += '.';
        line_start = false;
        if (c == '\r') {
            continue;
        } else if (c == '\n') {
            out += str("\r\n");
            line_start = true;
        } else {
            out += static_cast<unsigned char>(c);
        }
    }
    if (!line_start)
        out += str("\r\n");
    out += str(".\r\n");
    return out;
}

} // namespace

email::email(str const& text)
{
    str rest = text;
    while (!rest.empty()) {
        int const nl = rest.find(str("\n"));
        str line = nl >= 0 ? rest.leftstr(nl) : rest;
        rest = nl >= 0 ? rest.substr(nl + 1) : str();
        line = line.strip(str(" \t\r"));
        if (line.empty()) {
            body = rest;
            return;
        }
        int const colon = line.find(str(":"));
        if (colon < 0)
            continue;
        str const name = line.leftstr(colon);
        str const value = line.substr(colon + 1).lstrip(':').strip(str(" \t"));
        if (name == "From")
            from = value;
        else if (name == "To")
            to = value;
        else if (name == "User")
            user = value;
        else if (name == "Subject")
            subject = value;
        else if (name == "Content-Type")
            content_type = value;
        else if (name == "Content-Transfer-Encoding")
            transfer_encoding = value;
        else if (name == "Domain")
            domain = value.value();
    }
}

str email::serialize() const
{
    str out;
    out += str("From: ") + one_line(from) + str("\r\n");
    out += str("To: ") + one_line(to) + str("\r\n");
    if (!user.empty())
        out += str("User: ") + one_line(user) + str("\r\n");
    if (domain != 0)
        out += str::sprintf("Domain: %d\r\n", domain);
    out += str("Subject: ") + one_line(subject) + str("\r\n");
    out += str("Content-Type: ") + one_line(content_type) + str("\r\n");
    if (!transfer_encoding.empty())
        out += str("Content-Transfer-Encoding: ") + one_line(transfer_encoding) + str("\r\n");
    out += str("\r\n");
    out += body;
    return out;
}

str bare_email_address(str const& text)
{
    str a = text.strip(' ');
    int const open = a.find(str("<"));
    if (open >= 0) {
        a = a.substr(open + 1);
        int const close = a.find(str(">"));
        a = close >= 0 ? a.leftstr(close) : str();
    }
    a = a.strip(' ');
    // Nothing that could end the SMTP command early.
    for (int i = 0; i < a.length(); i++)
        if (a[i] <= ' ' || a[i] == '<' || a[i] == '>')
            return str();
    int const at = a.find(str("@"));
    return at > 0 ? a : str();
}

bool spool_email(email const& m)
{
    std::lock_guard<std::mutex> l(email_mutex);
    str const name = spool_name(next_sequence(), 0);
    if (!m.serialize().write_file(name)) {
        log_msg(log_group::email, 3, str::sprintf("Cannot write the e-mail %s", name));
        return false;
    }
    email_sema.signal();
    return true;
}

bool send_email(int account, str const& subject, str const& content_type, str const& transfer_encoding,
    str const& body)
{
    int const domain = account ? get_domain(account) : 0;
    if (domain == 0) {
        log_msg(log_group::email, 3, str::sprintf("Cannot send Email to user %d", account));
        return false;
    }
    bool const global = ctrl_read_registry(ctrl_settings::email_global) == "true";
    str const from = global ? ctrl_read_registry(ctrl_settings::email_from) : domains.get(domain, domains_email_from);
    if (bare_email_address(from).empty()) {
        log_msg(log_group::email, 3, str("No valid source address for sending email to user"));
        return false;
    }
    email m;
    m.from = from;
    m.user = global ? ctrl_read_registry(ctrl_settings::email_user) : domains.get(domain, domains_email_user);
    m.domain = global ? 0 : domain;
    m.subject = subject;
    m.content_type = content_type;
    m.transfer_encoding = transfer_encoding;
    m.body = body;
    str const list = get_extension_parm(account, extensions_email_address);
    bool any = false;
    for (int n = 0;; n++) {
        str const to = list.get_field(n, ';');
        if (to.empty() && list.get_rest(n, ';').empty())
            break;
        if (bare_email_address(to).empty())
            continue;
        m.to = to.strip(' ');
        any = spool_email(m) || any;
    }
    if (!any)
        log_msg(log_group::email, 3, str::sprintf("Cannot send Email to user %d", account));
    return any;
}

void send_admin_email(str const& addresses, str const& subject, str const& body, str const& content_type,
    str const& transfer_encoding)
{
    str const from = ctrl_read_registry(ctrl_settings::email_from);
    if (bare_email_address(from).empty()) {
        log_msg(log_group::email, 5, str("No system sender for the administrator e-mail"));
        return;
    }
    str const name = ctrl_read_registry(ctrl_settings::sys_name);
    email m;
    m.from = from;
    m.user = ctrl_read_registry(ctrl_settings::email_user);
    m.subject = name.empty() ? subject : name + str(": ") + subject;
    m.content_type = content_type;
    m.transfer_encoding = transfer_encoding;
    m.body = body;
    for (int n = 0;; n++) {
        str const to = addresses.get_field(n, ';');
        if (to.empty() && addresses.get_rest(n, ';').empty())
            break;
        if (bare_email_address(to).empty())
            continue;
        m.to = to.strip(' ');
        spool_email(m);
    }
}

void send_admin_email(ctrl_settings::setting on_off, str const& subject, str const& text, str const&)
{
    if (ctrl_read_registry(on_off) == "false")
        return;
    str const list = ctrl_read_registry(ctrl_settings::email_list_performance);
    if (list.empty())
        return;
    send_admin_email(list, subject, text, str("text/plain; charset=utf-8"), str());
}

namespace {

// The states of one conversation: what the client waits for, then its three
// ends.
enum class smtp_state {
    greeting,
    ehlo,
    ehlo_again,
    starttls,
    tls_ehlo,
    auth,
    mail,
    rcpt,
    data,
    message,
    quit,
    refused,
    failed,
    delivered,
};

struct smtp_conversation {
    connection& c;
    email const& m;
    str const& password;
    str server;
    str host;
    bool loopback = false;
    smtp_tls mode = smtp_tls::starttls;
    long long deadline = 0;
    tls engine;
    str auth_method;
    bool starttls_offered = false;
    int login_step = 0;
    smtp_state st = smtp_state::greeting;

    smtp_conversation(connection& conn, email const& msg, str const& pw)
        : c(conn)
        , m(msg)
        , password(pw)
    {
    }

    bool tls_active() const { return c.engine != nullptr; }

    // A command goes out; the log never sees a credential.
    void command(str const& text, char const* shown = nullptr)
    {
        if (log_check_condition(log_group::email, 8))
            log_add_message(log_group::email, 8,
                str::sprintf("SMTP: Send %s", shown ? str(shown) : text.strip(str("\r\n"))));
        if (!c.send(text, deadline))
            st = smtp_state::failed;
    }

    void start_tls()
    {
        engine.set_description(str("SMTP ") + server);
        // The server's certificate must name the host it was asked for by.
        engine.set_domain(host);
        engine.verify_certs(true);
        engine.start_client();
        c.engine = &engine;
        c.input.clear();
        c.send_raw(engine.filter_output(str()), deadline);
    }

    // What the EHLO reply offers: the preferred login mechanism and
    // STARTTLS.
    void read_offers(str const& text)
    {
        auth_method = str();
        starttls_offered = false;
        int start = 0;
        for (int i = 0; i < text.length(); i++) {
            if (text[i] != '\n')
                continue;
            str const line = text.substr(start, i - start).strip(str("\r"));
            start = i + 1;
            if (line.length() <= 4 || line.leftstr(3) != "250")
                continue;
            str const rest = line.substr(4);
            str const keyword = rest.get_field(0, ' ');
            if (keyword == "AUTH") {
                str const list = rest.substr(keyword.length()).toupper();
                bool plain = false, login = false;
                for (int n = 0;; n++) {
                    str const mech = list.get_field(n, ' ');
                    if (mech.empty())
                        break;
                    plain = plain || mech == "PLAIN";
                    login = login || mech == "LOGIN";
                }
                auth_method = plain ? str("PLAIN") : login ? str("LOGIN") : str();
            } else if (keyword == "STARTTLS") {
                starttls_offered = true;
            }
        }
    }

    // The password crosses the network only sealed: without TLS only to a
    // server on this host.
    bool may_login()
    {
        if (m.user.empty() || auth_method.empty())
            return false;
        if (tls_active() || loopback)
            return true;
        log_msg(log_group::email, 5, str::sprintf("SMTP: no login to %s without TLS", server));
        return false;
    }

    void send_auth()
    {
        st = smtp_state::auth;
        login_step = 0;
        if (auth_method == "PLAIN") {
            str plain;
            plain += '\0';
            plain += m.user;
            plain += '\0';
            plain += password;
            command(str("AUTH PLAIN ") + utils::encode64(plain, 2147483647) + str("\r\n"), "AUTH PLAIN [credentials]");
        } else {
            command(str("AUTH LOGIN\r\n"));
        }
    }

    void send_mail()
    {
        str const from = bare_email_address(m.from);
        str const to = bare_email_address(m.to);
        if (from.empty() || to.empty()) {
            log_msg(log_group::email, 5,
                str::sprintf("SMTP: bad address in %s to %s", one_line(m.from), one_line(m.to)));
            st = smtp_state::refused;
            return;
        }
        st = smtp_state::mail;
        command(str("MAIL FROM:<") + from + str(">\r\n"));
    }

    // A reply out of place: a permanent refusal drops the record, anything
    // else is tried again later.
    void unexpected(int code)
    {
        if (code != 0)
            log_msg(log_group::email, 5, str::sprintf("SMTP Server returned %d", code));
        st = code >= 500 && code < 600 ? smtp_state::refused : smtp_state::failed;
    }

    // One complete reply moves the conversation on.
    void on_reply(int code, str const& text)
    {
        bool const ok = code >= 200 && code < 300;
        switch (st) {
        case smtp_state::greeting:
            if (!ok)
                return unexpected(code);
            st = smtp_state::ehlo;
            return command(str("EHLO localhost\r\n"));
        case smtp_state::ehlo:
        case smtp_state::tls_ehlo:
            if (st == smtp_state::ehlo && code >= 500 && code < 600) {
                st = smtp_state::ehlo_again;
                return command(str("EHLO localhost\r\n"));
            }
            if (!ok)
                return unexpected(code);
            read_offers(text);
            if (!tls_active() && starttls_offered && mode == smtp_tls::starttls) {
                st = smtp_state::starttls;
                return command(str("STARTTLS\r\n"));
            }
            if (may_login())
                return send_auth();
            return send_mail();
        case smtp_state::ehlo_again:
            if (!ok)
                return unexpected(code);
            return send_mail();
        case smtp_state::starttls:
            // A refused STARTTLS leaves a plain connection; going on would
            // hand the server a handshake it does not expect.
            if (!ok)
                return unexpected(code);
            start_tls();
            st = smtp_state::tls_ehlo;
            return command(str("EHLO localhost\r\n"));
        case smtp_state::auth:
            if (ok)
                return send_mail();
            if (code >= 300 && code < 400 && auth_method == "LOGIN") {
                // Servers word the two prompts differently ("Username:",
                // "User Name"): the user name answers the first, the
                // password the second.
                login_step++;
                if (login_step == 1)
                    return command(utils::encode64(m.user, 2147483647) + str("\r\n"), "[user name]");
                if (login_step == 2)
                    return command(utils::encode64(password, 2147483647) + str("\r\n"), "[password]");
                return unexpected(code);
            }
            if (code >= 300 && code < 400) {
                log_msg(log_group::email, 5, str::sprintf("SMTP Server returned unexpected authentication result %d", code));
                st = smtp_state::refused;
                return;
            }
            return unexpected(code);
        case smtp_state::mail:
            if (!ok)
                return unexpected(code);
            st = smtp_state::rcpt;
            return command(str("RCPT TO:<") + bare_email_address(m.to) + str(">\r\n"));
        case smtp_state::rcpt:
            if (!ok)
                return unexpected(code);
            st = smtp_state::data;
            return command(str("DATA\r\n"));
        case smtp_state::data:
            if (code < 300 || code >= 400)
                return unexpected(code);
            st = smtp_state::message;
            return command(message_text(m), "[message]");
        case smtp_state::message:
            if (!ok)
                return unexpected(code);
            st = smtp_state::quit;
            return command(str("QUIT\r\n"));
        case smtp_state::quit:
            // The message was accepted; what the server says to QUIT does
            // not change that.
            log_msg(log_group::email, 8, str::sprintf("Sucessfully sent email to %s", one_line(m.to)));
            st = smtp_state::delivered;
            return;
        default:
            log_msg(log_group::email, 0, str("SMTP: Illegal state"));
            st = smtp_state::refused;
            return;
        }
    }

    smtp_outcome run()
    {
        if (mode == smtp_tls::at_once)
            start_tls();
        while (st != smtp_state::refused && st != smtp_state::failed && st != smtp_state::delivered) {
            str text;
            int const code = c.reply(deadline, &text);
            if (code == 0) {
                // A server that closes after the accepted message's QUIT
                // has delivered it.
                st = st == smtp_state::quit ? smtp_state::delivered : smtp_state::failed;
                break;
            }
            on_reply(code, text);
        }
        return st == smtp_state::delivered ? smtp_outcome::delivered
            : st == smtp_state::refused    ? smtp_outcome::refused
                                           : smtp_outcome::failed;
    }
};

} // namespace

smtp_outcome smtp_deliver(email const& m, str const& server, str const& password, int timeout_ms, smtp_tls mode)
{
    str host, port;
    split_server(server, host, port, mode == smtp_tls::at_once);
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(str(host).c_str(), str(port).c_str(), &hints, &found) != 0 || !found) {
        log_msg(log_group::email, 3, str::sprintf("SMTP: Cannot resolve %s", server));
        return smtp_outcome::failed;
    }
    long long const deadline = connection::now_ms() + timeout_ms;
    connection c;
    bool loopback = false;
    // Each address of the name in turn ("localhost" may be ::1 and
    // 127.0.0.1, with the server on only one).
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (c.fd >= 0)
            ::close(c.fd);
        c.fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0)
            continue;
        int const r = ::connect(c.fd, a->ai_addr, a->ai_addrlen);
        bool ok = r == 0 || (r < 0 && errno == EINPROGRESS && c.wait(POLLOUT, deadline));
        int err = 0;
        socklen_t len = sizeof err;
        if (ok && (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0))
            ok = false;
        if (ok) {
            loopback = is_loopback(a->ai_addr);
            break;
        }
        ::close(c.fd);
        c.fd = -1;
    }
    freeaddrinfo(found);
    if (c.fd < 0) {
        log_msg(log_group::email, 5, str::sprintf("SMTP: Connection refused on %s", server));
        return smtp_outcome::failed;
    }
    log_msg(log_group::email, 8, str::sprintf("SMTP: Connect to %s", server));
    smtp_conversation conv(c, m, password);
    conv.server = server;
    conv.host = host;
    conv.loopback = loopback;
    conv.mode = mode;
    conv.deadline = deadline;
    return conv.run();
}

void run_email_client()
{
    for (;;) {
        email_sema.wait(idle_wake_ms);
        for (;;) {
            str file;
            {
                std::lock_guard<std::mutex> l(email_mutex);
                file = next_record();
            }
            if (file.empty())
                break;
            email m(str::read_file(file, true));
            str server, user, password, from;
            smtp_tls mode = smtp_tls::none;
            {
                // Settings and domain rows belong to the control half.
                mutex_lock l(ctrl_run_mutex);
                bool const global = ctrl_read_registry(ctrl_settings::email_global) == "true";
                server = ctrl_read_registry(ctrl_settings::email_smtp).strip(' ');
                user = m.user;
                if (global) {
                    user = ctrl_read_registry(ctrl_settings::email_user);
                    from = ctrl_read_registry(ctrl_settings::email_from);
                } else if (m.domain != 0) {
                    str const own = domains.get(m.domain, domains_email_smtp).strip(' ');
                    if (!own.empty())
                        server = own;
                    user = domains.get(m.domain, domains_email_user);
                    from = domains.get(m.domain, domains_email_from);
                }
                password = global || m.domain == 0 ? ctrl_read_registry(ctrl_settings::email_pass)
                                                   : domains.get(m.domain, domains_email_pass);
                str const starttls = ctrl_read_registry(ctrl_settings::smtp_starttls);
                if (starttls == "tls" || (!global && m.domain != 0 && domains.get(m.domain, domains_email_starttls) == "tls"))
                    mode = smtp_tls::at_once;
                else if (starttls == "true")
                    mode = smtp_tls::starttls;
            }
            if (server.empty()) {
                log_msg(log_group::email, 5, str("SMTP: No email server specified"));
                break;
            }
            m.user = user;
            if (!from.empty())
                m.from = from;
            smtp_outcome const outcome = smtp_deliver(m, server, password, smtp_timeout_ms, mode);
            {
                std::lock_guard<std::mutex> l(email_mutex);
                int const attempt = attempt_of(file);
                if (outcome == smtp_outcome::failed && attempt < max_attempts)
                    str::rename_file(file, spool_name(next_sequence(), attempt + 1));
                else
                    str::remove_file(file, true);
            }
            if (outcome != smtp_outcome::delivered)
                log_msg(log_group::email, 5, str::sprintf("SMTP: %s to %s not delivered", file, one_line(m.to)));
            if (outcome == smtp_outcome::failed) {
                timespec t = {retry_pause_s, 0};
                while (nanosleep(&t, &t) != 0 && errno == EINTR) { }
            }
        }
    }
}
