#pragma once
// Call recording as call control decides it: which legs an answer records
// (the accounts' recording flags), the file names from the template, the
// recordings a phone turns on and off, and client matter codes that rename
// pending recordings. The SIP-server half writes the files. Under
// ctrl_run_mutex.

#include "foundation/str.h"

// Whether the flag column of the account (extension, hunt group or queue)
// is on; anything but "true" or "false" there defers to the domain column.
bool check_recording_flags(int account, str const& column, int domain, str const& domain_column);
// A value that goes into a recording's path: only [A-Za-z0-9+@._-] is kept
// and leading dots are dropped, so that it can neither leave its folder nor
// name a hidden file.
str recording_name_part(str const& value);
// The file name a template gives; every substituted value is reduced by
// recording_name_part. Empty when the result would not stay below
// "recordings".
str substitute_template(str const& templ, int domain, int account, str const& direction, str const& caller_number,
    str const& called_number, str const& time_zone, str const& cmc, str const& call_id, str const& extra);
// Fills an empty date with the local time text of the zone.
void make_sure_date_is_set(str& date, str const& time_zone);
// An automatic recording ("tape") of the leg on behalf of the account.
void start_recording(int cobj, int leg, int account, str const& direction, str const& extra);
// The automatic recordings an answer starts, by the call's type.
void record_on_connect(int cobj, int primary, int leg, str const& type);
// The domain has an in-call code, so connected legs report their keys.
bool wait_for_record_keys(int domain);
// The client matter code of the call: each pending recording name of its
// legs with "%cmc%" is renamed on its own, and `rec` follows.
void call_set_cmc(int cobj, str const& cmc);
// A new code by the rule ("R<n>" random digits, "A<width>" the domain's
// counter), set on the call and returned.
str call_add_cmc(int cobj, int domain, str const& rule);
// SetRecording and ChangeRecordFilename.
void soap_set_recording(str const& call_id, str const& id, str const& file, bool compress, bool append);
void soap_change_record_filename(str const& call_id, str const& id, str const& file);
// A file of the SIP-server half is complete (ok) or was lost: an on-demand
// recording becomes a message of its mailbox only when it was written.
// False when the file is no on-demand recording.
bool notify_file_written(str const& file, bool ok);
// Every other written file goes to the voicemail, which sits above call
// control (installed at start-up; unset: nothing).
inline void (*recording_file_written)(str const& file) = nullptr;
// Forgets the on-demand recordings waiting for their files: all calls were
// cleared.
void recording_clear_pending();
// The bus handler of FileWritten.
void install_recording_handlers();
// On-demand recordings of a call that may wait for their file at once.
constexpr int max_pending_recordings = 8;
