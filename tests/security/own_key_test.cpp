// The first start makes the installation's own key and certificate: openssl
// reads them, the key matches, the row file is private, and later starts
// keep them.

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/security/crypto_tools.h"
#include "tests/support/daemon.h"

using namespace crypto_tools;
using test_support::daemon_process;

namespace {

// The text of one cell of an XML row file.
std::string cell(std::string const& row, std::string const& column)
{
    size_t const a = row.find("<" + column + ">");
    size_t const b = row.find("</" + column + ">");
    if (a == std::string::npos || b == std::string::npos)
        return "";
    std::string v = row.substr(a + column.size() + 2, b - a - column.size() - 2);
    // Character references of the XML writer.
    for (auto const& [ref, ch] : {std::pair<std::string, std::string> {"&#13;", "\r"}, {"&#10;", "\n"},
             {"&#xD;", "\r"}, {"&#xA;", "\n"}, {"&amp;", "&"}}) {
        for (size_t p; (p = v.find(ref)) != std::string::npos;)
            v.replace(p, ref.size(), ch);
    }
    return v;
}

std::string own_row(daemon_process const& d, std::string& file)
{
    for (auto const& e : std::filesystem::directory_iterator(d.dir() + "/certificates")) {
        std::string const name = e.path().filename().string();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".xml") {
            std::string const row = d.read_file("certificates/" + name);
            if (cell(row, "type") == "default") {
                file = d.dir() + "/certificates/" + name;
                return row;
            }
        }
    }
    return "";
}

TEST(OwnKey, FirstStartMakesAPrivateKeyAndCertificate)
{
    REQUIRE_TOOL("openssl");
    daemon_process d;
    daemon_process::options o;
    o.settings["sys_name"] = "pbx.test.example";
    o.own_key = true;
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string file;
    std::string const row = own_row(d, file);
    ASSERT_FALSE(row.empty()) << "no row of type default in certificates/";
    EXPECT_EQ(cell(row, "subject"), "pbx.test.example");

    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((d.dir() + "/certificates").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    scratch dir;
    dir.write("own.pem", cell(row, "public"));
    dir.write("own.key", cell(row, "private"));
    std::string const text = openssl(dir, "x509 -in own.pem -noout -text");
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("CN = pbx.test.example"), std::string::npos) << text;
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;
    std::string const modulus = openssl(dir, "x509 -in own.pem -noout -modulus");
    EXPECT_EQ(modulus.substr(0, 8), "Modulus=");
    EXPECT_EQ(modulus, openssl(dir, "rsa -in own.key -noout -modulus"));
    EXPECT_NE(openssl(dir, "rsa -in own.key -check -noout").find("RSA key ok"), std::string::npos);

    // A second installation has a key of its own.
    daemon_process other;
    ASSERT_TRUE(other.start(o)) << other.error;
    ASSERT_TRUE(other.stop_in_order()) << other.output();
    std::string other_file;
    EXPECT_NE(cell(own_row(other, other_file), "private"), cell(row, "private"));

    // A later start keeps the key.
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string again_file;
    std::string const again = own_row(d, again_file);
    EXPECT_EQ(cell(again, "private"), cell(row, "private"));
    EXPECT_EQ(cell(again, "public"), cell(row, "public"));
}

// The fixture's fresh directories come with a ready key, which the daemon
// takes as its own instead of making one.
TEST(OwnKey, ReadyKeyOfTheFixtureIsKept)
{
    std::string keys[2];
    for (std::string& key : keys) {
        daemon_process d;
        ASSERT_TRUE(d.start()) << d.error;
        ASSERT_TRUE(d.stop_in_order()) << d.output();
        std::string file;
        key = cell(own_row(d, file), "private");
        EXPECT_NE(key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    }
    EXPECT_EQ(keys[0], keys[1]);
}

} // namespace
