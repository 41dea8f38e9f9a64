#pragma once
// The data that features below the management layer hand to it for their
// messages to external application servers; the documents themselves are
// built in one place (mgmt/appserver.h).

#include "foundation/str.h"

// One queue call as reported to the application server.
struct acd_welcome_element {
    str call_id;
    str from;
    str to;
    str state; // of the event, else the queue's current one
    str extension; // user@domain noted on the call, empty when none
    int duration = 0; // whole seconds of the current segment
    str agent; // user name noted on the call, empty when none
    str reason; // of the event, empty when none
};

// A calling-card request: the login of a typed account, or (credit) the
// credit for a destination; the parameters are sent when set.
struct card_request {
    bool credit = false;
    str call_id;
    str unique_id;
    str account;
    str destination;
    str from;
    str to;
    str parameter1, parameter2, parameter3;
};
