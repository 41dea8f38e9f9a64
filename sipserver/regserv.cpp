#include "sipserver/regserv.h"

#include <atomic>

#include "foundation/trace.h"
#include "runtime/locks.h"
#include "sip/sip_message.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/sip_send.h"

std::map<str, std::unique_ptr<reg_in>> reg_ins;
std::multimap<str, str> ipadr2regs;

str ipadr2regs_key(transport_type const& transport, ip_port const& source)
{
    return utils::readable_ip(transport, source);
}

void ipadr2regs_add(str const& key, str const& call_id)
{
    auto const [first, last] = ipadr2regs.equal_range(key);
    for (auto i = first; i != last; ++i)
        if (i->second == call_id)
            return;
    ipadr2regs.emplace(key, call_id);
}

void ipadr2regs_remove(str const& key, str const& call_id)
{
    auto const [first, last] = ipadr2regs.equal_range(key);
    for (auto i = first; i != last; ++i)
        if (i->second == call_id) {
            ipadr2regs.erase(i);
            return;
        }
}

void erase_registration(str const& call_id)
{
    auto i = reg_ins.find(call_id);
    if (i == reg_ins.end())
        return;
    ipadr2regs_remove(ipadr2regs_key(i->second->transport, i->second->source), call_id);
    reg_ins.erase(i);
}

// Until the registrar decides registrations, a REGISTER or SUBSCRIBE is
// answered as a service that is not there yet, and nothing of it is kept: a
// stream of new Call-IDs must not grow the table.
void reg_in::handle_register_request(sip_message& request)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "reg_in: the registrar is not built yet");
    sip_message answer(503, str("Service Unavailable"), request);
    send_packet(answer);
    erase_registration(call_id);
}

bool reg_in::handle_other_request(sip_message&) { return false; }

str find_registration(sip_message const& request)
{
    auto const [first, last] = ipadr2regs.equal_range(ipadr2regs_key(request.transport, request.source));
    if (first == last || std::next(first) != last)
        return str();
    return first->second;
}

int reg_ins_size() { return int(reg_ins.size()); }
int ipadr2regs_size() { return int(ipadr2regs.size()); }
