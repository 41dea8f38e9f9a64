// The domain export archive: its members, their order and what a row may
// name. The import is tested with the account code in tests/accounts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "db/config.h"
#include "db/loadsave.h"
#include "db/tables.h"
#include "db/tar.h"
#include "tests/db/archive_support.h"
#include "tests/foundation/test_support.h"

namespace {

namespace fs = std::filesystem;
using archive_support::put;

std::string loadsave_s(str const& v) { return std::string(v.cbuffer() ? v.cbuffer() : "", size_t(v.length())); }
str num(int n) { return str::sprintf("%d", n); }

class DomainExport : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    std::string work, outside;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-export");
        ASSERT_TRUE(scratch->ok);
        work = scratch->path + "/work";
        outside = scratch->path + "/outside.wav";
        fs::create_directories(work);
        put(outside, "secret bytes");
        ASSERT_EQ(chdir(work.c_str()), 0);
        single_thread_mode = true;
        init_config();
        init_tables();
        adrbook.read_table(str("adrbook"), 0, 0);
    }

    static int domain(char const* name)
    {
        int const d = domains.add_row(false);
        domains.set(d, domains_name, str(name), true, false);
        int const a = domain_alias.add_row(false);
        domain_alias.set(a, domain_alias_domain, num(d), false, false);
        domain_alias.set(a, domain_alias_name, str(name), true, false);
        return d;
    }

    static int account(int d, char const* type, char const* name)
    {
        int const u = users.add_row(false);
        int const a = user_alias.add_row(false);
        user_alias.set(a, user_alias_user, num(u), false, false);
        user_alias.set(a, user_alias_domain, num(d), false, false);
        user_alias.set(a, user_alias_name, str(name), true, false);
        int const row = get_table(str(type)).add_row(true);
        users.set(u, users_type_name, str(type), false, false);
        users.set(u, users_type_index, num(row), false, false);
        users.set(u, users_domain, num(d), false, false);
        users.set(u, users_alias, num(a), true, false);
        return row;
    }

    static std::vector<std::pair<std::string, std::string>> members(str const& archive)
    {
        std::vector<std::pair<std::string, std::string>> r;
        tar_reader reader(archive);
        while (reader.next())
            r.emplace_back(loadsave_s(reader.name), loadsave_s(reader.content));
        EXPECT_EQ(reader.problem, tar_reader::fault::none);
        return r;
    }
};

TEST_F(DomainExport, AnEmptyDomainIsOneDocument)
{
    int const d = domain("a.example");
    auto const m = members(save_domain(d));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].first, "domain.xml");
    EXPECT_EQ(m[0].second,
        "<?xml version=\"1.0\"?>\r\n<domain><domains><name>a.example</name></domains>"
        "<alias>a.example</alias></domain>");
}

TEST_F(DomainExport, AudioMembersComeInByteOrderAndStayInTheFolder)
{
    int const d = domain("a.example");
    fs::create_directories("recordings");
    // The prompts travel from the files the system names for each column of
    // the account; a cell naming any other file is left out.
    auto account_of = [](char const* name) {
        return user_alias.get(user_alias.search(user_alias_name, str(name)), user_alias_user).value();
    };
    int const att = account(d, "attendants", "50");
    str const* const att_columns[] = {&attendants_wavfile_0, &attendants_wavfile_1, &attendants_wavfile_2,
        &attendants_wavfile_3, &attendants_wavfile_4, &attendants_wavfile_5};
    for (int i = 0; i < 6; i++) {
        str const file = account_column_file(str("attendants"), *att_columns[i], account_of("50"));
        put(loadsave_s(file), "att " + std::to_string(i));
        attendants.set(att, *att_columns[i], file, true, false);
    }
    int const acd = account(d, "acds", "51");
    str const* const acd_columns[] = {&acd_wavfile0, &acd_wavfile1, &acd_wavfile2, &acd_wavfile3, &acd_wavfile4,
        &acd_wavfile5, &acd_wavfile6, &acd_wavfile7, &acd_wavfile8, &acd_wavfile9};
    for (int i = 0; i < 5; i++) {
        str const file = account_column_file(str("acds"), *acd_columns[i], account_of("51"));
        put(loadsave_s(file), "acd " + std::to_string(i));
        acds.set(acd, *acd_columns[i], file, true, false);
    }
    // Names that leave the working directory, the own name of a missing
    // file, a link and another account's prompt: left out.
    acds.set(acd, acd_wavfile5, str(outside.c_str()), true, false);
    acds.set(acd, acd_wavfile6, str("../outside.wav"), true, false);
    acds.set(acd, acd_wavfile7, account_column_file(str("acds"), acd_wavfile7, account_of("51")), true, false);
    fs::create_symlink(outside, "recordings/link.wav");
    acds.set(acd, acd_wavfile8, str("recordings/link.wav"), true, false);
    acds.set(acd, acd_wavfile9, account_column_file(str("attendants"), attendants_wavfile_0, account_of("50")), true,
        false);

    auto const m = members(save_domain(d));
    std::vector<std::string> names;
    for (auto const& [name, content] : m) {
        names.push_back(name);
        EXPECT_EQ(content.find("secret"), std::string::npos) << name;
    }
    EXPECT_EQ(
        names, (std::vector<std::string> {"domain.xml", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}));
    EXPECT_EQ(m[1].second, "att 0");
    EXPECT_EQ(m[2].second, "acd 3");
    std::string const& doc = m[0].second;
    EXPECT_NE(doc.find("<wavfile0>7</wavfile0>"), std::string::npos) << doc;
    for (char const* gone : {"wavfile5", "wavfile6", "wavfile7", "wavfile8", "wavfile9"})
        EXPECT_EQ(doc.find(gone), std::string::npos) << gone << "\n" << doc;
}

TEST_F(DomainExport, CellsAreEscapedAndReferencesNamed)
{
    int const d = domain("a.example");
    int const plan = dial_plan.add_row(false);
    dial_plan.set(plan, dial_plan_domain, num(d), false, false);
    dial_plan.set(plan, dial_plan_name, str("out & <in>"), true, false);
    domains.set(d, domains_default_dialplan, num(plan), true, false);
    domains.set(d, domains_moh, str("999"), true, false);
    int const e0 = dial_plan_entry.add_row(false);
    dial_plan_entry.set(e0, dial_plan_entry_id, num(plan), false, false);
    dial_plan_entry.set(e0, dial_plan_entry_trunk, str("0"), false, false);
    dial_plan_entry.set(e0, dial_plan_entry_pattern, str("1*"), true, false);
    int const e1 = dial_plan_entry.add_row(false);
    dial_plan_entry.set(e1, dial_plan_entry_id, num(plan), false, false);
    dial_plan_entry.set(e1, dial_plan_entry_pattern, str("2*"), true, false);

    std::string const doc = members(save_domain(d))[0].second;
    EXPECT_NE(doc.find("<default_dialplan>out &amp; &lt;in&gt;</default_dialplan>"), std::string::npos) << doc;
    // A reference to no row is left out; an entry's trunk 0 stays as it is.
    EXPECT_EQ(doc.find("<moh>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<dial_plan_entry><pattern>1*</pattern><trunk>0</trunk></dial_plan_entry>"), std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<dial_plan_entry><pattern>2*</pattern></dial_plan_entry>"), std::string::npos) << doc;
}

} // namespace
