// Call detail records: segments and the IVR CDR, the trunk and extension
// CDR rows, the domain's CDR destinations, the line formats, the quality
// score and the CDR e-mails.

#include "callcontrol/cdr.h"

#include <initializer_list>
#include <utility>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "bus/queue.h"
#include "callcontrol/dialog.h"
#include "callcontrol/features.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/gstrings.h"
#include "foundation/mime.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/xml_utils.h"
#include "sip/from_to_spec.h"

namespace {

constexpr int expire_per_call = 25;

// The whole-second part of a serialised atimestamp.
unsigned int seconds_of(str const& stamp) { return static_cast<unsigned int>(stamp.get_field(0, '.').value()); }

// Adds the milliseconds to a duration column (empty counts as 0), as a
// signed 32-bit sum.
void add_duration(int cobj, str const& column, int ms)
{
    unsigned int const sum = static_cast<unsigned int>(cobjs.get(cobj, column).value()) + static_cast<unsigned int>(ms);
    cobjs.set(cobj, column, decimal(static_cast<int>(sum)), false, false);
}

// A new row whose cells are views of one buffer: a record row stays in
// memory for the whole retention time and so holds one allocation.
int add_record_row(table& t, std::initializer_list<std::pair<str const*, str>> cells)
{
    int const row = t.add_row(false);
    if (row == 0)
        return 0;
    str buffer;
    for (auto const& c : cells)
        buffer += c.second;
    int at = 0;
    for (auto const& c : cells) {
        int const n = c.second.length();
        if (n > 0)
            t.set(row, *c.first, buffer.substr(at, n), false, false);
        at += n;
    }
    t.write_row(row, false);
    return row;
}

str account_user_name(int account) { return account ? get_canonical_user_name(account) : str(); }

// CR and LF become blanks: a value must not start a line of its own.
str single_line(str const& v)
{
    if (!v.contains_char('\r') && !v.contains_char('\n'))
        return v;
    str out;
    for (int i = 0; i < v.length(); i++) {
        int const c = v[i];
        out += static_cast<unsigned char>(c == '\r' || c == '\n' ? ' ' : c);
    }
    return out;
}

str trunk_name(int trunk) { return trunk ? trunks.get(trunk, trunks_name) : str(); }

// "user@host" of a name-address; empty for an empty text.
str user_at_host(str const& text)
{
    if (text.empty())
        return str();
    from_to_spec const spec(text);
    return str::sprintf("%s@%s", spec.addr_spec().get_user(), spec.addr_spec().get_host());
}

void append_element(str& out, char const* name, str const& escaped)
{
    out += '<';
    out += name;
    out += '>';
    out += escaped;
    out += str("</");
    out += name;
    out += '>';
}

// The exchange answers a caller itself for the mailbox or the call-back
// offer, so the leg's answer is no answer of the callee. For a call the
// callee let ring (or that ended in a mailbox) only the call object's
// talk segments count; the connect stamp moves to where that talk began,
// so every reader that takes end minus connect sees the same time.
void cap_talk_time(cdr_values& v, int cobj)
{
    if (v.termination_reason != "missed" && cobjs.get(cobj, cobj_ivr_type) != "mailbox")
        return;
    int const talked = (cobjs.get(cobj, cobj_duration_talk).value() + 999) / 1000;
    if (talked >= v.talk_seconds)
        return;
    atimestamp began(v.end);
    began.add_s(-talked);
    v.connect = began.serialize();
    v.talk_seconds = talked;
}

} // namespace

// ---- segments and expiry ----

void begin_cdr_segment(int cobj, str const& type)
{
    if (!cobjs.has_row(cobj))
        return;
    atimestamp const now = atimestamp::now();
    str const open = cobjs.get(cobj, cobj_segment_type);
    if (open == type)
        return;
    if (!open.empty()) {
        int const length = now.diff_ms(atimestamp(cobjs.get(cobj, cobj_segment_start)));
        if (open == cobj_duration_ivr || open == cobj_duration_ring || open == cobj_duration_talk)
            add_duration(cobj, open, length);
    }
    cobjs.set(cobj, cobj_segment_start, now.serialize(), false, false);
    cobjs.set(cobj, cobj_segment_type, type, false, false);
    if (!type.empty())
        return;
    str const hold = cobjs.get(cobj, cobj_hold_start);
    if (!hold.empty()) {
        add_duration(cobj, cobj_duration_hold, now.diff_ms(atimestamp(hold)));
        cobjs.set(cobj, cobj_hold_start, str(), false, false);
    }
    if (cobjs.get(cobj, cobj_ivr_type) == "acd")
        feature::acd(cobj, 0).before_leaving_queue();
    write_ivr_cdr_record(cobj);
}

