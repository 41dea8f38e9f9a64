// The queues and conference rooms of the consoles with calls in them (which
// only the call engine makes, so the rows are written here): the waiting
// callers and agents of a queue, the participants of a room, in the
// portal's and the attendant console's forms; and the wall board's call list,
// built once per queue and set of labels.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "accounts/domain.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "queues/acd.h"
#include "tests/foundation/test_support.h"
#include "tests/support/text.h"
#include "web/ajax.h"
#include "web/http.h"
#include "webadmin/ajax.h"
#include "webadmin/console.h"
#include "webadmin/maintenance.h"

using test_text::text;

namespace {

str queue_lists_num(int n) { return str::sprintf("%d", str::arg_int(n)); }

class ConsoleQueueLists : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    int domain = 0, other = 0;
    int op = 0, q500 = 0, q501 = 0, room = 0;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-queue-lists");
        ASSERT_TRUE(scratch->ok);
        single_thread_mode = true;
        init_config();
        init_tables();
        init_cdrs_tables();
        domain_indexes.clear();
        domain = add_domain("lists.test");
        other = add_domain("other.test");
        webadmin_services.waiting_calls = acd::get_waiting_calls;
        webadmin_services.agent_info = get_agent_info;
        webadmin_services.queue_rows = [](int d, int queue, str const& c, str const& r, str const& w) {
            return html_queue_list(d, queue, str(), c, r, w, false);
        };
        // 41 names two queues, a room, patterns and an extension; 42 is
        // on do-not-disturb.
        op = account(domain, "extensions", "41");
        extensions.set(row_of(op), extensions_pacusers, str("500  800 8* 5* 42 nobody 501"), false, false);
        extensions.set(row_of(account(domain, "extensions", "42")), extensions_dnd, str("true"), false, false);
        q500 = account(domain, "acds", "500");
        acds.set(row_of(q500), acd_logged_agents, str("41 42 9<9>"), false, false);
        q501 = account(domain, "acds", "501");
        room = account(domain, "conferences", "800");
        conferences.set(row_of(room), conferences_name, str("Team <A>"), false, false);
        conferences.set(row_of(room), conferences_type, str("moderated"), false, false);
        account(domain, "conferences", "801");
    }
    void TearDown() override
    {
        webadmin_services.waiting_calls = nullptr;
        webadmin_services.agent_info = nullptr;
        webadmin_services.queue_rows = nullptr;
    }
    int add_domain(char const* name)
    {
        int const d = domains.add_row(false);
        domains.set(d, domains_name, str(name), true, false);
        int const a = domain_alias.add_row(false);
        domain_alias.set(a, domain_alias_domain, queue_lists_num(d), true, false);
        domain_alias.set(a, domain_alias_name, str(name), true, false);
        return d;
    }
    int row_of(int account) { return users.get(account, users_type_index).value(); }
    int account(int d, char const* type, char const* name)
    {
        int const u = users.add_row(false);
        int const a = user_alias.add_row(false);
        user_alias.set(a, user_alias_user, queue_lists_num(u), false, false);
        user_alias.set(a, user_alias_domain, queue_lists_num(d), false, false);
        user_alias.set(a, user_alias_name, str(name), false, false);
        user_alias.set(a, user_alias_display_name, str(name), false, false);
        int const row = get_table(str(type)).add_row(false);
        users.set(u, users_type_name, str(type), false, false);
        users.set(u, users_type_index, queue_lists_num(row), false, false);
        users.set(u, users_domain, queue_lists_num(d), false, false);
        users.set(u, users_alias, queue_lists_num(a), false, false);
        return u;
    }
    int queue_call(int queue, char const* state, char const* from)
    {
        int const c = cobjs.add_row(false);
        cobjs.set(c, cobj_domain, queue_lists_num(domain), false, false);
        cobjs.set(c, cobj_ivr_type, c_type_acd, false, false);
        cobjs.set(c, cobj_ivr_user, queue_lists_num(queue), false, false);
        cobjs.set(c, cobj_ivr_state, str(state), false, false);
        cobjs.set(c, cobj_from, str(from), false, false);
        cobjs.set(c, cobj_to, str("<sip:500@lists.test>"), false, false);
        cobjs.set(c, cobj_segment_start, str("0"), false, false);
        return c;
    }
    void conference_call(int d, char const* to, std::initializer_list<char const*> parties)
    {
        int const c = cobjs.add_row(false);
        cobjs.set(c, cobj_domain, queue_lists_num(d), false, false);
        cobjs.set(c, cobj_ivr_type, c_type_conference, false, false);
        cobjs.set(c, cobj_to, str(to), false, false);
        for (char const* from : parties) {
            int const leg = legs.add_row(false);
            legs.set(leg, leg_reference, queue_lists_num(c), false, false);
            legs.set(leg, leg_from, str(from), false, false);
        }
    }
    void calls()
    {
        // The same caller twice waits once; a ringing call waits no more.
        queue_call(q500, "waiting", "\"Ann <x>\" <sip:77@x.test>");
        queue_call(q500, "init", "\"Ann <x>\" <sip:77@x.test>");
        queue_call(q500, "next", "\"Bob\" <sip:78@x.test>");
        queue_call(q500, "ringing", "\"Carl\" <sip:79@x.test>");
        queue_call(q501, "waiting", "\"Dan & Co\" <sip:80@x.test>");
        // Two calls of the room, one of another room, one of the other
        // domain to a room of the same number.
        conference_call(
            domain, "<sip:800@lists.test>", {"<sip:41@lists.test>", "\"A\" <sip:42@lists.test>", "<sip:a&b@far.test>"});
        conference_call(domain, "<sip:800@lists.test>", {"<sip:43@lists.test>"});
        conference_call(domain, "<sip:801@lists.test>", {"<sip:44@lists.test>"});
        conference_call(other, "<sip:800@other.test>", {"<sip:45@other.test>"});
    }
};

