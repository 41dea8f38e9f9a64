#include "foundation/utils.h"
#include "foundation/timestamp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

str utils_S(std::string const& s)
{
    return str(reinterpret_cast<unsigned char const*>(s.data()), static_cast<int>(s.size()));
}

std::string utils_B(str const& s)
{
    return std::string(reinterpret_cast<char const*>(s.bytes()), static_cast<std::size_t>(s.length()));
}

std::string utils_hex(std::string const& s)
{
    static char const d[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r;
}

constexpr int no_breaks = 2147483647;

TEST(UtilsBase64, encode_table)
{
    struct row {
        std::string in, want;
    };
    row const rows[] = {
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
        {"", ""},
        {"abcd", "YWJjZA=="},
        {"abcdef", "YWJjZGVm"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
        {std::string("\xfb\xef\xbe", 3), "++++"},
        {std::string("\xff\xff\xff", 3), "////"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils_B(utils::encode64(utils_S(r.in), no_breaks)), r.want) << utils_hex(r.in);
}

TEST(UtilsBase64, line_breaks)
{
    struct row {
        int len, n;
        std::string want_shape; // 'x' for each Base64 character
    };
    std::string const line(72, 'x');
    row const rows[] = {
        {108, 18, line + "\r\n" + line},
        {54, 18, line},
        {55, 18, line + "\r\nxxxx"},
        {6, 0, "\r\nxxxxxxxx"},
        {1, 0, "\r\nxxxx"},
        {6, 1, "xxxx\r\nxxxx"},
        {9, 2, "xxxxxxxx\r\nxxxx"},
        {6, -1, "xxxxxxxx"},
        {0, 0, ""},
    };
    for (auto const& r : rows) {
        std::string in;
        for (int i = 0; i < r.len; ++i)
            in += static_cast<char>('a' + i % 26);
        std::string out = utils_B(utils::encode64(utils_S(in), r.n));
        ASSERT_EQ(out.size(), r.want_shape.size()) << "len " << r.len << " n " << r.n;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (r.want_shape[i] != 'x')
                EXPECT_EQ(out[i], r.want_shape[i]) << "len " << r.len << " n " << r.n << " at " << i;
            else
                EXPECT_TRUE(out[i] != '\r' && out[i] != '\n') << "len " << r.len << " n " << r.n << " at " << i;
        }
        EXPECT_EQ(utils_B(utils::decode64(utils_S(out))), in) << "len " << r.len << " n " << r.n;
    }
}

TEST(UtilsBase64, round_trip_all_byte_values)
{
    for (int len = 0; len <= 5; ++len) {
        for (int v = 0; v < 256; ++v) {
            std::string in;
            for (int k = 0; k < len; ++k)
                in += static_cast<char>((v + 97 * k) & 0xFF);
            std::string const enc = utils_B(utils::encode64(utils_S(in), no_breaks));
            ASSERT_EQ(enc.size(), static_cast<std::size_t>((len + 2) / 3 * 4)) << utils_hex(in);
            ASSERT_EQ(utils_B(utils::decode64(utils_S(enc))), in) << utils_hex(in) << " -> " << enc;
        }
    }
    std::string all;
    for (int v = 0; v < 256; ++v)
        all += static_cast<char>(v);
    for (int n : {18, 1, 0, no_breaks})
        EXPECT_EQ(utils_B(utils::decode64(utils::encode64(utils_S(all), n))), all) << "n " << n;
}

TEST(UtilsBase64, decode_table)
{
    struct row {
        std::string in, want;
    };
    row const rows[] = {
        {"YW Jj", "abc"},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJjZA", "abcd"},
        {"YQ==YWJj", "a"},
        {"YWJj=ZGVm", "abc"},
        {"YW\r\nJj", "abc"},
        {"*Y!W@J#j\xff", "abc"},
        {"", ""},
        {"Y", ""},
        {"YW", "a"},
        {"=YWJj", ""},
        {"AP/+", std::string("\x00\xff\xfe", 3)},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils_hex(utils_B(utils::decode64(utils_S(r.in)))), utils_hex(r.want)) << "'" << r.in << "'";
}

TEST(UtilsHex, bin2hex_table)
{
    EXPECT_EQ(utils_B(utils::bin2hex(utils_S("\xab\x01"), true)), "AB01");
    EXPECT_EQ(utils_B(utils::bin2hex(utils_S("\xab\x01"), false)), "ab01");
    EXPECT_EQ(utils_B(utils::bin2hex(str(), true)), "");
    EXPECT_EQ(utils_B(utils::bin2hex(utils_S(std::string("\x00\xff", 2)), false)), "00ff");
}

TEST(UtilsHex, hex2bin_table)
{
    struct row {
        std::string in, want;
    };
    row const rows[] = {
        {"0a1B", "\x0a\x1b"},
        {"0a1", "\x0a"},
        {"0g", ""},
        {"g0", ""},
        {"0a1g", ""},
        {"0a1B ", ""},
        {"", ""},
        {"FFff", "\xff\xff"},
        {std::string("0a\0zz", 5), "\x0a"},
        {std::string("0a1\0", 4), "\x0a"},
        {std::string("\0"
                     "0a",
             3),
            ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils_hex(utils_B(utils::hex2bin(utils_S(r.in)))), utils_hex(r.want)) << "'" << r.in << "'";
}

TEST(UtilsHex, round_trip_all_byte_values)
{
    std::string all;
    for (int v = 0; v < 256; ++v)
        all += static_cast<char>(v);
    for (bool upper : {true, false}) {
        str const h = utils::bin2hex(utils_S(all), upper);
        ASSERT_EQ(h.length(), 512);
        EXPECT_EQ(utils_B(utils::hex2bin(h)), all) << "upper " << upper;
    }
}

TEST(UtilsHex, hex2dec_table)
{
    struct row {
        std::string in;
        unsigned int want;
    };
    row const rows[] = {
        {"ff", 255},
        {"fg", 0},
        {"", 0},
        {"aB", 171},
        {"FFFFFFFF", 4294967295u},
        {"100000000", 0},
        {"1ffffffff", 4294967295u},
        {"0x10", 0},
        {" 1", 0},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils::hex2dec(utils_S(r.in)), r.want) << "'" << r.in << "'";
}

TEST(UtilsUnicode, utf8_from_utf16_big_endian)
{
    struct row {
        std::string in, want;
    };
    row const rows[] = {
        {std::string("\0A", 2), "A"},
        {std::string("\0\0", 2), std::string("\0", 1)},
        {std::string("\0\x7f", 2), "\x7f"},
        {std::string("\0\x80", 2), "\xc2\x80"},
        {std::string("\0\xe9", 2), "\xc3\xa9"},
        {"\x07\xff", "\xdf\xbf"},
        {std::string("\x08\0", 2), "\xe0\xa0\x80"},
        {"\x20\xac", "\xe2\x82\xac"},
        {"\xff\xff", "\xef\xbf\xbf"},
        // Surrogates are converted one by one.
        {std::string("\xd8\x3d\xde\0", 4), "\xed\xa0\xbd\xed\xb8\x80"},
        // An odd last byte is the high byte of a unit.
        {std::string("\0AA", 3), "A\xe4\x84\x80"},
        {"", ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils_hex(utils_B(utils::utf8(utils_S(r.in)))), utils_hex(r.want)) << utils_hex(r.in);
}

TEST(UtilsUnicode, utf16_little_endian_from_utf8)
{
    struct row {
        std::string in, want;
    };
    row const rows[] = {
        {"A", std::string("A\0", 2)},
        {"\xc3\xa9", std::string("\xe9\0", 2)},
        {"\xe2\x82\xac", "\xac\x20"},
        {"\xef\xbf\xbf", "\xff\xff"},
        {"\xf0\x9f\x98\x80", ""},
        {"a\xf0\x9f\x98\x80"
         "b",
            std::string("a\0b\0", 4)},
        // An invalid continuation drops the whole sequence, the next byte too.
        {"\xc3"
         "A",
            ""},
        {"\xc3"
         "AB",
            std::string("B\0", 2)},
        {"\xe2\x82"
         "A",
            ""},
        {"\xe2"
         "A\x82"
         "b",
            std::string("b\0", 2)},
        {"a\xc3", std::string("a\0", 2)},
        // Bytes that start no sequence stand for themselves.
        {"\x80", std::string("\x80\0", 2)},
        {"\xfe\xff", std::string("\xfe\0\xff\0", 4)},
        {"\xf8\x88\x80\x80\x80z", std::string("z\0", 2)},
        {"\xfc\x84\x80\x80\x80\x80z", std::string("z\0", 2)},
        {"", ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils_hex(utils_B(utils::utf16(utils_S(r.in)))), utils_hex(r.want)) << utils_hex(r.in);
}

TEST(UtilsUnicode, replace_html_ascii)
{
    struct row {
        std::string in, want;
    };
    row const rows[] = {
        {"caf\xc3\xa9", "caf&#233;"},
        {"a&b<c>", "a&b<c>"},
        {"", ""},
        {"\xc2\x80", "&#128;"},
        {"\xe2\x82\xac", "&#8364;"},
        {"\xf0\x9f\x98\x80!", "&#128512;!"},
        {"\xf8\x88\x80\x80\x80", "&#2097152;"},
        {"\xfc\x84\x80\x80\x80\x80", "&#67108864;"},
        {"\xfd\xbf\xbf\xbf\xbf\xbf", "&#2147483647;"},
        // A 2-byte lead without a continuation byte is dropped with the next byte.
        {"x\xc3"
         "Ay",
            "xy"},
        {"\xc3"
         "A",
            ""},
        // Longer sequences are not checked.
        {"\xe2"
         "AB",
            "&#8258;"},
        // Bytes that start no sequence are copied.
        {"\x80\xbf\xfe\xff", "\x80\xbf\xfe\xff"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils_B(utils::replace_html_ascii(utils_S(r.in))), r.want) << utils_hex(r.in);
}

TEST(UtilsNumbers, int2str_and_binnumber)
{
    struct row {
        unsigned int v;
        int n;
        std::string want;
    };
    row const rows[] = {
        {258, 2, "\x01\x02"},
        {258, 4, std::string("\0\0\x01\x02", 4)},
        {258, 1, "\x02"},
        {0xAABBCCDDu, 4, "\xaa\xbb\xcc\xdd"},
        {0xAABBCCDDu, 3, "\xbb\xcc\xdd"},
        {0, 1, std::string("\0", 1)},
        {5, 0, ""},
        {5, -1, ""},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(utils_hex(utils_B(utils::int2str(r.v, r.n))), utils_hex(r.want)) << r.v << "," << r.n;
        EXPECT_EQ(utils_hex(utils_B(utils::binnumber(r.v, r.n))), utils_hex(r.want)) << r.v << "," << r.n;
    }
}

TEST(UtilsNumbers, binbignum)
{
    struct row {
        unsigned long long v;
        int n;
        std::string want;
    };
    row const rows[] = {
        {0x0102, 4, "\x01\x02"},
        {0x010203, 4, "\x02\x03"},
        {0x0102, 3, "\x02"},
        {0x0102, 6, std::string("\0\x01\x02", 3)},
        {0x0102030405060708ull, 16, "\x01\x02\x03\x04\x05\x06\x07\x08"},
        {0x01, 20, std::string(9, '\0') + "\x01"},
        {1, 1, ""},
        {1, -4, ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils_hex(utils_B(utils::binbignum(r.v, r.n))), utils_hex(r.want)) << r.v << "," << r.n;
}

TEST(UtilsNumbers, hexbignum)
{
    struct row {
        unsigned long long v;
        int n;
        std::string want;
    };
    row const rows[] = {
        {255, 0, "FF"},
        {255, 4, "00FF"},
        {1ull << 36, 0, "1000000000"},
        {0, 0, "0"},
        {0, 1, "0"},
        {0, 3, "000"},
        {0x1234, 2, "34"},
        {0xabc, 3, "ABC"},
        {255, 20, "0000000000000000FF"},
        {UINT64_MAX, 0, "FFFFFFFFFFFFFFFF"},
        {UINT64_MAX, 16, "FFFFFFFFFFFFFFFF"},
        {0x8000000000000000ull, 0, "8000000000000000"},
        {255, -1, ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils_B(utils::hexbignum(r.v, r.n)), r.want) << r.v << "," << r.n;
}

TEST(UtilsNumbers, str2int)
{
    struct row {
        std::string in;
        unsigned int want;
    };
    row const rows[] = {
        {std::string("\x01\0", 2), 256},
        {"", 0},
        {"\x7f", 127},
        {"\x01\x02\x03\x04\x05", 0x02030405u},
        {"\xff\xff\xff\xff", 4294967295u},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils::str2int(utils_S(r.in)), r.want) << utils_hex(r.in);
    EXPECT_EQ(utils::str2int(utils::int2str(0xDEADBEEFu, 4)), 0xDEADBEEFu);
}

TEST(UtilsNumbers, dotsnumbers_text)
{
    struct row {
        std::string in;
        bool want;
    };
    row const rows[] = {
        {"1.2.3.4", true},
        {"192.168.0.1", true},
        {"999.1.1.1", true},
        {"1.2.3.4.5", true},
        {"1..2.3.4", true},
        {".1.2.3.4", true},
        {"1.2.3.4\r\n", true},
        {"1.2.3", false},
        {"1.2.3.", false},
        {"1.2.3.x", false},
        {"a.2.3.4", false},
        {"1.2.3.4x", false},
        {"1.2.3.-4", false},
        {" 1.2.3.4", false},
        // CR and LF end a field but do not separate fields.
        {"1.2\r\n.3.4", true},
        {"", false},
        {"....", false},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils::dotsnumbers(utils_S(r.in)), r.want) << "'" << r.in << "'";
}

TEST(UtilsNumbers, dotsnumbers_join)
{
    EXPECT_EQ(utils_B(utils::dotsnumbers(192, 168, 0, 1)), "192.168.0.1");
    EXPECT_EQ(utils_B(utils::dotsnumbers(-1, 0, 255, INT_MAX)), "-1.0.255.2147483647");
    EXPECT_EQ(utils_B(utils::dotsnumbers(INT_MIN, 0, 0, 0)), "-2147483648.0.0.0");
}

TEST(UtilsNumbers, round_ms)
{
    struct row {
        std::string in;
        int want;
    };
    row const rows[] = {
        {"499", 0},
        {"500", 1},
        {"1499", 1},
        {"1500", 2},
        {"", 0},
        {"abc", 0},
        {"-499", 0},
        {"-1500", -1},
        {"2500ms", 3},
        {"2147483647", 2147484},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils::round_ms(utils_S(r.in)), r.want) << "'" << r.in << "'";
}

TEST(UtilsNumbers, increment)
{
    struct row {
        std::string in, want;
    };
    row const rows[] = {
        {"129", "130"},
        {"999", "1000"},
        {"", "1"},
        {"a1", "a2"},
        {"a9", "a9"},
        {"9", "10"},
        {"0", "1"},
        {"a", "a"},
        {"x99", "x99"},
        {"19a", "19a"},
        {"-5", "-6"},
        {"0099", "0100"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils_B(utils::increment(utils_S(r.in))), r.want) << "'" << r.in << "'";
}

TEST(UtilsClock, gmthextime_is_now_in_lowercase_hex)
{
    std::string const h = utils_B(utils::gmthextime());
    ASSERT_EQ(h.size(), 8u);
    for (char c : h)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
    long long const t = utils::hex2dec(utils_S(h));
    long long const now = static_cast<long long>(time(nullptr));
    EXPECT_LE(std::llabs(t - now), 5) << h;
}

TEST(UtilsClock, wall_clock_matches_the_system_time)
{
    unsigned long long ms = 0;
    ntp_gettimeofday(ms);
    long long const now = static_cast<long long>(time(nullptr));
    EXPECT_LE(std::llabs(static_cast<long long>(ms / 1000) - now), 2);
    EXPECT_LE(std::llabs(static_cast<long long>(ntp_time()) - now), 2);
}

TEST(UtilsRandom, rand_is_the_c_library_generator_and_srand_keeps_its_state)
{
    ::srand(42);
    int const a = ::rand();
    int const b = ::rand();
    ::srand(42);
    EXPECT_EQ(utils::rand(), a);
    utils::srand();
    EXPECT_EQ(utils::rand(), b);
}

TEST(UtilsRandom, generate_randbin)
{
    for (int n : {0, -3})
        EXPECT_EQ(utils::generate_randbin(n).length(), 0) << n;
    for (int n : {1, 16, 1000})
        EXPECT_EQ(utils::generate_randbin(n).length(), n) << n;
    // Draws from a fixed seed would be equal.
    EXPECT_NE(utils_B(utils::generate_randbin(32)), utils_B(utils::generate_randbin(32)));
    // All byte values turn up in 8192 bytes (missing one has a chance of about 1e-11).
    std::string const many = utils_B(utils::generate_randbin(8192));
    bool seen[256] = {};
    for (unsigned char c : many)
        seen[c] = true;
    for (int v = 0; v < 256; ++v)
        EXPECT_TRUE(seen[v]) << "byte " << v;
}

// Small draws come from a stock of the kernel's bytes: each byte is handed
// out once (no two nonces alike, across many refills of the stock), and a
// forked child never draws what its parent draws next.
TEST(UtilsRandom, small_draws_never_repeat_and_a_child_draws_its_own)
{
    std::set<std::string> nonces;
    for (int i = 0; i < 2000; i++)
        EXPECT_TRUE(nonces.insert(utils_B(utils::generate_randbin(16))).second) << i;
    // The stock is part used: the child would take the same bytes as the
    // parent if it kept it.
    utils::generate_randbin(5);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        str const drawn = utils::generate_randbin(16);
        ssize_t const n = write(pipe_fds[1], drawn.bytes(), 16);
        _exit(n == 16 ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string const parent = utils_B(utils::generate_randbin(16));
    char from_child[16];
    ssize_t got = 0;
    while (got < 16) {
        ssize_t const n = read(pipe_fds[0], from_child + got, size_t(16 - got));
        if (n <= 0)
            break;
        got += n;
    }
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 16);
    EXPECT_NE(std::string(from_child, 16), parent);
}

TEST(UtilsRandom, generate_randpat)
{
    std::string const alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    ASSERT_EQ(std::string(utils::pattern), alphabet);
    for (int n : {0, -1})
        EXPECT_EQ(utils::generate_randpat(n).length(), 0) << n;
    for (int n : {1, 36, 1000})
        EXPECT_EQ(utils::generate_randpat(n).length(), n) << n;
    EXPECT_NE(utils_B(utils::generate_randpat(16)), utils_B(utils::generate_randpat(16)));

    int const per_char = 200;
    std::string const s = utils_B(utils::generate_randpat(36 * per_char));
    ASSERT_EQ(s.size(), 36u * per_char);
    int count[256] = {};
    for (unsigned char c : s)
        ++count[c];
    for (int c = 0; c < 256; ++c) {
        if (alphabet.find(static_cast<char>(c)) == std::string::npos)
            EXPECT_EQ(count[c], 0) << "byte " << c;
        else // expected 200, standard deviation about 14
            EXPECT_TRUE(count[c] > 100 && count[c] < 300) << "'" << static_cast<char>(c) << "' " << count[c];
    }
}

// Taking bytes modulo 36 would make '0' to '3' 8/7 as likely as the others.
TEST(UtilsRandom, generate_randpat_has_no_modulo_bias)
{
    int const n = 36 * 10000;
    std::string const s = utils_B(utils::generate_randpat(n));
    int first_four = 0;
    for (char c : s)
        first_four += c >= '0' && c <= '3';
    // Uniform: 40000, standard deviation about 190; biased: about 45000.
    EXPECT_LT(first_four, 42000);
    EXPECT_GT(first_four, 38000);
}

} // namespace
