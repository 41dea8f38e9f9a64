#pragma once
// What the pages show of an ACD queue: its calls now and its latest finished
// calls, as table rows. They only read (the call objects of the queue and
// its call records). Under ctrl_run_mutex.

#include "foundation/str.h"

// One row per call of the queue in call-object order: caller, called (with
// the answering agent), the state as one of the three labels, and the time in
// the present phase as minutes:seconds. The page and the flag do not change
// the rows.
str html_queue_list(int domain, int queue, str const& page, str const& connected_label, str const& ringing_label,
    str const& waiting_label, bool with_delete);
// The queue's latest count finished calls, newest first: when it ended its
// waiting, ringing and talking, caller, called, agent and the four durations.
str get_acd_call_list(int queue, int count);
