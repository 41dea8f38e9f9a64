#include "webadmin/maintenance.h"

#include <ctime>
#include <memory>
#include <string>

#include "accounts/registration.h"
#include "db/backup.h"
#include "db/config.h"
#include "db/config_document.h"
#include "db/webpages.h"
#include "foundation/syslog_client.h"
#include "foundation/trace.h"
#include "runtime/bindings.h"
#include "sipserver/sbindings.h"
#include "web/http.h"
#include "web/responses.h"
#include "web/template_tags.h"
#include "web/text_utils.h"
#include "webadmin/actions.h"

webadmin_hooks webadmin_services;

namespace {

str const c_host_commands("host_commands.txt");

str maintenance_field(form_fields const& fields, char const* name)
{
    auto const i = fields.find(str(name));
    return i == fields.end() ? str() : i->second;
}

str maintenance_var(session const& s, char const* name)
{
    auto const i = s.vars.find(str(name));
    return i == s.vars.end() ? str() : i->second;
}

struct config_outcome_record {
    config_outcome what = config_outcome::none;
    str source, detail, when;
};
config_outcome_record& config_outcome_now = *new config_outcome_record;

// The answer to the form: a dictionary item, and what it is about.
void maintenance_answer(form_request& q, char const* message, str const& detail = str())
{
    note_form_done(q.s, message);
    if (!detail.empty())
        q.s.vars[str("message_detail")] = detail;
}

// The detail of a restore's answer with every member the restore left out
// named, as the last restore reported them.
str with_left_out(str detail)
{
    for (size_t i = 0; i < last_restore.left_out.size(); i++)
        detail += str(i > 0 ? "; " : detail.empty() ? "Left out: " : ". Left out: ") + last_restore.left_out[i];
    return detail;
}

// The form's answer from the outcome the order left.
void answer_config_outcome(form_request& q)
{
    switch (config_outcome_now.what) {
    case config_outcome::fetching:
        maintenance_answer(q, "msg_config_fetching", config_outcome_now.source);
        break;
    case config_outcome::applied:
        maintenance_answer(q, "msg_config_applied",
            config_outcome_now.source +
                (config_outcome_now.detail.empty() ? str() : str(": ") + config_outcome_now.detail));
        break;
    case config_outcome::refused:
        maintenance_answer(q, "msg_refused_config", config_outcome_now.detail);
        break;
    case config_outcome::none:
        break;
    }
}

} // namespace

void system_control(str const& command)
{
    log_msg(log_group::general, 0, str::sprintf("System control: %s (logged and marked in host_commands.txt, not run)", str::arg_str(command)));
    // Rewritten whole: the file stays small, one line per request.
    str text = str::read_file(c_host_commands, true);
    text += command;
    text += str("\n");
    text.write_file(c_host_commands);
}

int restart_system_services()
{
    log_msg(log_group::general, 0, str("Restarting the system services"));
    system_control(str("restart the system services"));
    return 0;
}

int upgrade_pbx_version()
{
    log_msg(log_group::general, 0, str("Upgrading PBX"));
    system_control(str("upgrade the PBX"));
    return 0;
}

int restart_pbx()
{
    log_msg(log_group::general, 0, str("Restaring PBX"));
    system_control(str("restart the PBX service"));
    return 0;
}

int stop_pbx()
{
    log_msg(log_group::general, 0, str("Stopping PBX"));
    system_control(str("stop the PBX service"));
    return 0;
}

void shutdown_system() { system_control(str("power off the machine")); }

void reboot_system() { system_control(str("reboot the machine")); }

str session_account_name(session const& s)
{
    if (s.type == 0)
        return ctrl_read_registry(ctrl_settings::pw_user);
    str id = maintenance_var(s, "id");
    if (id.empty())
        id = maintenance_var(s, "name");
    int const account = id.value();
    if (account <= 0)
        return str("(no account)");
    return get_canonical_user_name(account) + str("@") +
        get_canonical_domain_name(maintenance_var(s, "domain").value());
}

