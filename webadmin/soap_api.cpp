#include "webadmin/soap_api.h"

#include <climits>
#include <map>
#include <set>
#include <vector>

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/rates.h"
#include "accounts/registration.h"
#include "accounts/trunks.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "callcontrol/transfer.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/xml_utils.h"
#include "security/certificates.h"
#include "web/session.h"
#include "web/web_hooks.h"
#include "webadmin/account_forms.h"

bool (*soap_acd_agent)(int agent, int queue, bool log_in) = nullptr;
void (*soap_csta_operation)(int index, int type, int domain, int account, str const& body, int& status, str& reason,
    str& answer) = nullptr;

namespace {

// Each child element of an element's inner text: its name without prefix and
// its raw (still escaped) inner text.
template <class F> void each_child(str const& body, F f)
{
    bus_read_fields(
        body, [](void* c, str const& name, str const& value) { (*static_cast<F*>(c))(get_tag(name), value); }, &f);
}

str text_of(str const& raw) { return xml_tree::xml2txt(raw); }

str element(char const* name, str const& content)
{
    str const tag(name);
    return str::sprintf("<%s>%s</%s>", str::arg_str(tag), str::arg_str(content), str::arg_str(tag));
}

str answer(char const* name, str const& content)
{
    str const tag(name);
    return soap_put_in_envelope(
        str::sprintf("<sns:%s>%s</sns:%s>", str::arg_str(tag), str::arg_str(content), str::arg_str(tag)));
}

str ok(bool yes) { return element("Ok", str(yes ? "true" : "false")); }
str index(int id) { return element("Index", decimal(id)); }

void log5(str const& text) { log_msg(log_group::soap, 5, text); }
void invalid(str const& request) { log_msg(log_group::soap, 5, str("Invalid SOAP message"), soap_mask_secrets(request)); }

// A refusal of the caller's rights, logged where the administrator looks.
bool refused(soap_caller const& c, char const* operation)
{
    log_msg(log_group::soap, 2,
        str::sprintf("SOAP: %s refused for a caller of type %d", str::arg_str(str(operation)),
            str::arg_int(c.actor.type)));
    return true;
}

bool is_admin(soap_caller const& c) { return has_right(c.actor, web_right::domain_admin); }
bool is_system(soap_caller const& c) { return has_right(c.actor, web_right::system_admin); }

// The domain of the request and whether the caller may act in it.
bool domain_allowed(soap_caller const& c, int domain) { return is_admin(c) && may_touch_domain(c.actor, domain); }

bool secret_name(str const& name)
{
    str const n = name.tolower();
    return n == "pin" || n.find(str("pass")) >= 0 || n.find(str("_pin")) >= 0 || n.find(str("pin_")) == 0;
}

// Name and Value pairs of "Column" children, the later pair of a name winning.
std::map<str, str> column_pairs(str const& request)
{
    std::map<str, str> pairs;
    each_child(request, [&](str const& name, str const& raw) {
        if (!name.icmp("Column"))
            return;
        str n, v;
        each_child(raw, [&](str const& sub, str const& value) {
            if (sub.icmp("Name"))
                n = text_of(value);
            else if (sub.icmp("Value"))
                v = text_of(value);
        });
        if (!n.empty())
            pairs[n] = v;
    });
    return pairs;
}

// Lower-cased name to value of every child but those the caller takes.
using soap_params = std::map<str, str>;

} // namespace

str soap_mask_secrets(str const& text)
{
    // A secret element's value, or the Value that follows a Name/Parameter
    // holding a secret name, is replaced.
    bool mask_next_value = false;
    return bus_mask_elements(text, [&](str const& tag, str const& value) {
        bool mask = secret_name(tag);
        if (tag.icmp("Value")) {
            mask = mask || mask_next_value;
            mask_next_value = false;
        } else if (tag.icmp("Name") || tag.icmp("Parameter"))
            mask_next_value = secret_name(value.strip(str::lws));
        return mask && !value.empty();
    });
}

bool soap_valid_amount(str const& amount)
{
    int const n = amount.length();
    int i = 0;
    while (i < n && amount[i] >= '0' && amount[i] <= '9')
        i++;
    if (i == 0)
        return false;
    if (i == n)
        return true;
    if (amount[i] != '.')
        return false;
    int const point = i++;
    while (i < n && amount[i] >= '0' && amount[i] <= '9')
        i++;
    return i == n && i > point + 1;
}

// ---- table operations: the whole database, so the system administrator's ----

