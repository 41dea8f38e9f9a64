// The texts that list builders write into a page (column heads) against the
// built-in dictionary: each item, in the section of every page that holds
// the builder's tag, has an English and a German text.

#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "web/dict.h"
#include "webadmin/account_list.h"

namespace {

str S(std::string const& v) { return str(v.data(), int(v.size())); }
std::string s(str const& v) { return std::string(reinterpret_cast<char const*>(v.bytes()), size_t(v.length())); }

std::string read(std::filesystem::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(DictionaryHeads, TagsWriteHeadsWithTextsInBothLanguages)
{
    std::filesystem::path const builtin = std::filesystem::path(test_support::source_dir()) / "builtin";
    ASSERT_EQ(s(load_lang_dict(S(read(builtin / "dict.txt")))), "en de");
    struct tag_items {
        std::string tag;
        std::span<char const* const> items;
    };
    std::vector<tag_items> const tags = {{"column_headers", column_header_items()}};
    int pages = 0;
    for (auto const& e : std::filesystem::directory_iterator(builtin)) {
        if (e.path().extension() != ".htm")
            continue;
        std::string const name = e.path().filename().string();
        std::string const text = read(e.path());
        for (tag_items const& t : tags) {
            if (text.find("{ssi " + t.tag + "}") == std::string::npos)
                continue;
            pages++;
            for (char const* item : t.items)
                for (char const* lang : {"en", "de"})
                    EXPECT_FALSE(s(lang_dict4(S(name), str(item), str(lang))).empty())
                        << name << ": {ssi " << t.tag << "} writes " << item << " without a text in " << lang;
        }
    }
    EXPECT_GT(pages, 0) << "no page holds the tags";
}

} // namespace
