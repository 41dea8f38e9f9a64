#pragma once
// What the accounts and call control tell the e-mail and report subsystem,
// which sits above them: the daemon's start-up installs its functions.
// Unset, nothing is mailed or counted.

#include <map>

#include "db/config.h"
#include "foundation/str.h"
#include "foundation/timestamp.h"

struct report_services {
    // reports/email.h send_admin_email.
    void (*send_admin_email)(ctrl_settings::setting on_off, str const& subject, str const& text,
        str const& attachment) = nullptr;
    // reports/performance.h update_max_registrations and update_max_calls.
    void (*update_max_registrations)(atimestamp const& now, int registrations, int devices) = nullptr;
    void (*update_max_calls)(str const& trunk, atimestamp const& now, int calls, int legs) = nullptr;
    // web/dict.h lang_dict2 with an empty default: the text of a key of the
    // translation dictionary in a language.
    str (*translate)(str const& key, str const& language) = nullptr;
    // Mails the trunk call-record summary of the domain (trunk 0: all of
    // them) to the ";"-separated addresses at once.
    void (*send_trunk_cdr_summary)(int trunk, int domain, str const& addresses) = nullptr;
    // reports/email.h send_email: a message to the account's addresses.
    bool (*send_email)(int account, str const& subject, str const& content_type, str const& transfer_encoding,
        str const& body) = nullptr;
    // reports/email.h send_admin_email to a ";"-separated address list from
    // the system sender.
    void (*send_admin_email_to)(str const& addresses, str const& subject, str const& body, str const& content_type,
        str const& transfer_encoding) = nullptr;
    // The e-mail template engine: the template text with its tags filled
    // from the variables (name: the template's name).
    str (*filter_file)(str const& text, std::map<str, str>& variables, str const& name) = nullptr;
    // reports/account_email.h: the notices of an account's events.
    void (*extension_status)(int extension) = nullptr;
    void (*welcome)(int extension) = nullptr;
    void (*missed_call)(int extension, int call) = nullptr;
    void (*black_call)(int extension, int call, str const& number) = nullptr;
    void (*dom_black_call)(int call, str const& number, int domain) = nullptr;
    void (*mb_full)(int extension, int call, int count) = nullptr;
    // reports/email.h send_email of a domain to one address, and the split of
    // an address into display name and bare address.
    bool (*send_email_to)(int domain, str const& to, str const& subject, str const& content_type,
        str const& transfer_encoding, str const& body) = nullptr;
    bool (*parse_email_address)(str const& text, str& name, str& address) = nullptr;
};
inline report_services report_hooks;

inline void report_admin_email(ctrl_settings::setting on_off, str const& subject, str const& text, str const& attachment)
{
    if (report_hooks.send_admin_email)
        report_hooks.send_admin_email(on_off, subject, text, attachment);
}
inline void report_max_registrations(atimestamp const& now, int registrations, int devices)
{
    if (report_hooks.update_max_registrations)
        report_hooks.update_max_registrations(now, registrations, devices);
}
inline void report_max_calls(str const& trunk, atimestamp const& now, int calls, int legs)
{
    if (report_hooks.update_max_calls)
        report_hooks.update_max_calls(trunk, now, calls, legs);
}
inline str report_translate(str const& key, str const& language)
{
    return report_hooks.translate ? report_hooks.translate(key, language) : str();
}
inline bool report_email(int account, str const& subject, str const& content_type, str const& transfer_encoding,
    str const& body)
{
    return report_hooks.send_email && report_hooks.send_email(account, subject, content_type, transfer_encoding, body);
}
// Unset, the template goes out as it stands.
inline str report_filter_file(str const& text, std::map<str, str>& variables, str const& name)
{
    return report_hooks.filter_file ? report_hooks.filter_file(text, variables, name) : text;
}
