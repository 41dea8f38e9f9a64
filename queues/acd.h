#pragma once
// The ACD queue: its call object (welcome, the waiting line with music and
// announcements, agent selection and ringing, the head-of-line order,
// connect), the notices to its application server, agent login with the
// availability records, and what the pages show of an ACD queue: its calls now and its latest finished
// calls, as table rows. They only read (the call objects of the queue and
// its call records). Under ctrl_run_mutex.

#include <map>
#include <set>

#include "callcontrol/appserver_fields.h"
#include "features/frame.h"
#include "foundation/str.h"
#include "foundation/timestamp.h"

// The names of the queue call's timers, shared by the files of its call
// object.
inline str const c_start_mute("mute");
inline str const c_start_prompt("prompt");
inline str const c_next_stage("next_stage");
inline str const c_user_timeout("user");
inline str const c_wait_timeout("wait");

// One row per call of the queue in call-object order: caller, called (with
// the answering agent), the state as one of the three labels, and the time in
// the present phase as minutes:seconds. The page and the flag do not change
// the rows.
str html_queue_list(int domain, int queue, str const& page, str const& connected_label, str const& ringing_label,
    str const& waiting_label, bool with_delete);
// The queue's latest count finished calls, newest first: when it ended its
// waiting, ringing and talking, caller, called, agent and the four durations.
str get_acd_call_list(int queue, int count);

// The queue's calls as a directory page for desk phones: ringing calls
// first, then waiting ones, each with the connect code and its leg as the
// number that picks it up, then connected ones with their agent. Every text
// is escaped for XML. Empty when the queue has no call.
str acd_directory_xml(int domain, int queue);

// The figures of the queue's day (today, or with previous_day the day that
// ended half an hour ago, in the time zone of the queue's domain) written
// into values: the counts by reason, the totals and averages of waiting,
// ringing, talk and hold time, the number of calls, the agents' rows and,
// with with_calls, the day's calls as rows. Other keys are left alone.
void get_acd_stat(int queue, std::map<str, str>& values, bool previous_day, bool with_calls);
// The agent's periods logged in to the queue on the day that starts at
// day_start, with the time logged in and the span from first to last. An
// open period counts only while the agent is logged in now.
str get_login_duration(int agent, int queue, atimestamp const& day_start, bool logged_in_now);

// The state word of an agent's extension, the first that holds: "dnd", "not
// registered" (where its hot seat is), "recovering" (its last call ended
// fewer than recover_seconds ago), "in call" (it has a leg), "available".
str get_agent_state(str const& name, int extension, int recover_seconds);
// The same for the agent called name in the domain, with the queue's (its
// acds row) recovery time, 5 seconds when below 1; empty when the name is no
// account of the domain.
str get_agent_info(int queue_row, str const& name, int domain);
// The agents' user names joined by ", ", in the set's order.
str get_agent_names(std::set<int> const& agents);
// Whether the agent may be offered the queue's call now (queue_row: its acds
// row): not on do-not-disturb, registered (where it is hot-seated), free of
// other calls unless the queue allows more, past its recovery time, and not
// held by a queue of higher priority with callers waiting.
bool extension_available(int call_object, int queue_row, str const& name, int agent, int recover_seconds);


// What the queues need of the layers above them, installed at start-up.
struct queue_services {
    // Posts the ACDWelcome notice for the queue's URI and the call to the
    // address (mgmt's documents and HTTP client); the answer's status is
    // only logged.
    void (*post)(str const& url, str const& queue, acd_welcome_element const& element) = nullptr;
};
inline queue_services queue_hooks;

// A queue call, built from its call object row for one event; the
// destructor writes back what the handler changed (nothing when cobj was
// set to 0 because the call went elsewhere). The queue state is written to
// the row as soon as it changes: the queue order searches the rows by it.
class acd {
public:
    static str const state_init, state_waiting, state_next, state_ringing, state_connected;
    static str const reason_redirect_waiting, reason_redirect_ringing, reason_hangup_waiting, reason_hangup_ringing,
        reason_user_interaction;

    // leg 0: the call object's primary leg.
    acd(int call_object, int leg);
    ~acd();
    acd(acd const&) = delete;
    acd& operator=(acd const&) = delete;

    // ---- the call in the queue ----
    void start();
    void enter_queue();
    void on_audio_end();
    void goto_state(str const& new_state);
    void set_audio_file(str const& list, bool loop);
    str get_moh_file() const;
    void check_for_ivr_connect();
    int waiting_position() const;
    void on_hangup(bool primary);
    bool on_hold(bool primary) const;
    bool ignore_hangup() const;
    void hangup();

    // ---- agent selection and ringing ----
    void next_stage();
    static std::set<int> available_agents(int call_object, int queue_account, int domain, bool escalation);
    static std::set<int> select_next_agent(int queue_row, std::set<int> const& available);
    int ring_agents(std::set<int> const& agents);
    void start_timeout();
    void force_agent_logout();
    static void put_agent_to_end(int queue_row, int agent);
    bool all_agents_are_logged_out(bool with_escalation) const;
    bool all_agents_are_not_registered(bool with_escalation) const;
    static bool logged_in(int extension, int queue_account);
    static bool logged_in(int extension);
    static int update_state();
    // The random keys of the "random" choice: the kernel's generator; a test
    // may put a seeded one here to make the choice repeatable.
    static int (*random_key)();

    // ---- queue order and events ----
    static int find_next(int queue_account, int exclude);
    static void pull_out_next(int queue_account, int exclude);
    void before_leaving_queue();
    void on_timeout(str const& name, str const& argument);
    void on_dtmf(str const& key);
    bool on_connect(str const& agent_call_id);
    void on_error(int code, str const& agent_call_id);
    void on_ringback(str const& agent_call_id);
    void goto_number(str const& destination, str const& reason);

    // ---- notices to the application server ----
    static void soap_acd_call(int queue_account, int call_object, str const& state, str const& reason);
    static void get_call_info(acd_welcome_element& element, int call_object, str const& state);

    // ---- agent login ----
    static bool log_in(int extension, int queue);
    static bool log_out(int extension, int queue);
    static bool log_in(int extension);
    static bool log_out(int extension);
    static void track_availability(int extension, int queue, str const& reason, str const& action);
    static void track_availability(int extension, str const& reason, str const& action);

    // The callers (display names in the queue's domain) of the queue's calls
    // that still wait for an agent: states "init", "waiting" and "next".
    // Distinct texts, ascending; a caller without a name is left out.
    static std::set<str> get_waiting_calls(int acd_account);

    // ---- frame ----
    str call_id;
    int cobj = 0;
    int leg = 0;
    int account = 0; // the queue
    int domain = 0;
    int queue_row = 0; // its acds row
    str state;
    str files;
    str var1, var2, var3;
    int var4 = 0;

private:
    cobj_frame frame_;
    str var4_text_;
    int var4_loaded_ = 0;

    void write_back();
    str column(str const& name) const;
    void arm(str const& name, int ms);
    void cancel(str const& name);
    void state_changed();
    void send_connect_email();
    str agent_list(bool with_escalation) const;
};

// Installs the queues for call control and the accounts' agent login.
void install_acd();
