#include "bus/dispatch.h"

#include "bus/envelope.h"
#include "foundation/trace.h"

bus_handler const* bus_find(bus_table const& table, str const& tag)
{
    for (int i = 0; i < table.size; i++)
        if (*table.entries[i].name == tag)
            return &table.entries[i];
    return nullptr;
}

void bus_unhandled(str const& name, str const& body)
{
    if (log_check_condition(9, 9))
        log_add_message(9, 9, str::sprintf("SOAP: unhandled %s", name), bus_mask_passwords(body));
}
