#include "webadmin/ajax.h"

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "sip/from_to_spec.h"
#include "db/tables.h"
#include "foundation/locks.h"
#include "foundation/utils.h"
#include "web/ajax.h"
#include "web/http.h"
#include "web/long_poll.h"
#include "web/text_utils.h"
#include "webadmin/form_checks.h"
#include "webadmin/config_forms.h"
#include "webadmin/console.h"
#include "webadmin/maintenance.h"
#include "webadmin/permission.h"
#include "webadmin/trunk_forms.h"

std::map<std::pair<int, str>, ajax_result_set> current_ajax_acd_calls;
std::map<int, ajax_result_set> current_ajax_acd_agents;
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


str const result_set_head("<?xml version=\"1.0\"?>\r\n<ResultSet>");
str const result_set_tail("</ResultSet>\r\n");

// One Me or Ex element. Every column may come from outside (a phone's
// registration, an import), so each lands escaped.
str portal_extension(char const* tag, int domain, int account, bool me)
{
    int const ext = users.get(account, users_type_index).value();
    str vm = extensions.get(ext, extensions_vm_indicator);
    str credit = users.get(account, users_credit);
    if (me && vm.empty())
        vm = str("0/0");
    if (me && credit.empty())
        credit = str("0");
    int const registered = get_registrations(account, str()).empty() ? 0 : 1;
    str const t(tag);
    auto element = [](char const* name, str const& value) {
        return str("<") + str(name) + str(">") + get_field_text(value) + str("</") + str(name) + str(">");
    };
    str const name = get_canonical_user_name(account);
    str const domain_text = str::sprintf("%d", str::arg_int(domain));
    return str("<") + t + str(">") + element("Account", name) +
        element("F", extensions.get(ext, extensions_first_name)) + element("D", extensions.get(ext, extensions_last_name)) +
        element("DND", extensions.get(ext, extensions_dnd)) + element("VM", vm) + element("Credit", credit) +
        (registered ? str("<R>1</R>") : str("<R>0</R>")) + str("<ParkOrbit>0</ParkOrbit>") + add_forwarding_info(ext) +
        add_call_info(domain_text, name, account) + add_agent_info(domain_text, name) + str("</") + t + str(">");
}

// The account of an alias name of the domain, 0 for none.
int alias_account(int domain, str const& name)
{
    if (domain <= 0 || name.empty())
        return 0;
    int const alias = user_alias.search(user_alias_domain, str::sprintf("%d", str::arg_int(domain)), user_alias_name, name);
    return alias != 0 ? user_alias.get(alias, user_alias_user).value() : 0;
}

str txt2xml(str const& text)
{
    str out;
    for (int i = 0; i < text.length(); i++) {
        int const c = text[i];
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += static_cast<char>(c);
        }
    }
    return out;
}

rtimestamp expiry(int ms)
{
    rtimestamp t = rtimestamp::now_precise();
    t += rtimestamp::ms2ticks(ms);
    return t;
}

// The wall board's calls: rebuilt at most every 5 seconds per queue and
// set of labels. The labels come from the request: escaped for the rows.
str ajax_acd_calls(int queue, session&, str const& connected, str const& ringing, str const& waiting)
{
    // The caches are guarded by this lock alone.
    ctrl_run_mutex.must_own("ajax_acd_calls");
    str const c = get_html_text(connected), r = get_html_text(ringing), w = get_html_text(waiting);
    std::pair<int, str> key {queue, c + str("\n") + r + str("\n") + w};
    rtimestamp const now = rtimestamp::now_precise();
    auto const found = current_ajax_acd_calls.find(key);
    if (found != current_ajax_acd_calls.end() && found->second.fresh(now))
        return found->second.text;
    // The rows as the queue's own domain shows them: the entry is shared by
    // every viewer of the queue with these labels.
    str const text = result_set_head + str("<Calls>") +
        txt2xml(
            webadmin_services.queue_rows ? webadmin_services.queue_rows(get_domain(queue), queue, c, r, w) : str()) +
        str("</Calls>") + result_set_tail;
    // The labels come from the request: a page sending ever new ones must
    // not grow the cache without end. Stale entries go first; when the fresh
    // ones alone fill it, the answer is not kept.
    constexpr size_t most_entries = 256;
    if (found == current_ajax_acd_calls.end() && current_ajax_acd_calls.size() >= most_entries) {
        std::erase_if(current_ajax_acd_calls, [&now](auto const& e) { return !e.second.fresh(now); });
        if (current_ajax_acd_calls.size() >= most_entries)
            return text;
    }
    ajax_result_set& entry = current_ajax_acd_calls[key];
    entry.text = text;
    entry.expires = expiry(5000);
    return entry.text;
}

