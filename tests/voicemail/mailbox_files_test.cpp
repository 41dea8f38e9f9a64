// An extension's own recordings as the web pages manage them: which exist,
// their bytes, uploads and deletions with the account's note of them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "db/tables.h"
#include "tests/accounts/accounts_support.h"
#include "voicemail/mailbox.h"

namespace {

using namespace accounts_test;

// 16-bit PCM of the channels and rate.
std::string wav(int channels, int rate)
{
    std::string w = "RIFF";
    auto le = [&w](unsigned v, int bytes) {
        for (int i = 0; i < bytes; i++)
            w += char((v >> (8 * i)) & 0xff);
    };
    unsigned const data = 16u * unsigned(channels);
    le(36 + data, 4);
    w += "WAVEfmt ";
    le(16, 4);
    le(1, 2);
    le(unsigned(channels), 2);
    le(unsigned(rate), 4);
    le(unsigned(rate) * 2 * unsigned(channels), 4);
    le(2 * unsigned(channels), 2);
    le(16, 2);
    w += "data";
    le(data, 4);
    w += std::string(data, '\x11');
    return w;
}

bool exists(std::string const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class MailboxFiles : public Accounts {
protected:
    int d = 0;
    account ext, node;
    std::string greet, name, ringback;

    void SetUp() override
    {
        Accounts::SetUp();
        ::mkdir("recordings", 0700);
        d = domain("example.com");
        ext = extension(d, {"40"});
        node = make(d, "ivrnodes", {"900"});
        greet = "recordings/personal" + std::to_string(ext.user);
        name = "recordings/name" + std::to_string(ext.user) + ".wav";
        ringback = "recordings/ringback" + std::to_string(ext.user) + ".wav";
    }
    std::string greetings() const { return s(get_extension_parm(ext.user, extensions_personal_greetings)); }
    void set_greetings(char const* list) { set_extension_parm(ext.user, extensions_personal_greetings, str(list)); }
};

// The greeting numbers noted in the account as uploads and deletions change
// them; a deletion of a missing file still updates the note.
TEST_F(MailboxFiles, GreetingNumbers)
{
    struct row {
        char const* before;
        char const* op; // "+" upload, "-" delete
        char const* key;
        char const* after;
    } const rows[] = {
        {"1", "+", "personal2", "1 2"},
        {"", "+", "personal1", " 1"},
        {"1 2", "+", "personal2", "1 2"},
        {"3 1 2", "-", "personal1", "2 3"},
        {"10 1 2", "-", "personal1", "10 2"},
        {"2 2 1", "-", "personal5", "1 2"},
    };
    for (auto const& r : rows) {
        set_greetings(r.before);
        std::string const file = greet + "-" + (std::string(r.key).substr(8)) + ".wav";
        if (*r.op == '+') {
            mailbox::save_file(ext.user, str(r.key), S(wav(1, 8000)));
            EXPECT_TRUE(exists(file)) << r.before << " " << r.op << r.key;
        } else {
            S(wav(1, 8000)).write_file(S(file));
            mailbox::remove_file(ext.user, str(r.key));
            EXPECT_FALSE(exists(file)) << r.before << " " << r.op << r.key;
        }
        EXPECT_EQ(greetings(), r.after) << r.before << " " << r.op << r.key;
    }
}

// A greeting on disk that the account does not list gets no path and no
// link, yet its bytes can be fetched.
TEST_F(MailboxFiles, UnlistedGreeting)
{
    std::string const bytes = wav(1, 8000);
    S(bytes).write_file(S(greet + "-1.wav"));
    set_greetings("2");
    EXPECT_TRUE(mailbox::html_wavfile(ext.user, str("personal1"), str("p.htm")).empty());
    EXPECT_TRUE(mailbox::html_wavlink(ext.user, str("personal1"), str("p.htm")).empty());
    EXPECT_EQ(s(mailbox::html_file(ext.user, str("personal1"))), bytes);
    set_greetings("1");
    EXPECT_EQ(s(mailbox::html_wavfile(ext.user, str("personal1"), str("p.htm"))), greet + "-1.wav");
    EXPECT_TRUE(mailbox::html_file(ext.user, str("personal7")).empty());
}

// The name and the ringback tone: the file and the account's columns.
TEST_F(MailboxFiles, NameAndRingback)
{
    mailbox::save_file(ext.user, str("name"), S(wav(1, 8000)));
    EXPECT_TRUE(exists(name));
    EXPECT_EQ(s(get_extension_parm(ext.user, extensions_name_use)), "true");
    mailbox::save_file(ext.user, str("ringback"), S(wav(1, 8000)));
    EXPECT_TRUE(exists(ringback));
    EXPECT_EQ(s(users.get(ext.user, users_ringback_file)), ringback);
    EXPECT_FALSE(mailbox::html_wavlink(ext.user, str("ringback"), str("p.htm")).empty());

    mailbox::remove_file(ext.user, str("name"));
    EXPECT_FALSE(exists(name));
    EXPECT_EQ(s(get_extension_parm(ext.user, extensions_name_use)), "false");
    mailbox::remove_file(ext.user, str("ringback"));
    EXPECT_FALSE(exists(ringback));
    EXPECT_EQ(s(users.get(ext.user, users_ringback_file)), "");
}

// Uploads that playback would not take, keys of no known form, greetings
// outside 1 to 5 and accounts that are no extension change nothing; the
// upload says whether it was refused (-1) or had nothing to store (0).
TEST_F(MailboxFiles, RefusedUploadsAndKeys)
{
    set_greetings("1");
    struct row {
        char const* what;
        int account; // 0: the extension
        char const* key;
        std::string data;
        bool remove; // a deletion of the key changes nothing either
        int saved;
    } const rows[] = {
        {"stereo", 0, "personal2", wav(2, 8000), false, -1},
        {"16 kHz", 0, "personal2", wav(1, 16000), false, -1},
        {"no audio", 0, "name", "<html>", false, -1},
        {"empty", 0, "ringback", "", false, 0},
        {"personal alone", 0, "personal", wav(1, 8000), true, 0},
        {"personalx", 0, "personalx", wav(1, 8000), true, 0},
        {"other key", 0, "../pbx", wav(1, 8000), true, 0},
        {"a path to another key", 0, "name/../ringback", wav(1, 8000), true, 0},
        {"greeting 0", 0, "personal0", wav(1, 8000), true, -1},
        {"greeting 6", 0, "personal6", wav(1, 8000), true, -1},
        {"greeting -1", 0, "personal-1", wav(1, 8000), true, -1},
        {"greeting of twenty digits", 0, "personal99999999999999999999", wav(1, 8000), true, -1},
        {"not an extension", 1, "name", wav(1, 8000), true, 0},
    };
    for (auto const& r : rows) {
        int const who = r.account == 0 ? ext.user : node.user;
        EXPECT_EQ(mailbox::save_file(who, str(r.key), S(r.data)), r.saved) << r.what;
        if (r.remove)
            mailbox::remove_file(who, str(r.key));
        EXPECT_TRUE(mailbox::html_file(who, str(r.key)).empty()) << r.what;
        EXPECT_TRUE(mailbox::html_wavfile(who, str(r.key), str("p.htm")).empty()) << r.what;
        EXPECT_EQ(greetings(), "1") << r.what;
        EXPECT_EQ(s(get_extension_parm(ext.user, extensions_name_use)), "") << r.what;
        EXPECT_EQ(s(users.get(ext.user, users_ringback_file)), "") << r.what;
    }
    for (char const* greeting : {"-2.wav", "-0.wav", "-6.wav", "--1.wav", "-99999999999999999999.wav"})
        EXPECT_FALSE(exists(greet + greeting)) << greeting;
    EXPECT_FALSE(exists(name));
    EXPECT_FALSE(exists("recordings/name" + std::to_string(node.user) + ".wav"));
}

} // namespace