std::string const portal_head = "<?xml version=\"1.0\"?>\r\n<ResultSet>";
std::string const portal_tail = "</ResultSet>\r\n";

TEST_F(ConsoleQueueLists, PortalAnswersShowWaitingCallersAgentsAndParticipants)
{
    str const d = queue_lists_num(domain);
    // Without calls: no waiting element, no participant list; an agent that
    // is no account has an empty state.
    std::string const agents =
        "<Agent><A>41</A><S>not registered</S></Agent><Agent><A>42</A><S>dnd</S></Agent><Agent><A>9&#60;9&#62;</A>"
        "<S></S></Agent>";
    EXPECT_EQ(text(ajax_pac_queue_request(op, d)),
        portal_head + "<Acd><N>500</N>" + agents + "</Acd><Acd><N>501</N></Acd>" + portal_tail);
    EXPECT_EQ(text(ajax_pac_conf_request(op, d)),
        portal_head + "<Conf><N>800</N><D>Team &#60;A&#62;</D><T>moderated</T></Conf>" + portal_tail);

    calls();
    EXPECT_EQ(text(ajax_pac_queue_request(op, d)),
        portal_head + "<Acd><N>500</N><Waiting><C>Ann &#60;x&#62; (77@x.test)</C><C>Bob (78@x.test)</C></Waiting>" +
            agents + "</Acd><Acd><N>501</N><Waiting><C>Dan &#38; Co (80@x.test)</C></Waiting></Acd>" + portal_tail);
    EXPECT_EQ(text(ajax_pac_conf_request(op, d)),
        portal_head +
            "<Conf><N>800</N><D>Team &#60;A&#62;</D><T>moderated</T><List><P>41@lists.test</P><P>42@lists.test</P>"
            "<P>a&#38;b@far.test</P><P>43@lists.test</P></List></Conf>" +
            portal_tail);
    // An operator that names nothing, and no operator, get the bare document.
    EXPECT_EQ(text(ajax_pac_queue_request(0, d)), portal_head + portal_tail);
    EXPECT_EQ(text(ajax_pac_conf_request(account(domain, "extensions", "46"), d)), portal_head + portal_tail);
}

