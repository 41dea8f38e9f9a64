#pragma once
// str: the one string and byte-buffer type of the process.
//
// A str is a handle onto a block from the block allocator. Copies and views
// never copy bytes: they join the ring of handles that share the block and
// keep their own start/end. A write makes the writer's block exclusive first.
// The ring is the reference count: its links live in the handles. A change of
// a ring happens under the ring's stripe, one of a fixed set of small locks
// chosen by the block's address (every member of a ring holds the same
// block); the allocator's global state is under `m`. Both are innermost locks:
// nothing is locked, and nothing allocates, while a stripe is held. Reading
// (length, compare, search, parse) takes no lock: a shared block is never
// changed in place, and one str object is used by one thread at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/mutex.h"

class str {
public:
    // Header of every block; the data area follows it.
    struct reference {
        reference* all_next;  // every block ever carved for the bin
        reference* free_next; // the bin's free list
        str* owner;           // a holder of the block; null while free
        int32_t size;         // capacity of the data area
        uint32_t flags;       // `exposed`; read and set with atomic operations

        unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
    };
    // A raw pointer into the data area has been handed out: never move it.
    static constexpr uint32_t exposed = 1;

    struct bin {
        int32_t capacity;
        int32_t per_chunk;
        reference* free_head;
        reference* all_head;
        int32_t created;
    };
    static constexpr int bin_count = 20;
    // The longest string a block can hold: its size is a 32-bit number.
    static constexpr int max_length = 0x7fff0000 - 32;
    static bin block_size[bin_count];

    // Built first of all static strings, in this order.
    static str const null, lws, crlf, space, newline, t, f, x_00, x_01, x_ff;
    static mutex& m; // the allocator's lock for its global state
    static str const c_file, c_dir;

    // Construction, assignment, destruction
    str()
        : buf(nullptr)
        , next(this)
        , prev(this)
        , start(0)
        , end(0)
    {
    }
    str(str const& s);
    str(str&& s) noexcept;
    str& operator=(str const& s);
    str& operator=(str&& s) noexcept;
    ~str();
    void clear();

    str(char const* s);
    str(unsigned char const* p, int n);
    str(char const* p, int n)
        : str(reinterpret_cast<unsigned char const*>(p), n)
    {
    }
    str(char c, int n);
    str(unsigned char c, int n);
    str(unsigned char a, unsigned char b);
    str(unsigned char a, unsigned char b, unsigned char c);
    str(unsigned char a, unsigned char b, unsigned char c, unsigned char d);
    str(int v, int width);
    str(unsigned int v, int width);

    // Queries
    int length() const { return end - start; }
    bool empty() const { return end == start; }
    int count_references() const;
    int count_references(int& min_start, int& max_end) const;
    int count_references_nolock() const;
    int count_references_nolock(int& min_start, int& max_end) const;
    int buffer_size() const;
    void check() const { }
    void dump(char const*) const { }

    // Raw access
    char* c_str();
    char const* cbuffer() const;
    unsigned char const* buffer() const;
    unsigned char* buffer();

    // Equality (cmp and icmp are equality tests) and order
    bool compare_sensitiv(unsigned char const* p, int n) const;
    bool compare_insensitiv(unsigned char const* p, int n) const;
    bool operator==(str const& o) const;
    bool operator!=(str const& o) const { return !(*this == o); }
    bool cmp(str const& o) const { return *this == o; }
    bool icmp(str const& o) const;
    bool operator==(char const* s) const;
    bool operator!=(char const* s) const { return !(*this == s); }
    bool cmp(char const* s) const;
    bool icmp(char const* s) const;
    bool operator<(str const& o) const;
    bool operator>(str const& o) const { return o < *this; }
    bool operator>=(str const& o) const { return !(*this < o); }
    bool operator<=(str const& o) const { return !(o < *this); }

    // Numbers
    int value() const;
    unsigned int uvalue() const;
    bool is_number() const;

    // Search
    int find(str const& pattern) const;
    bool contains_char(unsigned char c) const;
    static bool one_of(unsigned char c, str const& set);

    // Views: share the block, copy nothing
    str substr(int from) const;
    str substr(int from, int n) const;
    str leftstr(int n) const { return substr(0, n); }
    str rightstr(int n) const;
    str strip(char c) const;
    str lstrip(char c) const;
    str rstrip(char c) const;
    str strip(str const& set) const;
    str lstrip(str const& set) const;
    str rstrip(str const& set) const;

    // Case (ASCII letters only)
    str toupper() const;
    str tolower() const;

    // Byte-wise logic for raw values
    str l_and(str const& o) const;
    str l_or(str const& o) const;
    str l_xor(str const& o) const;
    str l_not() const;
    void l_xor(unsigned char k, int n);

