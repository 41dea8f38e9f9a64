#include "webadmin/console.h"

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "accounts/number_pattern.h"
#include "callcontrol/pending.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/gstrings.h"
#include "foundation/timestamp.h"
#include "foundation/utils_text.h"
#include "sip/from_to_spec.h"
#include "web/form_token.h"
#include "web/ajax.h"
#include "web/dict.h"
#include "web/http.h"
#include "web/long_poll.h"
#include "web/template_tags.h"
#include "web/text_utils.h"
#include "webadmin/html_lists.h"
#include "webadmin/maintenance.h"
#include "webadmin/permission.h"

namespace {

constexpr int all_rows = 2147483647;

// Everything the console shows came from a row somebody could write, so all
// of it goes through here on its way into the XML.
str console_x(str const& text) { return get_xml_text(text); }

str console_element(char const* name, str const& text)
{
    return str::sprintf("<%s>%s</%s>", str::arg_str(str(name)), str::arg_str(console_x(text)), str::arg_str(str(name)));
}

// The user part of a party as the console shows it: before the first "@",
// then after the first ":"; a bare number has none.
str party_user(str const& header)
{
    int const at = header.find(str("@"));
    str const head = at >= 0 ? header.leftstr(at) : header;
    int const colon = head.find(str(":"));
    return colon >= 0 ? head.substr(colon + 1) : str();
}

// The account of an alias name in the domain (any account, enabled or not).
int console_alias_account(str const& domain, str const& name)
{
    if (name.empty())
        return 0;
    int const alias = user_alias.search(user_alias_domain, domain, user_alias_name, name);
    return alias != 0 ? user_alias.get(alias, user_alias_user).value() : 0;
}

str account_fields(char const* open, str const& account, int user, int extension)
{
    str const registered = get_registrations(user, str()).empty() ? str("false") : str("true");
    return str::sprintf("<%s>", str::arg_str(str(open))) + console_element("account", account) +
        console_element("firstName", extensions.get(extension, extensions_first_name)) +
        console_element("lastName", extensions.get(extension, extensions_last_name)) +
        console_element("doNotDisturb", extensions.get(extension, extensions_dnd)) +
        console_element("voicemail", extensions.get(extension, extensions_vm_indicator)) +
        console_element("credit", users.get(user, users_credit)) + console_element("registered", registered);
}

bool is_extension_account(int account) { return account != 0 && users.get(account, users_type_name) == "extensions"; }

// The accounts of a type that the operator names in "pacusers", in list
// order: literal names of the domain (no patterns), enabled ones only.
std::vector<std::pair<str, int>> named_accounts(int domain, int user, char const* type)
{
    std::vector<std::pair<str, int>> out;
    if (user == 0 || domain <= 0)
        return out;
    for (str const& item : utils::split_list(get_extension_parm(user, extensions_pacusers), ' ')) {
        str const name = item.strip(str(" \t\r\n"));
        if (name.empty())
            continue;
        int const found = find_user(domain, name, false);
        if (found > 0 && users.get(found, users_type_name) == type)
            out.push_back({name, found});
    }
    return out;
}

// The agents of a queue with their state, in list order, each through
// `one` (the two forms differ in element names and escaping).
template <class F> str queue_agents(int domain, int queue, F const& one)
{
    str out;
    int const row = users.get(queue, users_type_index).value();
    for (str const& entry : utils::split_list(acds.get(row, acd_logged_agents), ' ')) {
        str const agent = entry.strip(str(" \t\r\n"));
        if (agent.empty())
            continue;
        str const status = webadmin_services.agent_info ? webadmin_services.agent_info(row, agent, domain) : str();
        out += one(agent, status);
    }
    return out;
}

template <class F> void waiting_calls(int acd_account, str& out, char const* open, char const* close, F const& one)
{
    if (!webadmin_services.waiting_calls)
        return;
    std::set<str> const callers = webadmin_services.waiting_calls(acd_account);
    if (callers.empty())
        return;
    out += open;
    for (str const& caller : callers)
        out += one(caller);
    out += close;
}

// The legs of the domain's conference calls to the room, through `one`.
template <class F> str participants(int domain, int room, char const* open, char const* close, F const& one)
{
    str out;
    for (int call : cobjs.search_list(cobj_domain, decimal(domain), all_rows, 0, false)) {
        if (cobjs.get(call, cobj_ivr_type) != c_type_conference)
            continue;
        from_to_spec const to(cobjs.get(call, cobj_to));
        if (find_user(domain, get_display_number(domain, to.addr_spec().get_user()), false) != room)
            continue;
        if (out.empty())
            out = str(open);
        for (int leg : legs.search_list(leg_reference, decimal(call), all_rows, 0, false)) {
            from_to_spec const from(legs.get(leg, leg_from));
            out +=
                one(get_display_number(domain, from.addr_spec().get_user()) + str("@") + from.addr_spec().get_host());
        }
    }
    return out.empty() ? out : out + str(close);
}

// The portal's form: what came from a caller or an import stays text.
str f(str const& text) { return get_field_text(text); }

// The queue accounts of a domain. The type leads: a domain holds far fewer
// queues than accounts, and every first registration asks.
std::set<int> domain_queues(str const& domain)
{
    return users.search_list(users_type_name, c_acds, users_domain, domain, all_rows, 0, false);
}

} // namespace

