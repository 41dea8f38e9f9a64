#pragma once
// A dispatch table of the bus: element names, compared byte for byte after
// get_tag in the table's order, and the handler each one calls with the raw
// inner text of the element.

#include "foundation/str.h"

struct bus_handler {
    str const* name;
    void (*handler)(str const& body);
};

struct bus_table {
    bus_handler const* entries;
    int size;
};

// The first entry whose name equals the tag, or null.
bus_handler const* bus_find(bus_table const& table, str const& tag);

// The handler of a message whose subsystem sits above the bus: the handler
// that subsystem installed under the name when it started, else the line
// "SOAP: unhandled <name>" at level 9 of the soap group.
void bus_unhandled(str const& name, str const& body);
// Installs (or, with null, removes) the handler of a message for
// bus_unhandled. Done at start-up, before the bus runs: handlers are read
// without a lock.
void bus_install(str const& name, void (*handler)(str const& body));
