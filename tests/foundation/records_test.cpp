#include "foundation/str.h"
#include "test_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

using test_text::make;
using test_text::text;
using test_text::visible;

char const lws[] = " \t\r\n";

struct lookup_row {
    std::string text;
    std::string key;
    std::string alt_key; // empty: the form without an alternative key
    char sep;
    std::string strip;
    std::string record;  // get_record
    std::string content; // get_record_content
};

std::string const headers = "Content-Length: 12\r\nTo: x\r\n";
std::string const compact = "Content-Type: a/b\r\nL: 7\r\nTo: x\r\n";

lookup_row const lookup_rows[] = {
    {headers, "content-length", "", ':', lws, "Content-Length: 12", "12"},
    {headers, "CONTENT-LENGTH", "", ':', lws, "Content-Length: 12", "12"},
    {headers, "To", "", ':', lws, "To: x", "x"},
    {headers, "From", "", ':', lws, "", ""},
    {headers, "Content", "", ':', lws, "", ""}, // a prefix of a name is not the name
    // the alternative key, itself matched without regard to case
    {"l: 7\r\nTo: x\r\n", "Content-Length", "l", ':', lws, "l: 7", "7"},
    {compact, "Content-Length", "l", ':', lws, "L: 7", "7"},
    {compact, "Content-Length", "", ':', lws, "", ""},
    {"Content-Length: 3\r\nl: 7\r\n", "Content-Length", "l", ':', lws, "Content-Length: 3", "3"},
    {"l: 7\r\nContent-Length: 3\r\n", "Content-Length", "l", ':', lws, "l: 7", "7"}, // the first record wins
    // folding after CR LF only
    {"Subject: a\r\n b\r\nTo: x\r\n", "subject", "", ':', lws, "Subject: a\r\n b", "a\r\n b"},
    {"Subject: a\r\n\tb\r\n", "Subject", "", ':', lws, "Subject: a\r\n\tb", "a\r\n\tb"},
    {"Subject: a\n b\n", "Subject", "", ':', lws, "Subject: a", "a"},
    {"Subject: a\n b\n", "b", "", ':', lws, " b", ""}, // a record of its own
    // the scan does not stop at the empty line
    {"To: x\r\n\r\nX-Body: 1", "x-body", "", ':', lws, "X-Body: 1", "1"},
    {"To: x\r\n\r\nbody\r\n", "body", "", ':', lws, "body", ""},
    // a line that starts with the separator
    {":a:b", "a", "", ':', lws, ":a:b", "b"},
    // the strip set: names and values
    {"  To  :  x  \r\n", "To", "", ':', lws, "  To  :  x  ", "x"},
    {"  To  :  x  \r\n", "To", "", ':', "", "", ""},
    {"To:  x  \r\n", "To", "", ':', "", "To:  x  ", "  x  "},
    {"<To>: <x>\r\n", "To", "", ':', "<> ", "<To>: <x>", "x"},
    // other separators
    {"v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n", "o", "", '=', lws, "o=- 1 1 IN IP4 10.0.0.1",
        "- 1 1 IN IP4 10.0.0.1"},
    {"v=0\r\na=fmtp:101 0-15\r\n", "a", "", '=', lws, "a=fmtp:101 0-15", "fmtp:101 0-15"},
    {"k=v=w\r\n", "k", "", '=', lws, "k=v=w", "v=w"},
    // values and texts that are empty
    {"To:\r\n", "To", "", ':', lws, "To:", ""},
    {"To\r\n", "To", "", ':', lws, "To", ""},
    {"To: \r\n", "To", "", ':', lws, "To: ", ""},
    {"", "To", "", ':', lws, "", ""},
    {"\r\n\r\n", "To", "", ':', lws, "", ""},
    {"Other: 1\r\n", "To", "", ':', lws, "", ""},
    // mixed line ends
    {"A: 1\nB: 2\rC: 3\n\rD: 4", "c", "", ':', lws, "C: 3", "3"},
    {"A: 1\nB: 2\rC: 3\n\rD: 4", "D", "", ':', lws, "D: 4", "4"},
    // the last line without a line end
    {"A: 1\r\nB: 2", "b", "", ':', lws, "B: 2", "2"},
};

TEST(RecordsLookup, get_record_and_content)
{
    for (lookup_row const& r : lookup_rows) {
        SCOPED_TRACE(
            "key '" + r.key + "' alt '" + r.alt_key + "' sep '" + std::string(1, r.sep) + "' in " + visible(r.text));
        str t = make(r.text);
        str key = make(r.key), strip = make(r.strip);
        if (r.alt_key.empty()) {
            EXPECT_EQ(text(t.get_record(key, r.sep, strip)), r.record);
            EXPECT_EQ(text(t.get_record_content(key, r.sep, strip)), r.content);
        }
        str alt = make(r.alt_key);
        EXPECT_EQ(text(t.get_record(key, alt, r.sep, strip)), r.record);
        EXPECT_EQ(text(t.get_record_content(key, alt, r.sep, strip)), r.content);
    }
}

