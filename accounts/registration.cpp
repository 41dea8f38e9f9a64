#include "accounts/registration.h"

#include <map>

#include "accounts/domain.h"
#include "accounts/report_hooks.h"
#include "accounts/pending.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/dispatch.h"
#include "bus/soap_register.h"
#include "bus/soap_vocab.h"
#include "accounts/number_pattern.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/mutex.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "foundation/xml_utils.h"
#include "runtime/locks.h"
#include "sip/from_to_spec.h"

namespace {

str const white_space(" \t\r\n");
int const all = 2147483647;

// The blank-separated items of a list, runs of blanks counting as one.
template <class F> void for_each_blank_field(str const& list, F each)
{
    for (int i = 0;; i++) {
        str const field = list.get_field(i, ' ');
        if (field.empty()) {
            if (list.get_rest(i, ' ').empty())
                return;
            continue;
        }
        each(field);
    }
}

str joined_name(str const& first, str const& last)
{
    if (!first.empty() && !last.empty())
        return first + str(" ") + last;
    return first + last;
}

bool telephone_uri(sip_uri const& uri) { return uri.get_parameter(str("user")).icmp("phone"); }

} // namespace

// ---- canonical names and caller identity ----

str get_canonical_domain_name(int domain) { return domains.get(domain, domains_name); }

str get_canonical_user_name(int account)
{
    return user_alias.get(users.get(account, users_alias).value(), user_alias_name);
}

str get_canonical_useratdomain(int account)
{
    int const alias = users.get(account, users_alias).value();
    return user_alias.get(alias, user_alias_name) + str("@")
        + get_canonical_domain_name(user_alias.get(alias, user_alias_domain).value());
}

str get_canonical_uri(int account, int alias)
{
    if (alias == 0)
        alias = users.get(account, users_alias).value();
    sip_uri const uri(str("sip"), user_alias.get(alias, user_alias_name),
        get_canonical_domain_name(user_alias.get(alias, user_alias_domain).value()), str());
    return uri.serialize();
}

str get_canonical_display_name(int account)
{
    str const type = users.get(account, users_type_name);
    int const row = users.get(account, users_type_index).value();
    if (type == "extensions") {
        str const name
            = joined_name(extensions.get(row, extensions_first_name), extensions.get(row, extensions_last_name));
        return name.empty() ? get_canonical_user_name(account) : name;
    }
    if (type == "srvflags" || type == "hoots" || type == "hunts" || type == "ivrnodes" || type == "attendants"
        || type == "acds")
        return get_table(type).get(row, str("display"));
    if (type == "conferences" || type == "orbits")
        return get_table(type).get(row, str("name"));
    return str();
}

str get_canonical_name(int account, str const& given)
{
    if (!given.empty() && domains.get(get_domain(account), domains_canonical_names) == "false")
        return given;
    from_to_spec spec(sip_uri(get_canonical_uri(account, 0)));
    if (is_extension(account)) {
        int const row = users.get(account, users_type_index).value();
        spec.set_display_name(
            joined_name(extensions.get(row, extensions_first_name), extensions.get(row, extensions_last_name)));
    }
    // A From or To header value: always the bracketed form.
    return spec.angle_content();
}

str get_alias_names(int account)
{
    str const primary = get_canonical_user_name(account);
    str front, back;
    for (int alias : user_alias.search_list(user_alias_user, decimal(account), all, 0, false)) {
        str const display = user_alias.get(alias, user_alias_display_name);
        if (user_alias.get(alias, user_alias_name) == primary)
            front = front.empty() ? display : display + str(" ") + front;
        else
            back = back.empty() ? display : back + str(" ") + display;
    }
    if (front.empty())
        return back;
    return back.empty() ? front : front + str(" ") + back;
}

str get_display_name(int row)
{
    return joined_name(adrbook.get(row, adrbook_first_name), adrbook.get(row, adrbook_last_name));
}

namespace {

str ani_list(int account, int domain)
{
    str const own = users.get(account, users_ani);
    return own.empty() ? domains.get(domain, domains_ani) : own;
}

} // namespace

