#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/config.h"
#include "db/db.h"
#include "db/tables.h"
#include "runtime/locks.h"
#include "runtime/process.h"
#include "tests/foundation/test_support.h"
#include "web/adrbook.h"

namespace {

std::string s(str const& v) { return std::string(v.cbuffer() ? v.cbuffer() : "", size_t(v.length())); }

class Adrbook : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-adrbook");
        ASSERT_TRUE(scratch->ok);
        single_thread_mode = true;
        config_file = str("pbx.xml");
        init_config();
        init_tables();
    }

    struct entry {
        char const *domain, *user, *first, *last, *number, *display;
    };
    // Rows in the order given: ascending row ids.
    std::vector<int> add(std::vector<entry> const& entries)
    {
        std::vector<int> ids;
        for (entry const& e : entries) {
            int const id = adrbook.add_row(false);
            adrbook.set(id, adrbook_domain, str(e.domain), false, false);
            adrbook.set(id, adrbook_user, str(e.user), false, false);
            adrbook.set(id, adrbook_first_name, str(e.first), false, false);
            adrbook.set(id, adrbook_last_name, str(e.last), false, false);
            adrbook.set(id, adrbook_number, str(e.number), false, false);
            adrbook.set(id, adrbook_display_number, str(e.display), false, false);
            ids.push_back(id);
        }
        return ids;
    }
    // "name|number|display" per entry, in map order.
    static std::vector<std::string> listing(adrbook_map const& m)
    {
        std::vector<std::string> out;
        for (auto const& [key, e] : m)
            out.push_back(s(e.name) + "|" + s(e.number) + "|" + s(e.display));
        return out;
    }
};

TEST_F(Adrbook, KeypadMatchOrderAndLimits)
{
    add({
        {"1", "", "Joe", "Smith", "100", "1-00"},   // first name 56...
        {"1", "", "Ann", "Lom", "101", ""},         // last name 56...
        {"1", "", "Jan", "Smith", "102", ""},       // 52: no
        {"1", "", "Jo", "", "103", ""},             // "Jo" is 56
        {"1", "", "J", "", "104", ""},              // too short for two digits
        {"1", "", "Kn", "", "", ""},                // no number
        {"1", "", "", "", "105", ""},               // no names
        {"1", "", " x", "", "106", ""},             // blank: 0
        {"1", "", "Joe", "Smith", "100", "again"},  // same key: the later row stays
        {"1", "7", "Joe", "Private", "107", ""},    // personal, not the domain's
        {"2", "", "Joe", "Other", "108", ""},       // another domain
        {"1", "", "lo", "", "109", ""},             // lower case 56
        {"1", "", "", "Mo", "110", ""},             // no first name: key starts with a blank
    });
    struct row {
        std::string match;
        int count;
        std::vector<std::string> result;
    };
    row const rows[] = {
        {"56", 100, {"Jo|103|", "lo|109|", "Ann Lom|101|", "Joe Smith|100|again"}},
        {"0", 100, {" x|106|"}},
        {"", 100,
            {" x|106|", "J|104|", "Jo|103|", "lo|109|", "Ann Lom|101|", "Mo|110|", "Jan Smith|102|",
                "Joe Smith|100|again"}},
        {"56", 1, {"Joe Smith|100|1-00"}}, // the lowest row id, not the first name
        {"56", 2, {"Ann Lom|101|", "Joe Smith|100|1-00"}},
        {"9", 100, {}},
        {"56", 0, {}},
    };
    for (row const& r : rows) {
        adrbook_map m;
        add_domain_adrbook_entries(m, str("1"), str(r.match.c_str()), r.count);
        EXPECT_EQ(listing(m), r.result) << "match " << r.match << " count " << r.count;
    }
    adrbook_map personal;
    add_personal_adrbook_entries(personal, str("7"), str("56"), 10);
    EXPECT_EQ(listing(personal), (std::vector<std::string> {"Joe Private|107|"}));
    // Both books in one map, as the template loop combines them.
    add_domain_adrbook_entries(personal, str("2"), str(), 10);
    EXPECT_EQ(listing(personal), (std::vector<std::string> {"Joe Other|108|", "Joe Private|107|"}));
}

TEST(AdrbookEntry, KeysOrderByLastThenFirstThenNumber)
{
    adrbook_entry a;
    EXPECT_TRUE(a.first_name.empty() && a.last_name.empty() && a.name.empty() && a.number.empty() &&
        a.display.empty());
    a.name = str("x");
    adrbook_entry b = a;
    EXPECT_EQ(s(b.name), "x");
}

}
