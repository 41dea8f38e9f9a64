// STUN messages: the classic header and attributes as built and parsed, the
// fixed write order, MESSAGE-INTEGRITY against an independently computed
// HMAC-SHA1, the address values, and hostile input (short headers, lengths
// that claim too much or too little, unknown types) that must never be read
// beyond its end.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "tests/foundation/test_text.h"
#include "runtime/stun.h"
#include "tests/support/log_capture.h"

namespace {

str stun_hex(char const* text) { return test_text::from_hex(text); }

std::string stun_s(str const& v) { return test_text::text(v); }

str const id16("0123456789abcdef");

// A header for `attributes`, with the length field as given (-1: true).
str message(int type, str const& attributes, int length = -1, str const& id = id16)
{
    int n = length < 0 ? attributes.length() : length;
    str m(static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type & 0xFF),
        static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xFF));
    m += id;
    m += attributes;
    return m;
}

str attr(int type, str const& value)
{
    str out;
    add_attribute(out, value, type);
    return out;
}

// The attribute types of a serialised message in the order written.
std::vector<int> types_of(str const& m)
{
    std::vector<int> r;
    for (int pos = 20; pos + 4 <= m.length(); pos += 4 + get_short(m, pos + 2))
        r.push_back(get_short(m, pos));
    return r;
}

// Log group 1 up at level 9, an empty history, the previous state back after.
struct stun_fixture : ::testing::Test {
    bool saved_up = false;
    int saved_level = 0;
    bool saved_groups[log_groups] = {};

    void SetUp() override
    {
        saved_up = log_up;
        saved_level = get_log_level();
        for (int g = 0; g < log_groups; g++)
            saved_groups[g] = log_enabled[g];
        log_up = true;
        set_log_level(9);
        for (int g = 0; g < log_groups; g++)
            set_log_group(g, g == 0 || g == 1);
        set_log_length(1000);
        fresh();
    }
    void TearDown() override
    {
        clear_log();
        drain_log_queue();
        log_up = saved_up;
        set_log_level(saved_level);
        for (int g = 0; g < log_groups; g++)
            set_log_group(g, saved_groups[g]);
    }
    // A mark of its own first, so the next message is never folded into an
    // equal one logged before. Counted over the process, not the test: a
    // first mark alike in every test would fold into the last test's.
    void fresh()
    {
        static int marks = 0;
        log_add_message(log_group::general, 9, str::sprintf("stun test mark %d", str::arg_int(++marks)));
        clear_log();
        drain_log_queue();
    }
    static std::vector<std::pair<int, std::string>> lines()
    {
        std::vector<std::pair<int, std::string>> r;
        for (test_support::logged& e : test_support::logged_now())
            r.push_back({e.level, std::move(e.text)});
        return r;
    }
};

TEST_F(stun_fixture, BindingRequestRoundTrip)
{
    str const bytes = message(1, str());
    ASSERT_EQ(bytes.length(), 20);
    stun_packet p(bytes);
    EXPECT_EQ(p.type, 1);
    EXPECT_EQ(stun_s(p.transaction_id), stun_s(id16));
    for (int t = 1; t <= 21; t++)
        EXPECT_TRUE(p.attribute(t)->empty()) << "type " << t;
    EXPECT_TRUE(p.unknown_types.empty());
    EXPECT_EQ(stun_s(p.serialize()), stun_s(bytes));
    EXPECT_EQ(stun_s(p.raw), stun_s(bytes));
}

TEST_F(stun_fixture, BindingResponseWithMappedAddress)
{
    stun_packet p(0x0101, id16);
    p.mapped_address = stun_packet::get_adr(1, str(192, 0, 2, 7), 5060);
    str const out = p.serialize();
    EXPECT_EQ(stun_s(out), stun_s(stun_hex("01 01 00 0C") + id16 + stun_hex("00 01 00 08 00 01 13 C4 C0 00 02 07")));
    EXPECT_EQ(stun_s(p.raw), stun_s(out));

    stun_packet q(out);
    EXPECT_EQ(q.type, 0x0101);
    EXPECT_EQ(stun_s(q.transaction_id), stun_s(id16));
    str address;
    int port = 0;
    stun_packet::conv_adr(q.mapped_address, address, port);
    EXPECT_EQ(stun_s(address), stun_s(str(192, 0, 2, 7)));
    EXPECT_EQ(port, 5060);
}

