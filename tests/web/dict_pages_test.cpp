// The built-in pages against the built-in dictionary: every text a page
// shows comes from dict.txt, in English and with a German text of its own,
// looked up through the same functions the pages use.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "web/dict.h"

namespace {

str S(std::string const& v) { return str(v.data(), int(v.size())); }
std::string dict_pages_s(str const& v) { return std::string(reinterpret_cast<char const*>(v.bytes()), size_t(v.length())); }

// Texts that German writes as English does: names of products, protocols
// and formats, and words both languages share. Every German text in
// dict.txt equal to its English one must be here.
std::set<std::string> const same_in_both = {
    // Words German shares.
    "Code", "Domain", "Domains", "Gateway", "Mailbox", "Name", "Portal", "PIN", "Ports", "Proxy", "Status", "System", "Version",
    "Web:", "Audio", "Agent",
    // Protocols and formats, as written on the wire.
    "IVR", "https://", "type;alias;first_name;display_name;password;web_pass",
    // Each language offered under its own name.
    "English", "Deutsch",
};

std::string read(std::filesystem::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::filesystem::path builtin() { return std::filesystem::path(test_support::source_dir()) / "builtin"; }

std::vector<std::filesystem::path> pages()
{
    std::vector<std::filesystem::path> out;
    for (auto const& e : std::filesystem::directory_iterator(builtin()))
        if (e.path().extension() == ".htm")
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The space-separated fields of a directive's text.
std::vector<std::string> fields(std::string const& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string f; in >> f;)
        out.push_back(f);
    return out;
}

struct lookup {
    std::string file, item; // as the page's lookup names them
    std::string where;
};

// Every dictionary item a page names: {lng item}, {ssi li item}, the
// entries of the menu bars, the buttons.
std::vector<lookup> lookups_of(std::string const& name, std::string const& text)
{
    std::vector<lookup> out;
    static std::regex const directive(R"re(\{(lng|ssi) ([^}]*)\})re");
    for (auto i = std::sregex_iterator(text.begin(), text.end(), directive); i != std::sregex_iterator(); ++i) {
        std::vector<std::string> const f = fields((*i)[2].str());
        if (f.empty())
            continue;
        std::string const where = name + ": " + (*i)[0].str();
        if ((*i)[1] == "lng") {
            out.push_back({name, f[0], where});
            continue;
        }
        if (f[0] == "li" && f.size() > 1)
            out.push_back({name, f[1], where});
        else if (f[0] == "button" && f.size() > 1)
            out.push_back({"button", f[1], where});
        else if (f[0] == "header1_v4" || f[0] == "header1") {
            // Pairs of item (an optional "/condition" after it) and link.
            for (size_t k = 2; k + 1 < f.size(); k += 2)
                out.push_back({"menu", f[k].substr(0, f[k].find('/')), where});
        }
    }
    return out;
}

class PagesAndDictionary : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(dict_pages_s(load_lang_dict(S(read(builtin() / "dict.txt")))), "en de");
    }
};

TEST_F(PagesAndDictionary, EveryItemHasAnEnglishAndAGermanText)
{
    int items = 0;
    for (auto const& page : pages()) {
        std::string const name = page.filename().string();
        for (lookup const& l : lookups_of(name, read(page))) {
            items++;
            std::string const en = dict_pages_s(lang_dict3(S(l.file), S(l.item), S("en")));
            std::string const de = dict_pages_s(lang_dict3(S(l.file), S(l.item), S("de")));
            EXPECT_FALSE(en.empty()) << l.where << ": no English text";
            // The German lookup's own steps, before it falls back to English.
            std::string const of = l.item.substr(0, l.item.find('#'));
            std::string const oi = l.item.find('#') == std::string::npos ? "" : l.item.substr(l.item.find('#') + 1);
            bool const own = !dict_pages_s(lang_dict4(S(l.file), S(l.item), S("de"))).empty()
                || (!oi.empty() && !dict_pages_s(lang_dict4(S(of), S(oi), S("de"))).empty())
                || !dict_pages_s(lang_dict4(str(), S(l.item), S("de"))).empty();
            EXPECT_TRUE(own) << l.where << ": no German text (English \"" << en << "\" shown)";
            if (own && de == en) {
                EXPECT_TRUE(same_in_both.count(en)) << l.where << ": German \"" << de
                                                    << "\" is the English text; add it to same_in_both if right";
            }
        }
    }
    EXPECT_GT(items, 100);
}

// A German text the same as its English one anywhere in dict.txt is one of
// the listed exceptions, so that a text copied over untranslated shows.
TEST_F(PagesAndDictionary, GermanEqualToEnglishOnlyWhereListed)
{
    std::istringstream in(read(builtin() / "dict.txt"));
    std::string line;
    std::getline(in, line);
    int number = 1;
    while (std::getline(in, line)) {
        number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> cells;
        std::istringstream cell_in(line);
        for (std::string c; std::getline(cell_in, c, '\t');)
            cells.push_back(c);
        if (cells.size() < 4 || cells[2].empty())
            continue;
        EXPECT_FALSE(cells[3].empty()) << "dict.txt line " << number << " (" << cells[1] << "): no German text";
        if (cells[2] == cells[3]) {
            EXPECT_TRUE(same_in_both.count(cells[2]))
                << "dict.txt line " << number << " (" << cells[1] << "): German \"" << cells[3]
                << "\" is the English text; add it to same_in_both if right";
        }
    }
}

