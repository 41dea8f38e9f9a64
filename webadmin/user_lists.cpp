#include "webadmin/user_lists.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <list>
#include <map>
#include <set>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/locks.h"
#include "foundation/trace.h"
#include "runtime/bindings.h"
#include "sip/from_to_spec.h"
#include "web/form_token.h"
#include "web/dict.h"
#include "web/http.h"
#include "web/template_tags.h"
#include "web/text_utils.h"
#include "webadmin/actions.h"
#include "webadmin/html_lists.h"
#include "webadmin/maintenance.h"
#include "webadmin/permission.h"

namespace {

// The lowered text, A to Z only: other bytes must match as they are.
str user_lists_lowered(str const& text)
{
    str out;
    for (int i = 0; i < text.length(); i++) {
        int const c = text[i];
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return out;
}

// Gives the exchange the lock for a moment between records, so that a long
// call log does not stop it.
void pause_run_mutex(int ms)
{
    ctrl_run_mutex.unlock();
    struct timespec t {0, ms * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    ctrl_run_mutex.lock();
}

str img(char const* src) { return str::sprintf("<img src=\"%s\">", str::arg_str(str(src))); }

// The stored time as the page shows it: the stored text is the row's and
// the formatter reads only its number.
str display_time(str const& time, str const& zone, str const& language, bool with_year)
{
    return time.empty() ? str() : get_html_text(get_display_time(time, zone, language, with_year));
}

} // namespace

bool check_match(str const& pattern, str const& text)
{
    return pattern.empty() || user_lists_lowered(text).find(pattern) >= 0;
}

str click2dial_link(int user, str const& number, bool portal)
{
    if (portal)
        return str::sprintf("%s?dest=%s", str::arg_str(c_pac_click_to_dial), str::arg_str(url_encode(number)));
    str uri = get_canonical_uri(user, 0);
    int const colon = uri.find(str(":"));
    if (colon >= 0)
        uri = uri.substr(colon + 1);
    str const root = click_root();
    if (root == "-")
        return str::sprintf("%s?user=%s&dest=%s", str::arg_str(c_click_to_dial), str::arg_str(url_encode(uri)),
            str::arg_str(url_encode(number)));
    return str::sprintf("%s/%s?user=%s&dest=%s", str::arg_str(root), str::arg_str(c_click_to_dial),
        str::arg_str(url_encode(uri)), str::arg_str(url_encode(number)));
}

str html_adrbook_list(
    int domain, int user, str const& search, int limit, bool shared, str const& page, str const& edit_page)
{
    (void)page;
    if (limit < 1)
        limit = 10;
    str const pattern = user_lists_lowered(search);
    std::set<int> const rows = shared
        ? adrbook.search_list(adrbook_domain, decimal(domain), adrbook_user, str(), INT_MAX, 0, false)
        : adrbook.search_list(adrbook_user, decimal(user), INT_MAX, 0, false);
    std::map<str, str> list;
    for (int row : rows) {
        str const number = adrbook.get(row, adrbook_number);
        str display = adrbook.get(row, adrbook_display_number);
        if (display.empty())
            display = number;
        if (static_cast<int>(list.size()) >= limit && !list.empty() && list.rbegin()->first < display)
            continue;
        str const first = adrbook.get(row, adrbook_first_name), last = adrbook.get(row, adrbook_last_name);
        str const cmc = adrbook.get(row, adrbook_cmc), speed = adrbook.get(row, adrbook_speed);
        if (!check_match(pattern, display) && !check_match(pattern, number) && !check_match(pattern, first) &&
            !check_match(pattern, last) && !check_match(pattern, cmc) && !check_match(pattern, speed))
            continue;
        str cells;
        if (!(shared && user != 0))
            cells += str::sprintf(
                "<td><input type=\"checkbox\" name=address_%d id=%d/></td>", str::arg_int(row), str::arg_int(row));
        cells += "<td>";
        if (edit_page.empty())
            cells += get_html_text(display);
        else
            cells += str::sprintf("<a href=\"%s?adrbook=%d\">%s</a>", str::arg_str(get_field_text(edit_page)),
                str::arg_int(row), str::arg_str(get_html_text(display)));
        cells += "</td>";
        for (str const* v : {&first, &last, &cmc, &speed})
            cells += str("<td>") + get_html_text(*v) + str("</td>");
        if (user != 0)
            cells += str("<td>") + post_button(click2dial_link(user, number, false), str("<img src=\"img/call.png\">")) +
                str("</td>");
        list[display] = cells;
        if (static_cast<int>(list.size()) > limit)
            list.erase(std::prev(list.end()));
    }
    return get_sorted_list(list, true);
}

namespace {

// The look of one message row's links and markers: the user pages' or the
// portal's.
struct mailbox_look {
    char const* duration_cell;
    str (*image)(char const* portal_alt, char const* src);
    char const* del;
    char const* play;
    char const* fresh;
    char const* urgent;
    char const* secret;
    char const* record;
    char const* alt_del;
    char const* alt_play;
    char const* alt_new;
    bool player; // the message plays in the page as well
};

str plain_image(char const*, char const* src) { return img(src); }

str portal_image(char const* alt, char const* src)
{
    return str::sprintf("<img class=\"multi\" alt=\"%s\" src=\"%s\">", str::arg_str(str(alt)), str::arg_str(str(src)));
}

constexpr mailbox_look user_look {"<td>", plain_image, "img/delete.gif", "img/speaker.gif", "img/new.gif",
    "img/urgent.gif", "img/private.gif", "img/record.gif", "", "", "", false};
constexpr mailbox_look portal_look {"<td align=right>", portal_image, "img/pac_del_adr.png", "img/pac_speaker.png",
    "img/pac_new_vm.png", "img/urgent.gif", "img/private.gif", "img/record.gif", "delete", "Play", "New", true};

str mailbox_rows(int user, str const& page, mailbox_look const& look)
{
    int const domain = get_domain(user);
    str const zone = get_extension_tz(user), language = get_extension_language(user);
    str out;
    for (int row : messages.search_list(messages_user, decimal(user), INT_MAX, 0, false)) {
        str cells = str("<td>") + display_time(messages.get(row, messages_start), zone, language, false) +
            str("</td><td>") + get_html_text(get_display_name(messages.get(row, messages_from), domain, str())) +
            str("</td>") + str(look.duration_cell) + get_html_text(get_display_duration(messages.get(row, messages_duration))) +
            str("</td><td>");
        cells += str(" ") + post_button(page + str("?msgdel=") + decimal(row), look.image(look.alt_del, look.del),
                                str("onclick=\"return confirm_delete();\""));
        cells += str::sprintf(" <a href=\"message.wav?msg=%d\">", str::arg_int(row)) + look.image(look.alt_play, look.play) +
            str("</a>");
        // Loaded only when played: a long list fetches no message on its own.
        if (look.player)
            cells += str::sprintf(" <audio controls preload=\"none\" src=\"message.wav?msg=%d\" aria-label=\"%s\"></audio>",
                str::arg_int(row), str::arg_str(get_field_text(lang_dict4(page, str("play"), language))));
        if (messages.get(row, messages_new) == "true")
            cells += str(" ") + look.image(look.alt_new, look.fresh);
        str const attribute = messages.get(row, messages_attribute);
        if (attribute == "urgent")
            cells += str(" ") + look.image("Urgent", look.urgent);
        else if (attribute == "private")
            cells += str(" ") + look.image("Private", look.secret);
        if (messages.get(row, messages_type) == "rec")
            cells += str(" ") + look.image("Record", look.record);
        cells += "</td>";
        out += str("<tr>") + cells + str("</tr>\r\n");
    }
    return out;
}

} // namespace

str html_mailbox(int user, str const& page) { return mailbox_rows(user, page, user_look); }

str pac_html_mailbox(int user, str const& page) { return mailbox_rows(user, page, portal_look); }

str show_other_party(int user, int domain, str const& party, bool portal)
{
    from_to_spec const spec(party);
    str const number = spec.addr_spec().get_user();
    int account = 0, account_domain = 0;
    if (get_user_domain(party, account, account_domain) && account == user)
        return url_encode(number);
    str const text = get_display_name(party, domain, str());
    str const first = text.get_field(0, ' '), last = text.get_field(1, ' ');
    str out = get_html_text(text) + str(" ");
    out += post_button((portal ? c_pac_click_to_dial : c_click_to_dial) + str("?dest=") + url_encode(number),
        str("<img class=\"multi\" src=\"img/call.png\" alt=\"call\" />"),
        portal ? str() : str("formtarget=\"_blank\""));
    if (!portal)
        out += str("                                    ");
    // The names come from a caller's From: encoded for the query they land in.
    out += post_button(str(portal ? "pac_adrbook.htm" : "usr_adrbook.htm") + str("?first=") + url_encode(first) +
            str("&last=") + url_encode(last) + str("&number=") + url_encode(number) +
            str("&speed=&cmc=&addadrbook=Create"),
        str("<img class=\"multi\" src=\"img/save.png\" alt=\"add to address book\" />"));
    return out;
}

int cdr_list_limit()
{
    str const v = ctrl_read_registry(ctrl_settings::cdr_list_size);
    return v.is_number() && v.value() > 0 ? v.value() : 30;
}

namespace {

// The newest call records of the user, at most limit examined (shown or
// not): the missed ones (all false) or the others, each row after a short
// pause of ctrl_run_mutex.
str call_log_rows(int user, bool all, int limit, bool portal)
{
    if (user <= 0)
        return str();
    int const domain = get_domain(user);
    str const zone = get_extension_tz(user), language = get_extension_language(user);
    std::set<int> const rows = ext_cdr.search_list(ext_cdr_extension, decimal(user), limit, 0, true);
    str out;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        pause_run_mutex(5);
        int const row = *it;
        // Removed while the lock was given up.
        if (!ext_cdr.has_row(row))
            continue;
        bool const missed = ext_cdr.get(row, ext_cdr_call_type) == "m";
        if (missed == all)
            continue;
        out += str::sprintf("<tr><td>%s</td><td>%s</td><td>%s</td>",
            str::arg_str(display_time(ext_cdr.get(row, ext_cdr_start), zone, language, false)),
            str::arg_str(show_other_party(user, domain, ext_cdr.get(row, ext_cdr_from), portal)),
            str::arg_str(show_other_party(user, domain, ext_cdr.get(row, ext_cdr_to), portal)));
        if (all) {
            str const connect = ext_cdr.get(row, ext_cdr_connect);
            str duration;
            if (!connect.empty()) {
                long long const d = atimestamp(ext_cdr.get(row, ext_cdr_end)).get_time() - atimestamp(connect).get_time();
                duration = str::sprintf("%d", str::arg_int(static_cast<int>(d > 0 ? d : 0)));
            }
            out += str("<td>") + get_html_text(get_display_duration(duration)) + str("</td>");
        }
        out += "</tr>\r\n";
    }
    return out;
}

} // namespace

str ext_call_log(int user, str const&, bool all) { return call_log_rows(user, all, cdr_list_limit(), false); }

str pac_html_missed(int user, str const&, bool all) { return call_log_rows(user, all, pac_call_log_limit, true); }

int ext_missed_count(int user)
{
    if (user <= 0)
        return 0;
    int count = 0;
    for (int row : ext_cdr.search_list(ext_cdr_extension, decimal(user), cdr_list_limit(), 0, true))
        if (ext_cdr.get(row, ext_cdr_call_type) == "m")
            count++;
    return count;
}

str html_call_history(bool in_domain, int domain, int limit)
{
    str const zone = in_domain ? get_domain_tz(domain) : get_system_tz();
    str const language = in_domain ? get_domain_language(domain) : get_system_language();
    std::set<int> const rows = in_domain ? trunk_cdr.search_list(trunk_cdr_domain, decimal(domain), limit, 0, true)
                                         : trunk_cdr.search_list(limit, 0, true);
    std::map<str, str> list;
    for (int row : rows) {
        if (in_domain && trunk_cdr.get(row, trunk_cdr_domain) != decimal(domain))
            continue;
        str start, talk;
        get_call_start_end(row, start, talk);
        str const direction = trunk_cdr.get(row, trunk_cdr_direction);
        str const local = trunk_cdr.get(row, trunk_cdr_local_party);
        // Across all domains the numbers read as in the record's own domain,
        // not in whichever domain the session last opened.
        int const own = in_domain ? domain : trunk_cdr.get(row, trunk_cdr_domain).value();
        str const caller = get_display_name(
            trunk_cdr.get(row, trunk_cdr_from), own, direction == "out" && !local.empty() ? local : str());
        str callee = get_display_name(
            trunk_cdr.get(row, trunk_cdr_to), own, direction == "in" && !local.empty() ? local : str());
        str const ivr = trunk_cdr.get(row, trunk_cdr_ivr_ext);
        if (!ivr.empty())
            callee += str("(") + ivr + str(")");
        int const trunk = trunk_cdr.get(row, trunk_cdr_trunk).value();
        str const trunk_name = trunk != 0 ? trunks.get(trunk, trunks_name) : str();
        list[str::sprintf("%09d", str::arg_int(row))] =
            str::sprintf("<td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>",
                str::arg_str(display_time(start, zone, language, true)), str::arg_str(get_html_text(caller)),
                str::arg_str(get_html_text(callee)), str::arg_str(get_html_text(get_display_duration(talk))),
                str::arg_str(get_html_text(trunk_name)));
    }
    return get_sorted_list(list, true);
}

// Internal calls leave no trunk record: the records of the extensions'
// calls, newest first, one row per call (both ends of an internal call keep
// a record under the call's primary id). The domain column only when the
// list spans all domains.
str html_extension_history(bool in_domain, int domain, int limit)
{
    str const zone = in_domain ? get_domain_tz(domain) : get_system_tz();
    str const language = in_domain ? get_domain_language(domain) : get_system_language();
    std::set<int> const rows = in_domain ? ext_cdr.search_list(ext_cdr_domain, decimal(domain), limit, 0, true)
                                         : ext_cdr.search_list(limit, 0, true);
    std::set<str> shown;
    str out;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        int const row = *it;
        int const own = ext_cdr.get(row, ext_cdr_domain).value();
        if (in_domain && own != domain)
            continue;
        str const call = ext_cdr.get(row, ext_cdr_primary_cid);
        if (!call.empty() && !shown.insert(call).second)
            continue;
        str const connect = ext_cdr.get(row, ext_cdr_connect);
        str talk;
        if (!connect.empty()) {
            long long const d = atimestamp(ext_cdr.get(row, ext_cdr_end)).get_time() - atimestamp(connect).get_time();
            talk = decimal(static_cast<int>(d > 0 ? d : 0));
        }
        out += str::sprintf("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td>",
            str::arg_str(display_time(ext_cdr.get(row, ext_cdr_start), zone, language, true)),
            str::arg_str(get_html_text(get_display_name(ext_cdr.get(row, ext_cdr_from), own, str()))),
            str::arg_str(get_html_text(get_display_name(ext_cdr.get(row, ext_cdr_to), own, str()))),
            str::arg_str(get_html_text(get_display_duration(talk))));
        if (!in_domain)
            out += str("<td>") + get_html_text(domains.get(own, domains_name)) + str("</td>");
        out += "</tr>\r\n";
    }
    return out;
}

