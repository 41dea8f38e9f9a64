// System status tags (version, clock, counters, disk, uptime, log view) and
// the option and row builders of the forms that read only the web server's
// own tables. Every text that came from a table, a device or the log goes
// into the page escaped.

#include <cstdio>
#include <map>
#include <string>

#include <sys/statfs.h>
#include <unistd.h>

#include "db/config.h"
#include "db/languages.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/trace.h"
#include "foundation/utils_net.h"
#include "runtime/process.h"
#include "web/form_token.h"
#include "web/dict.h"
#include "web/http.h"
#include "web/session.h"
#include "web/status_tags.h"
#include "web/template_builtin.h"
#include "web/text_utils.h"
#include "web/web_hooks.h"

namespace {

using status_tags_cs = ctrl_settings;

str number(long long v) { return str(std::to_string(v).c_str()); }

// The dictionary words a status tag names after its own name, escaped: with
// them the figures are labelled for a reader; without, the tag writes its
// figures in the short form that scripts read.
class status_words {
public:
    status_words(http_request& r, str const& tag, str const& file)
    {
        for (int i = 1; i < max_words; i++) {
            str const item = tag_field(tag, i);
            if (item.empty())
                break;
            words_[i] = get_html_text(r.lang_dict(file, item));
            count_ = i;
        }
    }
    bool empty() const { return count_ == 0; }
    str const& operator[](int i) const { return words_[i]; }

private:
    static constexpr int max_words = 8;
    str words_[max_words];
    int count_ = 0;
};

char const version_text[] = TOLMUND_VERSION " (Linux)";

str two(int v) { return str::sprintf("%02d", str::arg_int(v)); }

str working_dir()
{
    char buffer[1024];
    if (getcwd(buffer, sizeof buffer) == nullptr)
        return str();
    return str(buffer);
}

// "Feb 14 2026 13:10:00" from the compiler's "Feb 14 2026" and "13:10:00".
str build_date_text() { return str(__DATE__) + str(" ") + str(__TIME__); }

} // namespace

str uptime_text(long long s, int year, int month, int day, int hour, int minute, int second, str const& running,
    str const& days_word)
{
    if (s < 0)
        s = 0;
    long long const days = s / 86400;
    s -= days * 86400;
    int const hours = int(s / 3600);
    s -= hours * 3600LL;
    int const minutes = int(s / 60);
    int const seconds = int(s - minutes * 60LL);
    return str::sprintf("%d/%d/%d %s:%s:%s (%s %d %s %s:%s:%s)", str::arg_int(year), str::arg_int(month),
        str::arg_int(day), str::arg_str(two(hour)), str::arg_str(two(minute)), str::arg_str(two(second)),
        str::arg_str(running), str::arg_int(int(days)), str::arg_str(days_word), str::arg_str(two(hours)),
        str::arg_str(two(minutes)), str::arg_str(two(seconds)));
}

str fsstat_text(unsigned long long available, unsigned long long total)
{
    if (total == 0)
        return str();
    // Blocks times 100 can pass 32 bits on any disk of a few hundred GiB.
    unsigned long long const percent = available * 100ULL / total;
    return str::sprintf("%d%%", str::arg_int(int(percent)));
}

str rlog_rows(std::list<log_entry> const& entries, str const& zone)
{
    str out;
    for (log_entry const& e : entries) {
        str const when = timezone_entry::get_localtime(static_cast<unsigned int>(e.time.get_time()), zone);
        out += str("<tr><td>[");
        out += str::sprintf("%d", str::arg_int(e.level));
        out += str("]&nbsp;");
        out += when.get_field(0, ' ') + str("/") + when.get_field(1, ' ') + str("/") + when.get_field(2, ' ');
        out += str("&nbsp;");
        out += when.get_field(3, ' ');
        out += str(":</td><td class=\"cText\">");
        out += get_html_text(e.text);
        out += str("</td></tr>\r\n");
        if (!e.attachment.empty()) {
            out += str("<tr><td colspan=2 class=\"attachmentText\">");
            out += get_html_text(e.attachment);
            out += str("</td></tr>\r\n");
        }
    }
    return out;
}

