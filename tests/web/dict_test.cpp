// The translation dictionary over a small dict.txt of its own.

#include <string>

#include <gtest/gtest.h>

#include "web/dict.h"

namespace {

str dict_S(std::string const& v) { return str(v.data(), int(v.size())); }
std::string dict_s(str const& v) { return std::string(reinterpret_cast<char const*>(v.bytes()), size_t(v.length())); }

// Columns: file, item, en, (empty header cell), de. Global items come
// before the first named file.
std::string const fixture = "File\tItem\ten\t\tde\r\n"
                            "\tyes\tYes\tJa\r\n"
                            "\tonly_global\tGlobal\t\r\n"
                            "reg_index.htm\t\t\t\r\n"
                            "\ttitle\tSystem\tSystem (de)\r\n"
                            "\tonly_en\tEnglish only\t\r\n"
                            "\tempty_de\tShown in English\t{}\r\n"
                            "\tempty_en\t{}\t\r\n"
                            "\tmultiline\t\"two\tcells\r\nin one\"\t\"zwei \"\"Zeilen\"\"\"\r\n"
                            "\tlater\tfirst\t\r\n"
                            "\tlater\tsecond\t\r\n"
                            "menu\tlogout\tLog out\tAbmelden\r\n";

class Dictionary : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(dict_s(load_lang_dict(dict_S(fixture))), "en de"); }
};

TEST_F(Dictionary, LookupsWithFallbacks)
{
    struct row {
        std::string file, item, language, exact, with_fallback;
    };
    row const rows[] = {
        {"reg_index.htm", "title", "de", "System (de)", "System (de)"},
        {"reg_index.htm", "title", "en", "System", "System"},
        {"REG_INDEX.HTM", "TITLE", "DE", "System (de)", "System (de)"}, // names without regard to case
        {"reg_index.htm", "only_en", "de", "", "English only"},         // English for German users
        {"usr_index.htm", "only_global", "de", "", "Global"},           // global item, any file
        {"usr_index.htm", "yes", "de", "", "Ja"},
        {"reg_index.htm", "empty_de", "de", "", ""},                    // "{}" is no fallback
        {"reg_index.htm", "empty_de", "en", "Shown in English", "Shown in English"},
        {"reg_index.htm", "empty_en", "de", "", ""},                    // English "{}" reached at step 4
        {"usr_index.htm", "menu#logout", "de", "", "Abmelden"},         // file#item
        {"usr_index.htm", "menu#logout", "fr", "", "Log out"},          // file#item in English
        {"reg_index.htm", "multiline", "en", "two\tcells\r\nin one", "two\tcells\r\nin one"},
        {"reg_index.htm", "multiline", "de", "zwei \"Zeilen\"", "zwei \"Zeilen\""},
        {"reg_index.htm", "later", "en", "second", "second"},           // a later line replaces
        {"reg_index.htm", "missing", "de", "", ""},
        {"", "logout", "en", "", ""},                                   // the empty file cannot be named again
    };
    for (row const& r : rows) {
        EXPECT_EQ(dict_s(lang_dict4(dict_S(r.file), dict_S(r.item), dict_S(r.language))), r.exact) << r.file << " " << r.item << " " << r.language;
        EXPECT_EQ(dict_s(lang_dict3(dict_S(r.file), dict_S(r.item), dict_S(r.language))), r.with_fallback)
            << r.file << " " << r.item << " " << r.language;
    }
    // An empty language is English.
    EXPECT_EQ(dict_s(lang_dict2(dict_S("reg_index.htm"), dict_S("title"), str())), "System");
    EXPECT_EQ(dict_s(lang_dict4(dict_S("reg_index.htm"), dict_S("title"), str())), "System");
}

TEST_F(Dictionary, ItemsChangedOneByOne)
{
    set_lang_item(dict_S("reg_index.htm"), dict_S("title"), dict_S("de"), dict_S("Anlage"));
    EXPECT_EQ(dict_s(lang_dict3(dict_S("reg_index.htm"), dict_S("title"), dict_S("de"))), "Anlage");
    set_lang_item(dict_S("reg_index.htm"), dict_S("title"), dict_S("de"), str()); // removed: English again
    EXPECT_EQ(dict_s(lang_dict3(dict_S("reg_index.htm"), dict_S("title"), dict_S("de"))), "System");
    set_lang_item(dict_S("new_page.htm"), dict_S("new_item"), dict_S("fr"), dict_S("Nouveau"));
    EXPECT_EQ(dict_s(lang_dict4(dict_S("new_page.htm"), dict_S("new_item"), dict_S("fr"))), "Nouveau");
    set_lang_item(dict_S("new_page.htm"), dict_S("new_item"), dict_S("fr"), dict_S("{}"));
    EXPECT_EQ(dict_s(lang_dict3(dict_S("new_page.htm"), dict_S("new_item"), dict_S("fr"))), "");
    EXPECT_NE(get_lang_index(dict_S("new_page.htm"), dict_S("new_item"), dict_S("fr"), true), 0u);
    EXPECT_EQ(get_lang_index(dict_S("never_seen.htm"), dict_S("new_item"), dict_S("fr"), true), 0u);
}

TEST(DictionaryLanguage, ChoiceFromTheOfferedLanguages)
{
    struct row {
        std::string available, wanted, selected;
    };
    row const rows[] = {
        {"en de fr", "de", "de"},
        {"en de fr", "it", "en"},
        {"en de fr", "", "en"},
        {"en de fr", "DE", "en"}, // byte for byte
        {"", "de", ""},
        {"fr de", "fr", "fr"},
    };
    for (row const& r : rows) {
        str selected = dict_S("unchanged");
        set_language(dict_S(r.available), dict_S(r.wanted), selected);
        EXPECT_EQ(dict_s(selected), r.selected) << r.available << " / " << r.wanted;
    }
}

TEST(DictionaryLoad, AbsentFileOffersNoLanguage)
{
    EXPECT_EQ(dict_s(load_lang_dict(str())), "");
    EXPECT_EQ(dict_s(lang_dict3(dict_S("reg_index.htm"), dict_S("title"), dict_S("en"))), "");
}

} // namespace
