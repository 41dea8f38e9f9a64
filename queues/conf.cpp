#include "queues/conf.h"

#include <climits>
#include <map>
#include <set>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "callcontrol/feature_hooks.h"
#include "accounts/pending.h"
#include "callcontrol/pending.h"
#include "callcontrol/recording.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/xml_utils.h"
#include "voicemail/prompt_lists.h"

namespace {

str conf_html(str const& text) { return xml_tree::txt2xml(text); }

} // namespace

str get_available_rooms(int account, str const& id, str const& none_text)
{
    str const field = conf_html(id);
    str out = str::sprintf("<select id=\"%s\" name=\"%s\" class=\"cCombo\">\r\n", str::arg_str(field), str::arg_str(field));
    bool any = false;
    for (int room : users.search_list(users_domain, decimal(get_domain(account)), users_type_name, str("conferences"),
             INT_MAX, 0, false)) {
        int const row = users.get(room, users_type_index).value();
        if (conferences.get(row, conferences_type) != "scheduled")
            continue;
        str const number = get_canonical_user_name(room);
        str const name = conferences.get(row, conferences_name);
        str const label = name.empty() ? conf_html(number)
                                       : str::sprintf("%s (%s)", str::arg_str(conf_html(name)), str::arg_str(conf_html(number)));
        out += str::sprintf("<option value=\"%s\">%s</option>\r\n", str::arg_str(conf_html(number)), str::arg_str(label));
        any = true;
    }
    if (!any)
        out += str::sprintf("<option value=\"-\">%s</option>\r\n", str::arg_str(conf_html(none_text)));
    out += "</select>\r\n";
    return out;
}

str get_conferences(str const& page, str const& moderator, str const& language,
    str (*translate)(str const& file, str const& item, str const& language),
    str (*post_button)(str const& address, str const& inner, str const& attributes))
{
    str const zone = get_extension_tz(moderator.value());
    long long const limit = atimestamp::now().get_time() - ctrl_read_registry(ctrl_settings::conf_expiry).value();
    str base = page.get_field(0, '?');
    while (base.length() > 0 && base[0] == '/')
        base = base.substr(1);
    // Only names a link may carry: the page is the session's.
    str const link = conf_html(base);
    std::map<str, str> list;
    for (int row : schedules.search_list(schedules_moderator, moderator, INT_MAX, 0, false)) {
        str const start = schedules.get(row, schedules_start);
        bool const recorded = schedules.get(row, schedules_record) == "true";
        if (!start.empty() && schedules.get(row, schedules_end).value() < limit && !recorded) {
            log_msg(log_group::app, 6,
                str::sprintf("Deleting expired conference %s", schedules.get(row, schedules_name)));
            delete_schedule(row);
            continue;
        }
        str const room = get_canonical_user_name(schedules.get(row, schedules_confid).value());
        str const local = timezone_entry::get_localtime(static_cast<unsigned int>(start.value()), zone);
        str const shown = str::sprintf("%s/%s/%s %s", str::arg_str(local.get_field(1, ' ')),
            str::arg_str(local.get_field(2, ' ')), str::arg_str(local.get_field(0, ' ')), str::arg_str(local.get_field(3, ' ')));
        str const mod_pin = schedules.get(row, schedules_mod_pin);
        str links = post_button
            ? str(" ") + post_button(str::sprintf("%s?delete_conf=%d", str::arg_str(base), str::arg_int(row)),
                             str("<img src=\"img/delete.gif\">"), str("onclick=\"return confirm_delete();\""))
            : str::sprintf(" <a href=\"%s?delete_conf=%d\" onclick=\"return confirm_delete();\"><img "
                           "src=\"img/delete.gif\"></a>",
                  str::arg_str(link), str::arg_int(row));
        links += str::sprintf(
            " <a href=\"%s?sched_conf=%d\"><img src=\"img/calendar.gif\"></a>", str::arg_str(link), str::arg_int(row));
        str const recording = conference::get_recording_name(decimal(row));
        if (str::file_size(recording) > 0)
            links += str::sprintf(
                " <a href=\"%s?load_conf=%d\"><img src=\"img/speaker.gif\"></a>", str::arg_str(link), str::arg_int(row));
        links += str::sprintf(" <img src=\"img/down_arrow.png\" onclick=\"return show_details('conf_%d');\" />", str::arg_int(row));
        str rows = str::sprintf("<tr><td>%s%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\r\n",
            str::arg_str(conf_html(schedules.get(row, schedules_name))), str::arg_str(str(recorded ? " (R)" : "")),
            str::arg_str(conf_html(shown)), str::arg_str(conf_html(room)), str::arg_str(conf_html(mod_pin)),
            str::arg_str(conf_html(schedules.get(row, schedules_user_pin))), str::arg_str(links));
        str const enter = translate ? translate(base, schedules.get(row, schedules_mod_enter), language) : str();
        str const exit = translate ? translate(base, schedules.get(row, schedules_mod_exit), language) : str();
        rows += str::sprintf("<tr id=conf_%d style=\"display:none\"><td colspan=\"3\">%s</td><td colspan=\"3\">%s</td></tr>\r\n",
            str::arg_int(row), str::arg_str(conf_html(enter)), str::arg_str(conf_html(exit)));
        list[start + room] = rows;
    }
    str out;
    for (auto const& [key, rows] : list)
        out += rows + str("\r\n");
    return out;
}