str get_ani_name(int account)
{
    int const domain = get_domain(account);
    str result;
    bool found = false;
    for_each_blank_field(ani_list(account, domain), [&](str const& item) {
        if (found || !item.get_field(1, ':').empty())
            return;
        result = purify_telnumber_input(domain, item.get_field(0, ':'));
        found = true;
    });
    return result;
}

str generate_epid()
{
    for (;;) {
        char digits[10];
        for (char& d : digits)
            d = char('0' + utils::rand() % 10);
        str const epid(digits, 10);
        if (users.search(users_epid, epid) == 0)
            return epid;
    }
}

str get_trunk_ani(int account, int trunk, bool emergency, str const& proposed)
{
    int const domain = get_domain(account);
    if (emergency) {
        if (trunks.get(trunk, trunks_use_epid) == "true") {
            str epid = users.get(account, users_epid);
            if (epid.empty()) {
                epid = generate_epid();
                users.set(account, users_epid, epid, true, false);
                log_msg(log_group::general, 5,
                    str::sprintf("Generated EPID %s for user %s", epid, get_canonical_user_name(account)));
            }
            return epid;
        }
        if (is_extension(account)) {
            str const eani = purify_telnumber_input(domain, get_extension_parm(account, extensions_emergency_ani));
            if (!eani.empty())
                return eani;
        }
    }
    str const wanted = purify_telnumber_input(domain, proposed);
    str const trunk_name = trunks.get(trunk, trunks_name);
    str qualified, match, first;
    bool stop = false;
    for_each_blank_field(ani_list(account, domain), [&](str const& item) {
        if (stop)
            return;
        str const number_field = item.get_field(1, ':');
        if (number_field.empty()) {
            str const number = purify_telnumber_input(domain, item.get_field(0, ':'));
            if (first.empty())
                first = number;
            if (match.empty() && number == wanted)
                match = number;
        } else if (trunk != 0 && item.get_field(0, ':').icmp(trunk_name)) {
            qualified = purify_telnumber_input(domain, number_field);
            stop = true;
        }
    });
    if (!qualified.empty())
        return qualified;
    return match.empty() ? first : match;
}

int get_hot_seat_account(int account)
{
    if (!is_extension(account))
        return account;
    return hot_seat_of(account, users.get(account, users_type_index).value());
}

int hot_seat_of(int account, int extension_row)
{
    str const seat = extensions.get(extension_row, extensions_cfr);
    if (seat.empty())
        return account;
    int const found = find_user(get_domain(account), seat, false);
    return found != 0 ? found : account;
}

int find_hot_seat_origin(int domain, str const& name)
{
    str const d = decimal(domain);
    for (int row : extensions.search_list(extensions_cfr, name, all, 0, false)) {
        int const account = users.search(users_type_index, decimal(row), users_type_name, c_extensions, users_domain, d);
        if (account != 0)
            return account;
    }
    return 0;
}

str get_spell_name(str const& text, int domain)
{
    from_to_spec const spec(text);
    sip_uri const& uri = spec.addr_spec();
    if (telephone_uri(uri) || find_domain(uri.get_host()) == domain)
        return uri.get_user();
    return str();
}

str get_phone_number(str const& text, int domain)
{
    from_to_spec const spec(text);
    sip_uri const& uri = spec.addr_spec();
    if (telephone_uri(uri) || find_domain(uri.get_host()) == domain)
        return get_local_number(domain, uri.get_user());
    return uri.get_user() + str("@") + get_canonical_domain_name(domain);
}

str get_display_name(str const& text, int domain, str const& extension)
{
    from_to_spec const spec(text);
    sip_uri const& uri = spec.addr_spec();
    str const display = spec.display_name();
    bool const local = find_domain(uri.get_host()) == domain;
    str const number = get_display_number(domain, uri.get_user());
    if (!display.empty()) {
        str const part = local && domain != 0 ? number : number + str("@") + uri.get_host();
        return display == part ? display : str::sprintf("%s (%s)", display, part);
    }
    if (telephone_uri(uri) || local)
        return append_extension(number, extension);
    return number + str("@") + uri.get_host();
}

