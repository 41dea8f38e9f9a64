#include "runtime/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "accounts/domain.h"
#include "accounts/report_hooks.h"
#include "accounts/registration.h"
#include "callcontrol/cdr.h"
#include "callcontrol/dialog.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/recording.h"
#include "db/config.h"
#include "db/db.h"
#include "db/tables.h"
#include "features/attendant.h"
#include "features/caller.h"
#include "features/camp.h"
#include "features/hunt.h"
#include "features/hoot.h"
#include "features/orbit.h"
#include "features/pickup.h"
#include "features/screening.h"
#include "features/starcode.h"
#include "features/srvflag.h"
#include "webadmin/maintenance.h"
#include "foundation/gstrings.h"
#include "foundation/timeout.h"
#include "foundation/thread_start.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "media/aes.h"
#include "media/audiofile.h"
#include "mgmt/appserver.h"
#include "mgmt/cdr_delivery.h"
#include "mgmt/snmp.h"
#include "mgmt/webclient.h"
#include "queues/acd.h"
#include "queues/conf.h"
#include "queues/extcall.h"
#include "voicemail/ivrnode.h"
#include "voicemail/mailbox.h"
#include "webadmin/soap_api.h"
#include "cti/csta_services.h"
#include "provisioning/tftp.h"
#include "queues/acd.h"
#include "reports/account_email.h"
#include "reports/daily_reports.h"
#include "reports/email.h"
#include "reports/email_template.h"
#include "reports/image.h"
#include "reports/midnight.h"
#include "reports/performance.h"
#include "runtime/locks.h"
#include "runtime/ntp.h"
#include "runtime/process.h"
#include "runtime/stop.h"
#include "sipserver/blackwhite.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/sbindings.h"
#include "web/dict.h"
#include "web/http.h"
#include "web/web_hooks.h"
#include "webadmin/user_lists.h"
#include "foundation/timestamp.h"

int num_http_threads = 0;
int max_http_threads = 0;
int http_wait = 0;
pthread_t soap_thread;
pthread_t audio_thread;

