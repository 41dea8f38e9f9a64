#include "bus/dispatch.h"

#include <vector>

#include "bus/envelope.h"
#include "foundation/mutex.h"
#include "foundation/trace.h"

bus_handler const* bus_find(bus_table const& table, str const& tag)
{
    for (int i = 0; i < table.size; i++)
        if (*table.entries[i].name == tag)
            return &table.entries[i];
    return nullptr;
}

namespace {
// Few entries, installed once: a short list searched in order.
struct installed_handler {
    str name;
    void (*handler)(str const& body);
};
std::vector<installed_handler>& installed()
{
    static never_destroyed<std::vector<installed_handler>> list;
    return list.v;
}
} // namespace

void bus_install(str const& name, void (*handler)(str const& body))
{
    auto& list = installed();
    for (auto i = list.begin(); i != list.end(); ++i)
        if (i->name == name) {
            if (handler)
                i->handler = handler;
            else
                list.erase(i);
            return;
        }
    if (handler)
        list.push_back({name, handler});
}

void bus_unhandled(str const& name, str const& body)
{
    for (auto const& h : installed())
        if (h.name == name) {
            h.handler(body);
            return;
        }
    log_msg(log_group::soap, 9, str::sprintf("SOAP: unhandled %s", name), bus_mask_passwords(body));
}
