// The message store as the web pages use it: counting an account's messages,
// deleting one with its recording (a file shared by copies goes with the
// last of them, and nothing outside recordings/), and the message-waiting
// state that follows.

#include <fstream>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "accounts/domain.h"
#include "db/config.h"
#include "db/tables.h"
#include "media/audiofile.h"
#include "runtime/locks.h"
#include "tests/foundation/test_support.h"
#include "voicemail/mailbox.h"

namespace {

str num(int n) { return str::sprintf("%d", str::arg_int(n)); }

bool message_store_exists(char const* path) { return ::access(path, F_OK) == 0; }

class MessageStore : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    int owner = 0, other = 0;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-message-store");
        ASSERT_TRUE(scratch->ok);
        ctrl_run_mutex.lock();
        init_config();
        init_tables();
        owner = extension(1);
        other = extension(2);
        ::mkdir("recordings", 0700);
    }
    void TearDown() override { ctrl_run_mutex.unlock(); }
    int extension(int n)
    {
        int const u = users.add_row(false);
        int const row = extensions.add_row(false);
        users.set(u, users_type_name, str("extensions"), false, false);
        users.set(u, users_type_index, num(row), false, false);
        users.set(u, users_domain, num(n), false, false);
        return u;
    }
    int message(int user, char const* fresh, char const* attribute, char const* type, char const* file = "recordings/m.wav")
    {
        int const row = messages.add_row(false);
        messages.set(row, messages_user, num(user), false, false);
        messages.set(row, messages_new, str(fresh), false, false);
        messages.set(row, messages_attribute, str(attribute), false, false);
        messages.set(row, messages_type, str(type), false, false);
        messages.set(row, messages_filename, str(file), false, false);
        return row;
    }
};

TEST_F(MessageStore, CountsByStateRecordedCallsLeftOut)
{
    // Every row has its recording: a row whose file is gone is dropped.
    std::ofstream("recordings/m.wav") << "RIFF";
    message(owner, "true", "urgent", "");
    message(owner, "true", "private", "");
    message(owner, "", "", "");        // not yet heard unless "false"
    message(owner, "false", "urgent", "");
    message(owner, "false", "", "");
    message(owner, "true", "", "rec");  // a recorded call
    message(owner, "true", "", "msg");  // an unsent recording
    message(other, "true", "urgent", "");
    int fresh, saved, fresh_urgent, saved_urgent, fresh_private, saved_private;
    mailbox::count_messages(owner, fresh, saved, fresh_urgent, saved_urgent, fresh_private, saved_private);
    EXPECT_EQ(fresh, 3);
    EXPECT_EQ(saved, 2);
    EXPECT_EQ(fresh_urgent, 1);
    EXPECT_EQ(saved_urgent, 1);
    EXPECT_EQ(fresh_private, 1);
    EXPECT_EQ(saved_private, 0);

    mailbox::send_mwi(owner);
    EXPECT_TRUE(get_extension_parm(owner, extensions_vm_indicator) == "3/2 (1/1)");
    // An extension that does not want the indicator keeps what it has.
    set_extension_parm(other, extensions_mwi, str("false"));
    mailbox::send_mwi(other);
    EXPECT_TRUE(get_extension_parm(other, extensions_vm_indicator).empty());
}

TEST_F(MessageStore, DeletingTakesTheRecordingWithTheLastCopy)
{
    std::ofstream("recordings/shared.wav") << "RIFF";
    std::ofstream("recordings/own.wav") << "RIFF";
    std::ofstream("keep.wav") << "RIFF";
    int const first = message(owner, "true", "", "", "recordings/shared.wav");
    int const copy = message(other, "true", "", "", "recordings/shared.wav");
    int const own = message(owner, "true", "", "", "recordings/own.wav");
    int const outside = message(owner, "true", "", "", "keep.wav");
    int const climbing = message(owner, "true", "", "", "recordings/../keep.wav");

    mailbox::delete_message(first);
    audio_serve_requests();
    EXPECT_FALSE(messages.has_row(first));
    EXPECT_TRUE(message_store_exists("recordings/shared.wav")) << "the copy still names it";
    mailbox::delete_message(copy);
    audio_serve_requests();
    EXPECT_FALSE(message_store_exists("recordings/shared.wav"));
    mailbox::delete_message(own);
    audio_serve_requests();
    EXPECT_FALSE(message_store_exists("recordings/own.wav"));
    // A stored name outside the recordings: the row goes, the file stays.
    mailbox::delete_message(outside);
    mailbox::delete_message(climbing);
    audio_serve_requests();
    EXPECT_FALSE(messages.has_row(outside));
    EXPECT_FALSE(messages.has_row(climbing));
    EXPECT_TRUE(message_store_exists("keep.wav"));
    // A row that is not there, or none: nothing happens.
    mailbox::delete_message(own);
    mailbox::delete_message(0);
    EXPECT_TRUE(message_store_exists("keep.wav"));
}

} // namespace
