#include "webadmin/ajax.h"

#include "accounts/domain.h"
#include "db/tables.h"
#include "web/ajax.h"
#include "web/http.h"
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
str build(str const& action, std::map<str, str> const& args, session const& s)
{
    web_actor const a = web_actor::of(s);
    int const domain = a.domain_id;
    if (action == "get_user_id" || action == "verify_extension") {
        int const account = domain > 0 ? find_user(domain, arg(args, action == "get_user_id" ? "user" : "extension"), false) : 0;
        if (action == "verify_extension")
            return result(account > 0 ? str("true") : str("false"));
        return result(account > 0 ? str::sprintf("%d", account) : str());
    }
    if (action == "dialplan_test") {
        // The plans and their trunks are the domain administrator's.
        if (!has_right(a, web_right::dial_plans) || domain == 0)
            return str("<?xml version=\"1.0\"?>\r\n<ResultSet></ResultSet>\r\n");
        return ajax_test_dialplan(a.domain, arg(args, "dialplan"), arg(args, "input"));
    }
    if (action == "get_user_type") {
        int const account = domain > 0 ? find_user(domain, arg(args, "user"), false) : 0;
        return result(account > 0 ? users.get(account, users_type_name) : str());
    }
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
