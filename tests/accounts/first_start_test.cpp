// The real daemon's first start in an empty directory: the domain
// "localhost" with its defaults and star codes, read from the rows on disk.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/db/archive_support.h"
#include "tests/support/daemon.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The text of an element of a row file; the rows of these tables are XML.
std::string cell(std::string const& row, std::string const& column)
{
    std::string const open = "<" + column + ">";
    size_t const a = row.find(open);
    if (a == std::string::npos)
        return std::string();
    size_t const b = row.find("</" + column + ">", a);
    return b == std::string::npos ? std::string() : row.substr(a + open.size(), b - a - open.size());
}

std::vector<std::string> rows_of(std::string const& dir)
{
    std::vector<std::string> r;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".xml" && e.path().filename() != "table.xml")
            r.push_back(archive_support::slurp(e.path().string()));
    return r;
}

TEST(FirstStart, CreatesLocalhostWithItsDefaultsAndStarCodes)
{
    test_support::daemon_process d;
    test_support::daemon_process::options o;
    o.fresh = true;
    o.args = {"--default", ""};
    ASSERT_TRUE(d.start(o)) << d.error;
    // The orderly stop writes every row still waiting.
    ASSERT_TRUE(d.stop_in_order()) << d.output();

    std::vector<std::string> const domains = rows_of(d.dir() + "/domains");
    ASSERT_EQ(domains.size(), 1u);
    std::string const& row = domains[0];
    struct expected {
        char const* column;
        char const* value;
    } const cells[] = {
        {"name", "localhost"},
        {"prov_user", "admin"},
        {"cfn_timeout", "10"},
        {"mb_timeout", "20"},
        {"mb_pinsize", "4"},
        {"mb_prefix", "8"},
        {"mb_size", "20"},
        {"code_page", ""},
        {"code_callcell", "*00"},
        {"code_c1", "*51"},
        {"code_c2", "*52"},
        {"code_conf", "*53"},
        {"code_connect", "*601"},
        {"code_seize", "*602"},
        {"code_unseize", "*603"},
        {"code_credit", "*61"},
        {"code_wakeup", "*62"},
        {"code_trace", "*63"},
        {"code_agent_login", "*64"},
        {"code_agent_logout", "*65"},
        {"code_redial", "*66"},
        {"code_bcide", "*67"},
        {"code_bcidd", "*68"},
        {"code_return", "*69"},
        {"code_cfr", "*70"},
        {"code_cfae", "*71"},
        {"code_cfad", "*72"},
        {"code_cfbe", "*73"},
        {"code_cfbd", "*74"},
        {"code_cfne", "*75"},
        {"code_cfnd", "*76"},
        {"code_transfer", "*77"},
        {"code_dnde", "*78"},
        {"code_dndd", "*79"},
        {"code_cfaa", "*80"},
        {"code_barge", "*81"},
        {"code_teach", "*82"},
        {"code_listen", "*83"},
        {"code_cleanup", "*84"},
        {"code_park", "*85"},
        {"code_retrieve", "*86"},
        {"code_pickup", "*87"},
        {"code_banoe", "*88"},
        {"code_banod", "*89"},
        {"code_intercom", "*90"},
        {"code_white", "*91"},
        {"code_black", "*92"},
        {"code_vme", "*95"},
        {"code_vmd", "*96"},
        {"code_govm", "*97"},
        {"code_rec", "*98"},
        {"code_clrvm", "*99"},
    };
    for (expected const& c : cells)
        EXPECT_EQ(cell(row, c.column), c.value) << c.column << "\n" << row;
    // No shipped provisioning secret: the domain has its own random ones.
    std::string const pass = cell(row, "prov_pass");
    std::string const pin = cell(row, "prov_pin");
    EXPECT_EQ(pass.size(), 16u) << row;
    EXPECT_NE(pass, "qimbrelt");
    EXPECT_EQ(pin.size(), 10u) << row;
    EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;

    std::vector<std::string> const aliases = rows_of(d.dir() + "/domain_alias");
    ASSERT_EQ(aliases.size(), 1u);
    EXPECT_EQ(cell(aliases[0], "name"), "localhost");
}

} // namespace
