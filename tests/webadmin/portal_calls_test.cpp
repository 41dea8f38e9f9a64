// The portal's call and queue elements from fixture call objects and legs:
// the other party as each side sees it, queues and hunt groups, the
// pac_call_info switch, idle calls left out, and every value escaped.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "accounts/domain.h"
#include "db/config.h"
#include "db/tables.h"
#include "runtime/locks.h"
#include "tests/foundation/test_support.h"
#include "tests/support/text.h"
#include "webadmin/console.h"

using test_text::text;

namespace {

str portal_calls_S(std::string const& v) { return str(v.data(), int(v.size())); }
str portal_calls_num(int n) { return str::sprintf("%d", str::arg_int(n)); }

class PortalCalls : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    int a41 = 0, a42 = 0, a43 = 0, queue = 0, hunt = 0;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-portal-calls");
        ASSERT_TRUE(scratch->ok);
        ctrl_run_mutex.lock();
        init_config();
        init_tables();
        domain_indexes.clear();
        domains.set(1, domains_name, str("a.test"), false, false);
        domain_alias.set(1, domain_alias_name, str("a.test"), false, false);
        domain_alias.set(1, domain_alias_domain, str("1"), false, false);
        a41 = account("extensions", "41");
        a42 = account("extensions", "42");
        a43 = account("extensions", "43");
        users.set(a43, users_disabled, str("true"), false, false);
        queue = account("acds", "500");
        hunt = account("hunts", "600");
        domain_index::update_domain(1);
    }
    void TearDown() override { ctrl_run_mutex.unlock(); }
    int account(char const* type, std::string const& name)
    {
        int const u = users.add_row(false);
        int const a = user_alias.add_row(false);
        user_alias.set(a, user_alias_user, portal_calls_num(u), false, false);
        user_alias.set(a, user_alias_domain, str("1"), false, false);
        user_alias.set(a, user_alias_name, portal_calls_S(name), false, false);
        int const row = get_table(str(type)).add_row(false);
        users.set(u, users_type_name, str(type), false, false);
        users.set(u, users_type_index, portal_calls_num(row), false, false);
        users.set(u, users_domain, str("1"), false, false);
        users.set(u, users_alias, portal_calls_num(a), false, false);
        return u;
    }
    int call(char const* type, char const* state, char const* from, char const* to)
    {
        int const c = cobjs.add_row(false);
        cobjs.set(c, cobj_domain, str("1"), false, false);
        cobjs.set(c, cobj_ivr_type, str(type), false, false);
        cobjs.set(c, cobj_state, str(state), false, false);
        cobjs.set(c, cobj_from, str(from), false, false);
        cobjs.set(c, cobj_to, str(to), false, false);
        cobjs.set(c, cobj_segment_start, str("1700000000.5"), false, false);
        return c;
    }
    int leg(int c, int ext, bool inbound, char const* id, char const* state, char const* trunk = "")
    {
        int const l = legs.add_row(false);
        legs.set(l, leg_reference, portal_calls_num(c), false, false);
        legs.set(l, leg_extension, portal_calls_num(ext), false, false);
        legs.set(l, leg_inbound, str(inbound ? "true" : "false"), false, false);
        legs.set(l, leg_call_id, str(id), false, false);
        legs.set(l, leg_state, str(state), false, false);
        legs.set(l, leg_trunk, str(trunk), false, false);
        if (cobjs.get(c, cobj_primary_leg).empty())
            cobjs.set(c, cobj_primary_leg, portal_calls_num(l), false, false);
        return l;
    }
    std::string calls(char const* name) { return text(add_call_info(str("1"), str(name), 0)); }
};

std::string element(std::string const& to, std::string const& type, std::string const& state, std::string const& id,
    std::string const& trunk, bool display = true)
{
    return "<Call><To>" + to + "</To><Type>" + type + "</Type><State>" + state + "</State><Id>" + id +
        "</Id><Start>1700000000.5</Start><Trunk>" + trunk + "</Trunk><Display>" + (display ? "yes" : "no") +
        "</Display></Call>";
}

