#pragma once
// The e-mails of the attendant: a dropped black-listed caller, a missed
// call. Queued through the reports' hooks; nothing without them.

#include "foundation/str.h"

void email_black_call(int extension, int call_object, str const& number);
void email_dom_black_call(int call_object, str const& number, int domain);
void email_missed_call(int extension, int call_object);
