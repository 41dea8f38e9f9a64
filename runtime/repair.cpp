#include "runtime/repair.h"

#include <climits>
#include <set>
#include <string.h>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "db/config.h"
#include "db/languages.h"
#include "db/tables.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "security/certificates.h"
#include "sipserver/blackwhite.h"
#include "voicemail/mailbox.h"
#include "web/http.h"
#include "web/login.h"

namespace {

// The version this code leaves the stored data in.
char const current_version[] = "2.0.4";
// Stored data of this version number or lower is converted once.
constexpr int last_old_version = 203;
constexpr int last_1x_version = 199;

// Passwords go into pbx.xml, provisioning files, URLs and web forms: letters
// and digits only, so that nothing needs quoting anywhere.
constexpr char password_alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char pin_alphabet[] = "0123456789";

// n characters of the alphabet from the kernel's generator. A byte at or
// above the largest multiple of the alphabet's size is drawn again: taking
// it modulo the size would favour the first characters.
template <size_t size> str random_text(char const (&alphabet)[size], int n)
{
    constexpr unsigned int count = size - 1;
    constexpr unsigned int limit = 256 - 256 % count;
    str r;
    while (r.length() < n) {
        int const left = n - r.length();
        str pool = utils::generate_randbin(left + left / 4 + 2);
        unsigned char* p = pool.buffer();
        for (int i = 0; i < pool.length() && r.length() < n; ++i) {
            if (p[i] < limit)
                r += alphabet[p[i] % count];
        }
        explicit_bzero(p, static_cast<size_t>(pool.length()));
    }
    return r;
}

str const c_star("*");
str const c_personal("personal");
str const c_true("true");
str const c_false("false");

str id_text(int id) { return str(id, 0); }

// Every row id, taken before a pass that may delete rows.
std::set<int> all_rows(table const& t) { return t.search_list(INT_MAX, 0, false); }

// a.b.c as a * 100 + b * 10 + c; an empty or missing field counts 0.
int version_number(str const& version)
{
    long long fields[3] = {0, 0, 0};
    int field = 0;
    int start = 0;
    int const len = version.length();
    for (int i = 0; i <= len && field < 3; ++i) {
        if (i == len || version[i] == '.') {
            fields[field++] = i > start ? version.substr(start, i - start).value() : 0;
            start = i + 1;
        }
    }
    long long const n = fields[0] * 100 + fields[1] * 10 + fields[2];
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

// The account, its type row and everything that belongs to it. The users
// row and the aliases are removed here as well, so that the account is gone
// whatever delete_user left behind.
void remove_account(int account)
{
    delete_user(account);
    users.delete_row(account);
    user_alias.delete_row(user_alias_user, id_text(account));
}

struct domain_default {
    str const* column;
    char const* value;
    str (*generate)(); // instead of a fixed value: a fresh secret per domain
};

domain_default const domain_defaults[] = {
    {&domains_code_connect, "*601", nullptr},
    {&domains_code_seize, "*602", nullptr},
    {&domains_code_unseize, "*603", nullptr},
    {&domains_prov_user, "admin", nullptr},
    {&domains_prov_pass, nullptr, get_password},
    {&domains_prov_pin, nullptr, get_pin},
};

void fix_domains()
{
    for (int domain : all_rows(domains)) {
        for (domain_default const& d : domain_defaults) {
            if (!domains.get(domain, *d.column).empty())
                continue;
            str const value = d.generate ? d.generate() : str(d.value);
            domains.set(domain, *d.column, value, false, false);
        }
        // One write for all of them; nothing when nothing changed.
        domains.write_row(domain, false);
        country_code_changed(domain, false);
    }
}

void fix_user_aliases()
{
    for (int alias : all_rows(user_alias)) {
        // Removing an alias may take the account and its other aliases along.
        if (!user_alias.has_row(alias))
            continue;
        str name = user_alias.get(alias, user_alias_name);
        int const user = user_alias.get(alias, user_alias_user).value();
        int const domain = user_alias.get(alias, user_alias_domain).value();
        // A row whose file could not be read this start is missing from
        // memory, not gone: nothing is removed for want of it.
        bool const no_user = !users.has_row(user) && !users.damaged_row(user);
        bool const no_domain = !domains.has_row(domain) && !domains.damaged_row(domain);
        if (no_user || no_domain) {
            log_msg(log_group::general, 0,
                str::sprintf(no_user ? "User alias %s points to non-existing user %d: Removing alias."
                                     : "User alias %s points to non-existing domain %d: Removing alias.",
                    str::arg_str(name), str::arg_int(no_user ? user : domain)));
            delete_user_alias(alias);
            continue;
        }
        if (!users.has_row(user) || !domains.has_row(domain))
            continue;
        if (name.leftstr(4).icmp("tel:")) {
            name = str("+") + name.substr(4);
            user_alias.set(alias, user_alias_name, name, true, false);
        }
        if (user_alias.get(alias, user_alias_display_name).empty())
            user_alias.set(alias, user_alias_display_name, get_display_number(domain, name), true, false);
    }
}

void upgrade_personal_greeting(int account)
{
    log_msg(log_group::general, 5,
        str::sprintf("Upgrade personal greeting for user %s", str::arg_str(get_canonical_useratdomain(account))));
    str const old_file = str::sprintf("recordings/personal%d.wav", str::arg_int(account));
    str const content = str::read_file(old_file, true);
    if (!content.empty()) {
        str const new_file = mailbox::get_personal_file(account, str("1"));
        // The old file goes only once its content is safe in the new one; a
        // failed write (logged by write_file) leaves everything as it was for
        // the next start.
        if (!content.write_file(new_file))
            return;
        set_extension_parm(account, extensions_personal_greetings, str("1"));
        set_extension_parm(account, extensions_personal, new_file);
        str::remove_file(old_file, true);
    }
    str const name_file = str::sprintf("recordings/name%d.wav", str::arg_int(account));
    set_extension_parm(account, extensions_name_use, str::file_size(name_file) > 0 ? c_true : c_false);
}

void upgrade_extension(int account, bool old_data)
{
    str const dial_plan = get_extension_parm(account, extensions_dial_plan);
    if (!dial_plan.empty()) {
        users.set(account, users_dial_plan, dial_plan, true, false);
        set_extension_parm(account, extensions_dial_plan, str::null);
    }

    // Setting these two rebuilds the memory-only macs and cells.
    set_extension_parm(account, extensions_mac, get_extension_parm(account, extensions_mac).toupper());
    set_extension_parm(account, extensions_cell_display, get_extension_parm(account, extensions_cell_display));

    if (old_data && get_extension_parm(account, extensions_web_password).empty())
        set_extension_parm(account, extensions_web_password, get_extension_parm(account, extensions_sip_password));

    if (get_extension_parm(account, extensions_web_password) == c_star)
        set_extension_parm(account, extensions_web_password, get_password());
    if (get_extension_parm(account, extensions_sip_password) == c_star)
        set_extension_parm(account, extensions_sip_password, get_password());
    if (get_extension_parm(account, extensions_mb_pin) == c_star)
        set_extension_parm(account, extensions_mb_pin, get_pin());

    str const mwi = get_extension_parm(account, extensions_mwi);
    if (mwi == "em_att") {
        set_extension_parm(account, extensions_mwi, c_false);
        set_extension_parm(account, extensions_email_vmail, str("attach"));
        set_extension_parm(account, extensions_vmail_option, str("delete"));
    } else if (mwi == "mwi") {
        set_extension_parm(account, extensions_mwi, c_true);
    }

    if (get_extension_parm(account, extensions_name_use) == c_personal)
        upgrade_personal_greeting(account);
}

// "limit/delay" from older versions becomes two columns.
void upgrade_acd(int queue)
{
    if (!acds.has_row(queue))
        return;
    str const limit = acds.get(queue, acd_speed_limit);
    int slash = -1;
    for (int i = 0; i < limit.length(); ++i) {
        if (limit[i] == '/') {
            slash = i;
            break;
        }
    }
    if (slash < 0 || slash + 1 >= limit.length())
        return;
    // The second field: up to a further "/", if any.
    int end = slash + 1;
    while (end < limit.length() && limit[end] != '/')
        ++end;
    str const delay = limit.substr(slash + 1, end - slash - 1);
    acds.set(queue, acd_speed_limit, limit.leftstr(slash), true, false);
    acds.set(queue, acd_schedule_delay, delay, true, false);
}

void fix_users(bool old_data)
{
    for (int account : all_rows(users)) {
        if (!users.has_row(account))
            continue;
        str const type = users.get(account, users_type_name);
        int const type_row = users.get(account, users_type_index).value();
        str const alias = users.get(account, users_alias);
        // A broken account is judged before anything is written for it: a
        // write to its missing type row would bring that row back. A row
        // whose file could not be read this start is not missing for good:
        // such an account is left alone, neither removed nor upgraded.
        auto missing = [](table const& t, int id) { return !t.has_row(id) && !t.damaged_row(id); };
        auto unread = [](table const& t, int id) { return !t.has_row(id) && t.damaged_row(id); };
        bool const broken = missing(user_alias, alias.value()) ||
            (type == c_extensions && missing(extensions, type_row)) ||
            (type == c_colines && missing(colines, type_row));
        bool const unsure = unread(user_alias, alias.value()) ||
            (type == c_extensions && unread(extensions, type_row)) || (type == c_colines && unread(colines, type_row));
        if (broken) {
            log_msg(log_group::general, 0,
                str::sprintf(
                    "Database sanity check: Deleting user %d (%s)", str::arg_int(account), str::arg_str(alias)));
            remove_account(account);
            continue;
        }
        if (unsure)
            continue;
        if (type == c_extensions)
            upgrade_extension(account, old_data);
        else if (type == c_acds)
            upgrade_acd(type_row);
    }
}

void fix_colines()
{
    for (int line : all_rows(colines)) {
        colines.set(line, coline_seized_user, str::null, false, false);
        colines.set(line, coline_seized_timestamp, str::null, false, false);
        colines.set(line, coline_leg, str::null, true, false);
        int const account = users.search(users_type_index, id_text(line), users_type_name, c_colines);
        int const trunk = colines.get(line, coline_trunk).value();
        if (account != 0 && trunks.has_row(trunk))
            continue;
        // The account or the trunk may be in a file that could not be read.
        if ((account == 0 && users.any_damaged()) || (account != 0 && trunks.damaged_row(trunk)))
            continue;
        log_msg(log_group::general, 0, str::sprintf("Database sanity check: Deleting coline %d", str::arg_int(line)));
        if (account != 0)
            remove_account(account);
        colines.delete_row(line);
    }
}

void fix_mohs()
{
    if (mohs.count() != 0)
        return;
    str const type("file");
    str const file("moh.wav");
    int const id = mohs.add_row(false);
    mohs.set(id, moh_name, str("File moh.wav"), false, false);
    mohs.set(id, moh_type, type, false, false);
    mohs.set(id, moh_file, file, false, false);
    mohs.set(id, moh_string, get_moh_string(type, file), true, false);
}

void fix_messages()
{
    for (int message : all_rows(messages)) {
        str const file = messages.get(message, messages_filename);
        // A recording of no byte (the caller hung up at once) is a message
        // all the same, and its mail waits for it.
        if (file.empty() || str::file_present(file))
            continue;
        log_msg(log_group::general, 2,
            str::sprintf("Deleting message %d because the associated file %s is not present", str::arg_int(message),
                str::arg_str(file)));
        messages.delete_row(message);
    }
}

void fix_footer()
{
    str const footer = ctrl_read_registry(ctrl_settings::app_footer);
    str const year = footer.get_field(2, ' ');
    char const* replacement = nullptr;
    if (year == "2007" || year == "2006")
        replacement = " 2010 ";
    else if (year == "2005-2006" || year == "2005-2007" || year == "2005-2008" || year == "2005-2009")
        replacement = " 2005-2010 ";
    if (!replacement)
        return;
    str const changed =
        footer.get_field(0, ' ') + str::space + footer.get_field(1, ' ') + str(replacement) + footer.get_rest(3, ' ');
    ctrl_write_registry(ctrl_settings::app_footer, changed, true);
}

// Moves the obsolete elements of the configuration file into every domain;
// true when there was anything to move.
bool fix_obsolete_settings()
{
    bool moved = false;
    if (fix_upgrade_record_flag) {
        for (int domain : all_rows(domains)) {
            domains.set(domain, domains_code_record_start, fix_upgrade_record_start, true, false);
            domains.set(domain, domains_code_record_end, fix_upgrade_record_end, true, false);
        }
        moved = true;
    }
    if (!fix_upgrade_mailbox_call.empty()) {
        for (int domain : all_rows(domains))
            domains.set(domain, domains_mailbox_call, fix_upgrade_mailbox_call, true, false);
        moved = true;
    }
    // The configuration reader does not clear them: a soft restart that read
    // a newer file would otherwise put the old values over the domains again.
    fix_upgrade_record_flag = false;
    fix_upgrade_record_start = str();
    fix_upgrade_record_end = str();
    fix_upgrade_mailbox_call = str();
    return moved;
}

// Version 1.x kept the whole name in display_name.
void split_names()
{
    if (extensions.count() != 0)
        log_msg(log_group::general, 0, str("Upgrading from 1.x to 2.0"));
    for (int ext : all_rows(extensions)) {
        if (!extensions.get(ext, extensions_first_name).empty())
            continue;
        str const whole = extensions.get(ext, extensions_last_name);
        extensions.set(ext, extensions_first_name, whole.get_field(0, ' '), false, false);
        extensions.set(ext, extensions_last_name, whole.get_rest(1, ' '), true, false);
    }
}

} // namespace

str get_password() { return random_text(password_alphabet, 16); }

str get_pin() { return random_text(pin_alphabet, 10); }

void delete_orphan(table& t, str const& account_type)
{
    // The account naming a row may be in a users file that could not be
    // read this start.
    if (users.any_damaged())
        return;
    for (int id : all_rows(t)) {
        if (users.search(users_type_index, id_text(id), users_type_name, account_type) != 0)
            continue;
        log_msg(log_group::general, 0,
            str::sprintf(
                "Database sanity check: Deleting account %d (type %s)", str::arg_int(id), str::arg_str(account_type)));
        t.delete_row(id);
    }
}

void fix_upgrades()
{
    // Keeps the web server from listing the directory; creates it when new.
    // Only this pass writes it, so a temporary of it is a leftover.
    str const recordings_index("recordings/index.txt");
    str::remove_temporaries(recordings_index);
    str::space.write_file(recordings_index);
    wiper_clear();

    // Only a configuration file read whole tells the version of the data.
    // A damaged one tells nothing: converting current data as old would
    // rewrite passwords. Without a file the data is this version's own.
    config_read_result const read = config_last_read();
    int const version = read == config_read_result::whole ? version_number(ctrl_read_registry(ctrl_settings::version))
        : read == config_read_result::missing             ? version_number(str(current_version))
                                                          : INT_MAX;
    bool const old_data = version <= last_old_version;
    bool const unmarked = read == config_read_result::missing;

    fix_domains();
    fix_user_aliases();
    fix_users(old_data);

    struct orphan_pass {
        table* t;
        str const* type;
    };
    orphan_pass const orphans[] = {{&extensions, &c_extensions}, {&attendants, &c_attendants},
        {&callingcards, &c_callingcards}, {&hunts, &c_hunts}, {&hoots, &c_hoots}, {&srvflags, &c_srvflags},
        {&ivrnodes, &c_ivrnodes}, {&acds, &c_acds}, {&conferences, &c_conferences}, {&orbits, &c_orbits}};
    for (orphan_pass const& o : orphans)
        delete_orphan(*o.t, *o.type);

    fix_colines();
    fix_mohs();
    fix_messages();
    fix_footer();

    bool save = fix_obsolete_settings();
    if (version <= last_1x_version)
        split_names();
    // Marked as converted, so that the next start does not convert again
    // (copying the SIP password into a web password the user cleared).
    if (old_data || unmarked) {
        ctrl_write_registry(ctrl_settings::version, str(current_version), false);
        save = true;
    }
    if (save)
        save_config();
}

void fix_restart()
{
    atimestamp const now = atimestamp::now();
    long long const now_ms = static_cast<long long>(now.get_time()) * 1000 + now.get_ms();
    for (int reg : all_rows(registrations)) {
        if (!registrations.has_row(reg) || registrations.get(reg, registrations_rdate).empty())
            continue;
        str const ad = registrations.get(reg, registrations_adate);
        long long seconds = -1;
        if (!ad.empty()) {
            atimestamp const expiry(ad);
            seconds = (static_cast<long long>(expiry.get_time()) * 1000 + expiry.get_ms() - now_ms) / 1000;
        }
        if (seconds < 1) {
            delete_a_registration(reg);
            continue;
        }
        rtimestamp expires = rtimestamp::now_quick();
        expires += rtimestamp::s2ticks(seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds));
        registrations.set(reg, registrations_rdate, expires.serialize(), false, false);
    }

