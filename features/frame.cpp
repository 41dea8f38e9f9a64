#include "features/frame.h"

#include "accounts/domain.h"
#include "db/tables.h"

int cobj_frame::load(int cobj, str const& name, str& working)
{
    column& c = cols_[n_];
    c.name = &name;
    c.working = &working;
    c.loaded = cobjs.get(cobj, name);
    working = c.loaded;
    return n_++;
}

void cobj_frame::write_back(int cobj)
{
    if (cobj == 0 || !cobjs.has_row(cobj))
        return;
    std::array<table::column_value, std::tuple_size_v<decltype(cols_)>> changes;
    size_t n = 0;
    for (int i = 0; i < n_; i++) {
        column const& c = cols_[i];
        str const& now = c.use_produced ? c.produced : *c.working;
        if (now == c.loaded)
            continue;
        // Rewritten by a handler nested in this one: that write stands. The
        // check is made before anything of this object is set, and this
        // object sets only its own columns, so no check sees its own write.
        if (!cobjs.cell_equals(cobj, *c.name, c.loaded))
            continue;
        changes[n++] = {c.name, &now};
    }
    if (n != 0)
        cobjs.set_columns(cobj, changes.data(), n, true, false);
}

feature_place::feature_place(int cobj, int l, char const* type)
{
    leg = l != 0 ? l : cobjs.get(cobj, cobj_primary_leg).value();
    call_id = legs.get(leg, leg_call_id);
    account = cobjs.get(cobj, cobj_ivr_user).value();
    domain = account != 0 ? get_domain(account) : 0;
    if (domain == 0)
        domain = cobjs.get(cobj, cobj_domain).value();
    if (account != 0 && users.get(account, users_type_name) == type)
        type_row = users.get(account, users_type_index).value();
}
