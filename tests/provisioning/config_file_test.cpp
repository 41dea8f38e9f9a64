#include "provisioning/config_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "accounts/numbers.h"
#include "db/timezones.h"
#include "provisioning/pnp.h"
#include "provisioning/tftp.h"
#include "tests/accounts/accounts_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace accounts_test;

char const* const description =
    "<plug-and-play>"
    "<file name=\"fx-phone.xml\" encoding=\"xml\"><vendor>dst-vendor-a</vendor>"
    "<pattern>fx-############.xml</pattern>"
    "<parameter name=\"fx-seven\"><value>7</value><display>Seven</display></parameter>"
    "<parameter name=\"fx-three\"><value>3</value><display>Three</display></parameter>"
    "<parameter name=\"fx-inner\"><value>[{account}|{lc 5}]</value><display>Inner</display></parameter>"
    "<parameter name=\"fx-self\"><value>x{parameter fx-self}</value><display>Self</display></parameter>"
    "<parameter name=\"fx-secret\"><value>({sip-pass})</value><display>Secret</display></parameter>"
    "<parameter name=\"fx-loop\"><value>{loop-start}({account}){loop-end}</value><display>Loop</display></parameter>"
    "<parameter name=\"fx-url\"><value>https://files.example/a.bin</value><display>Url</display></parameter>"
    "</file>"
    "<file name=\"fx-plain.txt\"><vendor>dst-vendor-b</vendor></file>"
    "</plug-and-play>";

class ConfigFile : public Accounts {
protected:
    int d = 0;
    account a, b;
    std::map<str, str> attributes;

    void SetUp() override
    {
        Accounts::SetUp();
        ctrl_write_registry(ctrl_settings::tftp_log, str("true"), false);
        read_pnp_description(str(description));
        // Every test has the same zones, as the daemon always has them,
        // whichever test ran before (the zone table is the process's).
        clear_config_file_zones();
        load_timezones(str("<?xml version=\"1.0\"?>\n<timezones><zone name=\"fx-east\"><gmt_offset>-16200</gmt_offset>"
                           "<dst_offset>3600</dst_offset></zone></timezones>"));
        d = domain("pbx.example");
        domains.set(d, domains_mb_prefix, str("*97"), false, false);
        domains.set(d, domains_prov_user, str("admin"), false, false);
        domains.set(d, domains_prov_pass, str("adm<pass>"), false, false);
        domains.set(d, domains_prov_pin, str("9876"), false, false);
        domains.set(d, str("code_park"), str("*85"), false, false);
        domains.set(d, domains_dp, str("fx-plan"), true, false);
        a = extension(d, {"40", "4040"});
        b = extension(d, {"41"});
        table& ext = get_table(str("extensions"));
        ext.set(a.row, extensions_first_name, str("Anna &"), false, false);
        ext.set(a.row, extensions_last_name, str("Bo"), false, false);
        ext.set(a.row, extensions_sip_password, str("s3cr&t"), false, false);
        ext.set(a.row, extensions_web_password, str("w&b"), false, false);
        ext.set(a.row, extensions_mb_pin, str("1234"), false, false);
        ext.set(a.row, extensions_lines, str("2"), false, false);
        ext.set(a.row, extensions_dialog_buddies, str("41  42"), false, false);
        ext.set(a.row, extensions_presence_buddies, str("43"), true, false);
        ext.set(b.row, extensions_sip_password, str("bpass"), true, false);
        users.set(a.user, users_param1, str("p<1>"), true, false);
        dialplans.plans[str("fx-plan")] = {{str("dst-vendor-a"), str("[0-9]x.T&")}};
        attributes[str("ip")] = str("\x7f\x00\x00\x02", 4);
        attributes[str("mac")] = str("000413aabbcc");
        attributes[str("filename")] = str("fx-000413aabbcc.xml");
        attributes[str("model")] = str("M<1>");
    }

    void TearDown() override { clear_config_file_zones(); }

    static void clear_config_file_zones()
    {
        zonemap.clear();
        map_initialized = false;
    }

    int adr(char const* first, char const* last, char const* number, char const* speed, str const& user)
    {
        int const row = adrbook.add_row(false);
        adrbook.set(row, adrbook_domain, num(d), false, false);
        adrbook.set(row, adrbook_user, user, false, false);
        adrbook.set(row, adrbook_first_name, str(first), false, false);
        adrbook.set(row, adrbook_last_name, str(last), false, false);
        adrbook.set(row, adrbook_speed, str(speed), false, false);
        adrbook.set(row, adrbook_number, str(number), true, false);
        return row;
    }

