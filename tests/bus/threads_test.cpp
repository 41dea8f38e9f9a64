// The bus with its locks live: several threads post in both directions while
// the two timer threads drain; nothing is lost: all messages
// are handled exactly once.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"
#include "bus/ssoap_vocab.h"
#include "runtime/locks.h"
#include "tests/bus/bus_test_support.h"

namespace {

using namespace bus_test;

bool wait_for(unsigned long srv, unsigned long ctrl)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (srv_messages_handled.load() < srv || ctrl_messages_handled.load() < ctrl) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(bus_threads, posts_from_several_threads_are_all_drained)
{
    clear_queues();
    test_support::bus_timer_threads timers;
    int const per_thread = 2000;
    int const posters = 4;
    unsigned long const srv0 = srv_messages_handled.load(), ctrl0 = ctrl_messages_handled.load();
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < per_thread; i++) {
                if (t % 2 == 0) {
                    str b(soap::c_set_codecs_start);
                    bus_add_int(b, soap::c_call_id_start, soap::c_call_id_end, i);
                    b += soap::c_set_codecs_end;
                    soap_send(b);
                } else {
                    str b(ssoap::c_soap_request_dialog_dtmf_start);
                    bus_add_int(b, ssoap::c_call_id_start, ssoap::c_call_id_end, i);
                    bus_add_text(b, ssoap::c_dtmf_start, ssoap::c_dtmf_end, str("5"));
                    b += ssoap::c_soap_request_dialog_dtmf_end;
                    soap_send_request(b);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(wait_for(srv0 + posters / 2 * per_thread, ctrl0 + posters / 2 * per_thread));
    EXPECT_EQ(srv_queue_size(), 0);
    EXPECT_EQ(srv_messages_handled.load() - srv0, unsigned(posters / 2 * per_thread));
    EXPECT_EQ(ctrl_messages_handled.load() - ctrl0, unsigned(posters / 2 * per_thread));
}

} // namespace
