#include "web/session.h"

#include <algorithm>
#include <list>
#include <malloc.h>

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

namespace {

// The sessions of visitors who have not logged in, oldest first, overall
// and by source address, under ctrl_run_mutex. A session leaves the book
// when it ends or logs in (it then gets an id of its own).
struct visitor_place {
    str source;
    std::list<str>::iterator in_all;
    std::list<str>::iterator in_source;
};
std::list<str> visitors_in_order;
std::map<str, std::list<str>> visitors_of_source;
std::map<str, visitor_place> visitor_places;
// The most visitors held since the heap was last given back to the system.
size_t visitors_peak = 0;
// Said once for each time the bound is reached.
bool told_visitors_full = false;

// A burst of visitors' sessions is this large before their end gives memory
// back: a heap trim walks the whole heap.
constexpr size_t visitor_trim_floor = 1000;

// The source a visitor counts under: an IPv6 host holds a /64 of its own.
str visitor_source(str const& address) { return address.length() == 16 ? address.leftstr(8) : address; }

void forget_visitor(str const& id)
{
    auto const place = visitor_places.find(id);
    if (place == visitor_places.end())
        return;
    visitors_in_order.erase(place->second.in_all);
    auto const of_source = visitors_of_source.find(place->second.source);
    of_source->second.erase(place->second.in_source);
    if (of_source->second.empty())
        visitors_of_source.erase(of_source);
    visitor_places.erase(place);
    if (visitors_in_order.size() < size_t(ctrl_read_number(ctrl_settings::web_anonymous_sessions, 10000)))
        told_visitors_full = false;
    // Once a burst has gone by, the heap goes back to the system but for
    // what the sessions still held need. The string blocks of the sessions
    // stay with the block allocator, for the next visitors: the bound keeps
    // them few.
    if (visitors_peak >= visitor_trim_floor && visitors_in_order.size() <= visitors_peak / 2) {
        malloc_trim(0);
        visitors_peak = visitors_in_order.size();
    }
}

// Makes room for one more visitor of the source: its own oldest gives way
// when it holds its share, the oldest of all when the book is full.
void make_room_for_visitor(str const& source)
{
    size_t const per_source = size_t(std::max(1, ctrl_read_number(ctrl_settings::web_anonymous_per_source, 256)));
    size_t const most = size_t(std::max(1, ctrl_read_number(ctrl_settings::web_anonymous_sessions, 10000)));
    auto const of_source = visitors_of_source.find(source);
    if (of_source != visitors_of_source.end() && of_source->second.size() >= per_source) {
        log_msg(log_group::web, 8,
            str::sprintf("%s holds %d sessions without a login: its oldest gives way",
                str::arg_str(utils::readable_ip(source, false)), str::arg_int(int(per_source))));
        remove_session(str(of_source->second.front()));
    }
    while (visitors_in_order.size() >= most) {
        if (!told_visitors_full)
            log_msg(log_group::web, 3,
                str::sprintf("%d sessions without a login, the most there is room for: the oldest give way to new ones",
                    str::arg_int(int(visitors_in_order.size()))));
        told_visitors_full = true;
        remove_session(str(visitors_in_order.front()));
    }
}

} // namespace

int visitor_sessions() { return int(visitors_in_order.size()); }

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
    if (i != sessions.end()) {
        decrement_http_sessions(i->second.vars[str("type")]);
        sessions.erase(i);
    }
    forget_visitor(id);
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

str create_anonymous_session(str const& system_language, str const& address)
{
    str const source = visitor_source(address);
    make_room_for_visitor(source);
    str const id = new_session_id();
    visitor_place& place = visitor_places[id];
    place.source = utils::own_copy(source);
    place.in_all = visitors_in_order.insert(visitors_in_order.end(), id);
    std::list<str>& of_source = visitors_of_source[place.source];
    place.in_source = of_source.insert(of_source.end(), id);
    if (visitors_in_order.size() > visitors_peak)
        visitors_peak = visitors_in_order.size();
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
    str const old_id = link->first;
    str const id = new_session_id();
    session& moved = sessions[id];
    moved = link->second; // the copy's timer is armed for the same moment
    moved.expiry.clear();
    drop_form_token(moved);
    int const left = link->second.expiry.seconds();
    link->second.expiry.clear();
    sessions.erase(link);
    // Logged in: no visitor's any more.
    forget_visitor(old_id);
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
