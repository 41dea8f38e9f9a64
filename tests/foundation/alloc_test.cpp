// The block allocator of string buffers, and the global allocation operators
// beside it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "foundation/str.h"
#include "test_support.h"

namespace {
using test_support::system_alloc;

str::reference* alloc_header_of(void* p)
{
    return reinterpret_cast<str::reference*>(static_cast<unsigned char*>(p) - sizeof(str::reference));
}
}

TEST(Alloc, BinCapacities)
{
    int const expect[20] = {44, 172, 428, 940, 1964, 4012, 8108, 16300, 32684, 65452, 130988, 262060, 524204, 1048492,
        2097068, 4194220, 8388524, 16777132, 33554348, 67108780};
    for (int k = 0; k < 20; k++) {
        EXPECT_EQ(str::get_bin_size(k), expect[k]) << k;
        EXPECT_EQ(str::get_bin_size(k), (1 << (k + 7)) - 84) << k;
    }
}

TEST(Alloc, FindBinBoundaries)
{
    struct row {
        int n, bin;
    } const rows[] = {
        {-5, 0},
        {0, 0},
        {1, 0},
        {44, 0},
        {45, 1},
        {172, 1},
        {173, 2},
        {940, 3},
        {941, 4},
        {1000, 4},
        {67108780, 19},
        {67108781, 20},
        {0x7fffffff, 20},
    };
    for (auto const& r : rows)
        EXPECT_EQ(str::find_bin(r.n), r.bin) << r.n;
    // Every boundary of every bin.
    for (int k = 0; k < 20; k++) {
        EXPECT_EQ(str::find_bin(str::get_bin_size(k)), k);
        EXPECT_EQ(str::find_bin(str::get_bin_size(k) + 1), k + 1);
    }
}

TEST(Alloc, StringBlocksFollowTheBins)
{
    struct row {
        int len, capacity;
    } const rows[] = {{1, 44}, {44, 44}, {45, 172}, {172, 172}, {173, 428}, {5000, 8108}};
    for (auto const& r : rows) {
        str x(static_cast<unsigned char const*>(nullptr), r.len);
        EXPECT_EQ(x.buffer_size(), r.capacity) << r.len;
    }
}

TEST(Alloc, AppendingGrowsOnlyAtBinCapacities)
{
    str x;
    int moves = 0;
    unsigned char const* last = nullptr;
    for (int i = 0; i < 2000; i++) {
        x += 'a';
        if (x.bytes() != last) {
            moves++;
            last = x.bytes();
        }
    }
    // 1, 45, 173, 429, 941, 1965: the block changes only when a capacity is passed.
    EXPECT_EQ(moves, 6);
    EXPECT_EQ(x.buffer_size(), 4012);
}

// Past the largest bin a growing string takes half its length again at each
// move, not one 32 KiB step: appending 16 MB to a 64 MB text moves it once.
TEST(Alloc, AppendingPastTheLargestBinGrowsGeometrically)
{
    int const largest = str::get_bin_size(str::bin_count - 1);
    str x(static_cast<unsigned char const*>(nullptr), largest);
    std::string const piece(256 * 1024, 'p');
    int moves = 0;
    unsigned char const* last = x.bytes();
    for (int i = 0; i < 64; i++) {
        x.append(piece.data(), int(piece.size()));
        if (x.bytes() != last) {
            moves++;
            last = x.bytes();
        }
    }
    EXPECT_LE(moves, 1);
    ASSERT_EQ(x.length(), largest + 64 * int(piece.size()));
    EXPECT_GE(x.buffer_size(), x.length());
    EXPECT_EQ(x[largest - 1], 0);
    EXPECT_EQ(x[largest], 'p');
    EXPECT_EQ(x[x.length() - 1], 'p');
}