str get_canonical_name(str const& text, int given_domain, int account, str& cmc)
{
    from_to_spec spec(text);
    return get_canonical_name_of(spec, given_domain, account, cmc);
}

str get_canonical_name_of(from_to_spec& spec, int given_domain, int account, str& cmc)
{
    spec.set_tag(str());
    sip_uri uri = spec.addr_spec();
    int const domain = telephone_uri(uri) ? given_domain : find_domain(uri.get_host());
    if (domain != 0) {
        uri.set_host(get_canonical_domain_name(domain));
        if (domains.get(domain, domains_canonical_names) == "false") {
            spec.set_addr_spec(uri);
            return spec.content();
        }
    }
    str const number = get_global_number(domain, uri.get_user());
    if (number.empty()) {
        spec.set_addr_spec(uri);
        return spec.content();
    }
    uri.set_user(number);
    spec.set_addr_spec(uri);
    int const personal = adrbook.search(adrbook_number, number, adrbook_user, decimal(account));
    int const row = personal != 0 ? personal : adrbook.search(adrbook_number, number, adrbook_domain, decimal(domain), adrbook_user, str());
    if (row != 0) {
        str const name = get_display_name(row);
        if (!name.empty()) {
            if (log_check_condition(log_group::app, 8)) {
                if (personal != 0)
                    log_add_message(log_group::app, 8,
                        str::sprintf(
                            "Found %s in address book of user %s", number, get_canonical_useratdomain(account)));
                else
                    log_add_message(log_group::app, 8,
                        str::sprintf(
                            "Found %s in address book of domain %s", number, get_canonical_domain_name(domain)));
            }
            spec.set_display_name(name);
        }
        cmc = adrbook.get(row, adrbook_cmc);
    }
    return spec.content();
}

// ---- registrations ----

int set_min_expires = 0;
int set_max_expires = 0;

