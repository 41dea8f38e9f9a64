#pragma once
// The feature objects as the leg events see them: one is built from the call
// object (and the leg the event is about) for one handler call. The auto
// attendant here is the least one that rings an extension; the features
// above call control come in through their hooks (feature_hooks.h), and
// one whose hook is not installed ends the call where it would otherwise
// wait for it.
// Under ctrl_run_mutex.

#include "foundation/str.h"

namespace feature {

// The call object and the leg of one event; leg 0 for those built from the
// call object alone.
struct view {
    int cobj = 0;
    int leg = 0;
    view(int c, int l)
        : cobj(c)
        , leg(l)
    {
    }
};

// An extension rung on each of its bindings: ringback to the caller, the
// first answer connects, the caller's end or the last failed binding ends
// the call.
struct attendant : view {
    using view::view;
    void on_ringback(str const& call_id);
    bool on_connect(str const& call_id);
    void on_error(int code, str const& call_id, str const& redirect);
    void on_hangup(bool primary);
    bool on_hold(bool primary);
    void on_dtmf(str const& keys);
    void on_dtmf_ext(str const& call_id, str const& keys);
    void on_audio_end();
    void on_audio_end_ext(str const& call_id);
    void on_timeout(str const& name, str const& argument);
};

// An outside call (queues/extcall.h, through extcall_hooks): a number
// dialled through the dial plan, a calling card, the attendant's outside
// access.
struct extcall : view {
    using view::view;
    void start(str const& number);
    void start_with_destination();
    void start_with_pin();
    void on_ringback(str const& call_id, bool has_sdp);
    bool on_connect(str const& call_id);
    void on_error(int code, str const& explanation, str const& call_id);
    void on_hangup(bool primary);
    bool on_hold(bool primary);
    void on_dtmf(str const& keys);
    void on_audio_end();
    void on_timeout(str const& name, str const& argument, int leg);
};

struct hunt : view {
    using view::view;
    void on_ringback(str const& call_id);
    bool on_connect(str const& call_id);
    void on_error(int code, str const& call_id);
    void on_hangup(bool primary);
    bool on_hold(bool primary);
    void on_dtmf(str const& keys);
    void on_audio_end();
    void on_timeout(str const& name, str const& argument);
    str get_moh_file();
};

struct acd : view {
    using view::view;
    void on_ringback(str const& call_id);
    bool on_connect(str const& call_id);
    void on_error(int code, str const& call_id);
    void on_hangup(bool primary);
    bool on_hold(bool primary);
    void on_dtmf(str const& keys);
    void on_audio_end();
    void on_timeout(str const& name, str const& argument);
    str get_moh_file();
    // The call leaves the queue: the next waiting call may be offered to the
    // same agent.
    void before_leaving_queue();
};

struct hoot : view {
    using view::view;
    void on_ringback(str const& call_id);
    void on_connect(str const& call_id);
    void on_error(int code, str const& call_id);
    void on_hangup(bool primary);
    bool on_hold(bool primary);
    void on_audio_end();
    void on_audio_end_ext(int leg);
    void on_timeout(str const& name, str const& argument);
    // Starts the next waiting page of the paging group, if any.
    static void next_playback(int account);
};

struct caller : view {
    using view::view;
    void on_connect(str const& call_id);
    void on_error(int code, str const& call_id, str const& redirect);
    bool on_hold(bool primary);
    void on_dtmf(str const& keys);
    void on_audio_end();
    void on_timeout(str const& name, str const& argument);
};

struct mailbox : view {
    using view::view;
    void on_hangup();
    void on_dtmf(str const& keys);
    void on_audio_end();
    void on_timeout(str const& name, str const& argument);
};

struct conference : view {
    using view::view;
    void on_hangup();
    void on_dtmf(str const& keys);
    void on_audio_end();
};

struct orbit : view {
    using view::view;
    void on_hangup();
    void on_dtmf(str const& keys);
    void on_audio_end();
    void on_timeout(str const& name, str const& argument);
};

struct starcode : view {
    explicit starcode(int c)
        : view(c, 0)
    {
    }
    bool on_hold(bool primary);
    void on_dtmf(str const& keys);
    void on_audio_end();
};

struct srvflag : view {
    using view::view;
    void on_dtmf(str const& keys);
    void on_audio_end();
};

struct ivrnode : view {
    using view::view;
    void on_dtmf(str const& keys);
    void on_audio_end();
    void on_timeout(str const& name, str const& argument);
};

} // namespace feature

// What the exchange's call placement and the feature objects give the leg
// events: the ringback code of a leg (180 or 183) and the end of the
// confirmation announcement on a leg whose symbol names "mailbox".
int get_ringback_code(int leg);
bool check_mailbox_action(int leg);
