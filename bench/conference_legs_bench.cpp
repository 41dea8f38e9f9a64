// Conference mixing as the RTP thread runs it with real legs, under
// srv_run_mutex with the lock live: each 10 ms cycle every participant's
// frame enters the mixer, the mixer hands every leg its mix (the leg's
// output buffer for conference audio), and every leg takes the frame out
// again and codes it to u-law for its next packet. Next to it a bare loop
// that does only the arithmetic and the coding, without legs. The figure
// to read is the time per participant, of one room of 50 and of ten rooms
// of 5 against the bare loop (make bench-conference prints the ratios).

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

// state.range(0) rooms of state.range(1) members each, every room its own
// mixer, as the conference feature sets them up (SetDialogState with the
// room's number).
void BM_conference_legs(benchmark::State& state)
{
    single_thread_mode = false;
    int const rooms = int(state.range(0));
    int const members = int(state.range(1));
    int const n = rooms * members;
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
            call_ports[k].set_conf_dest(-1 - s / members);
            slots.push_back(k);
        }
        // The benchmark is the clock.
        for (int r = 0; r < rooms; r++)
            confmixs.at(-1 - r).stop_sending();
    }
    std::vector<std::vector<int16_t>> voices;
    for (int s = 0; s < n; s++)
        voices.push_back(tone(300 + 37 * (s % 50), 80));
    for (auto _ : state) {
        mutex_lock l(srv_run_mutex);
        for (int r = 0; r < rooms; r++) {
            confmix& m = confmixs.at(-1 - r);
            for (int s = r * members; s < (r + 1) * members; s++)
                m.add_audio(slots[size_t(s)], voices[size_t(s)].data());
            m.broadcast();
        }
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

// The same arithmetic and coding without legs: per room, sum all frames,
// each frame minus its own voice, coded to u-law.
void BM_conference_legs_bare(benchmark::State& state)
{
    single_thread_mode = false;
    int const rooms = int(state.range(0));
    int const members = int(state.range(1));
    int const n = rooms * members;
    std::vector<std::vector<int16_t>> voices;
    for (int s = 0; s < n; s++)
        voices.push_back(tone(300 + 37 * (s % 50), 80));
    int16_t out[80];
    unsigned char coded[80];
    for (auto _ : state) {
        mutex_lock l(srv_run_mutex);
        for (int r = 0; r < rooms; r++) {
            int32_t sum[80] = {};
            for (int s = r * members; s < (r + 1) * members; s++)
                add_signal(sum, voices[size_t(s)].data());
            for (int s = r * members; s < (r + 1) * members; s++) {
                sub_signal(sum, voices[size_t(s)].data(), out);
                for (int i = 0; i < 80; i++)
                    coded[i] = linear2ulaw[size_t((out[i] >> 2) + 8192)];
                checksum += coded[s % 80];
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_participant"] = benchmark::Counter(
        double(n) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

// One room of 3, 10 and 50; ten rooms of 5.
BENCHMARK(BM_conference_legs)->Args({1, 3})->Args({1, 10})->Args({1, 50})->Args({10, 5});
BENCHMARK(BM_conference_legs_bare)->Args({1, 3})->Args({1, 10})->Args({1, 50})->Args({10, 5});
BENCHMARK_MAIN();