namespace {

// Wakes the main loop when a connection is parked, so that its next wait
// takes the connection's socket in.
// Written by connection threads, read by the main loop; -1 until run_server.
int main_loop_wakeup = -1;

void wake_main_loop()
{
    if (main_loop_wakeup < 0)
        return;
    uint64_t const one = 1;
    (void)!write(main_loop_wakeup, &one, sizeof one);
}

void drain_main_loop_wakeup()
{
    uint64_t n;
    (void)!read(main_loop_wakeup, &n, sizeof n);
}

// An idle time-out in whole seconds as poll's milliseconds.
int seconds_to_poll_ms(int seconds) { return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000; }

// The readiness poll reported for a descriptor, looked up again after the
// wait: the socket lists may have changed while the lock was given up, and
// a socket that was not polled is simply not ready.
short ready_events(std::vector<pollfd> const& fds, int fd)
{
    if (fd < 0)
        return 0;
    for (pollfd const& p : fds)
        if (p.fd == fd)
            return p.revents;
    return 0;
}

bool readable(std::vector<pollfd> const& fds, int fd) { return ready_events(fds, fd) & (POLLIN | POLLERR | POLLHUP); }

void watch(std::vector<pollfd>& fds, int fd)
{
    if (valid_socket(fd))
        fds.push_back(pollfd {fd, POLLIN, 0});
}

// One datagram per readable socket; what the sender is allowed to send is
// the handler's affair.
void serve_udp_sockets(std::vector<pollfd> const& fds)
{
    str data;
    ip_port from;
    for (udp& port : snmp_ports) {
        if (!readable(fds, port.get_socket()))
            continue;
        port.get_pdu(data, from, false);
        // SNMP messages are never that short; blocked senders are dropped.
        if (data.length() > 4 && bw_valid_source(from.adr))
            on_snmp_pdu(port, data, from);
    }
    for (udp* ntp : {&ntp_server4, &ntp_server6}) {
        if (!readable(fds, ntp->get_socket()))
            continue;
        ntp->get_pdu(data, from, false);
        if (!data.empty())
            ntp_server(data, from);
    }
    for (udp& port : tftp_read_ports) {
        if (!readable(fds, port.get_socket()))
            continue;
        port.get_pdu(data, from, false);
        if (bw_valid_source(from.adr))
            on_tftp_packet(port, data, from);
    }
    // One transfer per pass: its handler may end it and remove its entry.
    for (auto& [number, transfer] : tftp_write_ports) {
        if (!readable(fds, transfer.sock.get_socket()))
            continue;
        transfer.sock.get_pdu(data, from, false);
        if (bw_valid_source(from.adr))
            on_tftp_packet(transfer, data, from);
        break;
    }
}

// A listener left alone until `until` after an accept ran out of
// descriptors.
struct paused_listener {
    int socket;
    rtimestamp until;
};

bool is_paused(std::vector<paused_listener> const& paused, int socket)
{
    for (paused_listener const& p : paused)
        if (p.socket == socket)
            return true;
    return false;
}

// The kernel keeps the readiness of the parked web connections (epoll):
// each socket is registered once and armed for one wake-up whenever its
// connection is parked, so that a pass of the main loop, and a turn that
// parks its connection, cost nothing for the other connections open.
int connection_poller = -1;
// Set by the main loop, under ctrl_run_mutex, while it waits: until when
// (empty: without a time-out). A connection parked with an earlier wake-up
// wakes it; one parked for later does not need to.
bool main_loop_waiting = false;
rtimestamp main_loop_wakes_at;

// When a thread could not be started: the main loop tries again 100 ms on,
// and leaves the poller's wake-ups alone until then.
rtimestamp thread_start_failed_at;
constexpr int thread_retry_ms = 100;
int parked_connections_timeout(rtimestamp const& now);
int collect_ready_connections(bool poller_ready);

// The main loop; the caller holds ctrl_run_mutex.
[[noreturn]] void main_loop()
{
    unsigned int empty_passes = 0;
    std::vector<pollfd> fds;
    std::vector<tcp_tls_socket> ready_listeners;
    std::vector<paused_listener> paused;
    // Said once for each run of failed accepts, not with every retry.
    bool told_out_of_descriptors = false;
    for (;;) {
        fds.clear();
        for (udp const& port : snmp_ports)
            watch(fds, port.get_socket());
        watch(fds, ntp_server4.get_socket());
        watch(fds, ntp_server6.get_socket());
        for (udp const& port : tftp_read_ports)
            watch(fds, port.get_socket());
        for (auto const& entry : tftp_write_ports)
            watch(fds, entry.second.sock.get_socket());
        watch(fds, main_loop_wakeup);
        watch(fds, stop_descriptor());

        rtimestamp const now = rtimestamp::now_quick();
        int timeout = -1;
        for (size_t i = 0; i < paused.size();) {
            int const left = paused[i].until.diff_ms(now);
            if (left <= 0) {
                paused.erase(paused.begin() + long(i));
                continue;
            }
            if (timeout < 0 || left < timeout)
                timeout = left;
            i++;
        }
        // The listeners are never held back: a connection waiting for its
        // peer holds no thread, and pacing counts per source.
        for (tcp_tls_socket const& listener : http_ports)
            if (!is_paused(paused, listener.get_socket()))
                watch(fds, listener.get_socket());
        // While no connection thread runs, the main loop starts one for the
        // poller's wake-ups; otherwise they are the threads' own.
        if (num_http_threads == 0 && max_http_threads > 0 &&
            (thread_start_failed_at.empty() || now.diff_ms(thread_start_failed_at) >= thread_retry_ms))
            watch(fds, connection_poller);
        int const parked = parked_connections_timeout(now);
        if (parked >= 0 && (timeout < 0 || parked < timeout))
            timeout = parked;
        main_loop_waiting = true;
        main_loop_wakes_at.clear();
        if (timeout >= 0) {
            main_loop_wakes_at = now;
            main_loop_wakes_at += rtimestamp::ms2ticks(timeout);
        }

        ctrl_run_mutex.unlock();
        timespec const limit = {timeout / 1000, long(timeout % 1000) * 1000000L};
        int const result = ppoll(fds.data(), nfds_t(fds.size()), timeout < 0 ? nullptr : &limit, stop_wait_mask());
        int const error = errno;
        ctrl_run_mutex.lock();
        main_loop_waiting = false;
        rtimestamp::set_quick();
        if (stop_requested())
            orderly_stop();

        if (result < 0) {
            if (error != EINTR && error != EBADF)
                log_msg(log_group::general, 4, str::sprintf("select returns error %d", str::arg_int(error)));
            continue;
        }
        // A connection whose time came ends no empty pass.
        int const woken = collect_ready_connections(result > 0 && readable(fds, connection_poller));
        if (result == 0) {
            if (woken > 0)
                continue;
            unsigned int const report = empty_pass_report(empty_passes++);
            if (report)
                log_msg(log_group::general, 4,
                    str::sprintf("HTTP/NTP/SNMP client waited for %d sec!", str::arg_int(int(report))));
            continue;
        }
        empty_passes = 0;
        if (readable(fds, main_loop_wakeup))
            drain_main_loop_wakeup();
        serve_udp_sockets(fds);
        // Copies, which keep their sockets whatever becomes of the list.
        ready_listeners.clear();
        for (tcp_tls_socket const& listener : http_ports)
            if (readable(fds, listener.get_socket()))
                ready_listeners.push_back(listener);
        for (tcp_tls_socket& listener : ready_listeners) {
            int const error = fork_http(listener);
            // Closed at once: no thread was started, nothing to pace.
            if (error < 0)
                continue;
            if (error == 0) {
                told_out_of_descriptors = false;
                continue;
            }
            if (!accept_out_of_resources(error))
                continue;
            // The connection stays in the backlog, the listener readable:
            // without a pause the loop would spin on it.
            rtimestamp until = rtimestamp::now_quick();
            until += rtimestamp::ms2ticks(http_accept_pause_ms);
            paused.push_back(paused_listener {listener.get_socket(), until});
            if (!told_out_of_descriptors)
                log_msg(log_group::general, 0,
                    str::sprintf("HTTP: Cannot accept a connection on port %d: %S; trying again every %d ms",
                        str::arg_int(listener.get_port()), str::arg_cstr(strerror(error)),
                        str::arg_int(http_accept_pause_ms)));
            told_out_of_descriptors = true;
        }
        ready_listeners.clear();
    }
}

// Which listeners are open, for the operator who started the daemon in the
// foreground: "HTTP on 0.0.0.0:80 [::]:80, HTTPS on 0.0.0.0:443".
str describe_web_ports()
{
    struct kind {
        char const* name;
        bool tls;
        bool ldap;
    };
    static constexpr kind kinds[] = {{"HTTP", false, false}, {"HTTPS", true, false}, {"LDAP", false, true}};
    str r;
    for (kind const& k : kinds) {
        str list;
        for (tcp_tls_socket const& s : http_ports) {
            if (s.tls != k.tls || (s.proto == tcp_tls_socket::ldap) != k.ldap)
                continue;
            if (!list.empty())
                list += ' ';
            list += utils::readable_ip(ip_port(s.get_binding(), s.get_port()));
        }
        if (list.empty())
            continue;
        if (!r.empty())
            r += ", ";
        r += str::sprintf("%s on %s", str::arg_str(str(k.name)), str::arg_str(list));
    }
    return r;
}


// The addresses of a list of sockets, blank-separated.
template <class Sockets, class Keep> str addresses_of(Sockets const& sockets, Keep keep)
{
    str list;
    for (auto const& s : sockets) {
        if (!keep(s))
            continue;
        if (!list.empty())
            list += ' ';
        list += utils::readable_ip(ip_port(s.get_binding(), s.get_port()));
    }
    return list;
}

// "SIP on UDP 0.0.0.0:5060, TCP 0.0.0.0:5060, TLS 0.0.0.0:5061": the SIP
// ports as sip_set_port left them. The caller holds srv_run_mutex.
str describe_sip_ports()
{
    std::vector<udp> udps;
    for (auto const& [name, u] : sip_udp_ports)
        udps.push_back(u);
    std::vector<tcp_tls_socket> listeners;
    for (auto const& [name, l] : sip_tcp_ports)
        listeners.push_back(l);
    auto const any = [](auto const&) { return true; };
    struct kind {
        char const* name;
        str list;
    } const kinds[] = {
        {"UDP", addresses_of(udps, any)},
        {"TCP", addresses_of(listeners, [](tcp_tls_socket const& s) { return !s.tls; })},
        {"TLS", addresses_of(listeners, [](tcp_tls_socket const& s) { return s.tls; })},
    };
    str r;
    for (kind const& k : kinds) {
        r += r.empty() ? "SIP on " : ", ";
        r += k.list.empty() ? str::sprintf("%S off", str::arg_cstr(k.name))
                            : str::sprintf("%S %s", str::arg_cstr(k.name), str::arg_str(k.list));
    }
    if (udps.empty() && listeners.empty())
        r = str("SIP off (ip_sip_udp_port, ip_sip_tcp_port, ip_sip_tls_port)");
    return r;
}

// "SNMP on UDP 0.0.0.0:161, TFTP on UDP 0.0.0.0:69, SNTP off": the side
// services of the main loop, each with its setting when it is off.
str describe_side_ports()
{
    auto const any = [](udp const&) { return true; };
    std::vector<udp> ntp;
    for (udp const* u : {&ntp_server4, &ntp_server6})
        if (u->get_socket() >= 0)
            ntp.push_back(*u);
    struct kind {
        char const* name;
        char const* setting;
        str list;
    } const kinds[] = {
        {"SNMP", "ip_snmp_port", addresses_of(snmp_ports, any)},
        {"TFTP", "ip_tftp_port", addresses_of(tftp_read_ports, any)},
        {"SNTP", "ip_ntp_port", addresses_of(ntp, any)},
    };
    str r;
    for (kind const& k : kinds) {
        if (!r.empty())
            r += ", ";
        r += k.list.empty() ? str::sprintf("%S off (%S)", str::arg_cstr(k.name), str::arg_cstr(k.setting))
                            : str::sprintf("%S on UDP %s", str::arg_cstr(k.name), str::arg_str(k.list));
    }
    return r;
}

// Said before "Serving": the SIP ports as bound at start.
str sip_ports_text;

// A recording decoded for the browser as its connection drains.
class playable_wav_body : public body_source {
public:
    long long length() const override { return wav.length(); }
    str next(int most) override { return wav.next(most); }
    playable_wav wav;
};

std::unique_ptr<body_source> server_playable_wav(str const& path, str const& content)
{
    auto body = std::make_unique<playable_wav_body>();
    if (path.empty())
        body->wav.open_content(content);
    else if (!body->wav.open_file(path))
        return nullptr;
    return body;
}

} // namespace

long http_thread_stack_size()
{
    str const setting = ctrl_read_registry(ctrl_settings::thread_stack_size);
    int mib = setting.empty() ? 4 : setting.value();
    if (mib < 1 || mib > 10)
        mib = 4;
    return long(mib) * 1048576L;
}

unsigned int empty_pass_report(unsigned int before)
{
    if (before == 0 || before % 60 != 0)
        return 0;
    return (before + 1) / 2;
}

int http_connection_wait(int idle, rtimestamp const& deadline, rtimestamp const& now)
{
    if (deadline.empty())
        return idle;
    if (!(now < deadline))
        return 0;
    long long const left = deadline.diff_ms(now);
    // A part of a millisecond still waits one: never a busy loop.
    return left < 1 ? 1 : left < idle ? int(left) : idle;
}