TEST(RecordsLookup, results_are_views_of_the_text)
{
    str t("Content-Length: 12\r\nTo: x\r\n");
    str value = t.get_record_content(str("to"), ':', str::lws);
    str record = t.get_record(str("to"), ':', str::lws);
    EXPECT_EQ(text(value), "x");
    EXPECT_EQ(text(record), "To: x");
    EXPECT_EQ(t.count_references(), 3);
}

TEST(RecordsLookup, lookup_stays_inside_a_view)
{
    str whole("To: x\r\nFrom: y\r\n");
    str head = whole.leftstr(7);
    EXPECT_EQ(text(head.get_record_content(str("To"), ':', str::lws)), "x");
    EXPECT_TRUE(head.get_record(str("From"), ':', str::lws).empty());
}

TEST(RecordsSet, set_record_content)
{
    struct row {
        std::string text;
        std::string key;
        std::string alt_key;
        std::string value;
        char sep;
        std::string filler;
        std::string expected;
    };
    std::string const message = "From: a\r\nTo: x\r\n\r\nbody";
    row const rows[] = {
        {message, "To", "", "y", ':', " ", "From: a\r\nTo: y\r\n\r\nbody"},
        {message, "Via", "", "y", ':', " ", "From: a\r\nTo: x\r\nVia: y\r\n\r\nbody"},
        // the name keeps its letter case; the key only finds it
        {message, "to", "", "y", ':', " ", "From: a\r\nTo: y\r\n\r\nbody"},
        {"TO: x\r\n", "To", "", "y", ':', " ", "TO: y\r\n"},
        // a record after the empty line is not part of the header block
        {"A: 1\r\n\r\nTo: x\r\n", "To", "", "y", ':', " ", "A: 1\r\nTo: y\r\n\r\nTo: x\r\n"},
        {"\r\nbody", "To", "", "y", ':', " ", "To: y\r\n\r\nbody"},
        {"", "To", "", "y", ':', " ", "To: y\r\n"},
        // the last line without a line end gets one before the new record
        {"From: a", "To", "", "y", ':', " ", "From: a\r\nTo: y\r\n"},
        {"From: a\n", "To", "", "y", ':', " ", "From: a\nTo: y\r\n"},
        {"To: x", "To", "", "y", ':', " ", "To: y\r\n"},
        // a folded record is replaced whole
        {"Subject: a\r\n b\r\nTo: x\r\n", "Subject", "", "z", ':', " ", "Subject: z\r\nTo: x\r\n"},
        // the alternative key, matched without regard to case
        {"L: 7\r\nTo: x\r\n", "Content-Length", "l", "9", ':', " ", "L: 9\r\nTo: x\r\n"},
        {"l: 7\r\n", "Content-Length", "l", "9", ':', " ", "l: 9\r\n"},
        {"To: x\r\n", "Content-Length", "l", "9", ':', " ", "To: x\r\nContent-Length: 9\r\n"},
        // only the first match is replaced
        {"To: x\r\nTo: z\r\n", "To", "", "y", ':', " ", "To: y\r\nTo: z\r\n"},
        // the name is not stripped while setting
        {"To : x\r\n", "To", "", "y", ':', " ", "To : x\r\nTo: y\r\n"},
        // other separators and fillers
        {"v=0\r\ns=-\r\n", "s", "", "call", '=', "", "v=0\r\ns=call\r\n"},
        {"v=0\r\n", "c", "", "IN IP4 10.0.0.1", '=', "", "v=0\r\nc=IN IP4 10.0.0.1\r\n"},
        {"A: 1\r\n", "B", "", "", ':', " ", "A: 1\r\nB: \r\n"},
        // mixed line ends ahead of the match are kept as they are
        {"A: 1\nB: 2\rC: 3\r\n\r\n", "b", "", "9", ':', " ", "A: 1\nB: 9\r\nC: 3\r\n\r\n"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE("key '" + r.key + "' alt '" + r.alt_key + "' value '" + r.value + "' in " + visible(r.text));
        str t = make(r.text);
        str key = make(r.key), value = make(r.value), filler = make(r.filler);
        if (r.alt_key.empty()) {
            EXPECT_EQ(visible(text(t.set_record_content(key, value, r.sep, filler))), visible(r.expected));
        }
        EXPECT_EQ(visible(text(t.set_record_content(key, make(r.alt_key), value, r.sep, filler))), visible(r.expected));
        EXPECT_EQ(text(t), r.text) << "the source text is not changed";
    }
}

} // namespace
