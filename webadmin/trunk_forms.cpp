// The trunk, dial-plan and rate pages of a domain: their form actions, their
// lists and the dial-plan tester. A row named by a form is the browser's word
// only: every action checks it against the session's domain first.

#include "webadmin/trunk_forms.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "accounts/colines.h"
#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/rates.h"
#include "accounts/registration.h"
#include "accounts/trunks.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/trunk_lines.h"
#include "db/config.h"
#include "db/db.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "foundation/xml_utils.h"
#include "sip/enum.h"
#include "web/form_token.h"
#include "web/dict.h"
#include "web/http.h"
#include "web/template_tags.h"
#include "web/text_utils.h"
#include "web/web_hooks.h"
#include "webadmin/html_lists.h"
#include "webadmin/permission.h"

namespace {

str const c_true("true");
str const c_false("false");
str const trunk_forms_c_crlf("\r\n");
str const c_edit_page("dom_dialplan_edit.htm");

str trunk_forms_field(form_fields const& fields, char const* name)
{
    auto const i = fields.find(str(name));
    return i == fields.end() ? str() : i->second;
}

str trunk_forms_field(form_fields const& fields, str const& name)
{
    auto const i = fields.find(name);
    return i == fields.end() ? str() : i->second;
}

// The row's domain column equals the session's domain text (a session
// without a domain owns nothing).
bool in_session_domain(web_actor const& a, table const& t, str const& column, int row)
{
    return a.domain_id != 0 && row > 0 && t.has_row(row) && t.get(row, column) == a.domain;
}

// A row the actor may delete: one of the open domain's, which the actor may
// touch. Anything else (another tenant's row, one that does not exist) is
// answered as refused.
bool deletable(web_actor const& a, table const& t, str const& column, int row)
{
    return in_session_domain(a, t, column, row) && may_touch_domain_row(a, t, column, row);
}

// A trunk the domain's plans may route to: one of its own, or a global one.
bool trunk_usable(str const& domain, int trunk)
{
    return trunk > 0 && trunks.has_row(trunk) &&
        (trunks.get(trunk, trunks_domain) == domain || trunks.get(trunk, trunks_reg_global) == c_true);
}

// A trunk of the domain (first) or a global trunk of that name; 0 when none.
int usable_trunk_by_name(str const& domain, str const& name)
{
    if (name.empty())
        return 0;
    int const own = trunks.search(trunks_domain, domain, trunks_name, name);
    if (own != 0)
        return own;
    for (int row : trunks.search_list(trunks_name, name, 2147483647, 0, false))
        if (trunks.get(row, trunks_reg_global) == c_true)
            return row;
    return 0;
}

bool is_mark(str const& trunk) { return trunk == "-" || trunk == "+" || trunk == "*"; }

// Digits with at most one leading minus sign, blanks around allowed.
bool is_number_text(str const& text)
{
    str const t = text.strip(str(" \t"));
    int i = t[0] == '-' ? 1 : 0;
    if (i >= t.length())
        return false;
    for (; i < t.length(); i++)
        if (t[i] < '0' || t[i] > '9')
            return false;
    return true;
}

// The columns of the trunk form, by session variable name.
struct trunk_variable {
    char const* variable;
    str const* column;
};
trunk_variable const trunk_variables[] = {
    {"name", &trunks_name},
    {"type", &trunks_type},
    {"to", &trunks_to},
    {"dir", &trunks_direction},
    {"dis", &trunks_disabled},
    {"reg_global", &trunks_reg_global},
    {"reg_display", &trunks_reg_display},
    {"reg_account", &trunks_reg_account},
    {"icid", &trunks_icid_value},
    {"reg_registrar", &trunks_reg_registrar},
    {"reg_keep", &trunks_reg_keep},
    {"reg_user", &trunks_reg_user},
    {"reg_pass", &trunks_reg_pass},
    {"require", &trunks_require},
    {"outbound_proxy", &trunks_outbound_proxy},
    {"remote_party", &trunks_ani},
    {"dial_extension", &trunks_dial_extension},
    {"prefix", &trunks_prefix},
    {"trusted", &trunks_trusted},
    {"redirect", &trunks_accept_redirect},
    {"rfcrtp", &trunks_rfcrtp},
    {"analog", &trunks_analog},
    {"send_email", &trunks_send_email},
    {"use_uuid", &trunks_use_uuid},
    {"use_epid", &trunks_use_epid},
    {"ring180", &trunks_ring180},
    {"failover", &trunks_failover},
    {"privacy", &trunks_privacy},
    {"glob", &trunks_glob},
    {"request_timeout", &trunks_request_timeout},
    {"codecs", &trunks_codecs},
    {"codec_lock", &trunks_codec_lock},
    {"expires", &trunks_expires},
    {"from_user", &trunks_from_user},
    {"tel", &trunks_tel},
    {"dtmf", &trunks_transcode_dtmf},
    {"aadr", &trunks_associated_addresses},
    {"interoffice", &trunks_interoffice},
    {"dialplan", &trunks_dialplan},
    {"trust_line", &trunks_trust_line},
};

// A trunk text without its "Global" lines: only the system administrator
// makes a trunk serve every domain.
str without_global_lines(str const& text)
{
    str out, rest = text;
    while (!rest.empty()) {
        str const line = rest.get_first_line();
        if (line.get_field(0, ':').strip(str(" \t\r\n")).tolower() == "global")
            continue;
        out += line;
        out += trunk_forms_c_crlf;
    }
    return out;
}

// The selected trunks, all or none. An id without a row is nothing to act
// on: writing to it would create a trunk row of that one cell.
template <class Apply> selection for_selected_trunks(web_actor const& a, form_fields const& fields, Apply&& apply)
{
    auto const may = [&a](int id) {
        if (!trunks.has_row(id))
            return false;
        if (may_touch_domain_row(a, trunks, trunks_domain, id))
            return true;
        log_msg(log_group::web, 3,
            str::sprintf("Warning: trunk %d of another domain selected from the web, nothing changed", id));
        return false;
    };
    return act_on_selected(fields, may, apply);
}

// The trunk with its CO lines and every dial-plan entry that routes to it.
void remove_trunk(int trunk)
{
    form_vars scratch;
    delete_trunk(scratch, trunk);
}

// ---- dial plans ----

struct plan_entry {
    str preference, trunk, cmc, pattern, replacement;
};

// One CSV line into an entry; the reason when it cannot be one.
str parse_csv_entry(str line, str const& domain, plan_entry& e)
{
    str const preference = get_csv_cell(line, ';').strip(str(" \t"));
    str const trunk = get_csv_cell(line, ';').strip(str(" \t"));
    str const cmc = get_csv_cell(line, ';').strip(str(" \t"));
    str const pattern = get_csv_cell(line, ';');
    str const replacement = get_csv_cell(line, ';');
    if (preference.empty() || !is_number_text(preference))
        return str("the preference is not a number");
    if (trunk.empty())
        return str("no trunk");
    if (is_mark(trunk)) {
        e.trunk = trunk;
    } else {
        int const row = usable_trunk_by_name(domain, trunk);
        if (row == 0)
            return str("no trunk of this domain has that name");
        e.trunk = decimal(row);
    }
    if (!cmc.empty() && cmc != "c" && cmc != "p")
        return str("the code column is not c, p or empty");
    if (pattern.empty())
        return str("no pattern");
    if (pattern.length() > max_dial_plan_pattern || replacement.length() > max_dial_plan_pattern)
        return str("the pattern or the replacement is too long");
    e.preference = preference;
    e.cmc = cmc;
    e.pattern = pattern;
    e.replacement = replacement;
    return str();
}

void add_entry(str const& plan, plan_entry const& e)
{
    int const row = dial_plan_entry.add_row(false);
    if (row == 0)
        return;
    dial_plan_entry.set(row, dial_plan_entry_id, plan, false, false);
    dial_plan_entry.set(row, dial_plan_entry_preference, e.preference, false, false);
    dial_plan_entry.set(row, dial_plan_entry_trunk, e.trunk, false, false);
    dial_plan_entry.set(row, dial_plan_entry_cmc, e.cmc, false, false);
    dial_plan_entry.set(row, dial_plan_entry_pattern, e.pattern, false, false);
    dial_plan_entry.set(row, dial_plan_entry_replacement, e.replacement, true, true);
}

// Parses every line first: the plan's entries are replaced only when the
// whole text is good, so that a typing error does not empty a plan that
// carries the domain's calls.
void import_csv(session& s, str const& plan, str const& domain, str text)
{
    std::vector<plan_entry> entries;
    int line_number = 0;
    while (!text.empty()) {
        str const line = get_csv_line(text, ';');
        line_number++;
        if (line.strip(str(" \t\r\n")).empty())
            continue;
        plan_entry e;
        str const reason = parse_csv_entry(line, domain, e);
        if (!reason.empty()) {
            s.vars[str("csv_error")] = str::sprintf("Line %d: %s. Nothing was changed.", line_number, reason);
            log_msg(log_group::web, 4,
                str::sprintf("Dial plan %s: CSV line %d refused (%s), nothing changed", plan, line_number, reason));
            return;
        }
        entries.push_back(e);
    }
    dial_plan_entry.delete_row(dial_plan_entry_id, plan);
    for (plan_entry const& e : entries)
        add_entry(plan, e);
}

// ---- the tags ----

session& tag_s(http_request& r) { return tag_session(r); }

str trunk_forms_var(session const& s, char const* name)
{
    str const* v = find_session_var(s, str(name));
    return v ? *v : str();
}

int tag_trunk_list(http_request& r, str const& tag, str const& file)
{
    session& s = tag_s(r);
    web_actor const a = web_actor::of(s);
    if (!has_right(a, web_right::domain_admin) || !may_touch_domain(a, a.domain_id))
        return 0;
    r.output += html_trunk_list(s, a.domain_id, file, tag_field(tag, 1), has_right(a, web_right::trunks));
    return 0;
}

int tag_trunk_link_list(http_request& r, str const& tag, str const&)
{
    web_actor const a = web_actor::of(tag_s(r));
    if (!has_right(a, web_right::domain_admin) || !may_touch_domain(a, a.domain_id))
        return 0;
    r.output += html_trunk_links(a.domain, url_decode(tag_field(tag, 1)));
    return 0;
}

int tag_dial_plan_link_list(http_request& r, str const& tag, str const&)
{
    web_actor const a = web_actor::of(tag_s(r));
    if (!has_right(a, web_right::domain_admin) || !may_touch_domain(a, a.domain_id))
        return 0;
    r.output += html_dial_plan_links(a.domain, url_decode(tag_field(tag, 1)));
    return 0;
}

int tag_dial_plan_list(http_request& r, str const& tag, str const& file)
{
    web_actor const a = web_actor::of(tag_s(r));
    if (!has_right(a, web_right::dial_plans) || !may_touch_domain(a, a.domain_id))
        return 0;
    r.output += html_dial_plans(a.domain, file, tag_field(tag, 1));
    return 0;
}

// The dial plan the session edits, when it is one of the session's own
// domain and the session may see plans; empty otherwise.
str shown_dial_plan(session& s)
{
    web_actor const a = web_actor::of(s);
    str const plan = trunk_forms_var(s, "dialplan");
    if (a.domain_id == 0 || !has_right(a, web_right::dial_plans) ||
        !in_session_domain(a, dial_plan, dial_plan_domain, plan.value()))
        return str();
    return plan;
}

int tag_dial_plan_show(http_request& r, str const& tag, str const& file)
{
    session& s = tag_s(r);
    str const plan = shown_dial_plan(s);
    if (plan.empty())
        return 0;
    web_actor const a = web_actor::of(s);
    r.output +=
        html_dial_plan(a.domain_id, plan, r.lang_dict(file, tag_field(tag, 1)), r.lang_dict(file, tag_field(tag, 2)),
            r.lang_dict(file, tag_field(tag, 4)), r.lang_dict(file, tag_field(tag, 3)), file);
    return 0;
}

// The pattern syntax of the dial plans, each form beside its meaning, as
// the walk reads patterns; on the editor and in Help alike.
int tag_pattern_help(http_request& r, str const& tag, str const& file)
{
    static char const* const forms[][2] = {{"<code>*</code>", "pattern_any"},
        {"<code>0*</code> <code>+49*</code>", "pattern_prefix"}, {"<code>110</code> <code>+4930123456</code>", "pattern_exact"},
        {"<code>x</code> <code>[2-9]</code>", "pattern_digit"}, {"<code>110|112</code>", "pattern_or"},
        {"<code>^00(.*)@</code>", "pattern_regex"}};
    r.output += str::sprintf("<dl class=\"patterns\" id=\"%s\">\r\n", str::arg_str(get_field_text(tag_field(tag, 1))));
    for (auto const& form : forms)
        r.output += str::sprintf("<dt>%S</dt><dd>%s</dd>\r\n", str::arg_cstr(form[0]),
            str::arg_str(get_html_text(r.lang_dict(file, str(form[1])))));
    r.output += str::sprintf("</dl>\r\n<p>%s</p>\r\n<p>%s</p>\r\n",
        str::arg_str(get_html_text(r.lang_dict(file, str("pattern_replacement")))),
        str::arg_str(get_html_text(r.lang_dict(file, str("pattern_order")))));
    return 0;
}

// The dial plan the session edits, as CSV lines for the page's editor
// (escaped for a script string, then for where the page puts it).
int tag_dial_plan_txt(http_request& r, str const&, str const&)
{
    session& s = tag_s(r);
    str const plan = shown_dial_plan(s);
    if (!plan.empty())
        r.output += get_field_text(txt_dial_plan(web_actor::of(s).domain_id, plan));
    return 0;
}

// The trunk the session edits, as its text description in a script string;
// its password stays masked.
int tag_trunk_txt(http_request& r, str const&, str const&)
{
    session& s = tag_s(r);
    web_actor const a = web_actor::of(s);
    int const trunk = trunk_forms_var(s, "trunk").value();
    if (!has_right(a, web_right::domain_admin) || !may_touch_domain_row(a, trunks, trunks_domain, trunk))
        return 0;
    r.output += get_javascript_text(serialize_trunk(trunk));
    return 0;
}

} // namespace

