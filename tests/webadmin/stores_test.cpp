// The address-book list builders, the filter, the speed-code clean-up, the
// translation editor and the music-on-hold form saver, on the tables in
// memory and the files of a scratch directory.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/config.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "tests/foundation/test_support.h"
#include "tests/support/text.h"
#include "tests/webadmin/rows.h"
#include "web/dict.h"
#include "web/http.h"
#include "webadmin/adrbook_forms.h"
#include "webadmin/config_forms.h"

using test_text::text;

namespace {

str stores_num(int n) { return str::sprintf("%d", str::arg_int(n)); }

class StoresUnit : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-stores");
        ASSERT_TRUE(scratch->ok);
        single_thread_mode = true;
        init_config();
        init_tables();
        init_cdrs_tables();
        // The address book is read behind the others: emptied here, so that
        // each test starts from its own rows.
        adrbook.delete_row();
        webpages.delete_row();
    }
    int entry(int domain, int user, std::string const& first, std::string const& last, std::string const& number)
    {
        int const row = adrbook.add_row(false);
        adrbook.set(row, adrbook_domain, stores_num(domain), false, false);
        if (user)
            adrbook.set(row, adrbook_user, stores_num(user), false, false);
        adrbook.set(row, adrbook_first_name, str(first.c_str()), false, false);
        adrbook.set(row, adrbook_last_name, str(last.c_str()), false, false);
        adrbook.set(row, adrbook_number, str(number.c_str()), false, false);
        return row;
    }
};

TEST_F(StoresUnit, FilterMatchesLettersWithoutCaseOnly)
{
    struct row {
        char const* pattern;
        char const* text;
        bool match;
    };
    row const rows[] = {
        {"", "anything", true},
        {"smi", "John SMITH", true},
        {"ö", "Ö", false}, // only A to Z fold
        {"ö", "xöx", true},
        {"12", "+4912", true},
        {"x", "", false},
    };
    for (row const& r : rows)
        EXPECT_EQ(check_match(str(r.pattern), str(r.text)), r.match) << r.pattern << " in " << r.text;
}

TEST_F(StoresUnit, TableListsKeepTheSmallestKeysWhileTheSmallScreenListGrows)
{
    // Rows in the order Charlie, Bravo, Alpha: the table lists with limit 2
    // show Alpha and Bravo; the small-screen list all three.
    entry(1, 7, "c", "Charlie", "3");
    entry(1, 7, "b", "Bravo", "2");
    entry(1, 7, "a", "Alpha", "1");
    std::string const table = text(pac_adrbook_list(1, 7, str(), 2, false, str(), str()));
    EXPECT_NE(table.find(">1<"), std::string::npos) << table;
    EXPECT_NE(table.find(">2<"), std::string::npos);
    EXPECT_EQ(table.find(">3<"), std::string::npos);
    EXPECT_LT(table.find(">1<"), table.find(">2<"));
    std::string const small = text(pac_adrbook_list_iphone(1, 7, str(), 2, false, str(), str()));
    EXPECT_NE(small.find("Charlie"), std::string::npos) << small;
    EXPECT_NE(small.find("Alpha"), std::string::npos);
}

TEST_F(StoresUnit, SmallScreenListHeadingsAndUnknown)
{
    entry(1, 7, "Sam", "smith", "1");
    entry(1, 7, "Sue", "Smythe", "2");
    entry(1, 7, "<x>", "", "3");
    entry(1, 7, "Zero", "0range", "4");
    std::string const out = text(pac_adrbook_list_iphone(1, 7, str(), 10, false, str(), str()));
    EXPECT_EQ(out,
        "<div class=\"letter_grouping\">0</div><div class=\"entry\" onClick=\"load_page(this, 4);\">Zero "
        "<b>0range</b></div>"
        "<div class=\"letter_grouping\">S</div><div class=\"entry\" onClick=\"load_page(this, 1);\">Sam "
        "<b>Smith</b></div><div class=\"entry\" onClick=\"load_page(this, 2);\">Sue <b>Smythe</b></div>"
        "<div class=\"letter_grouping\">U</div><div class=\"entry\" onClick=\"load_page(this, 3);\">&#60;x&#62; "
        "<b>Unknown</b></div>");
}

