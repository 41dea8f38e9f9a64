// The ACD queue on the call-control tables, the bus mirror standing for the
// SIP side: which agents are available, which a stage picks, the caller
// display of the agent calls, agent login with its records, the notice body,
// and queue calls through their states.
#include <gtest/gtest.h>

#include <functional>

#include "accounts/pending.h"
#include "accounts/report_hooks.h"
#include "foundation/utils.h"
#include "callcontrol/calls.h"
#include "callcontrol/feature_hooks.h"
#include "db/timezones.h"
#include "features/group_display.h"
#include "queues/acd.h"
#include "tests/callcontrol/callcontrol_support.h"
#include "tests/support/text.h"

namespace {

using namespace callcontrol_test;
using test_text::text;

class Acd : public Calls {
public:
    int d = 0;
    account a41, a42, a43, a44, q, q2;
    int qrow = 0;

    void SetUp() override
    {
        Calls::SetUp();
        load_timezones(str("<?xml version=\"1.0\"?>\n<timezones><zone name=\"GMT\"><gmt_offset>0</gmt_offset></zone>"
                           "</timezones>\n"));
        ctrl_write_setting(ctrl_settings::timezone, str("GMT"));
        init_cdrs_tables();
        install_dialog_report_handlers();
        install_acd();
        d = domain("example.com");
        a41 = extension(d, {"41"});
        a42 = extension(d, {"42"});
        a43 = extension(d, {"43"});
        a44 = extension(d, {"44"});
        q = make(d, "acds", {"500"});
        q2 = make(d, "acds", {"501"});
        qrow = q.row;
        for (account const* a : {&a41, &a42, &a43, &a44})
            bind(*a, "<sip:" + s(get_canonical_user_name(a->user)) + "@192.0.2.1:5060>",
                "reg-" + std::to_string(a->user));
        set_q(acd_logged_agents, "41 42 43");
        set_q(acd_jump_in, "*");
    }
    void TearDown() override
    {
        acd_hooks = {};
        agent_login_hooks = {};
        acd::random_key = saved_key;
        Calls::TearDown();
    }
    int (*saved_key)() = acd::random_key;

