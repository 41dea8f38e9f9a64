// The configuration document: written byte for byte in its format, applied
// element by element (settings, rows, deletions), refused when it comes from
// a URL that cannot be verified or is larger than the limit, and the same
// installation again when applied to a fresh one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "db/backup.h"
#include "db/config.h"
#include "db/config_document.h"
#include "db/db.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "runtime/process.h"
#include "mgmt/webclient.h"
#include "runtime/startup.h"
#include "tests/db/archive_support.h"
#include "tests/foundation/test_support.h"
#include "tests/foundation/test_text.h"

using namespace archive_support;
using test_text::make;
using test_text::text;
using config_document_cs = ctrl_settings;

namespace {

char const* const document_table_names[] = {"domains", "domain_alias", "users", "user_alias", "extensions",
    "attendants", "callingcards", "hunts", "hoots", "srvflags", "ivrnodes", "acds", "conferences", "dial_plan",
    "dial_plan_entry", "adrbook", "trunks", "colines", "mohs"};

bool config_document_logged(std::string const& part)
{
    for (auto const& e : test_support::logged_now())
        if (e.text.find(part) != std::string::npos)
            return true;
    return false;
}

void fresh_installation()
{
    // A fresh process starts with every setting empty: init_config leaves
    // those without a default as an earlier test set them.
    for (int i = 0; i < config_document_cs::count; i++)
        ctrl_write_setting(config_document_cs::setting(i), str());
    init_config();
    init_tables();
    // The address book as the background load reads it.
    adrbook.read_table(str("adrbook"), 0, 0);
}

// A row written to its file at once.
void row(table& t, int id, std::vector<std::pair<str, std::string>> const& cells)
{
    for (auto const& [column, value] : cells)
        t.set(id, column, make(value), false, false);
    t.write_row(id, false);
}

int count_of(std::string const& text, std::string const& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

std::string apply(std::string const& body)
{
    test_support::open_test_log("apply");
    apply_config_document(str("test"), make(body));
    return text(ctrl_read_registry(config_document_cs::sys_name));
}

std::string document(std::string const& inner) { return "<?xml version=\"1.0\"?>\r\n<Config>" + inner + "</Config>"; }

struct ConfigDocument : ::testing::Test {
    std::unique_ptr<test_support::scratch_dir> scratch;
    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-doc");
        ASSERT_TRUE(scratch->ok);
        fresh_installation();
        test_support::open_test_log("config document");
    }
};

} // namespace

