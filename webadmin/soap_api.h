#pragma once
// The SOAP management API: the dispatcher that the web server's router hands
// a SOAP post to, and the operations on tables, accounts, trunks, dial plans,
// domains, queue agents and credit. Runs on the connection thread under
// ctrl_run_mutex.
//
// Who may call: an address of soap_trusted_ip without a logged-in session
// acts as the system administrator; a logged-in session acts with its own
// rights (a domain administrator in its domain only); anybody else is
// refused inside each operation's answer.

#include "foundation/str.h"
#include "webadmin/permission.h"

class session;

struct soap_caller {
    web_actor actor;
};

// Secret values (passwords, PINs) of a request replaced for the log: the
// elements named so, and the Value beside a Name or Parameter naming one.
str soap_mask_secrets(str const& text);

// Digits with an optional point and fraction digits.
bool soap_valid_amount(str const& amount);

void soap_on_http(session& s, bool trusted, int role, str const& request, int& status, str& reason, str& answer);

str soap_db_get(soap_caller const& c, str const& request);
str soap_db_set(soap_caller const& c, str const& request);
str soap_db_search(soap_caller const& c, str const& request);
str soap_db_index(soap_caller const& c, str const& request);
str soap_get_registrations(soap_caller const& c, str const& request);
str soap_count_registrations(soap_caller const& c, str const& request);
str soap_set_ext(soap_caller const& c, str const& request);
str soap_reset_ext(soap_caller const& c, str const& request);
str soap_refer_call(soap_caller const& c, str const& request);
str soap_create_ext(soap_caller const& c, str const& request);
str soap_delete_ext(soap_caller const& c, str const& request);
str soap_create_paging(soap_caller const& c, str const& request);
str soap_delete_paging(soap_caller const& c, str const& request);
str soap_create_trunk(soap_caller const& c, str const& request);
str soap_delete_trunk_api(soap_caller const& c, str const& request);
str soap_create_dialplan(soap_caller const& c, str const& request);
str soap_delete_dialplan(soap_caller const& c, str const& request);
str soap_create_domain(soap_caller const& c, str const& request);
str soap_agent_login(soap_caller const& c, str const& request);
str soap_agent_logout(soap_caller const& c, str const& request);
str soap_add_credit(soap_caller const& c, str const& request);

int get_dial_plan(int domain, str const& name);
bool dial_plan_entry_exists(int plan, str const& pattern);

// Puts an agent into an ACD queue or takes it out; installed by the queues.
// Unset: refused.
extern bool (*soap_acd_agent)(int agent, int queue, bool log_in);

// The call-control and feature operations (MakeCall, ClearCall,
// DirectedPickup, TransferCall, Get/SetDoNotDisturb, Get/SetForwarding, by
// that index) for a caller of the type, domain and account; they set the
// status, reason and answer themselves. Installed by CTI; unset: refused.
extern void (*soap_csta_operation)(int index, int type, int domain, int account, str const& body, int& status,
    str& reason, str& answer);

void install_soap_api();
