#include <set>

#include "accounts/registration.h"
#include "cti/led.h"
#include "db/tables.h"
#include "features/srvflag.h"
#include "foundation/gstrings.h"
#include "sip/from_to_spec.h"

namespace cti {

namespace {

int constexpr lamps_all_rows = 2147483647;

} // namespace

void set_from_to(blf_state& record, int cobj)
{
    from_to_spec const from(cobjs.get(cobj, cobj_from));
    from_to_spec const to(cobjs.get(cobj, cobj_to));
    record.from = from.addr_spec().serialize();
    record.to = to.addr_spec().serialize();
    record.from_display = from.display_name();
    record.to_display = to.display_name();
}

blf_state get_call_description(int cobj, int account)
{
    blf_state r;
    r.cobj = cobj;
    str const state = cobjs.get(cobj, cobj_state);
    if (state == "idle")
        return r;
    r.leg = cobjs.get(cobj, cobj_primary_leg).value();
    r.call_id = legs.get(r.leg, leg_sip_id);
    if (r.call_id.empty())
        return r;
    int const ext = legs.get(r.leg, leg_extension).value();
    bool const initiator = ext != 0 && ext == account;
    str const& own = initiator ? c_initiator : c_recipient;
    set_from_to(r, cobj);
    if (state == "connected" || state == "ringback") {
        r.direction = c_recipient;
        r.state = led_state_on;
    } else if (state == "alerting") {
        r.direction = own;
        r.state = initiator ? led_state_on : led_state_pickup;
    } else if (state == "onhold") {
        r.direction = own;
        r.state = initiator ? led_state_hold : led_state_on;
    } else if (state == "holding") {
        r.direction = own;
        r.state = initiator ? led_state_on : led_state_hold;
    } else {
        r.direction = c_recipient;
        r.state = led_state_off;
    }
    return r;
}

blf_state get_call_description_coline(int account)
{
    blf_state r;
    int const leg = colines.get(users.get(account, users_type_index).value(), coline_leg).value();
    if (leg == 0)
        return r;
    r.cobj = legs.get(leg, leg_reference).value();
    r.leg = leg;
    str const state = cobjs.get(r.cobj, cobj_state);
    if (state == "idle")
        return r;
    r.call_id = legs.get(leg, leg_sip_id);
    set_from_to(r, r.cobj);
    bool const primary = cobjs.get(r.cobj, cobj_primary_leg).value() == leg;
    if (state == "alerting" || state == "ringback")
        r.state = cobjs.get(r.cobj, cobj_ivr_type) == c_type_extcall ? led_state_on : led_state_pickup;
    else if (state == "onhold")
        r.state = primary ? led_state_hold : led_state_on;
    else if (state == "holding")
        r.state = primary ? led_state_on : led_state_hold;
    else
        r.state = led_state_on;
    return r;
}

blf_state get_call_description_flag(int account, str const& flag_state)
{
    blf_state r;
    if (flag_state != "true")
        return r;
    r.direction = c_recipient;
    r.call_id = c_dummy;
    r.state = led_state_on;
    r.from = r.to = get_canonical_name(account, str());
    return r;
}

void get_blf_state(std::vector<blf_state>& list, int account)
{
    str const type = users.get(account, users_type_name);
    str const id = decimal(account);
    if (type == c_srvflags) {
        list.push_back(get_call_description_flag(account, get_flag_state(account)));
    } else if (type == c_colines) {
        blf_state r = get_call_description_coline(account);
        if (r.cobj != 0)
            list.push_back(std::move(r));
    } else if (type == c_acds) {
        for (int cobj : cobjs.search_list(cobj_ivr_type, c_type_acd, cobj_ivr_user, id, lamps_all_rows, 0, false)) {
            blf_state r;
            r.cobj = cobj;
            r.leg = cobjs.get(cobj, cobj_primary_leg).value();
            r.call_id = legs.get(r.leg, leg_sip_id);
            set_from_to(r, cobj);
            r.direction = c_recipient;
            r.state = cobjs.get(cobj, cobj_ivr_state) == "connected" ? led_state_on : led_state_pickup;
            list.push_back(std::move(r));
        }
    } else if (type == c_extensions) {
        std::set<int> calls;
        for (int leg : legs.search_list(leg_extension, id, lamps_all_rows, 0, false))
            if (int const cobj = legs.get(leg, leg_reference).value(); cobj != 0)
                calls.insert(cobj);
        for (int cobj : calls)
            list.push_back(get_call_description(cobj, account));
    } else {
        for (int cobj : cobjs.search_list(cobj_ivr_user, id, lamps_all_rows, 0, false))
            list.push_back(get_call_description(cobj, account));
    }
}

void delete_blf_state(int account) { lamps.delete_row(lamp_user, decimal(account)); }

void write_blf_state(std::vector<blf_state> const& list, int account)
{
    delete_blf_state(account);
    str const id = decimal(account);
    for (blf_state const& r : list) {
        int const row = lamps.add_row(true);
        if (row == 0)
            return;
        lamps.set(row, lamp_user, id, false, false);
        lamps.set(row, lamp_state, r.state, false, false);
        lamps.set(row, lamp_from, r.from, false, false);
        lamps.set(row, lamp_to, r.to, false, false);
        lamps.set(row, lamp_number, r.number, true, false);
    }
}

bool no_blf_change(std::vector<blf_state> const& list, int account)
{
    std::set<int> const rows = lamps.search_list(lamp_user, decimal(account), lamps_all_rows, 0, false);
    if (rows.size() != list.size())
        return false;
    size_t i = 0;
    for (int row : rows) {
        blf_state const& r = list[i++];
        if (lamps.get(row, lamp_state) != r.state || lamps.get(row, lamp_from) != r.from ||
            lamps.get(row, lamp_to) != r.to || lamps.get(row, lamp_number) != r.number)
            return false;
    }
    return true;
}

} // namespace cti