void add_waiting_calls_new(int acd_account, str& out)
{
    waiting_calls(acd_account, out, "<waitingCalls>", "</waitingCalls>",
        [](str const& caller) { return console_element("call", caller); });
}

void add_waiting_calls(int acd_account, str& out)
{
    waiting_calls(acd_account, out, "<Waiting>", "</Waiting>",
        [](str const& caller) { return str("<C>") + f(caller) + str("</C>"); });
}

str get_queues_info(str const& domain, int user)
{
    int const d = domain.value();
    str out;
    for (auto const& [name, queue] : named_accounts(d, user, "acds")) {
        out += str("<queue>") + console_element("account", name);
        add_waiting_calls_new(queue, out);
        str const agents = queue_agents(d, queue, [](str const& agent, str const& status) {
            return str("<agent>") + console_element("account", agent) + console_element("status", status) + str("</agent>");
        });
        if (!agents.empty())
            out += str("<agents>") + agents + str("</agents>");
        out += "</queue>";
    }
    return out.empty() ? out : str("<queues>") + out + str("</queues>");
}

str ajax_pac_queue_request(int user, str const& domain)
{
    int const d = domain.value();
    str out("<?xml version=\"1.0\"?>\r\n<ResultSet>");
    for (auto const& [name, queue] : named_accounts(d, user, "acds")) {
        out += str("<Acd><N>") + f(name) + str("</N>");
        add_waiting_calls(queue, out);
        out += queue_agents(d, queue, [](str const& agent, str const& status) {
            return str("<Agent><A>") + f(agent) + str("</A><S>") + f(status) + str("</S></Agent>");
        });
        out += "</Acd>";
    }
    return out + str("</ResultSet>\r\n");
}

str get_participants_new(int domain, int conference_account)
{
    return participants(
        domain, conference_account, "<list>", "</list>", [](str const& who) { return console_element("participant", who); });
}

str get_participants(int domain, int conference_account)
{
    return participants(domain, conference_account, "<List>", "</List>",
        [](str const& who) { return str("<P>") + f(who) + str("</P>"); });
}

str get_conferences_info(str const& domain, int user)
{
    int const d = domain.value();
    str out;
    for (auto const& [name, room] : named_accounts(d, user, "conferences")) {
        int const row = users.get(room, users_type_index).value();
        out += str("<conference>") + console_element("account", name) +
            console_element("displayName", conferences.get(row, conferences_name)) +
            console_element("type", conferences.get(row, conferences_type)) + get_participants_new(d, room) +
            str("</conference>");
    }
    return out.empty() ? out : str("<conferences>") + out + str("</conferences>");
}

str ajax_pac_conf_request(int user, str const& domain)
{
    int const d = domain.value();
    str out("<?xml version=\"1.0\"?>\r\n<ResultSet>");
    for (auto const& [name, room] : named_accounts(d, user, "conferences")) {
        int const row = users.get(room, users_type_index).value();
        out += str("<Conf><N>") + f(name) + str("</N><D>") + f(conferences.get(row, conferences_name)) +
            str("</D><T>") + f(conferences.get(row, conferences_type)) + str("</T>") + get_participants(d, room) +
            str("</Conf>");
    }
    return out + str("</ResultSet>\r\n");
}

