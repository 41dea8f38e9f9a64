#pragma once
// The operator console's caches.

#include <map>
#include <utility>

#include "foundation/str.h"
#include "foundation/timestamp.h"

// One cached AJAX answer. A default one has the zero time: stale at once.
struct ajax_result_set {
    rtimestamp expires;
    str text;
    // May be sent again: expires lies at least half a second ahead.
    bool fresh(rtimestamp const& now) const { return expires.diff_ticks(now) >= rtimestamp::ms2ticks(500); }
};

// The wall board's cached answers. The call rows carry the request's labels:
// keyed by the queue and the labels, so that one board's labels never show
// on another's. The figures by queue. Under ctrl_run_mutex.
extern std::map<std::pair<int, str>, ajax_result_set> current_ajax_acd_calls;
extern std::map<int, ajax_result_set> current_ajax_acd_agents;
// Entries of the caches of queue agents and of queue calls.
int current_ajax_acd_agents_size();
int current_ajax_acd_calls_size();

// The AJAX builders and the permission checks of the AJAX actions.
void install_webadmin_ajax();
