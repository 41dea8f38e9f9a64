#include "web/session.h"

#include "db/config.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "security/auth.h"
#include "web/dict.h"
#include "web/form_token.h"

str const c_reg_link("reg_index.htm");
str const c_dom_link("dom_index.htm");
str const c_usr_link("usr_index.htm");
str const c_console_link("usr_monitor.htm");
str const c_pac_link("pac_user.htm");
str const c_login_htm("login.htm");

int pac_http_sessions = 0;

int anonymous_session_seconds()
{
    str const text = ctrl_read_registry(ctrl_settings::web_anonymous_timeout);
    int const t = text.is_number() ? text.value() : 0;
    return t < 1 ? 60 : t;
}

str session_log_name(str const& id) { return str::sprintf("%h", str::arg_str(auth_sha256(id))).leftstr(12); }

str new_session_id()
{
    for (;;) {
        str const id = utils::generate_randpat(20);
        if (sessions.find(id) == sessions.end())
            return id;
    }
}

int session_timeout_seconds()
{
    int const t = ctrl_read_registry(ctrl_settings::session_timeout).value();
    return t < 1 ? 3600 : t;
}

void arm_session_expiry(session& s, str const& id, int seconds)
{
    s.expiry.callback(http_thread_queue, rtimestamp::s2ticks(seconds), callback_argument(&remove_session, id));
}

void remove_session(str const& id)
{
    log_msg(log_group::web, 8, str::sprintf("Remove http session %s", str::arg_str(session_log_name(id))));
    auto const i = sessions.find(id);
    if (i == sessions.end())
        return;
    decrement_http_sessions(i->second.vars[str("type")]);
    sessions.erase(i);
}

void increment_http_sessions(str const& type)
{
    if (type == "pac")
        pac_http_sessions++;
}

void decrement_http_sessions(str const& type)
{
    if (type == "pac")
        pac_http_sessions--;
}

void copy_variable_to_session(std::map<str, str>& args, std::map<str, str>& vars, str const& name)
{
    auto const i = args.find(name);
    if (i != args.end())
        vars[name] = i->second;
    else if (name == "skip")
        vars[name] = str("0");
    else if (name == "registered")
        vars[name] = str("all");
}

str create_anonymous_session(str const& system_language)
{
    str const id = new_session_id();
    session& s = sessions[id];
    s.vars[str("lang")] = system_language;
    set_language(ctrl_read_registry(ctrl_settings::languages_web), system_language, s.vars[str("langsel")]);
    arm_session_expiry(s, id, anonymous_session_seconds());
    return id;
}

void log_session_out(
    str const& id, session& s, std::initializer_list<char const*> keep, str const& system_language, int seconds)
{
    std::map<str, str> kept;
    for (char const* name : keep) {
        auto const i = s.vars.find(str(name));
        if (i != s.vars.end())
            kept[i->first] = i->second;
    }
    s.type = 4;
    s.vars.clear();
    s.last_args.clear();
    drop_form_token(s);
    s.vars[str("lang")] = system_language;
    set_language(ctrl_read_registry(ctrl_settings::languages_web), system_language, s.vars[str("langsel")]);
    for (auto const& k : kept)
        s.vars[k.first] = k.second;
    arm_session_expiry(s, id, seconds);
}

str renew_session_id(std::map<str, session>::iterator& link)
{
    str const id = new_session_id();
    session& moved = sessions[id];
    moved = link->second; // the copy's timer is armed for the same moment
    moved.expiry.clear();
    drop_form_token(moved);
    int const left = link->second.expiry.seconds();
    link->second.expiry.clear();
    sessions.erase(link);
    arm_session_expiry(moved, id, left > 0 ? left : 1);
    link = sessions.find(id);
    return id;
}

void http_request::setup_session(session& s, str const& id)
{
    set_language(ctrl_read_registry(ctrl_settings::languages_web), s.vars[str("lang")], s.vars[str("langsel")]);
    session& stored = sessions[id];
    stored = s;
    arm_session_expiry(stored, id, session_timeout_seconds());
    session_link = sessions.find(id);
}

void http_request::refresh_timeout(str const& id)
{
    if (session_link == sessions.end())
        return;
    arm_session_expiry(session_link->second, id, session_timeout_seconds());
}

void dump_session_vars(session const&) { }

void call_save() { }
