// Call set-ups through call control, side by side: an extension call rung by
// the attendant's router (forwarding, screening, call limit, timers) against
// the bare ringing of every registration that call control does without the
// attendant. Each set-up is a GetDialogState up the bus handled by call
// control (the call object and legs, a StartDialog per registration and the
// router's timers and prompt written down); the SIP half's reading of them is
// not timed; the rows are dropped after each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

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

} // namespace

// Rounds of calls, the two paths taking turns so that a change of the
// machine's load weighs on both alike.
int main(int argc, char** argv)
{
    double const seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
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
    auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int path = 0; path < 2; path++) {
            attendant_hooks = {};
            if (path == 1)
                install_attendant();
            test_support::bus_mirror bus;
            for (int i = 0; i < round; i++) {
                long long const ns = one_call(bus, ++n);
                if (ns < 0) {
                    std::fprintf(stderr, "%s: the call did not ring both registrations\n", path ? "router" : "direct");
                    return 1;
                }
                total[path] += ns;
                calls[path]++;
            }
        }
    }
    attendant_hooks = {};
    double const direct = calls[0] * 1e9 / double(total[0]);
    double const router = calls[1] * 1e9 / double(total[1]);
    std::printf("direct extension path: %ld calls, %.0f set-ups/s (%.1f us each)\n", calls[0], direct, 1e6 / direct);
    std::printf("attendant router:      %ld calls, %.0f set-ups/s (%.1f us each)\n", calls[1], router, 1e6 / router);
    std::printf("router cost per set-up: %+.1f %% of the direct path\n", (direct / router - 1) * 100);
    return 0;
}
