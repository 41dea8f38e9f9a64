#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../foundation/test_support.h"
#include "db/builtin_scramble.h"
#include "db/oem.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "runtime/process.h"
#include "tests/support/text.h"
#include "tests/support/log_capture.h"

namespace {

using test_support::scratch_dir;
using webpages_cs = ctrl_settings;

std::string webpages_s(str const& v) { return test_text::text(v); }

constexpr char bom[] = "\xef\xbb\xbf";

// Test-only built-in files live under this prefix, so that they never mix
// with the catalogue.
constexpr char test_prefix[] = "test/";

// Registers a built-in file for the test, scrambled as the build packs it.
// Each name gets one array that outlives the store, as the program's do.
void add_test_builtin(std::string const& name, std::string const& content)
{
    // Never destroyed, like the program's own arrays.
    static auto& keep = *new std::vector<std::vector<unsigned char>*>;
    auto* bytes = new std::vector<unsigned char>(content.begin(), content.end());
    bytes->push_back(0); // never a zero-length array
    keep.push_back(bytes);
    int const n = int(content.size());
    builtin_scramble(bytes->data(), n);
    static auto& names = *new std::vector<std::string*>;
    names.push_back(new std::string(name));
    web_pages::add_file(names.back()->c_str(), bytes->data(), n);
}

void put_file(std::string const& path, std::string const& content)
{
    str::create_path(str(path.c_str()));
    ASSERT_TRUE(
        str(reinterpret_cast<unsigned char const*>(content.data()), int(content.size())).write_file(str(path.c_str())));
}

int add_row(char const* name, char const* domain, char const* user, std::string const& content, char const* stamp)
{
    int const id = webpages.add_row(false);
    webpages.set(id, webpage_name, str(name), false, false);
    webpages.set(id, webpage_domain, str(domain), false, false);
    webpages.set(id, webpage_user, str(user), false, false);
    webpages.set(id, webpage_content, str(reinterpret_cast<unsigned char const*>(content.data()), int(content.size())),
        false, false);
    webpages.set(id, webpage_timestamp, str(stamp), false, false);
    return id;
}

std::vector<std::string> webpages_log_texts()
{
    drain_log_queue();
    return test_support::log_texts();
}

// Clears the log behind a line of its own, so that the next message is not
// folded into an earlier one as a repeat.
void fresh_log()
{
    test_support::log_distinct_marker("webpages test");
    clear_log();
}

bool webpages_logged(std::string const& text)
{
    for (std::string const& t : webpages_log_texts())
        if (t.find(text) != std::string::npos)
            return true;
    return false;
}

// A scratch working directory with the tables declared and empty, the
// built-in files registered and the web directory "html/" below it.
class WebPages : public ::testing::Test {
protected:
    scratch_dir dir {"tolmund-webpages"};
    bool saved_up = log_up;
    int saved_level = level;
    bool saved_web = log_enabled[5];

