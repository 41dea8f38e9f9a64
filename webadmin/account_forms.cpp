// The account forms and the CSV import and export. A form field names a
// column; which columns a requester may reach is one allow-list per session
// type, so that no form can move an account to another domain, change its
// type or row, give credit, or touch a domain's settings.

#include "webadmin/account_forms.h"

#include <map>
#include <vector>

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "db/config.h"
#include "db/db.h"
#include "db/languages.h"
#include "db/loadsave.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "media/wavfile.h"
#include "web/http.h"
#include "web/login.h"
#include "web/template_tags.h"
#include "web/text_utils.h"
#include "web/web_hooks.h"
#include "webadmin/permission.h"

namespace {


str account_forms_field(form_fields const& fields, str const& name)
{
    auto const i = fields.find(name);
    return i == fields.end() ? str() : i->second;
}

int session_int(session const& s, str const& name)
{
    auto const i = s.vars.find(name);
    return i == s.vars.end() ? 0 : i->second.value();
}

std::vector<str> split_names(str const& text, char sep)
{
    std::vector<str> out;
    for (int k = 0;; k++) {
        str const name = text.get_field(k, sep);
        if (name.empty()) {
            // get_field ends at the last field; an empty one in between
            // (two blanks) is passed over.
            if (text.get_rest(k, sep).empty())
                break;
            continue;
        }
        out.push_back(name);
    }
    return out;
}

// The columns of `users` an administrator's form may set. Never domain,
// type, id (they tie the account to its domain and type row) or credit.
bool users_column_allowed(web_actor const& a, str const& column)
{
    if (a.type != 0 && a.type != 1)
        return false;
    if (column == users_ani)
        return a.type == 0 || ctrl_read_registry(ctrl_settings::ani_dom_admin) != "false";
    return column == users_dial_plan || column == users_epid || column == users_email_cdr;
}

// The columns of his own extension a user may change, each under its switch
// (the same switches the pages test to show the fields). Do-not-disturb is
// the user's own at any time, as the portal's toggle is. The cell phone
// numbers and their ringing time send calls out like a forward does: under
// the forwarding switch.
bool user_may_write(str const& column)
{
    struct entry {
        char const* column;
        ctrl_settings::setting allowed;
    };
    static entry const table[] = {
        {"dialog_buddies", ctrl_settings::usr_change_watch},
        {"presence_buddies", ctrl_settings::usr_change_watch},
        {"password", ctrl_settings::usr_change_sippass},
        {"web_pass", ctrl_settings::usr_change_webpass},
        {"intercom", ctrl_settings::usr_change_iac},
        {"cfa", ctrl_settings::usr_change_cfnat},
        {"cfb", ctrl_settings::usr_change_cfnat},
        {"cfn", ctrl_settings::usr_change_cfnat},
        {"cfn_timeout", ctrl_settings::usr_change_cfnat},
        {"cfd", ctrl_settings::usr_change_cfnat},
        {"cell_dis", ctrl_settings::usr_change_cfnat},
        {"cell_time", ctrl_settings::usr_change_cfnat},
        {"mb_enable", ctrl_settings::usr_change_mbe},
        {"email_address", ctrl_settings::usr_change_mea},
    };
    if (column == extensions_dnd)
        return true;
    for (entry const& e : table) {
        if (column != e.column)
            continue;
        str const allowed = ctrl_read_registry(e.allowed);
        // The watch lists need the switch set exactly, as their page test does.
        return e.allowed == ctrl_settings::usr_change_watch ? allowed == "true" : allowed != "false";
    }
    return false;
}

// A row the domain may use (a dial plan, a key list): its own or one of the
// whole system.
bool row_of_domain(table const& t, str const& domain_column, int row, int domain)
{
    if (row <= 0 || !t.has_row(row))
        return false;
    str const owner = t.get(row, domain_column);
    return owner.empty() || owner == "0" || owner.value() == domain;
}

bool plan_of_domain(int plan, int domain) { return row_of_domain(dial_plan, dial_plan_domain, plan, domain); }

// The first row of the table whose name matches, in the domain or global.
int find_named(table const& t, str const& name_column, str const& domain_column, str const& name, int domain)
{
    for (int row : t.search_list(name_column, name, 2147483647, 0, false)) {
        str const owner = t.get(row, domain_column);
        if (owner.empty() || owner == "0" || owner.value() == domain)
            return row;
    }
    return 0;
}

str picture_url(int account)
{
    // The path below "/images" that the web server maps into "recordings".
    return str("http://{x-pre-http}/images/") + account_picture_file(account).substr(11);
}

// A value of a column that names a file: only a name the system made for
// that column of this very account (or nothing), so that no cell reaches a
// file of another account, whatever later plays, deletes or exports it.
// Other columns: true.
bool own_file_value(str const& table_name, int account, int row, str const& column, str const& value)
{
    if (value.empty())
        return true;
    str const own = account_column_file(table_name, column, account);
    if (!own.empty())
        return value == own;
    if (table_name != c_extensions)
        // The attendant's default greeting is a prompt of the language's
        // folder, by its plain name.
        return table_name != c_attendants || column != attendants_def_file || confined_name(value);
    if (column == extensions_picture)
        return value == picture_url(account);
    if (column == extensions_personal) {
        for (str const& key : split_names(extensions.get(row, extensions_personal_greetings), ' '))
            if (value == personal_greeting_file(account, key))
                return true;
        return false;
    }
    return true;
}

// One checked write of a form or CSV value to the account's users row or
// its type row (type table at row). Stored at once.
void write_account_value(web_actor const& a, int account, str const& table_name, int row, str const& column,
    str const& value, bool by_name)
{
    int const domain = users.get(account, users_domain).value();
    if (table_name == c_users) {
        if (!users.has_column(column) || !users_column_allowed(a, column))
            return;
        str v = value;
        if (column == users_dial_plan) {
            int const plan = by_name ? find_named(dial_plan, dial_plan_name, dial_plan_domain, value, domain)
                                     : value.value();
            if (!by_name && !value.empty() && !plan_of_domain(plan, domain))
                return;
            v = value.empty() && !by_name ? str() : decimal(plan);
        }
        if (!check_exception(a.type, table_name, account, row, column, v))
            users.set(account, column, v, true, true);
        return;
    }
    table& t = get_table(table_name);
    if (!t.has_column(column) || !account_column_allowed(a, table_name, column))
        return;
    // Secrets are shown masked: the mask sent back is "unchanged". A user's
    // form left empty is "unchanged" too: a user never clears his SIP
    // password (anyone could then register as him) or his web password.
    bool const user = a.type == 2 || a.type == 3;
    if (is_secret_account_column(table_name, column) && (value == secret_mask || (value.empty() && user)))
        return;
    if (!own_file_value(table_name, account, row, column, value)) {
        log_msg(log_group::web, 3, str::sprintf("Account form: path for %s refused", str::arg_str(column)));
        return;
    }
    if (column == extensions_profile && account_value_refused(domain, table_name, column, value, by_name))
        return;
    str v = value;
    if (table_name == c_extensions && column == extensions_profile && by_name) {
        int const named = find_named(button_lists, button_list_name, button_list_domain, value, domain);
        v = named == 0 && value.is_number() ? decimal(value.value()) : decimal(named);
    }
    if (table_name == c_colines && column == coline_trunk) {
        // A line of this domain runs on a trunk of this domain or the system.
        int const trunk = v.value();
        str const owner = trunks.get(trunk, trunks_domain);
        if (!trunks.has_row(trunk) || !(owner.empty() || owner == "0" || owner.value() == domain))
            return;
    }
    if (!check_exception(a.type, table_name, account, row, column, v))
        t.set(row, column, v, true, true);
}

// An image the phones can show: BMP, PNG, JPEG or GIF by its first bytes.
bool is_image_file(str const& content)
{
    if (content.length() < 8)
        return false;
    unsigned char const* p = content.bytes();
    if (p[0] == 'B' && p[1] == 'M')
        return true;
    if (p[0] == 0x89 && p[1] == 'P' && p[2] == 'N' && p[3] == 'G')
        return true;
    if (p[0] == 0xff && p[1] == 0xd8 && p[2] == 0xff)
        return true;
    return content.leftstr(6) == "GIF87a" || content.leftstr(6) == "GIF89a";
}

// The account the session works on, when the requester may touch it and it
// lies in the session's domain.
int form_account(form_request const& q)
{
    int const account = session_int(q.s, "id");
    if (account <= 0 || !may_touch_account(q.actor, account))
        return 0;
    if (q.domain.empty() || users.get(account, users_domain).value() != q.domain.value())
        return 0;
    return account;
}

// A file name of the account's own prompts: letters, the account id, an
// optional "-" and digits, ".wav".
bool own_wav_name(str const& name, int account)
{
    if (!confined_name(name) || name.length() < 5 || name.rightstr(4) != ".wav")
        return false;
    str const base = name.leftstr(name.length() - 4);
    int i = 0;
    while (i < base.length() && ((base[i] >= 'a' && base[i] <= 'z') || base[i] == '_'))
        i++;
    if (i == 0)
        return false;
    str const rest = base.substr(i);
    str const id = decimal(account);
    if (rest.leftstr(id.length()) != id)
        return false;
    str const tail = rest.substr(id.length());
    if (tail.empty())
        return true;
    return tail[0] == '-' && tail.length() > 1 && tail.substr(1).is_number();
}

} // namespace

