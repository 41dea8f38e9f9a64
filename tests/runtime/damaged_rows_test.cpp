// The real daemon started over row files that cannot be read whole: each is
// copied aside and said at level 0, and no account is lost or changed,
// neither at that start nor at the next.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/daemon.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
namespace fs = std::filesystem;

std::string const header = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

std::string damaged_rows_slurp(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void damaged_rows_put(std::string const& path, std::string const& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file of the account tables, by path below the working directory;
// the copies set aside are not part of the accounts.
std::map<std::string, std::string> account_files(std::string const& dir)
{
    std::map<std::string, std::string> r;
    for (char const* table : {"domains", "domain_alias", "users", "user_alias", "extensions"}) {
        std::error_code ec;
        for (auto const& e : fs::directory_iterator(dir + "/" + table, ec))
            if (e.path().extension() != ".bad")
                r[std::string(table) + "/" + e.path().filename().string()] = damaged_rows_slurp(e.path().string());
    }
    return r;
}

TEST(DamagedRows, AreSetAsideAndCostNoAccountAcrossTwoStarts)
{
    struct row {
        char const* what;
        char const* file;
        std::string bytes;
    } const rows[] = {
        {"empty alias", "user_alias/1.xml", ""},
        {"garbage alias", "user_alias/1.xml",
            "\x7f"
            "ELF garbage"},
        {"truncated alias", "user_alias/1.xml", header + "<row><domain>1</domain><na"},
        {"truncated domain", "domains/1.xml", header + "<row><code_connect>*601</code_connect><na"},
        {"garbage extension", "extensions/1.xml", "garbage"},
        {"truncated extension", "extensions/1.xml", header + "<row><first_name>Ann</first_name><password>s3"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        daemon_process d;
        ASSERT_TRUE(d.prepare()) << d.error;
        std::string const dir = d.dir();
        // One domain with one extension account: 10@example.com.
        damaged_rows_put(dir + "/domains/1.xml", header + "<row><name>example.com</name></row>");
        damaged_rows_put(dir + "/domain_alias/1.xml", header + "<row><domain>1</domain><name>example.com</name></row>");
        damaged_rows_put(dir + "/users/1.xml",
            header + "<row><alias>1</alias><domain>1</domain><id>1</id><type>extensions</type></row>");
        damaged_rows_put(dir + "/user_alias/1.xml", header + "<row><domain>1</domain><name>10</name><user>1</user></row>");
        damaged_rows_put(dir + "/extensions/1.xml", header + "<row><first_name>Ann</first_name><password>s3cret</password></row>");
        for (char const* t : {"domains", "domain_alias", "users", "user_alias", "extensions"})
            damaged_rows_put(dir + "/" + t + "/index.txt", "2");

        // A first start on sound data writes what a start writes (defaults).
        ASSERT_TRUE(d.start()) << d.error;
        ASSERT_TRUE(d.stop_in_order()) << d.output();
        ASSERT_EQ(d.output().find("Database sanity check"), std::string::npos) << d.output();
        std::map<std::string, std::string> sound = account_files(dir);
        ASSERT_EQ(sound.count(r.file), 1u);

        damaged_rows_put(dir + "/" + r.file, r.bytes);
        sound[r.file] = r.bytes;
        std::string const said =
            "Row file " + std::string(r.file) + " could not be read whole, not loaded; copied to " + r.file + ".bad";
        for (int run = 1; run <= 2; run++) {
            SCOPED_TRACE(run);
            ASSERT_TRUE(d.start()) << d.error;
            ASSERT_TRUE(d.wait_for_output(said, 10s)) << d.output();
            ASSERT_TRUE(d.stop_in_order()) << d.output();
            std::string const out = d.output();
            // Said at level 0.
            size_t const at = out.find(said);
            size_t const line = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
            EXPECT_EQ(out.compare(line, 4, "[0] "), 0) << out.substr(line, at - line + said.size());
            EXPECT_EQ(out.find("Deleting user"), std::string::npos) << out;
            EXPECT_EQ(out.find("Removing alias"), std::string::npos) << out;
            EXPECT_EQ(out.find("Deleting account"), std::string::npos) << out;
            EXPECT_EQ(out.find("No domain found"), std::string::npos) << out;
            EXPECT_EQ(damaged_rows_slurp(dir + "/" + r.file + ".bad"), r.bytes);
            EXPECT_TRUE(fs::exists(dir + "/" + r.file + ".bad"));
            EXPECT_FALSE(fs::exists(dir + "/" + r.file + ".bad.1")) << "the same bytes are copied once";
            EXPECT_EQ(account_files(dir), sound) << "no account file deleted or changed";
        }
    }
}

} // namespace