// A request the bins cannot describe fails with nullptr, for operator new to
// turn into std::bad_alloc; nothing aborts.
TEST(Alloc, RequestsTooLargeFailAsTheLanguageRequires)
{
    for (size_t n : {size_t(0x7fff0000), size_t(1) << 40, SIZE_MAX / 2, SIZE_MAX - 64})
        EXPECT_EQ(str::malloc(n), nullptr) << n;
    // The sanitizers' heap reports such requests instead of failing them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (!system_alloc)
        for (size_t n : {size_t(1) << 40, SIZE_MAX / 2}) {
            SCOPED_TRACE(n);
            EXPECT_EQ(::operator new(n, std::nothrow), nullptr);
            EXPECT_EQ(::operator new[](n, std::nothrow), nullptr);
            EXPECT_EQ(::operator new(n, std::align_val_t(64), std::nothrow), nullptr);
            EXPECT_EQ(::operator new[](n, std::align_val_t(64), std::nothrow), nullptr);
            // Kept in a volatile, or the optimiser may drop a call whose
            // block is never used, and its exception with it.
            void* volatile kept = nullptr;
            EXPECT_THROW(kept = ::operator new(n), std::bad_alloc);
            EXPECT_THROW(kept = ::operator new[](n), std::bad_alloc);
            EXPECT_THROW(kept = ::operator new(n, std::align_val_t(64)), std::bad_alloc);
            EXPECT_EQ(kept, nullptr);
        }
#endif
    void* p = ::operator new(100, std::nothrow);
    EXPECT_NE(p, nullptr) << "and ordinary requests still succeed";
    ::operator delete(p);
}

TEST(Alloc, OperatorNewZeroGivesAUsableBlock)
{
    void* p = ::operator new(0);
    void* q = ::operator new(0);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(p, q) << "each request its own block";
    ::operator delete(p);
    ::operator delete(q);
}

// Objects and container nodes come from the system heap: a 72-byte tree node
// of a table's index must not take a block of 208 bytes from the bins.
TEST(Alloc, ObjectsTakeNoStringBlocks)
{
    if (system_alloc)
        GTEST_SKIP() << "no bins in the system-heap build";
    int created[str::bin_count];
    int free_before[str::bin_count];
    str::flush_thread_cache();
    for (int k = 0; k < 6; k++) {
        created[k] = str::block_size[k].created;
        free_before[k] = str::free_blocks(k);
    }
    std::vector<void*> nodes;
    for (int i = 0; i < 3000; i++)
        nodes.push_back(::operator new(size_t(24 + 48 * (i % 4))));
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(str::block_size[k].created, created[k]) << "bin " << k;
        EXPECT_EQ(str::free_blocks(k), free_before[k]) << "bin " << k;
    }
    for (void* p : nodes)
        ::operator delete(p);
}

TEST(Alloc, ReleasedBlockIsReusedLastInFirstOut)
{
    if (system_alloc)
        GTEST_SKIP() << "no bins in the system-heap build";
    void* a = str::malloc(100);
    void* b = str::malloc(100);
    str::free(a);
    str::free(b);
    EXPECT_EQ(str::malloc(100), b);
    EXPECT_EQ(str::malloc(100), a);
    str::free(a);
    str::free(b);
}

TEST(Alloc, ChunkIsHandedOutFromItsLastBlock)
{
    if (system_alloc)
        GTEST_SKIP() << "no bins in the system-heap build";
    // Drain bin 5 (two blocks a chunk) so the next request carves a chunk.
    std::vector<void*> held;
    while (str::block_size[5].free_head)
        held.push_back(str::malloc(4000));
    int created = str::block_size[5].created;
    long long size_before = str::get_allocated_size();
    void* first = str::malloc(4000);
    void* second = str::malloc(4000);
    EXPECT_EQ(str::block_size[5].created, created + 2);
    EXPECT_EQ(str::get_allocated_size(), size_before + 2 * 4012);
    EXPECT_GT(first, second) << "the last block of the chunk goes first";
    str::free(first);
    str::free(second);
    for (void* p : held)
        str::free(p);
    EXPECT_EQ(str::get_allocated_size(), size_before + 2 * 4012) << "released bins never shrink the count";
}

TEST(Alloc, LargeBlocksComeFromAndReturnToTheSystem)
{
    int const n = str::get_bin_size(19) + 1;
    long long others = other_allocated.load();
    long long freed = freed_memory.load();
    long long total = str::get_allocated_size();
    void* p = str::malloc(size_t(n));
    EXPECT_EQ(alloc_header_of(p)->size, 67108864);
    EXPECT_EQ(alloc_header_of(p)->all_next, nullptr);
    EXPECT_EQ(other_allocated.load(), others + 1);
    EXPECT_EQ(str::get_allocated_size(), total + 67108864);
    static_cast<unsigned char*>(p)[n - 1] = 1;
    str::free(p);
    EXPECT_EQ(other_allocated.load(), others);
    EXPECT_EQ(freed_memory.load(), freed + 67108864 + (long long)sizeof(str::reference));
    EXPECT_EQ(str::get_allocated_size(), total + 67108864);
}