// ---- the trunk form ----

void load_session_with_trunk(session& s, str const& id)
{
    s.vars[str("trunk")] = id;
    int const row = id.value();
    bool const exists = row > 0 && trunks.has_row(row);
    for (trunk_variable const& v : trunk_variables) {
        str value = exists ? trunks.get(row, *v.column) : str();
        // The stored password never reaches a page; the mask comes back and
        // keeps it.
        if (v.column == &trunks_reg_pass && !value.empty())
            value = str(trunk_password_mask);
        s.vars[str(v.variable)] = value;
    }
    str lines, permission;
    if (exists)
        get_co_lines(row, lines, permission);
    s.vars[str("co_lines")] = lines;
    s.vars[str("dialog_permission")] = permission;
    // The registration state as the trunk list shows it.
    str state = exists ? trunks.get(row, trunks_status) : str();
    str const minor = exists ? trunks.get(row, trunks_status_minor) : str();
    if (!minor.empty())
        state += str(" (") + minor + str(")");
    s.vars[str("trunk_state")] = state;
}

void save_trunk(session& s, form_fields const& fields, bool root)
{
    web_actor const a = web_actor::of(s);
    int const trunk = trunk_forms_field(fields, "trunk").value();
    if (!allowed_or_refused(s, has_right(a, web_right::trunks) && in_session_domain(a, trunks, trunks_domain, trunk))) {
        log_msg(log_group::web, 2, str("Could not save trunk because it affects another domain"));
        return;
    }
    str const text = trunk_forms_field(fields, "text");
    parse_trunk(trunk, root ? text : without_global_lines(text), s.vars);
}