    void SetUp() override
    {
        ASSERT_TRUE(dir.ok);
        init_tables();
        webpages.delete_row();
        web_pages::init();
        http_root = str("html/");
        helplinks.clear();
        help_root = str();
        help_default = str();
        log_up = true;
        set_log_level(9);
        set_log_group(5, true);
        set_log_file(str());
        fresh_log();
    }
    void TearDown() override
    {
        webpages.delete_row();
        log_up = saved_up;
        set_log_level(saved_level);
        set_log_group(5, saved_web);
    }
};

std::string build_stamp()
{
    std::string b = builtin_build_stamp;
    return b.substr(0, 3) + "," + b.substr(3);
}

TEST_F(WebPages, BuildStampHasTheShapeOfAnHttpDate)
{
    std::string const st = webpages_s(web_pages::get_build_timestamp());
    EXPECT_EQ(st, build_stamp());
    ASSERT_EQ(st.size(), 25u) << st;
    EXPECT_EQ(st[3], ',');
    EXPECT_EQ(st.substr(st.size() - 4), " GMT");
    str const t(st.c_str());
    for (int f = 0; f < 5; f++)
        EXPECT_FALSE(t.get_field(f, ' ').empty()) << "field " << f << " of " << st;
    EXPECT_TRUE(t.get_field(5, ' ').empty()) << st;
}

// Where a name is found: rows of the table per account, per domain and
// system-wide, a file in the web directory, the built-in copy.
TEST_F(WebPages, LookupPrecedence)
{
    struct row_spec {
        char const* domain;
        char const* user;
        char const* content;
        char const* stamp;
    };
    struct lookup_case {
        char const* what;
        std::vector<row_spec> rows;
        char const* disk; // nullptr: no file
        bool builtin;
        int domain, user;
        char const* content;
        char const* stamp; // nullptr: the build stamp
    };
    // clang-format off
    std::vector<lookup_case> const cases = {
        {"built-in only", {}, nullptr, true, 0, 0, "built-in", nullptr},
        {"disk beats built-in", {}, "disk", true, 0, 0, "disk", nullptr},
        {"disk without built-in", {}, "disk", false, 7, 3, "disk", nullptr},
        {"an empty disk file counts as missing", {}, "", true, 0, 0, "built-in", nullptr},
        {"system row beats disk", {{"", "", "system row", "S"}}, "disk", true, 0, 0, "system row", "S"},
        {"empty row hides disk and built-in", {{"", "", "", "E"}}, "disk", true, 0, 0, "", "E"},
        {"domain row for its domain", {{"", "", "sys", "S"}, {"7", "", "dom 7", "D"}}, nullptr, true, 7, 0, "dom 7", "D"},
        {"domain row not for another domain", {{"", "", "sys", "S"}, {"7", "", "dom 7", "D"}}, nullptr, true, 8, 0, "sys", "S"},
        {"domain row not without a domain", {{"7", "", "dom 7", "D"}}, nullptr, true, 0, 0, "built-in", nullptr},
        {"user row with domain and user", {{"", "", "sys", "S"}, {"7", "", "dom", "D"}, {"7", "3", "user 3", "U"}}, nullptr, true, 7, 3, "user 3", "U"},
        {"user row found by account alone", {{"9", "3", "user 3", "U"}}, nullptr, true, 7, 3, "user 3", "U"},
        {"user row skipped with domain 0", {{"", "", "sys", "S"}, {"7", "3", "user 3", "U"}}, nullptr, true, 0, 3, "sys", "S"},
        {"other user falls to domain row", {{"7", "", "dom", "D"}, {"7", "3", "user 3", "U"}}, nullptr, true, 7, 4, "dom", "D"},
        {"first matching row wins", {{"", "", "first", "1"}, {"", "", "second", "2"}}, nullptr, true, 0, 0, "first", "1"},
    };
    // clang-format on
    int n = 0;
    for (lookup_case const& c : cases) {
        SCOPED_TRACE(c.what);
        webpages.delete_row();
        std::string const name = std::string(test_prefix) + "p" + std::to_string(n++) + ".htm";
        if (c.builtin)
            add_test_builtin(name, "built-in");
        if (c.disk)
            put_file("html/" + name, c.disk);
        for (row_spec const& r : c.rows)
            add_row(name.c_str(), r.domain, r.user, r.content, r.stamp);
        str stamp("old");
        str const got = web_pages::get_file(str(name.c_str()), stamp, c.domain, c.user);
        EXPECT_EQ(webpages_s(got), c.content);
        EXPECT_EQ(webpages_s(stamp), c.stamp ? std::string(c.stamp) : build_stamp());
    }
}

// A file of the web directory is read once while it stays as it is (the
// answers share one block), and read again once stat shows it changed: in
// place with the same length, replaced by a rename, grown, removed. A file
// changed a moment ago is read each time (settle time as shipped).
TEST_F(WebPages, DiskFilesAreReadAgainWhenTheyChange)
{
    std::string const name = std::string(test_prefix) + "kept.txt";
    std::string const path = "html/" + name;
    add_test_builtin(name, "built-in");
    int const settle = web_pages::disk_settle_ms;
    auto get = [&] { return web_pages::get_file(str(name.c_str())); };

    put_file(path, "first version");
    web_pages::disk_settle_ms = 0;
    str const a = get();
    str const b = get();
    EXPECT_EQ(webpages_s(a), "first version");
    EXPECT_EQ(webpages_s(b), "first version");
    EXPECT_EQ(a.buffer(), b.buffer()) << "read again though unchanged";

    // Another inode or length shows at once; the same length in place shows
    // in the times, which need the settle time.
    struct step {
        char const* what;
        std::string content; // empty: removed
        bool rename;
        bool at_once;
        char const* expected;
    } const steps[] = {
        {"replaced by a rename", "renamed file!", true, true, "renamed file!"},
        {"grown", "a longer version of it", false, true, "a longer version of it"},
        {"rewritten in place, same length", "the other version of it", false, false, "the other version of it"},
        {"rewritten again at once", "the third version of it", false, false, "the third version of it"},
        {"removed", "", false, true, "built-in"},
    };
    for (step const& s : steps) {
        SCOPED_TRACE(s.what);
        web_pages::disk_settle_ms = s.at_once ? 0 : settle;
        if (s.content.empty()) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        } else if (s.rename) {
            put_file(path + ".new", s.content);
            ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        } else {
            FILE* f = fopen(path.c_str(), "r+");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(fwrite(s.content.data(), 1, s.content.size(), f), s.content.size());
            fclose(f);
        }
        EXPECT_EQ(webpages_s(get()), s.expected);
        EXPECT_EQ(webpages_s(get()), s.expected);
    }
    web_pages::disk_settle_ms = settle;
}

