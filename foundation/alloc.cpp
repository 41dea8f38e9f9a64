// The block allocator: 20 bins of blocks with a free list each. Freed blocks go
// back to their bin and never to the system; only blocks larger than the
// largest bin come from the system heap and return to it. String buffers come
// from here; other objects from the system heap (operator new is not
// replaced): a bin block has a 32-byte header and doubles in size from bin to
// bin, so a 72-byte tree node took a 208-byte block, and the nodes of the
// tables and indexes made up most of the memory of a registration.

#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "foundation/digits.h"
#include "foundation/str.h"

// Capacity 2^(k+7) - 84: the sizes the stored formats and buffers were tuned
// to. The header here is 32 bytes, so blocks are laid out on a 16-byte stride.
str::bin str::block_size[str::bin_count] = {
    {44, 64, nullptr, nullptr, 0},
    {172, 32, nullptr, nullptr, 0},
    {428, 16, nullptr, nullptr, 0},
    {940, 8, nullptr, nullptr, 0},
    {1964, 4, nullptr, nullptr, 0},
    {4012, 2, nullptr, nullptr, 0},
    {8108, 1, nullptr, nullptr, 0},
    {16300, 1, nullptr, nullptr, 0},
    {32684, 1, nullptr, nullptr, 0},
    {65452, 1, nullptr, nullptr, 0},
    {130988, 1, nullptr, nullptr, 0},
    {262060, 1, nullptr, nullptr, 0},
    {524204, 1, nullptr, nullptr, 0},
    {1048492, 1, nullptr, nullptr, 0},
    {2097068, 1, nullptr, nullptr, 0},
    {4194220, 1, nullptr, nullptr, 0},
    {8388524, 1, nullptr, nullptr, 0},
    {16777132, 1, nullptr, nullptr, 0},
    {33554348, 1, nullptr, nullptr, 0},
    {67108780, 1, nullptr, nullptr, 0},
};

static_assert(sizeof(str::reference) == 32, "the header keeps data areas 16-byte aligned");

static constexpr int header_size = sizeof(str::reference);
static constexpr long long large_unit = 32768;
// Beyond this a request cannot be described by the 32-bit block size.
static constexpr size_t largest_request = size_t(str::max_length);
static_assert(str::max_length + header_size == 0x7fff0000, "a block's size and header fit 32 bits");

std::atomic<long long> str::allocated_size {0};
std::atomic<long long> allocated_memory {0};
std::atomic<long long> freed_memory {0};
std::atomic<long long> other_allocated {0};