void assemble_paclist(int domain, int user, watched_map& watched, str const& parameter)
{
    std::vector<str> patterns;
    str const list = get_extension_parm(user, parameter);
    for (int n = 0;; n++) {
        str const item = list.get_field(n, ' ');
        if (item.empty()) {
            // Runs of blanks count as one: look past an empty field.
            if (list.get_rest(n, ' ').strip(str(" \t\r\n")).empty())
                break;
            continue;
        }
        patterns.push_back(item.strip(str(" \t\r\n")));
    }
    if (patterns.empty())
        return;
    for (int account : users.search_list(users_domain, decimal(domain), all_rows, 0, false)) {
        if (account == user || users.get(account, users_type_name) != "extensions")
            continue;
        str const name = get_canonical_user_name(account);
        if (name.empty())
            continue;
        for (str const& pattern : patterns) {
            if (pattern.empty() || !dialplan_match_tel(name, pattern))
                continue;
            if (dialog_permission(account, user))
                watched[name] = account;
            break;
        }
    }
}

str get_extension_info(str const& account, str const&, int user, int extension)
{
    return account_fields("extension", account, user, extension);
}

str add_forwarding_info(int extension)
{
    struct target {
        str const* column;
        char const* tag;
    } const targets[] = {{&extensions_cfa, "all"}, {&extensions_cfr, "redirect"}, {&extensions_cfb, "busy"},
        {&extensions_cfn, "unanswered"}, {&extensions_cfd, "unregistered"}};
    str out;
    for (target const& t : targets) {
        str const value = extensions.get(extension, *t.column);
        if (!value.empty())
            out += console_element(t.tag, value);
    }
    return out.empty() ? str() : str("<forward>") + out + str("</forward>");
}

str add_agent_info_new(str const& domain, str const& account)
{
    str out;
    for (int queue : domain_queues(domain)) {
        str const agents = acds.get(users.get(queue, users_type_index).value(), acd_logged_agents);
        for (int n = 0;; n++) {
            str const entry = agents.get_field(n, ' ');
            if (entry.empty() && agents.get_rest(n, ' ').strip(str(" \t\r\n")).empty())
                break;
            if (!entry.empty() && entry.strip(str(" \t\r\n")) == account) {
                out += console_element("queue", get_canonical_user_name(queue));
                break;
            }
        }
    }
    return out.empty() ? str() : str("<acd>") + out + str("</acd>");
}

str agent_state(int acd_row, str const& agent, int domain)
{
    if (webadmin_services.agent_info)
        return webadmin_services.agent_info(acd_row, agent, domain);
    int const account = find_user(domain, agent, false);
    if (account <= 0)
        return str();
    if (get_extension_parm(account, extensions_dnd) == "true")
        return str("dnd");
    if (get_registrations(account, str()).empty())
        return str("not registered");
    return count_active_user_calls(account) > 0 ? str("in call") : str("available");
}

str add_agent_info(str const& domain, str const& account)
{
    str out;
    for (int queue : domain_queues(domain)) {
        int const row = users.get(queue, users_type_index).value();
        str const agents = acds.get(row, acd_logged_agents);
        for (int n = 0;; n++) {
            str const entry = agents.get_field(n, ' ');
            if (entry.empty() && agents.get_rest(n, ' ').strip(str(" \t\r\n")).empty())
                break;
            if (!entry.empty() && entry.strip(str(" \t\r\n")) == account) {
                out += str("<ACD>") + console_element("Q", get_canonical_user_name(queue)) +
                    console_element("S", agent_state(row, account, domain.value())) + str("</ACD>");
                break;
            }
        }
    }
    return out.empty() ? str() : str("<AS>") + out + str("</AS>");
}

str get_extensions_info(str const& domain, watched_map const& watched, bool wrap)
{
    str out;
    for (auto const& [name, account] : watched) {
        if (!is_extension_account(account))
            continue;
        int const extension = users.get(account, users_type_index).value();
        out += get_extension_info(name, domain, account, extension);
        out += add_forwarding_info(extension);
        out += add_agent_info_new(domain, name);
        out += "</extension>";
    }
    if (!out.empty() && wrap)
        return str("<extensions>") + out + str("</extensions>");
    return out;
}

