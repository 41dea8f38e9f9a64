#pragma once
// The daily reports: an account's call records of the day (extensions their
// connected calls, ACD queues their statistics, other accounts their IVR
// calls) as HTML mail filled from a template, and the domain's inventory as
// a plain-text administrator mail with a text attachment. The day is the
// one in which the moment twelve hours before the sending falls. They run
// under ctrl_run_mutex (the midnight thread).

#include <set>

#include "foundation/str.h"
#include "foundation/timestamp.h"

// The report of the account to each address of the ";"-separated list, in
// the name of the domain; with at_midnight nothing for an account that has
// its own report time.
void send_cdr_email(int domain, int account, str const& recipients, bool at_midnight);
// The queue statistics of the ACD account.
void send_acd_email(int account, str const& recipients);
// The IVR calls of the account.
void send_ivr_email(int account, str const& recipients);
// The caller or callee of a record (a name-address value) as domain shows
// it: "name (number)", the number alone, or the name when it is the number.
str display_in_webinterface(int domain, str const& party);
// "%d:%02d": hour and minute of t in the zone (the default zone when it
// names none).
str get_time(str const& zone, atimestamp const& t);
// The newest extension record of the account; 0 when there is none.
int get_last_call(int account);

// The counts of the domain's accounts by kind and its registrations, as a
// text attachment to the addresses of the list.
void send_domain_status(int domain, str const& recipients);

// The start of the hour of t (GMT hours), and of the hour of t minus a day.
atimestamp get_0_hours_ago(atimestamp const& t);
atimestamp get_24_hours_ago(atimestamp const& t);
// The trunk call records that began in the 24 whole hours before the hour of
// now (trunk 0: all trunks; domain 0: all domains).
void get_trunk_cdr(atimestamp const& now, std::set<int>& ids, int trunk, int domain);
// The domain's trunk calls of that window as an HTML table, to each address
// of the ";"-separated list, in the domain's name.
void send_trunk_cdr_summary(int trunk, int domain, str const& recipients);
