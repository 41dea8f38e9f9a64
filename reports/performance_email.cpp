#include "reports/performance_email.h"

#include <unistd.h>

#include <map>

#include "accounts/numbers.h"
#include "callcontrol/teardown.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "foundation/mime.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_net.h"
#include "foundation/utils_text.h"
#include "media/audiofile.h"
#include "reports/email.h"
#include "reports/email_template.h"
#include "runtime/process.h"
#include "sipserver/sip.h"
#include "web/http.h"
#include "web/session.h"
#include "web/web_hooks.h"

namespace {

str number(long long v) { return str::sprintf("%d", str::arg_int(static_cast<int>(v))); }

str working_dir()
{
    char buffer[1024];
    return getcwd(buffer, sizeof buffer) == nullptr ? str() : str(buffer);
}

} // namespace

str get_session_stat()
{
    int const sip = template_services.sip_threads ? template_services.sip_threads() : sip_thread_size();
    int const http = template_services.http_threads ? template_services.http_threads() : 0;
    return str::sprintf("Sessions: PAC=%d, HTTP=%d; Threads: SIP=%d, HTTP=%d", str::arg_int(pac_http_sessions),
        str::arg_int(sessions_size() - pac_http_sessions), str::arg_int(sip), str::arg_int(http));
}

str performance_uptime(long long seconds)
{
    if (seconds < 0)
        seconds = 0;
    return str::sprintf("%d %02d:%02d:%02d", str::arg_int(static_cast<int>(seconds / 86400)),
        str::arg_int(static_cast<int>(seconds / 3600 % 24)), str::arg_int(static_cast<int>(seconds / 60 % 60)),
        str::arg_int(static_cast<int>(seconds % 60)));
}

str performance_memory(long long bytes) { return number(bytes / 1048576) + str("MB "); }

str performance_date(unsigned int now, str const& zone)
{
    int offset = 0, year = 0, weekday = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    timezone_entry::get_localtime3(now - 43200, zone, offset, year, weekday, month, day, hour, minute, second);
    return str::sprintf("%04d/%02d/%02d", str::arg_int(year), str::arg_int(month), str::arg_int(day));
}

str performance_subject(str const& title)
{
    str const name = ctrl_read_registry(ctrl_settings::sys_name);
    return name.empty() ? title : str::sprintf("%s: %s", name, title);
}

void send_performance_email(
    str const& recipients, str const& performance, str const& calls, str const& registrations, str const& mos)
{
    str const from = get_email_address(ctrl_read_registry(ctrl_settings::email_from));
    if (from.empty()) {
        log_msg(log_group::email, 8, str("No from address for sending performance email"));
        return;
    }
    std::map<str, str> vars;
    vars[str("date")] = performance_date(static_cast<unsigned int>(atimestamp::now().get_time()), get_system_tz());
    vars[str("lang")] = get_system_language();
    vars[str("uptime")] = performance_uptime(rtimestamp::now_precise().diff_s(start_time));
    vars[str("mem_usage")] = performance_memory(str::get_allocated_size());
    vars[str("version")] = str(TOLMUND_VERSION " (Linux)");
    vars[str("build_date")] = str(__DATE__) + str(" ") + str(__TIME__);
    vars[str("cwd")] = working_dir();
    vars[str("mac")] = utils::get_mac_info();
    vars[str("callstat")] = str::sprintf("%d/%d (CDR: %d/%d/%d) %d/%d Calls", str::arg_int(int(snmp_calls.load())),
        str::arg_int(int(snmp_call_attempts.load())), str::arg_int(trunk_cdr.size()), str::arg_int(ext_cdr.size()),
        str::arg_int(ivr_cdr.size()), str::arg_int(cobjs.size()), str::arg_int(legs.size()));
    vars[str("packet_stat")] =
        str::sprintf("Tx: %d Rx: %d", str::arg_int(int(sip_transmit.load())), str::arg_int(int(sip_receive.load())));
    vars[str("email_stat")] =
        str::sprintf("%d / %d", str::arg_int(email_sent.load()), str::arg_int(email_rejected.load()));
    vars[str("wavstat")] = get_audio_stat();
    vars[str("sessions_stat")] = get_session_stat();

    str const file("email_performance.htm");
    str const page = filter_file(web_pages::get_file(file), vars, file);
    str const subject = performance_subject(email_get_title(page));

    str const boundary = mime_get_boundary();
    str body("This is a multi-part message in MIME format.\r\n");
    mime_section(body, boundary);
    mime_add_header(body, str("Content-Transfer-Encoding"), str("base64"));
    mime_append(body, str("text/html;charset=\"utf-8\""), utils::encode64(utils::replace_html_ascii(page), 18), true);
    struct picture {
        char const* id;
        str const& bytes;
    };
    picture const pictures[] = {{"<performance.bmp>", performance}, {"<calls.bmp>", calls},
        {"<registrations.bmp>", registrations}, {"<mos.bmp>", mos}};
    for (picture const& p : pictures) {
        mime_section(body, boundary);
        mime_add_header(body, str("Content-Transfer-Encoding"), str("base64"));
        mime_add_header(body, str("Content-Id"), str(p.id));
        mime_append(body, str("image/bmp"), utils::encode64(p.bytes, 18), true);
    }
    mime_terminate(body, boundary);
    str const type = str::sprintf("multipart/related;boundary=\"%s\"", boundary);

    str const user = ctrl_read_registry(ctrl_settings::email_user);
    str const password = ctrl_read_registry(ctrl_settings::email_pass);
    for (str const& item : utils::split_list(recipients, ';')) {
        str name, address;
        if (!parse_email_address(item, name, address))
            continue;
        str const to = get_email_address(name, address);
        log_msg(log_group::email, 6, str::sprintf("Sending performance email to %s", to));
        send_email(0, from, to, user, password, subject, type, str(), body);
    }
}
