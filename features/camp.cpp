#include "features/camp.h"

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/permission.h"
#include "accounts/registration.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/feature_hooks.h"
#include "db/config.h"
#include "db/tables.h"
#include "features/caller.h"
#include "features/cell.h"
#include "features/screening.h"
#include "foundation/trace.h"
#include "sip/from_to_spec.h"

namespace {

void log_camp(char const* text, str const& number)
{
    log_msg(log_group::app, 5, str::sprintf(text, str::arg_str(number)));
}

} // namespace

bool allow_camp(int call_object, int leg, int domain, int account)
{
    str enabled = domains.get(domain, domains_camp_enabled);
    if (enabled.empty())
        enabled = ctrl_read_registry(ctrl_settings::camp_enabled);
    if (enabled == "false")
        return false;
    str const number =
        get_global_number(domain, from_to_spec(cobjs.get(call_object, cobj_from)).addr_spec().get_user());
    if (number.empty())
        return false;
    str const list = get_white_black_type(account, number, 0);
    if (list == "black") {
        log_camp("Caller %s is on the black list, not allowing camp on", number);
        return false;
    }
    if (list == "white") {
        log_camp("Caller %s is on the white list, allowing camp on", number);
        return true;
    }
    if (find_cellphone(domain, number) != 0) {
        log_camp("Caller %s is known cell phone, allowing camp on", number);
        return true;
    }
    return legs.get(leg, leg_extension).value() != 0;
}

void check_callbacks(int account)
{
    str const id = decimal(account);
    if (int const request = auto_callbacks.first(auto_callback_tuser, id);
        request != 0 && count_user_calls(auto_callbacks.get(request, auto_callback_fuser).value()) == 0) {
        initiate_camp(request);
        return;
    }
    if (int const request = auto_callbacks.first(auto_callback_fuser, id); request != 0 &&
        auto_callbacks.get(request, auto_callback_active) != "true" &&
        count_user_calls(auto_callbacks.get(request, auto_callback_tuser).value()) == 0)
        initiate_camp(request);
}

void initiate_camp(int request)
{
    int const waiting = auto_callbacks.get(request, auto_callback_fuser).value();
    int const target = auto_callbacks.get(request, auto_callback_tuser).value();
    str const to = get_canonical_name(target, str());
    if (waiting != 0) {
        if (is_on_dnd(waiting, target))
            return;
        if (get_registrations(get_hot_seat_account(waiting), str()).empty())
            return;
        auto_callbacks.delete_row(request);
        auto_callbacks.delete_row(auto_callback_tuser, decimal(waiting), auto_callback_fuser, decimal(target));
        auto_callbacks.delete_row(auto_callback_tuser, decimal(target), auto_callback_fuser, decimal(waiting));
        // The call object names the waiting caller as From, as the extension
        // is to see it once "1" hands the call to the attendant: no swap.
        caller c = caller::call_object(target, get_canonical_name(waiting, str()), to);
        c.start_camp(get_canonical_user_name(waiting), false, 30);
        return;
    }
    str const number = auto_callbacks.get(request, auto_callback_number);
    auto_callbacks.delete_row(request);
    caller c =
        caller::call_object(target, from_to_spec(convert_to_uri(number, get_domain(target))).angle_content(), to);
    c.start_camp(number, false, 30);
}

void install_camp() { camp_hooks.check_callbacks = &check_callbacks; }