    void set_q(str const& column, char const* value, int row = 0)
    {
        acds.set(row ? row : qrow, column, str(value), true, false);
    }
    std::string names(std::set<int> const& ids) { return s(get_agent_names(ids)); }
    std::set<int> ids(std::vector<account const*> const& list)
    {
        std::set<int> out;
        for (auto const* a : list)
            out.insert(a->user);
        return out;
    }
    // A call object of the queue in the state, waiting since `ago` seconds.
    int queue_call(char const* state, int ago = 0, char const* from = "<sip:77@x.test>")
    {
        int const c = cobjs.add_row(false);
        atimestamp t = atimestamp::now();
        t.add_s(-ago);
        cobjs.set(c, cobj_ivr_type, str("acd"), false, false);
        cobjs.set(c, cobj_ivr_user, num(q.user), false, false);
        cobjs.set(c, cobj_ivr_state, str(state), false, false);
        cobjs.set(c, cobj_segment_start, t.serialize(), false, false);
        cobjs.set(c, cobj_from, str(from), false, false);
        return c;
    }
};

// ---- availability ----

TEST_F(Acd, AvailabilityChecks)
{
    struct row {
        char const* what;
        std::function<void(Acd&)> arrange;
        bool available;
    } const rows[] = {
        {"free and registered", [](Acd&) {}, true},
        {"on do-not-disturb", [](Acd& t) { set_extension_parm(t.a41.user, extensions_dnd, str("true")); }, false},
        {"no registration", [](Acd&) { registrations.delete_row(); }, false},
        {"another call", [](Acd& t) {
             int const l = legs.add_row(false);
             legs.set(l, leg_extension, num(t.a41.user), false, false);
         }, false},
        {"another call, more allowed", [](Acd& t) {
             t.set_q(acd_multiple_calls, "true");
             int const l = legs.add_row(false);
             legs.set(l, leg_extension, num(t.a41.user), false, false);
         }, true},
        {"another call, call waiting off", [](Acd& t) {
             t.set_q(acd_multiple_calls, "true");
             set_extension_parm(t.a41.user, extensions_callwaiting, str("false"));
             int const l = legs.add_row(false);
             legs.set(l, leg_extension, num(t.a41.user), false, false);
         }, false},
        {"already alerting for this call", [](Acd& t) {
             t.set_q(acd_multiple_calls, "true");
             int const l = legs.add_row(false);
             legs.set(l, leg_extension, num(t.a41.user), false, false);
             legs.set(l, leg_reference, num(99), false, false);
             legs.set(l, leg_state, c_alerting, false, false);
         }, false},
        {"recovering", [](Acd& t) {
             set_extension_parm(t.a41.user, extensions_available_timestamp, rtimestamp::now_precise().serialize());
         }, false},
        {"recovered", [](Acd& t) {
             t.set_q(acd_recover_time, "0");
             rtimestamp then = rtimestamp::now_precise();
             then += -rtimestamp::s2ticks(6);
             set_extension_parm(t.a41.user, extensions_available_timestamp, then.serialize());
         }, true},
        {"higher priority queue has callers", [](Acd& t) {
             t.set_q(acd_priority, "2");
             t.set_q(acd_priority, "1", t.q2.row);
             t.set_q(acd_logged_agents, "41", t.q2.row);
             int const c = t.queue_call("waiting");
             cobjs.set(c, cobj_ivr_user, num(t.q2.user), false, false);
         }, false},
        {"higher priority queue empty", [](Acd& t) {
             t.set_q(acd_priority, "2");
             t.set_q(acd_priority, "1", t.q2.row);
             t.set_q(acd_logged_agents, "41", t.q2.row);
         }, true},
        {"other queue without priority has callers", [](Acd& t) {
             t.set_q(acd_priority, "2");
             t.set_q(acd_logged_agents, "41", t.q2.row);
             int const c = t.queue_call("waiting");
             cobjs.set(c, cobj_ivr_user, num(t.q2.user), false, false);
         }, true},
        {"this queue without priority", [](Acd& t) {
             t.set_q(acd_priority, "1", t.q2.row);
             t.set_q(acd_logged_agents, "41", t.q2.row);
             int const c = t.queue_call("waiting");
             cobjs.set(c, cobj_ivr_user, num(t.q2.user), false, false);
         }, true},
    };
    for (auto const& r : rows) {
        cobjs.delete_row();
        legs.delete_row();
        registrations.delete_row();
        bind(a41, "<sip:41@192.0.2.1:5060>", "reg-41");
        for (str const* c : {&extensions_dnd, &extensions_callwaiting, &extensions_available_timestamp})
            set_extension_parm(a41.user, *c, str());
        for (int row : {qrow, q2.row})
            for (str const* c : {&acd_multiple_calls, &acd_priority, &acd_recover_time})
                acds.set(row, *c, str(), true, false);
        set_q(acd_logged_agents, "", q2.row);
        r.arrange(*this);
        EXPECT_EQ(extension_available(99, qrow, str("41"), a41.user, 5), r.available) << r.what;
    }
}

TEST_F(Acd, AvailableAgentsFollowTheListsAndEscalation)
{
    set_q(acd_logged_agents, " 41  nobody 42 ");
    set_q(acd_escalation_agents, "44");
    set_extension_parm(a42.user, extensions_dnd, str("true"));
    EXPECT_EQ(names(acd::available_agents(1, q.user, d, false)), "41");
    EXPECT_EQ(names(acd::available_agents(1, q.user, d, true)), "41, 44");
    set_q(acd_logged_agents, "");
    EXPECT_EQ(names(acd::available_agents(1, q.user, d, true)), "44");
}

// ---- the choice of a stage ----

TEST_F(Acd, SelectionByAlgorithm)
{
    // Keys drawn in turn: a repeated key is drawn again.
    static std::vector<int> keys;
    static size_t next_key;
    acd::random_key = [] { return keys[next_key++ % keys.size()]; };
    struct row {
        char const* algorithm;
        char const* speed;
        char const* usage;
        char const* all;
        char const* escalation;
        std::vector<int> keys;
        std::vector<char const*> available;
        char const* chosen;
    } const rows[] = {
        {"idle", "", "", "", "", {}, {"41", "42", "43"}, "43"},
        {"idle", "0", "", "", "", {}, {"41", "42", "43"}, "43"},
        {"idle", "2/9", "", "", "", {}, {"41", "42", "43"}, "42, 43"},
        {"idle", "1", "A 42 41", "", "", {}, {"41", "42"}, "42"},
        {"idle", "2", "42 41 43", "", "", {}, {"41", "42", "43"}, "41, 42"},
        // Agents without a place in usage come first.
        {"idle", "1", "42 41", "", "", {}, {"41", "42", "44"}, "44"},
        {"idle", "3", "99 42", "", "", {}, {"42", "43"}, "42, 43"},
        {"list", "1", "", "43 41 42", "", {}, {"41", "42", "43"}, "43"},
        {"list", "2", "", "43 41 42", "", {}, {"41", "42"}, "41, 42"},
        {"list", "1", "", "nobody 42", "", {}, {"41", "42"}, "42"},
        {"list", "1", "", "43", "44", {}, {"41", "44"}, "44"},
        // An escalation agent that is not available yet is not taken.
        {"list", "1", "", "43", "44", {}, {"41"}, ""},
        {"random", "1", "", "", "", {7, 3, 5}, {"41", "42", "43"}, "42"},
        {"", "2", "", "", "", {5, 5, 1, 9}, {"41", "42", "43"}, "41, 42"},
    };
    std::map<std::string, account const*> const by_name {{"41", &a41}, {"42", &a42}, {"43", &a43}, {"44", &a44}};
    for (auto const& r : rows) {
        set_q(acd_algorithm, r.algorithm);
        set_q(acd_speed_limit, r.speed);
        std::string usage = r.usage;
        // The usage names agents by account id: A stands for 41's.
        for (auto const& [name, a] : by_name)
            for (size_t at; (at = usage.find(name)) != std::string::npos;)
                usage.replace(at, 2, std::to_string(a->user) + "#");
        for (size_t at; (at = usage.find('#')) != std::string::npos;)
            usage.erase(at, 1);
        for (size_t at; (at = usage.find('A')) != std::string::npos;)
            usage.replace(at, 1, "0");
        acds.set(qrow, acd_agent_usage, S(usage), true, false);
        set_q(acd_all_agents, r.all);
        set_q(acd_escalation_agents, r.escalation);
        keys = r.keys;
        next_key = 0;
        std::set<int> available;
        for (char const* n : r.available)
            available.insert(by_name.at(n)->user);
        EXPECT_EQ(names(acd::select_next_agent(qrow, available)), r.chosen)
            << r.algorithm << " " << r.speed << " " << r.usage << " " << r.all;
    }
}

TEST_F(Acd, ConnectedAgentGoesToTheEndOfUsage)
{
    acds.set(qrow, acd_agent_usage, S(std::to_string(a41.user) + " " + std::to_string(a42.user)), true, false);
    acd::put_agent_to_end(qrow, a41.user);
    EXPECT_EQ(s(acds.get(qrow, acd_agent_usage)), std::to_string(a42.user) + " " + std::to_string(a41.user));
    acd::put_agent_to_end(qrow, a43.user);
    EXPECT_EQ(s(acds.get(qrow, acd_agent_usage)),
        std::to_string(a42.user) + " " + std::to_string(a41.user) + " " + std::to_string(a43.user));
}

// ---- caller display ----

TEST_F(Acd, CallerDisplayStyles)
{
    struct row {
        char const* from;
        char const* cmc;
        char const* style;
        char const* expected;
    } const rows[] = {
        {"\"Ann\" <sip:471@x.test>;tag=1", "", "display", "\"Sales (Ann)\" <sip:471@x.test>;tag=1"},
        {"<sip:471@x.test>;tag=1", "", "display", "\"Sales\" <sip:471@x.test>;tag=1"},
        {"\"Ann\" <sip:471@x.test>;tag=1", "", "name", "\"Sales\" <sip:471@x.test>;tag=1"},
        {"\"Ann\" <sip:471@x.test>;tag=1", "", "number", "\"Sales (471)\" <sip:471@x.test>;tag=1"},
        {"\"Ann\" <sip:471@x.test>;tag=1", "88", "cmc1", "\"Ann (88)\" <sip:471@x.test>;tag=1"},
        {"\"Ann\"  <sip:471@x.test>;tag=1", "", "cmc1", "\"Ann\"  <sip:471@x.test>;tag=1"},
        {"\"Ann\"  <sip:471@x.test>;tag=1", "", "id", "\"Ann\"  <sip:471@x.test>;tag=1"},
        {"\"Ann\"  <sip:471@x.test>;tag=1", "", "", "\"Ann\"  <sip:471@x.test>;tag=1"},
        {"\"Ann\" <sip:471@x.test>;tag=1", "", "$g: $f", "\"Sales: 471\" <sip:471@x.test>;tag=1"},
        {"\"Ann\" <sip:471@x.test>;tag=1", "5", "$t/$c", "\"500/5\" <sip:471@x.test>;tag=1"},
        {"\"Ann\" <sip:471@x.test>;tag=1", "", "Display", "\"Display\" <sip:471@x.test>;tag=1"},
    };
    for (auto const& r : rows) {
        int const c = cobjs.add_row(false);
        cobjs.set(c, cobj_from, str(r.from), false, false);
        cobjs.set(c, cobj_to, str("<sip:500@example.com>"), false, false);
        cobjs.set(c, cobj_cmc, str(r.cmc), false, false);
        EXPECT_EQ(s(get_display_style(c, str("Sales"), str(r.style))), r.expected) << r.style;
    }
}

TEST(AcdTemplate, Substitution)
{
    std::map<char, str> const letters {{'f', str("471")}, {'g', str("Sales")}};
    struct row {
        char const* in;
        char const* out;
    } const rows[] = {{"$g: $f", "Sales: 471"}, {"100$$", "100$"}, {"ab$", "ab"}, {"a$xb", "ab"}, {"plain", "plain"},
        {"$f$g", "471Sales"}, {"", ""}};
    for (auto const& r : rows)
        EXPECT_EQ(text(substitute_template(str(r.in), letters)), r.out) << r.in;
}

// ---- agent login ----

TEST_F(Acd, LoginAndLogout)
{
    struct row {
        char const* agents;
        char const* jump;
        char const* ipos;
        char const* minstaff;
        bool in;
        bool result;
        char const* after;
    } const rows[] = {
        {"42", "*", "", "", true, true, "41 42"},
        {"42", "*", "false", "", true, true, "42 41"},
        {"", "*", "false", "", true, true, "41"},
        {"41 42", "*", "", "", true, true, "41 42"},
        {"42", "", "", "", true, false, "42"},
        {"42", "42 43", "", "", true, false, "42"},
        {"42", "4$", "", "", true, true, "41 42"},
        {"41 42 41", "*", "", "1", false, true, "42"},
        {"41 42 41", "*", "", "2", false, false, "41 42 41"},
        {"41", "*", "", "1", false, false, "41"},
        {"42", "*", "", "", false, false, "42"},
        {"nobody 41", "*", "", "1", false, true, "nobody"},
    };
    for (auto const& r : rows) {
        set_q(acd_logged_agents, r.agents);
        set_q(acd_jump_in, r.jump);
        set_q(acd_insert_front, r.ipos);
        set_q(acd_minstaff, r.minstaff);
        bool const got = r.in ? acd::log_in(a41.user, q.user) : acd::log_out(a41.user, q.user);
        EXPECT_EQ(got, r.result) << r.agents << " " << r.jump << " " << r.in;
        EXPECT_EQ(s(acds.get(qrow, acd_logged_agents)), r.after) << r.agents << " " << r.jump << " " << r.in;
    }
    EXPECT_TRUE(acd::logged_in(a41.user) == false);
    set_q(acd_logged_agents, "41");
    EXPECT_TRUE(acd::logged_in(a41.user, q.user));
    EXPECT_FALSE(acd::logged_in(a41.user, q2.user));
    EXPECT_TRUE(acd::logged_in(a41.user));
}

TEST_F(Acd, AllQueuesOfTheDomain)
{
    set_q(acd_logged_agents, "");
    set_q(acd_jump_in, "*", q2.row);
    account const q3 = make(d, "acds", {"502"});
    // The third refuses: the other two take the agent.
    EXPECT_TRUE(acd::log_in(a41.user));
    EXPECT_EQ(s(acds.get(qrow, acd_logged_agents)), "41");
    EXPECT_EQ(s(acds.get(q2.row, acd_logged_agents)), "41");
    EXPECT_EQ(s(acds.get(q3.row, acd_logged_agents)), "");
    EXPECT_TRUE(acd::log_out(a41.user));
    EXPECT_EQ(s(acds.get(qrow, acd_logged_agents)), "");
    EXPECT_FALSE(acd::log_out(a41.user));
    // The account column and the feature event reach the queues through
    // the hook.
    set_extension_parm(a41.user, str("agent_login"), str("TRUE"));
    EXPECT_EQ(s(acds.get(q2.row, acd_logged_agents)), "41");
}

TEST_F(Acd, AvailabilityRecords)
{
    str const e = num(a41.user), g = num(q.user);
    auto records = [&] {
        std::string out;
        for (int r : login.search_list(login_extension, e, login_group, g, 100, 0, false))
            out += std::string(login.get(r, login_start).empty() ? "-" : "s") +
                (login.get(r, login_end).empty() ? "-" : "n") + s(login.get(r, login_reason)) + ";";
        return out;
    };
    set_q(acd_logged_agents, "");
    // A logout with no record: a closed one without start.
    acd::track_availability(a41.user, q.user, str("logout"), str("logout"));
    EXPECT_EQ(records(), "-nlogout;");
    acd::track_availability(a41.user, q.user, str("logout"), str("logout"));
    EXPECT_EQ(records(), "-nlogout;");
    EXPECT_TRUE(acd::log_in(a41.user, q.user));
    EXPECT_EQ(records(), "-nlogout;s-;");
    // A second login adds no second open record.
    EXPECT_TRUE(acd::log_in(a41.user, q.user));
    EXPECT_EQ(records(), "-nlogout;s-;");
    // Do-not-disturb closes it in every queue of the domain.
    set_extension_parm(a41.user, extensions_dnd, str("true"));
    EXPECT_EQ(records(), "-nlogout;sndnd;");
    set_extension_parm(a41.user, extensions_dnd, str("false"));
    EXPECT_EQ(records(), "-nlogout;sndnd;s-;");
    // In the second queue, which the agent never joined, do-not-disturb
    // switched off opens no period: the wall board would show him there.
    int const in_q2 = login.count(login_extension, e, login_group, num(q2.user));
    EXPECT_EQ(in_q2, 1);
    int const q2_newest = login.last(login_extension, e, login_group, num(q2.user));
    EXPECT_FALSE(login.get(q2_newest, login_end).empty());
    // A record that ended before today goes at the next change.
    int const first = login.first(login_extension, e, login_group, g);
    login.set(first, login_end, str("1000000000.0"), true, false);
    EXPECT_TRUE(acd::log_out(a41.user, q.user));
    EXPECT_EQ(records(), "sndnd;snlogout;");
}

// ---- the notice ----

TEST_F(Acd, NoticeCallInfo)
{
    int const c = queue_call("waiting", 3, "\"A&B\" <sip:77@x.test>;tag=<1>");
    cobjs.set(c, cobj_cid, str("c'1\"@x"), false, false);
    cobjs.set(c, cobj_to, str("<sip:500@example.com>"), false, false);
    cobjs.set(c, cobj_ivr_extension, num(a42.user), false, false);
    cobjs.set(c, cobj_ivr_var3, num(a42.user), false, false);
    user_alias.set(a42.aliases[0], user_alias_name, str("4<2"), true, false);
    domain_index::update_domain(d);
    acd_welcome_element e;
    acd::get_call_info(e, c, str());
    e.reason = str("r&");
    EXPECT_EQ(e.duration, 3);
    EXPECT_EQ(s(e.call_id), "c'1\"@x");
    EXPECT_EQ(s(e.from), "\"A&B\" <sip:77@x.test>;tag=<1>");
    EXPECT_EQ(s(e.to), "<sip:500@example.com>");
    EXPECT_EQ(s(e.state), "waiting");
    EXPECT_EQ(s(e.extension), "4<2@example.com");
    EXPECT_EQ(s(e.agent), "4<2");
}

// ---- a call through the queue ----

class AcdCall : public Acd {
public:
    int trunk = 0;
    void SetUp() override
    {
        Acd::SetUp();
        trunk = trunks.add_row(false);
        trunks.set(trunk, trunks_name, S("carrier"), false, false);
        trunks.set(trunk, trunks_domain, num(d), true, false);
    }
    std::vector<std::string> forks;
    std::vector<bus_record> call(std::string const& id, std::string const& from = "<sip:77@x.test>;tag=f",
        std::string const& queue = "500")
    {
        auto down = bus.ask("GetDialogState",
            bus_fields {{"Call-ID", id}, {"SIP-ID", id + "@caller"}, {"URI", "sip:" + queue + "@example.com"}, {"From", from},
                {"To", "<sip:" + queue + "@example.com>"}, {"Trunk", std::to_string(trunk)}, {"Replaces", ""}, {"Codec", ""}, {"Identity", ""},
                {"Id", ""}, {"Transport", "udp:192.0.2.7:5060"}, {"Privacy", "false"}});
        rename(down);
        return down;
    }
    // The agent legs get names of their own.
    void rename(std::vector<bus_record> const& down)
    {
        for (auto const& s : named(down, "StartDialog")) {
            std::string const name = "leg" + std::to_string(forks.size() + 1);
            bus.ask("UpdateCID", {{"Old", s.field("CallID")}, {"New", name}});
            forks.push_back(name + " " + s.field("To"));
        }
    }
    std::vector<bus_record> timer(std::string const& id, std::string const& name)
    {
        auto down = bus.ask("DialogTimoutReport", {{"Call-ID", id}, {"Arg1", name}, {"Arg2", ""}});
        rename(down);
        return down;
    }
    std::vector<bus_record> dtmf(std::string const& id, std::string const& keys)
    {
        auto down = bus.ask("DialogDTMF", {{"Call-ID", id}, {"DTMF", keys}});
        rename(down);
        return down;
    }
    std::vector<bus_record> response(std::string const& leg, int code)
    {
        auto down = bus.ask("DialogResponse",
            {{"Call-ID", leg}, {"CSeq", "1"}, {"Code", std::to_string(code)}, {"Method", "INVITE"},
                {"State", "sendrecv"}, {"Redirect", ""}, {"Explanation", ""}, {"HasSdp", "false"}});
        rename(down);
        return down;
    }
    std::string queue_state(std::string const& id)
    {
        int const l = legs.search(leg_call_id, S(id));
        return s(cobjs.get(legs.get(l, leg_reference).value(), cobj_ivr_state));
    }
    static std::map<std::string, std::string> timers(std::vector<bus_record> const& down)
    {
        std::map<std::string, std::string> out;
        for (auto const& m : named(down, "SetDialogTimeout"))
            out[m.field("Arg1")] = m.field("Expires");
        return out;
    }
    // Which agents' phones the StartDialogs of the messages went to.
    static std::string rung(std::vector<bus_record> const& down)
    {
        std::string out;
        for (auto const& m : named(down, "StartDialog"))
        {
            std::string const uri = m.field("URI");
            out += (out.empty() ? "" : " ") + uri.substr(uri.find("sip:") + 4, 2);
        }
        return out;
    }
};

TEST_F(AcdCall, HeadOfLineAndStages)
{
    set_q(acd_algorithm, "list");
    set_q(acd_all_agents, "41 42 43");
    set_q(acd_schedule_delay, "2");
    set_q(acd_timeout, "9");
    auto down = call("c1");
    // No welcome: answered and straight into the line, at its head.
    EXPECT_EQ(queue_state("c1"), "ringing");
    EXPECT_EQ(rung(down), "41");
    EXPECT_EQ(timers(down)["next_stage"], "2000");
    EXPECT_EQ(timers(down)["user"], "9000");
    response("leg1", 180);
    // A second caller waits while the first is offered.
    auto second = call("c2");
    EXPECT_EQ(queue_state("c2"), "waiting");
    EXPECT_EQ(rung(second), "");
    // The next stage rings one more agent; 41 goes on ringing.
    down = timer("c1", "next_stage");
    EXPECT_EQ(rung(down), "42");
    EXPECT_EQ(timer("c2", "next_stage").size(), 0u);
    // 42 answers: the first caller is connected, the second offered to the
    // agent left.
    down = response("leg2", 200);
    EXPECT_EQ(queue_state("c1"), "connected");
    EXPECT_EQ(queue_state("c2"), "ringing");
    EXPECT_EQ(rung(down), "43");
    EXPECT_EQ(s(acds.get(qrow, acd_agent_usage)), std::to_string(a42.user));
    int const c1 = legs.get(legs.search(leg_call_id, str("c1")), leg_reference).value();
    EXPECT_EQ(cobjs.get(c1, cobj_ivr_extension).value(), a42.user);
    // The ring time-out logs out the agent that let it ring.
    timer("c2", "user");
    EXPECT_EQ(s(acds.get(qrow, acd_logged_agents)), "41 42");
}

// Two callers who entered the line in the same millisecond are offered in
// the order they came, and neither is passed over.
TEST_F(AcdCall, SameMillisecondCallersKeepTheirOrder)
{
    set_q(acd_algorithm, "list");
    set_q(acd_all_agents, "41 42 43");
    call("c1");
    response("leg1", 180);
    call("c2");
    call("c3");
    auto cobj_of = [](char const* id) { return legs.get(legs.search(leg_call_id, str(id)), leg_reference).value(); };
    int const c2 = cobj_of("c2"), c3 = cobj_of("c3");
    ASSERT_LT(c2, c3);
    cobjs.set(c3, cobj_segment_start, cobjs.get(c2, cobj_segment_start), false, false);
    // 41 answers the first: the second caller is offered, the third waits.
    response("leg1", 200);
    EXPECT_EQ(queue_state("c1"), "connected");
    EXPECT_EQ(queue_state("c2"), "ringing");
    EXPECT_EQ(queue_state("c3"), "waiting");
}

// A call held at the head of the line by the queue's limit of connected
// calls keeps retrying: otherwise nothing would ever offer it (nor anyone
// behind it) again.
TEST_F(AcdCall, AtMaxCallsTheHeadCallKeepsItsStageTimer)
{
    set_q(acd_logged_agents, "41");
    set_q(acd_connect_type, "pickup");
    call("c1");
    EXPECT_EQ(queue_state("c1"), "ringing");
    response("leg1", 200);
    EXPECT_EQ(queue_state("c1"), "connected");
    // 41 is busy: the second caller heads the line with nobody to ring.
    call("c2");
    EXPECT_EQ(queue_state("c2"), "next");
    set_q(acd_max_calls, "1");
    auto down = timer("c2", "next_stage");
    EXPECT_EQ(queue_state("c2"), "next");
    EXPECT_EQ(timers(down)["next_stage"], "5000");
    // The limit lifts when the first call ends: the retry rings 41 again.
    bus.ask("DialogHangup", {{"Call-ID", "c1"}, {"Reason", ""}, {"Report", ""}});
    bus.ask("DialogHangup", {{"Call-ID", "leg1"}, {"Reason", ""}, {"Report", ""}});
    // Past its rest after the call.
    set_extension_parm(a41.user, extensions_available_timestamp, str());
    down = timer("c2", "next_stage");
    EXPECT_EQ(rung(down), "41");
    EXPECT_EQ(queue_state("c2"), "ringing");
}

} // namespace

