// OPTIONS answered per second by the real daemon over UDP on the loopback
// address: its SIP socket thread, the entry (parse, leg lookup, trace, Via
// marking) and the answer, with every lock live. Each benchmark thread is a
// load sender with its own socket that keeps a window of requests in flight
// and counts the answers.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/daemon.h"

namespace {

test_support::daemon_process* daemon()
{
    static std::unique_ptr<test_support::daemon_process> d = [] {
        auto p = std::make_unique<test_support::daemon_process>();
        if (!p->start()) {
            std::fprintf(stderr, "the daemon did not start: %s\n", p->error.c_str());
            p.reset();
        }
        return p;
    }();
    return d.get();
}

class sender {
public:
    explicit sender(int port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        a.sin_port = htons(uint16_t(port));
        connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        own_port_ = ntohs(a.sin_port);
        target_port_ = port;
    }
    ~sender() { close(fd_); }

    bool send_one()
    {
        ++sequence_;
        int const n = std::snprintf(buffer_, sizeof buffer_,
            "OPTIONS sip:127.0.0.1:%d SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-%x-%u;rport\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:load@127.0.0.1>;tag=%x\r\n"
            "To: <sip:127.0.0.1:%d>\r\n"
            "Call-ID: load-%d-%u@127.0.0.1\r\n"
            "CSeq: %u OPTIONS\r\n"
            "Content-Length: 0\r\n\r\n",
            target_port_, own_port_, own_port_, sequence_, own_port_, target_port_, own_port_, sequence_, sequence_);
        return ::send(fd_, buffer_, size_t(n), 0) == n;
    }
    // One answer, or false after a second without one (a lost datagram).
    bool receive_one()
    {
        pollfd p {fd_, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)
            return false;
        char in[2048];
        return recv(fd_, in, sizeof in, 0) > 12 && std::memcmp(in, "SIP/2.0 200", 11) == 0;
    }

private:
    int fd_ = -1;
    int own_port_ = 0, target_port_ = 0;
    unsigned sequence_ = 0;
    char buffer_[1024];
};

void BM_options_answered_over_udp(benchmark::State& state)
{
    test_support::daemon_process* d = daemon();
    if (!d) {
        state.SkipWithError("no daemon");
        return;
    }
    int const window = int(state.range(0));
    sender s(d->sip_udp_port);
    int in_flight = 0;
    int64_t lost = 0;
    for (auto _ : state) {
        while (in_flight < window && s.send_one())
            in_flight++;
        if (s.receive_one())
            in_flight--;
        else {
            // Dropped under load: send anew.
            lost++;
            in_flight = 0;
        }
    }
    // Drain what is still coming so the next run starts clean.
    while (in_flight > 0 && s.receive_one())
        in_flight--;
    state.SetItemsProcessed(state.iterations());
    state.counters["lost"] = benchmark::Counter(double(lost), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_options_answered_over_udp)->Arg(1)->Arg(16)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