str soap_db_get(soap_caller const& c, str const& request)
{
    str table_name;
    int id = 0;
    std::set<str> names;
    each_child(request, [&](str const& name, str const& raw) {
        if (name.icmp("Table"))
            table_name = text_of(raw);
        else if (name.icmp("Index"))
            id = text_of(raw).value();
        else if (name.icmp("Column"))
            each_child(raw, [&](str const& sub, str const& value) {
                if (sub.icmp("Name"))
                    names.insert(text_of(value));
            });
    });
    str out;
    if (!is_system(c))
        refused(c, "DBGet");
    else if (table_exists(table_name) && id != 0) {
        table const& t = get_table(table_name);
        // A read only reads: no row is written, no file removed, no hook run.
        for (str const& name : names)
            out += element("Column",
                element("Name", xml_tree::txt2xml(name)) + element("Value", xml_tree::txt2xml(t.get(id, name))));
    }
    return answer("DBGetResponse", out);
}

str soap_db_set(soap_caller const& c, str const& request)
{
    str table_name;
    int id = 0;
    each_child(request, [&](str const& name, str const& raw) {
        if (name.icmp("Table"))
            table_name = text_of(raw);
        else if (name.icmp("Index"))
            id = text_of(raw).value();
    });
    std::map<str, str> const pairs = column_pairs(request);
    if (!is_system(c)) {
        refused(c, "DBSet");
        return answer("DBSetResponse", index(0));
    }
    if (table_exists(table_name)) {
        table& t = get_table(table_name);
        // An extension's row takes what its account form would take.
        if (&t == &extensions && !pairs.empty()) {
            int const owner = id == 0 ? 0 : users.search(users_type_index, decimal(id), users_type_name, str("extensions"));
            int const domain = users.get(owner, users_domain).value();
            for (auto const& [name, value] : pairs)
                if (account_value_refused(domain, table_name, name, value, false)) {
                    refused(c, "DBSet");
                    return answer("DBSetResponse", index(0));
                }
        }
        if (!pairs.empty()) {
            if (id == 0)
                id = t.add_row(false);
            int account = 0;
            for (auto const& [name, value] : pairs) {
                t.set(id, name, value, false, true);
                if (&t == &extensions && name == "password" && account == 0)
                    account = users.search(users_type_index, decimal(id), users_type_name, str("extensions"));
            }
            t.write_row(id, true);
            if (account != 0)
                extensions_password_changed(account);
        } else if (id > 0)
            t.delete_row(id);
        // Whom the exchange trusts follows the table at once.
        if (&t == &certificates && (!pairs.empty() || id > 0)) {
            certificate::init();
            load_certificates();
        }
    }
    return answer("DBSetResponse", index(id));
}

str soap_db_search(soap_caller const& c, str const& request)
{
    str table_name;
    int skip = 0, max = INT_MAX;
    bool back = false;
    each_child(request, [&](str const& name, str const& raw) {
        if (name.icmp("Table"))
            table_name = text_of(raw);
        else if (name.icmp("Skip"))
            skip = text_of(raw).value();
        else if (name.icmp("Max"))
            max = text_of(raw).value();
        else if (name.icmp("Back"))
            back = text_of(raw) == "true";
    });
    std::map<str, str> const pairs = column_pairs(request);
    str out;
    if (!is_system(c))
        refused(c, "DBSearch");
    else if (table_exists(table_name) && pairs.size() <= 3) {
        table const& t = get_table(table_name);
        std::vector<std::pair<str, str>> const p(pairs.begin(), pairs.end());
        std::set<int> ids;
        if (p.empty())
            ids = t.search_list(max, skip, back);
        else if (p.size() == 1)
            ids = t.search_list(p[0].first, p[0].second, max, skip, back);
        else if (p.size() == 2)
            ids = t.search_list(p[0].first, p[0].second, p[1].first, p[1].second, max, skip, back);
        else
            ids = t.search_list(
                p[0].first, p[0].second, p[1].first, p[1].second, p[2].first, p[2].second, max, skip, back);
        for (int id : ids)
            out += index(id);
    }
    return answer("DBSearchResponse", out);
}

str soap_db_index(soap_caller const& c, str const& request)
{
    str table_name;
    each_child(request, [&](str const& name, str const& raw) {
        if (name.icmp("Table"))
            table_name = text_of(raw);
    });
    str out;
    if (!is_system(c))
        refused(c, "DBIndex");
    else if (table_exists(table_name))
        out = index(get_table(table_name).get_index());
    return answer("DBIndexResponse", out);
}

// ---- registrations and one extension ----

