// The str handle: rings of sharers, copy on write, raw access.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <sched.h>

#include "foundation/str.h"
#include "foundation/str_internal.h"

namespace {
// The allocator's lock `m` is constant-initialised and never destroyed: static
// objects of other units allocate before this unit is initialised and after
// it is torn down. So are the ring stripes below.
union string_lock_holder {
    mutex lock;
    constexpr string_lock_holder()
        : lock("string_lock")
    {
    }
    ~string_lock_holder() { }
};
constinit string_lock_holder string_lock;

unsigned char const* as_bytes(char const* s) { return reinterpret_cast<unsigned char const*>(s); }
unsigned char const byte_ff = 0xff;
unsigned char const byte_00 = 0x00;
unsigned char const byte_01 = 0x01;
char empty_c_string[1] = {0};
}

unsigned char str::dummy[256];

// Ring links of other handles are written under the ring's stripe while their
// own threads may test, without it, whether they are alone (the append fast
// path); those writes are atomic, the test an acquire load.
static inline void set_next(str*& link, str* v) { __atomic_store_n(&link, v, __ATOMIC_RELEASE); }

// One initialiser, in this order; everything built before the lock exists works
// because locks do nothing in single-thread mode.
str const str::null;
str const str::lws(" \t\r\n");
str const str::crlf("\r\n");
str const str::space(" ");
str const str::newline("\n");
str const str::t("true");
str const str::f("false");
str const str::x_00(&byte_00, 1);
str const str::x_01(&byte_01, 1);
str const str::x_ff(&byte_ff, 1);
mutex& str::m = string_lock.lock;
str const str::c_file("file");
str const str::c_dir("dir");

// ---- ring locks -----------------------------------------------------------

// Every member of a ring holds the same block, so a lock chosen by the block
// guards the ring: a fixed array of spinlocks, each on its own cache line,
// hashed by the block's address. A stripe is held only for a few pointer
// updates; nothing allocates, and no other lock is taken, while one is held.
namespace {
struct alignas(64) ring_stripe {
    std::atomic<bool> held {false};
};
constexpr int stripe_count = 256;
ring_stripe stripes[stripe_count];

inline ring_stripe& stripe_of(str::reference const* r)
{
    auto a = reinterpret_cast<uintptr_t>(r) >> 4;
    return stripes[(a * 0x9E3779B97F4A7C15ull) >> 56];
}

void spin_wait(ring_stripe& s)
{
    int spins = 0;
    do {
        while (s.held.load(std::memory_order_relaxed)) {
            // The holder may have lost its core: the machine runs more threads
            // than it has cores.
            if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else
                sched_yield();
        }
    } while (s.held.exchange(true, std::memory_order_acquire));
}

inline void spin_lock(ring_stripe& s)
{
    if (s.held.exchange(true, std::memory_order_acquire))
        spin_wait(s);
}

// Locks do nothing in single-thread mode, as every mutex does.
inline void lock_ring(str::reference const* r)
{
    if (!single_thread_mode)
        spin_lock(stripe_of(r));
}

inline void unlock_ring(str::reference const* r)
{
    if (!single_thread_mode)
        stripe_of(r).held.store(false, std::memory_order_release);
}

struct ring_lock {
    str::reference const* r;
    explicit ring_lock(str::reference const* block)
        : r(block)
    {
        lock_ring(r);
    }
    ~ring_lock() { unlock_ring(r); }
    ring_lock(ring_lock const&) = delete;
    ring_lock& operator=(ring_lock const&) = delete;
};
}

void str::lock_all_rings()
{
    if (single_thread_mode)
        return;
    for (auto& s : stripes)
        spin_lock(s);
}

void str::unlock_all_rings()
{
    if (single_thread_mode)
        return;
    for (int i = stripe_count; i-- > 0;)
        stripes[i].held.store(false, std::memory_order_release);
}

// ---- rings -------------------------------------------------------------

void str::add_to_list(str const& s)
{
    buf = s.buf;
    set_next(next, s.next);
    prev = const_cast<str*>(&s);
    s.next->prev = this;
    set_next(s.next, this);
}

void str::linkto_nolock(str const& s)
{
    if (s.buf)
        add_to_list(s);
    start = s.start;
    end = s.end;
}

void str::linkto(str const& s)
{
    // Under the stripe even for a source alone in its ring: constants are
    // copied by many threads at once. s.buf changes only on s's own thread.
    if (reference* r = s.buf) {
        ring_lock l(r);
        add_to_list(s);
    }
    start = s.start;
    end = s.end;
}

void str::remove_from_list()
{
    buf->owner = next;
    // A neighbour left alone may be released by its thread, without the lock,
    // as soon as it sees itself alone: that release store is the last write
    // to it here.
    next->prev = prev;
    set_next(prev->next, next);
    set_next(next, this);
    prev = this;
    // The remaining sharers are not compressed here: other threads may be
    // reading them without the lock. Each compresses itself when next used.
}

