#include "sipserver/pbxsrv.h"
#include "sipserver/publish.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bus/ssoap.h"
#include "calllegs/call_port.h"
#include "media/moh.h"
#include "db/config.h"
#include "foundation/gstrings.h"
#include "foundation/mutex.h"
#include "foundation/timeout.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "runtime/bindings.h"
#include "runtime/dns.h"
#include "runtime/locks.h"
#include "runtime/process.h"
#include "runtime/stun.h"
#include "sip/local_addresses.h"
#include "sip/sip_message.h"
#include "sipserver/blackwhite.h"
#include "sipserver/forward.h"
#include "sipserver/sbindings.h"
#include "sipserver/policy.h"
#include "sipserver/regserv.h"
#include "sipserver/ringtones.h"
#include "sipserver/sip.h"
#include "sipserver/sip_send.h"
#include "sipserver/trunk.h"

udp dns_port4;
udp dns_port6;

namespace {

// ---- The CPU meter: busy and waiting time of the RTP thread ----

// Never destroyed: the RTP thread still runs while exit() runs destructors.
constinit never_destroyed<mutex> performance_lock_storage {"performance_lock"};
mutex& performance_lock = performance_lock_storage.v;
long long total_time_active = 0;
long long total_time_inactive = 0;

// ---- The RTP thread's watch set ----

// What an epoll entry stands for: slot (10 bits), kind + 1 (4 bits), the
// pass-through key (6 bits), the leg's media epoch (12 bits), descriptor.
enum media_kind : unsigned { mk_rtp4, mk_rtcp4, mk_rtp6, mk_rtcp6, mk_t38, mk_t386, mk_transparent, mk_wakeup, mk_moh };

uint64_t media_tag(int slot, unsigned kind, int key, unsigned epoch, int fd)
{
    return (uint64_t(slot & 0x3FF) << 54) | (uint64_t((kind + 1) & 0xF) << 50) | (uint64_t(key & 0x3F) << 44)
        | (uint64_t(epoch & 0xFFF) << 32) | uint32_t(fd);
}

struct media_watch {
    int epoll = -1;
    unsigned int generation = ~0u;
    unsigned int moh_generation = ~0u;
    std::vector<uint64_t> tags;   // registered, by descriptor
    std::vector<uint64_t> wanted; // this round, by descriptor

    void want(int fd, uint64_t tag)
    {
        if (fd < 0)
            return;
        if (size_t(fd) >= wanted.size()) {
            wanted.resize(size_t(fd) + 64, 0);
            tags.resize(wanted.size(), 0);
        }
        wanted[size_t(fd)] = tag;
    }

    // Brings the epoll set in line with the legs. The kernel drops a closed
    // socket by itself, so a descriptor no leg wants is left alone: its
    // number may already belong to another thread's file. A descriptor
    // number reused by a leg carries another tag (the epoch sees to that for
    // the same leg), so it is changed, or added afresh.
    void update(int wakeup_fd)
    {
        unsigned int const g = media_sockets_generation.load(std::memory_order_acquire);
        unsigned int const mg = moh_sockets_generation.load(std::memory_order_acquire);
        if (g == generation && mg == moh_generation && epoll >= 0)
            return;
        generation = g;
        moh_generation = mg;
        if (epoll < 0)
            epoll = epoll_create1(EPOLL_CLOEXEC);
        std::fill(wanted.begin(), wanted.end(), 0);
        want(wakeup_fd, media_tag(0, mk_wakeup, 0, 0, wakeup_fd));
        for (auto const& [port, stream] : moh_rtps)
            want(stream.socket(), media_tag(0, mk_moh, 0, 0, stream.socket()));
        for (int s = 0; s < call_port_count; s++) {
            call_port& c = call_ports[s];
            if (c.empty())
                continue;
            unsigned const e = c.media_epoch;
            want(c.rtp_socket.get_socket(), media_tag(s, mk_rtp4, 0, e, c.rtp_socket.get_socket()));
            want(c.rtcp_socket.get_socket(), media_tag(s, mk_rtcp4, 0, e, c.rtcp_socket.get_socket()));
            want(c.rtp_socket6.get_socket(), media_tag(s, mk_rtp6, 0, e, c.rtp_socket6.get_socket()));
            want(c.rtcp_socket6.get_socket(), media_tag(s, mk_rtcp6, 0, e, c.rtcp_socket6.get_socket()));
            want(c.t38_socket.get_socket(), media_tag(s, mk_t38, 0, e, c.t38_socket.get_socket()));
            want(c.t38_socket6.get_socket(), media_tag(s, mk_t386, 0, e, c.t38_socket6.get_socket()));
            for (auto& [key, port] : c.transparent_ports)
                want(port.socket.get_socket(), media_tag(s, mk_transparent, key, e, port.socket.get_socket()));
        }
        for (size_t fd = 0; fd < wanted.size(); fd++) {
            if (wanted[fd] == tags[fd])
                continue;
            if (wanted[fd] != 0) {
                epoll_event ev {};
                ev.events = EPOLLIN;
                ev.data.u64 = wanted[fd];
                if (epoll_ctl(epoll, EPOLL_CTL_ADD, int(fd), &ev) != 0 && errno == EEXIST)
                    epoll_ctl(epoll, EPOLL_CTL_MOD, int(fd), &ev);
                // The kernel's receive time comes with each datagram (for
                // the extended reports): no call per packet to fetch it.
                int const on = 1;
                setsockopt(int(fd), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            }
            tags[fd] = wanted[fd];
        }
    }
};

// Real-time priority (the lowest round-robin one) and a CPU of its own keep
// the 10 ms clock on time; containers without CAP_SYS_NICE refuse it, and
// the thread then runs at normal priority.
void set_rtp_priority()
{
    sched_param p {};
    p.sched_priority = sched_get_priority_min(SCHED_RR);
    int const rt = pthread_setschedparam(pthread_self(), SCHED_RR, &p);
    if (rt != 0)
        log_msg(log_group::general, 4,
            str::sprintf("RTP thread: real-time priority refused (%s), running at normal priority",
                str::arg_cstr(strerror(rt))));
    int const cpu = sched_getcpu();
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        int const af = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        if (af != 0)
            log_msg(log_group::general, 4,
                str::sprintf("RTP thread: CPU affinity refused (%s)", str::arg_cstr(strerror(af))));
    }
}

// The sender of a datagram as raw bytes, without allocating.
void sender_of(sockaddr_storage const& sa, media_address& from)
{
    if (sa.ss_family == AF_INET6) {
        auto const* a = reinterpret_cast<sockaddr_in6 const*>(&sa);
        // A mapped IPv4 address is the IPv4 peer it stands for.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            std::memcpy(from.adr, a->sin6_addr.s6_addr + 12, 4);
            from.length = 4;
        } else {
            std::memcpy(from.adr, a->sin6_addr.s6_addr, 16);
            from.length = 16;
        }
        from.port = ntohs(a->sin6_port);
    } else {
        auto const* a = reinterpret_cast<sockaddr_in const*>(&sa);
        std::memcpy(from.adr, &a->sin_addr, 4);
        from.length = 4;
        from.port = ntohs(a->sin_port);
    }
}

