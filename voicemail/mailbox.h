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
    // "recordings/ringback<account>.wav": the account's own ringback tone.
    static str get_ringback_file(int account);

    // An extension's recording named by the key ("personalN", "name",
    // "ringback"): its path when it exists (a greeting only when its number
    // is listed in personal_greetings), else empty. The page is not used.
    static str html_wavfile(int account, str const& key, str const& page);
    // The play and delete links of that recording when it exists.
    static str html_wavlink(int account, str const& key, str const& page);
};
