#pragma once
// The checks and suggestions the forms ask for while they are filled in:
// whether a name is taken or known, and the entries that begin with what was
// typed. They only read. Every text goes into the XML escaped. Under
// ctrl_run_mutex.

#include "foundation/str.h"

str ajax_verify_extension(str const& name, str const& domain);
str ajax_verify_service_flag(str const& name, str const& domain);
str ajax_verify_agents(str const& list, str const& domain);
str ajax_suggest_extension(str const& input, str const& domain);
str ajax_suggest_aa(str const& input, str const& domain);
str ajax_suggest_conference(str const& input, str const& domain);
str ajax_suggest_sf(str const& input, str const& domain);
str ajax_suggest_ivr(str const& input, str const& domain);
str ajax_list_speed_dials(str const& input, str const& domain);
// The personal entries of the account (a users row id as text; its own id
// through its alias), or the domain's shared ones when it names none.
str ajax_search_adrbook(str const& input, str const& domain, str const& account);
str ajax_search_accounts(str const& input, str const& domain, str const& account);