// Datagrams read from one ready socket per pass, in one call: enough to
// keep a busy socket from waiting for the next pass, few enough to stay
// fair. Media datagrams stay far below the buffer size; a longer one is
// dropped whole rather than relayed cut.
constexpr int reads_per_socket = 8;
constexpr int datagram_size = 8192;
constexpr int datagram_room = 16;

struct receive_batch {
    unsigned char data[reads_per_socket][datagram_size];
    sockaddr_storage senders[reads_per_socket];
    iovec iov[reads_per_socket];
    mmsghdr messages[reads_per_socket];
    alignas(cmsghdr) unsigned char control[reads_per_socket][CMSG_SPACE(sizeof(timespec))];

    receive_batch()
    {
        for (int j = 0; j < reads_per_socket; j++) {
            iov[j].iov_base = data[j];
            // Room after every datagram: a leg that passes a packet on
            // appends its SRTP tag in place.
            iov[j].iov_len = datagram_size - datagram_room;
            messages[j].msg_hdr = {};
            messages[j].msg_hdr.msg_name = &senders[j];
            messages[j].msg_hdr.msg_iov = &iov[j];
            messages[j].msg_hdr.msg_iovlen = 1;
            messages[j].msg_hdr.msg_control = control[j];
        }
    }
    // The receive time on the 8 kHz clock (low 32 bits); 0 when the kernel
    // gave none.
    unsigned int receipt(int j)
    {
        msghdr& h = messages[j].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t;
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                return unsigned((unsigned long long)t.tv_sec * 8000ULL + (unsigned long long)t.tv_nsec / 125000ULL);
            }
        return 0;
    }
    // The kernel rewrites only the lengths and flags; the rest stays set.
    int read(int fd)
    {
        for (int j = 0; j < reads_per_socket; j++) {
            messages[j].msg_hdr.msg_namelen = sizeof senders[j];
            messages[j].msg_hdr.msg_controllen = sizeof control[j];
        }
        return recvmmsg(fd, messages, reads_per_socket, MSG_DONTWAIT, nullptr);
    }
};

} // namespace

void performance_statistics(rtimestamp const& previous_end, rtimestamp const& wait_start, rtimestamp const& wait_end)
{
    if (previous_end.empty() || wait_start.empty() || wait_end.empty())
        return;
    long long const busy = wait_start.diff_ticks(previous_end);
    long long const waiting = wait_end.diff_ticks(wait_start);
    if (busy < 0 || waiting < 0 || busy > rtimestamp::ms2ticks(50))
        return;
    mutex_lock l(performance_lock);
    total_time_active += busy;
    total_time_inactive += waiting;
}

int performance_media_share()
{
    mutex_lock l(performance_lock);
    if (total_time_active == 0 && total_time_inactive == 0)
        return 0;
    int const share = int(total_time_active * 100 / (total_time_active + total_time_inactive));
    total_time_active = total_time_inactive = 0;
    return share;
}