    int button(char const* number, char const* type)
    {
        int const list = button_lists.add_row(false);
        button_lists.set(list, button_list_domain, num(d), false, false);
        button_lists.set(list, button_list_user, num(a.user), true, false);
        int const row = buttons.add_row(false);
        buttons.set(row, buttons_profile, num(list), false, false);
        buttons.set(row, buttons_number, str(number), false, false);
        buttons.set(row, buttons_type, str(type), true, false);
        return row;
    }

    static str encoding_of(str const& file)
    {
        auto const e = pnp_entries.find(file);
        return e == pnp_entries.end() ? str() : e->second.encoding;
    }

    std::string fill(char const* text, std::vector<int> accounts, char const* file = "fx-phone.xml")
    {
        std::string const t(text);
        return s(filter_config_file(S(t), str(file), encoding_of(str(file)), accounts, attributes, 1));
    }
};

struct template_case {
    char const* name;
    char const* text;
    char const* expected; // for the account list {a}
};

TEST_F(ConfigFile, TemplatesFilledByteForByte)
{
    adr("Zoe", "Shared", "100", "*1", str());
    adr("Own", "", "200", "", num(a.user));
    adr("", "Other", "300", "", num(b.user));
    button("3", "line");
    template_case const cases[] = {
        {"no braces", "plain text\r\n", "plain text\r\n"},
        {"empty", "", ""},
        {"unbalanced", "a}b{c", "a}b{c"},
        {"inner brace wins", "{a{account}b}", "{a40b}"},
        {"capitals and blanks", "<{ ACCOUNT }|{\taccount\n}>", "<40|40>"},
        {"unknown tag dropped", "x{nonsense 1 2}y", "xy"},
        {"xml escaping", "{display-name}|{parameter1}|{attribute model}", "Anna &amp; Bo|p&lt;1&gt;|M<1>"},
        {"mac unencoded", "{mac}", "000413aabbcc"},
        {"account values", "{domain} {id} {mwicallback} {lines} {starcode code_park}",
            "pbx.example 1 *9740 2 *85"},
        {"secrets", "{sip-pass}|{password}|{web-pass}|{pin}|{admin-user}|{admin-pass}|{admin-pin}",
            // The domain's provisioning password never goes into a phone's
            // file: a template that asks for it gets the admin PIN, never
            // an empty admin password.
            "s3cr&amp;t|s3cr&amp;t|w&amp;b|1234|admin|9876|9876"},
        {"webhash", "{webhash}", "9e3589d57c4c73f84b9bb196db923fa9"},
        {"password brackets", "a{password-start}b{password-end}c", "abc"},
        {"buddies", "[{buddy 1}][{buddy 2}][{buddy 3}][{buddy 0}][{presence 1}]",
            "[sip:41@pbx.example][sip:42@pbx.example][][][sip:43@pbx.example]"},
        {"dial plan unencoded", "{dialplan dst-vendor-a}", "[0-9]x.T&"},
        {"loop index", "{lc 0} {loop-count 10}", "1 11"},
        {"if_gt", "a{if_gt fx-seven 5}b{if_gt fx-three 9}c{fi_gt}d{if_gt fx-none 1}e{fi_gt}f", "abdf"},
        {"if_parm", "{if_parm model M<1>}yes{fi_parm}{if_parm model x}no{fi_parm}{if_parm absent }empty{fi_parm}",
            "yesempty"},
        {"buttons", "{if_button 3}b3{fi_button}{if_button 4}b4{fi_button}{ifn_button 4}n4{fin_button}"
                    "{if_button 3 line}t{fi_button}{ifn_button 3 line}nt{fin_button}",
            "b3n4nt"},
        {"enum_button", "{enum_button 3 no+key line=L%20one busy=B}|{enum_button 5 no+key line=L}",
            "L one|no key"},
        {"enum", "{enum EXTENSION LINES zero 2=two}|{enum extension lines d%20x 9=nine}|{enum nowhere x d}",
            "two|d%20x|"},
        {"enum domain", "{enum domain mb_prefix none %2A97=mailbox+prefix}|{enum DOMAIN lang_tones x en=English}",
            "mailbox prefix|English"},
        {"parameter", "{parameter fx-inner}", "[40|5]"},
        {"parameter cycle stops", "{parameter fx-self}", "xxxxxxxx"},
        {"http resource", "{http-resource fx-url}", "https://files.example/a.bin"},
        {"global", "{global TFTP_LOG}|{global no_such_setting}", "true|"},
        // An account without a zone of its own has the default one.
        {"tz without zone", "[{tz gmt-offset}]", "[0]"},
        {"loop", "{loop-start}<{account}:{lc 0}>{loop-end}{lc 0}", "<40:1>1"},
        {"loop capital end", "{loop-start}a{LOOP-END}b{ loop-end }c", "abc"},
        {"address book", "{adrbook-start}{adrbook-name}={adrbook-number}/{adrbook-speed};{adrbook-end}",
            "Zoe Shared=100/1;Own=200/;"},
        {"address book names", "{adrbook-start}{adrbook-first-name}|{adrbook-last-name};{adrbook-end}",
            "Zoe|Shared;Own|;"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(fill(c.text, {a.user}), c.expected) << c.name;
}

// The values that come from the system's own addresses and listeners: none
// listens here, so the ports are empty or 0.
TEST_F(ConfigFile, AddressValues)
{
    template_case const cases[] = {
        {"address", "{ip-adr}", "127.0.0.1"},
        {"sip ports", "{sip-udp-port}|{sip-tcp-port}|{sip-tls-port}|{sip-port fx-none}", "0|0|0|0"},
        {"web urls", "{http-url}|{https-url cfg}", "http://127.0.0.1:/prov|https://127.0.0.1:/cfg"},
        {"ldap", "[{ldap-port}]", "[]"},
        // A parameter that names no known transport means UDP; without the
        // parameter the TLS port setting (set by default) decides.
        {"outbound proxy", "{outbound-proxy fx-seven}|{outbound-proxy fx-none}",
            "sip:127.0.0.1:0|sip:127.0.0.1:0;transport=tls"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(fill(c.text, {a.user}), c.expected) << c.name;
    ctrl_write_registry(ctrl_settings::provision_domain_name, str("true"), false);
    EXPECT_EQ(fill("{outbound-proxy fx-none}", {a.user}), "sip:pbx.example");
}

// The account's own zone and language, a resource named relative to the
// web port, and the SIP port of the transport a parameter names.
TEST_F(ConfigFile, ZoneLanguageResourceAndTransport)
{
    table& ext = get_table(str("extensions"));
    ext.set(a.row, extensions_tz, str("fx-east"), false, false);
    ext.set(a.row, extensions_language_web, str("de"), true, false);
    domains.set(d, domains_language_web, str("fr"), true, false);
    auto parameter = [](char const* name, char const* value) {
        int const row = pnp_parms.add_row(false);
        pnp_parms.set(row, pnp_parm_name, str(name), false, false);
        pnp_parms.set(row, pnp_parm_value, str(value), true, false);
    };
    parameter("fx-rel", "rings/a&b.wav");
    parameter("fx-tls", "TLS");
    parameter("fx-tcp", "tcp");
    struct row {
        char const* name;
        char const* text;
        std::vector<int> accounts;
        char const* expected;
    } const rows[] = {
        {"zone of the account", "{tz gmt-offset}|{tz gmt-hourminute}|{tz gmt-string}|{tz dst-enable}",
            {a.user}, "-16200|-4:30|GMT-04:30|1"},
        {"zone of nobody", "[{tz gmt-offset}]", {}, "[]"},
        {"language of the account", "{language}", {a.user}, "de"},
        {"language of the domain", "{language}", {b.user}, "fr"},
        // No web port listens here: the port is empty, the path the default
        // or the one named; the value is escaped as the file's encoding asks.
        {"relative resource", "{http-resource fx-rel}|{http-resource fx-rel cfg}", {a.user},
            "http://127.0.0.1:/prov/rings/a&amp;b.wav|http://127.0.0.1:/cfg/rings/a&amp;b.wav"},
        {"resource without value", "[{http-resource fx-none}]", {a.user}, "[]"},
        {"transport by parameter", "{sip-port fx-tls}|{sip-port fx-tcp}|{outbound-proxy fx-tls}", {a.user},
            "0|0|sip:127.0.0.1:0;transport=tls"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(fill(r.text, r.accounts), r.expected) << r.name;
}

TEST_F(ConfigFile, MulticastGroups)
{
    auto group = [&](char const* mode, char const* ip, char const* ext) {
        int const h = hoots.add_row(false);
        hoots.set(h, hoots_mode, str(mode), false, false);
        hoots.set(h, hoots_address, str(ip), false, false);
        hoots.set(h, hoots_extensions, str(ext), true, false);
        int const u = users.add_row(false);
        users.set(u, users_type_name, str("hoots"), false, false);
        users.set(u, users_type_index, num(h), false, false);
        users.set(u, users_domain, num(d), true, false);
    };
    group("unicast", "239.0.0.9:9000", "");
    group("multicast", "239.0.0.1:5000", "");
    group("other", "239.0.0.8:8000", "");
    EXPECT_EQ(fill("{multicast-adr 0}|{multicast-port 0}|{multicast-adrport 0}|[{multicast-port 1}]", {a.user}),
        "239.0.0.1|5000|239.0.0.1:5000|[]");
}

TEST_F(ConfigFile, LoopsOverAccounts)
{
    std::vector<int> const two {a.user, b.user};
    EXPECT_EQ(fill("{loop-start}<{account}{lc 0}>{loop-end}{lc 0}", two), "<401><412>2");
    EXPECT_EQ(fill("{loop-start 2 3}<{account}{lc 0}>{loop-end}", two), "<402>");
    // A parameter's value is filled over the same accounts.
    EXPECT_EQ(fill("{parameter fx-loop}", two), "(40)(41)");
    // Without an end tag the body runs to the last tag; the tail once.
    EXPECT_EQ(fill("{loop-start}<{account}>tail", two), "<40<41>tail");
    // With no account the account tags vanish, the text stays.
    EXPECT_EQ(fill("a{account}b{if_button 3}c{language}d", {}), "abcd");
    EXPECT_EQ(fill("{account}", {a.user}, "fx-unknown"), "");
    EXPECT_EQ(fill("{display-name}", {a.user}, "fx-plain.txt"), "Anna & Bo");
}

std::string read(std::string const& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(ConfigFile, CopiesMaskSecretsAndStayBelowGenerated)
{
    std::string const tmpl = "{account} {sip-pass} {password} {web-pass} {pin} {admin-pass} {admin-pin} {webhash} "
                             "{parameter fx-secret}";
    webpages.set(webpages.add_row(false), {{webpage_name, str("fx-phone.xml")}, {webpage_domain, str()},
                                              {webpage_content, S(tmpl)}});
    std::string const sent = s(tftp_get_config({a.user, b.user}, str("fx-phone.xml"), attributes));
    EXPECT_EQ(sent, "40 s3cr&amp;t s3cr&amp;t w&amp;b 1234 9876 9876 9e3589d57c4c73f84b9bb196db923fa9 "
                    "(s3cr&amp;t)");
    std::string const mask = "******** ******** ******** ******** ******** ******** ********";
    EXPECT_EQ(read("generated/pbx.example/40/fx-000413aabbcc.xml"), "40 " + mask + " (********)");
    // One output for the phone, copied below each of its accounts.
    EXPECT_EQ(read("generated/pbx.example/41/fx-000413aabbcc.xml"), "40 " + mask + " (********)");
    struct stat st {};
    ASSERT_EQ(stat("generated/pbx.example/40/fx-000413aabbcc.xml", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    struct hostile {
        char const* filename;
        char const* copy; // where the copy lands instead
    };
    hostile const names[] = {
        {"../../../escape.xml", "generated/pbx.example/40/fx-phone.xml"},
        {"/tmp/escape.xml", "generated/pbx.example/40/fx-phone.xml"},
        {"a/../../x.xml", "generated/pbx.example/40/fx-phone.xml"},
        {"c:/escape.xml", "generated/pbx.example/40/fx-phone.xml"},
        {"", "generated/pbx.example/40/fx-phone.xml"},
    };
    for (auto const& h : names) {
        std::filesystem::remove_all("generated/pbx.example/40/fx-phone.xml");
        attributes[str("filename")] = str(h.filename);
        tftp_get_config({a.user}, str("fx-phone.xml"), attributes);
        EXPECT_TRUE(std::filesystem::exists(h.copy)) << h.filename;
        EXPECT_FALSE(std::filesystem::exists("escape.xml")) << h.filename;
        EXPECT_FALSE(std::filesystem::exists("x.xml")) << h.filename;
        EXPECT_FALSE(std::filesystem::exists("generated/x.xml")) << h.filename;
    }
    // Nothing for an unknown entry.
    std::filesystem::remove_all("generated");
    EXPECT_EQ(s(tftp_get_config({a.user}, str("fx-missing.xml"), attributes)), "");
    EXPECT_FALSE(std::filesystem::exists("generated"));
}

TEST_F(ConfigFile, CopySizeLimit)
{
    std::string big(262143, 'x');
    int const row = webpages.add_row(false);
    webpages.set(row, {{webpage_name, str("fx-plain.txt")}, {webpage_domain, str()}, {webpage_content, S(big)}});
    attributes[str("filename")] = str("big.txt");
    EXPECT_EQ(tftp_get_config({a.user}, str("fx-plain.txt"), attributes).length(), 262143);
    EXPECT_EQ(read("generated/pbx.example/40/big.txt").size(), 262143u);
    std::filesystem::remove_all("generated");
    webpages.set(row, webpage_content, S(big + "y"), true, false);
    EXPECT_EQ(tftp_get_config({a.user}, str("fx-plain.txt"), attributes).length(), 262144);
    EXPECT_FALSE(std::filesystem::exists("generated/pbx.example/40/big.txt"));
}

// A password may be a piece of what the engine writes itself (the fuzzer
// gave one that began the outbound proxy's URI): the copy masks the
// password's place and keeps the proxy whole, the same whatever the password.
TEST_F(ConfigFile, CopyMasksAPasswordThatIsPartOfTheProxy)
{
    webpages.set(webpages.add_row(false), {{webpage_name, str("fx-plain.txt")}, {webpage_domain, str()},
                                              {webpage_content, str("proxy=\"{outbound-proxy}\" password=\"{sip-pass}\"")}});
    std::string const proxy = fill("{outbound-proxy}", {a.user}, "fx-plain.txt");
    ASSERT_GT(proxy.size(), 8u) << proxy;
    std::string copies[2];
    for (std::string& copy : copies) {
        // First a piece of the proxy's URI, then one of nothing else.
        std::string const password = &copy == &copies[0] ? proxy.substr(0, proxy.size() - 4) : "elsewhere-12";
        table& ext = get_table(str("extensions"));
        ext.set(a.row, extensions_sip_password, S(password), true, false);
        std::string const sent = s(tftp_get_config({a.user}, str("fx-plain.txt"), attributes));
        EXPECT_EQ(sent, "proxy=\"" + proxy + "\" password=\"" + password + "\"");
        copy = read("generated/pbx.example/40/fx-000413aabbcc.xml");
        std::filesystem::remove_all("generated");
    }
    EXPECT_EQ(copies[0], "proxy=\"" + proxy + "\" password=\"********\"");
    EXPECT_EQ(copies[1], copies[0]);
}

TEST_F(ConfigFile, LogLineMasksSecrets)
{
    ctrl_write_registry(ctrl_settings::tftp_log, str("false"), false);
    test_support::open_test_log("config file log");
    int const row = webpages.add_row(false);
    webpages.set(row, {{webpage_name, str("fx-plain.txt")}, {webpage_domain, str()},
                          {webpage_content, str("{account}:{sip-pass}:{admin-pin}")}});
    EXPECT_EQ(s(tftp_get_config({a.user}, str("fx-plain.txt"), attributes)), "40:s3cr&t:9876");
    std::vector<test_support::logged> const whole = test_support::logged_now();
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.back().text, "Generated PnP file:");
    EXPECT_EQ(whole.back().attachment, "40:********:********");
    EXPECT_FALSE(std::filesystem::exists("generated"));

    std::string const long_text(2047, 'x');
    webpages.set(row, webpage_content, S(long_text), true, false);
    tftp_get_config({a.user}, str("fx-plain.txt"), attributes);
    EXPECT_EQ(test_support::logged_now().back().text, "Generated PnP file:");
    webpages.set(row, webpage_content, S(long_text + "yz"), true, false);
    tftp_get_config({a.user}, str("fx-plain.txt"), attributes);
    EXPECT_EQ(test_support::logged_now().back().text, "Generated PnP file (first 2K):");
    EXPECT_EQ(test_support::logged_now().back().attachment, long_text + "y");
}

TEST_F(ConfigFile, DialPlansRead)
{
    dialplans = provisioning_dialplans();
    webpages.set(webpages.add_row(false),
        {{webpage_name, str("dialplans.xml")}, {webpage_domain, str()},
            {webpage_content,
                str("<dialplans default=\"fx-home\"><plan name=\"FX-Home\"><vendor pattern=\"dst-vendor-a\">a&amp;1</vendor>"
                    "</plan><plan><vendor pattern=\"dst-vendor-a\">nameless</vendor></plan>"
                    "<plan name=\"fx-home\"><vendor pattern=\"dst-vendor-b\">b2</vendor></plan></dialplans>")}});
    init_dialplans();
    EXPECT_EQ(s(dialplans.default_plan), "fx-home");
    EXPECT_EQ(s(get_dialplan(str("fx-home"), str("dst-vendor-a"))), "a&1");
    EXPECT_EQ(s(get_dialplan(str("fx-home"), str("dst-vendor-b"))), "b2");
    EXPECT_EQ(dialplans.plans.size(), 1u);
}

} // namespace
