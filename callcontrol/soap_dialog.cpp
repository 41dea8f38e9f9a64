#include "callcontrol/soap_dialog.h"

#include <set>

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"
#include "callcontrol/calls.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"

using namespace soap;

void soap_dialog_policy_output(bool found, bool trunk, str const& call_id, str const& trusted, str const& realm,
    str const& user, str const& password, str const& challenge_refresh)
{
    str out = c_set_dialog_policy_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_bool(out, c_found_start, c_found_end, found);
    if (found) {
        bus_add_text(out, c_trusted_start, c_trusted_end, trusted);
        bus_add_text(out, c_realm_start, c_realm_end, realm);
        bus_add_text(out, c_username_start, c_username_end, user);
        bus_add_text(out, c_password_start, c_password_end, password);
        bus_add_text(out, c_challenge_refresh_start, c_challenge_refresh_end, challenge_refresh);
        bus_add_bool(out, c_trunk_start, c_trunk_end, trunk);
    }
    out += c_set_dialog_policy_end;
    soap_send(out);
}

void soap_dialog_provide_credentials(str const& call_id, str const& user, str const& password)
{
    str out = c_provide_dialog_credentials_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_text(out, c_username_start, c_username_end, user);
    bus_add_text(out, c_password_start, c_password_end, password);
    out += c_provide_dialog_credentials_end;
    soap_send(out);
}

void note_leg_play(int leg, str const& play)
{
    if (leg != 0 && legs.has_row(leg) && legs.get(leg, leg_play) != play)
        legs.set(leg, leg_play, play, false, false);
}

namespace {

// Call-control thread, ctrl_run_mutex held.
std::set<int> secret_key_legs;

} // namespace

bool leg_keys_secret(int leg) { return secret_key_legs.count(leg) != 0; }

void forget_leg_keys_secret(int leg) { secret_key_legs.erase(leg); }

void soap_dialog_state_entry_output(int leg, str const& call_id, str const& play_file, bool loop, bool alert,
    bool cache, str const& conf_dest, bool analyse_dtmf, int code, str const& reason, str const& picture,
    bool moderator, bool secret_keys)
{
    if (secret_keys && leg != 0)
        secret_key_legs.insert(leg);
    else
        forget_leg_keys_secret(leg);
    if (leg != 0 && legs.has_row(leg)) {
        if (code >= 200 && code <= 299) {
            if (legs.get(leg, leg_connect).empty())
                legs.set(leg, leg_connect, atimestamp::now().serialize(), false, false);
            str const state = legs.get(leg, leg_state);
            if (state.empty() || state == c_alerting || state == c_ringback)
                set_leg_state(leg, c_connected);
        } else if (code >= 101 && code <= 199) {
            set_leg_state(leg, legs.get(leg, leg_inbound) == "true" ? c_ringback : c_alerting);
        }
    }
    str const play = get_play_file(call_id, play_file);
    note_leg_play(leg, play);
    str const yes = bool2xml(true), no = bool2xml(false);
    str const code_text = decimal(code);
    soap_send_element(c_set_dialog_state_start,
        {{&c_call_id_start, &c_call_id_end, &call_id}, {&c_play_file_start, &c_play_file_end, &play},
            {&c_play_loop_start, &c_play_loop_end, loop ? &yes : &no},
            {&c_play_alert_start, &c_play_alert_end, alert ? &yes : &no},
            {&c_conf_dest_start, &c_conf_dest_end, &conf_dest},
            {&c_analyse_dtmf_start, &c_analyse_dtmf_end, analyse_dtmf ? &yes : &no},
            {&c_cache_start, &c_cache_end, cache ? &yes : nullptr},
            {&c_state_code_start, &c_state_code_end, &code_text},
            {&c_ring180_start, &c_ring180_end, code == 180 ? &yes : code == 183 ? &no : nullptr},
            {&c_state_reason_start, &c_state_reason_end, &reason},
            {&c_picture_start, &c_picture_end, picture.empty() ? nullptr : &picture},
            {&c_conf_moderator_start, &c_conf_moderator_end, moderator ? &yes : &no},
            {&c_secret_keys_start, &c_secret_keys_end, secret_keys ? &yes : nullptr}},
        c_set_dialog_state_end);
}

void soap_dialog_refuse(str const& call_id, int code, str const& reason)
{
    soap_dialog_state_entry_output(0, call_id, str(), false, false, false, str(), false, code, reason, str(), false);
}

