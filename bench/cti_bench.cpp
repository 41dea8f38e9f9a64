// One state change of an extension watched by 500 dialog subscribers:
// notify_dialog (the lamp records, the change test, one document per
// subscriber with its own version, each NOTIFY onto the bus), next to a bare
// loop that formats the same 500 documents and posts them onto the bus.
// Each pass a connected call comes or goes, so every pass announces. The
// bus is drained outside the timed parts. Prints NOTIFYs per second and CPU
// time per NOTIFY of both, and their ratio.
#include <time.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/call_tables.h"
#include "bus/soap_register.h"
#include "cti/dialog_notify.h"
#include "cti/notify.h"
#include "tests/foundation/test_support.h"
#include "tests/support/bus_mirror.h"

namespace {

using bench_calls::num;

long long cpu_ns()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int const subscribers = 500;

} // namespace

int main(int argc, char** argv)
{
    double const seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    test_support::scratch_dir scratch("tolmund-cti-bench");
    bench_calls::init_call_tables();
    install_cti();
    form_vars flags;
    int const d = setup_domain(flags, 0, str("example.com"), str());
    int const watched = bench_calls::make_account(d, "extensions", str("41"));
    std::vector<int> rows;
    for (int i = 0; i < subscribers; i++) {
        int const r = registrations.add_row(false);
        registrations.set(r, registrations_tuser, num(watched), false, false);
        registrations.set(r, registrations_fuser, num(watched), false, false);
        registrations.set(r, registrations_contact, str::sprintf("<sip:%d@192.0.2.1:5060>", 100 + i), false, false);
        registrations.set(r, registrations_event, str("dialog"), false, false);
        registrations.set(r, registrations_callid, str::sprintf("sub-%d", i), true, false);
        rows.push_back(r);
    }
    domain_index::update_domain(d);
    test_support::bus_mirror bus;

    int const cobj = cobjs.add_row(false), leg = legs.add_row(false);
    legs.set(leg, leg_reference, num(cobj), false, false);
    legs.set(leg, leg_extension, num(watched), false, false);
    legs.set(leg, leg_sip_id, str("call-1@192.0.2.9"), true, false);
    cobjs.set(cobj, cobj_primary_leg, num(leg), false, false);
    cobjs.set(cobj, cobj_from, str("\"Bo\" <sip:43@example.com>"), false, false);
    cobjs.set(cobj, cobj_to, str("<sip:41@example.com>"), false, false);

    long long real_ns = 0, real_cpu = 0, bare_ns = 0, bare_cpu = 0;
    long passes = 0, sent = 0;
    auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    str dialogs;
    while (std::chrono::steady_clock::now() < end) {
        bool const up = passes % 2 == 0;
        cobjs.set(cobj, cobj_state, str(up ? "connected" : "terminated"), true, false);
        auto t0 = std::chrono::steady_clock::now();
        long long c0 = cpu_ns();
        cti::notify_dialog(watched, 0);
        real_cpu += cpu_ns() - c0;
        real_ns += (std::chrono::steady_clock::now() - t0).count();
        size_t const n = bus.take_down().size();
        sent += long(n);

        // The same documents, formatted and posted without anything else.
        std::vector<cti::blf_state> records;
        cti::get_blf_state(records, watched);
        t0 = std::chrono::steady_clock::now();
        c0 = cpu_ns();
        dialogs.clear();
        for (cti::blf_state const& r : records)
            dialogs += cti::get_dialog_representation(r, d);
        str const entity = get_canonical_uri(watched, 0);
        for (int i = 0; i < subscribers; i++)
            soap_send_notify_output(str::sprintf("sub-%d", i), str("dialog"), str("application/dialog-info+xml"),
                cti::get_complete_dialog_xml(int(passes) + 1, entity, dialogs));
        bare_cpu += cpu_ns() - c0;
        bare_ns += (std::chrono::steady_clock::now() - t0).count();
        bus.take_down();
        passes++;
    }
    if (sent != passes * subscribers) {
        std::fprintf(stderr, "expected %ld NOTIFYs, the bus carried %ld\n", passes * subscribers, sent);
        return 1;
    }
    double const notifies = double(passes) * subscribers;
    double const real_rate = notifies / (real_ns / 1e9), bare_rate = notifies / (bare_ns / 1e9);
    double const real_us = real_cpu / 1e3 / notifies, bare_us = bare_cpu / 1e3 / notifies;
    std::printf("one change, %d dialog subscribers, %ld changes\n", subscribers, passes);
    std::printf("notify_dialog: %10.0f NOTIFY/s, %6.2f us CPU per NOTIFY\n", real_rate, real_us);
    std::printf("bare loop:     %10.0f NOTIFY/s, %6.2f us CPU per NOTIFY\n", bare_rate, bare_us);
    std::printf("ratio (CPU per NOTIFY, notify_dialog / bare): %.2f\n", real_us / bare_us);
    return 0;
}
