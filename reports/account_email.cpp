#include "reports/account_email.h"

#include <list>
#include <map>
#include <set>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "callcontrol/cdr.h"
#include "db/oem.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "foundation/mime.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "reports/daily_reports.h"
#include "reports/email.h"
#include "reports/email_template.h"
#include "runtime/bindings.h"
#include "sip/from_to_spec.h"
#include "web/password_link.h"
#include "web/text_utils.h"

namespace {

str const html_type("text/html;charset=\"utf-8\"");

// The extension has an address and has not turned the notice off.
bool extension_gate(int extension, str const& column)
{
    return !get_extension_parm(extension, extensions_email_address).empty() &&
        get_extension_parm(extension, column) != "false";
}

str fill(int domain, char const* name, std::map<str, str>& vars, str& subject)
{
    str const file(name);
    str const page = filter_file(web_pages::get_file(file, domain), vars, file);
    subject = email_get_title(page);
    return page;
}

str encoded(str const& page) { return utils::encode64(utils::replace_html_ascii(page), 18); }

void mail_extension(int extension, char const* name, std::map<str, str>& vars)
{
    str subject;
    str const page = fill(get_domain(extension), name, vars, subject);
    send_email(extension, subject, html_type, str("base64"), encoded(page));
}

} // namespace

void send_black_call(int extension, int, str const& number)
{
    if (!extension_gate(extension, extensions_email_black_call))
        return;
    std::map<str, str> vars;
    vars[str("extension")] = get_canonical_user_name(extension);
    vars[str("name")] = get_canonical_display_name(extension);
    vars[str("help")] = oem::get_default(ctrl_settings::app_help);
    vars[str("num")] = number;
    vars[str("lang")] = get_extension_language(extension);
    mail_extension(extension, "email_black_call.htm", vars);
    log_msg(log_group::email, 8,
        str::sprintf("Sent call dropped due to blacklisted number email for extension %s",
            get_canonical_user_name(extension)));
}

void send_dom_black_call(int, str const& number, int domain)
{
    str const list = domains.get(domain, domains_email_cdr);
    if (list.empty() || domains.get(domain, domains_email_black_call) == "false")
        return;
    std::map<str, str> vars;
    str const display = domains.get(domain, domains_display_name);
    vars[str("help")] = oem::get_default(ctrl_settings::app_help);
    vars[str("num")] = number;
    vars[str("domain")] = display;
    vars[str("lang")] = get_domain_language(domain);
    str subject;
    str const page = fill(domain, "email_dom_black_call.htm", vars, subject);
    send_email(domain, list, subject, html_type, str("base64"), encoded(page));
    log_msg(log_group::email, 8,
        str::sprintf("Sent call dropped due to blacklisted number email for domain %s", display));
}

void send_mb_full(int extension, int, int count)
{
    if (!extension_gate(extension, extensions_email_mb_full))
        return;
    std::map<str, str> vars;
    vars[str("extension")] = get_canonical_user_name(extension);
    vars[str("name")] = get_canonical_display_name(extension);
    vars[str("help")] = oem::get_default(ctrl_settings::app_help);
    vars[str("num")] = decimal(count);
    vars[str("lang")] = get_extension_language(extension);
    mail_extension(extension, "email_mb_full.htm", vars);
    log_msg(log_group::email, 8,
        str::sprintf("Sent mailbox full email for extension %s", get_canonical_user_name(extension)));
}

void send_welcome_message(int extension)
{
    if (get_extension_parm(extension, extensions_email_address).empty())
        return;
    std::map<str, str> vars;
    str const link = oem::get_default(ctrl_settings::app_link);
    vars[str("extension")] = get_canonical_user_name(extension);
    vars[str("name")] = get_canonical_display_name(extension);
    vars[str("domain")] = get_canonical_domain_name(get_domain(extension));
    // What the login form takes: the number alone names no domain.
    vars[str("login_name")] = vars[str("extension")] + str("@") + vars[str("domain")];
    vars[str("lang")] = get_extension_language(extension);
    // A link to choose the password, never the password: mail is read on
    // many machines and kept for years.
    vars[str("password_link")] = password_link_address(new_password_link(extension));
    vars[str("link")] = click_root();
    vars[str("help")] = oem::get_default(ctrl_settings::app_help);
    vars[str("getting_start_link")] = link + str("/docs/getting_started.pdf");
    vars[str("pbx_uguide_link")] = link + str("/docs/user_guide.pdf");
    mail_extension(extension, "email_welcome.htm", vars);
}