bool confined_name(str const& name)
{
    return !name.empty() && !name.contains_char('/') && !name.contains_char('\\') && name.find(str("..")) < 0 &&
        !name.contains_char(0);
}

bool account_column_allowed(web_actor const& a, str const& table_name, str const& column)
{
    if (table_name == c_users)
        return users_column_allowed(a, column);
    if (table_name == c_domains)
        return false;
    if (a.type == 0 || a.type == 1)
        return true;
    if (a.type == 2 || a.type == 3)
        return table_name == c_extensions && user_may_write(column);
    return false;
}

bool check_exception(int session_type, str const& table_name, int account, int, str const& column, str const& value)
{
    if (table_name == c_extensions) {
        if (column == extensions_max_regs) {
            int const wanted = value.value();
            int const system_max = ctrl_read_registry(ctrl_settings::max_regs).value();
            bool allowed = false;
            if (session_type == 0)
                allowed = true;
            else if (session_type == 1)
                allowed = system_max >= wanted;
            else if (session_type == 2 || session_type == 3) {
                str const dom = domains.get(users.get(account, users_domain).value(), domains_max_regs);
                allowed = dom.is_number() ? dom.value() >= wanted : system_max >= wanted;
            }
            if (allowed)
                set_extension_parm(account, column, value);
            return true;
        }
        set_extension_parm(account, column, value);
        return true;
    }
    if (table_name == c_users) {
        if (column == users_epid) {
            if (value == "*")
                users.set(account, column, generate_epid(), true, true);
            else {
                int const holder = users.search(users_epid, value);
                if (value.empty() || holder == 0 || holder == account)
                    users.set(account, column, value, true, true);
            }
            return true;
        }
        if (column == users_ani && session_type != 0)
            return ctrl_read_registry(ctrl_settings::ani_dom_admin) == "false";
        return false;
    }
    return false;
}

