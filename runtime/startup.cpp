#include "runtime/startup.h"

#include <climits>
#include <deque>
#include <mutex>
#include <set>

#include <sys/resource.h>

#include "accounts/domain.h"
#include "bus/queue.h"
#include "callcontrol/dialog.h"
#include "callcontrol/teardown.h"
#include "db/backup.h"
#include "db/config.h"
#include "db/config_document.h"
#include "db/db.h"
#include "db/tables.h"
#include "foundation/thread_start.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "mgmt/webclient.h"
#include "reports/email.h"
#include "runtime/bindings.h"
#include "runtime/process.h"
#include "runtime/repair.h"
#include "runtime/locks.h"
#include "security/certificates.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/sbindings.h"
#include "web/http.h"
#include "web/login.h"
#include "webadmin/maintenance.h"

namespace {

// Calls do not survive a reload: their rows go, and every central-office
// line that pointed at one of their legs is released.
void clear_all_calls()
{
    std::set<int> const ids = legs.search_list(INT_MAX, 0, false);
    legs.delete_row();
    cobjs.delete_row();
    for (int id : ids)
        clear_coline(id);
}

// The command line's values, applied over every reading of the settings.
command_line overrides;

void apply_overrides()
{
    if (overrides.log_level >= 0)
        set_log_level(overrides.log_level);
    if (overrides.http_port != 0)
        ctrl_override_setting(ctrl_settings::ip_http_port, str::sprintf("%d", str::arg_int(overrides.http_port)));
    if (overrides.https_port != 0)
        ctrl_override_setting(ctrl_settings::ip_https_port, str::sprintf("%d", str::arg_int(overrides.https_port)));
}

// Internal creation has no web user behind it: its result flags go nowhere.
void create_default_domain()
{
    form_vars flags;
    setup_domain(flags, 0, str("localhost"), str());
}

} // namespace

void init_setup()
{
    // A domain whose file could not be read is there all the same.
    if (domains.size() > 0 || domains.any_damaged())
        return;
    // A first start of an unnamed system takes the shipped configuration.
    // Without it (none shipped, or not readable) the system would start with
    // no domain at all: the default domain is created instead.
    // None shipped is the usual fresh installation, no fault: said at a
    // level for the curious. One that is there but cannot be applied is.
    if (!default_file.empty() && ctrl_read_registry(ctrl_settings::sys_name).empty()) {
        if (!default_config_available())
            log_msg(log_group::general, 3,
                str::sprintf("No default configuration %s to restore", str::arg_str(default_file)));
        else if (restore_default_and_refresh())
            return;
    }
    log_msg(log_group::general, 1, str("No domain found, creating default domain"));
    create_default_domain();
}