selection do_action_disable_selected_trunks(web_actor const& a, form_fields const& fields)
{
    return for_selected_trunks(a, fields, [](int id) { trunks.set(id, trunks_disabled, c_true, true, true); });
}

selection do_action_enable_selected_trunks(web_actor const& a, form_fields const& fields)
{
    return for_selected_trunks(a, fields, [](int id) { trunks.set(id, trunks_disabled, c_false, true, true); });
}

selection do_action_delete_selected_trunks(web_actor const& a, form_fields const& fields)
{
    return for_selected_trunks(a, fields, [](int id) { remove_trunk(id); });
}

std::map<int, str> trunk_choice_list(str const& domain)
{
    std::map<int, str> choices;
    std::set<int> rows = trunks.search_list(trunks_domain, domain, 2147483647, 0, false);
    for (int row : trunks.search_list(trunks_reg_global, c_true, 2147483647, 0, false))
        rows.insert(row);
    for (int row : rows) {
        if (trunks.get(row, trunks_disabled) == c_true || trunks.get(row, trunks_direction) == "i")
            continue;
        choices[row] = trunks.get(row, trunks_name);
    }
    return choices;
}

// ---- the dial-plan editor ----

str html_dial_plans(str const& domain, str const& page, str const& edit_page)
{
    std::map<str, str> rows;
    if (domain.empty())
        return str();
    for (int row : dial_plan.search_list(dial_plan_domain, domain, 2147483647, 0, false)) {
        str const name = dial_plan.get(row, dial_plan_name);
        str text = str("<td>") + get_html_text(name) + str("</td>");
        text +=
            str::sprintf("<td align=center><a href=\"%s?dialplan=%d\"><img src=\"img/edit.gif\" alt=\"edit\"></a></td>",
                get_field_text(edit_page), row);
        text += str("<td align=center>") +
            post_button(page + str("?dialplandel=") + str(row, 0), str("<img src=\"img/delete.gif\" alt=\"delete\">"),
                str("onclick=\"return confirm_delete();\"")) +
            str("</td>");
        rows[name] = text;
    }
    return get_sorted_list(rows, true);
}

