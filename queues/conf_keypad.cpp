// Keys on a conference call: the PIN before the room, "#" after the name,
// and the keypad codes inside the room; the member list e-mail.
#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "features/cell.h"
#include "foundation/gstrings.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/xml_utils.h"
#include "queues/conf.h"
#include "security/password.h"
#include "sip/from_to_spec.h"
#include "sipserver/blackwhite.h"

namespace {

} // namespace

void conference::on_dtmf(str const& key)
{
    if (state == state_ask_name)
        return;
    if (state == state_rec_name) {
        if (!key.empty() && key[0] == '#')
            goto_state(state_right_pin);
        return;
    }
    if (state == state_conference) {
        keypad(key);
        return;
    }
    // Once the PIN is taken (or none is asked) a key would only stop the
    // prompt, and a stopped prompt reports no end that moves the caller on.
    if (state == state_right_pin || !needs_pin())
        return;
    pin_entry(key);
}

void conference::pin_entry(str const& key)
{
    int const primary = call_primary_side(cobj);
    // "#" ends the PIN: alone it is nothing, after digits it decides.
    bool const ended = !key.empty() && key[0] == '#';
    if (ended && pin.empty())
        return;
    if (pin.empty())
        soap_dialog_state_entry_output(
            primary, call_id, str(), false, false, false, str(), true, 200, str("Ok"), str(), false, true);
    if (!ended)
        pin += key;
    str const source = source_address(primary);
    str const room_name = get_canonical_useratdomain(account);
    auto enter = [&](str const& as, str const& row, str const& n) {
        if (!source.empty())
            authentication_result(rtimestamp::now_quick(), source, true, room_name, str("pin"));
        pin = str();
        role = as;
        schedule = row;
        cobjs.set(cobj, cobj_ivr_var3, row.empty() ? as : as + str(" ") + row, false, false);
        set_number(n);
        go_into_conference();
    };
    if (room(conferences_type) != type_scheduled) {
        str const user_pin = room(conferences_user_pin);
        str mod_pin = room(conferences_mod_pin);
        // A moderator PIN equal to the user PIN would make every user a
        // chair: it grants only what the user PIN grants.
        if (mod_pin == user_pin)
            mod_pin = str();
        bool const m = !mod_pin.empty() && (ended || pin.length() == mod_pin.length());
        bool const u = !user_pin.empty() && (ended || pin.length() == user_pin.length());
        str const open_number = str("-") + cobj_decimal(account);
        if (m && equal_in_constant_time(pin, mod_pin))
            enter(role_chair, str(), open_number);
        else if (u && equal_in_constant_time(pin, user_pin))
            enter(role_participant, str(), open_number);
        else if (m || u)
            wrong_pin();
        return;
    }
    int const length = room(conferences_length).value();
    if (ended && pin.length() != length) {
        wrong_pin();
        return;
    }
    if (length <= 0 || pin.length() != length)
        return;
    std::set<int> const users = schedules.search_list(schedules_confid, cobj_decimal(account), schedules_user_pin, pin, INT_MAX, 0, false);
    std::set<int> const chairs = schedules.search_list(schedules_confid, cobj_decimal(account), schedules_mod_pin, pin, INT_MAX, 0, false);
    std::set<int> rows(users.begin(), users.end());
    rows.insert(chairs.begin(), chairs.end());
    // A PIN that two bookings share names neither: which one was meant
    // cannot be told.
    if (rows.size() != 1) {
        if (rows.size() > 1)
            log_msg(log_group::app, 4, str::sprintf("Conference %s: a PIN of several bookings was refused", room_name));
        wrong_pin();
        return;
    }
    int const row = *rows.begin();
    // A booking's PINs open its room only around its booked time.
    if (!schedule_in_time(row, atimestamp::now().get_time())) {
        log_msg(log_group::app, 5, str::sprintf("Conference %s: a booking's PIN outside its time", room_name));
        wrong_pin();
        return;
    }
    // The user PIN is looked up first; the conference is named by the
    // booking, never by its moderator PIN.
    bool const participant = users.count(row) != 0;
    enter(participant ? role_participant : role_chair, cobj_decimal(row), cobj_decimal(row));
}

