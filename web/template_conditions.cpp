// The named conditions of the templates: region tags and menu entries ask
// them by keyword. The answer comes from the session's role and the
// settings; nothing changes.

#include "db/config.h"
#include "db/tables.h"
#include "web/http.h"

namespace {

using template_conditions_cs = ctrl_settings;

enum class rule {
    root,
    localhost,
    not_true,         // the setting is not "true"
    true_or_not_user, // "true", or a session that is not a user's
    not_false_or_not_user,
    not_false_or_root, // not "false", or the system administrator
    always,
};

struct condition {
    char const* keyword;
    rule test;
    template_conditions_cs::setting setting;
};

constexpr condition conditions[] = {
    {"root", rule::root, template_conditions_cs::log_level},
    {"localhost", rule::localhost, template_conditions_cs::log_level},
    {"oem", rule::not_true, template_conditions_cs::oem_lock},
    {"email_global", rule::not_true, template_conditions_cs::email_global},
    {"cdr_url_global", rule::not_true, template_conditions_cs::cdr_url_global},
    {"usr_change_watch", rule::true_or_not_user, template_conditions_cs::usr_change_watch},
    {"usr_change_sippass", rule::not_false_or_not_user, template_conditions_cs::usr_change_sippass},
    {"usr_change_webpass", rule::not_false_or_not_user, template_conditions_cs::usr_change_webpass},
    {"usr_change_iac", rule::not_false_or_not_user, template_conditions_cs::usr_change_iac},
    {"usr_change_cfnat", rule::not_false_or_not_user, template_conditions_cs::usr_change_cfnat},
    {"usr_change_mbe", rule::not_false_or_not_user, template_conditions_cs::usr_change_mbe},
    {"usr_change_tumpu", rule::not_false_or_not_user, template_conditions_cs::usr_change_tumpu},
    {"usr_change_mnom", rule::not_false_or_not_user, template_conditions_cs::usr_change_mnom},
    {"usr_change_mea", rule::not_false_or_not_user, template_conditions_cs::usr_change_mea},
    {"usr_change_sammbe", rule::not_false_or_not_user, template_conditions_cs::usr_change_sammbe},
    {"usr_change_asam", rule::not_false_or_not_user, template_conditions_cs::usr_change_asam},
    {"usr_change_adrbook", rule::not_false_or_not_user, template_conditions_cs::usr_change_adrbook},
    {"passedit", rule::not_false_or_not_user, template_conditions_cs::perm_sip_pass},
    {"trunks", rule::not_false_or_root, template_conditions_cs::trunk_dom_admin},
    {"dialplans", rule::not_false_or_root, template_conditions_cs::dp_dom_admin},
    {"accounts", rule::not_false_or_root, template_conditions_cs::ac_dom_admin},
    {"linux", rule::always, template_conditions_cs::log_level},
    {"filelog", rule::always, template_conditions_cs::log_level},
    {"thirdparty", rule::always, template_conditions_cs::log_level},
};

} // namespace

bool http_request::get_profile(str const& keyword, str const&) const
{
    bool const has_session = session_link != sessions.end();
    int const type = has_session ? session_link->second.type : -1;
    for (condition const& c : conditions) {
        if (keyword != c.keyword)
            continue;
        switch (c.test) {
        case rule::root:
            return type == 0;
        case rule::localhost:
            return domains.size() == 1 && domain_alias.search(domain_alias_name, str("localhost")) == 0;
        case rule::not_true:
            return ctrl_read_registry(c.setting) != "true";
        case rule::true_or_not_user:
            return ctrl_read_registry(c.setting) == "true" || (has_session && type != 2);
        case rule::not_false_or_not_user:
            return ctrl_read_registry(c.setting) != "false" || (has_session && type != 2);
        case rule::not_false_or_root:
            return ctrl_read_registry(c.setting) != "false" || type == 0;
        case rule::always:
            return true;
        }
    }
    return false;
}
