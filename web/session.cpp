#include "web/session.h"

#include <algorithm>
#include <climits>
#include <list>
#include <malloc.h>
#include <set>
#include <tuple>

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
    unsigned long long order = 0; // when it came, among all visitors
    std::list<str>::iterator in_all;
    std::list<str>::iterator in_source;
};
std::list<str> visitors_in_order;
std::map<str, std::list<str>> visitors_of_source;
std::map<str, visitor_place> visitor_places;
unsigned long long visitors_counted = 0;
// The sources by what they hold: the most first, and of those that hold
// as many, the one whose oldest visitor came first. Who gives way when the
// book is full is decided by what a source holds, never by an age that a
// flood of new visitors from elsewhere could make the oldest.
using source_rank = std::tuple<size_t, unsigned long long, str>; // held, ULLONG_MAX - oldest's order, source
std::set<source_rank> sources_by_holding;
// The most visitors held since the heap was last given back to the system.
size_t visitors_peak = 0;
// Said once for each time the bound is reached.
bool told_visitors_full = false;

// A burst of visitors' sessions is this large before their end gives memory
// back: a heap trim walks the whole heap.
constexpr size_t visitor_trim_floor = 1000;

// The source an address counts under: an IPv6 host holds a /64 of its own.
str source_of(str const& address) { return address.length() == 16 ? address.leftstr(8) : address; }

source_rank rank_of(str const& source, std::list<str> const& held)
{
    return {held.size(), ULLONG_MAX - visitor_places[held.front()].order, source};
}

void forget_visitor(str const& id)
{
    auto const place = visitor_places.find(id);
    if (place == visitor_places.end())
        return;
    visitors_in_order.erase(place->second.in_all);
    auto const of_source = visitors_of_source.find(place->second.source);
    sources_by_holding.erase(rank_of(of_source->first, of_source->second));
    of_source->second.erase(place->second.in_source);
    visitor_places.erase(place);
    if (of_source->second.empty())
        visitors_of_source.erase(of_source);
    else
        sources_by_holding.insert(rank_of(of_source->first, of_source->second));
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
// when it holds its share; when the book is full, the oldest of the source
// that holds the most, so that a flood from many addresses ends their own
// visits and not those of a browser that came before it.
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
    while (visitors_in_order.size() >= most && !sources_by_holding.empty()) {
        if (!told_visitors_full)
            log_msg(log_group::web, 3,
                str::sprintf("%d sessions without a login, the most there is room for: the source holding the most "
                             "gives way to new ones",
                    str::arg_int(int(visitors_in_order.size()))));
        told_visitors_full = true;
        str const holder = std::get<2>(*sources_by_holding.rbegin());
        remove_session(str(visitors_of_source[holder].front()));
    }
}

// The logged-in sessions, by account and by source address, in the order
// they logged in, under ctrl_run_mutex. Each account and each address has
// room for a bounded number. A session never used since its login gives way
// to a new login first, then the one whose last use is the oldest: the
// sessions people are working with stay, and a script that logs in for
// every request (and never logs out) ends only its own earlier sessions,
// never locking its account out until they expire.
struct login_place {
    str account; // "administrator", or the account's row id
    str source;
    bool used = false;      // a request came with it after the login
    uint64_t last_use = 0;  // the order of its login or last request
    std::list<str>::iterator in_account;
    std::list<str>::iterator in_source;
};
std::map<str, login_place> login_places;
std::map<str, std::list<str>> logins_of_account;
std::map<str, std::list<str>> logins_of_source;
uint64_t login_uses = 0;

// Whether session a gives way before session b: one never used before one
// in use, then the one whose login or last request came first (a session
// never used was last touched by its login).
bool gives_way_before(login_place const& a, login_place const& b)
{
    return a.used != b.used ? !a.used : a.last_use < b.last_use;
}

// Of the sessions given, the one that gives way; only those of the accounts
// named, when any are.
str first_to_give_way(std::list<str> const& ids, std::set<str> const& of = {})
{
    str first;
    for (str const& id : ids)
        if ((of.empty() || of.count(login_places[id].account)) &&
            (first.empty() || gives_way_before(login_places[id], login_places[first])))
            first = id;
    return first;
}

