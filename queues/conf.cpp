#include "queues/conf.h"

#include <climits>
#include <map>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/timestamp.h"
#include "foundation/xml_utils.h"

namespace {

str html(str const& text) { return xml_tree::txt2xml(text); }

str decimal(int n) { return str::sprintf("%d", str::arg_int(n)); }

} // namespace

str conference::get_recording_name(str const& name)
{
    return str::sprintf("%s/conference%s.wav", str::arg_str(str("recordings")), str::arg_str(name));
}

str get_available_rooms(int account, str const& id, str const& none_text)
{
    str const field = html(id);
    str out = str::sprintf("<select id=\"%s\" name=\"%s\" class=\"cCombo\">\r\n", str::arg_str(field), str::arg_str(field));
    bool any = false;
    for (int room : users.search_list(users_domain, decimal(get_domain(account)), users_type_name, str("conferences"),
             INT_MAX, 0, false)) {
        int const row = users.get(room, users_type_index).value();
        if (conferences.get(row, conferences_type) != "scheduled")
            continue;
        str const number = get_canonical_user_name(room);
        str const name = conferences.get(row, conferences_name);
        str const label = name.empty() ? html(number)
                                       : str::sprintf("%s (%s)", str::arg_str(html(name)), str::arg_str(html(number)));
        out += str::sprintf("<option value=\"%s\">%s</option>\r\n", str::arg_str(html(number)), str::arg_str(label));
        any = true;
    }
    if (!any)
        out += str::sprintf("<option value=\"-\">%s</option>\r\n", str::arg_str(html(none_text)));
    out += "</select>\r\n";
    return out;
}

str get_conferences(str const& page, str const& moderator, str const& language,
    str (*translate)(str const& file, str const& item, str const& language))
{
    str const zone = get_extension_tz(moderator.value());
    long long const limit = atimestamp::now().get_time() - ctrl_read_registry(ctrl_settings::conf_expiry).value();
    str base = page.get_field(0, '?');
    while (base.length() > 0 && base[0] == '/')
        base = base.substr(1);
    // Only names a link may carry: the page is the session's.
    str const link = html(base);
    std::map<str, str> list;
    for (int row : schedules.search_list(schedules_moderator, moderator, INT_MAX, 0, false)) {
        str const start = schedules.get(row, schedules_start);
        bool const recorded = schedules.get(row, schedules_record) == "true";
        // An ended booking goes with the booking clean-up; it is no longer
        // offered here.
        if (!start.empty() && schedules.get(row, schedules_end).value() < limit && !recorded)
            continue;
        str const room = get_canonical_user_name(schedules.get(row, schedules_confid).value());
        str const local = timezone_entry::get_localtime(static_cast<unsigned int>(start.value()), zone);
        str const shown = str::sprintf("%s/%s/%s %s", str::arg_str(local.get_field(1, ' ')),
            str::arg_str(local.get_field(2, ' ')), str::arg_str(local.get_field(0, ' ')), str::arg_str(local.get_field(3, ' ')));
        str const mod_pin = schedules.get(row, schedules_mod_pin);
        str links = str::sprintf(" <a href=\"%s?delete_conf=%d\" onclick=\"return confirm_delete();\"><img "
                                 "src=\"img/delete.gif\"></a>",
            str::arg_str(link), str::arg_int(row));
        links += str::sprintf(
            " <a href=\"%s?sched_conf=%d\"><img src=\"img/calendar.gif\"></a>", str::arg_str(link), str::arg_int(row));
        str const recording = conference::get_recording_name(mod_pin);
        if (!mod_pin.empty() && str::file_size(recording) > 0)
            links += str::sprintf(
                " <a href=\"%s?load_conf=%d\"><img src=\"img/speaker.gif\"></a>", str::arg_str(link), str::arg_int(row));
        links += str::sprintf(" <img src=\"img/down_arrow.png\" onclick=\"return show_details('conf_%d');\" />", str::arg_int(row));
        str rows = str::sprintf("<tr><td>%s%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\r\n",
            str::arg_str(html(schedules.get(row, schedules_name))), str::arg_str(str(recorded ? " (R)" : "")),
            str::arg_str(html(shown)), str::arg_str(html(room)), str::arg_str(html(mod_pin)),
            str::arg_str(html(schedules.get(row, schedules_user_pin))), str::arg_str(links));
        str const enter = translate ? translate(base, schedules.get(row, schedules_mod_enter), language) : str();
        str const exit = translate ? translate(base, schedules.get(row, schedules_mod_exit), language) : str();
        rows += str::sprintf("<tr id=conf_%d style=\"display:none\"><td colspan=\"3\">%s</td><td colspan=\"3\">%s</td></tr>\r\n",
            str::arg_int(row), str::arg_str(html(enter)), str::arg_str(html(exit)));
        list[start + room] = rows;
    }
    str out;
    for (auto const& [key, rows] : list)
        out += rows + str("\r\n");
    return out;
}
