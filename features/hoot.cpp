// Paging groups: live pages (multicast or auto-answered member calls) and
// recorded pages played later.
#include "features/hoot.h"

#include <climits>
#include <map>
#include <set>

#include "accounts/domain.h"
#include "accounts/number_pattern.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/pending.h"
#include "callcontrol/recording.h"
#include "callcontrol/ringing.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "media/audiofile.h"
#include "sipserver/ringtones.h"

str const hoot::state_invite("i");
str const hoot::state_announce("a");
str const hoot::state_speak("s");
str const hoot::state_disconnect("d");
str const hoot::state_no_member("n");
str const hoot::state_pre_record("pr");
str const hoot::state_record("dr");
str const hoot::state_playback("2r");

namespace {

str const begin_tone("$m/page_begin.wav");
str const end_tone("$m/page_end.wav");
str const noise("$m/noise.wav");
str const beep("$m/mb_beep.wav");
str const page_type("page");
char const tab = '\t';

// The file a prompt entry plays, empty when it is not there.
str existing_tone(str const& call_id, str const& entry)
{
    str const file = get_play_file(call_id, entry);
    return !file.empty() && str::file_size(file) > 0 ? file : str();
}

// SetPlayfile with the end of playback reported (PlayAlert), once and
// cached, for every TAB-separated Call-ID.
void soap_set_playfiles(str const& call_ids, str const& files)
{
    using namespace soap;
    for (int i = 0;; i++) {
        str const id = call_ids.get_field(i, tab);
        if (id.empty())
            break;
        str out = c_set_playfile_start;
        bus_add_text(out, c_call_id_start, c_call_id_end, id);
        str const play = get_play_file(id, files);
        note_leg_play(legs.search(leg_call_id, id), play);
        bus_add_text(out, c_play_file_start, c_play_file_end, play);
        bus_add_bool(out, c_cache_start, c_cache_end, true);
        bus_add_bool(out, c_play_loop_start, c_play_loop_end, false);
        bus_add_bool(out, c_play_alert_start, c_play_alert_end, true);
        out += c_set_playfile_end;
        soap_send(out);
    }
}

// StartDialog of a multicast page leg: no SIP, RTP to the group.
void soap_start_page(str const& call_id, str const& address, str const& display, str const& codec)
{
    using namespace soap;
    str out = c_start_dialog_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_text(out, c_media_destination_start, c_media_destination_end, str("ip:") + address);
    bus_add_text(out, c_to_start, c_to_end, display);
    bus_add_text(out, c_codec_start, c_codec_end, codec);
    out += c_start_dialog_end;
    soap_send(out);
}

// The extensions of the group's member list with a registration, in
// ascending account order; each alias that is no extension is logged, and
// with `all` also an extension without registration.
std::set<int> registered_members(int domain, str const& aliases, int caller, char const* refusal, bool all)
{
    std::set<int> out;
    for (int i = 0;; i++) {
        str const alias = aliases.get_field(i, ' ');
        if (alias.empty())
            break;
        int const member = find_user(domain, alias, false);
        if (member == 0 || !is_extension(member)) {
            log_msg(log_group::app, 5, str::sprintf(refusal, alias, domains.get(domain, domains_name)));
            continue;
        }
        if (get_registrations(member, str()).empty()) {
            if (all)
                log_msg(log_group::app, 5, str::sprintf(refusal, alias, domains.get(domain, domains_name)));
            continue;
        }
        if (member != caller)
            out.insert(member);
    }
    return out;
}

// The TAB-separated list names the Call-ID.
bool list_has(str const& list, str const& id)
{
    for (int i = 0;; i++) {
        str const e = list.get_field(i, tab);
        if (e.empty())
            return false;
        if (e == id)
            return true;
    }
}

} // namespace

bool is_member(str const& permissions, int account)
{
    if (permissions.strip(' ') == "*")
        return true;
    if (account == 0)
        return false;
    str const name = get_canonical_user_name(account);
    for (int i = 0;; i++) {
        str const pattern = permissions.get_field(i, ' ');
        if (pattern.empty())
            return false;
        if (pattern == "*" || dialplan_match_tel(name, pattern))
            return true;
    }
}

hoot::hoot(int call_object, int l)
    : cobj(call_object)
{
    leg = l != 0 ? l : call_primary_side(cobj);
    // The primary leg names the call; a playback has none.
    int const primary = call_primary_side(cobj);
    call_id = primary != 0 ? legs.get(primary, leg_call_id) : str();
    account = cobjs.get(cobj, cobj_ivr_user).value();
    frame_.load(cobj, cobj_ivr_state, state);
    frame_.load(cobj, cobj_ivr_files, files);
    frame_.load(cobj, cobj_ivr_var1, destinations);
    frame_.load(cobj, cobj_ivr_var2, pending_text);
    frame_.load(cobj, cobj_ivr_var3, message_text);
}