void conference::wrong_pin()
{
    int const primary = call_primary_side(cobj);
    str const source = source_address(primary);
    str const room_name = get_canonical_useratdomain(account);
    // A wrong PIN on an answered call proves the round trip: it counts
    // toward blocking the source like a wrong password.
    if (!source.empty())
        authentication_result(rtimestamp::now_quick(), source, false, room_name, str("pin"));
    int const wrong = tries.value() + 1;
    tries = cobj_decimal(wrong);
    pin = str();
    log_msg(log_group::app, 5, str::sprintf("Conference %s: wrong PIN (%d of %d)", room_name, str::arg_int(wrong), str::arg_int(max_pin_tries)));
    if (wrong < max_pin_tries) {
        goto_state(state_wrong_pin);
        return;
    }
    log_msg(log_group::app, 4, str::sprintf("Conference %s: call %s hung up after %d wrong PINs", room_name, call_id, str::arg_int(wrong)));
    int const c = cobj;
    frame_.write_back(c);
    cobj = 0;
    cobj_hangup(c, 403, str("Forbidden"));
}

void conference::hang_up_others(std::function<str(int)> const& log_text)
{
    for (int m : members()) {
        if (m == cobj)
            continue;
        begin_cdr_segment(m, str());
        cobj_hangup(m, 486, str("Busy Here"));
        log_msg(log_group::app, 8, log_text(m));
    }
}

void conference::keypad(str const& key)
{
    bool const chair = role == role_chair;
    if (key.empty())
        return;
    if (key[0] == '*') {
        key_code = str("*");
        return;
    }
    if (key[0] < '0' || key[0] > '9')
        return;
    key_code += key;
    auto is = [&](ctrl_settings::setting s) {
        str const code = ctrl_read_registry(s);
        return !code.empty() && code == key_code;
    };
    if (chair && is(ctrl_settings::conf_terminate)) {
        str const code = ctrl_read_registry(ctrl_settings::conf_terminate);
        log_msg(log_group::app, 4, str::sprintf("Conference cleared up by pressing %s", code));
        hang_up_others([&](int m) {
            return str::sprintf("Conference call %d cleared up by pressing %s", str::arg_int(m), str::arg_str(code));
        });
    } else if (chair && is(ctrl_settings::conf_list)) {
        int const extension = legs.get(call_primary_side(cobj), leg_extension).value();
        if (extension != 0) {
            send_participant_list(extension);
            log_msg(log_group::app, 8, str::sprintf("Conference: %s is pressed, sending the participnats list", key_code));
        }
    } else if (is(ctrl_settings::conf_mute)) {
        log_msg(log_group::app, 8, str::sprintf("Conference: %s is pressed, mute the leg %s", key_code, call_id));
        conference_send_call_mute(call_id, true);
    } else if (is(ctrl_settings::conf_unmute)) {
        log_msg(log_group::app, 8, str::sprintf("Conference: %s is pressed, unmute the leg %s", key_code, call_id));
        conference_send_call_mute(call_id, false);
    } else if (chair && is(ctrl_settings::conf_muteall)) {
        log_msg(log_group::app, 8, str::sprintf("Conference: %s is pressed, mute the conf %s users", key_code, number));
        conference_send_mute(number, true);
    } else if (chair && is(ctrl_settings::conf_unmuteall)) {
        log_msg(log_group::app, 8, str::sprintf("Conference: %s is pressed, unmute the conf %s users", key_code, number));
        conference_send_mute(number, false);
    }
}

void conference::send_participant_list(int extension)
{
    if (get_extension_parm(extension, extensions_email_address).empty())
        return;
    str const zone = get_extension_tz(extension);
    str rows;
    for (int m : members()) {
        unsigned int const t = static_cast<unsigned int>(cobjs.get(m, cobj_ivr_var5).get_field(0, '.').value());
        int offset = 0, year = 0, weekday = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        timezone_entry::get_localtime3(t, zone, offset, year, weekday, month, day, hour, minute, second);
        str const when = str::sprintf("%04d/%02d/%02d %02d:%02d:%02d", str::arg_int(year), str::arg_int(month),
            str::arg_int(day), str::arg_int(hour), str::arg_int(minute), str::arg_int(second));
        str const user = from_to_spec(cobjs.get(m, cobj_from)).addr_spec().get_user();
        // The caller's name is whatever the caller's phone wrote.
        rows += str::sprintf("<tr><td>%s</td><td>%s</td>\r\n", when, xml_tree::txt2xml(user));
    }
    std::map<str, str> variables;
    variables[str("conference")] = get_canonical_user_name(account);
    variables[str("participants")] = rows;
    variables[str("user")] = cobj_decimal(extension);
    variables[str("lang")] = get_extension_language(extension);
    str const page = report_filter_file(web_pages::get_file(str("email_confstat.htm"), get_domain(extension)), variables,
        str("email_confstat.htm"));
    str subject;
    int const open = page.find(str("<title>"));
    int const close = page.find(str("</title>"));
    if (open >= 0 && close > open)
        subject = page.substr(open + 7, close - open - 7).strip(str(" \r\n\t"));
    report_email(extension, subject, c_text_html_utf8, c_base64, utils::encode64(utils::replace_html_ascii(page), 18));
}