namespace {

// What a document applied and what it kept of this installation, in the
// pages' words, for the log and the page.
str kept_text(config_document_report const& r)
{
    using utils::counted_text;
    str text = str("the settings and tables; the installation now has ") +
        counted_text(domains.size(), "domain", "domains") + str(", ") +
        counted_text(users.size(), "account", "accounts") + str(", ") + counted_text(trunks.size(), "trunk", "trunks") +
        str(", ") + counted_text(dial_plan.size(), "dial plan", "dial plans");
    if (!r.kept.empty())
        text += str("; kept this installation's ") + kept_in_words(r.kept);
    if (r.masked > 0)
        text += (text.empty() ? str() : str("; ")) +
            str::sprintf("%d secrets sent masked kept as they were", str::arg_int(r.masked));
    if (r.masked_new > 0)
        text += (text.empty() ? str() : str("; ")) +
            str::sprintf("%d secrets sent masked belong to no account here: new ones drawn (or left empty)",
                str::arg_int(r.masked_new));
    // What a mover might look for and a document does not carry.
    return text + str("; greetings, voicemail messages and recordings are not in a document (a backup carries them)");
}

// After a document: the command line's ports over the settings, and the
// exchange as a restart would leave it.
void after_document(str const& source, document_snapshot const& before)
{
    apply_overrides();
    refresh_after_document(before);
    str const kept = kept_text(last_config_document);
    log_msg(log_group::general, 0, str::sprintf("Loading Configuration: %s applied: %s", source, kept));
    note_config_outcome(config_outcome::applied, source, kept);
}

// Fetched documents waiting to be read, each with what reading it needs
// of the tables (taken under ctrl_run_mutex); a leaf lock.
struct fetched_document {
    config_document doc;
    str body;
};
std::mutex fetched_mutex;
std::deque<fetched_document> fetched_documents;
bool reader_running = false;

// ctrl_run_mutex held: a document read whole becomes the configuration in
// one step, and the exchange is then as a restart would leave it.
void apply_fetched_document(config_document& doc)
{
    // Who each registered account was, to end the registrations of those
    // that the document changes.
    document_snapshot const before = take_document_snapshot();
    if (apply_config_document(doc) == 0) {
        note_config_outcome(config_outcome::refused, doc.source, last_config_document.refused);
        return;
    }
    after_document(doc.source, before);
}

// The config-reader thread: reads each document without any lock (a
// document of 10,000 accounts is tens of megabytes), then takes
// ctrl_run_mutex for the apply alone. Ends when none waits.
void read_fetched_documents()
{
    for (;;) {
        fetched_document next;
        {
            std::lock_guard<std::mutex> l(fetched_mutex);
            if (fetched_documents.empty()) {
                reader_running = false;
                return;
            }
            next = std::move(fetched_documents.front());
            fetched_documents.pop_front();
        }
        // Held on disk before it changes anything, off the lock: a crash
        // while its rows are written leaves it to the next start.
        bool const whole = read_config_document(next.body, next.doc) && hold_config_document(next.doc, next.body);
        next.body = str();
        mutex_lock l(ctrl_run_mutex);
        if (whole) {
            apply_fetched_document(next.doc);
            release_held_config_documents();
        } else {
            last_config_document = config_document_report();
            last_config_document.refused = next.doc.refused;
            note_config_outcome(config_outcome::refused, next.doc.source, next.doc.refused);
        }
    }
}

} // namespace

bool restore_default_and_refresh()
{
    document_snapshot const before = take_document_snapshot();
    if (!restore_default_config()) {
        note_config_outcome(config_outcome::refused, default_file, str("the default configuration could not be applied"));
        return false;
    }
    // An archive restarted the exchange already; a document did not.
    after_document(default_file, before);
    return true;
}

// The answer to a configuration fetch, on the control timer thread with
// ctrl_run_mutex held. A server whose chain or name did not verify never
// got the request, and an answer cut on the way is none: both come back
// with status 0 and are refused here. The document itself is read on the
// config-reader thread.
void on_fetched_config(
    str const& tag, str const& address, str const& path, int status, str const& body, str const& content_type)
{
    // As it was asked for: only HTTPS is fetched.
    str const source = str("https://") + address + path;
    if (status < 200 || status > 299) {
        on_config_available(tag, address, path, status, body, content_type);
        note_config_outcome(config_outcome::refused, source,
            status != 0 ? str::sprintf("the server answered %d", str::arg_int(status))
                : http_client_failure().empty() ? str("no answer")
                                                : str("no answer: ") + http_client_failure());
        return;
    }
    fetched_document next {start_config_document(source), body};
    next.doc.fetched = true;
    int error = 0;
    {
        std::lock_guard<std::mutex> l(fetched_mutex);
        fetched_documents.push_back(std::move(next));
        if (reader_running)
            return;
        error = start_detached_thread("config-reader", read_fetched_documents);
        reader_running = error == 0;
        if (reader_running)
            return;
        // None reads it: refused, as said below; an earlier one waiting
        // goes with the next fetch.
        fetched_documents.pop_back();
    }
    log_msg(log_group::general, 0,
        str::sprintf("Loading Configuration: no thread could be started to read %s, error %d", source,
            str::arg_int(error)));
    note_config_outcome(config_outcome::refused, source,
        str::sprintf("no thread could be started to read it (error %d)", str::arg_int(error)));
}

