#pragma once
// Calls the exchange places itself: wake-up and call-back calls, and the
// message-waiting call that tells an account's cell phone of a new message.
// A call object of type "caller" rings its first party and, once that
// answers, plays the purpose's prompt and acts on one key. Under
// ctrl_run_mutex.

#include "foundation/str.h"

// Places the wake-up and call-back calls that are due.
void process_wakeup_elements();
// Rebuilds the pending wake-up calls from the extensions' wake-up columns.
void rebuild_wakeup_list();

class caller {
public:
    // A new call object of type "caller" for the account, state "idle",
    // with no leg yet.
    static caller call_object(int account, str const& from, str const& to);
    // Rings the number (an account of the domain, else an outside number
    // through the dial plan); the answering party hears that the mailbox
    // holds a new message and reaches it with "1". A call that cannot be
    // placed is hung up with 486.
    void start_mwi(str const& number, int seconds);
    // Rings the first party; false when nothing could be rung.
    bool create_call(str const& number, str const& tag, bool auto_answer);

    int cobj = 0;
    int leg = 0;
};

// Installs the message-waiting call for call control's dispatchers.
void install_caller();
