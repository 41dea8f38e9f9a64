// The account list of a domain, the domain list and the registration table.
// Every text that came from a row, a device or a peer is escaped: names and
// display forms an administrator typed, the "www" address a phone reported,
// the user parts of a CO line's call.

#include "webadmin/account_list.h"
#include "webadmin/maintenance.h"

#include "web/form_token.h"

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "callcontrol/dialog.h"
#include "db/config.h"
#include "db/db.h"
#include "db/tables.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "web/dict.h"
#include "web/form_token.h"
#include "web/http.h"
#include "web/template_tags.h"
#include "web/text_utils.h"
#include "webadmin/html_lists.h"
#include "webadmin/permission.h"

namespace {


int account_list_session_int(session const& s, char const* name)
{
    auto const i = s.vars.find(str(name));
    return i == s.vars.end() ? 0 : i->second.value();
}

str session_text(session const& s, char const* name)
{
    auto const i = s.vars.find(str(name));
    return i == s.vars.end() ? str() : i->second;
}

int page_size(int domain)
{
    int const size = domains.get(domain, domains_acct_list_size).value();
    return size < 25 || size > 5000 ? 25 : size;
}

bool on_unless_false(int domain, str const& column) { return domains.get(domain, column) != "false"; }

// The user part of a From or To header value, or the text itself when it
// holds no SIP URI.
str user_part(str const& header)
{
    int const at = header.find(str("sip:"));
    str rest = at >= 0 ? header.substr(at + 4) : header;
    int const end = rest.find(str("@"));
    return end >= 0 ? rest.leftstr(end) : str();
}

// The mailbox's new and saved messages, as the mailbox counts them; none
// without a mailbox installed.
void count_messages(int account, int& fresh, int& saved)
{
    fresh = saved = 0;
    if (webadmin_services.count_messages)
        webadmin_services.count_messages(account, fresh, saved);
}

// A text of the dictionary; the English word where it has none.
str dict_or(str const& file, str const& item, str const& lang, char const* fallback)
{
    str const text = lang_dict2(file, item, lang);
    return text.empty() || text == item ? str(fallback) : text;
}

// Type text and status of an extension; false when the filter passes over
// it (no registrations under "r_extensions", some under "u_extensions").
bool extension_texts(int account, str const& filter, str const& lang, str& type_text, str& status, bool& admin,
    str cells[3])
{
    std::set<int> const regs = get_registrations(account, str());
    if (filter == "r_extensions" && regs.empty())
        return false;
    if (filter == "u_extensions" && !regs.empty())
        return false;
    int const row = users.get(account, users_type_index).value();
    str const first = extensions.get(row, extensions_first_name), last = extensions.get(row, extensions_last_name);
    type_text = first;
    if (!first.empty() && !last.empty())
        type_text += ' ';
    type_text += last;
    admin = extensions.get(row, extensions_admin) == "true";
    if (extensions.get(row, extensions_sip_password).empty() || extensions.get(row, extensions_web_password).empty())
        status += icon_img("urgent", lang) + str(" ");
    if (!regs.empty()) {
        status += str::sprintf("%d %s", str::arg_int(int(regs.size())),
            str::arg_str(get_html_text(dict_or(str(), str("registrations_short"), lang, "Reg."))));
        str links;
        int number = 0;
        for (int reg : regs) {
            number++;
            str const www = registrations.get(reg, registrations_www);
            if (www.empty())
                continue;
            // The address is the phone's own claim: escaped, and only a web
            // address becomes a link.
            str const scheme = www.get_field(0, ':').tolower();
            if (scheme != "http" && scheme != "https")
                continue;
            if (!links.empty())
                links += ' ';
            links += str::sprintf("<a href=\"%s\" target=\"_blank\">%d</a>", str::arg_str(get_field_text(www)),
                str::arg_int(number));
        }
        if (!links.empty()) {
            status += " (";
            status += links;
            status += ")";
        }
    }
    int fresh, saved;
    count_messages(account, fresh, saved);
    if (fresh + saved > 0) {
        if (!status.empty())
            status += ", ";
        status += str::sprintf("%d/%d %s", str::arg_int(fresh), str::arg_int(saved),
            str::arg_str(get_html_text(dict_or(str(), str("messages_short"), lang, "Msg."))));
    }
    str const cfr = extensions.get(row, extensions_cfr);
    if (!cfr.empty())
        status += str::sprintf(" @:%s", str::arg_str(get_html_text(cfr)));
    str const cfa = extensions.get(row, extensions_cfa);
    if (!cfa.empty())
        status += str::sprintf(" R:%s", str::arg_str(get_html_text(cfa)));
    if (extensions.get(row, extensions_dnd) == "true")
        status += str(" ") + icon_img("dnd", lang);
    cells[0] = extensions.get(row, extensions_mac);
    cells[1] = extensions.get(row, extensions_cell_display);
    cells[2] = extensions.get(row, extensions_email_address);
    return true;
}

// The status of a CO line: the call on it, or who seized it.
str coline_status(int line, str const& display)
{
    str const leg = colines.get(line, coline_leg);
    if (!leg.empty()) {
        int const l = leg.value();
        if (l > 0 && legs.has_row(l)) {
            int const call = legs.get(l, leg_reference).value();
            str const from = user_part(cobjs.get(call, cobj_from)), to = user_part(cobjs.get(call, cobj_to));
            return str::sprintf(
                "%s %s", str::arg_str(get_html_text(from)), str::arg_str(get_html_text(to)));
        }
        // The call is gone: a line left pointing at it would show busy and
        // refuse seizures for ever.
        log_msg(log_group::general, 2, str::sprintf("Clearing CO line %s", str::arg_str(display)));
        colines.set(line, coline_leg, str(), true, true);
        return str();
    }
    int const seized = colines.get(line, coline_seized_user).value();
    if (seized != 0 && !check_if_seize_expired(line))
        return str::sprintf("[%s]", str::arg_str(get_html_text(get_canonical_user_name(seized))));
    return str();
}

bool filter_all(str const& filter) { return filter.empty() || filter == "all"; }

} // namespace

