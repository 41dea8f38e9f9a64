// Least versions of the neighbours the account code calls; each is replaced
// by its subsystem.
#include "accounts/pending.h"

#include <atomic>

#include "accounts/domain.h"
#include "accounts/report_hooks.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"

void notify_mwi(int account, int reg)
{
    if (event_hooks.notify_mwi)
        event_hooks.notify_mwi(account, reg);
}
void notify_dialog(int account, int reg)
{
    if (event_hooks.notify_dialog)
        event_hooks.notify_dialog(account, reg);
}
void notify_dialog_list(int account, int reg)
{
    if (event_hooks.notify_dialog_list)
        event_hooks.notify_dialog_list(account, reg);
}
// One announcement serves both packages.
void notify_presence(int account, int reg) { notify_dialog(account, reg); }
void notify_presence_list(int account, int reg)
{
    if (event_hooks.notify_presence_list)
        event_hooks.notify_presence_list(account, reg);
}
void notify_feature_event(int account, bool dnd, bool cfa, bool cfb, bool cfn, int reg)
{
    if (event_hooks.notify_feature_event)
        event_hooks.notify_feature_event(account, dnd, cfa, cfb, cfn, reg);
}
void notify_state_change(int account)
{
    if (event_hooks.notify_state_change)
        event_hooks.notify_state_change(account);
}
void button_list_update_button(int key, bool force)
{
    if (event_hooks.button_list_update_button)
        event_hooks.button_list_update_button(key, force);
}
void notify_csta_application_non_call(int account, str const& what, str const& value)
{
    if (event_hooks.notify_csta_application_non_call)
        event_hooks.notify_csta_application_non_call(account, what, value);
}
void button_list_welcome_im(int reg)
{
    if (event_hooks.button_list_welcome_im)
        event_hooks.button_list_welcome_im(reg);
}
str button_watched_user(int domain, str const& type, str const& parameter)
{
    if (type == "dnd" || type == "redirect" || type == "cell")
        return str("0");
    return str::sprintf("%d", find_user(domain, parameter, false));
}
void refresh_buttons_user(int domain)
{
    str const id = str::sprintf("%d", domain);
    for (int list : button_lists.search_list(button_list_domain, id, 2147483647, 0, false))
        for (int key : buttons.search_list(buttons_profile, str::sprintf("%d", list), 2147483647, 0, false)) {
            str const parameter = buttons.get(key, buttons_parameter);
            if (parameter.empty())
                continue;
            // An empty column already reads as no account: left as it is.
            str const user = button_watched_user(domain, buttons.get(key, buttons_type), parameter);
            if (buttons.get(key, buttons_user).value() != user.value())
                buttons.set(key, buttons_user, user, true, true);
        }
}
void button_list_delete(int profile)
{
    if (profile == 0)
        return;
    buttons.delete_row(buttons_profile, str::sprintf("%d", profile));
    button_lists.delete_row(profile);
}
int button_list_create(int domain, str const& name)
{
    if (domain == 0)
        return 0;
    int const row = button_lists.add_row(false);
    if (row == 0)
        return 0;
    button_lists.set(row, button_list_domain, str::sprintf("%d", domain), false, false);
    button_lists.set(row, button_list_name, name, true, true);
    return row;
}
int button_list_clone(int profile, str const& name)
{
    if (profile == 0 || !button_lists.has_row(profile))
        return 0;
    int const copy = button_lists.add_row(false);
    if (copy == 0)
        return 0;
    button_lists.set(copy, button_list_domain, button_lists.get(profile, button_list_domain), false, false);
    button_lists.set(copy, button_list_name, name, true, true);
    str const id = str::sprintf("%d", copy);
    for (int key : buttons.search_list(buttons_profile, str::sprintf("%d", profile), 2147483647, 0, false)) {
        int const row = buttons.add_row(false);
        if (row == 0)
            break;
        for (str const* column : {&buttons_number, &buttons_type, &buttons_parameter, &buttons_user, &buttons_line})
            buttons.set(row, *column, buttons.get(key, *column), false, false);
        buttons.set(row, buttons_profile, id, false, false);
        buttons.set(row, buttons_label, buttons.get(key, buttons_label), true, true);
    }
    return copy;
}
void send_notify(int account, int binding, str const& event, str const& content_type, str const& body)
{
    if (event_hooks.send_notify)
        event_hooks.send_notify(account, binding, event, content_type, body);
}
str conference_recording_file(str const& number)
{
    return str::sprintf("%s/conference%s.wav", str::arg_str(c_recordings), str::arg_str(number));
}
void delete_schedule(int row)
{
    // A booking's mix, and so its recording, is named by its row.
    str::remove_file(conference_recording_file(str::sprintf("%d", row)), true);
    schedules.delete_row(row);
}
str (*console_user_data)(int account, str const& what, str const& value) = nullptr;
str (*console_po_data)(int account) = nullptr;
str build_user_data(int account, str const& what, str const& value)
{
    return console_user_data ? console_user_data(account, what, value) : str();
}
str build_po_data(int account) { return console_po_data ? console_po_data(account) : str(); }
void (*console_state_change)(int account, int domain, str const& data, str const& type) = nullptr;
bool (*console_state_watched)(int account, int domain) = nullptr;
bool state_change_watched(int account, int domain)
{
    return console_state_watched && ctrl_read_registry(ctrl_settings::web_console_disabled) != "true" &&
        console_state_watched(account, domain);
}
void post_state_change(int account, int domain, str const& data, str const& type)
{
    if (console_state_change)
        console_state_change(account, domain, data, type);
}
void email_extension_status(int account)
{
    if (report_hooks.extension_status)
        report_hooks.extension_status(account);
}