str list_access(str const& file, str const& language)
{
    std::map<str, str> kinds, rows;
    for (int id = accesslist.first(); id; id = accesslist.next(id)) {
        str const adr = accesslist.get(id, accesslist_adr);
        int const mask = accesslist.get(id, accesslist_mask).value();
        str const kind = accesslist.get(id, accesslist_type);
        str const reason = accesslist.get(id, accesslist_reason);
        auto k = kinds.find(kind);
        if (k == kinds.end())
            k = kinds.emplace(kind, get_html_text(lang_dict2(file, kind, language))).first;
        // The reason comes from whoever was blocked: never markup.
        str const reason_text = reason.empty() ? str() : str(" (") + get_html_text(reason) + str(")");
        str cells = str::sprintf("<td class=\"cText\">%s/%d</td><td class=\"cText\">%s%s</td><td>%s</td>",
            str::arg_str(get_html_text(adr)), str::arg_int(mask), str::arg_str(k->second), str::arg_str(reason_text),
            str::arg_str(post_button(file + str::sprintf("?da=%d", str::arg_int(id)), icon_img("delete", language))));
        rows[str::sprintf("%02d", str::arg_int(mask)) + adr] = cells;
    }
    str out;
    for (auto const& [key, cells] : rows)
        out += str("<tr>") + cells + str("</tr>\r\n");
    return out;
}

int tag_version(http_request& r, str const&, str const&)
{
    r.output += str(version_text);
    return 0;
}

int tag_build_date(http_request& r, str const&, str const&)
{
    r.output += build_date_text();
    return 0;
}

int tag_date(http_request& r, str const&, str const&)
{
    str const t = timezone_entry::get_localtime(static_cast<unsigned int>(atimestamp::now().get_time()), get_system_tz());
    r.output += t;
    return 0;
}

int tag_copyright(http_request& r, str const&, str const&)
{
    r.output += str("\xC2\xA9");
    return 0;
}

int tag_copyright2(http_request& r, str const&, str const&)
{
    r.output += str("\xC2\xA9 2024-2026");
    return 0;
}

int tag_cwd(http_request& r, str const&, str const&)
{
    r.output += get_html_text(working_dir());
    return 0;
}

int tag_mac(http_request& r, str const&, str const&)
{
    r.output += get_html_text(utils::get_mac_info());
    return 0;
}

int tag_fsstat(http_request& r, str const&, str const&)
{
    // The working folder's file system, named "." rather than by the path
    // getcwd would give: one system call a page instead of two.
    struct statfs st {};
    if (statfs(".", &st) != 0)
        return 0;
    r.output += fsstat_text(static_cast<unsigned long long>(st.f_bavail), static_cast<unsigned long long>(st.f_blocks));
    return 0;
}

int tag_uptime(http_request& r, str const& tag, str const& file)
{
    long long const up = rtimestamp::now_precise().diff_s(start_time);
    int offset, year, weekday, month, day, hour, minute, second;
    timezone_entry::get_localtime3(static_cast<unsigned int>(atimestamp::now().get_time()), get_system_tz(), offset, year,
        weekday, month, day, hour, minute, second);
    int const cached = template_services.audio_cached ? template_services.audio_cached() : 0;
    long long const kb = static_cast<long long>(str::get_allocated_size() / 1024);
    status_words const w(r, tag, file);
    if (w.empty()) {
        r.output += uptime_text(up, year, month, day, hour, minute, second);
        r.output += str::sprintf(" (%s %s-%s) WAV cache: %d", str::arg_str(number(kb)),
            str::arg_str(number(allocated_memory.load())), str::arg_str(number(freed_memory.load())), str::arg_int(cached));
    } else {
        r.output += uptime_text(up, year, month, day, hour, minute, second, w[1], w[2]);
        r.output += str::sprintf("<br>%s %s kB, %s %s, %s %s<br>%s %d", str::arg_str(w[3]), str::arg_str(number(kb)),
            str::arg_str(number(allocated_memory.load())), str::arg_str(w[4]), str::arg_str(number(freed_memory.load())),
            str::arg_str(w[5]), str::arg_str(w[6]), str::arg_int(cached));
    }
    str const extended = ctrl_read_registry(status_tags_cs::extended_status);
    if (extended == "true" && template_services.meminfo)
        r.output += str("<br><pre>") + get_html_text(template_services.meminfo()) + str("</pre>\r\n");
    else if (extended == "reg_ins" && template_services.reg_ins_info)
        r.output += str("<br>") + get_html_text(template_services.reg_ins_info()) + str("\r\n");
    else if (extended == "pending_packets" && template_services.pending_packets)
        r.output += str("<br>") + get_html_text(template_services.pending_packets()) + str("\r\n");
    return 0;
}

