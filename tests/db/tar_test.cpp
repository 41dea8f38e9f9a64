// Tar archives in memory: the writer's header bytes, padding and size limit;
// the reader of file entries with its checks; and both against the system's
// tar, which lists and extracts what the writer made and writes what the
// reader takes back.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/tar.h"
#include "foundation/trace.h"
#include "tests/db/archive_support.h"
#include "tests/foundation/test_support.h"
#include "tests/foundation/test_text.h"

using namespace archive_support;
using test_text::make;
using test_text::text;

namespace {

bool tar_logged(std::string const& part)
{
    for (auto const& e : test_support::logged_now())
        if (e.text.find(part) != std::string::npos)
            return true;
    return false;
}

std::map<std::string, std::string> as_text(std::map<str, str> const& m)
{
    std::map<std::string, std::string> r;
    for (auto const& [k, v] : m)
        r[text(k)] = text(v);
    return r;
}

// Content with every byte value, zeros included.
std::string tar_binary_content(size_t n)
{
    std::string r(n, '\0');
    for (size_t i = 0; i < n; i++)
        r[i] = char((i * 7 + 3) & 0xff);
    return r;
}

} // namespace

TEST(TarFile, OctalDigitsAndChecksum)
{
    EXPECT_EQ(text(tar_file::get_oct(500, 7)), "0000764");
    EXPECT_EQ(text(tar_file::get_oct(100, 7)), "0000144");
    EXPECT_EQ(text(tar_file::get_oct(0, 11)), "00000000000");
    // Higher digits are dropped.
    EXPECT_EQ(text(tar_file::get_oct(8 * 8 * 8 + 5, 2)), "05");
    // A byte sum of 4000: six digits and a zero byte.
    std::string h(512, '\0');
    h[0] = char(4000 - 15 * 255);
    for (int i = 1; i <= 15; i++)
        h[size_t(i)] = char(255);
    EXPECT_EQ(text(tar_file::checksum(make(h))), std::string("007640\0", 7));
}

TEST(TarFile, LengthAndNameFields)
{
    struct length_case {
        std::string field;
        long long value;
    } const lengths[] = {
        {"00000001750", 1000},
        {"     1750  ", 1000 * 64}, // a blank counts as the digit 0
        {"    0001750", 1000},
        {std::string("0000\0" "001750", 11), -1},
        {"00000001758", -1},
        {"77777777777", 8589934591LL},
    };
    for (auto const& c : lengths)
        EXPECT_EQ(tar_file::get_length(make(c.field)), c.value) << test_text::visible(c.field);

    struct name_case {
        std::string block;
        std::string name;
    } const names[] = {
        {std::string("users/1.xml") + std::string(501, '\0'), "users/1.xml"},
        {std::string(98, 'a') + std::string(414, '\0'), std::string(98, 'a')},
        {std::string(99, 'a') + std::string(413, '\0'), ""}, // no zero byte within 99
        {std::string("a b") + std::string(509, '\0'), ""},   // a blank
        {std::string("a\x80") + std::string(510, '\0'), ""}, // above 127
        {std::string(512, '\0'), ""},
        {std::string("short"), ""},
    };
    for (auto const& c : names)
        EXPECT_EQ(text(tar_file::get_filename(make(c.block))), c.name) << test_text::visible(c.block.substr(0, 20));
}

// The header bytes of a file and a directory entry, and the padding after
// contents of every length around a block.
TEST(TarFile, WriterLayout)
{
    for (size_t n : {size_t(1), size_t(511), size_t(512), size_t(513), size_t(1024)}) {
        SCOPED_TRACE(n);
        tar_file t;
        t.add_dir(str("users"));
        std::string const content = tar_binary_content(n);
        t.add_filecontent(str("users/1.xml"), make(content));
        std::string const a = text(t.serialize());
        size_t const padding = (512 - n % 512) % 512;
        ASSERT_EQ(a.size(), 512 + 512 + n + padding + 1024);

        std::string const dir = a.substr(0, 512);
        EXPECT_EQ(dir.substr(0, 7), std::string("users/\0", 7));
        EXPECT_EQ(dir.substr(100, 8), std::string("0040700\0", 8));
        EXPECT_EQ(dir.substr(124, 12), std::string("00000000000\0", 12));
        EXPECT_EQ(dir[156], '5');

        std::string const file = a.substr(512, 512);
        EXPECT_EQ(file.substr(0, 12), std::string("users/1.xml\0", 12));
        EXPECT_EQ(file.substr(100, 8), std::string("0100600\0", 8));
        EXPECT_EQ(file.substr(108, 8), std::string("0000764\0", 8));
        EXPECT_EQ(file.substr(116, 8), std::string("0000144\0", 8));
        EXPECT_EQ(file.substr(124, 12), octal(n, 11) + std::string(1, '\0'));
        EXPECT_EQ(file[147], '\0');
        EXPECT_NE(file.substr(136, 11), std::string(11, '0')); // the time of making
        EXPECT_EQ(file[156], '0');
        EXPECT_EQ(file.substr(157), std::string(355, '\0'));
        // The checksum: the byte sum with its field as blanks.
        std::string blanked = file;
        blanked.replace(148, 8, "        ");
        unsigned sum = 0;
        for (unsigned char c : blanked)
            sum += c;
        EXPECT_EQ(file.substr(148, 8), octal(sum, 6) + std::string("\0 ", 2));

        EXPECT_EQ(a.substr(1024, n), content);
        EXPECT_EQ(a.substr(1024 + n), std::string(padding + 1024, '\0'));
    }
}