namespace {

std::string prompt_played(std::vector<bus_record> const& down)
{
    std::string r;
    for (auto const& m : down)
        if (m.name == "SetDialogState" && !m.field("PlayFile").empty())
            r = m.field("PlayFile");
    return r;
}

// The announcements while a caller waits: the first after half the gap,
// each prepared by lowering the music two seconds before, the position only
// when it changed and never to the first caller.
TEST_F(AcdCall, AnnouncementsWhileWaiting)
{
    set_q(acd_logged_agents, "");
    set_q(acd_gap_time, "20");
    set_q(acd_wavfile3, "$a/pb_hold_wait.wav");
    set_q(acd_read_pos, "true");
    auto down = call("c1");
    EXPECT_EQ(queue_state("c1"), "next");
    EXPECT_EQ(timers(down)["mute"], "10000");
    down = timer("c1", "mute");
    EXPECT_EQ(timers(down)["prompt"], "2000");
    down = timer("c1", "prompt");
    EXPECT_NE(prompt_played(down).find("pb_hold_wait.wav"), std::string::npos) << prompt_played(down);
    down = bus.ask("DialogEOF", {{"Call-ID", "c1"}});
    EXPECT_EQ(timers(down)["mute"], "20000");
    // The second caller has one ahead of it (the first came a second
    // earlier).
    int const first = legs.get(legs.search(leg_call_id, str("c1")), leg_reference).value();
    atimestamp earlier(cobjs.get(first, cobj_segment_start));
    earlier.add_s(-1);
    cobjs.set(first, cobj_segment_start, earlier.serialize(), false, false);
    call("c2");
    timer("c2", "mute");
    down = timer("c2", "prompt");
    EXPECT_NE(prompt_played(down).find("pb_one_caller_ahead.wav"), std::string::npos) << prompt_played(down);
    // Said once: the next time the announcement column.
    bus.ask("DialogEOF", {{"Call-ID", "c2"}});
    timer("c2", "mute");
    down = timer("c2", "prompt");
    EXPECT_NE(prompt_played(down).find("pb_hold_wait.wav"), std::string::npos) << prompt_played(down);
}

// Where a queue call goes elsewhere: night service before it queues, a key,
// the maximum waiting time; each with its reason for the queue's records.
TEST_F(AcdCall, CallsLeaveTheQueue)
{
    struct row {
        char const* what;
        std::vector<std::pair<str const*, char const*>> columns;
        std::function<std::vector<bus_record>(AcdCall&)> act;
        char const* reason;
    } const rows[] = {
        {"night service always", {{&acd_flag, "#T"}, {&acd_night, "43"}}, nullptr, ""},
        {"night service of a flag that is no flag", {{&acd_flag, "41 #t"}, {&acd_night, "42 43"}}, nullptr, ""},
        {"all logged out", {{&acd_logged_agents, ""}, {&acd_all_logged_out, "43"}}, nullptr, ""},
        {"a key", {{&acd_key1, "43"}},
            [](AcdCall& t) { return t.dtmf("c1", "1"); }, "user"},
        {"waited too long", {{&acd_logged_agents, ""}, {&acd_wait_time, "1"}, {&acd_wait_target, "43"}},
            [](AcdCall& t) { return t.timer("c1", "wait"); }, "rw"},
    };
    for (auto const& r : rows) {
        for (str const* c : {&acd_flag, &acd_night, &acd_all_logged_out, &acd_key1, &acd_wait_time, &acd_wait_target})
            acds.set(qrow, *c, str(), true, false);
        set_q(acd_logged_agents, "41 42");
        for (auto const& [column, value] : r.columns)
            set_q(*column, value);
        cobjs.delete_row();
        legs.delete_row();
        ivr_cdr.delete_row();
        forks.clear();
        auto down = call("c1");
        if (r.act)
            down = r.act(*this);
        EXPECT_EQ(rung(down), "43") << r.what;
        int const c = legs.get(legs.search(leg_call_id, str("c1")), leg_reference).value();
        EXPECT_NE(s(cobjs.get(c, cobj_ivr_type)), "acd") << r.what;
        int const record = ivr_cdr.search(ivr_cdr_user, num(q.user));
        EXPECT_EQ(record != 0, r.act != nullptr) << r.what;
        if (record != 0) {
            EXPECT_EQ(s(ivr_cdr.get(record, ivr_cdr_reason)), r.reason) << r.what;
        }
    }
}

} // namespace

