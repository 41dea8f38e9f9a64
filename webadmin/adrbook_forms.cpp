#include "webadmin/adrbook_forms.h"

#include <map>
#include <vector>

#include "accounts/pending.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "web/form_token.h"
#include "web/http.h"
#include "web/template_tags.h"
#include "web/text_utils.h"
#include "web/web_hooks.h"
#include "webadmin/html_lists.h"
#include "webadmin/permission.h"

namespace {

// A CSV import bigger than this is a mistake or an attack, not a book.
constexpr int max_csv_lines = 20000;

str adrbook_forms_field(form_fields const& fields, char const* name)
{
    auto const i = fields.find(str(name));
    return i == fields.end() ? str() : i->second;
}

str var(session const& s, char const* name)
{
    auto const i = s.vars.find(str(name));
    return i == s.vars.end() ? str() : i->second;
}

// The book a form names: the domain's shared one (owner 0) for "mode"
// "domain", else the personal book of the account open in the session.
// False when the actor may not write to it.
bool chosen_book(form_request const& q, int& owner)
{
    if (adrbook_forms_field(q.fields, "mode") == "domain") {
        owner = 0;
        return may_touch_adrbook_book(q.actor, q.actor.domain_id, 0);
    }
    owner = var(q.s, "id").value();
    return may_touch_adrbook_book(q.actor, q.actor.domain_id, owner);
}

str owner_text(int owner) { return owner == 0 ? str() : decimal(owner); }

// The selected entries, all or none.
template <class Apply> selection for_selected_entries(web_actor const& a, form_fields const& fields, Apply&& apply)
{
    auto const may = [&a](int row) {
        if (may_touch_adrbook_entry(a, row))
            return true;
        if (adrbook.has_row(row))
            log_msg(log_group::web, 3,
                str::sprintf("Address book entry %d selected by someone who may not change it, nothing changed",
                    str::arg_int(row)));
        return false;
    };
    return act_on_selected(fields, may, apply);
}

str lower_az(str const& text)
{
    str out = text;
    for (int i = 0; i < out.length(); i++) {
        int const c = out[i];
        if (c >= 'A' && c <= 'Z')
            out.set_character(i, static_cast<unsigned char>(c - 'A' + 'a'));
    }
    return out;
}

str display_of(int row)
{
    str const display = adrbook.get(row, adrbook_display_number);
    return display.empty() ? adrbook.get(row, adrbook_number) : display;
}

str cell(str const& value) { return str("<td>") + get_html_text(value) + str("</td>"); }

// The rows of a builder: the domain's shared ones, or the account's own.
std::set<int> book_rows(int domain, int user, bool shared)
{
    if (shared)
        return adrbook.search_list(adrbook_domain, decimal(domain), adrbook_user, str(), 2147483647, 0, false);
    if (user <= 0)
        return {};
    return adrbook.search_list(adrbook_user, decimal(user), 2147483647, 0, false);
}

// Shared steps of the builders: the rows in id order, the key kept to the
// smallest limit ones (unless `grow`), the filter over `fields`.
template <class Key, class Fields, class Entry>
std::map<str, str> collect(std::set<int> const& rows, str const& search, int limit, bool grow, Key key_of,
    Fields fields_of, Entry entry_of)
{
    if (limit < 1)
        limit = 10;
    str const pattern = lower_az(search);
    std::map<str, str> list;
    for (int row : rows) {
        str const key = key_of(row);
        if (int(list.size()) >= limit && !list.empty() && list.rbegin()->first < key)
            continue;
        bool pass = false;
        for (str const& f : fields_of(row, key))
            if (check_match(pattern, f)) {
                pass = true;
                break;
            }
        if (!pass)
            continue;
        list[key] = entry_of(row, key);
        if (!grow && int(list.size()) > limit)
            list.erase(std::prev(list.end()));
    }
    return list;
}

int adrbook_forms_session_int(session const& s, char const* name) { return var(s, name).value(); }

} // namespace

// ---- actions ----

void action_searchadrbook(form_request& q, str const&)
{
    q.s.vars[str("search")] = adrbook_forms_field(q.fields, "search");
    q.s.vars[str("maxlen")] = adrbook_forms_field(q.fields, "maxlen");
}

