#pragma once
// Charging answered trunk calls against prepaid credit, one period at a time
// and in advance. Under ctrl_run_mutex.

#include "foundation/str.h"

// One charging step of the call object: `leg` is the charged leg (the
// answered trunk leg that carries the rate) and `call_id` its Call-ID, where
// the timers ride, so that they follow the leg through transfers and parks.
// The tones and the advice of charge go to the party the leg is connected to
// at that moment. `amount` is charged once first (the up-front amount);
// `first` is the step at the answer. A call the credit no longer covers for
// one period is hung up with 486. The step at the answer also arms a last
// timer at the end of the periods the credit then covers, so that a lost
// tick cannot let a call run on unpaid.
void dialog_charge(int cobj, int leg, str const& call_id, str const& amount, bool first);
// That last timer ran out: the call is hung up with 486.
void dialog_charge_end(int cobj);