// The trunk's discovery request: CHANGE-REQUEST of four zero bytes.
TEST_F(stun_fixture, ChangeRequestRoundTrip)
{
    stun_packet p(1, id16);
    p.change_request = str(char(0), 4);
    str const out = p.serialize();
    EXPECT_EQ(stun_s(out), stun_s(stun_hex("00 01 00 08") + id16 + stun_hex("00 03 00 04 00 00 00 00")));
    stun_packet q(out);
    EXPECT_EQ(stun_s(q.change_request), std::string(4, '\0'));
    EXPECT_EQ(q.type, 1);
}

TEST_F(stun_fixture, GeneratedTransactionIds)
{
    stun_packet a(1, str());
    stun_packet b(1, str());
    for (stun_packet const* p : {&a, &b}) {
        ASSERT_EQ(p->transaction_id.length(), 16);
        for (char c : stun_s(p->transaction_id))
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << int(c);
    }
    EXPECT_NE(stun_s(a.transaction_id), stun_s(b.transaction_id));
    EXPECT_EQ(a.serialize().length(), 20);
}

TEST_F(stun_fixture, WriteOrder)
{
    struct row {
        std::vector<int> set;
        std::vector<int> written;
    };
    std::vector<int> all_but_8 = {15, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21};
    std::vector<int> every;
    for (int t = 1; t <= 21; t++)
        every.push_back(t);
    row const rows[] = {
        {{3, 1}, {1, 3}},
        {{3, 1, 15}, {15, 1, 3}},
        {{21, 9, 7}, {7, 9, 21}},
        {{8}, {}}, // a received MESSAGE-INTEGRITY is never copied
        {every, all_but_8},
    };
    for (auto const& r : rows) {
        stun_packet p(1, id16);
        for (int t : r.set)
            *p.attribute(t) = str::sprintf("value %d", t);
        p.unknown_types = stun_hex("00 22"); // never written
        EXPECT_EQ(types_of(p.serialize()), r.written);
    }
}

// Every attribute field survives serialise and parse with its own value,
// including empty (absent) and a 16-byte IPv6 address value.
TEST_F(stun_fixture, AllAttributesRoundTrip)
{
    stun_packet p(0x0101, id16);
    for (int t = 1; t <= 21; t++)
        if (t != 8)
            *p.attribute(t) = str::sprintf("attribute-%d", t);
    str const v6 = stun_hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01");
    p.source_address = stun_packet::get_adr(2, v6, 5061);
    p.password.clear();
    stun_packet q(p.serialize());
    EXPECT_EQ(q.type, 0x0101);
    for (int t = 1; t <= 21; t++)
        EXPECT_EQ(stun_s(*q.attribute(t)), stun_s(*p.attribute(t))) << "type " << t;
    EXPECT_TRUE(q.unknown_types.empty());
    EXPECT_EQ(stun_packet::get_length(q.raw), q.raw.length());
    EXPECT_EQ(q.attribute(0), nullptr);
    EXPECT_EQ(q.attribute(22), nullptr);
}

TEST_F(stun_fixture, MessageIntegrityMatchesIndependentHmac)
{
    stun_packet p(1, id16);
    p.username = str("alice");
    p.add_message_integrity(str("secret"));
    str const out = p.serialize();
    // HMAC-SHA1 over the 29 bytes before it, with the length field already 33.
    str const want = stun_hex("00 01 00 21") + id16 + stun_hex("00 06 00 05") + str("alice") +
        stun_hex("00 08 00 14 4f9f51a9229e07558dc03cdab94b5eec3985b564");
    EXPECT_EQ(stun_s(out), stun_s(want));
    EXPECT_EQ(stun_packet::get_length(out), out.length());

    stun_packet q(out);
    EXPECT_EQ(stun_s(q.username), "alice");
    EXPECT_EQ(q.message_integrity.length(), 20);
    EXPECT_TRUE(q.check_integrity(str("secret")));
    EXPECT_FALSE(q.check_integrity(str("Secret")));
    EXPECT_FALSE(q.check_integrity(str()));
}

// Any single changed byte breaks the integrity: header, ID, attribute,
// the MESSAGE-INTEGRITY header and the MAC itself.
TEST_F(stun_fixture, FlippedByteFailsIntegrity)
{
    stun_packet p(0x0101, id16);
    p.mapped_address = stun_packet::get_adr(1, str(10, 0, 0, 1), 40000);
    p.username = str("bob");
    p.add_message_integrity(str("key"));
    str const out = p.serialize();
    ASSERT_TRUE(stun_packet(out).check_integrity(str("key")));
    for (int i = 0; i < out.length(); i++) {
        std::string b = stun_s(out);
        b[size_t(i)] = char(b[size_t(i)] ^ 0x01);
        stun_packet q(str(b.data(), int(b.size())));
        EXPECT_FALSE(q.check_integrity(str("key"))) << "byte " << i;
    }
}

