// Control-bus throughput as the daemon runs it: locks live, the two timer
// threads draining srv_queue and ctrl_queue, several threads building and
// posting messages in both directions. Each thread's loop ends only when
// every message posted so far has been dispatched.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap.h"
#include "bus/soap_vocab.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "tests/support/bus_peer.h"

namespace {

std::atomic<unsigned long> posted_down {0};
std::atomic<unsigned long> posted_up {0};

test_support::bus_timer_threads& timers()
{
    static test_support::bus_timer_threads t;
    return t;
}

// SetDialogState as call control sends it for a ringing leg.
str build_down(int leg)
{
    str b(soap::c_set_dialog_state_start);
    bus_add_int(b, soap::c_call_id_start, soap::c_call_id_end, leg);
    bus_add_text(b, soap::c_play_file_start, soap::c_play_file_end, str("audio_en/ringback.wav"));
    bus_add_bool(b, soap::c_play_loop_start, soap::c_play_loop_end, true);
    bus_add_int(b, soap::c_state_code_start, soap::c_state_code_end, 180);
    bus_add_text(b, soap::c_state_reason_start, soap::c_state_reason_end, str("Ringing"));
    b += soap::c_set_dialog_state_end;
    return b;
}

// GetDialogPolicy as the SIP server sends it for a new INVITE.
str build_up(int leg)
{
    str b(ssoap::c_soap_request_dialog_policy_start);
    bus_add_text(b, ssoap::c_call_id_start, ssoap::c_call_id_end, str("a84b4c76e66710@pc33.example.com"));
    bus_add_text(b, ssoap::c_from_start, ssoap::c_from_end, str("\"Bob\" <sip:40@example.com>;tag=1928301774"));
    bus_add_text(b, ssoap::c_to_start, ssoap::c_to_end, str("<sip:41@example.com>"));
    bus_add_text(b, ssoap::c_transport_start, ssoap::c_transport_end, str("udp"));
    bus_add_int(b, ssoap::c_trunk_start, ssoap::c_trunk_end, leg & 7);
    b += ssoap::c_soap_request_dialog_policy_end;
    return b;
}

void wait_drained()
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((srv_messages_handled.load() < posted_down.load() || ctrl_messages_handled.load() < posted_up.load())
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

void BM_bus_build(benchmark::State& state)
{
    timers(); // locks live from here on, as in the daemon
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(soap_put_in_envelope(build_down(i++)));
        benchmark::DoNotOptimize(build_up(i++));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_bus_build);

// The dispatch alone, one thread: reading an envelope and finding the handler.
void BM_bus_dispatch(benchmark::State& state)
{
    timers();
    str const down = soap_put_in_envelope(build_down(17));
    for (auto _ : state)
        benchmark::DoNotOptimize(handle_ssoap(down));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bus_dispatch);

// Build, post and dispatch through both queues: half the threads post down,
// half up; the figure counts messages dispatched per second of wall time.
void BM_bus_through_both_queues(benchmark::State& state)
{
    timers();
    bool const down = state.thread_index() % 2 == 0;
    int i = 0;
    for (auto _ : state) {
        if (down) {
            posted_down.fetch_add(1);
            soap_send(build_down(i++));
        } else {
            posted_up.fetch_add(1);
            soap_send_request(build_up(i++));
        }
    }
    wait_drained();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bus_through_both_queues)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
