// OPTIONS answered per second by the real daemon over UDP on the loopback
// address: its SIP socket thread, the entry (parse, leg lookup, trace, Via
// marking) and the answer, with every lock live. Each benchmark thread is a
// load sender with its own socket that keeps a window of requests in flight
// and counts the answers.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/daemon.h"

namespace {

// Started by main: the daemon dies with the thread that started it, and
// the benchmark's own threads end after each run.
test_support::daemon_process* the_daemon = nullptr;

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
    test_support::daemon_process* d = the_daemon;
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
    if (state.thread_index() == 0 && (!d->running() || lost > 0)) {
        d->wait_exit(std::chrono::milliseconds(1000));
        std::fprintf(stderr, "the daemon ended (code %d, signal %d); its standard error:\n%s\n", d->exit_code(),
            d->exit_signal(), d->output().c_str());
        state.SkipWithError("the daemon ended");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["lost"] = benchmark::Counter(double(lost), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_options_answered_over_udp)->Arg(1)->Arg(16)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    test_support::daemon_process d;
    if (!d.start()) {
        std::fprintf(stderr, "the daemon did not start: %s\n", d.error.c_str());
        return 1;
    }
    the_daemon = &d;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
