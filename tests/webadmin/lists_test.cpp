// The list builders that read tables: the MAC list and the paging index of a
// domain's accounts, and the times of a trunk call record.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "accounts/domain.h"
#include "db/config.h"
#include "db/tables.h"
#include "tests/foundation/test_support.h"
#include "tests/support/text.h"
#include "web/http.h"
#include "webadmin/ajax.h"
#include "webadmin/html_lists.h"

using test_text::text;

namespace {

str num(int n) { return str::sprintf("%d", str::arg_int(n)); }

class Lists : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    int domain = 0;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-lists");
        ASSERT_TRUE(scratch->ok);
        single_thread_mode = true;
        init_config();
        init_tables();
        init_cdrs_tables();
        domain_indexes.clear();
        domain = domains.add_row(false);
        domains.set(domain, domains_name, str("lists.test"), true, false);
    }
    // An account of the type with one alias; its row in the type's table.
    // Kept in memory: the builders read rows, not files.
    int account(char const* type, std::string const& name, std::string const& display)
    {
        int const u = users.add_row(false);
        int const a = user_alias.add_row(false);
        user_alias.set(a, user_alias_user, num(u), false, false);
        user_alias.set(a, user_alias_domain, num(domain), false, false);
        user_alias.set(a, user_alias_name, str(name.c_str()), false, false);
        user_alias.set(a, user_alias_display_name, str(display.c_str()), false, false);
        int const row = get_table(str(type)).add_row(false);
        users.set(u, users_type_name, str(type), false, false);
        users.set(u, users_type_index, num(row), false, false);
        users.set(u, users_domain, num(domain), false, false);
        users.set(u, users_alias, num(a), false, false);
        return row;
    }
    session domain_session() const
    {
        session s;
        s.type = 1;
        s.vars[str("domain")] = num(domain);
        return s;
    }
};

TEST_F(Lists, MacListShowsExtensionsWithAMacEscaped)
{
    int const a = account("extensions", "40", "40");
    extensions.set(a, extensions_mac, str("000413aabbcc"), false, false);
    account("extensions", "41", "41"); // no MAC address
    int const b = account("extensions", "42<b>", "42");
    extensions.set(b, extensions_mac, str("00&04"), false, false);
    int const hunt = account("hunts", "43", "43");
    (void)hunt;
    EXPECT_EQ(text(html_maclist(domain)),
        "<tr><td>40</td><td>000413aabbcc</td></tr><tr><td>42&#60;b&#62;</td><td>00&#38;04</td></tr>");
    EXPECT_EQ(text(html_maclist(0)), "");
}

TEST_F(Lists, UserIndexPagesByTheDomainsListSize)
{
    for (int i = 0; i < 60; i++) {
        std::string const name = std::to_string(100 + i);
        account("extensions", name, "Ext " + name);
    }
    domain_index::update_domain(domain);
    session const s = domain_session();
    struct row {
        char const* size;
        char const* links;
    } const rows[] = {
        {"",
            "<a href=\"dom_accounts.htm?skip=0\">Ext 100...Ext 124</a> "
            "<a href=\"dom_accounts.htm?skip=25\">Ext 125...Ext 149</a> "
            "<a href=\"dom_accounts.htm?skip=50\">Ext 150...Ext 159</a>"},
        {"10",
            "<a href=\"dom_accounts.htm?skip=0\">Ext 100...Ext 124</a> "
            "<a href=\"dom_accounts.htm?skip=25\">Ext 125...Ext 149</a> "
            "<a href=\"dom_accounts.htm?skip=50\">Ext 150...Ext 159</a>"},
        {"6000",
            "<a href=\"dom_accounts.htm?skip=0\">Ext 100...Ext 124</a> "
            "<a href=\"dom_accounts.htm?skip=25\">Ext 125...Ext 149</a> "
            "<a href=\"dom_accounts.htm?skip=50\">Ext 150...Ext 159</a>"},
        {"5000", "<a href=\"dom_accounts.htm?skip=0\">Ext 100...Ext 159</a>"},
        {"59",
            "<a href=\"dom_accounts.htm?skip=0\">Ext 100...Ext 158</a> "
            "<a href=\"dom_accounts.htm?skip=59\">Ext 159</a>"},
    };
    for (row const& r : rows) {
        domains.set(domain, domains_acct_list_size, str(r.size), false, false);
        EXPECT_EQ(text(html_user_index(s, str("dom_accounts.htm"))), r.links) << "size " << r.size;
    }
    // What lands in the link is escaped; a session without a domain has no
    // index.
    domains.set(domain, domains_acct_list_size, str("5000"), true, false);
    EXPECT_EQ(text(html_user_index(s, str("a\"b.htm"))), "<a href=\"a&#34;b.htm?skip=0\">Ext 100...Ext 159</a>");
    session none;
    none.type = 0;
    EXPECT_EQ(text(html_user_index(none, str("dom_accounts.htm"))), "");
}

TEST_F(Lists, CallStartAndDuration)
{
    struct row {
        char const* start;
        char const* connect;
        char const* end;
        char const* duration;
    } const rows[] = {
        {"1000", "1010", "1070", "60"}, {"1000", "", "1070", "kept"}, {"", "1010", "1070", "kept"},
        {"1000", "1080", "1070", "0"}, // an end before the connect
    };
    for (row const& r : rows) {
        int const cdr = trunk_cdr.add_row(false);
        trunk_cdr.set(cdr, trunk_cdr_start, str(r.start), false, false);
        trunk_cdr.set(cdr, trunk_cdr_connect, str(r.connect), false, false);
        trunk_cdr.set(cdr, trunk_cdr_end, str(r.end), true, false);
        str start, duration("kept");
        get_call_start_end(cdr, start, duration);
        EXPECT_EQ(text(start), r.start);
        EXPECT_EQ(text(duration), r.duration) << r.start << " " << r.connect << " " << r.end;
    }
}

// A cached answer is sent again only while it has half a second or more to
// live; a default one never.
TEST(AjaxResultSet, FreshWhileHalfASecondIsLeft)
{
    rtimestamp const now = rtimestamp::now_precise();
    ajax_result_set const none;
    EXPECT_FALSE(none.fresh(now));
    EXPECT_TRUE(none.text.empty());
    struct row {
        int ahead_ms;
        bool fresh;
    } const rows[] = {{-1000, false}, {0, false}, {499, false}, {500, true}, {2000, true}};
    for (row const& r : rows) {
        ajax_result_set entry;
        entry.expires = now;
        entry.expires += rtimestamp::ms2ticks(r.ahead_ms);
        entry.text = str("<x/>");
        ajax_result_set const copy = entry;
        EXPECT_EQ(copy.fresh(now), r.fresh) << r.ahead_ms;
        EXPECT_EQ(copy.text, entry.text);
    }
    std::size_t const before = current_ajax_acd_agents.size();
    current_ajax_acd_agents[7] = ajax_result_set();
    EXPECT_EQ(current_ajax_acd_agents_size(), int(before + 1));
    current_ajax_acd_agents.erase(7);
}

} // namespace
