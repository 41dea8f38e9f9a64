#pragma once
// Click-to-dial: the exchange rings the account's own phones first and,
// once one answers, dials the destination. Under ctrl_run_mutex.

#include "foundation/str.h"

// A call object of type "caller" for the account, from the destination to
// the first number (each in the domain's number form), whose first party
// (first, a name or number of the account's domain) is rung: state "c2d"
// (the answering phone is asked to press 1), or with click2dial_start2
// "c2d2" (the phone answers by itself and the destination is dialled at
// once). The SIP Call-ID of the first leg; empty when no call was created (the
// call object is then hung up with 486).
str click2dial_start(int account, str const& first, str const& destination, str const& tag);
str click2dial_start2(int account, str const& first, str const& destination, str const& tag);
