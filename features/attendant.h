#pragma once
// The auto attendant's call object: a call to an auto-attendant account
// (greeting, menu) and a call to an extension (rung on every registration
// with its forwarding, screening and mailbox rules). Built from its `cobjs`
// row for one event; the destructor writes back what the handler changed.
// A handler that hands the call on (another feature, dial_a_number, the
// mailbox) sets cobj to 0 first, so that nothing is written over the new
// owner's row. Under ctrl_run_mutex.

#include <set>

#include "features/frame.h"
#include "features/screening.h"
#include "foundation/str.h"

class attendant {
public:
    static str const c_type_;
    static str const c_reason_missed;

    // leg 0: the call object's primary leg.
    attendant(int call_object, int leg);
    ~attendant();
    attendant(attendant const&) = delete;
    attendant& operator=(attendant const&) = delete;

    // ---- handlers ----
    void start(int extension, bool attendant_call);
    void start(str const& number, bool attendant_call);
    void on_audio_end();
    void on_audio_end_ext(str const& call_id);
    void on_dtmf(str const& key);
    void on_dtmf_ext(str const& call_id, str const& key);
    void on_timeout(str const& name, str const& argument);
    void on_ringback(str const& call_id);
    bool on_connect(str const& call_id);
    void on_error(int code, str const& call_id, str const& redirect);
    void on_hangup(bool primary);
    bool on_hold(bool primary);
    // A call object taken over by a star code becomes an attendant call on
    // that leg, with every feature variable empty.
    static void cast(int call_object, int leg);

    // ---- states and prompts ----
    void goto_state(str const& new_state);
    bool play_next_audio_file(str const& files);
    str get_audio_list();
    void refresh_hangup_timeout();
    void register_reminder(int seconds, str const& name);
    void register_operator_timeout();
    void register_welcome_loop_timeout();
    void register_key(int seconds, str const& argument);
    void mute();
    bool connected();
    void cancel();
    void hangup();
    void remove_recording();
    void send_missed();
    void set_first_lang();

    // ---- routing ----
    void goto_extension(int depth);
    void goto_extension(str const& number, int depth);
    void goto_extension_say();
    void redirect_to_number(str const& number);
    bool redirect_to_source(str const& number);
    void goto_mailbox(str const& reason);
    // The extension whose mailbox the number addresses with the domain's
    // mailbox prefix; 0 when none. Call control's is_direct_mailbox.
    static int direct_mailbox(int domain, str const& number);

    // ---- outcomes ----
    void on_busy();
    void on_unavailable();
    void on_blocked();
    void handle_error(str const& new_state, int code, str const& reason);
    static bool is_ringing(str const& state);
    static bool is_connected(str const& state);
    static bool park_reminder(int extension);

    // ---- the screening checks and cell phones as the attendant's steps ----
    // Rings every registration of the extension for auto-answer.
    void intercom(str const& destination);
    // Rings only the extension's cell phones.
    void call_cell(str const& destination);
    // The caller asked to say his name before the extension rings.
    void ask_for_name();
    // True when the call came from a cell phone whose owner it is bound to:
    // the caller is in the owner's menu.
    bool call_from_cellphone();

    // ---- night service, fax and call-back (not built: never taken) ----
    bool check_night();
    void check_fax();
    void clear_fax();
    bool allow_camp();

    // The auto attendant's files on the web pages: the path of the greeting
    // of that kind ("wavfile": "recordings/att<account>.wav") when the file
    // exists, else empty; and its play and delete links.
    static str html_wavfile(int user, str const& kind, str const& page);
    static str html_wavlink(int user, str const& kind, str const& page);

    // ---- frame ----
    str call_id;
    int cobj = 0;
    int leg = 0;
    int account = 0;
    int domain = 0;
    int attendant_row = 0;
    str state;
    str files;
    // i1: the target account and the digits typed (or the number routed).
    int target = 0;
    str digits;
    str name_file;       // i2
    str redirect_number; // i3
    str letters;         // i4
    str name_matches;    // i6
    int loop_count = 0;  // i7

    // The caller's extension (0: none) and its number in global form.
    int caller_extension() const;
    str caller_number() const;

private:
    cobj_frame frame_;
    str var1_, var7_;
    int i1_ = 0, i7_ = 0;

    void cancel_press();
    void start_afresh(str const& text);
    void greet();
    void arm(str const& name, int ms, str const& argument);
    void hangup_others();
    str cleaned(str const& column) const;
    bool usable_forward(str const& number);
    void ring();
    void follow(ring_result r);
    bool offer_callback(str const& offer);
};


// Installs the attendant for call control's dispatchers.
void install_attendant();