int tag_rlog(http_request& r, str const&, str const&)
{
    str const zone = get_system_tz();
    mutex_lock guard(log_mutex);
    r.output += rlog_rows(log_entries, zone);
    return 0;
}

int tag_http_sessions(http_request& r, str const& tag, str const& file)
{
    int const sip = template_services.sip_threads ? template_services.sip_threads() : 0;
    int const http = template_services.http_threads ? template_services.http_threads() : 0;
    status_words const w(r, tag, file);
    if (!w.empty()) {
        r.output += str::sprintf("%s %d, %s %d<br>%s %d, %s %d", str::arg_str(w[1]),
            str::arg_int(int(sessions.size()) - pac_http_sessions), str::arg_str(w[2]), str::arg_int(pac_http_sessions),
            str::arg_str(w[3]), str::arg_int(sip), str::arg_str(w[4]), str::arg_int(http));
        return 0;
    }
    r.output += str::sprintf("Sessions: PAC=%d, HTTP=%d; Threads: SIP=%d, HTTP=%d", str::arg_int(pac_http_sessions),
        str::arg_int(int(sessions.size()) - pac_http_sessions), str::arg_int(sip), str::arg_int(http));
    return 0;
}

int tag_callstat(http_request& r, str const& tag, str const& file)
{
    int calls = 0, attempts = 0;
    if (template_services.call_counters)
        template_services.call_counters(calls, attempts);
    status_words const w(r, tag, file);
    if (!w.empty()) {
        r.output += str::sprintf("%s %d, %d %s<br>%s %d/%d/%d<br>%s %d/%d", str::arg_str(w[1]), str::arg_int(calls),
            str::arg_int(attempts), str::arg_str(w[2]), str::arg_str(w[3]), str::arg_int(trunk_cdr.size()),
            str::arg_int(ext_cdr.size()), str::arg_int(ivr_cdr.size()), str::arg_str(w[4]), str::arg_int(cobjs.size()),
            str::arg_int(legs.size()));
        return 0;
    }
    r.output += str::sprintf("%d/%d (CDR: %d/%d/%d) %d/%d Calls", str::arg_int(calls), str::arg_int(attempts),
        str::arg_int(trunk_cdr.size()), str::arg_int(ext_cdr.size()), str::arg_int(ivr_cdr.size()),
        str::arg_int(cobjs.size()), str::arg_int(legs.size()));
    return 0;
}

int tag_emailstat(http_request& r, str const& tag, str const& file)
{
    int sent = 0, rejected = 0;
    bool alert = false;
    if (template_services.email_counters)
        template_services.email_counters(sent, rejected, alert);
    r.output += str::sprintf("%s %d %s %d", str::arg_str(r.lang_dict(file, tag_field(tag, 1))), str::arg_int(sent),
        str::arg_str(r.lang_dict(file, tag_field(tag, 2))), str::arg_int(rejected));
    if (alert)
        r.output += r.lang_dict(file, tag_field(tag, 3));
    return 0;
}

int tag_packet_stat(http_request& r, str const& tag, str const& file)
{
    int tx = 0, rx = 0;
    if (template_services.packet_counters)
        template_services.packet_counters(tx, rx);
    status_words const w(r, tag, file);
    if (!w.empty()) {
        r.output += str::sprintf("%s %d, %s %d", str::arg_str(w[1]), str::arg_int(tx), str::arg_str(w[2]), str::arg_int(rx));
        return 0;
    }
    r.output += str::sprintf("Tx: %d Rx: %d", str::arg_int(tx), str::arg_int(rx));
    return 0;
}

int tag_reset_ip_cache(http_request&, str const&, str const&)
{
    utils::reset_ip_adr_cache();
    return 0;
}

int tag_list_access(http_request& r, str const&, str const& file)
{
    r.output += list_access(file, session_var(tag_session(r), str("langsel")));
    return 0;
}

int tag_list_certs(http_request& r, str const& tag, str const& file)
{
    str const cls = get_field_text(tag_field(tag, 1));
    str const language = session_var(tag_session(r), str("lang"));
    for (int id = certificates.first(); id; id = certificates.next(id)) {
        // A subject is whatever the certificate's issuer wrote into it.
        r.output += str::sprintf("<tr class=\"%s\"><td>%s</td><td>%s</td><td>%s<a href=\"%s?id=%d\">%s</a></td></tr>\r\n",
            str::arg_str(cls), str::arg_str(get_html_text(certificates.get(id, certificate_subject))),
            str::arg_str(get_html_text(certificates.get(id, certificate_type))),
            str::arg_str(post_button(file + str::sprintf("?deletecert=%d", str::arg_int(id)),
                icon_img("delete", language))),
            str::arg_str(str("certificate.cert")), str::arg_int(id), str::arg_str(icon_img("record", language)));
    }
    return 0;
}

