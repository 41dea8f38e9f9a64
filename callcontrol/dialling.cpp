#include "callcontrol/dialling.h"

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/starcodes.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "accounts/report_hooks.h"
#include "accounts/permission.h"
#include "sip/from_to_spec.h"

namespace {

// The n-th item of a blank-separated list, runs of blanks counting as one;
// empty past the end.
str blank_field(str const& list, int n)
{
    unsigned char const* p = list.buffer();
    int const len = list.length();
    int i = 0;
    for (int k = 0;; k++) {
        while (i < len && p[i] == ' ')
            i++;
        if (i >= len)
            return str();
        int j = i;
        while (j < len && p[j] != ' ')
            j++;
        if (k == n)
            return list.substr(i, j - i);
        i = j;
    }
}

// The position of the number in the list; -1 when absent.
int blank_position(str const& list, str const& number)
{
    for (int k = 0;; k++) {
        str const f = blank_field(list, k);
        if (f.empty())
            return -1;
        if (f == number)
            return k;
    }
}

bool has_prefix(str const& text, str const& code)
{
    return !code.empty() && text.length() >= code.length() && text.leftstr(code.length()) == code;
}

// A name-address whose display name and user are the number, at the
// domain's canonical name, in the scheme of the given URI.
str number_address(str const& number, int domain, str const& scheme)
{
    sip_uri const uri(scheme.empty() ? str("sip") : scheme, number, get_canonical_domain_name(domain), str());
    str out = from_to_spec::quoted_display_name(number, true);
    out += " <";
    out += uri.serialize();
    out += '>';
    return out;
}

// The dialling-time steps of an emergency number: the administrator's
// e-mail, the extension's emergency destination, the priority mark.
str emergency_steps(int cobj, int leg, int account, int domain, str const& dialled, int index)
{
    from_to_spec const caller(cobjs.get(cobj, cobj_from));
    str const caller_user = caller.addr_spec().get_user();
    str const local = timezone_entry::get_localtime(static_cast<unsigned int>(atimestamp::now().get_time()), get_domain_tz(domain));
    str const subject = str::sprintf("%s is calling %s!", caller_user, dialled);
    str const body = str::sprintf("Account %s is calling the emergency number %s at %s/%s/%s %s",
        get_canonical_useratdomain(account), dialled, blank_field(local, 0), blank_field(local, 1),
        blank_field(local, 2), blank_field(local, 3));
    report_admin_email(ctrl_settings::email_emergency_call, subject, body, str());
    str const list = get_extension_parm(account, extensions_emergency_destination);
    str destination = blank_field(list, index);
    if (destination.empty())
        destination = blank_field(list, 0);
    str target;
    if (!destination.empty()) {
        log_msg(
            log_group::app, 4, str::sprintf("Calling emergency number %s from extension %s", destination, caller_user));
        target = number_address(destination, domain, caller.addr_spec().get_scheme());
        soap_set_callerid(legs.get(leg, leg_call_id), target, cobjs.get(cobj, cobj_from), false);
    }
    cobjs.set(cobj, cobj_priority, cobj_priority_911, false, false);
    return target;
}

// A code replaced the destination: the call's To and the caller's display.
void new_destination(int cobj, int leg, str const& to)
{
    cobjs.set(cobj, cobj_to, to, false, false);
    soap_set_callerid(legs.get(leg, leg_call_id), to, cobjs.get(cobj, cobj_from), false);
}

} // namespace

bool check_e911(int domain, str const& number)
{
    return blank_position(domains.get(domain, domains_emergency_numbers), number) >= 0;
}

bool is_emergency_call(int domain, str const& number) { return number == "911" || check_e911(domain, number); }

bool is_starcode(int domain, str const& dialled, int& emergency_index)
{
    if (dialled.length() > 0 && dialled[0] == '*')
        return true;
    for (str const* column : {&domains_code_govm, &domains_code_wakeup, &domains_code_credit}) {
        str const code = domains.get(domain, *column);
        if (!code.empty() && dialled == code)
            return true;
    }
    if (has_prefix(dialled, domains.get(domain, domains_code_intercom))
        || has_prefix(dialled, domains.get(domain, domains_code_callcell)))
        return true;
    int const k = blank_position(domains.get(domain, domains_emergency_numbers), dialled);
    if (k >= 0) {
        emergency_index = k;
        return true;
    }
    return false;
}

bool match_rest_of_starcodes(int domain, str const& dialled)
{
    static str const* const columns[] = {&domains_code_park, &domains_code_return, &domains_code_redial,
        &domains_code_cfr, &domains_code_cfaa, &domains_code_cfae, &domains_code_cfad, &domains_code_cfbe,
        &domains_code_cfbd, &domains_code_cfne, &domains_code_cfnd, &domains_code_bcide, &domains_code_bcidd,
        &domains_code_banoe, &domains_code_banod, &domains_code_dnde, &domains_code_dndd,
        &domains_code_agent_login, &domains_code_agent_logout, &domains_code_clrvm, &domains_code_intercom,
        &domains_code_govm, &domains_code_rec, &domains_code_transfer, &domains_code_conference,
        &domains_code_trace, &domains_code_vme, &domains_code_vmd, &domains_code_barge, &domains_code_listen,
        &domains_code_teach, &domains_code_white, &domains_code_black, &domains_code_page, &domains_code_seize,
        &domains_code_unseize, &domains_code_callcell, &domains_code_wakeup, &domains_code_credit,
        &domains_code_cleanup, &domains_code_transfer_cell};
    for (str const* c : columns)
        if (has_prefix(dialled, domains.get(domain, *c)))
            return true;
    return false;
}

