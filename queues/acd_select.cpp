// Agent selection: which agents may take the queue's call now, which of them
// a stage rings, the ringing itself, the ring time-out and the forced logout.
#include <algorithm>
#include <climits>
#include <map>
#include <vector>

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/permission.h"
#include "accounts/registration.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/pending.h"
#include "callcontrol/ringing.h"
#include "callcontrol/soap_dialog.h"
#include "db/tables.h"
#include "features/cell.h"
#include "features/group_display.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "queues/acd.h"

namespace {

int kernel_key()
{
    str const bytes = utils::generate_randbin(4);
    unsigned char const* b = bytes.buffer();
    return static_cast<int>((static_cast<unsigned int>(b[0]) << 23) | (static_cast<unsigned int>(b[1]) << 15) |
        (static_cast<unsigned int>(b[2]) << 7) | (b[3] >> 1));
}

// An agent's account in the domain, 0 (logged) when the name is no
// extension.
int agent_account(int domain, str const& name)
{
    int const account = find_user(domain, name, false);
    if (is_extension(account))
        return account;
    log_msg(log_group::app, 5, str::sprintf("Account %s is not an extension", name));
    return 0;
}

int recover_seconds_of(int queue_row)
{
    int const seconds = acds.get(queue_row, acd_recover_time).value();
    return seconds < 1 ? 5 : seconds;
}

// The queue's logged-in agents, and its escalation agents when asked.
str agents_of(int queue_row, bool escalation)
{
    str list = acds.get(queue_row, acd_logged_agents);
    str const more = acds.get(queue_row, acd_escalation_agents);
    if (escalation && !more.empty()) {
        if (!list.empty())
            list += ' ';
        list += more;
    }
    return list.strip(str(" \t\r\n"));
}

// Each blank-separated name of the list, in order.
template <class F> void each_name(str const& list, F f)
{
    int const n = list.length();
    char const* const p = list.cbuffer();
    for (int i = 0; i < n;) {
        while (i < n && p[i] == ' ')
            i++;
        int const begin = i;
        while (i < n && p[i] != ' ')
            i++;
        if (i > begin)
            f(list.substr(begin, i - begin));
    }
}

} // namespace

int (*acd::random_key)() = &kernel_key;

str acd::agent_list(bool with_escalation) const { return agents_of(queue_row, with_escalation); }

bool extension_available(int call_object, int queue_row, str const& name, int agent, int recover_seconds)
{
    auto refuse = [&](char const* text) {
        log_msg(log_group::app, 8, str::sprintf(text, name));
        return false;
    };
    if (is_on_dnd(agent, 0))
        return refuse("ACD: Extension %s is on DND");
    if (get_registrations(get_hot_seat_account(agent), str()).empty())
        return refuse("ACD: Extension %s has no registrations");
    str const id = decimal(agent);
    if (legs.search(leg_extension, id) != 0) {
        if (acds.get(queue_row, acd_multiple_calls) != "true")
            return refuse("ACD: Extension %s has another call");
        if (get_extension_parm(agent, extensions_callwaiting) == "false")
            return refuse("ACD: Extension %s has call waiting disabled");
        str const mine = decimal(call_object);
        for (int l : legs.search_list(leg_extension, id, INT_MAX, 0, false))
            if (legs.get(l, leg_reference) == mine && legs.get(l, leg_state) == c_alerting) {
                log_msg(log_group::app, 8,
                    str::sprintf("ACD: Extension %s is already in the alerting state for this call %d", name,
                        call_object));
                return false;
            }
    }
    str const avail = get_extension_parm(agent, extensions_available_timestamp);
    if (!avail.empty() && rtimestamp::now_precise().diff_s(rtimestamp(avail)) < recover_seconds)
        return refuse("ACD: Extension %s is in recovery time");
    int const priority = acds.get(queue_row, acd_priority).value();
    if (priority == 0)
        return true;
    int const agent_domain = get_domain(agent);
    for (int q : users.search_list(users_domain, decimal(agent_domain), users_type_name, str("acds"), INT_MAX, 0,
             false)) {
        int const row = users.get(q, users_type_index).value();
        if (row == queue_row)
            continue;
        int const other = acds.get(row, acd_priority).value();
        if (other == 0 || other >= priority)
            continue;
        if (acd::logged_in(agent, q) && !acd::get_waiting_calls(q).empty())
            return refuse(
                "ACD: Free agent %s is not selected becasue a higher priority Q has calls waiting for it");
    }
    return true;
}