TEST_F(WebPages, MissingNameIsEmptyAndLogged)
{
    str stamp("old");
    EXPECT_TRUE(web_pages::get_file(str("test/nowhere.htm"), stamp, 0, 0).empty());
    EXPECT_TRUE(stamp.empty());
    EXPECT_TRUE(webpages_logged("Web Server: File test/nowhere.htm not found"));

    fresh_log();
    set_log_level(4);
    EXPECT_TRUE(web_pages::get_default(str("test/nowhere.htm")).empty());
    EXPECT_FALSE(webpages_logged("not found")) << "only when the web group admits level 5";
    set_log_level(9);
    EXPECT_TRUE(web_pages::get_default(str("test/nowhere.htm")).empty());
    EXPECT_TRUE(webpages_logged("Web Server: File test/nowhere.htm not found"));
}

TEST_F(WebPages, ByteOrderMark)
{
    std::string const text = "<p>page</p>";
    add_test_builtin("test/bom_builtin.htm", bom + text);
    add_test_builtin("test/bom_disk.htm", "built-in");
    put_file("html/test/bom_disk.htm", bom + text);
    add_row("test/bom_row.htm", "", "", bom + text, "R");
    add_test_builtin("test/short.htm", "\xef\xbb");

    str stamp;
    EXPECT_EQ(webpages_s(web_pages::get_file2(str("test/bom_builtin.htm"), stamp, 0, 0)), bom + text);
    EXPECT_EQ(webpages_s(web_pages::get_file(str("test/bom_builtin.htm"))), text);
    EXPECT_EQ(webpages_s(web_pages::get_default(str("test/bom_builtin.htm"))), text);

    EXPECT_EQ(webpages_s(web_pages::get_file(str("test/bom_disk.htm"))), text);
    EXPECT_EQ(webpages_s(web_pages::get_default(str("test/bom_disk.htm"))), bom + text) << "the disk file as it is";

    EXPECT_EQ(webpages_s(web_pages::get_file2(str("test/bom_row.htm"), stamp, 0, 0)), bom + text);
    EXPECT_EQ(webpages_s(web_pages::get_file(str("test/bom_row.htm"), 5)), text);

    EXPECT_EQ(webpages_s(web_pages::get_file(str("test/short.htm"))), "\xef\xbb") << "a partial mark stays";
}

TEST_F(WebPages, SecondRegistrationReplacesTheFirst)
{
    add_test_builtin("test/twice.htm", "first");
    add_test_builtin("test/twice.htm", "second");
    EXPECT_EQ(webpages_s(web_pages::get_file(str("test/twice.htm"))), "second");
    EXPECT_EQ(web_pages::the_dict.at(str("test/twice.htm")).size, 6);
}