TEST_F(stun_fixture, IntegrityMustBeLastAndComplete)
{
    stun_packet p(1, id16);
    p.username = str("alice");
    p.add_message_integrity(str("secret"));
    str const out = p.serialize();

    struct row {
        char const* name;
        str bytes;
    };
    // An attribute after the MAC (length field raised to cover it).
    str after = out + attr(6, str("x"));
    after.set_character(3, static_cast<unsigned char>(after.length() - 20));
    stun_packet plain(1, id16);
    plain.username = str("alice");
    row const rows[] = {
        {"attribute after it", after},
        {"MAC cut short", out.substr(0, out.length() - 1)},
        {"no MAC at all", plain.serialize()},
        {"header and MAC only, nothing before the MAC", out.substr(0, 19) + out.rightstr(24)},
        {"empty", str()},
    };
    for (auto const& r : rows)
        EXPECT_FALSE(stun_packet(r.bytes).check_integrity(str("secret"))) << r.name;
}

TEST_F(stun_fixture, UnknownAttributes)
{
    str const body = attr(0x0022, str("a")) + attr(6, str("user")) + attr(0x8000, str("b")) + attr(0, str()) +
        attr(22, str("c")) + attr(0xFFFF, str("d")) + attr(0x7FFF, str());
    stun_packet p(message(1, body));
    EXPECT_EQ(stun_s(p.username), "user");
    EXPECT_EQ(stun_s(p.unknown_types), stun_s(stun_hex("00 22 00 00 00 16 7F FF")));
    std::vector<std::pair<int, std::string>> want;
    for (int t : {0x22, 0x8000, 0, 22, 0xFFFF, 0x7FFF})
        want.push_back({8, "STUN: Unknown message attribute type " + std::to_string(t)});
    EXPECT_EQ(lines(), want);
    // Unknown types are not written back.
    EXPECT_EQ(types_of(p.serialize()), std::vector<int> {6});
}

TEST_F(stun_fixture, LaterAttributeOfATypeWins)
{
    stun_packet p(message(1, attr(6, str("first")) + attr(0x22, str()) + attr(6, str("second"))));
    EXPECT_EQ(stun_s(p.username), "second");
    EXPECT_EQ(stun_s(p.unknown_types), stun_s(stun_hex("00 22")));
    // A second parse starts from nothing.
    p.parse(message(1, attr(1, str("x"))));
    EXPECT_TRUE(p.username.empty());
    EXPECT_TRUE(p.unknown_types.empty());
    EXPECT_EQ(stun_s(p.mapped_address), "x");
}

// Hostile and broken input: the fields are what the bytes that are there
// give, and nothing is read past the end (the sanitizer build checks that).
TEST_F(stun_fixture, MalformedInput)
{
    struct row {
        char const* name;
        str bytes;
        int type;
        std::string id;
        int attribute;     // the one field to look at, 0 none
        std::string value; // its value
        std::string unknown;
    };
    str const user = attr(6, str("alice"));
    row const rows[] = {
        {"empty", str(), 0, "", 0, "", ""},
        {"one byte", stun_hex("01"), 0x0100, "", 0, "", ""},
        {"type only", stun_hex("01 01"), 0x0101, "", 0, "", ""},
        {"no ID", stun_hex("00 01 00 00"), 1, "", 0, "", ""},
        {"ID cut short", stun_hex("00 01 00 00") + str("0123"), 1, "0123", 0, "", ""},
        {"length claims more than follows", message(1, user, 100), 1, stun_s(id16 + user), 6, "", ""},
        {"length 0xFFFF", message(1, user, 0xFFFF), 1, stun_s(id16 + user), 6, "", ""},
        // The length field decides where attributes start: 4 too few moves the
        // ID's end into the first attribute.
        {"length claims less", message(1, user, 5), 1, stun_s(id16 + user.substr(0, 4)), 0, "", stun_s(str("al"))},
        {"value longer than the message", message(1, stun_hex("00 06 00 40") + str("abc"), 7), 1, stun_s(id16), 6, "abc", ""},
        {"value length 0xFFFF", message(1, stun_hex("00 06 FF FF") + str("abc"), 7), 1, stun_s(id16), 6, "abc", ""},
        {"attribute header of three bytes", message(1, stun_hex("00 06 00"), 3), 1, stun_s(id16), 6, "", ""},
        {"attribute header of one byte", message(1, stun_hex("00"), 1), 1, stun_s(id16), 0, "", stun_s(stun_hex("00 00"))},
        {"empty value, then the next attribute", message(1, attr(1, str()) + user), 1, stun_s(id16), 6, "alice", ""},
    };
    for (auto const& r : rows) {
        stun_packet p(r.bytes);
        EXPECT_EQ(p.type, r.type) << r.name;
        EXPECT_EQ(stun_s(p.transaction_id), r.id) << r.name;
        if (r.attribute) {
            EXPECT_EQ(stun_s(*p.attribute(r.attribute)), r.value) << r.name;
        }
        for (int t = 1; t <= 21; t++) {
            if (t != r.attribute) {
                EXPECT_TRUE(p.attribute(t)->empty()) << r.name << ": type " << t;
            }
        }
        EXPECT_EQ(stun_s(p.unknown_types), r.unknown) << r.name;
    }
}

