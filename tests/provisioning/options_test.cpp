#include "provisioning/options.h"

#include "db/webpages.h"
#include "provisioning/pnp.h"
#include "sipserver/ringtones.h"
#include "tests/accounts/accounts_support.h"

namespace {

using namespace accounts_test;

class Options : public Accounts {
protected:
    session admin;
    int d = 0;
    void SetUp() override
    {
        Accounts::SetUp();
        web_pages::init();
        d = domain("pbx.example");
        admin.type = 0;
        admin.vars[str("domain")] = num(d);
        admin.vars[str("lang")] = str("en");
    }
    void TearDown() override { ctrl_write_setting(ctrl_settings::ring180, str()); }
};

TEST_F(Options, DialPlansInFileOrderWithTheCurrentOneSelected)
{
    struct row {
        char const* current;
        char const* empty_label;
        std::string expected;
    } const rows[] = {
        {"short", "none",
            "<select id=\"dp\" name=\"dp\" class=\"cCombo\"><option value=\"\">none</option>\r\n"
            "<option value=\"default\">default</option>\r\n"
            "<option value=\"short\" selected=\"selected\">short</option>\r\n</select>"},
        // A value that names no plan selects nothing; no label, no empty option.
        {"Short", "",
            "<select id=\"dp\" name=\"dp\" class=\"cCombo\"><option value=\"default\">default</option>\r\n"
            "<option value=\"short\">short</option>\r\n</select>"},
    };
    for (row const& r : rows) {
        domains.set(d, domains_dp, str(r.current), true, false);
        EXPECT_EQ(s(get_dialplan_options(admin, str("domains:dp:domain"), str(r.empty_label), str("en"))), r.expected)
            << r.current;
    }
}

TEST_F(Options, RingTonesWithoutIntercomInByteOrderEscaped)
{
    read_ring_description(str("<ringtones>"
                              "<tone name=\"zeta\" type=\"internal\"><vendor>z</vendor></tone>"
                              "<tone name=\"auto\" type=\"intercom\"><vendor type=\"answer-mode\">Auto</vendor></tone>"
                              "<tone name=\"a&quot;&lt;b\"><vendor>q</vendor></tone>"
                              "</ringtones>"));
    // The current value from the setting of that name.
    ctrl_write_setting(ctrl_settings::ring180, str("zeta"));
    std::string const list = s(get_ringtone_options(admin, str("ring180"), str("none"), str("en")));
    EXPECT_EQ(list.rfind("<select id=\"ring180\" name=\"ring180\" class=\"cCombo\"><option value=\"\">none</option>\r\n",
                  0),
        0u)
        << list;
    EXPECT_EQ(list.find("\"auto\""), std::string::npos) << list;
    size_t const quoted = list.find("<option value=\"a&#34;&#60;b\">a\"&#60;b</option>");
    size_t const zeta = list.find("<option value=\"zeta\" selected=\"selected\">zeta</option>");
    EXPECT_NE(zeta, std::string::npos) << list;
    EXPECT_LT(quoted, zeta) << list;
    // A column reference: the whole text names the element, nothing is
    // selected for a value that names no tone.
    std::string const other = s(get_ringtone_options(admin, str("domains:dp:domain"), str(), str("en")));
    EXPECT_EQ(other.rfind("<select id=\"domains:dp:domain\" name=\"domains:dp:domain\"", 0), 0u) << other;
    EXPECT_EQ(other.find("selected"), std::string::npos) << other;
}

} // namespace
