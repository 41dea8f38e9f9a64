// The RTP relay under load: G.711 calls (20 ms packets both ways) relayed
// by the RTP thread between two in-process legs each, from a load generator
// on loopback; beside it, in the same run, a bare epoll + recvmmsg/sendmmsg
// relay over the same number of sockets, as the bound. Reported per call
// count: CPU time of the relaying thread per packet, packets relayed, lost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bus/envelope.h"
#include "bus/ssoap.h"
#include "calllegs/call_port.h"
#include "db/config.h"
#include "media/codec_map.h"
#include "runtime/locks.h"
#include "runtime/process.h"
#include "sipserver/pbxsrv.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr int run_seconds = 2;

int loopback_socket(int& port)
{
    int const fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

sockaddr_in to(int port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
}

double thread_cpu_ns(clockid_t c)
{
    timespec t;
    clock_gettime(c, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// Phones: one socket per leg; each sends 50 packets a second to its leg's
// port and counts what reaches it.
struct phones {
    std::vector<int> fds;
    std::vector<int> ports;
    std::vector<int> targets; // the relay port each phone sends to
    std::atomic<long> received {0};
    std::atomic<bool> stop {false};
    long sent = 0;
    // Packets of one stream are this far apart: 20 ms for G.711 at 20 ms,
    // less to put the packet rate of more calls through fewer streams.
    std::chrono::microseconds interval {20000};

    explicit phones(int count)
    {
        for (int i = 0; i < count; i++) {
            int port = 0;
            fds.push_back(loopback_socket(port));
            ports.push_back(port);
        }
        targets.resize(size_t(count));
    }
    ~phones()
    {
        for (int fd : fds)
            close(fd);
    }

    void run()
    {
        std::thread reader([this] {
            int const ep = epoll_create1(0);
            for (int fd : fds) {
                epoll_event e {};
                e.events = EPOLLIN;
                e.data.fd = fd;
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
            }
            epoll_event ev[256];
            unsigned char b[2048];
            while (!stop.load()) {
                int const n = epoll_wait(ep, ev, 256, 20);
                for (int i = 0; i < n; i++)
                    while (recv(ev[i].data.fd, b, sizeof b, MSG_DONTWAIT) > 0)
                        received.fetch_add(1, std::memory_order_relaxed);
            }
            close(ep);
        });
        std::vector<unsigned char> p(172, 0xFF);
        p[0] = 0x80;
        p[1] = 0;
        auto next = clk::now();
        auto const end = next + std::chrono::seconds(run_seconds);
        int seq = 0;
        while (next < end) {
            for (size_t i = 0; i < fds.size(); i++) {
                p[2] = uint8_t(seq >> 8);
                p[3] = uint8_t(seq);
                unsigned const ts = unsigned(seq) * 160u;
                p[4] = uint8_t(ts >> 24);
                p[5] = uint8_t(ts >> 16);
                p[6] = uint8_t(ts >> 8);
                p[7] = uint8_t(ts);
                p[11] = uint8_t(i);
                sockaddr_in const a = to(targets[i]);
                if (sendto(fds[i], p.data(), p.size(), 0, reinterpret_cast<sockaddr const*>(&a), sizeof a) > 0)
                    sent++;
            }
            seq++;
            next += interval;
            std::this_thread::sleep_until(next);
        }
        // Let the last packets through, then stop counting.
        auto const drain = clk::now() + std::chrono::milliseconds(300);
        while (clk::now() < drain && received.load() < sent)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        reader.join();
    }
};

void report(benchmark::State& state, double cpu_ns, long relayed, long sent, long received)
{
    state.counters["ns_cpu_per_pkt"] = relayed ? cpu_ns / double(relayed) : 0;
    state.counters["pkts_relayed"] = double(relayed);
    state.counters["pkts_lost"] = double(sent - received);
    state.counters["pps_one_core"] = relayed ? 1e9 * double(relayed) / cpu_ns : 0;
}

struct relay_result {
    double cpu_ns = 0;
    long relayed = 0;
    long sent = 0;
    long received = 0;
    double ns_per_packet() const { return relayed ? cpu_ns / double(relayed) : 0; }
};

// The bound: epoll, recvmmsg on a ready socket, sendmmsg to its peer.
relay_result bare_relay(int streams, std::chrono::microseconds interval)
{
    phones ph(streams);
    ph.interval = interval;
    std::vector<int> relay_fds, relay_ports;
    for (int i = 0; i < streams; i++) {
        int port = 0;
        relay_fds.push_back(loopback_socket(port));
        relay_ports.push_back(port);
        ph.targets[size_t(i)] = port;
    }
    std::atomic<bool> stop {false};
    std::atomic<long> relayed {0};
    std::atomic<double> cpu {0};
    std::thread relay([&] {
        // Placed as the RTP thread places itself: the lowest real-time
        // priority where allowed, on the CPU it starts on.
        sched_param priority {};
        priority.sched_priority = sched_get_priority_min(SCHED_RR);
        pthread_setschedparam(pthread_self(), SCHED_RR, &priority);
        int const here = sched_getcpu();
        if (here >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(here, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        }
        clockid_t c;
        pthread_getcpuclockid(pthread_self(), &c);
        double const start = thread_cpu_ns(c);
        int const ep = epoll_create1(0);
        for (int i = 0; i < streams; i++) {
            epoll_event e {};
            e.events = EPOLLIN;
            e.data.u32 = uint32_t(i);
            epoll_ctl(ep, EPOLL_CTL_ADD, relay_fds[size_t(i)], &e);
        }
        constexpr int batch = 8;
        static unsigned char bufs[batch][2048];
        mmsghdr msgs[batch];
        iovec iov[batch];
        epoll_event ev[256];
        long count = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            int const n = epoll_wait(ep, ev, 256, 20);
            for (int k = 0; k < n; k++) {
                int const i = int(ev[k].data.u32);
                for (int j = 0; j < batch; j++) {
                    iov[j] = {bufs[j], sizeof bufs[j]};
                    msgs[j] = {};
                    msgs[j].msg_hdr.msg_iov = &iov[j];
                    msgs[j].msg_hdr.msg_iovlen = 1;
                }
                int const got = recvmmsg(relay_fds[size_t(i)], msgs, batch, MSG_DONTWAIT, nullptr);
                if (got <= 0)
                    continue;
                // The peer leg's phone: legs pair up 0-1, 2-3, ...
                sockaddr_in const dest = to(ph.ports[size_t(i ^ 1)]);
                int const out_fd = relay_fds[size_t(i ^ 1)];
                for (int j = 0; j < got; j++) {
                    iov[j].iov_len = msgs[j].msg_len;
                    msgs[j].msg_hdr.msg_name = const_cast<sockaddr_in*>(&dest);
                    msgs[j].msg_hdr.msg_namelen = sizeof dest;
                }
                sendmmsg(out_fd, msgs, unsigned(got), 0);
                count += got;
            }
        }
        cpu = thread_cpu_ns(c) - start;
        relayed = count;
        close(ep);
    });
    ph.run();
    stop = true;
    relay.join();
    for (int fd : relay_fds)
        close(fd);
    return {cpu.load(), relayed.load(), ph.sent, ph.received.load()};
}

void bm_bare_relay(benchmark::State& state)
{
    int const calls = int(state.range(0));
    for (auto _ : state) {
        relay_result const r = bare_relay(2 * calls, std::chrono::microseconds(20000));
        report(state, r.cpu_ns, r.relayed, r.sent, r.received);
    }
}

clockid_t rtp_thread_clock;

void start_rtp_thread()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    single_thread_mode = false;
    std::thread t([] { run_pbxsrv_rtp(); });
    pthread_getcpuclockid(t.native_handle(), &rtp_thread_clock);
    t.detach();
}

void set_up_media()
{
    mutex_lock l(srv_run_mutex);
    system_ipv4 = true;
    system_ipv6 = false;
    ctrl_write_setting(ctrl_settings::port_bind4, str("127.0.0.1"));
    ctrl_write_setting(ctrl_settings::port_begin, str("20000"));
    ctrl_write_setting(ctrl_settings::port_end, str("60000"));
    ctrl_write_setting(ctrl_settings::packet_size, str("20"));
    ctrl_write_setting(ctrl_settings::allow_pass_through, str("true"));
    static bool once = false;
    if (!once) {
        once = true;
        init_codecs();
        refresh_local_codec_maping();
        install_call_port_bus_services();
    }
}

// Calls of two legs each, bridged by ConnectCalls from the bus as call
// control bridges an answered call; phones on both ends.
relay_result tolmund_relay(int calls, std::chrono::microseconds interval)
{
    set_up_media();
    start_rtp_thread();
    phones ph(2 * calls);
    ph.interval = interval;
    std::vector<int> legs;
    {
        mutex_lock l(srv_run_mutex);
        for (int i = 0; i < 2 * calls; i++) {
            str const id = str::sprintf("bench-%d", str::arg_int(i));
            int const n = allocate_call_port(id, str("t"));
            if (n < 0 || !call_ports[n].init(id))
                return {};
            call_port& c = call_ports[n];
            c.payload_map.add(0, codec_ulaw);
            c.send_codec = codec_ulaw;
            c.set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), ph.ports[size_t(i)]));
            ph.targets[size_t(i)] = c.rtp_socket.get_port();
            legs.push_back(n);
        }
        for (int i = 0; i < 2 * calls; i += 2) {
            str connect(bus_envelope_start);
            connect += bus_body_start;
            connect += str::sprintf("<sns:ConnectCalls><CallID>%d</CallID><CallID>%d</CallID></sns:ConnectCalls>",
                str::arg_int(legs[size_t(i)]), str::arg_int(legs[size_t(i + 1)]));
            connect += bus_body_end;
            connect += bus_envelope_end;
            handle_ssoap(connect);
        }
    }
    // Let the thread take the new sockets in before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long sent_before = 0;
    {
        mutex_lock l(srv_run_mutex);
        for (int n : legs)
            sent_before += call_ports[n].rtp_packets_sent;
    }
    double const start = thread_cpu_ns(rtp_thread_clock);
    ph.run();
    double const cpu = thread_cpu_ns(rtp_thread_clock) - start;
    long relayed = 0;
    {
        mutex_lock l(srv_run_mutex);
        for (int n : legs)
            relayed += call_ports[n].rtp_packets_sent;
        relayed -= sent_before;
        for (int n : legs)
            call_port::erase_call_port(n);
    }
    return {cpu, relayed, ph.sent, ph.received.load()};
}