// Every prefix of a real message and a run of random messages parse without
// reading out of bounds; the header helpers agree with the prefix length.
TEST_F(stun_fixture, PrefixesAndRandomBytes)
{
    stun_packet p(0x0101, id16);
    p.mapped_address = stun_packet::get_adr(1, str(198, 51, 100, 9), 3478);
    p.username = str("carol");
    p.add_message_integrity(str("k"));
    str const full = p.serialize();
    for (int n = 0; n <= full.length(); n++) {
        str const prefix = full.substr(0, n);
        stun_packet q(prefix);
        EXPECT_EQ(stun_packet::get_length(prefix), n < 20 ? 0 : full.length()) << n;
        EXPECT_EQ(q.check_integrity(str("k")), n == full.length()) << n;
    }

    set_log_level(0); // the unknown types of random input are not the subject
    std::mt19937 gen(12345);
    for (int i = 0; i < 2000; i++) {
        int const n = int(gen() % 80);
        std::string b(size_t(n), '\0');
        for (auto& c : b)
            c = char(gen() & 0xFF);
        if (n >= 4 && i % 2) { // a plausible length field half of the time
            b[2] = 0;
            b[3] = char(gen() % 64);
        }
        stun_packet q(str(b.data(), n));
        int total = 0;
        for (int t = 1; t <= 21; t++)
            total += q.attribute(t)->length();
        EXPECT_LE(total + q.transaction_id.length(), n);
        EXPECT_EQ(q.unknown_types.length() % 2, 0);
    }
}

TEST_F(stun_fixture, AddressValues)
{
    str const v4(203, 0, 113, 5);
    str const v6 = stun_hex("fe80 0000 0000 0000 0211 22ff fe33 4455");
    EXPECT_EQ(stun_s(stun_packet::get_adr(1, v4, 5060)), stun_s(stun_hex("00 01 13 C4 CB 00 71 05")));
    EXPECT_EQ(stun_s(stun_packet::get_adr(2, v6, 65535)), stun_s(stun_hex("00 02 FF FF") + v6));
    EXPECT_EQ(stun_s(stun_packet::get_adr(1, v4, 0)), stun_s(stun_hex("00 01 00 00") + v4));

    struct row {
        char const* name;
        str value;
        bool taken;
        std::string address;
        int port;
        std::string log;
    };
    row const rows[] = {
        {"IPv4", stun_hex("00 01 13 C4 CB 00 71 05"), true, stun_s(v4), 5060, ""},
        {"IPv4, first byte not 0", stun_hex("FF 01 00 50 0A 00 00 01"), true, stun_s(str(10, 0, 0, 1)), 80, ""},
        {"IPv6 form", stun_packet::get_adr(2, v6, 5060), false, "", 0, "Cannot extract address (wrong size 20)"},
        {"8 bytes, family 2", stun_hex("00 02 13 C4 CB 00 71 05"), false, "", 0, "Cannot extract address (No IPv4 address)"},
        {"7 bytes", stun_hex("00 01 13 C4 CB 00 71"), false, "", 0, "Cannot extract address (wrong size 7)"},
        {"empty", str(), false, "", 0, "Cannot extract address (wrong size 0)"},
    };
    for (auto const& r : rows) {
        fresh();
        str address("unchanged");
        int port = 1234;
        stun_packet::conv_adr(r.value, address, port);
        if (r.taken) {
            EXPECT_EQ(stun_s(address), r.address) << r.name;
            EXPECT_EQ(port, r.port) << r.name;
            EXPECT_TRUE(lines().empty()) << r.name;
        } else {
            EXPECT_EQ(stun_s(address), "unchanged") << r.name;
            EXPECT_EQ(port, 1234) << r.name;
            std::vector<std::pair<int, std::string>> want = {{2, r.log}};
            EXPECT_EQ(lines(), want) << r.name;
        }
    }
}