    // Byte access and appending
    int operator[](int i) const { return i >= 0 && i < end - start ? bytes()[i] : 0; }
    void set_character(int i, unsigned char c);
    str& append(unsigned char const* p, int n);
    str& append(char const* p, int n) { return append(reinterpret_cast<unsigned char const*>(p), n); }
    str& operator+=(str const& o);
    str& operator+=(char const* s);
    str& operator+=(char c);
    str& operator+=(unsigned char c);
    str operator+(str const& o) const;

    // Lines and fields
    int first_letter_of_line(int n, bool fold) const;
    // The same on raw bytes: offset of the first byte of line n >= 1, or len.
    static int line_start(unsigned char const* p, int len, int n, bool fold);
    int last_letter_of_line(int n, bool fold) const;
    str get_line(int n) const;
    str get_first_line();
    str get_field(int n, char sep) const;
    str get_rest(int n, char sep) const;
    str get_field(int n, str const& set) const;
    str get_rest(int n, str const& set) const;

    // Keyed records ("Name: value" lines)
    str get_record(str const& key, str const& alt_key, char sep, str const& strip) const;
    str get_record(str const& key, char sep, str const& strip) const;
    str get_record_content(str const& key, str const& alt_key, char sep, str const& strip) const;
    str get_record_content(str const& key, char sep, str const& strip) const;
    str set_record_content(str const& key, str const& alt_key, str const& value, char sep, str const& filler) const;
    str set_record_content(str const& key, str const& value, char sep, str const& filler) const;

    // Formatter: "%s" str, "%S" C string, "%d" int, "%u" unsigned, "%c" byte,
    // "%x" four hex digits, "%h"/"%H" the bytes of a str in hex, "%%".
    struct fmt_arg {
        enum kind_t : unsigned char { k_int, k_unsigned, k_str, k_cstr } kind;
        union {
            int i;
            unsigned int u;
            str const* s;
            char const* cs;
        };
        fmt_arg(int v)
            : kind(k_int)
            , i(v)
        {
        }
        fmt_arg(unsigned int v)
            : kind(k_unsigned)
            , u(v)
        {
        }
        fmt_arg(char v)
            : kind(k_int)
            , i(v)
        {
        }
        fmt_arg(unsigned char v)
            : kind(k_int)
            , i(static_cast<signed char>(v))
        {
        }
        fmt_arg(str const& v)
            : kind(k_str)
            , s(&v)
        {
        }
        fmt_arg(str const* v)
            : kind(k_str)
            , s(v)
        {
        }
        fmt_arg(char const* v)
            : kind(k_cstr)
            , cs(v)
        {
        }
    };
    static fmt_arg arg_str(str const& s) { return fmt_arg(&s); }
    static fmt_arg arg_cstr(char const* s) { return fmt_arg(s); }
    static fmt_arg arg_int(int const& v) { return fmt_arg(v); }
    static fmt_arg arg_unsigned_int(unsigned int const& v) { return fmt_arg(v); }
    static fmt_arg arg_char(char const& v) { return fmt_arg(static_cast<int>(v)); }
    static fmt_arg arg_unsigned_char(unsigned char const& v) { return fmt_arg(v); }

    template <class... A> static str sprintf(char const* format, A const&... a)
    {
        fmt_arg const args[sizeof...(A) + 1] = {fmt_arg(a)..., fmt_arg(0)};
        return vformat(format, args, static_cast<int>(sizeof...(A)));
    }
    static str vformat(char const* format, fmt_arg const* args, int count);

    // Block allocator
    static int find_bin(int n);
    static int get_bin_size(int k) { return block_size[k].capacity; }
    static reference* get_cstring_static(int n, str* owner);
    reference* get_cstring(int n) { return get_cstring_static(n, this); }
    static void release_cstring(reference* block);
    static void* malloc(size_t n);
    static void free(void* p);
    // Returns the calling thread's cached blocks to their bins (done by
    // itself when the thread ends).
    static void flush_thread_cache();
    // Blocks of bin k free for any thread (not those in threads' caches).
    static int free_blocks(int k);
    // Blocks from and to the calling thread's cache, which refills from and
    // drains to the bins in batches under `m` (which the caller must not hold,
    // nor any ring stripe). For blocks no other handle shares.
    static reference* alloc_block(int n, str* owner);
    static void release_block(reference* r);
    static reference* cache_get(int n, str* owner);
    static bool cache_put(reference* r);
    static long long get_allocated_size();
    // Capacity ever handed to the bins plus every large block ever allocated;
    // never decreases. Changed under `m`, read without it.
    static std::atomic<long long> allocated_size;