void write_ivr_cdr_record(int cobj)
{
    add_record_row(ivr_cdr,
        {{&ivr_cdr_primary_cid, cobjs.get(cobj, cobj_cid)}, {&ivr_cdr_type, cobjs.get(cobj, cobj_ivr_type)},
            {&ivr_cdr_user, cobjs.get(cobj, cobj_ivr_user)}, {&ivr_cdr_extension, cobjs.get(cobj, cobj_ivr_extension)},
            {&ivr_cdr_from, cobjs.get(cobj, cobj_from)}, {&ivr_cdr_to, cobjs.get(cobj, cobj_to)},
            {&ivr_cdr_domain, cobjs.get(cobj, cobj_domain)}, {&ivr_cdr_language, cobjs.get(cobj, cobj_lang)},
            {&ivr_cdr_time_start, cobjs.get(cobj, cobj_segment_start)},
            {&ivr_cdr_duration_ivr, cobjs.get(cobj, cobj_duration_ivr)},
            {&ivr_cdr_duration_ring, cobjs.get(cobj, cobj_duration_ring)},
            {&ivr_cdr_duration_talk, cobjs.get(cobj, cobj_duration_talk)},
            {&ivr_cdr_duration_hold, cobjs.get(cobj, cobj_duration_hold)},
            {&ivr_cdr_reason, cobjs.get(cobj, cobj_termination_reason)}});
    remove_expired_cdrs(ctrl_settings::cdr_keep, atimestamp::now(), ivr_cdr, ivr_cdr_time_start);
}

void remove_expired_cdrs(ctrl_settings::setting keep, atimestamp const& now, table& cdrs, str const& time_column)
{
    int const limit = get_seconds(ctrl_read_registry(keep));
    for (int i = 0; i < expire_per_call; i++) {
        int const row = cdrs.first();
        if (row == 0)
            return;
        str const when = cdrs.get(row, time_column);
        if (!when.empty() && now.diff_s(atimestamp(when)) <= limit)
            return;
        cdrs.delete_row(row);
    }
}

// ---- values ----

cdr_values gather_cdr_values(int cobj, int leg, atimestamp const& now)
{
    cdr_values v;
    v.primary_call_id = cobjs.get(cobj, cobj_cid);
    v.sip_call_id = legs.get(leg, leg_sip_id);
    bool const inbound = legs.get(leg, leg_inbound) == "true";
    v.direction = str(inbound ? "in" : "out");
    v.direction_letter = str(inbound ? "I" : "O");
    v.start = legs.get(leg, leg_start);
    v.connect = legs.get(leg, leg_connect);
    v.end = now.serialize();
    v.from = cobjs.get(cobj, cobj_from);
    v.to = cobjs.get(cobj, cobj_to);
    v.leg_to = legs.get(leg, leg_to);
    v.cmc = cobjs.get(cobj, cobj_cmc);
    v.remote_party = legs.get(leg, leg_charge_remote_party);
    v.charged_account = legs.get(leg, leg_charge_user).value();
    v.local_party = account_user_name(v.charged_account);
    v.cost = legs.get(leg, leg_charge_cost);
    v.source_address = legs.get(leg, leg_source);
    v.record_location = legs.get(leg, leg_rec);
    v.quality_report = legs.get(leg, leg_cqdr);
    v.call_type = legs.get(leg, leg_call_type);
    v.ivr_account = cobjs.get(cobj, cobj_ivr_user);
    v.ivr_extension_name = account_user_name(cobjs.get(cobj, cobj_ivr_extension).value());
    v.language = cobjs.get(cobj, cobj_lang);
    v.termination_reason = cobjs.get(cobj, cobj_termination_reason);
    v.segment_start = cobjs.get(cobj, cobj_segment_start);
    v.duration_ivr = cobjs.get(cobj, cobj_duration_ivr);
    v.duration_ring = cobjs.get(cobj, cobj_duration_ring);
    v.duration_hold = cobjs.get(cobj, cobj_duration_hold);
    v.extension = legs.get(leg, leg_extension).value();
    v.trunk = legs.get(leg, leg_trunk).value();
    v.domain = cobjs.get(cobj, cobj_domain).value();
    if (!v.connect.empty() && !v.end.empty()) {
        v.talk_seconds = static_cast<int>(seconds_of(v.end) - seconds_of(v.connect));
        cap_talk_time(v, cobj);
    }
    v.mos = get_mos_score(v.quality_report);
    return v;
}

// ---- sending ----

void ignore_callback(str const&, str const&, str const&, int, str const&, str const&) { }

