// Bookings of scheduled conference rooms: the booking with its PINs, the
// times it may be used, and its calendar entry and e-mailed invitations.
// Under ctrl_run_mutex (web connection threads).

#include <map>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "queues/conf.h"
#include "security/auth.h"

namespace {

str unsigned_text(unsigned int n) { return str::sprintf("%u", str::arg_unsigned_int(n)); }

// Whether a PIN is taken by any booking: as user or moderator PIN.
bool pin_taken(str const& pin)
{
    return schedules.search(schedules_user_pin, pin) != 0 || schedules.search(schedules_mod_pin, pin) != 0;
}

str const c_crlf("\r\n");

// The first address of an account's e-mail list, bare; empty when it does
// not parse.
str account_address(int account)
{
    str const first = get_extension_parm(account, extensions_email_address).get_field(0, ';').strip(str::lws);
    str name, address;
    if (first.empty() || !report_hooks.parse_email_address || !report_hooks.parse_email_address(first, name, address))
        return str();
    return address;
}

// Text that goes into a header or a calendar line: no line break of its own.
str one_line(str const& text)
{
    str out;
    for (int i = 0; i < text.length(); i++)
        out += static_cast<char>(text[i] == '\r' || text[i] == '\n' ? ' ' : text[i]);
    return out;
}

// What the template gives for one recipient: subject and the three texts.
struct invitation_texts {
    str subject, summary, description, location;
};

invitation_texts fill_template(int domain, std::map<str, str>& vars)
{
    str stamp;
    str const text = web_pages::get_file(str("email_conference.txt"), stamp, domain, 0);
    str const filled = report_filter_file(text, vars, str("email_conference.txt"));
    str const ws(" \t\r\n");
    invitation_texts t;
    t.subject = one_line(filled.get_record_content(str("SUBJECT"), ':', ws));
    t.summary = filled.get_record_content(str("SUMMARY"), ':', ws);
    t.description = filled.get_record_content(str("DESCRIPTION"), ':', ws);
    t.location = filled.get_record_content(str("LOCATION"), ':', ws);
    return t;
}

// The values of a booking that the calendar entry and the mails share.
struct booking {
    int row = 0;
    int moderator = 0;
    int domain = 0;
    int room = 0;
    str start, end, title, room_name, user_pin, mod_pin;
};

booking read_booking(int row)
{
    booking b;
    b.row = row;
    b.moderator = schedules.get(row, schedules_moderator).value();
    b.domain = get_domain(b.moderator);
    b.room = schedules.get(row, schedules_confid).value();
    b.start = schedules.get(row, schedules_start);
    b.end = schedules.get(row, schedules_end);
    b.title = schedules.get(row, schedules_name);
    b.room_name = conferences.get(users.get(b.room, users_type_index).value(), conferences_name);
    b.user_pin = schedules.get(row, schedules_user_pin);
    b.mod_pin = schedules.get(row, schedules_mod_pin);
    return b;
}

str dial_in(booking const& b, bool for_mail)
{
    str const number = for_mail ? get_ani_name(b.room) : get_trunk_ani(b.room, 0, false, str());
    return number.empty() ? get_canonical_user_name(b.room) : number;
}

str uid(booking const& b, str const& number)
{
    return auth_md5_hex(get_canonical_domain_name(b.domain) + str(":") + number + str(":") + b.mod_pin).toupper();
}

str calendar_head(char const* method)
{
    return str::sprintf("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:%S\r\nPRODID:-//PBX/%S//EN\r\nBEGIN:VEVENT\r\n",
        str::arg_cstr(method), str::arg_cstr(TOLMUND_VERSION));
}

str calendar_times(booking const& b)
{
    return str("DTSTART:") + get_date_time(0, b.start) + c_crlf + str("DTEND:") + get_date_time(0, b.end) + c_crlf +
        str("DTSTAMP:") + get_date_time(0, unsigned_text(atimestamp::now().get_time())) + c_crlf;
}

str calendar_body(invitation_texts const& t)
{
    return str("SUMMARY:") + escape_calendar_content(t.summary) + c_crlf + str("DESCRIPTION:") +
        escape_calendar_content(t.description) + c_crlf + str("LOCATION:") + escape_calendar_content(t.location) + c_crlf;
}

str calendar_tail(str const& id)
{
    return str("UID:") + id + str(" \r\nSTATUS:CONFIRMED\r\nSEQUENCE:1\r\nTRANSP:OPAQUE\r\nCLASS:PUBLIC\r\nPRIORITY:5\r\n"
                                  "BEGIN:VALARM\r\nTRIGGER:-PT15M\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\n"
                                  "END:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

} // namespace

str get_unique_pin(int length, str const& room)
{
    (void)room;
    // Drawn from the kernel's generator and drawn again while any booking
    // has it: a PIN names one booking, whatever the room.
    for (int attempt = 0; attempt < 100; attempt++) {
        str const pin = utils::generate_randdigits(length);
        if (!pin_taken(pin))
            return pin;
    }
    return str();
}

unsigned int get_time(str const& zone, str const& date, str const& time)
{
    int offset, year, weekday, month, day, hour, minute, second;
    timezone_entry::get_localtime3(
        atimestamp::now().get_time(), zone, offset, year, weekday, month, day, hour, minute, second);
    str d = date;
    if (d.empty())
        d = str::sprintf("%d/%d/%d", str::arg_int(month), str::arg_int(day), str::arg_int(year));
    if (time.empty()) {
        log_msg(log_group::app, 5, str::sprintf("Invalid time %s %s", d, time));
        return 0;
    }
    int y = d.get_field(2, '/').value();
    if (y == 0)
        y = year;
    else if (y <= 99)
        y += 2000;
    int m = 0, dd = 0;
    if (!d.get_field(1, '/').empty()) {
        m = d.get_field(0, '/').value();
        dd = d.get_field(1, '/').value();
    }
    int h = time.get_field(0, ':').value();
    int const mi = time.get_field(1, ':').value();
    int const s = time.get_field(2, ':').value();
    str const upper = time.toupper();
    int const n = upper.length();
    if ((n >= 2 && upper.substr(n - 2) == "PM") || (n >= 1 && upper[n - 1] == 'P'))
        if (h != 12)
            h += 12;
    int const t = timezone_entry::get_time(zone, y, m, dd, h, mi, s);
    return t > 0 ? static_cast<unsigned int>(t) : 0;
}

int setup_conference(str const& moderator_id, str const& room_name, str const& date, str const& start_time,
    str const& end_time, str const& name, str const& emails, str const& record, str const& mod_enter,
    str const& mod_exit)
{
    int const moderator = moderator_id.value();
    if (moderator <= 0) {
        log_msg(log_group::app, 5, str("Creating conference: User not found"));
        return 0;
    }
    int const room = find_user(get_domain(moderator), room_name, false);
    if (room == 0) {
        log_msg(log_group::app, 5, str::sprintf("Conference room %s not found", room_name));
        return 0;
    }
    if (users.get(room, users_type_name) != "conferences") {
        log_msg(log_group::app, 5, str::sprintf("Account %s is not a conference", room_name));
        return 0;
    }
    int length = conferences.get(users.get(room, users_type_index).value(), conferences_length).value();
    if (length < 4)
        length = 6;
    str const zone = get_extension_tz(moderator);
    unsigned int const start = get_time(zone, date, start_time);
    unsigned int const end = get_time(zone, date, end_time);
    if (start == 0 || end == 0) {
        log_msg(log_group::app, 5, str("Setup conference: Time specification not okay"));
        return 0;
    }
    str const mod_pin = get_unique_pin(length, decimal(room));
    str user_pin = get_unique_pin(length, decimal(room));
    // The two PINs of one booking differ, or the moderator could not be
    // told from a user.
    for (int attempt = 0; attempt < 100 && !user_pin.empty() && user_pin == mod_pin; attempt++)
        user_pin = get_unique_pin(length, decimal(room));
    if (mod_pin.empty() || user_pin.empty() || user_pin == mod_pin) {
        log_msg(log_group::app, 3, str::sprintf("Setup conference: no free PIN of %d digits", str::arg_int(length)));
        return 0;
    }
    int const row = schedules.add_row(false);
    if (row == 0)
        return 0;
    schedules.set(row, schedules_confid, decimal(room), false, false);
    schedules.set(row, schedules_name, one_line(name), false, false);
    schedules.set(row, schedules_user_pin, user_pin, false, false);
    schedules.set(row, schedules_mod_pin, mod_pin, false, false);
    schedules.set(row, schedules_start, unsigned_text(start), false, false);
    schedules.set(row, schedules_end, unsigned_text(end), false, false);
    schedules.set(row, schedules_moderator, decimal(moderator), false, false);
    schedules.set(row, schedules_emails, emails, false, false);
    schedules.set(row, schedules_record, record, false, false);
    schedules.set(row, schedules_mod_enter, mod_enter, false, false);
    schedules.set(row, schedules_mod_exit, mod_exit, true, true);
    send_conference_invitation(row);
    return row;
}

bool schedule_in_time(int row, unsigned int now)
{
    unsigned int const start = schedules.get(row, schedules_start).uvalue();
    unsigned int const end = schedules.get(row, schedules_end).uvalue();
    str const setting = ctrl_read_registry(ctrl_settings::conf_pin_margin);
    int margin = setting.value();
    if (margin < 0 || !setting.is_number())
        margin = 0;
    return start != 0 && end != 0 && now + static_cast<unsigned int>(margin) >= start &&
        now <= end + static_cast<unsigned int>(margin);
}

str escape_calendar_content(str const& text)
{
    str out;
    for (int i = 0; i < text.length(); i++) {
        char const c = text[i];
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            continue;
        else {
            // A text value's separators are escaped: a typed ";" or ","
            // must not start a parameter or a list item.
            if (c == ',' || c == ';' || c == '\\')
                out += '\\';
            out += c;
        }
    }
    return utils::line_indent(out, 60);
}

str get_date_time(int, str const& seconds)
{
    int offset, year, weekday, month, day, hour, minute, second;
    timezone_entry::get_localtime3(
        seconds.uvalue(), str("GMT"), offset, year, weekday, month, day, hour, minute, second);
    return str::sprintf("%04d%02d%02dT%02d%02d%02dZ", str::arg_int(year), str::arg_int(month), str::arg_int(day),
        str::arg_int(hour), str::arg_int(minute), str::arg_int(second));
}

str get_calendar_entry(int row)
{
    booking const b = read_booking(row);
    if (b.start.empty() || b.end.empty())
        return str();
    if (b.moderator == 0) {
        log_msg(log_group::app, 5, str("Cannot send conference invitation because there is no moderator"));
        return str();
    }
    str const number = dial_in(b, false);
    std::map<str, str> vars {{str("name"), b.title}, {str("room"), b.room_name}, {str("number"), number},
        {str("pin"), b.user_pin}, {str("role"), str("user")}};
    invitation_texts const t = fill_template(b.domain, vars);
    return calendar_head("PUBLISH") + calendar_times(b) + calendar_body(t) + calendar_tail(uid(b, number));
}

void send_conference_invitation(int row)
{
    std::list<str> const invitees = utils::split_list(schedules.get(row, schedules_emails), ';');
    booking const b = read_booking(row);
    if (invitees.empty() || b.start.empty() || b.end.empty())
        return;
    if (b.moderator == 0) {
        log_msg(log_group::app, 5, str("Cannot send conference invitation because there is no moderator"));
        return;
    }
    str const organizer = account_address(b.moderator);
    str const number = dial_in(b, true);
    str language = conferences.get(users.get(b.room, users_type_index).value(), conferences_lang);
    if (language.empty())
        language = get_domain_language(b.domain);
    str head = calendar_head("REQUEST");
    if (!organizer.empty())
        head += str("ORGANIZER:MAILTO:") + organizer + c_crlf;
    for (str const& entry : invitees) {
        str const name = entry.strip(str::lws);
        int const account = find_user(b.domain, name, false);
        str address = account != 0 ? account_address(account) : str();
        if (address.empty())
            address = name;
        head += str::sprintf("ATTENDEE;ROLE=%S;RSVP=FALSE:MAILTO:%s\r\n",
            str::arg_cstr(!organizer.empty() && address == organizer ? "CHAIR" : "REQ-PARTICIPANT"),
            str::arg_str(one_line(address)));
    }
    head += calendar_times(b);
    str const tail = calendar_tail(uid(b, number));
    for (str const& entry : invitees) {
        str const name = entry.strip(str::lws);
        str lang = language;
        str address;
        int const account = find_user(b.domain, name, false);
        if (account == 0) {
            if (name.find(str("@")) < 1 || name.contains_char('\r') || name.contains_char('\n')) {
                log_msg(log_group::email, 5,
                    str::sprintf("%s is neither a user nor a valid email address. Not sending the conf invitation", name));
                continue;
            }
            address = name;
        } else {
            lang = get_extension_language(account);
            address = account_address(account);
            if (address.empty()) {
                log_msg(log_group::email, 5,
                    str::sprintf("%s does not have a valid email address. Not sending the conf invitation", name));
                continue;
            }
        }
        bool const chair = !organizer.empty() && address == organizer;
        std::map<str, str> vars {{str("name"), b.title}, {str("room"), b.room_name}, {str("number"), number},
            {str("pin"), chair ? b.mod_pin : b.user_pin}, {str("role"), str(chair ? "moderator" : "user")},
            {str("lang"), lang}};
        invitation_texts const t = fill_template(b.domain, vars);
        if (report_hooks.send_email_to)
            report_hooks.send_email_to(b.domain, address, t.subject,
                str("text/calendar; method=REQUEST;\r\n charset=\"utf-8\""), str("8bit"),
                head + calendar_body(t) + tail);
    }
}