TEST_F(ConsoleQueueLists, ConsoleElementsAreTheTwinsInTheFullAnswer)
{
    str const d = queue_lists_num(domain);
    EXPECT_EQ(text(get_queues_info(d, 0)), "");
    EXPECT_EQ(text(get_conferences_info(d, account(domain, "extensions", "46"))), "");
    calls();
    std::string const queues =
        "<queues><queue><account>500</account><waitingCalls><call>Ann &lt;x&gt; (77@x.test)</call><call>Bob "
        "(78@x.test)</call></waitingCalls><agents><agent><account>41</account><status>not registered</status></agent>"
        "<agent><account>42</account><status>dnd</status></agent><agent><account>9&lt;9&gt;</account><status>"
        "</status></agent></agents></queue><queue><account>501</account><waitingCalls><call>Dan &amp; Co "
        "(80@x.test)</call></waitingCalls></queue></queues>";
    std::string const rooms =
        "<conferences><conference><account>800</account><displayName>Team &lt;A&gt;</displayName><type>moderated"
        "</type><list><participant>41@lists.test</participant><participant>42@lists.test</participant><participant>"
        "a&amp;b@far.test</participant><participant>43@lists.test</participant></list></conference>"
        "</conferences>";
    EXPECT_EQ(text(get_queues_info(d, op)), queues);
    EXPECT_EQ(text(get_conferences_info(d, op)), rooms);
    // In the full answer: after the extensions, rooms before queues.
    session s;
    std::string const full = text(ajax_send_full_update(op, d, s));
    size_t const at_rooms = full.find(rooms), at_queues = full.find(queues);
    ASSERT_NE(at_rooms, std::string::npos) << full;
    ASSERT_NE(at_queues, std::string::npos) << full;
    EXPECT_EQ(at_rooms + rooms.size(), at_queues) << full;
    EXPECT_LT(full.find("</extensions>"), at_rooms) << full;
    EXPECT_EQ(full.substr(at_queues + queues.size()), "</resultSet>\r\n");
}

// The wall board's call list is cached per queue and labels: a second
// viewer with other labels gets its own, never the first one's text.
TEST_F(ConsoleQueueLists, WallBoardCallsAreKeyedByQueueAndLabels)
{
    calls();
    install_webadmin_ajax();
    auto viewer = [&](int queue) {
        session s;
        s.type = 2;
        s.vars[str("domain")] = queue_lists_num(domain);
        s.vars[str("id")] = queue_lists_num(op);
        s.vars[str("queue")] = queue_lists_num(queue);
        return s;
    };
    auto board = [](session& s, char const* c, char const* r, char const* w) {
        std::map<str, str> args {{str("c"), str(c)}, {str("r"), str(r)}, {str("w"), str(w)}};
        return text(ajax_builders.build(str("acd_calls"), args, s));
    };
    auto row = [](char const* caller, char const* label) {
        return std::string("&lt;tr&gt;&lt;td class=&quot;cText&quot;&gt;") + caller +
            "&lt;/td&gt;&lt;td class=&quot;cText&quot;&gt;500&lt;/td&gt;&lt;td class=&quot;cText&quot;&gt;" + label +
            "&lt;/td&gt;&lt;td class=&quot;cText&quot;&gt;";
    };
    session a = viewer(q500), b = viewer(q500), c = viewer(q501);
    std::string const first = board(a, "<i>talk</i>", "ring", "wait & see");
    // The labels land as text in the rows, the rows as text in the XML.
    EXPECT_NE(first.find(row("Ann &amp;lt;x&amp;gt; (77@x.test)", "wait &amp;#38; see")), std::string::npos) << first;
    EXPECT_NE(first.find(row("Carl (79@x.test)", "ring")), std::string::npos) << first;
    EXPECT_EQ(first.find("<i>"), std::string::npos) << first;
    std::string const second = board(b, "C", "R", "W");
    EXPECT_NE(second.find(row("Bob (78@x.test)", "W")), std::string::npos) << second;
    EXPECT_EQ(second.find("wait"), std::string::npos) << second;
    // The same labels again within five seconds: the same text.
    EXPECT_EQ(board(a, "<i>talk</i>", "ring", "wait & see"), first);
    std::string const third = board(c, "C", "R", "W");
    EXPECT_NE(third.find(row("Dan &amp;amp; Co (80@x.test)", "W")), std::string::npos) << third;
    EXPECT_EQ(third.find("Ann"), std::string::npos) << third;
    // Ever new labels from one page: each answer carries its own, the cache
    // stays bounded.
    for (int i = 0; i < 300; i++) {
        std::string const label = "L" + std::to_string(i);
        EXPECT_NE(board(c, "C", "R", label.c_str()).find(row("Dan &amp;amp; Co (80@x.test)", label.c_str())),
            std::string::npos)
            << label;
    }
    EXPECT_LE(current_ajax_acd_calls_size(), 256);
    EXPECT_GE(current_ajax_acd_calls_size(), 200);
    // A queue of another domain is not this session's to show.
    session stranger = viewer(q500);
    stranger.vars[str("domain")] = queue_lists_num(other);
    stranger.vars[str("id")] = queue_lists_num(account(other, "extensions", "41"));
    EXPECT_EQ(board(stranger, "C", "R", "W").find("Calls"), std::string::npos);
}