str button_list_profiles(
    str const& domain, str const& current, str const& name, str const& empty_text, str const& unnamed_text)
{
    str const field = get_field_text(name);
    str out = str::sprintf("<select id=\"%s\" name=\"%s\" class=\"cCombo\">\r\n", str::arg_str(field), str::arg_str(field));
    if (!empty_text.empty())
        out += str::sprintf("<option value=\"\">%s</option>\r\n", str::arg_str(get_html_text(empty_text)));
    int const selected = current.value();
    for (int row : button_lists.search_list(button_list_domain, domain, INT_MAX, 0, false)) {
        str label = button_lists.get(row, button_list_name);
        if (label.empty()) {
            if (row != selected)
                continue;
            label = unnamed_text;
        }
        out += str::sprintf("<option value=\"%d\"%s>%s</option>\r\n", str::arg_int(row),
            str::arg_str(row == selected ? c_selected : str()), str::arg_str(get_html_text(label)));
    }
    out += "</select>";
    return out;
}

str get_button_line(int key_row, str const& number, str const& type, str const& parameter, str const& label,
    std::list<str> const& types)
{
    str options;
    for (str const& t : types) {
        str const value = t.get_field(0, ' ');
        options += str::sprintf("<option value=\"%s\"%s>%s</option>\r\n", str::arg_str(get_field_text(value)),
            str::arg_str(type == value ? c_selected : str()), str::arg_str(get_html_text(t.get_rest(1, ' '))));
    }
    str const blanks("                                ");
    return str::sprintf("<td><input type=\"text\" name=\"a%d\" value=\"%s\" class=\"cButtonName100\" "
                        "onblur=\"validate_name(this)\"></td>",
               str::arg_int(key_row), str::arg_str(get_field_text(number))) +
        blanks +
        str::sprintf("<td><select name=\"b%d\" class=\"cCombo\">%s</select></td><td><input name=\"c%d\" value=\"%s\" "
                     "class=\"cText150\"></td>",
            str::arg_int(key_row), str::arg_str(options), str::arg_int(key_row), str::arg_str(get_field_text(parameter))) +
        blanks +
        str::sprintf("<td><input name=\"l%d\" value=\"%s\" class=\"cText150\"></td>", str::arg_int(key_row),
            str::arg_str(get_field_text(label)));
}

