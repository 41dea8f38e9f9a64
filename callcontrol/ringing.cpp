#include "callcontrol/ringing.h"

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/soap_dialog.h"
#include "db/config.h"
#include "db/tables.h"
#include "sip/from_to_spec.h"

namespace {
// The caller is shown as the phone dials it back (a number of the own area
// keeps its area code, which the plan's trunk prefix wants); the callee as
// the domain's users dial it.
str local_form(str const& text, int domain, str (*form)(int, str const&))
{
    from_to_spec spec(text);
    sip_uri& uri = spec.addr_spec();
    uri.set_user(form(domain, uri.get_user()));
    return spec.angle_content();
}
} // namespace

std::set<int> initiate_call_to_all_registered_extensions(std::set<int> const& regs, int cobj, int leg,
    str const& from, str const& to, int identity_account, int account, bool secure, str const& alert_info,
    str const& picture, bool analyse_dtmf)
{
    std::set<int> result;
    if (regs.empty())
        return result;
    int const domain = cobjs.get(cobj, cobj_domain).value();
    str const from_text = local_form(from, domain, &get_dialled_form);
    str const to_text = local_form(to, domain, &get_local_number);

    start_call_fields f;
    f.from = from_text;
    f.to = to_text;
    f.alert_info = alert_info;
    f.identity = identity_account ? get_canonical_name(identity_account, str()) : str();
    f.codec = get_extension_parm(account, extensions_codecs);
    f.codec_lock = ctrl_read_registry(ctrl_settings::codec_lock) == "true";
    f.other_side = legs.get(leg, leg_call_id);
    f.secure = secure;
    f.picture = picture;
    f.analyse_dtmf = analyse_dtmf;
    str const type = cobjs.get(cobj, cobj_ivr_type);
    str const rung = cobj_decimal(account);

    for (int reg : regs) {
        f.call_id = get_new_call_id();
        f.uri = registrations.get(reg, registrations_contact);
        f.registration = registrations.get(reg, registrations_callid);
        int const fuser = registrations.get(reg, registrations_fuser).value();
        f.username = get_canonical_user_name(fuser);
        f.password = get_extension_parm(fuser, extensions_sip_password);
        // The row exists before StartDialog goes, so that UpdateCID finds it.
        int const l = leg_create(false, str(), f.call_id, from_text, to_text, cobj, secure);
        soap_start_call(f);
        legs.set(l, leg_extension, rung, false, false);
        legs.set(l, leg_picture, picture, false, false);
        legs.set(l, leg_call_type, type, false, false);
        result.insert(l);
    }
    // The phone shows the caller of a trunk's call: its user may call that
    // number back through the trunk.
    if (legs.get(leg, leg_inbound) == "true") {
        int const trunk = legs.get(leg, leg_trunk).value();
        if (trunk != 0 && trunks.has_row(trunk))
            remember_trunk_caller(domain, account, from, trunk);
    }
    notify_dialog(account, 0);
    return result;
}