bool account_value_refused(int domain, str const& table_name, str const& column, str const& value, bool by_name)
{
    if (table_name != c_extensions || value.empty() || value == secret_mask)
        return false;
    if (column == extensions_profile) {
        if (value == "0")
            return false;
        // By name, a name that no list has is no list ("none"); one that only
        // another domain's list has is that list.
        if (by_name && find_named(button_lists, button_list_name, button_list_domain, value, domain) == 0) {
            // A number that names no list of the domain is a list's id, as
            // the export writes it: checked as the form checks an id.
            if (value.is_number())
                return !row_of_domain(button_lists, button_list_domain, value.value(), domain);
            return button_lists.search(button_list_name, value) != 0;
        }
        if (by_name)
            return false;
        return !row_of_domain(button_lists, button_list_domain, value.value(), domain);
    }
    if (column == extensions_web_password || column == extensions_sip_password)
        return value.length() < password_min_length();
    return false;
}

bool sip_password_too_weak(str const& password, std::vector<str> const& names)
{
    str const policy = ctrl_read_registry(ctrl_settings::password_policy).tolower();
    if (password.empty() || policy == "weak" || policy == "none" || policy == "off")
        return false;
    for (str const& name : names)
        if (password == name.get_field(0, '@'))
            return true;
    return false;
}