// What a page shows outside the directives: text between the tags and the
// attributes a reader sees or hears (alt, title, a placeholder of words,
// aria-label, the questions the scripts ask, the value of a button, the
// strings of a handler). Any word there would stay English in German.
std::vector<std::string> literal_texts(std::string text)
{
    static std::regex const comment(R"re(<!--[\s\S]*?-->)re");
    static std::regex const code(R"re(<(script|style)\b[\s\S]*?</\1>)re");
    static std::regex const directive(R"re(\{(lng|ssi|loop)[^}]*\})re");
    text = std::regex_replace(text, directive, " ");
    text = std::regex_replace(text, comment, " ");
    text = std::regex_replace(text, code, " ");
    std::vector<std::string> out;
    static std::regex const shown_attribute(R"re(\b(alt|title|aria-label|data-ask|data-confirm[a-z-]*)="([^"]*)\")re");
    // A placeholder of one word is a sample value ("https://", an address),
    // not a text; one of several words is a text.
    static std::regex const placeholder(R"re(\bplaceholder="([^"]* [^"]*)\")re");
    // A handler's quoted strings are what it shows (a question to confirm).
    static std::regex const handler(R"re(\bon[a-z]+="([^"]*)\")re");
    static std::regex const quoted(R"re('([^']*)')re");
    static std::regex const button(R"re(<input\b[^>]*type="(submit|button|reset)"[^>]*>)re");
    static std::regex const value(R"re(\bvalue="([^"]*)\")re");
    static std::regex const tag(R"re(<[^>]*>)re");
    static std::regex const entity(R"re(&[#A-Za-z0-9]+;)re");
    static std::regex const word(R"re([A-Za-z]{2,})re");
    auto keep = [&](std::string t) {
        t = std::regex_replace(t, entity, " ");
        if (std::regex_search(t, word)) {
            t.erase(0, t.find_first_not_of(" \t\r\n"));
            t.erase(t.find_last_not_of(" \t\r\n") + 1);
            out.push_back(t);
        }
    };
    for (auto i = std::sregex_iterator(text.begin(), text.end(), tag); i != std::sregex_iterator(); ++i) {
        std::string const t = (*i)[0].str();
        for (auto a = std::sregex_iterator(t.begin(), t.end(), shown_attribute); a != std::sregex_iterator(); ++a)
            keep((*a)[2].str());
        for (auto a = std::sregex_iterator(t.begin(), t.end(), placeholder); a != std::sregex_iterator(); ++a)
            keep((*a)[1].str());
        for (auto h = std::sregex_iterator(t.begin(), t.end(), handler); h != std::sregex_iterator(); ++h) {
            std::string const code = (*h)[1].str();
            for (auto q = std::sregex_iterator(code.begin(), code.end(), quoted); q != std::sregex_iterator(); ++q)
                keep((*q)[1].str());
        }
        std::smatch v;
        if (std::regex_search(t, button) && std::regex_search(t, v, value))
            keep(v[1].str());
    }
    std::istringstream between(std::regex_replace(text, tag, "\n"));
    for (std::string piece; std::getline(between, piece);)
        keep(piece);
    return out;
}

// Every part the pages once announced for later is built; what the system
// does not do is said as such. No page, and no text it looks up in either
// language, still announces a part as coming.
TEST_F(PagesAndDictionary, NoPageSaysAPartIsNotBuiltYet)
{
    auto lower = [](std::string t) {
        for (char& c : t)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        return t;
    };
    // clang-format off
    char const* const phrases[] = {
        "not built", "notbuilt", "not_built", "nb_", "later version", "no page yet",
        "noch nicht gebaut", "späteren version", "noch keine seite",
    };
    // clang-format on
    int texts = 0;
    for (auto const& page : pages()) {
        std::string const name = page.filename().string();
        std::vector<std::pair<std::string, std::string>> shown = {{name, read(page)}};
        for (lookup const& l : lookups_of(name, shown.front().second))
            for (char const* lang : {"en", "de"})
                shown.push_back({l.where + " (" + lang + ")", dict_pages_s(lang_dict3(S(l.file), S(l.item), S(lang)))});
        for (auto const& [where, text] : shown) {
            texts++;
            for (char const* phrase : phrases)
                EXPECT_EQ(lower(text).find(phrase), std::string::npos) << where << " says \"" << phrase << "\"";
        }
    }
    EXPECT_GT(texts, 200);
}

TEST_F(PagesAndDictionary, PagesShowNoTextOutsideTheDictionary)
{
    for (auto const& page : pages())
        for (std::string const& t : literal_texts(read(page)))
            ADD_FAILURE() << page.filename().string() << " shows \"" << t << "\" without the dictionary";
}

} // namespace
