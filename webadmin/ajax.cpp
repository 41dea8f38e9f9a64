#include "webadmin/ajax.h"

#include "accounts/domain.h"
#include "db/tables.h"
#include "web/ajax.h"
#include "web/http.h"
#include "webadmin/form_checks.h"
#include "webadmin/config_forms.h"
#include "webadmin/permission.h"
#include "webadmin/trunk_forms.h"

std::map<int, ajax_result_set> current_ajax_acd_calls, current_ajax_acd_agents;
int current_ajax_acd_agents_size() { return static_cast<int>(current_ajax_acd_agents.size()); }
int current_ajax_acd_calls_size() { return static_cast<int>(current_ajax_acd_calls.size()); }

namespace {

str arg(std::map<str, str> const& args, char const* name)
{
    auto const it = args.find(str(name));
    return it == args.end() ? str() : it->second;
}

str result(str const& inner)
{
    return str("<?xml version=\"1.0\"?>\r\n<result>") + inner + str("</result>\r\n");
}

// The builders whose data this build holds; the others answer an empty
// result, which the pages read as "nothing found".
str build(str const& action, std::map<str, str> const& args, session& s)
{
    web_actor const a = web_actor::of(s);
    int const domain = a.domain_id;
    str const domain_text = domain > 0 ? str::sprintf("%d", str::arg_int(domain)) : str();
    if (action == "verify_extension")
        return ajax_verify_extension(arg(args, "extension"), domain_text);
    if (action == "verify_service_flag")
        return ajax_verify_service_flag(arg(args, "service_flag"), domain_text);
    if (action == "verify_agents")
        return ajax_verify_agents(arg(args, "accounts"), domain_text);
    if (action == "search_suggest") {
        // The account whose personal book is searched: the session's own, or
        // the one an administrator edits in his domain.
        int const id = s.vars[str("id")].value();
        str const account = id > 0 && may_touch_account(a, id) ? str::sprintf("%d", str::arg_int(id)) : str();
        using member = str (*)(str const&, str const&);
        static struct {
            char const* field;
            member f;
        } const members[] = {{"extension", ajax_suggest_extension}, {"autoattendant", ajax_suggest_aa},
            {"conference", ajax_suggest_conference}, {"serviceflag", ajax_suggest_sf}, {"ivr", ajax_suggest_ivr},
            {"speed", ajax_list_speed_dials}};
        for (auto const& m : members) {
            str const input = arg(args, m.field);
            if (!input.empty())
                return m.f(input, domain_text);
        }
        if (!arg(args, "adrbook").empty())
            return ajax_search_adrbook(arg(args, "adrbook"), domain_text, account);
        return ajax_search_accounts(arg(args, "accounts"), domain_text, account);
    }
    if (action == "get_user_id") {
        int const account = domain > 0 ? find_user(domain, arg(args, "user"), false) : 0;
        return result(account > 0 ? str::sprintf("%d", account) : str());
    }
    if (action == "dialplan_test") {
        // The plans and their trunks are the domain administrator's.
        if (!has_right(a, web_right::dial_plans) || domain == 0)
            return str("<?xml version=\"1.0\"?>\r\n<ResultSet></ResultSet>\r\n");
        return ajax_test_dialplan(a.domain, arg(args, "dialplan"), arg(args, "input"));
    }
    if (action == "pacusers") {
        // The console watches its domain's extensions: the changes posted for
        // them wake its long poll. Filled once, as the console's first list
        // request does; the list's own data is the console push's.
        if (s.console_ids.empty() && domain > 0) {
            for (int account : users.search_list(
                     users_domain, str::sprintf("%d", str::arg_int(domain)), users_type_name, str("extensions"), 2147483647, 0, false))
                s.console_ids.insert(account);
        }
        return result(str());
    }
    if (action == "get_user_type") {
        int const account = domain > 0 ? find_user(domain, arg(args, "user"), false) : 0;
        return result(account > 0 ? users.get(account, users_type_name) : str());
    }
    if (action == "load_translation")
        return ajax_load_translation(arg(args, "page"), arg(args, "default") == "true", arg(args, "lang"), s.type);
    if (action == "load_template")
        return ajax_load_template(
            arg(args, "domain").value(), arg(args, "user").value(), arg(args, "page"), arg(args, "default") == "true", s.type);
    return result(str());
}

} // namespace

void install_webadmin_ajax()
{
    ajax_builders.may_touch_domain = [](session const& s, int domain) {
        return may_touch_domain(web_actor::of(s), domain);
    };
    ajax_builders.may_touch_account = [](session const& s, int account) {
        return may_touch_account(web_actor::of(s), account);
    };
    ajax_builders.find_user = [](int domain, str const& name) { return domain > 0 ? find_user(domain, name, false) : 0; };
    ajax_builders.build = build;
}
