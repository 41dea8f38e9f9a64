#pragma once
// Text messages between accounts: a text goes to every registration of the
// recipient as one SIP request each (SendMessage to the SIP server).

#include "foundation/str.h"

// The sender's and recipient's accounts; the subject becomes a Subject
// header when there is one. The number of registrations addressed (the
// request is posted also for none). Under ctrl_run_mutex.
int send_im(int sender, int recipient, str const& body, str const& type, str const& subject);
// The same to the one binding (a registrations row) alone.
void send_im_binding(int registration, int sender, int recipient, str const& body, str const& type,
    str const& subject);
// Hands send_im to call control's Message handler; at start-up.
void install_send_im();