TEST_F(WebPages, DefaultNeverReadsTheTable)
{
    add_test_builtin("test/def.htm", "shipped");
    add_row("test/def.htm", "", "", "edited", "R");
    EXPECT_EQ(webpages_s(web_pages::get_file(str("test/def.htm"))), "edited");
    EXPECT_EQ(webpages_s(web_pages::get_default(str("test/def.htm"))), "shipped");
    put_file("html/test/def.htm", "on disk");
    EXPECT_EQ(webpages_s(web_pages::get_default(str("test/def.htm"))), "on disk");
    put_file("html/test/def.htm", "");
    EXPECT_EQ(webpages_s(web_pages::get_default(str("test/def.htm"))), "shipped");
}

TEST_F(WebPages, UnsafeNamesAreNotLookedUpOnDisk)
{
    put_file("secret.txt", "secret");
    put_file("html/a:b", "colon");
    EXPECT_TRUE(web_pages::get_file(str("../secret.txt")).empty());
    EXPECT_TRUE(web_pages::get_default(str("../secret.txt")).empty());
    EXPECT_TRUE(web_pages::get_file(str("a:b")).empty());
    // The table and the built-in store still answer such names.
    add_test_builtin("test/../inside", "built-in");
    EXPECT_EQ(webpages_s(web_pages::get_file(str("test/../inside"))), "built-in");
    add_row("../row", "", "", "row", "R");
    EXPECT_EQ(webpages_s(web_pages::get_file(str("../row"))), "row");
}

TEST_F(WebPages, HttpRootIsAPlainPrefix)
{
    put_file("web2/x.htm", "from web2");
    http_root = str("web2/");
    EXPECT_EQ(webpages_s(web_pages::get_file(str("x.htm"))), "from web2");
    http_root = str("html/");
    EXPECT_TRUE(web_pages::get_file(str("x.htm")).empty());
}

