// The allocator summary and the diagnostic dumps, in a fresh directory per test.

#include <gtest/gtest.h>

#include <memory>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/mutex.h"
#include "foundation/str.h"
#include "test_support.h"
#include "tests/support/text.h"

namespace {

using test_support::system_alloc;

using test_text::text;

class AllocStats : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("alloc_stats_test");
        ASSERT_TRUE(scratch->ok);
        old_umask = umask(0);
    }
    void TearDown() override
    {
        umask(old_umask);
        scratch.reset();
    }

    static std::string slurp(char const* p) { return test_support::slurp(p); }
    static std::vector<std::string> entries(char const* p) { return test_support::entries(p); }
    static mode_t mode_of(char const* p)
    {
        struct stat st;
        return lstat(p, &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
    }

    std::unique_ptr<test_support::scratch_dir> scratch;
    mode_t old_umask = 0;
};

// The summary read back: total, (capacity, created) per bin, large blocks.
struct summary {
    bool ok = false;
    long long total = 0;
    long long capacity[20] = {};
    long long created[20] = {};
    long long large = 0;
};

summary parse(std::string const& s)
{
    summary r;
    std::istringstream in(s);
    char colon = 0;
    if (!(in >> r.total) || !in.get(colon) || colon != ':')
        return r;
    for (int k = 0; k < 20; k++) {
        char slash = 0;
        if (in.get() != ' ' || !(in >> r.capacity[k]) || !in.get(slash) || slash != '/' || !(in >> r.created[k]))
            return r;
    }
    if (in.get() != ' ' || !(in >> r.large))
        return r;
    r.ok = in.peek() == EOF;
    return r;
}

std::string expected_name(void const* header, int ring, int min_start, int max_end)
{
    char b[96];
    snprintf(b, sizeof b, "s%p-%02d-%03d-%03d.bin", header, ring, min_start, max_end);
    return b;
}

// The block header of a string whose view starts at offset 0 of its block.
void const* header_of(str const& s) { return s.bytes() - sizeof(str::reference); }

}

TEST_F(AllocStats, MeminfoText)
{
    std::string const zeros19 = " 428/0 940/0 1964/0 4012/0 8108/0 16300/0 32684/0 65452/0 130988/0 262060/0 524204/0 "
                                "1048492/0 2097068/0 4194220/0 8388524/0 16777132/0 33554348/0 67108780/0";
    struct row {
        int created0, created1, created19;
        long long large;
        std::string expect;
    } const rows[] = {
        {64, 32, 0, 0, "8320: 44/64 172/32" + zeros19 + " 0"},
        {0, 0, 0, 0, "0: 44/0 172/0" + zeros19 + " 0"},
        {0, 0, 1, 3,
            "67108780: 44/0 172/0 428/0 940/0 1964/0 4012/0 8108/0 16300/0 32684/0 65452/0 130988/0 262060/0 524204/0 "
            "1048492/0 2097068/0 4194220/0 8388524/0 16777132/0 33554348/0 67108780/1 3"},
        // More than 32 bits of total.
        {0, 0, 40, 0,
            "2684351200: 44/0 172/0 428/0 940/0 1964/0 4012/0 8108/0 16300/0 32684/0 65452/0 130988/0 262060/0 "
            "524204/0 1048492/0 2097068/0 4194220/0 8388524/0 16777132/0 33554348/0 67108780/40 0"},
    };
    for (auto const& r : rows) {
        // Stand the counts in for a process that carved just these blocks, then
        // put back the real ones plus whatever the call itself carved.
        int saved[20];
        int set[20] = {};
        set[0] = r.created0;
        set[1] = r.created1;
        set[19] = r.created19;
        long long saved_large = other_allocated.load();
        for (int k = 0; k < 20; k++) {
            saved[k] = str::block_size[k].created;
            str::block_size[k].created = set[k];
        }
        other_allocated.store(r.large);
        str info = str::get_meminfo();
        other_allocated.store(saved_large + other_allocated.load() - r.large);
        for (int k = 0; k < 20; k++)
            str::block_size[k].created = saved[k] + str::block_size[k].created - set[k];
        EXPECT_EQ(text(info), r.expect);
    }
}