str html_user_list(session const& s, std::map<str, str> const& pages, std::map<str, str> const& labels,
    str const& view_type)
{
    int const domain = account_list_session_int(s, "domain");
    auto const index = domain_indexes.find(domain);
    if (index == domain_indexes.end())
        return str();
    int const skip = account_list_session_int(s, "skip");
    str const lang = session_text(s, "lang");
    bool const boxes = s.type == 0 || ctrl_read_registry(ctrl_settings::ac_dom_admin) != "false";
    bool const hide_alias = domains.get(domain, domains_hide_user_alias) == "true";
    bool const hyper_link = on_unless_false(domain, domains_hyper_link);
    bool const shown[3] = {on_unless_false(domain, domains_display_mac), on_unless_false(domain, domains_display_cell),
        on_unless_false(domain, domains_display_email)};
    int const size = page_size(domain);
    bool const all = filter_all(view_type);
    bool const extension_filter =
        view_type == "a_extensions" || view_type == "r_extensions" || view_type == "u_extensions";

    std::map<str, str> rows;
    int count = 0, skipped = 0;
    for (int i = 0; i < index->second.size() && count < size; i++) {
        int const alias = index->second.account(i);
        int const account = user_alias.get(alias, user_alias_user).value();
        str const type = users.get(account, users_type_name);
        if (all && i < skip)
            continue;
        if (type == c_extensions && view_type == "a_extensions" && skipped++ < skip)
            continue;
        if (type == view_type && skipped++ < skip)
            continue;
        str const name = user_alias.get(alias, user_alias_name);
        str const display = user_alias.get(alias, user_alias_display_name);
        str const canonical = get_canonical_user_name(account);
        bool const disabled = users.get(account, users_disabled) == "true";
        if (hide_alias && name != canonical)
            continue;
        if (!all) {
            if (type == c_extensions ? !extension_filter : type != view_type)
                continue;
        }
        str type_text, status, cells[3];
        bool admin = false;
        int const row = users.get(account, users_type_index).value();
        if (type == c_extensions) {
            if (!extension_texts(account, view_type, lang, type_text, status, admin, cells))
                continue;
            if ((view_type == "r_extensions" || view_type == "u_extensions") && skipped++ < skip)
                continue;
        } else if (type == c_srvflags) {
            type_text = srvflags.get(row, srvflags_display);
            bool const set = srvflags.get(row, srvflags_state) == "true";
            status = get_html_text(
                set ? dict_or(str(), str("flag_set"), lang, "Set") : dict_or(str(), str("flag_clear"), lang, "Clear"));
        } else if (type == c_hoots || type == c_hunts || type == c_ivrnodes || type == c_attendants || type == c_acds) {
            type_text = get_table(type).get(row, str("display"));
        } else if (type == c_conferences || type == c_orbits) {
            type_text = get_table(type).get(row, str("name"));
        } else if (type == c_colines) {
            type_text = trunks.get(colines.get(row, coline_trunk).value(), str("name"));
            status = coline_status(row, display);
        }

        auto const page = pages.find(type);
        if (page == pages.end()) {
            log_msg(log_group::general, 5, str::sprintf("Unknown account type %s", str::arg_str(type)));
            continue;
        }
        str out;
        if (boxes)
            out += str::sprintf("<td><input type=\"checkbox\" name=%s_%d /></td>", str::arg_str(get_field_text(type)),
                str::arg_int(alias));
        out += "<td>";
        out += get_html_text(display);
        if (canonical != name)
            out += str::sprintf(" &lt;%s&gt;", str::arg_str(get_html_text(canonical)));
        if (admin)
            out += "*";
        out += "</td>";
        if (page->second == "-") {
            out += "<td></td>";
        } else {
            str label;
            auto const l = labels.find(type);
            if (l != labels.end())
                label = get_html_text(l->second);
            if (!type_text.empty())
                label += str::sprintf(" (%s)", str::arg_str(get_html_text(type_text)));
            str const link = str::sprintf(
                "<a href=\"%s?id=%d\">", str::arg_str(get_field_text(page->second)), str::arg_int(account));
            out += "<td>";
            if (disabled) {
                out += "<strike>";
                if (hyper_link)
                    out += link;
                out += label;
                if (hyper_link)
                    out += "</a>";
                out += "</strike>";
            } else {
                out += link;
                out += label;
                out += "</a>";
            }
            out += "</td>";
        }
        out += "<td>";
        out += status;
        out += "</td>";
        for (int c = 0; c < 3; c++) {
            if (!shown[c])
                continue;
            out += "<td>";
            out += get_html_text(cells[c]);
            out += "</td>";
        }
        rows[name] = out;
        count++;
    }
    return get_sorted_list(rows, true);
}