TEST(TarFile, SizeLimit)
{
    test_support::open_test_log("tar limit");
    {
        // Accepted by the entry's check (0 + 1000 + 512 <= 2048); the whole
        // archive (1536 + 1024 bytes) is not.
        tar_file t;
        t.set_limit(2048);
        t.add_filecontent(str("a"), make(std::string(1000, 'x')));
        EXPECT_FALSE(tar_logged("exceed the total size"));
        EXPECT_TRUE(t.serialize().empty());
    }
    {
        tar_file t;
        t.set_limit(2048);
        t.add_filecontent(str("a"), make(std::string(1537, 'x')));
        EXPECT_TRUE(tar_logged("tar: Cannot add file because it would exceed the total size"));
        // Nothing was added.
        EXPECT_EQ(t.serialize().length(), 1024);
    }
    {
        // A fresh archive: two zero blocks, which read back as nothing.
        tar_file t;
        std::string const a = text(t.serialize());
        EXPECT_EQ(a, std::string(1024, '\0'));
        std::map<str, str> files;
        EXPECT_TRUE(tar_file::disassemble(make(a), files));
        EXPECT_TRUE(files.empty());
    }
}

// Names a reader could not take back are refused at writing, with a line.
TEST(TarFile, UnstorableNamesAreRefused)
{
    test_support::open_test_log("tar names");
    tar_file t;
    for (std::string const& name : {std::string(99, 'a'), std::string("a b"), std::string("/etc/x"),
             std::string("a/../b"), std::string("..")})
        t.add_filecontent(make(name), str("x"));
    t.add_dir(make(std::string(98, 'd'))); // 99 with its "/"
    EXPECT_EQ(t.serialize().length(), 1024);
    EXPECT_TRUE(tar_logged("because its name cannot be stored"));
    t.add_filecontent(make(std::string(98, 'a')), str("x"));
    std::map<str, str> files;
    EXPECT_TRUE(tar_file::disassemble(t.serialize(), files));
    EXPECT_EQ(as_text(files), (std::map<std::string, std::string> {{std::string(98, 'a'), "x"}}));
}