TEST(ValidFilename, Table)
{
    struct {
        char const* name;
        bool valid;
    } const cases[] = {
        {"login.htm", true},
        {"img/l11.gif", true},
        {"kelo/menu.xml", true},
        {" login.htm ", true},
        {"name:", true},
        {"", false},
        {"   ", false},
        {"/etc/passwd", false},
        {"\\x.htm", false},
        {".hidden", false},
        {" .hidden", false},
        {"a/../b", false},
        {"a..b", false},
        {"c:/x.htm", false},
        {"a:b", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(valid_filename(str(c.name)), c.valid) << '"' << c.name << '"';
}

// Every name the rest of the system may ask for is registered.
TEST_F(WebPages, CatalogueIsComplete)
{
    int registered = 0;
    for (auto const& [name, entry] : web_pages::the_dict)
        if (webpages_s(name).rfind(test_prefix, 0) != 0)
            registered++;
    // The files carried under builtin/ and the two browser libraries.
    EXPECT_EQ(registered, builtin_blob_count);

    char const* const sample[] = {"email_cdr.htm", "email_usr_cdr.htm", "usr_index.htm", "pac_login.htm",
        "pac_user.htm", "pac_header.htm", "pac_logout.htm", "usr_monitor.htm", "wac.htm", "monitor/monitor_wac.js",
        "wac/js/library/jquery.js", "wac/js/library/prototype.js", "dom_calls.htm", "dom_dialplan_edit.htm",
        "reg_calls.htm", "reg_index.htm", "dom_index.htm", "login.htm", "remote_call.htm", "pac_remote_call.htm",
        "favicon.ico", "robots.txt", "style.css", "dict.txt", "helplinks.txt", "img/l11.gif", "img/main_sel0.gif",
        "img/pointer.png", "img/sel_tab_end.gif", "img/sub_slice2.gif", "img/tab_end.gif", "img/usr_status.gif",
        "img/new.gif", "img/usr_mailbox.gif", "img/sel_usr_acd.gif", "dialplans.xml", "pnp.xml", "ringtones.xml", "timezones.xml", "desk_common.cfg",
        "desk_mac.cfg", "desk_mac.xml", "desk_directory.xml"};
    for (char const* name : sample)
        EXPECT_EQ(web_pages::the_dict.count(str(name)), 1u) << name;
    // Names nothing asks for and nothing was written for are not offered.
    for (char const* name : {"kelo/adrbook.xml", "wac/css/reset.css", "monitor/images/Zoom-out.png", "default.tar",
             "dom_acd6.htm", "reg_external.htm", "img/alert.gif"})
        EXPECT_EQ(web_pages::the_dict.count(str(name)), 0u) << name;

    // The phone templates carry this project's own names, each with content.
    int templates = 0;
    for (auto const& [name, entry] : web_pages::the_dict)
        if (webpages_s(name).rfind("desk_", 0) == 0) {
            templates++;
            EXPECT_GT(entry.size, 0) << webpages_s(name);
        }
    EXPECT_EQ(templates, 4);
    // Names are case-sensitive.
    EXPECT_EQ(web_pages::the_dict.count(str("LOGIN.HTM")), 0u);
}

// A file under builtin/ whose name is not in the catalogue would never be
// served: catches a misspelt file name.
TEST_F(WebPages, EveryPackedFileIsRegisteredWithItsBytes)
{
    for (int i = 1; i < builtin_blob_count; i++)
        EXPECT_LT(strcmp(builtin_blobs[i - 1].name, builtin_blobs[i].name), 0) << "sorted for find_builtin";
    for (int i = 0; i < builtin_blob_count; i++) {
        builtin_blob const& b = builtin_blobs[i];
        auto it = web_pages::the_dict.find(str(b.name));
        ASSERT_NE(it, web_pages::the_dict.end()) << b.name << " is packed but not in the catalogue";
        EXPECT_EQ(it->second.data, b.data) << b.name;
        EXPECT_EQ(it->second.size, b.size) << b.name;
        EXPECT_EQ(find_builtin(b.name), &b);
    }
    EXPECT_EQ(find_builtin("no/such/file"), nullptr);
}

// Every name of the catalogue serves content, with the build stamp; and
// every file that a built-in page, script or style sheet names, or that the
// program's own tags write into pages, is in the catalogue with content.
TEST_F(WebPages, EveryNameServesContentAndEveryNameAskedForIsCarried)
{
    for (auto const& [name, entry] : web_pages::the_dict) {
        if (webpages_s(name).rfind(test_prefix, 0) == 0)
            continue;
        str stamp;
        EXPECT_FALSE(web_pages::get_file(name, stamp, 0, 0).empty()) << webpages_s(name) << " is empty";
        EXPECT_EQ(webpages_s(stamp), build_stamp()) << webpages_s(name);
    }

    auto carried = [](std::string const& name) {
        auto it = web_pages::the_dict.find(str(name.c_str()));
        return it != web_pages::the_dict.end() && it->second.size > 0;
    };
    // Answered by the server itself, without a file of the name.
    std::set<std::string> const made = {"ajax.htm", "logout.htm", "pbx.tar", "config.xml", "mos.bmp"};
    // What the pages ask for: links, sources, form targets, style sheet
    // pictures. Values a tag fills in, other sites and anchors are not files.
    std::regex const reference(R"re((?:href|src|action)\s*=\s*["']([^"']*)["']|url\(\s*["']?([^"')]*)["']?\s*\))re");
    int checked = 0;
    for (int i = 0; i < builtin_blob_count; i++) {
        std::string const page = builtin_blobs[i].name;
        static char const* const kinds[] = {".htm", ".js", ".css", ".xml", ".cfg"};
        bool text = false;
        for (char const* k : kinds)
            text = text || (page.size() > strlen(k) && page.compare(page.size() - strlen(k), strlen(k), k) == 0);
        if (!text || page.rfind("wac/js/library/", 0) == 0)
            continue;
        str content = web_pages::get_default(str(page.c_str()));
        std::string const body(content.c_str(), size_t(content.length()));
        for (std::sregex_iterator m(body.begin(), body.end(), reference), end; m != end; ++m) {
            std::string href = (*m)[1].matched ? (*m)[1].str() : (*m)[2].str();
            if (href.empty() || href[0] == '#' || href.find_first_of("{}+$<>\\") != std::string::npos
                || href.find(':') != std::string::npos)
                continue;
            href = href.substr(0, href.find_first_of("?#"));
            while (!href.empty() && href[0] == '/')
                href.erase(0, 1);
            if (href.empty() || made.count(href))
                continue;
            checked++;
            EXPECT_TRUE(carried(href)) << page << " asks for " << href;
        }
    }
    EXPECT_GT(checked, 100);

    // The pictures the program's own tags put into pages: the menu tabs, the
    // lists' icons, the mailbox marks.
    char const* const drawn[] = {"img/main_sel0.gif", "img/main_sel1.gif", "img/main_sel2.gif", "img/main_slice1.gif",
        "img/main_slice2.gif", "img/sub_sel0.gif", "img/sub_sel1.gif", "img/sub_sel2.gif", "img/sub_slice1.gif",
        "img/sub_slice2.gif", "img/tab_end.gif", "img/sel_tab_end.gif", "img/new.gif", "img/delete.gif",
        "img/speaker.gif", "img/urgent.gif", "img/private.gif", "img/record.gif", "img/pac_del_adr.png",
        "img/pac_speaker.png", "img/pac_new_vm.png", "img/pac_edit_adr.png", "img/edit.gif", "img/calendar.gif",
        "img/call.png", "img/save.png", "img/next.gif", "img/prev.gif", "img/down_arrow.png", "img/pointer.png",
        "img/l11.gif", "favicon.ico"};
    for (char const* name : drawn)
        EXPECT_TRUE(carried(name)) << name;
}