// The RTP thread: every media socket of every leg in one epoll set, and the
// RTP timer queue (the 10 ms send clock). It holds srv_run_mutex except
// while it waits.
void run_pbxsrv_rtp()
{
    // Timers armed by other threads while the loop waits are told through
    // an eventfd in the epoll set.
    static int const wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    rtp_thread_queue.register_wakeup_fd(wake_fd);

    set_rtp_priority();
    srv_run_mutex.lock();
    media_watch watch;
    constexpr int max_events = 256;
    epoll_event events[max_events];
    static receive_batch batch;
    rtimestamp previous_end; // C
    rtimestamp last_meter = rtimestamp::now_precise();
    for (;;) {
        watch.update(wake_fd);
        rtimestamp wait_start; // A
        unsigned int id = 0;
        rtp_thread_queue.fd_waiting(true);
        int const due = rtp_thread_queue.delay(wait_start, id, true);
        // A new first timer and a new media socket wake the wait, so it
        // need not be cut short for them; only a meter that still shows
        // load is read again on time. An idle thread sleeps for good.
        int wait_ms = due;
        wait_start = rtimestamp::now_precise();
        if (performance_media.load(std::memory_order_relaxed) != 0) {
            long long const left = rtimestamp::s2ticks(3) - wait_start.diff_ticks(last_meter);
            int const until_meter = left <= 0 ? 0 : int(rtimestamp::ticks2ms(left)) + 1;
            if (wait_ms < 0 || wait_ms > until_meter)
                wait_ms = until_meter;
        }
        bool const measured = due != 0;

        srv_run_mutex.unlock();
        int const n = epoll_wait(watch.epoll, events, max_events, wait_ms);
        int const error = errno;
        rtp_thread_queue.fd_waiting(false);
        srv_run_mutex.lock();
        rtimestamp const now = rtimestamp::now_precise(); // B, the pass time
        rtimestamp::set_quick();
        if (measured) {
            performance_statistics(previous_end, wait_start, now);
            previous_end = now;
        } else
            previous_end.clear();
        if (n < 0 && error != EINTR && error != EBADF)
            log_msg(log_group::general, 4, str::sprintf("select returns error %d (rtp)", str::arg_int(error)));

        for (int i = 0; i < n; i++) {
            uint64_t const tag = events[i].data.u64;
            int const fd = int(uint32_t(tag));
            unsigned const kind = unsigned((tag >> 50) & 0xF) - 1;
            if (kind == mk_wakeup) {
                uint64_t count;
                [[maybe_unused]] ssize_t r = ::read(fd, &count, sizeof count);
                continue;
            }
            if (kind == mk_moh) {
                // Music-on-hold streams: a handful of ports at most.
                for (auto& [port, stream] : moh_rtps)
                    if (stream.socket() == fd)
                        stream.receive();
                continue;
            }
            int const s = int(tag >> 54);
            int const key = int((tag >> 44) & 0x3F);
            call_port& c = call_ports[s];
            if (c.empty() || (c.media_epoch & 0xFFF) != ((tag >> 32) & 0xFFF)) {
                // Gone since the wait. A socket that still reports is open,
                // and one no leg wants any more leaves the set here.
                if (size_t(fd) < watch.tags.size() && watch.tags[size_t(fd)] == 0)
                    epoll_ctl(watch.epoll, EPOLL_CTL_DEL, fd, nullptr);
                continue;
            }
            udp* socket = nullptr;
            switch (kind) {
            case mk_rtp4: socket = &c.rtp_socket; break;
            case mk_rtcp4: socket = &c.rtcp_socket; break;
            case mk_rtp6: socket = &c.rtp_socket6; break;
            case mk_rtcp6: socket = &c.rtcp_socket6; break;
            case mk_t38: socket = &c.t38_socket; break;
            case mk_t386: socket = &c.t38_socket6; break;
            case mk_transparent: {
                auto it = c.transparent_ports.find(key);
                if (it != c.transparent_ports.end())
                    socket = &it->second.socket;
                break;
            }
            default: break;
            }
            if (!socket || socket->get_socket() != fd) {
                if (size_t(fd) < watch.tags.size() && watch.tags[size_t(fd)] == 0)
                    epoll_ctl(watch.epoll, EPOLL_CTL_DEL, fd, nullptr);
                continue;
            }
            int const got = batch.read(fd);
            media_address from;
            for (int r = 0; r < got; r++) {
                if (batch.messages[r].msg_hdr.msg_flags & MSG_TRUNC)
                    continue;
                unsigned char* const buffer = batch.data[r];
                int const length = int(batch.messages[r].msg_len);
                sender_of(batch.senders[r], from);
                switch (kind) {
                case mk_rtp4:
                case mk_rtp6:
                    c.on_rtp(buffer, length, from, now, batch.receipt(r));
                    break;
                case mk_rtcp4:
                case mk_rtcp6:
                    c.on_rtcp(buffer, length, from, now);
                    break;
                case mk_transparent:
                    c.on_transparent(key, buffer, length, from, now);
                    break;
                case mk_t38:
                case mk_t386:
                    c.on_t38(buffer, length, from, now);
                    break;
                default:
                    break;
                }
                // A handler may have closed or replaced this socket.
                if (c.empty() || socket->get_socket() != fd)
                    break;
            }
        }

        // Due timers: the 10 ms clock above all. A bounded number per pass,
        // so sockets are never starved by a flood of timers.
        for (int run = 0; run < 64; run++) {
            rtimestamp t;
            unsigned int first = 0;
            if (rtp_thread_queue.delay(t, first, true) != 0)
                break;
            if (!rtp_thread_queue.next_if(first, rtimestamp::now_precise()))
                break;
        }

        if (now.diff_ticks(last_meter) >= rtimestamp::s2ticks(3)) {
            last_meter = now;
            performance_media.store(performance_media_share(), std::memory_order_relaxed);
        }
    }
}

