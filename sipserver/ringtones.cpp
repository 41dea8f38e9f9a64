#include "sipserver/ringtones.h"

#include <map>

#include "foundation/mutex.h"
#include "foundation/xml_utils.h"

namespace {

struct ringtone_table {
    std::map<str, ringtone_entry> entries;
    str auto_answer, internal, external;
};

constinit never_destroyed<mutex> table_mutex_storage {"ringtone_table_mutex"};
never_destroyed<ringtone_table> table_storage;
mutex& table_mutex = table_mutex_storage.v;
ringtone_table& table = table_storage.v;

// Calls f with each child element of a body, in document order; text and
// comments between them are passed over.
template <class F> void each_child(str const& body, F&& f)
{
    str rest = body;
    while (!rest.empty()) {
        str const segment = xml_tree::get_segment(rest);
        if (segment.empty())
            break;
        xml_tree const child(segment, true);
        if (!child.get_name().empty())
            f(child);
    }
}

int vendor_kind(str const& type)
{
    str const t = type.tolower();
    if (t == "answer-mode")
        return 2;
    if (t == "call-info")
        return 1;
    return 0;
}

} // namespace

void read_ring_description(str const& xml)
{
    xml_tree const root(xml, true);
    if (root.get_name() != "ringtones")
        return;
    // Parsed whole first: the lock is held only while the table changes.
    struct tone {
        str name, type;
        ringtone_entry entry;
    };
    std::vector<tone> tones;
    each_child(root.get_body(), [&](xml_tree const& element) {
        if (element.get_name() != "tone")
            return;
        tone t;
        t.name = element.get_attribute(str("name"));
        t.type = element.get_attribute(str("type"));
        t.entry.intercom = t.type == "intercom";
        each_child(element.get_body(), [&](xml_tree const& vendor) {
            if (vendor.get_name() != "vendor")
                return;
            t.entry.vendors.push_back(
                {vendor.get_attribute(str("ua")), vendor_kind(vendor.get_attribute(str("type"))), vendor.get_content()});
        });
        if (!t.name.empty())
            tones.push_back(t);
    });
    mutex_lock l(table_mutex);
    for (tone const& t : tones) {
        table.entries[t.name] = t.entry;
        if (t.entry.intercom)
            table.auto_answer = t.name;
        else if (t.type == "internal")
            table.internal = t.name;
        else if (t.type == "external")
            table.external = t.name;
    }
}

int ringtone_entries_size()
{
    mutex_lock l(table_mutex);
    return int(table.entries.size());
}

bool find_ringtone_entry(str const& name, ringtone_entry& out)
{
    mutex_lock l(table_mutex);
    auto it = table.entries.find(name);
    if (it == table.entries.end())
        return false;
    out = it->second;
    return true;
}

str call_info_auto_answer()
{
    mutex_lock l(table_mutex);
    return table.auto_answer;
}

str call_info_internal()
{
    mutex_lock l(table_mutex);
    return table.internal;
}

str call_info_external()
{
    mutex_lock l(table_mutex);
    return table.external;
}

std::vector<str> ringtone_names()
{
    std::vector<str> names;
    mutex_lock l(table_mutex);
    for (auto const& e : table.entries)
        names.push_back(e.first);
    return names;
}
