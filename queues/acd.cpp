#include "queues/acd.h"

#include <climits>
#include <map>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/gstrings.h"
#include "foundation/timestamp.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "foundation/xml_utils.h"

namespace {

// Text for an HTML page: what came from a caller's From stays text.
str html(str const& text) { return xml_tree::txt2xml(text); }

str decimal(int n) { return str::sprintf("%d", str::arg_int(n)); }

str seconds_of(str const& ms) { return decimal(utils::round_ms(ms)); }

// The queue lists show no time as nothing.
str duration(str const& seconds) { return seconds.value() > 0 ? utils::duration_text(seconds) : str(); }

} // namespace

str html_queue_list(int domain, int queue, str const&, str const& connected_label, str const& ringing_label,
    str const& waiting_label, bool)
{
    atimestamp const now = atimestamp::now();
    std::map<str, str> rows;
    for (int cobj : cobjs.search_list(cobj_ivr_type, c_type_acd, cobj_ivr_user, decimal(queue), INT_MAX, 0, false)) {
        str const state = cobjs.get(cobj, cobj_ivr_state);
        str const& label = state == "connected" ? connected_label : state == "ringing" ? ringing_label : waiting_label;
        long long secs = now.diff_s(atimestamp(cobjs.get(cobj, cobj_segment_start)));
        if (secs < 0)
            secs = 0;
        int const agent = cobjs.get(cobj, cobj_ivr_extension).value();
        str const caller = get_display_name(cobjs.get(cobj, cobj_from), domain, str());
        str const called =
            get_display_name(cobjs.get(cobj, cobj_to), domain, agent != 0 ? get_canonical_user_name(agent) : str());
        rows[str::sprintf("%09d", str::arg_int(cobj))] = str::sprintf(
            "<td class=\"cText\">%s</td><td class=\"cText\">%s</td><td class=\"cText\">%s</td><td "
            "class=\"cText\">%d:%02d</td><td></td>",
            str::arg_str(html(caller)), str::arg_str(html(called)), str::arg_str(label), str::arg_int(int(secs / 60)),
            str::arg_int(int(secs % 60)));
    }
    str out;
    for (auto const& [key, cells] : rows)
        out += str("<tr>") + cells + str("</tr>\r\n");
    return out;
}

str get_acd_call_list(int queue, int count)
{
    if (count <= 0)
        return str();
    str const zone = get_domain_tz(get_domain(queue));
    std::set<int> const records = ivr_cdr.search_list(ivr_cdr_user, decimal(queue), count, 0, true);
    str out;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        int const row = *it;
        str const wait = seconds_of(ivr_cdr.get(row, ivr_cdr_duration_ivr));
        str const ring = seconds_of(ivr_cdr.get(row, ivr_cdr_duration_ring));
        str const talk = seconds_of(ivr_cdr.get(row, ivr_cdr_duration_talk));
        str const hold = seconds_of(ivr_cdr.get(row, ivr_cdr_duration_hold));
        long long const t = atimestamp(ivr_cdr.get(row, ivr_cdr_time_start)).get_time() + wait.value() + ring.value() +
            talk.value();
        int offset, year, weekday, month, day, hour, minute, second;
        timezone_entry::get_localtime3(static_cast<unsigned int>(t), zone, offset, year, weekday, month, day, hour,
            minute, second);
        int const agent = ivr_cdr.get(row, ivr_cdr_extension).value();
        str const agent_text = agent != 0 ? get_canonical_name(agent, str()) : str();
        out += str::sprintf("<tr><td class=\"cText\">%02d/%02d %02d:%02d</td>", str::arg_int(month), str::arg_int(day),
            str::arg_int(hour), str::arg_int(minute));
        for (str const& cell : {html(ivr_cdr.get(row, ivr_cdr_from)), html(ivr_cdr.get(row, ivr_cdr_to)),
                 html(agent_text), duration(wait), duration(ring), duration(talk), duration(hold)})
            out += str("<td class=\"cText\">") + cell + str("</td>");
        out += "</tr>\r\n";
    }
    return out;
}
