#include "web/form_token.h"

#include "foundation/trace.h"
#include "foundation/utils.h"
#include "security/password.h"
#include "web/http.h"
#include "web/session.h"
#include "web/template_builtin.h"

str const form_token_name("form_token");

str const& session_form_token(session& s)
{
    if (s.form_token.empty())
        s.form_token = utils::generate_randpat(32);
    return s.form_token;
}

void drop_form_token(session& s) { s.form_token = str(); }

bool same_origin(str const& header)
{
    str source = header.get_record_content(str("Origin"), ':', str::lws);
    if (source.empty())
        source = header.get_record_content(str("Referer"), ':', str::lws);
    if (source.empty())
        return true;
    // "null" (a sandboxed or privacy-minded page) names no site of ours.
    int const scheme = source.find(str("://"));
    if (scheme < 0)
        return false;
    str const rest = source.substr(scheme + 3);
    int end = 0;
    while (end < rest.length() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#')
        end++;
    str const host = header.get_record_content(str("Host"), ':', str::lws);
    return !host.empty() && rest.leftstr(end).icmp(host);
}

char const* change_refusal(http_request& r, std::map<str, str>& fields)
{
    str given;
    auto const f = fields.find(form_token_name);
    if (f != fields.end()) {
        given = f->second;
        fields.erase(f);
    }
    if (given.empty())
        given = r.request_header.get_record_content(str("X-Form-Token"), ':', str::lws);
    if (r.request_method != "POST")
        return "not posted";
    if (!same_origin(r.request_header))
        return "from another site";
    if (r.session_link == sessions.end() || r.session_link->second.form_token.empty() ||
        !equal_in_constant_time(given, r.session_link->second.form_token))
        return "without the session's form token";
    return nullptr;
}

void log_refused_change(http_request& r, char const* why)
{
    log_msg(log_group::web, 3,
        str::sprintf("Change refused: request %S for %s", str::arg_cstr(why),
            str::arg_str(r.request_header.get_line(0).get_field(1, ' ').get_field(0, '?'))));
}

bool may_change_state(http_request& r, std::map<str, str>& fields)
{
    char const* const why = change_refusal(r, fields);
    if (why != nullptr)
        log_refused_change(r, why);
    return why == nullptr;
}

str post_button(str const& address, str const& inner, str const& attributes)
{
    str out("<button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"");
    out += get_field_text(address);
    out += '"';
    if (!attributes.empty()) {
        out += ' ';
        out += attributes;
    }
    out += '>';
    out += inner;
    out += "</button>";
    return out;
}

// The hidden field of a form that changes state; only a logged-in session
// has a token to give.
int tag_form_token(http_request& r, str const&, str const&)
{
    session& s = tag_session(r);
    if (s.type < 0 || s.type > 3)
        return 0;
    r.output += str("<input type=\"hidden\" name=\"") + form_token_name + str("\" value=\"") +
        get_field_text(session_form_token(s)) + str("\">");
    return 0;
}