void dial_a_number(int account, int cobj, sip_uri const& destination, str const& dialled_text, named_to to_name)
{
    int const leg = call_primary_side(cobj);
    if (check_loop_count(cobj)) {
        cobj_hangup(cobj, 482, str("Loop Detected"));
        return;
    }
    dialog_hangup_all_others(cobj, leg);
    sip_uri uri = destination;
    soap_set_mohfile(legs.get(leg, leg_call_id), str(), 0, -4);

    str const number = uri.get_user();
    int const domain = account ? get_domain(account) : 0;
    int emergency = -1;
    bool const star = account != 0 && !number.empty() && is_starcode(domain, number, emergency) && is_extension(account);
    if (!star) {
        if (!dialled_text.empty() && is_extension(account))
            set_extension_parm(account, extensions_call_redial, dialled_text);
    } else {
        str target;
        str const intercom = domains.get(domain, domains_code_intercom);
        str const callcell = domains.get(domain, domains_code_callcell);
        str const code_return = domains.get(domain, domains_code_return);
        str const code_redial = domains.get(domain, domains_code_redial);
        if (!code_return.empty() && number == code_return) {
            target = get_extension_parm(account, extensions_call_return);
            new_destination(cobj, leg, target);
        } else if (!code_redial.empty() && number == code_redial) {
            target = get_extension_parm(account, extensions_call_redial);
            new_destination(cobj, leg, target);
        } else if (has_prefix(number, intercom)) {
            str const rest = number.substr(intercom.length());
            int const to = rest.empty() ? 0 : find_user(domain, rest, false);
            if (to != 0) {
                bool const permitted = check_permission(account, to, extensions_intercom, false);
                set_ivr_user(cobj, 0, str("attendant"));
                if (permitted) {
                    attendant_intercom(cobj, rest);
                    return;
                }
                log_msg(log_group::app, 5, str::sprintf("No permission to intercom to %s", dialled_text));
            }
        } else if (has_prefix(number, callcell)) {
            str const rest = number.substr(callcell.length());
            int const to = rest.empty() ? 0 : find_user(domain, rest, false);
            if (to != 0) {
                if (to == account || check_permission(account, to, extensions_callcell, true)) {
                    set_ivr_user(cobj, 0, str("attendant"));
                    attendant_call_cell(cobj, rest);
                    return;
                }
                log_msg(log_group::app, 5, str::sprintf("No permission to call the cell phone to %s", dialled_text));
            }
        } else {
            str const d = cobj_decimal(domain);
            int row = adrbook.search(adrbook_domain, d, adrbook_speed, number, adrbook_user, cobj_decimal(account));
            if (row == 0)
                row = adrbook.search(adrbook_domain, d, adrbook_speed, number, adrbook_user, str());
            str const speed = adrbook.get(row, adrbook_number);
            if (row != 0 && !speed.empty()) {
                from_to_spec const from(cobjs.get(cobj, cobj_from));
                target = number_address(speed, domain, from.addr_spec().get_scheme());
                new_destination(cobj, leg, target);
            }
            if (emergency >= 0) {
                str const redirected = emergency_steps(cobj, leg, account, domain, number, emergency);
                if (!redirected.empty())
                    target = redirected;
            }
        }
        if (!target.empty()) {
            uri = from_to_spec(target).addr_spec();
        } else if (emergency < 0) {
            if (handle_starcodes(cobj, leg, account, domain, number))
                return;
        }
    }

    int to = 0;
    int to_domain = domain;
    if (emergency < 0) {
        to_domain = 0;
        get_user_domain(uri, to, to_domain);
    }
    if (to != 0) {
        if (account != 0) {
            int const line = colines.search(coline_seized_user, cobj_decimal(account));
            if (line != 0)
                button_release_shared(line);
        }
        str const type = users.get(to, users_type_name);
        if (type == "extensions") {
            set_ivr_user(cobj, 0, str("attendant"));
            // A star code may have placed legs since the clearing above.
            if (star)
                attendant_start(cobj, to, false);
            else
                attendant_start_cleared(cobj, to, to == to_name.account && to_name.text ? *to_name.text : str::null);
        } else if (type == "attendants") {
            set_ivr_user(cobj, to, str("attendant"));
            attendant_start(cobj, 0, true);
        } else {
            static char const* const features[][2] = {{"callingcards", "extcall"}, {"hunts", "hunt"},
                {"conferences", "conference"}, {"orbits", "orbit"}, {"hoots", "hoot"}, {"acds", "acd"},
                {"srvflags", "srvflag"}, {"ivrnodes", "ivrnode"}};
            for (auto const& f : features)
                if (type == f[0]) {
                    set_ivr_user(cobj, to, str(f[1]));
                    feature_start(cobj, str(f[1]), str());
                    return;
                }
            cobj_hangup(cobj, 404, str("Not Found"));
        }
        return;
    }
    int const mailbox = is_direct_mailbox(to_domain, uri.get_user());
    if (mailbox != 0) {
        set_ivr_user(cobj, mailbox, str("mailbox"));
        mailbox_set_diversion(cobj, mailbox, str("unconditional"));
        feature_start(cobj, str("mailbox"), str());
        return;
    }
    set_ivr_user(cobj, account, str("extcall"));
    feature_start(cobj, str("extcall"), uri.serialize());
}