void action_addadrbook(form_request& q, str const&)
{
    int owner = 0;
    if (!allowed_or_refused(q.s, chosen_book(q, owner)))
        return;
    str const domain = decimal(q.actor.domain_id);
    int row = adrbook_forms_field(q.fields, "adrbook").value();
    if (row > 0) {
        // Only an entry of the same book: the session's domain and owner.
        if (!allowed_or_refused(q.s,
                adrbook.has_row(row) && adrbook.get(row, adrbook_domain) == domain &&
                    adrbook.get(row, adrbook_user) == owner_text(owner)))
            return;
    } else {
        row = adrbook.add_row(false);
        if (row == 0)
            return;
        adrbook.set(row, adrbook_domain, domain, false, false);
        if (owner != 0)
            adrbook.set(row, adrbook_user, owner_text(owner), false, false);
    }
    str const number = adrbook_forms_field(q.fields, "number");
    adrbook.set(row, adrbook_display_number, number, false, false);
    adrbook.set(row, adrbook_number, purify_telnumber_input(q.actor.domain_id, number), false, false);
    adrbook.set(row, adrbook_first_name, adrbook_forms_field(q.fields, "first"), false, false);
    adrbook.set(row, adrbook_last_name, adrbook_forms_field(q.fields, "last"), false, false);
    // The type makes an entry part of the domain's caller white or black
    // list: only its administrators decide that.
    if (owner == 0 || has_right(q.actor, web_right::domain_admin))
        adrbook.set(row, adrbook_type, adrbook_forms_field(q.fields, "type"), false, false);
    adrbook.set(row, adrbook_cmc, adrbook_forms_field(q.fields, "cmc"), false, false);
    adrbook.set(row, adrbook_comment, adrbook_forms_field(q.fields, "comment"), false, false);
    str const speed = adrbook_forms_field(q.fields, "speed");
    adrbook.set(row, adrbook_speed, speed, true, true);
    if (owner == 0)
        remove_old_speed(domain, row, speed);
}

void action_loadadrbook(form_request& q, str const&)
{
    int owner = 0;
    if (!allowed_or_refused(q.s, chosen_book(q, owner)))
        return;
    // A text without one entry (or too long) leaves the book as it was.
    allowed_or_refused(q.s,
        import_adrbook(q.actor.domain_id, owner, adrbook_forms_field(q.fields, "csv"),
            adrbook_forms_field(q.fields, "clear") == "true") > 0);
}

int import_adrbook(int domain_id, int owner, str const& csv, bool clear)
{
    str const domain = decimal(domain_id);
    str const user = owner_text(owner);
    // The whole text is read before the book changes: a text that is too
    // long, or holds no entry at all, leaves the book as it was (with
    // "clear" too), never half replaced.
    struct line_entry {
        str first, last, number, global, speed, cmc;
    };
    std::vector<line_entry> entries;
    str text = csv;
    char const sep = get_csv_seperator(text);
    int lines = 0;
    while (!text.empty()) {
        if (++lines > max_csv_lines) {
            log_msg(log_group::web, 3,
                str::sprintf("Address book import of more than %d lines refused, nothing changed",
                    str::arg_int(max_csv_lines)));
            return 0;
        }
        str line = get_csv_line(text, sep);
        line_entry e;
        e.first = get_csv_cell(line, sep);
        e.last = get_csv_cell(line, sep);
        e.number = get_csv_cell(line, sep);
        e.speed = get_csv_cell(line, sep);
        e.cmc = get_csv_cell(line, sep);
        e.global = purify_telnumber_input(domain_id, e.number);
        if ((e.first.empty() && e.last.empty()) || e.global.empty())
            continue;
        entries.push_back(e);
    }
    if (entries.empty()) {
        log_msg(log_group::web, 3, str("Address book import without one entry, nothing changed"));
        return 0;
    }
    if (clear)
        adrbook.delete_row(adrbook_domain, domain, adrbook_user, user);
    for (line_entry const& e : entries) {
        int row = 0;
        for (int r : adrbook.search_list(adrbook_domain, domain, adrbook_number, e.global, 2147483647, 0, false))
            if (adrbook.get(r, adrbook_user) == user) {
                row = r;
                break;
            }
        if (row == 0) {
            row = adrbook.add_row(false);
            if (row == 0)
                return int(&e - entries.data());
            adrbook.set(row, adrbook_domain, domain, false, false);
            adrbook.set(row, adrbook_number, e.global, false, false);
            if (!user.empty())
                adrbook.set(row, adrbook_user, user, false, false);
        }
        adrbook.set(row, adrbook_display_number, e.number, false, false);
        adrbook.set(row, adrbook_cmc, e.cmc, false, false);
        adrbook.set(row, adrbook_first_name, e.first, false, false);
        adrbook.set(row, adrbook_last_name, e.last, true, true);
        if (e.speed[0] == '*') {
            adrbook.set(row, adrbook_speed, e.speed, true, true);
            remove_old_speed(domain, row, e.speed, user);
        }
    }
    return int(entries.size());
}