// ---- the conference room call object ----

str const conference::role_chair("chair");
str const conference::role_participant("participant");
str const conference::type_open("open");
str const conference::type_scheduled("scheduled");
str const conference::state_welcome("welcome");
str const conference::state_enter_pin("enterpin");
str const conference::state_wrong_pin("wrongpin");
str const conference::state_ask_name("ask");
str const conference::state_rec_name("rec");
str const conference::state_right_pin("rightpin");
str const conference::state_conference("conference");

namespace {

str const co_welcome_conference("$a/co_welcome_conference.wav");
str const co_enter_pin("$a/co_enter_pin.wav");
str const co_wrong_pin("$a/co_wrong_pin.wav");
str const co_right_pin("$a/co_right_pin.wav");
str const co_only_one("$a/co_only_one.wav");
str const co_there_is("$a/co_there_is.wav");
str const co_there_are("$a/co_there_are.wav");
str const co_more_participants("$a/co_more_participants.wav");
str const co_say_name("$a/co_say_name.wav");
str const co_record("$a/co_record.wav");
str const file_dongding("$m/dongding.wav");
str const recname("recname");
str const c_wiperid("c:");

// The name recordings of this process: each gets the next number.
int name_recordings = 0;

str join(str const& a, str const& b) { return a.empty() ? b : b.empty() ? a : a + str(" ") + b; }

} // namespace

str conference::get_recording_name(str const& name)
{
    return conference_recording_file(name);
}

namespace {

// ConfMute or CallMute: the one field that names the mix or the leg, and
// the flag.
void send_mute(str const& start, str const& end, str const& name_start, str const& name_end, str const& name, bool on)
{
    str out = start;
    bus_add_text(out, name_start, name_end, name);
    bus_add_bool(out, soap::c_mute_start, soap::c_mute_end, on);
    out += end;
    soap_send(out);
}

} // namespace

void conference_send_mute(str const& number, bool on)
{
    using namespace soap;
    send_mute(c_conf_mute_start, c_conf_mute_end, c_conference_start, c_conference_end, number, on);
}

void conference_send_call_mute(str const& call_id, bool on)
{
    using namespace soap;
    send_mute(c_call_mute_start, c_call_mute_end, c_call_id_start, c_call_id_end, call_id, on);
}

namespace {

void conference_announcement(str const& call_id, str const& number, str const& files)
{
    using namespace soap;
    str out = c_conference_annoucement_start;
    bus_add_text(out, c_conference_start, c_conference_end, number);
    bus_add_text(out, c_name_start, c_name_end, get_play_file(call_id, files));
    out += c_conference_annoucement_end;
    soap_send(out);
}

} // namespace

conference::conference(int call_object, int l)
    : cobj(call_object)
{
    int const primary = call_primary_side(cobj);
    leg = l != 0 ? l : primary;
    call_id = legs.get(primary, leg_call_id);
    account = cobjs.get(cobj, cobj_ivr_user).value();
    room_row = users.get(account, users_type_index).value();
    frame_.load(cobj, cobj_ivr_state, state);
    frame_.load(cobj, cobj_ivr_files, files);
    frame_.load(cobj, cobj_ivr_var1, pin);
    frame_.load(cobj, cobj_ivr_var2, key_code);
    frame_.load(cobj, cobj_ivr_var3, role_and_schedule);
    frame_.load(cobj, cobj_ivr_var4, number);
    frame_.load(cobj, cobj_ivr_var6, name_file);
    frame_.load(cobj, cobj_ivr_var7, tries);
    role = role_and_schedule.get_field(0, ' ');
    schedule = role_and_schedule.get_field(1, ' ');
}