namespace {

void send_soap_cdr(int cobj, str const& url, cdr_values const& v)
{
    str const document = soap_put_in_envelope(cdr_soap_document(v));
    log_msg(log_group::soap, 9, str::sprintf("SOAP: Store CDR in %s", url), document);
    if (cdr_hooks.http_request)
        cdr_hooks.http_request(decimal(cobj), url, str("POST"), document,
            str("SOAPAction: Trunk-CDR\r\nContent-Type: text/xml\r\n"), ignore_callback);
}

// "cdr:host:port": where its lines go, "host:port"; a port that is no
// number above 0 is 12000.
str tcp_cdr_address(str const& destination)
{
    int port = destination.get_field(2, ':').value();
    if (port <= 0)
        port = 12000;
    return str::sprintf("%s:%d", destination.get_field(1, ':'), str::arg_int(port));
}

// Each blank-separated destination of a list: `f(kind, destination, rest)`
// with the kind lower-cased and the rest after the first ':'; false from f
// stops.
template <class F>
void for_each_cdr_destination(str const& list, F f)
{
    for (int n = 0;; n++) {
        str const destination = list.get_field(n, str(" \t"));
        if (destination.empty()) {
            if (list.get_rest(n, str(" \t")).empty())
                return;
            continue;
        }
        int const colon = destination.find(str(":"));
        str const kind = (colon >= 0 ? destination.leftstr(colon) : destination).tolower();
        if (!f(kind, destination, colon >= 0 ? destination.substr(colon + 1) : str()))
            return;
    }
}

void send_tcp_cdr(str const& destination, cdr_values const& v)
{
    str const format = ctrl_read_registry(ctrl_settings::cdr_format);
    log_msg(log_group::soap, 8, str::sprintf("The cdr format string is %s", format));
    str const line = cdr_template_line(format, v);
    log_msg(log_group::soap, 9, str::sprintf("SOAP: send CDR to %s", destination), line);
    if (cdr_hooks.plain_request)
        cdr_hooks.plain_request(str(), tcp_cdr_address(destination), line + str("\r\n"),
            ignore_callback);
}

void send_trunk_cdr_email(str const& addresses, cdr_values const& v)
{
    int const threshold = ctrl_read_registry(ctrl_settings::mos_threshold).value();
    str const boundary = mime_get_boundary();
    str const body =
        cdr_email_body(boundary, trunk_cdr_email_text(v, threshold), str("text/plain"), true, v.quality_report);
    if (report_hooks.send_admin_email_to)
        report_hooks.send_admin_email_to(addresses, trunk_cdr_email_subject(v), body,
            str::sprintf("multipart/mixed;boundary=\"%s\"", boundary), str());
}

void send_file_cdr(str const& pattern, cdr_values const& v)
{
    str const name = cdr_file_for(pattern, v.domain);
    if (name.empty()) {
        log_msg(log_group::app, 8, str("CDR URL: File location is not configured properly"));
        return;
    }
    write_cdr_to_file(name,
        create_cdr_line(v.domain, v.primary_call_id, v.sip_call_id, v.from, v.to, v.direction_letter, v.local_party,
            v.remote_party, v.ivr_extension_name, v.trunk, v.cost, v.cmc, v.start, v.connect, v.end,
            v.record_location, v.source_address, v.quality_report, v.call_type, v.ivr_account));
}

} // namespace

