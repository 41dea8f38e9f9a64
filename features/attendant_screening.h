#pragma once
// What the attendant asks of the screening checks and the cell phones, and
// the e-mails it sends. Under ctrl_run_mutex.

#include <set>

#include "foundation/str.h"

// "white", "black" or empty: the number's list for the account (0: the
// domain's shared entries only).
str get_white_black_type(int account, str const& number, int domain);
bool is_number_anonymous(str const& text);
bool domain_is_canonical(int domain);
// Whether the extension's cell phones ring on this call; fills its `cells`
// rows and its cell delay.
bool check_cellphone(int call_object, int domain, int account, std::set<int>& cells, str& cell_time);

void email_black_call(int extension, int call_object, str const& number);
void email_dom_black_call(int call_object, str const& number, int domain);
void email_missed_call(int extension, int call_object);
