#pragma once
// Telephone numbers between their stored global form ("+", country code,
// national number) and what a domain's users dial and see, and the language
// a domain or an extension uses. Under ctrl_run_mutex where a domain or an
// account is read; the form with explicit codes reads no table.

#include <map>
#include <utility>
#include <vector>

#include "db/config.h" // purify_telnumber_input
#include "foundation/str.h"

// A dialled number in global form, or the number unchanged when the codes
// give no rule for it (a failure of the rules is logged at level 7).
str get_global_number(str const& country_code, str const& area_code, str const& number);
str get_global_number(int domain, str const& number);
// The same rules for a number of any length, a short one included; empty
// when they give none.
str get_global_short_number(str const& country_code, str const& area_code, str const& number);
// A global number as a user of the domain dials it.
str get_local_number(int domain, str const& number);
// A global number as a user of the domain dials it through a trunk, from
// the keypad or a phone's call list, and as the dial plan matches it: as
// get_local_number, but a number of the own area keeps its area code. Its
// short form would reach an extension of that number, or match none of
// the plan's entries for the trunk prefix.
str get_dialled_form(int domain, str const& number);
// The number of a local number in the domain's own context
// ("41;phone-context=<a name of the domain>", RFC 3966), the form an
// outside caller without a global number is shown in; empty for anything
// else.
str get_context_number(int domain, str const& user);
// A global number as the domain shows it.
str get_display_number(int domain, str const& number);
// Digits of the country code of a "+" number, by its first two digits; 0
// for anything else.
int country_digits(str const& number);

str get_system_language();
str get_domain_language(int domain);
str get_extension_language(int account);
// The prompt language of the account's domain (not the account's own).
str get_language(int account);
str get_domain_audio(int domain);
str get_extension_audio(int account, int domain);
str get_domain_tones(int domain);

// The phones' dial plans: plan name (lower case) to (vendor, plan text) in
// document order, and the default plan's name. Filled by provisioning.
struct provisioning_dialplans {
    std::map<str, std::vector<std::pair<str, str>>> plans;
    str default_plan;
};
extern provisioning_dialplans dialplans;
// The plan text for the vendor (letter case ignored) of the named plan, or
// of the default plan when there is none of that name; empty when nothing
// fits (a missing vendor is logged).
str get_dialplan(str const& plan, str const& vendor);