// The day's figures: rebuilt at most every minute per queue.
str ajax_acd_agents(int queue, session& s)
{
    ctrl_run_mutex.must_own("ajax_acd_agents");
    ajax_result_set& entry = current_ajax_acd_agents[queue];
    if (entry.fresh(rtimestamp::now_precise()))
        return entry.text;
    if (webadmin_services.acd_stat)
        webadmin_services.acd_stat(queue, s.vars);
    static char const* const fields[][2] = {{"RedirectWaiting", "redirect_waiting"},
        {"RedirectRinging", "redirect_ringing"}, {"HangupWaiting", "hangup_waiting"}, {"HangupRinging", "hangup_ringing"},
        {"UserInteraction", "user_interaction"}, {"Agents", "agents"}};
    str out = result_set_head;
    for (auto const& f : fields)
        out += str("<") + str(f[0]) + str(">") + txt2xml(s.vars[str(f[1])]) + str("</") + str(f[0]) + str(">");
    entry.text = out + result_set_tail;
    entry.expires = expiry(60000);
    return entry.text;
}

str portal_document(int domain, int account, str const& token)
{
    str out = result_set_head;
    // Only an extension has an extensions row: the type row of a hunt group
    // or a queue would name another tenant's extension.
    if (account > 0 && domain > 0 && is_extension(account)) {
        out += portal_extension("Me", domain, account, true);
        // The console's own choice of watched extensions: patterns and the
        // watched one's permission as there.
        watched_map watched;
        assemble_paclist(domain, account, watched, str("pacusers"));
        for (auto const& w : watched)
            if (w.second > 0 && users.get(w.second, users_type_name) == "extensions")
                out += portal_extension("Ex", domain, w.second, false);
    }
    if (!token.empty())
        out += str("<Token>") + get_field_text(token) + str("</Token>");
    return out + result_set_tail;
}

// The portal's wait: the session watches its owner and the extensions his
// list names (made once per session), then the whole portal state after a
// change of one of them or the time-out. No token: the session id would be
// the only one, and it is a bearer secret.
str pac_calls(int account, int domain, str const& session_id)
{
    auto const it = sessions.find(session_id);
    // Only the session's own account is shown.
    int const me = account > 0 && get_domain(account) == domain ? account : 0;
    if (it != sessions.end() && it->second.console_ids.empty() && me > 0) {
        watched_map watched;
        assemble_paclist(domain, me, watched, str("pacusers"));
        it->second.console_ids.insert(me);
        for (auto const& w : watched)
            if (w.second > 0)
                it->second.console_ids.insert(w.second);
    }
    wait_for_state_change(long_poll_timeout_ms(), domain, account, session_id);
    return portal_document(domain, me, str());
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
    // Bare texts, not documents: the account of an alias of the session's
    // domain, disabled ones too, or nothing.
    if (action == "get_user_id") {
        int const account = alias_account(domain, arg(args, "user"));
        return account > 0 ? str::sprintf("%d", str::arg_int(account)) : str();
    }
    if (action == "dialplan_test") {
        // The plans and their trunks are the domain administrator's.
        if (!has_right(a, web_right::dial_plans) || domain == 0)
            return str("<?xml version=\"1.0\"?>\r\n<ResultSet></ResultSet>\r\n");
        return ajax_test_dialplan(a.domain, arg(args, "dialplan"), arg(args, "input"));
    }
    if (action == "pacusers") {
        int const id = s.vars[str("id")].value();
        // Only the session's own account is shown as "Me".
        int const me = id > 0 && get_domain(id) == domain ? id : 0;
        return portal_document(domain, me, arg(args, "token"));
    }
    if (action == "acd_calls" || action == "acd_agents") {
        // The queue is the wall board session's own: its variable, set at its
        // login, never a query field.
        int const queue = s.vars[str("queue")].value();
        if (queue <= 0 || !is_acd(queue) || !may_touch_domain(a, get_domain(queue)))
            return result(str());
        return action == "acd_calls" ? ajax_acd_calls(queue, s, arg(args, "c"), arg(args, "r"), arg(args, "w"))
                                     : ajax_acd_agents(queue, s);
    }
    if (action == "pacqueue" || action == "pacconf") {
        int const id = s.vars[str("id")].value();
        int const me = id > 0 && get_domain(id) == domain ? id : 0;
        return action == "pacqueue" ? ajax_pac_queue_request(me, domain_text) : ajax_pac_conf_request(me, domain_text);
    }
    if (action == "pacdnd") {
        int const id = s.vars[str("id")].value();
        if (id > 0 && get_domain(id) == domain && is_extension(id) && may_touch_account(a, id))
            set_extension_parm(id, extensions_dnd, get_extension_parm(id, extensions_dnd) == "true" ? str("false") : str("true"));
        return result_set_head + result_set_tail;
    }
    if (action == "get_user_type") {
        int const account = alias_account(domain, arg(args, "user"));
        return account > 0 ? users.get(account, users_type_name) : str();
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
    ajax_builders.pac_calls = pac_calls;
}
