// Backups and domain archives as an administrator meets them, through the
// running daemon's pages: every file an installation has is in the archive
// it downloads, whatever the size, and comes back whole when the archive is
// restored on another installation, which keeps its own listen ports and
// login. The archives are whole_backup_unpacked with the system's tar.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/db/archive_support.h"
#include "tests/support/daemon.h"
#include "tests/support/phone_certificates.h"
#include "tests/support/ports.h"
#include "tests/support/slowdown.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace archive_support;
using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::form_part;
using test_support::http_get;
using test_support::http_post;
using test_support::http_session;
using test_support::initial_admin_password;
using test_support::multipart_body;
using test_support::numbered_extensions;
using test_support::http_post_form;
using test_support::two_extensions;

namespace {

std::string whole_backup_audio(size_t n, int seed)
{
    std::string r(n, '\0');
    for (size_t i = 0; i < n; i++)
        r[i] = char((i * 131 + i / 509 + size_t(seed)) & 0xff);
    return r;
}

std::string whole_backup_admin(daemon_process const& d)
{
    return http_session(d.http_port, "admin", initial_admin_password(d), "system");
}

// The members of an archive, name to content (folders ending in "/"), read
// header by header here, after the system's tar has listed it whole. Empty,
// with a failure, when tar refuses it or a header does not add up.
std::map<std::string, std::string> whole_backup_unpacked(std::string const& archive, std::string const& where)
{
    std::map<std::string, std::string> members;
    put(where + ".tar", archive);
    size_t const slash = where.rfind('/');
    child_result const list = run_tar({"-tf", where.substr(slash + 1) + ".tar"}, where.substr(0, slash));
    EXPECT_TRUE(list.error.empty() && list.exit_code == 0) << list.error << list.err;
    fs::remove(where + ".tar");
    size_t at = 0;
    while (at + 512 <= archive.size() && archive[at] != '\0') {
        std::string const name = archive.substr(at, archive.find('\0', at) - at).substr(0, 100);
        size_t const size = std::stoull(archive.substr(at + 124, 11), nullptr, 8);
        if (at + 512 + size > archive.size()) {
            ADD_FAILURE() << name << " runs past the archive";
            return {};
        }
        members[name] = archive.substr(at + 512, size);
        at += 512 + (size + 511) / 512 * 512;
    }
    EXPECT_EQ(archive.size(), at + 1024) << "two zero blocks end it";
    return members;
}

// A restore through the maintenance page: the page's answer.
std::string whole_backup_restore(daemon_process const& d, std::string const& admin, std::string const& archive)
{
    std::string const boundary = "wholeB0undary";
    return test_support::http_ask(d.http_port,
        http_post("/reg_system.htm", admin, "multipart/form-data; boundary=" + boundary,
            multipart_body(boundary, {{"tar", archive, "pbx.tar"}, {"savetar", "Restore"}})),
        240s)
        .body;
}

bool whole_backup_has(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

// The files of the table folders and recordings of an installation.
std::map<std::string, std::string> whole_backup_files(std::string const& dir, std::vector<std::string> const& folders)
{
    std::map<std::string, std::string> r;
    for (std::string const& folder : folders)
        for (auto const& [name, content] : tree(dir + "/" + folder))
            if (name.back() != '/')
                r[folder + "/" + name] = content;
    return r;
}

// A daemon started with two extensions, its administrator's session, and
// its backup as downloaded, without the two blocks of zeros that end it, so
// that members can be added behind.
void whole_backup_started(daemon_process& d, std::string& admin, std::string& open_backup)
{
    daemon_process::options o;
    o.rows = two_extensions({}, {});
    ASSERT_TRUE(d.start(o)) << d.error;
    admin = whole_backup_admin(d);
    ASSERT_EQ(admin.size(), 20u);
    test_support::http_answer const backup = test_support::http_ask(d.http_port, http_get("/pbx.tar", admin), 60s);
    ASSERT_EQ(backup.status, "HTTP/1.1 200 Ok");
    ASSERT_EQ(backup.body.find_last_not_of('\0') / 512 * 512 + 512 + 1024, backup.body.size());
    open_backup = backup.body.substr(0, backup.body.size() - 1024);
}

// The members of an archive by name, as the system's tar lists them.
std::string whole_backup_listing(daemon_process const& d, std::string const& archive)
{
    put(d.root() + "/listed.tar", archive);
    child_result const list = run_tar({"-tf", "listed.tar"}, d.root());
    EXPECT_EQ(list.exit_code, 0) << list.err;
    return list.out;
}

} // namespace

// A recording over the old 2 MiB bound and a voicemail message: both in the
// download byte for byte, and both back, with the message's row, after a
// restore into a fresh installation.
TEST(WholeBackup, RecordingAndMessageRoundTripByteForByte)
{
    std::string const big = whole_backup_audio(3 * 1000 * 1000 + 17, 1);
    std::string const message = whole_backup_audio(24000, 2);
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    put(d.dir() + "/recordings/2026/call-1.wav", big);
    put(d.dir() + "/recordings/msg1.wav", message);
    daemon_process::options o;
    o.rows = two_extensions({}, {});
    o.rows.push_back({"messages", 1,
        {{"user", "1"}, {"filename", "recordings/msg1.wav"}, {"new", "true"}, {"callid", "m1@test"}}});
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string const admin = whole_backup_admin(d);
    ASSERT_EQ(admin.size(), 20u);
    test_support::http_answer const backup = test_support::http_ask(d.http_port, http_get("/pbx.tar", admin), 120s);
    ASSERT_EQ(backup.status, "HTTP/1.1 200 Ok") << backup.head << backup.body.substr(0, 300);
    EXPECT_EQ(backup.header("Cache-Control"), "no-store");
    auto const members = whole_backup_unpacked(backup.body, d.root() + "/out");
    ASSERT_TRUE(members.count("recordings/2026/call-1.wav")) << backup.body.size();
    EXPECT_TRUE(members.at("recordings/2026/call-1.wav") == big);
    ASSERT_TRUE(members.count("recordings/msg1.wav"));
    EXPECT_TRUE(members.at("recordings/msg1.wav") == message);
    ASSERT_TRUE(members.count("messages/1.xml"));
    EXPECT_EQ(members.at("messages/1.xml"), d.read_file("messages/1.xml"));

    daemon_process fresh;
    ASSERT_TRUE(fresh.start()) << fresh.error;
    std::string const fresh_admin = whole_backup_admin(fresh);
    ASSERT_EQ(fresh_admin.size(), 20u);
    std::string const page = whole_backup_restore(fresh, fresh_admin, backup.body);
    EXPECT_TRUE(whole_backup_has(page, "The backup was restored")) << page;
    ASSERT_TRUE(fresh.wait_for_output(": Restart\n", 60s)) << fresh.output();
    EXPECT_TRUE(fresh.read_file("recordings/2026/call-1.wav") == big);
    EXPECT_TRUE(fresh.read_file("recordings/msg1.wav") == message);
    EXPECT_TRUE(whole_backup_has(fresh.read_file("messages/1.xml"), "<filename>recordings/msg1.wav</filename>"));
    ASSERT_TRUE(fresh.stop_in_order()) << fresh.output();
    EXPECT_TRUE(whole_backup_has(fresh.read_file("messages/1.xml"), "<callid>m1@test</callid>"));
}

// Two thousand accounts: every row file of the tables that hold them is in
// the download, as on disk, and a restore brings each back.
TEST(WholeBackup, TwoThousandAccounts)
{
    std::vector<std::vector<std::pair<std::string, std::string>>> columns;
    for (int n = 1; n <= 2000; n++)
        columns.push_back({{"first_name", "Person " + std::to_string(n)}, {"password", "pw" + std::to_string(n)},
            {"email_address", "person" + std::to_string(n) + "@example.org"}});
    daemon_process d;
    daemon_process::options o;
    o.rows = numbered_extensions(columns);
    // Thousands of rows to read, under the sanitizers too.
    o.start_timeout = 180s;
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string const admin = whole_backup_admin(d);
    ASSERT_EQ(admin.size(), 20u);
    test_support::http_answer const backup = test_support::http_ask(d.http_port, http_get("/pbx.tar", admin), 120s);
    ASSERT_EQ(backup.status, "HTTP/1.1 200 Ok") << backup.head << backup.body.substr(0, 300);
    std::vector<std::string> const folders = {"users", "user_alias", "extensions", "domains", "domain_alias"};
    auto const on_disk = whole_backup_files(d.dir(), folders);
    ASSERT_GE(on_disk.size(), 6000u);
    auto const members = whole_backup_unpacked(backup.body, d.root() + "/out");
    int missing = 0, different = 0;
    for (auto const& [name, content] : on_disk) {
        auto const m = members.find(name);
        if (m == members.end())
            missing++;
        else if (m->second != content)
            different++;
    }
    EXPECT_EQ(missing, 0) << "of " << on_disk.size() << " row files";
    EXPECT_EQ(different, 0);

    daemon_process fresh;
    ASSERT_TRUE(fresh.start()) << fresh.error;
    std::string const fresh_admin = whole_backup_admin(fresh);
    ASSERT_EQ(fresh_admin.size(), 20u);
    EXPECT_TRUE(whole_backup_has(whole_backup_restore(fresh, fresh_admin, backup.body), "The backup was restored"));
    ASSERT_TRUE(fresh.wait_for_output(": Restart\n", 180s)) << fresh.output();
    ASSERT_TRUE(fresh.stop_in_order(15, 180s)) << fresh.output();
    auto const restored = whole_backup_files(fresh.dir(), {"users", "extensions"});
    int lost = 0;
    for (auto const& [name, content] : on_disk)
        if ((name.rfind("users/", 0) == 0 || name.rfind("extensions/", 0) == 0) && name.find(".xml") != std::string::npos &&
            (!restored.count(name) || !whole_backup_has(restored.at(name), "<")))
            lost++;
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(whole_backup_has(fresh.read_file("extensions/2000.xml"), "Person 2000")) << fresh.read_file("extensions/2000.xml");
}

namespace {

// A domain whose extension has a voicemail message of each recording: its
// archive arrives whole (over the 4 MiB a connection lets wait) and imports
// as a new domain with every recording byte for byte.
void whole_backup_domain_export(
    daemon_process& d, std::string& admin, std::vector<std::string> const& recordings, std::string& exported)
{
    ASSERT_TRUE(d.prepare()) << d.error;
    daemon_process::options o;
    o.rows = two_extensions({}, {});
    int const n = int(recordings.size());
    for (int i = 1; i <= n; i++) {
        std::string const file = "recordings/msg" + std::to_string(i) + ".wav";
        put(d.dir() + "/" + file, recordings[size_t(i - 1)]);
        o.rows.push_back({"messages", i, {{"user", "1"}, {"filename", file}, {"callid", std::to_string(i) + "@test"}}});
    }
    ASSERT_TRUE(d.start(o)) << d.error;
    admin = whole_backup_admin(d);
    ASSERT_EQ(admin.size(), 20u);
    test_support::http_answer const archive = test_support::http_ask(d.http_port, http_get("/domain.tar?domain=localhost", admin), 120s);
    ASSERT_EQ(archive.status, "HTTP/1.1 200 Ok") << archive.head;
    EXPECT_EQ(archive.header("Content-Type"), "application/x-tar");
    auto const members = whole_backup_unpacked(archive.body, d.root() + "/out");
    ASSERT_TRUE(members.count("domain.xml"));
    for (int i = 1; i <= n; i++) {
        ASSERT_TRUE(members.count(std::to_string(i))) << archive.body.size();
        EXPECT_TRUE(members.at(std::to_string(i)) == recordings[size_t(i - 1)]) << i;
    }
    exported = archive.body;
}

// "Create a domain" with the archive, sent to the page given, which
// answers.
test_support::http_answer whole_backup_import(daemon_process const& d, std::string const& admin,
    std::string const& archive, std::string const& page = "/reg_index.htm")
{
    std::string const boundary = "domainB0undary";
    return test_support::http_ask(d.http_port,
        http_post(page, admin, "multipart/form-data; boundary=" + boundary,
            multipart_body(boundary, {{"adddomain", "Add"}, {"primary_name", "copy.test"}, {"file", archive, "domain.tar"}})),
        120s);
}

// The recordings of the messages imported into a second domain: the rows
// after the first n, their recordings named after them. Read once the
// daemon stopped in order.
void whole_backup_imported_recordings_are(daemon_process& d, std::vector<std::string> const& recordings)
{
    int const n = int(recordings.size());
    std::vector<std::string> copies;
    for (auto const& [name, content] : tree(d.dir() + "/messages")) {
        if (name.find(".xml") == std::string::npos || std::stoi(name) <= n)
            continue;
        size_t const a = content.find("<filename>") + 10;
        copies.push_back(d.read_file(content.substr(a, content.find("</filename>") - a)));
    }
    ASSERT_EQ(copies.size(), recordings.size()) << d.output();
    std::vector<std::string> expected = recordings;
    std::sort(copies.begin(), copies.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(copies == expected) << "the imported recordings differ from the exported ones";
    // The staging the recordings were written to before the import went.
    EXPECT_FALSE(fs::exists(d.dir() + "/.import"));
}

void whole_backup_domain_round_trip(std::vector<std::string> const& recordings)
{
    daemon_process d;
    std::string admin, archive;
    whole_backup_domain_export(d, admin, recordings, archive);
    if (testing::Test::HasFatalFailure())
        return;
    test_support::http_answer const added = whole_backup_import(d, admin, archive);
    EXPECT_EQ(added.status, "HTTP/1.1 200 Ok") << added.head << added.body.substr(0, 300);
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    whole_backup_imported_recordings_are(d, recordings);
}

} // namespace

// Two voicemail messages of 3 MB each.
TEST(WholeBackup, DomainOfSixMegabytesExportsAndImports)
{
    whole_backup_domain_round_trip({whole_backup_audio(3 * 1000 * 1000, 3), whole_backup_audio(3 * 1000 * 1000 + 511, 4)});
}

// Forty megabytes, beyond the bound of a form's field held in memory (16
// MiB by default): an export of any size imports.
TEST(WholeBackup, DomainOfFortyMegabytesExportsAndImports)
{
    std::vector<std::string> recordings;
    for (int i = 0; i < 4; i++)
        recordings.push_back(whole_backup_audio(10 * 1000 * 1000 + size_t(i) * 513, 10 + i));
    whole_backup_domain_round_trip(recordings);
}

// While the forty megabytes of recordings are written, the exchange goes on.
// Two thousand personal greetings of one extension, 20 kB each: every file
// is synced, so that writing them takes over a second here, and none makes
// a row, so that the import's own work under ctrl_run_mutex is small. An
// administrator's page asked again and again from another session during
// the import is answered each time within what a page takes, where it
// waited for the whole writing when the recordings were written with the
// lock held.
TEST(WholeBackup, PagesAreAnsweredWhileADomainOfFortyMegabytesImports)
{
    int const n = 2000;
    std::string list;
    std::vector<std::string> greetings;
    for (int k = 1; k <= n; k++) {
        list += (k == 1 ? "" : " ") + std::to_string(k);
        greetings.push_back(whole_backup_audio(20 * 1000 + size_t(k) * 3, k));
    }
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    for (int k = 1; k <= n; k++)
        put(d.dir() + "/recordings/personal1-" + std::to_string(k) + ".wav", greetings[size_t(k - 1)]);
    // A staging that a crash left in the middle of an import goes at the
    // start.
    put(d.dir() + "/.import/1/1", "left by a crash");
    daemon_process::options o;
    o.rows = two_extensions({{"personal_greetings", list}, {"personal", "recordings/personal1-1.wav"}}, {});
    ASSERT_TRUE(d.start(o)) << d.error;
    EXPECT_FALSE(fs::exists(d.dir() + "/.import"));
    std::string const admin = whole_backup_admin(d);
    // Another session, so that the pages asked meanwhile leave the import's
    // answer to its own.
    std::string const other = whole_backup_admin(d);
    ASSERT_EQ(admin.size(), 20u);
    ASSERT_EQ(other.size(), 20u);
    test_support::http_answer const archive =
        test_support::http_ask(d.http_port, http_get("/domain.tar?domain=localhost", admin), 120s);
    ASSERT_EQ(archive.status, "HTTP/1.1 200 Ok") << archive.head;
    ASSERT_GT(archive.body.size(), size_t(n) * 20000);

    std::atomic<bool> done {false};
    test_support::http_answer added;
    std::thread importer([&] {
        added = whole_backup_import(d, admin, archive.body, "/reg_domains.htm");
        done = true;
    });
    using clock = std::chrono::steady_clock;
    double slowest = 0, contention = test_support::cpu_contention();
    int pages = 0;
    while (!done) {
        clock::time_point const start = clock::now();
        test_support::http_answer const page = test_support::http_ask(d.http_port, http_get("/reg_index.htm", other), 60s);
        slowest = std::max(slowest, std::chrono::duration<double>(clock::now() - start).count());
        EXPECT_EQ(page.status, "HTTP/1.1 200 Ok");
        pages++;
    }
    importer.join();
    contention = std::max(contention, test_support::cpu_contention());
    EXPECT_EQ(added.status, "HTTP/1.1 200 Ok") << added.head << added.body.substr(0, 300);
    EXPECT_TRUE(whole_backup_has(added.body, "The domain was created from the archive: copy.test: 2 accounts")) << added.body;
    EXPECT_TRUE(whole_backup_has(added.body, "2000 audio files")) << added.body;
    EXPECT_GT(pages, 1);
    // A page takes some milliseconds alone, and the import under the lock
    // (the rows, a link for each file) a tenth of a second here; 0.3 s
    // leave room, grown by the contention for the cores, and never beyond
    // 0.6 s, half of what the writing took under the lock on an idle
    // machine. The time is compared in the build that is shipped only: under
    // the sanitizers on two busy cores the slowest of thousands of pages
    // took 1.2 to 1.4 s with the writing off the lock, too near what the
    // writing itself takes to tell the two apart.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(slowest, std::min(0.6, 0.3 * contention)) << pages << " pages, contention " << contention;
#endif
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    // The copy's greetings, byte for byte, under the new account (the
    // first after the two), and nothing left of the staging.
    int same = 0;
    for (int k = 1; k <= n; k++)
        same += d.read_file("recordings/personal3-" + std::to_string(k) + ".wav") == greetings[size_t(k - 1)];
    EXPECT_EQ(same, n);
    EXPECT_FALSE(fs::exists(d.dir() + "/.import"));
}

namespace {

// A form's parts as a browser or a hand-made client may send them, each
// shape read the same whether the form is held in memory (under a MiB) or
// spooled to disk (over it).
std::string const shape_boundary = "shapeB0und";

std::string shape_field(std::string const& name, std::string const& value, std::string const& file = std::string())
{
    std::string const disposition = "Content-Disposition: form-data; name=\"" + name + "\"" +
        (file.empty() ? std::string() : "; filename=\"" + file + "\"");
    return "--" + shape_boundary + "\r\n" + disposition + "\r\n\r\n" + value + "\r\n";
}

std::string const shape_closing = "--" + shape_boundary + "--\r\n";

} // namespace

// Each row is sent twice: as it is (in memory) and with `pad` bytes more in
// one of its parts (spooled); both must do the same.
TEST(WholeBackup, AFormReadsTheSameInMemoryAndSpooled)
{
    daemon_process d;
    ASSERT_TRUE(d.start()) << d.error;
    std::string const admin = whole_backup_admin(d);
    ASSERT_EQ(admin.size(), 20u);
    test_support::http_answer const backup = test_support::http_ask(d.http_port, http_get("/pbx.tar", admin), 120s);
    ASSERT_EQ(backup.status, "HTTP/1.1 200 Ok") << backup.head;
    ASSERT_LT(backup.body.size(), size_t(512 * 1024));

    struct row {
        char const* what;
        // The body, given the file an upload writes and the padding.
        std::string (*body)(std::string const& target, size_t pad, std::string const& archive);
        std::string content; // what the upload writes; empty: nothing
        char const* page;    // what the page says
    };
    std::vector<row> const rows = {
        {"a part whose header block is empty is no field, however long",
            [](std::string const& target, size_t pad, std::string const&) {
                return shape_field("upload", "Upload") + shape_field("name", target) + "--" + shape_boundary +
                    "\r\n\r\nno headers" + std::string(pad, 'p') + "\r\n" + shape_field("file", "content-A", "a.bin") +
                    shape_closing;
            },
            "content-A", "Uploaded"},
        {"what looks like headers after an empty header block is value",
            [](std::string const& target, size_t pad, std::string const&) {
                return shape_field("upload", "Upload") + shape_field("name", target) + "--" + shape_boundary +
                    "\r\n\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nelsewhere.txt" +
                    std::string(pad, 'p') + "\r\n" + shape_field("file", "content-B", "b.bin") + shape_closing;
            },
            "content-B", "Uploaded"},
        {"a padding line that ends at the next delimiter's line break leaves no part between",
            [](std::string const& target, size_t pad, std::string const&) {
                return shape_field("filler", "f" + std::string(pad, 'f')) + shape_field("upload", "Upload") +
                    shape_field("name", target) + "--" + shape_boundary + " junk\r\n" +
                    shape_field("file", "content-C", "c.bin") + shape_closing;
            },
            "content-C", "Uploaded"},
        {"a padding line of two KiB before a part",
            [](std::string const& target, size_t pad, std::string const&) {
                return shape_field("upload", "Upload") + "--" + shape_boundary + std::string(2048, ' ') +
                    "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + target + "\r\n" +
                    shape_field("file", "content-D", "d.bin") + shape_field("filler", "f" + std::string(pad, 'f')) +
                    shape_closing;
            },
            "content-D", "Uploaded"},
        {"two parts of the same name: the later one counts",
            [](std::string const& target, size_t pad, std::string const&) {
                return shape_field("upload", "Upload") + shape_field("name", "first-" + target) +
                    shape_field("file", "first" + std::string(pad, 'x'), "e.bin") + shape_field("name", target) +
                    shape_field("file", "content-E", "e.bin") + shape_closing;
            },
            "content-E", "Uploaded"},
        {"two archives to restore: the later one counts, a damaged one restores nothing",
            [](std::string const&, size_t pad, std::string const& archive) {
                // Blocks of zeros after an archive's end are no members.
                return shape_field("tar", archive + std::string(pad / 512 * 512, '\0'), "pbx.tar") +
                    shape_field("tar", "this is no archive", "pbx.tar") + shape_field("savetar", "Restore") +
                    shape_closing;
            },
            "", "Refused, nothing was restored"},
    };
    size_t const pad = 1300 * 1024;
    int n = 0;
    for (row const& r : rows) {
        for (bool spooled : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (spooled ? ", spooled" : ", in memory"));
            std::string const target = "shape-" + std::to_string(++n) + ".txt";
            std::string const body = r.body(target, spooled ? pad : 0, backup.body);
            ASSERT_EQ(body.size() > (1u << 20), spooled) << body.size();
            test_support::http_answer const a = test_support::http_ask(d.http_port,
                http_post("/reg_system.htm", admin, "multipart/form-data; boundary=" + shape_boundary, body), 120s);
            EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << a.head << a.body.substr(0, 300);
            EXPECT_TRUE(whole_backup_has(a.body, r.page)) << a.body.substr(0, 2000);
            EXPECT_EQ(d.read_file(target), r.content);
            EXPECT_EQ(d.read_file("first-" + target), "");
            EXPECT_EQ(d.read_file("elsewhere.txt"), "");
        }
    }
}

// An archive from another installation, whose settings name that one's web
// and SIP ports and administrator, restored into a running one: it goes on
// answering on its own ports (the other still holds its own), keeps its
// administrator's login, says so on the page, and starts on its own ports
// again from the configuration the restore wrote.
TEST(WholeBackup, RestoreKeepsTheReceiversPortsAndLogin)
{
    daemon_process other;
    ASSERT_TRUE(other.start()) << other.error;
    std::string const other_admin = whole_backup_admin(other);
    ASSERT_EQ(other_admin.size(), 20u);
    test_support::http_answer const backup = test_support::http_ask(other.http_port, http_get("/pbx.tar", other_admin), 60s);
    ASSERT_EQ(backup.status, "HTTP/1.1 200 Ok");

    daemon_process d;
    ASSERT_TRUE(d.start()) << d.error;
    std::string const admin = whole_backup_admin(d);
    ASSERT_EQ(admin.size(), 20u);
    std::string const own_password = initial_admin_password(d);
    std::string const page = whole_backup_restore(d, admin, backup.body);
    EXPECT_TRUE(whole_backup_has(page, "The backup was restored")) << page;
    // In the page's words, not the settings' names.
    EXPECT_TRUE(whole_backup_has(page, "Kept as this installation had them: listen ports and addresses")) << page;
    EXPECT_FALSE(whole_backup_has(page, "ip_http_port")) << page;
    ASSERT_TRUE(d.wait_for_output(": Restart\n", 60s)) << d.output();
    ASSERT_TRUE(d.running()) << d.output();
    EXPECT_EQ(http_session(d.http_port, "admin", own_password, "system").size(), 20u) << d.output();
    EXPECT_EQ(http_session(d.http_port, "admin", initial_admin_password(other), "system"), "-");
    std::string const config = d.read_file("pbx.xml");
    EXPECT_TRUE(whole_backup_has(config, "<ip_http_port>" + std::to_string(d.http_port) + "</ip_http_port>")) << config;
    EXPECT_TRUE(whole_backup_has(config, "<ip_sip_udp_port>" + std::to_string(d.sip_udp_port) + "</ip_sip_udp_port>")) << config;
    EXPECT_FALSE(whole_backup_has(config, "<ip_http_port>" + std::to_string(other.http_port) + "<")) << config;

    // Started again from the configuration the restore wrote (kept aside,
    // as the fixture writes a pbx.xml of its own).
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    put(d.dir() + "/restored.xml", config);
    daemon_process::options again;
    again.args = {"--config", "restored.xml"};
    ASSERT_TRUE(d.start(again)) << d.error << d.output();
    EXPECT_EQ(http_session(d.http_port, "admin", own_password, "system").size(), 20u) << d.output();
}

// An archive beyond the bound of an upload held in memory (16 MiB by
// default) goes to disk as it arrives and restores whole with the default
// settings; the same archive cut off on the way changes nothing and leaves
// no staging behind.
TEST(WholeBackup, AnArchiveBeyondTheInMemoryBoundRestoresWhole)
{
    std::string const big = whole_backup_audio(20 * 1000 * 1000 + 3, 5);
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    put(d.dir() + "/recordings/2026/long-call.wav", big);
    daemon_process::options o;
    o.rows = two_extensions({}, {});
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string const admin = whole_backup_admin(d);
    ASSERT_EQ(admin.size(), 20u);
    test_support::http_answer const backup = test_support::http_ask(d.http_port, http_get("/pbx.tar", admin), 120s);
    ASSERT_EQ(backup.status, "HTTP/1.1 200 Ok") << backup.head;
    ASSERT_GT(backup.body.size(), size_t(16777216));

    daemon_process fresh;
    ASSERT_TRUE(fresh.start()) << fresh.error;
    std::string const fresh_admin = whole_backup_admin(fresh);
    ASSERT_EQ(fresh_admin.size(), 20u);
    std::string const before = fresh.read_file("pbx.xml");
    std::string const cut = whole_backup_restore(fresh, fresh_admin, backup.body.substr(0, backup.body.size() / 2));
    EXPECT_TRUE(whole_backup_has(cut, "Refused, nothing was restored")) << cut.substr(0, 2000);
    EXPECT_FALSE(fs::exists(fresh.dir() + "/recordings/2026/long-call.wav"));
    EXPECT_FALSE(fs::exists(fresh.dir() + "/.restore"));
    EXPECT_EQ(fresh.read_file("pbx.xml"), before);

    // Without the session's token the archive is neither unpacked nor
    // restored.
    std::string const boundary = "tokenlessB0undary";
    std::string tokenless = http_post("/reg_system.htm", fresh_admin, "multipart/form-data; boundary=" + boundary,
        multipart_body(boundary, {{"tar", backup.body, "pbx.tar"}, {"savetar", "Restore"}}));
    size_t const token_line = tokenless.find("X-Form-Token: ");
    ASSERT_NE(token_line, std::string::npos);
    tokenless.erase(token_line, tokenless.find("\r\n", token_line) + 2 - token_line);
    test_support::http_answer const refused = test_support::http_ask(fresh.http_port, tokenless, 120s);
    EXPECT_EQ(refused.status, "HTTP/1.1 403 Permission Denied") << refused.head;
    EXPECT_FALSE(fs::exists(fresh.dir() + "/recordings/2026/long-call.wav"));
    EXPECT_FALSE(fs::exists(fresh.dir() + "/.restore"));

    std::string const page = whole_backup_restore(fresh, fresh_admin, backup.body);
    EXPECT_TRUE(whole_backup_has(page, "The backup was restored")) << page.substr(0, 2000);
    ASSERT_TRUE(fresh.wait_for_output(": Restart\n", 120s)) << fresh.output();
    EXPECT_TRUE(fresh.read_file("recordings/2026/long-call.wav") == big);
    // Neither the upload nor its staging stays on disk.
    EXPECT_TRUE(tree(fresh.dir() + "/.archives").empty());
    EXPECT_FALSE(fs::exists(fresh.dir() + "/.restore"));
}

// A restore whose configuration names a web port another program holds
// ends nothing: the exchange answers where it did, and the page that asked
// for the restore says which ports it could not open.
TEST(WholeBackup, ARestoredWebPortThatCannotOpenIsSaidOnThePage)
{
    int held = -1;
    int const busy = test_support::free_port(SOCK_STREAM, &held);
    ASSERT_NE(busy, 0);
    daemon_process d;
    daemon_process::options o;
    // Named now, written later: the first start restores nothing.
    o.args = {"--default", "later.tar"};
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string const admin = whole_backup_admin(d);
    ASSERT_EQ(admin.size(), 20u);
    std::string const xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    std::string settings = "<ip_http_port>127.0.0.1:" + std::to_string(busy) + "</ip_http_port><ip_https_port/>";
    for (auto const& [name, port] : std::vector<std::pair<std::string, int>> {
             {"ip_sip_udp_port", d.sip_udp_port}, {"ip_sip_tcp_port", d.sip_tcp_port}, {"ip_sip_tls_port", d.sip_tls_port}})
        settings += "<" + name + ">" + std::to_string(port) + "</" + name + ">";
    put(d.dir() + "/later.tar",
        file_member("pbx.xml",
            xml + "<pbx-config>" + settings + "<ip_ldap_port/><ip_snmp_port/><ip_tftp_port/><ip_ntp_port/></pbx-config>") +
            file_member("domains/1.xml", xml + "<row><name>pbx.example.org</name></row>") + end_blocks());
    std::string const page = test_support::http_ask(d.http_port,
        http_post("/reg_system.htm", admin, "application/x-www-form-urlencoded", "restore=Restore"), 120s)
                                 .body;
    EXPECT_TRUE(whole_backup_has(page, "The default configuration was restored")) << page.substr(0, 3000) << d.output();
    EXPECT_TRUE(whole_backup_has(page, "could not all be opened; serving on the ones it had")) << page.substr(0, 3000);
    ASSERT_TRUE(d.running()) << d.output();
    test_support::tcp_client c;
    EXPECT_TRUE(c.connect(d.http_port)) << d.output();
    ::close(held);
}

// A form beyond a MiB is read from the disk a piece at a time: its closing
// delimiter is found wherever a piece ends, also when the piece ends inside
// it.
TEST(WholeBackup, ASpooledFormEndsWhereverItsPiecesEnd)
{
    daemon_process d;
    ASSERT_TRUE(d.start()) << d.error;
    std::string const admin = whole_backup_admin(d);
    ASSERT_EQ(admin.size(), 20u);
    std::string const boundary = "pieceB0undary";
    long long const piece = 1 << 20, keep = static_cast<long long>(boundary.size()) + 4;
    long long const overhead = static_cast<long long>(multipart_body(boundary, {{"x", "", "f.bin"}}).size());
    for (long long extra = -4; extra <= 12; extra++) {
        std::string const value(size_t(piece + keep + extra - overhead), 'v');
        std::string const body = multipart_body(boundary, {{"x", value, "f.bin"}});
        ASSERT_EQ(static_cast<long long>(body.size()), piece + keep + extra);
        test_support::http_answer const a = test_support::http_ask(
            d.http_port, http_post("/reg_system.htm", admin, "multipart/form-data; boundary=" + boundary, body), 60s);
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << "closing delimiter " << extra << " bytes past a piece: " << a.head;
    }
}

// An installation's own backup restored into it: what the archive does not
// carry stays as it was, its call records, its agents' log-ins, every
// tenant's certificate with its key and the roots it trusts, and a phone
// whose certificate such a root signed is logged in by it right after the
// restore and after the next start as well.
TEST(WholeBackup, AnOwnBackupRestoredKeepsWhatItDoesNotCarry)
{
    REQUIRE_TOOL("openssl");
    REQUIRE_TOOL("curl");
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    std::string const certs = d.root() + "/certs";
    ASSERT_NO_FATAL_FAILURE(test_support::make_phone_certificates(certs, "001565aabbd1", "Kept Root"));
    child_result const tenant = run_child(find_program("openssl"),
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "tenant.key", "-out", "tenant.pem", "-days", "30",
            "-subj", "/CN=tenant.example.org"},
        certs, 60s);
    ASSERT_TRUE(tenant.exited && tenant.exit_code == 0) << tenant.err;
    std::string const tenant_key = slurp(certs + "/tenant.key");
    daemon_process::options o;
    o.rows = two_extensions({}, {{"mac", "00:15:65:aa:bb:d1"}});
    o.rows.push_back({"certificates", 2, {{"subject", "Kept Root"}, {"type", "client"},
                                             {"public", slurp(certs + "/root.pem")}, {"private", ""}}});
    o.rows.push_back({"certificates", 3, {{"subject", "tenant.example.org"}, {"type", "domain"},
                                             {"public", slurp(certs + "/tenant.pem")}, {"private", tenant_key}}});
    o.rows.push_back({"cdre", 1, {{"cid", "kept-call-ext"}}});
    o.rows.push_back({"cdrt", 1, {{"cid", "kept-call-trunk"}}});
    o.rows.push_back({"login", 1, {{"extension", "41"}, {"group", "kept-login"}}});
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_EQ(test_support::phone_https_status(d.https_port, certs), "200") << d.output();
    std::string const admin = whole_backup_admin(d);
    ASSERT_EQ(admin.size(), 20u);
    test_support::http_answer const backup = test_support::http_ask(d.http_port, http_get("/pbx.tar", admin), 60s);
    ASSERT_EQ(backup.status, "HTTP/1.1 200 Ok");
    // Keys are secrets and records are the installation's own: in no backup.
    std::string const listing = whole_backup_listing(d, backup.body);
    for (char const* folder : {"certificates/", "cdre/", "cdrt/", "login/"})
        EXPECT_FALSE(whole_backup_has(listing, folder)) << folder << "\n" << listing;
    for (char const* folder : {"rates/", "webpages/", "extensions/"})
        EXPECT_TRUE(whole_backup_has(listing, folder)) << folder << "\n" << listing;

