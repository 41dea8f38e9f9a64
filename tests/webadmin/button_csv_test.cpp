// The CSV list of keys as the button form reads it: which lines become
// keys and which are left out.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "webadmin/button_forms.h"

namespace {

std::string keys_of(char const* text)
{
    std::string out;
    for (csv_key const& k : parse_button_csv(str(text)))
        out += std::string(k.number.cbuffer(), size_t(k.number.length())) + "/" +
            std::string(k.type.cbuffer(), size_t(k.type.length())) + "/" +
            std::string(k.parameter.cbuffer(), size_t(k.parameter.length())) + "/" +
            std::string(k.label.cbuffer(), size_t(k.label.length())) + "|";
    return out;
}

TEST(ButtonCsv, LinesThatBecomeKeys)
{
    struct row {
        char const* what;
        char const* text;
        char const* keys;
    } const rows[] = {
        {"numbers 1 to 138 and dnd", "1;speed;123;Boss\r\n138;blf;41;\r\ndnd;dnd;;\r\n",
            "1/speed/123/Boss|138/blf/41/|dnd/dnd//|"},
        {"0 and 139 are no key numbers", "0;speed;1;\n139;speed;2;\n5;speed;3;x\n", "5/speed/3/x|"},
        {"a line without a type", "4;;41;Ann\n", ""},
        {"a word as number", "one;speed;1;\n", ""},
        {"quoted cells", "2;speed;\"12;3\";\"A \"\"B\"\"\"\n", "2/speed/12;3/A \"B\"|"},
        {"nothing", "", ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(keys_of(r.text), r.keys);
    }
}

} // namespace
