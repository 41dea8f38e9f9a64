// The list tags of the user and domain pages, rendered through the template
// engine from fixture tables: key profiles, service flags, address books,
// voicemail messages, the extension call log and the trunk call history, with
// the exact HTML each gives, what a session of another owner gets, and
// every stored value escaped.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/domain.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "runtime/locks.h"
#include "tests/foundation/test_support.h"
#include "tests/support/text.h"
#include "web/dict.h"
#include "web/http.h"
#include "web/template_tags.h"
#include "webadmin/html_lists.h"
#include "webadmin/user_lists.h"

using test_text::text;

namespace {

using cs = ctrl_settings;

str user_lists_S(std::string const& v) { return str(v.data(), int(v.size())); }
str user_lists_num(int n) { return str::sprintf("%d", str::arg_int(n)); }

class UserLists : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    std::unique_ptr<http_request> request;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-user-lists");
        ASSERT_TRUE(scratch->ok);
        ctrl_run_mutex.lock();
        init_config();
        init_tables();
        init_cdrs_tables();
        // The call records live on in memory: an earlier test's would show
        // in this one's lists.
        ext_cdr.delete_row();
        trunk_cdr.delete_row();
        ivr_cdr.delete_row();
        web_pages::init();
        domain_indexes.clear();
        load_lang_dict(user_lists_S("File\tItem\ten\r\n"
                         "page.htm\tnone\tNo profile\r\n"
                         "\tunnamed\t(unnamed)\r\n"
                         "\toff\tOff\r\n"
                         "\tspecify\tOther...\r\n"));
        static bool installed = false;
        if (!installed)
            install_user_lists();
        installed = true;
        request = std::make_unique<http_request>(tcp::connection());
        domains.set(1, domains_name, str("a.test"), false, false);
        domains.set(2, domains_name, str("b.test"), false, false);
        domain_alias.set(1, domain_alias_name, str("a.test"), false, false);
        domain_alias.set(1, domain_alias_domain, str("1"), false, false);
        domain_alias.set(2, domain_alias_name, str("b.test"), false, false);
        domain_alias.set(2, domain_alias_domain, str("2"), false, false);
        load_timezones(str("<?xml version=\"1.0\"?>\n<timezones><zone name=\"GMT\"><gmt_offset>0</gmt_offset></zone>"
                           "</timezones>\n"));
        ctrl_write_setting(cs::timezone, str("GMT"));
        // The lists' dial links relative to the page.
        ctrl_write_setting(cs::c2d_root, str("-"));
    }
    void TearDown() override
    {
        request.reset();
        sessions.clear();
        ctrl_run_mutex.unlock();
    }
    // An account of the type in the domain with one alias; its users row.
    int account(char const* type, int domain, std::string const& name)
    {
        int const u = users.add_row(false);
        int const a = user_alias.add_row(false);
        user_alias.set(a, user_alias_user, user_lists_num(u), false, false);
        user_alias.set(a, user_alias_domain, user_lists_num(domain), false, false);
        user_alias.set(a, user_alias_name, user_lists_S(name), false, false);
        int const row = get_table(str(type)).add_row(false);
        users.set(u, users_type_name, str(type), false, false);
        users.set(u, users_type_index, user_lists_num(row), false, false);
        users.set(u, users_domain, user_lists_num(domain), false, false);
        users.set(u, users_alias, user_lists_num(a), false, false);
        domain_index::update_domain(domain);
        return u;
    }
    int type_row(int u) { return users.get(u, users_type_index).value(); }
    session& start(int type, int domain, int id)
    {
        sessions.clear();
        session& s = sessions[str("t")];
        s.type = type;
        s.vars[str("domain")] = user_lists_num(domain);
        if (id != 0)
            s.vars[str("id")] = user_lists_num(id);
        s.vars[str("filename")] = str("page.htm");
        request->session_link = sessions.find(str("t"));
        return s;
    }
    std::string render(std::string const& t)
    {
        request->status = 200;
        request->disable_level = 0;
        request->output.clear();
        request->filter_file(user_lists_S(t), str("page.htm"));
        return text(request->output);
    }
    void adrbook_row(int row, int domain, int user, char const* first, char const* last, char const* number,
        char const* display = "")
    {
        adrbook.set(row, adrbook_domain, user_lists_num(domain), false, false);
        adrbook.set(row, adrbook_user, user ? user_lists_num(user) : str(), false, false);
        adrbook.set(row, adrbook_first_name, str(first), false, false);
        adrbook.set(row, adrbook_last_name, str(last), false, false);
        adrbook.set(row, adrbook_number, str(number), false, false);
        adrbook.set(row, adrbook_display_number, str(display), false, false);
    }
};

