#include "web/ajax.h"

#include "db/config.h"
#include "foundation/utils_text.h"
#include "web/form_token.h"
#include "web/http.h"
#include "web/long_poll.h"
#include "web/text_utils.h"
#include "web/web_hooks.h"

ajax_builder_hooks ajax_builders;

namespace {

str xml_escape(str const& text) { return get_xml_text(text); }

str ajax_var(session const& s, char const* name)
{
    auto const it = s.vars.find(str(name));
    return it == s.vars.end() ? str() : it->second;
}

str ajax_arg(std::map<str, str> const& args, char const* name)
{
    auto const it = args.find(str(name));
    return it == args.end() ? str() : it->second;
}

bool may_touch_domain(session const& s, int domain)
{
    if (ajax_builders.may_touch_domain)
        return ajax_builders.may_touch_domain(s, domain);
    return s.type == 0 || (domain != 0 && ajax_var(s, "domain").value() == domain);
}

bool may_list_calls(session const& s)
{
    if (ajax_builders.may_list_calls)
        return ajax_builders.may_list_calls(s);
    return s.type == 0 || (s.type == 1 && ajax_var(s, "domain").value() != 0);
}

bool may_touch_account(session const& s, int account)
{
    if (ajax_builders.may_touch_account)
        return ajax_builders.may_touch_account(s, account);
    return s.type == 0 || (account != 0 && ajax_var(s, "id").value() == account);
}

str build(str const& action, std::map<str, str> const& args, session& s)
{
    if (ajax_builders.build)
        return ajax_builders.build(action, args, s);
    return str("<?xml version=\"1.0\"?>\r\n<result/>\r\n");
}

void answer_xml(http_request& r, str const& body)
{
    r.return_result(200, str("Ok"), str("text/xml"), body);
}

// The actions in the order they are tried; the first equal name wins.
char const* const actions[] = {"verify_agents", "verify_extension", "verify_service_flag", "search_suggest",
    "acd_agents", "acd_calls", "pacusers", "pacqueue", "pacconf", "pacdnd", "paccalls", "waccalls", "csta", "sendim",
    "wait_for_im", "get_user_id", "get_user_type", "call_list", "dialplan_test", "load_template",
    "load_translation"};

} // namespace

str ajax_send_partial_update(int account, str const& domain, session& s)
{
    if (ajax_builders.send_partial_update)
        return ajax_builders.send_partial_update(account, domain, s);
    str out("<?xml version=\"1.0\"?>\r\n<resultSet><responseType>partial</responseType>");
    // The session id is a bearer token: the page has its cookie already.
    if (s.notification.changed) {
        if (!s.notification.call_changes.empty())
            out += str("<Calls>") + s.notification.call_changes + str("</Calls>");
        if (!s.notification.extension_changes.empty())
            out += str("<Extensions>") + s.notification.extension_changes + str("</Extensions>");
        out += s.notification.orbit_changes;
    }
    s.console_poll = rtimestamp::now_quick();
    out += "</resultSet>\r\n";
    return out;
}

std::map<str, str> ajax_arguments(str const& url)
{
    std::map<str, str> args;
    int const q = url.find(str("?"));
    if (q < 0)
        return args;
    for (str const& item : utils::split_list(url.substr(q + 1), '&')) {
        int const eq = item.find(str("="));
        str const name = eq < 0 ? item : item.leftstr(eq);
        if (name.empty())
            continue;
        args[name] = eq < 0 ? str() : url_decode(item.substr(eq + 1));
    }
    return args;
}

