// vint: a table of arithmetic cases, then random operands checked against
// Python's integers.

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "foundation/utils.h"
#include "security/core.h"
#include "tests/security/crypto_tools.h"

using namespace crypto_tools;

void PrintTo(vint const& v, std::ostream* os);

namespace {

vint core_hex(char const* h)
{
    std::string s(h);
    bool neg = !s.empty() && s[0] == '-';
    if (neg)
        s.erase(0, 1);
    if (s.size() % 2)
        s = "0" + s;
    vint v(utils::hex2bin(str(s.c_str())));
    if (neg && !v.empty())
        v.negate();
    return v;
}

std::string to_hex(vint const& v)
{
    if (v.empty())
        return "0";
    std::string h = to_std(utils::bin2hex(v.serialize(0), false));
    size_t k = h.find_first_not_of('0');
    h = h.substr(k);
    return (v.negative ? "-" : "") + h;
}

TEST(VintTest, ConstructionAndSerialisation)
{
    EXPECT_TRUE(vint(str()).empty());
    EXPECT_TRUE(vint(str("\0", 1)).empty());
    EXPECT_EQ(vint(str("\0\0\x01\x02", 4)).serialize(0), str("\x01\x02", 2));
    EXPECT_EQ(vint(str()).serialize(0), str());
    EXPECT_EQ(vint(str("\0", 1)).serialize(0), str());

    struct row {
        int significant;
        int length;
        int expected;
    } const rows[] = {{125, 128, 128}, {120, 128, 128}, {130, 128, 130}, {1, 0, 1}, {4, 4, 4}, {5, 4, 5}};
    for (row const& r : rows) {
        str bytes = utils::generate_randbin(r.significant);
        bytes.set_character(0, static_cast<unsigned char>(bytes[0] | 1));
        str const out = vint(bytes).serialize(r.length);
        ASSERT_EQ(out.length(), r.expected) << r.significant;
        EXPECT_EQ(out.rightstr(r.significant), bytes);
        for (int k = 0; k < r.expected - r.significant; k++)
            EXPECT_EQ(out[k], 0);
    }

    EXPECT_EQ(vint(-5).value(), -5);
    EXPECT_EQ(to_hex(vint(INT_MIN)), "-80000000");
    EXPECT_EQ(vint(INT_MIN).value(), INT_MIN);
    EXPECT_EQ(vint(1).count_bits(), 1);
    EXPECT_EQ((vint(1) << 32).count_bits(), 33);
    EXPECT_EQ(vint().count_bits(), 0);
    EXPECT_TRUE(vint().even());
    EXPECT_EQ((vint(1) << 32).count_digits(), 2);
    EXPECT_EQ((vint(5) << 40).get_bit(42), 1);
    EXPECT_EQ((vint(5) << 40).get_bit(41), 0);
    EXPECT_EQ(vint(5).get_bit(1000), 0);
}

TEST(VintTest, OrderAndArithmeticTable)
{
    EXPECT_FALSE(vint(-5) > vint(-5));
    EXPECT_TRUE(vint(-5) > vint(-7));
    EXPECT_FALSE(vint(-7) > vint(-5));
    EXPECT_TRUE(vint(0) > vint(-1));
    EXPECT_TRUE(vint(3) == 3);
    EXPECT_TRUE(vint(-3) == -3);
    EXPECT_FALSE(vint(3) == -3);
    EXPECT_TRUE(vint() == 0);

    struct row {
        char const* a;
        char op;
        char const* b;
        char const* expected;
    } const rows[] = {
        {"5", '-', "7", "-2"},
        {"-5", '-', "-7", "2"},
        {"-5", '-', "7", "-c"},
        {"5", '-', "-7", "c"},
        {"-5", '+', "7", "2"},
        {"5", '+', "-7", "-2"},
        {"ffffffff", '+', "1", "100000000"},
        {"100000000", '-', "1", "ffffffff"},
        {"ffffffffffffffff", '*', "ffffffffffffffff", "fffffffffffffffe0000000000000001"},
        {"-3", '*', "4", "-c"},
        {"-3", '*', "-4", "c"},
        {"123456789abcdef", '/', "123456789abcdef", "1"},
        {"123456789abcdef00000000", '/', "123456789abcdef", "100000000"},
        {"123456789abcdef00000000", '%', "123456789abcdef", "0"},
        {"12", '/', "123456789abcdef", "0"},
        {"12", '%', "123456789abcdef", "12"},
        {"12345", '/', "0", "0"},
        {"12345", '%', "0", "0"},
        {"-9", '/', "2", "-4"},
        {"1", '<', "40", "10000000000000000"},
        {"10000000000000001", '>', "40", "1"},
        {"-f", '>', "2", "-3"},
    };
    for (row const& r : rows) {
        vint const a = core_hex(r.a), b = core_hex(r.b);
        vint v;
        switch (r.op) {
        case '+': v = a + b; break;
        case '-': v = a - b; break;
        case '*': v = a * b; break;
        case '/': v = r.b == std::string("2") ? a / 2 : a / b; break;
        case '%': v = a % b; break;
        case '<': v = a << b.value(); break;
        case '>': v = a >> b.value(); break;
        }
        EXPECT_EQ(to_hex(v), r.expected) << r.a << ' ' << r.op << ' ' << r.b;
    }
    str q, rem;
    vint::simple_div(core_hex("abcdef").digits, str(), q, rem);
    EXPECT_TRUE(q.empty() && rem.empty());
}

TEST(VintTest, ModularPowersAndInverses)
{
    EXPECT_EQ(vint(3).invmod(vint(7)), vint(5));
    EXPECT_TRUE(vint(2).invmod(vint(4)).empty());
    EXPECT_TRUE(vint(6).invmod(vint(9)).empty());
    EXPECT_TRUE(vint(0).invmod(vint(7)).empty());
    EXPECT_TRUE(vint(3).invmod(vint(0)).empty());
    EXPECT_TRUE(vint(3).invmod(vint(-7)).empty());
    EXPECT_TRUE(vint(3).fast_invmod(vint()).empty());
    EXPECT_EQ(vint(-3).fast_invmod(vint(7)), vint(-5));
    EXPECT_EQ(vint::exptmod(vint(12345), vint(), vint()), vint(1));
    EXPECT_EQ(vint(12345).mod_pow(vint(1), vint(1000)), vint(345));
    EXPECT_EQ(vint(12345).mod_pow(vint(1), vint(1001)), vint(12345 % 1001));
    EXPECT_TRUE(vint(12345).mod_pow(vint(3), vint()).empty());
    // A prime: 2^127 - 1.
    vint const p = (vint(1) << 127) - vint(1);
    vint const a = core_hex("1234567890abcdef1234567890abcdef");
    EXPECT_EQ((a.invmod(p) * a) % p, vint(1));
    // Fermat: a^(p-1) = 1.
    EXPECT_EQ(a.mod_pow(p - vint(1), p), vint(1));
}

// Random operands of many sizes against Python's integers.
TEST(VintTest, AgreesWithPythonOnRandomOperands)
{
    REQUIRE_TOOL("python3");
    std::mt19937_64 gen(20261213);
    auto random_hex = [&](int digits) {
        if (digits == 0)
            return std::string("0");
        std::string s;
        char const* hx = "0123456789abcdef";
        for (int i = 0; i < digits * 8; i++)
            s += hx[gen() % 16];
        if (s[0] == '0')
            s[0] = '1';
        return s;
    };
    std::string input;
    std::vector<std::string> ours;
    int const sizes[] = {0, 1, 2, 3, 5, 8, 16, 17, 32, 33, 48, 64};
    for (int round = 0; round < 60; round++) {
        int const na = sizes[gen() % 12], nb = sizes[gen() % 12], nm = 1 + int(gen() % 40);
        std::string sa = random_hex(na), sb = random_hex(nb), sm = random_hex(nm);
        if (gen() % 3 == 0 && sa != "0")
            sa = "-" + sa;
        if (gen() % 3 == 0 && sb != "0")
            sb = "-" + sb;
        if (round % 2 == 0)
            sm.back() = "13579bdf"[gen() % 8]; // odd modulus: Montgomery
        else
            sm.back() = "02468ace"[gen() % 8]; // even: Barrett
        std::string const se = random_hex(1 + int(gen() % 32));
        vint const a = core_hex(sa.c_str()), b = core_hex(sb.c_str()), m = core_hex(sm.c_str()), e = core_hex(se.c_str());
        vint const aa = a.abs(), ba = b.abs();
        input += sa + " " + sb + " " + sm + " " + se + "\n";
        ours.push_back(to_hex(a + b));
        ours.push_back(to_hex(a - b));
        ours.push_back(to_hex(a * b));
        ours.push_back(to_hex(aa / ba));
        ours.push_back(to_hex(aa % ba));
        ours.push_back(to_hex(aa.mod_pow(e, m)));
        ours.push_back(to_hex(aa.mod_pow(ba, m)));
        vint inv = aa.invmod(m);
        if (!inv.empty()) {
            // The inverse is not brought into range; its residue must be.
            while (inv.negative)
                inv = inv + m;
            inv = inv % m;
        }
        ours.push_back(to_hex(inv));
    }
    scratch dir;
    dir.write("in.txt", input);
    dir.write("ref.py",
        "import sys\n"
        "def h(v):\n"
        "    return ('-' if v < 0 else '') + format(abs(v), 'x')\n"
        "for line in open(sys.argv[1]):\n"
        "    a, b, m, e = (int(x, 16) for x in line.split())\n"
        "    A, B = abs(a), abs(b)\n"
        "    out = [a + b, a - b, a * b, A // B if B else 0, A % B if B else 0, pow(A, e, m), pow(A, B, m) if B "
        "else 1]\n"
        "    try:\n"
        "        inv = pow(A, -1, m) if A else 0\n"
        "    except ValueError:\n"
        "        inv = 0\n"
        "    out.append(inv)\n"
        "    print(' '.join(h(x) for x in out))\n");
    child_result const r = tool("python3", {"ref.py", "in.txt"}, dir.path);
    ASSERT_EQ(r.error, "");
    std::istringstream lines(r.out);
    size_t k = 0;
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        for (int col = 0; col < 8; col++) {
            std::string ref;
            words >> ref;
            ASSERT_LT(k + size_t(col), ours.size());
            EXPECT_EQ(ours[k + size_t(col)], ref) << "operation " << col << " of line " << k / 8 + 1;
            checked++;
        }
        k += 8;
    }
    EXPECT_EQ(checked, 60 * 8);
}