void action_restart(form_request&, str const&) { reboot_system(); }
void action_shutdown(form_request&, str const&) { shutdown_system(); }
void action_pbxstop(form_request&, str const&) { stop_pbx(); }
void action_pbxrestart(form_request&, str const&) { restart_pbx(); }
void action_upgradepbx(form_request&, str const&) { upgrade_pbx_version(); }
void action_restartsysservice(form_request&, str const&) { restart_system_services(); }

void action_restore(form_request& q, str const&)
{
    // Named or not, a default that is nowhere restores nothing: said, not
    // passed over as if the button had not been pressed.
    if (!default_config_available()) {
        maintenance_answer(q, "msg_refused_no_default");
        return;
    }
    send_syslog(str::sprintf("Restore default config (by %s)", str::arg_str(session_account_name(q.s))));
    bool const restored =
        webadmin_services.restore_default_config ? webadmin_services.restore_default_config() : restore_default_config();
    maintenance_answer(q, restored ? "msg_default_restored" : "msg_refused_default",
        restored ? with_left_out(http_ports_not_opened.empty() ? str() : str("Web: ") + http_ports_not_opened) : str());
}

void note_config_outcome(config_outcome what, str const& source, str const& detail)
{
    config_outcome_now.what = what;
    config_outcome_now.source = source;
    config_outcome_now.detail = detail;
    time_t const now = time(nullptr);
    tm t {};
    gmtime_r(&now, &t);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &t);
    config_outcome_now.when = str(b);
}

void install_maintenance_page()
{
    // The last document's outcome: a fetch is answered "Fetching" at once,
    // and what came of it is told here once the answer has arrived.
    register_template_tag(str("config_outcome"), [](http_request& r, str const&, str const& file) {
        char const* word = nullptr;
        switch (config_outcome_now.what) {
        case config_outcome::fetching:
            word = "config_fetching";
            break;
        case config_outcome::applied:
            word = "config_applied";
            break;
        case config_outcome::refused:
            word = "config_refused";
            break;
        case config_outcome::none:
            return 0;
        }
        bool const bad = config_outcome_now.what == config_outcome::refused;
        str text = r.lang_dict(file, str(word)) + str(" ") + config_outcome_now.source + str(" (") + config_outcome_now.when + str(")");
        if (!config_outcome_now.detail.empty())
            text += str(": ") + config_outcome_now.detail;
        r.output += str::sprintf("<p class=\"message %S\" role=\"status\" id=\"config_outcome\">%s</p>",
            str::arg_cstr(bad ? "error" : "ok"), str::arg_str(get_html_text(text)));
        return 0;
    });
}

void action_savetar(form_request& q, str const&)
{
    // A large archive came spooled to disk and is staged already; a small
    // one is in the field.
    std::unique_ptr<staged_restore> staged = take_staged_restore(q.r);
    str const archive = staged ? str() : maintenance_field(q.fields, "tar");
    auto const spooled = q.r.spooled_fields.find(str("tar"));
    long long const length = staged && spooled != q.r.spooled_fields.end() ? spooled->second.second
                                                                          : archive.length();
    if (!staged && archive.empty()) {
        maintenance_answer(q, "msg_nothing");
        return;
    }
    str const who = session_account_name(q.s);
    str const bytes(std::to_string(length).c_str());
    send_syslog(str::sprintf("Restore config (%s bytes, by %s)", str::arg_str(bytes), str::arg_str(who)));
    log_msg(log_group::general, 0,
        str::sprintf("Restoring a backup of %s bytes uploaded by %s", str::arg_str(bytes), str::arg_str(who)));
    // The archive is checked whole and staged on disk before anything
    // changes, every name kept inside the working directory, and this
    // installation's ports, addresses and login kept.
    bool restored = false;
    // Only what this restore could not open is told.
    take_sip_port_failures();
    if (staged) {
        restored = restore_staged(*staged);
        if (restored && backup_restart)
            backup_restart();
    } else {
        restored = put_tar(archive);
    }
    str ports = take_sip_port_failures_text();
    if (!http_ports_not_opened.empty())
        ports += (ports.empty() ? str("Web: ") : str("; web: ")) + http_ports_not_opened;
    if (!restored) {
        log_msg(log_group::general, 0, str::sprintf("The backup uploaded by %s was not restored", str::arg_str(who)));
        if (last_restore.damaged)
            maintenance_answer(q, "msg_refused_backup");
        else
            maintenance_answer(q, "msg_refused_restore", last_restore.refused);
        return;
    }
    // A document's outcome told before this restore is no news of the
    // installation it left.
    config_outcome_now = config_outcome_record();
    str detail;
    if (!last_restore.kept.empty())
        detail = str("Kept as this installation had them: ") + kept_in_words(last_restore.kept);
    detail = with_left_out(detail);
    if (!ports.empty())
        detail += (detail.empty() ? str() : str(". ")) + ports;
    maintenance_answer(q, "msg_backup_restored", detail);
}