str html_buttons(str const& profile, std::list<str> const& types)
{
    std::map<str, str> lines;
    int const domain = button_lists.get(profile.value(), button_list_domain).value();
    if (domain != 0 && profile.value() > 0) {
        for (int row : buttons.search_list(buttons_profile, profile, INT_MAX, 0, false)) {
            str const number = buttons.get(row, buttons_number), type = buttons.get(row, buttons_type);
            str const parameter = buttons.get(row, buttons_parameter), label = buttons.get(row, buttons_label);
            // The derived columns follow the domain's accounts as they are now.
            buttons.set(row, buttons_user, button_watched_user(domain, type, parameter), false, false);
            buttons.set(row, buttons_line, parameter, false, false);
            if (!label.empty())
                buttons.set(row, buttons_label, label, false, false);
            buttons.write_row(row, false);
            str const key = number.is_number() ? (str("0000") + number).substr((str("0000") + number).length() - 5) : number;
            lines[key] = get_button_line(row, number, type, parameter, label, types);
        }
    }
    lines[str()] = get_button_line(0, str(), str(), str(), str(), types);
    str out;
    for (auto const& [key, line] : lines)
        out += str("<tr class=\"cText\">") + line + str("</tr>\r\n");
    return out;
}

str button_list_table(std::map<str, str> const& variables, str const& arg)
{
    auto const d = variables.find(str("domain")), f = variables.find(str("filename"));
    if (d == variables.end() || f == variables.end()) {
        log_msg(log_group::web, 5, str("Missing session variables"));
        return str();
    }
    str const edit_page = get_field_text(arg.get_field(0, '?'));
    auto const l = variables.find(str("lang"));
    str const lang = l == variables.end() ? str() : l->second;
    str list_page = f->second.get_field(0, '?');
    while (list_page.length() > 0 && list_page[0] == '/')
        list_page = list_page.substr(1);
    std::map<str, str> list;
    for (int row : button_lists.search_list(button_list_domain, d->second, button_list_user, str(), INT_MAX, 0, false)) {
        str const name = button_lists.get(row, button_list_name);
        if (name.empty())
            continue;
        list[name] = str::sprintf("<td>%s</td><td><a href=\"%s?button=%d\">%s</a> %s %s</td>",
            str::arg_str(get_html_text(name)), str::arg_str(edit_page), str::arg_int(row), str::arg_str(icon_img("edit", lang)),
            str::arg_str(post_button(list_page + str("?bc=") + decimal(row), icon_img("copy", lang),
                str("onclick=\"return confirm_copy();\""))),
            str::arg_str(post_button(list_page + str("?bd=") + decimal(row), icon_img("delete", lang),
                str("onclick=\"return confirm_delete();\""))));
    }
    return get_sorted_list(list, true);
}