TEST_F(AllocStats, MeminfoFollowsTheBinsAndLargeBlocks)
{
    if (system_alloc)
        GTEST_SKIP() << "every allocation counts as carved in the system-heap build";
    // The summary's own text may carve a new batch of blocks after the counts
    // are read, and parsing it below allocates too: the counts it gives lie
    // between those just before and just after the call.
    int created_first[20];
    for (int k = 0; k < 20; k++)
        created_first[k] = str::block_size[k].created;
    str info = str::get_meminfo();
    int created_then[20];
    for (int k = 0; k < 20; k++)
        created_then[k] = str::block_size[k].created;
    long long large_then = other_allocated.load();
    summary before = parse(text(info));
    ASSERT_TRUE(before.ok);
    long long total = 0;
    for (int k = 0; k < 20; k++) {
        EXPECT_EQ(before.capacity[k], str::get_bin_size(k)) << k;
        EXPECT_GE(before.created[k], created_first[k]) << k;
        EXPECT_LE(before.created[k], created_then[k]) << k;
        total += before.capacity[k] * before.created[k];
    }
    EXPECT_EQ(before.total, total);
    EXPECT_EQ(before.large, large_then);

    // One large block more while it lives.
    void* large = str::malloc(size_t(str::get_bin_size(19)) + 1);
    summary during = parse(text(str::get_meminfo()));
    str::free(large);
    summary after = parse(text(str::get_meminfo()));
    ASSERT_TRUE(during.ok);
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(during.large, before.large + 1);
    EXPECT_EQ(after.large, before.large);
}

TEST_F(AllocStats, QuickDumpsAreNumberedFromOne)
{
    // The numbering is per process, so every quick dump of this test binary
    // happens here.
    str::quick_dump();
    str::quick_dump();
    EXPECT_EQ(mode_of("dump"), mode_t(0700));
    for (char const* name : {"dump/quickinfo_1.txt", "dump/quickinfo_2.txt"}) {
        EXPECT_EQ(mode_of(name), mode_t(0600)) << name;
        summary s = parse(slurp(name));
        EXPECT_TRUE(s.ok) << name << ": " << slurp(name);
        EXPECT_EQ(s.capacity[19], 67108780) << name;
    }
    EXPECT_EQ(entries("dump").size(), 2u);
}

TEST_F(AllocStats, DumpEverythingWritesEveryStringBlockInUse)
{
    if (system_alloc)
        GTEST_SKIP() << "blocks straight from the system heap are in no bin";
    // Through the real lock, as when the administrator asks for it.
    single_thread_mode = false;

    std::string pattern;
    for (int i = 0; i < 100; i++)
        pattern += char('A' + i % 26);
    str shared(pattern.data(), int(pattern.size()));
    str view = shared.substr(10, 20); // ring of 2, views 0..100 and 10..30
    std::string lone_text(30, 'L');
    lone_text += "lone string marker";
    str lone(lone_text.data(), int(lone_text.size()));
    // A general allocation has no owner and stays out of the dump.
    char* general = new char[100];
    memset(general, 'G', 100);

    str::dump_everything();

    EXPECT_EQ(mode_of("dump"), mode_t(0700));
    summary info = parse(slurp("dump/info.txt"));
    EXPECT_TRUE(info.ok) << slurp("dump/info.txt");
    EXPECT_EQ(mode_of("dump/info.txt"), mode_t(0600));

    struct row {
        char const* what;
        std::string file;
        std::string content;
        int capacity;
    } const rows[] = {
        {"shared", expected_name(header_of(shared), 2, 0, 100), pattern, shared.buffer_size()},
        {"lone", expected_name(header_of(lone), 1, 0, int(lone_text.size())), lone_text, lone.buffer_size()},
    };
    for (auto const& r : rows) {
        std::string path = "dump/" + r.file;
        std::string bytes = slurp(path.c_str());
        ASSERT_NE(bytes, "<missing>") << r.what << ": " << path;
        EXPECT_EQ(int(bytes.size()), r.capacity) << r.what << ": the whole data area";
        EXPECT_EQ(bytes.substr(0, r.content.size()), r.content) << r.what;
        EXPECT_EQ(mode_of(path.c_str()), mode_t(0600)) << r.what;
    }
    std::string general_prefix = expected_name(general - sizeof(str::reference), 0, 0, 0);
    general_prefix = general_prefix.substr(0, general_prefix.find('-') + 1);
    int block_files = 0;
    for (auto const& e : entries("dump")) {
        EXPECT_NE(e.rfind(general_prefix, 0), 0u) << e << " is a general allocation";
        if (e != "info.txt") {
            block_files++;
            EXPECT_EQ(e.substr(e.size() - 4), ".bin") << e;
        }
    }
    EXPECT_GE(block_files, 2);
    delete[] general;
    EXPECT_EQ(text(view), pattern.substr(10, 20));
}
