// Tags of the forms: they print session variables, arguments and settings
// into pages, mark the chosen options and boxes, load rows and the settings
// into variables and list the dial plans. A printed value is escaped for
// where it lands; secrets are only ever shown as the mask.

#include <set>

#include "db/config.h"
#include "db/languages.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "web/http.h"
#include "web/template_builtin.h"
#include "web/web_hooks.h"

namespace {

using var_tags_cs = ctrl_settings;

str const c_domain_column("domain"), c_user_column("user");

// A setting by name (letter case ignored) as a page may see it: a secret
// is the mask. False for a name that is no setting.
bool shown_setting(str const& name, str& value)
{
    var_tags_cs::setting const id = ctrl_variable_lookup(name);
    if (id == var_tags_cs::not_found)
        return false;
    value = ctrl_read_registry(id);
    if (ctrl_setting_is_secret(id) && !value.empty())
        value = secret_mask;
    return true;
}

// Up to three ":"-separated parts; empty parts count.
void split_reference(str const& reference, str (&parts)[3])
{
    int from = 0;
    for (int k = 0; k < 3; k++) {
        if (from > reference.length())
            return;
        int const colon = reference.substr(from).find(str(":"));
        if (colon < 0 || k == 2) {
            parts[k] = reference.substr(from);
            return;
        }
        parts[k] = reference.substr(from, colon);
        from += colon + 1;
    }
}

int tag_mark(http_request& r, bool test, char const* word)
{
    if (!test)
        return 1;
    r.output += word;
    return 0;
}

// The marking tags compare a variable that must exist (never created).
bool variable_equals(session const& s, str const& tag)
{
    str const* v = find_session_var(s, tag_field(tag, 1));
    return v && *v == tag_field(tag, 2);
}

// The account table row behind a `users` row: its owner's domain and id.
int account_of_type_row(str const& table_name, int row)
{
    return users.search(users_type_name, table_name, users_type_index, str::sprintf("%d", str::arg_int(row)));
}

} // namespace

bool template_row_allowed(session const& s, str const& table_name, int row)
{
    if (s.type == 0)
        return true;
    if (s.type > 3 || !table_exists(table_name))
        return false;
    table const& t = get_table(table_name);
    int const domain = session_number(s, str("domain"));
    int const me = session_number(s, str("id"));
    bool const user = s.type >= 2;
    if (table_name == c_domains)
        return row == domain;
    if (t.has_column(c_domain_column)) {
        bool own = t.get(row, c_domain_column).value() == domain;
        if (!own && table_name == c_dial_plan)
            own = t.get(row, dial_plan_global) == "true";
        if (!own)
            return false;
        if (table_name == c_users && user)
            return row == me;
        if (t.has_column(c_user_column) && user)
            return t.get(row, c_user_column).value() == me;
        return true;
    }
    // The tables of the account types: owned through their `users` row.
    int const account = account_of_type_row(table_name, row);
    if (account == 0)
        return false;
    if (users.get(account, users_domain).value() != domain)
        return false;
    return !user || account == me;
}

str get_db_val(session& s, str const& reference)
{
    str parts[3];
    split_reference(reference, parts);
    str table_name, column = parts[1];
    int row = 0;
    if (!parts[2].empty()) {
        table_name = parts[0];
        row = session_var(s, parts[2]).value();
    } else {
        int const account = session_var(s, str("id")).value();
        if (account == 0)
            return str();
        table_name = users.get(account, users_type_name);
        row = users.get(account, users_type_index).value();
    }
    if (row <= 0 || !table_exists(table_name) || !template_row_allowed(s, table_name, row))
        return str();
    str const value = get_table(table_name).get(row, column);
    // A password never goes back into a page: the form shows the mask, and
    // the mask sent back means "unchanged".
    if (is_secret_account_column(table_name, column))
        return value.empty() ? value : secret_mask;
    return value;
}

int tag_var(http_request& r, str const& tag, str const&)
{
    // As text that may stand in an attribute as well as in the body.
    r.output += get_field_text(session_var(tag_session(r), tag_field(tag, 1)));
    return 0;
}