TEST_F(WebPages, DescriptionsAreDocumentsOfTheirKind)
{
    struct {
        char const* name;
        char const* root;
    } const cases[] = {
        {"pnp.xml", "plug-and-play"},
        {"ringtones.xml", "ringtones"},
        {"dialplans.xml", "dialplans"},
        {"timezones.xml", "timezones"},
    };
    for (auto const& c : cases) {
        str const text = web_pages::get_file(str(c.name));
        ASSERT_FALSE(text.empty()) << c.name;
        xml_tree const doc(text, true);
        EXPECT_EQ(webpages_s(doc.get_name()), c.root) << c.name;
    }
}

TEST_F(WebPages, BrandTexts)
{
    std::string const name = webpages_s(oem::get_default(webpages_cs::app_login_text));
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.find(' '), std::string::npos) << "one word";
    EXPECT_EQ(webpages_s(oem::get_default(webpages_cs::app_user_agent)), name + "-PBX");
    EXPECT_EQ(webpages_s(oem::get_default(webpages_cs::app_product)), name + " PBX");
    std::string const link = webpages_s(oem::get_default(webpages_cs::app_link));
    EXPECT_EQ(link.rfind("http", 0), 0u) << link;
    EXPECT_NE(webpages_s(oem::get_default(webpages_cs::app_footer)).find("<a href=\"" + link + "\""), std::string::npos);
    EXPECT_EQ(webpages_s(oem::get_default(webpages_cs::app_help)).rfind("http", 0), 0u);
    for (webpages_cs::setting other : {webpages_cs::log_level, webpages_cs::oem_lock, webpages_cs::setting(182), webpages_cs::setting(189)})
        EXPECT_TRUE(oem::get_default(other).empty()) << int(other);
}

// The web attendant console's browser libraries are Debian's files, packed
// at build time, byte for byte.
TEST_F(WebPages, BrowserLibrariesAreDebiansFiles)
{
    struct {
        char const* name;
        char const* path;
        char const* marker;
    } const cases[] = {
        {"wac/js/library/jquery.js", "/usr/share/javascript/jquery/jquery.min.js", "jQuery"},
        {"wac/js/library/prototype.js", "/usr/share/javascript/prototype/prototype.js", "Prototype"},
    };
    for (auto const& c : cases) {
        str const debian = str::read_file(str(c.path), true);
        ASSERT_FALSE(debian.empty()) << c.path << " (Debian packages libjs-jquery, libjs-prototype)";
        str const built = web_pages::get_default(str(c.name));
        EXPECT_EQ(built.length(), debian.length()) << c.name;
        EXPECT_TRUE(webpages_s(built) == webpages_s(debian)) << c.name;
        EXPECT_NE(webpages_s(built).find(c.marker), std::string::npos) << c.name;
    }
}