str soap_get_registrations(soap_caller const& c, str const& request)
{
    str extension, domain_name;
    each_child(request, [&](str const& name, str const& raw) {
        if (name.icmp("Extension"))
            extension = text_of(raw);
        else if (name.icmp("Domain"))
            domain_name = text_of(raw);
    });
    if (extension.empty() || domain_name.empty()) {
        invalid(request);
        return answer("GetRegResponse", ok(false));
    }
    int const domain = find_domain(domain_name.tolower());
    if (domain == 0) {
        log5(str::sprintf("Worng domain name (%s)", str::arg_str(domain_name)));
        return answer("GetRegResponse", ok(false));
    }
    if (!domain_allowed(c, domain) && refused(c, "GetRegistrations"))
        return answer("GetRegResponse", ok(false));
    int const account = find_user(domain, extension, false);
    if (account == 0) {
        log5(str::sprintf("User (%s) not found", str::arg_str(extension)));
        return answer("GetRegResponse", ok(false));
    }
    str out;
    for (int row : registrations.search_list(registrations_fuser, decimal(account), INT_MAX, 0, false)) {
        str const event = registrations.get(row, registrations_event);
        str item = element("Type", event.empty() ? str("REGISTER") : xml_tree::txt2xml(event));
        int const target = registrations.get(row, registrations_tuser).value();
        if (target != 0)
            item += element("Target", xml_tree::txt2xml(get_canonical_user_name(target)));
        // What a device sent is text, never markup of this answer.
        item += element("Contact", xml_tree::txt2xml(registrations.get(row, registrations_contact)));
        item += element("Device", xml_tree::txt2xml(registrations.get(row, registrations_user_agent)));
        out += element("Registration", item);
    }
    return answer("GetRegResponse", out);
}

str soap_count_registrations(soap_caller const& c, str const& request)
{
    str user, domain_name;
    each_child(request, [&](str const& name, str const& raw) {
        if (name.icmp("User"))
            user = text_of(raw);
        else if (name.icmp("Domain"))
            domain_name = text_of(raw);
    });
    str out;
    if (domain_name.empty()) {
        // The whole system's count is the system administrator's.
        if (is_system(c))
            out = element("Result", decimal(registrations.count(registrations_event, str())));
        else
            refused(c, "CountRegistrations");
    } else if (int const domain = find_domain(domain_name.tolower()); domain != 0) {
        if (!domain_allowed(c, domain))
            refused(c, "CountRegistrations");
        else if (user.empty())
            out = element("Result",
                decimal(registrations.count(registrations_domain, decimal(domain), registrations_event, str())));
        else if (int const account = find_user(domain, user, false); account != 0)
            out = element("Result",
                decimal(registrations.count(registrations_fuser, decimal(account), registrations_event, str())));
    }
    return answer("CountRegistrationsResponse", out);
}

namespace {

// The account of a user@domain text that the caller may administer.
int caller_account(soap_caller const& c, str const& address, char const* operation)
{
    int const account = find_user(address, false);
    if (account == 0)
        return 0;
    if (!is_admin(c) || !may_touch_account(c.actor, account)) {
        refused(c, operation);
        return 0;
    }
    return account;
}

} // namespace

str soap_set_ext(soap_caller const& c, str const& request)
{
    str extension, parameter, value;
    each_child(request, [&](str const& name, str const& raw) {
        if (name.icmp("Extension"))
            extension = text_of(raw);
        else if (name.icmp("Parameter"))
            parameter = text_of(raw);
        else if (name.icmp("Value"))
            value = text_of(raw);
    });
    int const account = caller_account(c, extension, "SetExtensionParameterRequest");
    bool done = false;
    if (account != 0 && is_extension(account)) {
        if (parameter == "dial_plan") {
            int const domain = get_domain(account);
            int const plan = dial_plan.search(dial_plan_name, value, dial_plan_domain, decimal(domain));
            if (plan != 0) {
                users.set(account, str("dial_plan"), decimal(plan), true, true);
                done = true;
            } else
                log_msg(log_group::soap, 4,
                    str::sprintf("SetExtensionParameterRequest: Dial plan %s not found in domain %s",
                        str::arg_str(value), str::arg_str(get_canonical_domain_name(domain))));
        } else if (parameter == "check-sync") {
            done = true;
            int const domain = get_domain(account);
            if (domain != 0 && users.get(account, users_domain) == decimal(domain))
                send_notify(account, 0, str("check-sync"), str(), str());
        } else if (parameter == "add-credit") {
            // Credit is money: the system administrator's, and only a plain amount.
            if (!is_system(c))
                refused(c, "add-credit");
            else if (soap_valid_amount(value)) {
                users.set(account, users_credit, rate::float_add(users.get(account, users_credit), value), true, true);
                done = true;
            }
        } else if (extensions.has_column(parameter)) {
            set_extension_parm(account, parameter, value);
            // A key list of another domain is refused by the setter.
            done = parameter != extensions_profile || button_list_for_account(account, value);
        } else if (users.has_column(parameter)) {
            // The account row names its domain, type and credit: a domain
            // administrator could move the account out of reach.
            if (!is_system(c))
                refused(c, "SetExtensionParameterRequest");
            else {
                users.set(account, parameter, value, true, true);
                done = true;
            }
        } else
            log5(str::sprintf("Unknown parameter %s", str::arg_str(parameter)));
    }
    return answer("SetExtensionParameterResponse", ok(done));
}