void send_leg_cdr(int cobj, int leg)
{
    if (!legs.has_row(leg))
        return;
    atimestamp const now = atimestamp::now();
    cdr_values const v = gather_cdr_values(cobj, leg, now);

    if (v.mos > 0 && v.mos <= 50 && cdr_hooks.add_mos_point)
        cdr_hooks.add_mos_point(v.mos, seconds_of(v.start), seconds_of(v.end), v.domain, v.trunk != 0);

    if (v.trunk != 0) {
        add_record_row(trunk_cdr,
            {{&trunk_cdr_primary_cid, v.primary_call_id}, {&trunk_cdr_direction, v.direction},
                {&trunk_cdr_from, v.from}, {&trunk_cdr_to, v.to}, {&trunk_cdr_remote_party, v.remote_party},
                {&trunk_cdr_local_party, v.local_party}, {&trunk_cdr_trunk, decimal(v.trunk)},
                {&trunk_cdr_cost, v.cost}, {&trunk_cdr_domain, decimal(v.domain)}, {&trunk_cdr_start, v.start},
                {&trunk_cdr_connect, v.connect}, {&trunk_cdr_end, v.end}, {&trunk_cdr_ipadr, v.source_address},
                {&trunk_cdr_quality_report, v.quality_report}, {&trunk_cdr_cmc, v.cmc},
                {&trunk_cdr_type, v.call_type}, {&trunk_cdr_ivr_ext, v.ivr_extension_name},
                {&trunk_cdr_rec_location, v.record_location}});
        remove_expired_cdrs(ctrl_settings::cdr_keep, now, trunk_cdr, trunk_cdr_start);
    }

    if (v.extension != 0) {
        int const earlier = ext_cdr.search(ext_cdr_call_id, v.primary_call_id);
        bool const duplicate = earlier != 0 && ext_cdr.get(earlier, ext_cdr_from) == v.from;
        bool const missed = !duplicate && v.termination_reason == "missed" && v.direction_letter == "O";
        if (missed || !v.connect.empty()) {
            str const call_type = v.direction == "in" ? str("d") : str(missed ? "m" : "r");
            int const row = add_record_row(ext_cdr,
                {{&ext_cdr_primary_cid, v.primary_call_id}, {&ext_cdr_call_id, v.primary_call_id},
                    {&ext_cdr_direction, v.direction}, {&ext_cdr_from, v.from}, {&ext_cdr_to, v.to},
                    {&ext_cdr_domain, decimal(v.domain)}, {&ext_cdr_start, v.start}, {&ext_cdr_connect, v.connect},
                    {&ext_cdr_end, v.end}, {&ext_cdr_ipadr, v.source_address},
                    {&ext_cdr_extension, decimal(v.extension)}, {&ext_cdr_redirect, v.leg_to},
                    {&ext_cdr_quality_report, v.quality_report}, {&ext_cdr_cmc, v.cmc}, {&ext_cdr_type, v.call_type},
                    {&ext_cdr_call_type, call_type}, {&ext_cdr_rec_location, v.record_location}});
            remove_expired_cdrs(ctrl_settings::cdr_keep, now, ext_cdr, ext_cdr_start);
            if (row != 0 && ext_cdr.has_row(row) && get_extension_parm(v.extension, extensions_email_all) == "true")
                email_call_cdr(row);
        }
    }

    str list = domains.get(v.domain, domains_cdr_adr);
    if (list.empty())
        list = ctrl_read_registry(ctrl_settings::soap_cdr_adr);
    for_each_cdr_destination(list, [&](str const& kind, str const& destination, str const& rest) {
        if (kind == "http" || kind == "https")
            send_soap_cdr(cobj, destination, v);
        else if (kind == "mailto")
            send_trunk_cdr_email(rest, v);
        else if (kind == "file")
            send_file_cdr(rest, v);
        else if (kind == "cdr")
            send_tcp_cdr(destination, v);
        return true;
    });
}

bool cdr_list_has_network(str const& list)
{
    bool found = false;
    for_each_cdr_destination(list, [&](str const& kind, str const&, str const&) {
        found = kind == "http" || kind == "https" || kind == "cdr";
        return !found;
    });
    return found;
}

std::vector<cdr_listener> cdr_network_listeners()
{
    std::vector<cdr_listener> found;
    auto take = [&](str const& list) {
        for_each_cdr_destination(list, [&](str const& kind, str const& destination, str const&) {
            if (kind == "http" || kind == "https")
                found.push_back({false, destination});
            else if (kind == "cdr")
                found.push_back({true, tcp_cdr_address(destination)});
            return true;
        });
    };
    take(ctrl_read_registry(ctrl_settings::soap_cdr_adr));
    for (int domain = domains.first(); domain != 0; domain = domains.next(domain))
        take(domains.get(domain, domains_cdr_adr));
    return found;
}

// ---- renderings ----

str get_soap_time(unsigned int seconds, str const& zone)
{
    int offset = 0, year = 0, weekday = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    timezone_entry::get_localtime3(seconds, zone.empty() ? default_zone : zone, offset, year, weekday, month, day,
        hour, minute, second);
    return str::sprintf("%04d%02d%02d%02d%02d%02d", str::arg_int(year), str::arg_int(month), str::arg_int(day),
        str::arg_int(hour), str::arg_int(minute), str::arg_int(second));
}

void format_date(str& date, str const& zone)
{
    if (date.empty())
        date = timezone_entry::get_localtime(static_cast<unsigned int>(atimestamp::now().get_time()), zone);
}

str generate_file_name(str const& pattern, str const& domain, str const& zone)
{
    str out, date;
    int at = 0;
    int const n = pattern.length();
    while (at < n) {
        int dollar = at;
        while (dollar < n && pattern[dollar] != '$')
            dollar++;
        out += pattern.substr(at, dollar - at);
        if (dollar >= n)
            break;
        switch (pattern[dollar + 1]) {
        case '$': out += '$'; break;
        case 'c':
        case 'C': out += str("cdr"); break;
        case 'm':
        case 'M': out += get_canonical_domain_name(domain.value()); break;
        case 'd':
        case 'D':
            format_date(date, zone);
            out += date.get_field(0, ' ') + date.get_field(1, ' ') + date.get_field(2, ' ');
            break;
        case 'h':
        case 'H':
            format_date(date, zone);
            out += date.get_field(3, ' ').get_field(0, ':');
            break;
        default: break;
        }
        at = dollar + 2;
    }
    return out;
}