void soap_start_call(start_call_fields const& f)
{
    str out = c_start_dialog_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, f.call_id);
    bus_add_text(out, c_uri_start, c_uri_end, f.uri);
    bus_add_text(out, c_from_start, c_from_end, f.from);
    bus_add_text(out, c_to_start, c_to_end, f.to);
    bus_add_text(out, c_outbound_start, c_outbound_end, f.outbound_proxy);
    bus_add_text(out, c_alert_info_start, c_alert_info_end, f.alert_info);
    bus_add_text(out, c_identity_start, c_identity_end, f.identity);
    bus_add_bool(out, c_clip_start, c_clip_end, f.clip);
    bus_add_text(out, c_privacy_style_start, c_privacy_style_end, f.privacy_style);
    bus_add_text(out, c_diversion_start, c_diversion_end, f.diversion);
    bus_add_text(out, c_trunk_start, c_trunk_end, f.trunk);
    bus_add_text(out, c_registration_start, c_registration_end, f.registration);
    bus_add_text(out, c_other_side_start, c_other_side_end, f.other_side);
    bus_add_bool(out, c_secure_start, c_secure_end, f.secure);
    bus_add_text(out, c_username_start, c_username_end, f.username);
    bus_add_text(out, c_password_start, c_password_end, f.password);
    bus_add_text(out, c_picture_start, c_picture_end, f.picture);
    bus_add_bool(out, c_accept_redirect_start, c_accept_redirect_end, f.accept_redirect);
    bus_add_text(out, c_codec_start, c_codec_end, f.codec);
    bus_add_bool(out, c_codec_lock_start, c_codec_lock_end, f.codec_lock);
    bus_add_bool(out, c_analyse_dtmf_start, c_analyse_dtmf_end, f.analyse_dtmf);
    out += c_start_dialog_end;
    soap_send(out);
}

void soap_set_codec_preference(str const& call_id, str const& codecs, bool lock)
{
    str out = c_set_codecs_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_text(out, c_codec_start, c_codec_end, codecs);
    bus_add_bool(out, c_codec_lock_start, c_codec_lock_end, lock);
    out += c_set_codecs_end;
    soap_send(out);
}

void soap_set_mohfile(str const& call_id, str const& file, int destination, int delta)
{
    str out = c_set_mohfile_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    // A "file:" source names a file of the music folder unless it brings its
    // own placeholder; "rtp:" and the rest go as they are.
    str source = file;
    if (file.get_field(0, ':') == "file") {
        source = file.get_rest(1, ':');
        if (source.empty() || source[0] != '$')
            source = str("$m/") + source;
    }
    bus_add_text(out, c_moh_file_start, c_moh_file_end, get_play_file(call_id, source));
    bus_add_int(out, c_moh_destination_start, c_moh_destination_end, destination);
    bus_add_int(out, c_moh_delta_start, c_moh_delta_end, delta);
    out += c_set_mohfile_end;
    soap_send(out);
}

void soap_set_callerid(str const& call_id, str const& from, str const& to, bool only)
{
    str out = c_set_callerid_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_text(out, c_from_start, c_from_end, from);
    bus_add_text(out, c_to_start, c_to_end, to);
    bus_add_bool(out, c_only_start, c_only_end, only);
    out += c_set_callerid_end;
    soap_send(out);
}

namespace {

// A language code as it may name a folder: letters, digits, "-" and "_";
// anything else (a stored "../x") falls back.
str folder_language(str const& lang, str const& fallback)
{
    if (lang.empty() || lang.length() > 16)
        return fallback;
    for (int i = 0; i < lang.length(); i++) {
        int const c = lang[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return fallback;
    }
    return lang;
}

// An entry the player may open: relative, without ".." parts, backslashes
// or control bytes, so it names a file below the working directory.
bool safe_entry(str const& e)
{
    int const n = e.length();
    if (n == 0 || e[0] == '/')
        return false;
    for (int i = 0; i < n; i++) {
        if (e[i] < 0x20 || e[i] == '\\')
            return false;
        // A ".." part: between slashes or at either end.
        if (e[i] == '.' && i + 1 < n && e[i + 1] == '.' && (i == 0 || e[i - 1] == '/') && (i + 2 == n || e[i + 2] == '/'))
            return false;
    }
    return true;
}

} // namespace

str get_play_file(str const& call_id, str const& list)
{
    str out;
    str language; // looked up once, on the first "$a"
    int cobj = -1;
    auto call_object = [&]() {
        if (cobj < 0)
            cobj = call_id.empty() ? 0 : legs.get(legs.search(leg_call_id, call_id), leg_reference).value();
        return cobj;
    };
    // One pass over the list, fields as get_field(n, ' ') gives them: runs
    // of blanks separate, a field ends at a line break too, and the first
    // empty field ends the list.
    unsigned char const* const p = list.bytes();
    int const len = list.length();
    int next = 0;
    while (next < len && p[next] == ' ')
        next++;
    while (next < len) {
        int const start = next;
        int end = start;
        while (end < len && p[end] != ' ' && p[end] != '\r' && p[end] != '\n')
            end++;
        if (end == start)
            break;
        while (next < len && p[next] != ' ')
            next++;
        while (next < len && p[next] == ' ')
            next++;
        str field = list.view(start, end);
        if (field.length() > 1 && field[0] == '$') {
            if (field[1] == 'a') {
                if (language.empty())
                    language = folder_language(call_lang(call_object()), str("en"));
                field = str("audio_") + language + field.substr(2);
            } else if (field[1] == 't') {
                int const o = call_object();
                str tones = o != 0 ? domains.get(cobjs.get(o, cobj_domain).value(), domains_lang_tones) : str();
                if (tones.empty())
                    tones = ctrl_read_registry(ctrl_settings::language_tones);
                field = str("audio_") + folder_language(tones, str("en")) + field.substr(2);
            } else if (field[1] == 'm')
                field = str("audio_moh") + field.substr(2);
        }
        // A placeholder's rest ("$a/../../x") or a plain entry may not lead
        // out of the folders.
        if (!safe_entry(field)) {
            if (log_check_condition(log_group::media, 4))
                log_add_message(log_group::media, 4, str::sprintf("Prompt %s is not inside the audio folders, left out", str::arg_str(field)));
            continue;
        }
        if (!out.empty())
            out += ' ';
        out += field;
    }
    return out;
}

void soap_connect_calls(str const& call_a, str const& call_b)
{
    str out = c_connect_calls_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_a);
    bus_add_text(out, c_call_id_start, c_call_id_end, call_b);
    out += c_connect_calls_end;
    soap_send(out);
}

