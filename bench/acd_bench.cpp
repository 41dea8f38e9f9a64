// The queue's offer of its head call, next to a bare loop over the same
// rows: one pass is the head-of-line search (find_next) and one selection
// stage (next_stage: the availability of every logged-in agent, the choice,
// the ringing of the chosen one over the bus). The bare loop reads each
// waiting call's state and time and each agent's name once. Both run for
// lines of 10, 100, 200 and 1,000 waiting callers and 50 agents; after each
// pass the rung legs are dropped and the head call waits again, so every
// pass finds the same rows. Then calls answered per second: a caller into
// the queue, its agent rung and answering, both hung up, all over the bus.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/feature_hooks.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "queues/acd.h"
#include "runtime/process.h"
#include "bench/call_tables.h"
#include "tests/foundation/test_support.h"
#include "tests/support/bus_mirror.h"

namespace {

using bench_calls::num;

using clock_type = std::chrono::steady_clock;

long long ns_since(clock_type::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count();
}

// A line of `callers` waiting calls of the queue, each with a leg.
void fill_line(int queue, int callers)
{
    cobjs.delete_row();
    legs.delete_row();
    atimestamp t = atimestamp::now();
    t.add_s(-callers);
    for (int i = 0; i < callers; i++) {
        int const c = cobjs.add_row(false);
        int const l = legs.add_row(false);
        legs.set(l, leg_call_id, str::sprintf("w%d", i), false, false);
        legs.set(l, leg_reference, num(c), false, false);
        cobjs.set(c, cobj_primary_leg, num(l), false, false);
        cobjs.set(c, cobj_ivr_type, c_type_acd, false, false);
        cobjs.set(c, cobj_ivr_user, num(queue), false, false);
        cobjs.set(c, cobj_ivr_state, str("waiting"), false, false);
        cobjs.set(c, cobj_from, str::sprintf("<sip:%d@x.test>;tag=t", 1000 + i), false, false);
        cobjs.set(c, cobj_to, str("<sip:500@example.com>"), false, false);
        t.add_s(1);
        cobjs.set(c, cobj_segment_start, t.serialize(), false, false);
    }
}

} // namespace

int main(int argc, char** argv)
{
    double const seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    test_support::scratch_dir scratch("tolmund-acd-bench");
    bench_calls::init_call_tables();
    install_acd();
    form_vars flags;
    int const d = setup_domain(flags, 0, str("example.com"), str());
    str agents;
    std::vector<int> agent_ids;
    for (int i = 0; i < 50; i++) {
        str const name = num(100 + i);
        int const a = bench_calls::make_account(d, "extensions", name);
        agent_ids.push_back(a);
        bench_calls::bind_contact(a, str::sprintf("<sip:%d@192.0.2.1:5060>", 100 + i), str::sprintf("reg-%d", i));
        if (!agents.empty())
            agents += ' ';
        agents += name;
    }
    int const queue = bench_calls::make_account(d, "acds", str("500"));
    int const row = users.get(queue, users_type_index).value();
    acds.set(row, acd_logged_agents, agents, false, false);
    acds.set(row, acd_algorithm, str("idle"), true, false);
    domain_index::update_domain(d);
    test_support::bus_mirror bus;

    std::printf("queue of 50 agents, one pass = find_next + next_stage, against a bare loop over the rows\n");
    for (int callers : {10, 100, 200, 1000}) {
        fill_line(queue, callers);
        long long pass_ns = 0, bare_ns = 0;
        long passes = 0, bares = 0;
        long long sink = 0;
        auto const end = clock_type::now() + std::chrono::duration<double>(seconds);
        while (clock_type::now() < end) {
            auto t0 = clock_type::now();
            int const head = acd::find_next(queue, 0);
            acd(head, 0).next_stage();
            pass_ns += ns_since(t0);
            passes++;
            // The head waits again, its agent leg gone.
            bus.take_down();
            for (int l : legs.search_list(leg_reference, num(head), INT_MAX, 0, false))
                if (legs.get(l, leg_extension).value() != 0)
                    legs.delete_row(l);
            cobjs.set(head, cobj_ivr_state, str("waiting"), false, false);
            t0 = clock_type::now();
            for (int c : cobjs.search_list(cobj_ivr_user, num(queue), INT_MAX, 0, false))
                sink += cobjs.get(c, cobj_ivr_state).length() + atimestamp(cobjs.get(c, cobj_segment_start)).get_ms();
            for (int a : agent_ids)
                sink += get_canonical_user_name(a).length();
            bare_ns += ns_since(t0);
            bares++;
        }
        double const pass_us = pass_ns / 1e3 / double(passes);
        double const bare_us = bare_ns / 1e3 / double(bares);
        std::printf("%5d callers: pass %8.1f us, bare loop %7.1f us, ratio %5.1f (%ld)\n", callers, pass_us, bare_us,
            pass_us / bare_us, long(sink % 7));
    }

    // Calls answered per second: into the queue, rung, answered, hung up.
    cobjs.delete_row();
    legs.delete_row();
    int const trunk = trunks.add_row(false);
    trunks.set(trunk, trunks_name, str("carrier"), false, false);
    trunks.set(trunk, trunks_domain, num(d), true, false);
    long answered = 0;
    long long total_ns = 0;
    auto const end = clock_type::now() + std::chrono::duration<double>(seconds);
    for (long n = 0; clock_type::now() < end; n++) {
        std::string const id = "c" + std::to_string(n);
        auto const t0 = clock_type::now();
        test_support::bus_mirror::post_up("GetDialogState",
            test_support::bus_fields {{"Call-ID", id}, {"SIP-ID", id + "@caller"}, {"URI", "sip:500@example.com"},
                {"From", "<sip:77@x.test>;tag=f"}, {"To", "<sip:500@example.com>"}, {"Trunk", std::to_string(trunk)},
                {"Replaces", ""}, {"Codec", ""}, {"Identity", ""}, {"Id", ""}, {"Transport", "udp:192.0.2.7:5060"},
                {"Privacy", "false"}});
        test_support::bus_mirror::deliver();
        std::string leg;
        auto const down = bus.take_down();
        for (auto const& m : down)
            if (m.name == "StartDialog")
                leg = m.field("CallID");
        if (leg.empty()) {
            std::fprintf(stderr, "no agent was rung\n");
            return 1;
        }
        bus.ask("UpdateCID", {{"Old", leg}, {"New", "a" + id}});
        leg = "a" + id;
        bus.ask("DialogResponse", {{"Call-ID", leg}, {"CSeq", "1"}, {"Code", "200"}, {"Method", "INVITE"},
                                      {"State", "sendrecv"}, {"Redirect", ""}, {"Explanation", ""}, {"HasSdp", "false"}});
        bool const connected = cobjs.get(legs.get(legs.search(leg_call_id, str(id.c_str())), leg_reference).value(),
                                   cobj_ivr_state) == "connected";
        for (std::string const& l : {id, leg})
            bus.ask("DialogHangup", {{"Call-ID", l}, {"Reason", ""}, {"Report", ""}});
        if (!connected || cobjs.count() != 0) {
            std::fprintf(stderr, "the call was not answered and ended\n");
            return 1;
        }
        total_ns += ns_since(t0);
        answered++;
        // No rest between calls for the agents.
        for (int a : agent_ids)
            set_extension_parm(a, extensions_available_timestamp, str());
    }
    std::printf("answered through the queue: %ld calls, %.0f per second\n", answered, answered * 1e9 / double(total_ns));
    return 0;
}
