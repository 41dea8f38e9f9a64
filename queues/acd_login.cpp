// Agent login: the queue's list of logged-in agents, and per agent and queue
// the records of the periods it was available.
#include <climits>

#include "accounts/domain.h"
#include "accounts/number_pattern.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/trace.h"
#include "queues/acd.h"

namespace {


std::set<int> queues_of(int extension)
{
    return users.search_list(
        users_domain, decimal(get_domain(extension)), users_type_name, str("acds"), INT_MAX, 0, false);
}

// The queue's own agents (its agents and escalation agents) may always log
// in and out, so that a new queue works without patterns; the queue's
// "jump" patterns let further extensions in or out.
bool allowed(int extension, int queue, bool in)
{
    str const name = get_canonical_user_name(extension);
    int const row = users.get(queue, users_type_index).value();
    for (str const* column : {&acd_all_agents, &acd_escalation_agents}) {
        str const agents = acds.get(row, *column);
        for (int i = 0;; i++) {
            str const agent = agents.get_field(i, ' ');
            if (agent.empty())
                break;
            if (find_user(get_domain(queue), agent, false) == extension)
                return true;
        }
    }
    str const patterns = acds.get(row, acd_jump_in);
    for (int i = 0;; i++) {
        str const pattern = patterns.get_field(i, ' ');
        if (pattern.empty())
            break;
        if (dialplan_match_tel(name, pattern))
            return true;
    }
    log_msg(log_group::app, 8,
        str::sprintf(in ? "Agent %s is not allowed to login %s" : "Agent %s is not allowed to logout from %s", name,
            get_canonical_user_name(queue)));
    return false;
}

// Walks the names of "agents": the others joined by single blanks, with the
// number of them and whether the extension was among them.
struct agent_walk {
    str rest;
    int count = 0;
    bool found = false;
};
agent_walk walk_agents(str const& agents, int extension, bool stop_at_match)
{
    agent_walk w;
    int const domain = get_domain(extension);
    for (int i = 0;; i++) {
        str const name = agents.get_field(i, ' ');
        if (name.empty())
            break;
        if (find_user(domain, name, false) == extension) {
            w.found = true;
            if (stop_at_match)
                break;
            continue;
        }
        if (!w.rest.empty())
            w.rest += ' ';
        w.rest += name;
        w.count++;
    }
    return w;
}

} // namespace

bool acd::log_in(int extension, int queue)
{
    if (!allowed(extension, queue, true))
        return false;
    int const row = users.get(queue, users_type_index).value();
    agent_walk const w = walk_agents(acds.get(row, acd_logged_agents), extension, true);
    if (w.found) {
        track_availability(extension, queue, str(), login_action_login);
        return true;
    }
    str const name = get_canonical_user_name(extension);
    str list;
    if (w.rest.empty())
        list = name;
    else if (acds.get(row, acd_insert_front) == "false")
        list = w.rest + str(" ") + name;
    else
        list = name + str(" ") + w.rest;
    acds.set(row, acd_logged_agents, list, true, false);
    // Its period opens once the queue's list has the agent.
    track_availability(extension, queue, str(), login_action_login);
    notify_state_change(extension);
    log_msg(log_group::app, 8, str::sprintf("Agent %s is logged into %s", name, get_canonical_user_name(queue)));
    return true;
}

bool acd::log_out(int extension, int queue)
{
    if (!allowed(extension, queue, false))
        return false;
    int const row = users.get(queue, users_type_index).value();
    agent_walk const w = walk_agents(acds.get(row, acd_logged_agents), extension, false);
    str const name = get_canonical_user_name(extension);
    str const queue_name = get_canonical_user_name(queue);
    if (!w.found) {
        log_msg(log_group::app, 8, str::sprintf("Agent %s is not logged out of %s (was not logged in)", name, queue_name));
        return false;
    }
    int const minstaff = acds.get(row, acd_minstaff).value();
    if (w.count < minstaff) {
        log_msg(log_group::app, 5,
            str::sprintf("Agent %s attempted to to log out from %s, but the minimum number of %d agents in the queue "
                         "does not allow that",
                name, queue_name, minstaff));
        return false;
    }
    track_availability(extension, queue, login_action_logout, login_action_logout);
    acds.set(row, acd_logged_agents, w.rest, true, false);
    notify_state_change(extension);
    log_msg(log_group::app, 8, str::sprintf("Agent %s is logged out of %s", name, queue_name));
    return true;
}

bool acd::log_in(int extension)
{
    bool any = false;
    for (int q : queues_of(extension))
        any = log_in(extension, q) || any;
    return any;
}

bool acd::log_out(int extension)
{
    bool any = false;
    for (int q : queues_of(extension))
        any = log_out(extension, q) || any;
    return any;
}

void acd::track_availability(int extension, int queue, str const& reason, str const& action)
{
    str const now = atimestamp::now().serialize();
    str const e = decimal(extension);
    str const g = decimal(queue);
    int const newest = login.last(login_extension, e, login_group, g);
    bool const open = newest != 0 && login.get(newest, login_end).empty();
    if (action == login_action_login) {
        // A period opens only where the agent is logged in: do-not-disturb
        // switched off opens none in a queue the agent never joined, which
        // the wall board would then show as logged in.
        if (!open && logged_in(extension, queue)) {
            int const row = login.add_row(false);
            login.set(row, login_extension, e, false, false);
            login.set(row, login_group, g, false, false);
            login.set(row, login_start, now, true, false);
        }
    } else if (open) {
        login.set(newest, login_end, now, false, false);
        login.set(newest, login_reason, reason, true, false);
    } else if (newest == 0) {
        int const row = login.add_row(false);
        login.set(row, login_extension, e, false, false);
        login.set(row, login_group, g, false, false);
        login.set(row, login_end, now, false, false);
        login.set(row, login_reason, reason, true, false);
    }
    // Records that ended before today go, up to the first open one.
    int year, month, day;
    atimestamp const today = timezone_entry::get_day_start(static_cast<unsigned int>(atimestamp(now).get_time()),
        get_domain_tz(get_domain(extension)), year, month, day);
    for (int row : login.search_list(login_extension, e, login_group, g, INT_MAX, 0, false)) {
        str const end = login.get(row, login_end);
        if (end.empty())
            break;
        if (!(today < atimestamp(end)))
            login.delete_row(row);
    }
}

void acd::track_availability(int extension, str const& reason, str const& action)
{
    for (int q : queues_of(extension))
        track_availability(extension, q, reason, action);
}
