// The e-mail record, its spool file, the address helpers and queueing.

#include "reports/email.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "accounts/domain.h"
#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "bus/soap_vocab.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "reports/spool.h"

namespace {

// A value from outside (a caller's name in a subject) must not add lines of
// its own to the record or the message.
str one_line(str const& v)
{
    int i = 0;
    while (i < v.length() && v[i] != '\r' && v[i] != '\n')
        i++;
    if (i == v.length())
        return v;
    str out = v;
    for (; i < out.length(); i++)
        if (out[i] == '\r' || out[i] == '\n')
            out.set_character(i, ' ');
    return out;
}

// The sender and login of a domain's mail: the system's when email_global
// is "true", else the domain's own; a domain without a sender of its own
// sends as the system, as it uses the system's server without one. False,
// and a line an administrator sees, when there is no sender at all.
bool domain_sender(int domain, str& from, str& user)
{
    bool const global = ctrl_read_registry(ctrl_settings::email_global) == "true";
    from = global ? str() : get_email_address(domains.get(domain, domains_email_from));
    if (from.empty()) {
        from = get_email_address(ctrl_read_registry(ctrl_settings::email_from));
        user = ctrl_read_registry(ctrl_settings::email_user);
    } else {
        user = domains.get(domain, domains_email_user);
    }
    if (from.empty())
        email_problem(str::sprintf("No sender address: a mail of the domain %s was not sent",
            domains.get(domain, domains_name)));
    return !from.empty();
}

} // namespace

namespace {

std::mutex problem_mutex;
str last_problem;

} // namespace

void email_problem(str const& text)
{
    log_msg(log_group::email, 2, text);
    time_t const now = time(nullptr);
    tm t {};
    gmtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S GMT", &t);
    std::lock_guard<std::mutex> hold(problem_mutex);
    last_problem = str::sprintf("%s: %s", stamp, text);
}

str email_last_problem()
{
    std::lock_guard<std::mutex> hold(problem_mutex);
    return last_problem;
}

