#include "callcontrol/recording.h"

#include <map>
#include <string>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"
#include "callcontrol/calls.h"
#include "callcontrol/leg_events.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/xml_utils.h"

namespace {

str const c_append_start("<Append>"), c_append_end("</Append>");
str const c_status("Status");



std::set<int> recording_legs_of(int cobj) { return legs.search_list(leg_reference, cobj_decimal(cobj), 2147483647, 0, false); }

bool name_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '@'
        || c == '.' || c == '_' || c == '-';
}

// The template's own text may not climb out either: every folder of the
// result is a plain name below "recordings".
bool below_recordings(str const& path)
{
    if (path.contains_char('\\') || path.length() <= c_recordings.length() + 1
        || path.leftstr(c_recordings.length() + 1) != "recordings/")
        return false;
    for (int n = 1;; n++) {
        str const part = path.get_field(n, '/');
        str const rest = path.get_rest(n, '/');
        if (part.empty() && rest.empty())
            return true;
        if (part == "." || part == "..")
            return false;
    }
}

// The blank-separated names of a `rec` cell.
std::vector<str> rec_names(str const& list)
{
    std::vector<str> out;
    for (int n = 0;; n++) {
        str const f = list.get_field(n, ' ');
        if (f.empty())
            return out;
        out.push_back(f);
    }
}

// An on-demand recording whose file is not written yet. The `messages` row
// waits for FileWritten: a recording that never reached the disk leaves no
// message behind.
struct pending_recording {
    int cobj = 0;
    int account = 0;
    str from, to, call_id;
    atimestamp start;
};
// File name to the recording; the leg's running one by its bus name. Both
// under ctrl_run_mutex.
std::map<std::string, pending_recording> pending;
struct running_recording {
    std::string file;
    int leg = 0;
};
std::map<std::string, running_recording> running;

// A file the SIP half never reports (its leg's slot lost, the process of
// writing it failed without a word) is forgotten once no recording could
// still be running.
void forget_stale()
{
    int const limit = ctrl_read_registry(ctrl_settings::max_call_duration).value() + 600;
    atimestamp const now = atimestamp::now();
    for (auto p = pending.begin(); p != pending.end();)
        p = now.diff_s(p->second.start) > limit ? pending.erase(p) : std::next(p);
    for (auto r = running.begin(); r != running.end();)
        r = pending.count(r->second.file) == 0 ? running.erase(r) : std::next(r);
}

std::string key(str const& s) { return std::string(s.cbuffer(), static_cast<std::size_t>(s.length())); }

int pending_of(int cobj)
{
    int n = 0;
    for (auto const& p : pending)
        n += p.second.cobj == cobj;
    return n;
}

// The seconds of a WAV file from its header: data length over byte rate.
int wav_seconds(str const& file)
{
    str const data = str::read_file(file, true);
    unsigned char const* p = data.buffer();
    int const n = data.length();
    if (n < 44 || data.leftstr(4) != "RIFF" || data.substr(8, 4) != "WAVE")
        return 0;
    auto le32 = [&](int i) {
        return static_cast<unsigned int>(p[i]) | static_cast<unsigned int>(p[i + 1]) << 8
            | static_cast<unsigned int>(p[i + 2]) << 16 | static_cast<unsigned int>(p[i + 3]) << 24;
    };
    unsigned int rate = 0;
    for (int i = 12; i + 8 <= n;) {
        str const id = data.substr(i, 4);
        unsigned int const size = le32(i + 4);
        if (id == "fmt " && i + 20 <= n)
            rate = le32(i + 16);
        if (id == "data")
            return rate == 0 ? 0 : static_cast<int>(size / rate);
        if (size > static_cast<unsigned int>(n))
            return 0;
        i += 8 + static_cast<int>(size) + static_cast<int>(size & 1);
    }
    return 0;
}

