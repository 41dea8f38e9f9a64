// The str handle: rings of sharers, copy on write, raw access.

#include <cstring>

#include "foundation/str.h"
#include "foundation/str_internal.h"

namespace {
// The string lock is constant-initialised and never destroyed: static objects
// of other units allocate before this unit is initialised and after it is torn
// down.
union string_lock_holder {
    mutex lock;
    constexpr string_lock_holder()
        : lock()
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

// Ring links of other handles are written under the string lock while their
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
    // Always under the lock, even for a source alone in its ring: constants
    // are copied by many threads at once.
    if (s.buf) {
        m.lock();
        add_to_list(s);
        m.unlock();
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

void str::cleanup_nolock()
{
    if (!buf)
        return;
    if (next == this)
        release_cstring(buf);
    else
        remove_from_list();
    buf = nullptr;
}

void str::cleanup()
{
    if (!buf)
        return;
    m.lock();
    cleanup_nolock();
    m.unlock();
}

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
// several threads read, are read without the lock and must never move.
void str::compress()
{
    if (!buf || next != this)
        return;
    if (__atomic_load_n(&buf->flags, __ATOMIC_RELAXED) & exposed)
        return;
    int len = end - start;
    if (!compressible(buf->size, len))
        return;
    reference* nb = get_cstring_static(len, this);
    if (len > 0)
        memcpy(nb->data(), buf->data() + start, size_t(len));
    release_cstring(buf);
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

// Takes s's block and s's place in its ring; s is left without a block.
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
    if (s.buf) {
        m.lock();
        take_place_nolock(s);
        m.unlock();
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
        if (buf && compressible(buf->size, end - start)) {
            m.lock();
            compress();
            m.unlock();
        }
        return *this;
    }
    m.lock();
    cleanup_nolock();
    if (s.buf)
        add_to_list(s);
    m.unlock();
    start = s.start;
    end = s.end;
    return *this;
}

str& str::operator=(str&& s) noexcept
{
    if (this == &s)
        return *this;
    if (buf == s.buf) {
        start = s.start;
        end = s.end;
        if (buf) {
            // `x = x.substr(...)`: the temporary gives up its hold now, so a
            // short view left alone on a long block can move to a small one.
            m.lock();
            s.remove_from_list();
            s.buf = nullptr;
            compress();
            m.unlock();
        }
        s.start = s.end = 0;
        return *this;
    }
    m.lock();
    cleanup_nolock();
    if (s.buf)
        take_place_nolock(s);
    m.unlock();
    start = s.start;
    end = s.end;
    s.start = s.end = 0;
    return *this;
}

str::~str()
{
    // A string without a block is alone in its ring: nothing to unlink.
    if (!buf)
        return;
    // Under the lock even when alone: the full dump walks the owners of the
    // blocks in use under it, and must never meet a string half destroyed.
    m.lock();
    if (next == this) {
        if (!cache_put(buf))
            release_cstring(buf);
    } else {
        remove_from_list();
    }
    m.unlock();
    buf = nullptr;
}

void str::clear()
{
    cleanup();
    start = end = 0;
}

// ---- copy on write --------------------------------------------------------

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
    // Under the lock also when alone: the full dump reads the owners of blocks
    // in use under it.
    m.lock();
    if (next == this && end + n <= buf->size) {
        end += n;
        m.unlock();
        return buf->data() + end - n;
    }
    int len = end - start;
    reference* nb = cache_get(len + n, this);
    if (!nb)
        nb = get_cstring(len + n);
    memcpy(nb->data(), buf->data() + start, size_t(len));
    if (next != this)
        remove_from_list();
    else if (!cache_put(buf))
        release_cstring(buf);
    buf = nb;
    m.unlock();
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
    m.lock();
    int n = count_references_nolock();
    m.unlock();
    return n;
}

int str::count_references(int& min_start, int& max_end) const
{
    m.lock();
    int n = count_references_nolock(min_start, max_end);
    m.unlock();
    return n;
}

int str::buffer_size() const
{
    m.lock();
    int n = buf ? buf->size : 0;
    m.unlock();
    return n;
}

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
        m.lock();
        cleanup_nolock();
        add_to_list(s);
        m.unlock();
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