namespace {

struct mail {
    int account;
    std::string subject, type, encoding, body;
};
std::vector<mail> mails;

bool capture_mail(int account, str const& subject, str const& type, str const& encoding, str const& body)
{
    mails.push_back({account, text(subject), text(type), text(encoding), text(body)});
    return true;
}

// The agent that answers gets the queue's e-mail of the call: its title as
// the subject when it is a page, else the queue's name and the caller (a
// short number over a trunk, in a domain without a country code: a number
// in the domain's context, as phones show it).
TEST_F(AcdCall, ConnectEmail)
{
    report_hooks.send_email = &capture_mail;
    set_q(acd_logged_agents, "41");
    set_q(acd_email_connect_flag, "true");
    set_q(acd_display, "Sales");
    set_extension_parm(a41.user, extensions_email_address, str("a41@example.com"));
    struct row {
        char const* content;
        char const* subject;
        char const* type;
    } const rows[] = {
        {"<html><head><title>Call</title></head><body>x</body></html>", "Call", "text/html;charset=\"utf-8\""},
        {"<html><body>x</body></html>", "Sales: <sip:77;phone-context=example.com@example.com;user=phone>", "text/html;charset=\"utf-8\""},
        {"a call", "Sales: <sip:77;phone-context=example.com@example.com;user=phone>", "text/plain"},
    };
    int n = 0;
    for (auto const& r : rows) {
        set_q(acd_email_connect_content, r.content);
        mails.clear();
        std::string const id = "m" + std::to_string(++n);
        call(id);
        response("leg" + std::to_string(forks.size()), 200);
        ASSERT_EQ(mails.size(), 1u) << r.content;
        EXPECT_EQ(mails[0].account, a41.user);
        EXPECT_EQ(mails[0].subject, r.subject) << r.content;
        EXPECT_EQ(mails[0].type, r.type) << r.content;
        EXPECT_EQ(mails[0].encoding, "base64");
        EXPECT_EQ(mails[0].body, text(utils::encode64(str(r.content), 18))) << r.content;
        bus.ask("DialogHangup", {{"Call-ID", id}, {"Reason", ""}, {"Report", ""}});
        bus.ask("DialogHangup", {{"Call-ID", "leg" + std::to_string(forks.size())}, {"Reason", ""}, {"Report", ""}});
        set_extension_parm(a41.user, extensions_available_timestamp, str());
    }
    report_hooks.send_email = nullptr;
}

} // namespace

