#pragma once
// Mailboxes, their files and the message store: the rows of `messages`
// with their recordings below recordings/, and the notices that follow a new,
// read or deleted message (e-mail, message-waiting state, keys). Everything
// here runs under ctrl_run_mutex.

#include "foundation/str.h"

// The kinds of `messages` rows.
extern str const messages_type_com, messages_type_vmail, messages_type_msg, messages_type_rec, messages_type_page,
    messages_type_email;

// "recordings/comment<row>.wav": the spoken comment of a forwarded message.
str get_comment_file(int row);
// "%d:%02d:%02d" from an hour on, else "%02d:%02d".
str get_duration(int seconds);
// Copies message row of owner to the account target whose number was typed:
// an extension, the logged-in agents of a queue or the stages of a hunt
// group, each extension once. False when the target names no recipient.
bool copy_a_message(int target, int owner, int row, str const& number);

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

    // A new row of the account's (new, from and to of the call object) with
    // its file name "recordings/msg<row>.wav"; the row id.
    static int allocate_message(int call_object, int account, str const& type);
    // Stops the mailbox recording of the call and keeps the row as a
    // message, or deletes it when it lasted less than min_seconds. True when
    // kept.
    static bool end_of_recording(int call_object, int row, int min_seconds);
    // Deletes the row, and its recording when no other row names the file
    // (copies share one) and it lies below recordings/.
    static void delete_message(int row);
    // Every row of the Call-ID (a message and its copies), each owner's
    // indicator updated. Nothing for an empty Call-ID.
    static void delete_message(str const& call_id);
    // Marks every row of the Call-ID read and updates the owners'
    // indicators; an empty Call-ID marks nothing.
    static void mark_as_read(str const& call_id);
    // The same for a single row that has no Call-ID.
    static void mark_row_as_read(int row);
    // Deletes the account's recordings that were never sent on ("msg").
    static void cleanup_temp(int account);
    // The account's messages as "row:number" entries, new ones first,
    // numbered in row order; recorded calls and unsent recordings are no
    // messages. A row whose file vanished goes once it is a minute old.
    static str count_messages(int account, int& new_messages, int& saved_messages, int& new_urgent, int& saved_urgent,
        int& new_private, int& saved_private);
    // Whether a row names the file; with remove, the file is deleted when
    // none does.
    static bool check_references(str const& file, bool remove);

    // "new/saved (new urgent/saved urgent)" stored when it changed, which
    // sends the NOTIFY, unless the account's mwi is "false"; the keys that
    // show the account are refreshed in any case.
    static void send_mwi(int account);
    // The voicemail e-mail of the message by the owner's email_vmail
    // ("attach", "plain"), then its vmail_option ("delete", "read").
    static void send_vmail(int row);
    // The notices of a message just kept: the copies its owner's
    // mailbox_access asks for, then e-mail and indicator of the owner.
    static void send_new_message(int row);
};

// A recording below the working directory is complete: the message, the
// forwarded message's comment, the page or the call recording it belongs to
// is finished and announced.
void notify_file_written(str const& file);
// The MailboxFile notice to the application server of soap_mailbox_file;
// nothing when that is empty.
void send_soap_file_written(str const& call_id, str const& file, str const& purpose);

// What the mailbox needs of the layers above it, installed at start-up.
struct voicemail_services {
    // Posts the body with the extra headers to the address (mgmt's HTTP
    // client); the answer is not looked at.
    void (*post)(str const& url, str const& body, str const& headers) = nullptr;
};
inline voicemail_services voicemail_hooks;
