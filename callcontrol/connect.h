#pragma once
// Joining and separating the legs of calls: two legs answered and their media
// bridged, the answering leg of a call object joined with its caller while
// the other forked legs are cancelled, and the hang-up of one leg or of all
// legs but one (leg_hangup and dialog_hangup_all_others, declared with the
// teardown in callcontrol/pending.h). Under ctrl_run_mutex.

#include "foundation/str.h"

// `a` and `b` are bus names of legs. With `answer` both get the 200 (b
// first); then ConnectCalls bridges them.
void calls_connect(str const& a, str const& b, bool answer, bool analyse_a);
// `leg_a`/`a` is the caller's (primary) leg, `leg_b`/`b` the leg that
// answered; every other leg of the call object is cancelled as "completed
// elsewhere".
void connect_two_calls(int cobj, int leg_a, str const& a, int leg_b, str const& b, bool analyse_a);
