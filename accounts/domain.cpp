#include "accounts/domain.h"

#include <atomic>

#include "accounts/trunks.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "runtime/locks.h"
#include "web/http.h"

static str decimal(int n) { return str::sprintf("%d", n); }

bool good_domain_name(str const& name)
{
    int const n = name.length();
    if (n == 0)
        return false;
    for (int i = 0; i < n; i++) {
        int const c = name[i];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            continue;
        if (i == 0)
            return false;
        if (c == '.' && name[i - 1] != '.')
            continue;
        if (c == '-' && i + 1 < n && name[i - 1] != '.' && name[i + 1] != '.')
            continue;
        return false;
    }
    return true;
}

int find_domain_without_localhost(str const& host)
{
    int const alias = domain_alias.search(domain_alias_name, host.tolower());
    return alias != 0 ? domain_alias.get(alias, domain_alias_domain).value() : 0;
}

void set_default_codes(int domain)
{
    struct code {
        str const* column;
        char const* value;
    };
    static code const codes[] = {
        {&domains_code_callcell, "*00"},
        {&domains_code_pickup_cell, "*51"},
        {&domains_code_transfer_cell, "*52"},
        {&domains_code_conference, "*53"},
        {&domains_code_connect, "*601"},
        {&domains_code_seize, "*602"},
        {&domains_code_unseize, "*603"},
        {&domains_code_credit, "*61"},
        {&domains_code_wakeup, "*62"},
        {&domains_code_trace, "*63"},
        {&domains_code_agent_login, "*64"},
        {&domains_code_agent_logout, "*65"},
        {&domains_code_redial, "*66"},
        {&domains_code_bcide, "*67"},
        {&domains_code_bcidd, "*68"},
        {&domains_code_return, "*69"},
        {&domains_code_cfr, "*70"},
        {&domains_code_cfae, "*71"},
        {&domains_code_cfad, "*72"},
        {&domains_code_cfbe, "*73"},
        {&domains_code_cfbd, "*74"},
        {&domains_code_cfne, "*75"},
        {&domains_code_cfnd, "*76"},
        {&domains_code_transfer, "*77"},
        {&domains_code_dnde, "*78"},
        {&domains_code_dndd, "*79"},
        {&domains_code_cfaa, "*80"},
        {&domains_code_barge, "*81"},
        {&domains_code_teach, "*82"},
        {&domains_code_listen, "*83"},
        {&domains_code_cleanup, "*84"},
        {&domains_code_park, "*85"},
        {&domains_code_retrieve, "*86"},
        {&domains_code_pickup, "*87"},
        {&domains_code_banoe, "*88"},
        {&domains_code_banod, "*89"},
        {&domains_code_intercom, "*90"},
        {&domains_code_white, "*91"},
        {&domains_code_black, "*92"},
        {&domains_code_vme, "*95"},
        {&domains_code_vmd, "*96"},
        {&domains_code_govm, "*97"},
        {&domains_code_rec, "*98"},
        {&domains_code_clrvm, "*99"},
    };
    for (code const& c : codes)
        domains.set(domain, *c.column, str(c.value), false, false);
    domains.write_row(domain, false);
}

int setup_domain(session& s, str const& name_text, str const& alias_text)
{
    str const name = name_text.tolower();
    str const aliases = alias_text.tolower();
    auto refuse = [&](char const* flag) {
        s.vars[str(flag)] = str("true");
        s.vars[str("primary_name")] = name;
        s.vars[str("alias_name")] = aliases;
        return 0;
    };

    // Nothing changes before every name has passed both checks.
    bool valid = good_domain_name(name);
    for (int i = 0; valid; i++) {
        str const alias = aliases.get_field(i, ' ');
        if (alias.empty())
            break;
        valid = good_domain_name(alias);
    }
    if (!valid)
        return refuse("dom_name");

    auto const edited_var = s.vars.find(str("domain"));
    int const edited = edited_var != s.vars.end() ? edited_var->second.value() : 0;
    auto taken = [edited](str const& host) {
        int const owner = find_domain_without_localhost(host);
        return owner != 0 && owner != edited;
    };
    bool conflict = taken(name);
    for (int i = 0; !conflict; i++) {
        str const alias = aliases.get_field(i, ' ');
        if (alias.empty())
            break;
        conflict = taken(alias);
    }
    if (conflict)
        return refuse("dom_exists");

    int domain = edited;
    if (domain == 0) {
        domain = domains.add_row(false);
        set_default_codes(domain);
        domains.set(domain, domains_prov_user, str("admin"), false, false);
        domains.set(domain, domains_prov_pass, ctrl_read_registry(ctrl_settings::domain_prov_pass), false, false);
        domains.set(domain, domains_prov_pin, ctrl_read_registry(ctrl_settings::domain_prov_pin), false, false);
        domains.set(domain, domains_cfn_timeout, str("10"), false, false);
        domains.set(domain, domains_mb_timeout, str("20"), false, false);
        domains.set(domain, domains_mb_pinsize, str("4"), false, false);
        domains.set(domain, domains_mb_prefix, str("8"), false, false);
        domains.set(domain, domains_mb_size, str("20"), true, false);
    } else {
        domain_alias.delete_row(domain_alias_domain, decimal(domain));
    }

    str const id = decimal(domain);
    domains.set(domain, domains_name, name, true, false);
    auto add_alias = [&id](str const& host) {
        int const row = domain_alias.add_row(false);
        domain_alias.set(row, domain_alias_domain, id, false, false);
        domain_alias.set(row, domain_alias_name, host, true, false);
    };
    add_alias(name);
    for (int i = 0;; i++) {
        str const alias = aliases.get_field(i, ' ');
        if (alias.empty())
            break;
        add_alias(alias);
    }

    s.vars[str("dom_created")] = str("true");
    s.vars[str("dom_primary")] = name;
    if (edited == 0) {
        s.vars.erase(str("primary_name"));
        s.vars.erase(str("alias_name"));
    } else {
        s.vars[str("primary_name")] = name;
        s.vars[str("alias_name")] = aliases;
    }

    // The domain's trunks are set up again once trunk set-up exists.
    domain_index::update_domains();
    return domain;
}