// Of an address's sessions, one of the account that holds the most of them
// there: at a shared address (an office) the account that logs in most gives
// way first.
str of_largest_holder(std::list<str> const& ids)
{
    std::map<str, int> held;
    int most = 0;
    for (str const& id : ids)
        most = std::max(most, ++held[login_places[id].account]);
    std::set<str> holders;
    for (auto const& [account, count] : held)
        if (count == most)
            holders.insert(account);
    return first_to_give_way(ids, holders);
}

} // namespace

int visitor_sessions() { return int(visitors_in_order.size()); }

int login_sessions_per_account() { return std::max(1, ctrl_read_number(ctrl_settings::web_sessions_per_account, 32)); }

int login_sessions_per_address() { return std::max(1, ctrl_read_number(ctrl_settings::web_sessions_per_address, 1000)); }

void make_room_for_login(str const& account, str const& address)
{
    str const source = source_of(address);
    str by_account, by_source;
    auto const of_account = logins_of_account.find(account);
    if (of_account != logins_of_account.end() && of_account->second.size() >= size_t(login_sessions_per_account()))
        by_account = first_to_give_way(of_account->second);
    auto const of_source = logins_of_source.find(source);
    // The account's own session, when it gives way at this address, makes
    // the room there too.
    if (of_source != logins_of_source.end() && of_source->second.size() >= size_t(login_sessions_per_address()) &&
        (by_account.empty() || login_places[by_account].source != source))
        by_source = of_largest_holder(of_source->second);
    for (str const& id : {by_account, by_source})
        if (!id.empty()) {
            log_msg(log_group::web, 5,
                str::sprintf("Session %s gives way to a new login of its account or address (%s)",
                    str::arg_str(session_log_name(id)),
                    str::arg_str(login_places[id].used ? "the least recently used" : "not used since its login")));
            remove_session(id);
        }
}

void book_login(str const& id, str const& account, str const& address)
{
    forget_login(id);
    login_place& place = login_places[id];
    place.account = utils::own_copy(account);
    place.source = utils::own_copy(source_of(address));
    place.last_use = ++login_uses;
    std::list<str>& of_account = logins_of_account[place.account];
    place.in_account = of_account.insert(of_account.end(), id);
    std::list<str>& of_source = logins_of_source[place.source];
    place.in_source = of_source.insert(of_source.end(), id);
}

void forget_login(str const& id)
{
    auto const place = login_places.find(id);
    if (place == login_places.end())
        return;
    for (auto [book, key, at] : {std::tuple(&logins_of_account, place->second.account, place->second.in_account),
             std::tuple(&logins_of_source, place->second.source, place->second.in_source)}) {
        auto const list = book->find(key);
        list->second.erase(at);
        if (list->second.empty())
            book->erase(list);
    }
    login_places.erase(place);
}

void note_session_use(str const& id)
{
    auto const place = login_places.find(id);
    if (place != login_places.end()) {
        place->second.used = true;
        place->second.last_use = ++login_uses;
    }
}

int login_sessions_of(str const& account)
{
    auto const of_account = logins_of_account.find(account);
    return of_account == logins_of_account.end() ? 0 : int(of_account->second.size());
}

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
    forget_login(id);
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
    str const source = source_of(address);
    make_room_for_visitor(source);
    str const id = new_session_id();
    visitor_place& place = visitor_places[id];
    place.source = utils::own_copy(source);
    place.order = ++visitors_counted;
    place.in_all = visitors_in_order.insert(visitors_in_order.end(), id);
    std::list<str>& of_source = visitors_of_source[place.source];
    if (!of_source.empty())
        sources_by_holding.erase(rank_of(place.source, of_source));
    place.in_source = of_source.insert(of_source.end(), id);
    sources_by_holding.insert(rank_of(place.source, of_source));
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
    forget_login(id);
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
    // Logged in: no visitor's any more; booked as a login by the caller.
    forget_visitor(old_id);
    forget_login(old_id);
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