    regidx.delete_row();

    for (int ext : all_rows(extensions))
        extensions.set(ext, extensions_available_timestamp, str::null, true, false);

    for (int entry : all_rows(accesslist)) {
        bw_add_source(utils::compact_ip(accesslist.get(entry, accesslist_adr)),
            accesslist.get(entry, accesslist_mask).value(), accesslist.get(entry, accesslist_type) == c_true);
    }
}

void fix_addressbook()
{
    for (int entry : all_rows(adrbook)) {
        str const display = adrbook.get(entry, adrbook_display_number);
        // An entry stored with its number only keeps it: there is no
        // display form to derive it from, and an empty one would wipe it.
        if (display.empty())
            continue;
        str const number = purify_telnumber_input(adrbook.get(entry, adrbook_domain).value(), display);
        if (number != adrbook.get(entry, adrbook_number))
            adrbook.set(entry, adrbook_number, number, true, false);
    }
}

namespace {

// Who the account is: the registrar and the calls follow its row id, so a
// row id that names another account, or the same with another password, is
// another phone's.
str account_mark(int account)
{
    if (account <= 0 || !users.has_row(account))
        return str();
    str mark = users.get(account, users_type_name) + str("\n") + users.get(account, users_type_index) + str("\n") +
        get_canonical_useratdomain(account);
    if (is_extension(account))
        mark += str("\n") + get_extension_parm(account, extensions_sip_password);
    return mark;
}

} // namespace

