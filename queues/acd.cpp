#include "queues/acd.h"

#include <climits>
#include <map>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/timestamp.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "foundation/xml_utils.h"

namespace {

// Text for an HTML page: what came from a caller's From stays text.
str html(str const& text) { return xml_tree::txt2xml(text); }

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
    int const domain = get_domain(queue);
    str const zone = get_domain_tz(domain);
    str out;
    int handled = 0;
    for (int row = ivr_cdr.last(ivr_cdr_user, decimal(queue)); row != 0 && handled < count;
         row = ivr_cdr.prev(row, ivr_cdr_user), handled++) {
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
        str const agent_text = agent != 0 ? get_display_name(get_canonical_name(agent, str()), domain, str()) : str();
        out += str::sprintf("<tr><td class=\"cText\">%02d/%02d %02d:%02d</td>", str::arg_int(month), str::arg_int(day),
            str::arg_int(hour), str::arg_int(minute));
        // Names and numbers as the other lists show them, not the raw header.
        str const caller = get_display_name(ivr_cdr.get(row, ivr_cdr_from), domain, str());
        str const called = get_display_name(ivr_cdr.get(row, ivr_cdr_to), domain, str());
        for (str const& cell : {html(caller), html(called), html(agent_text), duration(wait), duration(ring),
                 duration(talk), duration(hold)})
            out += str("<td class=\"cText\">") + cell + str("</td>");
        out += "</tr>\r\n";
    }
    return out;
}

str acd_directory_xml(int domain, int queue)
{
    str const code = domains.get(domain, domains_code_connect);
    str counter("0000");
    std::map<str, str> entries;
    for (int cobj : cobjs.search_list(cobj_ivr_type, c_type_acd, cobj_ivr_user, decimal(queue), INT_MAX, 0, false)) {
        str const state = cobjs.get(cobj, cobj_ivr_state);
        str const caller = get_display_name(cobjs.get(cobj, cobj_from), domain, str());
        str name = caller, telephone, key;
        if (state == "connected") {
            int const agent = cobjs.get(cobj, cobj_ivr_extension).value();
            name = str::sprintf("%s/%s", str::arg_str(caller),
                str::arg_str(agent != 0 ? get_canonical_user_name(agent) : str()));
            key = str("3 ") + counter;
        } else {
            key = str(state == "ringing" ? "1 " : "2 ") + counter;
            if (!code.empty())
                telephone = code + cobjs.get(cobj, cobj_primary_leg);
        }
        counter = utils::increment(counter);
        // The caller's name is the caller's to choose: it stays text.
        entries[key] = str::sprintf("<DirectoryEntry>\r\n<Name>%s</Name>\r\n<Telephone>%s</Telephone>\r\n"
                                    "</DirectoryEntry>\r\n",
            str::arg_str(xml_tree::txt2xml(name)), str::arg_str(xml_tree::txt2xml(telephone)));
    }
    if (entries.empty())
        return str();
    str out = str::sprintf("<?xml version=\"1.0\" encoding=\"UTF-8\"?><KeloIPPhoneDirectory>\r\n<Title>%s</Title>\r\n"
                           "<Prompt>%s</Prompt>\r\n",
        str::arg_str(xml_tree::txt2xml(get_canonical_display_name(queue))),
        str::arg_str(xml_tree::txt2xml(get_canonical_user_name(queue))));
    for (auto const& [key, entry] : entries)
        out += entry;
    out += "</KeloIPPhoneDirectory>\r\n";
    return out;
}

namespace {

struct agent_status {
    str unused[3];
    int calls = 0;
    int talk = 0;
    int hold = 0;
};

str duration_of(int seconds) { return duration(decimal(seconds)); }

// Compares two local days as (year, month, day): negative when a is earlier.
int compare_days(int ay, int am, int ad, int by, int bm, int bd)
{
    if (ay != by)
        return ay < by ? -1 : 1;
    if (am != bm)
        return am < bm ? -1 : 1;
    return ad == bd ? 0 : ad < bd ? -1 : 1;
}

} // namespace

str get_login_duration(int agent, int queue, atimestamp const& day_start, bool logged_in_now)
{
    long long const start = day_start.get_time();
    long long const end = start + 86400;
    long long const now = atimestamp::now().get_time();
    int first = 86400, last = 0, total = 0;
    str text;
    for (int row : login.search_list(login_extension, decimal(agent), login_group, decimal(queue), INT_MAX, 0, false)) {
        str const s = login.get(row, login_start);
        long long s0 = 0;
        if (!s.empty()) {
            long long const t = atimestamp(s).get_time();
            if (t < start || t >= end)
                continue;
            s0 = t - start;
        }
        str const n = login.get(row, login_end);
        // A period left open by an agent who is not logged in now (a stop
        // that wrote no end) is no login: the queue's own list decides, as
        // on the queue's page.
        if (n.empty() && !logged_in_now)
            continue;
        first = s0 < first ? int(s0) : first;
        long long e0;
        if (n.empty())
            e0 = now - start;
        else {
            long long const t = atimestamp(n).get_time();
            e0 = t >= start && t < end ? t - start : 86400;
        }
        last = e0 > last ? int(e0) : last;
        total += int(e0 - s0);
        int const sm = int((s0 + 30) / 60), em = int((e0 + 30) / 60);
        if (!text.empty())
            text += ' ';
        if (n.empty())
            text += str::sprintf("%02d:%02d-", str::arg_int(sm / 60), str::arg_int(sm % 60));
        else
            text += str::sprintf("%02d:%02d-%02d:%02d", str::arg_int(sm / 60), str::arg_int(sm % 60),
                str::arg_int(em / 60), str::arg_int(em % 60));
    }
    if (first >= last)
        return str();
    int const fm = (first + 30) / 60, lm = (last + 30) / 60, span = lm - fm;
    return str::sprintf("%s (%02d:%02d / %02d:%02d)", str::arg_str(text), str::arg_int((total + 30) / 3600),
        str::arg_int(((total + 30) / 60) % 60), str::arg_int(span / 60), str::arg_int(span % 60));
}

