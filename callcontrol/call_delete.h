#pragma once
// Ends a call on behalf of an operator (a web page, a text call-control
// client). Under ctrl_run_mutex.

// A call waiting in a queue or a hunt group leaves it through the queue's or
// group's own hang-up handling, as if the caller had hung up; any other call
// object is hung up with 486.
void web_call_delete(int call);