// The document of a fresh installation: the declaration, every setting id
// (those without a name too), the nineteen tables in their order, each row
// with every column in name order; element text always escaped, empty
// values as elements without text.
TEST_F(ConfigDocument, WriterFormatIsExact)
{
    ctrl_write_setting(config_document_cs::sys_name, str("a&b<c>\"d'e"));
    row(domain_alias, 1, {{domain_alias_domain, "1"}, {domain_alias_name, "x&y"}});
    row(domain_alias, 3, {{domain_alias_name, "a<b\r\nc"}});
    std::string const doc = text(serialize_config());

    std::string const alias_fragment =
        "<DeleteTable table=\"domain_alias\"/>"
        "<SetEntry table=\"domain_alias\" row=\"1\"><Column name=\"domain\">1</Column>"
        "<Column name=\"name\">x&amp;y</Column></SetEntry>"
        "<SetEntry table=\"domain_alias\" row=\"3\"><Column name=\"domain\"></Column>"
        "<Column name=\"name\">a&lt;b\r\nc</Column></SetEntry>";
    EXPECT_EQ(text(domain_alias.serialize()), alias_fragment);
    EXPECT_EQ(text(mohs.serialize()), "<DeleteTable table=\"mohs\"/>");

    struct part {
        char const* what;
        std::string text;
    } const parts[] = {
        {"start",
            "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<Config><SetSetting name=\"log_level\">5</SetSetting>"
            "<SetSetting name=\"log_filename\">log-$.txt</SetSetting><SetSetting name=\"log_length\">"},
        {"id 23 has no name",
            "<SetSetting name=\"log_event_tftp\">true</SetSetting><SetSetting name=\"\"></SetSetting>"
            "<SetSetting name=\"log_event_pstn\">true</SetSetting>"},
        {"id 36 has no name",
            "<SetSetting name=\"email_trunk_change\">true</SetSetting><SetSetting name=\"\">"
            "</SetSetting><SetSetting name=\"email_regstatus\">"},
        {"empty value", "<SetSetting name=\"reboot\"></SetSetting>"},
        {"escaped value", "<SetSetting name=\"sys_name\">a&amp;b&lt;c&gt;&quot;d&apos;e</SetSetting>"},
        {"settings end, tables start",
            "<SetSetting name=\"web_sessions_per_address\">" +
                text(ctrl_read_registry(config_document_cs::web_sessions_per_address)) +
                "</SetSetting><DeleteTable table=\"domains\"/>"},
        {"rows", "<DeleteTable table=\"domains\"/>" + alias_fragment + "<DeleteTable table=\"users\"/>"},
        {"end", "<DeleteTable table=\"colines\"/><DeleteTable table=\"mohs\"/></Config>"},
    };
    for (part const& p : parts)
        EXPECT_NE(doc.find(p.text), std::string::npos) << p.what << ": " << test_text::visible(p.text);
    EXPECT_EQ(doc.rfind("</Config>"), doc.size() - 9);
    EXPECT_EQ(count_of(doc, "<SetSetting name="), config_document_cs::count);
    EXPECT_EQ(count_of(doc, "<SetSetting name=\"\">"), 6); // ids 23, 36, 54 to 56, 58

    // The tables in their order, each once.
    std::string order;
    for (size_t at = doc.find("<DeleteTable table=\""); at != std::string::npos;
         at = doc.find("<DeleteTable table=\"", at + 1)) {
        size_t const a = at + 20;
        order += doc.substr(a, doc.find('"', a) - a) + " ";
    }
    std::string expected;
    for (char const* n : document_table_names)
        expected += std::string(n) + " ";
    EXPECT_EQ(order, expected);
}

// Attribute values go in unchanged unless they hold a double quote; then the
// whole value is escaped.
TEST_F(ConfigDocument, AttributeValuesAreEscapedOnlyForAQuote)
{
    struct row {
        char const* table_name;
        char const* column;
        char const* expected;
    } const rows[] = {
        {"plain", "c", "<DeleteTable table=\"plain\"/><SetEntry table=\"plain\" row=\"2\"><Column name=\"c\">v"},
        {"a\"b<", "c\"d&", "<DeleteTable table=\"a&quot;b&lt;\"/><SetEntry table=\"a&quot;b&lt;\" row=\"2\">"
                           "<Column name=\"c&quot;d&amp;\">v"},
        {"a<b&c", "e>f", "<DeleteTable table=\"a<b&c\"/><SetEntry table=\"a<b&c\" row=\"2\"><Column name=\"e>f\">v"},
    };
    for (auto const& r : rows) {
        table t(false);
        t.name = str(r.table_name);
        t.add_column(str(r.column), false);
        t.set(2, str(r.column), str("v"), false, false);
        EXPECT_EQ(text(t.serialize()), std::string(r.expected) + "</Column></SetEntry>");
    }
}