namespace {

// Whether the extension asks for reports of its registrations: most do not,
// and the text (with the canonical name) is built only for those that do.
bool registration_reported(int account)
{
    str const how = get_extension_parm(account, extensions_log_register);
    if (how.is_number())
        return log_check_condition(log_group::registration, how.value());
    return how == "email_admin" || how == "email_both" || how == "email_user";
}

template <class F> void report(int account, F&& text)
{
    if (registration_reported(account))
        log_message(account, text());
}

void answer(registration_request_input const& r, int code, char const* explanation, int expires)
{
    soap_registration_request_output(r.call_id, r.cseq, code, str(explanation), expires);
}

// The bounds from settings 122 and 123: the minimum at least 1, the
// maximum at least the minimum.
void derive_expiry_bounds()
{
    int const low = ctrl_read_registry(ctrl_settings::min_expires).value();
    int const high = ctrl_read_registry(ctrl_settings::max_expires).value();
    set_min_expires = low < 1 ? 1 : low;
    set_max_expires = high < set_min_expires ? set_min_expires : high;
}

int clamp_expiry(int expiry)
{
    if (expiry < set_min_expires)
        return set_min_expires;
    return expiry > set_max_expires ? set_max_expires : expiry;
}

// The end of a binding's life: expiry plus 15 s of grace (none for 0).
int life_seconds(int expiry) { return expiry == 0 ? 0 : expiry + 15; }

void set_life(int row, int expiry)
{
    rtimestamp end = rtimestamp::now_precise();
    end += rtimestamp::s2ticks(life_seconds(expiry));
    registrations.set(row, registrations_rdate, end.serialize(), false, false);
    if (ctrl_read_registry(ctrl_settings::save_registration) == "true") {
        atimestamp wall = atimestamp::now();
        wall.add_s(life_seconds(expiry));
        registrations.set(row, registrations_adate, wall.serialize(), true, false);
    }
}

// The package: the first ";" field of Event, white space stripped, lower case.
str event_package(str const& event) { return event.get_field(0, ';').strip(white_space).tolower(); }

bool known_package(str const& p)
{
    static char const* const packages[] = {
        "", "message-summary", "dialog", "presence", "presence.winfo", "x-tapi", "as-feature-event"};
    for (char const* k : packages)
        if (p == k)
            return true;
    return false;
}

// The packages that tell another account's state: its calls, mailbox,
// presence, and its do-not-disturb and forwarding (as-feature-event).
bool watched_packages(str const& p)
{
    return p == "dialog" || p == "message-summary" || p == "presence" || p == "as-feature-event";
}

void tell_console(int account, str const& state)
{
    int const domain = get_domain(account);
    if (!state_change_watched(account, domain))
        return;
    // Posted even without a fragment: a registration that came or went is a
    // change the watching consoles fetch their list again for.
    post_state_change(account, domain, build_user_data(account, str("REGISTER"), state), c_extensions);
}

// The id of a domain as text, one block per domain for all its bindings.
str registration_domain_text(int domain)
{
    static std::map<int, str> texts;
    auto found = texts.find(domain);
    if (found == texts.end())
        found = texts.emplace(domain, decimal(domain)).first;
    return found->second;
}

// get_user_domain of other's URI, where known's URI gave known_account (0:
// none) in known_domain: a phone registers its own account, and From and To
// name the same one, looked up once.
bool registration_lookup(from_to_spec const& known, int known_account, int known_domain, from_to_spec const& other,
    int& account, int& domain)
{
    sip_uri const& a = known.addr_spec();
    sip_uri const& b = other.addr_spec();
    if (known_account != 0 && a.get_user() == b.get_user() && a.get_host() == b.get_host()) {
        account = known_account;
        domain = known_domain;
        return true;
    }
    return get_user_domain(b, account, domain);
}

int registration_limit(int to_account, int to_domain)
{
    int limit = ctrl_read_registry(ctrl_settings::max_regs).value();
    str const domain_limit = domains.get(to_domain, domains_max_regs);
    if (domain_limit.is_number())
        limit = domain_limit.value();
    str const own_limit = get_extension_parm(to_account, extensions_max_regs);
    if (own_limit.is_number())
        limit = own_limit.value();
    return limit;
}

void first_notification(registration_request_input const& r, str const& package, int row, int from, int to)
{
    bool const eventlist = list_contains(r.supported, str("eventlist"));
    if (package == "message-summary") {
        notify_mwi(to, row);
    } else if (package == "dialog") {
        if (eventlist)
            notify_dialog_list(from, row);
        else
            notify_dialog(to, row);
    } else if (package == "presence") {
        if (eventlist)
            notify_presence_list(from, row);
        else
            notify_presence(to, row);
    } else if (package == "as-feature-event") {
        notify_feature_event(to, true, true, true, true, row);
    } else if (package.empty()) {
        str options = r.proxy_require;
        if (!options.empty() && !r.supported.empty())
            options += str(",");
        options += r.supported;
        for (int i = 0;; i++) {
            str const item = options.get_field(i, ',');
            if (item.empty() && options.get_rest(i, ',').empty())
                break;
            if (item.strip(white_space).icmp("buttons")) {
                registrations.set(row, registrations_buttons, str("true"), false, false);
                button_list_welcome_im(row);
            }
        }
        tell_console(to, str("true"));
    }
}

} // namespace

