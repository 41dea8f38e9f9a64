#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bus/ssoap.h"
#include "tests/calllegs/leg_test_support.h"

using namespace leg_test;

namespace {

class slots : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_table();
        drain_bus();
    }
    void TearDown() override { reset_table(); }

    // A leg with its own (from) and remote (to) tag, without media.
    int leg(char const* call_id, char const* own, char const* remote)
    {
        int const n = allocate_call_port(str(call_id), str(own));
        if (n >= 0) {
            call_ports[n].call_id = str(call_id);
            call_ports[n].from = str(std::string("<sip:a@x>;tag=").append(own).c_str());
            call_ports[n].to = str(std::string("<sip:b@y>;tag=").append(remote).c_str());
        }
        return n;
    }
};

TEST_F(slots, allocation_runs_round_robin_and_wraps)
{
    struct step {
        int cursor;         // next_slot before the allocation, -1 to keep it
        int erase;          // slot erased first, -1 none
        bool read;          // call control has read every leg's end since
        int expected;       // slot handed out
    } const steps[] = {
        {-1, -1, false, 0}, {-1, -1, false, 1}, {-1, -1, false, 2},
        // A slot freed just before is not handed out again at once.
        {-1, 1, false, 3}, {-1, -1, false, 4},
        {510, -1, false, 510}, {-1, -1, false, 511},
        // Round from 511 to 0: 0 is busy, 1 is free again but call control
        // has not read that its leg ended: passed over.
        {-1, -1, false, 5},
        // Read: 1 comes round again.
        {0, -1, true, 1}, {-1, -1, false, 6},
    };
    for (step const& s : steps) {
        if (s.cursor >= 0)
            next_slot = s.cursor;
        if (s.erase >= 0)
            call_port::erase_call_port(s.erase);
        if (s.read)
            drain_bus();
        int const got = allocate_call_port(str("c"), str("t"));
        EXPECT_EQ(got, s.expected);
        ASSERT_GE(got, 0);
        EXPECT_EQ(call_ports[got].slot, got);
        EXPECT_FALSE(call_ports[got].empty());
    }
}

TEST_F(slots, all_busy_gives_minus_one_and_the_freed_slot_comes_back)
{
    for (int i = 0; i < call_port_count; i++)
        ASSERT_EQ(allocate_call_port(str("busy"), str("t")), i);
    EXPECT_EQ(call_port_map_size(), call_port_count);
    next_slot = 200;
    EXPECT_EQ(allocate_call_port(str("one more"), str("t")), -1);
    EXPECT_EQ(next_slot, 200); // back where it started
    EXPECT_EQ(call_port_map_size(), call_port_count);
    EXPECT_EQ(call_port_first(str("one more")), -1);

    call_port::erase_call_port(77);
    EXPECT_EQ(call_port_map_size(), call_port_count - 1);
    EXPECT_EQ(allocate_call_port(str("again"), str("t")), 77);
    EXPECT_EQ(call_port_first(str("again")), 77);
    EXPECT_EQ(allocate_call_port(str("full"), str("t")), -1);
}

// A freed slot is settled once call control has handled the leg's end and
// the SIP-server half everything call control posted until then; before,
// it counts as taken and is handed out only when no other slot is free.
TEST_F(slots, a_freed_slot_waits_for_the_bus_to_read_its_end)
{
    struct table_of_four {
        table_of_four() { ctrl_write_setting(ctrl_settings::call_legs, str("4")); }
        ~table_of_four() { ctrl_write_setting(ctrl_settings::call_legs, str("512")); }
    } const four;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(allocate_call_port(str("c"), str("t")), i);
        call_ports[i].incoming = false;
    }
    EXPECT_EQ(allocate_call_port(str("c"), str("t")), -1);
    EXPECT_EQ(call_port_legs_committed(), 4);
    call_port::erase_call_port(1);
    call_port::erase_call_port(2);
    EXPECT_EQ(call_port_legs_committed(), 4) << "freed, not yet settled";
    // Call control reads the two ends and posts an order for the old leg
    // in slot 1: slot 1 stays unsettled until that order is read.
    str envelope;
    while (ctrl_queue_pop(envelope))
        ctrl_messages_handled++;
    soap_send(str("<sns:SetDialogState><CallID>1</CallID></sns:SetDialogState>"));
    EXPECT_FALSE(call_port_settled(1));
    EXPECT_FALSE(call_port_settled(2));
    while (srv_queue_pop(envelope))
        srv_messages_handled++;
    EXPECT_TRUE(call_port_settled(1));
    EXPECT_EQ(call_port_legs_committed(), 2);
    // Only an unsettled slot left: handed out all the same when nothing
    // else is free.
    call_port::erase_call_port(3);
    next_slot = 3;
    EXPECT_EQ(allocate_call_port(str("c"), str("t")), 1);
    EXPECT_EQ(allocate_call_port(str("c"), str("t")), 2);
    EXPECT_EQ(allocate_call_port(str("c"), str("t")), 3);
}