    std::string const page = whole_backup_restore(d, admin, backup.body);
    EXPECT_TRUE(whole_backup_has(page, "The backup was restored")) << page;
    ASSERT_TRUE(d.wait_for_output(": Restart\n", 60s)) << d.output();
    EXPECT_EQ(test_support::phone_https_status(d.https_port, certs), "200") << d.output();
    std::string const listed = test_support::http_ask(d.http_port, http_get("/reg_certificate.htm", admin)).body;
    EXPECT_TRUE(whole_backup_has(listed, "Kept Root")) << listed;
    EXPECT_TRUE(whole_backup_has(listed, "tenant.example.org")) << listed;
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    struct kept {
        char const* file;
        std::string text;
    } const rows[] = {{"certificates/2.xml", "Kept Root"}, {"certificates/3.xml", "tenant.example.org"},
        {"certificates/3.xml", tenant_key.substr(40, 40)}, {"cdre/1.xml", "kept-call-ext"},
        {"cdrt/1.xml", "kept-call-trunk"}, {"login/1.xml", "kept-login"}};
    for (kept const& k : rows)
        EXPECT_TRUE(whole_backup_has(d.read_file(k.file), k.text)) << k.file << " lost " << k.text;

    // The next start finds the root in the table: still trusted.
    ASSERT_TRUE(d.start(daemon_process::options())) << d.error;
    EXPECT_EQ(test_support::phone_https_status(d.https_port, certs), "200") << d.output();
}