// The reader stops at what it cannot use, keeps what it read before, and
// never reads past the end of the archive.
TEST(TarFile, ReaderRefusesDamagedArchives)
{
    std::string const first = file_member("a.xml", "first");
    struct row {
        char const* what;
        std::string archive;
        std::map<std::string, std::string> files;
        char const* message;
    } const rows[] = {
        {"whole", first + file_member("b/c.xml", "second") + end_blocks(),
            {{"a.xml", "first"}, {"b/c.xml", "second"}}, nullptr},
        {"zero blocks between and no end", first + std::string(2048, '\0') + file_member("b", "2"),
            {{"a.xml", "first"}, {"b", "2"}}, nullptr},
        {"a later entry replaces", first + file_member("a.xml", "again") + end_blocks(), {{"a.xml", "again"}},
            nullptr},
        {"directory second", first + dir_member("d") + file_member("e", "x"), {{"a.xml", "first"}},
            "Configuration: Can not read tar file"},
        {"empty file", first + header("e", 0, '0') + end_blocks(), {{"a.xml", "first"}},
            "Configuration: Can not read tar file"},
        {"bad checksum", first + header("b", 1, '0', "", 1) + padded("x") + end_blocks(), {{"a.xml", "first"}},
            "Configuration: Bad checksum in the tar header of b"},
        {"member larger than the archive", first + header("b", 1u << 20, '0') + padded("x") + end_blocks(),
            {{"a.xml", "first"}}, "Configuration: The tar member b is larger than the rest of the archive"},
        {"truncated member", first + file_member("b", std::string(3000, 'y')).substr(0, 512 + 1000),
            {{"a.xml", "first"}}, "Configuration: The tar member b is larger than the rest of the archive"},
        {"header cut short", first + header("b", 1, '0').substr(0, 300), {{"a.xml", "first"}},
            "Configuration: The tar archive ends inside a header"},
        {"not a tar file", first + std::string(512, 'x'), {{"a.xml", "first"}},
            "Configuration: This is not a tar file"},
        {"zero byte in the size field",
            first + [] {
                std::string h = header("b", 1, '0');
                h[128] = '\0';
                return h;
            }() + padded("x"),
            {{"a.xml", "first"}}, "Configuration: This is not a tar file"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        test_support::open_test_log(r.what);
        std::map<str, str> files;
        bool const whole = tar_file::disassemble(make(r.archive), files);
        EXPECT_EQ(as_text(files), r.files);
        EXPECT_EQ(whole, r.message == nullptr);
        if (r.message) {
            EXPECT_TRUE(tar_logged(r.message)) << r.message;
        }
    }
}

// What the writer makes, the system's tar lists and extracts byte for byte.
TEST(TarFile, SystemTarReadsTheWriter)
{
    test_support::scratch_dir scratch("tolmund-tar");
    ASSERT_TRUE(scratch.ok);
    std::map<std::string, std::string> const files = {
        {"pbx.xml", "<pbx-config/>"},
        {"users/1.xml", tar_binary_content(512)},
        {"users/2.xml", tar_binary_content(513)},
        {"recordings/r.wav", tar_binary_content(70000)},
    };
    tar_file t;
    t.add_dir(str("users"));
    t.add_dir(str("recordings"));
    t.add_dir(str("empty"));
    for (auto const& [name, content] : files)
        t.add_filecontent(make(name), make(content));
    put(scratch.path + "/backup.tar", text(t.serialize()));

    child_result const list = run_tar({"-tvf", "backup.tar"}, scratch.path);
    ASSERT_TRUE(list.error.empty()) << list.error;
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.err, "");
    for (auto const& [name, content] : files)
        EXPECT_NE(list.out.find(" " + std::to_string(content.size()) + " "), std::string::npos) << list.out;
    for (char const* name : {"users/", "recordings/", "empty/", "pbx.xml", "users/1.xml", "recordings/r.wav"})
        EXPECT_NE(list.out.find(name), std::string::npos) << name << "\n" << list.out;

    fs::create_directory(scratch.path + "/out");
    child_result const x = run_tar({"-xf", "../backup.tar"}, scratch.path + "/out");
    ASSERT_EQ(x.exit_code, 0) << x.err;
    std::map<std::string, std::string> expected = files;
    for (char const* d : {"users/", "recordings/", "empty/"})
        expected[d] = "";
    EXPECT_EQ(tree(scratch.path + "/out"), expected);
    // What it unpacks is as private as the system's own files.
    EXPECT_EQ(not_private(scratch.path + "/out"), std::vector<std::string>());
}

// What the system's tar writes (plain files, in its usual formats), the
// reader takes back.
TEST(TarFile, ReaderReadsTheSystemTar)
{
    test_support::scratch_dir scratch("tolmund-tar");
    ASSERT_TRUE(scratch.ok);
    std::map<std::string, std::string> const files = {
        {"pbx.xml", "<pbx-config/>"},
        {"users/1.xml", tar_binary_content(512)},
        {"recordings/r.wav", tar_binary_content(9999)},
    };
    for (auto const& [name, content] : files)
        put(scratch.path + "/in/" + name, content);
    for (char const* format : {"gnu", "ustar", "v7"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = {"--format", format, "-cf", "../made.tar"};
        for (auto const& [name, content] : files)
            args.push_back(name);
        child_result const c = run_tar(args, scratch.path + "/in");
        ASSERT_TRUE(c.error.empty()) << c.error;
        ASSERT_EQ(c.exit_code, 0) << c.err;
        test_support::open_test_log(format);
        std::map<str, str> read;
        EXPECT_TRUE(tar_file::disassemble(make(slurp(scratch.path + "/made.tar")), read));
        EXPECT_EQ(as_text(read), files);
    }
}