int tag_varh(http_request& r, str const& tag, str const&)
{
    r.output += get_html_text(session_var(tag_session(r), tag_field(tag, 1)));
    return 0;
}

int tag_varv(http_request& r, str const& tag, str const&)
{
    r.output += get_field_text(session_var(tag_session(r), tag_field(tag, 1)));
    return 0;
}

int tag_varx(http_request& r, str const& tag, str const&)
{
    r.output += xml_tree::txt2xml(session_var(tag_session(r), tag_field(tag, 1)));
    return 0;
}

int tag_arg(http_request& r, str const& tag, str const&)
{
    // What the browser sent: never as markup.
    r.output += get_field_text(tag_session(r).last_args[tag_field(tag, 1)]);
    return 0;
}

int tag_edit(http_request& r, str const& tag, str const&)
{
    str const* v = find_session_var(tag_session(r), tag_field(tag, 1));
    if (v)
        r.output += get_field_text(*v);
    return 0;
}

int tag_rvar(http_request& r, str const& tag, str const&)
{
    str value;
    if (shown_setting(tag_field(tag, 1), value))
        r.output += get_field_text(value);
    return 0;
}

int tag_pname(http_request& r, str const& tag, str const&)
{
    int const account = session_var(tag_session(r), tag_field(tag, 1)).value();
    if (account == 0 || !template_services.alias_names)
        return 0;
    // For a script's string: no quote, backslash or "</script>" gets out.
    r.output += get_javascript_text(template_services.alias_names(account));
    return 0;
}

int tag_templc(http_request& r, str const& tag, str const&)
{
    str stamp;
    str const content = web_pages::get_file(tag_field(tag, 1), stamp, 0, 0);
    if (!content.empty())
        r.output += get_field_text(content);
    return 0;
}

int tag_check(http_request& r, str const& tag, str const&)
{
    return tag_mark(r, variable_equals(tag_session(r), tag), "checked");
}

int tag_checkn(http_request& r, str const& tag, str const&)
{
    return tag_mark(r, !variable_equals(tag_session(r), tag), "checked");
}

int tag_sel(http_request& r, str const& tag, str const&)
{
    return tag_mark(r, variable_equals(tag_session(r), tag), "selected");
}

int tag_rsel(http_request& r, str const& tag, str const&)
{
    str value;
    bool const found = shown_setting(tag_field(tag, 1), value);
    return tag_mark(r, found && value == tag_field(tag, 2), "selected");
}

int tag_dbsel(http_request& r, str const& tag, str const&)
{
    return tag_mark(r, get_db_val(tag_session(r), tag_field(tag, 1)) == tag_field(tag, 2), "selected");
}

int tag_set(http_request& r, str const& tag, str const&)
{
    session_var(tag_session(r), tag_field(tag, 1)) = tag_field(tag, 2);
    return 0;
}

int tag_allow(http_request& r, str const& tag, str const&)
{
    session_var(tag_session(r), str("allow")) = tag_rest(tag, 1);
    return 0;
}