void action_editaccount(form_request& q, str const&)
{
    int const account = form_account(q);
    if (!allowed_or_refused(q.s, account != 0))
        return;
    str const type = users.get(account, users_type_name);
    int const row = users.get(account, users_type_index).value();
    if (!allowed_or_refused(q.s, table_exists(type) && row > 0))
        return;
    table& t = get_table(type);
    form_fields& fields = q.fields;
    std::set<str> consumed;
    int const domain = users.get(account, users_domain).value();

    // A key list of another domain, or a password paired with itself as its
    // own repeat, refuses the whole form: nothing of it is stored.
    for (auto const& [name, value] : fields) {
        str const first = name.get_field(0, ':'), second = name.get_field(1, ':');
        str const column = !name.contains_char(':') ? name : first == type ? second : str();
        if (column == extensions_profile && account_value_refused(domain, type, column, value, false)) {
            log_msg(log_group::web, 3, str("Account form: key list of another domain refused"));
            refuse_form(q.s);
            return;
        }
    }
    for (str const& pair : split_names(account_forms_field(fields, "confirm_hint"), ' ')) {
        if (!pair.get_field(1, ':').empty() && pair.get_field(0, ':') == pair.get_field(1, ':')) {
            log_msg(log_group::web, 3, str("Account form: a password paired with itself refused"));
            refuse_form(q.s);
            return;
        }
    }

    // Names: only an administrator renames an account.
    str const alias_hint = account_forms_field(fields, "alias_hint");
    if (!alias_hint.empty()) {
        str const name_field = alias_hint.get_field(0, ':');
        consumed.insert(name_field);
        auto const f = fields.find(name_field);
        if (f != fields.end() && f->second != get_alias_names(account) && (q.actor.type == 0 || q.actor.type == 1)) {
            std::vector<str> const names = split_names(f->second, ' ');
            if (!names.empty())
                setup_user(q.s.vars, q.actor.type == 0, account, q.domain.value(), names, type);
        }
    }
    // A new web or SIP password is taken only typed twice alike and long
    // enough, whatever the form sends: its repeat is the field that
    // "confirm_hint" (field:repeat pairs) pairs with it, else the field's
    // name with "_again". Refused, the secret keeps its value and the rest
    // of the form is stored.
    std::map<str, str> repeats;
    for (str const& pair : split_names(account_forms_field(fields, "confirm_hint"), ' ')) {
        str const name = pair.get_field(0, ':'), repeat = pair.get_field(1, ':');
        if (!repeat.empty())
            repeats[name] = repeat;
        consumed.insert(repeat);
    }
    if (type == c_extensions) {
        for (auto const& [name, value] : fields) {
            str const column = name.contains_char(':') ? name.get_field(1, ':') : name;
            if ((column != extensions_sip_password && column != extensions_web_password) || consumed.count(name) ||
                value.empty() || value == secret_mask || value == get_extension_parm(account, column))
                continue;
            auto const paired = repeats.find(name);
            str const repeat = paired != repeats.end() ? paired->second : name + str("_again");
            consumed.insert(repeat);
            bool const differ = account_forms_field(fields, repeat) != value;
            if (!differ && value.length() >= password_min_length())
                continue;
            log_msg(log_group::web, 4,
                str::sprintf("Account form: %S %s, not changed",
                    str::arg_cstr(differ ? "the two entries differ for" : "too short a password in"),
                    str::arg_str(name.leftstr(32))));
            consumed.insert(name);
            q.s.vars[str(differ ? "pass_mismatch" : "pass_short")] = name;
        }
    }
    // A SIP password that is the extension's own number is the first that
    // anyone tries.
    if (type == c_extensions) {
        std::vector<str> const names = split_names(get_alias_names(account), ' ');
        for (auto const& [name, value] : fields) {
            str const column = name.contains_char(':') ? name.get_field(1, ':') : name;
            if (column == extensions_sip_password && !consumed.count(name) && value != secret_mask &&
                sip_password_too_weak(value, names)) {
                consumed.insert(name);
                q.s.vars[str("sip_pass_weak")] = name;
            }
        }
    }
    // Unticked check boxes are not sent: they get the default.
    str const check_hint = account_forms_field(fields, "check_hint");
    if (!check_hint.empty()) {
        str const fallback = check_hint.get_field(0, ' ');
        for (str const& name : split_names(check_hint.get_rest(1, ' '), ' '))
            if (!fields.count(name))
                fields[name] = fallback;
    }
    // Greetings and the picture: the content itself, written under the name
    // the system gives that column of this account (the form's prefix is
    // not used), and stored like any other column of the form.
    for (str const& entry : split_names(account_forms_field(fields, "wav_hint"), ' ')) {
        str const name = entry.get_field(0, ':'), column = entry.get_field(1, ':');
        consumed.insert(name);
        auto const f = fields.find(name);
        str const path = account_column_file(type, column, account);
        if (f == fields.end() || path.empty() || !t.has_column(column) || !account_column_allowed(q.actor, type, column))
            continue;
        if (!is_wav_file(f->second)) {
            log_msg(log_group::web, 3, str::sprintf("Upload for %s is no WAV file: kept the old one", str::arg_str(column)));
            continue;
        }
        if (f->second.write_file(path))
            write_account_value(q.actor, account, type, row, column, path, false);
    }
    str const image_hint = account_forms_field(fields, "image_hint");
    if (!image_hint.empty()) {
        str const name = image_hint.get_field(0, ':'), column = image_hint.get_field(1, ':');
        consumed.insert(name);
        auto const f = fields.find(name);
        if (f != fields.end() && !f->second.empty() && type == c_extensions && column == extensions_picture &&
            account_column_allowed(q.actor, type, column)) {
            if (!is_image_file(f->second))
                log_msg(log_group::web, 3, str("Uploaded picture is no image: kept the old one"));
            else if (f->second.write_file(account_picture_file(account)))
                write_account_value(q.actor, account, type, row, column, picture_url(account), false);
        }
    }

    for (auto const& [name, value] : fields) {
        if (consumed.count(name))
            continue;
        str const first = name.get_field(0, ':'), second = name.get_field(1, ':'), third = name.get_field(2, ':');
        bool const colon = name.contains_char(':');
        if (!colon) {
            if (t.has_column(name))
                write_account_value(q.actor, account, type, row, name, value, false);
            continue;
        }
        if (second.empty())
            continue;
        if (third.empty()) {
            // Two parts name the account's own type table only.
            if (first == type && t.has_column(second))
                write_account_value(q.actor, account, type, row, second, value, false);
            continue;
        }
        // Three parts: the users row of the account (variable "id") or its
        // type row; never any other table or row.
        int const target = session_int(q.s, third);
        if (first == c_users && target == account)
            write_account_value(q.actor, account, c_users, row, second, value, false);
        else if (first == type && (target == row || target == 0) && t.has_column(second))
            write_account_value(q.actor, account, type, row, second, value, false);
        else
            log_msg(log_group::web, 3, str::sprintf("Account form: field %s refused", str::arg_str(name.leftstr(64))));
    }
    t.write_row(row, true);
    if (account_forms_field(fields, "update_hint") == "true")
        notify_dialog(account, 0);
}

