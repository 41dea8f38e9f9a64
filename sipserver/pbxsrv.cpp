#include "sipserver/pbxsrv.h"

#include <atomic>

#include <poll.h>

#include "foundation/gstrings.h"
#include "foundation/mutex.h"
#include "foundation/timeout.h"
#include "foundation/trace.h"
#include "runtime/dns.h"
#include "runtime/locks.h"
#include "runtime/process.h"

udp dns_port4;
udp dns_port6;

void run_pbxsrv_rtp()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "run_pbxsrv_rtp: the RTP thread is not built yet");
    wait_forever();
}

// The SIP socket thread. Until the SIP ports exist it serves the DNS
// client's two shared sockets, which its starter opened, and the descriptor
// behind which the queries' own sockets wait: answers go to the resolver
// under the SIP lock. Nothing here is timed, so it sleeps until a datagram
// comes.
void run_pbxsrv_sip()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "run_pbxsrv_sip: the SIP ports are not built yet; serving the DNS client only");
    udp* const ports[2] = {&dns_port4, &dns_port6};
    for (;;) {
        pollfd fds[3];
        int n = 0;
        udp* which[2];
        for (udp* u : ports)
            if (u->get_socket() >= 0) {
                fds[n] = pollfd {u->get_socket(), POLLIN, 0};
                which[n++] = u;
            }
        // The queries' own sockets, all behind one descriptor.
        int const answers = dns_services.answer_descriptor();
        if (answers >= 0)
            fds[n] = pollfd {answers, POLLIN, 0};
        if (n == 0 && answers < 0)
            wait_forever();
        if (poll(fds, nfds_t(n + (answers >= 0)), -1) <= 0)
            continue;
        for (int i = 0; i < n; i++) {
            if (!(fds[i].revents & (POLLIN | POLLERR)))
                continue;
            str data;
            ip_port from;
            which[i]->get_pdu(data, from, false);
            if (data.empty())
                continue;
            mutex_lock hold(srv_run_mutex);
            dns_services.on_pdu_available(data, from);
        }
        if (answers >= 0 && fds[n].revents) {
            mutex_lock hold(srv_run_mutex);
            dns_services.read_answers();
        }
    }
}

// The SIP timer thread: serves the SIP timer queue (the resolver's resends
// and cache expiry among its entries) under the SIP lock.
void run_pbxsrv_sip_timer()
{
    semaphore wake;
    sip_thread_queue.register_wakeup(wake);
    srv_run_mutex.lock();
    for (;;)
        serve_timeout_queue_once(sip_thread_queue, wake, &srv_run_mutex, false);
}

void sip_set_port()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "sip_set_port: the SIP ports are not built yet");
}

void remove_all_registrations(std::set<str>& registrations)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "remove_all_registrations: the registrar is not built yet");
}

int authentication_failures_size() { return 0; }
int authentication_list_size() { return 0; }
int pending_packets_size() { return 0; }
int dialog_cseqs_size() { return 0; }
int publishers_size() { return 0; }
int reg_ins_size() { return 0; }
int ipadr2regs_size() { return 0; }
int srvtrunks_size() { return 0; }