str soap_reset_ext(soap_caller const& c, str const& request)
{
    str extension, keep_text;
    bool has_keep = false;
    each_child(request, [&](str const& name, str const& raw) {
        if (name.icmp("Extension"))
            extension = text_of(raw);
        else if (name.icmp("KeepPassword")) {
            keep_text = text_of(raw);
            has_keep = true;
        }
    });
    bool const keep = !has_keep || keep_text.icmp("true");
    int const account = caller_account(c, extension, "ResetExtensionParameterRequest");
    if (account == 0 || users.get(account, users_type_name) != "extensions")
        return answer("ResetExtensionParameterResponse", ok(false));
    set_extension_parm(account, extensions_vm_indicator, str("0/0 (0/0)"));
    notify_mwi(account, 0);
    send_notify(account, 0, str("check-sync"), str(), str());
    reset_extension(account, keep);
    return answer("ResetExtensionParameterResponse", ok(true));
}

str soap_refer_call(soap_caller const& c, str const& request)
{
    str user, destination;
    each_child(request, [&](str const& name, str const& raw) {
        if (name == "User")
            user = text_of(raw);
        else if (name == "Destination")
            destination = text_of(raw);
    });
    int code = 404;
    int const account = caller_account(c, user, "ReferCallRequest");
    if (account != 0) {
        int const leg = legs.search(leg_extension, decimal(account));
        if (leg == 0)
            code = 481;
        else {
            dialog_refer_input input;
            input.call_id = legs.get(leg, leg_call_id);
            input.refer_to = destination;
            dialog_refer(input);
            code = 200;
        }
    }
    return answer("ReferCallResponse", element("Code", decimal(code)));
}

// ---- accounts: extensions and paging groups ----

namespace {

struct account_kind {
    char const* name_child;
    char const* type;
    table* type_table;
    char const* response;
    char const* exists_message;
    bool log_params;
};

account_kind const extension_kind{
    "Extension", "extensions", &extensions, "CreateExtensionResponse", "User already exists %s", false};
account_kind const paging_kind{"Name", "hoots", &hoots, "CreatePagingResponse", "Paging already exists %s", true};

str create_account(soap_caller const& c, str const& request, account_kind const& kind)
{
    str number, domain_name;
    soap_params parameters;
    each_child(request, [&](str const& tag, str const& raw) {
        str const name = tag.tolower();
        if (name.empty())
            return;
        str const value = text_of(raw);
        if (name.icmp(kind.name_child))
            number = value;
        else if (name.icmp("Domain"))
            domain_name = value;
        else {
            if (kind.log_params)
                log_msg(log_group::soap, 9,
                    str::sprintf("Other parameter %s, %s", str::arg_str(name),
                        str::arg_str(secret_name(name) ? str("********") : value)));
            parameters[name] = value;
        }
    });
    if (number.empty() || domain_name.empty()) {
        invalid(request);
        return answer(kind.response, index(0));
    }
    int const domain = find_domain(domain_name.tolower());
    if (domain == 0) {
        log5(str::sprintf("Wrong domain %s", str::arg_str(domain_name)));
        return answer(kind.response, index(0));
    }
    if ((!domain_allowed(c, domain) || !has_right(c.actor, web_right::accounts)) && refused(c, kind.type))
        return answer(kind.response, index(0));
    // A value no account of the domain may hold (another domain's key list,
    // a password too short) refuses the request before anything is made.
    for (auto const& [name, value] : parameters)
        if (account_value_refused(domain, str(kind.type), name, value, false)) {
            log5(str::sprintf("%s: the %s given may not be stored", str::arg_cstr(kind.type),
                str::arg_str(name.leftstr(32))));
            return answer(kind.response, index(0));
        }
    form_vars vars;
    vars["domain"] = decimal(domain);
    int const account = setup_user(vars, is_system(c), 0, domain, {number}, str(kind.type));
    if (account == 0) {
        log5(str::sprintf(kind.exists_message, str::arg_str(number)));
        return answer(kind.response, index(0));
    }
    int const row = kind.type_table->add_row(true);
    users.set(account, users_epid, generate_epid(), false, false);
    users.set(account, users_type_index, decimal(row), true, true);
    // As from the account form: whoever knew the number of an extension
    // without a SIP password could register in its place.
    if (kind.type_table == &extensions && parameters.find(extensions_sip_password) == parameters.end())
        set_extension_parm(account, extensions_sip_password, utils::generate_randpat(16));
    for (auto const& [name, value] : parameters) {
        if (users.has_column(name)) {
            // The account row's domain, type and credit are the system's.
            if (!is_system(c))
                refused(c, "account column");
            else
                users.set(account, name, value, true, true);
        } else if (kind.type_table == &extensions && extensions.has_column(name))
            set_extension_parm(account, name, value);
        else if (kind.type_table != &extensions && kind.type_table->has_column(name))
            kind.type_table->set(row, name, value, true, true);
        else
            log5(str::sprintf("Unknown parameter %s", str::arg_str(name)));
    }
    return answer(kind.response, index(account));
}

str delete_account(soap_caller const& c, str const& request, char const* name_child, char const* type,
    char const* response)
{
    str number, domain_name;
    bool seen_number = false, seen_domain = false;
    each_child(request, [&](str const& name, str const& raw) {
        if (seen_number && seen_domain)
            return;
        if (name.icmp(name_child)) {
            number = text_of(raw);
            seen_number = true;
        } else if (name.icmp("Domain")) {
            domain_name = text_of(raw);
            seen_domain = true;
        }
    });
    if (!seen_number || !seen_domain) {
        invalid(request);
        return answer(response, ok(false));
    }
    int const account = find_user(number + str("@") + domain_name, false);
    if (account != 0 && users.get(account, users_type_name) == type) {
        if ((!domain_allowed(c, get_domain(account)) || !may_touch_account(c.actor, account)
                || !has_right(c.actor, web_right::accounts))
            && refused(c, type))
            return answer(response, ok(false));
        delete_user(account);
        return answer(response, ok(true));
    }
    log_msg(log_group::soap, 5, str("User does not exist"), number);
    return answer(response, ok(false));
}

} // namespace

