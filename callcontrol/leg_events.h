#pragma once
// What the SIP-server half reports about a leg, as call control acts on it:
// responses to its INVITE, its end, hold and retrieve, keys, the end of its
// play list and its named timers. Each finds the leg by its bus name (the
// `id` column) and hands the event to the feature object of the call. Under
// ctrl_run_mutex.

#include "foundation/str.h"

struct dialog_response_input {
    str call_id;
    int code = 0;
    str explanation;
    unsigned int cseq = 0;
    str method;
    str state;
    str redirect;
    bool has_sdp = false;
    // Not from the bus: the confirmation key replays the answer it held.
    bool confirmed = false;
};

struct dialog_hangup_input {
    str call_id, reason, report;
};

struct dialog_eof_input {
    str call_id, file;
};

struct dialog_dtmf_input {
    str call_id, dtmf;
};

struct dialog_hold_input {
    str call_id, state;
};

struct dialog_timeout_input {
    str call_id, arg1, arg2;
};

// Ringback, the confirmation-key prompt, connecting the answer, errors.
void dialog_response(dialog_response_input const& input);
// Listeners, the feature object's hang-up, then the leg's teardown.
void dialog_hangup(dialog_hangup_input const& input);
// The feature object's hang-up of a leg whose peer hung up (or that a stop
// ends as if it had): the feature keeps what it keeps then (a message, a
// recorded page, a missed-call record) and ends the rest of its call.
void feature_leg_hangup(int cobj, int leg);
// Hold time, the other side's music on hold, retrieve.
void dialog_hold(dialog_hold_input const& input);
// The confirmation key, the in-call recording codes, the feature object.
void dialog_dtmf(dialog_dtmf_input const& input);
void dialog_eof(dialog_eof_input const& input);
// "tocrg" is the charging tick; other names go to the feature object.
void dialog_timeout(dialog_timeout_input const& input);

// The in-call digits a leg keeps: the longest recording code that can match
// is this long, so older keys are dropped.
constexpr int dtmf_digits_kept = 32;
// A pause longer than this starts a new collection.
constexpr int dtmf_pause_ms = 5000;

// "$t/ringback.wav" to the call's caller with the code get_ringback_code
// gives for that leg.
void play_ringback(int cobj);
// On-demand recording of the leg: "on" starts one into a new message of the
// leg's account, "off" stops it; anything else is ignored.
void dialog_rec(str const& call_id, str const& state);