namespace {

// The account pages hold several forms that add accounts: a refusal is
// shown by the form that was sent (its hidden "form" field), with what was
// typed in its name field kept. Passwords are never kept.
void mark_refused_form(form_request& q, form_vars const& flags, char const* sent, str const& typed, bool keep_typed)
{
    str form = account_forms_field(q.fields, "form");
    if (form != "one" && form != "ten" && form != "other")
        form = str(sent);
    for (char const* flag :
        {"invalid_user_name", "invalid_user_type", "user_exists", "no_more_dom_accounts", "no_more_dom_extensions"})
        if (flags.count(str(flag)))
            q.s.vars[str(flag)] = form;
    if (keep_typed && form != "ten") {
        q.s.vars[str("typed_") + form] = typed;
        q.s.vars[str("typed_type")] = account_forms_field(q.fields, "type");
    }
}

} // namespace

void action_addacc(form_request& q, str const&)
{
    if (!allowed_or_refused(q.s, has_right(q.actor, web_right::accounts) && may_touch_domain(q.actor, q.actor.domain_id)))
        return;
    int const domain = q.actor.domain_id;
    bool const system = q.actor.type == 0;
    str const type = account_forms_field(q.fields, "type");
    if (type == c_extensions) {
        str plan = account_forms_field(q.fields, "dialplan");
        if (!plan.empty() && !plan_of_domain(plan.value(), domain))
            plan = str();
        str const pnp = account_forms_field(q.fields, "pnp");
        str const mac = pnp == "temp" ? str("?") : pnp == "perm" ? str("*") : str();
        for (int i = 1; i <= 10; i++) {
            auto const f = [&](char const* name) { return account_forms_field(q.fields, str::sprintf("%S%d", str::arg_cstr(name), str::arg_int(i))); };
            str const names_text = f("account");
            if (names_text.empty())
                continue;
            if (sip_password_too_weak(f("pass_sip"), split_names(names_text, '/'))) {
                q.s.vars[str("sip_pass_weak")] = str::sprintf("pass_sip%d", str::arg_int(i));
                continue;
            }
            form_vars flags;
            int const account = setup_user(flags, system, 0, domain, split_names(names_text, '/'), type);
            if (account == 0) {
                mark_refused_form(q, flags, "one", names_text, i == 1);
                continue;
            }
            int const row = extensions.add_row(true);
            if (row == 0)
                continue;
            users.set(account, users_epid, generate_epid(), false, false);
            users.set(account, users_type_index, decimal(row), false, false);
            users.set(account, users_dial_plan, plan, true, true);
            set_extension_parm(account, extensions_first_name, f("first_name"));
            set_extension_parm(account, extensions_last_name, f("last_name"));
            // An extension never starts without a SIP password: whoever
            // knew its number could register in its place. A drawn one is
            // set until the administrator gives another.
            str const sip = f("pass_sip");
            set_extension_parm(account, extensions_sip_password, sip.empty() ? utils::generate_randpat(16) : sip);
            set_extension_parm(account, extensions_web_password, f("pass_web"));
            set_extension_parm(account, extensions_mb_pin, f("pin"));
            set_extension_parm(account, extensions_email_address, f("email"));
            set_extension_parm(account, extensions_mac, mac);
            extensions.write_row(row, true);
            log_msg(log_group::web, 4, str::sprintf("Extension %s created from the web", str::arg_str(get_canonical_user_name(account))));
            if (domains.get(domain, domains_welcome_email) != "false" && report_hooks.welcome)
                report_hooks.welcome(account);
        }
    } else if (type.empty()) {
        str const csv = account_forms_field(q.fields, "csv");
        if (!csv.empty())
            note_csv_outcome(q.s, create_accounts_from_csv(csv, q.s), "msg_added");
    }
    if (type != "modify") {
        str const typed = account_forms_field(q.fields, "account");
        for (str const& word : split_names(typed, ' ')) {
            if (!table_exists(type))
                break;
            form_vars flags;
            int const account = setup_user(flags, system, 0, domain, split_names(word, '/'), type);
            if (account == 0) {
                mark_refused_form(q, flags, "other", typed, true);
                continue;
            }
            int const row = get_table(type).add_row(true);
            if (type == c_extensions)
                users.set(account, users_epid, generate_epid(), false, false);
            users.set(account, users_type_index, decimal(row), true, true);
        }
    } else {
        // A change, though posted with the keyword that adds: its page says
        // so, line by line.
        str const csv = account_forms_field(q.fields, "csv1");
        note_csv_outcome(q.s, update_accounts_from_csv(csv, q.s), "msg_saved");
    }
}

