#pragma once
// Mailboxes, their files and the message store: the rows of `messages`
// with their recordings below recordings/, and the notices that follow a new,
// read or deleted message (e-mail, message-waiting state, keys). Everything
// here runs under ctrl_run_mutex.

#include <set>

#include "features/frame.h"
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
// A message may go only to an extension that keeps a mailbox.
bool takes_messages(int account);

// The timers of a mailbox call: "inactive" (c_inactive) ends it, "stop"
// ends the caller's recording, "comment" the comment on a forwarded message.
extern str const c_stop_rec, c_stop_comment;
// The ID of every recording the mailbox starts and stops.
extern str const c_mailbox;

// The operator a mailbox's callers escape to: the extension's
// mailbox_escape, else the domain's; empty when neither is set.
str get_mailbox_escape(int domain, int account);

// A call in an account's mailbox is a call object of type "mailbox": the
// object is built from its row for one event and writes back, when it is
// destroyed, the columns it changed (is, if, i1 to i5). A handler that hands
// the call on sets cobj to 0 first.
class mailbox {
public:
    // The reasons of a Diversion value.
    static str const reason_unknown, reason_user_busy, reason_no_answer, reason_unavailable, reason_unconditional,
        reason_time_of_day, reason_do_not_disturb, reason_deflection, reason_follow_me, reason_out_of_service,
        reason_away;

    // ---- the call ----
    // leg 0: the call object's primary leg.
    mailbox(int call_object, int leg);
    ~mailbox();
    mailbox(mailbox const&) = delete;
    mailbox& operator=(mailbox const&) = delete;

    // The account in iu takes the call: the caller leaves a message, or the
    // owner (owner true, or the owner's own phone) manages the mailbox.
    void start(bool owner);
    // Straight to recording the first personal greeting.
    void start_rec_greeting();
    str get_initial_state(bool owner);
    str enter_usermode();
    int get_msg_new();
    int get_msg_old();

    void on_dtmf(str const& key);
    void goto_state(str const& new_state);
    void goto_next_message(bool advance);
    void on_timeout(str const& name, str const& argument);
    // Arms "inactive" for the seconds and five minutes more.
    void refresh_timer(int seconds);
    // Stops what plays; the call stays answered.
    void mute();
    // A code may be typed in this state: its keys stay out of the log. In
    // the announcement a digit begins the owner's code.
    bool keys_secret() const;
    // The call goes to the operator; false when there is none.
    bool try_escape();
    // The domain's external voicemail takes the call.
    void redirect_to_external(str const& destination);

    str get_audio_list();
    bool play_next_audio_file();
    void on_audio_end();
    void on_hangup();

    // The Diversion value of a call diverted on the account's behalf, in
    // the call object's diversion column (committed at once).
    static void set_diversion(int call_object, int account, str const& reason);
    // The calls that tell the account's cell phones of a new message.
    static void call_cell(int account);

    str call_id;
    int cobj = 0;
    int leg = 0;
    int user = 0;
    bool counted = false;
    str state;
    str files;
    str var1, var2, var3;
    int var4 = 0;
    str var5;

    // ---- the store ----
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
    // The bytes of the recording of a well-formed key, listed or not.
    static str html_file(int account, str const& key);
    // Stores an uploaded recording (a mono 8 kHz WAV file, else nothing
    // happens) and notes it in the account: the greeting's number, name_use,
    // the ringback column. 1 when stored; -1 when the key names a recording
    // and the data was not stored, or names a greeting outside 1 to 5; 0
    // for a key of none, or no data: nothing to store.
    static int save_file(int account, str const& key, str const& data);
    // Deletes the recording and its note, even when the file is gone.
    static bool remove_file(int account, str const& key);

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
    // Whether a row names the file. When none does, the file is deleted:
    // through the audio thread (behind the writes queued before it) when
    // through_media, else at once.
    static bool check_references(str const& file, bool through_media);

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
    // The mailbox-full e-mail of the account, when it has an address and
    // its email_mb_full is not "false".
    static void email_mb_full(int account, int call_object, int count);

private:
    cobj_frame frame_;
    str var4_text_;
    int var4_index_ = 0;

    str domain_column(str const& column) const;
    void arm(str const& name, int ms);
    void set_fax(bool on);
    void release();
    void hand_over(int account, str const& number);
    bool owner_phone() const;
    void pin_key(str const& key);
    void new_pin_key(char k);
    // The key tables of the owner's states; false for a state they do not
    // hold.
    bool menu_key(char k);
    bool message_key(char k);
    bool greeting_key(char k);
    bool forward_key(char k);
    int own_head() const;
    int target() const;
    void after_forward(bool vmail_too, bool queue);
    void mark(char const* attribute, str const& pause);
    void add_target_announcement(int account);
    std::set<str> greeting_keys() const;
    void set_greeting_keys(std::set<str> const& keys);
    void load_counts();
    str announcement_list();
    str message_count_list();
    str current_message_list();
    str greeting_list();
    str user_name_part(bool spelled_only);
    str next_message_list();
};

// Installs the mailbox for call control's dispatchers.
void install_mailbox();

// A recording below the working directory is complete: the message, the
// forwarded message's comment, the page or the call recording it belongs to
// is finished and announced.
void notify_file_written(str const& file);
// At start-up: the messages and call recordings that a crash or a stop
// cut off. One whose file holds audio is kept, its file made whole and its
// duration taken from it, and its owner told as of any new one; one without
// audio goes.
void recover_cut_recordings();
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