namespace {

bool usable_ending(str const& name)
{
    return name.length() >= 4 && (name.rightstr(4) == ".csv" || name.rightstr(4) == ".txt");
}

// A relative name without a ".." component: it stays below the working
// directory whatever the pattern or a domain's name brings in.
bool below_working_directory(str const& name)
{
    if (name.empty() || name[0] == '/' || name.contains_char('\\') || name.contains_char(0))
        return false;
    int start = 0;
    for (int i = 0; i <= name.length(); i++) {
        if (i < name.length() && name[i] != '/')
            continue;
        if (name.substr(start, i - start) == "..")
            return false;
        start = i + 1;
    }
    return true;
}

} // namespace

str cdr_file_for(str const& pattern, int domain)
{
    str name = usable_ending(pattern) ? pattern : str();
    if (name.empty())
        name = ctrl_read_registry(ctrl_settings::cdr_file_name);
    if (!name.empty() && !usable_ending(name))
        name += str(".csv");
    name = generate_file_name(name, decimal(domain), get_domain_tz(domain)).strip(str(" \t\r\n"));
    if (!below_working_directory(name)) {
        if (!name.empty())
            log_msg(log_group::app, 4, str::sprintf("CDR file %s is outside the working directory", name));
        return str();
    }
    return name;
}

str create_cdr_line(int domain, str const& primary_call_id, str const& sip_call_id, str const& from, str const& to,
    str const& direction_letter, str const& local_party, str const& remote_party, str const& ivr_extension_name,
    int trunk, str const& cost, str const& cmc, str const& start, str const& connect, str const& end,
    str const& record_location, str const& source_address, str const& quality_report, str const& call_type,
    str const& ivr_account)
{
    str const separator = ctrl_read_registry(ctrl_settings::cdr_field_seperator);
    if (domain == 0)
        return str();
    str const zone = get_domain_tz(domain);
    str out;
    bool first = true;
    // Plain fields stand as they are; one that holds the separator, a quote
    // or a line end is quoted, so that it stays one field of one line.
    auto field = [&](str const& value) {
        if (!first)
            out += separator;
        first = false;
        bool quote = value.contains_char('"') || value.contains_char('\r') || value.contains_char('\n');
        if (!quote && !separator.empty())
            quote = value.find(separator) >= 0;
        if (!quote) {
            out += value;
            return;
        }
        out += '"';
        for (int i = 0; i < value.length(); i++) {
            if (value[i] == '"')
                out += '"';
            out += static_cast<unsigned char>(value[i]);
        }
        out += '"';
    };
    auto time_text = [&](str const& stamp) { return stamp.empty() ? str() : get_soap_time(seconds_of(stamp), zone); };
    field(get_canonical_domain_name(domain));
    field(primary_call_id);
    field(sip_call_id);
    field(get_display_name(from, domain, str()));
    field(get_display_name(to, domain, str()));
    field(direction_letter);
    field(call_type);
    field(time_text(start));
    field(time_text(connect));
    field(time_text(end));
    field(trunk_name(trunk));
    field(local_party);
    field(remote_party);
    field(record_location);
    field(cmc);
    field(source_address);
    if (ctrl_read_registry(ctrl_settings::cdr_call_quality_report) == "true")
        field(quality_report);
    field(ivr_extension_name);
    field(ivr_account);
    out += str("\r\n");
    return out;
}

bool write_cdr_to_file(str const& file_name, str const& line)
{
    str const name = file_name.strip(str(" \t\r\n"));
    if (name.empty())
        return false;
    return line.append_file(name);
}

str length_arg(str const& value, int width)
{
    if (width <= 0)
        return value;
    if (value.length() >= width)
        return value.rightstr(width);
    str out;
    for (int i = value.length(); i < width; i++)
        out += ' ';
    out += value;
    return out;
}