// Leaves the ring under its stripe, or, alone, takes the block out of the
// memory report's sight; true when the block is then this string's to give
// back (which happens after the stripe is released).
bool str::leave_ring()
{
    reference* r = buf;
    ring_lock l(r);
    if (next == this) {
        r->owner = nullptr;
        return true;
    }
    remove_from_list();
    return false;
}

void str::cleanup_nolock()
{
    reference* r = buf;
    if (!r)
        return;
    bool alone = leave_ring();
    buf = nullptr;
    if (alone)
        release_block(r);
}

void str::cleanup() { cleanup_nolock(); }

// Whether a view of len bytes is short enough to leave a block of this size:
// it fits the next smaller bin.
bool str::compressible(int size, int len)
{
    int k = find_bin(size);
    if (k == 0)
        return false;
    int limit = k == bin_count ? block_size[bin_count - 1].capacity : block_size[k - 1].capacity;
    return len <= limit;
}

// Only a block this string alone holds is compressed, and only on behalf of
// its own thread: other members of a ring, and strings such as constants that
// several threads read, are read without the lock and must never move. Alone,
// nobody can join (that needs this object), so only the old block's hand-back
// takes its stripe.
void str::compress()
{
    if (!buf || __atomic_load_n(&next, __ATOMIC_ACQUIRE) != this)
        return;
    if (__atomic_load_n(&buf->flags, __ATOMIC_RELAXED) & exposed)
        return;
    int len = end - start;
    if (!compressible(buf->size, len))
        return;
    reference* nb = alloc_block(len, this);
    if (len > 0)
        memcpy(nb->data(), buf->data() + start, size_t(len));
    cleanup_nolock();
    buf = nb;
    start = 0;
    end = len;
}

// ---- construction and assignment ----------------------------------------

str::str(str const& s)
    : buf(nullptr)
    , next(this)
    , prev(this)
    , start(0)
    , end(0)
{
    linkto(s);
}

// Takes s's block and s's place in its ring; s is left without a block. The
// caller holds the stripe of s's block.
void str::take_place_nolock(str& s)
{
    buf = s.buf;
    if (s.next == &s) {
        buf->owner = this;
    } else {
        set_next(next, s.next);
        prev = s.prev;
        next->prev = this;
        set_next(prev->next, this);
        if (buf->owner == &s)
            buf->owner = this;
        set_next(s.next, &s);
        s.prev = &s;
    }
    s.buf = nullptr;
}

str::str(str&& s) noexcept
    : buf(nullptr)
    , next(this)
    , prev(this)
    , start(s.start)
    , end(s.end)
{
    if (reference* r = s.buf) {
        ring_lock l(r);
        take_place_nolock(s);
    }
    s.start = s.end = 0;
}

str& str::operator=(str const& s)
{
    if (buf == s.buf) {
        // Also self-assignment and `s = s.substr(...)`: only the offsets
        // change. A short view left alone on a long block moves to a small one.
        start = s.start;
        end = s.end;
        if (buf && compressible(buf->size, end - start))
            compress();
        return *this;
    }
    // Leave one ring, then join the other: one stripe at a time.
    cleanup_nolock();
    linkto(s);
    return *this;
}

str& str::operator=(str&& s) noexcept
{
    if (this == &s)
        return *this;
    if (buf == s.buf) {
        start = s.start;
        end = s.end;
        if (reference* r = buf) {
            // `x = x.substr(...)`: the temporary gives up its hold now, so a
            // short view left alone on a long block can move to a small one.
            {
                ring_lock l(r);
                s.remove_from_list();
            }
            s.buf = nullptr;
            compress();
        }
        s.start = s.end = 0;
        return *this;
    }
    cleanup_nolock();
    if (reference* r = s.buf) {
        ring_lock l(r);
        take_place_nolock(s);
    }
    start = s.start;
    end = s.end;
    s.start = s.end = 0;
    return *this;
}

str::~str()
{
    // A string without a block is alone in its ring: nothing to unlink. Under
    // the stripe even when alone: the full dump walks the owners of the
    // blocks in use under every stripe, and must never meet a string half
    // destroyed.
    cleanup_nolock();
}

void str::clear()
{
    cleanup_nolock();
    start = end = 0;
}

// ---- copy on write --------------------------------------------------------

// The capacity to ask for when a string of len bytes needs len + n. Above the
// largest bin, blocks come in 32 KiB steps from the system: a string that
// keeps growing there grows by half its length at a time, so appending costs
// a bounded number of copies per byte.
static int grown_size(int len, int n)
{
    int want = len + n;
    if (n > 0 && want > str::block_size[str::bin_count - 1].capacity) {
        long long g = (long long)len + len / 2;
        if (g > str::max_length)
            g = str::max_length;
        if (g > want)
            want = int(g);
    }
    return want;
}