TEST_F(stun_fixture, NumberHelpers)
{
    struct int_row {
        int value;
        char const* bytes;
    };
    int_row const ints[] = {
        {0, "00000000"},
        {1, "00000001"},
        {0x01020304, "01020304"},
        {-1, "FFFFFFFF"},
        {int(0x80000000u), "80000000"},
    };
    for (auto const& r : ints) {
        EXPECT_EQ(stun_s(stun_packet::get_int(r.value)), stun_s(stun_hex(r.bytes))) << r.bytes;
        EXPECT_EQ(stun_packet::conv_int(stun_hex(r.bytes)), r.value) << r.bytes;
    }
    EXPECT_EQ(stun_packet::conv_int(stun_hex("12 34")), 0x12340000); // missing bytes are 0
    EXPECT_EQ(stun_packet::conv_int(stun_hex("01 02 03 04 05")), 0x01020304);

    struct short_row {
        char const* bytes;
        int offset;
        int value;
    };
    short_row const shorts[] = {
        {"01 01", 0, 0x0101},
        {"FF FE", 0, 0xFFFE}, // unsigned
        {"00 01 02", 1, 0x0102},
        {"00 01 02", 2, 0x0200}, // the byte beyond the end counts as 0
        {"00 01 02", 3, 0},
        {"", 0, 0},
        {"12 34", -1, 0},
    };
    for (auto const& r : shorts)
        EXPECT_EQ(get_short(stun_hex(r.bytes), r.offset), r.value) << r.bytes << " @" << r.offset;
    EXPECT_EQ(stun_packet::get_type(stun_hex("01 01 00 00")), 0x0101);
    EXPECT_EQ(stun_packet::get_type(str()), 0);

    struct length_row {
        str bytes;
        int length;
    };
    length_row const lengths[] = {
        {message(1, str()).substr(0, 19), 0},
        {message(1, str()), 20},
        {message(1, str(), 8), 28},
        {message(1, str(), 0xFFFF), 0xFFFF + 20},
    };
    for (auto const& r : lengths)
        EXPECT_EQ(stun_packet::get_length(r.bytes), r.length) << r.bytes.length();
}

TEST_F(stun_fixture, MagicCookie)
{
    str const cookie = stun_hex("72 C6 4B C6");
    stun_packet p(1, id16);
    p.magic_cookie = cookie;
    p.username = str("u");
    str const out = p.serialize();
    EXPECT_TRUE(stun_packet::is_magic_cookie(out));
    EXPECT_EQ(types_of(out), (std::vector<int> {15, 6}));

    struct row {
        char const* name;
        str bytes;
        bool cookie;
    };
    str other = out;
    other.set_character(27, 0xC7);
    row const rows[] = {
        {"serialised", out, true},
        {"exactly 28 bytes", out.substr(0, 28), true},
        {"27 bytes", out.substr(0, 27), false},
        {"one byte different", other, false},
        {"cookie not first", message(1, attr(6, str("u")) + attr(15, cookie)), false},
    };
    for (auto const& r : rows)
        EXPECT_EQ(stun_packet::is_magic_cookie(r.bytes), r.cookie) << r.name;
}

TEST_F(stun_fixture, AddAttribute)
{
    str out("x");
    add_attribute(out, str("abc"), 0x1234);
    EXPECT_EQ(stun_s(out), stun_s(str("x") + stun_hex("12 34 00 03") + str("abc")));
    str empty;
    add_attribute(empty, str(), 6);
    EXPECT_EQ(stun_s(empty), stun_s(stun_hex("00 06 00 00")));
    // A value too long for its length field is cut so the field stays true.
    str big;
    add_attribute(big, str('a', 70000), 6);
    EXPECT_EQ(big.length(), 4 + 0xFFFF);
    EXPECT_EQ(get_short(big, 2), 0xFFFF);
}

} // namespace