str html_column_headers(session const& s, str const& page, int domain)
{
    if (domain == 0)
        return str();
    str const lang = session_text(s, "lang");
    str out;
    str const* const settings[] = {&domains_display_mac, &domains_display_cell, &domains_display_email};
    for (size_t c = 0; c < std::size(settings); c++) {
        if (!on_unless_false(domain, *settings[c]))
            continue;
        out += "<td>";
        out += get_html_text(lang_dict4(page, str(column_header_items()[c]), lang));
        out += "</td>";
    }
    return out;
}

std::span<char const* const> column_header_items()
{
    static char const* const items[] = {"col_mac", "col_cell", "col_email"};
    return items;
}

str html_accounts_nav(session const& s, str const& page, str const& filter)
{
    int const domain = account_list_session_int(s, "domain");
    int const skip = account_list_session_int(s, "skip");
    int const total = domain_indexes.count(domain) ? get_num_accounts(domain, str(), filter) : 0;
    int const size = page_size(domain);
    str const lang = session_text(s, "lang");
    str const next = get_html_text(dict_or(str("button"), str("next"), lang, "Next"));
    str const prev = get_html_text(dict_or(str("button"), str("prev"), lang, "Previous"));
    str const target = get_field_text(page);
    bool const first = skip == 0, last = skip + size >= total;
    str const next_link = str::sprintf("<a href=%s?skip=%d>%s<img class=\"arrow_n\" src=\"img/next.gif\"></a>",
        str::arg_str(target), str::arg_int(skip + size), str::arg_str(next));
    str const prev_link = str::sprintf("<a href=%s?skip=%d><img class=\"arrow_p\" src=\"img/prev.gif\">%s</a>",
        str::arg_str(target), str::arg_int(skip - size), str::arg_str(prev));
    if (first && last)
        return str();
    if (first)
        return next_link;
    if (last)
        return prev_link;
    return prev_link + str("                            ") + next_link;
}

str add_status_line(int domain_count, int accounts, int registration_count, str const& lang)
{
    return str::sprintf("<tr class=\"cText\"><td class=\"cStatusText\">%s</td><td class=\"cStatusText\">%d</td>"
                        "<td class=\"cStatusText\">%d</td><td class=\"cStatusText\">%d</td>"
                        "<td colspan=\"3\">&nbsp;</td></tr>",
        str::arg_str(get_html_text(dict_or(str(), str("total"), lang, "Total"))),
        str::arg_int(domain_count), str::arg_int(accounts), str::arg_int(registration_count));
}

