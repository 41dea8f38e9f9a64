#pragma once
// What the pages show of an ACD queue: its calls now and its latest finished
// calls, as table rows. They only read (the call objects of the queue and
// its call records). Under ctrl_run_mutex.

#include <map>
#include <set>

#include "foundation/str.h"
#include "foundation/timestamp.h"

// One row per call of the queue in call-object order: caller, called (with
// the answering agent), the state as one of the three labels, and the time in
// the present phase as minutes:seconds. The page and the flag do not change
// the rows.
str html_queue_list(int domain, int queue, str const& page, str const& connected_label, str const& ringing_label,
    str const& waiting_label, bool with_delete);
// The queue's latest count finished calls, newest first: when it ended its
// waiting, ringing and talking, caller, called, agent and the four durations.
str get_acd_call_list(int queue, int count);

// The figures of the queue's day (today, or with previous_day the day that
// ended half an hour ago, in the time zone of the queue's domain) written
// into values: the counts by reason, the totals and averages of waiting,
// ringing, talk and hold time, the number of calls, the agents' rows and,
// with with_calls, the day's calls as rows. Other keys are left alone.
void get_acd_stat(int queue, std::map<str, str>& values, bool previous_day, bool with_calls);
// The agent's periods logged in to the queue on the day that starts at
// day_start, with the time logged in and the span from first to last.
str get_login_duration(int agent, int queue, atimestamp const& day_start);

namespace acd {
// The callers (display names in the queue's domain) of the queue's calls that
// still wait for an agent: states "init", "waiting" and "next". Distinct
// texts, ascending; a caller without a name is left out.
std::set<str> get_waiting_calls(int acd_account);
}
// The state word of an agent's extension, the first that holds: "dnd", "not
// registered" (where its hot seat is), "recovering" (its last call ended
// fewer than recover_seconds ago), "in call" (it has a leg), "available".
str get_agent_state(str const& name, int extension, int recover_seconds);
// The same for the agent called name in the domain, with the queue's (its
// acds row) recovery time, 5 seconds when below 1; empty when the name is no
// account of the domain.
str get_agent_info(int queue_row, str const& name, int domain);
