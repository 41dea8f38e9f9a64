// A domain exported from one installation and imported into another, and
// archives the import must refuse before it writes anything. Both run in
// process against real tables in temporary working directories: no page or
// interface of the daemon takes a domain archive yet.
#include <sys/stat.h>
#include <unistd.h>

#include "accounts/pending.h"
#include "db/loadsave.h"
#include "db/tar.h"
#include "tests/accounts/accounts_support.h"
#include "tests/db/archive_support.h"

namespace {

using namespace accounts_test;
namespace as = archive_support;

// Accounts set up the way the web pages do: names through setup_user, then
// the type row.
int add_account(int d, char const* type, std::vector<char const*> const& names, int& row)
{
    std::vector<str> list;
    for (char const* n : names)
        list.push_back(str(n));
    form_vars flags;
    int const account = setup_user(flags, true, 0, d, list, str(type));
    EXPECT_NE(account, 0) << names[0];
    row = get_table(str(type)).add_row(true);
    users.set(account, users_type_index, num(row), true, false);
    return account;
}

void put(std::string const& name, std::string const& content) { S(content).write_file(S(name)); }

// The fixture domain: every kind of row the export carries, with audio.
int build_fixture()
{
    mkdir("recordings", 0700);
    // The address book is loaded in the background at start-up.
    adrbook.read_table(str("adrbook"), 0, 0);
    form_vars flags;
    int const d = setup_domain(flags, 0, str("fixture.example"), str("fx.example"));
    domains.set(d, domains_country_code, str("1"), false, false);
    domains.set(d, domains_area_code, str("212"), true, false);

    int const provider = trunks.add_row(false);
    trunks.set(provider, trunks_domain, num(d), false, false);
    trunks.set(provider, trunks_reg_registrar, str("sip.provider.example"), false, false);
    trunks.set(provider, trunks_reg_user, str("acct & <co>"), false, false);
    trunks.set(provider, trunks_name, str("provider"), true, false);
    int const plan = setup_dial_plan(flags, d, str("out"));
    EXPECT_TRUE(read_dial_plan(d, plan, str("1;provider;;9*;\\1\n2;+;;4xx;\n3;-;c;1900*;\n")));
    domains.set(d, domains_default_dialplan, num(plan), true, false);

    int row = 0;
    int const ada = add_account(d, "extensions", {"40", "ada", "456-0140"}, row);
    extensions.set(row, extensions_first_name, str("Ada <the> \"first\""), false, false);
    extensions.set(row, extensions_name_use, str("true"), false, false);
    extensions.set(row, extensions_personal_greetings, str("1 2"), false, false);
    extensions.set(row, extensions_personal, personal_greeting_file(ada, str("2")), true, false);
    users.set(ada, users_dial_plan, num(plan), true, false);
    put(s(recorded_name_file(ada)), "name of ada");
    put(s(personal_greeting_file(ada, str("1"))), "greeting one");
    put(s(personal_greeting_file(ada, str("2"))), "greeting two");
    int const message = messages.add_row(false);
    messages.set(message, messages_user, num(ada), false, false);
    messages.set(message, messages_from, str("\"Bob\" <sip:41@fixture.example>"), false, false);
    messages.set(message, messages_filename, str("recordings/msg-old.wav"), true, false);
    put("recordings/msg-old.wav", "a message");
    int const own_book = adrbook.add_row(false);
    adrbook.set(own_book, adrbook_user, num(ada), false, false);
    adrbook.set(own_book, adrbook_domain, num(d), false, false);
    adrbook.set(own_book, adrbook_number, str("+12125550100"), true, false);

    // The prompts lie under the names the system gives each column.
    auto prompt = [](table& t, int type_row, char const* type, int account, str const& column, char const* content) {
        str const file = account_column_file(str(type), column, account);
        t.set(type_row, column, file, true, false);
        put(s(file), content);
    };
    int const att = add_account(d, "attendants", {"50"}, row);
    prompt(attendants, row, "attendants", att, attendants_wavfile_0, "welcome");
    prompt(attendants, row, "attendants", att, attendants_wavfile_1, "menu");
    int const queue = add_account(d, "acds", {"51"}, row);
    prompt(acds, row, "acds", queue, acd_wavfile0, "queue zero");
    prompt(acds, row, "acds", queue, acd_wavfile3, "queue three");
    int const ivr = add_account(d, "ivrnodes", {"52"}, row);
    prompt(ivrnodes, row, "ivrnodes", ivr, ivrnodes_wavfile, "ivr prompt");
    add_account(d, "hunts", {"53", "sales"}, row);
    add_account(d, "colines", {"60"}, row);
    colines.set(row, coline_trunk, num(provider), true, false);

    int const book = adrbook.add_row(false);
    adrbook.set(book, adrbook_domain, num(d), false, false);
    adrbook.set(book, adrbook_display_number, str("(201) 456-0199"), true, false);
    int const list = button_lists.add_row(false);
    button_lists.set(list, button_list_domain, num(d), false, false);
    button_lists.set(list, button_list_name, str("keys"), true, false);
    EXPECT_TRUE(read_button_profile(d, list, str("1;blf;ada;Ada\n2;speed;5550140;\n")));
    set_extension_parm(ada, extensions_profile, num(list));
    (void)att;
    return d;
}

std::map<str, str> members_of(str const& archive)
{
    std::map<str, str> members;
    EXPECT_TRUE(check_domain_archive(archive, members));
    return members;
}

TEST_F(Accounts, ExportThenImportReproducesTheDomain)
{
    int const d = build_fixture();
    str const archive = save_domain(d);
    std::map<str, str> const exported = members_of(archive);
    // The document and eight recordings: name, two greetings, a message, two
    // attendant prompts, two queue prompts and the IVR prompt.
    ASSERT_EQ(exported.size(), 10u);
    std::string const doc = s(exported.at(str("domain.xml")));
    // Rows name each other by name, never by id.
    EXPECT_NE(doc.find("<dial_plan>out</dial_plan>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<trunk>provider</trunk>"), std::string::npos) << doc;
    // A key names its account by the canonical name, an extension its key
    // list by the list's name.
    EXPECT_NE(doc.find("<user>40</user>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<profile>keys</profile>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("&lt;the&gt;"), std::string::npos) << doc;
    // The domain's address book, and the extension's own inside its body.
    EXPECT_NE(doc.find("<adrbook><display_number>(201) 456-0199</display_number></adrbook>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<adrbook><number>+12125550100</number></adrbook>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<primary>40</primary><pd>40</pd><alias>ada +12124560140</alias><ad>ada 456-0140</ad>"),
        std::string::npos)
        << doc;

    // A fresh installation whose ids are already taken further up.
    test_support::scratch_dir target("tolmund-import");
    ASSERT_TRUE(target.ok);
    init_config();
    init_tables();
    adrbook.read_table(str("adrbook"), 0, 0);
    domain_indexes.clear();
    int const filler = domain("filler.example");
    for (char const* n : {"10", "11", "12", "13", "14"})
        extension(filler, {n});

    form_vars flags;
    int const copy = import_domain(flags, str("fixture.example"), str("fx.example"), archive);
    ASSERT_NE(copy, 0);
    EXPECT_NE(copy, d);
    EXPECT_EQ(s(flags[str("dom_created")]), "true");

    // Exported again, the copy gives the same document and the same audio,
    // member by member: every row, name and file came across.
    std::map<str, str> const again = members_of(save_domain(copy));
    ASSERT_EQ(again.size(), exported.size());
    for (auto const& [name, content] : exported) {
        SCOPED_TRACE(s(name));
        ASSERT_EQ(again.count(name), 1u);
        EXPECT_EQ(s(again.at(name)), s(content));
    }

    // The files lie under the new ids, and the references are bound to the
    // new rows.
    int const ada = find_user(copy, str("ada"), false);
    ASSERT_NE(ada, 0);
    EXPECT_EQ(s(str::read_file(recorded_name_file(ada))), "name of ada");
    EXPECT_EQ(s(str::read_file(personal_greeting_file(ada, str("2")))), "greeting two");
    EXPECT_EQ(s(get_extension_parm(ada, extensions_personal)), s(personal_greeting_file(ada, str("2"))));
    EXPECT_EQ(find_user(copy, str("+12124560140"), false), ada);
    int const att = find_user(copy, str("50"), false);
    int const att_row = users.get(att, users_type_index).value();
    EXPECT_EQ(s(attendants.get(att_row, attendants_wavfile_0)), "recordings/att" + std::to_string(att) + ".wav");
    EXPECT_EQ(s(str::read_file(attendants.get(att_row, attendants_wavfile_0))), "welcome");
    int const plan = dial_plan.search(dial_plan_name, str("out"), dial_plan_domain, num(copy));
    ASSERT_NE(plan, 0);
    EXPECT_EQ(users.get(ada, users_dial_plan).value(), plan);
    EXPECT_EQ(domains.get(copy, domains_default_dialplan).value(), plan);
    int const trunk = trunks.search(trunks_name, str("provider"), trunks_domain, num(copy));
    ASSERT_NE(trunk, 0);
    EXPECT_EQ(dial_plan_entry.search(dial_plan_entry_id, num(plan), dial_plan_entry_trunk, num(trunk)) != 0, true);
    int const line = users.get(find_user(copy, str("60"), false), users_type_index).value();
    EXPECT_EQ(colines.get(line, coline_trunk).value(), trunk);
    int const key = buttons.search(buttons_number, str("1"), buttons_type, str("blf"));
    EXPECT_EQ(buttons.get(key, buttons_user).value(), ada);
    EXPECT_EQ(s(domains.get(copy, domains_name)), "fixture.example");
    // The filler domain is untouched.
    EXPECT_EQ(users.count(users_domain, num(filler)), 5);
}

// Archives built byte by byte, as a hostile upload would be.
TEST_F(Accounts, HostileDomainArchivesAreRefusedWithNothingWritten)
{
    int const d = build_fixture();
    std::map<str, str> const good = members_of(save_domain(d));
    std::string const doc = s(good.at(str("domain.xml")));
    std::string const audio = "RIFF audio";
    std::string const valid = as::file_member("domain.xml", doc) + as::file_member("1", audio) + as::end_blocks();

    std::string const cut = valid.substr(0, 512 + 100);
    std::string spoiled = as::header("domain.xml", doc.size(), '0', "", 7) + as::padded(doc) + as::end_blocks();
    struct row {
        char const* what;
        std::string archive;
        char const* name;
        char const* flag;
    } const rows[] = {
        {"a member leaving the folder",
            as::file_member("domain.xml", doc) + as::file_member("../evil.wav", audio) + as::end_blocks(),
            "new.example", "dom_archive"},
        {"an absolute member",
            as::file_member("domain.xml", doc) + as::file_member("/tmp/evil.wav", audio) + as::end_blocks(),
            "new.example", "dom_archive"},
        {"a symbolic link",
            as::file_member("domain.xml", doc) + as::header("1", 0, '2', "/etc/passwd") + as::end_blocks(),
            "new.example", "dom_archive"},
        {"a hard link", as::file_member("domain.xml", doc) + as::header("1", 0, '1', "domain.xml") + as::end_blocks(),
            "new.example", "dom_archive"},
        {"a directory", as::file_member("domain.xml", doc) + as::dir_member("recordings") + as::end_blocks(),
            "new.example", "dom_archive"},
        {"a member named otherwise",
            as::file_member("domain.xml", doc) + as::file_member("recordings/x.wav", audio) + as::end_blocks(),
            "new.example", "dom_archive"},
        {"a member twice", valid.substr(0, valid.size() - 1024) + as::file_member("1", audio) + as::end_blocks(),
            "new.example", "dom_archive"},
        {"a truncated member", cut, "new.example", "dom_archive"},
        {"a bad checksum", spoiled, "new.example", "dom_archive"},
        {"no document", as::file_member("1", audio) + as::end_blocks(), "new.example", "dom_archive"},
        {"another root", as::file_member("domain.xml", "<?xml version=\"1.0\"?>\r\n<config/>") + as::end_blocks(),
            "new.example", "dom_archive"},
        {"an empty archive", "", "new.example", "dom_archive"},
        {"a domain name that exists", valid, "fixture.example", "dom_exists"},
        {"an alias that exists", valid, "fx.example", "dom_exists"},
    };
    auto const before = as::tree(".");
    int const domains_before = domains.size();
    int const users_before = users.size();
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        form_vars flags;
        EXPECT_EQ(import_domain(flags, str(r.name), str(), S(r.archive)), 0);
        EXPECT_EQ(s(flags[str(r.flag)]), "true");
        EXPECT_EQ(domains.size(), domains_before);
        EXPECT_EQ(users.size(), users_before);
        EXPECT_EQ(find_domain_without_localhost(str("new.example")), 0);
        EXPECT_EQ(as::tree("."), before);
    }
    // The same archive, sound, is taken.
    form_vars flags;
    EXPECT_NE(import_domain(flags, str("new.example"), str(), S(valid)), 0);
}

// A document may say anything: what it carries as ids, or as paths, must
// not reach another domain's rows or files outside the folder.
TEST_F(Accounts, ImportedReferencesNeverReachAnotherDomain)
{
    int const other = domain("other.example");
    form_vars flags;
    int const their_plan = setup_dial_plan(flags, other, str("theirs"));
    int const their_trunk = trunks.add_row(false);
    trunks.set(their_trunk, trunks_domain, num(other), false, false);
    trunks.set(their_trunk, trunks_name, str("their-trunk"), true, false);
    account const victim = extension(other, {"70"});
    int const their_keys = button_list_create(other, str("Desk"));
    std::string const id = std::to_string(their_plan);
    std::string const trunk_id = std::to_string(their_trunk);
    std::string const doc = "<?xml version=\"1.0\"?>\r\n<domain>"
                            "<domains><default_dialplan>" +
        id + "</default_dialplan><moh>" + id +
        "</moh></domains>"
        "<users><type>extensions</type><dial_plan>" +
        id + "</dial_plan><domain>" + std::to_string(other) + "</domain><id>" + std::to_string(victim.row) +
        "</id><primary>40</primary><pd></pd>"
        "<body><first_name>Eve</first_name><dial_plan>" +
        id + "</dial_plan><profile>" + std::to_string(their_keys) +
        "</profile>"
        "<messages><filename>/etc/passwd</filename></messages></body></users>"
        "<users><type>extensions</type><primary>41</primary><pd></pd><body><profile>Desk</profile></body></users>"
        "<button_list><name>Desk</name></button_list>"
        "<users><type>attendants</type><primary>50</primary><pd></pd>"
        "<body><wavfile>../../outside.wav</wavfile><wf1>7</wf1></body></users>"
        "<users><type>colines</type><primary>60</primary><pd></pd><body><trunk>" +
        trunk_id +
        "</trunk></body></users>"
        "<dial_plan><name>out</name><dial_plan_entry><pattern>1*</pattern><preference>1</preference><trunk>" +
        trunk_id +
        "</trunk></dial_plan_entry><dial_plan_entry><pattern>2*</pattern><preference>2</preference>"
        "<trunk>nowhere</trunk></dial_plan_entry><dial_plan_entry><pattern>3*</pattern><preference>3</preference>"
        "<trunk>+</trunk></dial_plan_entry></dial_plan>"
        "</domain>";
    std::string const archive = as::file_member("domain.xml", doc) + as::end_blocks();
    int const d = import_domain(flags, str("new.example"), str(), S(archive));
    ASSERT_NE(d, 0);

    int const eve = find_user(d, str("40"), false);
    ASSERT_NE(eve, 0);
    EXPECT_EQ(users.get(eve, users_domain).value(), d);
    EXPECT_NE(users.get(eve, users_type_index).value(), victim.row);
    EXPECT_EQ(s(users.get(eve, users_dial_plan)), "");
    int const row = users.get(eve, users_type_index).value();
    EXPECT_EQ(s(extensions.get(row, extensions_first_name)), "Eve");
    EXPECT_EQ(s(extensions.get(row, extensions_dial_plan)), "");
    // A key list by its name in the archive's own domain; an id names none.
    EXPECT_EQ(s(extensions.get(row, extensions_profile)), "");
    int const desk = button_lists.search(button_list_name, str("Desk"), button_list_domain, num(d));
    ASSERT_NE(desk, 0);
    int const ann = users.get(find_user(d, str("41"), false), users_type_index).value();
    EXPECT_EQ(s(extensions.get(ann, extensions_profile)), std::to_string(desk));
    int const message = messages.search(messages_user, num(eve));
    ASSERT_NE(message, 0);
    EXPECT_EQ(s(messages.get(message, messages_filename)), "");
    int const att = users.get(find_user(d, str("50"), false), users_type_index).value();
    EXPECT_EQ(s(attendants.get(att, attendants_wavfile_0)), "");
    EXPECT_EQ(s(attendants.get(att, attendants_wavfile_1)), "7"); // an audio number stays harmless
    int const line = users.get(find_user(d, str("60"), false), users_type_index).value();
    EXPECT_EQ(s(colines.get(line, coline_trunk)), "");
    EXPECT_EQ(s(domains.get(d, domains_default_dialplan)), "");
    EXPECT_EQ(s(domains.get(d, domains_moh)), "");
    int const plan = dial_plan.search(dial_plan_name, str("out"), dial_plan_domain, num(d));
    std::string trunks_of_plan;
    for (int e : dial_plan_entry.search_list(dial_plan_entry_id, num(plan), 100, 0, false))
        trunks_of_plan += s(dial_plan_entry.get(e, dial_plan_entry_trunk)) + ";";
    EXPECT_EQ(trunks_of_plan, ";nowhere;+;");
    // The other domain's rows are as they were.
    EXPECT_EQ(users.get(victim.user, users_domain).value(), other);
    EXPECT_EQ(users.get(victim.user, users_type_index).value(), victim.row);
}

// The MAC addresses an archive gives its phones are kept as typed ones are
// (upper case, no separators) and indexed; an entry that is no address
// (path characters, quotes, too few digits) is left out, and an address
// another domain's phone has is refused as on the account page.
TEST_F(Accounts, ImportedMacAddressesAreAddressesOnly)
{
    int const other = domain("other.example");
    account const victim = extension(other, {"70"});
    set_extension_parm(victim.user, extensions_mac, str("000413FFFFFF"));
    struct mac_case {
        char const* name;
        std::string archived; // the element's content, XML-escaped
        char const* kept;
    } const cases[] = {
        {"40", "00:04:13:ab:cd:ef 00-04-13-12-34-56", "000413ABCDEF 000413123456"},
        {"41", "../../etc/passwd", ""},
        {"42", "0004'13AB&quot;CDEF", ""},
        {"43", "000413ABCD01/../x 0004.13AB.CD02", "000413ABCD02"},
        {"44", "ABC", ""},
        {"45", "000413ABCDEF00", ""},
        {"46", "*", "*"},
        {"47", "00:04:13:ff:ff:ff", ""},
    };
    std::string doc = "<?xml version=\"1.0\"?>\r\n<domain>";
    for (mac_case const& c : cases)
        doc += std::string("<users><type>extensions</type><primary>") + c.name +
            "</primary><pd></pd><body><mac>" + c.archived + "</mac></body></users>";
    doc += "</domain>";
    form_vars flags;
    int const d = import_domain(flags, str("new.example"), str(), S(as::file_member("domain.xml", doc) + as::end_blocks()));
    ASSERT_NE(d, 0);
    for (mac_case const& c : cases) {
        int const account = find_user(d, str(c.name), false);
        ASSERT_NE(account, 0) << c.name;
        EXPECT_EQ(s(get_extension_parm(account, extensions_mac)), c.kept) << c.name << ": " << c.archived;
        // The phone is found by each address it keeps, and by no other.
        std::string indexed;
        for (int row : macs.search_list(macs_user, num(account), 100, 0, false))
            indexed += (indexed.empty() ? "" : " ") + s(macs.get(row, macs_adr));
        EXPECT_EQ(indexed, std::string(c.kept) == "*" ? "" : c.kept) << c.name;
    }
    // The other domain's phone keeps its address alone.
    std::vector<int> holders;
    for (int row : macs.search_list(macs_adr, str("000413FFFFFF"), 100, 0, false))
        holders.push_back(macs.get(row, macs_user).value());
    EXPECT_EQ(holders, std::vector<int> {victim.user});
}

// The provisioning password and PIN are the domain's own: an export does not
// carry them, and a domain made from an archive that names some draws its
// own all the same, as every new domain does.
TEST_F(Accounts, ImportedDomainDrawsItsOwnProvisioningSecrets)
{
    int const d = build_fixture();
    std::string const pass = s(domains.get(d, domains_prov_pass));
    std::string const pin = s(domains.get(d, domains_prov_pin));
    ASSERT_EQ(pass.size(), 16u);
    ASSERT_EQ(pin.size(), 10u);
    std::string const doc = s(members_of(save_domain(d)).at(str("domain.xml")));
    EXPECT_EQ(doc.find(pass), std::string::npos) << doc;
    EXPECT_EQ(doc.find("prov_pin"), std::string::npos) << doc;

    // An archive written by hand names the source's secrets anyway.
    std::string const named = "<?xml version=\"1.0\"?>\r\n<domain><domains><prov_user>admin</prov_user><prov_pass>" +
        pass + "</prov_pass><prov_pin>" + pin + "</prov_pin><area_code>212</area_code></domains></domain>";
    form_vars flags;
    int const copy =
        import_domain(flags, str("copy.example"), str(), S(as::file_member("domain.xml", named) + as::end_blocks()));
    ASSERT_NE(copy, 0);
    EXPECT_EQ(s(domains.get(copy, domains_area_code)), "212") << "the other settings come across";
    std::string const own_pass = s(domains.get(copy, domains_prov_pass));
    std::string const own_pin = s(domains.get(copy, domains_prov_pin));
    EXPECT_EQ(own_pass.size(), 16u);
    EXPECT_EQ(own_pin.size(), 10u);
    EXPECT_NE(own_pass, pass);
    EXPECT_NE(own_pin, pin);
}

} // namespace
