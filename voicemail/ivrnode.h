#pragma once
// IVR nodes: a caller hears the node's announcement and keys digits, which
// the node's rules turn into a destination, a list of actions, or a question
// to an application server. The object is built from the call object's row
// for one event and writes back, when destroyed, the columns it changed
// (is, if, i1). Everything here runs under ctrl_run_mutex.

#include "features/frame.h"
#include "foundation/str.h"

class ivrnode {
public:
    // leg 0: the call object's primary leg.
    ivrnode(int call_object, int leg);
    ~ivrnode();
    ivrnode(ivrnode const&) = delete;
    ivrnode& operator=(ivrnode const&) = delete;

    void start(str const& argument);
    // One key of the caller, or the pseudo digit "E" (end of the
    // announcement) or "T" (time-out).
    void on_dtmf(str const& key);
    void on_timeout(str const& name, str const& argument);
    void on_audio_end();
    // True when a rule matched the subject and the call went on.
    bool header_routing(str const& subject, str const& rules);
    void switch_account(str const& destination, bool use_application);
    void register_timeout();
    bool play_next_audio_file();
    str get_audio_list();
    void hangup();

    str call_id;
    int cobj = 0;
    int leg = 0;
    int account = 0;
    int node = 0;
    str state, digits, files;

private:
    cobj_frame frame_;
    int domain_ = 0;

    str column(str const& name) const;
    void dial(str const& destination);
    void run_actions(str const& destination, str const& list);
};

// Installs the IVR node for call control's dispatchers.
void install_ivrnode();
