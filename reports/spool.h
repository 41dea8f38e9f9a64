#pragma once
// The spool folder of the e-mail records and its one lock. Record names come
// from the sequence file, never from a caller, and stay below "spool".

#include <mutex>

#include "foundation/mutex.h"
#include "foundation/str.h"

// Guards the sequence file and the names of the records; never held while
// waiting for ctrl_run_mutex.
extern std::mutex email_mutex;
// One count per spooled record; the e-mail thread waits on it.
extern semaphore email_sema;

// "spool/%07d-%02d.msg".
str spool_name(int sequence, int attempt);
// Writes a new record (attempt 00) whole under a fresh name, never over
// another, and wakes the thread; false, and a log line, when it could not.
bool spool_record(str const& text);
// The record goes back under the next sequence number with the next
// attempt (the rename keeps the time it was first spooled); email_mutex
// held. Its new name; empty, and a log line, when it could not.
str spool_requeue(str const& file, int attempt);
// The attempt number of a record's file name.
int spool_attempt(str const& file);