hoot::~hoot() { frame_.write_back(cobj); }

int hoot::group_row() const { return users.get(account, users_type_index).value(); }

str hoot::group(str const& column) const { return hoots.get(group_row(), column); }

void hoot::hang_up(int code, char const* reason)
{
    int const c = cobj;
    // The row goes with the call; nothing to write back over it.
    frame_.write_back(c);
    cobj = 0;
    cobj_hangup(c, code, str(reason));
}

// A recorded page that cannot be played: reported, deleted, and its
// playback call ended.
void hoot::failed(char const* log_text, int code, char const* reason)
{
    message_playback_failure(message_text.value());
    message_text = str();
    if (log_text)
        log_msg(log_group::app, 5, str(log_text));
    hang_up(code, reason);
}

void hoot::set_audio_file(str const& list)
{
    int const primary = call_primary_side(cobj);
    soap_dialog_state_entry_output(primary, call_id, list, true, false, false, str(), true, 200, str("Ok"), str(), false);
}

void hoot::add_destination(str const& id)
{
    if (!call_id.empty())
        soap_add_rtp_destination(call_id, id);
}

void hoot::set_destinations()
{
    for (int i = 0;; i++) {
        str const id = destinations.get_field(i, tab);
        if (id.empty())
            break;
        add_destination(id);
    }
}

// The multicast page leg of the group, as a leg row of this call.
void hoot::start_page_leg()
{
    str const id = get_new_call_id();
    destinations = id;
    str display = group(hoots_display);
    if (display.empty())
        display = str("PA");
    soap_start_page(id, group(hoots_address), display, group(hoots_codec));
    int const page = leg_create(false, id, id, cobjs.get(cobj, cobj_from), cobjs.get(cobj, cobj_to), cobj, false);
    legs.set(page, leg_call_type, cobjs.get(cobj, cobj_ivr_type), true, false);
}

// Every registration of each member that has a free line, with the
// auto-answer hint, from the group's display name and canonical URI; the
// number of calls started.
int hoot::call_members(std::set<int> const& members, int primary, bool secure)
{
    str const display = group(hoots_display);
    str const uri = get_canonical_uri(account, 0);
    str const from = display.empty() ? str::sprintf("<%s>", uri) : str::sprintf("\"%s\" <%s>", display, uri);
    int started = 0;
    for (int member : members) {
        if (!extension_call_have_more_calls(member, true, true))
            continue;
        std::set<int> const regs = get_registrations(get_hot_seat_account(member), str());
        if (!regs.empty())
            started += int(initiate_call_to_all_registered_extensions(regs, cobj, primary, from,
                get_canonical_name(member, str()), 0, member, secure, call_info_auto_answer(), str(), false)
                    .size());
    }
    return started;
}

void hoot::start()
{
    int const primary = call_primary_side(cobj);
    destinations = str();
    dialog_hangup_all_others(cobj, primary);
    set_cobj_state(cobj, c_idle);
    begin_cdr_segment(cobj, cobj_duration_ring);
    pending_text = cobj_decimal(0);

    str const mode = group(hoots_mode);
    str const members = group(hoots_extensions);
    str perm = group(hoots_perm);
    bool const multicast = mode == "multicast";
    if (perm.empty() && !multicast)
        perm = members;
    int const caller = legs.get(primary, leg_extension).value();
    if (!is_member(perm, caller)) {
        goto_state(state_no_member);
        // A refused caller pages nobody: the call ends here.
        hang_up(403, "Permission Denied");
        return;
    }
    if (group(hoots_record) == "true") {
        goto_state(state_pre_record);
        return;
    }
    int const domain = cobjs.get(cobj, cobj_domain).value();
    if (multicast) {
        set_audio_file(noise);
        state = state_invite;
        start_page_leg();
        soap_dialog_state_entry_output(primary, call_id, str(), true, false, false, str(), true, 200, str("Ok"), str(), false);
        set_cobj_state(cobj, c_connected);
        goto_state(state_announce);
        return;
    }
    std::set<int> const set = registered_members(domain, members, caller, "Paging: Extension %s cannot be found in domain %s", false);
    if (set.empty()) {
        log_msg(log_group::app, 5, str("Paging: No registered destinations at this moment"));
        set_cobj_state(cobj, c_idle);
        hang_up(404, "Not Found");
        return;
    }
    if (!check_additional_call(domain, int(set.size()))) {
        log_msg(log_group::app, 5, str("Paging: Paging would cause too many active calls"));
        goto_state(state_no_member);
        hang_up(503, "Service Unavailable");
        return;
    }
    set_audio_file(noise);
    state = state_invite;
    int const started = call_members(set, primary, legs.get(primary, leg_secure) == "true");
    pending_text = cobj_decimal(started);
    if (started > 0)
        soap_dialog_timer_entry_output(call_id, str("3000"), str(), str());
}