namespace {

// Milliseconds in a column as whole seconds; empty for an empty column.
str column_seconds(str const& ms) { return ms.empty() ? str() : decimal(ms.value() / 1000); }

str local_date_time(str const& segment_start, int from, int count)
{
    str const t = get_soap_time(seconds_of(segment_start), get_system_tz());
    return t.substr(from, count);
}

// The value of a template placeholder by code letter or name; `plain`
// tells that the width does not apply.
str placeholder(int code, str const& name, cdr_values const& v, bool& plain)
{
    plain = false;
    auto is = [&](int c, char const* n) { return name.empty() ? code == c : name == n; };
    if (is('$', "$")) {
        plain = true;
        return str("$");
    }
    if (!name.empty() && name == "primary_call_id")
        return v.primary_call_id;
    if (is('i', "call_id"))
        return v.sip_call_id;
    if (is('v', "call_type"))
        return v.call_type;
    if (is('m', "domain"))
        return get_canonical_domain_name(v.domain);
    if (is('l', "lang"))
        return v.language;
    if (is('f', "sip_from"))
        return v.from;
    if (is('t', "sip_to"))
        return v.to;
    if (is('F', "calling"))
        return user_at_host(v.from);
    if (is('T', "called"))
        return user_at_host(v.to);
    if (is('I', "ivr_user"))
        return v.ivr_account.empty() ? str() : get_canonical_useratdomain(v.ivr_account.value());
    if (is('x', "trunk"))
        return trunk_name(v.trunk);
    if (is('y', "dest_trunk"))
        return str();
    if (is('R', "account"))
        return v.charged_account ? get_canonical_useratdomain(v.charged_account) : str();
    if (is('r', "redirect_dest"))
        return v.remote_party;
    if (is('S', "start_time"))
        return decimal(static_cast<int>(seconds_of(v.segment_start)));
    // d, C and s are all whole seconds: the talk time is at hand only in
    // seconds, the hold time is rounded from milliseconds.
    if (is('C', "talk_duration") || is('d', "duration"))
        return decimal(v.talk_seconds);
    if (is('s', "extn_duration")) {
        int const hold = (v.duration_hold.value() + 500) / 1000;
        return decimal(v.talk_seconds > hold ? v.talk_seconds - hold : 0);
    }
    if (is('A', "ring_duration"))
        return column_seconds(v.duration_ring);
    if (is('E', "hold_duration"))
        return column_seconds(v.duration_hold);
    if (is('W', "wait_duration"))
        return column_seconds(v.duration_ivr);
    if (is('M', "cmc"))
        return v.cmc;
    if (!name.empty() && name == "record_location")
        return v.record_location;
    if (is('w', "start_date_time")) {
        plain = true;
        return local_date_time(v.segment_start, 0, 14);
    }
    if (is('b', "date"))
        return local_date_time(v.segment_start, 0, 8);
    if (is('B', "time"))
        return local_date_time(v.segment_start, 8, 6);
    if (is('e', "extension"))
        return account_user_name(v.extension);
    if (is('o', "direction"))
        return v.direction_letter;
    if (is('c', "remote_call_id"))
        return v.from.empty() ? str() : from_to_spec(v.to).addr_spec().get_user();
    return str();
}

} // namespace

str cdr_template_line(str const& format, cdr_values const& v)
{
    str out;
    int at = 0;
    int const n = format.length();
    while (at < n) {
        int dollar = at;
        while (dollar < n && format[dollar] != '$')
            dollar++;
        out += format.substr(at, dollar - at);
        if (dollar >= n)
            break;
        at = dollar + 1;
        int width = 0;
        // A width beyond a line is no width: the digits are read, the value
        // is capped.
        while (at < n && format[at] >= '0' && format[at] <= '9') {
            if (width < 1000)
                width = width * 10 + (format[at] - '0');
            at++;
        }
        if (at >= n)
            break;
        str name;
        int code = 0;
        if (format[at] == '(') {
            int close = at + 1;
            while (close < n && format[close] != ')')
                close++;
            if (close >= n) {
                // No ")": the rest is ordinary template text.
                at++;
                continue;
            }
            name = format.substr(at + 1, close - at - 1);
            at = close + 1;
            if (name.empty())
                continue;
        } else {
            code = format[at];
            at++;
        }
        bool plain = false;
        str const value = placeholder(code, name, v, plain);
        out += plain ? value : length_arg(value, width > 1000 ? 1000 : width);
    }
    // The line is one line on the wire, whatever a caller's name holds.
    return single_line(out);
}

str duration_hhmmss(int seconds)
{
    if (seconds < 0)
        seconds = 0;
    return str::sprintf("%d:%02d:%02d", str::arg_int(seconds / 3600), str::arg_int(seconds / 60 % 60),
        str::arg_int(seconds % 60));
}

