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
    // The application server's answer: the destination, empty to hang up.
    void on_application_answer(str const& destination);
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

// What an IVR node needs of the management layer above it: its input
// posted to the node's application server, whose answer comes back through
// ivrnode_answer with the same tag. Unset, nothing is sent and the caller
// stays in the node.
struct ivrnode_web_services {
    void (*post)(str const& tag, str const& url, str const& call_id, str const& output, str const& from, str const& to,
        str const& ip_address) = nullptr;
};
inline ivrnode_web_services ivrnode_web;

// The destination that the application server answered for the request
// with that tag; empty hangs the call up. ctrl_run_mutex held.
void ivrnode_answer(str const& tag, str const& destination);

// Installs the IVR node for call control's dispatchers.
void install_ivrnode();
