#include "cti/keypress.h"

#include "accounts/colines.h"
#include "accounts/domain.h"
#include "accounts/pending.h"
#include "callcontrol/pending.h"
#include "cti/dialog_notify.h"
#include "db/tables.h"
#include "features/camp.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "sip/from_to_spec.h"

namespace cti {

namespace {

// An empty code is no code: it must not take every number as its own.
bool begins_with(str const& pressed, str const& code)
{
    return !code.empty() && pressed.length() >= code.length() && pressed.leftstr(code.length()) == code;
}
bool equals(str const& pressed, str const& code) { return !code.empty() && pressed == code; }

// The CO line account of the domain by its name; 0 for none or another
// kind of account, whose type row is no line.
int line_account(int domain, str const& name)
{
    int const account = find_user(domain, name, false);
    return account != 0 && users.get(account, users_type_name) == c_colines ? account : 0;
}

// A camp-on call-back that waited for the extension may start once it
// takes calls again and has none.
void keypress_account_free(int account)
{
    if (count_user_calls(account) == 0)
        check_callbacks(account);
}

void set_dnd(int account, bool on)
{
    set_extension_parm(account, extensions_dnd, on ? str("true") : str("false"));
    if (!on)
        keypress_account_free(account);
    email_extension_status(account);
}

void agent_key(int domain, int account, str const& pressed, str const& login, str const& logout)
{
    bool const by_login = begins_with(pressed, login);
    str const name = pressed.substr(by_login ? login.length() : logout.length());
    int const queue = name.empty() ? 0 : find_user(domain, name, false);
    bool in;
    if (login == logout)
        in = !(agent_login_hooks.logged_in && agent_login_hooks.logged_in(account, queue));
    else
        in = by_login;
    if (in) {
        if (queue != 0 && agent_login_hooks.log_in_queue)
            agent_login_hooks.log_in_queue(account, queue);
        else if (queue == 0 && agent_login_hooks.log_in)
            agent_login_hooks.log_in(account);
        keypress_account_free(account);
    } else {
        if (queue != 0 && agent_login_hooks.log_out_queue)
            agent_login_hooks.log_out_queue(account, queue);
        else if (queue == 0 && agent_login_hooks.log_out)
            agent_login_hooks.log_out(account);
    }
    email_extension_status(account);
}

void set_cfa(int account, str const& target)
{
    set_extension_parm(account, extensions_cfa, target);
    email_extension_status(account);
    notify_state_change(account);
}

} // namespace

void button_press(int registration, str const& from, str const& to, str const& body)
{
    (void)body;
    if (registration == 0 || !registrations.has_row(registration))
        return;
    int const domain = registrations.get(registration, registrations_domain).value();
    int const account = registrations.get(registration, registrations_tuser).value();
    // The press speaks for the account whose binding it names: a MESSAGE of
    // another account from that flow changes nothing.
    int sender = 0, sender_domain = 0;
    if (!get_user_domain(from, sender, sender_domain) || sender != registrations.get(registration, registrations_fuser).value() ||
        sender_domain != domain) {
        log_msg(log_group::app, 3, str("Key press refused: the sender is not the registered account"));
        return;
    }
    str const pressed = from_to_spec(to).addr_spec().get_user();
    auto code = [domain](str const& column) { return domains.get(domain, column); };
    str const seize = code(domains_code_seize), unseize = code(domains_code_unseize);
    str const dnde = code(domains_code_dnde), dndd = code(domains_code_dndd);
    str const login = code(domains_code_agent_login), logout = code(domains_code_agent_logout);
    str const cfae = code(domains_code_cfae), cfad = code(domains_code_cfad);
    if (begins_with(pressed, seize)) {
        str const line = pressed.substr(seize.length());
        button_release_shared(domain, line);
        button_seize_shared(domain, registration, line);
    } else if (begins_with(pressed, unseize)) {
        button_release_shared(domain, pressed.substr(unseize.length()));
    } else if (equals(pressed, dnde) || equals(pressed, dndd)) {
        bool on;
        if (dnde == dndd)
            on = get_extension_parm(account, extensions_dnd) != "true";
        else
            on = pressed == dnde;
        set_dnd(account, on);
    } else if (begins_with(pressed, login) || begins_with(pressed, logout)) {
        agent_key(domain, account, pressed, login, logout);
    } else if (begins_with(pressed, cfae)) {
        set_cfa(account, pressed.substr(cfae.length()));
    } else if (equals(pressed, cfad)) {
        set_cfa(account, str());
    }
}

void button_seize_shared(int domain, int registration, str const& line)
{
    int const account = line_account(domain, line);
    if (account == 0) {
        log_msg(log_group::app, 5, str::sprintf("Seize line: Cannot find line %s", str::arg_str(line)));
        return;
    }
    int const coline = users.get(account, users_type_index).value();
    colines.set(coline, coline_seized_user, registrations.get(registration, registrations_fuser), false, false);
    colines.set(coline, coline_seized_timestamp, rtimestamp::now_quick().serialize(), true, false);
    notify_dialog(account, 0);
}

void button_release_shared(int domain, str const& line)
{
    if (int const account = line_account(domain, line); account != 0)
        ::button_release_shared(users.get(account, users_type_index).value());
}

} // namespace cti