str cdr_soap_document(cdr_values const& v)
{
    str out("<sns:CDR>");
    auto text = [&](char const* name, str const& value) { append_element(out, name, xml_tree::txt2xml(value)); };
    auto if_set = [&](char const* name, str const& value) {
        if (!value.empty())
            text(name, value);
    };
    str const zone = get_domain_tz(v.domain);
    text("PrimaryCallID", v.primary_call_id);
    text("CallID", v.sip_call_id);
    text("From", v.from);
    text("To", v.to);
    text("Direction", v.direction_letter);
    text("Type", v.call_type);
    if (!v.ivr_account.empty())
        text("AccountNumber", get_canonical_useratdomain(v.ivr_account.value()));
    text("RemoteParty", v.remote_party);
    text("LocalParty", v.local_party);
    text("TrunkName", trunk_name(v.trunk));
    append_element(out, "TrunkID", decimal(v.trunk));
    if_set("Cost", v.cost);
    if_set("CMC", v.cmc);
    text("Domain", get_canonical_domain_name(v.domain));
    append_element(out, "LocalTime", get_soap_time(seconds_of(v.start), zone));
    append_element(out, "TimeStart", get_soap_time(seconds_of(v.start), str()));
    if (!v.duration_ring.empty())
        append_element(out, "RingDuration", decimal(v.duration_ring.value() / 1000));
    if (v.extension != 0)
        text("Extension", get_canonical_useratdomain(v.extension));
    if (!v.connect.empty()) {
        append_element(out, "TimeConnected", get_soap_time(seconds_of(v.connect), str()));
        append_element(out, "DurationHHMMSS", duration_hhmmss(v.talk_seconds));
        append_element(out, "Duration", decimal(v.talk_seconds));
    }
    append_element(out, "TimeEnd", get_soap_time(seconds_of(v.end), str()));
    if_set("IPAdr", v.source_address);
    if_set("RecordLocation", v.record_location);
    if_set("Quality", v.quality_report);
    out += str("</sns:CDR>");
    return out;
}

// ---- quality ----

namespace {

// "a.b" as 10 a + b; -1 when it is no number of that form.
int tenths(str const& text)
{
    str const a = text.get_field(0, '.');
    str const b = text.get_rest(1, '.');
    if (!a.is_number() || (!b.empty() && !b.is_number()))
        return -1;
    long long const r = 10LL * a.value() + (b.empty() ? 0 : b.value());
    return r > 1000 ? 1000 : static_cast<int>(r);
}

} // namespace

int get_mos_score(str const& report)
{
    int local = 127, remote = 127;
    int* current = nullptr;
    str const blanks(" \t\r\n");
    for (int n = 0;; n++) {
        str const line = report.get_field(n, '\n');
        if (line.empty() && report.get_rest(n, '\n').empty())
            break;
        int const colon = line.find(str(":"));
        str const name = (colon >= 0 ? line.leftstr(colon) : line).strip(blanks);
        if (name.icmp("LocalMetrics")) {
            current = &local;
        } else if (name.icmp("RemoteMetrics")) {
            current = &remote;
        } else if (name.icmp("QualityEst") && colon >= 0) {
            str const rest = line.substr(colon + 1).strip(blanks);
            for (int t = 0;; t++) {
                str const token = rest.get_field(t, ' ');
                if (token.empty() && rest.get_rest(t, ' ').empty())
                    break;
                int const eq = token.find(str("="));
                if (eq < 0 || !token.leftstr(eq).strip(blanks).icmp("MOSCQ"))
                    continue;
                int const value = tenths(token.substr(eq + 1).strip(blanks));
                if (current && value >= 0)
                    *current = value;
            }
        }
    }
    bool const l = local >= 10 && local <= 50, r = remote >= 10 && remote <= 50;
    if (l && r)
        return (local + remote + 1) / 2;
    if (l)
        return local;
    if (r)
        return remote;
    return 127;
}

// ---- e-mails ----

namespace {

void line(str& out, char const* name, str const& value)
{
    out += name;
    out += str(": ");
    out += single_line(value);
    out += str("\r\n");
}

void connect_lines(str& out, str const& connect, int talk)
{
    line(out, "Connect", get_soap_time(seconds_of(connect), str()));
    line(out, "DurationHHMMSS", duration_hhmmss(talk));
    line(out, "DurationSec", decimal(talk));
}

} // namespace

str ext_cdr_email_subject(int row)
{
    str const other = ext_cdr.get(row, ext_cdr_direction) == "in" ? ext_cdr.get(row, ext_cdr_to)
                                                                   : ext_cdr.get(row, ext_cdr_from);
    // From and To came from callers: no line end may reach the header.
    return single_line(str::sprintf("CDR for call with %s", other));
}