str get_my_info(str const& domain, int user)
{
    // The row of another type's table under the same id would be read as an
    // extension: of any domain.
    if (!is_extension_account(user))
        return str();
    str const name = get_canonical_user_name(user);
    int const extension = users.get(user, users_type_index).value();
    return account_fields("me", name, user, extension) + add_forwarding_info(extension) +
        add_agent_info_new(domain, name) + str("</me>");
}

str get_parkorbit_info(str const&, watched_map const&) { return str(); }

str get_call_info(
    int call_object, int leg, int account_a, int account_b, str const& from, str const& to, watched_map const& watched)
{
    bool found = false;
    for (auto const& entry : watched)
        if (entry.second != 0 && (entry.second == account_a || entry.second == account_b)) {
            found = true;
            break;
        }
    if (!found)
        return str();
    return str("<Call>") + console_element("id", legs.get(leg, leg_call_id)) +
        console_element("type", cobjs.get(call_object, cobj_ivr_type)) + console_element("to", to) + console_element("from", from) +
        console_element("state", legs.get(leg, leg_state)) + console_element("start", cobjs.get(call_object, cobj_segment_start)) +
        console_element("trunk", legs.get(leg, leg_trunk)) + str("<display>yes</display></Call>");
}

str get_monitored_calls(str const& domain, watched_map const& watched)
{
    str out;
    for (int c : cobjs.search_list(cobj_domain, domain, all_rows, 0, false)) {
        str const from = party_user(cobjs.get(c, cobj_from)), to = party_user(cobjs.get(c, cobj_to));
        int const a = console_alias_account(domain, from);
        str const type = cobjs.get(c, cobj_ivr_type);
        int const b =
            type == "acd" || type == "hunt" ? cobjs.get(c, cobj_ivr_extension).value() : console_alias_account(domain, to);
        // The primary leg stands for the call, so that the full answer
        // carries its Call-ID, state and trunk like the pushed elements.
        out += get_call_info(c, cobjs.get(c, cobj_primary_leg).value(), a, b, from, to, watched);
    }
    return out.empty() ? str() : str("<Calls>") + out + str("</Calls>");
}

namespace {

bool showable_state(str const& state) { return !state.empty() && state != "idle"; }

str portal_call(str const& to, str const& type, int leg, int call_object, bool display)
{
    int const trunk_leg = cobjs.get(call_object, cobj_primary_leg).value();
    return str("<Call>") + console_element("To", to) + console_element("Type", type) + console_element("State", legs.get(leg, leg_state)) +
        console_element("Id", legs.get(leg, leg_call_id)) + console_element("Start", cobjs.get(call_object, cobj_segment_start)) +
        console_element("Trunk", legs.get(trunk_leg, leg_trunk)) + str(display ? "<Display>yes</Display>" : "<Display>no</Display>") +
        str("</Call>");
}

str served_name(int call_object)
{
    int const served = cobjs.get(call_object, cobj_ivr_extension).value();
    return served != 0 ? get_canonical_user_name(served) : str();
}

} // namespace

str get_extension_call_info(str const& type, int call_object, int domain, str const& account, bool display)
{
    if (!showable_state(cobjs.get(call_object, cobj_state)))
        return str();
    // An account that is not found (disabled, gone) has no calls here: its
    // id 0 would match every trunk leg of the domain.
    int const user = find_user(domain, account, false);
    if (user <= 0)
        return str();
    for (int leg : legs.search_list(leg_reference, decimal(call_object), all_rows, 0, false)) {
        if (legs.get(leg, leg_extension).value() != user)
            continue;
        // The other party: the called one for the leg that placed the call.
        str const other = legs.get(leg, leg_inbound) == "true" ? party_user(cobjs.get(call_object, cobj_to))
                                                                : party_user(cobjs.get(call_object, cobj_from));
        return portal_call(other, type, leg, call_object, display);
    }
    return str();
}

str get_hunt_call_info(int call_object, int, str const& account, bool display)
{
    if (!showable_state(cobjs.get(call_object, cobj_state)))
        return str();
    str const from = party_user(cobjs.get(call_object, cobj_from)), to = party_user(cobjs.get(call_object, cobj_to));
    str const served = served_name(call_object);
    bool const called = account == to || (!served.empty() && account == served);
    if (!called && account != from)
        return str();
    return portal_call(called ? from : to, c_type_hunt, cobjs.get(call_object, cobj_primary_leg).value(), call_object,
        display);
}

