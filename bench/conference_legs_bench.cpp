// Conference mixing as the RTP thread runs it with real legs, under
// srv_run_mutex with the lock live: each 10 ms cycle every participant's
// frame enters the mixer, the mixer hands every leg its mix (the leg's
// output buffer for conference audio), and every leg takes the frame out
// again and codes it to u-law for its next packet. Next to it a bare loop
// that does only the arithmetic and the coding, without legs. The figure
// to read is the time per participant.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "calllegs/call_port.h"
#include "db/config.h"
#include "foundation/mutex.h"
#include "media/codec.h"
#include "media/sconf.h"
#include "runtime/locks.h"
#include "runtime/process.h"

namespace {

std::vector<int16_t> tone(double hz, int n)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        v[size_t(i)] = int16_t(std::lround(6000 * std::sin(2 * M_PI * hz * i / 8000)));
    return v;
}

long long checksum = 0;

void setup_legs()
{
    for (int i = 0; i < call_port_count; i++)
        if (!call_ports[i].empty())
            call_ports[i].clear();
    call_port_map.clear();
    next_slot = 0;
    leg_services = call_port_services {};
    leg_services.send_packet = [](sip_message&) {};
    system_ipv4 = true;
    system_ipv6 = false;
    ctrl_write_setting(ctrl_settings::port_bind4, str("127.0.0.1"));
    ctrl_write_setting(ctrl_settings::codec_preference, str("0 8"));
    init_codecs();
    refresh_local_codec_maping();
    install_call_port_bus_services();
    install_media_commands();
}

void BM_conference_legs(benchmark::State& state)
{
    single_thread_mode = false;
    int const n = int(state.range(0));
    setup_legs();
    std::vector<int> slots;
    {
        mutex_lock l(srv_run_mutex);
        for (int s = 0; s < n; s++) {
            str const id = str::sprintf("conf-bench-%d", str::arg_int(s));
            int const k = allocate_call_port(id, str("tag"));
            call_ports[k].init(id);
            call_ports[k].payload_map.add(0, codec_ulaw);
            call_ports[k].send_codec = codec_ulaw;
            call_ports[k].set_conf_dest(1);
            slots.push_back(k);
        }
        confmixs.at(1).stop_sending(); // the benchmark is the clock
    }
    std::vector<std::vector<int16_t>> voices;
    for (int s = 0; s < n; s++)
        voices.push_back(tone(300 + 37 * s, 80));
    for (auto _ : state) {
        mutex_lock l(srv_run_mutex);
        confmix& m = confmixs.at(1);
        for (int s = 0; s < n; s++)
            m.add_audio(slots[size_t(s)], voices[size_t(s)].data());
        m.broadcast();
        for (int k : slots) {
            str const packet = call_ports[k].get_10ms(codec_ulaw);
            checksum += packet.length();
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_participant"] = benchmark::Counter(
        double(n) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    mutex_lock l(srv_run_mutex);
    for (int k : slots)
        call_ports[k].clear();
    confmixs.clear();
}

// The same arithmetic and coding without legs: sum all frames, each frame
// minus its own voice, coded to u-law.
void BM_conference_legs_bare(benchmark::State& state)
{
    single_thread_mode = false;
    int const n = int(state.range(0));
    std::vector<std::vector<int16_t>> voices;
    for (int s = 0; s < n; s++)
        voices.push_back(tone(300 + 37 * s, 80));
    int16_t out[80];
    unsigned char coded[80];
    for (auto _ : state) {
        mutex_lock l(srv_run_mutex);
        int32_t sum[80] = {};
        for (int s = 0; s < n; s++)
            add_signal(sum, voices[size_t(s)].data());
        for (int s = 0; s < n; s++) {
            sub_signal(sum, voices[size_t(s)].data(), out);
            for (int i = 0; i < 80; i++)
                coded[i] = linear2ulaw[size_t((out[i] >> 2) + 8192)];
            checksum += coded[s % 80];
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_participant"] = benchmark::Counter(
        double(n) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_conference_legs)->Arg(3)->Arg(10)->Arg(50);
BENCHMARK(BM_conference_legs_bare)->Arg(3)->Arg(10)->Arg(50);
BENCHMARK_MAIN();