void send_missed_call(int extension, int call)
{
    if (!extension_gate(extension, extensions_email_missed))
        return;
    int const domain = get_domain(extension);
    str const from = cobjs.get(call, cobj_from);
    std::map<str, str> vars;
    vars[str("from")] = get_display_name(from, domain, str());
    vars[str("to")] = get_display_name(cobjs.get(call, cobj_to), domain, str());
    vars[str("user")] = decimal(extension);
    vars[str("dest")] = from_to_spec(from).addr_spec().get_user();
    str const start = cobjs.get(call, cobj_segment_start);
    if (!start.empty()) {
        str const text = timezone_entry::get_localtime(
            static_cast<unsigned int>(atimestamp(start).get_time()), get_extension_tz(extension));
        vars[str("start")] = text.substr(0, text.length() - 1).strip(str::lws);
    }
    vars[str("lang")] = get_extension_language(extension);
    str subject;
    str const page = fill(domain, "email_missed.htm", vars, subject);
    std::list<str> const images = utils::split_list(vars[str("images")].strip(str::lws), ' ');
    if (images.empty()) {
        send_email(extension, subject, html_type, str("base64"), encoded(page));
        return;
    }
    str const boundary = mime_get_boundary();
    str body("This is a multi-part message in MIME format.\r\n");
    mime_section(body, boundary);
    mime_add_header(body, str("Content-Transfer-Encoding"), str("base64"));
    mime_append(body, html_type, encoded(page), true);
    for (str const& name : images) {
        if (name.empty())
            continue;
        mime_section(body, boundary);
        mime_add_header(body, str("Content-Transfer-Encoding"), str("base64"));
        mime_add_header(body, str("Content-Id"), str::sprintf("<%s>", name));
        mime_append(body, str("image/png"), utils::encode64(web_pages::get_file(name), 18), true);
    }
    mime_terminate(body, boundary);
    send_email(extension, subject, str::sprintf("multipart/related;boundary=\"%s\"", boundary), str(), body);
}

void send_extension_status(int extension)
{
    if (!extension_gate(extension, extensions_email_status))
        return;
    std::map<str, str> vars;
    str const name = get_canonical_user_name(extension);
    vars[str("name")] = name;
    struct shown {
        char const* name;
        str const& column;
    } const parameters[] = {{"dnd", extensions_dnd}, {"cfr", extensions_cfr}, {"cfa", extensions_cfa},
        {"cfd", extensions_cfd}, {"cfb", extensions_cfb}, {"cfn", extensions_cfn},
        {"call_redial", extensions_call_redial}, {"call_return", extensions_call_return}};
    for (shown const& p : parameters)
        vars[str(p.name)] = get_extension_parm(extension, p.column);
    vars[str("mb_timeout")] = mail_hooks.mailbox_timeout && mail_hooks.has_mailbox && mail_hooks.has_mailbox(extension)
        ? decimal(mail_hooks.mailbox_timeout(extension))
        : str();
    vars[str("cfn_timeout")] = mail_hooks.cfn_timeout ? decimal(mail_hooks.cfn_timeout(extension)) : str();
    int fresh = 0, saved = 0;
    if (mail_hooks.count_messages)
        mail_hooks.count_messages(extension, fresh, saved);
    vars[str("messages")] = str::sprintf("%d/%d", str::arg_int(fresh), str::arg_int(saved));
    std::set<int> const rows = get_registrations(extension, str());
    vars[str("registrations")] = decimal(static_cast<int>(rows.size()));
    rtimestamp const now = rtimestamp::now_precise();
    str table;
    for (int row : rows) {
        str const expiry = registrations.get(row, registrations_rdate);
        int const left = rtimestamp(expiry).diff_s(now);
        if ((!expiry.empty() && left <= 0) || !registrations.get(row, registrations_event).empty())
            continue;
        table += str::sprintf("<tr><td>%s (%s)</td><td>%s</td><td>%d</td></tr>\r\n",
            get_html_text(registrations.get(row, registrations_contact)),
            get_html_text(registrations.get(row, registrations_adr)),
            get_html_text(registrations.get(row, registrations_user_agent)), str::arg_int(left));
    }
    vars[str("regtable")] = table;
    vars[str("user")] = decimal(extension);
    vars[str("lang")] = get_extension_language(extension);
    mail_extension(extension, "email_extstatus.htm", vars);
}

int send_last_call_cdr(int extension) { return email_last_call_cdr(extension) ? 1 : 0; }
