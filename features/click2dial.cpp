#include "features/click2dial.h"

#include <set>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/pending.h"
#include "callcontrol/ringing.h"
#include "callcontrol/teardown.h"
#include "db/tables.h"
#include "features/caller.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "sipserver/ringtones.h"

namespace {

// The first party's phone shows the destination as its caller.
str start(int account, str const& first, str const& destination, str const& tag, bool auto_answer)
{
    int const domain = get_domain(account);
    caller c = caller::call_object(account, domain_number(domain, destination), domain_number(domain, first));
    if (!(auto_answer ? c.start_clickdial2(first, destination, tag, 20) : c.start_clickdial(first, destination, tag, 20)))
        return str();
    // The SIP Call-ID: the call the phone sees, known at once (the SIP side
    // names the leg for call control only later).
    int const leg = legs.first(leg_reference, cobj_decimal(c.cobj));
    return leg == 0 ? str() : legs.get(leg, leg_sip_id);
}

} // namespace

str click2dial_start(int account, str const& first, str const& destination, str const& tag)
{
    return start(account, first, destination, tag, false);
}

str click2dial_start2(int account, str const& first, str const& destination, str const& tag)
{
    return start(account, first, destination, tag, true);
}
