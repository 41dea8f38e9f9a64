// The daily call-record reports and the domain status report.

#include "reports/daily_reports.h"

#include <map>
#include <set>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "foundation/locks.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "reports/email.h"
#include "reports/email_template.h"
#include "sip/from_to_spec.h"
#include "web/text_utils.h"

namespace {

struct local_date {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    bool operator<(local_date const& o) const
    {
        if (year != o.year)
            return year < o.year;
        if (month != o.month)
            return month < o.month;
        return day < o.day;
    }
    bool same_day(local_date const& o) const { return year == o.year && month == o.month && day == o.day; }
};

local_date local(unsigned int t, str const& zone)
{
    local_date d;
    int offset = 0, weekday = 0, second = 0;
    timezone_entry::get_localtime3(t, zone, offset, d.year, weekday, d.month, d.day, d.hour, d.minute, second);
    return d;
}

// The report covers the day in which the moment twelve hours ago falls.
local_date report_day(str const& zone)
{
    return local(static_cast<unsigned int>(atimestamp::now().get_time() - 43200), zone);
}

// Gives the control lock up between records, so that calls go on while a
// long list is built.
void pause_control()
{
    ctrl_run_mutex.unlock();
    sleep_ms(5);
    ctrl_run_mutex.lock();
}

// The report's subject and its body: the filled template, every character
// beyond ASCII as a character reference, Base64 in lines of 72.
void daily_reports_fill(int domain, char const* name, std::map<str, str>& vars, str& subject, str& body)
{
    str const file(name);
    str const text = filter_file(web_pages::get_file(file, domain), vars, file);
    subject = email_get_title(text);
    body = utils::encode64(utils::replace_html_ascii(text), 18);
}

// One HTML record per address of the list that parses, in the domain's name.
void queue_report(
    int domain, str const& recipients, bool strip, char const* log_text, str const& subject, str const& body)
{
    for (str const& item : utils::split_list(recipients, ';')) {
        str name, address;
        if (!parse_email_address(strip ? item.strip(str::lws) : item, name, address))
            continue;
        str const to = get_email_address(name, address);
        log_msg(log_group::email, 6, str::sprintf(log_text, to));
        send_email(domain, to, subject, str("text/html;charset=\"utf-8\""), str("base64"), body);
    }
}

// What the extension and the IVR report differ in.
struct call_list {
    table& records;
    str const& key;
    str const& from;
    str const& to;
    bool connected_only;
    char const* template_name;
    // The record's end, start (seconds) and duration (whole seconds).
    unsigned int (*end)(int row);
    unsigned int (*start)(int row);
    int (*duration)(int row);
};

unsigned int stamp(str const& text) { return static_cast<unsigned int>(atimestamp(text).get_time()); }

call_list const extension_list = {ext_cdr, ext_cdr_extension, ext_cdr_from, ext_cdr_to, true, "email_usr_cdr.htm",
    [](int row) { return stamp(ext_cdr.get(row, ext_cdr_end)); },
    [](int row) { return stamp(ext_cdr.get(row, ext_cdr_start)); },
    [](int row) {
        return static_cast<int>(stamp(ext_cdr.get(row, ext_cdr_end)) - stamp(ext_cdr.get(row, ext_cdr_connect)));
    }};

call_list const ivr_list = {ivr_cdr, ivr_cdr_user, ivr_cdr_from, ivr_cdr_to, false, "email_ivr_cdr.htm",
    [](int row) {
        return stamp(ivr_cdr.get(row, ivr_cdr_time_start)) +
            static_cast<unsigned int>(utils::round_ms(ivr_cdr.get(row, ivr_cdr_duration_ivr)) +
                utils::round_ms(ivr_cdr.get(row, ivr_cdr_duration_ring)) +
                utils::round_ms(ivr_cdr.get(row, ivr_cdr_duration_talk)));
    },
    [](int row) { return stamp(ivr_cdr.get(row, ivr_cdr_time_start)); },
    [](int row) { return utils::round_ms(ivr_cdr.get(row, ivr_cdr_duration_talk)); }};

// The day's calls of the account, newest first, from its newest record back
// to the first one that ended before the day.
void send_call_list(
    call_list const& kind, int domain, int account, str const& zone, str const& language, str const& recipients)
{
    local_date const day = report_day(zone);
    str rows;
    int count = 0, total = 0;
    for (int row = kind.records.last(kind.key, decimal(account)); row != 0; row = kind.records.prev(row, kind.key)) {
        pause_control();
        if (!kind.records.has_row(row))
            break;
        if (kind.connected_only && ext_cdr.get(row, ext_cdr_connect).empty())
            continue;
        local_date const ended = local(kind.end(row), zone);
        if (ended < day)
            break;
        if (!ended.same_day(day))
            continue;
        local_date const began = local(kind.start(row), zone);
        int const seconds = kind.duration(row);
        rows += str::sprintf("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\r\n",
            str::sprintf("%02d:%02d", str::arg_int(began.hour), str::arg_int(began.minute)),
            get_html_text(display_in_webinterface(domain, kind.records.get(row, kind.from))),
            get_html_text(display_in_webinterface(domain, kind.records.get(row, kind.to))),
            utils::duration_text(decimal(seconds)));
        count++;
        total += seconds;
    }
    std::map<str, str> vars;
    vars[str("date")] =
        str::sprintf("%04d/%02d/%02d", str::arg_int(day.year), str::arg_int(day.month), str::arg_int(day.day));
    vars[str("lang")] = language;
    vars[str("history")] = rows;
    vars[str("acd")] = str("false");
    vars[str("total_calls")] = decimal(count);
    vars[str("total_duration")] = utils::duration_text(decimal(total));
    str subject, body;
    daily_reports_fill(domain, kind.template_name, vars, subject, body);
    subject = str::sprintf("%s: %s", get_canonical_useratdomain(account), subject);
    queue_report(domain, recipients, true, "Sending CDR email to %s", subject, body);
}

} // namespace