void action_getconfig(form_request& q, str const&)
{
    str const uri = maintenance_field(q.fields, "pnp_uri").strip(str::lws);
    str const who = session_account_name(q.s);
    // A document replaces every setting and password: only from a server
    // that proves who it is. Anything but HTTPS is refused here; the fetch
    // itself verifies the certificate and the host name.
    if (!uri.empty() && !uri.leftstr(8).icmp("https://")) {
        log_msg(log_group::general, 0,
            str::sprintf("Loading Configuration: %s refused: only an HTTPS address is fetched (asked by %s)",
                str::arg_str(uri), str::arg_str(who)));
        note_config_outcome(config_outcome::refused, uri, str("only an https:// address is fetched"));
        answer_config_outcome(q);
        return;
    }
    send_syslog(str::sprintf("Request config from %s (by %s)", str::arg_str(uri), str::arg_str(who)));
    if (!webadmin_services.load_web_config)
        return;
    // The order notes its outcome: refused at once, fetching, or (the
    // default configuration) applied.
    config_outcome_now.what = config_outcome::none;
    webadmin_services.load_web_config(uri);
    answer_config_outcome(q);
}

void action_upload(form_request& q, str const&)
{
    str const content = maintenance_field(q.fields, "file");
    str const name = maintenance_field(q.fields, "name").strip(str::lws);
    if (content.empty()) {
        maintenance_answer(q, "msg_nothing");
        return;
    }
    str const who = session_account_name(q.s);
    // Below the working directory only, and never the directory itself.
    str path;
    if (!valid_filename(name) || name.contains_char(':') || name.contains_char('\\') || !inside_working_dir(name, path) ||
        is_working_dir(path)) {
        log_msg(log_group::general, 2,
            str::sprintf("Upload by %s refused: the file name leaves the working directory", str::arg_str(who)));
        maintenance_answer(q, "msg_refused_upload");
        return;
    }
    if (!content.write_file(path)) {
        log_msg(log_group::general, 0, str::sprintf("Upload of %s by %s failed", str::arg_str(path), str::arg_str(who)));
        maintenance_answer(q, "msg_failed_upload");
        return;
    }
    log_msg(log_group::general, 0,
        str::sprintf("Uploaded file %s (%d bytes) by %s", str::arg_str(path), str::arg_int(content.length()),
            str::arg_str(who)));
    maintenance_answer(q, "msg_uploaded", path);
}

void action_dump(form_request& q, str const&)
{
    log_msg(log_group::general, 0, str::sprintf("String dump asked by %s", str::arg_str(session_account_name(q.s))));
    str::dump_everything();
}

void action_quickdump(form_request& q, str const&)
{
    log_msg(log_group::general, 0, str::sprintf("Quick dump asked by %s", str::arg_str(session_account_name(q.s))));
    str::quick_dump();
}

void action_clearlog(form_request& q, str const&)
{
    clear_log();
    log_msg(log_group::general, 0, str::sprintf("Log cleared by %s", str::arg_str(session_account_name(q.s))));
}

void action_midnight_event(form_request& q, str const&)
{
    log_msg(log_group::general, 0,
        str::sprintf("Midnight jobs started by %s", str::arg_str(session_account_name(q.s))));
    if (webadmin_services.midnight_events)
        webadmin_services.midnight_events();
}