str soap_create_ext(soap_caller const& c, str const& request) { return create_account(c, request, extension_kind); }
str soap_create_paging(soap_caller const& c, str const& request) { return create_account(c, request, paging_kind); }
str soap_delete_ext(soap_caller const& c, str const& request)
{
    return delete_account(c, request, "Extension", "extensions", "DeleteExtensionResponse");
}
str soap_delete_paging(soap_caller const& c, str const& request)
{
    return delete_account(c, request, "Name", "hoots", "DeletePagingResponse");
}

// ---- trunks and dial plans ----

str soap_create_trunk(soap_caller const& c, str const& request)
{
    str trunk_name, domain_name;
    soap_params fields;
    each_child(request, [&](str const& tag, str const& raw) {
        str const name = tag.tolower();
        if (name.empty())
            return;
        str const value = text_of(raw);
        if (name == "name")
            trunk_name = value;
        else if (name == "domain")
            domain_name = value;
        fields[name] = value;
        log_msg(log_group::soap, 9,
            str::sprintf("trunk parameter %s, %s", str::arg_str(name),
                str::arg_str(secret_name(name) ? str("********") : value)));
    });
    if (trunk_name.empty() || domain_name.empty()) {
        invalid(request);
        return answer("CreateTrunkResponse", ok(false) + index(0));
    }
    int const domain = find_domain(domain_name.tolower());
    if (domain == 0) {
        log5(str::sprintf("Worng domain name (%s)", str::arg_str(domain_name)));
        return answer("CreateTrunkResponse", ok(false) + index(0));
    }
    if (!domain_allowed(c, domain) || !has_right(c.actor, web_right::trunks)) {
        refused(c, "CreateTrunk");
        return answer("CreateTrunkResponse", ok(false) + index(0));
    }
    // The row to rewrite must be one of this domain's trunks.
    if (fields.count(str("trunk")) && !fields[str("trunk")].empty()) {
        int const row = fields[str("trunk")].value();
        if (!trunks.has_row(row) || trunks.get(row, trunks_domain) != decimal(domain)) {
            log5(str("There was a problem in creating the trunk"));
            return answer("CreateTrunkResponse", index(0));
        }
    }
    form_vars vars;
    vars["domain"] = decimal(domain);
    int const trunk = create_trunk(vars, domain, fields);
    if (trunk == 0)
        log5(str("There was a problem in creating the trunk"));
    return answer("CreateTrunkResponse", index(trunk));
}

namespace {

// The "Name" and "Domain" of a delete, the domain resolved and the caller's
// right in it checked: the domain, or 0 with the refusal logged.
int delete_target(soap_caller const& c, str const& request, char const* wrong_domain, web_right right,
    char const* operation, str& target_name)
{
    str domain_name;
    each_child(request, [&](str const& name, str const& raw) {
        if (name.icmp("Name"))
            target_name = text_of(raw);
        else if (name.icmp("Domain"))
            domain_name = text_of(raw);
    });
    if (target_name.empty() || domain_name.empty()) {
        invalid(request);
        return 0;
    }
    int const domain = find_domain(domain_name.tolower());
    if (domain == 0) {
        log5(str::sprintf(wrong_domain, str::arg_str(domain_name)));
        return 0;
    }
    if (!domain_allowed(c, domain) || !has_right(c.actor, right)) {
        refused(c, operation);
        return 0;
    }
    return domain;
}

} // namespace