namespace {

// An agent's cell phone reached through the dial plan: a failed leg is
// dialled again on the next entry when the trunk's failover allows it, and
// the new leg still belongs to the agent.
TEST_F(AcdCall, AgentCellLegFailsOver)
{
    int const plan = dial_plan.add_row(false);
    dial_plan.set(plan, dial_plan_name, str("office"), false, false);
    dial_plan.set(plan, dial_plan_domain, num(d), true, false);
    domains.set(d, domains_default_dialplan, num(plan), true, false);
    int pref = 10;
    for (char const* proxy : {"gw.example.net", "gw2.example.net"}) {
        int const t = trunks.add_row(false);
        trunks.set(t, trunks_name, str(proxy), false, false);
        trunks.set(t, trunks_domain, num(d), false, false);
        trunks.set(t, trunks_type, str("gateway"), false, false);
        trunks.set(t, trunks_failover, str("only_5xx"), false, false);
        trunks.set(t, trunks_outbound_proxy, str(proxy), true, false);
        int const e = dial_plan_entry.add_row(false);
        dial_plan_entry.set(e, dial_plan_entry_id, num(plan), false, false);
        dial_plan_entry.set(e, dial_plan_entry_preference, num(pref), false, false);
        dial_plan_entry.set(e, dial_plan_entry_trunk, num(t), false, false);
        dial_plan_entry.set(e, dial_plan_entry_pattern, str("0*"), false, false);
        dial_plan_entry.set(e, dial_plan_entry_replacement, str("0*"), true, false);
        pref += 10;
    }
    set_q(acd_logged_agents, "41");
    set_extension_parm(a41.user, extensions_cell_acd, str("true"));
    int const cell = cells.add_row(false);
    cells.set(cell, cells_user, num(a41.user), false, false);
    cells.set(cell, cells_number, str("0301234567"), true, false);

    auto down = call("c1");
    auto starts = named(down, "StartDialog");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[1].field("URI").find("0301234567@gw.example.net"), std::string::npos) << starts[1].field("URI");
    std::string const cell_leg = forks[1].substr(0, forks[1].find(' '));
    legs.set(legs.search(leg_call_id, S(cell_leg)), leg_group_party, str("p1"), false, false);

