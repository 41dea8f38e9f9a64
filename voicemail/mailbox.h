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

    // The message store as the web pages use it (under ctrl_run_mutex).
    // Deletes the message row and, when no other row names the same file
    // (copies share one), its recording below recordings/.
    static void delete_message(int row);
    // The account's messages by state: recorded calls ("rec") and unsent
    // recordings ("msg") are no messages; urgent and private ones are counted
    // again in their own counters.
    static void count_messages(int account, int& fresh, int& saved, int& fresh_urgent, int& saved_urgent,
        int& fresh_private, int& saved_private);
    // The account's message-waiting state "new/saved (urgent new/urgent
    // saved)" stored when it changed (which notifies its phones), unless
    // its mwi switch is "false".
    static void send_mwi(int account);
};