void registration_request(registration_request_input const& r)
{
    ctrl_run_mutex.must_own("set_min_expires");
    str const package = event_package(r.event);
    if (!known_package(package))
        return answer(r, 489, "Bad Event", 0);

    from_to_spec const from_spec(r.from);
    sip_uri const& from_uri = from_spec.addr_spec();
    int from = 0, from_domain = 0;
    if (!get_user_domain(from_uri, from, from_domain)) {
        if (domains.size() == 1 && from_domain == 0)
            log_msg(log_group::registration, 5,
                str::sprintf("You have only one domain and the domain %s cannot be found, consider using "
                             "\"localhost\" as the domain name",
                    from_uri.get_host()));
        return answer(r, 404, "Not Found", 0);
    }
    if (is_user_disabled(from))
        return answer(r, 404, "Not Found", 0);

    from_to_spec const to_spec(r.to);
    int to = 0, to_domain = 0;
    if (!registration_lookup(from_spec, from, from_domain, to_spec, to, to_domain) && to_domain != 0) {
        // A subscription to a park orbit through the park code.
        str const park = domains.get(to_domain, domains_code_park);
        str const user = to_spec.addr_spec().get_user();
        if (!park.empty() && user.length() > park.length() && user.substr(0, park.length()) == park)
            to = find_user(to_domain, user.substr(park.length()), false);
    }
    if (to == 0 || to_domain == 0)
        return answer(r, 404, "Not Found", 0);
    if (from_domain != to_domain)
        return answer(r, 403, "Forbidden", 0);
    if (!is_extension(from))
        return answer(r, 404, "Registration Not Possible", 0);
    // A phone binds its own account only, or the account whose hot seat
    // the administrator pointed at it.
    if (package.empty() && to != from && get_hot_seat_account(to) != from)
        return answer(r, 403, "Forbidden", 0);
    if (watched_packages(package) && !dialog_permission(to, from))
        return answer(r, 403, "Forbidden", 0);

    if (!r.expires.is_number())
        log_msg(log_group::registration, 3, str::sprintf("Registration: Cannot handle expiration %s", r.expires));
    int expiry = r.expires.value();
    str const event = r.event.tolower();
    str const to_text = decimal(to);

    if (r.contact == "*") {
        if (expiry != 0) {
            log_msg(log_group::registration, 3, str("Registration: Cannot remove all registrations after a duration"));
        } else {
            if (event.empty())
                report(to, [&] {
                    return str("Account ") + get_canonical_name(to, str())
                        + str(" requested clearing of registration database");
                });
            for (int row : registrations.search_list(
                     registrations_tuser, to_text, registrations_event, event, all, 0, false))
                delete_a_registration(row);
        }
        answer(r, 200, "Ok", 0);
        if (!r.body.empty() && event == "as-feature-event")
            process_as_feature_event(from, r.body);
        return;
    }

    int row = 0;
    if (!r.instance.empty()) {
        int const found = registrations.search(registrations_instance, r.instance, registrations_event, event);
        if (found != 0 && registrations.get(found, registrations_tuser) == to_text)
            row = found;
    } else {
        row = registrations.search(registrations_callid, r.call_id, registrations_event, event);
        if (row == 0)
            row = registrations.search(
                registrations_tuser, to_text, registrations_contact, r.contact, registrations_event, event);
    }

    if (expiry == 0) {
        if (row != 0) {
            if (event.empty())
                report(to, [&] { return str("Account ") + get_canonical_name(to, str()) + str(" is removing a registration"); });
            delete_a_registration(row);
            notify_csta_application_non_call(to, str("REGISTER"), str("false"));
            tell_console(to, str("false"));
        }
        answer(r, 200, "Ok", 0);
        if (!r.body.empty() && event == "as-feature-event")
            process_as_feature_event(from, r.body);
        return;
    }

    bool const added = row == 0;
    if (added) {
        if (event.empty()) {
            int const count = registrations.count(registrations_tuser, to_text, registrations_event, str());
            if (count >= registration_limit(to, to_domain))
                return answer(r, 403, "Too Many Registrations", expiry);
            report(to, [&] {
                return str::sprintf(
                    "Account %s is registering a new contact (%s)", get_canonical_name(to, str()), r.contact);
            });
        }
        row = registrations.add_row(false);
        report_max_registrations(atimestamp::now(), registrations.size(),
            registrations.count(registrations_event, str()));
        if (event.empty())
            notify_csta_application_non_call(to, str("REGISTER"), str("true"));
    }

    derive_expiry_bounds();
    expiry = clamp_expiry(expiry);
    registrations.set(row, registrations_domain, registration_domain_text(from_domain), false, false);
    // The fields are views into the bus message: the row keeps copies, not
    // the message.
    using utils::own_copy;
    registrations.set(row, registrations_from, own_copy(r.from), false, false);
    registrations.set(row, registrations_to, own_copy(r.to), false, false);
    // A phone registers its own account: one block for both columns.
    registrations.set(row, registrations_fuser, from == to ? to_text : decimal(from), false, false);
    registrations.set(row, registrations_tuser, to_text, false, false);
    registrations.set(row, registrations_event, own_copy(event), false, false);
    registrations.set(row, registrations_callid, own_copy(r.call_id), false, false);
    registrations.set(row, registrations_instance, own_copy(r.instance), false, false);
    registrations.set(row, registrations_contact, own_copy(r.contact), false, false);
    registrations.set(row, registrations_www, own_copy(r.www), false, false);
    registrations.set(row, registrations_user_agent, own_copy(r.user_agent), false, false);
    registrations.set(row, registrations_adr, own_copy(r.transport), false, false);
    set_life(row, expiry);

    answer(r, 200, "Ok", expiry);
    if (!r.body.empty() && event == "as-feature-event")
        process_as_feature_event(from, r.body);
    if (added)
        first_notification(r, event, row, from, to);
}

