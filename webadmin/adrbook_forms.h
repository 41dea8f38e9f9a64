#pragma once
// The address books of the pages: the entry form, the CSV import, the
// deletion of one entry, the bulk actions of the list (delete, white list,
// black list), the speed-dial clean-up and the list builders. A domain's
// shared book belongs to its administrators (types 0 and 1); a personal
// entry to its owner, whom only the owner and the domain's administrators
// may change (webadmin/permission.h decides). Under ctrl_run_mutex.

#include "foundation/str.h"
#include "webadmin/actions.h"
#include "webadmin/user_lists.h"

// Keywords of the first chain.
void action_searchadrbook(form_request& q, str const& keyword);
void action_addadrbook(form_request& q, str const& keyword);
void action_loadadrbook(form_request& q, str const& keyword);
// A CSV text (first name, last name, number, speed dial, matter code) into
// the book of the domain, shared (owner 0) or of the account owner. Read
// whole first: a text of more than 20,000 lines or without one entry (a
// name and a number) changes nothing, "clear" included. Only rows of that
// book are touched. Returns the entries stored.
int import_adrbook(int domain, int owner, str const& csv, bool clear);
void action_adrbookdel(form_request& q, str const& keyword);
// A scheduled conference of the session's account, deleted only by its
// moderator.
void action_delete_conf(form_request& q, str const& keyword);
// The booking's calendar entry and its recording, as downloads; a new
// booking of the session's account from the booking form.
void action_sched_conf(form_request& q, str const& keyword);
void action_load_conf(form_request& q, str const& keyword);
void action_addconf(form_request& q, str const& keyword);

// The bulk actions: a field named by a word, "_" and an `adrbook` row id
// selects that entry; each acts only when the actor may touch every selected
// entry.
selection do_action_delete_selected_addresses(web_actor const& a, form_fields const& fields);
selection do_action_white_list_addresses(web_actor const& a, form_fields const& fields);
selection do_action_black_list_addresses(web_actor const& a, form_fields const& fields);

// Clears the speed-dial code from every other entry of the domain (shared
// and personal alike), each with a log line; an empty code does nothing.
// With an owner, only from that account's personal entries: a user's book
// never changes the shared one or another user's.
void remove_old_speed(str const& domain, int keep, str const& speed, str const& owner = str());

// The entry form's session variables from a row (the page's loader).
void load_session_with_adrbook(session& s, str const& id);

// The portal's list builders (the pages' own are html_adrbook_list). search is matched against the
// builder's fields in lower case; limit below 1 means 10. user 0 gives no
// dial links and an empty personal list.
str pac_adrbook_list(int domain, int user, str const& search, int limit, bool shared, str const& page, str const& arg);
str pac_adrbook_list_iphone(
    int domain, int user, str const& search, int limit, bool shared, str const& page, str const& arg);

// Registers the list tags and the entry loader; at start-up.
void install_adrbook_forms();
