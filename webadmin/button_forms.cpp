#include "webadmin/button_forms.h"

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "web/http.h"
#include "web/session.h"
#include "web/template_tags.h"
#include "webadmin/permission.h"

namespace {

int constexpr all = 2147483647;

str decimal_text(int v) { return str::sprintf("%d", str::arg_int(v)); }

str posted(form_fields const& fields, str const& name)
{
    auto const i = fields.find(name);
    return i == fields.end() ? str() : i->second;
}

void add_key(int list, int domain, str const& number, str const& type, str const& parameter, str const& label)
{
    int const row = buttons.add_row(false);
    if (row == 0)
        return;
    buttons.set(row, buttons_number, number, false, false);
    buttons.set(row, buttons_type, type, false, false);
    buttons.set(row, buttons_parameter, parameter, false, false);
    buttons.set(row, buttons_label, label, false, false);
    buttons.set(row, buttons_user, button_watched_user(domain, type, parameter), false, false);
    buttons.set(row, buttons_line, parameter, false, false);
    buttons.set(row, buttons_profile, decimal_text(list), true, true);
}

// The account's own list; 0 when it has none.
int personal_list(int account) { return button_lists.search(button_list_user, decimal_text(account)); }

void apply_grid(form_fields const& fields, int list, int domain, bool user_mode)
{
    for (auto const& [name, number] : fields) {
        if (name.empty() || name[0] != 'a')
            continue;
        str const rest = name.substr(1);
        if (!rest.is_number())
            continue;
        int const key = rest.value();
        str const type = posted(fields, str("b") + rest);
        str const parameter = posted(fields, str("c") + rest);
        str const label = posted(fields, str("l") + rest);
        // A user who changes a key of a shared list changes a copy in the
        // own list; the shared list stays as it was.
        bool const fresh = key == 0 || (user_mode && buttons.get(key, buttons_profile).value() != list);
        if (fresh) {
            if (!number.empty())
                add_key(list, domain, number, type, parameter, label);
            continue;
        }
        if (key < 0 || !buttons.has_row(key) || buttons.get(key, buttons_profile).value() != list) {
            log_msg(log_group::web, 5, str("Invalid button reference"));
            continue;
        }
        if (number.empty()) {
            buttons.delete_row(key);
            continue;
        }
        buttons.set(key, buttons_number, number, false, false);
        buttons.set(key, buttons_type, type, false, false);
        buttons.set(key, buttons_user, button_watched_user(domain, type, parameter), false, false);
        buttons.set(key, buttons_line, parameter, false, false);
        buttons.set(key, buttons_parameter, parameter, true, true);
        buttons.set(key, buttons_label, label, true, true);
    }
}

} // namespace

std::vector<csv_key> parse_button_csv(str const& text)
{
    std::vector<csv_key> keys;
    str rest = text;
    while (!rest.empty()) {
        str line = get_csv_line(rest, ';');
        csv_key k;
        k.number = get_csv_cell(line, ';');
        k.type = get_csv_cell(line, ';');
        k.parameter = get_csv_cell(line, ';');
        k.label = get_csv_cell(line, ';');
        int const n = k.number.value();
        if (k.number != "dnd" && (!k.number.is_number() || n < 1 || n > 138))
            continue;
        if (k.number.empty() || k.type.empty())
            continue;
        keys.push_back(std::move(k));
    }
    return keys;
}

void notify_button_change(int account)
{
    for (int reg : get_registrations(account, str())) {
        button_list_welcome_im(reg);
        send_notify(account, reg, str("check-sync;reboot=false"), str(), str());
    }
}

void action_savebutton(form_request& q, str const&)
{
    int const domain = q.actor.domain_id;
    if (!allowed_or_refused(q.s, domain != 0))
        return;
    bool const user_mode = q.actor.type == 2 || posted(q.fields, str("mode")) == "user";
    str const csv = posted(q.fields, str("csv"));
    // The whole text first: a file without one good key must not empty the
    // list.
    std::vector<csv_key> keys;
    if (!csv.empty()) {
        keys = parse_button_csv(csv);
        if (keys.empty()) {
            log_msg(log_group::web, 3, str("Buttons not saved: the CSV text holds no valid key"));
            refuse_form(q.s);
            return;
        }
    }
    int list = 0, user = 0;
    if (user_mode) {
        str const* id = find_session_var(q.s, str("id"));
        user = id ? id->value() : 0;
        if (!allowed_or_refused(q.s,
                user > 0 && may_touch_account(q.actor, user) && get_domain(user) == domain && is_extension(user)))
            return;
        list = personal_list(user);
        if (list == 0) {
            list = button_lists.add_row(false);
            if (!allowed_or_refused(q.s, list != 0))
                return;
            button_lists.set(list, button_list_domain, q.actor.domain, false, false);
            button_lists.set(list, button_list_user, decimal_text(user), true, true);
        }
        set_extension_parm(user, extensions_profile, decimal_text(list));
    } else {
        list = posted(q.fields, str("button")).value();
        if (!allowed_or_refused(q.s, may_touch_domain_row(q.actor, button_lists, button_list_domain, list)))
            return;
    }
    str const list_domain = button_lists.get(list, button_list_domain);
    if (list_domain != q.actor.domain) {
        log_msg(log_group::web, 2,
            str::sprintf("Could not save buttons because it affects another domain. Button domain %s, logged in "
                         "domain %s",
                str::arg_str(list_domain), str::arg_str(q.actor.domain)));
        refuse_form(q.s);
        return;
    }
    if (str const name = posted(q.fields, str("name")); !name.empty())
        button_lists.set(list, button_list_name, name, true, true);
    if (!csv.empty()) {
        buttons.delete_row(buttons_profile, decimal_text(list));
        for (csv_key const& k : keys)
            add_key(list, domain, k.number, k.type, k.parameter, k.label);
    } else {
        apply_grid(q.fields, list, domain, user_mode);
    }
    if (user_mode) {
        notify_button_change(user);
        return;
    }
    for (int row : extensions.search_list(extensions_profile, decimal_text(list), all, 0, false)) {
        int const account = users.search(users_type_name, c_extensions, users_type_index, decimal_text(row));
        if (account != 0)
            notify_button_change(account);
    }
}

void action_editbutton(form_request& q, str const&)
{
    int const domain = q.actor.domain_id;
    str const* id = find_session_var(q.s, str("id"));
    int const user = id ? id->value() : 0;
    if (!allowed_or_refused(q.s, domain != 0 && user > 0 && may_touch_account(q.actor, user) && get_domain(user) == domain))
        return;
    int const own = personal_list(user);
    str const chosen = posted(q.fields, str("profile")).strip(str::lws);
    if (!chosen.empty() && chosen.value() == own) {
        note_form_done(q.s, "msg_nothing");
        return;
    }
    // Only a list of the session's domain: a phone must never show another
    // tenant's lamps.
    if (!allowed_or_refused(q.s,
            chosen.empty() ||
                (chosen.is_number() && button_lists.get(chosen.value(), button_list_domain) == q.actor.domain &&
                    button_lists.get(chosen.value(), button_list_user).empty())))
        return;
    button_list_delete(own);
    set_extension_parm(user, extensions_profile, chosen.empty() ? str() : decimal_text(chosen.value()));
    notify_button_change(user);
}