TEST_F(PortalCalls, EachSideSeesTheOtherParty)
{
    ctrl_write_setting(ctrl_settings::pac_call_info, str("true"));
    // 41 calls 42; the Call-ID came from a phone and carries markup.
    int const c1 = call("attendant", "connected", "\"Jo\" <sip:41@a.test>", "<sip:42@a.test>");
    leg(c1, a41, true, "a<1>", "connected");
    leg(c1, a42, false, "b&2", "alerting");
    // An idle call of 41 is not shown.
    int const idle = call("attendant", "idle", "<sip:41@a.test>", "<sip:42@a.test>");
    leg(idle, a41, true, "idle-1", "connected");
    // 42 called out through a trunk: the trunk leg (the primary one here)
    // has no account and gives the call its trunk.
    int const out = call("attendant", "ringing", "<sip:42@a.test>", "<sip:0301@x.test>");
    leg(out, 0, false, "d4", "alerting", "7");
    leg(out, a42, true, "c3", "ringback");
    struct row {
        char const* name;
        std::string want;
    } const cases[] = {
        {"41", "<Calls>" + element("42", "attendant", "connected", "a&lt;1&gt;", "") + "</Calls>"},
        {"42", "<Calls>" + element("41", "attendant", "alerting", "b&amp;2", "") +
                element("0301", "attendant", "ringback", "c3", "7") + "</Calls>"},
        // Nobody's calls: nothing, and a disabled account sees no trunk legs.
        {"44", ""},
        {"43", ""},
    };
    for (row const& r : cases)
        EXPECT_EQ(calls(r.name), r.want) << r.name;
    ctrl_write_setting(ctrl_settings::pac_call_info, str("false"));
    EXPECT_EQ(calls("41"), "<Calls>" + element("42", "attendant", "connected", "a&lt;1&gt;", "", false) + "</Calls>");
}

TEST_F(PortalCalls, QueueAndHuntGroupCalls)
{
    ctrl_write_setting(ctrl_settings::pac_call_info, str("true"));
    int const q = call("acd", "ringing", "<sip:41@a.test>", "<sip:500@a.test>");
    cobjs.set(q, cobj_ivr_state, str("waiting"), false, false);
    leg(q, a41, true, "q1", "ringback");
    int const h = call("hunt", "ringing", "\"Out\" <sip:0301@x.test>", "<sip:600@a.test>");
    cobjs.set(h, cobj_ivr_extension, portal_calls_num(a42), false, false);
    leg(h, 0, true, "h1", "ringback", "3");
    // The caller waits: he sees the queue; the agent's turn comes later.
    EXPECT_EQ(calls("41"), "<Calls>" + element("500", "acd", "ringback", "q1", "") + "</Calls>");
    // The hunt group's member sees the outside caller, with the trunk.
    EXPECT_EQ(calls("42"), "<Calls>" + element("0301", "hunt", "ringback", "h1", "3") + "</Calls>");
    // Agent 42 answers: the caller sees the queue and the agent, the agent
    // the caller.
    cobjs.set(q, cobj_ivr_state, str("connected"), false, false);
    cobjs.set(q, cobj_ivr_extension, portal_calls_num(a42), false, false);
    EXPECT_EQ(calls("41"), "<Calls>" + element("500(42)", "acd", "ringback", "q1", "") + "</Calls>");
    EXPECT_EQ(calls("42"), "<Calls>" + element("41", "acd", "ringback", "q1", "") +
                               element("0301", "hunt", "ringback", "h1", "3") + "</Calls>");
    // A queue call without a feature state is not shown.
    cobjs.set(q, cobj_ivr_state, str(), false, false);
    EXPECT_EQ(calls("41"), "");
}

TEST_F(PortalCalls, AgentStatesOfTheQueuesAnAccountIsLoggedInTo)
{
    int const row = users.get(queue, users_type_index).value();
    acds.set(row, acd_logged_agents, str("42 41"), false, false);
    extensions.set(users.get(a42, users_type_index).value(), extensions_dnd, str("true"), false, false);
    // Without the queues' own state the portal still tells dnd and an
    // unregistered phone.
    EXPECT_EQ(text(add_agent_info(str("1"), str("42"))), "<AS><ACD><Q>500</Q><S>dnd</S></ACD></AS>");
    EXPECT_EQ(text(add_agent_info(str("1"), str("41"))), "<AS><ACD><Q>500</Q><S>not registered</S></ACD></AS>");
    EXPECT_EQ(text(add_agent_info(str("1"), str("45"))), "");
    EXPECT_EQ(text(agent_state(row, str("nobody"), 1)), "");
}

} // namespace