unsigned char* str::writable_slow(int n)
{
    if (n < 0)
        n = 0;
    if (!buf) {
        if (n > 0) {
            buf = alloc_block(n, this);
            start = 0;
            end = n;
            return buf->data();
        }
        return dummy;
    }
    if (__atomic_load_n(&next, __ATOMIC_ACQUIRE) == this && end + n <= buf->size) {
        end += n;
        return buf->data() + end - n;
    }
    // The new block comes before any stripe is taken: the allocator's lock is
    // never taken under one. The old bytes stay put meanwhile: a shared block
    // is never changed in place, and one held alone only by this thread.
    int len = end - start;
    reference* nb = alloc_block(grown_size(len, n), this);
    memcpy(nb->data(), buf->data() + start, size_t(len));
    cleanup_nolock();
    buf = nb;
    start = 0;
    end = len + n;
    return buf->data() + len;
}

// ---- queries ----------------------------------------------------------------

int str::count_references_nolock() const
{
    int n = 1;
    for (str const* s = next; s != this; s = s->next)
        n++;
    return n;
}

int str::count_references_nolock(int& min_start, int& max_end) const
{
    min_start = start;
    max_end = end;
    int n = 1;
    for (str const* s = next; s != this; s = s->next) {
        n++;
        if (s->start < min_start)
            min_start = s->start;
        if (s->end > max_end)
            max_end = s->end;
    }
    return n;
}

int str::count_references() const
{
    if (!buf)
        return 1;
    ring_lock l(buf);
    return count_references_nolock();
}

int str::count_references(int& min_start, int& max_end) const
{
    if (!buf)
        return count_references_nolock(min_start, max_end);
    ring_lock l(buf);
    return count_references_nolock(min_start, max_end);
}

// The block's capacity does not change while this string holds it.
int str::buffer_size() const { return buf ? buf->size : 0; }

// ---- raw access -------------------------------------------------------------

char* str::c_str()
{
    if (empty())
        return empty_c_string;
    unsigned char* z = writable(1);
    *z = 0;
    end--;
    expose(buf);
    return reinterpret_cast<char*>(buf->data() + start);
}

char const* str::cbuffer() const
{
    if (!buf)
        return reinterpret_cast<char const*>(dummy);
    expose(buf);
    return reinterpret_cast<char const*>(buf->data() + start);
}

unsigned char const* str::buffer() const
{
    if (!buf)
        return dummy;
    expose(buf);
    return buf->data() + start;
}

unsigned char* str::buffer()
{
    if (!buf)
        return dummy;
    writable(0);
    expose(buf);
    return buf->data() + start;
}

str str::view(int a, int b) const
{
    str r;
    if (a >= b || !buf)
        return r;
    r.linkto(*this);
    r.start = start + a;
    r.end = start + b;
    return r;
}

void str::assign_view(str const& s, int a, int b)
{
    if (a >= b || !s.buf) {
        clear();
        return;
    }
    int const base = s.start;
    if (buf != s.buf) {
        cleanup_nolock();
        ring_lock l(s.buf);
        add_to_list(s);
    }
    start = base + a;
    end = base + b;
}

// ---- constructors from data ---------------------------------------------------

str::str(char const* s)
    : str(as_bytes(s), s ? int(strlen(s)) : 0)
{
}

str::str(unsigned char const* p, int n)
    : buf(nullptr)
    , next(this)
    , prev(this)
    , start(0)
    , end(0)
{
    if (n < 1)
        return;
    buf = alloc_block(n, this);
    end = n;
    if (p)
        memcpy(buf->data(), p, size_t(n));
    else
        memset(buf->data(), 0, size_t(n));
}

str::str(char c, int n)
    : str(static_cast<unsigned char>(c), n)
{
}

str::str(unsigned char c, int n)
    : str(static_cast<unsigned char const*>(nullptr), n)
{
    if (n > 0)
        memset(buf->data(), c, size_t(n));
}

str::str(unsigned char a, unsigned char b)
    : str(static_cast<unsigned char const*>(nullptr), 2)
{
    buf->data()[0] = a;
    buf->data()[1] = b;
}

str::str(unsigned char a, unsigned char b, unsigned char c)
    : str(static_cast<unsigned char const*>(nullptr), 3)
{
    unsigned char* d = buf->data();
    d[0] = a;
    d[1] = b;
    d[2] = c;
}

str::str(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
    : str(static_cast<unsigned char const*>(nullptr), 4)
{
    unsigned char* p = buf->data();
    p[0] = a;
    p[1] = b;
    p[2] = c;
    p[3] = d;
}

str::str(int v, int width)
    : str()
{
    char text[24];
    int n = str_internal::decimal(text, v < 0, str_internal::magnitude(v), width);
    memcpy(writable(n), text, size_t(n));
}

str::str(unsigned int v, int width)
    : str()
{
    char text[24];
    int n = str_internal::decimal(text, false, v, width);
    memcpy(writable(n), text, size_t(n));
}
