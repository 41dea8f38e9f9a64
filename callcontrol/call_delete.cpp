#include "callcontrol/call_delete.h"

#include "callcontrol/calls.h"
#include "callcontrol/features.h"
#include "callcontrol/teardown.h"
#include "db/tables.h"
#include "foundation/gstrings.h"

void web_call_delete(int call)
{
    if (call <= 0 || !cobjs.has_row(call))
        return;
    str const type = cobjs.get(call, cobj_ivr_type);
    int const primary = call_primary_side(call);
    if (type == "acd" && primary != 0)
        feature::acd(call, primary).on_hangup(true);
    else if (type == "hunt" && primary != 0)
        feature::hunt(call, primary).on_hangup(true);
    else
        cobj_hangup(call, 486, c_busy);
}
