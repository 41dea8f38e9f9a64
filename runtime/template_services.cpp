#include "runtime/template_services.h"

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "sip/from_to_spec.h"
#include "web/http.h"
#include "web/template_tags.h"
#include "web/web_hooks.h"

namespace {

// The most recent calls of the logged-in account of one kind: "m" missed,
// "d" dialled, "r" received.
void call_list(http_request& r, str const& body, str const& file, char const* kind)
{
    session& s = tag_session(r);
    int const account = session_var(s, str("id")).value();
    if (account == 0)
        return;
    str const zone = get_extension_tz(account);
    std::set<int> const rows = ext_cdr.search_list(
        ext_cdr_extension, str::sprintf("%d", str::arg_int(account)), ext_cdr_call_type, str(kind), 25, 0, true);
    for (auto i = rows.rbegin(); i != rows.rend(); ++i) {
        from_to_spec const from(ext_cdr.get(*i, ext_cdr_from));
        str const user = from.addr_spec().get_user();
        str const display = from.display_name();
        session_var(s, str("name")) = display.empty() ? user : display;
        session_var(s, str("number")) = user;
        int offset, year, weekday, month, day, hour, minute, second;
        timezone_entry::get_localtime3(static_cast<unsigned int>(ext_cdr.get(*i, ext_cdr_start).value()), zone, offset,
            year, weekday, month, day, hour, minute, second);
        session_var(s, str("time")) = str::sprintf("%d-%02d-%02d %02d:%02d", str::arg_int(year), str::arg_int(month),
            str::arg_int(day), str::arg_int(hour), str::arg_int(minute));
        r.filter_file(body, file);
    }
}

void loop_missed(http_request& r, str const&, str const& body, str const& file) { call_list(r, body, file, "m"); }
void loop_dialed(http_request& r, str const&, str const& body, str const& file) { call_list(r, body, file, "d"); }
void loop_received(http_request& r, str const&, str const& body, str const& file) { call_list(r, body, file, "r"); }

} // namespace

void install_template_services()
{
    template_services.extension_parm = [](int account, str const& column) {
        return get_extension_parm(account, column);
    };
    template_services.is_extension = [](int account) { return is_extension(account); };
    template_services.find_user = [](int domain, str const& name) { return find_user(domain, name, false); };
    template_services.alias_names = [](int account) { return get_alias_names(account); };
    template_services.delete_user_alias = [](int alias) { delete_user_alias(alias); };
    template_services.account_domain = [](int account) { return get_domain(account); };
    template_services.canonical_user_name = [](int account) { return get_canonical_user_name(account); };
    // The time-zone list of a form reads its current value as dbsel does.
    timezone_db_value = [](session& s, str const& reference) { return get_db_val(s, reference); };
    register_template_loop(str("missed"), loop_missed);
    register_template_loop(str("dialed"), loop_dialed);
    register_template_loop(str("received"), loop_received);
}