void action_adrbookdel(form_request& q, str const&)
{
    int const row = adrbook_forms_field(q.fields, "adrbookdel").value();
    if (allowed_or_refused(q.s, may_touch_adrbook_entry(q.actor, row)))
        adrbook.delete_row(row);
}

namespace {

// The booking the field names when the session's account moderates it (and
// the session may touch that account); 0 otherwise, said in the log when
// asked.
int own_booking(form_request const& q, char const* keyword, bool say)
{
    int const account = var(q.s, "id").value();
    int const conference = adrbook_forms_field(q.fields, keyword).value();
    if (account == 0 || conference <= 0 || !schedules.has_row(conference))
        return 0;
    if (schedules.get(conference, schedules_moderator).value() != account || !may_touch_account(q.actor, account)) {
        if (say)
            log_msg(log_group::app, 2, str("Cannot delete conference because ID does not match moderator ID"));
        return 0;
    }
    return conference;
}

} // namespace

void action_delete_conf(form_request& q, str const&)
{
    int const conference = own_booking(q, "delete_conf", true);
    if (allowed_or_refused(q.s, conference != 0))
        delete_schedule(conference);
}

void action_sched_conf(form_request& q, str const&)
{
    int const conference = own_booking(q, "sched_conf", true);
    str const entry = conference && web_services.calendar_entry ? web_services.calendar_entry(conference) : str();
    if (entry.empty())
        return;
    q.r.send_file(entry, str("text/calendar;charset=\"utf-8\""), str(), true);
    q.answered = true;
}

void action_load_conf(form_request& q, str const&)
{
    int const conference = own_booking(q, "load_conf", false);
    if (conference == 0)
        return;
    // Streamed: a conference may have been recorded for an hour.
    if (q.r.send_playable_wav(conference_recording_file(decimal(conference)), str()))
        q.answered = true;
}

void action_addconf(form_request& q, str const&)
{
    int const account = var(q.s, "id").value();
    auto f = [&q](char const* name) { return adrbook_forms_field(q.fields, name); };
    int const row = account == 0 || !may_touch_account(q.actor, account) || !web_services.setup_conference
        ? 0
        : web_services.setup_conference(decimal(account), f("room"), f("date"), f("start"), f("end"), f("name"),
              f("emails"), f("record"), f("mod_enter"), f("mod_exit"));
    // The page says why nothing was booked.
    if (row == 0) {
        q.s.vars[str("conf_refused")] = str("true");
        refuse_form(q.s);
    } else {
        q.s.vars.erase(str("conf_refused"));
    }
}

selection do_action_delete_selected_addresses(web_actor const& a, form_fields const& fields)
{
    return for_selected_entries(a, fields, [](int row) { adrbook.delete_row(row); });
}

selection do_action_white_list_addresses(web_actor const& a, form_fields const& fields)
{
    // White and black entries steer the domain's calls: administrators only.
    if (!has_right(a, web_right::domain_admin))
        return selection::refused;
    return for_selected_entries(a, fields, [](int row) { adrbook.set(row, adrbook_type, str("white"), true, true); });
}

selection do_action_black_list_addresses(web_actor const& a, form_fields const& fields)
{
    if (!has_right(a, web_right::domain_admin))
        return selection::refused;
    return for_selected_entries(a, fields, [](int row) { adrbook.set(row, adrbook_type, str("black"), true, true); });
}

void remove_old_speed(str const& domain, int keep, str const& speed, str const& owner)
{
    if (speed.empty())
        return;
    for (int row : adrbook.search_list(adrbook_domain, domain, adrbook_speed, speed, 2147483647, 0, false)) {
        if (row == keep || (!owner.empty() && adrbook.get(row, adrbook_user) != owner))
            continue;
        log_msg(log_group::web, 5,
            str::sprintf("Setting speed dial number: %s is ambiguous, erasing old entry", str::arg_str(speed)));
        adrbook.set(row, adrbook_speed, str(), true, true);
    }
}

void load_session_with_adrbook(session& s, str const& id)
{
    int const row = id.value();
    s.vars[str("adrbook")] = id;
    s.vars[str("first")] = adrbook.get(row, adrbook_first_name);
    s.vars[str("last")] = adrbook.get(row, adrbook_last_name);
    s.vars[str("number")] = display_of(row);
    s.vars[str("speed")] = adrbook.get(row, adrbook_speed);
    s.vars[str("type")] = adrbook.get(row, adrbook_type);
    s.vars[str("cmc")] = adrbook.get(row, adrbook_cmc);
    s.vars[str("comment")] = adrbook.get(row, adrbook_comment);
}

