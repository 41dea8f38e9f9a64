// Backup and restore in-process: what a backup holds (checked with the
// system's tar), a restore that brings back every file and row, and hostile
// archives that are refused whole or in part without changing anything
// outside the working directory. The restore's soft restart in the running
// daemon is tested in backup_daemon_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "db/backup.h"
#include "db/config.h"
#include "db/config_document.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "runtime/process.h"
#include "tests/db/archive_support.h"
#include "tests/foundation/test_support.h"
#include "tests/foundation/test_text.h"

using namespace archive_support;
using test_text::make;
using test_text::text;
using cs = ctrl_settings;

namespace {

bool logged(std::string const& part)
{
    for (auto const& e : test_support::logged_now())
        if (e.text.find(part) != std::string::npos)
            return true;
    return false;
}

std::string backup_binary_content(size_t n, int seed)
{
    std::string r(n, '\0');
    for (size_t i = 0; i < n; i++)
        r[i] = char((i * 13 + size_t(seed)) & 0xff);
    return r;
}

void put_row(table& t, int id, std::vector<std::pair<str, std::string>> const& cells)
{
    for (auto const& [column, value] : cells)
        t.set(id, column, make(value), false, false);
    t.write_row(id, false);
}

// An installation with rows, settings, recordings, prompts and a file of the
// operator's; the working directory is `work` below the scratch directory,
// beside `outside`.
struct Backup : ::testing::Test {
    std::unique_ptr<test_support::scratch_dir> scratch;
    std::string work, outside;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-backup");
        ASSERT_TRUE(scratch->ok);
        work = scratch->path + "/work";
        outside = scratch->path + "/outside";
        fs::create_directories(work);
        put(outside + "/keep.wav", "outside");
        put(outside + "/sub/keep.xml", "outside too");
        ASSERT_EQ(chdir(work.c_str()), 0);
        init_config();
        init_tables();
        // The address book as the background load reads it.
        adrbook.read_table(str("adrbook"), 0, 0);
        test_support::open_test_log("backup");
    }

    void seed()
    {
        ctrl_write_registry(cs::sys_name, str("pbx one"), true);
        ctrl_write_registry(cs::email_pass, str("secret"), true);
        put_row(domains, 1, {{domains_name, "example.org"}});
        put_row(domain_alias, 1, {{domain_alias_domain, "1"}, {domain_alias_name, "example.org"}});
        put_row(users, 3, {{users_alias, "40"}, {users_domain, "1"}});
        put_row(extensions, 3, {{extensions_sip_password, "a<b>&c"}});
        put_row(trunks, 2, {{trunks_name, "carrier"}});
        put_row(adrbook, 4, {{adrbook_number, "+4930"}});
        put(work + "/recordings/r1.wav", backup_binary_content(70000, 1));
        put(work + "/recordings/2026/r2.wav", backup_binary_content(511, 2));
        put(work + "/audio_en/bi_1.wav", "prompt");
        put(work + "/notes.txt", "the operator's");
    }

    // A working directory of its own below the scratch directory, its
    // settings and tables read from it.
    void enter_work(std::string const& name)
    {
        work = scratch->path + "/" + name;
        fs::create_directories(work);
        ASSERT_EQ(chdir(work.c_str()), 0);
        init_config();
        init_tables();
    }

    // What a backup covers: the configuration file, the table directories
    // and the recordings.
    // The files only: a restore also makes the empty directories of tables
    // that had none.
    std::map<std::string, std::string> data() const
    {
        std::map<std::string, std::string> r;
        for (auto const& [name, content] : tree(work))
            if (name.back() != '/' && name.rfind("audio_", 0) != 0 && name != "notes.txt")
                r[name] = content;
        return r;
    }
};

} // namespace