str get_dial_plan_line(str const& entry, str const& index, str const& preference, str const& trunk, str const& pattern,
    str const& replacement, str const& cmc, str const& label_minus, str const& label_other, str const& label_plus,
    str const& label_star, std::map<int, str> const& choices, str const& page)
{
    str const i = get_field_text(index);
    str out("<td>");
    out += str::sprintf("<input type=\"hidden\" name=dpz%s value=%s>", i, get_field_text(entry));
    out += get_input(str("dpa") + index, preference, str("cText100"));
    out += "</td><td>";
    out += str::sprintf("<select class=\"cCombo\" name=\"dpb%s\">", i);
    bool matched = false;
    for (auto const& [id, name] : choices) {
        str const value = decimal(id);
        out += add_option(value, name, trunk);
        matched = matched || value == trunk;
    }
    for (auto const& [value, label] :
        {std::pair<char const*, str const*> {"-", &label_minus}, {"+", &label_plus}, {"*", &label_star}}) {
        out += add_option(str(value), *label, trunk);
        matched = matched || trunk == value;
    }
    // The new entry's row has no trunk yet: an empty choice, not a trunk
    // that is gone.
    if (!matched)
        out += add_option(trunk, trunk.empty() ? str() : label_other, trunk);
    out += "</select>\r\n</td>";
    out += str::sprintf("<td><input type=\"checkbox\" name=\"dpe%s\" id=\"dpe%s\" onclick=\"click_cmc(%s)\"%S></td>", i,
        i, i, cmc == "c" ? " checked=\"checked\"" : "");
    out += str::sprintf("<td><input type=\"checkbox\" name=\"dpf%s\" id=\"dpf%s\" onclick=\"click_pin(%s)\"%S></td>", i,
        i, i, cmc == "p" ? " checked=\"checked\"" : "");
    out += str("<td>") + get_input(str("dpc") + index, pattern, str("cText250")) + str("</td>");
    out += str("<td>") + get_input(str("dpd") + index, replacement, str("cText250")) + str("</td>");
    if (page.empty())
        out += "<td></td>";
    else
        out += str("<td align=center>") +
            post_button(page + str("?dialentrydel=") + entry, str("<img src=\"img/delete.gif\" alt=\"delete\">"),
                str("onclick=\"return confirm_delete();\"")) +
            str("</td>");
    return out;
}

