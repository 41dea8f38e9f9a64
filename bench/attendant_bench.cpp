// Call set-ups through call control, side by side: an extension call rung by
// the attendant's router (forwarding, screening, call limit, timers) against
// the bare ringing of every registration that call control does without the
// attendant. Each set-up is a GetDialogState up the bus handled by call
// control (the call object and legs, a StartDialog per registration and the
// router's timers and prompt written down); the SIP half's reading of them is
// not timed; the rows are dropped after each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/feature_hooks.h"
#include "db/config.h"
#include "db/tables.h"
#include "features/attendant.h"
#include "runtime/process.h"
#include "bench/call_tables.h"
#include "tests/foundation/test_support.h"
#include "tests/support/bus_mirror.h"

namespace {

int make(int d, char const* type, char const* name)
{
    int const user = bench_calls::make_account(d, type, str(name));
    domain_index::update_domain(d);
    return user;
}

void bind(int user, char const* contact, char const* call_id) { bench_calls::bind_contact(user, str(contact), str(call_id)); }

// The processor time of this thread: on a shared machine the wall clock
// also counts the time other processes held the processor.
long long cpu_ns()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// One extension call set up over the bus; its processor time in
// nanoseconds, or -1 when it did not ring both registrations.
long long one_call(test_support::bus_mirror& bus, long n)
{
    std::string const id = std::to_string(n);
    long long const t0 = cpu_ns();
    test_support::bus_mirror::post_up("GetDialogState",
        test_support::bus_fields {{"Call-ID", id}, {"SIP-ID", id + "@caller"}, {"URI", "sip:42@example.com"},
            {"From", "\"Ada\" <sip:41@example.com>;tag=f1"}, {"To", "<sip:42@example.com>"}, {"Trunk", ""},
            {"Replaces", ""}, {"Codec", ""}, {"Identity", ""}, {"Id", ""}, {"Transport", "udp:192.0.2.7:5060"},
            {"Privacy", "false"}});
    test_support::bus_mirror::deliver();
    long long const t1 = cpu_ns();
    // What the SIP half reads is its own work, outside the time.
    auto down = bus.take_down();
    int starts = 0;
    for (auto const& m : down)
        starts += m.name == "StartDialog";
    cobjs.delete_row();
    legs.delete_row();
    return starts == 2 ? t1 - t0 : -1;
}

// The quartile q (0 to 4) of the figures, by the nearest rank.
double attendant_bench_quartile(std::vector<double> v, int q)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[(v.size() - 1) * q / 4];
}

} // namespace

// Rounds of calls, the two paths taking turns so that a change of the
// machine's load weighs on both alike. The second argument, "direct" or
// "router", runs that path alone, and a third the number of rounds instead
// of the time (for an instruction count under a profiler).
int main(int argc, char** argv)
{
    double const seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    int const only = argc > 2 ? (std::strcmp(argv[2], "router") == 0 ? 1 : 0) : -1;
    long const round_limit = argc > 3 ? std::atol(argv[3]) : 0;
    test_support::scratch_dir scratch("tolmund-attendant-bench");
    bench_calls::init_call_tables();
    form_vars flags;
    int const d = setup_domain(flags, 0, str("example.com"), str());
    make(d, "extensions", "41");
    int const bob = make(d, "extensions", "42");
    bind(bob, "<sip:42@192.0.2.21:5060>", "reg-a@phone");
    bind(bob, "<sip:42@192.0.2.22:5060>", "reg-b@phone");

    constexpr int round = 200;
    long long total[2] = {0, 0};
    long calls[2] = {0, 0};
    long n = 0;
    // Microseconds per set-up of each round, and each pair's extra.
    std::vector<double> rounds[2], extra;
    auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (long r = 0; round_limit > 0 ? r < round_limit : std::chrono::steady_clock::now() < end; r++) {
        double round_us[2] = {0, 0};
        for (int path = 0; path < 2; path++) {
            if (only >= 0 && path != only)
                continue;
            attendant_hooks = {};
            if (path == 1)
                install_attendant();
            test_support::bus_mirror bus;
            long long round_ns = 0;
            for (int i = 0; i < round; i++) {
                long long const ns = one_call(bus, ++n);
                if (ns < 0) {
                    std::fprintf(stderr, "%s: the call did not ring both registrations\n", path ? "router" : "direct");
                    return 1;
                }
                round_ns += ns;
                calls[path]++;
            }
            total[path] += round_ns;
            round_us[path] = round_ns / 1e3 / round;
            rounds[path].push_back(round_us[path]);
        }
        if (only < 0)
            extra.push_back((round_us[1] / round_us[0] - 1) * 100);
    }
    attendant_hooks = {};
    if (only >= 0) {
        std::printf("%s path: %ld calls\n", only ? "router" : "direct", calls[only]);
        return 0;
    }
    double const direct = calls[0] * 1e9 / double(total[0]);
    double const router = calls[1] * 1e9 / double(total[1]);
    std::printf("direct extension path: %ld calls, %.0f set-ups/s (%.1f us each)\n", calls[0], direct, 1e6 / direct);
    std::printf("attendant router:      %ld calls, %.0f set-ups/s (%.1f us each)\n", calls[1], router, 1e6 / router);
    std::printf("router cost per set-up: %+.1f %% of the direct path\n", (direct / router - 1) * 100);
    char const* const names[2] = {"direct", "router"};
    for (int path = 0; path < 2; path++)
        std::printf("%s us per set-up over %zu rounds of %d: quartiles %.2f / median %.2f / %.2f\n", names[path],
            rounds[path].size(), round, attendant_bench_quartile(rounds[path], 1),
            attendant_bench_quartile(rounds[path], 2), attendant_bench_quartile(rounds[path], 3));
    std::printf("router extra per round: quartiles %+.1f %% / median %+.1f %% / %+.1f %%\n",
        attendant_bench_quartile(extra, 1), attendant_bench_quartile(extra, 2), attendant_bench_quartile(extra, 3));
    return 0;
}