// A backup lists the configuration file, then every table directory and the
// recordings in their order, each followed by what lies below it: regular
// files only, no link out of the tree and no prompts. The system's tar
// extracts the same bytes.
TEST_F(Backup, ArchiveHoldsTheConfiguration)
{
    seed();
    fs::create_symlink(outside + "/keep.wav", work + "/recordings/link.wav");
    std::string const archive = text(get_tar());
    ASSERT_FALSE(archive.empty());
    put(scratch->path + "/backup.tar", archive);

    child_result const list = run_tar({"-tf", "backup.tar"}, scratch->path);
    ASSERT_TRUE(list.error.empty()) << list.error;
    ASSERT_EQ(list.exit_code, 0) << list.err;
    std::vector<std::string> names;
    for (size_t a = 0, b; (b = list.out.find('\n', a)) != std::string::npos; a = b + 1)
        names.push_back(list.out.substr(a, b - a));
    std::vector<std::string> tops;
    for (auto const& n : names)
        if (n.find('/') == std::string::npos || n.find('/') == n.size() - 1)
            tops.push_back(n);
    std::vector<std::string> const expected_tops = {"pbx.xml", "domain_alias/", "domains/", "trunks/", "user_alias/",
        "users/", "acds/", "adrbook/", "attendants/", "callingcards/", "colines/", "conferences/", "orbits/",
        "dial_plan/", "dial_plan_entry/", "extensions/", "hoots/", "hunts/", "ivrnodes/", "lamps/", "messages/",
        "mohs/", "regidx/", "registrations/", "schedules/", "srvflags/", "button_lists/", "buttons/", "pnp_parms/",
        "accesslist/", "rates/", "webpages/", "recordings/"};
    EXPECT_EQ(tops, expected_tops);
    for (char const* name : {"domains/1.xml", "extensions/3.xml", "adrbook/4.xml", "recordings/r1.wav",
             "recordings/2026/", "recordings/2026/r2.wav"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << "\n" << list.out;
    for (auto const& n : names) {
        EXPECT_EQ(n.find("audio_"), std::string::npos) << n;
        EXPECT_EQ(n.find("link"), std::string::npos) << n;
    }

    fs::create_directory(scratch->path + "/out");
    child_result const x = run_tar({"-xf", "../backup.tar"}, scratch->path + "/out");
    ASSERT_EQ(x.exit_code, 0) << x.err;
    for (auto const& [name, content] : tree(scratch->path + "/out"))
        if (name.back() != '/') {
            EXPECT_EQ(content, slurp(work + "/" + name)) << name;
        }
}

TEST_F(Backup, WithoutRecordingsTheirDirectoryIsEmptyAndNothingIsLeftOut)
{
    save_config();
    std::string const archive = text(get_tar());
    put(scratch->path + "/backup.tar", archive);
    child_result const list = run_tar({"-tf", "backup.tar"}, scratch->path);
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("\nrecordings/\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("recordings/", list.out.find("recordings/") + 1), std::string::npos) << list.out;

    // A setting that once bounded the archive leaves nothing out: every
    // file is in it, whatever the size (the archive is streamed).
    std::string const big = backup_binary_content(40000, 3);
    put(work + "/recordings/big.wav", big);
    for (int limit : {int(archive.size()) + 20000, int(archive.size()) - 1, 2097152}) {
        ctrl_write_setting(cs::max_tar, str::sprintf("%d", limit));
        std::string const whole = text(get_tar());
        EXPECT_EQ(whole.size(), archive.size() + 512 + 40448) << limit;
        EXPECT_NE(whole.find(big), std::string::npos) << limit;
    }
    EXPECT_FALSE(logged("tar: Cannot add file because it would exceed the total size"));
}

// A restore brings back every file of the backup and removes the data files
// made since; the prompts, the operator's other files and everything
// outside stay. Read again, the tables are those of the backup.
TEST_F(Backup, RestoreBringsBackTheBackup)
{
    seed();
    std::string const doc = text(serialize_config());
    auto const before = data();
    str const archive = get_tar();

    // Everything changes.
    ctrl_write_registry(cs::sys_name, str("changed"), true);
    put_row(extensions, 3, {{extensions_sip_password, "other"}});
    put_row(trunks, 5, {{trunks_name, "new"}});
    domains.delete_row(1);
    fs::remove(work + "/recordings/r1.wav");
    put(work + "/recordings/2026/r2.wav", "changed");
    put(work + "/recordings/new.wav", "new");
    put(work + "/recordings/new/sub.wav", "new");
    put(work + "/recordings/new/other.txt", "new");
    put(work + "/users/stale.txt", "stale");
    put(work + "/audio_en/bi_1.wav", "prompt");
    ASSERT_NE(data(), before);

    test_support::open_test_log("restore");
    ASSERT_TRUE(restore_archive(archive));
    EXPECT_TRUE(logged("Configuration: Successfully loaded configuration"));
    EXPECT_EQ(domains.size(), 0); // emptied until the tables are read again
    EXPECT_EQ(data(), before);
    EXPECT_EQ(slurp(work + "/notes.txt"), "the operator's");
    EXPECT_EQ(slurp(work + "/audio_en/bi_1.wav"), "prompt");
    EXPECT_EQ(slurp(outside + "/keep.wav"), "outside");
    for (char const* d : {"/recordings", "/users", "/domains"})
        EXPECT_EQ(not_private(work + d), std::vector<std::string>()) << d;

    init_config();
    init_tables();
    // The address book is read in the background once the daemon runs.
    adrbook.read_table(str("adrbook"), 0, 0);
    std::string const after = text(serialize_config());
    size_t at = 0;
    while (at < after.size() && at < doc.size() && after[at] == doc[at])
        at++;
    EXPECT_EQ(at, doc.size()) << "differs at " << at << ": " << after.substr(at > 200 ? at - 200 : 0, 400);
    EXPECT_EQ(after.size(), doc.size());
}

// Hostile and damaged archives. A damaged one is refused whole and changes
// nothing; a hostile entry is refused or skipped with a line and the rest is
// restored. Nothing outside the working directory changes either way.
TEST_F(Backup, HostileArchives)
{
    std::string const good = dir_member("domains") +
        file_member("domains/1.xml",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row><name>restored.example.org</name></row>");
    struct row {
        char const* what;
        std::string archive;
        bool restored; // the good entry is written
        char const* message;
        bool recordings_link = false; // "recordings" is a link to the outside directory
    } const rows[] = {
        {"a name with ../", good + file_member("../outside/evil.xml", "x") + end_blocks(), true,
            "Leaving out the tar member ../outside/evil.xml: its name leads outside the working directory"},
        {"../ deeper in the name", good + file_member("users/../../outside/evil.xml", "x") + end_blocks(), true,
            "its name leads outside"},
        {"an absolute name", good + file_member(outside + "/evil.xml", "x") + end_blocks(), true,
            "its name leads outside"},
        {"a symbolic link entry", good + header("evil", 0, '2', "../outside") + end_blocks(), true,
            "Leaving out the tar member evil: it is a symbolic link"},
        {"a hard link entry", good + header("domains/evil.xml", 0, '1', "../outside/keep.wav") + end_blocks(), true,
            "Leaving out the tar member domains/evil.xml: it is a hard link to ../outside/keep.wav, which the "
            "archive does not restore before it"},
        {"through a link that exists",
            good + dir_member("recordings") + file_member("recordings/evil.wav", "x") + end_blocks(), true,
            "Leaving out the tar member recordings/evil.wav: its name leads outside", true},
        {"the working directory itself", good + dir_member(".") + end_blocks(), true,
            "it names the working directory itself"},
        {"a long name", good + header("././@LongLink", 200, 'L') + padded(std::string(199, 'a')) +
                file_member(std::string(99, 'a'), "x") + end_blocks(),
            true, "its name is longer than a backup holds"},
        {"a truncated member", good + file_member("users/1.xml", std::string(2000, 'y')).substr(0, 512 + 700),
            false, "Configuration: The tar member users/1.xml is larger than the rest of the archive"},
        {"a bad checksum", good + header("users/1.xml", 1, '0', "", 7) + padded("y") + end_blocks(), false,
            "Configuration: Bad checksum in the tar header of users/1.xml"},
        {"a member larger than the archive", good + header("users/1.xml", 1u << 30, '0') + padded("y") + end_blocks(),
            false, "is larger than the rest of the archive"},
        {"a bad length", good + [] {
             std::string h = header("users/1.xml", 1, '0');
             h[126] = 'x';
             return h;
         }() + padded("y"),
            false, "Configuration: Invalid length"},
        {"not a tar file", "This is a text, not an archive." + std::string(600, '.'), false,
            "Configuration: This is not a tar file"},
        {"nothing in it", end_blocks(), false, "Configuration: The archive holds nothing to restore"},
        // Sound headers, but a member that cannot be written where the
        // archive puts it (below a file of the same archive): found while
        // staging, before anything of the installation changed.
        {"a member that cannot be written",
            good + file_member("recordings/x", "x") + file_member("recordings/x/y.wav", "y") + end_blocks(), false,
            "The restore could not be staged (recordings/x/y.wav could not be written"},
        {"a damaged configuration file", good + file_member("pbx.xml", "<pbx-config><sys_name>cut") + end_blocks(),
            false, "The restore could not be staged (the archive's configuration file is damaged)"},
        {"empty", "", false, "Configuration: No tar file specified"},
    };
    auto const outside_before = tree(outside);
    int n = 0;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        // A working directory of its own, with an installation in it.
        ASSERT_NO_FATAL_FAILURE(enter_work("work" + std::to_string(++n)));
        put_row(domains, 1, {{domains_name, "before.example.org"}});
        save_config();
        if (r.recordings_link)
            fs::create_directory_symlink("../outside", work + "/recordings");
        auto const work_before = tree(work);

        test_support::open_test_log(r.what);
        EXPECT_EQ(restore_archive(make(r.archive)), r.restored);
        EXPECT_TRUE(logged(r.message)) << r.message;
        EXPECT_EQ(tree(outside), outside_before);
        EXPECT_FALSE(fs::exists(scratch->path + "/evil.xml"));
        EXPECT_FALSE(fs::exists(work + "/evil"));
        EXPECT_FALSE(fs::exists(work + "/evil.xml"));
        EXPECT_FALSE(fs::exists(work + "/domains/evil.xml"));
        if (r.restored) {
            EXPECT_NE(slurp(work + "/domains/1.xml").find("restored.example.org"), std::string::npos);
        } else {
            EXPECT_EQ(tree(work), work_before);
            EXPECT_EQ(text(domains.get(1, domains_name)), "before.example.org");
        }
    }
}

// A restore committed on disk and cut off by a crash is put in place by the
// next start (finish_restore, before anything is read); a staging without
// its commit changed nothing and goes.
TEST_F(Backup, AnInterruptedRestoreIsFinishedOnlyWhenCommitted)
{
    struct row {
        char const* what;
        bool committed;
    } const rows[] = {{"committed", true}, {"not committed", false}};
    int n = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        work = scratch->path + "/crash" + std::to_string(++n);
        fs::create_directories(work);
        ASSERT_EQ(chdir(work.c_str()), 0);
        put(work + "/pbx.xml", "<pbx-config><sys_name>before</sys_name></pbx-config>");
        put(work + "/domains/1.xml", "before");
        put(work + "/recordings/old.wav", "old");
        put(work + "/.restore/new/domains/2.xml", "restored");
        put(work + "/.restore/new/recordings/new.wav", "new");
        put(work + "/.restore/config", "<pbx-config><sys_name>restored</sys_name></pbx-config>");
        put(work + "/.restore/dirs", "domains\nrecordings\n");
        if (r.committed)
            put(work + "/.restore/commit", "commit\n");
        EXPECT_EQ(finish_restore(), r.committed);
        EXPECT_FALSE(fs::exists(work + "/.restore"));
        if (r.committed) {
            EXPECT_EQ(slurp(work + "/pbx.xml"), "<pbx-config><sys_name>restored</sys_name></pbx-config>");
            EXPECT_EQ(slurp(work + "/domains/2.xml"), "restored");
            EXPECT_EQ(slurp(work + "/recordings/new.wav"), "new");
            EXPECT_FALSE(fs::exists(work + "/domains/1.xml"));
            EXPECT_FALSE(fs::exists(work + "/recordings/old.wav"));
        } else {
            EXPECT_EQ(slurp(work + "/pbx.xml"), "<pbx-config><sys_name>before</sys_name></pbx-config>");
            EXPECT_EQ(slurp(work + "/domains/1.xml"), "before");
            EXPECT_EQ(slurp(work + "/recordings/old.wav"), "old");
            EXPECT_FALSE(fs::exists(work + "/domains/2.xml"));
        }
    }
}

// A restore replaces the folders the archive carries and nothing else: the
// certificates, call records, agents' log-ins and the list of temporary
// files, made before or after the backup, stay in memory and on disk; the
// rates and edited pages go back to the backup's. The access list stays the
// receiver's for an archive from elsewhere and is the archive's for the
// default configuration. Members of the kept folders that an archive made
// by ordinary tar brings are left out, and said.
TEST_F(Backup, ARestoreReplacesOnlyWhatTheArchiveCarries)
{
    struct row {
        char const* what;
        bool from_elsewhere;
        char const* access;
    } const rows[] = {{"an upload", true, "changed"}, {"the default configuration", false, "backed up"}};
    int n = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_NO_FATAL_FAILURE(enter_work("carried" + std::to_string(++n)));
        init_cdrs_tables();
        init_rate_table();
        // The call records as the background load reads them.
        ext_cdr.read_table(str("cdre"), 0, 0);
        save_config();
        put_row(domains, 1, {{domains_name, "example.org"}});
        put_row(rates, 1, {{rate_name, "backed up"}});
        put_row(webpages, 1, {{webpage_name, "page.htm"}, {webpage_content, "backed up"}});
        put_row(accesslist, 1, {{accesslist_adr, "10.0.0.0"}, {accesslist_reason, "backed up"}});
        put_row(certificates, 1, {{certificate_subject, "Kept Root"}, {certificate_type, "client"}});
        put_row(ext_cdr, 1, {{ext_cdr_primary_cid, "call before"}});
        put_row(login, 1, {{login_group, "log-in before"}});
        put_row(wipers, 1, {{wiper_filename, "recordings/tmp.wav"}});
        std::string const backup = text(get_tar());
        ASSERT_FALSE(backup.empty());

        put_row(certificates, 2, {{certificate_subject, "Later Root"}, {certificate_type, "client"}});
        put_row(ext_cdr, 2, {{ext_cdr_primary_cid, "call after"}});
        put_row(rates, 1, {{rate_name, "changed"}});
        put_row(webpages, 1, {{webpage_name, "page.htm"}, {webpage_content, "changed"}});
        put_row(accesslist, 1, {{accesslist_adr, "10.0.0.0"}, {accesslist_reason, "changed"}});
        std::string const archive = backup.substr(0, backup.size() - 1024) +
            file_member("certificates/7.xml", "<row><subject>Foreign</subject></row>") +
            file_member("cdre/7.xml", "<row><cid>foreign call</cid></row>") + end_blocks();

        ASSERT_TRUE(restore_archive(make(archive), r.from_elsewhere));
        struct on_disk {
            char const* file;
            std::string text;
        } const files[] = {{"certificates/1.xml", "Kept Root"}, {"certificates/2.xml", "Later Root"},
            {"cdre/1.xml", "call before"}, {"cdre/2.xml", "call after"}, {"login/1.xml", "log-in before"},
            {"wipers/1.xml", "recordings/tmp.wav"}, {"rates/1.xml", "backed up"}, {"webpages/1.xml", "backed up"},
            {"accesslist/1.xml", r.access}};
        for (on_disk const& f : files)
            EXPECT_NE(slurp(work + "/" + f.file).find(f.text), std::string::npos) << f.file << " lacks " << f.text;
        EXPECT_FALSE(fs::exists(work + "/certificates/7.xml"));
        EXPECT_FALSE(fs::exists(work + "/cdre/7.xml"));
        EXPECT_EQ(text(certificates.get(2, certificate_subject)), "Later Root");
        EXPECT_EQ(text(ext_cdr.get(2, ext_cdr_primary_cid)), "call after");
        std::string said;
        for (str const& line : last_restore.left_out)
            said += text(line) + "\n";
        EXPECT_NE(said.find("certificates/7.xml (this installation's certificates and keys are kept)"),
            std::string::npos) << said;
        EXPECT_NE(said.find("cdre/7.xml (this installation's call records are kept)"), std::string::npos) << said;
        EXPECT_EQ(said.find("accesslist/") != std::string::npos, r.from_elsewhere) << said;
    }
}
