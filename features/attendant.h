#pragma once
// The auto attendant's call object: a call to an auto-attendant account
// (greeting, menu) and a call to an extension (rung on every registration
// with its forwarding, screening and mailbox rules). Built from its `cobjs`
// row for one event; the destructor writes back what the handler changed.
// A handler that hands the call on (another feature, dial_a_number, the
// mailbox) sets cobj to 0 first, so that nothing is written over the new
// owner's row. Under ctrl_run_mutex.

#include <map>
#include <set>

#include "features/frame.h"
#include "features/screening.h"
#include "foundation/str.h"
#include "sip/from_to_spec.h"

class attendant {
public:
    static str const c_type_;
    static str const c_reason_missed;
    // What the keys typed so far amount to (process_input,
    // process_name_input); the empty text: wait for more.
    static str const c_complete, c_name_mode, c_select, c_mailbox, c_redir, c_newlanguage;
    // "*#" begins a service code; "pound" completes numbers by "#"; "lang"
    // is the prompt of a language entry; "start" begins with dial-by-name.
    static str const c_escape, c_pounds, c_input_lang, c_direct_dial_by_name;

    // leg 0: the call object's primary leg.
    attendant(int call_object, int leg);
    ~attendant();
    attendant(attendant const&) = delete;
    attendant& operator=(attendant const&) = delete;

    // ---- handlers ----
    // cleared: the call's other legs and timers were ended just before.
    void start(int extension, bool attendant_call, bool cleared = false);
    void start(str const& number, bool attendant_call);
    void on_audio_end();
    void on_audio_end_ext(str const& call_id);
    void on_dtmf(str const& key);
    void on_dtmf_ext(str const& call_id, str const& key);
    str get_audio_list_ext();
    bool play_next_ext_file(int leg, str const& files);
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
    // The call-back offer heard this often without a key ends in the
    // mailbox (or the busy or no-answer end without one).
    static constexpr int offer_rounds = 2;
    void end_offer_unanswered();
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

    // ---- the keypad menu ----
    str process_input(char key);
    bool check_redirect(str const& input_column, str const& prompt_column, str const& code_column, char key,
        bool& may_grow, str& result);
    // False when the number is one of the attendant's excluded words.
    bool allowed(str const& number);
    // Dial by name on the letters typed so far: "c" with the single match
    // (or 0), "s" with the list of equal names, else wait.
    str process_name_input();

    // ---- night service and fax ----
    bool check_night();
    void check_fax();
    void clear_fax();
    void goto_redirect();
    // Whether the caller may camp on the target (features/camp.h).
    bool allow_camp();

    // The auto attendant's greetings: "wavfile" and "wf1".."wf5", each a
    // column of its attendants row and a file named by the system
    // ("recordings/att<account>.wav", "recordings/att<n>_<account>.wav").
    // Any other field names no greeting.
    static str get_wavfile(int account);
    static str get_attendant_file(int account, str const& index);
    // The greeting's bytes, for playback; empty when there is none.
    static str html_file(int account, str const& field);
    // The greeting's path when its file is not empty, else empty; and its
    // play and delete links.
    static str html_wavfile(int user, str const& kind, str const& page);
    static str html_wavlink(int user, str const& kind, str const& page);
    // Deletes the greeting's file and empties its column.
    static void remove_file(int account, str const& field);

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
    // The call's To as the new call named it for account (empty: not
    // known); the router rings that account under this name while the
    // call object's To still holds it.
    void carry_to_name(int account, str const& text)
    {
        to_named_for_ = account;
        to_named_ = text;
    }

private:
    cobj_frame frame_;
    str var1_, var7_;
    str digits1_; // the digits as loaded
    int i1_ = 0, i7_ = 0;
    // No named timer of the caller's leg armed since start_afresh cleared
    // them all: there is nothing for the router to cancel.
    bool timers_clear_ = false;
    // The list start found the caller's number on for the account it
    // routes to: the router asks the same question of the same number.
    int listed_target_ = 0;
    str listed_number_, listed_type_;
    int to_named_for_ = 0;
    str to_named_;
    // The call's From as last parsed: the start and the router both read it.
    mutable str from_text_;
    mutable from_to_spec from_spec_;
    mutable bool from_parsed_ = false;
    from_to_spec const& caller_from() const;
    // The To the target's registrations are rung under.
    str to_name() const;

