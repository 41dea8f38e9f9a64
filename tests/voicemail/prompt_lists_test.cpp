// The prompt lists of numbers, clock times, dates, keys and spelled texts,
// in the English and the German order.

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "db/config.h"
#include "db/timezones.h"
#include "tests/support/daemon.h"
#include "media/prompt_lists.h"

namespace {

std::string s(str const& t) { return std::string(t.cbuffer(), static_cast<std::size_t>(t.length())); }

// Short forms: "n7" is the number prompt 7, "th3" the ordinal 3.
std::string expand(std::string const& shorthand)
{
    std::string out, word;
    auto flush = [&] {
        if (word.empty())
            return;
        std::string item;
        if (word == "minus" || word == "oclock" || word == "am" || word == "pm" || word == "today"
            || word == "yesterday" || word == "dot" || word == "star" || word == "pound" || word == "plus")
            item = "$a/bi_" + word + ".wav";
        else if (word == "and")
            item = "$a/mb_and.wav";
        else if (word == "1n")
            item = "$a/bi_1n.wav";
        else if (word == "pause")
            item = "space10";
        else if (word.rfind("th", 0) == 0)
            item = "$a/bi_" + word.substr(2) + "th.wav";
        else if (word[0] == 'n')
            item = "$a/bi_" + word.substr(1) + ".wav";
        else
            item = "$a/bi_" + word + ".wav";
        out += (out.empty() ? "" : " ") + item;
        word.clear();
    };
    for (char c : shorthand) {
        if (c == ' ')
            flush();
        else
            word += c;
    }
    flush();
    return out;
}

// The shipped zone descriptions, read from the source tree.
void zones()
{
    std::ifstream f(test_support::source_dir() + "/builtin/timezones.xml", std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    load_timezones(str(text.data(), int(text.size())));
}

class PromptLists : public ::testing::Test {
protected:
    void SetUp() override { zones(); }
    void TearDown() override { ctrl_write_setting(ctrl_settings::language_audio, str()); }
    void order(char const* language) { ctrl_write_setting(ctrl_settings::language_audio, str(language)); }
};

TEST_F(PromptLists, NumbersInBothOrders)
{
    struct row {
        int n;
        char const* english;
        char const* german;
    };
    row const rows[] = {
        {0, "n0", "n0"},
        {7, "n7", "n7"},
        {23, "n23", "n23"},
        {24, "n20 n4", "n4 and n20"},
        {31, "n30 n1", "1n and n30"},
        {25, "n20 n5", "n5 and n20"},
        {30, "n30", "n30"},
        {99, "n90 n9", "n9 and n90"},
        {100, "n100", "n100"},
        {101, "n100 n1", "n100 n1"},
        {200, "n2 n100", "n2 n100"},
        {342, "n3 n100 n40 n2", "n3 n100 n2 and n40"},
        {1000, "n1 n1000", "n1 n1000"},
        {1999, "n1 n1000 n9 n100 n90 n9", "n1 n1000 n9 n100 n9 and n90"},
        {2000, "n2000", "n2000"},
        {2011, "n2000 n11", "n2000 n11"},
        {2098, "n2000 n90 n8", "n2000 n8 and n90"},
        {2099, "n2 n1000 n90 n9", "n2 n1000 n9 and n90"},
        {999999, "n9 n100 n90 n9 n1000 n9 n100 n90 n9", "n9 n100 n9 and n90 n1000 n9 n100 n9 and n90"},
        {-5, "minus n5", "minus n5"},
    };
    for (char const* language : {"en", "de"}) {
        order(language);
        for (row const& r : rows) {
            SCOPED_TRACE(std::string(language) + " " + std::to_string(r.n));
            EXPECT_EQ(s(ivr_number(r.n)), expand(std::string(language) == "de" ? r.german : r.english));
        }
        EXPECT_EQ(s(ivr_number(1000000)), "");
        EXPECT_EQ(s(ivr_number(-1000000)), "$a/bi_minus.wav ");
        EXPECT_EQ(s(ivr_number(-2147483647 - 1)), "$a/bi_minus.wav ");
    }
}

TEST_F(PromptLists, ClockTimes)
{
    struct row {
        char const* time;
        char const* language;
        char const* said;
    };
    row const rows[] = {
        {"00:30", "en", "n12 n30 am"},
        {"00:00", "en", "n12 oclock am"},
        {"12:00", "en", "n12 oclock pm"},
        {"13:05", "en", "n1 n0 n5 pm"},
        {"11:59:58", "en", "n11 n50 n9 am"},
        {"23:10", "en", "n11 n10 pm"},
        {"7", "en", "n7 oclock am"},
        {"00:00", "de", "n0 oclock"},
        {"13:05", "de", "n13 oclock n5"},
        {"23:00", "de", "n23 oclock"},
        {"7", "de", "n7 oclock"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.language) + " " + r.time);
        EXPECT_EQ(s(ivr_time(str(r.time), str(r.language))), expand(r.said));
    }
    EXPECT_EQ(s(say_time(str("2024 03 31 13:05:00 1"), str("en"))), expand("n1 n0 n5 pm"));
}

// A message's time told relative to the moment it is heard, in the zone of
// the listener: across midnight, the year's end and the days of 23 and 25
// hours that daylight saving makes.
TEST_F(PromptLists, DatesRelativeToNow)
{
    struct row {
        char const* zone;
        unsigned int when, now;
        char const* language;
        char const* said;
    };
    row const rows[] = {
        // 2024-07-10 14:00 UTC heard at 18:00 the same day.
        {"UTC", 1720620000, 1720634400, "en", "today n2 oclock pm"},
        {"UTC", 1720620000, 1720634400, "de", "today n14 oclock"},
        // 23:59 heard at 00:01: yesterday.
        {"UTC", 1720655940, 1720656060, "en", "yesterday n11 n50 n9 pm"},
        // Two days back: month and day, no year.
        {"UTC", 1720620000, 1720620000 + 2 * 86400, "en", "jul th10 pause n2 oclock pm"},
        // 31 December 23:30 heard on 1 January: with the year.
        {"UTC", 1704065400, 1704067800, "en", "dec th31 n2000 n23 pause n11 n30 pm"},
        {"UTC", 1704065400, 1704067800, "de", "dec th31 n2000 n23 pause n23 oclock n30"},
        // Berlin, 31 March 2024 has 23 hours: a message of 30 March 23:30
        // heard on 31 March 23:30 local is yesterday's.
        {"Europe/Berlin", 1711837800, 1711920600, "en", "yesterday n11 n30 pm"},
        // A message of 31 March 12:00 heard on 1 April 00:30 local (only 22
        // hours after the day began to count back 24): still yesterday.
        {"Europe/Berlin", 1711879200, 1711924200, "en", "yesterday n12 oclock pm"},
        // 27 October 2024 has 25 hours: 26 October 23:30 heard on 27
        // October 23:30 local is yesterday, not today.
        {"Europe/Berlin", 1729978200, 1730068200, "en", "yesterday n11 n30 pm"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.zone) + " " + std::to_string(r.when) + " " + std::to_string(r.now));
        EXPECT_EQ(s(ivr_time(atimestamp(r.when), atimestamp(r.now), str(r.language), str(r.zone))), expand(r.said));
    }
}