std::set<int> acd::available_agents(int call_object, int queue_account, int domain, bool escalation)
{
    int const row = users.get(queue_account, users_type_index).value();
    int const recover = recover_seconds_of(row);
    std::set<int> out;
    each_name(agents_of(row, escalation), [&](str const& name) {
        int const agent = agent_account(domain, name);
        if (agent != 0 && extension_available(call_object, row, name, agent, recover))
            out.insert(agent);
    });
    return out;
}

std::set<int> acd::select_next_agent(int queue_row, std::set<int> const& available)
{
    int n = acds.get(queue_row, acd_speed_limit).get_field(0, '/').value();
    if (n < 1)
        n = 1;
    str const algorithm = acds.get(queue_row, acd_algorithm);
    std::set<int> chosen;
    if (algorithm == "idle") {
        std::vector<int> order;
        str const usage = acds.get(queue_row, acd_agent_usage);
        for (int i = 0;; i++) {
            str const field = usage.get_field(i, ' ');
            if (field.empty())
                break;
            int const id = field.value();
            if (id > 0 && available.count(id) && std::find(order.begin(), order.end(), id) == order.end())
                order.push_back(id);
        }
        // Agents that never took a call come first, the highest id first.
        for (int id : available)
            if (std::find(order.begin(), order.end(), id) == order.end())
                order.insert(order.begin(), id);
        for (int id : order) {
            if (int(chosen.size()) >= n)
                break;
            chosen.insert(id);
        }
        return chosen;
    }
    if (algorithm == "list") {
        str names = acds.get(queue_row, acd_all_agents);
        str const more = acds.get(queue_row, acd_escalation_agents);
        if (!names.empty() && !more.empty())
            names += ' ';
        names += more;
        int const domain = get_domain(users.search(users_type_name, str("acds"), users_type_index, decimal(queue_row)));
        for (int i = 0; int(chosen.size()) < n; i++) {
            str const name = names.get_field(i, ' ');
            if (name.empty())
                break;
            int const account = find_user(domain, name, false);
            if (account == 0) {
                log_msg(log_group::app, 3, str::sprintf("ACD: User %s not found", name));
                continue;
            }
            if (available.count(account))
                chosen.insert(account);
        }
        return chosen;
    }
    std::map<int, int> keys;
    for (int id : available) {
        int key = random_key();
        while (keys.count(key))
            key = random_key();
        keys[key] = id;
    }
    for (auto const& [key, id] : keys) {
        if (int(chosen.size()) >= n)
            break;
        chosen.insert(id);
    }
    return chosen;
}

void acd::next_stage()
{
    str const name = get_canonical_user_name(account);
    int const escalation_time = column(acd_escalation_time).value();
    int delay = column(acd_schedule_delay).value();
    if (delay < 1)
        delay = 5;
    bool const escalation =
        atimestamp::now().diff_s(atimestamp(cobjs.get(cobj, cobj_segment_start))) > escalation_time;
    str const max_calls = column(acd_max_calls);
    if (!max_calls.empty()) {
        int const connected =
            cobjs.count(cobj_ivr_user, decimal(account), cobj_state, c_connected);
        if (connected >= max_calls.value()) {
            // The stage timer stays armed: a call held here at the head of
            // the line would otherwise keep every other caller back.
            arm(c_next_stage, delay * 1000);
            return;
        }
    }
    std::set<int> const available = available_agents(cobj, account, domain, escalation);
    auto go_next = [&] {
        if (state != state_ringing && state != state_next) {
            goto_state(state_next);
            state_changed();
        }
    };
    if (available.empty()) {
        log_msg(log_group::app, 7, str::sprintf("ACD: Next stage in %s has no agents available", name));
        go_next();
    } else {
        std::set<int> const chosen = select_next_agent(queue_row, available);
        log_msg(log_group::app, 7,
            str::sprintf("ACD: Next stage in %s has %d agents available, %s selected", name,
                int(available.size()), get_agent_names(chosen)));
        int const rung = ring_agents(chosen);
        if (rung > 0 && (state == state_waiting || state == state_next)) {
            start_timeout();
            goto_state(state_ringing);
            if (column(acd_ringback) != "false") {
                soap_set_mohfile(call_id, str(), 0, -512);
                set_audio_file(get_ringback_file(account), true);
            }
            state_changed();
        } else {
            go_next();
        }
    }
    arm(c_next_stage, delay * 1000);
}