void get_acd_stat(int queue, std::map<str, str>& values, bool previous_day, bool with_calls)
{
    int const domain = get_domain(queue);
    str const zone = get_domain_tz(domain);
    long long const reference = atimestamp::now().get_time() - (previous_day ? 1800 : 0);
    int ry, rm, rd;
    atimestamp const day_start = timezone_entry::get_day_start(static_cast<unsigned int>(reference), zone, ry, rm, rd);
    values[str("date")] = str::sprintf("%04d/%02d/%02d", str::arg_int(ry), str::arg_int(rm), str::arg_int(rd));
    char const* const reasons[] = {"rw", "rr", "hw", "hr", "user", "soap"};
    int reason_count[6] = {};
    int total_calls = 0, answered = 0, talked = 0;
    long long ivr = 0, ring = 0, talk = 0, hold = 0;
    std::map<int, agent_status> agents;
    str calls;
    // Newest first, and no further back than the first record of an earlier
    // day: a busy queue's history is not read on every wall-board refresh.
    for (int row = ivr_cdr.last(ivr_cdr_user, decimal(queue)); row != 0; row = ivr_cdr.prev(row, ivr_cdr_user)) {
        int const w = utils::round_ms(ivr_cdr.get(row, ivr_cdr_duration_ivr));
        int const r = utils::round_ms(ivr_cdr.get(row, ivr_cdr_duration_ring));
        int const t = utils::round_ms(ivr_cdr.get(row, ivr_cdr_duration_talk));
        int const h = utils::round_ms(ivr_cdr.get(row, ivr_cdr_duration_hold));
        long long const when = atimestamp(ivr_cdr.get(row, ivr_cdr_time_start)).get_time() + w + r + t;
        int offset, year, weekday, month, day, hour, minute, second;
        timezone_entry::get_localtime3(static_cast<unsigned int>(when), zone, offset, year, weekday, month, day, hour,
            minute, second);
        int const order = compare_days(year, month, day, ry, rm, rd);
        if (order > 0)
            continue;
        if (order < 0) {
            if (year != ry)
                log_msg(log_group::app, 5,
                    str::sprintf("Ref year %d, year %d, total acd calls %d", str::arg_int(year), str::arg_int(ry),
                        str::arg_int(total_calls)));
            else if (month != rm)
                log_msg(log_group::app, 5,
                    str::sprintf("Ref month %d, month %d, total acd calls %d", str::arg_int(month), str::arg_int(rm),
                        str::arg_int(total_calls)));
            else
                log_msg(log_group::app, 5,
                    str::sprintf("Ref day %d, day %d, total acd calls %d", str::arg_int(day), str::arg_int(rd),
                        str::arg_int(total_calls)));
            break;
        }
        total_calls++;
        int const agent = ivr_cdr.get(row, ivr_cdr_extension).value();
        str const time_of_day = str::sprintf("%02d:%02d", str::arg_int(hour), str::arg_int(minute));
        str const caller = html(get_display_name(ivr_cdr.get(row, ivr_cdr_from), domain, str()));
        str const called = html(get_display_name(
            ivr_cdr.get(row, ivr_cdr_to), domain, agent != 0 ? get_canonical_user_name(agent) : str()));
        if (agent == 0) {
            str const reason = ivr_cdr.get(row, ivr_cdr_reason);
            for (int k = 0; k < 6; k++)
                if (reason == reasons[k])
                    reason_count[k]++;
            if (with_calls)
                calls += str::sprintf("<tr><td class=\"cText\">%s</td><td class=\"cText\">%s</td><td "
                                      "class=\"cText\">%s</td><td class=\"cText\"></td><td class=\"cText\">%s</td><td "
                                      "class=\"cText\">%s</td></tr>\r\n",
                    str::arg_str(caller), str::arg_str(called), str::arg_str(time_of_day), str::arg_str(duration_of(w)),
                    str::arg_str(duration_of(r)));
            continue;
        }
        ivr += w;
        ring += r;
        talk += t;
        hold += h;
        answered++;
        if (t > 0)
            talked++;
        agent_status& a = agents[agent];
        a.calls++;
        a.talk += t;
        a.hold += h;
        if (with_calls)
            calls += str::sprintf("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s"
                                  "</td></tr>\r\n",
                str::arg_str(caller), str::arg_str(called), str::arg_str(time_of_day),
                str::arg_str(html(get_canonical_user_name(agent))), str::arg_str(duration_of(w)),
                str::arg_str(duration_of(r)), str::arg_str(duration_of(t)), str::arg_str(duration_of(h)));
    }
    char const* const reason_keys[] = {
        "redirect_waiting", "redirect_ringing", "hangup_waiting", "hangup_ringing", "user_interaction", "reason_soap"};
    for (int k = 0; k < 6; k++)
        values[str(reason_keys[k])] = decimal(reason_count[k]);
    values[str("total_ivr")] = duration_of(int(ivr));
    values[str("total_ring")] = duration_of(int(ring));
    values[str("total_talk")] = duration_of(int(talk));
    values[str("total_hold")] = duration_of(int(hold));
    values[str("avg_ivr")] = duration_of(answered ? int(ivr / answered) : 0);
    values[str("avg_ring")] = duration_of(answered ? int(ring / answered) : 0);
    values[str("avg_talk")] = duration_of(talked ? int(talk / talked) : 0);
    values[str("avg_hold")] = duration_of(talked ? int(hold / talked) : 0);
    values[str("total_calls")] = decimal(total_calls);
    values[str("total_completed")] = decimal(
        total_calls - reason_count[0] - reason_count[1] - reason_count[2] - reason_count[3] - reason_count[4]);
    if (with_calls)
        values[str("calls")] = calls;
    int const row = users.get(queue, users_type_index).value();
    str configured = acds.get(row, acd_all_agents);
    str const escalation = acds.get(row, acd_escalation_agents);
    if (!configured.empty() && !escalation.empty())
        configured += ' ';
    configured += escalation;
    for (int i = 0;; i++) {
        str const name = configured.get_field(i, ' ');
        if (name.empty())
            break;
        agents.emplace(find_user(domain, name, false), agent_status());
    }
    std::map<str, str> rows;
    for (auto const& [agent, status] : agents) {
        if (!users.has_row(agent))
            continue;
        str const name = get_canonical_user_name(agent);
        rows[name] = str::sprintf("<td class=\"cText\">%s</td><td class=\"cText\">%s</td><td class=\"cText\">%s</td><td "
                                  "class=\"cText\">%d</td><td class=\"cText\">%s</td><td class=\"cText\">%s</td><td "
                                  "class=\"cText\">%s</td><td class=\"cText\">%s</td>",
            str::arg_str(html(name)), str::arg_str(html(get_canonical_display_name(agent))),
            str::arg_str(html(get_login_duration(agent, queue, day_start, acd::logged_in(agent, queue)))),
            str::arg_int(status.calls),
            str::arg_str(duration_of(status.talk)), str::arg_str(duration_of(status.hold)),
            str::arg_str(duration_of(status.calls ? status.talk / status.calls : 0)),
            str::arg_str(duration_of(status.calls ? status.hold / status.calls : 0)));
    }
    str agent_rows;
    for (auto const& [name, cells] : rows)
        agent_rows += str("<tr>") + cells + str("</tr>\r\n");
    values[str("agents")] = agent_rows;
}

