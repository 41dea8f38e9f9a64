#include <gtest/gtest.h>

#include "voicemail/mailbox.h"

namespace {

TEST(Mailbox, PersonalGreetingFile)
{
    struct row {
        int account;
        char const* greeting;
        char const* file;
    };
    row const rows[] = {
        {12, "1", "recordings/personal12-1.wav"},
        {4711, "busy", "recordings/personal4711-busy.wav"},
        {3, "", "recordings/personal3-.wav"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.file);
        EXPECT_TRUE(mailbox::get_personal_file(r.account, str(r.greeting)) == r.file);
    }
}

}
