#pragma once
// E-mail: records queued in the spool folder "spool" (0700, records 0600)
// and delivered by the e-mail thread over SMTP to the configured server,
// with retries. Queueing never touches the network, so the call-control
// half may queue while it holds ctrl_run_mutex. Lock order: ctrl_run_mutex
// before the spool's own lock.

#include <vector>

#include "db/config.h"
#include "foundation/mime.h"
#include "foundation/str.h"

// One message to one recipient, as it waits in the spool.
struct email {
    str from, to, user, subject, content_type, body, transfer_encoding;
    int domain = 0;

    email() = default;
    // From spool record text: header lines, an empty line, the body.
    explicit email(str const& text);
    // The spool record text. No password is spooled: the thread takes the
    // login's password from the settings when it delivers.
    str serialize() const;
};

// Writes the record into the spool and wakes the e-mail thread; false when
// it could not be written.
bool spool_email(email const& m);
// Queues the message to each address of the account's `email_address`
// (";"-separated), from the system sender when `email_global` is "true",
// else from the domain's; false, and a log line, when there is no account,
// sender or address.
bool send_email(int account, str const& subject, str const& content_type, str const& transfer_encoding,
    str const& body);
// Unless the setting is "false", mails the text to the administrator
// address list (setting email_list_performance).
void send_admin_email(ctrl_settings::setting on_off, str const& subject, str const& text, str const& attachment);
// Queues the message to every address of the ";"-separated list from the
// system sender; nothing without a sender.
void send_admin_email(str const& addresses, str const& subject, str const& body, str const& content_type,
    str const& transfer_encoding);
// The bare address of "Name <a@b>", "<a@b>" or "a@b"; empty when there is
// no "@" after the first byte.
str bare_email_address(str const& text);

// One delivery attempt of a record over a connected SMTP conversation to
// host:port; the outcome tells the thread what becomes of the record.
enum class smtp_outcome { delivered, refused, failed };
// TLS on the connection: never; by STARTTLS when the server offers it; from
// the first byte (port 465 by default). The server's certificate must be
// vouched for by an installed server authority and name the host; the
// password goes out only under TLS or to a server on this host.
enum class smtp_tls { none, starttls, at_once };
smtp_outcome smtp_deliver(
    email const& m, str const& server, str const& password, int timeout_ms, smtp_tls mode = smtp_tls::starttls);

// The e-mail thread's body; never returns.
[[noreturn]] void run_email_client();