void action_welcome(form_request& q, str const&)
{
    int const account = form_account(q);
    if (allowed_or_refused(q.s, account != 0 && is_extension(account) && report_hooks.welcome))
        report_hooks.welcome(account);
}

namespace {

// An attendant's greetings from the fields named by their columns: each
// stored under the system's name for it, which its column then holds.
// False when one was refused; then none is stored.
// The number of greetings stored; -1 when one was refused (then none is).
int upload_greetings(form_fields const& fields, int account)
{
    int const row = users.get(account, users_type_index).value();
    for (auto const& [name, value] : fields)
        if (!account_column_file(c_attendants, name, account).empty() && !value.empty() && !is_wav_file(value)) {
            log_msg(log_group::web, 3, str::sprintf("Upload %s is no WAV file: not stored", str::arg_str(name)));
            return -1;
        }
    bool all = true;
    int stored = 0;
    for (auto const& [name, value] : fields) {
        str const path = account_column_file(c_attendants, name, account);
        if (path.empty() || value.empty())
            continue;
        if (!value.write_file(path)) {
            all = false;
            continue;
        }
        stored++;
        if (attendants.has_row(row))
            attendants.set(row, name, path, true, false);
    }
    return all ? stored : -1;
}

} // namespace

void action_editfiles(form_request& q, str const&)
{
    int const account = form_account(q);
    // Recordings stored, or -1 when one was refused.
    int stored = -1;
    if (account != 0 && users.get(account, users_type_name) == c_attendants) {
        stored = upload_greetings(q.fields, account);
    } else if (account != 0 && is_extension(account) && web_services.mailbox_save_file) {
        // The mailbox keeps the recording together with the account's note
        // of it; an upload that is no mono 8 kHz WAV file is not stored.
        stored = 0;
        bool refused = false;
        for (auto const& [name, value] : q.fields) {
            int const r = web_services.mailbox_save_file(account, name, value);
            refused = refused || r < 0;
            stored += r > 0 ? 1 : 0;
        }
        if (refused)
            stored = -1;
    }
    if (stored < 0)
        refuse_form(q.s);
    else if (stored == 0)
        note_form_done(q.s, "msg_nothing");
}

void action_deletewav(form_request& q, str const&)
{
    int const account = form_account(q);
    str const file = account_forms_field(q.fields, "file");
    str const type = users.get(account, users_type_name);
    if (!allowed_or_refused(q.s, account != 0 && !file.empty() && (type == c_attendants || type == c_extensions)))
        return;
    // An attendant's greeting is named by its column; the file is the
    // system's name for it.
    if (type == c_attendants) {
        clear_account_file(type, file, account);
        return;
    }
    // An extension's recording by its key ("name", "personal1"): the
    // mailbox also clears its note in the account.
    if (type == c_extensions && web_services.mailbox_remove_file && file.find(str(".")) < 0) {
        if (!web_services.mailbox_remove_file(account, file))
            note_form_done(q.s, "msg_nothing");
        return;
    }
    // Only a prompt of this account, by name, below recordings/.
    if (!own_wav_name(file, account)) {
        log_msg(log_group::web, 3, str("deletewav: file name refused"));
        refuse_form(q.s);
        return;
    }
    str::remove_file(str("recordings/") + file, true);
}

// ---- CSV ----

namespace {

struct csv_text {
    char sep;
    std::vector<str> columns;
    str rest;
    int line = 1; // of the line last read; the header is the first