// ---- lists ----

str pac_adrbook_list(int, int user, str const& search, int limit, bool, str const& page, str const& arg)
{
    auto const list = collect(
        book_rows(0, user, false), search, limit, false, [](int row) { return display_of(row); },
        [](int row, str const& display) {
            return std::vector<str> {display, adrbook.get(row, adrbook_number), adrbook.get(row, adrbook_first_name),
                adrbook.get(row, adrbook_last_name)};
        },
        [&](int row, str const& display) {
            str e("<td>");
            if (user != 0)
                e += post_button(click2dial_link(user, adrbook.get(row, adrbook_number), true), get_html_text(display));
            else
                e += get_html_text(display);
            e += str("</td>");
            e += cell(adrbook.get(row, adrbook_first_name)) + cell(adrbook.get(row, adrbook_last_name));
            if (!arg.empty() && !page.empty())
                e += str::sprintf("<td align=center><a href=\"%s?adrbook=%d\"><img src=\"img/pac_edit_adr.png\" "
                                  "alt=\"edit\" class=\"small\"></a></td><td align=center>%s</td>",
                    str::arg_str(get_field_text(arg)), str::arg_int(row),
                    str::arg_str(post_button(page + str::sprintf("?adrbookdel=%d", str::arg_int(row)),
                        str("<img src=\"img/pac_del_adr.png\" alt=\"delete\" class=\"small\">"),
                        str("onclick=\"return confirm_delete();\""))));
            return e;
        });
    return get_sorted_list(list, true);
}

str pac_adrbook_list_iphone(int, int user, str const& search, int limit, bool, str const&, str const&)
{
    auto const list = collect(
        book_rows(0, user, false), search, limit, true,
        [](int row) {
            str name = adrbook.get(row, adrbook_last_name);
            if (name.empty())
                return str("Unknown");
            int const c = name[0];
            if (c >= 'a' && c <= 'z')
                name.set_character(0, static_cast<unsigned char>(c - 'a' + 'A'));
            return name;
        },
        [](int row, str const& key) {
            return std::vector<str> {display_of(row), adrbook.get(row, adrbook_number),
                adrbook.get(row, adrbook_first_name), key};
        },
        [](int row, str const& key) {
            return str::sprintf("<div class=\"entry\" onClick=\"load_page(this, %d);\">%s <b>%s</b></div>",
                str::arg_int(row), str::arg_str(get_html_text(adrbook.get(row, adrbook_first_name))),
                str::arg_str(get_html_text(key)));
        });
    str out;
    int letter = -1;
    for (auto const& [key, html] : list) {
        int c = key[0];
        if (c >= 'a' && c <= 'z')
            c = c - 'a' + 'A';
        if (c != letter) {
            out += str("<div class=\"letter_grouping\">") + get_html_text(str(static_cast<char>(c), 1)) +
                str("</div>");
            letter = c;
        }
        out += html;
    }
    return out;
}

namespace {

// The tags: the session's own domain and account; the limit and the
// filter the session's search left.
int list_tag(http_request& r, str const& tag, str const& file)
{
    session& s = tag_session(r);
    web_actor const a = web_actor::of(s);
    if (!has_right(a, web_right::logged_in) || a.domain_id == 0)
        return 0;
    str const name = tag_field(tag, 0);
    str const arg = tag_field(tag, 1);
    str const search = var(s, "search");
    int const limit = var(s, "maxlen").value();
    int const domain = a.domain_id;
    // A personal book: the account the session may touch (its own, or for an
    // administrator the account open on the page).
    int user = adrbook_forms_session_int(s, "id");
    if (user != 0 && !may_touch_account(a, user))
        user = 0;
    if (name == "pac_adrbook")
        r.output += pac_adrbook_list(domain, user, search, limit, false, file, arg);
    else if (name == "pac_adrbook_iphone")
        r.output += pac_adrbook_list_iphone(domain, user, search, limit, false, file, arg);
    return 0;
}

} // namespace

void install_adrbook_forms()
{
    // The administrator and user pages' lists are the user lists'.
    for (char const* name : {"pac_adrbook", "pac_adrbook_iphone"})
        register_template_tag(str(name), list_tag);
    template_services.load_adrbook = [](session& s, str const& id) {
        if (may_touch_adrbook_entry(web_actor::of(s), id.value()))
            load_session_with_adrbook(s, id);
    };
}