TEST_F(UserLists, ProfilesAndServiceFlags)
{
    button_lists.set(1, button_list_domain, str("1"), false, false);
    button_lists.set(1, button_list_name, str("Desk <A>"), false, false);
    button_lists.set(2, button_list_domain, str("1"), false, false);
    button_lists.set(3, button_list_domain, str("2"), false, false);
    button_lists.set(3, button_list_name, str("Other domain"), false, false);
    int const ext = account("extensions", 1, "41");
    int const night = account("srvflags", 1, "80");
    srvflags.set(type_row(night), srvflags_display, str("Night & day"), false, false);
    int const other = account("srvflags", 2, "80");
    (void)other;
    extensions.set(type_row(ext), extensions_cfb, user_lists_num(night), false, false);

    struct row {
        char const* prof;
        char const* page;
    } const rows[] = {
        // The unnamed profile shows only when it is the chosen one.
        {"1",
            "<select id=\"p\" name=\"p\" class=\"cCombo\">\r\n<option value=\"\">No profile</option>\r\n"
            "<option value=\"1\" selected=\"selected\">Desk &#60;A&#62;</option>\r\n</select>"},
        {"2",
            "<select id=\"p\" name=\"p\" class=\"cCombo\">\r\n<option value=\"\">No profile</option>\r\n"
            "<option value=\"1\">Desk &#60;A&#62;</option>\r\n"
            "<option value=\"2\" selected=\"selected\">(unnamed)</option>\r\n</select>"},
    };
    for (row const& r : rows) {
        session& s = start(1, 1, 0);
        s.vars[str("prof")] = str(r.prof);
        EXPECT_EQ(render("{ssi list_profiles prof p none unnamed}"), r.page) << r.prof;
    }

    start(2, 1, ext);
    std::string const flags = render("{ssi list_flags cfb off specify pick}");
    EXPECT_EQ(flags,
        "<select id=\"cfb\" name=\"cfb\" onChange=\"pick(this);\" class=\"cCombo\">\r\n"
        "<option value=\"\">Off</option>\r\n<option value=\"specify\">Other...</option>\r\n"
        "<option value=\"" + std::to_string(night) + "\" selected=\"selected\">Night &#38; day</option>\r\n</select>\r\n");
    extensions.set(type_row(ext), extensions_cfb, str("specify"), false, false);
    EXPECT_EQ(render("{ssi list_flags cfb off specify pick}"),
        "<select id=\"cfb\" name=\"cfb\" onChange=\"pick(this);\" class=\"cCombo\">\r\n"
        "<option value=\"\">Off</option>\r\n<option value=\"specify\" selected=\"selected\">Other...</option>\r\n"
        "<option value=\"" + std::to_string(night) + "\">Night &#38; day</option>\r\n</select>\r\n");
    // Another domain's administrator gets nothing of this extension.
    session& s = start(1, 2, 0);
    s.vars[str("id")] = user_lists_num(ext);
    EXPECT_EQ(render("{ssi list_flags cfb off specify pick}"), "");
}

// The service-flag list's labels come from the dictionary: text in the page,
// never markup, as every other dictionary text.
TEST_F(UserLists, ServiceFlagLabelsAreText)
{
    load_lang_dict(user_lists_S("File\tItem\ten\r\n"
                     "page.htm\tnone_w\tNone & <off>\r\n"
                     "\tother_w\t<i>Other</i>\r\n"));
    int const ext = account("extensions", 1, "41");
    start(2, 1, ext);
    EXPECT_EQ(render("{ssi list_flags cfb none_w other_w pick}"),
        "<select id=\"cfb\" name=\"cfb\" onChange=\"pick(this);\" class=\"cCombo\">\r\n"
        "<option value=\"\">None &#38; &#60;off&#62;</option>\r\n"
        "<option value=\"specify\">&#60;i&#62;Other&#60;/i&#62;</option>\r\n</select>\r\n");
}