    explicit csv_text(str const& text)
        : sep(get_csv_seperator(text))
        , rest(text)
    {
        str header = get_csv_line(rest, sep);
        while (!header.empty())
            columns.push_back(get_csv_cell(header, sep));
    }
    bool next(std::vector<str>& cells)
    {
        if (rest.empty())
            return false;
        str text = get_csv_line(rest, sep);
        line++;
        cells.assign(columns.size(), str());
        for (size_t k = 0; k < columns.size() && !text.empty(); k++)
            cells[k] = get_csv_cell(text, sep);
        return true;
    }
    str cell(std::vector<str> const& cells, char const* name) const
    {
        str out;
        for (size_t k = 0; k < columns.size(); k++)
            if (columns[k] == name)
                out = cells[k]; // a repeated name: the later column wins
        return out;
    }
};

// Always in double quotes, inner quotes doubled.
str quoted(str const& value)
{
    str out("\"");
    for (int i = 0; i < value.length(); i++) {
        if (value[i] == '"')
            out += '"';
        out += static_cast<unsigned char>(value[i]);
    }
    out += '"';
    return out;
}

// A line that would store what no account form may is refused whole: the
// dictionary item that says why, or nullptr.
char const* cells_refused(csv_text const& csv, std::vector<str> const& cells, int domain, str const& type)
{
    for (size_t k = 0; k < csv.columns.size(); k++)
        if (account_value_refused(domain, type, csv.columns[k], cells[k], true)) {
            log_msg(log_group::app, 5,
                str::sprintf("CSV line refused: its %s may not be stored", str::arg_str(csv.columns[k].leftstr(32))));
            return csv.columns[k] == extensions_profile ? "csv_line_list_foreign" : "csv_line_password_short";
        }
    return nullptr;
}

// Why setup_user made no account, from the flags it left.
char const* setup_refusal(form_vars const& flags)
{
    if (flags.count(str("user_exists")))
        return "csv_line_name_taken";
    if (flags.count(str("no_more_dom_accounts")) || flags.count(str("no_more_dom_extensions")))
        return "csv_line_limit";
    if (flags.count(str("invalid_user_type")))
        return "csv_line_type_invalid";
    return "csv_line_name_invalid";
}

// One line of the outcome; the names as typed, without the characters that
// separate the outcome's lines and fields.
void note_line(csv_outcome& out, int line, str const& names, char const* result, bool taken)
{
    (taken ? out.taken : out.refused)++;
    if (out.taken + out.refused > csv_listed_lines)
        return;
    str shown;
    str const cut = names.leftstr(64);
    for (int i = 0; i < cut.length(); i++)
        shown += static_cast<unsigned char>(cut[i] == '\t' || cut[i] == '\n' || cut[i] == '\r' ? ' ' : cut[i]);
    out.lines += str::sprintf("%d\t%S\t%s\n", str::arg_int(line), str::arg_cstr(result), str::arg_str(shown));
}

// False for a line that is not to be acted on: a blank one, which asked for
// nothing, or one refused (then noted) for a missing type or name or a value
// no account may hold.
bool line_acceptable(csv_text const& csv, std::vector<str> const& cells, int domain, str const& type, str const& typed,
    std::vector<str> const& names, csv_outcome& out)
{
    if (type.empty() && names.empty())
        return false;
    char const* why = type.empty() || names.empty() ? "csv_line_incomplete" : cells_refused(csv, cells, domain, type);
    if (why != nullptr)
        note_line(out, csv.line, typed, why, false);
    return why == nullptr;
}

// Does the text name a column an account of the type has, beside the
// type and the name? A change of none would change nothing.
bool names_a_column(csv_text const& csv, str const& type)
{
    for (str const& column : csv.columns)
        if (column != "type" && column != "alias" && !column.empty() &&
            (users.has_column(column) || (table_exists(type) && get_table(type).has_column(column))))
            return true;
    return false;
}

void apply_cells(web_actor const& a, csv_text const& csv, std::vector<str> const& cells, int account, str const& type,
    int row)
{
    for (size_t k = 0; k < csv.columns.size(); k++) {
        str const& column = csv.columns[k];
        if (column == "type" || column == "alias" || column.empty())
            continue;
        if (users.has_column(column))
            write_account_value(a, account, c_users, row, column, cells[k], true);
        else if (get_table(type).has_column(column))
            write_account_value(a, account, type, row, column, cells[k], true);
    }
}

} // namespace

csv_outcome create_accounts_from_csv(str const& text, session& s)
{
    csv_outcome out;
    web_actor const a = web_actor::of(s);
    int const domain = a.domain_id;
    if (text.empty() || !has_right(a, web_right::accounts) || !may_touch_domain(a, domain))
        return out;
    csv_text csv(text);
    std::vector<str> cells;
    while (csv.next(cells)) {
        str const type = csv.cell(cells, "type"), typed = csv.cell(cells, "alias");
        std::vector<str> const names = split_names(typed, ' ');
        if (!line_acceptable(csv, cells, domain, type, typed, names, out))
            continue;
        // A new account whatever the session has open. Its refusal flags
        // belong to this line, not to the page's one-account form.
        form_vars flags;
        int const account = table_exists(type) ? setup_user(flags, a.type == 0, 0, domain, names, type) : 0;
        if (account == 0) {
            note_line(out, csv.line, typed, table_exists(type) ? setup_refusal(flags) : "csv_line_type_invalid", false);
            continue;
        }
        int const row = get_table(type).add_row(true);
        if (type == c_extensions)
            users.set(account, users_epid, generate_epid(), false, false);
        users.set(account, users_type_index, decimal(row), true, true);
        apply_cells(a, csv, cells, account, type, row);
        note_line(out, csv.line, typed, "csv_line_taken", true);
    }
    return out;
}