std::set<str> acd::get_waiting_calls(int acd_account)
{
    std::set<str> callers;
    int const domain = get_domain(acd_account);
    for (int cobj :
        cobjs.search_list(cobj_ivr_type, c_type_acd, cobj_ivr_user, decimal(acd_account), INT_MAX, 0, false)) {
        str const state = cobjs.get(cobj, cobj_ivr_state);
        if (state != "init" && state != "waiting" && state != "next")
            continue;
        str const caller = get_display_name(cobjs.get(cobj, cobj_from), domain, str());
        if (!caller.empty())
            callers.insert(caller);
    }
    return callers;
}

str get_agent_state(str const&, int extension, int recover_seconds)
{
    if (get_extension_parm(extension, extensions_dnd) == "true")
        return str("dnd");
    // A hot-seated agent is reachable only where the seat is.
    if (get_registrations(get_hot_seat_account(extension), str()).empty())
        return str("not registered");
    str const avail = get_extension_parm(extension, extensions_available_timestamp);
    if (!avail.empty() && rtimestamp::now_precise().diff_s(rtimestamp(avail)) < recover_seconds)
        return str("recovering");
    if (legs.search(leg_extension, decimal(extension)) != 0)
        return str("in call");
    return str("available");
}

str get_agent_names(std::set<int> const& agents)
{
    str out;
    for (int agent : agents) {
        if (!out.empty())
            out += ", ";
        out += get_canonical_user_name(agent);
    }
    return out;
}

str get_agent_info(int queue_row, str const& name, int domain)
{
    int recover_seconds = acds.get(queue_row, acd_recover_time).value();
    if (recover_seconds < 1)
        recover_seconds = 5;
    int const account = find_user(domain, name, false);
    return account <= 0 ? str() : get_agent_state(name, account, recover_seconds);
}
