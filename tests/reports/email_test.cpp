#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports/email.h"

namespace {

str email_S(std::string const& s) { return str(s.data(), int(s.size())); }

std::vector<std::string> split(std::string const& body, std::string const& boundary)
{
    std::vector<std::string> r;
    for (str const& p : mime_split_up(email_S(body), email_S(boundary)))
        r.emplace_back(reinterpret_cast<char const*>(p.bytes()), size_t(p.length()));
    return r;
}

struct split_case {
    char const* name;
    std::string body;
    std::vector<std::string> pieces;
};

std::string const preamble = "This is a multi-part message in MIME format.\r\n\r\n";
std::string const part1 = "Content-Type: text/plain\r\n\r\nhello\r\n";
std::string const part2 = "Content-Type: application/sdp\r\n\r\nv=0\r\n";

TEST(MimeSplitUp, Cases)
{
    split_case const cases[] = {
        {"preamble, two parts and the closing delimiter",
            preamble + "--b-1\r\n" + part1 + "--b-1\r\n" + part2 + "--b-1--\r\n", {preamble, part1, part2}},
        {"without the closing delimiter the last part is lost", preamble + "--b-1\r\n" + part1 + "--b-1\r\n" + part2,
            {preamble, part1}},
        {"no preamble: nothing before the first delimiter", "--b-1\r\n" + part1 + "--b-1\r\n" + part2 + "--b-1--",
            {part1, part2}},
        {"back-to-back delimiters give no empty piece", "--b-1\r\n--b-1\r\n" + part1 + "--b-1--", {part1}},
        {"only the CR LF after a delimiter is dropped", "--b-1\nx\r\n--b-1\r\n\r\ny\r\n--b-1--",
            {"\nx\r\n", "\r\ny\r\n"}},
        {"text after the closing delimiter is ignored", "--b-1\r\n" + part1 + "--b-1--\r\n--b-1\r\nlate\r\n--b-1--",
            {part1}},
        {"a boundary that never occurs", "--other\r\n" + part1 + "--other--", {}},
        {"empty body", "", {}},
    };
    for (split_case const& c : cases)
        EXPECT_EQ(split(c.body, "b-1"), c.pieces) << c.name;
}

TEST(MimeSplitUp, BoundaryIsTakenAsGiven)
{
    // Callers unquote a boundary="..." parameter; the quotes are not part of
    // the delimiter line.
    std::string const body = "--simple\r\n" + part1 + "--simple--\r\n";
    EXPECT_EQ(split(body, "simple"), std::vector<std::string>({part1}));
    EXPECT_TRUE(split(body, "\"simple\"").empty());
    // A boundary with blanks and quote characters inside matches literally.
    std::string const odd = "--a \"b\"\r\n" + part2 + "--a \"b\"--";
    EXPECT_EQ(split(odd, "a \"b\""), std::vector<std::string>({part2}));
}

TEST(MimeSplitUp, PiecesAreViewsOfTheBody)
{
    str const body = email_S(preamble + "--b-1\r\n" + part1 + "--b-1--");
    std::vector<str> const parts = mime_split_up(body, email_S("b-1"));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].bytes(), body.bytes());
    EXPECT_EQ(parts[1].bytes(), body.bytes() + preamble.size() + 7);
}

} // namespace