    // ---- Files and directories (files.cpp) and allocator diagnostics
    // (alloc_stats.cpp) ----
    // A file's content is read and written whole. Paths are relative to the
    // working directory unless they start with "/"; the operations that open
    // files take a backslash as a slash. Failures give an empty result, 0 or
    // false. Files are created 0600 and directories 0700: they may hold
    // passwords and keys.
    static str read_file(str const& name, bool quiet = false);
    // Replaces the file by way of a temporary that is renamed over it, so a
    // crash leaves either the old or the new content.
    bool write_file(str const& name) const;
    bool append_file(str const& name) const;
    // Creates every directory on the way to the file name, not the last part.
    static void create_path(str const& name);
    static void rename_file(str const& from, str const& to);
    static void remove_file(str const& name, bool quiet = false);
    // Removes the temporaries that rewrites of the file left when the process
    // died before their rename. Only for a caller that knows no rewrite of
    // the file is under way.
    static void remove_temporaries(str const& name);
    // 0 on any failure; a directory has a size and so exists.
    static int file_size(str const& name);
    static bool file_exists(str const& name);
    // A regular file of that name, empty or not (file_exists counts only
    // files with content).
    static bool file_present(str const& name);
    // One CR LF line per entry: the name, or with details "name dir|file size".
    static str get_dir(str const& name, bool details = false);
    // "total: capacity/created ... large-blocks" over the 20 bins.
    static str get_meminfo();
    // The summary to "dump/quickinfo_<n>.txt", n counting the calls from 1.
    static void quick_dump();
    // The summary to "dump/info.txt", then every string block in use to a
    // file of its own; holds every ring stripe and `m` while writing those.
    static void dump_everything();
    // ---- end of files and allocator diagnostics ----

    // Internals shared by the string operations
    // Room for n more bytes at the end, in a block this string alone holds;
    // returns where the n new bytes go.
    unsigned char* writable(int n)
    {
        // Alone with room: no other handle can join (that needs this object)
        // or leave, so the block grows in place without the lock.
        if (n >= 0 && buf && __atomic_load_n(&next, __ATOMIC_ACQUIRE) == this && end + n <= buf->size) {
            end += n;
            return buf->data() + end - n;
        }
        return writable_slow(n);
    }
    unsigned char* writable_slow(int n);
    // Replaces the content with the n bytes at p: in the block this string
    // already holds when it alone holds one big enough (a ring of frames
    // reused every 10 ms allocates nothing), otherwise in a new block.
    void overwrite(unsigned char const* p, int n)
    {
        if (n >= 0 && buf && __atomic_load_n(&next, __ATOMIC_ACQUIRE) == this && n <= buf->size) {
            start = 0;
            end = n;
            if (n)
                std::memcpy(buf->data(), p, size_t(n));
            return;
        }
        clear();
        if (n > 0)
            std::memcpy(writable(n), p, size_t(n));
    }
    // Walks over every block (the full dump) take every ring stripe, in
    // order, and release them in reverse.
    static void lock_all_rings();
    static void unlock_all_rings();
    void linkto(str const& s);
    void linkto_nolock(str const& s);
    bool leave_ring();
    void add_to_list(str const& s);
    void remove_from_list();
    // Give up the block: leave the ring, or hand the block back when alone.
    // Both forms take the stripe (and `m` to hand back) themselves.
    void cleanup();
    void cleanup_nolock();
    void compress();
    void take_place_nolock(str& s);
    static bool compressible(int size, int len);
    void allzero() { buf = nullptr, start = end = 0; }

    // The bytes of the view, for reading only; never marks the block exposed.
    unsigned char const* bytes() const { return buf ? buf->data() + start : dummy; }
    // A view of this string's block from offset a to b (clamped by callers).
    str view(int a, int b) const;
    // This string becomes the view [a, b) of s: one pass under the lock where
    // assigning s.view(a, b) takes two. Parsers fill their fields with it.
    void assign_view(str const& s, int a, int b);

    static unsigned char dummy[256];

private:
    static void expose(reference* r) { __atomic_or_fetch(&r->flags, exposed, __ATOMIC_RELAXED); }

    reference* buf;
    mutable str* next;
    mutable str* prev;
    int32_t start;
    int32_t end;
};

// Allocator counters: bytes requested from and given back to the system heap,
// and the number of large blocks currently held.
extern std::atomic<long long> allocated_memory;
extern std::atomic<long long> freed_memory;
extern std::atomic<long long> other_allocated;

// Files and directories (files.cpp): name with every backslash as a slash.
str purify_filename(str const& name);

// v in upper-case hex; digits 0: no leading zeros; else the last `digits`
// characters of eight zeros followed by that text.
str hexnumber(unsigned int v, int digits);
// v in decimal, with a minus sign when negative: the one helper for row ids,
// counters and column values.
str decimal(long long v);