    down = response(cell_leg, 503);
    starts = named(down, "StartDialog");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].field("URI").find("0301234567@gw2.example.net"), std::string::npos) << starts[0].field("URI");
    int const again = legs.search(leg_call_id, S(forks.back().substr(0, forks.back().find(' '))));
    ASSERT_NE(again, 0);
    EXPECT_EQ(legs.get(again, leg_extension).value(), a41.user);
    EXPECT_EQ(s(legs.get(again, leg_group_party)), "p1");
    // No entry after the last: the call goes on ringing the agent's phone.
    down = response(forks.back().substr(0, forks.back().find(' ')), 503);
    EXPECT_TRUE(named(down, "StartDialog").empty());
    EXPECT_EQ(queue_state("c1"), "ringing");
}

// The sweep over the queue calls: one stage for each call that rings or
// heads its line without agents, in the text order of their priorities;
// waiting calls are left to the queue order.
TEST_F(AcdCall, UpdateStateRunsStagesInPriorityOrder)
{
    EXPECT_EQ(acd::update_state(), 10);
    set_q(acd_logged_agents, "41");
    set_q(acd_logged_agents, "", q2.row);
    call("c1");
    call("c2");
    call("c3", "<sip:78@x.test>;tag=g", "501");
    ASSERT_EQ(queue_state("c1"), "ringing");
    ASSERT_EQ(queue_state("c2"), "waiting");
    ASSERT_EQ(queue_state("c3"), "next");
    auto cobj_of = [](char const* id) { return legs.get(legs.search(leg_call_id, str(id)), leg_reference).value(); };
    cobjs.set(cobj_of("c1"), cobj_priority, str("2"), false, false);
    cobjs.set(cobj_of("c3"), cobj_priority, str("10"), false, false);
    bus.take_down();
    EXPECT_EQ(acd::update_state(), 5);
    std::vector<std::string> order;
    for (auto const& m : named(bus.take_down(), "SetDialogTimeout"))
        if (m.field("Arg1") == "next_stage")
            order.push_back(m.field("CallID"));
    EXPECT_EQ(order, (std::vector<std::string> {"c3", "c1"}));
    EXPECT_EQ(queue_state("c2"), "waiting");
}

} // namespace