// Fresh while at least half a second is left: 0.6 s left is still sent,
// 0.4 s left is rebuilt.
TEST(WallBoardCache, FreshWhileHalfASecondIsLeft)
{
    rtimestamp const now = rtimestamp::now_precise();
    struct row {
        int ms_left;
        bool fresh;
    } const rows[] = {{5000, true}, {600, true}, {500, true}, {400, false}, {0, false}, {-1000, false}};
    for (row const& r : rows) {
        ajax_result_set e;
        e.expires = now;
        e.expires += rtimestamp::ms2ticks(r.ms_left);
        EXPECT_EQ(e.fresh(now), r.fresh) << r.ms_left;
    }
}

// The day's figures are built once a minute per queue: a second viewer
// gets the first one's answer and its own variables stay as they were.
TEST_F(ConsoleQueueLists, WallBoardFiguresAreBuiltOncePerQueue)
{
    install_webadmin_ajax();
    webadmin_services.acd_stat = [](int queue, std::map<str, str>& values) {
        get_acd_stat(queue, values, false, false);
    };
    acds.set(row_of(q500), acd_all_agents, str("42"), false, false);
    auto viewer = [&](int queue) {
        session s;
        s.type = 2;
        s.vars[str("domain")] = queue_lists_num(domain);
        s.vars[str("id")] = queue_lists_num(op);
        s.vars[str("queue")] = queue_lists_num(queue);
        return s;
    };
    session a = viewer(q500), b = viewer(q500), c = viewer(q501);
    std::map<str, str> const none;
    std::string const first = text(ajax_builders.build(str("acd_agents"), none, a));
    EXPECT_NE(first.find("<Agents>&lt;tr&gt;&lt;td class=&quot;cText&quot;&gt;42&lt;/td&gt;"), std::string::npos)
        << first;
    EXPECT_EQ(text(a.vars[str("hangup_waiting")]), "0");
    EXPECT_EQ(text(ajax_builders.build(str("acd_agents"), none, b)), first);
    EXPECT_EQ(b.vars.count(str("agents")), 0u);
    // Another queue has an entry of its own.
    std::string const other = text(ajax_builders.build(str("acd_agents"), none, c));
    EXPECT_NE(other, first);
    EXPECT_NE(other.find("<Agents></Agents>"), std::string::npos) << other;
    EXPECT_EQ(current_ajax_acd_agents_size(), 2);
    webadmin_services.acd_stat = nullptr;
}

} // namespace