namespace {

// Per source address, under ctrl_run_mutex; an entry goes with its last
// connection, or, when its next turn is still ahead, at that turn: a source
// that closes each connection before it opens the next is paced as well.
std::map<str, web_source_use> web_sources;
// The sources kept for their pace, by the turn until which they are kept;
// a source may be named more than once.
std::multimap<rtimestamp, str> resting_sources;

void forget_rested_sources(rtimestamp const& now)
{
    while (!resting_sources.empty() && !(now < resting_sources.begin()->first)) {
        auto const found = web_sources.find(resting_sources.begin()->second);
        if (found != web_sources.end() && found->second.connections <= 0 && !(now < found->second.next_turn))
            web_sources.erase(found);
        resting_sources.erase(resting_sources.begin());
    }
}

} // namespace

bool web_source_take(str const& source, bool tls, int limit)
{
    forget_rested_sources(rtimestamp::now_precise());
    auto const found = web_sources.find(source);
    web_source_use const now = found == web_sources.end() ? web_source_use {} : found->second;
    if (now.connections >= limit || (tls && now.handshakes >= http_handshakes_per_source))
        return false;
    web_source_use& use = found == web_sources.end() ? web_sources[utils::own_copy(source)] : found->second;
    use.connections++;
    if (tls)
        use.handshakes++;
    return true;
}

void web_source_handshake_done(str const& source)
{
    auto const found = web_sources.find(source);
    if (found != web_sources.end() && found->second.handshakes > 0)
        found->second.handshakes--;
}

void web_source_release(str const& source, bool handshaking)
{
    auto const found = web_sources.find(source);
    if (found == web_sources.end())
        return;
    if (handshaking && found->second.handshakes > 0)
        found->second.handshakes--;
    if (--found->second.connections > 0)
        return;
    rtimestamp const& turn = found->second.next_turn;
    if (!turn.empty() && rtimestamp::now_precise() < turn)
        resting_sources.emplace(turn, found->first);
    else
        web_sources.erase(found);
}

int web_source_pace(str const& source, rtimestamp const& now, int pace_ms)
{
    auto const found = web_sources.find(source);
    if (found == web_sources.end() || pace_ms <= 0)
        return 0;
    rtimestamp& next = found->second.next_turn;
    rtimestamp const turn = next.empty() || next < now ? now : next;
    next = turn;
    next += rtimestamp::ms2ticks(pace_ms);
    return turn.diff_ms(now);
}

web_source_use web_source_of(str const& source)
{
    auto const found = web_sources.find(source);
    return found == web_sources.end() ? web_source_use {} : found->second;
}

bool accept_out_of_resources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool valid_socket(int descriptor) { return descriptor >= 0; }

int http_thread_size() { return num_http_threads; }

void yield_thread(int ms)
{
    ctrl_run_mutex.unlock();
    sleep_ms(ms);
    ctrl_run_mutex.lock();
}

void process_affinity()
{
    str const setting = ctrl_read_registry(ctrl_settings::affinity_mask);
    unsigned int const mask = setting.is_number() ? setting.uvalue() : 1;
    // The CPUs the process was given (taskset, a container's cpuset) bound
    // the mask: the kernel would let a thread widen beyond them.
    cpu_set_t inherited;
    if (pthread_getaffinity_np(pthread_self(), sizeof inherited, &inherited) != 0)
        CPU_ZERO(&inherited);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int i = 0; i < 32; i++)
        if ((mask & (1u << i)) && CPU_ISSET(i, &inherited))
            CPU_SET(i, &cpus);
    if (CPU_COUNT(&cpus) == 0)
        log_msg(log_group::general, 4,
            str::sprintf("Process affinity %d names none of the CPUs this process may use: left as it is",
                str::arg_int(int(mask))));
    else if (pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus) == 0)
        log_msg(log_group::general, 5, str::sprintf("Set process affinity to %d", str::arg_int(int(mask))));
    else
        log_msg(log_group::general, 2, str::sprintf("Set process affinity to %d failed", str::arg_int(int(mask))));
}

void* qthread_rtp_func(void*)
{
    aes_compute_tables();
    sched_param p {};
    p.sched_priority = sched_get_priority_min(SCHED_RR);
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &p) == 0)
        log_msg(log_group::general, 5, str::sprintf("Set scheduling priority to %d", str::arg_int(p.sched_priority)));
    else
        log_msg(log_group::general, 0, str("Could not set scheduling priority"));
    process_affinity();
    run_pbxsrv_rtp();
}

void* qthread_sip_sockets(void*)
{
    {
        // The resolver reads these sockets under the SIP server's lock. They
        // are opened here only: opening one again would drop an answer in
        // flight.
        mutex_lock l(srv_run_mutex);
        if (system_ipv4)
            dns_port4.set_port(0, c_0_0_0_0, true);
        if (system_ipv6)
            dns_port6.set_port(0, c_0000000000000000, true);
    }
    run_pbxsrv_sip();
}

void* qthread_sip_timer(void*) { run_pbxsrv_sip_timer(); }

void* cthread_func(void*)
{
    // Private: only this thread waits on it, and it lives as long as the
    // thread, which never ends.
    static semaphore wakeup;
    ctrl_run_mutex.lock();
    for (;;)
        serve_timeout_queue_once(http_thread_queue, wakeup, &ctrl_run_mutex, false);
}

void* email_loop(void*) { run_email_client(); }

void* web_loop(void*) { run_web_client(); }

void* cdr_loop(void*) { run_cdr_delivery(); }

void* midnight_loop(void*) { run_midnight_events(); }

void* logging_loop(void*) { run_logging_loop(); }

void start_threads()
{
    log_msg(log_group::general, 5, str("Starting threads"));
    single_thread_mode = false;
    start_table_writer();
    pthread_t t;
    // Named, so that per-thread figures (top -H, perf, the call benchmark)
    // tell the halves apart.
    pthread_create(&t, nullptr, qthread_rtp_func, nullptr);
    pthread_setname_np(t, "rtp");
    {
        // Bound here rather than on the socket thread (whose own call then
        // finds the settings applied): the SIP ports serve before "Serving"
        // is said, and a busy one still ends the start.
        mutex_lock l(srv_run_mutex);
        sip_set_port();
        if (!daemon_profile)
            sip_ports_text = describe_sip_ports();
    }
    pthread_create(&t, nullptr, qthread_sip_sockets, nullptr);
    pthread_setname_np(t, "sip-sockets");
    pthread_create(&t, nullptr, qthread_sip_timer, nullptr);
    pthread_setname_np(t, "sip-timer");
    pthread_create(&soap_thread, nullptr, cthread_func, nullptr);
    pthread_setname_np(soap_thread, "call-control");
    pthread_create(&t, nullptr, email_loop, nullptr);
    pthread_setname_np(t, "email");
    pthread_create(&t, nullptr, web_loop, nullptr);
    pthread_setname_np(t, "web-client");
    pthread_create(&t, nullptr, cdr_loop, nullptr);
    pthread_setname_np(t, "cdr-sender");
    pthread_create(&t, nullptr, midnight_loop, nullptr);
    pthread_setname_np(t, "midnight");
    pthread_create(&t, nullptr, logging_loop, nullptr);
    pthread_setname_np(t, "logging");
    audio_keep_all.store(flash_operation);
    pthread_create(&audio_thread, nullptr, audio_func, nullptr);
    pthread_setname_np(audio_thread, "audio");
}

void keep_alive_timer()
{
    // Samples of the daily statistics: the first tick, then at most one in
    // four minutes of wall-clock time.
    static atimestamp last_sample;
    int const next_tick = srvflag_update_state();
    atimestamp const now = atimestamp::now();
    if (last_sample.empty() || now.diff_s(last_sample) > 240) {
        last_sample = now;
        update_max_calls(str(), now, cobjs.size(), legs.size());
        update_max_registrations(now, registrations.size(), registrations.count(registrations_event, str()));
    }
    process_wakeup_elements();
    process_co_lines();
    keep_alive_timeout.callback(http_thread_queue, rtimestamp::s2ticks(next_tick), callback_argument(keep_alive_timer));
}

