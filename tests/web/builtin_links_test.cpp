// The links of the built-in pages: every menu entry, tile, sub-menu and plain
// link of a page names a file the program carries (or one the server makes
// itself), and every help link leads to a built-in help page with that
// section. Read from the packed files, as the server serves them.

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/webpages.h"
#include "web/dict.h"

namespace {

std::string text_of(std::string const& name)
{
    str content = web_pages::get_default(str(name.c_str()));
    return std::string(content.c_str(), size_t(content.length()));
}

bool carried(std::string const& name)
{
    builtin_blob const* b = find_builtin(name.c_str());
    return b != nullptr && b->size > 0;
}

// Files the server answers without a built-in file of the name.
bool made_by_server(std::string const& name)
{
    static std::set<std::string> const made = {"pbx.tar", "config.xml", "logout.htm", "ajax.htm", "img/l11.gif"};
    return made.count(name) != 0;
}

// The target of a link as a file name: no query, no fragment, no leading
// slash; empty for links that leave the pages (other sites, anchors,
// scripts, values a tag fills in).
std::string target(std::string href)
{
    if (href.empty() || href[0] == '#' || href.find('{') != std::string::npos || href.find("://") != std::string::npos ||
        href.rfind("mailto:", 0) == 0 || href.rfind("javascript:", 0) == 0)
        return std::string();
    href = href.substr(0, href.find_first_of("?#"));
    while (!href.empty() && href[0] == '/')
        href.erase(0, 1);
    return href;
}

struct link {
    std::string page, href;
};

std::vector<link> links_of(std::string const& page)
{
    std::vector<link> out;
    std::string const text = text_of(page);
    static std::regex const attribute(R"re((?:href|src|action)="([^"]*)")re");
    for (std::sregex_iterator i(text.begin(), text.end(), attribute), end; i != end; ++i)
        out.push_back({page, (*i)[1].str()});
    // The menu tags: a label, then the page it opens, pair after pair.
    static std::regex const menu(R"re(\{ssi header[12](?:_v4)? menu ([^}]*)\})re");
    for (std::sregex_iterator i(text.begin(), text.end(), menu), end; i != end; ++i) {
        std::string const rest = (*i)[1].str();
        std::vector<std::string> words;
        for (size_t a = 0; a < rest.size();) {
            size_t const b = rest.find(' ', a);
            std::string const w = rest.substr(a, b == std::string::npos ? std::string::npos : b - a);
            if (!w.empty())
                words.push_back(w);
            if (b == std::string::npos)
                break;
            a = b + 1;
        }
        for (size_t k = 1; k < words.size(); k += 2)
            out.push_back({page, words[k]});
    }
    return out;
}

class BuiltinLinks : public ::testing::Test {
protected:
    void SetUp() override { web_pages::init(); }

    // The pages of the administrators, the login and what they include.
    // The user's pages and the portal are walked with their own menus.
    std::vector<std::string> pages() const
    {
        std::vector<std::string> names;
        for (int i = 0; i < builtin_blob_count; i++) {
            std::string const name = builtin_blobs[i].name;
            bool const page = name.size() > 4 && name.compare(name.size() - 4, 4, ".htm") == 0;
            bool const admin = name.rfind("reg_", 0) == 0 || name.rfind("dom_", 0) == 0 || name == "login.htm";
            if (page && admin)
                names.push_back(name);
        }
        return names;
    }
};

TEST_F(BuiltinLinks, EveryLinkOfEveryPageNamesAFileTheServerHas)
{
    std::vector<std::string> const names = pages();
    ASSERT_GT(names.size(), 20u);
    int checked = 0;
    for (std::string const& page : names)
        for (link const& l : links_of(page)) {
            std::string const file = target(l.href);
            if (file.empty())
                continue;
            checked++;
            EXPECT_TRUE(carried(file) || made_by_server(file)) << l.page << " links to " << l.href;
        }
    EXPECT_GT(checked, 100);
}

// The two menu bars and the two home pages reach every page of their role.
TEST_F(BuiltinLinks, MenusAndTilesReachTheirPages)
{
    struct expect {
        char const* page;
        std::vector<char const*> targets;
    };
    std::vector<expect> const cases = {
        {"reg_header.htm", {"reg_status.htm", "reg_domains.htm", "reg_settings.htm", "reg_system.htm", "reg_email.htm",
                               "reg_plug_ip.htm", "reg_texts.htm"}},
        {"dom_header.htm", {"dom_status.htm", "dom_accounts.htm", "dom_trunks.htm", "dom_dialplans.htm", "dom_settings.htm"}},
        {"reg_index.htm", {"reg_status.htm", "reg_email.htm", "reg_plug_ip.htm"}},
        {"dom_index.htm", {"dom_status.htm", "dom_settings.htm", "dom_adrbook.htm"}},
        {"dom_status.htm", {"dom_calls.htm"}},
        {"reg_system.htm", {"reg_moh.htm", "reg_certificate.htm", "reg_access.htm"}},
    };
    for (expect const& c : cases) {
        std::set<std::string> found;
        for (link const& l : links_of(c.page))
            found.insert(target(l.href));
        for (char const* t : c.targets) {
            EXPECT_EQ(found.count(t), 1u) << c.page << " has no link to " << t;
            EXPECT_TRUE(carried(t)) << t;
        }
    }
}

// Every help link points at a built-in help page, and at a section it has.
TEST_F(BuiltinLinks, HelpLinksLeadToSectionsOfBuiltInPages)
{
    std::string const text = text_of("helplinks.txt");
    ASSERT_FALSE(text.empty());
    int links = 0;
    bool rooted = false;
    for (size_t a = 0; a < text.size();) {
        size_t b = text.find('\n', a);
        if (b == std::string::npos)
            b = text.size();
        std::string line = text.substr(a, b - a);
        a = b + 1;
        if (line.empty() || line[0] == '#')
            continue;
        size_t const colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        std::string const key = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (key == "path") {
            // The system's own web server is the help root.
            EXPECT_EQ(value, "/");
            rooted = true;
            continue;
        }
        links++;
        std::string const file = value.substr(0, value.find('#'));
        ASSERT_TRUE(carried(file)) << key << ": " << value;
        // The help page of a role is open to the role of the page.
        EXPECT_EQ(file.substr(0, 4), key.substr(0, 4)) << key << ": " << value;
        if (value.find('#') != std::string::npos) {
            std::string const anchor = value.substr(value.find('#') + 1);
            EXPECT_NE(text_of(file).find("id=\"" + anchor + "\""), std::string::npos) << key << ": " << value;
        }
    }
    EXPECT_TRUE(rooted);
    EXPECT_GT(links, 40);
    // The pages built so far name their help.
    for (char const* page : {"reg_email.htm", "reg_plug_ip.htm", "dom_settings.htm", "dom_status.htm"})
        EXPECT_NE(text_of(page).find("{ssi help "), std::string::npos) << page;
}

// Every text of the administrators' pages comes from the dictionary, in
// English and in German: no item a page names is missing in either.
TEST_F(BuiltinLinks, EveryItemOfTheAdministratorsPagesIsInEnglishAndGerman)
{
    load_lang_dict(str(text_of("dict.txt").c_str()));
    auto known = [](std::string const& page, std::string const& item, char const* language) {
        str const lang(language);
        if (!lang_dict4(str(page.c_str()), str(item.c_str()), lang).empty())
            return true;
        size_t const hash = item.find('#');
        if (hash != std::string::npos &&
            !lang_dict4(str(item.substr(0, hash).c_str()), str(item.substr(hash + 1).c_str()), lang).empty())
            return true;
        return !lang_dict4(str(), str(item.c_str()), lang).empty();
    };
    static std::regex const lng(R"re(\{lng ([^}\s]+)\s*\})re");
    int items = 0;
    for (std::string const& page : pages()) {
        std::string const text = text_of(page);
        for (std::sregex_iterator i(text.begin(), text.end(), lng), end; i != end; ++i) {
            std::string const item = (*i)[1].str();
            items++;
            EXPECT_TRUE(known(page, item, "en")) << page << ": " << item << " has no English text";
            EXPECT_TRUE(known(page, item, "de")) << page << ": " << item << " has no German text";
        }
    }
    EXPECT_GT(items, 300);
}

} // namespace
