#include <string>

#include <gtest/gtest.h>

#include "security/auth.h"
#include "security/password.h"

namespace {

std::string password_hex(str const& v)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < v.length(); i++) {
        out += digits[v[i] >> 4];
        out += digits[v[i] & 15];
    }
    return out;
}

str S(std::string const& v) { return str(v.data(), int(v.size())); }

// RFC 7914, section 11, and the widely published RFC 6070-style vectors
// for SHA-256.
TEST(Pbkdf2Sha256, KnownVectors)
{
    struct row {
        std::string password, salt;
        int iterations, length;
        std::string expected;
    };
    row const rows[] = {
        {"passwd", "salt", 1, 64,
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, 64,
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        {"password", "salt", 2, 32, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {"password", "salt", 4096, 20, "c5e478d59288c841aa530db6845c4c8d962893a0"},
    };
    for (row const& r : rows)
        EXPECT_EQ(password_hex(pbkdf2_sha256(S(r.password), S(r.salt), r.iterations, r.length)), r.expected)
            << r.password << " " << r.iterations;
}

TEST(StoredPassword, NewFormIsSaltedAndChecks)
{
    str const a = password_hash(S("Geheim 1"));
    str const b = password_hash(S("Geheim 1"));
    EXPECT_FALSE(a == b); // a fresh salt each time
    std::string const text(reinterpret_cast<char const*>(a.bytes()), a.length());
    EXPECT_EQ(text.rfind("pbkdf2-sha256$", 0), 0u) << text;
    EXPECT_EQ(text.find("Geheim"), std::string::npos);
    struct row {
        std::string password;
        bool ok;
    };
    row const rows[] = {{"Geheim 1", true}, {"geheim 1", false}, {"Geheim 1 ", false}, {"", false}, {"Geheim", false}};
    for (row const& r : rows) {
        bool outdated = true;
        EXPECT_EQ(password_verify(a, S(r.password), outdated), r.ok) << r.password;
        EXPECT_FALSE(outdated);
    }
}

TEST(StoredPassword, OldMd5FormIsAcceptedAndMarkedForRewriting)
{
    str const md5 = auth_md5_hex(S("alt"));
    bool outdated = false;
    EXPECT_TRUE(password_verify(md5, S("alt"), outdated));
    EXPECT_TRUE(outdated);
    EXPECT_TRUE(password_verify(md5.toupper(), S("alt"), outdated));
    EXPECT_FALSE(password_verify(md5, S("neu"), outdated));
    EXPECT_FALSE(outdated);
}

TEST(StoredPassword, DamagedStoredTextsMatchNothing)
{
    str const stored_x = password_hash(S("x"));
    std::string const good(reinterpret_cast<char const*>(stored_x.bytes()), stored_x.length());
    std::string const rows[] = {
        "",
        "x",                                  // the password in plain text is not a stored form
        "pbkdf2-sha256$0$00$" + std::string(64, '0'),
        "pbkdf2-sha256$abc$00$" + std::string(64, '0'),
        "pbkdf2-sha256$1000$zz$" + std::string(64, '0'),
        "pbkdf2-sha256$1000$00$0",            // odd hash
        "pbkdf2-sha256$1000$00$",             // no hash
        "pbkdf2-sha256$99999999999$00$" + std::string(64, '0'),
        "md5$" + good,
    };
    for (std::string const& stored : rows) {
        bool outdated;
        EXPECT_FALSE(password_verify(S(stored), S("x"), outdated)) << stored;
    }
}

TEST(StoredPassword, ConstantTimeEquality)
{
    EXPECT_TRUE(equal_in_constant_time(S("abc"), S("abc")));
    EXPECT_FALSE(equal_in_constant_time(S("abc"), S("abd")));
    EXPECT_FALSE(equal_in_constant_time(S("abc"), S("ab")));
    EXPECT_TRUE(equal_in_constant_time(str(), str()));
}

} // namespace