// A document written by one installation and applied to a fresh second one
// gives the same settings and rows (with their ids): the same files, and the
// same document written again. Rows the document does not hold are gone;
// tables it does not name keep theirs.
TEST_F(ConfigDocument, AppliedToASecondInstallationReproducesIt)
{
    std::string const a_dir = scratch->path;
    ctrl_write_registry(config_document_cs::sys_name, str("pbx one"), true);
    ctrl_write_registry(config_document_cs::email_pass, str("p&ss<word>\"'"), true);
    ctrl_write_registry(config_document_cs::app_login_text, str("line one\r\nline two & more"), true);
    ctrl_write_registry(config_document_cs::http_threads, str("7"), true);
    row(domains, 1, {{domains_name, "example.org"}, {domains_email_pass, "s3cr&t"}});
    row(domains, 4, {{domains_name, "b.example.org"}});
    row(domain_alias, 1, {{domain_alias_domain, "1"}, {domain_alias_name, "example.org"}});
    row(users, 2, {{users_alias, "40"}, {users_domain, "1"}, {users_type_name, "extensions"}});
    row(extensions, 2, {{extensions_sip_password, "a<b>&c"}, {extensions_first_name, ""}, {extensions_mb_pin, "0042"}});
    row(trunks, 1, {{trunks_name, "carrier"}, {trunks_reg_pass, "tr\"unk"}, {trunks_domain, "1"}});
    row(dial_plan, 3, {{dial_plan_name, "plan"}});
    row(dial_plan_entry, 9, {{dial_plan_entry_pattern, "*"}, {dial_plan_entry_replacement, "\\1"}});
    row(adrbook, 5, {{adrbook_number, "+49 30 1234"}, {adrbook_last_name, "M\xc3\xbcller"}});
    row(mohs, 1, {{moh_name, "music"}, {moh_file, "moh/a.wav"}});
    std::string const doc = text(serialize_config());

    // The second installation, with rows of its own.
    test_support::scratch_dir b("tolmund-doc-b");
    ASSERT_TRUE(b.ok);
    fresh_installation();
    row(domains, 1, {{domains_name, "old.example.org"}});
    row(domains, 2, {{domains_name, "gone.example.org"}});
    row(users, 9, {{users_alias, "99"}});
    row(registrations, 3, {{registrations_domain, "kept"}});
    test_support::open_test_log("second installation");
    EXPECT_EQ(apply_config_document(str("installation one"), make(doc)), 1);
    EXPECT_TRUE(config_document_logged("Loading Configuration: Applying the document from installation one"));

    EXPECT_EQ(text(serialize_config()), doc);
    for (char const* t : document_table_names)
        EXPECT_EQ(tree(b.path + "/" + t), tree(a_dir + "/" + t)) << t;
    EXPECT_EQ(slurp(b.path + "/pbx.xml"), slurp(a_dir + "/pbx.xml"));
    EXPECT_TRUE(domains.has_row(4));
    EXPECT_FALSE(domains.has_row(2));
    EXPECT_FALSE(fs::exists(b.path + "/domains/2.xml"));
    EXPECT_FALSE(users.has_row(9));
    EXPECT_EQ(text(registrations.get(3, registrations_domain)), "kept");
}

// A document cut anywhere (inside a row, between two, before the end of the
// root) changes nothing, on disk or in memory, and says so; the same
// document whole is applied.
TEST_F(ConfigDocument, ADocumentThatIsNotWholeChangesNothing)
{
    ctrl_write_registry(config_document_cs::sys_name, str("whole"), true);
    row(domains, 1, {{domains_name, "example.org"}});
    for (int id = 1; id <= 3; id++)
        row(users, id, {{users_alias, std::to_string(40 + id)}, {users_domain, "1"}});
    row(trunks, 1, {{trunks_name, "carrier"}});
    std::string const doc = text(serialize_config());

    test_support::scratch_dir b("tolmund-doc-cut");
    ASSERT_TRUE(b.ok);
    fresh_installation();
    ctrl_write_registry(config_document_cs::sys_name, str("receiver"), true);
    for (int id = 1; id <= 3; id++)
        row(users, id, {{users_alias, std::to_string(70 + id)}});
    std::string const before = text(serialize_config());
    auto const files_before = tree(b.path);
    size_t const users_at = doc.find("<SetEntry table=\"users\" row=\"2\">");
    ASSERT_NE(users_at, std::string::npos);
    struct cut {
        char const* what;
        size_t length;
    } const cuts[] = {
        {"at half", doc.size() / 2},
        {"inside a row of users", users_at + 30},
        {"between two rows", users_at},
        {"before the root ends", doc.size() - 9},
        {"inside the root's end tag", doc.size() - 1},
    };
    for (cut const& c : cuts) {
        test_support::open_test_log(c.what);
        EXPECT_EQ(apply_config_document(str("cut"), make(doc.substr(0, c.length))), 0) << c.what;
        EXPECT_TRUE(config_document_logged("it is not whole; nothing applied")) << c.what;
        EXPECT_EQ(text(serialize_config()), before) << c.what;
        EXPECT_EQ(tree(b.path), files_before) << c.what;
    }
    EXPECT_EQ(apply_config_document(str("whole"), make(doc)), 1);
    EXPECT_EQ(text(serialize_config()), doc);
}

