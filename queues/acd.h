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

// The display names of the callers waiting in the queue (state init,
// waiting or next), each once, in text order; empty names left out.
std::set<str> get_waiting_calls(int acd_account);
// An agent's state in a queue (acd_row its acds row): empty when the name is
// no account of the domain, else "dnd", "not registered", "recovering"
// (available again less than the queue's recover_time ago, 5 s when below
// 1), "in call" or "available".
str get_agent_info(int acd_row, str const& agent, int domain);
