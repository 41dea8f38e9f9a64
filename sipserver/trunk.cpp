#include "sipserver/trunk.h"

#include <atomic>

#include "foundation/trace.h"
#include "sip/sip_message.h"
#include "runtime/locks.h"
#include "sipserver/pbxsrv.h"

std::map<str, std::unique_ptr<trunk>> srvtrunks;

// Trunks are filled in by the call-control half's trunk messages; until they
// are built the table stays empty and these are never reached.
bool trunk::apply_security_policy(sip_message&) { return false; }

void trunk::on_register_response(sip_message&) { }

trunk* trunk_index_callid(str const& call_id)
{
    for (auto const& [name, t] : srvtrunks)
        if (t->register_call_id == call_id)
            return t.get();
    return nullptr;
}

str find_trunk(sip_message const&)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "find_trunk: trunks are not built yet");
    return str();
}

int srvtrunks_size()
{
    mutex_lock l(srv_run_mutex);
    return int(srvtrunks.size());
}