void handle_ajax(http_request& r, str const& request, str const& session_id)
{
    session& s = r.session_link->second;
    str const request_line = request.get_line(0);
    str const url = request_line.get_field(1, str(" \t"));
    std::map<str, str> const args = ajax_arguments(url);
    // Live data is for logged-in sessions only: a session that has not
    // logged in (or has logged out) learns nothing of the exchange.
    if (s.type < 0 || s.type > 3) {
        r.error(str("403 Forbidden"), str("Not logged in"));
        return;
    }
    str const action = ajax_arg(args, "action");
    int index = 0;
    while (index < static_cast<int>(sizeof actions / sizeof actions[0]) && action != actions[index])
        index++;
    index++; // numbered from 1 as in the table
    int const domain = ajax_var(s, "domain").value();
    int const user_id = ajax_var(s, "id").value();
    // A domain or an account named in the query must be the session's to
    // touch, whatever the action makes of it.
    for (char const* name : {"domain"}) {
        str const named = ajax_arg(args, name);
        // The call list's "domain" is a flag, not a domain.
        if (index == 18 && (named == "true" || named == "false"))
            continue;
        if (!named.empty() && !may_touch_domain(s, named.value())) {
            r.error(str("403 Forbidden"), str("Permission denied"));
            return;
        }
    }
    for (char const* name : {"user"}) {
        str const named = ajax_arg(args, name);
        if (!named.empty() && named.is_number() && index == 20 && !may_touch_account(s, named.value())) {
            r.error(str("403 Forbidden"), str("Permission denied"));
            return;
        }
    }
    // Toggling do-not-disturb, a call and a message change something: only
    // from the session's own pages. The token comes as the header, or as a
    // field of a posted form.
    if (index == 10 || index == 13 || index == 14) {
        std::map<str, str> form;
        str const type = r.request_header.get_record_content(str("Content-Type"), ':', str::lws);
        if (type.get_field(0, ';').strip(str::lws).icmp("application/x-www-form-urlencoded"))
            convert_post_body(utils::get_body(request), form);
        if (!may_change_state(r, form)) {
            r.error(str("403 Forbidden"), str("Cross-site request refused"));
            return;
        }
    }
    switch (index) {
    case 5:
    case 6: {
        if (ajax_var(s, "queue").value() == 0)
            break;
        answer_xml(r, build(action, args, s));
        r.refresh_timeout(session_id);
        return;
    }
    case 11:
    case 12: {
        if (ctrl_read_registry(ctrl_settings::web_console_disabled) != "false") {
            r.return_result(503, str("Service Unavailable"), str("text/xml"),
                str("PBX is running in a problem finding mode. Please contact the PBX administrator for detials"));
            return;
        }
        if (user_id == 0) {
            answer_xml(r, str());
            return;
        }
        if (index == 12 && ajax_arg(args, "token") == "start") {
            str answer("<?xml version=\"1.0\"?>\r\n<resultSet/>\r\n");
            if (ajax_builders.wac_full_update)
                answer = ajax_builders.wac_full_update(user_id, ajax_var(s, "domain"), s);
            else
                s.console_ids = {user_id};
            s.console_start = s.console_poll = rtimestamp::now_quick();
            answer_xml(r, answer);
            clear_notification_content(session_id);
            return;
        }
        str const answer = index == 11 && ajax_builders.pac_calls
            ? ajax_builders.pac_calls(user_id, domain, session_id)
            : wait_for_state_change(long_poll_timeout_ms(), domain, user_id, session_id);
        // The session may have gone while the poll waited without the lock.
        r.session_link = sessions.find(session_id);
        answer_xml(r, answer);
        clear_notification_content(session_id);
        return;
    }
    case 13: {
        str const body = utils::get_body(request);
        str const cmd = ajax_arg(args, "cmd");
        if (body.empty() || (cmd != "MakeCall" && cmd != "ClearCall" && cmd != "DirectedPickup"))
            break;
        // Third-party call control only of the session's own account.
        if (s.type >= 2 && ajax_arg(args, "user").value() != 0 && ajax_arg(args, "user").value() != user_id) {
            r.error(str("403 Forbidden"), str("Permission denied"));
            return;
        }
        int code = 200;
        str reason("Ok"), answer;
        if (web_services.soap_on_http)
            web_services.soap_on_http(s, false, s.type, body, code, reason, answer);
        else {
            code = 500;
            reason = str("Internal Server Error");
        }
        r.return_result(code, reason, str("application/xml"), answer);
        return;
    }
    case 14: {
        int const to = ajax_builders.find_user ? ajax_builders.find_user(domain, ajax_arg(args, "im_dest")) : 0;
        if (to == 0)
            break;
        signal_im_agent(to, ajax_arg(args, "im_msg"));
        answer_xml(r, str());
        return;
    }
    case 15: {
        if (user_id == 0) {
            answer_xml(r, str());
            return;
        }
        str const text = wait_for_im(long_poll_timeout_ms(), user_id);
        r.session_link = sessions.find(session_id);
        // The text is another user's: escaped, so that it cannot become
        // markup in the receiving page.
        answer_xml(r, str("<?xml version=\"1.0\"?>\r\n<ResultSet><IM>") + xml_escape(text) + str("</IM></ResultSet>\r\n"));
        return;
    }
    case 18: {
        // The calls of a domain are its administrators' (the pages show
        // them only there), not its users' or console users'.
        if (!may_list_calls(s)) {
            r.error(str("403 Forbidden"), str("Permission denied"));
            return;
        }
        str const token = wait_for_call_state_change(long_poll_timeout_ms(), ajax_arg(args, "token"));
        r.session_link = sessions.find(session_id);
        if (r.session_link == sessions.end() || !may_list_calls(r.session_link->second)) {
            // Gone (or logged out) while waiting: nothing of the exchange for it.
            r.error(str("403 Forbidden"), str("Not logged in"));
            return;
        }
        // Every call of the system only for its administrator; anyone else
        // sees the calls of the session's own domain, whatever the flag.
        bool const in_domain = ajax_arg(args, "domain") == "true" || r.session_link->second.type != 0;
        str const list = ajax_builders.xml_call_list ? ajax_builders.xml_call_list(in_domain, domain)
                                                     : str("<Calls></Calls>");
        answer_xml(r, str("<?xml version=\"1.0\"?>\r\n<ResultSet><Token>") + xml_escape(token) + str("</Token>") + list +
                str("</ResultSet>\r\n"));
        return;
    }
    case 4: {
        bool any = false;
        for (char const* name :
            {"extension", "autoattendant", "conference", "serviceflag", "ivr", "speed", "adrbook", "accounts"})
            any = any || !ajax_arg(args, name).empty();
        if (!any)
            break;
        answer_xml(r, build(action, args, s));
        return;
    }
    case 22:
        break;
    default:
        answer_xml(r, build(action, args, s));
        return;
    }
    // Nothing to answer: said at once, so that a page does not wait for
    // the connection's idle time.
    r.error(str("404 Not Found"), str("Not found"));
}