str get_acd_call_info(int call_object, int, str const& account, bool display)
{
    str const state = cobjs.get(call_object, cobj_ivr_state);
    if (!showable_state(state))
        return str();
    str const from = party_user(cobjs.get(call_object, cobj_from)), to = party_user(cobjs.get(call_object, cobj_to));
    str const served = served_name(call_object);
    bool const called = account == to || (!served.empty() && account == served);
    if (!called && account != from)
        return str();
    // The caller sees the queue, and the agent once one has answered.
    str other = called ? from : to;
    if (!called && state == "connected")
        other = str::sprintf("%s(%s)", str::arg_str(to), str::arg_str(served));
    return portal_call(other, c_type_acd, cobjs.get(call_object, cobj_primary_leg).value(), call_object, display);
}

str add_call_info(str const& domain, str const& account, int)
{
    bool const display = ctrl_read_registry(ctrl_settings::pac_call_info) == "true";
    int const domain_id = domain.value();
    str out;
    for (int c : cobjs.search_list(cobj_domain, domain, all_rows, 0, false)) {
        str const type = cobjs.get(c, cobj_ivr_type);
        if (type == c_type_acd)
            out += get_acd_call_info(c, domain_id, account, display);
        else if (type == c_type_hunt)
            out += get_hunt_call_info(c, domain_id, account, display);
        else
            out += get_extension_call_info(type, c, domain_id, account, display);
    }
    return out.empty() ? str() : str("<Calls>") + out + str("</Calls>");
}

str ajax_send_full_update(int user, str const& domain, session& s)
{
    watched_map watched;
    if (is_extension_account(user))
        assemble_paclist(domain.value(), user, watched, extensions_pacusers);
    s.console_ids.clear();
    s.console_ids.insert(user);
    for (auto const& entry : watched)
        if (entry.second != 0)
            s.console_ids.insert(entry.second);

    // No responseToken: it would be the session id, a bearer token that
    // the page holds in its cookie already.
    str out("<?xml version=\"1.0\"?>\r\n<resultSet><responseType>full</responseType>");
    if (user != 0) {
        out += get_my_info(domain, user);
        out += get_monitored_calls(domain, watched);
        out += get_extensions_info(domain, watched, true);
        out += get_conferences_info(domain, user);
        out += get_queues_info(domain, user);
        out += get_parkorbit_info(domain, watched);
    }
    out += "</resultSet>\r\n";
    return out;
}

str console_call_fragment(int user, int call_object, int leg, bool inbound)
{
    str const name = get_canonical_user_name(user);
    str const domain = users.get(user, users_domain);
    watched_map const watched {{name, user}};
    str calling, called;
    if (inbound) {
        calling = name;
        called = party_user(cobjs.get(call_object, cobj_to));
    } else {
        called = name;
        calling = party_user(cobjs.get(call_object, cobj_from));
    }
    return get_call_info(call_object, leg, console_alias_account(domain, calling), console_alias_account(domain, called), calling,
        called, watched);
}

str console_user_fragment(int user, str const& parameter, str const& value)
{
    if (parameter != "dnd" && parameter != extensions_cfa && parameter != extensions_cfb &&
        parameter != extensions_cfn && parameter != extensions_cfn_timeout && parameter != "REGISTER")
        return str();
    watched_map const watched {{get_canonical_user_name(user), user}};
    return get_extensions_info(users.get(user, users_domain), watched, false);
}

str console_orbit_fragment(int user)
{
    watched_map const watched {{get_canonical_user_name(user), user}};
    return get_parkorbit_info(users.get(user, users_domain), watched);
}