namespace {

str translated(str const& file, str const& item, str const& lang)
{
    str const t = lang_dict4(file, item, lang);
    return t.empty() ? item : t;
}

} // namespace

str delete_name_question(int alias, str const& file, str const& lang)
{
    str const domain = domain_alias.get(alias, domain_alias_domain);
    bool const last = domain_alias.search_list(domain_alias_domain, domain, 2, 0, false).size() < 2;
    str const text = translated(file, str(last ? "delete_domain_q" : "delete_name_q"), lang);
    int const at = text.find(str("%s"));
    if (at < 0)
        return text;
    return text.leftstr(at) + domain_alias.get(alias, domain_alias_name) + text.substr(at + 2);
}

str html_domain_name_choices(str const& file, str const& lang)
{
    std::map<str, str> options;
    for (int alias : domain_alias.search_list(2147483647, 0, false)) {
        str const name = domain_alias.get(alias, domain_alias_name);
        options[name] = str::sprintf("<option value=\"%d\" data-ask=\"%s\">%s</option>\r\n", str::arg_int(alias),
            str::arg_str(get_field_text(delete_name_question(alias, file, lang))), str::arg_str(get_html_text(name)));
    }
    str out;
    for (auto const& [name, option] : options)
        out += option;
    return out;
}

str html_domain_list(str const& page, str const& goto_page, str const& edit_page, str const& lang)
{
    bool const hide = ctrl_read_registry(ctrl_settings::hide_dom_alias) != "false";
    int domain_count = 0, account_total = 0, registration_total = 0;
    std::map<str, str> rows;
    for (int alias : domain_alias.search_list(2147483647, 0, false)) {
        str const name = domain_alias.get(alias, domain_alias_name);
        str const domain = domain_alias.get(alias, domain_alias_domain);
        str const primary = domains.get(domain.value(), domains_name);
        if (hide && name != primary)
            continue;
        int const accounts = users.count(users_domain, domain);
        int const regs = get_reg_count(domain.value());
        if (name == primary) {
            domain_count++;
            account_total += accounts;
            registration_total += regs;
        }
        // The domain's archive, which "Create a domain" takes whole, here
        // or on another installation.
        rows[name] = str::sprintf("<td>%s</td><td><a href=\"%s?gotodomain=%d\">%s</a></td><td>%d</td><td>%d</td>"
                                  "<td><a class=\"domain_archive\" href=\"domain.tar?domain=%d\" "
                                  "download=\"%s.tar\">domain.tar</a></td>"
                                  "<td align=center><a href=\"%s?domainedit=%d\">%s</a></td>"
                                  "<td align=center>%s</td>",
            str::arg_str(get_html_text(name)), str::arg_str(get_field_text(goto_page)), str::arg_int(domain.value()),
            str::arg_str(get_html_text(primary)), str::arg_int(accounts), str::arg_int(regs),
            str::arg_int(domain.value()), str::arg_str(get_field_text(primary)),
            str::arg_str(get_field_text(edit_page)), str::arg_int(alias), str::arg_str(icon_img("edit", lang)),
            str::arg_str(post_button(page + str::sprintf("?domaindel=%d", str::arg_int(alias)), icon_img("delete", lang),
                str("data-ask=\"") + get_field_text(delete_name_question(alias, page, lang)) +
                    str("\" onclick=\"return ask(this);\""))));
    }
    return get_sorted_list(rows, true) + add_status_line(domain_count, account_total, registration_total, lang);
}

