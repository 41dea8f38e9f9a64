#include "foundation/utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/random.h>

#include "foundation/timestamp.h"

namespace {

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Byte to its value as a Base64 digit; -1 for any other byte.
struct digit_table {
    signed char v[256];
};

constexpr digit_table make_base64_table()
{
    digit_table t {};
    for (int i = 0; i < 256; ++i)
        t.v[i] = -1;
    for (int i = 0; i < 64; ++i)
        t.v[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<signed char>(i);
    return t;
}

constexpr digit_table base64_value = make_base64_table();

// Writes v in decimal at w; returns the number of bytes written.
int put_decimal(unsigned char* w, unsigned int v) { return int(utils::write_decimal(w, v) - w); }

int put_signed_decimal(unsigned char* w, int v)
{
    if (v >= 0)
        return put_decimal(w, static_cast<unsigned int>(v));
    *w = '-';
    return 1 + put_decimal(w + 1, 0u - static_cast<unsigned int>(v));
}

// The walk of utf16 and replace_html_ascii runs twice: once with a null
// writer to size the result, once to fill it.

int utf16_walk(unsigned char const* p, int len, unsigned char* w)
{
    auto at = [p, len](int i) -> unsigned int { return i < len ? p[i] : 0u; };
    auto is_cont = [](unsigned int b) { return (b & 0xC0) == 0x80; };
    int out = 0;
    auto unit = [&](unsigned int u) {
        if (w) {
            w[out] = static_cast<unsigned char>(u & 0xFF);
            w[out + 1] = static_cast<unsigned char>(u >> 8);
        }
        out += 2;
    };
    int i = 0;
    while (i < len) {
        unsigned int const c = p[i];
        if (c >= 0xC0 && c <= 0xDF) {
            unsigned int const b1 = at(i + 1);
            if (is_cont(b1))
                unit(((c & 0x1F) << 6) + (b1 & 0x3F));
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            unsigned int const b1 = at(i + 1), b2 = at(i + 2);
            if (is_cont(b1) && is_cont(b2))
                unit(((c & 0x0F) << 12) + ((b1 & 0x3F) << 6) + (b2 & 0x3F));
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF7)
            i += 4; // no room in one 16-bit unit
        else if (c >= 0xF8 && c <= 0xFB)
            i += 5;
        else if (c == 0xFC || c == 0xFD)
            i += 6;
        else {
            unit(c);
            ++i;
        }
    }
    return out;
}

int html_walk(unsigned char const* p, int len, unsigned char* w)
{
    auto at = [p, len](int i) -> unsigned int { return i < len ? p[i] : 0u; };
    int out = 0;
    auto reference = [&](unsigned int cp) {
        if (w) {
            w[out] = '&';
            w[out + 1] = '#';
            int const n = put_decimal(w + out + 2, cp);
            w[out + 2 + n] = ';';
            out += n + 3;
        } else
            out += utils::decimal_digits(cp) + 3;
    };
    int i = 0;
    while (i < len) {
        unsigned int const c = p[i];
        if (c < 0xC0 || c >= 0xFE) {
            if (w)
                w[out] = static_cast<unsigned char>(c);
            ++out;
            ++i;
        } else if (c <= 0xDF) {
            unsigned int const b1 = at(i + 1);
            if ((b1 & 0xC0) == 0x80)
                reference(((c & 0x1F) << 6) + (b1 & 0x3F));
            i += 2;
        } else {
            // Longer sequences are taken on trust; bytes past the end count as 0.
            int const k = c <= 0xEF ? 3 : c <= 0xF7 ? 4 : c <= 0xFB ? 5 : 6;
            unsigned int cp = c & (0xFFu >> (k + 1));
            for (int j = 1; j < k; ++j)
                cp = (cp << 6) + (at(i + j) & 0x3F);
            reference(cp);
            i += k;
        }
    }
    return out;
}

// A failing kernel generator is not replaced by anything weaker: the
// process stops instead.
void utils_kernel_random(unsigned char* p, int n)
{
    while (n > 0) {
        ssize_t const got = getrandom(p, static_cast<size_t>(n), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::abort();
        }
        p += got;
        n -= static_cast<int>(got);
    }
}

// A system call for each small draw (a nonce per Digest challenge) cost a
// registrar more than the rest of the challenge: each thread keeps a stock
// of the kernel's bytes, hands each out once and wipes it as it goes. A
// forked child starts without one, so that it never repeats its parent's.
struct utils_stock {
    unsigned char bytes[256] {};
    int left = 0;
};
thread_local utils_stock utils_random_stock;

void utils_forget_random_stock()
{
    explicit_bzero(utils_random_stock.bytes, sizeof utils_random_stock.bytes);
    utils_random_stock.left = 0;
}

// Secrets are drawn from here only: the kernel's generator, by way of the
// stock for draws smaller than it.
void fill_random(unsigned char* p, int n)
{
    constexpr int size = int(sizeof utils_random_stock.bytes);
    if (n > size / 4) {
        utils_kernel_random(p, n);
        return;
    }
    utils_stock& s = utils_random_stock;
    while (n > 0) {
        if (s.left == 0) {
            static bool const watched = pthread_atfork(nullptr, nullptr, &utils_forget_random_stock) == 0;
            (void)watched;
            utils_kernel_random(s.bytes, size);
            s.left = size;
        }
        int const take = n < s.left ? n : s.left;
        unsigned char* const from = s.bytes + (size - s.left);
        std::memcpy(p, from, static_cast<size_t>(take));
        explicit_bzero(from, static_cast<size_t>(take));
        s.left -= take;
        p += take;
        n -= take;
    }
}

} // namespace

namespace utils {

str encode64(str const& data, int n)
{
    int const len = data.length();
    if (len <= 0)
        return str();
    unsigned char const* p = data.bytes();
    int const groups = (len + 2) / 3;
    int const breaks = n == 0 ? 1 : n > 0 ? (groups - 1) / n : 0;
    str r;
    unsigned char* w = r.writable(4 * groups + 2 * breaks);
    int on_line = 0;
    for (int i = 0; i < len; i += 3) {
        if (on_line == n) {
            *w++ = '\r';
            *w++ = '\n';
            on_line = 0;
        }
        ++on_line;
        unsigned int const b0 = p[i];
        unsigned int const b1 = i + 1 < len ? p[i + 1] : 0;
        unsigned int const b2 = i + 2 < len ? p[i + 2] : 0;
        w[0] = base64_alphabet[b0 >> 2];
        w[1] = base64_alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        w[2] = i + 1 < len ? base64_alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=';
        w[3] = i + 2 < len ? base64_alphabet[b2 & 0x3F] : '=';
        w += 4;
    }
    return r;
}

str decode64(str const& text)
{
    unsigned char const* p = text.bytes();
    int const len = text.length();
    int end = 0;
    int sextets = 0;
    for (; end < len && p[end] != '='; ++end)
        sextets += base64_value.v[p[end]] >= 0;
    int const n = sextets * 6 / 8;
    if (n == 0)
        return str();
    str r;
    unsigned char* w = r.writable(n);
    unsigned int acc = 0;
    int bits = 0;
    for (int i = 0; i < end; ++i) {
        int const v = base64_value.v[p[i]];
        if (v < 0)
            continue;
        acc = ((acc << 6) | static_cast<unsigned int>(v)) & 0xFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *w++ = static_cast<unsigned char>(acc >> bits);
        }
    }
    return r;
}

str bin2hex(str const& data, bool upper)
{
    int const len = data.length();
    if (len <= 0)
        return str();
    str r;
    utils::write_hex(r.writable(2 * len), data.bytes(), len, upper);
    return r;
}

str hex2bin(str const& text)
{
    unsigned char const* p = text.bytes();
    int const len = text.length();
    // First pass: validate and find where the digits stop.
    int pairs = 0;
    for (int i = 0; i < len && p[i] != 0; i += 2) {
        if (utils::hex_digit(p[i]) < 0)
            return str();
        if (i + 1 >= len || p[i + 1] == 0)
            break;
        if (utils::hex_digit(p[i + 1]) < 0)
            return str();
        ++pairs;
    }
    if (pairs == 0)
        return str();
    str r;
    unsigned char* w = r.writable(pairs);
    for (int k = 0; k < pairs; ++k)
        w[k] = static_cast<unsigned char>((utils::hex_digit(p[2 * k]) << 4) | utils::hex_digit(p[2 * k + 1]));
    return r;
}

unsigned int hex2dec(str const& text)
{
    unsigned char const* p = text.bytes();
    int const len = text.length();
    unsigned int v = 0;
    for (int i = 0; i < len; ++i) {
        int const d = utils::hex_digit(p[i]);
        if (d < 0)
            return 0;
        v = v * 16 + static_cast<unsigned int>(d);
    }
    return v;
}

str utf8(str const& text)
{
    unsigned char const* p = text.bytes();
    int const len = text.length();
    int const units = (len + 1) / 2;
    auto unit = [p, len](int k) -> unsigned int {
        return (static_cast<unsigned int>(p[2 * k]) << 8) | (2 * k + 1 < len ? p[2 * k + 1] : 0u);
    };
    int n = 0;
    for (int k = 0; k < units; ++k) {
        unsigned int const u = unit(k);
        n += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
    if (n == 0)
        return str();
    str r;
    unsigned char* w = r.writable(n);
    for (int k = 0; k < units; ++k) {
        unsigned int const u = unit(k);
        if (u < 0x80)
            *w++ = static_cast<unsigned char>(u);
        else if (u < 0x800) {
            *w++ = static_cast<unsigned char>(0xC0 + (u >> 6));
            *w++ = static_cast<unsigned char>(0x80 + (u & 0x3F));
        } else {
            *w++ = static_cast<unsigned char>(0xE0 + (u >> 12));
            *w++ = static_cast<unsigned char>(0x80 + ((u >> 6) & 0x3F));
            *w++ = static_cast<unsigned char>(0x80 + (u & 0x3F));
        }
    }
    return r;
}

str utf16(str const& text)
{
    unsigned char const* p = text.bytes();
    int const len = text.length();
    int const n = utf16_walk(p, len, nullptr);
    if (n == 0)
        return str();
    str r;
    utf16_walk(p, len, r.writable(n));
    return r;
}

str replace_html_ascii(str const& text)
{
    unsigned char const* p = text.bytes();
    int const len = text.length();
    int i = 0;
    while (i < len && p[i] < 0x80)
        ++i;
    if (i == len)
        return text; // nothing to replace: share, do not copy
    int const n = html_walk(p, len, nullptr);
    if (n == 0)
        return str();
    str r;
    html_walk(p, len, r.writable(n));
    return r;
}

str int2str(unsigned int v, int n)
{
    if (n <= 0)
        return str();
    str r;
    unsigned char* w = r.writable(n);
    // More than four bytes: the value is taken as zero-extended, so the extra
    // leading bytes are 0 (shifting a 32-bit value by 32 or more is undefined).
    for (int i = n - 1; i >= 0; --i)
        *w++ = i < 4 ? static_cast<unsigned char>((v >> (8 * i)) & 0xFF) : 0;
    return r;
}

str binnumber(unsigned int v, int n) { return int2str(v, n); }

str binbignum(unsigned long long v, int n)
{
    int const bytes = n / 2;
    if (bytes <= 0)
        return str();
    str r;
    unsigned char* w = r.writable(bytes);
    for (int i = bytes - 1; i >= 0; --i) {
        w[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
    return r;
}

str hexbignum(unsigned long long v, int n)
{
    if (n < 0)
        return str(); // the last n characters of anything, n negative
    char digits[16];
    int const len = int(utils::write_hex_number(digits, v, true) - digits);
    if (n == 0)
        return str(digits, len);
    // The last n characters of sixteen zeros followed by the digits.
    int const total = 16 + len;
    int const out = n < total ? n : total;
    str r;
    unsigned char* w = r.writable(out);
    for (int k = total - out; k < total; ++k)
        *w++ = static_cast<unsigned char>(k < 16 ? '0' : digits[k - 16]);
    return r;
}

unsigned int str2int(str const& data)
{
    unsigned char const* p = data.bytes();
    int const len = data.length();
    unsigned int v = 0;
    for (int i = 0; i < len; ++i)
        v = (v << 8) + p[i];
    return v;
}

bool dotsnumbers(str const& text)
{
    // Fields as str::get_field(k, '.') cuts them: runs of dots separate,
    // leading dots are skipped, and a field also ends at CR or LF. Walked by
    // hand so that no view is made.
    unsigned char const* p = text.bytes();
    int const len = text.length();
    int i = 0;
    while (i < len && p[i] == '.')
        ++i;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            while (i < len && p[i] != '.')
                ++i;
            while (i < len && p[i] == '.')
                ++i;
        }
        if (i >= len)
            return false;
        int j = i;
        while (j < len && p[j] != '.' && p[j] != '\r' && p[j] != '\n') {
            if (p[j] < '0' || p[j] > '9')
                return false;
            ++j;
        }
        if (j == i)
            return false;
    }
    return true;
}

str dotsnumbers(int a, int b, int c, int d)
{
    unsigned char buf[4 * 12];
    int n = put_signed_decimal(buf, a);
    buf[n++] = '.';
    n += put_signed_decimal(buf + n, b);
    buf[n++] = '.';
    n += put_signed_decimal(buf + n, c);
    buf[n++] = '.';
    n += put_signed_decimal(buf + n, d);
    return str(buf, n);
}

int round_ms(str const& ms)
{
    // Widened so that values near the int limit do not overflow.
    return static_cast<int>((static_cast<long long>(ms.value()) + 500) / 1000);
}

str gmthextime()
{
    unsigned int const t = static_cast<unsigned int>(ntp_time());
    str r;
    utils::write_hex_fixed(r.writable(8), t, 8);
    return r;
}

str increment(str const& number)
{
    unsigned char const* p = number.bytes();
    int const len = number.length();
    int j = len - 1;
    while (j >= 0 && p[j] == '9')
        --j;
    if (j < 0) {
        // All nines, or empty: one more digit.
        str r;
        unsigned char* w = r.writable(len + 1);
        w[0] = '1';
        std::memset(w + 1, '0', static_cast<size_t>(len));
        return r;
    }
    if (p[j] < '0' || p[j] > '9')
        return number; // a non-digit stops the carry: unchanged
    str r;
    unsigned char* w = r.writable(len);
    std::memcpy(w, p, static_cast<size_t>(j));
    w[j] = static_cast<unsigned char>(p[j] + 1);
    std::memset(w + j + 1, '0', static_cast<size_t>(len - j - 1));
    return r;
}

int rand() { return ::rand(); }

void srand() { }

// Random bytes make passwords, nonces, tags, cookies and keys: they come from
// the kernel's generator, never from rand().
str generate_randbin(int n)
{
    if (n <= 0)
        return str();
    str r;
    fill_random(r.writable(n), n);
    return r;
}

// Each character is uniform over the first `alphabet` of `pattern`: bytes
// at or above the largest multiple of it are drawn again, because 256 % 36
// != 0 would favour the first characters.
static str random_pattern_text(int n, unsigned int alphabet)
{
    if (n <= 0)
        return str();
    unsigned int const limit = 256 - 256 % alphabet;
    str r;
    unsigned char* w = r.writable(n);
    unsigned char pool[64];
    int avail = 0;
    int pos = 0;
    for (int i = 0; i < n;) {
        if (pos == avail) {
            // Rejections are rare; ask for a little more than needed.
            int const left = n - i;
            int const want = left + left / 16 + 2;
            avail = want < static_cast<int>(sizeof(pool)) ? want : static_cast<int>(sizeof(pool));
            fill_random(pool, avail);
            pos = 0;
        }
        unsigned int const b = pool[pos++];
        if (b < limit)
            w[i++] = static_cast<unsigned char>(pattern[b % alphabet]);
    }
    explicit_bzero(pool, sizeof(pool));
    return r;
}

str generate_randpat(int n) { return random_pattern_text(n, sizeof(pattern) - 1); }

str generate_randdigits(int n) { return random_pattern_text(n, 10); }

} // namespace utils
