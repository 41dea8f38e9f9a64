#pragma once
// The installation of the conference booking tests: a domain in Berlin's
// time with a moderator, two members and a scheduled room, its mail going to
// an SMTP sink; and the readers of what a booking leaves: a row's column and
// a calendar as a real iCalendar parser reads it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/tools.h"

namespace booking_test {

// 41 (web password pw-41, "Mo <mod@example.com>") books; 42 (pw-42,
// b@example.com) and 43 (no address) are members; 81 is the scheduled room
// "Board" with PINs of six digits. The phones may call without a password.
inline void install(test_support::daemon_process::options& o, int smtp_port)
{
    o.settings["allow_empty_passwords"] = "true";
    o.settings["blacklist_attempts"] = "1000";
    o.settings["email_smtp"] = "127.0.0.1:" + std::to_string(smtp_port);
    o.settings["email_from"] = "PBX <pbx@example.com>";
    o.settings["email_global"] = "true";
    o.rows = {
        {"domains", 1, {{"name", "localhost"}, {"tz", "Europe/Berlin"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
    };
    struct account {
        int id;
        char const* name;
        char const* type;
        std::vector<std::pair<std::string, std::string>> row;
    } const accounts[] = {
        {1, "41", "extensions",
            {{"password", ""}, {"mb_enable", "false"}, {"web_pass", "pw-41"}, {"email_address", "Mo <mod@example.com>"}}},
        {2, "42", "extensions",
            {{"password", ""}, {"mb_enable", "false"}, {"web_pass", "pw-42"}, {"email_address", "b@example.com"}}},
        {3, "43", "extensions", {{"password", ""}, {"mb_enable", "false"}, {"web_pass", "pw-43"}}},
        {4, "81", "conferences", {{"type", "scheduled"}, {"name", "Board"}, {"length", "6"}, {"intro", ""}}},
    };
    for (account const& a : accounts) {
        std::string const id = std::to_string(a.id);
        o.rows.push_back({"users", a.id, {{"alias", id}, {"domain", "1"}, {"type", a.type}, {"id", id}}});
        o.rows.push_back({"user_alias", a.id, {{"user", id}, {"domain", "1"}, {"name", a.name}, {"display", a.name}}});
        o.rows.push_back({a.type, a.id, a.row});
    }
}

// The installation's daemon beside its SMTP sink, with a scratch folder
// that goes last, after both.
class booking_daemon {
    struct scratch {
        std::string dir;
        scratch()
        {
            char name[] = "/tmp/tolmund-booking-XXXXXX";
            if (mkdtemp(name))
                dir = name;
        }
        ~scratch()
        {
            if (!dir.empty())
                std::filesystem::remove_all(dir);
        }
    } scratch_;

public:
    std::string const& dir = scratch_.dir;
    test_support::smtp_sink sink;
    test_support::daemon_process d;

    // Empty when the sink and the daemon run, else why not.
    std::string start()
    {
        if (test_support::command_output("/usr/bin/python3 -c 'import icalendar; print(1)'") != "1\n")
            return "python3-icalendar is not installed (make test installs it)";
        if (dir.empty())
            return "no scratch folder";
        if (!sink.start(dir))
            return sink.error;
        test_support::daemon_process::options o;
        install(o, sink.port);
        return d.start(o) ? std::string() : d.error;
    }
};

// The calendar of a mail (or a downloaded entry) as the parser reads it:
// one "KEY=value" line per property that the tests look at.
inline std::string parsed_calendar(std::string const& dir, std::string const& text)
{
    std::string const file = dir + "/calendar.txt";
    std::ofstream(file, std::ios::binary) << text;
    std::string const script = dir + "/parse.py";
    std::ofstream(script) << R"py(
import email, sys, icalendar
raw = open(sys.argv[1], 'rb').read()
if raw.startswith(b'BEGIN:VCALENDAR'):
    data = raw
else:
    data = email.message_from_bytes(raw).get_payload(decode=True)
cal = icalendar.Calendar.from_ical(data)
print('METHOD=' + str(cal.get('method')))
for ev in cal.walk('VEVENT'):
    print('DTSTART=' + ev.decoded('dtstart').isoformat())
    print('DTEND=' + ev.decoded('dtend').isoformat())
    print('SUMMARY=' + str(ev.get('summary')))
    print('DESCRIPTION=' + str(ev.get('description')))
    a = ev.get('attendee') or []
    for x in (a if isinstance(a, list) else [a]):
        print('ATTENDEE=' + x.params.get('ROLE') + ' ' + str(x))
    for alarm in ev.walk('VALARM'):
        print('TRIGGER=' + str(alarm.decoded('trigger')))
)py";
    return test_support::command_output("/usr/bin/python3 " + script + " " + file + " 2>&1");
}

// Whom a booking of 41 for 42, a guest and himself invites: each with the
// PIN of its role and the role's name in the calendar.
struct invitee {
    char const* to;
    std::string pin;
    char const* role;
};
inline std::vector<invitee> invitees(std::string const& user_pin, std::string const& moderator_pin)
{
    return {{"b@example.com", user_pin, "user"}, {"guest@example.com", user_pin, "user"},
        {"mod@example.com", moderator_pin, "moderator"}};
}

// The value of a column in a row file.
inline std::string column(std::string const& row, std::string const& name)
{
    size_t const a = row.find("<" + name + ">");
    if (a == std::string::npos)
        return std::string();
    size_t const from = a + name.size() + 2;
    return row.substr(from, row.find("</" + name + ">", from) - from);
}

} // namespace booking_test
