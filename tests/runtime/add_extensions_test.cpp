// tools/add-extensions.sh, which adds extensions while the daemon is
// stopped: a refusal of any extension given leaves the directory as it
// was, and it will not write under a running daemon. (Phones registering
// and calling with what it wrote: SoftPhones.ExtensionsOfTheSeedingScript...)

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"

namespace {

namespace fs = std::filesystem;
using test_support::daemon_process;

// The script with its options, the directory, then the extensions.
child_result add(std::vector<std::string> options, std::string const& dir, std::vector<std::string> const& pairs)
{
    options.insert(options.begin(), test_support::source_dir() + "/tools/add-extensions.sh");
    options.push_back(dir);
    options.insert(options.end(), pairs.begin(), pairs.end());
    // Under half a second alone; a minute for a machine that runs much
    // else, as the script starts a program for each line it reads.
    return run_child("/bin/bash", options, fs::path(dir).parent_path().string(), std::chrono::seconds(60));
}

// Every file below the folder with its contents; empty when there is none.
std::map<std::string, std::string> tree(std::string const& dir)
{
    std::map<std::string, std::string> r;
    if (!fs::exists(dir))
        return r;
    for (auto const& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) {
            std::ifstream f(e.path(), std::ios::binary);
            r[e.path().string()] = std::string(std::istreambuf_iterator<char>(f), {});
        }
    return r;
}

TEST(AddExtensions, RefusalsChangeNothing)
{
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    child_result const first = add({}, d.dir(), {"41:secret-41"});
    ASSERT_EQ(first.exit_code, 0) << first.error << first.err;
    EXPECT_NE(first.out.find("Added extension 41@localhost"), std::string::npos) << first.out;
    struct row {
        char const* name;
        std::vector<std::string> options, pairs;
        char const* says;
    } const rows[] = {
        {"number taken", {}, {"42:pw", "41:other"}, "already has the number 41"},
        {"number given twice", {}, {"43:a", "43:b"}, "the number 43 is given twice"},
        {"not digits", {}, {"4a:pw"}, "is not an extension number"},
        {"no password", {}, {"43:"}, "the password is empty"},
        {"no colon", {}, {"43"}, "is not NUMBER:PASSWORD"},
        {"unknown domain", {"-d", "other.example"}, {"43:pw"}, "no domain \"other.example\""},
        {"a domain name with markup", {"-d", "a<b"}, {"43:pw"}, "is not a domain name"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        auto const before = tree(d.dir());
        child_result const c = add(r.options, d.dir(), r.pairs);
        EXPECT_EQ(c.exit_code, 1) << c.err;
        EXPECT_NE(c.err.find(r.says), std::string::npos) << c.err;
        // Not even the extensions before the refused one are added.
        EXPECT_EQ(tree(d.dir()), before);
    }
}

TEST(AddExtensions, RefusedWhileTheDaemonRuns)
{
    daemon_process d;
    ASSERT_TRUE(d.start()) << d.error;
    auto const before = tree(d.dir() + "/users");
    child_result const c = add({}, d.dir(), {"41:secret-41"});
    EXPECT_EQ(c.exit_code, 1) << c.err;
    EXPECT_NE(c.err.find("the daemon is running"), std::string::npos) << c.err;
    EXPECT_EQ(tree(d.dir() + "/users"), before);
    EXPECT_TRUE(d.stop()) << d.output();
}

} // namespace