int acd::ring_agents(std::set<int> const& agents)
{
    int const primary = leg;
    bool const secure = legs.get(primary, leg_secure) == "true";
    str const melody = column(acd_melody);
    str const from = get_display_style(cobj, column(acd_display), column(acd_from_header));
    str const to = cobjs.get(cobj, cobj_to);
    int count = 0;
    for (int agent : agents) {
        if (!extension_call_have_more_calls(agent, true, false)) {
            log_msg(log_group::app, 8,
                str::sprintf("Agent %s can not have more calls", get_canonical_user_name(agent)));
            continue;
        }
        std::set<int> const regs = get_registrations(get_hot_seat_account(agent), str());
        if (!regs.empty()) {
            count++;
            initiate_call_to_all_registered_extensions(
                regs, cobj, primary, from, to, 0, agent, secure, melody, str(), false);
        }
        if (get_extension_parm(agent, extensions_cell_acd) == "true" && check_cellphone_time(agent)) {
            bool started = false;
            str const connect = get_extension_parm(agent, extensions_cell_connect);
            for (int row : cells.search_list(cells_user, decimal(agent), INT_MAX, 0, false)) {
                int placed = 0;
                if (try_external_number(placed, cobj, primary, account, cells.get(row, cells_number), connect,
                        dialplan_first_preference) == external_placed &&
                    placed != 0) {
                    legs.set(placed, leg_extension, decimal(agent), false, false);
                    started = true;
                }
            }
            if (started)
                notify_dialog(agent, 0);
        }
    }
    return count;
}

void acd::start_timeout()
{
    str const timeout = column(acd_timeout);
    if (!timeout.empty() && timeout.is_number())
        arm(c_user_timeout, timeout.value() * 1000);
    if (column(acd_ringback) != "false") {
        cancel(c_start_mute);
        cancel(c_start_prompt);
    }
}

void acd::force_agent_logout()
{
    if (column(acd_forced_logout) == "false")
        return;
    for (int l : legs.search_list(leg_reference, decimal(cobj), INT_MAX, 0, false)) {
        if (l == leg)
            continue;
        int const agent = legs.get(l, leg_extension).value();
        if (agent == 0 || !users.has_row(agent))
            continue;
        str const name = get_canonical_user_name(agent);
        if (log_out(agent))
            log_msg(log_group::app, 5, str::sprintf("Logout Agent %s who did not answer the call", name));
        else
            log_msg(log_group::app, 5,
                str::sprintf("Could not logout Agent %s. Check agent group settings", name));
    }
}

void acd::put_agent_to_end(int queue_row, int agent)
{
    str const id = decimal(agent);
    str const usage = acds.get(queue_row, acd_agent_usage);
    str out;
    for (int i = 0;; i++) {
        str const field = usage.get_field(i, ' ');
        if (field.empty())
            break;
        if (field == id)
            continue;
        if (!out.empty())
            out += ' ';
        out += field;
    }
    if (!out.empty())
        out += ' ';
    out += id;
    acds.set(queue_row, acd_agent_usage, out, true, false);
}

bool acd::all_agents_are_logged_out(bool with_escalation) const
{
    bool none = true;
    each_name(agent_list(with_escalation), [&](str const& name) {
        int const agent = none ? agent_account(domain, name) : 0;
        if (agent != 0 && !is_on_dnd(agent, 0))
            none = false;
    });
    return none;
}

bool acd::all_agents_are_not_registered(bool with_escalation) const
{
    bool none = true;
    each_name(agent_list(with_escalation), [&](str const& name) {
        int const agent = none ? agent_account(domain, name) : 0;
        if (agent != 0 && !get_registrations(agent, str()).empty())
            none = false;
    });
    return none;
}

bool acd::logged_in(int extension, int queue_account)
{
    int const row = users.get(queue_account, users_type_index).value();
    str const agents = acds.get(row, acd_logged_agents);
    int const domain = get_domain(extension);
    for (int i = 0;; i++) {
        str const name = agents.get_field(i, ' ');
        if (name.empty())
            return false;
        if (find_user(domain, name, false) == extension)
            return true;
    }
}

bool acd::logged_in(int extension)
{
    for (int q : users.search_list(users_domain, decimal(get_domain(extension)), users_type_name, str("acds"),
             INT_MAX, 0, false))
        if (logged_in(extension, q))
            return true;
    return false;
}

int acd::update_state()
{
    std::multimap<str, int> calls;
    for (str const* s : {&state_ringing, &state_next})
        for (int c : cobjs.search_list(cobj_ivr_type, c_type_acd, cobj_ivr_state, *s, INT_MAX, 0, false))
            calls.emplace(cobjs.get(c, cobj_priority), c);
    for (auto const& [priority, c] : calls)
        if (cobjs.has_row(c))
            acd(c, 0).next_stage();
    return calls.empty() ? 10 : 5;
}