void send_cdr_email(int domain, int account, str const& recipients, bool at_midnight)
{
    if (account == 0)
        return;
    if (at_midnight && !users.get(account, users_cdr_time).empty())
        return;
    if (is_acd(account)) {
        send_acd_email(account, recipients);
        return;
    }
    if (!is_extension(account)) {
        send_ivr_email(account, recipients);
        return;
    }
    send_call_list(
        extension_list, domain, account, get_extension_tz(account), get_extension_language(account), recipients);
}

void send_ivr_email(int account, str const& recipients)
{
    int const domain = get_domain(account);
    send_call_list(ivr_list, domain, account, get_domain_tz(domain), get_domain_language(domain), recipients);
}

void send_acd_email(int account, str const& recipients)
{
    if (recipients.empty())
        return;
    int const domain = get_domain(account);
    std::map<str, str> vars;
    if (mail_hooks.acd_stat)
        mail_hooks.acd_stat(account, vars, true, true);
    vars[str("lang")] = get_domain_language(domain);
    str const display = acds.get(users.get(account, users_type_index).value(), acd_display);
    vars[str("name")] = display.empty() ? get_canonical_user_name(account) : display;
    str subject, body;
    daily_reports_fill(domain, "email_queue.htm", vars, subject, body);
    str const domain_name = domains.get(domain, domains_display_name);
    if (!domain_name.empty())
        subject = str::sprintf("%s: %s", domain_name, subject);
    queue_report(domain, recipients, false, "Sending queue email to %s", subject, body);
}

str display_in_webinterface(int domain, str const& party)
{
    from_to_spec const spec(party);
    str const display = spec.display_name();
    sip_uri const& uri = spec.addr_spec();
    str number = uri.get_user();
    if (uri.get_parameter(str("user")) != "phone" && uri.get_host() != get_canonical_domain_name(domain))
        number = str::sprintf("%s@%s", uri.get_user(), uri.get_host());
    if (display == number)
        return display;
    if (display.empty())
        return number;
    return str::sprintf("%s (%s)", display, number);
}

str get_time(str const& zone, atimestamp const& t)
{
    local_date const d = local(static_cast<unsigned int>(t.get_time()), zone);
    return str::sprintf("%d:%02d", str::arg_int(d.hour), str::arg_int(d.minute));
}

int get_last_call(int account) { return ext_cdr.last(ext_cdr_extension, decimal(account)); }