TEST_F(PromptLists, KeyInstructions)
{
    EXPECT_EQ(s(ivr_press(0)), "$a/bi_press_0.wav");
    EXPECT_EQ(s(ivr_press(9)), "$a/bi_press_9.wav");
    EXPECT_EQ(s(ivr_press(10)), "");
    EXPECT_EQ(s(ivr_press(-1)), "");
    EXPECT_EQ(s(ivr_press(str("#"))), "$a/bi_press_pound.wav");
    EXPECT_EQ(s(ivr_press(str("*"), str("de"))), "audio_de/bi_press_star.wav");
    EXPECT_EQ(s(ivr_press(str("5"), str("en"))), "audio_en/bi_press_5.wav");
}

TEST_F(PromptLists, Spelling)
{
    struct row {
        char const* text;
        char const* language;
        char const* said;
    };
    row const rows[] = {
        {"a1-b", "", "$a/bi_1.wav $a/bi_minus.wav"},
        {"", "", ""},
        {"abc", "", ""},
        {"*#+.9", "", "$a/bi_star.wav $a/bi_pound.wav $a/bi_plus.wav $a/bi_dot.wav $a/bi_9.wav"},
        {"+49 30", "de", "audio_de/bi_plus.wav audio_de/bi_4.wav audio_de/bi_9.wav audio_de/bi_3.wav audio_de/bi_0.wav"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(s(ivr_spell(str(r.text), str(r.language))), r.said);
    }
    EXPECT_EQ(s(ivr_spell(str("12"))), "$a/bi_1.wav $a/bi_2.wav");
    EXPECT_FALSE(ivr_spellable(str("abc")));
    EXPECT_FALSE(ivr_spellable(str("")));
    EXPECT_FALSE(ivr_spellable(str("12 3")));
    EXPECT_TRUE(ivr_spellable(str("+1-2.3*#")));
}

TEST_F(PromptLists, DecimalNumbers)
{
    struct row {
        char const* text;
        char const* said;
    };
    row const rows[] = {
        {"3.05", "n3 dot n5"},
        {"2.50", "n2 dot n50"},
        {".5", "n5"},
        {"-2.5", "minus n2 dot n5"},
        {"12", "n12"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(s(ivr_floating_point(str(r.text))), expand(r.said));
    }
}

TEST_F(PromptLists, TelephoneNumbersInGroups)
{
    struct row {
        char const* number;
        char const* said;
    };
    row const rows[] = {
        {"12125550123", "n1 n2 n1 n2 pause n5 n5 n5 pause n0 n1 n2 n3"},
        {"0123456789", "n0 n1 n2 pause n3 n4 n5 pause n6 n7 n8 n9"},
        {"1234", "n1 n2 n3 n4"},
        {"22125550123", "n2 n2 n1 pause n2 n5 n5 pause n5 n0 n1 pause n2 n3"},
        {"012345678901", "n0 n1 n2 pause n3 n4 n5 pause n6 n7 n8 pause n9 n0 n1"},
        {"12345", "n1 n2 n3 pause n4 n5"},
        {"", ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.number);
        EXPECT_EQ(s(ivr_spell_tel(str(r.number))), expand(r.said));
    }
}

} // namespace

namespace {

// Every prompt the builders can name is made at build time, in English and
// in German.
TEST(PromptFiles, EveryBuilderPromptExistsInBothLanguages)
{
    zones();
    std::set<std::string> items;
    auto add = [&](str const& list) {
        for (int i = 0;; i++) {
            str const item = list.get_field(i, ' ');
            if (item.empty())
                break;
            items.insert(s(item));
        }
    };
    for (char const* order : {"en", "de"}) {
        ctrl_write_setting(ctrl_settings::language_audio, str(order));
        for (int n = -1; n < 3000; n++)
            add(ivr_number(n));
    }
    ctrl_write_setting(ctrl_settings::language_audio, str());
    for (int day = 0; day < 366; day++)
        for (int hour = 0; hour < 24; hour++)
            for (char const* language : {"en", "de"})
                add(ivr_time(atimestamp(1704067200u + unsigned(day) * 86400u + unsigned(hour) * 3600u + 1860u),
                    atimestamp(1704067200u + 400u * 86400u), str(language), str("UTC")));
    add(ivr_time(atimestamp(1704067200u), atimestamp(1704067200u + 3600u), str("en"), str("UTC")));
    add(ivr_time(atimestamp(1704067200u), atimestamp(1704067200u + 86400u), str("en"), str("UTC")));
    for (int d = 0; d < 10; d++)
        add(ivr_press(d));
    add(ivr_press(str("*")));
    add(ivr_press(str("#")));
    add(ivr_spell(str("0123456789*#+-.")));
    for (char const* language : {"en", "de"}) {
        for (std::string const& item : items) {
            if (item.rfind("space", 0) == 0)
                continue;
            ASSERT_EQ(item.rfind("$a/", 0), 0u) << item;
            std::string const path = test_support::prompts_dir() + "/audio_" + language + "/" + item.substr(3);
            std::ifstream f(path, std::ios::binary);
            EXPECT_TRUE(f.good()) << path;
        }
    }
}

} // namespace