str html_dial_plan(int domain, str const& plan, str const& label_minus, str const& label_plus, str const& label_star,
    str const& label_other, str const& page)
{
    std::map<int, str> const choices = trunk_choice_list(decimal(domain));
    std::multimap<long long, str> rows;
    int index = 1;
    long long last = 90; // a plan's first entry gets 100
    bool first = true;
    for (int row : dial_plan_entry.search_list(dial_plan_entry_id, plan, 2147483647, 0, false)) {
        auto get = [row](str const& column) { return dial_plan_entry.get(row, column); };
        str const preference = get(dial_plan_entry_preference);
        last = first ? preference.value() : std::max(last, static_cast<long long>(preference.value()));
        first = false;
        rows.emplace(preference.value(),
            get_dial_plan_line(decimal(row), decimal(index++), preference, get(dial_plan_entry_trunk),
                get(dial_plan_entry_pattern), get(dial_plan_entry_replacement), get(dial_plan_entry_cmc), label_minus,
                label_other, label_plus, label_star, choices, page));
    }
    // The new entry comes last, tried after every saved one.
    rows.emplace(std::numeric_limits<long long>::max(),
        get_dial_plan_line(str("0"), str("0"), decimal(static_cast<int>(std::min(last + 10, 2147483647LL))), str(), str(),
            str(), str(), label_minus, label_other, label_plus, label_star, choices, str()));
    str out;
    for (auto const& row : rows) {
        out += "<tr class=\"cText\">";
        out += row.second;
        out += "</tr>\r\n";
    }
    return out;
}

void save_dial_plan(session& s, form_fields const& fields, bool root)
{
    web_actor const a = web_actor::of(s);
    s.vars.erase(str("csv_error"));
    str const posted = trunk_forms_field(fields, "dialplan");
    int const plan = posted.value();
    str const current = trunk_forms_var(s, "dialplan");
    // The plan written is the plan checked: the one the session edits, of
    // the session's own domain.
    if (!allowed_or_refused(s, has_right(a, web_right::dial_plans) &&
                in_session_domain(a, dial_plan, dial_plan_domain, plan) && current.value() == plan)) {
        log_msg(log_group::web, 2, str("Could not save dial plan because it affects another domain"));
        return;
    }
    str const e = decimal(plan);
    str const name = trunk_forms_field(fields, "name");
    if (!name.empty())
        dial_plan.set(plan, dial_plan_name, name, true, true);
    str const global = trunk_forms_field(fields, "global");
    if (!global.empty() && root)
        dial_plan.set(plan, dial_plan_global, global, true, true);

    str const csv = trunk_forms_field(fields, "csv");
    if (!csv.empty()) {
        import_csv(s, e, a.domain, csv);
        return;
    }
    for (int i = 0;; i++) {
        str const index = decimal(i);
        auto const z = fields.find(str("dpz") + index);
        if (z == fields.end())
            break;
        int const id = z->second.value();
        str const pref = trunk_forms_field(fields, str("dpa") + index);
        str const trunk = trunk_forms_field(fields, str("dpb") + index).strip(str(" \t"));
        str const pattern = trunk_forms_field(fields, str("dpc") + index);
        str const replacement = trunk_forms_field(fields, str("dpd") + index);
        str const cmc = fields.count(str("dpe") + index) ? str("c")
            : fields.count(str("dpf") + index)           ? str("p")
                                                         : str();
        if (id != 0 && (id < 0 || dial_plan_entry.get(id, dial_plan_entry_id) != e)) {
            log_msg(log_group::web, 2, str("Received inconsistent input for dial plan, not writing it"));
            continue;
        }
        if (!trunk.empty() && !pref.empty() && !pattern.empty()) {
            // A trunk of the plan's choices, a mark, or the trunk the entry
            // already has (shown as it is when it left the list).
            bool const kept = id != 0 && dial_plan_entry.get(id, dial_plan_entry_trunk) == trunk;
            if (!is_mark(trunk) && !kept && !(is_number_text(trunk) && trunk_usable(a.domain, trunk.value()))) {
                log_msg(log_group::web, 2,
                    str::sprintf("Dial plan %s: trunk %s is not one of the domain's, row skipped", e, trunk));
                continue;
            }
            if (pattern.length() > max_dial_plan_pattern || replacement.length() > max_dial_plan_pattern)
                continue;
            int row = id;
            if (row == 0) {
                row = dial_plan_entry.add_row(false);
                if (row == 0)
                    continue;
                dial_plan_entry.set(row, dial_plan_entry_id, e, false, false);
            }
            dial_plan_entry.set(row, dial_plan_entry_preference, pref, false, false);
            dial_plan_entry.set(row, dial_plan_entry_trunk, trunk, false, false);
            dial_plan_entry.set(row, dial_plan_entry_pattern, pattern, false, false);
            dial_plan_entry.set(row, dial_plan_entry_replacement, replacement, false, false);
            dial_plan_entry.set(row, dial_plan_entry_cmc, cmc, true, true);
        } else if (id != 0) {
            dial_plan_entry.delete_row(id);
        }
    }
}