TEST(VintTest, ShiftsAgreeWithMultiplication)
{
    vint const a = core_hex("-9f3a0c1d2e3f405162738495a6b7c8d9e");
    for (int n : {1, 5, 31, 32, 33, 64, 95, 200}) {
        vint const f = vint(1) << n;
        EXPECT_EQ(a << n, a * f) << n;
        EXPECT_EQ((a << n) >> n, a) << n;
        EXPECT_EQ((a.abs() >> n), a.abs() / f) << n;
    }
}

// Products whose truncated difference in the Barrett step goes negative,
// and exponentiation against plain square-and-multiply.
TEST(VintTest, BarrettAndMontgomeryAgreeWithSquareAndMultiply)
{
    std::mt19937_64 gen(7);
    for (int round = 0; round < 6; round++) {
        vint m(utils::generate_randbin(128));
        if (round % 2 == 0 && m.even())
            m = m + vint(1);
        if (round % 2 == 1 && m.odd())
            m = m + vint(1);
        vint const base(utils::generate_randbin(128));
        vint const exp(utils::generate_randbin(8));
        vint plain(1), b = base % m;
        for (int i = exp.count_bits() - 1; i >= 0; i--) {
            plain = (plain * plain) % m;
            if (exp.get_bit(i))
                plain = (plain * b) % m;
        }
        EXPECT_EQ(base.mod_pow(exp, m), plain) << round;
        int const k = m.count_digits();
        vint const mu = (vint(1) << (64 * k)) / m;
        vint const x = (m - vint(1)) * (m - vint(2));
        EXPECT_EQ(vint::barrett_reduction(x, m, mu), x % m);
    }
}

} // namespace

void PrintTo(vint const& v, std::ostream* os) { *os << to_hex(v); }