void domain_index::update_domains()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "domain_index::update_domains: the domain index is not built yet");
}

void country_code_changed(int domain, bool refresh)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "country_code_changed: number forms are not built yet");
}

void delete_a_registration(int registration)
{
    registrations.delete_row(registration);
    regidx.delete_row(regidx_reg, decimal(registration));
}

void delete_user(int account)
{
    // The account's registrations, logins, MAC and address-book entries and
    // messages are left until the account code exists.
    static std::atomic<bool> said {false};
    log_not_built(said, "delete_user: account deletion is not built yet");
    if (!users.has_row(account))
        return;
    str const type = users.get(account, users_type_name);
    if (!type.empty() && table_exists(type))
        get_table(type).delete_row(users.get(account, users_type_index).value());
    user_alias.delete_row(user_alias_user, decimal(account));
    users.delete_row(account);
}

void delete_user_alias(int alias)
{
    if (!user_alias.has_row(alias))
        return;
    int const account = user_alias.get(alias, user_alias_user).value();
    user_alias.delete_row(alias);
    if (!users.has_row(account) || users.get(account, users_alias).value() != alias)
        return;
    int const next = user_alias.search(user_alias_user, decimal(account));
    if (next == 0) {
        delete_user(account);
        return;
    }
    users.set(account, users_alias, decimal(next), false, false);
    users.set(account, users_domain, user_alias.get(next, user_alias_domain), true, false);
}

str get_canonical_useratdomain(int account)
{
    int const alias = users.get(account, users_alias).value();
    int const domain = users.get(account, users_domain).value();
    return user_alias.get(alias, user_alias_name) + str("@") + domains.get(domain, domains_name);
}

str get_display_number(int domain, str const& number)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "get_display_number: number forms are not built yet");
    return number;
}

str get_extension_parm(int account, str const& column)
{
    return extensions.get(users.get(account, users_type_index).value(), column);
}

void set_extension_parm(int account, str const& column, str const& value)
{
    int const row = users.get(account, users_type_index).value();
    if (!extensions.has_row(row))
        return;
    if (extensions.get(row, column) != value)
        extensions.set(row, column, value, true, false);
    if (column == extensions_cell_display) {
        // One cells row per number of the list, in its global form.
        str const user = decimal(account);
        cells.delete_row(cells_user, user);
        int const domain = users.get(account, users_domain).value();
        for (int i = 0;; i++) {
            str const entry = value.get_field(i, ' ');
            if (entry.empty())
                break;
            int const cell = cells.add_row(false);
            cells.set(cell, cells_user, user, false, false);
            cells.set(cell, cells_number, purify_telnumber_input(domain, entry), true, false);
        }
    } else if (column == extensions_mac) {
        static std::atomic<bool> said {false};
        log_not_built(said, "set_extension_parm: the MAC index is not built yet");
    }
}

void wiper_clear()
{
    for (int row = wipers.first(); row != 0; row = wipers.next(row)) {
        str const file = wipers.get(row, wiper_filename);
        if (!file.empty() && wipers.get(row, wiper_context) != "record")
            str::remove_file(file);
    }
    wipers.delete_row();
}

void init_trunks()
{
    mutex_lock lock(ctrl_run_mutex);
    for (int row = trunks.first(); row != 0; row = trunks.next(row)) {
        trunks.set(row, trunks_status, str(), false, false);
        trunks.set(row, trunks_status_minor, str(), true, false);
    }
    static std::atomic<bool> said {false};
    log_not_built(said, "init_trunks: trunk set-up is not built yet");
    setup_trunks();
}