// ---- lists ----

str html_trunk_list(session const& s, int domain, str const& page, str const& arg, bool may_edit)
{
    std::map<str, str> rows;
    if (domain <= 0)
        return str();
    bool const with_boxes = s.type == 0 || ctrl_read_registry(ctrl_settings::ac_dom_admin) != c_false;
    bool const links_for_disabled = domains.get(domain, domains_hyper_link) != c_false;
    str const language = get_domain_language(domain);
    for (int row : trunks.search_list(trunks_domain, decimal(domain), 2147483647, 0, false)) {
        auto get = [row](str const& column) { return trunks.get(row, column); };
        bool const disabled = get(trunks_disabled) == c_true;
        str const type = get(trunks_type);
        str state;
        if (disabled) {
            state = lang_dict2(str(), str("disabled"), language);
            if (state.empty())
                state = str("Disabled");
        } else if (type != trunks_type_register) {
            state = lang_dict2(str(), str("enabled"), language);
            if (state.empty())
                state = str("Enabled");
        } else {
            state = get(trunks_status);
            str const minor = get(trunks_status_minor);
            if (!minor.empty())
                state += str(" (") + minor + str(")");
        }
        str text;
        if (with_boxes)
            text += str::sprintf(
                "<td><input type=\"checkbox\" name=\"%s_%d\" id=\"%d\"></td>", get_field_text(type), row, row);
        str const link = str::sprintf("<a href=\"%s?trunk=%d\">", get_field_text(arg), row);
        str const name = str::sprintf("%s (%d)", get_html_text(get(trunks_name)), row);
        if (disabled) {
            bool const linked = links_for_disabled && may_edit;
            text += str("<td><strike>") + (linked ? link : str()) + name + (linked ? str("</a>") : str()) +
                str("</strike></td>");
        } else {
            text += str("<td>") + (may_edit ? link : str()) + name + (may_edit ? str("</a>") : str()) + str("</td>");
        }
        text += str("<td>") + get_html_text(get(trunks_reg_account)) + str("</td>");
        text += str("<td>") + get_html_text(get(trunks_outbound_proxy)) + str("</td>");
        text += str("<td class=\"trunk-state\">") + get_html_text(state) + str("</td>");
        text += "<td align=center>";
        if (type == trunks_type_register && may_edit)
            text += post_button(page + str("?trunkreg=") + str(row, 0), str("REGISTER"));
        text += "</td>";
        rows[get(trunks_name)] = text;
    }
    return get_sorted_list(rows, true);
}

namespace {

str link_rows(table const& t, str const& column, str const& name_column, str const& domain, str const& pattern)
{
    std::map<str, str> rows;
    if (domain.empty())
        return str();
    for (int row : t.search_list(column, domain, 2147483647, 0, false)) {
        str const name = t.get(row, name_column);
        // The name lands in the page: escaped before it is put in.
        rows[name] = substitute_template(pattern, decimal(row), get_html_text(name));
    }
    return get_sorted_list(rows, true);
}

} // namespace

str html_trunk_links(str const& domain, str const& pattern)
{
    return link_rows(trunks, trunks_domain, trunks_name, domain, pattern);
}

str html_dial_plan_links(str const& domain, str const& pattern)
{
    return link_rows(dial_plan, dial_plan_domain, dial_plan_name, domain, pattern);
}

// ---- the tester ----

