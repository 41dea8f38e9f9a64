#pragma once
// The two queues of the control bus. srv_queue carries envelopes from the
// call-control half to the SIP-server half, ctrl_queue (kept with the process
// objects, runtime/process.h) the other way. Posting appends the whole string
// and arms a zero-delay timer on the other half's timer queue; the timer's
// drain hands every waiting envelope to that half's dispatcher, in posting
// order. Posting never runs a handler.
//
// Lock order on the SIP-server half: srv_run_mutex before srv_queue_mutex.
// The queue locks are held only for one push, pop or size query.

#include <atomic>
#include <initializer_list>
#include <list>

#include "bus/envelope.h"
#include "foundation/mutex.h"
#include "foundation/str.h"
#include "foundation/timeout.h"

extern std::list<str> srv_queue;
extern mutex srv_queue_mutex;
// The drain timers: on sip_thread_queue and on http_thread_queue.
extern timeout pbxsrv_soap_timeout;
extern timeout tolmund_soap_timeout;

// Envelopes handed to each half's dispatcher since start, for the status
// figures and the benchmark.
extern std::atomic<unsigned long> srv_messages_handled;
// Envelopes posted to srv_queue since start: once srv_messages_handled has
// reached a value read here, everything posted before is handled.
extern std::atomic<unsigned long> srv_messages_posted;
extern std::atomic<unsigned long> ctrl_messages_handled;
// Envelopes posted to ctrl_queue since start.
extern std::atomic<unsigned long> ctrl_messages_posted;

// Any thread: append to srv_queue / ctrl_queue and arm the drain. A burst of
// posts leaves one pending drain.
void pbxsrv_post(str const& envelope);
void out_post(str const& envelope);
// The same, logged as `shown`: an envelope whose text must not reach the log
// (a key typed while a code is asked for).
void out_post_shown(str const& envelope, str const& shown);

// SIP timer thread, srv_run_mutex held: drains srv_queue into handle_ssoap,
// giving srv_run_mutex up between messages. After a message that started a
// leg the drain stops and its timer takes the rest 5 ms later; the thread
// serves its other timers in that pause.
void pbxsrv_soap();
// Control timer thread, ctrl_run_mutex held for the whole drain: drains
// ctrl_queue into soap_on_request.
void tolmund_soap();

// Take the first envelope off ctrl_queue / srv_queue under the queue's
// lock; false when the queue is empty.
bool ctrl_queue_pop(str& envelope);
bool srv_queue_pop(str& envelope);
// Messages waiting for the SIP-server half, and for the call-control half.
// Their sum is how far behind the exchange is with the calls it has taken.
int srv_queue_size();
int ctrl_queue_size();
// Milliseconds the oldest message waiting in either queue has waited; 0
// when both are empty. How late the exchange answers the calls it took.
int bus_oldest_wait_ms();

// Call-control end: the body (message elements) in an envelope. Also the
// envelope of the HTTP posts to application servers and of the SOAP
// management answers.
str soap_put_in_envelope(str const& body);
// Call-control end: wraps the body and posts it to the SIP-server half.
void soap_send(str const& body);
// The same for a body of one element (open, the fields in order, close),
// written with its envelope in one block of the final size: byte for byte
// what soap_send of that body built with bus_add_text posts.
void soap_send_element(str const& open, std::initializer_list<bus_out_field> fields, str const& close);
// SIP-server end: wraps the body ("<env:Body/>" when empty) and posts it to
// the call-control half.
void soap_send_request(str const& body);
// The same, logged as the body `shown`.
void soap_send_request_shown(str const& body, str const& shown);
// The same for a body of one element, in one block as soap_send_element
// writes it: byte for byte what soap_send_request of that body posts.
void soap_send_request_element(str const& open, std::initializer_list<bus_out_field> fields, str const& close);

// Posts the Reset message: the SIP-server half drops all calls.
void soap_reset();
