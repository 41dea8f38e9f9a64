#pragma once
// Text call control of a computer's telephony driver: requests in its
// "x-tapi" subscription (MakeCall, Drop, CloseCall) and the call-state
// NOTIFYs of the calls it placed. Under ctrl_run_mutex.

#include "foundation/str.h"

namespace cti {

// One request of the subscription's registrations row.
void process_tapi(int registration, str const& text);
// The digits of the text in order, a "+" only before the first of them.
str normalize_address(str const& text);
// The leg marked "account line" changed state or ended.
void tapi_state_changed(int leg, str const& tapi);
// The LINE_CALLSTATE text of a leg state on the line.
str tapi_call_state_message(str const& state, int line);

} // namespace cti

void install_tapi();