csv_outcome update_accounts_from_csv(str const& text, session& s)
{
    csv_outcome out;
    web_actor const a = web_actor::of(s);
    int const domain = a.domain_id;
    if (text.empty() || domain == 0 || !has_right(a, web_right::accounts) || !may_touch_domain(a, domain))
        return out;
    csv_text csv(text);
    std::vector<str> cells;
    while (csv.next(cells)) {
        str const type = csv.cell(cells, "type"), typed = csv.cell(cells, "alias");
        std::vector<str> const names = split_names(typed, ' ');
        if (!line_acceptable(csv, cells, domain, type, typed, names, out))
            continue;
        if (!names_a_column(csv, type)) {
            note_line(out, csv.line, typed, "csv_line_no_column", false);
            continue;
        }
        // Each account the line names changes when it is of the domain and
        // of the line's type; the answer says whether that was all of them.
        char const* why = nullptr;
        int changed = 0;
        for (str const& name : names) {
            int const account = find_user(domain, name, false);
            if (account == 0) {
                log_msg(log_group::app, 5,
                    str::sprintf("Account %s not found in domain %s for the update", str::arg_str(name),
                        str::arg_str(get_canonical_domain_name(domain))));
                why = why ? why : "csv_line_not_found";
                continue;
            }
            // The row id names a row of the account's own type table only.
            int const row = users.get(account, users_type_index).value();
            if (!table_exists(type) || users.get(account, users_type_name) != type || row <= 0) {
                log_msg(log_group::app, 5,
                    str::sprintf("Account %s is no %s: update line refused", str::arg_str(name), str::arg_str(type)));
                why = why ? why : "csv_line_wrong_type";
                continue;
            }
            apply_cells(a, csv, cells, account, type, row);
            changed++;
        }
        if (why == nullptr)
            note_line(out, csv.line, typed, "csv_line_taken", true);
        else if (changed == 0)
            note_line(out, csv.line, typed, why, false);
        else {
            // Taken for some of its accounts: counted both ways.
            note_line(out, csv.line, typed, "csv_line_partly", true);
            out.refused++;
        }
    }
    return out;
}

void note_csv_outcome(session& s, csv_outcome const& outcome, char const* all_taken)
{
    if (outcome.taken + outcome.refused > csv_listed_lines)
        s.vars[str("csv_more")] = decimal(outcome.taken + outcome.refused - csv_listed_lines);
    s.vars[str("csv_lines")] = outcome.lines;
    if (outcome.refused == 0)
        note_form_done(s, outcome.taken == 0 ? "msg_nothing" : all_taken);
    else if (outcome.taken == 0)
        refuse_form(s);
    else
        note_form_done(s, "msg_csv_partly");
}

str get_users_csv(int domain, std::map<str, str> const& titles)
{
    std::map<str, str> lines;
    for (int account : users.search_list(users_domain, decimal(domain), 2147483647, 0, false)) {
        str const name = get_canonical_user_name(account);
        str const type = users.get(account, users_type_name);
        auto const title = titles.find(type);
        str mac, epid;
        if (type == c_extensions) {
            mac = get_extension_parm(account, extensions_mac);
            epid = users.get(account, users_epid);
        }
        str key = name;
        while (key.length() < 10)
            key = str(" ") + key;
        // The quoted cells stay one cell whatever they hold.
        lines[key] = str::sprintf("%s;%s;%s;%s;%s\r\n", str::arg_str(get_csv_value(name, ';')),
            str::arg_str(get_csv_value(get_canonical_display_name(account), ';')),
            str::arg_str(title == titles.end() ? str() : get_csv_value(title->second, ';')),
            str::arg_str(quoted(mac)), str::arg_str(quoted(epid)));
    }
    str out;
    for (auto const& l : lines)
        out += l.second;
    return out;
}

void install_account_forms()
{
    // The names of the open account, for the name field of its form.
    register_template_tag(str("alias_names"), [](http_request& r, str const&, str const&) {
        session& s = tag_session(r);
        int const account = session_int(s, str("id"));
        if (may_touch_account(web_actor::of(s), account))
            r.output += get_field_text(get_alias_names(account));
        return 0;
    });
    // A value of the open account for a form field; passwords as the mask.
    register_template_tag(str("dbval"), [](http_request& r, str const& tag, str const&) {
        r.output += get_field_text(get_db_val(tag_session(r), tag_field(tag, 1)));
        return 0;
    });
    // The export of the session's domain, in a page.
    register_template_tag(str("list_users"), [](http_request& r, str const& tag, str const& file) {
        web_actor const a = web_actor::of(tag_session(r));
        if (!has_right(a, web_right::domain_admin) || !may_touch_domain(a, a.domain_id))
            return 0;
        std::map<str, str> titles;
        for (int k = 1;; k += 2) {
            str const type = tag_field(tag, k);
            if (type.empty())
                break;
            titles[type] = tag_field(tag, k + 1);
        }
        // A CSV file goes out as it is (as text/csv); in a page's text area
        // the line ends stay and markup and quotes are escaped.
        str const csv = get_users_csv(a.domain_id, titles);
        r.output += file.rightstr(4) == ".csv" ? csv : get_field_text(csv);
        return 0;
    });
}