namespace {

str var_text(session& s, char const* name) { return session_var(s, str(name)); }

// The account "id" the page shows, 0 unless the session may see it.
int own_account(session& s)
{
    int const id = var_text(s, "id").value();
    return id > 0 && may_touch_account(web_actor::of(s), id) ? id : 0;
}

// The domain "domain" the page works on, 0 unless the session may see it.
int own_domain(session& s)
{
    int const domain = var_text(s, "domain").value();
    return domain > 0 && may_touch_domain(web_actor::of(s), domain) ? domain : 0;
}

int tag_list_profiles(http_request& r, str const& tag, str const& file)
{
    session& s = tag_session(r);
    int const domain = own_domain(s);
    str const current = session_var(s, tag_field(tag, 1));
    str const empty = tag_field(tag, 3), unnamed = tag_field(tag, 4);
    r.output += button_list_profiles(decimal(domain), current, tag_field(tag, 2),
        empty.empty() ? str() : r.lang_dict(file, empty), unnamed.empty() ? str() : r.lang_dict(file, unnamed));
    return 0;
}

int tag_list_flags(http_request& r, str const& tag, str const& file)
{
    session& s = tag_session(r);
    int const account = own_account(s);
    if (account == 0)
        return 0;
    int const domain = get_domain(account);
    str const parameter = tag_field(tag, 1);
    str const current = get_extension_parm(account, parameter);
    str const field = get_field_text(parameter);
    r.output += str::sprintf("<select id=\"%s\" name=\"%s\" onChange=\"%s(this);\" class=\"cCombo\">\r\n",
        str::arg_str(field), str::arg_str(field), str::arg_str(get_field_text(tag_field(tag, 4))));
    r.output += str::sprintf(
        "<option value=\"\">%s</option>\r\n", str::arg_str(get_html_text(r.lang_dict(file, tag_field(tag, 2)))));
    r.output += str::sprintf("<option value=\"specify\"%s>%s</option>\r\n",
        str::arg_str(current == "specify" ? c_selected : str()),
        str::arg_str(get_html_text(r.lang_dict(file, tag_field(tag, 3)))));
    int const chosen = current == "specify" ? 0 : current.value();
    for (int flag : users.search_list(users_domain, decimal(domain), users_type_name, str("srvflags"), INT_MAX, 0, false)) {
        str const display = srvflags.get(users.get(flag, users_type_index).value(), srvflags_display);
        r.output += str::sprintf("<option value=\"%d\"%s>%s</option>\r\n", str::arg_int(flag),
            str::arg_str(flag == chosen ? c_selected : str()), str::arg_str(get_html_text(display)));
    }
    r.output += "</select>\r\n";
    return 0;
}

// adrbook_list, dadrbook_list and padrbook_list.
void adrbook_tag(http_request& r, str const& tag, str const& file, bool with_user, bool shared)
{
    session& s = tag_session(r);
    int const domain = own_domain(s);
    int const user = with_user ? own_account(s) : 0;
    if (domain == 0 || (with_user && user == 0))
        return;
    // The domain-wide book as an editor sees it is for administrators only.
    if (shared && !with_user && !has_right(web_actor::of(s), web_right::domain_admin))
        return;
    r.output += html_adrbook_list(domain, user, var_text(s, "search"), var_text(s, "maxlen").value(), shared, file,
        tag_field(tag, 1));
}

int tag_call_history(http_request& r, str const& tag, str const&)
{
    session& s = tag_session(r);
    web_actor const a = web_actor::of(s);
    if (!has_right(a, web_right::domain_admin))
        return 0;
    // All domains' records only for the system administrator; anyone else
    // sees his own domain's.
    bool const in_domain = !tag_field(tag, 1).empty() || !has_right(a, web_right::system_admin);
    int const domain = own_domain(s);
    if (in_domain && domain == 0)
        return 0;
    r.output += html_call_history(in_domain, domain, cdr_list_limit());
    return 0;
}

int tag_ext_history(http_request& r, str const& tag, str const&)
{
    session& s = tag_session(r);
    web_actor const a = web_actor::of(s);
    if (!has_right(a, web_right::domain_admin))
        return 0;
    bool const in_domain = !tag_field(tag, 1).empty() || !has_right(a, web_right::system_admin);
    int const domain = own_domain(s);
    if (in_domain && domain == 0)
        return 0;
    r.output += html_extension_history(in_domain, domain, cdr_list_limit());
    return 0;
}

// The key types of button_show (type=item=extra) or button_user (type=item):
// the labels translated on the page named by the tag's first field.
std::list<str> key_types(http_request& r, str const& tag, bool with_extra)
{
    std::list<str> types;
    str const dictionary = tag_field(tag, 1);
    for (int i = 2;; i++) {
        str const spec = tag_field(tag, i);
        if (spec.empty())
            break;
        str const type = spec.get_field(0, '=');
        str const item = spec.get_field(1, '=');
        str const label = r.lang_dict(dictionary, item.empty() ? type : item);
        if (with_extra)
            types.push_back(str::sprintf("%s %s %s", str::arg_str(type), str::arg_str(label),
                str::arg_str(spec.get_field(2, '='))));
        else
            types.push_back(str::sprintf("%s %s", str::arg_str(type), str::arg_str(label)));
    }
    return types;
}

} // namespace