conference::~conference()
{
    frame_.produce(4, schedule.empty() ? role : role + str(" ") + schedule);
    frame_.write_back(cobj);
}

str conference::room(str const& column) const { return conferences.get(room_row, column); }

str conference::schedule_column(str const& column) const
{
    int const row = schedule.value();
    return row > 0 && schedules.has_row(row) ? schedules.get(row, column) : str();
}

// The searches that follow in the same event see the member at once.
void conference::set_number(str const& n)
{
    number = n;
    cobjs.set(cobj, cobj_ivr_var4, n, false, false);
}

std::set<int> conference::members()
{
    if (number.empty())
        return {};
    return cobjs.search_list(cobj_ivr_user, decimal(account), cobj_ivr_var4, number, INT_MAX, 0, false);
}

void conference::start()
{
    int const primary = call_primary_side(cobj);
    dialog_hangup_all_others(cobj, primary);
    set_cobj_state(cobj, c_connected);
    pin = key_code = role = schedule = tries = str();
    str const lang = room(conferences_lang);
    if (!lang.empty())
        cobjs.set(cobj, cobj_lang, lang, true, false);
    state = get_initial_state();
    files = get_audio_list();
    play_next_audio_file();
}

void conference::user_conference(int extension)
{
    set_cobj_state(cobj, c_connected);
    pin = key_code = role = schedule = tries = str();
    set_number(decimal(-extension));
    go_into_conference();
}

str conference::get_audio_list()
{
    if (state == state_welcome) {
        if (get_intro() == "none" && !needs_pin()) {
            set_number(str("-") + decimal(account));
            goto_state(state_conference);
            return str();
        }
        return join(bi_space, co_welcome_conference);
    }
    if (state == state_enter_pin)
        return co_enter_pin;
    if (state == state_wrong_pin)
        return co_wrong_pin;
    if (state == state_right_pin) {
        int const n = participants();
        str list = co_right_pin;
        if (n == 1)
            list = join(list, co_only_one);
        else if (n == 2)
            list = join(list, co_there_is);
        else if (n > 2)
            list = join(join(join(list, co_there_are), ivr_number(n - 1)), co_more_participants);
        if (is_recorded())
            list = join(list, co_record);
        return list;
    }
    if (state == state_ask_name)
        return join(co_say_name, mb_beep);
    return str();
}

bool conference::play_next_audio_file()
{
    str const list = files.strip(str(" "));
    str const file = list.get_field(0, ' ');
    if (file.empty()) {
        files = str();
        return false;
    }
    files = list.substr(file.length()).strip(str(" "));
    // The code typed after its prompt stays out of the log.
    soap_dialog_state_entry_output(call_primary_side(cobj), call_id, file, false, true, false, str(), true, 200,
        str("Ok"), str(), false, state == state_enter_pin || state == state_wrong_pin);
    return true;
}

void conference::on_audio_end()
{
    if (play_next_audio_file())
        return;
    if (state == state_welcome) {
        if (!needs_pin()) {
            set_number(str("-") + decimal(account));
            go_into_conference();
        } else {
            goto_state(state_enter_pin);
        }
    } else if (state == state_wrong_pin) {
        goto_state(state_enter_pin);
    } else if (state == state_right_pin) {
        key_code = str();
        goto_state(state_conference);
    } else if (state == state_ask_name) {
        goto_state(state_rec_name);
    }
}

void conference::go_into_conference() { goto_state(get_intro() == "ask_name" ? state_ask_name : state_right_pin); }

void conference::announce(str const& tone)
{
    if (!name_file.empty())
        conference_announcement(call_id, number, join(tone, name_file));
    else if (get_intro() != "none")
        conference_announcement(call_id, number, tone);
}