str soap_delete_trunk_api(soap_caller const& c, str const& request)
{
    str trunk_name;
    int const domain = delete_target(c, request, "Worng domain name (%s)", web_right::trunks, "DeleteTrunk", trunk_name);
    if (domain == 0)
        return answer("DeleteTrunkResponse", ok(false));
    bool deleted = false;
    form_vars vars;
    vars["domain"] = decimal(domain);
    for (int row : trunks.search_list(trunks_domain, decimal(domain), INT_MAX, 0, false))
        if (trunks.get(row, trunks_name) == trunk_name)
            deleted = delete_trunk(vars, row) || deleted;
    if (!deleted)
        log5(str::sprintf("trunk(%s) does not exists in domain (%s)", str::arg_str(trunk_name),
            str::arg_str(domains.get(domain, domains_name))));
    return answer("DeleteTrunkResponse", ok(deleted));
}

int get_dial_plan(int domain, str const& name)
{
    return dial_plan.search(dial_plan_domain, decimal(domain), dial_plan_name, name);
}

bool dial_plan_entry_exists(int plan, str const& pattern)
{
    return plan != 0 && dial_plan_entry.search(dial_plan_entry_id, decimal(plan), dial_plan_entry_pattern, pattern) != 0;
}

namespace {

void apply_entry_fields(soap_caller const& c, int entry, int domain, soap_params const& fields)
{
    for (auto const& [name, value] : fields) {
        if (!dial_plan_entry.has_column(name)) {
            log5(str::sprintf("Unknown parameter %s", str::arg_str(name)));
            continue;
        }
        if (name == dial_plan_entry_trunk) {
            int const trunk = trunks.search(trunks_domain, decimal(domain), trunks_name, value);
            if (trunk != 0)
                dial_plan_entry.set(entry, name, decimal(trunk), false, false);
            else if (value == "-" || value == "+" || value == "*")
                dial_plan_entry.set(entry, name, value, false, false);
            else
                log5(str::sprintf(
                    "Could not find the trunk %s. Dialplan will not be setup right", str::arg_str(value)));
        } else if (name == dial_plan_entry_id && !is_system(c)) {
            // Moving the entry could put it into another domain's plan.
            refused(c, "dial plan entry id");
        } else if ((name == dial_plan_entry_pattern || name == "replacement") && value.length() > max_dial_plan_pattern)
            log5(str::sprintf("Unknown parameter %s", str::arg_str(name)));
        else
            dial_plan_entry.set(entry, name, value, false, false);
    }
    dial_plan_entry.write_row(entry, true);
}

} // namespace

str soap_create_dialplan(soap_caller const& c, str const& request)
{
    str plan_name, domain_name;
    soap_params fields;
    each_child(request, [&](str const& name, str const& raw) {
        if (name.icmp("Name"))
            plan_name = text_of(raw);
        else if (name.icmp("Domain"))
            domain_name = text_of(raw);
        else if (name.icmp("Entry"))
            each_child(raw, [&](str const& tag, str const& value) {
                str const field = tag.tolower();
                if (field.empty())
                    return;
                log_msg(log_group::soap, 9,
                    str::sprintf("Other parameter %s, %s", str::arg_str(field), str::arg_str(text_of(value))));
                fields[field] = text_of(value);
            });
    });
    if (plan_name.empty() || domain_name.empty()) {
        invalid(request);
        return answer("CreateDialplanResponse", index(0));
    }
    int const domain = find_domain(domain_name.tolower());
    if (domain == 0) {
        log5(str::sprintf("Wrong domain %s", str::arg_str(domain_name)));
        return answer("CreateDialplanResponse", index(0));
    }
    if ((!domain_allowed(c, domain) || !has_right(c.actor, web_right::dial_plans)) && refused(c, "CreateDialplan"))
        return answer("CreateDialplanResponse", index(0));
    int const plan = get_dial_plan(domain, plan_name);
    if (plan == 0) {
        int const row = dial_plan.add_row(false);
        dial_plan.set(row, dial_plan_name, plan_name, false, false);
        dial_plan.set(row, dial_plan_domain, decimal(domain), false, false);
        dial_plan.write_row(row, true);
        if (!fields.empty()) {
            int const entry = dial_plan_entry.add_row(false);
            dial_plan_entry.set(entry, dial_plan_entry_id, decimal(row), false, false);
            apply_entry_fields(c, entry, domain, fields);
        }
        return answer("CreateDialplanResponse", index(row));
    }
    str const pattern = fields.count(dial_plan_entry_pattern) ? fields[dial_plan_entry_pattern] : str();
    if (dial_plan_entry_exists(plan, pattern))
        log5(str::sprintf("dialplan pattern already exists %s", str::arg_str(pattern)));
    else if (!fields.empty()) {
        int const entry = dial_plan_entry.add_row(false);
        dial_plan_entry.set(entry, dial_plan_entry_id, decimal(plan), false, false);
        apply_entry_fields(c, entry, domain, fields);
    }
    return answer("CreateDialplanResponse", index(0));
}