int tag_list_domains(http_request& r, str const& tag, str const&)
{
    int const current = session_var(tag_session(r), tag_field(tag, 1)).value();
    for (int id = domains.first(); id; id = domains.next(id)) {
        str const name = template_services.canonical_domain_name ? template_services.canonical_domain_name(id)
                                                                 : domains.get(id, domains_name);
        r.output += str::sprintf(id == current ? "<option value=\"%d\" selected>%s</option>\r\n"
                                               : "<option value=\"%d\">%s</option>\r\n",
            str::arg_int(id), str::arg_str(get_html_text(name)));
    }
    return 0;
}

int tag_list_languages(http_request& r, str const& tag, str const& file)
{
    session& s = tag_session(r);
    str const name = tag_field(tag, 1);
    str const var = session_var(s, name);
    str const field_name = get_field_text(name);
    r.output += str::sprintf("<select id=\"%s\" name=\"%s\" class=\"cCombo\">\r\n", str::arg_str(field_name),
        str::arg_str(field_name));
    if (!tag_field(tag, 3).empty())
        r.output += str::sprintf("<option value=\"\"%s>%s</option>\r\n", str::arg_str(var.empty() ? c_selected : str()),
            str::arg_str(get_html_text(r.lang_dict(file, tag_field(tag, 3)))));
    status_tags_cs::setting const id = ctrl_variable_lookup(tag_field(tag, 2));
    if (id != status_tags_cs::not_found) {
        str const codes = ctrl_read_registry(id);
        for (int i = 0;; i++) {
            str const code = codes.get_field(i, ' ');
            if (code.empty())
                break;
            r.output += str::sprintf("<option value=\"%s\"%s>%s</option>\r\n", str::arg_str(get_field_text(code)),
                str::arg_str((code == var ? str(c_selected) : str())),
                str::arg_str(get_html_text(r.lang_dict(file, code))));
        }
    }
    r.output += str("</select>\r\n");
    return 0;
}

int tag_list_moh(http_request& r, str const& tag, str const& file)
{
    session& s = tag_session(r);
    str const ref = tag_field(tag, 1);
    str id = tag_field(tag, 2);
    if (id.empty())
        id = ref;
    int current = 0;
    status_tags_cs::setting const setting = ctrl_variable_lookup(ref);
    if (setting != status_tags_cs::not_found)
        current = ctrl_read_registry(setting).value();
    else
        current = get_db_val(s, ref).value();
    str const field_id = get_field_text(id);
    r.output += str("<select id=\"") + field_id + str("\" name=\"") + field_id + str("\" class=\"cCombo\">\r\n");
    if (!tag_field(tag, 3).empty())
        r.output += str::sprintf("<option value=\"\"%s>%s</option>\r\n", str::arg_str((current == 0 ? str(c_selected) : str())),
            str::arg_str(get_html_text(r.lang_dict(file, tag_field(tag, 3)))));
    str const domain = session_var(s, str("domain"));
    for (int row = mohs.first(); row; row = mohs.next(row)) {
        str const d = mohs.get(row, moh_domain);
        if (!d.empty() && d != domain)
            continue;
        r.output += str::sprintf("<option value=\"%d\"%s>%s</option>\r\n", str::arg_int(row),
            str::arg_str((row == current ? str(c_selected) : str())), str::arg_str(get_html_text(mohs.get(row, moh_name))));
    }
    r.output += str("</select>\r\n");
    return 0;
}

int tag_moh_list(http_request& r, str const&, str const& file)
{
    std::multimap<str, int> by_name;
    str const domain = session_var(tag_session(r), str("domain"));
    bool const root = r.check_root_permission();
    for (int row = mohs.first(); row; row = mohs.next(row)) {
        str const d = mohs.get(row, moh_domain);
        // A domain's administrator sees the shared sources and his own.
        if (!root && !d.empty() && d != domain)
            continue;
        by_name.emplace(mohs.get(row, moh_name), row);
    }
    for (auto const& [name, row] : by_name)
        r.output += str::sprintf("<tr><td class=\"cText\"><a href=\"%s?editmoh=%d\">%s</a></td></tr>\r\n",
            str::arg_str(get_field_text(file)), str::arg_int(row), str::arg_str(get_html_text(name)));
    return 0;
}