void hoot::on_connect(str const& id)
{
    int const l = legs.search(leg_call_id, id);
    if (l == 0)
        return;
    // The caller is heard once the begin tone has played.
    if (call_primary_side(cobj) != 0 && state == state_speak)
        add_destination(id);
    if (!destinations.empty())
        destinations += tab;
    destinations += id;
    int const pending = pending_text.value() - 1;
    pending_text = cobj_decimal(pending);
    if (pending == 0)
        start_playback();
}

void hoot::on_error(int, str const& id)
{
    if (legs.search(leg_call_id, id) == 0)
        return;
    int const pending = pending_text.value() - 1;
    pending_text = cobj_decimal(pending);
    if (pending == 0)
        start_playback();
}

void hoot::on_timeout(str const&, str const&)
{
    if (state == state_invite)
        goto_state(state_announce);
}

void hoot::on_ringback(str const&)
{
    if (state == state_invite)
        set_cobj_state(cobj, c_alerting);
}

void hoot::start_playback()
{
    if (state == state_invite) {
        begin_cdr_segment(cobj, cobj_duration_talk);
        set_cobj_state(cobj, c_connected);
        goto_state(state_announce);
        return;
    }
    if (state != state_playback)
        return;
    begin_cdr_segment(cobj, cobj_duration_talk);
    set_cobj_state(cobj, c_connected);
    if (!destinations.empty()) {
        soap_set_playfiles(destinations, files);
        return;
    }
    failed("Paging: No device available for message playback", 503, "Service Unavailable");
}

void hoot::goto_state(str const& new_state)
{
    if (state == new_state)
        return;
    state = new_state;
    if (state == state_announce) {
        if (existing_tone(call_id, begin_tone).empty()) {
            log_msg(log_group::app, 5, str::sprintf("File %s not found for paging", begin_tone));
            state = state_invite;
            goto_state(state_speak);
            return;
        }
        // The caller's tone goes as its prompt: its end moves the page on.
        if (!call_id.empty())
            soap_dialog_state_entry_output(call_primary_side(cobj), call_id, begin_tone, false, true, true, str(), true,
                200, str("Ok"), str(), false);
        soap_set_playfiles(destinations, begin_tone);
    } else if (state == state_speak) {
        // Copied only now: a leg that relays plays no prompt to its end,
        // and the members hear the tone alone.
        set_destinations();
    } else if (state == state_disconnect) {
        if (existing_tone(call_id, end_tone).empty()) {
            log_msg(log_group::app, 5, str::sprintf("File %s not found for paging", end_tone));
            hang_up(486, "Busy Here");
            return;
        }
        soap_set_playfiles(destinations, end_tone);
    } else if (state == state_pre_record) {
        int const primary = call_primary_side(cobj);
        soap_dialog_state_entry_output(primary, call_id, beep, false, true, false, str(), true, 200, str("Ok"), str(), false);
    } else if (state == state_record) {
        if (!page_store.allocate) {
            log_msg(log_group::app, 5, str("Paging: no message store to record the page in"));
            hang_up(503, "Service Unavailable");
            return;
        }
        int const message = page_store.allocate(cobj, account, page_type);
        message_text = cobj_decimal(message);
        soap_set_recording(call_id, page_type, messages.get(message, messages_filename), false, false);
    }
}

void hoot::on_audio_end()
{
    if (state == state_announce)
        goto_state(state_speak);
    else if (state == state_pre_record)
        goto_state(state_record);
}

void hoot::on_audio_end_ext(int l)
{
    // The begin tone has played on a member: the caller speaks.
    if (state == state_announce) {
        goto_state(state_speak);
        return;
    }
    if (state == state_disconnect) {
        leg_hangup(cobj, l, 486, str("Busy Here"));
        return;
    }
    if (state != state_playback)
        return;
    if (page_store.remove)
        page_store.remove(message_text.value());
    message_text = str();
    hang_up(486, "Busy Here");
}