// Counters change only under `m`; readers may look without it.
static void add(std::atomic<long long>& c, long long v)
{
    c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

[[maybe_unused]] static inline size_t stride_of(int capacity)
{
    return (size_t(capacity) + header_size + 15) & ~size_t(15);
}

// There is no way on without memory. Nothing here may allocate.
[[noreturn]] static void out_of_memory(char const* what, size_t n)
{
    char line[128];
    char digits[24];
    int const d = int(utils::write_decimal(digits, n) - digits);
    size_t l = 0;
    auto put = [&](char const* s, size_t k) {
        if (k > sizeof line - l)
            k = sizeof line - l;
        memcpy(line + l, s, k);
        l += k;
    };
    put("tolmund: ", 9);
    put(what, strlen(what));
    put(" (", 2);
    put(digits, size_t(d));
    put(" bytes)\n", 8);
    ssize_t w = ::write(2, line, l);
    (void)w;
    int fd = alert_descriptor.load(std::memory_order_acquire);
    if (fd >= 0) {
        w = ::write(fd, line, l);
        (void)w;
    }
    std::abort();
}

static void* system_alloc(size_t n)
{
    void* p = std::malloc(n);
    if (!p)
        out_of_memory("the system heap is exhausted", n);
    return p;
}

int str::find_bin(int n)
{
    if (n <= 44)
        return 0;
    // Capacity of bin k is 2^(k+7) - 84, so the bin is given by the bit length
    // of n + 83; one step of correction covers the rounding at each boundary.
    int k = 32 - __builtin_clz(unsigned(n) + 83u) - 7;
    if (k < 0)
        k = 0;
    if (k >= bin_count)
        return bin_count;
    if (block_size[k].capacity < n)
        k++;
    return k;
}

// A block larger than the largest bin, straight from the system heap; null
// when the heap refuses and the caller can take that (operator new can).
static str::reference* large_block(int n, str* owner, bool may_fail)
{
    if (n > str::max_length) {
        if (may_fail)
            return nullptr;
        out_of_memory("string longer than a block holds", size_t(n));
    }
    long long rounded = (n + large_unit - 1) / large_unit * large_unit;
    if (rounded > str::max_length)
        rounded = str::max_length;
    size_t bytes = size_t(rounded) + header_size;
    auto* r = static_cast<str::reference*>(may_fail ? std::malloc(bytes) : system_alloc(bytes));
    if (!r)
        return nullptr;
    add(str::allocated_size, rounded);
    add(allocated_memory, rounded + header_size);
    add(other_allocated, 1);
    r->all_next = nullptr;
    r->free_next = nullptr;
    r->owner = owner;
    r->size = int32_t(rounded);
    r->flags = 0;
    return r;
}

#ifndef TOLMUND_SYSTEM_ALLOC
// Puts a new chunk of blocks on an empty bin's free list; under `m`.
static void carve(str::bin& b)
{
    size_t stride = stride_of(b.capacity);
    size_t bytes = stride * size_t(b.per_chunk);
    auto* chunk = static_cast<unsigned char*>(system_alloc(bytes));
    add(allocated_memory, (long long)bytes);
    add(str::allocated_size, (long long)b.capacity * b.per_chunk);
    __atomic_store_n(&b.created, b.created + b.per_chunk, __ATOMIC_RELAXED);
    for (int i = 0; i < b.per_chunk; i++) {
        auto* blk = reinterpret_cast<str::reference*>(chunk + stride * size_t(i));
        blk->size = b.capacity;
        blk->flags = 0;
        blk->owner = nullptr;
        blk->all_next = b.all_head;
        b.all_head = blk;
        blk->free_next = b.free_head;
        b.free_head = blk;
    }
}
#endif

str::reference* str::get_cstring_static(int n, str* owner)
{
    int k = find_bin(n);
    if (k == bin_count)
        return large_block(n, owner, false);
    bin& b = block_size[k];
#ifdef TOLMUND_SYSTEM_ALLOC
    // Every block on its own, straight from the heap, so that the sanitizers
    // see each use after release and each overrun.
    add(allocated_size, b.capacity);
    add(allocated_memory, header_size + b.capacity);
    __atomic_store_n(&b.created, b.created + 1, __ATOMIC_RELAXED);
    auto* r = static_cast<reference*>(system_alloc(size_t(header_size) + b.capacity));
    r->all_next = nullptr;
    r->free_next = nullptr;
#else
    if (!b.free_head)
        carve(b);
    reference* r = b.free_head;
    b.free_head = r->free_next;
#endif
    r->size = b.capacity;
    r->flags = 0;
    r->owner = owner;
    return r;
}

void str::release_cstring(reference* block)
{
    int k = find_bin(block->size);
    if (k == bin_count) {
        add(freed_memory, (long long)block->size + header_size);
        add(other_allocated, -1);
        std::free(block);
        return;
    }
#ifdef TOLMUND_SYSTEM_ALLOC
    add(freed_memory, (long long)block->size + header_size);
    std::free(block);
#else
    bin& b = block_size[k];
    block->owner = nullptr;
    block->free_next = b.free_head;
    b.free_head = block;
#endif
}

#ifndef TOLMUND_SYSTEM_ALLOC
// Once threads run, every operator new and delete would meet every other on
// `m`. Each thread keeps released blocks of the small bins to itself and
// serves its requests from them without any lock. An empty cache refills, and
// a full one drains, half a cache at a time. A drained half travels as one
// chain, split off on the draining thread while its blocks are still in its
// cache, and kept whole for the next refill: `m` is held for a few pointer
// moves, never for a walk over blocks that other cores last touched. The
// blocks stay carved for their bin and go back to its free list when the
// thread ends.
namespace {
// Up to 1964 bytes; at most some 256 KiB of blocks per bin and thread, so
// that a burst of a thousand small blocks stays on its thread.
constexpr int cached_bins = 5;
constexpr int cache_limit[cached_bins] = {1024, 1024, 512, 256, 128}; // blocks per bin

// Whole chains of half a cache per bin, under `m`; beyond the slots a chain
// joins the bin's free list.
constexpr int batch_slots = 32;
struct batch_store {
    str::reference* chain[batch_slots];
    int count;
};
batch_store batches[cached_bins];

struct thread_cache {
    str::reference* head[cached_bins];
    int count[cached_bins];
    bool registered;
};
thread_local thread_cache cache; // zero-initialised, trivially destructible
pthread_key_t cache_key;
pthread_once_t cache_key_once = PTHREAD_ONCE_INIT;

void flush_cache(void*)
{
    str::m.lock();
    for (int k = 0; k < cached_bins; k++) {
        while (str::reference* r = cache.head[k]) {
            cache.head[k] = r->free_next;
            str::release_cstring(r);
        }
        cache.count[k] = 0;
    }
    cache.registered = false;
    str::m.unlock();
}

void make_cache_key() { pthread_key_create(&cache_key, flush_cache); }

// The first block a thread caches arms the flush at its exit.
void register_cache()
{
    pthread_once(&cache_key_once, make_cache_key);
    pthread_setspecific(cache_key, &cache);
    cache.registered = true;
}

// Half a cache: a kept chain when there is one, else from bin k's free list,
// carving one chunk only when that is empty, as a single request would.
void refill(int k)
{
    if (!cache.registered)
        register_cache();
    str::bin& b = str::block_size[k];
    int want = cache_limit[k] / 2;
    batch_store& store = batches[k];
    str::m.lock();
    if (store.count > 0 && !cache.head[k]) {
        cache.head[k] = store.chain[--store.count];
        cache.count[k] = want;
        str::m.unlock();
        return;
    }
    if (!b.free_head)
        carve(b);
    while (want > 0 && b.free_head) {
        str::reference* r = b.free_head;
        b.free_head = r->free_next;
        r->free_next = cache.head[k];
        cache.head[k] = r;
        cache.count[k]++;
        want--;
    }
    str::m.unlock();
}

// Half of a full cache back to the bin, as one chain.
void drain(int k)
{
    int give = cache_limit[k] / 2;
    str::reference* first = cache.head[k];
    str::reference* last = first;
    for (int i = 1; i < give; i++)
        last = last->free_next;
    cache.head[k] = last->free_next;
    cache.count[k] -= give;
    last->free_next = nullptr;
    batch_store& store = batches[k];
    str::m.lock();
    if (store.count < batch_slots) {
        store.chain[store.count++] = first;
    } else {
        str::bin& b = str::block_size[k];
        last->free_next = b.free_head;
        b.free_head = first;
    }
    str::m.unlock();
}
}

int str::free_blocks(int k)
{
    m.lock();
    int n = 0;
    for (reference* r = block_size[k].free_head; r; r = r->free_next)
        n++;
    if (k < cached_bins) {
        for (int i = 0; i < batches[k].count; i++)
            for (reference* r = batches[k].chain[i]; r; r = r->free_next)
                n++;
    }
    m.unlock();
    return n;
}

void str::flush_thread_cache() { flush_cache(nullptr); }

str::reference* str::cache_get(int n, str* owner)
{
    int k = find_bin(n);
    if (k >= cached_bins)
        return nullptr;
    if (!cache.head[k])
        refill(k);
    reference* r = cache.head[k];
    cache.head[k] = r->free_next;
    cache.count[k]--;
    r->flags = 0;
    r->owner = owner;
    return r;
}

bool str::cache_put(reference* r)
{
    int k = find_bin(r->size);
    if (k >= cached_bins)
        return false;
    if (cache.count[k] >= cache_limit[k])
        drain(k);
    if (!cache.registered)
        register_cache();
    r->owner = nullptr;
    r->free_next = cache.head[k];
    cache.head[k] = r;
    cache.count[k]++;
    return true;
}
#else
void str::flush_thread_cache() { }
int str::free_blocks(int k)
{
    m.lock();
    int n = 0;
    for (reference* r = block_size[k].free_head; r; r = r->free_next)
        n++;
    m.unlock();
    return n;
}
str::reference* str::cache_get(int, str*) { return nullptr; }
bool str::cache_put(reference*) { return false; }
#endif

str::reference* str::alloc_block(int n, str* owner)
{
    if (reference* r = cache_get(n, owner))
        return r;
    m.lock();
    reference* r = get_cstring_static(n, owner);
    m.unlock();
    return r;
}

void str::release_block(reference* r)
{
    if (cache_put(r))
        return;
    m.lock();
    release_cstring(r);
    m.unlock();
}

// Null when the request is too large for a block or the system heap refuses
// a large one: operator new turns that into std::bad_alloc or nullptr.
void* str::malloc(size_t n)
{
    if (n > largest_request)
        return nullptr;
    reference* r;
    if (find_bin(int(n)) == bin_count) {
        m.lock();
        r = large_block(int(n), nullptr, true);
        m.unlock();
        if (!r)
            return nullptr;
    } else {
        r = alloc_block(int(n), nullptr);
    }
    // General allocations are never moved.
    r->flags = exposed;
    return r->data();
}

void str::free(void* p)
{
    if (p)
        release_block(reinterpret_cast<reference*>(static_cast<unsigned char*>(p) - header_size));
}

long long str::get_allocated_size() { return allocated_size.load(std::memory_order_relaxed); }

