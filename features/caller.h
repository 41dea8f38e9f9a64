#pragma once
// Calls the exchange places itself: the camp-on call-back, the
// message-waiting call to a cell phone, click-to-dial, the wake-up call and
// the calling-card call-back. A call object of type "caller" rings its first
// party and, once that answers, plays the purpose's prompt and acts on one
// key (click-to-dial with auto answer dials at once); then it hands the call
// on to the attendant, the mailbox, the router or the outside call, or ends
// it. Under ctrl_run_mutex.

#include "foundation/str.h"

// Places the first due wake-up or call-back call (one per keep-alive pass).
void process_wakeup_elements();
// Rebuilds the pending wake-up calls from the extensions' wake-up columns.
void rebuild_wakeup_list();
// Three or four typed digits as the wake-up time text of the account
// ("930" 9:30, "0730" 07:30), written to its column, which schedules the
// call; empty digits clear it. Returns the text.
str set_wakeup(int account, str const& digits);
// Whether typed digits are a time of day; complete: "#" ended the input,
// else three digits that could start a four-digit time wait for more.
bool is_24h(str const& digits, bool complete);

class caller {
public:
    // A new call object of type "caller" for the account, state "idle",
    // with no leg yet. The first party sees To as its caller and From as
    // itself.
    static caller call_object(int account, str const& from, str const& to);

    // Each rings the first party (an extension of the account's domain, else
    // an outside number through the dial plan) and keeps what the answer
    // needs; seconds: how long the answering party has for a key. A call that
    // cannot be placed is hung up with 486.
    // "1" connects to the account through the attendant, "2" ends; swap:
    // From and To are exchanged before the attendant takes it.
    void start_camp(str const& number, bool swap, int seconds);
    // "1": the account's mailbox.
    void start_mwi(str const& number, int seconds);
    // "1": dials the destination. False (logged) when nothing could be rung.
    bool start_clickdial(str const& number, str const& destination, str const& tag, int seconds);
    // Auto answer, and the destination dialled at the answer.
    bool start_clickdial2(str const& number, str const& destination, str const& tag, int seconds);
    // "1": the number is routed again (to its conference).
    void start_clickconf(str const& number, str const& destination, int seconds);
    // The current time, and "1" to snooze five minutes. name: the account's
    // user name.
    void start_wakeup(str const& number, str const& name, int seconds);
    // After two seconds of silence or at any key, the callee continues as a
    // calling-card call through the card account (decimal id) charged to
    // the user (account id).
    void start_callback(str const& number, str const& card, str const& user, str const& tag, int seconds);

    // Rings the first party; false when nothing could be rung.
    bool create_call(str const& number, str const& tag, bool auto_answer);
    void turn_from_to_around();
    // The call-back continues as a calling-card call.
    void goto_callcard();

    // The snooze time of a wake-up call answered at hour:minute, "h:m"
    // without leading zeros.
    static str snooze_text(int hour, int minute);

    int cobj = 0;
    int leg = 0;

private:
    bool start_click(
        str const& purpose, str const& number, str const& destination, str const& tag, int seconds, bool auto_answer);
};

// Installs the caller object for call control's dispatchers.
void install_caller();