str soap_delete_dialplan(soap_caller const& c, str const& request)
{
    str plan_name;
    int const domain = delete_target(c, request, "Wrong domain %s", web_right::dial_plans, "DeleteDialplan", plan_name);
    if (domain == 0)
        return answer("DeleteDialplanResponse", ok(false));
    str out;
    for (int row : dial_plan.search_list(dial_plan_domain, decimal(domain), INT_MAX, 0, false))
        if (dial_plan.get(row, dial_plan_name) == plan_name) {
            delete_dial_plan(row);
            out += ok(true);
        }
    if (out.empty()) {
        log5(str::sprintf("dialplan(%s) does not exists", str::arg_str(plan_name)));
        out = ok(false);
    }
    return answer("DeleteDialplanResponse", out);
}

// ---- domains ----

str soap_create_domain(soap_caller const& c, str const& request)
{
    str domain_name, aliases;
    soap_params settings;
    each_child(request, [&](str const& tag, str const& raw) {
        str const name = tag.tolower();
        if (name.empty())
            return;
        str const value = text_of(raw);
        if (name == "name")
            domain_name = value;
        else if (name == "alias")
            aliases = value;
        else {
            log_msg(log_group::soap, 9,
                str::sprintf("Other parameter %s, %s", str::arg_str(name),
                    str::arg_str(secret_name(name) ? str("********") : value)));
            settings[name] = value;
        }
    });
    if (domain_name.empty()) {
        invalid(request);
        return answer("CreateDomainResponse", index(0));
    }
    if (!is_system(c) && refused(c, "CreateDomain"))
        return answer("CreateDomainResponse", index(0));
    form_vars vars;
    int const domain = setup_domain(vars, 0, domain_name, aliases);
    if (domain == 0) {
        log5(str::sprintf("domain %s creation failed", str::arg_str(domain_name)));
        return answer("CreateDomainResponse", index(0));
    }
    for (auto const& [name, value] : settings) {
        if (domains.has_column(name))
            domains.set(domain, name, value, true, true);
        else
            log5(str::sprintf("Unknown parameter %s", str::arg_str(name)));
    }
    return answer("CreateDomainResponse", index(domain));
}

// ---- queue agents and credit ----

namespace {

str agent_operation(soap_caller const& c, str const& request, bool log_in, char const* response)
{
    str agent, domain_name, queue;
    each_child(request, [&](str const& tag, str const& raw) {
        str const name = tag.tolower();
        if (name == "agent")
            agent = text_of(raw);
        else if (name == "domain")
            domain_name = text_of(raw);
        else if (name == "acd")
            queue = text_of(raw);
    });
    if (agent.empty() || domain_name.empty() || queue.empty()) {
        invalid(request);
        return answer(response, ok(false));
    }
    int const domain = find_domain(domain_name.tolower());
    if (domain == 0) {
        log5(str::sprintf("Worng domain name (%s)", str::arg_str(domain_name)));
        return answer(response, ok(false));
    }
    if (!domain_allowed(c, domain) && refused(c, response))
        return answer(response, ok(false));
    int const agent_account = find_user(domain, agent, false);
    if (agent_account == 0) {
        log5(str::sprintf("User (%s) not found", str::arg_str(agent)));
        return answer(response, ok(false));
    }
    int const queue_account = find_user(domain, queue, false);
    if (queue_account == 0 || users.get(queue_account, users_type_name) != "acds") {
        log5(str::sprintf("ACD (%s) not found", str::arg_str(queue)));
        return answer(response, ok(false));
    }
    bool const done = soap_acd_agent && soap_acd_agent(agent_account, queue_account, log_in);
    return answer(response, ok(done));
}

} // namespace

str soap_agent_login(soap_caller const& c, str const& request)
{
    return agent_operation(c, request, true, "AgentLoginResponse");
}
str soap_agent_logout(soap_caller const& c, str const& request)
{
    return agent_operation(c, request, false, "AgentLogoutResponse");
}