void send_domain_status(int domain, str const& recipients)
{
    struct kind {
        char const* type;
        char const* line;
    };
    static kind const kinds[] = {{"extensions", "Extensions: %d\r\n"}, {"attendants", "Attendants: %d\r\n"},
        {"conferences", "Conferences: %d\r\n"}, {"orbits", "Park Orbits: %d\r\n"}, {"hunts", "HuntGroups: %d\r\n"},
        {"acds", "ACDs: %d\r\n"}, {"callingcards", "CallingCards: %d\r\n"}, {"hoots", "Paging: %d\r\n"},
        {"srvflags", "ServiceFlags: %d\r\n"}, {"ivrnodes", "IVRnodes: %d\r\n"}, {"colines", "COlines: %d\r\n\r\n"}};
    str const id = decimal(domain);
    int const total = users.count(users_domain, id);
    int const registered = get_reg_count(domain);
    local_date const day = report_day(get_domain_tz(domain));
    str const date =
        str::sprintf("%d/%02d/%02d", str::arg_int(day.year), str::arg_int(day.month), str::arg_int(day.day));
    str const canonical = get_canonical_domain_name(domain);
    str const display = domains.get(domain, domains_display_name);
    str const name = display.empty() ? canonical : str::sprintf("%s (%s)", display, canonical);
    str const subject = str::sprintf("Status of %s", name);
    str status = str::sprintf("%s on %s\n\n", subject, date);
    status += str::sprintf("Domain Name: %s\r\n\r\n", name);
    status += str::sprintf("Total: %d\r\n\r\n", str::arg_int(total));
    for (kind const& k : kinds)
        status += str::sprintf(k.line, str::arg_int(users.count(users_domain, id, users_type_name, str(k.type))));
    status += str::sprintf("Registrations: %d\r\n", str::arg_int(registered));
    str const text =
        str::sprintf("Please find the attached text file for the accounts & registration status on %s", date);
    for (str const& item : utils::split_list(recipients, ';')) {
        str display_name, address;
        if (!parse_email_address(item.strip(str::lws), display_name, address))
            continue;
        str const to = get_email_address(display_name, address);
        log_msg(log_group::email, 6, str::sprintf("Sending CDR email to %s", to));
        send_text_email(to, subject, text, status);
    }
}

atimestamp get_0_hours_ago(atimestamp const& t)
{
    unsigned int const s = static_cast<unsigned int>(t.get_time());
    return atimestamp(s - s % 3600);
}

atimestamp get_24_hours_ago(atimestamp const& t)
{
    return get_0_hours_ago(atimestamp(static_cast<unsigned int>(t.get_time()) - 86400));
}

void get_trunk_cdr(atimestamp const& now, std::set<int>& ids, int trunk, int domain)
{
    atimestamp const from = get_24_hours_ago(now);
    atimestamp const to = get_0_hours_ago(now);
    str const trunk_id = decimal(trunk);
    str const domain_id = decimal(domain);
    // Records are written as calls end, so the first one that began before
    // the window ends the walk.
    for (int row = trunk_cdr.last(); row != 0; row = trunk_cdr.prev(row)) {
        atimestamp const start(trunk_cdr.get(row, trunk_cdr_start));
        if (start < from)
            break;
        if (!(start < to))
            continue;
        if (trunk != 0 && trunk_cdr.get(row, trunk_cdr_trunk) != trunk_id)
            continue;
        if (domain != 0 && trunk_cdr.get(row, trunk_cdr_domain) != domain_id)
            continue;
        ids.insert(row);
    }
}

void send_trunk_cdr_summary(int trunk, int domain, str const& recipients)
{
    atimestamp const now = atimestamp::now();
    std::set<int> ids;
    get_trunk_cdr(now, ids, trunk, domain);
    str const zone = get_domain_tz(domain);
    str rows;
    int count = 0, total = 0;
    for (int row : ids) {
        str const connect = trunk_cdr.get(row, trunk_cdr_connect);
        int seconds = 0;
        str duration;
        if (!connect.empty()) {
            seconds = atimestamp(trunk_cdr.get(row, trunk_cdr_end)).diff_s(atimestamp(connect));
            duration = utils::duration_text(decimal(seconds));
        }
        rows += str::sprintf("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>"
                             "<td>%s</td></tr>\r\n",
            get_time(zone, atimestamp(trunk_cdr.get(row, trunk_cdr_start))), trunk_cdr.get(row, trunk_cdr_direction),
            get_html_text(get_display_name(trunk_cdr.get(row, trunk_cdr_from), domain, str())),
            get_html_text(get_display_name(trunk_cdr.get(row, trunk_cdr_to), domain, str())),
            get_html_text(trunk_cdr.get(row, trunk_cdr_remote_party)),
            get_html_text(trunk_cdr.get(row, trunk_cdr_local_party)), duration, trunk_cdr.get(row, trunk_cdr_cost));
        total += seconds;
        count++;
    }
    local_date const day = local(static_cast<unsigned int>(now.get_time() - 43200), zone);
    std::map<str, str> vars;
    vars[str("date")] =
        str::sprintf("%04d/%02d/%02d", str::arg_int(day.year), str::arg_int(day.month), str::arg_int(day.day));
    vars[str("lang")] = get_domain_language(domain);
    vars[str("history")] = rows;
    vars[str("total_calls")] = decimal(count);
    vars[str("total_duration")] = utils::duration_text(decimal(total));
    str subject, body;
    daily_reports_fill(domain, "email_cdr.htm", vars, subject, body);
    str const display = domains.get(domain, domains_display_name);
    if (!display.empty())
        subject = str::sprintf("%s (%s): %s", display, get_canonical_domain_name(domain), subject);
    queue_report(domain, recipients, true, "Sending CDR email to %s", subject, body);
}