int tag_load(http_request& r, str const& tag, str const&)
{
    session& s = tag_session(r);
    str const table_name = tag_field(tag, 1);
    if (table_name == "admin") {
        // The settings are the system administrator's; secrets come in as
        // the mask only.
        if (s.type == 0)
            load_session_with_admin(s.vars);
        return 0;
    }
    if (!table_exists(table_name)) {
        log_msg(log_group::web, 0, str::sprintf("load: Table %s not found", str::arg_str(table_name)));
        return 0;
    }
    str const index = tag_field(tag, 2);
    int const row = session_var(s, index).value();
    if (row == 0) {
        log_msg(log_group::web, 2, str::sprintf("load: Index %s not set", str::arg_str(index)));
        return 0;
    }
    if (!template_row_allowed(s, table_name, row)) {
        log_msg(log_group::web, 2, str::sprintf("load: Row of %s refused to this session", str::arg_str(table_name)));
        return 0;
    }
    table const& t = get_table(table_name);
    str const items = tag_rest(tag, 3).strip(str::lws);
    for (int k = 0;; k++) {
        str const item = items.get_field(k, ' ');
        if (item.empty())
            break;
        int const eq = item.find(str("="));
        str const name = eq < 0 ? item : item.leftstr(eq);
        str column;
        if (eq >= 0) {
            str const rest = item.substr(eq + 1);
            int const second = rest.find(str("="));
            column = second < 0 ? rest : rest.leftstr(second);
        }
        if (name == "agent_login" && table_name == c_extensions) {
            int const user = account_of_type_row(table_name, row);
            bool const in = user != 0 && template_services.agent_logged_in && template_services.agent_logged_in(user);
            session_var(s, name) = str(in ? "true" : "false");
            continue;
        }
        str const c = column.empty() ? name : column;
        str const value = t.get(row, c);
        bool const secret = is_secret_account_column(table_name, c) ||
            (table_name == "domains" && (c == domains_email_pass || c == domains_prov_pass || c == domains_prov_pin));
        session_var(s, name) = secret && !value.empty() ? secret_mask : value;
    }
    return 0;
}

int tag_load_trunk(http_request& r, str const& tag, str const&)
{
    session& s = tag_session(r);
    str const variable = tag_field(tag, 1);
    // A copy: the form's variables may include the one named.
    str const id = session_var(s, variable);
    int const row = id.value();
    if (template_services.load_trunk && row != 0 && template_row_allowed(s, c_trunks, row))
        template_services.load_trunk(s, id);
    return 0;
}

int tag_load_adrbook(http_request& r, str const& tag, str const&)
{
    session& s = tag_session(r);
    str const variable = tag_field(tag, 1);
    // A copy: the form's variables may include the one named.
    str const id = session_var(s, variable);
    int const row = id.value();
    if (template_services.load_adrbook && row != 0 && template_row_allowed(s, c_adrbook, row))
        template_services.load_adrbook(s, id);
    return 0;
}

int tag_load_rates(http_request& r, str const& tag, str const&)
{
    session& s = tag_session(r);
    int const id = session_var(s, tag_field(tag, 1)).value();
    if (trunks.has_row(id) && template_row_allowed(s, c_trunks, id) && template_services.rate_table)
        session_var(s, str("rates")) = template_services.rate_table(id);
    return 0;
}

int tag_load_dialplan(http_request& r, str const& tag, str const&)
{
    session& s = tag_session(r);
    int const id = session_var(s, tag_field(tag, 1)).value();
    bool const ok = dial_plan.has_row(id) && template_row_allowed(s, c_dial_plan, id);
    session_var(s, str("name")) = ok ? dial_plan.get(id, dial_plan_name) : str();
    session_var(s, str("global")) = ok ? dial_plan.get(id, dial_plan_global) : str();
    return 0;
}

int tag_lang(http_request&, str const&, str const&) { return 0; }

int tag_dialplan_select(http_request& r, str const& tag, str const& file)
{
    session& s = tag_session(r);
    str const current = session_var(s, tag_field(tag, 1));
    str out = str::sprintf("<select name=\"%s\" size=\"1\" class=\"cCombo\">\r\n<option value=\"\">%s</option>\r\n",
        str::arg_str(get_field_text(tag_field(tag, 2))),
        str::arg_str(get_html_text(r.lang_dict(file, tag_field(tag, 3)))));
    std::set<int> rows = dial_plan.search_list(dial_plan_domain, session_var(s, str("domain")), 2147483647, 0, false);
    for (int id : dial_plan.search_list(dial_plan_global, str("true"), 2147483647, 0, false))
        rows.insert(id);
    for (int id : rows) {
        str const value = str::sprintf("%d", str::arg_int(id));
        out += str::sprintf("<option value=\"%s\"%S>%s</option>\r\n", str::arg_str(value),
            str::arg_cstr(current == value ? " selected=\"selected\"" : ""),
            str::arg_str(get_html_text(dial_plan.get(id, dial_plan_name))));
    }
    out += str("</select>\r\n");
    r.output += out;
    return 0;
}