namespace {

int max_sip_threads = 100;

// Admission of stream connections, per source address, so that one host
// that opens connections fast costs only itself: its accepts are paced
// (setting sip_rate), it may hold at most setting tcpcon_sip connections,
// and what comes faster than its pace waits here, accepted but without a
// thread, until its turn. Touched by the SIP socket thread only.
struct parked_connection {
    tcp::connection connection;
    bool tls;
};
struct source_admission {
    rtimestamp last_start; // empty: never started one
    // Last time one of its connections made another give way; empty: never.
    rtimestamp last_room;
    std::deque<parked_connection> parked;
};
// However fast accepts come (sip_rate 0 does not pace them), an address's
// connections make another give way at most this often: a crowd that
// reopens what gives way cannot turn the room over faster than a phone
// proves itself on it.
constexpr int room_pace_ms = 500;
std::map<str, source_admission> admissions;
int parked_total = 0;
// Connections waiting for their source's turn: a burst of phones behind one
// NAT gets served in turn, a flood is closed.
constexpr size_t max_parked_per_source = 16;
constexpr int max_parked = 256;
// Set when the SIP socket thread starts.
int sip_pacing_ms = 500;
int max_source_connections = 256;
// The limit of sip_threads was logged, and the room has stayed taken since.
bool told_threads_full = false;

// Open stream connections whose peer has the address.
int connections_from(str const& address)
{
    int n = 0;
    for (auto const& [name, c] : sip_connections)
        if (c.connection.get_remote_adr().adr == address)
            n++;
    return n;
}

// Kept when room runs out: one the system opened, a trunk's or a tunnel
// relay's, or one a phone's live binding was admitted through. A request alone, however well
// authenticated, proves no connection: an employee's password would then
// hold the room for every tenant, and an Expires: 0 binds nothing.
bool kept(sip_connection const& c)
{
    return !c.accepted || c.named_peer || carries_binding(c.connection.get_remote_adr(), c.use_tls);
}

// A connection that may give way: every other one, those already giving way
// out of the count.
bool yielding(sip_connection const& c) { return !c.giving_way && !kept(c); }

// The time a new connection has for its handshake and first request: the
// bytes of a handshake never count as activity, so a phone across a
// network would otherwise be idle longest while it connects.
constexpr int first_request_ms = 2000;

// Still in that time: nothing heard on it yet, and admitted less than
// first_request_ms ago.
bool first_request_time(sip_connection const& c, rtimestamp const& now)
{
    return !c.heard_request && now.diff_ms(c.admitted) < first_request_ms;
}

// Connections that count against sip_threads: every served one but those
// giving way, whose threads are about to end.
bool threads_full()
{
    int live = int(sip_threads.size());
    for (auto const& [name, c] : sip_connections)
        if (c.giving_way)
            live--;
    return live >= max_sip_threads;
}

// The most yielding connections one address holds: a quarter of the room,
// so that a few hosts cannot take it all however fast they reopen.
int address_share() { return std::max(1, max_sip_threads / 4); }

// What each address and each account holds of the yielding connections.
struct holdings {
    std::map<str, int> by_address;
    std::map<str, int> by_account;

