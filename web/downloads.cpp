// The special downloads of a session: voicemail messages and recordings,
// certificates, the backup and domain archives and the statistics graphs.
// A download whose condition fails is not answered here: the request goes
// on as an ordinary one of its session. Under ctrl_run_mutex.

#include "db/backup.h"
#include "db/config_document.h"
#include "db/loadsave.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "foundation/locks.h"
#include "security/certificates.h"
#include "web/login.h"
#include "web/session.h"
#include "web/web_hooks.h"

namespace {

str arg(std::map<str, str> const& args, char const* name)
{
    auto const i = args.find(str(name));
    return i == args.end() ? str() : i->second;
}

int var(session& s, char const* name) { return s.vars[str(name)].value(); }

int account_domain(int account)
{
    login_account a;
    if (!web_services.find_login_account || !web_services.find_login_account(str(), str(), -account, a))
        return 0;
    return a.domain;
}

// A recording of the account may go to the session: its own user, an
// administrator of its domain, or the system administrator.
bool may_hear(session& s, int account)
{
    if (account == 0)
        return false;
    switch (s.type) {
    case 0:
        return true;
    case 1:
        return var(s, "domain") != 0 && account_domain(account) == var(s, "domain");
    case 2:
    case 3:
        return var(s, "id") == account;
    default:
        return false;
    }
}

void mark_as_read(str const& call_id, int row)
{
    if (web_services.mark_as_read) {
        web_services.mark_as_read(call_id, row);
        return;
    }
    // Without the mailbox no indicator is lit: the rows alone change.
    if (call_id.empty()) {
        messages.set(row, messages_new, str("false"), true, false);
        return;
    }
    for (int m : messages.search_list(messages_callid, call_id, 1000, 0, false))
        messages.set(m, messages_new, str("false"), true, false);
}

bool message_wav(http_request& r, route_request& q, session& s)
{
    int const msg = arg(q.arguments, "msg").value();
    if (msg <= 0 || !messages.has_row(msg))
        return false;
    str const file = messages.get(msg, messages_filename);
    int const owner = messages.get(msg, messages_user).value();
    // Only files of the recordings folder, whatever the row says.
    if (!may_hear(s, owner) || file.get_field(0, '/') != "recordings" || !valid_filename(file))
        return false;
    // Recordings are stored as GSM, which no browser plays: decoded as the
    // browser reads, however long the recording.
    if (!r.send_playable_wav(file, str()))
        return false;
    if (messages.get(msg, messages_new) == "true")
        mark_as_read(messages.get(msg, messages_callid), msg);
    return true;
}

bool playback_wav(http_request& r, route_request& q, session& s)
{
    int const account = var(s, "id");
    if (!may_hear(s, account))
        return false;
    str const key = arg(q.arguments, "file");
    str const type = users.get(account, users_type_name);
    str content;
    if (type == "extensions" && web_services.mailbox_html_file)
        content = web_services.mailbox_html_file(account, key);
    else if (type == "attendants" && web_services.attendant_html_file)
        content = web_services.attendant_html_file(account, key);
    if (content.empty())
        return false;
    return r.send_playable_wav(str(), content);
}

bool certificate_cert(http_request& r, route_request& q)
{
    int const id = arg(q.arguments, "id").value();
    if (!r.has_root_permission() || !certificates.has_row(id))
        return false;
    str const body = certificate(certificate::c_server, certificates.get(id, certificate_public)).get_body();
    r.send_file(body, str("application/x-x509-ca-cert"), str(), true);
    return true;
}

// An archive or the configuration document as the connection thread reads
// it, a piece at a time without ctrl_run_mutex.
template <class Source> class made_as_read : public body_source {
public:
    explicit made_as_read(std::unique_ptr<Source> s)
        : source(std::move(s))
    {
    }
    long long length() const override { return source->length(); }
    str next(int most) override { return source->next(most); }

private:
    std::unique_ptr<Source> source;
};

// Every password of the installation or of a domain is in it: no cache
// keeps it.
void send_archive(http_request& r, std::unique_ptr<tar_stream> archive)
{
    r.send_stream(std::make_unique<made_as_read<tar_stream>>(std::move(archive)), str("application/x-tar"), true);
}

bool domain_tar(http_request& r, route_request& q)
{
    if (!r.has_root_permission())
        return false;
    str const d = arg(q.arguments, "domain");
    // A name is looked up as it is, without the lookup's fall-back to
    // localhost: an unknown name is no domain.
    int const alias = d.is_number() ? 0 : domain_alias.search(domain_alias_name, d.strip(str::lws).tolower());
    int const domain = d.is_number() ? d.value() : domain_alias.get(alias, domain_alias_domain).value();
    if (domain <= 0 || !domains.has_row(domain)) {
        r.error(str("404 Not Found"), str("No such domain"));
        return true;
    }
    send_archive(r, domain_stream(domain));
    return true;
}

str graph(str const& name)
{
    if (name == "performance.bmp")
        return web_services.performance_image ? web_services.performance_image() : str();
    if (name == "calls.bmp")
        return web_services.calls_image ? web_services.calls_image(str()) : str();
    if (name == "registrations.bmp")
        return web_services.registrations_image ? web_services.registrations_image() : str();
    return web_services.mos_image ? web_services.mos_image() : str();
}

} // namespace

bool route_downloads(http_request& r, route_request& q)
{
    session& s = r.session_link->second;
    str const& path = q.path;
    if (path == "message.wav")
        return message_wav(r, q, s);
    if (path == "playback.wav")
        return playback_wav(r, q, s);
    if (path == "certificate.cert")
        return certificate_cert(r, q);
    if (path == "pbx.tar") {
        // The archive holds every password of the installation.
        if (!r.has_root_permission())
            return false;
        str why;
        std::unique_ptr<tar_stream> archive = backup_stream(why);
        if (!archive) {
            // Never an archive without a file it should hold: refused, and
            // why.
            r.error(str("503 Service Unavailable"), str("Refused: the backup cannot hold every file: ") + why);
            return true;
        }
        send_archive(r, std::move(archive));
        return true;
    }
    if (path == "config.xml") {
        // The configuration document, for another installation to apply:
        // every password of this one is in it, so it is the system
        // administrator's alone, as the backup archive is.
        if (!r.has_root_permission())
            return false;
        // Its rows are copied now; the text, which grows with the
        // installation, is counted and made without ctrl_run_mutex, the
        // counting here and the rest as the browser reads.
        auto document = std::make_unique<config_document_stream>();
        ctrl_run_mutex.unlock();
        document->measure();
        ctrl_run_mutex.lock();
        r.send_stream(
            std::make_unique<made_as_read<config_document_stream>>(std::move(document)), str("application/xml"), true);
        return true;
    }
    if (path == "domain.tar")
        return domain_tar(r, q);
    if (path == "performance.bmp" || path == "calls.bmp" || path == "registrations.bmp" || path == "mos.bmp") {
        if (!r.has_root_permission())
            return false;
        r.send_file(graph(path), str("image/bmp"), str(), true);
        return true;
    }
    return false;
}