void bm_tolmund_relay(benchmark::State& state)
{
    int const calls = int(state.range(0));
    for (auto _ : state) {
        if (2 * calls > call_port_count) {
            state.SkipWithError(str::sprintf("%d calls asked: the leg table holds %d legs, %d calls",
                str::arg_int(calls), str::arg_int(call_port_count), str::arg_int(call_port_count / 2))
                                    .c_str());
            return;
        }
        relay_result const r = tolmund_relay(calls, std::chrono::microseconds(20000));
        if (!r.sent) {
            state.SkipWithError("no leg could be taken");
            return;
        }
        report(state, r.cpu_ns, r.relayed, r.sent, r.received);
    }
}

// The relay beside its bound at the packet rate of 200, 500 and 1,000
// calls. The leg table holds 512 legs, so at most 256 calls: above 250
// calls the same packet rate goes through 250 calls whose streams send
// every 20 ms * 250 / calls (10 ms for 500, 5 ms for 1,000). The bound gets
// exactly the same sockets and rates. The two alternate, five rounds, on a
// machine whose other load varies: the share is the median of the rounds'
// shares of the bound's packet rate (CPU time per packet of the bound over
// that of the relay).
void bm_relay_share(benchmark::State& state)
{
    int const load = int(state.range(0));
    int const calls = load > 250 ? 250 : load;
    auto const interval = std::chrono::microseconds(20000LL * calls / load);
    if (calls < load)
        state.SetLabel(str::sprintf("capped by the leg table (%d legs): %d calls asked, %d run with a packet "
                                    "every %d ms",
            str::arg_int(call_port_count), str::arg_int(load), str::arg_int(calls),
            str::arg_int(int(interval.count() / 1000)))
                           .c_str());
    constexpr int rounds = 5;
    for (auto _ : state) {
        std::vector<double> shares, bare_ns, own_ns;
        long lost_bare = 0, lost_own = 0, relayed = 0;
        for (int round = 0; round < rounds; round++) {
            relay_result const b = bare_relay(2 * calls, interval);
            relay_result const t = tolmund_relay(calls, interval);
            if (!t.sent) {
                state.SkipWithError("no leg could be taken");
                return;
            }
            bare_ns.push_back(b.ns_per_packet());
            own_ns.push_back(t.ns_per_packet());
            shares.push_back(t.ns_per_packet() > 0 ? b.ns_per_packet() / t.ns_per_packet() : 0);
            lost_bare += b.sent - b.received;
            lost_own += t.sent - t.received;
            relayed += t.relayed;
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        state.counters["calls_real"] = calls;
        state.counters["ns_cpu_per_pkt_bound"] = median(bare_ns);
        state.counters["ns_cpu_per_pkt_relay"] = median(own_ns);
        state.counters["share_of_bound"] = median(shares);
        state.counters["pkts_relayed"] = double(relayed);
        state.counters["pkts_lost_relay"] = double(lost_own);
        state.counters["pkts_lost_bound"] = double(lost_bare);
    }
}

} // namespace

BENCHMARK(bm_relay_share)->Arg(200)->Arg(500)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each alone: the bound with its real socket count up to 1,000 calls; the
// relay up to the 256 calls the leg table holds.
BENCHMARK(bm_bare_relay)->Arg(200)->Arg(256)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_tolmund_relay)->Arg(200)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