// The recording as an attachment to its owner, when recordings are mailed.
void mail_recording(int account, int row, str const& file, str const& from, int seconds)
{
    static char const letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    str const random = utils::generate_randbin(26);
    str boundary("b-");
    for (int i = 0; i < random.length(); i++)
        boundary += letters[random[i] % 36];
    str const leaf = file.get_field(file.get_field(2, '/').empty() ? 1 : 2, '/');
    str body("This is a multi-part message in MIME format.\r\n\r\n");
    body += str("--") + boundary + str("\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
    str line = str::sprintf("Recording %d of the call with %s, %d seconds.", row, from, seconds);
    for (int i = 0; i < line.length(); i++)
        if (line[i] == '\r' || line[i] == '\n')
            line.set_character(i, ' ');
    body += line + str("\r\n");
    body += str("--") + boundary + str("\r\nContent-Type: audio/wav; name=\"") + leaf
        + str("\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"") + leaf
        + str("\"\r\n\r\n");
    body += utils::encode64(str::read_file(file, true), 18) + str("\r\n");
    body += str("--") + boundary + str("--\r\n");
    report_email(account, str("Recording"), str("multipart/mixed; boundary=\"") + boundary + str("\""), str(), body);
}

void file_written_report(str const& body)
{
    str file, status;
    struct targets {
        str* file;
        str* status;
    } t {&file, &status};
    bus_read_fields(
        body,
        [](void* c, str const& name, str const& value) {
            auto* t = static_cast<targets*>(c);
            if (name == soap::c_header_file)
                *t->file = xml_tree::xml2txt(value);
            else if (name == c_status)
                *t->status = xml_tree::xml2txt(value);
        },
        &t);
    // A report without a status is the older form, sent only for a file
    // that was completed.
    bool const ok = status.empty() || status.icmp("ok") || status == "true";
    if (!notify_file_written(file, ok) && ok && recording_file_written)
        recording_file_written(file);
}

} // namespace

bool check_recording_flags(int account, str const& column, int domain, str const& domain_column)
{
    if (account != 0) {
        str const type = users.get(account, users_type_name);
        int const row = users.get(account, users_type_index).value();
        str value;
        if (type == "extensions")
            value = extensions.get(row, column);
        else if (type == "acds")
            value = acds.get(row, column);
        else if (type == "hunts")
            value = hunts.get(row, column);
        if (value == "true")
            return true;
        if (value == "false")
            return false;
    }
    return domains.get(domain, domain_column) == "true";
}

str recording_name_part(str const& value)
{
    str out;
    unsigned char const* p = value.buffer();
    int const n = value.length();
    for (int i = 0; i < n; i++)
        if (name_byte(p[i]) && !(out.empty() && p[i] == '.'))
            out += p[i];
    return out;
}

void make_sure_date_is_set(str& date, str const& time_zone)
{
    if (date.empty())
        date = timezone_entry::get_localtime(static_cast<unsigned int>(atimestamp::now().get_time()), time_zone);
}

str substitute_template(str const& templ, int domain, int account, str const& direction, str const& caller_number,
    str const& called_number, str const& time_zone, str const& cmc, str const& call_id, str const& extra)
{
    str out;
    str date;
    int literal = 0; // where the text copied since the last placeholder begins
    unsigned char const* p = templ.buffer();
    int const n = templ.length();
    for (int i = 0; i < n; i++) {
        if (p[i] != '$') {
            out += p[i];
            continue;
        }
        if (++i >= n)
            break;
        unsigned char const c = static_cast<unsigned char>(p[i] | 0x20);
        switch (c) {
        case '$':
            out += '$';
            break;
        case 'a':
            out += recording_name_part(get_canonical_user_name(account));
            break;
        case 'o':
        case 'm':
            out += recording_name_part(get_canonical_domain_name(domain));
            break;
        case 'r':
            out += c_recordings;
            break;
        case 'i':
            out += recording_name_part(direction);
            break;
        case 'n':
            out += recording_name_part(caller_number);
            break;
        case 'u':
            out += recording_name_part(called_number);
            break;
        case 'x':
            if (extra.empty())
                out = out.leftstr(literal);
            else
                out += recording_name_part(extra);
            break;
        case 'd':
            make_sure_date_is_set(date, time_zone);
            out += date.get_field(0, ' ') + date.get_field(1, ' ') + date.get_field(2, ' ');
            break;
        case 't': {
            make_sure_date_is_set(date, time_zone);
            str const time = date.get_field(3, ' ');
            out += time.get_field(0, ':') + time.get_field(1, ':') + time.get_field(2, ':');
            break;
        }
        case 'c':
            out += cmc.empty() ? cmc_placeholder : recording_name_part(cmc);
            break;
        case 'l':
            out += recording_name_part(call_id);
            break;
        default:
            break;
        }
        literal = out.length();
    }
    if (!below_recordings(out)) {
        log_msg(log_group::app, 3, str::sprintf("Recording file name %s is not below recordings; not recorded", out));
        return str();
    }
    return out;
}

void soap_set_recording(str const& call_id, str const& id, str const& file, bool compress, bool append)
{
    using namespace soap;
    str out = c_set_recording_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_text(out, c_id_start, c_id_end, id);
    bus_add_bool(out, c_record_compress_start, c_record_compress_end, compress);
    bus_add_text(out, c_record_file_start, c_record_file_end, file);
    if (!file.empty()) {
        str limit = ctrl_read_registry(ctrl_settings::max_rec_duration);
        if (limit.empty())
            limit = ctrl_read_registry(ctrl_settings::max_call_duration);
        bus_add_int(out, c_duration_start, c_duration_end, limit.value());
    }
    bus_add_bool(out, c_append_start, c_append_end, append);
    out += c_set_recording_end;
    soap_send(out);
}

void soap_change_record_filename(str const& call_id, str const& id, str const& file)
{
    using namespace soap;
    str out = c_change_record_filename_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_text(out, c_id_start, c_id_end, id);
    bus_add_text(out, c_record_file_start, c_record_file_end, file);
    out += c_change_record_filename_end;
    soap_send(out);
}

void start_recording(int cobj, int leg, int account, str const& direction, str const& extra)
{
    str const templ = ctrl_read_registry(ctrl_settings::record_location);
    if (templ.empty())
        return;
    bool const compress = ctrl_read_registry(ctrl_settings::record_compress) != "false";
    str const cmc = cobjs.get(cobj, cobj_cmc);
    str const call_id = legs.get(leg, leg_call_id);
    int const domain = get_domain(account);
    str const caller = get_phone_number(cobjs.get(cobj, cobj_from), domain);
    str const called = get_phone_number(legs.get(leg, leg_to), domain);
    str const zone = is_extension(account) ? get_extension_tz(account) : get_domain_tz(domain);
    str const file = substitute_template(templ, domain, account, direction, caller, called, zone, cmc, call_id, extra);
    if (file.empty())
        return;
    str list = legs.get(leg, leg_rec);
    for (str const& f : rec_names(list))
        if (f == file)
            return;
    if (!list.empty())
        list += ' ';
    list += file;
    legs.set(leg, leg_rec, list, false, false);
    log_msg(log_group::app, 8, str::sprintf("The call %d is being recorded at %s", cobj, file));
    soap_set_recording(call_id, c_tape, file, compress, false);
}

void record_on_connect(int cobj, int primary, int leg, str const& type)
{
    int const domain = cobjs.get(cobj, cobj_domain).value();
    auto ask = [&](int which, int account, str const& column, str const& domain_column, char const* direction,
                   str const& extra) {
        if (account != 0 && which != 0 && check_recording_flags(account, column, domain, domain_column))
            start_recording(cobj, which, account, str(direction), extra);
    };
    int const caller = legs.get(primary, leg_extension).value();
    int const answerer = legs.get(leg, leg_extension).value();
    if (type == "attendant") {
        ask(primary, caller, extensions_rec_internal, domains_rec_internal, "o", str());
        ask(leg, answerer, extensions_rec_extension, domains_rec_extension, "i", str());
    } else if (type == "extcall") {
        if (cobjs.get(cobj, cobj_priority) == cobj_priority_911)
            ask(primary, caller, extensions_rec_emergency, domains_rec_emergency, "o", str());
        else
            ask(primary, caller, extensions_rec_external, domains_rec_external, "o", str());
        ask(leg, answerer, extensions_rec_external, domains_rec_external, "i", str());
    } else if (type == "hunt" || type == "acd") {
        int const group = cobjs.get(cobj, cobj_ivr_user).value();
        int const member = cobjs.get(cobj, cobj_ivr_extension).value();
        str const extra = member ? get_canonical_user_name(member) : str();
        if (type == "hunt")
            ask(primary, group, hunts_rec, domains_rec_hunt, "i", extra);
        else
            ask(primary, group, acd_rec, domains_rec_acd, "i", extra);
    }
}

bool wait_for_record_keys(int domain)
{
    return !domains.get(domain, domains_code_record_start).empty() || !domains.get(domain, domains_code_park_call).empty()
        || !domains.get(domain, domains_code_end_call).empty();
}

void dialog_rec(str const& call_id, str const& state)
{
    int const leg = call_id.empty() ? 0 : legs.search(leg_call_id, call_id);
    if (leg == 0) {
        log_msg(log_group::sip, 1, str::sprintf("Record: Call %s not found", call_id));
        return;
    }
    forget_stale();
    auto run = running.find(key(call_id));
    // A bus name is a slot, used again by later legs.
    if (run != running.end() && run->second.leg != leg) {
        running.erase(run);
        run = running.end();
    }
    if (state == "on") {
        int const account = legs.get(leg, leg_extension).value();
        int const cobj = legs.get(leg, leg_reference).value();
        // One running recording per leg, and a bounded number per call
        // waiting for their files: a phone repeating "on" costs nothing.
        if (account == 0 || run != running.end() || pending_of(cobj) >= max_pending_recordings)
            return;
        str const file = str("recordings/rec") + utils::bin2hex(utils::generate_randbin(8), false) + str(".wav");
        pending_recording& p = pending[key(file)];
        p.cobj = cobj;
        p.account = account;
        p.from = cobjs.get(cobj, cobj_from);
        p.to = cobjs.get(cobj, cobj_to);
        p.call_id = legs.get(leg, leg_sip_id);
        p.start = atimestamp::now();
        running[key(call_id)] = running_recording {key(file), leg};
        soap_set_recording(call_id, str("record"), file, true, false);
    } else if (state == "off") {
        if (run == running.end())
            return;
        running.erase(run);
        soap_set_recording(call_id, str("record"), str(), true, false);
    }
}

bool notify_file_written(str const& file, bool ok)
{
    auto const it = pending.find(key(file));
    if (it == pending.end())
        return false;
    pending_recording const p = it->second;
    pending.erase(it);
    for (auto r = running.begin(); r != running.end(); ++r)
        if (r->second.file == key(file)) {
            running.erase(r);
            break;
        }
    if (!ok || str::file_size(file) <= 0) {
        log_msg(log_group::app, 3, str::sprintf("Recording %s was not written; no message for it", file));
        return true;
    }
    int const row = messages.add_row(false);
    str name = str::sprintf("recordings/msg%d.wav", row);
    str::rename_file(file, name);
    if (str::file_size(name) <= 0)
        name = file;
    messages.set(row, messages_user, cobj_decimal(p.account), false, false);
    messages.set(row, messages_from, p.from, false, false);
    messages.set(row, messages_to, p.to, false, false);
    messages.set(row, messages_start, p.start.serialize(), false, false);
    int const seconds = wav_seconds(name);
    messages.set(row, messages_duration, str::sprintf("%d", seconds), false, false);
    messages.set(row, messages_new, str("false"), false, false);
    messages.set(row, messages_type, str("rec"), false, false);
    messages.set(row, messages_callid, p.call_id, false, false);
    messages.set(row, messages_filename, name, true, false);
    if (ctrl_read_registry(ctrl_settings::send_recording) == "true")
        mail_recording(p.account, row, name, p.from, seconds);
    return true;
}

void recording_clear_pending()
{
    pending.clear();
    running.clear();
}

void call_set_cmc(int cobj, str const& cmc)
{
    cobjs.set(cobj, cobj_cmc, cmc, false, false);
    str const code = recording_name_part(cmc);
    for (int leg : recording_legs_of(cobj)) {
        str const list = legs.get(leg, leg_rec);
        if (list.find(cmc_placeholder) < 0)
            continue;
        str const call_id = legs.get(leg, leg_call_id);
        str renamed;
        for (str const& f : rec_names(list)) {
            str name = f;
            int const at = f.find(cmc_placeholder);
            if (at >= 0) {
                name = f.leftstr(at) + code + f.substr(at + cmc_placeholder.length());
                if (below_recordings(name))
                    soap_change_record_filename(call_id, c_tape, name);
                else
                    name = f;
            }
            if (!renamed.empty())
                renamed += ' ';
            renamed += name;
        }
        legs.set(leg, leg_rec, renamed, false, false);
    }
}

str call_add_cmc(int cobj, int domain, str const& rule)
{
    if (rule.empty())
        return str();
    str code;
    if (rule[0] == 'R') {
        int const digits = rule.substr(1).value();
        str const d = cobj_decimal(domain);
        for (int tries = 0; tries < 20 && digits > 0 && digits <= 32; tries++) {
            code.clear();
            for (int i = 0; i < digits; i++)
                code += static_cast<char>('0' + static_cast<unsigned int>(utils::rand()) % 10);
            if (adrbook.search(adrbook_domain, d, adrbook_cmc, code) == 0)
                break;
        }
    } else if (rule[0] == 'A') {
        int const width = rule.substr(1).value();
        int const next = domains.get(domain, domains_last_cmc).value() + 1;
        code = str::sprintf("%d", next);
        while (code.length() < width && width <= 32)
            code = str("0") + code;
        domains.set(domain, domains_last_cmc, code, true, false);
    }
    call_set_cmc(cobj, code);
    return code;
}

void install_recording_handlers() { bus_install(soap::c_file_written, &file_written_report); }