int tag_pnp_parms(http_request& r, str const& tag, str const&)
{
    str const label_class = get_field_text(tag_field(tag, 1));
    std::map<str, str> by_vendor;
    for (int row = pnp_parms.first(); row; row = pnp_parms.next(row)) {
        if (pnp_parms.get(row, pnp_parm_active) == "false")
            continue;
        str const name = get_field_text(pnp_parms.get(row, pnp_parm_name));
        by_vendor[pnp_parms.get(row, pnp_parm_vendor)] += str::sprintf(
            "<tr><td class=\"%s\"><label for=\"%s\">%s:</label></td><td><input name=\"%s\" id=\"%s\" type=\"text\" "
            "value=\"%s\" class=\"cText250\" /></td></tr>\r\n",
            str::arg_str(label_class), str::arg_str(name), str::arg_str(get_html_text(pnp_parms.get(row, pnp_parm_display))),
            str::arg_str(name), str::arg_str(name), str::arg_str(get_field_text(pnp_parms.get(row, pnp_parm_value))));
    }
    str const vendor_class = get_field_text(tag_field(tag, 2));
    for (auto const& [vendor, rows] : by_vendor) {
        r.output += str::sprintf("<tr><td class=\"%s\">%s</td></tr>\r\n", str::arg_str(vendor_class),
            str::arg_str(get_html_text(vendor)));
        r.output += rows;
    }
    return 0;
}

int tag_domain(http_request& r, str const&, str const&)
{
    // Escaped, unlike the old pages: a domain name is typed by an administrator
    // of lower rank than the system's.
    r.output += get_html_text(domains.get(session_var(tag_session(r), str("domain")).value(), domains_name));
    return 0;
}

int tag_dom_user_count(http_request& r, str const& tag, str const&)
{
    str const domain = session_var(tag_session(r), str("domain"));
    str const type = tag_field(tag, 1);
    int const n = type == "total" ? users.count(users_domain, domain) : users.count(users_domain, domain, users_type_name, type);
    r.output += str::sprintf("%d", str::arg_int(n));
    return 0;
}

// The registrations held, as rows: the system administrator sees all, a
// domain's administrator his domain's, and so does the system administrator
// on a domain's page ("reg_list domain"). Every cell is what a device sent.
int tag_reg_list(http_request& r, str const& tag, str const&)
{
    bool const root = r.check_root_permission() && tag_field(tag, 1) != "domain";
    str const domain = session_var(tag_session(r), str("domain"));
    for (int id = registrations.first(); id; id = registrations.next(id)) {
        if (!root && registrations.get(id, registrations_domain) != domain)
            continue;
        r.output += str("<tr><td>") + get_html_text(readable_uri(registrations.get(id, registrations_to))) +
            str("</td><td>") + get_html_text(readable_uri(registrations.get(id, registrations_contact))) + str("</td><td>") +
            get_html_text(registrations.get(id, registrations_user_agent)) + str("</td><td>") +
            get_html_text(registrations.get(id, registrations_adr)) + str("</td></tr>\r\n");
    }
    return 0;
}

int tag_list_timezones(http_request& r, str const& tag, str const& file)
{
    session& s = tag_session(r);
    str const empty = tag_field(tag, 2);
    str const label = empty.empty() ? str() : r.lang_dict(file, empty);
    r.output += get_timezone_options(s, tag_field(tag, 1), label, session_var(s, str("lang")));
    return 0;
}

int tag_list_avail_prompts(http_request& r, str const& tag, str const& file)
{
    session& s = tag_session(r);
    str const current = session_var(s, tag_field(tag, 1));
    str const language = session_var(s, str("lang"));
    for (int i = 2;; i++) {
        str const prompt = tag_field(tag, i);
        if (prompt.empty())
            break;
        if (!wav_available(prompt, language))
            continue;
        r.output += str::sprintf(prompt == current ? "<option value=\"%s\" selected>%s</option>\r\n"
                                                   : "<option value=\"%s\">%s</option>\r\n",
            str::arg_str(get_field_text(prompt)), str::arg_str(get_html_text(r.lang_dict(file, prompt))));
    }
    return 0;
}