void hoot::on_hangup(bool primary)
{
    if (!primary)
        return;
    begin_cdr_segment(cobj, str());
    if (state == state_speak && !destinations.empty()) {
        // The page is over: members still ringing are not called into it.
        for (int l : legs.search_list(leg_reference, cobj_decimal(cobj), INT_MAX, 0, false)) {
            str const id = legs.get(l, leg_call_id);
            if (l != leg && !list_has(destinations, id))
                leg_hangup(cobj, l, 487, str("Request Terminated"));
        }
        goto_state(state_disconnect);
        return;
    }
    hang_up(486, "Busy Here");
}

void hoot::message_playout(int message)
{
    message_text = cobj_decimal(message);
    str list;
    if (!existing_tone(str(), begin_tone).empty())
        list = begin_tone;
    str const file = messages.get(message, messages_filename);
    list = list.empty() ? file : list + str(" ") + file;
    if (!existing_tone(str(), end_tone).empty())
        list += str(" ") + end_tone;
    files = list;
    pending_text = cobj_decimal(0);

    int const domain = cobjs.get(cobj, cobj_domain).value();
    if (group(hoots_mode) == "multicast") {
        start_page_leg();
        soap_set_playfiles(destinations, files);
        set_cobj_state(cobj, c_connected);
        state = state_playback;
        return;
    }
    std::set<int> const set =
        registered_members(domain, group(hoots_extensions), 0, "Paging: Extension %s cannot be paged in domain %s", true);
    if (set.empty()) {
        set_cobj_state(cobj, c_idle);
        failed("Paging: No registered destinations at this moment", 404, "Not Found");
        return;
    }
    if (!check_additional_call(domain, int(set.size()))) {
        goto_state(state_no_member);
        failed("Paging: Paging would cause too many active calls", 503, "Service Unavailable");
        return;
    }
    state = state_playback;
    int const started = call_members(set, 0, false);
    pending_text = cobj_decimal(started);
    if (started == 0)
        failed(nullptr, 486, "Busy Here");
}

void hoot::next_playback(int group)
{
    for (int c : cobjs.search_list(cobj_ivr_user, cobj_decimal(group), INT_MAX, 0, false))
        if (cobjs.get(c, cobj_primary_leg).empty())
            return;
    // Oldest first: the row ids grow with the recordings.
    int message = 0;
    for (int row : messages.search_list(messages_user, cobj_decimal(group), messages_type, page_type, INT_MAX, 0, false))
        if (messages.get(row, messages_new) == "false" && (message == 0 || row < message))
            message = row;
    if (message == 0)
        return;
    int const cobj = cobjs.add_row(false);
    cobjs.set(cobj, cobj_cid, get_new_call_id(), false, false);
    cobjs.set(cobj, cobj_domain, cobj_decimal(get_domain(group)), false, false);
    cobjs.set(cobj, cobj_from, messages.get(message, messages_from), false, false);
    cobjs.set(cobj, cobj_to, messages.get(message, messages_to), false, false);
    set_ivr_user(cobj, group, str("hoot"));
    set_cobj_state(cobj, c_idle);
    hoot(cobj, 0).message_playout(message);
}

void message_playback_failure(int message)
{
    if (message == 0 || !messages.has_row(message))
        return;
    str const from = messages.get(message, messages_from);
    str const to = messages.get(message, messages_to);
    report_admin_email(ctrl_settings::email_page_failure, str("Page playback failed"),
        utils::line_wrap(str::sprintf("The system could not play back the message from %s to %s.", from, to), 72),
        str());
    if (page_store.remove)
        page_store.remove(message);
}

namespace {

void hoot_hook_start(int cobj) { hoot(cobj, 0).start(); }
void hoot_hook_ringback(int cobj, str const& id) { hoot(cobj, 0).on_ringback(id); }
void hoot_hook_connect(int cobj, str const& id) { hoot(cobj, 0).on_connect(id); }
void hoot_hook_error(int cobj, int code, str const& id) { hoot(cobj, 0).on_error(code, id); }
void hoot_hook_hangup(int cobj, bool primary) { hoot(cobj, 0).on_hangup(primary); }
void hoot_hook_audio_end(int cobj) { hoot(cobj, 0).on_audio_end(); }
void hoot_hook_audio_end_ext(int cobj, int leg) { hoot(cobj, 0).on_audio_end_ext(leg); }
void hoot_hook_timeout(int cobj, str const& name, str const& argument) { hoot(cobj, 0).on_timeout(name, argument); }

} // namespace

void install_hoot()
{
    hoot_hooks = {&hoot_hook_start, &hoot_hook_ringback, &hoot_hook_connect, &hoot_hook_error, &hoot_hook_hangup, &hoot_hook_audio_end,
        &hoot_hook_audio_end_ext, &hoot_hook_timeout, &hoot::next_playback};
}
