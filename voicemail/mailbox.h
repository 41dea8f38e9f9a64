#pragma once
// Mailboxes and their files.

#include "foundation/str.h"

class mailbox {
public:
    // "recordings/personal<account>-<greeting>.wav": the personal greeting
    // of an account.
    static str get_personal_file(int account, str const& greeting);
    // "recordings/name<account>.wav": the account's recorded name.
    static str get_name_file(int account);
};
