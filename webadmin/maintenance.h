#pragma once
// The system administrator's maintenance: the six system commands, the
// one system-control seam that takes the commands meant for the host (it
// logs them and writes a marker, never runs them), and the form actions
// of the maintenance page (restore, uploads, dumps, the log). Under
// ctrl_run_mutex, on a web connection thread.

#include <map>
#include <set>

#include "foundation/str.h"

class session;
struct form_request;

// What the administration needs of the daemon above it; the start-up fills
// these in. Unset, the action that needs one logs and does nothing.
struct webadmin_hooks {
    // A configuration document from an HTTPS address, or with an empty one
    // the default configuration (runtime/startup.h). Each notes its outcome
    // (note_config_outcome).
    void (*load_web_config)(str const& uri) = nullptr;
    // The default configuration restored and the exchange brought to the
    // state a restart would give; false when there was none to apply.
    bool (*restore_default_config)() = nullptr;
    // The plug-and-play and ring-tone descriptions take effect at once.
    void (*read_pnp_description)(str const& text) = nullptr;
    void (*read_ring_description)(str const& text) = nullptr;
    // The midnight jobs, now.
    void (*midnight_events)() = nullptr;
    // The wall board's rows of a queue's calls (labels escaped) and its day's
    // figures: the queues build beside the web administration, not below it.
    str (*queue_rows)(int domain, int queue, str const& connected, str const& ringing, str const& waiting) = nullptr;
    void (*acd_stat)(int queue, std::map<str, str>& values) = nullptr;
    // What the consoles show of a queue: the callers waiting in it (distinct,
    // ascending) and the state word of one of its agents (queue by acds row).
    std::set<str> (*waiting_calls)(int acd_account) = nullptr;
    str (*agent_info)(int queue_row, str const& agent, int domain) = nullptr;
    // The mailbox's message store: a message and its recording deleted, then
    // the account's message-waiting state brought up to date.
    void (*delete_message)(int row) = nullptr;
    void (*send_mwi)(int account) = nullptr;
    // The account's new and saved messages as its mailbox counts them
    // (recorded calls and unsent recordings are no messages).
    void (*count_messages)(int account, int& fresh, int& saved) = nullptr;
    // How long a call to the account rings before its mailbox answers, in
    // seconds; -1 when its mailbox is switched off.
    int (*mailbox_seconds)(int account) = nullptr;
};
extern webadmin_hooks webadmin_services;

// The host's own commands never run from here: this installation has no
// init script, upgrade script or right to reboot the machine. It
// logs what would have run and appends it, one line each, to
// "host_commands.txt" in the working directory, so that an operator (and a
// test) can see it was asked for.
void system_control(str const& command);

// The six system commands, each logged at level 0 of the general group
// before it acts. The four script commands give the status of the command
// (0 from the stand-in).
int restart_system_services();
int upgrade_pbx_version();
int restart_pbx();
int stop_pbx();
void shutdown_system();
void reboot_system();

// The name the maintenance and upload log lines give for who did it: the
// administrator's login name, or the account's user@domain. Never the
// session id.
str session_account_name(session const& s);

// The form actions of the maintenance page (webadmin/actions.cpp lists
// them with their keywords; each needs the system administrator).
void action_restart(form_request& q, str const& keyword);
void action_shutdown(form_request& q, str const& keyword);
void action_pbxstop(form_request& q, str const& keyword);
void action_pbxrestart(form_request& q, str const& keyword);
void action_upgradepbx(form_request& q, str const& keyword);
void action_restartsysservice(form_request& q, str const& keyword);
void action_savetar(form_request& q, str const& keyword);
void action_getconfig(form_request& q, str const& keyword);
void action_upload(form_request& q, str const& keyword);
void action_dump(form_request& q, str const& keyword);
void action_quickdump(form_request& q, str const& keyword);
void action_clearlog(form_request& q, str const& keyword);
void action_midnight_event(form_request& q, str const& keyword);
// "restore" answers "Refused" when there is no default configuration to
// restore, rather than being passed over as if it had not been asked.
void action_restore(form_request& q, str const& keyword);

// The outcome of the last configuration document (fetched, ordered by a
// message or the default one), for the answer to the form and for the
// maintenance page, which shows it under "Fetch a configuration" (tag
// "config_outcome"). A fetch is asynchronous: "fetching" until its answer
// came. Under ctrl_run_mutex.
enum class config_outcome { none, fetching, applied, refused };
void note_config_outcome(config_outcome what, str const& source, str const& detail);
// The template tag of the maintenance page.
void install_maintenance_page();
