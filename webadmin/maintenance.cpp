#include "webadmin/maintenance.h"

#include "accounts/registration.h"
#include "db/backup.h"
#include "db/config.h"
#include "db/webpages.h"
#include "foundation/syslog_client.h"
#include "foundation/trace.h"
#include "web/http.h"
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

bool restore_available() { return !default_file.empty(); }

void action_restore(form_request& q, str const&)
{
    send_syslog(str::sprintf("Restore default config (by %s)", str::arg_str(session_account_name(q.s))));
    restore_default_config();
}

void action_savetar(form_request& q, str const&)
{
    str const archive = maintenance_field(q.fields, "tar");
    if (archive.empty())
        return;
    str const who = session_account_name(q.s);
    send_syslog(str::sprintf("Restore config (%d bytes, by %s)", str::arg_int(archive.length()), str::arg_str(who)));
    log_msg(log_group::general, 0,
        str::sprintf("Restoring a backup of %d bytes uploaded by %s", str::arg_int(archive.length()), str::arg_str(who)));
    // put_tar checks the whole archive before it changes anything and
    // keeps every name inside the working directory.
    if (!put_tar(archive))
        log_msg(log_group::general, 0, str::sprintf("The backup uploaded by %s was not restored", str::arg_str(who)));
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
        return;
    }
    send_syslog(str::sprintf("Request config from %s (by %s)", str::arg_str(uri), str::arg_str(who)));
    if (webadmin_services.load_web_config)
        webadmin_services.load_web_config(uri);
}

void action_upload(form_request& q, str const&)
{
    str const content = maintenance_field(q.fields, "file");
    str const name = maintenance_field(q.fields, "name").strip(str::lws);
    if (content.empty())
        return;
    str const who = session_account_name(q.s);
    // Below the working directory only, and never the directory itself.
    str path;
    if (!valid_filename(name) || name.contains_char(':') || name.contains_char('\\') || !inside_working_dir(name, path) ||
        is_working_dir(path)) {
        log_msg(log_group::general, 2,
            str::sprintf("Upload by %s refused: the file name leaves the working directory", str::arg_str(who)));
        return;
    }
    if (!content.write_file(path)) {
        log_msg(log_group::general, 0, str::sprintf("Upload of %s by %s failed", str::arg_str(path), str::arg_str(who)));
        return;
    }
    log_msg(log_group::general, 0,
        str::sprintf("Uploaded file %s (%d bytes) by %s", str::arg_str(path), str::arg_int(content.length()),
            str::arg_str(who)));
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