str ajax_test_dialplan(str const& domain, str const& plan_name, str const& input)
{
    str out("<?xml version=\"1.0\"?>\r\n<ResultSet>");
    // The domain's own plan of that name, else a global one: never a plan
    // of another domain.
    int plan = domain.empty() ? 0 : dial_plan.search(dial_plan_domain, domain, dial_plan_name, plan_name);
    if (plan == 0)
        plan = dial_plan.search(dial_plan_global, c_true, dial_plan_name, plan_name);
    if (plan == 0 || plan_name.empty())
        return out + str("</ResultSet>\r\n");
    std::multimap<long long, int> ordered;
    for (int row : dial_plan_entry.search_list(dial_plan_entry_id, decimal(plan), 2147483647, 0, false))
        ordered.emplace(dial_plan_entry.get(row, dial_plan_entry_preference).value(), row);
    // Matched as a call of the domain would be: the number at the domain's
    // own name, each entry with the arguments of its kind.
    str const domain_name = get_canonical_domain_name(domain.value());
    str const address = input.contains_char('@') ? input : input + str("@") + domain_name;
    naptr_variables variables;
    str const language = get_domain_language(domain.value());
    for (auto const& [preference_value, row] : ordered) {
        auto get = [row = row](str const& column) { return dial_plan_entry.get(row, column); };
        str const target = get(dial_plan_entry_trunk);
        int const target_row = is_number_text(target) ? target.strip(str(" \t")).value() : 0;
        if (target_row == 0 && target != "-" && target != "+" && target != "*")
            continue;
        // A shared plan may name another tenant's trunk: routing passes it
        // over for this domain's callers, and its name is not this domain's
        // to see.
        if (target_row != 0 && trunks.has_row(target_row) && !trunk_serves_domain(target_row, domain.value()))
            continue;
        set_args(variables, target_row, 0);
        if (target == "*")
            variables['r'] = c_localhost;
        else if (target_row != 0 && variables['r'].empty())
            variables['r'] = domain_name;
        log_msg(log_group::app, 9, str::sprintf("Testing dial plan entry %d against input %s", str::arg_int(row), address));
        str const result = dialplan_entry_result(row, address, variables);
        if (result.empty())
            continue;
        if (target_row != 0 && trunks.get(target_row, trunks_disabled) == c_true) {
            out += "<output />";
            break;
        }
        out += str("<output>") + xml_tree::txt2xml(result) + str("</output>");
        str label;
        if (target_row != 0)
            label = trunks.get(target_row, trunks_name);
        else if (target == "*")
            label = lang_dict4(c_edit_page, str("loop"), language);
        else if (target == "+")
            label = lang_dict4(c_edit_page, str("name_dialext"), language);
        else if (target == "-")
            label = lang_dict4(c_edit_page, str("name_notallowed"), language);
        if (!label.empty())
            out += str("<trunk>") + xml_tree::txt2xml(label) + str("</trunk>");
        str const preference = get(dial_plan_entry_preference);
        if (!preference.empty())
            out += str("<pref>") + xml_tree::txt2xml(preference) + str("</pref>");
        break;
    }
    return out + str("</ResultSet>\r\n");
}

// ---- the actions ----

void action_addtrunk(form_request& q, str const&)
{
    int const asked = trunk_forms_field(q.fields, "trunk").value();
    // A trunk id names the domain's own trunk to change; another tenant's,
    // or one that does not exist, is refused before anything is read.
    if (!allowed_or_refused(q.s,
            q.actor.domain_id != 0 && (asked <= 0 || in_session_domain(q.actor, trunks, trunks_domain, asked))))
        return;
    // Only the system administrator makes a trunk serve every domain.
    if (q.actor.type != 0) {
        str const stored = asked > 0 && trunks.has_row(asked) ? trunks.get(asked, trunks_reg_global) : str();
        q.fields[str("reg_global")] = stored;
    }
    if (!allowed_or_refused(q.s, setup_trunk(q.s.vars, q.actor.domain_id, q.fields) != 0))
        return;
    int const trunk = trunk_forms_field(q.fields, "trunk").value();
    // Loaded into the form only when it is the domain's: a refused id of
    // another domain shows nothing of that trunk.
    if (trunk > 0 && in_session_domain(q.actor, trunks, trunks_domain, trunk))
        load_session_with_trunk(q.s, decimal(trunk));
}

void action_setrates(form_request& q, str const&)
{
    int const trunk = trunk_forms_field(q.fields, "trunk").value();
    if (!allowed_or_refused(q.s, trunks.has_row(trunk) && may_touch_domain_row(q.actor, trunks, trunks_domain, trunk)))
        return;
    rate::clear_table(trunk);
    rate::load_table(trunk, trunk_forms_field(q.fields, "rates"));
}