str soap_add_credit(soap_caller const& c, str const& request)
{
    str extension, domain_name, amount;
    each_child(request, [&](str const& name, str const& raw) {
        if (name.icmp("Extension"))
            extension = text_of(raw);
        else if (name.icmp("Domain"))
            domain_name = text_of(raw);
        else if (name.icmp("Amount"))
            amount = text_of(raw);
    });
    if (domain_name.empty() || amount.empty()) {
        invalid(request);
        return answer("AddCreditResponse", ok(false));
    }
    if (!soap_valid_amount(amount)) {
        log5(str::sprintf("Invalid amount %s", str::arg_str(amount)));
        return answer("AddCreditResponse", ok(false));
    }
    int const domain = find_domain(domain_name.tolower());
    if (domain == 0) {
        log5(str::sprintf("Worng domain name (%s)", str::arg_str(domain_name)));
        return answer("AddCreditResponse", ok(false));
    }
    // Credit is the system administrator's: a domain administrator may not
    // set the domain's credit on the domain form either.
    if (!is_system(c) && refused(c, "AddCredit"))
        return answer("AddCreditResponse", ok(false));
    str balance;
    if (extension.empty()) {
        balance = rate::float_add(domains.get(domain, domains_credit), amount);
        domains.set(domain, domains_credit, balance, true, true);
    } else {
        int const account = find_user(domain, extension, false);
        if (account == 0) {
            log5(str::sprintf("User (%s) not found", str::arg_str(extension)));
            return answer("AddCreditResponse", ok(false));
        }
        balance = rate::float_add(users.get(account, users_credit), amount);
        users.set(account, users_credit, balance, true, true);
    }
    return answer("AddCreditResponse", ok(true) + element("CreditBalance", xml_tree::txt2xml(balance)));
}

// ---- the dispatcher ----

namespace {

using handler = str (*)(soap_caller const&, str const&);
struct operation {
    char const* name;
    handler run;
};

operation const operations[] = {
    {"ReferCallRequest", soap_refer_call},
    {"DBSet", soap_db_set},
    {"DBGet", soap_db_get},
    {"GetRegistrations", soap_get_registrations},
    {"DBSearch", soap_db_search},
    {"SetExtensionParameterRequest", soap_set_ext},
    {"ResetExtensionParameterRequest", soap_reset_ext},
    {"DBIndex", soap_db_index},
    {"CreateExtension", soap_create_ext},
    {"DeleteExtension", soap_delete_ext},
    {"CreatePaging", soap_create_paging},
    {"DeletePaging", soap_delete_paging},
    {"CreateDialplan", soap_create_dialplan},
    {"DeleteDialplan", soap_delete_dialplan},
    {"CreateTrunk", soap_create_trunk},
    {"DeleteTrunk", soap_delete_trunk_api},
    {"AddCredit", soap_add_credit},
    {"AgentLogin", soap_agent_login},
    {"AgentLogout", soap_agent_logout},
    {"CountRegistrations", soap_count_registrations},
    {"CreateDomain", soap_create_domain},
};

// Acted on by CTI, for the caller's own account or domain only.
char const* const csta_operations[] = {"MakeCall", "ClearCall", "DirectedPickup", "TransferCall", "GetDoNotDisturb",
    "SetDoNotDisturb", "GetForwarding", "SetForwarding"};

} // namespace

void soap_on_http(session& s, bool trusted, int role, str const& request, int& status, str& reason, str& answer_text)
{
    log_msg(log_group::soap, 5, str("Receive SOAP request via HTTP interface"), soap_mask_secrets(request));
    xml_tree const root(request, true);
    if (!get_tag(root.get_name()).icmp("Envelope")) {
        status = 500;
        reason = str("Not Implemented");
        log_msg(log_group::soap, 5,
            str::sprintf("SOAP: Unrecognized type %s, expect envelope", str::arg_str(root.get_name())));
        return;
    }
    soap_caller caller;
    if (role <= 3)
        caller.actor = web_actor::of(s);
    else if (trusted)
        caller.actor.type = 0; // the trusted program acts as the system administrator
    each_child(root.get_body(), [&](str const& child, str const& body) {
        if (!child.icmp("Body"))
            return;
        each_child(body, [&](str const& name, str const& inner) {
            for (int i = 0; i < int(sizeof csta_operations / sizeof csta_operations[0]); i++)
                if (name.icmp(csta_operations[i])) {
                    if (soap_csta_operation)
                        soap_csta_operation(i, caller.actor.type, caller.actor.domain_id, caller.actor.account, inner,
                            status, reason, answer_text);
                    else {
                        refused(caller, csta_operations[i]);
                        status = 500;
                        reason = str("Internal Server Error");
                    }
                    return;
                }
            for (operation const& op : operations)
                if (name.icmp(op.name)) {
                    answer_text = op.run(caller, inner);
                    status = 200;
                    reason = str("Ok");
                    return;
                }
        });
    });
}

void install_soap_api() { web_services.soap_on_http = soap_on_http; }