void registration_request_update(str const& call_id, str const& cseq, str const& expires, str const& body)
{
    ctrl_run_mutex.must_own("set_min_expires");
    // Before the first request since start-up the bounds are still 0: a
    // refresh then must not end its binding at once.
    if (set_max_expires == 0)
        derive_expiry_bounds();
    int const expiry = clamp_expiry(expires.value());
    int const row = registrations.search(registrations_callid, call_id);
    if (row == 0)
        return;
    set_life(row, expiry);
    if (!body.empty() && registrations.get(row, registrations_event) == "as-feature-event")
        process_as_feature_event(registrations.get(row, registrations_fuser).value(), body);
}

void registration_expires(str const& call_id)
{
    int const row = registrations.search(registrations_callid, call_id);
    if (row == 0)
        return;
    if (registrations.get(row, registrations_event).empty()) {
        int const account = registrations.get(row, registrations_tuser).value();
        report(account, [&] {
            return str("Registration for account ") + get_canonical_name(account, str())
                + str(" expired, removing contact ") + registrations.get(row, registrations_contact);
        });
    }
    delete_a_registration(row);
}

void get_register_policy(get_register_policy_input const& r)
{
    int to = 0, to_domain = 0, from = 0, from_domain = 0;
    str trusted, realm, user, password;
    from_to_spec const to_spec(r.to);
    from_to_spec const from_spec(r.from);
    bool const found = get_user_domain(to_spec.addr_spec(), to, to_domain);
    if (found && registration_lookup(to_spec, to, to_domain, from_spec, from, from_domain) && from_domain == to_domain
        && is_extension(from)) {
        trusted = get_extension_parm(from, extensions_auth_adr);
        realm = from_spec.addr_spec().get_host();
        user = from_spec.addr_spec().get_user();
        password = get_extension_parm(from, extensions_sip_password);
    }
    soap_register_policy_output(found, r.call_id, trusted, realm, user, password, str());
}

bool registration_still_valid(int reg, rtimestamp const& now)
{
    str const date = registrations.get(reg, registrations_rdate);
    if (date.empty())
        return true;
    if (rtimestamp(date).diff_s(now) < 0) {
        delete_a_registration(reg);
        return false;
    }
    return true;
}

std::set<int> get_registrations(int account, str const& event)
{
    rtimestamp const now = rtimestamp::now_precise();
    str const user = decimal(account);
    std::set<int> result;
    for (int row : registrations.search_list(registrations_tuser, user, registrations_event, event, all, 0, false))
        if (registration_still_valid(row, now))
            result.insert(row);
    for (int link : regidx.search_list(regidx_tuser, user, all, 0, false)) {
        if (regidx.get(link, regidx_event) != event)
            continue;
        int const reg = regidx.get(link, regidx_reg).value();
        if (registrations.has_row(reg) && registration_still_valid(reg, now))
            result.insert(reg);
    }
    return result;
}

