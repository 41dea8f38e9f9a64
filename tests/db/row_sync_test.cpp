// A row file's name must survive a power cut as well as its bytes: the
// directory that gains a name is synced after the rename. The calls are seen
// through this binary's own fsync, which hands every call on to the C
// library's.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "db/db.h"
#include "foundation/trace.h"
#include "tests/foundation/test_support.h"

namespace {

std::mutex synced_mutex;
bool recording = false;
std::vector<std::string> synced; // what each fsync'd descriptor names

std::vector<std::string> take_synced()
{
    std::lock_guard<std::mutex> lock(synced_mutex);
    std::vector<std::string> r;
    r.swap(synced);
    return r;
}

} // namespace

extern "C" int fsync(int fd)
{
    using fsync_fn = int (*)(int);
    static fsync_fn const real = reinterpret_cast<fsync_fn>(dlsym(RTLD_NEXT, "fsync"));
    {
        std::lock_guard<std::mutex> lock(synced_mutex);
        if (recording) {
            char link[64];
            char target[PATH_MAX];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t const n = readlink(link, target, sizeof target - 1);
            synced.push_back(n > 0 ? std::string(target, size_t(n)) : std::string("?"));
        }
    }
    return real ? real(fd) : -1;
}

namespace {

struct RowSync : ::testing::Test {
    std::unique_ptr<test_support::scratch_dir> scratch;
    std::string here; // the working directory, as the kernel names it

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-row-sync");
        ASSERT_TRUE(scratch->ok);
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        here = buf;
        std::lock_guard<std::mutex> lock(synced_mutex);
        synced.clear();
        recording = true;
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(synced_mutex);
            recording = false;
        }
        scratch.reset();
    }
};

TEST_F(RowSync, ANewRowFileIsSyncedIntoItsDirectory)
{
    struct form {
        char const* what;
        bool binary;
    } const forms[] = {{"xml", false}, {"tlvb", true}};
    for (form const& f : forms) {
        SCOPED_TRACE(f.what);
        std::string const dir = std::string("t") + f.what;
        table t(true);
        if (f.binary)
            t.use_binary();
        t.add_column(str("name"), false);
        t.read_table(str(dir.c_str()), 0, 0);
        take_synced();

        // The first file makes the directory: it and its parent are synced.
        int const first = t.add_row(true);
        std::vector<std::string> const made = take_synced();
        EXPECT_NE(std::find(made.begin(), made.end(), here + "/" + dir), made.end());
        EXPECT_NE(std::find(made.begin(), made.end(), here), made.end());

        // A new row file in the directory.
        int const second = t.add_row(false);
        take_synced(); // the index file, rewritten
        t.set(second, str("name"), str("x"), true, false);
        EXPECT_EQ(take_synced(), std::vector<std::string> {here + "/" + dir});

        // Rewriting a file that is there adds no name.
        t.set(first, str("name"), str("y"), true, false);
        t.set(second, str("name"), str("z"), true, false);
        EXPECT_EQ(take_synced(), std::vector<std::string> {});
    }
}

} // namespace
