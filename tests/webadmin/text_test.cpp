// The pieces of the administration that are pure text: the multipart split,
// the selection fields of the bulk actions and the small HTML and display
// builders.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/timezones.h"
#include "tests/support/text.h"
#include "webadmin/actions.h"
#include "webadmin/html_lists.h"

using test_text::make;
using test_text::text;
using test_text::visible;

namespace {

std::string part(std::string const& boundary, std::string const& headers, std::string const& value)
{
    return "--" + boundary + "\r\n" + headers + "\r\n\r\n" + value + "\r\n";
}

std::string const b = "xYz0123";
char const bin_bytes[] = " \t\x00\x01\r\n--xYz012\r\n\xff\xfe end \t";
std::string const bin(bin_bytes, sizeof bin_bytes - 1);

TEST(Multipart, SplitsFieldsKeepingFilesExact)
{
    struct row {
        char const* what;
        std::string body;
        bool whole;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    std::string const closing = "--" + b + "--\r\n";
    std::vector<row> const rows = {
        {"text fields lose blanks and tabs at their ends",
            part(b, "Content-Disposition: form-data; name=\"a\"", "  42\t") +
                part(b, "content-disposition: form-data; NAME=b", "x y") + closing,
            true, {{"a", "42"}, {"b", "x y"}}},
        {"a file keeps every byte, its ends too",
            part(b,
                "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\nContent-Type: "
                "application/octet-stream",
                bin) +
                closing,
            true, {{"file", bin}}},
        {"an empty file name still marks a file",
            part(b, "Content-Disposition: form-data; name=\"f\"; filename=\"\"", " x ") + closing, true,
            {{"f", " x "}}},
        {"a typed part is a file",
            part(b, "Content-Disposition: form-data; name=\"f\"\r\nContent-Type: text/plain", "\tx") + closing, true,
            {{"f", "\tx"}}},
        {"a quoted file name may hold a semicolon",
            part(b, "Content-Disposition: form-data; filename=\"a;name=x\"; name=\"g\"", " v") + closing, true,
            {{"g", " v"}}},
        {"a preamble, padding after a delimiter, a later part replaces",
            "preamble\r\n" + part(b + "  ", "Content-Disposition: form-data; name=\"a\"", "1") +
                part(b, "Content-Disposition: form-data; name=\"a\"", "2") + closing,
            true, {{"a", "2"}}},
        {"a part without a name is dropped",
            part(b, "Content-Disposition: form-data", "x") + part(b, "Content-Disposition: form-data; name=k", "v") +
                closing,
            true, {{"k", "v"}}},
        {"a part whose header block is empty is no field",
            "--" + b + "\r\n\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" +
                part(b, "Content-Disposition: form-data; name=k", "v") + closing,
            true, {{"k", "v"}}},
        {"a padding line that ends at the next delimiter's line break leaves no part between",
            "--" + b + " junk\r\n" + part(b, "Content-Disposition: form-data; name=k", "v") + closing, true,
            {{"k", "v"}}},
        {"a padding line longer than a KiB",
            "--" + b + std::string(3000, ' ') + "\r\nContent-Disposition: form-data; name=k\r\n\r\nv\r\n" + closing,
            true, {{"k", "v"}}},
        {"a part without an empty line is all header",
            "--" + b + "\r\nContent-Disposition: form-data; name=k\r\n" + closing, true, {{"k", ""}}},
        {"a header block that does not end within 64 KiB: no form",
            "--" + b + "\r\nContent-Disposition: form-data; name=k\r\nX-Long: " + std::string(70000, 'x') +
                "\r\n\r\nv\r\n" + closing,
            false, {}},
        {"a line break before the first delimiter",
            "\r\n" + part(b, "Content-Disposition: form-data; name=k", "v") + closing, true, {{"k", "v"}}},
        {"an empty form", closing, true, {}},
        {"cut short: no closing delimiter",
            part(b, "Content-Disposition: form-data; name=\"a\"", "1") + "--" + b + "\r\n", false, {}},
        {"cut in the middle of a value", part(b, "Content-Disposition: form-data; name=\"a\"", "12345").substr(0, 50),
            false, {}},
        {"another boundary", part("other", "Content-Disposition: form-data; name=\"a\"", "1") + "--other--\r\n", false,
            {}},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        form_fields fields;
        fields[str("kept")] = str("before");
        EXPECT_EQ(split_multipart(make(r.body), make(b), fields), r.whole) << visible(r.body);
        if (!r.whole) {
            EXPECT_EQ(fields.size(), 1u); // nothing of a broken body
            continue;
        }
        fields.erase(str("kept"));
        std::vector<std::pair<std::string, std::string>> got;
        for (auto const& f : fields)
            got.emplace_back(text(f.first), text(f.second));
        EXPECT_EQ(got, r.fields);
    }
    form_fields none;
    EXPECT_FALSE(split_multipart(make(closing), str(), none)); // no boundary, no form
}

TEST(BulkSelection, FieldNamesSelectAliases)
{
    struct row {
        char const* name;
        int alias;
    } const rows[] = {
        {"extensions_12", 12},
        {"x__7", 7},
        {"_hunts_3", 3},
        {"acc_action", 0},
        {"delete_selected", 0},
        {"foo_0", 0},
        {"foo_-4", 0},
        {"foo", 0},
        {"a_9_x", 9},
    };
    for (row const& r : rows)
        EXPECT_EQ(selected_alias(str(r.name)), r.alias) << r.name;
}

TEST(HtmlBuilders, ValuesAreEscapedWhereTheyLand)
{
    EXPECT_EQ(text(get_input(str("n\""), str("<b>&'"), str("c"))),
        "<input name=\"n&#34;\" value=\"&#60;b&#62;&#38;&#39;\" class=\"c\">");
    EXPECT_EQ(text(add_option(str("5"), str("<five>"), str("05"))), "<option value=\"5\">&#60;five&#62;</option>\r\n");
    EXPECT_EQ(text(add_option(str("5\""), str("five"), str("5\""))),
        "<option value=\"5&#34;\" selected=\"selected\">five</option>\r\n");
    std::map<str, str> rows;
    EXPECT_EQ(text(get_sorted_list(rows, true)), "");
    rows[str("b")] = str("<td>2</td>");
    rows[str("a")] = str("<td>1</td>");
    EXPECT_EQ(text(get_sorted_list(rows, true)), "<tr><td>1</td></tr>\r\n<tr><td>2</td></tr>\r\n");
    EXPECT_EQ(text(get_sorted_list(rows, false)), "<td>1</td>\r\n<td>2</td>\r\n");
}

TEST(DisplayTexts, DurationsScriptsAndTemplates)
{
    struct row {
        char const* in;
        char const* out;
    } const durations[] = {{"3725", "1:02:05"}, {"125", "02:05"}, {"0", "00:00"}, {"", ""}, {"59", "00:59"},
        {"3600", "1:00:00"}, {"-5", "00:00"}};
    for (row const& r : durations)
        EXPECT_EQ(text(get_display_duration(str(r.in))), r.out) << r.in;
    EXPECT_EQ(text(get_javascript(str("a'b\\c\r\nd\"e"))), "a\\'b\\\\c\\nd\"e");
    EXPECT_EQ(text(substitute_template(str("a$1b$2c$$d$x"), str("X"), str("Y"))), "aXbYc$d");
    EXPECT_EQ(text(substitute_template(str("end$"), str("X"), str("Y"))), "end");
    EXPECT_EQ(text(substitute_template(str("$2$1"), str("X"), str("Y"))), "YX");
}

TEST(DisplayTexts, TimesByZoneAndLanguage)
{
    load_timezones(str("<timezones><zone name=\"UTC\"><gmt_offset>0</gmt_offset></zone>"
                       "<zone name=\"Clock12\"><gmt_offset>0</gmt_offset><ampm>12</ampm></zone></timezones>"));
    struct row {
        char const* time;
        char const* zone;
        char const* language;
        bool year;
        char const* out;
    } const rows[] = {
        {"1435910820", "UTC", "de", true, "03.07.2015 08:07"},
        {"1435910820", "UTC", "de", false, "03.07 08:07"},
        {"1435910820.250", "UTC", "en", true, "2015/07/03 08:07"},
        {"1435910820", "UTC", "en", false, "07/03 08:07"},
        {"1435928700", "Clock12", "en", false, "07/03 1:05P"},
        {"1435914300", "Clock12", "en", false, "07/03  9:05A"},
        {"1435881900", "Clock12", "de", true, "2015/07/03 12:05A"},
        {"1435925100", "Clock12", "en", false, "07/03 12:05P"},
    };
    for (row const& r : rows)
        EXPECT_EQ(text(get_display_time(str(r.time), str(r.zone), str(r.language), r.year)), r.out)
            << r.time << " " << r.zone << " " << r.language;
}

} // namespace