email::email(str const& text)
{
    str rest = text;
    while (!rest.empty()) {
        str const line = rest.get_first_line().strip(str::lws);
        if (line.empty()) {
            body = rest;
            return;
        }
        int const colon = line.find(str(":"));
        if (colon < 0)
            continue;
        str const name = line.leftstr(colon);
        str const value = line.substr(colon + 1).lstrip(':').strip(str::lws);
        if (name == "From")
            from = value;
        else if (name == "To")
            to = value;
        else if (name == "User")
            user = value;
        else if (name == "Password") // records of earlier versions
            password = value;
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

bool valid_email(str const& address)
{
    int const at = address.find(str("@"));
    return at > 0;
}

bool parse_email_address(str const& text, str& name, str& address)
{
    name.clear();
    address.clear();
    str const t = text.strip(str::lws);
    if (t.empty())
        return false;
    int const first = t[0];
    int const last = t[t.length() - 1];
    if (first == '"') {
        str collected;
        bool escape = false;
        for (int i = 1; i < t.length(); i++) {
            int const c = t[i];
            if (c == '\\' && !escape) {
                escape = true;
            } else if (c == '"' && !escape) {
                str inner_name;
                if (!parse_email_address(t.substr(i + 1), inner_name, address))
                    return false;
                name = collected;
                return true;
            } else {
                collected += static_cast<unsigned char>(c);
                escape = false;
            }
        }
        return false;
    }
    if (last == '>' || last == ']') {
        int const open = t.find(str(last == '>' ? "<" : "["));
        if (open >= 0) {
            str inner_name;
            if (!parse_email_address(t.substr(open + 1, t.length() - open - 2), inner_name, address))
                return false;
            name = t.leftstr(open).strip(str::lws);
            return true;
        }
    }
    address = t;
    return true;
}

str get_email_address(str const& name, str const& address) { return str::sprintf("%s<%s>", name, address); }

str get_email_address(str const& text)
{
    str name, address;
    if (!parse_email_address(text, name, address))
        return str();
    return get_email_address(name, address);
}

bool send_email(int domain, str const& from, str const& to, str const& user, str const&, str const& subject,
    str const& content_type, str const& transfer_encoding, str const& body)
{
    if (from.empty() || to.empty()) {
        log_msg(log_group::email, 8, str("Dont send email because To/From header is empty"));
        return false;
    }
    email e;
    e.domain = domain;
    e.from = from;
    e.to = to;
    e.user = user;
    e.subject = subject;
    e.content_type = content_type;
    e.transfer_encoding = transfer_encoding;
    e.body = body;
    return spool_record(e.serialize());
}

bool send_email(int domain, str const& to, str const& subject, str const& content_type,
    str const& transfer_encoding, str const& body)
{
    if (!domains.has_row(domain)) {
        log_msg(log_group::email, 5, str::sprintf("Cannot send Email to domain %d", domain));
        return false;
    }
    str from, user;
    if (!domain_sender(domain, from, user))
        return false;
    str name, bare;
    str const address = get_email_address(to);
    if (address.empty() || !parse_email_address(address, name, bare) || !valid_email(bare)) {
        log_msg(log_group::email, 8, str("No valid destination address for sending email to user"));
        return false;
    }
    return send_email(domain, from, address, user, str(), subject, content_type, transfer_encoding, body);
}

bool send_email(int user, str const& subject, str const& content_type, str const& transfer_encoding,
    str const& body)
{
    int const domain = user ? get_domain(user) : 0;
    if (domain == 0 || !domains.has_row(domain)) {
        log_msg(log_group::email, 5, str::sprintf("Cannot send Email to user %d", user));
        return false;
    }
    str from, login;
    if (!domain_sender(domain, from, login))
        return false;
    str const list = get_extension_parm(user, extensions_email_address);
    std::vector<str> pieces;
    for (int n = 0;; n++) {
        str const piece = list.get_field(n, ';');
        if (piece.empty())
            break;
        if (!piece.strip(str::lws).empty())
            pieces.push_back(piece);
    }
    if (pieces.empty()) {
        log_msg(log_group::email, 8, str("No valid destination address for sending email to user"));
        return false;
    }
    bool ok = true;
    for (str const& piece : pieces) {
        str name, address;
        if (!parse_email_address(get_email_address(piece), name, address) || !valid_email(address))
            continue;
        if (!send_email(domain, from, get_email_address(name, address), login, str(), subject, content_type,
                transfer_encoding, body))
            ok = false;
    }
    return ok;
}

void send_admin_email(str const& addresses, str const& subject, str const& body, str const& content_type,
    str const& transfer_encoding)
{
    str const from = get_email_address(ctrl_read_registry(ctrl_settings::email_from));
    if (from.empty()) {
        log_msg(log_group::email, 8, str("No from address for sending text email"));
        return;
    }
    str const user = ctrl_read_registry(ctrl_settings::email_user);
    str const name = ctrl_read_registry(ctrl_settings::sys_name);
    str const full = name.empty() ? subject : str::sprintf("%s: %s", name, subject);
    for (str const& item : utils::split_list(addresses, ';')) {
        str display, address;
        if (parse_email_address(item, display, address) && valid_email(address))
            send_email(0, from, get_email_address(display, address), user, str(), full, content_type,
                transfer_encoding, body);
    }
}

void send_admin_email_att(str const& addresses, str const& subject, str const& text, str const& text_type,
    str const& attachment, str const& attachment_type)
{
    str const boundary = mime_get_boundary();
    str body("This is a multi-part message in MIME format.\r\n\r\n");
    auto part = [&](str const& type, str const& content) {
        mime_section(body, boundary);
        mime_add_header(body, str("Content-Transfer-Encoding"), str("base64"));
        mime_append(body, type, utils::encode64(content, 18), true);
    };
    part(text_type, text);
    part(attachment_type, attachment);
    mime_terminate(body, boundary);
    send_admin_email(addresses, subject, body, str::sprintf("multipart/mixed;boundary=\"%s\"", boundary), str());
}

void send_text_email(str const& addresses, str const& subject, str const& text, str const& attachment)
{
    if (attachment.empty())
        send_admin_email(addresses, subject, utils::line_wrap(text, 72), str("text/plain"), str());
    else
        send_admin_email_att(addresses, subject, text, str("text/plain"), attachment, str("text/plain"));
}

void send_admin_email(ctrl_settings::setting on_off, str const& subject, str const& text, str const& attachment)
{
    if (ctrl_read_registry(on_off) == "false")
        return;
    send_text_email(ctrl_read_registry(ctrl_settings::email_list_performance), subject, text, attachment);
}

void send_service_stopped_email()
{
    send_admin_email(ctrl_settings::email_restart_system, str("PBX Stop"), str("PBX service is stopped"), str());
}

namespace {

// The SIP-server half's administrator mail: the name of its on/off setting,
// subject, text and attachment. Without a subject, or with a name that is no
// setting, nothing goes out.
void admin_email_message(str const& body)
{
    str const subject = bus_field(body, str("Subject"));
    str const type = bus_field(body, str("Type"));
    if (subject.empty() || type.empty())
        return;
    ctrl_settings::setting const on_off = ctrl_variable_lookup(type);
    if (on_off == ctrl_settings::not_found)
        return;
    send_admin_email(on_off, subject, bus_field(body, str("Body")), bus_field(body, str("Attachment")));
}

} // namespace

void install_admin_email_messages() { bus_install(soap::c_soap_admin_email, &admin_email_message); }