void conference::goto_state(str const& new_state)
{
    if (state == new_state)
        return;
    begin_cdr_segment(cobj, new_state == state_conference ? cobj_duration_talk : cobj_duration_ivr);
    int const primary = call_primary_side(cobj);
    if (state == state_rec_name)
        soap_set_recording(call_id, recname, str(), false, false);
    if (new_state == state_rec_name) {
        name_file = str::sprintf("%s/conf%d.wav", str::arg_str(c_recordings), str::arg_int(++name_recordings));
        wiper_add(c_wiperid + number, name_file);
        soap_dialog_state_entry_output(primary, call_id, str(), false, false, false, str(), true, 200, str("Ok"), str(), false);
        soap_set_recording(call_id, recname, name_file, false, false);
    }
    state = new_state;
    if (state != state_conference) {
        files = get_audio_list();
        if (!files.empty())
            play_next_audio_file();
        return;
    }
    bool const chair = role == role_chair;
    soap_dialog_state_entry_output(primary, call_id, str(), false, false, false, number, true, 200, str("Ok"), str(), chair);
    cobjs.set(cobj, cobj_ivr_var5, atimestamp::now().serialize(), true, false);
    announce(c_file_dingdong);
    str const action = get_mod_enter_action();
    if (chair) {
        if (is_recorded())
            soap_set_recording(call_id, number, get_recording_name(number), true, true);
        if (action == "unmute_enter") {
            log_msg(log_group::app, 8, str::sprintf("Conference %s is configured to unmute when the moderator enters", number));
            conference_send_mute(number, false);
        } else if (action == "unmute_explicit") {
            log_msg(log_group::app, 8, str::sprintf("Conference %s is configured to unmute explicitily by the moderator", number));
            conference_send_mute(number, true);
        }
    } else if ((action == "unmute_enter" || action == "unmute_explicit") && !any_moderator()) {
        log_msg(log_group::app, 8, str::sprintf("No moderator present in conference %s yet", number));
        conference_send_mute(number, true);
    }
    int const domain = get_domain(account);
    if (schedule.empty() && !is_recorded() && domains.get(domain, domains_rec_internal) == "true") {
        // A random part besides the second: two members entering in the same
        // second get files of their own.
        str const name = str::sprintf("%d-%d-%s", str::arg_int(int(atimestamp::now().get_time())),
            str::arg_int(account), str::arg_str(utils::generate_randpat(8)));
        str const file = get_recording_name(name);
        soap_set_recording(call_id, decimal(account), file, true, false);
        legs.set(primary, leg_rec, file, true, false);
    }
}

void conference::on_hangup()
{
    int const n = participants();
    bool const last = role == role_chair && last_moderator();
    if (state == state_conference && n >= 2) {
        announce(file_dongding);
        if (last) {
            str const action = get_mod_exit_action();
            if (action == "mute_all") {
                log_msg(log_group::app, 8, str::sprintf("Conference %s is configured to mute when last moderator exited", number));
                conference_send_mute(number, true);
            } else if (action == "hangup_all") {
                log_msg(log_group::app, 5, str::sprintf("Conference %s is configured to hang up all when the last moderator exited", number));
                hang_up_others([](int m) {
                    return str::sprintf("Conference is configured to clear call %d when last moderator exited", str::arg_int(m));
                });
            }
        }
    }
    if (n == 1)
        wiper_clear(c_wiperid + number);
    begin_cdr_segment(cobj, str());
}

int conference::participants() { return int(members().size()); }

bool conference::any_moderator()
{
    for (int m : members())
        if ((m == cobj ? role : cobjs.get(m, cobj_ivr_var3).get_field(0, ' ')) == role_chair)
            return true;
    return false;
}

bool conference::last_moderator()
{
    if (number.empty())
        return false;
    for (int m : members())
        if (m != cobj && cobjs.get(m, cobj_ivr_var3).get_field(0, ' ') != role_participant)
            return false;
    return true;
}

str conference::get_intro() { return room(conferences_intro); }

// A room set open asks for no PIN, whatever PINs are still stored in it.
bool conference::needs_pin() const
{
    str const type = room(conferences_type);
    if (type == type_scheduled)
        return true;
    return type != type_open && (!room(conferences_user_pin).empty() || !room(conferences_mod_pin).empty());
}

bool conference::is_recorded() { return schedule.value() != 0 && schedule_column(schedules_record) == "true"; }

str conference::get_mod_enter_action() { return schedule.empty() ? str("no_mod") : schedule_column(schedules_mod_enter); }

str conference::get_mod_exit_action() { return schedule.empty() ? str("no_change") : schedule_column(schedules_mod_exit); }

namespace {

void conf_hook_start(int cobj) { conference(cobj, 0).start(); }
void conf_hook_hangup(int cobj, int leg) { conference(cobj, leg).on_hangup(); }
void conf_hook_dtmf(int cobj, str const& keys) { conference(cobj, 0).on_dtmf(keys); }
void conf_hook_audio_end(int cobj) { conference(cobj, 0).on_audio_end(); }
void hook_user_conference(int cobj, int account) { conference(cobj, 0).user_conference(account); }

} // namespace

void install_conference()
{
    conference_hooks = {&conf_hook_start, &conf_hook_hangup, &conf_hook_dtmf, &conf_hook_audio_end, &hook_user_conference};
}
