#include "calllegs/call_port.h"

std::multimap<str, int> call_port_map;
call_port_tags call_port_dialog[call_port_count];

int find_port(str const& call_id, str const& local_tag, str const& remote_tag)
{
    auto const [first, last] = call_port_map.equal_range(call_id);
    if (!local_tag.empty())
        for (auto i = first; i != last; ++i)
            if (i->second >= 0 && i->second < call_port_count && call_port_dialog[i->second].local_tag == local_tag)
                return i->second;
    if (!remote_tag.empty())
        for (auto i = first; i != last; ++i)
            if (i->second >= 0 && i->second < call_port_count && call_port_dialog[i->second].remote_tag == remote_tag)
                return i->second;
    return -1;
}