namespace {

struct listed_call {
    int row, domain;
    str start, caller, callee, state;
    long long started;
};

// The trunks the call's legs go out on, "/"-separated.
str call_trunk_names(int call)
{
    str names;
    for (int l : legs.search_list(leg_reference, decimal(call), all_rows, 0, false)) {
        int const trunk = legs.get(l, leg_trunk).value();
        if (trunk == 0)
            continue;
        if (!names.empty())
            names += "/";
        names += trunks.get(trunk, trunks_name);
    }
    return names;
}

// "h:mm:ss" or "m:ss" since the start.
str call_duration(long long started)
{
    long long s = atimestamp::now().get_time() - started;
    if (started <= 0 || s < 0)
        s = 0;
    int const h = int(s / 3600), m = int(s / 60 % 60), sec = int(s % 60);
    return h > 0 ? str::sprintf("%d:%02d:%02d", str::arg_int(h), str::arg_int(m), str::arg_int(sec))
                 : str::sprintf("%d:%02d", str::arg_int(m), str::arg_int(sec));
}

template <typename F>
void for_each_listed_call(bool in_domain, int domain, F const& each)
{
    str const zone = in_domain ? get_domain_tz(domain) : get_system_tz();
    str const language = in_domain ? get_domain_language(domain) : get_system_language();
    std::set<int> const rows = in_domain ? cobjs.search_list(cobj_domain, decimal(domain), all_rows, 0, false)
                                         : cobjs.search_list(all_rows, 0, false);
    for (int c : rows) {
        int const served = cobjs.get(c, cobj_ivr_extension).value();
        str const local = served != 0 ? get_canonical_user_name(served) : str();
        int const call_domain = cobjs.get(c, cobj_domain).value();
        str const start = cobjs.get(c, cobj_segment_start);
        each(listed_call {c, call_domain, get_display_time(start, zone, language, false),
            get_display_name(cobjs.get(c, cobj_from), call_domain, str()),
            get_display_name(cobjs.get(c, cobj_to), call_domain, local), cobjs.get(c, cobj_state),
            static_cast<long long>(start.uvalue())});
    }
}

} // namespace

str xml_call_list(bool in_domain, str const&, int domain)
{
    str out("<Calls>");
    for_each_listed_call(in_domain, domain, [&out](listed_call const& c) {
        str const names = call_trunk_names(c.row);
        out += str("<Call>") + console_element("Start", c.start) + console_element("From", c.caller) + console_element("To", c.callee) +
            console_element("State", c.state) + console_element("Index", decimal(c.row)) + str("<Gain></Gain>");
        if (!names.empty())
            out += console_element("Trunk", names);
        out += "</Call>";
    });
    out += "</Calls>";
    return out;
}

str html_call_list(bool in_domain, str const& page, int domain, str const& lang)
{
    std::map<str, str> rows;
    for_each_listed_call(in_domain, domain, [&](listed_call const& c) {
        str row = str("<td>") + get_html_text(c.start) + str("</td><td>") + call_duration(c.started) + str("</td><td>") +
            get_html_text(c.caller) + str("</td><td>") + get_html_text(c.callee) + str("</td><td>") +
            get_html_text(c.state) + str("</td><td>") + get_html_text(call_trunk_names(c.row)) + str("</td>");
        if (!in_domain)
            row += str("<td>") + get_html_text(get_canonical_domain_name(c.domain)) + str("</td>");
        row += str("<td>") + post_button(page + str("?delete_call=") + decimal(c.row), icon_img("delete", lang)) +
            str("</td>");
        rows[str::sprintf("%09d", str::arg_int(c.row))] = row;
    });
    return get_sorted_list(rows, true);
}

void install_console()
{
    console_call_data = console_call_fragment;
    console_user_data = console_user_fragment;
    console_po_data = console_orbit_fragment;
    call_list_changed = signal_call_state_change;
    ajax_builders.wac_full_update = [](int account, str const& domain, session& s) {
        return ajax_send_full_update(account, domain, s);
    };
    ajax_builders.may_list_calls = [](session const& s) {
        return has_right(web_actor::of(s), web_right::domain_admin);
    };
    ajax_builders.xml_call_list = [](bool in_domain, int domain) {
        return xml_call_list(in_domain, str(in_domain ? "dom_calls.htm" : "reg_calls.htm"), domain);
    };
    // The calls of every domain only for the system administrator; anyone
    // else gets those of the session's domain, whatever the tag asks.
    register_template_tag(str("call_list"), [](http_request& r, str const& tag, str const& file) {
        web_actor const a = web_actor::of(tag_session(r));
        if (!has_right(a, web_right::domain_admin))
            return 0;
        bool const in_domain = !tag_field(tag, 1).empty() || a.type != 0;
        r.output += html_call_list(in_domain, file, a.domain_id, session_var(tag_session(r), str("lang")));
        return 0;
    });
}