    holdings()
    {
        for (auto const& [name, c] : sip_connections)
            if (yielding(c)) {
                by_address[c.connection.get_remote_adr().adr]++;
                if (!c.account.empty())
                    by_account[c.account]++;
            }
    }
    int of_address(str const& address) const
    {
        auto const n = by_address.find(address);
        return n == by_address.end() ? 0 : n->second;
    }
    // The connection's party: its address, or the account it spoke for,
    // whichever holds more.
    int of(sip_connection const& c) const
    {
        int n = of_address(c.connection.get_remote_adr().adr);
        if (!c.account.empty())
            n = std::max(n, by_account.find(c.account)->second);
        return n;
    }
};

// The connection to give way, of one address or (empty) of any: among the
// yielding ones, that of the party holding the most; of equals, one past
// its first request's time before one in it; of those past it, the one idle
// longest, of those in it, the one admitted first. Null when none yields.
sip_connection* choose_to_give_way(holdings const& held, str const& address, rtimestamp const& now)
{
    sip_connection* found = nullptr;
    int found_held = 0;
    bool found_new = false;
    for (auto& [name, c] : sip_connections) {
        if (!yielding(c) || (!address.empty() && c.connection.get_remote_adr().adr != address))
            continue;
        int const n = held.of(c);
        bool const young = first_request_time(c, now);
        bool better = !found || n > found_held || (n == found_held && found_new && !young);
        if (found && n == found_held && young == found_new)
            better = young ? c.admitted.diff_ticks(found->admitted) < 0
                           : c.last_activity.diff_ticks(found->last_activity) < 0;
        if (better) {
            found = &c;
            found_held = n;
            found_new = young;
        }
    }
    return found;
}

// Ends the connection for a new one: its thread wakes (the socket is shut
// down, not closed, so the descriptor stays its own) and ends it.
void give_way(sip_connection& c, str const& reason)
{
    c.giving_way = true;
    log_msg(log_group::sip, 5,
        str::sprintf("SIP: Connection %s gives way to a new one (%s)", str::arg_str(c.interface_name),
            str::arg_str(reason)));
    if (c.connection.get_socket() >= 0)
        shutdown(c.connection.get_socket(), SHUT_RDWR);
}

// Whether the address may make room now (room_pace_ms).
bool room_turn(source_admission const& a, rtimestamp const& now)
{
    return a.last_room.empty() || now.diff_ms(a.last_room) >= room_pace_ms;
}

// Room for a new connection from the address. A yielding connection gives
// way where needed: once the address holds its share, one of its own; else,
// when sip_threads are taken, one of the address or account holding the
// most (choose_to_give_way). A kept one never does.
// False when no room can be made, or the address made some less than
// room_pace_ms ago; nothing was ended then, and the new connection waits
// with those its pace holds back.
bool make_room(str const& address, source_admission& a, rtimestamp const& now)
{
    holdings const held;
    if (held.of_address(address) >= address_share())
        if (sip_connection* own = choose_to_give_way(held, address, now)) {
            if (!room_turn(a, now))
                return false;
            give_way(*own, "its address holds its share");
            a.last_room = now;
        }
    if (!threads_full())
        return true;
    sip_connection* most = choose_to_give_way(held, str(), now);
    if (!most || !room_turn(a, now))
        return false;
    give_way(*most, "its address or account holds the most");
    a.last_room = now;
    return true;
}

// Whether the listeners are worth watching: there is room, or a yielding
// connection could make some.
bool room_possible()
{
    if (!threads_full())
        return true;
    for (auto const& [name, c] : sip_connections)
        if (yielding(c))
            return true;
    return false;
}

bool source_turn(source_admission const& a, rtimestamp const& now)
{
    return a.last_start.empty() || now.diff_ms(a.last_start) >= sip_pacing_ms;
}

// Starts the parked connections whose turn has come, one per source and
// pacing interval, while threads are free. The milliseconds until the next
// turn, or -1 when nothing is parked.
int start_parked_connections()
{
    int next = -1;
    for (auto it = admissions.begin(); it != admissions.end();) {
        source_admission& a = it->second;
        rtimestamp const now = rtimestamp::now_quick();
        if (!a.parked.empty() && source_turn(a, now) && make_room(it->first, a, now)) {
            parked_connection p = std::move(a.parked.front());
            a.parked.pop_front();
            parked_total--;
            a.last_start = now;
            // Gives srv_run_mutex up; only this thread touches admissions.
            start_sip_connection(p.connection, p.tls);
        }
        if (!a.parked.empty()) {
            // Its next turn to start one, or to make room for one.
            int wait = sip_pacing_ms - now.diff_ms(a.last_start);
            if (!a.last_room.empty())
                wait = std::max(wait, room_pace_ms - now.diff_ms(a.last_room));
            wait = std::max(1, wait);
            next = next < 0 ? wait : std::min(next, wait);
            ++it;
        } else if (!source_turn(a, now) || !room_turn(a, now))
            ++it;
        else
            it = admissions.erase(it);
    }
    return next;
}

// A STUN message on a SIP UDP port: a binding request is answered with the
// address it came from; our own requests expect no answer, so responses and
// anything else are dropped.
void udp_stun(udp& port, str const& data, ip_port const& source)
{
    stun_packet request(data);
    if (request.type != 0x0001)
        return;
    stun_packet answer(0x0101, request.transaction_id);
    answer.mapped_address = stun_packet::get_adr(source.adr.length() == 16 ? 2 : 1, source.adr, source.port);
    port.set_destination(source);
    port.send_pdu(answer.serialize(), false);
}

// The refusals queued on a SIP UDP port (ICMP port or host unreachable): each
// names the destination it concerns.
void udp_refusals(udp& port)
{
    for (int drained = 0; drained < 64; drained++) {
        sockaddr_storage destination {};
        char control[512];
        char byte;
        iovec io {&byte, 1};
        msghdr m {};
        m.msg_name = &destination;
        m.msg_namelen = sizeof destination;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (recvmsg(port.get_socket(), &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            return;
        bool refused = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
                auto const* e = reinterpret_cast<sock_extended_err const*>(CMSG_DATA(c));
                refused = refused || e->ee_errno == ECONNREFUSED || e->ee_errno == EHOSTUNREACH;
            }
        ip_port to;
        if (destination.ss_family == AF_INET6) {
            auto const* a = reinterpret_cast<sockaddr_in6 const*>(&destination);
            to = ip_port(str(reinterpret_cast<unsigned char const*>(&a->sin6_addr), 16), ntohs(a->sin6_port));
        } else if (destination.ss_family == AF_INET) {
            auto const* a = reinterpret_cast<sockaddr_in const*>(&destination);
            to = ip_port(str(reinterpret_cast<unsigned char const*>(&a->sin_addr), 4), ntohs(a->sin_port));
        }
        if (refused && to.port > 0)
            on_connection_refused(c_udp, to);
    }
}

// What one read from a SIP UDP port gave.
enum datagram_kind { dg_refusals, dg_stun, dg_sip, dg_dropped, dg_illegal };

// A datagram read and parsed without srv_run_mutex, handled under it later.
struct received_datagram {
    size_t port = 0; // in socket_watch::udp_ports
    datagram_kind kind = dg_dropped;
    str data;
    ip_port source;
    str packet; // the SIP message in data
    sip_message message;
};

// Reads one datagram and parses what it carries. Needs no lock of the SIP
// server: the caller holds sip_udp_read_mutex for the read.
void read_datagram(udp& port, received_datagram& d)
{
    port.get_pdu(d.data, d.source, false);
    d.packet.clear();
    if (d.data.empty()) {
        d.kind = dg_refusals;
        return;
    }
    unsigned char const first = d.data.bytes()[0];
    if (d.data.length() > 7 && first <= 1) {
        d.kind = dg_stun;
        return;
    }
    utils::packet_state state;
    d.packet = utils::get_first_packet(d.data, true, state, utils::max_packet_length);
    // A datagram is one message whatever its header says: where the lengths
    // cannot be read or disagree, the parser is shown all of it and refuses
    // it with an answer.
    if (state == utils::packet_state::broken && utils::get_body_pos(d.data) > 0)
        d.packet = d.data.substr(utils::get_leading_whitespace(d.data));
    d.kind = d.packet.empty() ? dg_illegal : dg_sip;
    // Blanks right before the start line are no keep-alive in a datagram
    // but a fault of the message: the parser is shown them, and refuses it.
    if (d.kind == dg_sip && d.packet.bytes() != d.data.bytes()) {
        int const ws = utils::get_leading_whitespace(d.data);
        int from = ws;
        while (from > 0 && (d.data.bytes()[from - 1] == ' ' || d.data.bytes()[from - 1] == '\t'))
            from--;
        if (from < ws)
            d.packet = d.data.view(from, ws + d.packet.length());
    }
}

// One datagram from a SIP UDP port, read and parsed before. The caller
// holds srv_run_mutex.
void handle_datagram(udp& port, received_datagram& d)
{
    switch (d.kind) {
    case dg_refusals:
        // A peer's port is unreachable: its transactions move on to their
        // next destination.
        udp_refusals(port);
        return;
    case dg_stun:
        udp_stun(port, d.data, d.source);
        return;
    case dg_sip:
        handle_pdu(d.message, d.packet);
        return;
    case dg_dropped:
        return;
    case dg_illegal:
        if (d.data.length() > 4)
            log_msg(log_group::sip, 8,
                str::sprintf("Illegal pdu(%s=%d): %s", str::arg_str(utils::readable_ip(d.source)),
                    str::arg_int(d.data.length()), str::arg_str(utils::bin2hex(d.data.leftstr(100), false))));
        return;
    }
}

// Datagrams taken from one ready SIP UDP socket before the loop looks at its
// other sockets and gives srv_run_mutex up: under a burst one wait serves
// many, and the timer thread still gets its turn soon.
constexpr int datagrams_per_wake = 32;

// Another datagram waits on the socket. Asked rather than read until EAGAIN,
// which the receive path reports as a failure.
bool datagram_waiting(int fd)
{
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0;
}

// What the loop watches, and why: the tag goes in the epoll data.
enum watch_kind : uint32_t { watch_udp = 1, watch_listener, watch_dns4, watch_dns6, watch_answers, watch_wakeup };

struct socket_watch {
    int epoll = -1;
    int generation = -1;
    bool listeners = false;
    // The SIP UDP ports of this generation in the map's order, which decides
    // which socket is served first; handles taken under srv_run_mutex, so
    // that the reads need not look at the map.
    struct udp_port {
        str name;
        udp port;
        int fd;
    };
    std::vector<udp_port> udp_ports;

    void add(int fd, watch_kind kind)
    {
        epoll_event e {};
        e.events = EPOLLIN;
        e.data.u64 = (uint64_t(kind) << 32) | uint32_t(fd);
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
    }
    // A rebind closes the sockets (the kernel drops them from the set) and
    // may give their numbers to new ones: a new set is built for each
    // generation of the ports. Listeners come and go with the pacing.
    void update(bool want_listeners)
    {
        if (generation != sip_ports_generation || epoll < 0) {
            if (epoll >= 0)
                close(epoll);
            epoll = epoll_create1(EPOLL_CLOEXEC);
            generation = sip_ports_generation;
            listeners = false;
            udp_ports.clear();
            for (auto& [name, port] : sip_udp_ports)
                if (port.get_socket() >= 0) {
                    add(port.get_socket(), watch_udp);
                    udp_ports.push_back({name, port, port.get_socket()});
                }
            if (dns_port4.get_socket() >= 0)
                add(dns_port4.get_socket(), watch_dns4);
            if (dns_port6.get_socket() >= 0)
                add(dns_port6.get_socket(), watch_dns6);
            if (dns_services.answer_descriptor() >= 0)
                add(dns_services.answer_descriptor(), watch_answers);
            if (sip_ports_wakeup_fd() >= 0)
                add(sip_ports_wakeup_fd(), watch_wakeup);
        }
        if (want_listeners == listeners)
            return;
        listeners = want_listeners;
        for (auto& [name, listener] : sip_tcp_ports) {
            if (listener.get_socket() < 0)
                continue;
            if (want_listeners)
                add(listener.get_socket(), watch_listener);
            else
                epoll_ctl(epoll, EPOLL_CTL_DEL, listener.get_socket(), nullptr);
        }
    }
};

} // namespace

// The SIP socket thread: every SIP UDP port, the SIP listeners (paced) and
// the DNS client's sockets, in one epoll set. It gives srv_run_mutex up only
// while it waits.
void run_pbxsrv_sip()
{
    srv_run_mutex.lock();
    sip_set_port();
    int const rate = ctrl_read_registry(ctrl_settings::sip_rate).value();
    sip_pacing_ms = rate > 0 ? 1000 / rate : 0;
    max_sip_threads = ctrl_read_registry(ctrl_settings::sip_threads).value();
    // No limit that admits nobody: an empty or broken setting is the default.
    if (max_sip_threads < 1)
        max_sip_threads = 100;
    max_source_connections = ctrl_read_registry(ctrl_settings::tcpcon_sip).value();
    if (max_source_connections < 1)
        max_source_connections = 256;
    int timeouts = 0;
    socket_watch watch;
    constexpr int max_events = 64;
    epoll_event events[max_events];
    std::vector<int> ready_udp;
    std::vector<int> ready_listeners;
    // Filled afresh on each pass; the records are kept for their buffers.
    std::vector<received_datagram> datagrams;
    for (;;) {
        int delay = start_parked_connections();
        if (!threads_full())
            told_threads_full = false;
        bool const full = !room_possible();
        if (full)
            // With no pacing the limit still holds: look again in a while.
            delay = sip_pacing_ms > 0 ? sip_pacing_ms : 100;
        watch.update(!full);

        srv_run_mutex.unlock();
        int const n = epoll_wait(watch.epoll, events, max_events, delay < 1 ? -1 : delay);
        int const error = errno;
        ready_udp.clear();
        ready_listeners.clear();
        bool dns4 = false, dns6 = false, answers = false;
        for (int i = 0; i < n; i++) {
            int const fd = int(uint32_t(events[i].data.u64));
            switch (watch_kind(events[i].data.u64 >> 32)) {
            case watch_udp:
                ready_udp.push_back(fd);
                break;
            case watch_listener:
                ready_listeners.push_back(fd);
                break;
            case watch_dns4:
                dns4 = true;
                break;
            case watch_dns6:
                dns6 = true;
                break;
            case watch_answers:
                answers = true;
                break;
            case watch_wakeup:
                sip_ports_wakeup_clear();
                break;
            }
        }
        // Datagrams are read and parsed before srv_run_mutex is taken, so
        // that the system calls and the parse do not hold up the other SIP
        // threads; they are handled in the order they were read.
        size_t received = 0;
        if (!ready_udp.empty()) {
            std::lock_guard<std::mutex> reading(sip_udp_read_mutex);
            // A port gone since the wait is not read: its number may be
            // another socket's by now.
            if (watch.generation == sip_ports_generation)
                for (size_t p = 0; p < watch.udp_ports.size(); p++) {
                    socket_watch::udp_port& u = watch.udp_ports[p];
                    if (std::find(ready_udp.begin(), ready_udp.end(), u.fd) == ready_udp.end())
                        continue;
                    for (int taken = 0; taken < datagrams_per_wake; taken++) {
                        if (taken > 0 && !datagram_waiting(u.fd))
                            break;
                        if (received == datagrams.size())
                            datagrams.emplace_back();
                        received_datagram& d = datagrams[received++];
                        d.port = p;
                        read_datagram(u.port, d);
                    }
                }
        }
        for (size_t i = 0; i < received; i++) {
            received_datagram& d = datagrams[i];
            if (d.kind == dg_sip && !parse_pdu(d.message, watch.udp_ports[d.port].name, d.packet, d.source, c_udp))
                d.kind = dg_dropped;
        }
        srv_run_mutex.lock();
        rtimestamp::set_quick();
        if (n < 0) {
            if (error != EINTR && error != EBADF)
                log_msg(log_group::general, 4, str::sprintf("select returns error %d (sip)", str::arg_int(error)));
            continue;
        }
        if (n == 0) {
            if (timeouts > 0 && timeouts % 60 == 0)
                log_msg(log_group::general, 4,
                    str::sprintf("SIP client waited for %d sec!", str::arg_int((timeouts + 1) / 2)));
            timeouts++;
            continue;
        }
        timeouts = 0;
        // A rebind since the read closed the sockets these came from; their
        // datagrams go with them.
        for (size_t i = 0; i < received && watch.generation == sip_ports_generation; i++) {
            received_datagram& d = datagrams[i];
            handle_datagram(watch.udp_ports[d.port].port, d);
        }
        if (!ready_listeners.empty() && watch.generation == sip_ports_generation)
            for (auto it = sip_tcp_ports.begin(); it != sip_tcp_ports.end();) {
                auto const here = it++;
                tcp_tls_socket listener = here->second;
                if (std::find(ready_listeners.begin(), ready_listeners.end(), listener.get_socket()) ==
                    ready_listeners.end())
                    continue;
                // What waits in the backlog, in one pass: the pacing is
                // per source and comes after the accept.
                for (int taken = 0; taken < 32 && fork_sip_tcp(listener); taken++)
                    if (watch.generation != sip_ports_generation)
                        break;
                if (watch.generation != sip_ports_generation)
                    break;
            }
        for (udp* u : {dns4 ? &dns_port4 : nullptr, dns6 ? &dns_port6 : nullptr}) {
            if (!u)
                continue;
            str data;
            ip_port from;
            u->get_pdu(data, from, false);
            if (!data.empty())
                dns_services.on_pdu_available(data, from);
        }
        if (answers)
            dns_services.read_answers();
    }
}

bool fork_sip_tcp(tcp_tls_socket& listener)
{
    srv_run_mutex.must_own("fork_sip_tcp");
    tcp::connection c(listener);
    if (c.get_socket() < 0)
        // Refused by the black list (no error): there may be more behind it.
        return c.accept_error() == 0;
    str const address = c.get_remote_adr().adr;
    auto const known = admissions.find(address);
    int const parked = known == admissions.end() ? 0 : int(known->second.parked.size());
    if (connections_from(address) + parked >= max_source_connections) {
        log_msg(log_group::sip, 4,
            str::sprintf("SIP: %s holds %d connections, the most one address may: closing the new one",
                str::arg_str(utils::readable_ip(address, true)), str::arg_int(max_source_connections)));
        c.close();
        return true;
    }
    source_admission& a = known != admissions.end() ? known->second : admissions[address];
    rtimestamp const now = rtimestamp::now_quick();
    if (a.parked.empty() && source_turn(a, now) && make_room(address, a, now)) {
        a.last_start = now;
        start_sip_connection(c, listener.tls);
        return true;
    }
    if (a.parked.size() >= max_parked_per_source || parked_total >= max_parked) {
        log_msg(log_group::sip, 4,
            str::sprintf("SIP: Too many connections from %s wait for their turn: closing the new one",
                str::arg_str(utils::readable_ip(address, true))));
        c.close();
        return true;
    }
    a.parked.push_back(parked_connection {c, listener.tls});
    parked_total++;
    return true;
}

void start_sip_connection(tcp::connection c, bool tls)
{
    srv_run_mutex.must_own("start_sip_connection");
    str const name = utils::readable_ip(c.get_remote_adr());
    int const number = ++sip_thread_number;
    log_msg(log_group::sip, 8,
        str::sprintf("Received SIP connection %d from %s", str::arg_int(number), str::arg_str(name)));
    // A peer whose address and port are still served by an older connection
    // (the old entry keeps its name): nothing to serve, so no thread is
    // started for it.
    str const filed = file_sip_connection(c, true, tls);
    if (filed.empty()) {
        c.close();
        log_msg(log_group::sip, 8, str::sprintf("Release SIP thread %d", str::arg_int(number)));
        return;
    }
    sip_threads.emplace(number, filed);
    // Once while the room stays taken: connections that give way to new
    // ones keep it so.
    if (threads_full() && !told_threads_full) {
        told_threads_full = true;
        log_msg(log_group::sip, 3,
            str::sprintf("Current number of SIP threads %d has reached maximum %d: a further connection takes the "
                         "place of one that carries no registration, of the address or account holding the most, "
                         "and waits while there is none",
                str::arg_int(int(sip_threads.size())), str::arg_int(max_sip_threads)));
    }
    run_sip_connection(number);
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

void remove_all_registrations(std::set<str>& registrations)
{
    // Removing a binding takes it out of this very set: walk a copy.
    std::set<str> const ids = registrations;
    for (str const& id : ids)
        remove_registration(id);
}

namespace {

// The vendor lines of a ring tone as the legs take them.
bool find_ringtone(str const& name, std::vector<leg_ringtone>& out)
{
    ringtone_entry tone;
    if (!find_ringtone_entry(name, tone))
        return false;
    static str const kinds[] = {str("alert-info"), str("call-info"), str("answer-mode")};
    for (ringtone_vendor_entry const& v : tone.vendors)
        out.push_back({v.ua, kinds[v.kind], v.value});
    return true;
}

} // namespace

void install_sip_server_hooks()
{
    local_addresses.sip_identity = &sip_identity;
    local_addresses.http_identity = &http_identity;
    stream_process_pdu = &process_pdu;
    tcp_source_allowed = &bw_valid_source;
    dns_send_on_sip_socket = [](str const& server, str const& datagram, int port) {
        return dns_send_proc(server, datagram, port);
    };
    send_services.add_to_trusted = &add_to_trusted;
    send_services.add_to_inbound = &add_to_inbound;
    send_services.finish_trusted_address = &finish_trusted_address;
}

void start_sip_server()
{
    install_sip_server_hooks();
    leg_services.send_packet = [](sip_message& m) { send_packet(m); };
    leg_services.register_dialog = &register_dialog;
    leg_services.unregister_dialog = &unregister_dialog;
    leg_services.get_contact = &sip_get_contact;
    install_leg_trace();
    leg_services.find_trunk = [](str const& name, leg_trunk& out) {
        auto const t = srvtrunks.find(name);
        if (t == srvtrunks.end())
            return false;
        trunk const& tr = *t->second;
        out.icid_value = tr.icid_value;
        out.domains = tr.first_domain;
        out.rfc_rtp = tr.rfc_rtp;
        out.analog_trunk = tr.analog_trunk;
        out.dtmf = tr.dtmf;
        return true;
    };
    leg_services.increase_service_access_fail_count = &increase_service_access_fail_count;
    leg_services.get_service_access_fail_count = &get_service_access_fail_count;
    leg_services.reset_service_access_fail_count = &reset_service_access_fail_count;
    install_trunk_bus_handlers();
    leg_services.stop_message_repetition = [](str const& call_id, int cseq, str const& method) {
        stop_message_repetition(call_id, unsigned(cseq), method);
    };
    leg_services.find_registration = &find_registration;
    leg_services.find_registration_binding = &find_registration_binding;
    leg_services.get_cnonce_string = &leg_cnonce_string;
    leg_services.find_ringtone = &find_ringtone;
    leg_services.auto_answer_tone = &call_info_auto_answer;
    leg_services.check_credentials = [](int slot, sip_message& request, bool stateless) {
        call_port& leg = call_ports[slot];
        if (leg.caller_account_known())
            return check_md5(
                request, leg.used_nonces, leg.policy_realm, leg.policy_user, leg.policy_password, stateless);
        // A party the leg's policy holds nothing for (the callee, a trunk's
        // caller): the credentials its registration was admitted with.
        if (reg_in const* r = find_registration_of_user(request))
            return check_md5(request, leg.used_nonces, r->realm, r->user, r->password, stateless);
        return challenge_unknown_account(request, leg.used_nonces, stateless);
    };
    leg_services.find_request_trunk = &find_trunk;
    leg_services.on_trunk_line = &on_trunk_line;
    bus_services.registrar_clear = &clear_reg_ins;
    install_registrar_bus_handlers();
    install_publish_bus_handlers();
    install_forward_bus_handlers();
    bus_services.trunks_clear = [] {
        for (auto const& [name, t] : srvtrunks)
            if (!t->call_id.empty())
                unregister_dialog(t->call_id, t->from_tag);
        srvtrunks.clear();
        trunk::index_hash.clear();
        trunk::index_callid.clear();
    };
    send_services.answer_challenge = &answer_challenge;
    bus_services.transactions_clear = &clear_pending_packets;
}

std::atomic<int> performance_media {0};
int get_performance() { return performance_media.load(std::memory_order_relaxed); }

int publishers_size() { return int(publishers.size()); }