// An archive with a member that cannot be put where it names (a file in the
// place of a folder of the exchange) is refused whole, or the member left
// out; either way the restore is done once: a row added after it survives
// two restarts, and the installation's own key never changes.
TEST(WholeBackup, ARestoreIsNeverDoneAgainOverLaterWork)
{
    struct row {
        char const* what;
        char const* member;
        char const* said;
        bool restored;
    } const rows[] = {
        {"a file named as the certificates' folder", "certificates",
            "certificates (this installation", true},
        {"a file named as a table's folder", "domains",
            "domains is a file in the archive, where the exchange keeps a folder", false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        daemon_process d;
        std::string admin, backup;
        ASSERT_NO_FATAL_FAILURE(whole_backup_started(d, admin, backup));
        std::string const own_key = d.read_file("certificates/1.xml");
        ASSERT_TRUE(whole_backup_has(own_key, "PRIVATE KEY"));
        std::string const archive = backup + file_member(r.member, "in the way") + end_blocks();
        std::string const page = whole_backup_restore(d, admin, archive);
        EXPECT_TRUE(whole_backup_has(page, r.restored ? "The backup was restored" : "Refused, nothing was restored"))
            << page;
        EXPECT_TRUE(whole_backup_has(page, r.said)) << page;
        if (r.restored) {
            ASSERT_TRUE(d.wait_for_output(": Restart\n", 60s)) << d.output();
        }
        EXPECT_FALSE(fs::exists(d.dir() + "/.restore"));
        // Later work: an entry of the access list.
        test_support::http_ask(d.http_port,
            http_post_form("/reg_access.htm", admin, {{"addaccess", "Add"}, {"ip", "10.9.8.0"}, {"netmask", "24"},
                                                         {"type", "true"}}));
        for (int start = 1; start <= 2; start++) {
            SCOPED_TRACE(start);
            ASSERT_TRUE(d.stop_in_order()) << d.output();
            EXPECT_FALSE(fs::exists(d.dir() + "/.restore"));
            bool added = false;
            for (auto const& [name, content] : tree(d.dir() + "/accesslist"))
                added = added || whole_backup_has(content, "10.9.8.0");
            EXPECT_TRUE(added) << "the access list lost the entry added after the restore";
            EXPECT_EQ(d.read_file("certificates/1.xml"), own_key);
            EXPECT_EQ(fs::is_regular_file(d.dir() + "/" + r.member), false);
            ASSERT_TRUE(d.start(daemon_process::options())) << d.error;
        }
        std::string const access = test_support::http_ask(d.http_port,
            http_get("/reg_access.htm", whole_backup_admin(d))).body;
        EXPECT_TRUE(whole_backup_has(access, "10.9.8.0")) << access;
    }
}

// Every member a restore leaves out is named on the page with the reason;
// a file that ordinary tar stored as a hard link to one restored before it
// is restored as that file.
TEST(WholeBackup, ThePageNamesEveryMemberLeftOut)
{
    daemon_process d;
    std::string admin, backup;
    ASSERT_NO_FATAL_FAILURE(whole_backup_started(d, admin, backup));
    struct left_out {
        std::string member;
        std::string header;
        char const* said;
    } const members[] = {
        {"../escape.wav", file_member("../escape.wav", "x"), "../escape.wav (its name leads outside"},
        {"/tmp/absolute.wav", file_member("/tmp/absolute.wav", "x"), "/tmp/absolute.wav (its name leads outside"},
        {"recordings/symbolic.wav", header("recordings/symbolic.wav", 0, '2', "a.wav"),
            "recordings/symbolic.wav (it is a symbolic link)"},
        {"recordings/orphan.wav", header("recordings/orphan.wav", 0, '1', "recordings/none.wav"),
            "recordings/orphan.wav (it is a hard link to recordings/none.wav"},
        {"recordings/device", header("recordings/device", 0, '3'), "recordings/device (it is a device)"},
        {"recordings/fifo", header("recordings/fifo", 0, '6'), "recordings/fifo (it is a fifo)"},
        {".restore/own.wav", file_member(".restore/own.wav", "x"),
            ".restore/own.wav (it names a folder of the system"},
        {"cdre/9.xml", file_member("cdre/9.xml", "x"), "cdre/9.xml (this installation"},
        {"audio_en/1.wav", file_member("audio_en/1.wav", "x") + file_member("audio_en/2.wav", "x"),
            "audio_en/ (2 members: no backup holds it)"},
    };
    std::string const recording(5000, 'r');
    std::string archive = backup + file_member("recordings/a.wav", recording) + header("recordings/b.wav", 0, '1', "recordings/a.wav");
    for (left_out const& m : members)
        archive += m.header;
    archive += end_blocks();
    std::string const page = whole_backup_restore(d, admin, archive);
    EXPECT_TRUE(whole_backup_has(page, "The backup was restored")) << page;
    for (left_out const& m : members)
        EXPECT_TRUE(whole_backup_has(page, m.said)) << m.member << "\n" << page;
    ASSERT_TRUE(d.wait_for_output(": Restart\n", 60s)) << d.output();
    EXPECT_TRUE(d.read_file("recordings/b.wav") == recording);
    EXPECT_FALSE(whole_backup_has(page, "recordings/b.wav")) << page;
    for (char const* absent : {"recordings/symbolic.wav", "recordings/orphan.wav", "recordings/device",
             "recordings/fifo", "cdre/9.xml", "audio_en/1.wav"})
        EXPECT_FALSE(fs::exists(d.dir() + "/" + absent)) << absent;
    EXPECT_FALSE(fs::exists(d.root() + "/escape.wav"));
}