void action_msgdel(form_request& q, str const& keyword)
{
    int const account = own_account(q.s);
    auto const f = q.fields.find(keyword);
    int const row = f == q.fields.end() ? 0 : f->second.value();
    // Only a message of the account the session may act for.
    if (account == 0 || row <= 0 || !messages.has_row(row) || messages.get(row, messages_user).value() != account ||
        !webadmin_services.delete_message) {
        refuse_form(q.s);
        return;
    }
    webadmin_services.delete_message(row);
    if (webadmin_services.send_mwi)
        webadmin_services.send_mwi(account);
}

void install_user_lists()
{
    register_template_tag(str("list_profiles"), tag_list_profiles);
    register_template_tag(str("list_flags"), tag_list_flags);
    register_template_tag(str("adrbook_list"), [](http_request& r, str const& tag, str const& file) {
        adrbook_tag(r, tag, file, false, true);
        return 0;
    });
    register_template_tag(str("dadrbook_list"), [](http_request& r, str const& tag, str const& file) {
        adrbook_tag(r, tag, file, true, true);
        return 0;
    });
    register_template_tag(str("padrbook_list"), [](http_request& r, str const& tag, str const& file) {
        adrbook_tag(r, tag, file, true, false);
        return 0;
    });
    register_template_tag(str("call_history"), tag_call_history);
    register_template_tag(str("ext_history"), tag_ext_history);
    register_template_tag(str("mailbox"), [](http_request& r, str const&, str const& file) {
        int const account = own_account(tag_session(r));
        if (account != 0 && users.has_row(account))
            r.output += html_mailbox(account, file);
        return 0;
    });
    // The call log gives ctrl_run_mutex up between records: the session is
    // read before, never after (the engine looks it up again).
    register_template_tag(str("missed"), [](http_request& r, str const&, str const& file) {
        int const account = own_account(tag_session(r));
        if (account != 0)
            r.output += ext_call_log(account, file, false);
        return 0;
    });
    register_template_tag(str("allcalls"), [](http_request& r, str const&, str const& file) {
        int const account = own_account(tag_session(r));
        if (account != 0)
            r.output += ext_call_log(account, file, true);
        return 0;
    });
    // The portal's lists: the same rows in its own look. The call logs give
    // ctrl_run_mutex up between records like missed and allcalls.
    register_template_tag(str("pac_mailbox"), [](http_request& r, str const&, str const& file) {
        int const account = own_account(tag_session(r));
        if (account != 0)
            r.output += pac_html_mailbox(account, file);
        return 0;
    });
    // How long a call rings before the mailbox answers, as call control
    // reckons it: "{ssi mailbox_time rings_for seconds_note mailbox_off}",
    // the items of the page's dictionary around the number, or the one for
    // a mailbox switched off.
    register_template_tag(str("mailbox_time"), [](http_request& r, str const& tag, str const& file) {
        int const account = own_account(tag_session(r));
        if (account == 0 || !webadmin_services.mailbox_seconds)
            return 0;
        int const seconds = webadmin_services.mailbox_seconds(account);
        if (seconds < 0)
            r.output += get_html_text(r.lang_dict(file, tag_field(tag, 3)));
        else
            r.output += get_html_text(r.lang_dict(file, tag_field(tag, 1))) + str(" ") + decimal(seconds) + str(" ") +
                get_html_text(r.lang_dict(file, tag_field(tag, 2)));
        return 0;
    });
    register_template_tag(str("pac_missed"), [](http_request& r, str const&, str const& file) {
        int const account = own_account(tag_session(r));
        if (account != 0)
            r.output += pac_html_missed(account, file, false);
        return 0;
    });
    register_template_tag(str("pac_allcalls"), [](http_request& r, str const&, str const& file) {
        int const account = own_account(tag_session(r));
        if (account != 0)
            r.output += pac_html_missed(account, file, true);
        return 0;
    });
    // The number the missed-call list shows, for the status page.
    register_template_tag(str("missed_count"), [](http_request& r, str const&, str const&) {
        int const account = own_account(tag_session(r));
        if (account != 0)
            r.output += decimal(ext_missed_count(account));
        return 0;
    });
    register_template_tag(str("button_list"), [](http_request& r, str const& tag, str const&) {
        session& s = tag_session(r);
        web_actor const a = web_actor::of(s);
        if (has_right(a, web_right::domain_admin) && own_domain(s) != 0)
            r.output += button_list_table(s.vars, tag_field(tag, 1));
        return 0;
    });
    register_template_tag(str("button_show"), [](http_request& r, str const& tag, str const&) {
        session& s = tag_session(r);
        str const profile = var_text(s, "button");
        int const row = profile.value();
        // Showing refreshes the profile's rows: only a profile of the
        // session's own domain, for its administrators.
        if (row != 0 && !may_touch_domain_row(web_actor::of(s), button_lists, button_list_domain, row))
            return 0;
        r.output += html_buttons(profile, key_types(r, tag, true));
        return 0;
    });
    register_template_tag(str("button_user"), [](http_request& r, str const& tag, str const&) {
        session& s = tag_session(r);
        int const account = own_account(s);
        if (account == 0)
            return 0;
        r.output += html_buttons(decimal(get_user_profile(account)), key_types(r, tag, false));
        return 0;
    });
    register_template_tag(str("button_profile_txt"), [](http_request& r, str const&, str const&) {
        session& s = tag_session(r);
        int const domain = own_domain(s);
        if (domain == 0)
            return 0;
        str const profile = var_text(s, "button");
        int const row = profile.value();
        // Only a profile of the domain the session may see.
        if (row == 0 || !may_touch_domain_row(web_actor::of(s), button_lists, button_list_domain, row))
            return 0;
        r.output += get_field_text(txt_button_profile(domain, profile));
        return 0;
    });
}
