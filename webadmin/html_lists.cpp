#include "webadmin/html_lists.h"

#include "accounts/domain.h"
#include "db/db.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/timestamp.h"
#include "foundation/utils_text.h"
#include "web/http.h"
#include "web/text_utils.h"

namespace {

} // namespace

str get_input(str const& name, str const& value, str const& css_class)
{
    return str::sprintf("<input name=\"%s\" value=\"%s\" class=\"%s\">", str::arg_str(get_field_text(name)),
        str::arg_str(get_field_text(value)), str::arg_str(get_field_text(css_class)));
}

str add_option(str const& value, str const& text, str const& selected)
{
    str const mark = value == selected ? str(" selected=\"selected\"") : str();
    return str::sprintf("<option value=\"%s\"%s>%s</option>\r\n", str::arg_str(get_field_text(value)),
        str::arg_str(mark), str::arg_str(get_html_text(text)));
}

str get_sorted_list(std::map<str, str> const& rows, bool table_rows)
{
    str out;
    for (auto const& row : rows) {
        if (table_rows) {
            out += "<tr>";
            out += row.second;
            out += "</tr>\r\n";
        } else {
            out += row.second;
            out += "\r\n";
        }
    }
    return out;
}

str html_maclist(int domain)
{
    str out;
    if (domain <= 0)
        return out;
    for (int account : users.search_list(users_domain, decimal(domain), 2147483647, 0, false)) {
        if (!is_extension(account))
            continue;
        str const mac = get_extension_parm(account, extensions_mac);
        if (mac.empty())
            continue;
        str const name = user_alias.get(users.get(account, users_alias).value(), user_alias_name);
        out += str::sprintf(
            "<tr><td>%s</td><td>%s</td></tr>", str::arg_str(get_html_text(name)), str::arg_str(get_html_text(mac)));
    }
    return out;
}

str html_user_index(session const& s, str const& page)
{
    auto const d = s.vars.find(str("domain"));
    int const domain = d == s.vars.end() ? 0 : d->second.value();
    auto const index = domain_indexes.find(domain);
    if (index == domain_indexes.end())
        return str();
    int size = domains.get(domain, domains_acct_list_size).value();
    if (size > 5000 || size < 25)
        size = 25;
    int const n = index->second.size();
    str const href = get_field_text(page);
    str out;
    for (int skip = 0; skip < n; skip += size) {
        int const last = skip + size - 1 < n - 1 ? skip + size - 1 : n - 1;
        int const a = index->second.account(skip), b = index->second.account(last);
        if (!out.empty())
            out += ' ';
        str const first = get_html_text(user_alias.get(a, user_alias_display_name));
        if (a != b)
            out += str::sprintf("<a href=\"%s?skip=%d\">%s...%s</a>", str::arg_str(href), str::arg_int(skip),
                str::arg_str(first), str::arg_str(get_html_text(user_alias.get(b, user_alias_display_name))));
        else
            out += str::sprintf(
                "<a href=\"%s?skip=%d\">%s</a>", str::arg_str(href), str::arg_int(skip), str::arg_str(first));
    }
    return out;
}

void get_call_start_end(int row, str& start, str& duration)
{
    start = trunk_cdr.get(row, trunk_cdr_start);
    str const connect = trunk_cdr.get(row, trunk_cdr_connect);
    if (start.empty() || connect.empty())
        return;
    unsigned int const c = connect.uvalue(), e = trunk_cdr.get(row, trunk_cdr_end).uvalue();
    // An end before the connect (a clock step) is no call of four billion
    // seconds.
    duration = str::sprintf("%u", str::arg_unsigned_int(e >= c ? e - c : 0u));
}

str get_display_time(str const& time, str const& zone, str const& language, bool with_year)
{
    unsigned int const seconds = static_cast<unsigned int>(atimestamp(time).get_time());
    str const local = timezone_entry::get_localtime(seconds, zone);
    str const year = local.get_field(0, ' '), month = local.get_field(1, ' '), day = local.get_field(2, ' ');
    str const clock = local.get_field(3, ' ');
    str const hour = clock.get_field(0, ':'), minutes = clock.get_field(1, ':');
    if (timezone_entry::get_parameter(zone, timezone_entry::c_ampm, str()) == "12") {
        int const h = hour.value();
        str text;
        if (h == 0)
            text = str::sprintf("12:%sA", str::arg_str(minutes));
        else if (h < 12)
            text = str::sprintf("%S%d:%sA", str::arg_cstr(h < 10 ? " " : ""), str::arg_int(h), str::arg_str(minutes));
        else if (h == 12)
            text = str::sprintf("12:%sP", str::arg_str(minutes));
        else
            text = str::sprintf("%d:%sP", str::arg_int(h - 12), str::arg_str(minutes));
        if (with_year)
            return str::sprintf(
                "%s/%s/%s %s", str::arg_str(year), str::arg_str(month), str::arg_str(day), str::arg_str(text));
        return str::sprintf("%s/%s %s", str::arg_str(month), str::arg_str(day), str::arg_str(text));
    }
    if (language == "de") {
        if (with_year)
            return str::sprintf("%s.%s.%s %s:%s", str::arg_str(day), str::arg_str(month), str::arg_str(year),
                str::arg_str(hour), str::arg_str(minutes));
        return str::sprintf(
            "%s.%s %s:%s", str::arg_str(day), str::arg_str(month), str::arg_str(hour), str::arg_str(minutes));
    }
    if (with_year)
        return str::sprintf("%s/%s/%s %s:%s", str::arg_str(year), str::arg_str(month), str::arg_str(day),
            str::arg_str(hour), str::arg_str(minutes));
    return str::sprintf(
        "%s/%s %s:%s", str::arg_str(month), str::arg_str(day), str::arg_str(hour), str::arg_str(minutes));
}

str get_display_duration(str const& seconds) { return utils::duration_text(seconds); }

str get_javascript(str const& text) { return utils::get_javascript(text); }

str substitute_template(str const& pattern, str const& first, str const& second)
{
    str out;
    int i = 0;
    int const n = pattern.length();
    while (i < n) {
        int j = i;
        while (j < n && pattern[j] != '$')
            j++;
        if (j > i)
            out += pattern.substr(i, j - i);
        if (j >= n)
            break;
        int const next = j + 1 < n ? pattern[j + 1] : 0;
        if (next == '$')
            out += '$';
        else if (next == '1')
            out += first;
        else if (next == '2')
            out += second;
        i = j + 2;
    }
    return out;
}