// Element names are matched by their local name in any letter case;
// attribute names exactly. Only named settings are set.
TEST_F(ConfigDocument, SettingNames)
{
    struct row {
        char const* what;
        std::string body;
        std::string sys_name;
    } const rows[] = {
        {"plain", document("<SetSetting name=\"sys_name\">one</SetSetting>"), "one"},
        {"root in lower case", "<config><SetSetting name=\"sys_name\">two</SetSetting></config>", "two"},
        {"prefixed element", document("<sns:SetSetting name=\"sys_name\">three</sns:SetSetting>"), "three"},
        {"setting name in another case", document("<SetSetting name=\"SYS_NAME\">four</SetSetting>"), "four"},
        {"attribute in another case", document("<SetSetting Name=\"sys_name\">five</SetSetting>"), "four"},
        {"unknown setting", document("<SetSetting name=\"no_such\">six</SetSetting>"), "four"},
        {"not in a Config element", "<Other><SetSetting name=\"sys_name\">seven</SetSetting></Other>", "four"},
        {"decoded text", document("<SetSetting name=\"sys_name\">a&amp;b&lt;</SetSetting>"), "a&b<"},
        {"empty text", document("<SetSetting name=\"sys_name\"></SetSetting>"), ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(apply(r.body), r.sys_name) << r.what;
    // Written to the file.
    apply(document("<SetSetting name=\"sys_name\">saved</SetSetting>"));
    EXPECT_NE(slurp(scratch->path + "/pbx.xml").find("<sys_name>saved</sys_name>"), std::string::npos);

    // The unnamed ids are not set from a document: read back they would all
    // land on one of them.
    ctrl_write_setting(config_document_cs::web_client_log_switch, str("false"));
    apply(document("<SetSetting name=\"\">true</SetSetting>"));
    EXPECT_EQ(text(ctrl_read_registry(config_document_cs::web_client_log_switch)), "false");
}

TEST_F(ConfigDocument, RowsAreSetAndDeleted)
{
    row(domains, 1, {{domains_name, "a"}});
    row(domains, 4, {{domains_name, "b"}});
    ASSERT_EQ(domains.get_index(), 5);
    struct step {
        char const* what;
        std::string inner;
        std::vector<int> ids;      // the rows of domains afterwards
        char const* row4_name;     // the name of row 4 afterwards
        int next_id;
    } const steps[] = {
        {"only unknown columns: nothing changes, no row is made",
            "<SetEntry table=\"domains\" row=\"4\"><Column name=\"nosuch\">x</Column></SetEntry>"
            "<SetEntry table=\"domains\" row=\"6\"><Column name=\"nosuch\">x</Column></SetEntry>",
            {1, 4}, "b", 5},
        {"a row beyond the next id moves it", "<SetEntry table=\"domains\" row=\"7\"><Column name=\"name\">c</Column>"
                                              "</SetEntry>",
            {1, 4, 7}, "b", 8},
        {"the later of two columns of a name wins; an empty name is skipped",
            "<SetEntry table=\"domains\" row=\"4\"><Column name=\"name\">x</Column><Column name=\"\">y</Column>"
            "<Column name=\"name\">z</Column></SetEntry>",
            {1, 4, 7}, "z", 8},
        {"row 0, no number, unknown table: skipped",
            "<SetEntry table=\"domains\" row=\"0\"><Column name=\"name\">n</Column></SetEntry>"
            "<SetEntry table=\"domains\" row=\"x\"><Column name=\"name\">n</Column></SetEntry>"
            "<SetEntry table=\"nosuch\" row=\"2\"><Column name=\"name\">n</Column></SetEntry>"
            "<SetEntry table=\"domains\" row=\"99999999999\"><Column name=\"name\">n</Column></SetEntry>",
            {1, 4, 7}, "z", 8},
        {"no columns: the row goes", "<SetEntry table=\"domains\" row=\"1\"></SetEntry>", {4, 7}, "z", 8},
        {"unknown table deleted: nothing", "<DeleteTable table=\"nosuch\"/>", {4, 7}, "z", 8},
        {"DeleteTable empties the table", "<DeleteTable table=\"domains\"/>", {}, "", 1},
    };
    for (step const& s : steps) {
        SCOPED_TRACE(s.what);
        apply(document(s.inner));
        std::vector<int> ids;
        for (auto const& [id, r] : domains.rows)
            ids.push_back(id);
        EXPECT_EQ(ids, s.ids);
        EXPECT_EQ(text(domains.get(4, domains_name)), s.row4_name);
        EXPECT_EQ(domains.get_index(), s.next_id);
        for (int id : {1, 4, 6, 7})
            EXPECT_EQ(fs::exists(scratch->path + "/domains/" + std::to_string(id) + ".xml"), domains.has_row(id)) << id;
    }
}

TEST_F(ConfigDocument, StatusSourceAndSize)
{
    std::string const body = document("<SetSetting name=\"sys_name\">fetched</SetSetting>");
    for (int status : {199, 300, 404}) {
        test_support::open_test_log("status");
        on_config_available(str(), str("cfg.example.org"), str("/pbx.xml"), status, make(body), str());
        EXPECT_TRUE(config_document_logged("Loading Configuration: Server returned " + std::to_string(status)));
        EXPECT_EQ(text(ctrl_read_registry(config_document_cs::sys_name)), "");
    }
    test_support::open_test_log("status 200");
    on_config_available(str(), str("cfg.example.org"), str("/pbx.xml"), 200, make(body), str());
    EXPECT_EQ(text(ctrl_read_registry(config_document_cs::sys_name)), "fetched");
    EXPECT_TRUE(config_document_logged("Applying the document from cfg.example.org/pbx.xml"));

    // Larger than the limit: refused whole, whatever max_tar says.
    ctrl_write_setting(config_document_cs::max_tar, str("0"));
    std::string const filler = "<SetSetting name=\"sys_name\">" + std::string(size_t(config_document_limit()), 'x');
    std::string const big = document(filler + "</SetSetting>");
    EXPECT_EQ(apply(big), "fetched");
    EXPECT_TRUE(config_document_logged("more than the limit of " + std::to_string(config_document_limit())));
}

// A document grows with every extension: one of a few hundred extensions,
// larger than the backup archive's limit, is applied whole; the limit grows
// with the rows the installation holds.
TEST_F(ConfigDocument, LimitFollowsTheInstallation)
{
    long long const empty_limit = config_document_limit();
    EXPECT_EQ(empty_limit, config_document_floor);
    int const count = 550;
    // In memory only: the document is written from there.
    auto cells = [](table& t, int id, std::vector<std::pair<str, std::string>> const& values) {
        for (auto const& [column, value] : values)
            t.set(id, column, make(value), false, false);
    };
    cells(domains, 1, {{domains_name, "example.org"}});
    cells(domain_alias, 1, {{domain_alias_domain, "1"}, {domain_alias_name, "example.org"}});
    for (int i = 1; i <= count; i++) {
        std::string const id = std::to_string(i);
        cells(users, i,
            {{users_alias, id}, {users_domain, "1"}, {users_type_name, "extensions"}, {users_type_index, id}});
        cells(user_alias, i,
            {{user_alias_user, id}, {user_alias_domain, "1"}, {user_alias_name, std::to_string(100 + i)}});
        cells(extensions, i, {{extensions_sip_password, "pw-" + id}, {extensions_first_name, "First " + id}});
    }
    EXPECT_EQ(config_document_limit(), config_document_floor + config_document_per_row * (2 + 3 * count));
    std::string const doc = text(serialize_config());
    ASSERT_GT(doc.size(), 2097152u) << "more than max_tar's default";

    test_support::scratch_dir b("tolmund-doc-big");
    ASSERT_TRUE(b.ok);
    fresh_installation();
    test_support::open_test_log("big document");
    // Rows go to disk in batches, as the daemon writes them.
    write_tables_behind();
    EXPECT_EQ(apply_config_document(str("big"), make(doc)), 1);
    EXPECT_TRUE(flush_tables());
    stop_table_writer();
    EXPECT_FALSE(config_document_logged("refused"));
    EXPECT_EQ(extensions.size(), count);
    EXPECT_EQ(text(extensions.get(count, extensions_sip_password)), "pw-" + std::to_string(count));
}

// Only an HTTPS URL is fetched (the client verifies the server before it
// sends the request): plain HTTP and other schemes are refused with a line
// that names them, nothing is asked and nothing changes.
TEST_F(ConfigDocument, OnlyHttpsIsFetched)
{
    int const queued = web_requests_size();
    for (char const* url : {"http://cfg.example.org/pbx.xml", "ftp://cfg.example.org/pbx.xml", "https://"}) {
        test_support::open_test_log(url);
        load_web_config(str(url));
        EXPECT_TRUE(config_document_logged(std::string("Loading Configuration: ") + url + " refused")) << url;
        EXPECT_EQ(domains.size(), 0);
        EXPECT_EQ(web_requests_size(), queued) << url;
    }
    for (char const* url : {"https://cfg.example.org/pbx.xml", "HTTPS://cfg.example.org/pbx.xml"}) {
        test_support::open_test_log(url);
        load_web_config(str(url));
        EXPECT_FALSE(config_document_logged(std::string("Loading Configuration: ") + url + " refused")) << url;
    }
    EXPECT_EQ(web_requests_size(), queued + 2);
}

// "DeleteDirectory" removes the files below a directory of the working
// directory, enters no hidden directory and removes no directory; a name
// that leads outside is refused.
TEST_F(ConfigDocument, DeleteDirectory)
{
    std::string const work = scratch->path + "/work";
    std::string const outside = scratch->path + "/outside";
    put(outside + "/keep.wav", "outside");
    put(work + "/recordings/a.wav", "a");
    put(work + "/recordings/.dotfile", "d");
    put(work + "/recordings/sub/b.txt", "b");
    put(work + "/recordings/.hidden/c.wav", "c");
    put(work + "/other/o.wav", "o");
    put(work + "/certs/root.cer", "r");
    fs::create_directory_symlink("../outside", work + "/link");
    fs::create_directory_symlink(".", work + "/self");
    fs::create_directory_symlink("..", work + "/recordings/up");
    ASSERT_EQ(chdir(work.c_str()), 0);
    fresh_installation();

    struct row {
        std::string dir;
        char const* message;
    } const refused[] = {
        {"../outside", "DeleteDirectory ../outside refused"},
        {outside, "refused: it does not lie inside the working directory"},
        {"link", "DeleteDirectory link refused"},
        {"recordings/../../outside", "refused"},
        // The working directory itself, under any name.
        {".", "DeleteDirectory . refused: it names the working directory itself"},
        {"./", "DeleteDirectory ./ refused"},
        {"./.", "DeleteDirectory ./. refused"},
        {"self", "DeleteDirectory self refused"},
        {"self/", "DeleteDirectory self/ refused"},
        {"recordings/up", "DeleteDirectory recordings/up refused"},
        // The store's own rows, and the roots this installation trusts.
        {"accesslist", "DeleteDirectory accesslist refused: it holds this installation's tables"},
        {"./certificates/", "refused: it holds this installation's tables or trusted certificates"},
        {"certs", "DeleteDirectory certs refused"},
    };
    auto const outside_before = tree(outside);
    auto const work_before = tree(work);
    for (auto const& r : refused) {
        test_support::open_test_log("refused");
        apply(document("<DeleteDirectory>" + r.dir + "</DeleteDirectory>"));
        EXPECT_TRUE(config_document_logged(r.message)) << r.dir;
        EXPECT_EQ(tree(work), work_before) << r.dir;
    }
    apply(document("<DeleteDirectory></DeleteDirectory>"));
    EXPECT_EQ(tree(outside), outside_before);
    EXPECT_EQ(tree(work + "/recordings").size(), 7u);

    apply(document("<DeleteDirectory>recordings</DeleteDirectory>"));
    EXPECT_EQ(tree(work + "/recordings"),
        (std::map<std::string, std::string> {{".hidden/", ""}, {".hidden/c.wav", "c"}, {"sub/", ""}}));
    EXPECT_EQ(slurp(work + "/other/o.wav"), "o");
    EXPECT_EQ(tree(outside), outside_before);
}

// The default configuration as a document: applied, its source logged, the
// configuration file saved. Without a name or a file nothing changes.
TEST_F(ConfigDocument, DefaultDocumentIsApplied)
{
    str const saved_default = default_file;
    struct row {
        char const* what;
        char const* name;
        bool restored;
        char const* message;
    } const rows[] = {
        {"no name", "", false, "Cannot restore default configuration because there is no filename for this."},
        {"no file", "missing.xml", false,
            "Cannot restore default configuration because the default configuration cannot be found."},
        {"a document", "default.xml", true, "Applying the document from default.xml"},
    };
    put(scratch->path + "/default.xml",
        document("<SetSetting name=\"sys_name\">shipped</SetSetting><SetEntry table=\"domains\" row=\"1\">"
                 "<Column name=\"name\">localhost</Column></SetEntry>"));
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        test_support::open_test_log(r.what);
        default_file = str(r.name);
        EXPECT_EQ(restore_default_config(), r.restored);
        EXPECT_TRUE(config_document_logged(r.message));
        EXPECT_EQ(fs::exists(scratch->path + "/pbx.xml"), r.restored);
    }
    EXPECT_TRUE(config_document_logged("Restoring default configuration"));
    EXPECT_EQ(text(domains.get(1, domains_name)), "localhost");
    EXPECT_NE(slurp(scratch->path + "/pbx.xml").find("<sys_name>shipped</sys_name>"), std::string::npos);
    default_file = saved_default;
}

// A fetched document keeps this installation's listen ports and addresses
// and its administrator's login; the default configuration, the
// installation's own, sets them. Any document takes the page's mask of a
// secret as "unchanged", and no file name that leads out of the working
// directory.
TEST_F(ConfigDocument, WhatADocumentLeavesAsItIs)
{
    struct setting_case {
        config_document_cs::setting id;
        std::string here, sent;
        std::string after_fetch, after_default;
    } const cases[] = {
        {config_document_cs::ip_sip_udp_port, "5070", "5060", "5070", "5060"},
        {config_document_cs::ip_http_port, "8080", "80", "8080", "80"},
        {config_document_cs::port_bind4, "192.0.2.7", "198.51.100.1", "192.0.2.7", "198.51.100.1"},
        {config_document_cs::pw_pass, "own-hash", "sender-hash", "own-hash", "sender-hash"},
        {config_document_cs::pw_user, "admin", "root", "admin", "root"},
        {config_document_cs::pw_pass, "own-hash", "********", "own-hash", "own-hash"},
        {config_document_cs::email_pass, "own-mail", "********", "own-mail", "own-mail"},
        {config_document_cs::email_pass, "own-mail", "sent-mail", "sent-mail", "sent-mail"},
        {config_document_cs::log_filename, "log-$.txt", "/var/tmp/stolen-$.txt", "log-$.txt", "log-$.txt"},
        {config_document_cs::app_logo, "", "../../etc/passwd", "", ""},
        {config_document_cs::cdr_file_name, "$c/$m/$d.csv", "cdr/$d.csv", "cdr/$d.csv", "cdr/$d.csv"},
        {config_document_cs::sys_name, "here", "sender", "sender", "sender"},
    };
    for (setting_case const& c : cases) {
        std::string const name = text(ctrl_setting_names[c.id]);
        std::string const doc = document("<SetSetting name=\"" + name + "\">" + c.sent + "</SetSetting>");
        for (bool const fetched : {true, false}) {
            SCOPED_TRACE(name + " = " + c.sent + (fetched ? " fetched" : " by default"));
            ctrl_write_setting(c.id, make(c.here));
            EXPECT_EQ(fetched ? apply_fetched_config_document(str("fetched"), make(doc))
                              : apply_config_document(str("default"), make(doc)),
                1);
            std::string const now = text(ctrl_read_registry(c.id));
            EXPECT_EQ(now, fetched ? c.after_fetch : c.after_default);
            bool const listed = std::find(last_config_document.kept.begin(), last_config_document.kept.end(),
                                    ctrl_setting_names[c.id]) != last_config_document.kept.end();
            EXPECT_EQ(listed, now == c.here && c.sent != c.here && c.sent != "********");
        }
    }

    // Rows: the mask keeps the secret the same account (77@localhost) or
    // trunk had before its table was emptied; a row new here gets no mask as
    // its password, but one drawn afresh ("*", which the repair after a
    // document replaces).
    row(domains, 1, {{domains_name, "localhost"}});
    row(users, 3, {{users_alias, "3"}, {users_domain, "1"}, {users_type_name, "extensions"}, {users_type_index, "3"}});
    row(user_alias, 3, {{user_alias_user, "3"}, {user_alias_domain, "1"}, {user_alias_name, "77"}});
    row(extensions, 3, {{extensions_sip_password, "own-3"}, {extensions_web_password, "web-3"}});
    row(trunks, 2, {{trunks_name, "carrier"}, {trunks_domain, "1"}, {trunks_reg_pass, "own-trunk"}});
    std::string const rows = document("<DeleteTable table=\"extensions\"/>"
                                      "<SetEntry table=\"extensions\" row=\"3\"><Column name=\"password\">********"
                                      "</Column><Column name=\"web_pass\">new-web</Column></SetEntry>"
                                      "<SetEntry table=\"extensions\" row=\"4\"><Column name=\"password\">********"
                                      "</Column></SetEntry>"
                                      "<SetEntry table=\"trunks\" row=\"2\"><Column name=\"reg_pass\">********"
                                      "</Column></SetEntry>");
    EXPECT_EQ(apply_fetched_config_document(str("rows"), make(rows)), 1);
    EXPECT_EQ(text(extensions.get(3, extensions_sip_password)), "own-3");
    EXPECT_EQ(text(extensions.get(3, extensions_web_password)), "new-web");
    EXPECT_EQ(text(extensions.get(4, extensions_sip_password)), "*");
    EXPECT_EQ(text(trunks.get(2, trunks_reg_pass)), "own-trunk");
    EXPECT_EQ(last_config_document.masked, 2);
    EXPECT_EQ(last_config_document.masked_new, 1);
}
