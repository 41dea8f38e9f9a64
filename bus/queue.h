#pragma once
// The control bus seen from the call-control half: the queue of messages
// for the SIP-server half.

// Posts the Reset message: the SIP-server half drops all calls.
void soap_reset();
// Messages waiting for the SIP-server half.
int srv_queue_size();