TEST_F(WebPages, LogoIsTheBuiltInGif)
{
    str const a = oem::get_logo();
    str const b = oem::get_logo();
    ASSERT_EQ(a.length(), 27072);
    EXPECT_EQ(webpages_s(a.leftstr(6)), "GIF89a");
    EXPECT_EQ(a[a.length() - 1], ';');
    EXPECT_EQ(a.bytes(), b.bytes()) << "one shared buffer";
    str stamp;
    EXPECT_EQ(webpages_s(web_pages::get_file2(str("img/l11.gif"), stamp, 0, 0)), webpages_s(a));
}

TEST_F(WebPages, HelpLinks)
{
    put_file("html/helplinks.txt",
        "# comment\r\n"
        "\r\n"
        "path: http://help.example/root/\r\n"
        "reg_status: system/status.html\n"
        "  spaced  :   v.html  \n"
        "url: https://other.example:8080/x\n"
        "bare\r"
        "reg_status: later.html\n"
        "#hidden: no.html\n"
        ": no key\n");
    // clang-format off
    struct { char const* key; char const* link; } const cases[] = {
        {"reg_status", "http://help.example/root/later.html"},
        {"spaced", "http://help.example/root/v.html"},
        {"url", "http://help.example/root/https://other.example:8080/x"},
        {"bare", "http://help.example/root/"},
        {"#hidden", ""},
        {"missing", ""},
        {"", ""},
    };
    // clang-format on
    for (auto const& c : cases)
        EXPECT_EQ(webpages_s(help_find(str(c.key))), c.link) << c.key;
    EXPECT_EQ(helplinks.size(), 4u);

    // Every miss reads the file again; the root read once stays.
    put_file("html/helplinks.txt", "added: new.html\n");
    EXPECT_EQ(webpages_s(help_find(str("reg_status"))), "http://help.example/root/later.html") << "a hit does not reload";
    EXPECT_EQ(webpages_s(help_find(str("added"))), "http://help.example/root/new.html");
    EXPECT_EQ(webpages_s(help_find(str("reg_status"))), "") << "gone after the reload";

    help_default = str("index.html");
    EXPECT_EQ(webpages_s(help_find(str("missing"))), "http://help.example/root/index.html");
}

// The help the system carries is served by itself: the file names its own
// web server as the root, and the pages of the two administrators lead to
// the sections of their help pages; pages without a help page have no link.
TEST_F(WebPages, BuiltInHelpLinksLeadToTheOwnHelpPages)
{
    EXPECT_EQ(webpages_s(help_find(str("reg_status"))), "/reg_help.htm#status");
    EXPECT_EQ(webpages_s(help_root), "/");
    struct {
        char const* page;
        char const* link;
    } const cases[] = {
        {"reg_index", "/reg_help.htm"},
        {"reg_email", "/reg_help.htm#email"},
        {"dom_index", "/dom_help.htm"},
        {"dom_settings", "/dom_help.htm#settings"},
        {"dom_hunt", "/dom_help.htm#hunts"},
        {"dom_buttons", "/dom_help.htm#buttons"},
        {"dom_buttons_edit", "/dom_help.htm#buttons"},
        {"reg_failover", "/reg_help.htm#not_done"},
        {"usr_index", ""},
        {"pac_user", ""},
        {"login", ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(webpages_s(help_find(str(c.page))), c.link) << c.page;
    // Through the table as well.
    add_row("helplinks.txt", "", "", "path: http://table.example/\nreg_status: t.html\n", "R");
    EXPECT_EQ(webpages_s(help_find(str("nothing"))), "");
    EXPECT_EQ(webpages_s(help_find(str("reg_status"))), "http://table.example/t.html");
}

} // namespace