void soap_send_reinvite_to(str const& call_id)
{
    str out = c_send_reinvite_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    out += c_send_reinvite_end;
    soap_send(out);
}

void soap_move_ivr_state(str const& from, str const& to)
{
    // The media side carries the playing list over; so does its record.
    int const source = legs.search(leg_call_id, from);
    if (source != 0)
        note_leg_play(legs.search(leg_call_id, to), legs.get(source, leg_play));
    str out = c_move_ivr_start;
    bus_add_text(out, c_from_start, c_from_end, from);
    bus_add_text(out, c_to_start, c_to_end, to);
    out += c_move_ivr_end;
    soap_send(out);
}

void soap_set_listener(str const& call_id, str const& add, str const& sub)
{
    str out = c_set_listener_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    if (!add.empty())
        bus_add_text(out, c_add_start, c_add_end, add);
    if (!sub.empty())
        bus_add_text(out, c_sub_start, c_sub_end, sub);
    out += c_set_listener_end;
    soap_send(out);
}

void soap_add_rtp_destination(str const& from, str const& to)
{
    str out = c_change_destination_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, from);
    bus_add_text(out, c_add_start, c_add_end, to);
    out += c_change_destination_end;
    soap_send(out);
}

void soap_delete_recorded_file(str const& file)
{
    str out = c_delete_file_start;
    bus_add_text(out, c_name_start, c_name_end, file);
    out += c_delete_file_end;
    soap_send(out);
}

void soap_dialog_timer_clear(str const& call_id)
{
    str out = c_clear_dialog_timeout_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    out += c_clear_dialog_timeout_end;
    soap_send(out);
}

void soap_send_refer(str const& call_id, str const& uri, str const& from, str const& to, str const& outbound_proxy,
    str const& registration)
{
    str out = c_send_refer_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_text(out, c_uri_start, c_uri_end, uri);
    bus_add_text(out, c_from_start, c_from_end, from);
    bus_add_text(out, c_to_start, c_to_end, to);
    bus_add_text(out, c_outbound_start, c_outbound_end, outbound_proxy);
    if (!registration.empty())
        bus_add_text(out, c_registration_start, c_registration_end, registration);
    out += c_send_refer_end;
    soap_send(out);
}

void soap_set_playfile(str const& call_id, str const& files, bool cache, bool loop, str const& speed)
{
    using namespace soap;
    str out = c_set_playfile_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    str const play = get_play_file(call_id, files);
    note_leg_play(legs.search(leg_call_id, call_id), play);
    bus_add_text(out, c_play_file_start, c_play_file_end, play);
    if (cache)
        bus_add_bool(out, c_cache_start, c_cache_end, true);
    bus_add_bool(out, c_play_loop_start, c_play_loop_end, loop);
    // A file played at a speed is one item of a list: its end must be
    // reported to bring the next.
    if (!speed.empty()) {
        bus_add_text(out, c_speed_start, c_speed_end, speed);
        bus_add_bool(out, c_play_alert_start, c_play_alert_end, true);
    }
    out += c_set_playfile_end;
    soap_send(out);
}

void soap_send_aoc(str const& call_id, str const& body)
{
    using namespace soap;
    str out = c_send_aoc_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_text(out, c_aoc_start, c_aoc_end, body);
    out += c_send_aoc_end;
    soap_send(out);
}

void soap_set_fax(str const& call_id, bool on)
{
    using namespace soap;
    str out = c_set_fax_detection_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_bool(out, c_fax_start, c_fax_end, on);
    out += c_set_fax_detection_end;
    soap_send(out);
}

void soap_set_playback_speed(str const& call_id, int speed)
{
    using namespace soap;
    str out = c_set_playback_speed_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_int(out, c_speed_start, c_speed_end, speed);
    out += c_set_playback_speed_end;
    soap_send(out);
}

void soap_start_t38(str const& call_id)
{
    using namespace soap;
    str out = c_start_t38_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    out += c_start_t38_end;
    soap_send(out);
}

void soap_stop_relay(str const& call_id, str const& to)
{
    str out = c_change_destination_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    out += str("<Sub>") + xml_tree::txt2xml(to) + str("</Sub>");
    out += c_change_destination_end;
    soap_send(out);
}