void action_deletetrunk(form_request& q, str const&)
{
    str const text = trunk_forms_field(q.fields, "trunk");
    if (text.empty())
        return;
    int const trunk = text.value();
    if (!deletable(q.actor, trunks, trunks_domain, trunk)) {
        log_msg(log_group::web, 1, str("Did not delete trunk because domain is not the same"));
        refuse_form(q.s);
        return;
    }
    remove_trunk(trunk);
    q.fields.erase(str("trunk"));
    q.s.vars.erase(str("trunk"));
}

void action_savetrunk(form_request& q, str const&) { save_trunk(q.s, q.fields, q.actor.type == 0); }

void action_trunkdel(form_request& q, str const& keyword)
{
    int const trunk = trunk_forms_field(q.fields, keyword).value();
    if (deletable(q.actor, trunks, trunks_domain, trunk))
        remove_trunk(trunk);
    else
        refuse_form(q.s);
}

void action_trunkreg(form_request& q, str const& keyword)
{
    int const trunk = trunk_forms_field(q.fields, keyword).value();
    if (!allowed_or_refused(q.s, in_session_domain(q.actor, trunks, trunks_domain, trunk)))
        return;
    log_msg(log_group::web, 2, str::sprintf("Web interface triggered reregistration of trunk %d", trunk));
    reregister_trunk(trunk);
}

void action_adddialplan(form_request& q, str const&)
{
    allowed_or_refused(q.s,
        q.actor.domain_id != 0 && setup_dial_plan(q.s.vars, q.actor.domain_id, trunk_forms_field(q.fields, "name")) != 0);
}

void action_savedial(form_request& q, str const&) { save_dial_plan(q.s, q.fields, q.actor.type == 0); }

void action_dialplanedit(form_request& q, str const& keyword)
{
    int const plan = trunk_forms_field(q.fields, keyword).value();
    // Only a plan the session may open becomes the one it edits.
    if (in_session_domain(q.actor, dial_plan, dial_plan_domain, plan))
        q.s.vars[str("dialplan")] = decimal(plan);
}

void action_dialplandel(form_request& q, str const& keyword)
{
    int const plan = trunk_forms_field(q.fields, keyword).value();
    if (deletable(q.actor, dial_plan, dial_plan_domain, plan))
        delete_dial_plan(plan);
    else
        refuse_form(q.s);
}

void action_dialentrydel(form_request& q, str const& keyword)
{
    int const entry = trunk_forms_field(q.fields, keyword).value();
    int const plan = dial_plan_entry.get(entry, dial_plan_entry_id).value();
    if (allowed_or_refused(q.s,
            entry > 0 && dial_plan_entry.has_row(entry) && in_session_domain(q.actor, dial_plan, dial_plan_domain, plan)))
        delete_dial_plan_entry(entry);
    else
        log_msg(log_group::web, 5, str("Wrong domain: Trying to delete the dialplan entry"));
}

void action_bd(form_request& q, str const& keyword)
{
    int const profile = trunk_forms_field(q.fields, keyword).value();
    if (allowed_or_refused(q.s, in_session_domain(q.actor, button_lists, button_list_domain, profile)))
        button_list_delete(profile);
}

void action_addbutton(form_request& q, str const&)
{
    str const name = trunk_forms_field(q.fields, "name").strip(str(" \t\r\n"));
    allowed_or_refused(q.s, q.actor.domain_id != 0 && !name.empty() && button_list_create(q.actor.domain_id, name) != 0);
}

void action_bc(form_request& q, str const& keyword)
{
    int const profile = trunk_forms_field(q.fields, keyword).value();
    if (!allowed_or_refused(q.s, in_session_domain(q.actor, button_lists, button_list_domain, profile)))
        return;
    str const base = button_lists.get(profile, button_list_name);
    // The first name that no profile of any domain has: "(Copy)", then
    // "(Copy 2)", "(Copy 3)", ...; the rows are finite, so one is free.
    str name = str::sprintf("%s (%S)", base, "Copy");
    for (int n = 2; button_lists.search(button_list_name, name) != 0; n++)
        name = str::sprintf("%s (%S %d)", base, "Copy", n);
    button_list_clone(profile, name);
}


void install_trunk_pages()
{
    template_services.load_trunk = [](session& s, str const& id) { load_session_with_trunk(s, id); };
    template_services.rate_table = [](int trunk) { return rate::get_table(trunk); };
    register_template_tag(str("trunk_list"), tag_trunk_list);
    register_template_tag(str("trunk_link_list"), tag_trunk_link_list);
    register_template_tag(str("dial_plan_link_list"), tag_dial_plan_link_list);
    register_template_tag(str("dial_plan_list"), tag_dial_plan_list);
    register_template_tag(str("dial_plan_show"), tag_dial_plan_show);
    register_template_tag(str("pattern_help"), tag_pattern_help);
    register_template_tag(str("dial_plan_txt"), tag_dial_plan_txt);
    register_template_tag(str("trunk_txt"), tag_trunk_txt);
}
