#include "runtime/memory_report.h"

#include <iterator>

#include "bus/queue.h"
#include "calllegs/callhandler.h"
#include "db/tables.h"
#include "foundation/callback.h"
#include "foundation/timeout.h"
#include "foundation/trace.h"
#include "foundation/utils_net.h"
#include "media/codec.h"
#include "media/sconf.h"
#include "mgmt/webclient.h"
#include "provisioning/tftp.h"
#include "runtime/connections.h"
#include "runtime/locks.h"
#include "runtime/server.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/sip.h"
#include "web/http.h"
#include "webadmin/ajax.h"

namespace {

// The SIP-server threads change their containers while the report is built:
// each of their counts is read under their lock. The report runs under
// ctrl_run_mutex, which comes before srv_run_mutex.
template <int (*count)()> int sip_half()
{
    mutex_lock hold(srv_run_mutex);
    return count();
}

int log_entries()
{
    mutex_lock hold(log_mutex);
    return log_entries_size();
}

int callbacks()
{
    mutex_lock hold(callback_mutex);
    return callback_objects;
}

int timeouts() { return timeout_objects.load(std::memory_order_relaxed); }

int tls_sessions_count() { return tls::sessions_size(); }
int timer_queue_entries(timeout_queue& q)
{
    return q.size();
}
int sip_timer_entries() { return timer_queue_entries(sip_thread_queue); }
int rtp_timer_entries() { return timer_queue_entries(rtp_thread_queue); }
int http_timer_entries() { return timer_queue_entries(http_thread_queue); }

struct count_line {
    char const* format;
    int (*count)();
};

constexpr count_line count_lines[] = {
    {"call_port_index: %d\r\n", sip_half<call_port_map_size>},
    {"sip_connections: %d\r\n", sip_half<sip_connections_size>},
    {"ip_adr_cache: %d\r\n", utils::ip_adr_cache_size},
    {"reg_ins: %d\r\n", sip_half<reg_ins_size>},
    {"ipadr2regs: %d\r\n", sip_half<ipadr2regs_size>},
    {"confmixs: %d\r\n", sip_half<confmixs_size>},
    {"sip_connection_objects: %d\r\n", sip_half<sip_connection_objects>},
    {"pending_packets: %d\r\n", sip_half<pending_packets_size>},
    {"srvtrunks: %d\r\n", sip_half<srvtrunks_size>},
    {"log_entries: %d\r\n", log_entries},
    {"dialog_cseqs: %d\r\n", sip_half<dialog_cseqs_size>},
    {"srv_queue: %d\r\n", srv_queue_size},
    {"publishers: %d\r\n", sip_half<publishers_size>},
    {"moh_rtps: %d\r\n", sip_half<moh_rtps_size>},
    {"tls_sessions: %d\r\n", tls_sessions_count},
    {"ringtone_entries: %d\r\n", ringtone_entries_size},
    {"pnp_ua: %d\r\n", pnp_ua_size},
    {"pnp_entries: %d\r\n", pnp_entries_size},
    {"ctrl_queue: %d\r\n", ctrl_queue_size},
    {"sessions: %d\r\n", sessions_size},
    {"web_requests: %d\r\n", web_requests_size},
    {"web_responses: %d\r\n", web_responses_size},
    {"current_ajax_acd_agents: %d\r\n", current_ajax_acd_agents_size},
    {"current_ajax_acd_calls: %d\r\n", current_ajax_acd_calls_size},
    {"authentication_failures: %d\r\n", sip_half<authentication_failures_size>},
    {"authentication_list: %d\r\n", sip_half<authentication_list_size>},
    {"sip_thread_queue: %d\r\n", sip_timer_entries},
    {"rtp_thread_queue: %d\r\n", rtp_timer_entries},
    {"http_thread_queue: %d\r\n", http_timer_entries},
    {"callback_objects: %d\r\n", callbacks},
    {"timeout_objects: %d\r\n", timeouts},
};

struct table_line {
    char const* format;
    table* t;
};

// The call objects are shown as "calls".
constexpr table_line table_lines[] = {
    {"domains: %s\r\n", &domains},
    {"domain_alias: %s\r\n", &domain_alias},
    {"users: %s\r\n", &users},
    {"user_alias: %s\r\n", &user_alias},
    {"extensions: %s\r\n", &extensions},
    {"attendants: %s\r\n", &attendants},
    {"auto_callbacks: %s\r\n", &auto_callbacks},
    {"callingcards: %s\r\n", &callingcards},
    {"hunts: %s\r\n", &hunts},
    {"hoots: %s\r\n", &hoots},
    {"srvflags: %s\r\n", &srvflags},
    {"ivrnodes: %s\r\n", &ivrnodes},
    {"acds: %s\r\n", &acds},
    {"conferences: %s\r\n", &conferences},
    {"schedules: %s\r\n", &schedules},
    {"wipers: %s\r\n", &wipers},
    {"registrations: %s\r\n", &registrations},
    {"regidx: %s\r\n", &regidx},
    {"dial_plan: %s\r\n", &dial_plan},
    {"dial_plan_entry: %s\r\n", &dial_plan_entry},
    {"calls: %s\r\n", &cobjs},
    {"legs: %s\r\n", &legs},
    {"trunk_cdr: %s\r\n", &trunk_cdr},
    {"ext_cdr: %s\r\n", &ext_cdr},
    {"ivr_cdr: %s\r\n", &ivr_cdr},
    {"messages: %s\r\n", &messages},
    {"adrbook: %s\r\n", &adrbook},
    {"trunks: %s\r\n", &trunks},
    {"colines: %s\r\n", &colines},
    {"lamps: %s\r\n", &lamps},
    {"mohs: %s\r\n", &mohs},
    {"button_lists: %s\r\n", &button_lists},
    {"buttons: %s\r\n", &buttons},
    {"pnp_parms: %s\r\n", &pnp_parms},
};

static_assert(std::size(count_lines) + std::size(table_lines) == 65);

}

str get_meminfo()
{
    str report;
    for (count_line const& l : count_lines)
        report += str::sprintf(l.format, str::arg_int(l.count()));
    for (table_line const& l : table_lines)
        report += str::sprintf(l.format, str::arg_str(l.t->get_info()));
    return report;
}