TEST_F(StoresUnit, SharedListShowsOnlyTheDomainsSharedBook)
{
    int const shared = entry(1, 0, "Shared", "One", "100");
    entry(1, 7, "Personal", "Two", "101");
    entry(2, 0, "Other", "Three", "102");
    std::string const out = text(html_adrbook_list(1, 0, str(), 0, true, str(), str("edit.htm")));
    EXPECT_NE(out.find("name=address_" + std::to_string(shared) + " "), std::string::npos) << out;
    EXPECT_NE(out.find("<a href=\"edit.htm?adrbook=" + std::to_string(shared) + "\">100</a>"), std::string::npos);
    EXPECT_EQ(out.find("Personal"), std::string::npos);
    EXPECT_EQ(out.find("Other"), std::string::npos);
}

TEST_F(StoresUnit, SpeedCodeStaysUniqueInTheDomain)
{
    int const a = entry(1, 0, "a", "A", "1"), b = entry(1, 7, "b", "B", "2"), c = entry(2, 0, "c", "C", "3");
    int const keep = entry(1, 0, "k", "K", "4");
    for (int r : {a, b, c, keep})
        adrbook.set(r, adrbook_speed, str("*5"), false, false);
    remove_old_speed(str("1"), keep, str("*5"));
    EXPECT_TRUE(adrbook.get(a, adrbook_speed).empty());
    EXPECT_TRUE(adrbook.get(b, adrbook_speed).empty()) << "personal entries alike";
    EXPECT_EQ(text(adrbook.get(c, adrbook_speed)), "*5") << "another domain";
    EXPECT_EQ(text(adrbook.get(keep, adrbook_speed)), "*5");
}

TEST_F(StoresUnit, TranslationSaveRewritesOnlyThePageAndLanguage)
{
    std::string const dict = "Page\tItem\ten\tde\n"
                             "index.htm\ttitle\tHome\tStart\n"
                             "\tgreet\tHello\tHallo\n"
                             "index.htm\t\n"
                             "other.htm\ttitle\tOther\tAndere\n";
    int const row = webpages.add_row(false);
    webpages.set(row, webpage_name, str("dict.txt"), false, false);
    webpages.set(row, webpage_content, str(dict.c_str()), false, false);
    ajax_save_translation(str("title: Beginn\tmit Tab\r\n::odd\r\n"), str("index.htm"), str("de"));
    std::string const saved = text(webpages.get(row, webpage_content));
    EXPECT_EQ(saved,
        "Page\tItem\ten\tde\r\n"
        "index.htm\ttitle\tHome\t\"Beginn\tmit Tab\"\r\n"
        "\tgreet\tHello\t\r\n" // not named: emptied in the edited language
        "index.htm\t\r\n"
        "other.htm\ttitle\tOther\tAndere\r\n");
    EXPECT_EQ(text(lang_dict4(str("index.htm"), str("title"), str("de"))), "Beginn\tmit Tab");
    // Loading gives the lines back, the TAB kept; another language is
    // unknown and answers nothing.
    std::string const loaded = text(ajax_load_translation(str("index.htm"), false, str("de"), 0));
    EXPECT_NE(loaded.find("<content>title: Beginn\tmit Tab\r\ngreet: \r\n</content>"), std::string::npos) << loaded;
    EXPECT_TRUE(ajax_load_translation(str("index.htm"), false, str("fr"), 0).empty());
    EXPECT_TRUE(ajax_load_translation(str("index.htm"), false, str("de"), 1).empty());
    EXPECT_EQ(text(ajax_load_template(5, 0, str("index.htm"), false, 0)), "<?xml version=\"1.0\"?>\r\n<resultSet></resultSet>\r\n");
}

TEST_F(StoresUnit, MusicOnHoldSaverRefusesWhatPlaybackCannotTake)
{
    session s;
    std::string const w = webadmin_test::wav(1, 8000, 2);
    struct row {
        char const* file;
        bool ok;
    };
    for (row const r : {row {"good.wav", true}, row {"../bad.wav", false}, row {"sub/bad.wav", false},
             row {".hidden.wav", false}}) {
        form_fields f = {{str("name"), str("N")}, {str("type"), str("file")}, {str("file"), str(r.file)},
            {str("upload"), str(w.data(), int(w.size()))}};
        EXPECT_EQ(do_action_savemoh(s, f), r.ok) << r.file;
    }
    EXPECT_EQ(text(str::read_file(str("audio_moh/good.wav"))), w);
    EXPECT_TRUE(str::read_file(str("audio_moh/sub/bad.wav"), true).empty());
    load_session_with_moh(s, 0);
    EXPECT_TRUE(s.vars[str("moh_name")].empty());
}

} // namespace