document_snapshot take_document_snapshot()
{
    document_snapshot s;
    auto note = [&](int account) {
        if (account > 0 && !s.accounts.count(account))
            s.accounts[account] = account_mark(account);
    };
    for (auto const& [id, r] : registrations.rows) {
        note(registrations.get(id, registrations_tuser).value());
        note(registrations.get(id, registrations_fuser).value());
    }
    for (auto const& [id, r] : regidx.rows)
        note(regidx.get(id, regidx_tuser).value());
    return s;
}

void refresh_after_document(document_snapshot const& before)
{
    domain_index::update_domains();
    // Memory-only, built at start from the extensions: built again from
    // nothing, as a start would, by the repair below.
    macs.delete_row();
    cells.delete_row();
    fix_upgrades();

    std::set<int> changed;
    for (auto const& [account, mark] : before.accounts)
        if (account_mark(account) != mark || mark.empty())
            changed.insert(account);
    auto moved = [&](table const& t, int row, str const& column) {
        return changed.count(t.get(row, column).value()) != 0;
    };
    int ended = 0;
    for (int reg : all_rows(registrations)) {
        if (!registrations.has_row(reg))
            continue;
        if (moved(registrations, reg, registrations_tuser) || moved(registrations, reg, registrations_fuser)) {
            delete_a_registration(reg);
            ended++;
        }
    }
    for (int link : all_rows(regidx))
        if (regidx.has_row(link) && moved(regidx, link, regidx_tuser))
            regidx.delete_row(link);
    if (ended > 0)
        log_msg(log_group::general, 1,
            str::sprintf("Loading Configuration: %d registrations of accounts that changed or went ended",
                str::arg_int(ended)));
    check_admin_password_file();
    // A document of this installation's own (the default configuration) may
    // set certificates: whom the exchange trusts follows the table.
    certificate::init();
    load_certificates();
}