void load_web_config(str const& url)
{
    if (!url.empty()) {
        // A fetched document replaces every setting and row, passwords
        // included: it comes only over HTTPS, from a server whose chain
        // leads to an authority of web_client_authorities and whose
        // certificate names the host (the outbound client checks both
        // before it sends the request). Plain HTTP could be changed on the
        // way: refused.
        str scheme, address, path;
        // The scheme's case says nothing.
        split_http_url(url.leftstr(8).icmp("https://") ? str("https://") + url.substr(8) : url, scheme, address, path);
        // A blank or a control character (a line break) cannot go into a
        // request line: such an address would be fetched never, with no
        // word of it.
        bool spoken = true;
        for (int i = 0; i < url.length(); i++)
            spoken = spoken && static_cast<unsigned char>(url[i]) > ' ' && url[i] != 0x7f;
        if (!spoken) {
            log_msg(log_group::general, 0,
                str("Loading Configuration: refused: the address holds a blank or a control character"));
            note_config_outcome(config_outcome::refused, url.leftstr(200),
                str("the address holds a blank or a line break: nothing was fetched"));
            return;
        }
        if (scheme != "https" || address.empty()) {
            log_msg(log_group::general, 0,
                str::sprintf("Loading Configuration: %s refused: a configuration is fetched only over HTTPS with "
                             "a verified certificate",
                    url));
            note_config_outcome(config_outcome::refused, url,
                str("a configuration is fetched only from an https:// address with a verified certificate"));
            return;
        }
        // Asked and answered on the web-client thread: call control waits
        // for no network.
        log_msg(log_group::general, 0, str::sprintf("Loading Configuration: fetching %s", url));
        note_config_outcome(config_outcome::fetching, url, str());
        http_client_request(str("config"), scheme, address, path, str("GET"), str(), str("Accept: */*\r\n"),
            &on_fetched_config, config_document_limit());
        return;
    }
    if (default_config_available() && restore_default_and_refresh())
        return;
    bool const had_domains = domains.size() > 0;
    log_msg(log_group::general, 0, str("Creating default domain"));
    create_default_domain();
    if (had_domains)
        note_config_outcome(config_outcome::refused, default_file, str("there is no default configuration to restore"));
    else
        note_config_outcome(config_outcome::applied, default_file, str("no default configuration: the domain localhost was created"));
}

void resume_held_documents()
{
    resume_held_config_documents([](str const& source, str const& body, bool fetched) {
        document_snapshot const before = take_document_snapshot();
        config_document doc = start_config_document(source);
        doc.fetched = fetched;
        if (read_config_document(body, doc) && apply_config_document(doc) > 0) {
            after_document(source, before);
            return;
        }
        str const why = doc.refused.empty() ? last_config_document.refused : doc.refused;
        log_msg(log_group::general, 0,
            str::sprintf("Loading Configuration: %s could not be applied again: %s", source, why));
        note_config_outcome(config_outcome::refused, source, why);
    });
}

void set_command_line_overrides(command_line const& cl) { overrides = cl; }

void reload_config()
{
    init_config();
    init_tables();
    apply_log_settings();
    apply_overrides();
    if (!daemon_profile)
        set_log_stderr(true);
    clear_all_calls();
    fix_upgrades();
    fix_restart();
    domain_index::update_domains();
}

void restart()
{
    // The calls end as calls end (BYE, record) before anything is read
    // again; the Reset comes after their hang-ups on the bus.
    end_all_calls();
    // Every changed row is on disk before the tables are read again.
    flush_tables();
    clear_all_calls();
    soap_reset();
    reload_config();
    // The certificates were read again with the tables: whom the exchange
    // trusts follows them.
    certificate::init();
    load_certificates();
    // Reset emptied the SIP-server half's trunks: each is set up again,
    // after the Reset in the queue.
    init_trunks();
    check_admin_password_file();
    // Each re-opens only what its settings changed.
    http_set_port();
    {
        mutex_lock l(srv_run_mutex);
        sip_set_port();
    }
    send_admin_email(ctrl_settings::email_restart_system, str("Restart"), str("System restart"), str());
    log_msg(log_group::general, 0, str("Restart"));
}

void enable_core_dumps()
{
    rlimit const unlimited {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
}