TEST_F(UserLists, AddressBooks)
{
    int const ext = account("extensions", 1, "41");
    // Twelve shared entries (display numbers 100 to 111, given in reverse),
    // one of another domain, two personal ones.
    for (int i = 0; i < 12; i++)
        adrbook_row(i + 1, 1, 0, "F", "L", std::to_string(200 + i).c_str(), std::to_string(111 - i).c_str());
    adrbook_row(13, 2, 0, "Other", "Domain", "999");
    adrbook_row(14, 1, ext, "<b>Ann", "O'Neil & Co", "0301", "");
    adrbook_row(15, 1, ext, "Bob", "Smith", "0302", "030-2");
    adrbook.set(14, adrbook_cmc, str("7"), false, false);

    start(1, 1, 0);
    std::string shared = render("{ssi adrbook_list ed.htm}");
    // The ten smallest display numbers, in order, with check boxes.
    std::string want;
    for (int i = 0; i < 10; i++) {
        int const row = 12 - i;
        want += "<tr><td><input type=\"checkbox\" name=address_" + std::to_string(row) + " id=" + std::to_string(row) +
            "/></td><td><a href=\"ed.htm?adrbook=" + std::to_string(row) + "\">" + std::to_string(100 + i) +
            "</a></td><td>F</td><td>L</td><td></td><td></td></tr>\r\n";
    }
    EXPECT_EQ(shared, want);
    // The search and the length.
    sessions[str("t")].vars[str("search")] = str("10");
    sessions[str("t")].vars[str("maxlen")] = str("3");
    EXPECT_EQ(render("{ssi adrbook_list}"),
        "<tr><td><input type=\"checkbox\" name=address_12 id=12/></td><td>100</td><td>F</td><td>L</td><td></td><td></td>"
        "</tr>\r\n<tr><td><input type=\"checkbox\" name=address_11 id=11/></td><td>101</td><td>F</td><td>L</td><td></td>"
        "<td></td></tr>\r\n<tr><td><input type=\"checkbox\" name=address_10 id=10/></td><td>102</td><td>F</td><td>L</td>"
        "<td></td><td></td></tr>\r\n");

    // The user's own book: escaped names, a dial link, sorted by display.
    start(2, 1, ext);
    // "030-2" sorts before "0301": the key is the display number's bytes.
    EXPECT_EQ(render("{ssi padrbook_list}"),
        "<tr><td><input type=\"checkbox\" name=address_15 id=15/></td><td>030-2</td><td>Bob</td><td>Smith</td><td></td>"
        "<td></td><td><button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"remote_call.htm?user=41%40a.test&#38;dest=0302\"><img src=\"img/call.png\"></button></td>"
        "</tr>\r\n"
        "<tr><td><input type=\"checkbox\" name=address_14 id=14/></td><td>0301</td><td>&#60;b&#62;Ann</td>"
        "<td>O'Neil &#38; Co</td><td>7</td><td></td><td><button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"remote_call.htm?user=41%40a.test&#38;dest=0301\">"
        "<img src=\"img/call.png\"></button></td></tr>\r\n");
    // The shared book as the user sees it: no check boxes, dial links.
    std::string const seen = render("{ssi dadrbook_list}");
    EXPECT_EQ(seen.find("checkbox"), std::string::npos);
    EXPECT_NE(seen.find("<tr><td>100</td><td>F</td><td>L</td><td></td><td></td><td><button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"remote_call.htm?user=41%40a.test&#38;dest=211\">"), std::string::npos) << seen;
    // The editor's view of the shared book is the administrators'.
    EXPECT_EQ(render("{ssi adrbook_list}"), "");
    // Another domain's administrator sees none of this domain's book.
    start(1, 2, 0);
    EXPECT_EQ(render("{ssi adrbook_list}").find(">100<"), std::string::npos);
}

TEST_F(UserLists, MailboxRows)
{
    int const ext = account("extensions", 1, "41");
    messages.set(1, messages_user, user_lists_num(ext), false, false);
    messages.set(1, messages_start, str("1700000000"), false, false);
    messages.set(1, messages_from, str("\"<i>Eve</i>\" <sip:77@x.test>"), false, false);
    messages.set(1, messages_duration, str("75"), false, false);
    messages.set(1, messages_new, str("true"), false, false);
    messages.set(1, messages_attribute, str("urgent"), false, false);
    messages.set(1, messages_type, str("rec"), false, false);
    messages.set(2, messages_user, user_lists_num(ext), false, false);
    messages.set(2, messages_start, str("1700000100"), false, false);
    messages.set(2, messages_from, str("<sip:78@x.test>"), false, false);
    messages.set(2, messages_attribute, str("private"), false, false);
    messages.set(3, messages_user, str("99"), false, false);

    start(2, 1, ext);
    std::string const rows = render("{ssi mailbox}");
    std::string const icons1 = " <button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"page.htm?msgdel=1\" onclick=\"return confirm_delete();\"><img "
                               "src=\"img/delete.gif\"></button> <a href=\"message.wav?msg=1\"><img src=\"img/speaker.gif\">"
                               "</a> <img src=\"img/new.gif\"> <img src=\"img/urgent.gif\"> <img src=\"img/record.gif\">"
                               "</td></tr>\r\n";
    std::string const icons2 = " <button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"page.htm?msgdel=2\" onclick=\"return confirm_delete();\"><img "
                               "src=\"img/delete.gif\"></button> <a href=\"message.wav?msg=2\"><img src=\"img/speaker.gif\">"
                               "</a> <img src=\"img/private.gif\"></td></tr>\r\n";
    size_t const first = rows.find(icons1);
    size_t const second = rows.find(icons2);
    ASSERT_NE(first, std::string::npos) << rows;
    ASSERT_NE(second, std::string::npos) << rows;
    EXPECT_LT(first, second);
    EXPECT_NE(rows.find("<td>&#60;i&#62;Eve&#60;/i&#62; (77@x.test)</td><td>01:15</td>"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("<i>"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("msg=3"), std::string::npos) << rows;

    // A user of another account sees none of them.
    int const other = account("extensions", 1, "42");
    start(2, 1, other);
    sessions[str("t")].vars[str("id")] = user_lists_num(other);
    EXPECT_EQ(render("{ssi mailbox}"), "");
}

// The portal's look of the mailbox: every image with its class and text, the
// duration right-aligned, the caller escaped.
TEST_F(UserLists, PortalMailboxRows)
{
    int const ext = account("extensions", 1, "41");
    struct message {
        char const* start;
        char const* from;
        char const* duration;
        char const* fresh;
        char const* attribute;
        char const* type;
    } const rows[] = {
        {"1700000000", "\"<i>Eve</i>\" <sip:77@x.test>", "75", "true", "urgent", "rec"},
        {"1700000100", "<sip:78@x.test>", "", "false", "private", ""},
        {"1700000200", "\"A&B\" <sip:79@x.test>", "3600", "", "", ""},
    };
    for (message const& m : rows) {
        int const row = messages.add_row(false);
        messages.set(row, messages_user, user_lists_num(ext), false, false);
        messages.set(row, messages_start, str(m.start), false, false);
        messages.set(row, messages_from, str(m.from), false, false);
        messages.set(row, messages_duration, str(m.duration), false, false);
        messages.set(row, messages_new, str(m.fresh), false, false);
        messages.set(row, messages_attribute, str(m.attribute), false, false);
        messages.set(row, messages_type, str(m.type), false, false);
    }
    int const foreign = messages.add_row(false);
    messages.set(foreign, messages_user, str("99"), false, false);
    auto time = [](char const* t) { return text(get_display_time(str(t), str("GMT"), str("en"), false)); };
    auto links = [](int row) {
        std::string const r = std::to_string(row);
        return " <button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"pac_mailbox.htm?msgdel=" + r +
            "\" onclick=\"return confirm_delete();\"><img class=\"multi\" alt=\"delete\" src=\"img/pac_del_adr.png\">"
            "</button> <a href=\"message.wav?msg=" + r +
            "\"><img class=\"multi\" alt=\"Play\" src=\"img/pac_speaker.png\"></a>"
            " <audio controls preload=\"none\" src=\"message.wav?msg=" + r + "\" aria-label=\"Play it\"></audio>";
    };
    std::string const want = "<tr><td>" + time("1700000000") +
        "</td><td>&#60;i&#62;Eve&#60;/i&#62; (77@x.test)</td><td align=right>01:15</td><td>" + links(1) +
        " <img class=\"multi\" alt=\"New\" src=\"img/pac_new_vm.png\"> <img class=\"multi\" alt=\"Urgent\" "
        "src=\"img/urgent.gif\"> <img class=\"multi\" alt=\"Record\" src=\"img/record.gif\"></td></tr>\r\n"
        "<tr><td>" + time("1700000100") + "</td><td>78@x.test</td><td align=right></td><td>" + links(2) +
        " <img class=\"multi\" alt=\"Private\" src=\"img/private.gif\"></td></tr>\r\n"
        "<tr><td>" + time("1700000200") + "</td><td>A&#38;B (79@x.test)</td><td align=right>1:00:00</td><td>" +
        links(3) + "</td></tr>\r\n";
    // The player's label, in the page's dictionary.
    set_lang_item(str("pac_mailbox.htm"), str("play"), str("en"), str("Play it"));
    start(2, 1, ext);
    request->output.clear();
    request->status = 200;
    request->disable_level = 0;
    request->filter_file(str("{ssi pac_mailbox}"), str("pac_mailbox.htm"));
    EXPECT_EQ(text(request->output), want);
    // Another domain's administrator: nothing of this mailbox.
    session& s = start(1, 2, 0);
    s.vars[str("id")] = user_lists_num(ext);
    EXPECT_EQ(render("{ssi pac_mailbox}"), "");
    start(2, 1, 0);
    EXPECT_EQ(render("{ssi pac_mailbox}"), "");
}

// The portal's call log: the portal's links, a caller's From escaped (its
// names in the address-book link URL-encoded), and the whole history rather
// than cdr_list_size records.
TEST_F(UserLists, PortalCallLog)
{
    int const ext = account("extensions", 1, "41");
    struct cdr {
        char const* type;
        char const* from;
        char const* to;
        char const* connect;
    } const records[] = {
        {"m", "\"<img src=x onerror=alert(1)> Eve\" <sip:77@x.test>", "<sip:41@a.test>", ""},
        {"r", "\"A&B\" <sip:78@x.test>", "<sip:41@a.test>", "1700000110"},
        {"d", "<sip:41@a.test>", "<sip:79@x.test>", ""},
    };
    // The record table is not made anew per test: the rows go at the end.
    struct cleanup {
        std::vector<int> rows;
        ~cleanup()
        {
            for (int row : rows)
                ext_cdr.delete_row(row);
        }
    } added;
    int start_time = 1700000000;
    for (cdr const& c : records) {
        int const row = ext_cdr.add_row(false);
        added.rows.push_back(row);
        ext_cdr.set(row, ext_cdr_extension, user_lists_num(ext), false, false);
        ext_cdr.set(row, ext_cdr_call_type, str(c.type), false, false);
        ext_cdr.set(row, ext_cdr_from, str(c.from), false, false);
        ext_cdr.set(row, ext_cdr_to, str(c.to), false, false);
        ext_cdr.set(row, ext_cdr_start, user_lists_num(start_time), false, false);
        ext_cdr.set(row, ext_cdr_connect, str(c.connect), false, false);
        ext_cdr.set(row, ext_cdr_end, user_lists_num(start_time + 200), false, false);
        start_time += 100;
    }
    auto time = [](int t) { return text(get_display_time(user_lists_num(t), str("GMT"), str("en"), false)); };
    auto party = [](std::string const& shown, char const* number, char const* first, char const* last) {
        return shown + " <button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"pac_remote_call.htm?dest=" + number +
            "\"><img class=\"multi\" src=\"img/call.png\" alt=\"call\" /></button><button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"pac_adrbook.htm?first=" +
            first + "&#38;last=" + last + "&#38;number=" + number +
            "&#38;speed=&#38;cmc=&#38;addadrbook=Create\"><img class=\"multi\" src=\"img/save.png\" alt=\"add to "
            "address book\" /></button>";
    };
    std::string const missed = "<tr><td>" + time(1700000000) + "</td><td>" +
        party("&#60;img src=x onerror=alert(1)&#62; Eve (77@x.test)", "77", "%3cimg", "src%3dx") +
        "</td><td>41</td></tr>\r\n";
    std::string const others = "<tr><td>" + time(1700000200) + "</td><td>41</td><td>" +
        party("79@x.test", "79", "79%40x.test", "") + "</td><td></td></tr>\r\n" + "<tr><td>" + time(1700000100) +
        "</td><td>" + party("A&#38;B (78@x.test)", "78", "A%26B", "%2878%40x.test%29") + "</td><td>41</td><td>03:10</td></tr>\r\n";
    start(2, 1, ext);
    EXPECT_EQ(render("{ssi pac_missed}"), missed);
    EXPECT_EQ(render("{ssi pac_allcalls}"), others);
    // The user pages' log looks at cdr_list_size records; the portal's at the
    // whole (bounded) history.
    ctrl_write_setting(cs::cdr_list_size, str("1"));
    EXPECT_EQ(render("{ssi missed}"), "");
    EXPECT_EQ(render("{ssi pac_missed}"), missed);
    // Another domain's administrator sees none of it.
    session& s = start(1, 2, 0);
    s.vars[str("id")] = user_lists_num(ext);
    EXPECT_EQ(render("{ssi pac_missed}"), "");
    EXPECT_EQ(render("{ssi pac_allcalls}"), "");
}

TEST_F(UserLists, CallLogAndCallHistory)
{
    int const ext = account("extensions", 1, "41");
    struct cdr {
        char const* type;
        char const* from;
        char const* to;
        char const* connect;
    } const records[] = {
        {"m", "\"Eve <3\" <sip:77@x.test>", "<sip:41@a.test>", ""},
        {"r", "\"A&B\" <sip:78@x.test>", "<sip:41@a.test>", "1700000110"},
        {"d", "<sip:41@a.test>", "<sip:79@x.test>", ""},
    };
    int start_time = 1700000000;
    for (cdr const& c : records) {
        int const row = ext_cdr.add_row(false);
        ext_cdr.set(row, ext_cdr_extension, user_lists_num(ext), false, false);
        ext_cdr.set(row, ext_cdr_call_type, str(c.type), false, false);
        ext_cdr.set(row, ext_cdr_from, str(c.from), false, false);
        ext_cdr.set(row, ext_cdr_to, str(c.to), false, false);
        ext_cdr.set(row, ext_cdr_start, user_lists_num(start_time), false, false);
        ext_cdr.set(row, ext_cdr_connect, str(c.connect), false, false);
        ext_cdr.set(row, ext_cdr_end, user_lists_num(start_time + 200), false, false);
        start_time += 100;
    }
    start(2, 1, ext);
    std::string const missed = render("{ssi missed}");
    // One missed call; the other party escaped and with its links, the own
    // side as the bare number.
    EXPECT_EQ(missed.find("<tr>"), missed.rfind("<tr>")) << missed;
    EXPECT_NE(missed.find("Eve &#60;3 (77@x.test) <button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"remote_call.htm?dest=77\" formtarget=\"_blank\">"),
        std::string::npos)
        << missed;
    EXPECT_NE(missed.find("usr_adrbook.htm?first=Eve&#38;last=%3c3&#38;number=77&#38;"), std::string::npos) << missed;
    EXPECT_NE(missed.find("</td><td>41</td></tr>\r\n"), std::string::npos) << missed;
    std::string const all = render("{ssi allcalls}");
    // The others, newest first: the dialled call without a connect time has
    // an empty duration, the received one its talk time.
    size_t const dialled = all.find("79@x.test");
    size_t const received = all.find("A&#38;B");
    ASSERT_NE(dialled, std::string::npos) << all;
    ASSERT_NE(received, std::string::npos) << all;
    EXPECT_LT(dialled, received);
    EXPECT_NE(all.find("<td></td></tr>\r\n"), std::string::npos) << all;
    EXPECT_NE(all.find("<td>03:10</td></tr>\r\n"), std::string::npos) << all;
    // cdr_list_size bounds the records looked at, shown or not.
    ctrl_write_setting(cs::cdr_list_size, str("1"));
    EXPECT_EQ(render("{ssi missed}"), "");
    ctrl_write_setting(cs::cdr_list_size, str("x"));
    EXPECT_EQ(render("{ssi missed}"), missed);

    // Trunk records: two of domain 1 (one with an IVR extension), one of 2.
    trunks.set(1, trunks_name, str("Carrier <1>"), false, false);
    struct trunk_record {
        int domain;
        char const* to;
        char const* ivr;
    } const trunk_records[] = {{1, "<sip:0301@a.test>", "70"}, {2, "<sip:0302@b.test>", ""}, {1, "<sip:0303@a.test>", ""}};
    for (trunk_record const& t : trunk_records) {
        int const row = trunk_cdr.add_row(false);
        trunk_cdr.set(row, trunk_cdr_domain, user_lists_num(t.domain), false, false);
        trunk_cdr.set(row, trunk_cdr_from, str("<sip:41@a.test>"), false, false);
        trunk_cdr.set(row, trunk_cdr_to, str(t.to), false, false);
        trunk_cdr.set(row, trunk_cdr_direction, str("out"), false, false);
        trunk_cdr.set(row, trunk_cdr_ivr_ext, str(t.ivr), false, false);
        trunk_cdr.set(row, trunk_cdr_trunk, str("1"), false, false);
        trunk_cdr.set(row, trunk_cdr_start, str("1700000000"), false, false);
        trunk_cdr.set(row, trunk_cdr_end, str("1700000100"), false, false);
    }
    // The domain's administrator sees his domain's records, even without the
    // field; the system administrator all of them.
    start(1, 1, 0);
    std::string const domain_history = render("{ssi call_history}");
    EXPECT_NE(domain_history.find("0301(70)</td><td></td><td>Carrier &#60;1&#62;</td></tr>\r\n"), std::string::npos)
        << domain_history;
    EXPECT_NE(domain_history.find("0303"), std::string::npos) << domain_history;
    EXPECT_EQ(domain_history.find("0302"), std::string::npos) << domain_history;
    start(0, 1, 0);
    EXPECT_NE(render("{ssi call_history}").find("0302"), std::string::npos);
    EXPECT_EQ(render("{ssi call_history d}").find("0302"), std::string::npos);
    // A user sees no trunk records.
    start(2, 1, ext);
    EXPECT_EQ(render("{ssi call_history d}"), "");
}

// The extensions' records of the call records pages: one row per call (an
// internal call leaves a record at each end under one primary id), newest
// first, escaped, of the session's domain; all domains, with a domain column,
// for the system administrator only; nothing for a user.
TEST_F(UserLists, ExtensionHistoryOneRowPerCall)
{
    int const ext = account("extensions", 1, "41");
    struct cdr {
        int domain;
        char const* call;
        char const* from;
        char const* to;
        char const* connect; // answered when not empty
    } const records[] = {
        {1, "c1", "<sip:41@a.test>", "<sip:42@a.test>", "yes"},
        {1, "c1", "<sip:41@a.test>", "<sip:42@a.test>", "yes"},
        {2, "c2", "<sip:51@b.test>", "<sip:52@b.test>", "yes"},
        {1, "c3", "\"A<b>\" <sip:41@a.test>", "<sip:0301234@a.test>", ""},
    };
    int start_time = 1700000000;
    for (cdr const& c : records) {
        int const row = ext_cdr.add_row(false);
        ext_cdr.set(row, ext_cdr_domain, user_lists_num(c.domain), false, false);
        ext_cdr.set(row, ext_cdr_primary_cid, str(c.call), false, false);
        ext_cdr.set(row, ext_cdr_from, str(c.from), false, false);
        ext_cdr.set(row, ext_cdr_to, str(c.to), false, false);
        ext_cdr.set(row, ext_cdr_start, user_lists_num(start_time), false, false);
        ext_cdr.set(row, ext_cdr_connect, *c.connect ? user_lists_num(start_time + 10) : str(), false, false);
        ext_cdr.set(row, ext_cdr_end, user_lists_num(start_time + 75), false, false);
        start_time += 100;
    }
    start(1, 1, 0);
    std::string const mine = render("{ssi ext_history d}");
    std::vector<std::string> rows;
    for (size_t at = mine.find("<tr>"); at != std::string::npos; at = mine.find("<tr>", at + 1))
        rows.push_back(mine.substr(at, mine.find("</tr>", at) - at));
    ASSERT_EQ(rows.size(), 2u) << mine;
    EXPECT_NE(rows[0].find("<td>A&#60;b&#62; (41)</td><td>0301234</td><td></td>"), std::string::npos) << mine;
    EXPECT_NE(rows[1].find("<td>41</td><td>42</td><td>01:05</td>"), std::string::npos) << mine;
    EXPECT_EQ(mine.find("52"), std::string::npos) << mine;
    EXPECT_EQ(mine.find("<b>"), std::string::npos) << mine;
    // The domain administrator sees his domain's even without the field.
    EXPECT_EQ(render("{ssi ext_history}"), mine);

    start(0, 1, 0);
    std::string const all = render("{ssi ext_history}");
    EXPECT_NE(all.find("<td>51</td><td>52</td><td>01:05</td><td>b.test</td></tr>"), std::string::npos) << all;
    EXPECT_NE(all.find("<td>41</td><td>42</td><td>01:05</td><td>a.test</td></tr>"), std::string::npos) << all;
    EXPECT_EQ(render("{ssi ext_history d}"), mine);

    start(2, 1, ext);
    EXPECT_EQ(render("{ssi ext_history}"), "");
    EXPECT_EQ(render("{ssi ext_history d}"), "");
}

TEST_F(UserLists, ButtonProfiles)
{
    load_lang_dict(user_lists_S("File\tItem\ten\r\n"
                     "\ticon_edit\tEdit\r\n"
                     "\ticon_copy\tCopy \"it\"\r\n"
                     "\ticon_delete\tDelete\r\n"
                     "buttons\tkey_blf\tBusy <lamp>\r\n"
                     "\tspeed\tSpeed dial\r\n"
                     "\tdnd\tDo Not Disturb\r\n"));
    int const ext = account("extensions", 1, "41");
    button_lists.set(1, button_list_domain, str("1"), false, false);
    button_lists.set(1, button_list_name, str("Desk \"B\""), false, false);
    button_lists.set(2, button_list_domain, str("1"), false, false);
    button_lists.set(2, button_list_name, str("Attendant"), false, false);
    button_lists.set(3, button_list_domain, str("1"), false, false);
    button_lists.set(3, button_list_name, str("Own"), false, false);
    button_lists.set(3, button_list_user, user_lists_num(ext), false, false);
    button_lists.set(4, button_list_domain, str("2"), false, false);
    button_lists.set(4, button_list_name, str("Other domain"), false, false);
    struct key {
        char const* number;
        char const* type;
        char const* parameter;
        char const* label;
    } const keys[] = {{"10", "dnd", "41", ""}, {"1", "blf", "41", "Me \"here\""}, {"2", "blf", "99", ""}};
    for (key const& k : keys) {
        int const row = buttons.add_row(false);
        buttons.set(row, buttons_profile, str("1"), false, false);
        buttons.set(row, buttons_number, str(k.number), false, false);
        buttons.set(row, buttons_type, str(k.type), false, false);
        buttons.set(row, buttons_parameter, str(k.parameter), false, false);
        buttons.set(row, buttons_label, str(k.label), false, false);
    }
    session& s = start(1, 1, 0);
    s.vars[str("button")] = str("1");
    std::string const lines = render("{ssi button_show buttons blf=key_blf speed dnd=dnd=x}");
    auto line = [](int row, char const* number, char const* type, char const* parameter, char const* label) {
        auto option = [&](char const* value, char const* text) {
            return std::string("<option value=\"") + value + "\"" +
                (std::string(type) == value ? " selected=\"selected\"" : "") + ">" + text + "</option>\r\n";
        };
        std::string const blanks(32, ' ');
        std::string const r = std::to_string(row);
        return "<tr class=\"cText\"><td><input type=\"text\" name=\"a" + r + "\" value=\"" + number +
            "\" class=\"cButtonName100\" onblur=\"validate_name(this)\"></td>" + blanks + "<td><select name=\"b" + r +
            "\" class=\"cCombo\">" + option("blf", "Busy &#60;lamp&#62; ") + option("speed", "Speed dial ") +
            option("dnd", "Do Not Disturb x") + "</select></td><td><input name=\"c" + r + "\" value=\"" + parameter +
            "\" class=\"cText150\"></td>" + blanks + "<td><input name=\"l" + r + "\" value=\"" + label +
            "\" class=\"cText150\"></td></tr>\r\n";
    };
    // The blank line first, then keys 1, 2 and 10 by number.
    EXPECT_EQ(lines, line(0, "", "", "", "") + line(2, "1", "blf", "41", "Me &#34;here&#34;") + line(3, "2", "blf", "99", "") +
                         line(1, "10", "dnd", "41", ""));
    // The derived columns follow the accounts: 41 is the extension, 99 none,
    // and a do-not-disturb key names nobody.
    EXPECT_EQ(text(buttons.get(2, buttons_user)), std::to_string(ext));
    EXPECT_EQ(text(buttons.get(3, buttons_user)), "0");
    EXPECT_EQ(text(buttons.get(1, buttons_user)), "0");
    EXPECT_EQ(text(buttons.get(2, buttons_line)), "41");

    // The domain's profiles by name, without the user's own one.
    EXPECT_EQ(render("{ssi button_list edit.htm?x=1}"),
        "<tr><td>Attendant</td><td><a href=\"edit.htm?button=2\"><img src=\"img/edit.gif\" alt=\"Edit\" title=\"Edit\"></a> <button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"page.htm?bc=2\" "
        "onclick=\"return confirm_copy();\"><img src=\"img/copy.gif\" alt=\"Copy &#34;it&#34;\" title=\"Copy &#34;it&#34;\"></button> <button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"page.htm?bd=2\" "
        "onclick=\"return confirm_delete();\"><img src=\"img/delete.gif\" alt=\"Delete\" title=\"Delete\"></button></td></tr>\r\n"
        "<tr><td>Desk \"B\"</td><td><a href=\"edit.htm?button=1\"><img src=\"img/edit.gif\" alt=\"Edit\" title=\"Edit\"></a> <button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"page.htm?bc=1\" "
        "onclick=\"return confirm_copy();\"><img src=\"img/copy.gif\" alt=\"Copy &#34;it&#34;\" title=\"Copy &#34;it&#34;\"></button> <button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"page.htm?bd=1\" "
        "onclick=\"return confirm_delete();\"><img src=\"img/delete.gif\" alt=\"Delete\" title=\"Delete\"></button></td></tr>\r\n");
    // Another domain's profile is not shown (nor refreshed) for this one.
    s.vars[str("button")] = str("4");
    EXPECT_EQ(render("{ssi button_show buttons blf}"), "");
    // A user's own keys: the profile whose user is the account.
    int const key = buttons.add_row(false);
    buttons.set(key, buttons_profile, str("3"), false, false);
    buttons.set(key, buttons_number, str("1"), false, false);
    buttons.set(key, buttons_type, str("speed"), false, false);
    buttons.set(key, buttons_parameter, str("<0301>"), false, false);
    start(2, 1, ext);
    std::string const own = render("{ssi button_user buttons speed}");
    EXPECT_NE(own.find("name=\"c" + std::to_string(key) + "\" value=\"&#60;0301&#62;\""), std::string::npos) << own;
    EXPECT_NE(own.find("<option value=\"speed\" selected=\"selected\">Speed dial</option>"), std::string::npos) << own;
}

} // namespace

namespace {

// The dial links by the link root: relative with "-", under a given root
// as it is, else the exchange's own scheme and address.
TEST_F(UserLists, ClickToDialLinks)
{
    int const user = account("extensions", 1, "41");
    struct {
        char const* root;
        char const* scheme;
        bool portal;
        std::string link; // "*" for the own address and port
    } const cases[] = {
        {"-", "", false, "remote_call.htm?user=41%40a.test&dest=%2b49+30"},
        {"https://pbx.example.com", "", false, "https://pbx.example.com/remote_call.htm?user=41%40a.test&dest=%2b49+30"},
        {"", "https", false, "http://*/remote_call.htm?user=41%40a.test&dest=%2b49+30"},
        {"", "ftp", false, "ftp://*/remote_call.htm?user=41%40a.test&dest=%2b49+30"},
        {"https://x", "", true, "pac_remote_call.htm?dest=%2b49+30"},
    };
    for (auto const& c : cases) {
        ctrl_write_setting(cs::c2d_root, str(c.root));
        ctrl_write_setting(cs::pref_http_scheme, str(c.scheme));
        std::string const link = text(click2dial_link(user, str("+49 30"), c.portal));
        size_t const star = c.link.find('*');
        if (star == std::string::npos) {
            EXPECT_EQ(link, c.link) << c.root;
            continue;
        }
        // Without a listener of the scheme the standard port is assumed.
        std::string const host = link.substr(star, link.find('/', star) - star);
        EXPECT_EQ(link, c.link.substr(0, star) + host + c.link.substr(star + 1)) << c.scheme;
        EXPECT_FALSE(host.empty());
        EXPECT_EQ(host.find(':'), std::string::npos) << host;
    }
}

} // namespace