TEST(Alloc, DataAreasAreAlignedForAnyObject)
{
    for (int n : {1, 44, 45, 100, 500, 3000, 70000}) {
        void* p = str::malloc(size_t(n));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
        str::free(p);
    }
    str x("abc");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(x.bytes()) % 16, 0u);
}

TEST(Alloc, GlobalOperatorsServeEveryForm)
{
    struct alignas(64) wide {
        char c[64];
    };
    auto* w = new wide[3];
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0u);
    delete[] w;
    auto* one = new wide;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 64, 0u);
    delete one;
    auto* q = new (std::nothrow) int[10];
    ASSERT_NE(q, nullptr);
    delete[] q;
    auto u = std::make_unique<std::vector<int>>(1000, 7);
    EXPECT_EQ((*u)[999], 7);
    str::free(nullptr); // does nothing
}

namespace {
int free_blocks(int k) { return str::free_blocks(k); }
}

TEST(Alloc, ThreadsKeepReleasedBlocksAndReturnThemWhenTheyEnd)
{
    if (system_alloc)
        GTEST_SKIP() << "no bins in the system-heap build";
    single_thread_mode = false;
    // A size the thread machinery itself does not allocate.
    int const bin = str::find_bin(800);
    int const free_at_start = free_blocks(bin), created_at_start = str::block_size[bin].created;
    int in_bin_before = 0, in_bin_during = 0;
    void *a = nullptr, *b = nullptr, *a2 = nullptr, *b2 = nullptr;
    std::thread t([&] {
        a = str::malloc(800);
        b = str::malloc(800);
        in_bin_before = free_blocks(bin);
        str::free(a);
        str::free(b);
        in_bin_during = free_blocks(bin);
        b2 = str::malloc(800); // last in, first out
        a2 = str::malloc(800);
        str::free(a2);
        str::free(b2);
    });
    t.join();
    EXPECT_EQ(b2, b);
    EXPECT_EQ(a2, a);
    EXPECT_EQ(in_bin_during, in_bin_before) << "released blocks stay with their thread";
    // The cache filled itself in a batch; whatever the thread took, the bin
    // had or carved, and all of it is back.
    EXPECT_EQ(free_blocks(bin) - free_at_start, str::block_size[bin].created - created_at_start)
        << "the thread's end gives them back to the bin";
}

TEST(Alloc, AThreadCachesOnlyAFewBlocksPerBin)
{
    if (system_alloc)
        GTEST_SKIP() << "no bins in the system-heap build";
    single_thread_mode = false;
    std::vector<void*> blocks;
    for (int i = 0; i < 5000; i++)
        blocks.push_back(str::malloc(30));
    str::flush_thread_cache(); // what the last refill left over
    int before = free_blocks(0);
    for (void* p : blocks)
        str::free(p);
    int after = free_blocks(0);
    EXPECT_GT(after - before, 0) << "beyond the cache's limit blocks go back to the bin";
    EXPECT_LT(after - before, 5000);
    str::flush_thread_cache();
    EXPECT_EQ(free_blocks(0), before + 5000);
}

// A burst larger than a thread's cache reaches the bins a batch at a time: an
// empty cache takes several blocks at once, a full one gives several back.
TEST(Alloc, CachesRefillAndDrainInBatches)
{
    if (system_alloc)
        GTEST_SKIP() << "no bins in the system-heap build";
    single_thread_mode = false;
    int const bin = str::find_bin(300);
    int took = 0, gave = 0, carved = 0;
    std::thread t([&] {
        std::vector<void*> blocks;
        int created = str::block_size[bin].created;
        int free_before = free_blocks(bin);
        blocks.push_back(str::malloc(300));
        carved = str::block_size[bin].created - created;
        took = free_before + carved - free_blocks(bin);
        for (int i = 0; i < 2000; i++)
            blocks.push_back(str::malloc(300));
        int free_full = free_blocks(bin);
        for (void* p : blocks)
            str::free(p);
        gave = free_blocks(bin) - free_full;
    });
    t.join();
    EXPECT_GT(took, 1) << "one request filled the cache with several blocks";
    EXPECT_LE(carved, str::block_size[bin].per_chunk) << "at most one chunk carved for it";
    EXPECT_GT(gave, 0);
    EXPECT_EQ(gave % 8, 0) << "released in batches of half a cache";
}
