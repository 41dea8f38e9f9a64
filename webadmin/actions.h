#pragma once
// The form actions of the administration and user pages: a POST of a form
// (URL-encoded or multipart) or a GET with query arguments arrives here from
// the web server with the page path and the decoded fields, runs at most one
// action of the first chain and every bulk action of the second, and is
// answered with the page, which shows the new state. Every action decides
// its rights through webadmin/permission.h. All under ctrl_run_mutex.

#include <map>
#include <memory>
#include <vector>

#include "foundation/str.h"
#include "webadmin/permission.h"

class http_request;
struct staged_restore;
struct staged_domain_archive;
class session;

// Field name to value, one value per name, ordered by name (byte-wise).
using form_fields = std::map<str, str>;

// One request being dispatched, as every form action sees it. An action
// decides its rights from `actor` through webadmin/permission.h; it sets
// `answered` when it has sent its own answer (a download), so that the page
// is not sent after it.
struct form_request {
    http_request& r;
    session& s;
    web_actor actor; // the session as the request came in
    str domain;      // the session's "domain", taken once at the start
    form_fields& fields;
    bool answered = false;
};
// A form action of the keyword tables (webadmin/actions.cpp).
using action_function = void (*)(form_request& q, str const& keyword);

// Fills web_services.post_file and post_form_data. At start-up.
void install_webadmin();

// The web server's two entry points (through those hooks).
void webadmin_post_file(http_request& r, str const& page, form_fields& fields);
// A body without its closing delimiter is answered 400 and the connection
// closed: nothing is dispatched.
void webadmin_post_form_data(http_request& r, str const& page, str const& body, str const& boundary);
// The restore staged from the request's spooled archive before its keyword
// ran (null when there is none): the keyword takes it to commit.
std::unique_ptr<staged_restore> take_staged_restore(http_request const& r);

// Every keyword of the two chains that changes state (all but those that
// only choose what a page shows), and the values of "acc_action": what a
// request must carry a posted form token for.
std::vector<str> state_changing_form_keywords();
std::vector<str> account_action_values();

// The multipart split alone. Text fields lose blanks and tabs at both ends
// (logged with the field's name and lengths, never its value); a part that
// carries a file (a "filename" parameter or a Content-Type of its own) keeps
// its bytes exactly. False, with fields untouched, when the body is not a
// whole multipart body of that boundary.
bool split_multipart(str const& body, str const& boundary, form_fields& fields);

// The settings form: one field per setting name, the administrator's new
// password twice ("pw_pass1", "pw_pass2"), the e-mail password twice
// ("email_pass", "email_pass2"). An empty or mismatched password pair
// changes nothing. Written to the configuration file once at the end.
// A port setting that is no number from 1 to 65535 is not stored. What was
// refused goes into results: "pass_mismatch" (the first field of the pair),
// "port_invalid" (the field).
// Nothing is stored when one field is refused: also "pass_short" (the new
// administrator's password breaks admin_password_acceptable) and
// "legs_invalid".
void do_action_save(form_fields const& fields, std::map<str, str>& results);
// The rule of the system administrator's password: at least the users'
// length (and never less than 6), and not the login name.
int admin_password_min_length();
// `login`: the login name the same form sets, if any.
bool admin_password_acceptable(str const& password, str const& login);
// A new domain from "primary_name" and "alias_name", filled from the domain
// export archive in "file" when that is not empty. Never renames the domain
// the session has open. Result flags go into the session's variables.
int do_action_adddomain(session& s, form_fields const& fields, staged_domain_archive const* staged = nullptr);
// What a domain archive brought into the domain, for the page: its name,
// then the accounts, trunks, dial plans, address book entries, voicemail
// messages and the number of audio files that came with it.
str imported_domain_text(int domain, int audio_files);

// May the request point the session at the row of "id" (an account),
// "trunk" or "dialplan"? Type 0 may choose any; type 1 rows of its own
// domain; users and console users only their own account. A real attempt at
// another domain's row is logged.
// The queues the wall board of the extension offers: those its "showacd"
// names and those it is an agent of, by their names.
std::vector<str> wall_board_queues(int account);

bool check_domain_permission(form_fields const& fields, session const& s, str const& key);

// What a list's bulk action did with the rows its check boxes select.
enum class selection { none, refused, done };
// The rows a list's check boxes select: every field named by a word, "_" and
// a row id above 0, in field order. All or nothing: when one of them may not
// be touched (another tenant's, or no row at all) none is acted on.
template <class May, class Apply> selection act_on_selected(form_fields const& fields, May&& may, Apply&& apply)
{
    std::vector<int> rows;
    for (auto const& f : fields) {
        int const row = f.first.get_field(1, '_').value();
        if (row <= 0)
            continue;
        if (!may(row))
            return selection::refused;
        rows.push_back(row);
    }
    if (rows.empty())
        return selection::none;
    for (int row : rows)
        apply(row);
    return selection::done;
}
// The page's word for it: "Refused: nothing was changed." or "Nothing was
// changed."; a selection acted on is told by its keyword.
void answer_selection(session& s, selection outcome);

// The bulk actions of the account lists: a field named by a word, "_" and a
// user_alias row id selects that alias, acted on only when the actor may
// touch every selected one (webadmin/permission.h). Those of the last five
// stay in the session's open domain whatever the session's type.
selection do_action_delete_selected_accounts(web_actor const& a, form_fields const& fields);
selection do_action_disable_selected_accounts(web_actor const& a, form_fields const& fields);
selection do_action_enable_selected_accounts(web_actor const& a, form_fields const& fields);
selection do_action_reboot_selected_accounts(web_actor const& a, form_fields const& fields);
selection do_action_clear_registrations(web_actor const& a, form_fields const& fields);
selection do_action_remove_cellphone(web_actor const& a, form_fields const& fields);
selection do_action_remove_email(web_actor const& a, form_fields const& fields);
selection do_action_remove_mac(web_actor const& a, form_fields const& fields);
selection do_action_reset_dnd(web_actor const& a, form_fields const& fields);
// The user_alias row a selection field names; 0 for a field that selects
// nothing.
int selected_alias(str const& field_name);

// A contact stored by hand for the session's account ("id") in the session's
// domain; event "dialog" for an http(s) contact.
void add_registration(session const& s, str const& contact, str const& event);