    void cancel_press();
    void start_afresh(str const& text, bool cleared = false);
    void greet();
    void arm(str const& name, int ms, str const& argument);
    void hangup_others();
    str cleaned(str const& column) const;
    // The same from the target's row of the extensions table.
    str cleaned_cell(int extension_row, str const& column) const;
    bool usable_forward(str const& number);
    // The same for a caller already looked up (0: none).
    bool usable_forward(str const& number, int caller) const;
    bool leads_to(str const& number, int caller) const;
    // goto_extension for a caller already looked up (0: none): the target's
    // feature takes the call, or the extension's rules run and it rings.
    void route(int caller);
    // row: the target's row of the extensions table.
    void ring(int caller, int row);
    // The cell timer, the call object alerting, every registration rung, and
    // the cell phones (the rows of those that may ring now) at once when no
    // registration waits for them. caller: the caller's extension (0: none).
    void ring_registrations(std::set<int> const& regs, std::set<int> const& cell_rows, str const& cell_time,
        str const& from, bool analyse, int caller);
    void follow(ring_result r);
    bool offer_callback(str const& offer);
    str attendant_column(str const& column) const;
    void act_on(str const& result);
    void code_key(char key);
    void menu_key(char key);
    void special_key(char key);
    void wait_digits_key(char key);
    void name_key(char key);
    void select_key(char key);
    void callback_key(char key);
    void cell_menu_key(char key);
    void cell_pin_key(char key);
    void complete_anonymous_intercept();
    bool internal_caller() const;
    bool may_restore() const;
    // The target's mailbox takes the call; owner: the caller is the
    // mailbox's owner.
    void hand_to_mailbox(str const& reason, bool owner);
    str menu_list();
    str greeting_list();
    str name_of(int account, bool spell_canonical);
    str cell_menu_list();
    // The options of the cell-phone menu in their order, each offered or not.
    struct cell_options {
        bool callback;
        bool mailbox;
    };
    cell_options offered_cell_options();
};

// The prompt text of one menu entry of the attendant row: its pause, prompt
// and spelled keys, or for a language entry the other language's offer.
str input_prompt(int call_object, int attendant_row, str const& prompt_column, str const& input_column,
    str const& gap_column);
// The pause of a gap setting (0 to 5, empty 2) as silences.
str get_gap_time(str const& gap);
// The accounts of the map, ascending, in decimal separated by blanks.
void setup_match_list(str& list, std::map<int, str> const& matches);
// The keypad digits of a name, one per character.
str get_digit_representation(str const& name);
// Every extension of the domain whose first or last name begins with the
// digits, with the digits of the name that matched; the attendant's
// excluded numbers never.
void find_name_matches(int attendant_row, int domain, std::map<int, str>& matches, str const& digits);
// Whether the greeting of the file column applies now (its flag column's
// service flag is "true", or no flag column at all), with its file.
bool check_wavfile(int domain, int attendant_row, str const& file_column, str const& flag_column, str& file);

// The machine's own commands (reboot, factory restore) the attendant's
// service codes ask for; unset, they are logged only. Filled at start-up.
inline void (*attendant_host_command)(str const& command) = nullptr;
// Logs the command and hands it to that seam.
void host_command(str const& command);


// Installs the attendant for call control's dispatchers.
void install_attendant();

// The play link and the delete button of a recording shown on a page: the
// link opens "playback.wav?file=<key>"; the button posts the page's hidden
// form "post_action" (which carries the form token) to
// "<page>?deletewav=true&file=<key>" after the page's confirm_delete().
// Ids "play_<key>" and "delete_<key>". The key and the page are reduced to
// letters, digits and "_.-", so neither leaves its attribute.
str recording_links_html(str const& key, str const& page);
