// The audio-file hot paths as the RTP thread runs them, under srv_run_mutex
// with the lock live:
// - conference mixing: one 10 ms cycle of a mixer with N talking
//   participants (each frame received, mixed, and a frame handed to every
//   participant), next to a bare loop that only adds the frames and takes
//   each one out again; the figure to read is the time per participant.
// - playback: K legs each reading 20 ms of a cached prompt, coding it to
//   u-law and sending one packet over loopback UDP, next to a bare loop that
//   copies 20 ms of an u-law file and sends the same packet. The ratio says
//   what the reader, the conversion and the coder cost over the send.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/mutex.h"
#include "media/audiofile.h"
#include "media/codec.h"
#include "media/sconf.h"
#include "runtime/locks.h"

namespace {

std::vector<int16_t> tone(double hz, int n)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        v[size_t(i)] = int16_t(std::lround(6000 * std::sin(2 * M_PI * hz * i / 8000)));
    return v;
}

long long delivered = 0;

void BM_conference_mix(benchmark::State& state)
{
    single_thread_mode = false;
    int const n = int(state.range(0));
    mixer_services = confmix_services {};
    mixer_services.deliver = [](int, int16_t const* f) { delivered += f[0]; };
    confmix m(1);
    for (int s = 0; s < n; s++)
        m.add_participant(s);
    m.stop_sending(); // the benchmark is the clock
    std::vector<std::vector<int16_t>> voices;
    for (int s = 0; s < n; s++)
        voices.push_back(tone(300 + 37 * s, 80));
    for (auto _ : state) {
        mutex_lock l(srv_run_mutex);
        for (int s = 0; s < n; s++)
            m.add_audio(s, voices[size_t(s)].data());
        m.broadcast();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_participant"]
        = benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    mixer_services = confmix_services {};
}

// Only the arithmetic: sum all frames, then each frame minus its own voice.
void BM_conference_bare(benchmark::State& state)
{
    single_thread_mode = false;
    int const n = int(state.range(0));
    std::vector<std::vector<int16_t>> voices;
    for (int s = 0; s < n; s++)
        voices.push_back(tone(300 + 37 * s, 80));
    int16_t out[80];
    for (auto _ : state) {
        mutex_lock l(srv_run_mutex);
        int32_t sum[80] = {};
        for (int s = 0; s < n; s++)
            add_signal(sum, voices[size_t(s)].data());
        for (int s = 0; s < n; s++) {
            sub_signal(sum, voices[size_t(s)].data(), out);
            delivered += out[0];
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_participant"]
        = benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct loopback_sink {
    int rx = -1, tx = -1;
    loopback_sink()
    {
        rx = ::socket(AF_INET, SOCK_DGRAM, 0);
        tx = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
        ::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~loopback_sink()
    {
        ::close(rx);
        ::close(tx);
    }
    // The receiver is drained now and then so the sends stay real.
    void drain()
    {
        char b[256];
        while (::recv(rx, b, sizeof b, MSG_DONTWAIT) > 0) { }
    }
};

std::string prompt_dir()
{
    static std::string const dir = [] {
        char t[] = "/tmp/tolmund-bench-XXXXXX";
        std::string d = mkdtemp(t) ? t : "/tmp";
        return d;
    }();
    return dir;
}

void BM_playback_streams(benchmark::State& state)
{
    single_thread_mode = false;
    int const k = int(state.range(0));
    std::string const name = prompt_dir() + "/p.wav";
    {
        std::vector<int16_t> const t = tone(440, 80000); // 10 s
        std::string w = "RIFF";
        auto le = [&w](uint32_t v, int n) {
            for (int i = 0; i < n; i++)
                w += char((v >> (8 * i)) & 0xFF);
        };
        le(uint32_t(36 + t.size() * 2), 4);
        w += "WAVEfmt ";
        le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(16000, 4), le(2, 2), le(16, 2);
        w += "data";
        le(uint32_t(t.size() * 2), 4);
        w.append(reinterpret_cast<char const*>(t.data()), t.size() * 2);
        FILE* f = std::fopen(name.c_str(), "wb");
        std::fwrite(w.data(), 1, w.size(), f);
        std::fclose(f);
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(prompt_dir().c_str()) != 0)
        return;
    std::vector<read_file> readers(static_cast<size_t>(k));
    for (auto& r : readers)
        r.open(str("p.wav"), true);
    audio_serve_requests();
    loopback_sink sink;
    unsigned char packet[12 + 160] = {0x80};
    int16_t samples[160];
    long long frames = 0;
    for (auto _ : state) {
        mutex_lock l(srv_run_mutex);
        for (auto& r : readers) {
            if (!r.read_samples(samples, 160)) {
                r.rewind();
                r.read_samples(samples, 160);
            }
            for (int i = 0; i < 160; i++)
                packet[12 + i] = linear2ulaw[size_t((samples[i] >> 2) + 8192)];
            ::send(sink.tx, packet, sizeof packet, MSG_DONTWAIT);
        }
        if (++frames % 64 == 0)
            sink.drain();
    }
    state.SetItemsProcessed(state.iterations() * k);
    for (auto& r : readers)
        r.close();
    audio_serve_requests();
    (void)!chdir(cwd);
}

void BM_playback_bare(benchmark::State& state)
{
    single_thread_mode = false;
    int const k = int(state.range(0));
    std::vector<unsigned char> file(80000, 0x55); // 10 s of u-law
    std::vector<size_t> at(static_cast<size_t>(k), 0);
    loopback_sink sink;
    unsigned char packet[12 + 160] = {0x80};
    long long frames = 0;
    for (auto _ : state) {
        mutex_lock l(srv_run_mutex);
        for (auto& p : at) {
            if (p + 160 > file.size())
                p = 0;
            std::memcpy(packet + 12, file.data() + p, 160);
            p += 160;
            ::send(sink.tx, packet, sizeof packet, MSG_DONTWAIT);
        }
        if (++frames % 64 == 0)
            sink.drain();
    }
    state.SetItemsProcessed(state.iterations() * k);
}

} // namespace

BENCHMARK(BM_conference_mix)->Arg(3)->Arg(10)->Arg(50);
BENCHMARK(BM_conference_bare)->Arg(3)->Arg(10)->Arg(50);
BENCHMARK(BM_playback_streams)->Arg(1)->Arg(100);
BENCHMARK(BM_playback_bare)->Arg(1)->Arg(100);
BENCHMARK_MAIN();