void add_regindex(int account, int reg, str const& event)
{
    int const row = regidx.add_row(false);
    if (row == 0)
        return;
    regidx.set(row, regidx_tuser, decimal(account), false, false);
    regidx.set(row, regidx_reg, decimal(reg), false, false);
    regidx.set(row, regidx_event, event, true, false);
}

void clear_registrations(int account) { delete_a_registration(registrations_tuser, decimal(account)); }

void delete_a_registration(int registration)
{
    registrations.delete_row(registration);
    regidx.delete_row(regidx_reg, decimal(registration));
}

void delete_a_registration(str const& column, str const& value)
{
    for (int row : registrations.search_list(column, value, all, 0, false))
        delete_a_registration(row);
}

void extensions_password_changed(int account)
{
    str const password = get_extension_parm(account, extensions_sip_password);
    rtimestamp const now = rtimestamp::now_precise();
    for (int row : registrations.search_list(registrations_tuser, decimal(account), all, 0, false))
        if (registration_still_valid(row, now))
            soap_set_password(registrations.get(row, registrations_callid), password);
}

void log_message(int account, str const& text)
{
    str const how = get_extension_parm(account, extensions_log_register);
    if (how.is_number()) {
        int const level = how.value();
        log_msg(log_group::registration, level, text);
        return;
    }
    if (how == "email_admin" || how == "email_both")
        report_admin_email(ctrl_settings::email_regstatus,
            str::sprintf("Registration status changed for %s", get_canonical_useratdomain(account)), text, str());
    if (how == "email_user" || how == "email_both")
        email_extension_status(account);
}

bool list_contains(str const& list, str const& token)
{
    for (int i = 0;; i++) {
        str const field = list.get_field(i, ',');
        if (field.empty())
            return false;
        if (field.get_field(0, ';').strip(white_space).icmp(token))
            return true;
    }
}

bool dialog_permission(int watched, int watcher)
{
    str const patterns = users.get(watched, users_dialog_subscribe);
    if (patterns.empty() || watched == watcher)
        return true;
    str const name = get_canonical_user_name(watcher);
    bool allowed = false;
    for_each_blank_field(patterns, [&](str const& pattern) {
        if (!allowed && dialplan_match_tel(name, pattern))
            allowed = true;
    });
    return allowed;
}

// ---- feature events ----

namespace {

struct feature_request {
    str forwarding_type, activate, target, dnd, ring_count, agent_state;
    bool set_forwarding = false, set_dnd = false, set_agent_state = false;
};

// Each child element's text goes into the value its name (prefix dropped,
// any case) selects.
void read_feature_values(str body, feature_request& f)
{
    struct slot {
        char const* name;
        str feature_request::*value;
    };
    static slot const slots[] = {
        {"forwardingType", &feature_request::forwarding_type},
        {"activateForward", &feature_request::activate},
        {"forwardDN", &feature_request::target},
        {"doNotDisturbOn", &feature_request::dnd},
        {"ringCount", &feature_request::ring_count},
        {"requestedAgentState", &feature_request::agent_state},
    };
    while (!body.empty()) {
        xml_tree const child(xml_tree::get_segment(body), true);
        str const name = get_tag(child.get_name());
        for (slot const& s : slots)
            if (name.icmp(s.name))
                f.*s.value = child.get_content();
    }
}

} // namespace