str get_regtable(int account, str const& page, str const& head1, str const& head2, str const& head3,
    str const& head4, str const& head5, str const& head6)
{
    std::set<int> const rows = registrations.search_list(registrations_fuser, decimal(account), 2147483647, 0, false);
    if (rows.empty())
        return str();
    rtimestamp const now = rtimestamp::now_precise();
    str out("<table id=\"reg_table\"><TBODY>\r\n");
    bool header = false;
    for (int reg : rows) {
        str const date = registrations.get(reg, registrations_rdate);
        int left = 0;
        if (!date.empty()) {
            // In seconds before it is narrowed: a date far ahead is no
            // negative count (and no deletion).
            long long const seconds = rtimestamp::ticks2s(rtimestamp(date).diff_ticks(now));
            left = seconds > 2147483647LL ? 2147483647 : seconds < -1 ? -1 : int(seconds);
            if (left <= 0) {
                delete_a_registration(reg);
                continue;
            }
        }
        if (!header) {
            header = true;
            out += str::sprintf("<tr class=\"header5Text\"><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>",
                str::arg_str(get_html_text(head4)), str::arg_str(get_html_text(head5)),
                str::arg_str(get_html_text(head1)), str::arg_str(get_html_text(head2)),
                str::arg_str(get_html_text(head3)));
            out += str::sprintf("<td>%s</td></tr>\r\n", str::arg_str(get_html_text(head6)));
        }
        str const event = registrations.get(reg, registrations_event);
        int const tuser = registrations.get(reg, registrations_tuser).value();
        out += str::sprintf("<tr><td>%s</td><td>%s</td><td>%s (%s)</td><td>%s</td><td>%s</td>",
            str::arg_str(get_html_text(event.empty() ? str("REGISTER") : event)),
            str::arg_str(tuser != 0 ? get_html_text(get_canonical_user_name(tuser)) : str()),
            str::arg_str(get_html_text(readable_uri(registrations.get(reg, registrations_contact)))),
            str::arg_str(get_html_text(registrations.get(reg, registrations_adr))),
            str::arg_str(get_html_text(registrations.get(reg, registrations_user_agent))),
            str::arg_str(date.empty() ? str() : decimal(left)));
        if (!head6.empty())
            out += str("<td>") + post_button(page + str::sprintf("?checksync=%d", str::arg_int(reg)), str("check-sync")) +
                str("</td></tr>\r\n");
        else
            out += "<td></td></tr>\r\n";
    }
    out += "</TBODY></table>\r\n";
    return out;
}

namespace {

bool domain_admin_of_own(session const& s)
{
    web_actor const a = web_actor::of(s);
    return has_right(a, web_right::domain_admin) && may_touch_domain(a, a.domain_id);
}

} // namespace

void install_account_lists()
{
    register_template_tag(str("user_list"), [](http_request& r, str const& tag, str const& file) {
        session& s = tag_session(r);
        if (!domain_admin_of_own(s))
            return 0;
        std::map<str, str> pages, labels;
        str const lang = session_text(s, "lang");
        for (int k = 1;; k += 3) {
            str const type = tag_field(tag, k), page = tag_field(tag, k + 1);
            if (type.empty() || page.empty())
                break;
            pages[type] = page;
            str const item = tag_field(tag, k + 2);
            if (!item.empty())
                labels[type] = translated(file, item, lang);
        }
        r.output += html_user_list(s, pages, labels, session_text(s, "view_type"));
        return 0;
    });
    register_template_tag(str("accounts_nav"), [](http_request& r, str const& tag, str const& file) {
        session& s = tag_session(r);
        if (domain_admin_of_own(s))
            r.output += html_accounts_nav(s, file, tag_field(tag, 1));
        return 0;
    });
    register_template_tag(str("column_headers"), [](http_request& r, str const&, str const& file) {
        session& s = tag_session(r);
        if (domain_admin_of_own(s))
            r.output += html_column_headers(s, file, account_list_session_int(s, "domain"));
        return 0;
    });
    register_template_tag(str("domain_list"), [](http_request& r, str const& tag, str const& file) {
        if (has_right(web_actor::of(tag_session(r)), web_right::system_admin))
            r.output +=
                html_domain_list(file, tag_field(tag, 1), tag_field(tag, 2), session_text(tag_session(r), "lang"));
        return 0;
    });
    register_template_tag(str("domain_name_choices"), [](http_request& r, str const&, str const& file) {
        if (has_right(web_actor::of(tag_session(r)), web_right::system_admin))
            r.output += html_domain_name_choices(file, session_text(tag_session(r), "lang"));
        return 0;
    });
    register_template_tag(str("registrations"), [](http_request& r, str const& tag, str const& file) {
        session& s = tag_session(r);
        int const id = account_list_session_int(s, "id");
        if (id == 0 || !may_touch_account(web_actor::of(s), id))
            return 0;
        str const lang = session_text(s, "lang");
        str heads[6];
        for (int k = 0; k < 6; k++) {
            str const item = tag_field(tag, k + 1);
            heads[k] = item.empty() ? str() : translated(file, item, lang);
        }
        r.output += get_regtable(id, file, heads[0], heads[1], heads[2], heads[3], heads[4], heads[5]);
        return 0;
    });
}