// Incoming legs not yet answered count twice: the leg their callee may
// still need is theirs.
TEST_F(slots, an_unanswered_incoming_leg_counts_for_its_callee)
{
    int const in = allocate_call_port(str("in"), str("t"));
    int const out = allocate_call_port(str("out"), str("t"));
    for (int n : {in, out}) {
        call_ports[n].incoming = false;
        call_ports[n].connect_time.clear();
    }
    call_ports[in].incoming = true;
    EXPECT_EQ(call_port_legs_committed(), 3);
    call_ports[in].connect_time = rtimestamp::now_quick();
    EXPECT_EQ(call_port_legs_committed(), 2);
    call_ports[out].incoming = true;
    EXPECT_EQ(call_port_legs_committed(), 3);
}

TEST_F(slots, find_port_by_tags_and_a_forked_call_id)
{
    int const a = leg("fork", "own-a", "remote-a");
    int const b = leg("fork", "own-b", "remote-b");
    int const other = leg("other", "own-a", "remote-a");
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    ASSERT_EQ(other, 2);
    struct row {
        char const* call_id;
        char const* tag_a;
        char const* tag_b;
        int expected;
    } const rows[] = {
        {"fork", "own-a", "", a},
        {"fork", "own-b", "", b},
        {"fork", "", "remote-a", a},
        {"fork", "", "remote-b", b},
        {"fork", "nobody", "remote-b", b},
        {"fork", "own-b", "remote-a", a}, // the first entry that matches either tag
        {"fork", "", "", -1},
        {"fork", "remote-a", "own-a", -1}, // own and remote tags are not mixed up
        {"other", "own-a", "", other},
        {"unknown", "own-a", "remote-a", -1},
        {"", "own-a", "", -1},
    };
    for (row const& r : rows)
        EXPECT_EQ(find_port(str(r.call_id), str(r.tag_a), str(r.tag_b)), r.expected)
            << r.call_id << " " << r.tag_a << " " << r.tag_b;
    // The bus names a Call-ID's first leg.
    EXPECT_EQ(call_port_first(str("fork")), a);

    // Erasing one leg of the fork leaves the other findable, and only its own
    // index entry goes.
    call_port::erase_call_port(a);
    EXPECT_EQ(find_port(str("fork"), str("own-a"), str()), -1);
    EXPECT_EQ(find_port(str("fork"), str("own-b"), str()), b);
    EXPECT_EQ(call_port_first(str("fork")), b);
    EXPECT_EQ(call_port_map.count(str("fork")), 1u);
}

TEST_F(slots, the_dialog_record_follows_the_slot)
{
    static std::vector<std::pair<std::string, std::string>> registered, unregistered;
    registered.clear();
    unregistered.clear();
    leg_services.register_dialog = [](str const& id, str const& tag) { registered.emplace_back(s(id), s(tag)); };
    leg_services.unregister_dialog = [](str const& id, str const& tag) { unregistered.emplace_back(s(id), s(tag)); };
    int const n = leg("dlg", "mine", "theirs");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0], std::make_pair(std::string("dlg"), std::string("mine")));
    call_port::erase_call_port(n);
    ASSERT_EQ(unregistered.size(), 1u);
    EXPECT_EQ(unregistered[0], std::make_pair(std::string("dlg"), std::string("mine")));
    EXPECT_TRUE(call_ports[n].empty());
    EXPECT_TRUE(call_ports[n].call_id.empty());
}

TEST_F(slots, bus_lookup_and_reset_use_the_table)
{
    int const a = leg("bus-a", "x", "y");
    int const b = leg("bus-b", "x", "y");
    EXPECT_EQ(lookup_index(str("bus-b")), b);
    EXPECT_EQ(lookup_index(str("bus-a")), a);
    EXPECT_EQ(lookup_index(str("nothing")), -1);
    EXPECT_EQ(lookup_index(str("17")), 17);
    test_support::bus_peer peer;
    soap_reset(str());
    peer.pump();
    EXPECT_EQ(peer.named("DialogEND").size(), 2u);
    EXPECT_TRUE(call_ports[a].empty() && call_ports[b].empty());
    EXPECT_EQ(call_port_map_size(), 0);
}

TEST_F(slots, simple_setters)
{
    call_port& c = call_ports[3];
    c.set_sdes(str("abc"));
    EXPECT_EQ(c.sdes_cname.length(), 4);
    EXPECT_EQ(c.sdes_cname[3], 0);
    EXPECT_EQ(s(c.sdes_cname.leftstr(3)), "abc");
    c.use_mc_ports();
    EXPECT_TRUE(c.multicast);
    EXPECT_FALSE(c.use_ipv4);
    EXPECT_FALSE(c.use_ipv6);
    c.set_codec(codec_alaw);
    EXPECT_EQ(c.send_codec, codec_alaw);
    EXPECT_EQ(c.payload_map.find_local(8), codec_alaw);
    c.local_key = str("k");
    c.remote_key = str("r");
    c.no_srtp();
    EXPECT_TRUE(c.local_key.empty() && c.remote_key.empty());
    c.set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), 4000));
    EXPECT_EQ(c.sdp_dest.port, 4000);
    EXPECT_FALSE(c.is_sip());
    c.route_sets[str("t")] = route_set {};
    EXPECT_TRUE(c.is_sip());
    c.route_sets.clear();
}

} // namespace