void process_as_feature_event(int account, str const& body)
{
    feature_request f;
    str rest = body;
    while (!rest.empty()) {
        xml_tree const element(xml_tree::get_segment(rest), true);
        str const name = get_tag(element.get_name());
        bool* flag = nullptr;
        if (name.icmp("SetForwarding"))
            flag = &f.set_forwarding;
        else if (name.icmp("SetDoNotDisturb"))
            flag = &f.set_dnd;
        else if (name.icmp("SetAgentState"))
            flag = &f.set_agent_state;
        if (!flag)
            continue;
        *flag = true;
        read_feature_values(element.get_body(), f);
    }

    bool const activate = f.activate.icmp("true");
    if (f.set_forwarding) {
        if (f.forwarding_type.icmp("forwardImmediate")) {
            set_extension_parm(account, extensions_cfa, activate ? f.target : str());
        } else if (f.forwarding_type.icmp("forwardBusy")) {
            set_extension_parm(account, extensions_cfb, activate ? f.target : str());
        } else if (f.forwarding_type.icmp("forwardNoAns")) {
            if (activate) {
                set_extension_parm(account, extensions_cfn, f.target);
                if (!f.ring_count.empty())
                    set_extension_parm(account, extensions_cfn_timeout, decimal(5 * f.ring_count.value()));
            } else {
                set_extension_parm(account, extensions_cfn, str());
            }
        }
    } else if (f.set_dnd) {
        set_extension_parm(account, extensions_dnd, str(f.dnd.icmp("true") ? "true" : "false"));
    } else if (f.set_agent_state) {
        if (f.agent_state.icmp("loggedOn") && agent_login_hooks.log_in)
            agent_login_hooks.log_in(account);
        else if (f.agent_state.icmp("loggedOff") && agent_login_hooks.log_out)
            agent_login_hooks.log_out(account);
    }
}

// ---- the bus handlers ----

namespace {

struct named_field {
    str const* name;
    str* out;
};

struct field_reader {
    named_field const* fields;
    int count;
};

void read_field(void* context, str const& name, str const& value)
{
    auto const& r = *static_cast<field_reader*>(context);
    for (int i = 0; i < r.count; i++)
        if (name == *r.fields[i].name)
            *r.fields[i].out = xml_tree::xml2txt(value);
}

template <int N> void read_fields(str const& body, named_field const (&fields)[N])
{
    field_reader r {fields, N};
    bus_read_fields(body, &read_field, &r);
}

} // namespace

void registration_request_message(str const& body)
{
    using namespace soap;
    registration_request_input r;
    str cseq;
    named_field const fields[] = {
        {&c_header_call_id, &r.call_id},
        {&c_header_cseq, &cseq},
        {&c_header_from, &r.from},
        {&c_header_to, &r.to},
        {&c_header_transport, &r.transport},
        {&c_header_expires, &r.expires},
        {&c_header_contact, &r.contact},
        {&c_header_event, &r.event},
        {&c_header_instance, &r.instance},
        {&c_header_www, &r.www},
        {&c_header_user_agent, &r.user_agent},
        {&c_header_supported, &r.supported},
        {&c_header_proxy_require, &r.proxy_require},
        {&c_header_body, &r.body},
    };
    read_fields(body, fields);
    r.cseq = cseq.uvalue();
    registration_request(r);
}

void registration_request_update_message(str const& body)
{
    using namespace soap;
    str call_id, cseq, expires, content;
    named_field const fields[] = {
        {&c_header_call_id, &call_id},
        {&c_header_cseq, &cseq},
        {&c_header_expires, &expires},
        {&c_header_body, &content},
    };
    read_fields(body, fields);
    registration_request_update(call_id, cseq, expires, content);
}

void register_expires_message(str const& body)
{
    str call_id;
    named_field const fields[] = {{&soap::c_header_call_id, &call_id}};
    read_fields(body, fields);
    registration_expires(call_id);
}

void get_register_policy_message(str const& body)
{
    using namespace soap;
    get_register_policy_input r;
    named_field const fields[] = {
        {&c_header_call_id, &r.call_id},
        {&c_header_from, &r.from},
        {&c_header_to, &r.to},
        {&c_header_transport, &r.transport},
    };
    read_fields(body, fields);
    get_register_policy(r);
}

void install_registration_handlers()
{
    bus_install(soap::c_registration_request_update, &registration_request_update_message);
    bus_install(soap::c_registration_request, &registration_request_message);
    bus_install(soap::c_get_register_policy, &get_register_policy_message);
    bus_install(soap::c_register_expires, &register_expires_message);
}
