#pragma once
// Outside calls: the object that owns a call towards a number through the
// dial plan. It asks for what the dial plan or the calling card wants first
// (extension and PIN, a PIN, a client matter code, the number), places the
// number, follows the outside leg through ringing, answer and failure (trunk
// failover, then the alternative numbers), ends the call at its time limit
// and lets an identified caller dial again. Also the exchange with a
// calling-card application server. Built afresh for each event from its
// call object row; under ctrl_run_mutex.

#include "callcontrol/appserver_fields.h"
#include "features/frame.h"
#include "foundation/str.h"

class extcall {
public:
    static str const state_noise, state_ringing_noaudio, state_ringing_audio, state_notallowed,
        state_enter_extension, state_enter_pin, state_wrong_pin, state_enter_number, state_enter_number_nowarn,
        state_wait_server, state_id_not_exist, state_permission, state_disconnected, state_empty, state_connected,
        state_busy, state_error, state_callback_ask, state_callback_number, state_auth_pin, state_wrong_auth_pin,
        state_auth_cmc, state_wrong_auth_cmc, state_wait;
    // Wrong PINs a call may enter before it is hung up.
    static constexpr int max_pin_tries = 3;

    // leg 0: the call object's primary leg.
    extcall(int call_object, int leg);
    ~extcall();
    extcall(extcall const&) = delete;
    extcall& operator=(extcall const&) = delete;

    void start(str const& number);
    void start_with_destination();
    void start_with_pin();
    void goto_state(str const& state);
    void goto_number(str const& number, str const& limit);
    bool try_number(str const& number, int preference);
    str get_audio_list();
    bool play_next_audio_file();
    void mute();
    // A code is asked for: its keys stay out of the log.
    bool keys_secret() const;
    bool connected();
    void hangup();

    void on_ringback(str const& call_id, bool has_audio);
    bool on_connect(str const& call_id);
    void on_error(int code, str const& reason, str const& call_id);
    void on_hangup(bool primary);
    void on_timeout(str const& name, str const& argument, int leg);
    void on_audio_end();
    bool on_hold(bool primary);
    void on_dtmf(str const& key);

    // The calling-card application server: login of a typed account and the
    // credit for a destination; the answers come to web_callback.
    void authenticate_user(str const& url, str const& account);
    void request_credit(str const& url, str const& account, str const& destination);
    void on_authentication(bool found, str const& credit, str const& pin, str const& from);
    void on_credit(str const& destinations, int seconds, str const& from);

    str const& get_state() const { return state; }

private:
    bool is_callingcard() const;
    int card_row() const;
    str card(str const& column) const;
    bool leg_has_trunk_and_extension() const;
    // Neither the expected code nor the keys typed against it hold a PIN:
    // the code names the account whose "mb_pin" is meant ("u" and its id)
    // or holds the keyed digest of a PIN a server gave ("h"); the keys are
    // kept as their count and keyed digest. The PIN is read when compared.
    void expect_pin_of(int account);
    void expect_pin(str const& pin);
    int expected_length() const;
    void add_pin_key(char key);
    int typed_count() const;
    bool expected_matches(str const& typed) const;
    // A PIN typed against the expected code: counted for the source, logged,
    // and the call hung up at the last wrong one (false: the object is done).
    bool pin_checked(bool right);
    // One key of a PIN entry: still waiting, the PIN checked right or wrong,
    // "*" to start again, another key, or the call ended (the last wrong).
    enum class pin_outcome { wait, right, wrong, again, other, ended };
    pin_outcome pin_key(char key);
    void redial_or_hangup();
    void end_outside_call();
    bool post_request(str const& url, card_request const& request);
    void callback_element(str const& number);

    cobj_frame frame_;
    str call_id;
    int cobj = 0;
    int leg = 0;
    int account = 0;
    int domain = 0;
    str state;
    str files;
    str payer;
    str code;
    str destination_column;
    str destination;
    str alternatives;
    str limit;
    str digits;
    str tries;
};

// A switch column of a calling card ("callback", "intern") is on.
bool card_switch(str const& value);

// The dial-completion rule of a calling card for the digits so far: '#'
// dial now, 'T' dial after five seconds without a key, ' ' wait.
char check_autodial(str const& digits, str const& rule);
// Whether the client matter code is accepted for the account.
bool find_cmc(int account, str const& code);

// The answer of the outbound HTTP client to a calling-card request; the tag
// names the call and the Call-ID it was sent for.
void extcall_web_callback(str const& tag, str const&, str const&, int code, str const& body, str const& content_type);

// What the outside calls need of the management layer above them: the
// request's document and the outbound HTTP client. Unset, no request is sent and the caller hears the
// wrong-id prompt.
struct extcall_web_services {
    // False when the URL is no "http://" or "https://" URL: nothing is sent.
    bool (*post)(str const& tag, str const& url, card_request const& request,
        void (*completion)(str const&, str const&, str const&, int, str const&, str const&)) = nullptr;
};
inline extcall_web_services extcall_web;

// Lets call control build the object for outside calls; once at start-up.
void install_extcall();