str ext_cdr_email_text(int row)
{
    str out;
    int const domain = ext_cdr.get(row, ext_cdr_domain).value();
    str const start = ext_cdr.get(row, ext_cdr_start), connect = ext_cdr.get(row, ext_cdr_connect);
    line(out, "From", ext_cdr.get(row, ext_cdr_from));
    line(out, "To", ext_cdr.get(row, ext_cdr_to));
    line(out, "Direction", str(ext_cdr.get(row, ext_cdr_direction) == "in" ? "O" : "I"));
    line(out, "Type", ext_cdr.get(row, ext_cdr_type));
    line(out, "Domain", get_canonical_domain_name(domain));
    line(out, "Extension", get_canonical_name(ext_cdr.get(row, ext_cdr_extension).value(), str()));
    line(out, "Redirect", ext_cdr.get(row, ext_cdr_redirect));
    line(out, "LocalTime", get_soap_time(seconds_of(start), get_domain_tz(domain)));
    line(out, "Start", get_soap_time(seconds_of(start), str()));
    if (!connect.empty())
        connect_lines(out, connect,
            static_cast<int>(seconds_of(ext_cdr.get(row, ext_cdr_end)) - seconds_of(connect)));
    line(out, "End", get_soap_time(seconds_of(ext_cdr.get(row, ext_cdr_end)), str()));
    for (auto const& [name, column] : {std::pair<char const*, str const*> {"IPAdr", &ext_cdr_ipadr},
             {"CMC", &ext_cdr_cmc}, {"RecordLocation", &ext_cdr_rec_location}}) {
        str const value = ext_cdr.get(row, *column);
        if (!value.empty())
            line(out, name, value);
    }
    return out;
}

str trunk_cdr_email_subject(cdr_values const& v)
{
    return single_line(str::sprintf("Trunk CDR for call with %s", v.remote_party));
}

str trunk_cdr_email_text(cdr_values const& v, int mos_threshold)
{
    str out;
    if (v.mos != 127 && v.mos < mos_threshold)
        out += str("Alert: true\r\n");
    str const zone = get_domain_tz(v.domain);
    line(out, "From", v.from);
    line(out, "To", v.to);
    line(out, "Primary-CID", v.primary_call_id);
    line(out, "Call-ID", v.sip_call_id);
    line(out, "Direction", v.direction_letter);
    line(out, "Type", v.call_type);
    line(out, "Remote", v.remote_party);
    line(out, "Local", v.local_party);
    line(out, "TrunkName", trunk_name(v.trunk));
    line(out, "TrunkID", decimal(v.trunk));
    line(out, "Domain", get_canonical_domain_name(v.domain));
    line(out, "LocalTime", get_soap_time(seconds_of(v.start), zone));
    line(out, "Start", get_soap_time(seconds_of(v.start), str()));
    if (!v.connect.empty())
        connect_lines(out, v.connect, v.talk_seconds);
    line(out, "End", get_soap_time(seconds_of(v.end), str()));
    if (!v.ivr_account.empty())
        line(out, "AccountNumber", v.ivr_account);
    if (!v.cost.empty())
        line(out, "Cost", v.cost);
    if (!v.source_address.empty())
        line(out, "IPAdr", v.source_address);
    if (!v.record_location.empty())
        line(out, "RecordLocation", v.record_location);
    if (!v.cmc.empty())
        line(out, "CMC", v.cmc);
    return out;
}

str cdr_email_body(str const& boundary, str const& text, str const& text_type, bool second, str const& report)
{
    str body("This is a multi-part message in MIME format.\r\n\r\n");
    mime_section(body, boundary);
    mime_add_header(body, str("Content-Transfer-Encoding"), str("base64"));
    mime_append(body, text_type, utils::encode64(text, 18), false);
    if (second) {
        mime_section(body, boundary);
        mime_add_header(body, str("Content-Transfer-Encoding"), str("base64"));
        mime_append(body, str("text/plain"), utils::encode64(report, 18), false);
    }
    mime_terminate(body, boundary);
    return body;
}

void email_call_cdr(int row)
{
    if (!ext_cdr.has_row(row))
        return;
    str const report = ext_cdr.get(row, ext_cdr_quality_report);
    str const boundary = mime_get_boundary();
    str const body = cdr_email_body(
        boundary, ext_cdr_email_text(row), c_text_plain_utf8, !report.empty(), report);
    report_email(ext_cdr.get(row, ext_cdr_extension).value(), ext_cdr_email_subject(row),
        str::sprintf("multipart/mixed;boundary=\"%s\"", boundary), str(), body);
}

bool email_last_call_cdr(int extension)
{
    int const record = ext_cdr.last(ext_cdr_extension, str::sprintf("%d", extension));
    if (record == 0)
        return false;
    email_call_cdr(record);
    return true;
}
