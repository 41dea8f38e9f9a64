#pragma once
// What the account code tells its neighbours (phone state and CTI, the
// queues, the wake-up calls, the web console, the button lists, e-mail): a
// neighbour above the accounts is reached through its hook, installed at
// start-up; unset (a process without it), the call logs once that it is
// missing.
// Under ctrl_run_mutex like their callers.

#include "foundation/str.h"

// Phone state: the first NOTIFY of a subscription (reg: that binding; 0:
// every subscribed binding of the account) and the key and CTI updates.
void notify_mwi(int account, int reg);
void notify_dialog(int account, int reg);
void notify_dialog_list(int account, int reg);
void notify_presence(int account, int reg);
void notify_presence_list(int account, int reg);
void notify_feature_event(int account, bool dnd, bool cfa, bool cfb, bool cfn, int reg);
void notify_state_change(int account);
// Sends a key's state to the phones that show it; with force false only
// when it changed.
void button_list_update_button(int key, bool force);
void notify_csta_application_non_call(int account, str const& what, str const& value);
// Every key of the binding's button list in one message, when the binding
// takes key descriptions.
void button_list_welcome_im(int reg);
// The account a key of the type watches through its parameter, in decimal:
// "0" for none. Always "0" for the keys of the phone's own features (dnd,
// redirect, cell): they show and change the phone's own account, and a
// parameter that happens to name an extension (a forwarding target) is no
// account they watch.
str button_watched_user(int domain, str const& type, str const& parameter);
// Each key of the domain's lists that names an account by its parameter
// watches that account again (0: none any more).
void refresh_buttons_user(int domain);
// The profile's keys and its button_lists row; nothing for 0.
void button_list_delete(int profile);
// An empty profile of the domain; its row, 0 when none could be made (or
// for domain 0).
int button_list_create(int domain, str const& name);
// A copy of the profile and its keys under the name, in the profile's
// domain and owned by nobody; the new row, 0 for a profile that does not
// exist.
int button_list_clone(int profile, str const& name);
// A NOTIFY of the event to the account's subscribed bindings (binding 0).
void send_notify(int account, int binding, str const& event, str const& content_type, str const& body);
// The event delivery and the phone keys sit above the accounts: the
// daemon's start-up installs them; unset, nothing is sent.
struct event_services {
    void (*notify_mwi)(int account, int reg) = nullptr;
    void (*notify_feature_event)(int account, bool dnd, bool cfa, bool cfb, bool cfn, int reg) = nullptr;
    void (*send_notify)(int account, int binding, str const& event, str const& content_type, str const& body) =
        nullptr;
    // The message-summary body of the account's mailbox.
    str (*mwi_body)(int account) = nullptr;
    void (*button_list_welcome_im)(int reg) = nullptr;
    void (*button_list_update_button)(int key, bool force) = nullptr;
    void (*notify_csta_application_non_call)(int account, str const& what, str const& value) = nullptr;
    void (*notify_dialog)(int account, int reg) = nullptr;
    void (*notify_dialog_list)(int account, int reg) = nullptr;
    void (*notify_presence_list)(int account, int reg) = nullptr;
    void (*notify_state_change)(int account) = nullptr;
};
inline event_services event_hooks;
// The recording file of the conference mix of that number.
str conference_recording_file(str const& number);
// A scheduled conference: its row and its recording.
void delete_schedule(int row);
// The web console: the account's changed state, pushed to those watching.
str build_user_data(int account, str const& what, str const& value);
// The park-orbit fragment of the account (empty: a park only wakes them).
str build_po_data(int account);
// Their builders, installed by the web administration; null: nothing to say.
extern str (*console_user_data)(int account, str const& what, str const& value);
extern str (*console_po_data)(int account);
void post_state_change(int account, int domain, str const& data, str const& type);
// The web console's waiters, installed at start-up; null: nobody watches.
extern void (*console_state_change)(int account, int domain, str const& data, str const& type);
// Whether a live console or portal session watches the account, installed
// with them; null: nobody does.
extern bool (*console_state_watched)(int account, int domain);
// A change of the account is worth building a fragment for: the consoles
// are on and a live session watches it. Signalling paths ask this first, so
// that nobody's fragment is built for nobody.
bool state_change_watched(int account, int domain);
// The extension's status e-mail.
void email_extension_status(int account);
// The wake-up list: one element per account and purpose.
void add_wakeup(long long when, int account, str const& purpose, str const& a, str const& b);
void remove_wakeup(int account, str const& purpose);
// Seconds since 1970 of the next occurrence of the "h:mm" time in the zone.
long long get_wakeup_timestamp(str const& time, str const& zone);

// Agent login of the queues, which sit above the accounts: every queue of
// the extension's domain, and its availability there ("dnd" with "login" or
// "logout"). Installed at start-up; unset, nothing changes.
struct agent_login_services {
    bool (*log_in)(int account) = nullptr;
    bool (*log_out)(int account) = nullptr;
    void (*track_availability)(int account, str const& reason, str const& action) = nullptr;
    // One queue (its account); logged_in with queue 0: to any queue.
    bool (*logged_in)(int account, int queue) = nullptr;
    bool (*log_in_queue)(int account, int queue) = nullptr;
    bool (*log_out_queue)(int account, int queue) = nullptr;
};
inline agent_login_services agent_login_hooks;
