#pragma once
// The trunk, dial-plan and rate forms of a domain's pages: loading a trunk
// into the form, saving it, the bulk actions of the trunk list, the dial-plan
// grid and its CSV import, and the lists and the tester these pages show.
// Every action decides through webadmin/permission.h and acts only on rows of
// the session's own domain. All under ctrl_run_mutex.

#include <map>

#include "foundation/str.h"
#include "webadmin/actions.h"

class session;

// The trunk's columns into the session's variables of the trunk form ("trunk"
// = id). The password is shown as the mask when one is stored. A missing row
// fills every variable with the empty text.
void load_session_with_trunk(session& s, str const& id);
// The trunk text of the form ("trunk", "text") onto the trunk; only a trunk
// of the session's domain. `root` lets the text change the trunk's "global".
void save_trunk(session& s, form_fields const& fields, bool root);

// The bulk actions of the trunk list: a field "<word>_<id>" selects trunk id.
// Only trunks the actor may touch (its own domain; any for type 0), and only
// rows that exist: all of the selection or none.
selection do_action_disable_selected_trunks(web_actor const& a, form_fields const& fields);
selection do_action_enable_selected_trunks(web_actor const& a, form_fields const& fields);
selection do_action_delete_selected_trunks(web_actor const& a, form_fields const& fields);

// The trunks a dial plan of the domain may route to: the domain's own and
// every trunk whose "global" is "true", without disabled and inbound-only
// ones; id to name, ascending.
std::map<int, str> trunk_choice_list(str const& domain);

// The dial-plan list of the domain and the grid of one plan.
str html_dial_plans(str const& domain, str const& page, str const& edit_page);
str html_dial_plan(int domain, str const& plan, str const& label_minus, str const& label_plus, str const& label_star,
    str const& label_other, str const& page);
str get_dial_plan_line(str const& entry, str const& index, str const& preference, str const& trunk, str const& pattern,
    str const& replacement, str const& cmc, str const& label_minus, str const& label_other, str const& label_plus,
    str const& label_star, std::map<int, str> const& choices, str const& page);
// The grid or the CSV text ("csv") of the session's dial plan. The posted
// "dialplan" must be the session's plan and of the session's domain. A CSV
// text changes the plan only when every line is valid; otherwise the session
// variable "csv_error" says which line failed and nothing changes.
void save_dial_plan(session& s, form_fields const& fields, bool root);

// The trunk table of the domain's trunk page, and link lists from a template.
str html_trunk_list(session const& s, int domain, str const& page, str const& arg, bool may_edit);
str html_trunk_links(str const& domain, str const& pattern);
str html_dial_plan_links(str const& domain, str const& pattern);

// The dial-plan tester: which entry of the domain's plan of that name takes
// the number, what it becomes and which trunk carries it.
str ajax_test_dialplan(str const& domain, str const& plan_name, str const& input);

// The first-chain actions of these pages (for the dispatcher's table).
void action_addtrunk(form_request& q, str const& keyword);
void action_setrates(form_request& q, str const& keyword);
void action_deletetrunk(form_request& q, str const& keyword);
void action_savetrunk(form_request& q, str const& keyword);
void action_trunkdel(form_request& q, str const& keyword);
void action_trunkreg(form_request& q, str const& keyword);
void action_adddialplan(form_request& q, str const& keyword);
void action_savedial(form_request& q, str const& keyword);
void action_dialplanedit(form_request& q, str const& keyword);
void action_dialplandel(form_request& q, str const& keyword);
void action_dialentrydel(form_request& q, str const& keyword);
void action_bd(form_request& q, str const& keyword);
void action_bc(form_request& q, str const& keyword);
void action_addbutton(form_request& q, str const& keyword);

// The template tags and the template hooks of these pages. At start-up.
void install_trunk_pages();