namespace {

struct web_connection;
// Minus the connections a source holds, and since when it has had
// connections waiting for a request (a count, in order): the order in
// which sources give way.
using waiting_rank = std::pair<int, uint64_t>;
struct waiting_source {
    std::list<web_connection*> connections;
    uint64_t since = 0;
    // Its place in the ranking, while it has connections waiting.
    std::map<waiting_rank, waiting_source*>::iterator rank;
    bool ranked = false;
};

// One accepted web connection from its accept to its end. A connection
// thread serves it while it has something to do; while it waits for its
// peer (a handshake, a request head or body, the next request, a pause) it
// is parked with the main loop's poller and holds no thread.
struct web_connection {
    std::unique_ptr<http_request> request;
    str source;
    bool handshaking = false;
    // From the accept: a ClientHello that trickles in holds the place no
    // longer than one that does not come.
    rtimestamp handshake_deadline;
    int idle_ms = 30000;
    str csta_state;
    // The wait it is parked with: what to watch on its socket (0: nothing
    // yet, its accept is paced), until when, and whether that end is the
    // idle time-out.
    short events = 0;
    rtimestamp wake_at;
    bool idle_wait = false;
    // While parked: its place among the wake-ups.
    bool parked = false;
    std::multimap<rtimestamp, web_connection*>::iterator wake_place;
    // While it waits for a whole request (idle, a head or body not complete
    // yet, a handshake): its place among its source's connections that do,
    // the one waiting longest first, which give way to new ones when the
    // web has no room left; and the requests it had begun when it took that
    // place. It keeps the place from turn to turn until a request is
    // complete.
    bool waiting = false;
    std::map<str, waiting_source>::iterator waiting_in;
    std::list<web_connection*>::iterator waiting_place;
    unsigned int waiting_after = 0;
    // Registered with the poller: its socket, and the CSTA eventfd (-1:
    // none).
    bool socket_polled = false;
    int events_polled = -1;
    // What the wait gave, for the thread that goes on with it: false on
    // the first turn, which starts without a wait behind it.
    bool waited = false;
    bool any_ready = false;
    short revents = 0;
    // Its place among the connection slots, and how often it was parked
    // there: a wake-up the poller read for an earlier park (or an earlier
    // connection of the slot) names another generation and is dropped.
    uint32_t slot = 0;
    uint32_t generation = 0;
};

// Under ctrl_run_mutex. Parked: waiting for its peer or its time, by
// wake-up time. Ready: its wait ended, for the next connection thread.
std::multimap<rtimestamp, web_connection*> parked_connections;
// Under ctrl_run_mutex. The connections waiting for a whole request, by
// source address, each source's in the order they began to wait; and the
// sources that have any, ranked for giving way when the web has no room
// left: the one holding the most connections first (of all it has open,
// waiting or not), among those holding as many the one that has had
// connections waiting for longest. An age alone is nothing to go by: a
// peer that closes and opens again is always young, and would push out the
// slow line that cannot. A source is ranked again only when its count of
// connections changes, or it has none waiting any more: not for every
// request of a keep-alive connection.
std::map<waiting_rank, waiting_source*> waiting_ranks;
std::map<str, waiting_source> waiting_sources;
uint64_t waiting_began = 0;
std::deque<web_connection*> ready_connections;
// The connections' storage, under ctrl_run_mutex. A slot is used again, never
// given back: a wake-up read from the poller without the lock may still name
// an ended connection, and must find storage there and a generation that
// tells it so.
std::deque<web_connection> connection_slots;
std::vector<uint32_t> free_connection_slots;
// Signals the connection threads at the poller that the ready queue has one:
// readable (a count) exactly while the queue is not empty, armed for one
// wake-up at a time.
int ready_signal = -1;
constexpr uint64_t ready_signal_key = ~uint64_t(0);
// Web, directory and CSTA connections open, and the most there is room for
// (web_connection_bound). Under ctrl_run_mutex.
int open_web_connections = 0;
int max_web_connections = INT_MAX;
// Said once for each time the web runs out of room, and once more when it
// has room again, with how many connections gave way and how many new ones
// were refused meanwhile. The time ends only when the open connections
// fall clearly below the bound: at the bound, each one that ends and is
// replaced would start another.
bool told_web_full = false;
int web_full_gave_way = 0;
int web_full_refused = 0;
// Connection threads inside a turn, and those waiting at the poller (or
// about to) for the next wake-up.
int serving_threads = 0;
int polling_threads = 0;
// A thread leaving the poller starts another while fewer than this many
// run: two for each CPU the process may use, at least four, within
// http_threads. More would only wait for ctrl_run_mutex, and each hand-over
// of a lock waited for costs more than the request: turns never wait for
// their peers, so the CPUs bound what runs at once. One per CPU is too few:
// a thread writing its answer or waiting for the lock leaves its CPU to
// another.
int pool_threads = 2;
// A connection thread that found no connection ready waits this long for
// one before it ends: a peer that sends a byte a second then costs a
// wake-up, not a new thread, each time.
constexpr int connection_thread_linger_ms = 2000;
// A streamed body gives its thread back after this many bytes of a turn,
// and goes on in a later turn, behind whatever else is ready: a browser
// that reads as fast as the pieces are made would keep the thread for the
// whole file, and a few of them every thread.
constexpr long long stream_turn_bytes = 262144;
// Turns that stream a body now, and the most there may be: half the pool,
// so that the other half waits at the poller for the pages (and wakes as a
// thread that has slept, which the scheduler runs first). Bodies that could
// go on wait for a place in turn, oldest first. Under ctrl_run_mutex.
int streaming_turns = 0;
int stream_places = 1;
std::deque<web_connection*> streams_waiting;

bool take_stream_place()
{
    if (streaming_turns >= stream_places)
        return false;
    streaming_turns++;
    return true;
}

// Its descriptors leave the poller before they close: a copy of the
// socket kept elsewhere would keep them registered, and waking, after the
// connection is gone.
void forget_polled(web_connection* c)
{
    if (c->socket_polled)
        epoll_ctl(connection_poller, EPOLL_CTL_DEL, c->request->connection.get_socket(), nullptr);
    if (c->events_polled >= 0)
        epoll_ctl(connection_poller, EPOLL_CTL_DEL, c->events_polled, nullptr);
    c->socket_polled = false;
    c->events_polled = -1;
}

void unpark(web_connection* c);

// The source's place in the ranking, after its count of connections or
// of those waiting changed.
void rank_waiting_source(std::map<str, waiting_source>::iterator w)
{
    if (w->second.ranked)
        waiting_ranks.erase(w->second.rank);
    w->second.ranked = !w->second.connections.empty();
    if (w->second.ranked) {
        waiting_rank const rank {-web_source_of(w->first).connections, w->second.since};
        w->second.rank = waiting_ranks.emplace(rank, &w->second).first;
    }
}

// The source's count of connections changed.
void rank_waiting_source(str const& source)
{
    auto const w = waiting_sources.find(source);
    if (w != waiting_sources.end())
        rank_waiting_source(w);
}

void leave_waiting(web_connection* c)
{
    if (c->waiting) {
        auto const w = c->waiting_in;
        w->second.connections.erase(c->waiting_place);
        if (w->second.connections.empty()) {
            rank_waiting_source(w);
            waiting_sources.erase(w);
        }
    }
    c->waiting = false;
}

void end_connection(web_connection* c)
{
    forget_polled(c);
    leave_waiting(c);
    open_web_connections--;
    if (told_web_full && open_web_connections < max_web_connections - std::max(1, max_web_connections / 8)) {
        log_msg(log_group::web, 3,
            str::sprintf("%d web connections are open: there is room again. While there was none, %d connections "
                         "gave way to new ones and %d new ones were refused",
                str::arg_int(open_web_connections), str::arg_int(web_full_gave_way), str::arg_int(web_full_refused)));
        told_web_full = false;
    }
    c->request->close_files();
    // Closed before the place is given back and the lock goes, so that a
    // free place never coexists with this connection still open.
    c->request.reset();
    web_source_release(c->source, c->handshaking);
    rank_waiting_source(c->source);
    uint32_t const slot = c->slot;
    uint32_t const generation = c->generation + 1;
    *c = web_connection();
    c->slot = slot;
    c->generation = generation;
    free_connection_slots.push_back(slot);
}

web_connection* new_connection()
{
    if (!free_connection_slots.empty()) {
        web_connection* c = &connection_slots[free_connection_slots.back()];
        free_connection_slots.pop_back();
        return c;
    }
    web_connection& c = connection_slots.emplace_back();
    c.slot = uint32_t(connection_slots.size() - 1);
    return &c;
}

uint64_t poller_key(web_connection const* c, bool events_fd)
{
    return uint64_t(c->generation) << 32 | uint64_t(c->slot) << 1 | (events_fd ? 1u : 0u);
}

// The parked connection a wake-up read from the poller names, unparked for
// the thread that read it; null when that park is over (its time came, its
// other descriptor woke it, or it ended).
web_connection* woken_connection(epoll_event const& e)
{
    uint64_t const slot = (e.data.u64 & 0xffffffffu) >> 1;
    if (slot >= connection_slots.size())
        return nullptr;
    web_connection* c = &connection_slots[slot];
    if (!c->parked || c->generation != uint32_t(e.data.u64 >> 32))
        return nullptr;
    unpark(c);
    c->any_ready = true;
    c->revents = (e.data.u64 & 1) ? 0 : short(e.events);
    return c;
}

void push_ready(web_connection* c)
{
    if (ready_connections.empty()) {
        uint64_t const one = 1;
        (void)!write(ready_signal, &one, sizeof one);
    }
    ready_connections.push_back(c);
}

web_connection* pop_ready()
{
    web_connection* c = ready_connections.front();
    ready_connections.pop_front();
    if (ready_connections.empty()) {
        uint64_t n;
        (void)!read(ready_signal, &n, sizeof n);
    }
    return c;
}

// Arms the ready signal again for one thread at the poller; it wakes one at
// once while the queue still has connections.
void arm_ready_signal()
{
    epoll_event e {};
    e.events = EPOLLIN | EPOLLONESHOT;
    e.data.u64 = ready_signal_key;
    epoll_ctl(connection_poller, EPOLL_CTL_MOD, ready_signal, &e);
}

// Arms the connection's descriptors for one wake-up each. A readiness
// that came meanwhile is reported at once: arming looks at the socket.
void arm(web_connection* c)
{
    int const fd = c->request->connection.get_socket();
    epoll_event e {};
    e.events = uint32_t(c->events) | EPOLLONESHOT;
    e.data.u64 = poller_key(c, false);
    if (epoll_ctl(connection_poller, c->socket_polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) == 0 ||
        (!c->socket_polled && errno == EEXIST && epoll_ctl(connection_poller, EPOLL_CTL_MOD, fd, &e) == 0))
        c->socket_polled = true;
    int const events_fd = c->request->events_fd();
    if (events_fd < 0)
        return;
    // The low bit tells the eventfd's wake-up from the socket's.
    e.events = EPOLLIN | EPOLLONESHOT;
    e.data.u64 = poller_key(c, true);
    if (epoll_ctl(connection_poller, c->events_polled == events_fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, events_fd, &e) == 0)
        c->events_polled = events_fd;
}

// The connection waits for a whole request of its peer: nothing of its own
// to answer or write, no pause, and only HTTP asked of it (a CSTA or
// directory link stays open while its application runs). It proved
// nothing yet, and may give way to a new connection.
bool waits_for_request(web_connection const& c)
{
    http_request const& r = *c.request;
    return !r.paused() && !r.connection.output_pending() && !r.streaming() && !r.close_after_reply &&
        !r.input_deferred && (r.protocol == http_request::protocol_unknown || r.protocol == http_request::protocol_http);
}

// Keeps the connection's place among those waiting for a request while it
// still waits for the same one; a connection whose request came whole
// waits for the next one from the end of the list.
void note_waiting(web_connection* c)
{
    bool const waiting = waits_for_request(*c);
    unsigned int const begun = c->request->requests_begun;
    if (c->waiting && (!waiting || begun != c->waiting_after))
        leave_waiting(c);
    if (waiting && !c->waiting) {
        auto const w = waiting_sources.try_emplace(c->source).first;
        c->waiting_in = w;
        c->waiting_place = w->second.connections.insert(w->second.connections.end(), c);
        c->waiting = true;
        c->waiting_after = begun;
        if (w->second.connections.size() == 1) {
            w->second.since = ++waiting_began;
            rank_waiting_source(w);
        }
    }
}

void park(web_connection* c, short events, int wait_ms, bool idle_wait, bool waited)
{
    c->events = events;
    c->wake_at = rtimestamp::now_precise();
    c->wake_at += rtimestamp::ms2ticks(wait_ms);
    c->idle_wait = idle_wait;
    c->waited = waited;
    c->parked = true;
    c->generation++;
    c->wake_place = parked_connections.emplace(c->wake_at, c);
    note_waiting(c);
    if (events != 0)
        arm(c);
    if (main_loop_waiting && (main_loop_wakes_at.empty() || c->wake_at < main_loop_wakes_at))
        wake_main_loop();
}

void unpark(web_connection* c)
{
    c->parked = false;
    parked_connections.erase(c->wake_place);
}

// The connection's body goes on in a later turn, when a stream place is
// free and no page waits. It is being answered: it waits for no request.
void queue_stream(web_connection* c)
{
    leave_waiting(c);
    streams_waiting.push_back(c);
}

// The body that has waited longest for a stream place, for a thread that
// has nothing else to do; null when none waits or no place is free.
web_connection* next_stream()
{
    if (streams_waiting.empty() || streaming_turns >= stream_places)
        return nullptr;
    web_connection* c = streams_waiting.front();
    streams_waiting.pop_front();
    // Its turn starts without a wait behind it.
    c->waited = false;
    c->any_ready = false;
    c->revents = 0;
    return c;
}

// A refused connection's answer is out, and what the peer still sends is
// being dropped.
bool lingering(http_request const& r, rtimestamp const& now)
{
    return !r.linger_until.empty() && now < r.linger_until;
}

auto peer_of(http_request const& r) { return utils::readable_ip(r.connection.get_remote_adr().adr, false); }

// What the last wait gave: the block read, the peer's close, a deadline.
// False when the connection ends. The caller holds ctrl_run_mutex.
bool after_wait(web_connection& c)
{
    http_request& request = *c.request;
    int const fd = request.connection.get_socket();
    bool const readable_now = c.any_ready && (c.revents & (POLLIN | POLLERR | POLLHUP));
    // A plain connection's block is read under the lock: the read of a
    // socket that is ready does not wait, and giving the lock up and taking
    // it again around it costs more, in contention, than the read.
    if (request.secure)
        ctrl_run_mutex.unlock();
    str const data = readable_now ? request.connection.get_pdu() : str();
    if (request.secure)
        ctrl_run_mutex.lock();
    request.flush_events();
    if (!c.any_ready && c.idle_wait)
        return false;
    // A source black-listed while this connection was open is served
    // nothing more, not even what it sent before: its guesses on other
    // connections kept alive end with the one that blocked it.
    if ((readable_now || request.input_deferred) && !bw_valid_source(c.source)) {
        log_msg(log_group::web, 5,
            str::sprintf("Closing a connection of the black-listed address %s", str::arg_str(peer_of(request))));
        return false;
    }
    if (readable_now) {
        if (data.empty()) {
            log_msg(log_group::web, 9, str::sprintf("Remote site %s closed the connection", str::arg_str(peer_of(request))));
            return false;
        }
        // Refused and answered: the rest is dropped unread.
        if (!request.linger_until.empty())
            return true;
        if (request.secure) {
            // The engine is this connection's alone. Its handshake (the
            // RSA signature, the key agreement) runs without the lock, so
            // that a slow one holds no other connection.
            ctrl_run_mutex.unlock();
            str const plain = request.engine().filter_input(data);
            str const records = request.engine().filter_output(str());
            ctrl_run_mutex.lock();
            request.on_tls_input(plain, records, c.csta_state, fd);
        } else {
            request.on_input(data, c.csta_state, fd);
        }
        if (request.protocol == http_request::protocol_csta) {
            int const nat_tcp = ctrl_read_registry(ctrl_settings::nat_tcp).value();
            if (nat_tcp > 0)
                c.idle_ms = seconds_to_poll_ms(nat_tcp);
        }
        if (request.input.length() > request.max_request_length && request.packet_really_too_long()) {
            request.refuse_too_long();
            return true;
        }
    }
    if (request.paused())
        return true;
    if (request.input_deferred && !request.connection.output_pending())
        request.resume_input();
    if (request.close_after_reply && !request.paused() && !request.connection.output_pending() &&
        !lingering(request, rtimestamp::now_precise())) {
        log_msg(log_group::web, 9, str("Closing HTTP connection"));
        return false;
    }
    return true;
}

// One turn of a connection: what its wait gave, then everything it can do
// without waiting for its peer; it ends, or is parked again. The caller
// holds ctrl_run_mutex.
void serve_turn(web_connection* c)
{
    http_request& request = *c->request;
    bool waited = c->waited;
    for (;;) {
        if (waited && !after_wait(*c))
            break;
        waited = true;
        int const fd = request.connection.get_socket();
        if (!valid_socket(fd))
            break;
        rtimestamp const now = rtimestamp::now_precise();
        if (request.paused() && !(now < request.hold_until))
            request.hold_until.clear();
        if (c->handshaking && request.engine().is_established()) {
            c->handshaking = false;
            web_source_handshake_done(c->source);
        }
        // A request that trickles in byte by byte keeps the connection no
        // longer than one that does not come at all.
        rtimestamp deadline = request.request_deadline;
        if (c->handshaking && (deadline.empty() || c->handshake_deadline < deadline))
            deadline = c->handshake_deadline;
        if (!deadline.empty() && !(now < deadline)) {
            log_msg(log_group::web, 4,
                str::sprintf("%S from %s not complete in time, closing the connection",
                    str::arg_cstr(c->handshaking ? "TLS handshake" : "Request"), str::arg_str(peer_of(request))));
            break;
        }
        int wait = http_connection_wait(c->idle_ms, deadline, now);
        bool const paused = request.paused();
        if (paused) {
            int const hold = http_connection_wait(c->idle_ms, request.hold_until, now);
            if (hold < wait)
                wait = hold;
        }
        // A body goes on only in one of the stream places, which leave the
        // rest of the pool to the pages.
        bool const streams = !paused && request.streaming() && take_stream_place();
        auto const relock = [streams] {
            ctrl_run_mutex.lock();
            if (streams)
                streaming_turns--;
        };
        ctrl_run_mutex.unlock();
        // What was answered is written without the lock, so that one
        // connection's system calls hold up no other. Held answers wait
        // for the end of their pause.
        if (!paused && request.connection.output_pending())
            request.connection.send_pdu(str());
        // A streamed body is made here too, a piece whenever the last one is
        // out: a recording decoded as the peer reads holds neither the lock
        // nor more memory than a piece, however slowly the peer reads. A
        // turn makes a few pieces at most: the rest waits for the next turn.
        long long streamed = 0;
        while (streams && request.streaming() && !request.connection.output_pending() && streamed < stream_turn_bytes) {
            str const piece = request.stream_next();
            if (piece.empty())
                break;
            streamed += piece.length();
            if (!request.connection.send_pdu(request.outgoing(piece))) {
                // The peer is gone: the rest of the body would be made for
                // nobody.
                request.close_files();
                request.input.clear();
                request.close_after_reply = true;
            }
        }
        bool const output_pending = request.connection.output_pending();
        if (request.close_after_reply && !paused && !output_pending) {
            if (!lingering(request, now)) {
                relock();
                log_msg(log_group::web, 9, str("Closing HTTP connection"));
                break;
            }
            // The answer is out: the peer sees the end of the stream, and
            // what it still sends is read and dropped until it closes.
            ::shutdown(fd, SHUT_WR);
            wait = http_connection_wait(c->idle_ms, request.linger_until, now);
        }
        // Input waits behind a written answer: only a look whether the peer
        // closed meanwhile comes first.
        if (request.input_deferred && !paused && !output_pending)
            wait = 0;
        // A body that could go on waits for a stream place, in turn with the
        // other bodies; one whose peer has not taken the last piece waits
        // for its socket to be writable.
        if (!paused && !output_pending && request.streaming()) {
            relock();
            queue_stream(c);
            return;
        }
        // A body being streamed wants the socket writable to go on.
        bool const want_out = !paused && (output_pending || request.streaming());
        short const events = short(POLLIN | (want_out ? POLLOUT : 0));
        if (wait > 0) {
            relock();
            park(c, events, wait, wait >= c->idle_ms, true);
            return;
        }
        pollfd p[2] {{fd, events, 0}, {request.events_fd(), POLLIN, 0}};
        int const result = poll(p, request.events_fd() >= 0 ? 2 : 1, 0);
        relock();
        c->any_ready = result > 0;
        c->revents = result > 0 ? p[0].revents : 0;
        c->idle_wait = false;
    }
    end_connection(c);
}

// Starts one more connection thread where none waits at the poller, while
// fewer than pool_threads run, up to max_http_threads. The caller holds
// ctrl_run_mutex.
void start_connection_thread()
{
    if (polling_threads > 0 || (num_http_threads >= pool_threads && num_http_threads < max_http_threads))
        return;
    if (num_http_threads >= max_http_threads) {
        static bool told = false;
        if (!told)
            log_msg(log_group::web, 3,
                str::sprintf("Current number of HTTP threads %d has reached maximum %d, further connections wait "
                             "for one",
                    str::arg_int(num_http_threads), str::arg_int(max_http_threads)));
        told = true;
        return;
    }
    int const rc =
        start_detached_thread("http", [] { http_thread_func(nullptr); }, size_t(http_thread_stack_size()));
    if (rc != 0) {
        // What is ready stays ready; the main loop tries again.
        thread_start_failed_at = rtimestamp::now_quick();
        log_msg(log_group::general, 0,
            str::sprintf("PBX failed to create thread, error %d, current threads %d", str::arg_int(rc),
                str::arg_int(num_http_threads)));
        return;
    }
    num_http_threads++;
    thread_start_failed_at.clear();
    // Counted at the poller from now: it goes there first.
    polling_threads++;
}

// After the main loop's wait: the parked connections whose time has come go
// to the connection threads, and a thread is started where none waits at
// the poller while it has wake-ups (poller_ready: it has some) or the ready
// queue has connections. The caller holds ctrl_run_mutex. The number of
// connections that go.
int collect_ready_connections(bool poller_ready)
{
    int woken = 0;
    rtimestamp const now = rtimestamp::now_precise();
    while (!parked_connections.empty() && !(now < parked_connections.begin()->first)) {
        web_connection* c = parked_connections.begin()->second;
        unpark(c);
        c->any_ready = false;
        c->revents = 0;
        push_ready(c);
        woken++;
    }
    if (poller_ready || !ready_connections.empty())
        start_connection_thread();
    return woken;
}

// The main loop's time-out for the parked connections: until the earliest
// wake-up, in ms; -1: none. The caller holds ctrl_run_mutex.
int parked_connections_timeout(rtimestamp const& now)
{
    int timeout = -1;
    if (!parked_connections.empty()) {
        rtimestamp const& first = parked_connections.begin()->first;
        timeout = now < first ? first.diff_ms(now) + 1 : 0;
    }
    // Wake-ups no thread could be started for are tried again.
    if (num_http_threads == 0 && !thread_start_failed_at.empty() && (timeout < 0 || timeout > thread_retry_ms))
        timeout = thread_retry_ms;
    return timeout;
}

// The web has no room for one more connection from `source` (counted
// already among its connections): a connection that waits for a whole
// request (idle, or a request begun and not complete), as one that proved
// nothing, gives way, of the source holding the most connections (of those
// holding as many, the one with connections waiting for longest), and of
// its connections the one waiting longest. The new one is refused at
// once, with a 503 where it speaks plain HTTP, when its own source holds
// more than any that has one waiting, or every open one is being served.
// False when it is refused. The caller holds ctrl_run_mutex.
bool make_room_for_connection(tcp::connection& accepted, tcp_tls_socket const& listener, str const& source)
{
    if (!told_web_full) {
        log_msg(log_group::web, 3,
            str::sprintf("%d web connections are open, the most there is room for: a connection waiting for a "
                         "whole request, of the address holding the most, gives way to a new one, and new ones are "
                         "refused while none waits",
                str::arg_int(open_web_connections)));
        web_full_gave_way = web_full_refused = 0;
    }
    told_web_full = true;
    int const held = web_source_of(source).connections;
    for (auto const& [rank, waiting] : waiting_ranks) {
        if (held > -rank.first)
            break;
        // Only a parked one: a connection in its turn (or about to be) is
        // its thread's until the turn ends.
        for (web_connection* c : waiting->connections) {
            if (!c->parked)
                continue;
            unpark(c);
            log_msg(log_group::web, 9,
                str::sprintf("Closing a connection of %s, which holds %d and waits for a request, for a new one",
                    str::arg_str(peer_of(*c->request)), str::arg_int(-rank.first)));
            end_connection(c);
            web_full_gave_way++;
            return true;
        }
    }
    web_full_refused++;
    log_msg(log_group::web, 5,
        str::sprintf("Refusing a connection from %s: no room for more web connections",
            str::arg_str(utils::readable_ip(accepted.get_remote_adr().adr, false))));
    if (!listener.tls && listener.proto == tcp_tls_socket::undecided) {
        static char const refusal[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                                      "Content-Length: 36\r\nRetry-After: 10\r\nConnection: close\r\n\r\n"
                                      "Too many connections, try it later.\n";
        // What the peer sent already is taken off first: closing over
        // unread bytes would reset the answer away.
        char dropped[1024];
        (void)!recv(accepted.get_socket(), dropped, sizeof dropped, MSG_DONTWAIT);
        (void)!send(accepted.get_socket(), refusal, sizeof refusal - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return false;
}

} // namespace

int web_connection_bound(long descriptors)
{
    long const reserve = descriptors / 4 > web_descriptor_reserve ? descriptors / 4 : web_descriptor_reserve;
    long const bound = descriptors - reserve;
    return bound < 16 ? 16 : bound > INT_MAX ? INT_MAX : int(bound);
}

int connection_pool_threads(int max_threads, int cpus)
{
    int const wanted = cpus > 2 ? 2 * cpus : 4;
    return wanted < max_threads ? wanted : max_threads < 0 ? 0 : max_threads;
}

long raise_descriptor_limit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        // No process may hold an unlimited number; the kernel's own ceiling
        // is far above what a web needs.
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t(1048576) : limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > rlim_t(LONG_MAX) ? LONG_MAX : long(limit.rlim_cur);
}

int fork_http(tcp_tls_socket& listener)
{
    // Non-blocking: a connection that is gone by now leaves EAGAIN, and the
    // lock is never held across a wait.
    tcp::connection accepted(listener);
    if (!valid_socket(accepted.get_socket())) {
        int const error = accepted.accept_error();
        return error == 0 ? -1 : error; // 0: refused by the address list
    }
    str const source = accepted.get_remote_adr().adr;
    rtimestamp const now = rtimestamp::now_precise();
    if (!web_source_take(source, listener.tls, ctrl_read_number(ctrl_settings::web_source_connections, 16))) {
        log_msg(log_group::web, 4,
            str::sprintf("Closing a connection from %s: the address holds its share of connections",
                str::arg_str(utils::readable_ip(source, true))));
        return -1;
    }
    rank_waiting_source(source);
    if (open_web_connections >= max_web_connections && !make_room_for_connection(accepted, listener, source)) {
        web_source_release(source, listener.tls);
        rank_waiting_source(source);
        return -1;
    }
    open_web_connections++;
    web_connection* c = new_connection();
    c->request = std::make_unique<http_request>(accepted);
    http_request& request = *c->request;
    request.secure = listener.tls;
    request.protocol = listener.proto;
    // The place taken for the source is given back at the end.
    c->source = utils::own_copy(source);
    c->handshaking = request.secure;
    if (request.secure) {
        request.start_tls(utils::readable_ip(source, false));
        c->handshake_deadline = now;
        c->handshake_deadline += rtimestamp::ms2ticks(ctrl_read_number(ctrl_settings::web_handshake_timeout, 10000));
    }
    c->idle_ms = ctrl_read_number(ctrl_settings::web_idle_timeout, 30000);
    int const paced_ms = web_source_pace(source, now, http_wait);
    if (paced_ms > 0) {
        // Its source's connections are paced: it is read from its time on.
        park(c, 0, paced_ms, false, false);
        return 0;
    }
    push_ready(c);
    start_connection_thread();
    return 0;
}

// A connection thread waits at the poller itself, without the lock, and
// serves the connection whose wake-up it read (or the next one the main
// loop made ready): no hand-over through another thread or a condition.
// The thread that leaves the poller last starts another, so that one waits
// there while the others serve.
void* http_thread_func(void*)
{
    ctrl_run_mutex.lock();
    // Counted at the poller by its starter.
    polling_threads--;
    for (;;) {
        web_connection* c = nullptr;
        if (!ready_connections.empty()) {
            c = pop_ready();
        } else {
            // Under load the next wake-up is there already: it is taken
            // without giving the lock up, which another thread would wait
            // for. Bodies streamed go on only when nothing else is ready.
            epoll_event e {};
            int n = epoll_wait(connection_poller, &e, 1, 0);
            if (n <= 0 && (c = next_stream()) != nullptr) {
                start_connection_thread();
                serving_threads++;
                serve_turn(c);
                serving_threads--;
                continue;
            }
            // A body waiting for a place gets one when a streaming turn
            // ends: that thread comes back here.
            if (n <= 0) {
                polling_threads++;
                ctrl_run_mutex.unlock();
                n = epoll_wait(connection_poller, &e, 1, connection_thread_linger_ms);
                ctrl_run_mutex.lock();
                polling_threads--;
                if (n == 0 && ready_connections.empty() && (streams_waiting.empty() || streaming_turns > 0))
                    break;
                if (n <= 0)
                    continue;
            }
            if (e.data.u64 == ready_signal_key) {
                if (!ready_connections.empty())
                    c = pop_ready();
                arm_ready_signal();
            } else {
                c = woken_connection(e);
            }
            if (c == nullptr)
                continue;
        }
        start_connection_thread();
        serving_threads++;
        serve_turn(c);
        serving_threads--;
    }
    num_http_threads--;
    // The last one gone: the main loop watches the poller again.
    if (num_http_threads == 0)
        wake_main_loop();
    ctrl_run_mutex.unlock();
    return nullptr;
}

void run_server()
{
    // The usual soft limit (1,024) is far below what the system allows this
    // process: idle web connections alone would take it all.
    long const descriptors = raise_descriptor_limit();
    max_web_connections = web_connection_bound(descriptors);
    log_msg(log_group::general, 3,
        str::sprintf("At most %d web connections at once: %d descriptors, %d of them kept for SIP over TCP and TLS, "
                     "files, mail and call records",
            str::arg_int(max_web_connections), str::arg_int(int(descriptors > INT_MAX ? INT_MAX : descriptors)),
            str::arg_int(int((descriptors > INT_MAX ? INT_MAX : descriptors) - max_web_connections))));
    ntp_start();
    // A pending automatic reboot is forgotten by starting again.
    ctrl_write_registry(ctrl_settings::reboot, str(), true);
    send_admin_email(ctrl_settings::email_restart_system, str("PBX Start"), str("PBX system is started"), str());
    // Their rows come later, from the midnight thread.
    init_cdrs_tables();
    init_rate_table();
    // A listen port that cannot be opened ends the process: that exit must
    // find no other thread running (nor any static destructor racing one).
    http_set_port();
    snmp_set_port();
    init_tftp();
    main_loop_wakeup = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    connection_poller = epoll_create1(EPOLL_CLOEXEC);
    ready_signal = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    {
        epoll_event e {};
        e.events = EPOLLIN | EPOLLONESHOT;
        e.data.u64 = ready_signal_key;
        epoll_ctl(connection_poller, EPOLL_CTL_ADD, ready_signal, &e);
    }
    // Before the bus runs: its handlers are read without a lock.
    report_hooks = {&send_admin_email, &update_max_registrations, &update_max_calls,
        [](str const& key, str const& language) { return lang_dict2(str(), key, language); }};
    report_hooks.send_email = &send_email;
    report_hooks.filter_file = &filter_file;
    report_hooks.send_email_to = [](int domain, str const& to, str const& subject, str const& content_type,
                                     str const& encoding, str const& body) {
        return send_email(domain, to, subject, content_type, encoding, body);
    };
    report_hooks.parse_email_address = &parse_email_address;
    report_hooks.send_trunk_cdr_summary = &send_trunk_cdr_summary;
    report_hooks.extension_status = &send_extension_status;
    report_hooks.missed_call = &send_missed_call;
    report_hooks.welcome = &send_welcome_message;
    report_hooks.black_call = &send_black_call;
    report_hooks.dom_black_call = &send_dom_black_call;
    report_hooks.mb_full = &send_mb_full;
    mail_hooks.has_mailbox = &has_mailbox;
    mail_hooks.mailbox_timeout = &get_mailbox_timeout;
    mail_hooks.cfn_timeout = &get_cfn_timeout;
    mail_hooks.count_messages = [](int account, int& new_messages, int& saved_messages) {
        int new_urgent = 0, saved_urgent = 0, new_private = 0, saved_private = 0;
        mailbox::count_messages(
            account, new_messages, saved_messages, new_urgent, saved_urgent, new_private, saved_private);
    };
    midnight_hooks.reboot = &reboot_system;
    mail_hooks.click2dial_link = [](int account, str const& number) { return click2dial_link(account, number, false); };
    mail_hooks.split_http_url = &split_http_url;
    mail_hooks.acd_stat = &get_acd_stat;
    report_hooks.send_admin_email_to = [](str const& addresses, str const& subject, str const& body,
                                           str const& content_type, str const& transfer_encoding) {
        send_admin_email(addresses, subject, body, content_type, transfer_encoding);
    };
    // Call records go to a queue of their own, kept until delivered.
    cdr_hooks.http_request = [](str const&, str const& url, str const&, str const& body, str const& headers,
                                 cdr_completion) { cdr_delivery_http(url, body, headers); };
    cdr_hooks.plain_request = [](str const&, str const& address, str const& data, cdr_completion) {
        cdr_delivery_tcp(address, data);
    };
    cdr_delivery_load();
    // Finished recordings reach the mailbox, and its notices the HTTP client.
    recording_file_written = [](str const& file) { notify_file_written(file); };
    voicemail_hooks.post = [](str const& url, str const& body, str const& headers) {
        str scheme, host, path;
        split_http_url(url, scheme, host, path);
        http_client_request(str(), scheme, host, path, str("POST"), body, headers,
            [](str const&, str const&, str const&, int, str const&, str const&) { ctrl_run_mutex.must_own("web_callback"); });
    };
    // The queues' notices to their application servers, and their agent
    // login for the SOAP API.
    queue_hooks.post = [](str const& url, str const& queue, acd_welcome_element const& element) {
        post_ivr_soap(str(), url, soap_acd_list(queue, element), &acd_web_callback);
    };
    // The calling-card server's requests and their answers.
    extcall_web.post = [](str const& tag, str const& url, card_request const& r, http_client_callback completion) {
        str scheme, host, path;
        split_http_url(url, scheme, host, path);
        if (host.empty())
            return false;
        str const body = r.credit ? soap_callingcard_credit(r.call_id, r.unique_id, r.account, r.destination, r.from,
                                        r.to, r.parameter1, r.parameter2, r.parameter3)
                                  : soap_callingcard_auth(r.call_id, r.unique_id, r.account, r.from, r.to);
        log_msg(log_group::soap, 9, str("SOAP: Request"), body);
        // An "https" URL goes only over TLS with the server's certificate
        // checked against the trusted authorities and the host name.
        http_client_request(tag, scheme, host, path, c_post, body,
            str(r.credit ? "SOAPAction: CallingCardCredit\r\nContent-Type: application/xml\r\n"
                         : "SOAPAction: CallingCardLogin\r\nContent-Type: text/xml\r\n"),
            completion);
        return true;
    };
    // An IVR node's input to its application server; the answer routes the
    // call.
    ivrnode_web.post = [](str const& tag, str const& url, str const& call_id, str const& output, str const& from,
                           str const& to, str const& ip_address) {
        post_ivr_soap(tag, url, soap_ivr_input(call_id, output, from, to, ip_address),
            [](str const& t, str const&, str const&, int code, str const& body, str const&) {
                ivrnode_answer(t, ivr_answer(code, body));
            });
    };
    soap_acd_agent = [](int agent, int queue, bool in) { return in ? acd::log_in(agent, queue) : acd::log_out(agent, queue); };
    soap_csta_operation = &cti::csta_soap_operation;
    cdr_hooks.add_mos_point = &add_mos_point;
    web_services.mos_image = [] { return get_mos_image(true); };
    web_services.mailbox_html_file = &mailbox::html_file;
    web_services.playable_wav = &server_playable_wav;
    web_services.mailbox_save_file = &mailbox::save_file;
    web_services.mailbox_remove_file = &mailbox::remove_file;
    web_services.performance_image = &performance_image;
    web_services.calls_image = &get_calls_image;
    web_services.registrations_image = &get_registrations_image;
    template_services.calls_max = &get_calls_max;
    template_services.registrations_max = &get_registrations_max;
    install_pickup();
    install_orbits();
    install_starcode();
    install_attendant();
    install_hunt();
    attendant_host_command = &system_control;
    install_caller();
    install_camp();
    install_mailbox();
    install_ivrnode();
    install_srvflag();
    install_acd();
    install_conference();
    install_extcall();
    install_hoot();
    // Recorded pages are messages of the paging group.
    page_store = {&mailbox::allocate_message, [](int row) { mailbox::delete_message(row); }};
    install_dialog_question_handlers();
    install_dialog_report_handlers();
    install_registration_handlers();
    start_threads();
    // From here other threads run: the trunks are set up under the lock.
    ctrl_run_mutex.lock();
    init_trunks();
    recover_cut_recordings();
    keep_alive_timeout.callback(http_thread_queue, rtimestamp::s2ticks(10), callback_argument(keep_alive_timer));
    performance_init();
    int const rate = ctrl_read_registry(ctrl_settings::http_rate).value();
    http_wait = rate > 0 ? 1000 / rate : 0;
    max_http_threads = ctrl_read_registry(ctrl_settings::http_threads).value();
    cpu_set_t cpus;
    int const usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    pool_threads = connection_pool_threads(max_http_threads, usable);
    stream_places = std::max(1, pool_threads / 2);
    if (!daemon_profile) {
        fprintf(stderr, "%s\n%s\n", sip_ports_text.c_str(), describe_side_ports().c_str());
        str const ports = describe_web_ports();
        fprintf(stderr, "Serving %s\n", ports.empty() ? "no web port" : str(ports).c_str());
    }
    startup_done();
    main_loop();
}
