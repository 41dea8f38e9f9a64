// The attendant's night service (the first pair of a service flag that is
// on and a destination takes every call), fax-tone detection for menus that
// react to a fax, and the hand-over to a menu entry's destination.
#include "accounts/domain.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/soap_dialog.h"
#include "db/config.h"
#include "db/tables.h"
#include "features/attendant.h"
#include "features/night_service.h"
#include "features/srvflag.h"
#include "foundation/trace.h"
#include "sip/sip_uri.h"

int night_destination(int domain, str const& flags, str const& destinations, char const* not_a_flag, str& destination)
{
    for (int i = 0;; i++) {
        str const flag = flags.get_field(i, ' ');
        destination = purify_telnumber_input(domain, destinations.get_field(i, ' '));
        if (flag.empty() || destination.empty())
            return -1;
        if (flag.icmp("#t"))
            return i;
        int const account = find_user(domain, flag, false);
        if (account != 0 && users.get(account, users_type_name) == "srvflags") {
            if (get_flag_state(account) == "true")
                return i;
            continue;
        }
        log_msg(log_group::app, 3, str::sprintf(not_a_flag, flag));
    }
}

bool attendant::check_night()
{
    if (attendant_row == 0)
        return false;
    str destination;
    int const pair = night_destination(domain, attendant_column(attendants_flag), attendant_column(attendants_night),
        "Attendant: Account %s is not a Service Flag", destination);
    if (pair < 0)
        return false;
    if (attendant_column(attendants_flag).get_field(pair, ' ').icmp("#t"))
        log_msg(log_group::app, 7, str::sprintf("Attendant: Redirect all calls to %s", destination));
    else
        log_msg(log_group::app, 7, str::sprintf("Attendant: Goto night service %s", destination));
    int const c = cobj;
    cobj = 0;
    dial_a_number(account, c, convert_to_uri(destination, domain), cobjs.get(c, cobj_to));
    return true;
}

void attendant::check_fax()
{
    if (attendant_row == 0)
        return;
    static str const* const inputs[10] = {&attendants_input_0, &attendants_input_1, &attendants_input_2,
        &attendants_input_3, &attendants_input_4, &attendants_input_5, &attendants_input_6, &attendants_input_7,
        &attendants_input_8, &attendants_input_9};
    for (str const* input : inputs)
        if (attendant_column(*input).tolower().find(str("f")) >= 0) {
            soap_set_fax(call_id, true);
            return;
        }
}

void attendant::clear_fax()
{
    if (attendant_row != 0)
        soap_set_fax(call_id, false);
}

void attendant::goto_redirect()
{
    clear_fax();
    sip_uri const uri = convert_to_uri(digits, domain);
    int const own = legs.get(leg, leg_extension).value();
    int const c = cobj;
    cobj = 0;
    dial_a_number(own != 0 ? own : account, c, uri, str());
}
