#include "db/loadsave.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/backup.h"
#include "db/tables.h"
#include "db/tar.h"
#include "foundation/hex_digit.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "foundation/xml_utils.h"

namespace {

str const c_domain_xml("domain.xml");
str const c_primary("primary");
str const c_secondary("alias");
str const c_body("body");
str const c_pd("pd");
str const c_ad("ad");
str const c_domain_root("domain");
str const c_messages_element("messages");
str const c_adrbook_element("adrbook");
str const c_true_text("true");
// The document's element names.
str const c_domains_element("domains");
str const c_users_element("users");
str const c_trunks_element("trunks");
str const c_dial_plan_element("dial_plan");
str const c_entry_element("dial_plan_entry");
str const c_button_list_element("button_list");
str const c_buttons_element("buttons");

using cell_map = std::map<str, str>;

// A domain's provisioning password and PIN are its own: they neither leave
// in an archive nor arrive from one.
void drop_domain_secrets(cell_map& cells)
{
    cells.erase(domains_prov_pass);
    cells.erase(domains_prov_pin);
}

using member_map = std::map<str, str>;

str id_text(int id) { return str::sprintf("%d", id); }

// Audio members are named by decimal numbers, at most nine digits.
bool audio_number(str const& name)
{
    int const n = name.length();
    if (n == 0 || n > 9 || name[0] == '0')
        return false;
    for (int i = 0; i < n; i++)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// A file named in a row, taken only when the name stays below the working
// directory (a cell may hold any text a form took): its path, or empty.
str confined_path(str const& name)
{
    if (name.empty())
        return str();
    str path;
    if (!inside_working_dir(name, path)) {
        log_msg(log_group::general, 2,
            str::sprintf("Domain export: %s lies outside the working directory, left out", name));
        return str();
    }
    return path;
}

// The confined file when it holds something.
str nonempty_file(str const& name)
{
    str const path = confined_path(name);
    struct stat st {};
    return !path.empty() && ::stat(path_string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? path : str();
}

// The stagings of archives being imported, one folder each.
char const* const import_staging_root = ".import";

// The file a staged audio member was written to; empty when the archive
// has no such member or it is empty.
str staged_file(staged_domain_archive const& staged, str const& number)
{
    return staged.audio.count(number) ? staged.folder + str("/") + number : str();
}

// The staged file put at name as a second name of it (linked to a fresh
// name and renamed over a file that was there), so that a recording of any
// size costs the lock one link. Its folder is noted in dirs, to be synced
// once the import is done. Copied where it cannot be linked (a recordings
// folder on another file system).
bool place_staged(str const& name, str const& staged, std::set<str>& dirs)
{
    str path;
    if (!inside_working_dir(name, path)) {
        log_msg(log_group::general, 2,
            str::sprintf("Domain import: %s lies outside the working directory, not written", name));
        return false;
    }
    str::create_path(path);
    std::string const to = path_string(path), from = path_string(staged);
    bool linked = ::link(from.c_str(), to.c_str()) == 0;
    if (!linked && errno == EEXIST) {
        // A file a new id's name was left with: replaced whole.
        std::string const fresh = to + ".import";
        ::unlink(fresh.c_str());
        linked = ::link(from.c_str(), fresh.c_str()) == 0 && ::rename(fresh.c_str(), to.c_str()) == 0;
        if (!linked)
            ::unlink(fresh.c_str());
    }
    if (!linked)
        return str::read_file(staged, true).write_file(path);
    size_t const slash = to.rfind('/');
    dirs.insert(slash == std::string::npos ? str(".") : str(to.substr(0, slash).c_str()));
    return true;
}

bool sync_folder(str const& dir)
{
    int const fd = ::open(path_string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool const ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// ---- export ----

str serialize_attributes(cell_map const& cells, str const& wrapper)
{
    str r;
    if (!wrapper.empty())
        r += str("<") + wrapper + str(">");
    for (auto const& [column, value] : cells) {
        if (value.empty())
            continue;
        r += str("<") + column + str(">") + xml_tree::txt2xml(value) + str("</") + column + str(">");
    }
    if (!wrapper.empty())
        r += str("</") + wrapper + str(">");
    return r;
}

struct exporter {
    str doc;
    // Audio number to the file it is read from when the archive is sent
    // (empty: an empty member).
    member_map members;
    int counter = 1;

    // The next audio number for the file.
    str add_audio(str const& path)
    {
        str const number = id_text(counter++);
        members[number] = path;
        return number;
    }

    // One audio cell: its file becomes a member and the cell its number;
    // an empty or missing file drops the cell.
    void replace_wavfile(str const& path, str const& column, cell_map& cells)
    {
        str const file = nonempty_file(path);
        if (file.empty()) {
            cells.erase(column);
            return;
        }
        cells[column] = add_audio(file);
    }

    // The prompts of a feature account: only the account's own file of each
    // column travels; a cell naming any other file is left out.
    void own_wavfiles(str const& type, int account, table const& t, int row, cell_map& cells)
    {
        for (str const* c : account_file_columns(type)) {
            str const own = account_column_file(type, *c, account);
            str const named = t.get(row, *c);
            if (named == own) {
                replace_wavfile(own, *c, cells);
                continue;
            }
            cells.erase(*c);
            if (named.empty())
                continue;
            log_msg(log_group::general, 2,
                str::sprintf("Domain export: %s is not the account's own file, left out", named));
        }
    }
};

// The name column of the row whose id the cell holds; the cell goes when no
// row has that id.
void id_to_name(cell_map& cells, str const& column, table const& t, str const& name_column)
{
    auto const it = cells.find(column);
    if (it == cells.end())
        return;
    str const name = t.get(it->second.value(), name_column);
    if (name.empty())
        cells.erase(it);
    else
        it->second = name;
}

void export_extension(exporter& x, int account, int row)
{
    cell_map cells;
    extensions.get(row, cells);
    for (str const* c : {&extensions_dial_plan, &extensions_email_status, &extensions_vm_indicator, &extensions_dnd,
             &extensions_call_return, &extensions_call_redial, &extensions_available_timestamp,
             &extensions_active_calls})
        cells.erase(*c);
    // The key list by its name: its id names another list, maybe another
    // tenant's, where the archive is read.
    id_to_name(cells, extensions_profile, button_lists, button_list_name);

    if (cells[extensions_name_use] == c_true_text)
        x.replace_wavfile(recorded_name_file(account), extensions_name_use, cells);
    else
        cells.erase(extensions_name_use);

    str const greetings = extensions.get(row, extensions_personal_greetings);
    str const active = extensions.get(row, extensions_personal);
    str list, new_active;
    for (int i = 0;; i++) {
        str const key = greetings.get_field(i, ' ');
        if (key.empty()) {
            if (greetings.get_rest(i, ' ').empty())
                break;
            continue;
        }
        str const file = personal_greeting_file(account, key);
        str const stored = nonempty_file(file);
        if (stored.empty())
            continue;
        str const number = x.add_audio(stored);
        list += (list.empty() ? str() : str(" ")) + number;
        if (file == active)
            new_active = number;
    }
    cells[extensions_personal_greetings] = list;
    cells[extensions_personal] = new_active;

    x.doc += str("<body>") + serialize_attributes(cells, str());
    str const user = id_text(account);
    for (int a : adrbook.search_list(adrbook_user, user, 2147483647, 0, false)) {
        cell_map entry;
        adrbook.get(a, entry);
        entry.erase(adrbook_user);
        entry.erase(adrbook_domain);
        x.doc += serialize_attributes(entry, c_adrbook_element);
    }
    for (int m : messages.search_list(messages_user, user, 2147483647, 0, false)) {
        cell_map message;
        messages.get(m, message);
        // A message's recording always travels, empty when unreadable.
        message[messages_filename] = x.add_audio(confined_path(messages.get(m, messages_filename)));
        message.erase(messages_user);
        x.doc += serialize_attributes(message, c_messages_element);
    }
    x.doc += str("</body>");
}

void export_type_body(exporter& x, int account, str const& type, int row)
{
    if (type == "extensions") {
        export_extension(x, account, row);
        return;
    }
    cell_map cells;
    if (type == "acds") {
        acds.get(row, cells);
        cells.erase(acd_last_state);
        cells.erase(acd_agent_usage);
        x.own_wavfiles(type, account, acds, row, cells);
        id_to_name(cells, acd_moh, mohs, moh_name);
    } else if (type == "attendants") {
        attendants.get(row, cells);
        x.own_wavfiles(type, account, attendants, row, cells);
    } else if (type == "ivrnodes") {
        ivrnodes.get(row, cells);
        x.own_wavfiles(type, account, ivrnodes, row, cells);
    } else if (type == "colines") {
        colines.get(row, cells);
        cells.erase(coline_seized_user);
        cells.erase(coline_seized_timestamp);
        cells.erase(coline_leg);
        id_to_name(cells, coline_trunk, trunks, trunks_name);
    } else if (type == "callingcards" || type == "conferences" || type == "orbits" || type == "hoots" ||
        type == "hunts" || type == "srvflags") {
        get_table(type).get(row, cells);
    } else {
        log_msg(log_group::general, 0, str::sprintf("Cannot serialize type %s", type));
        return;
    }
    x.doc += serialize_attributes(cells, c_body);
}

void export_account(exporter& x, int account)
{
    str const canonical = user_alias.get(users.get(account, users_alias).value(), user_alias_name);
    cell_map cells;
    users.get(account, cells);
    str const type = users.get(account, users_type_name);
    int const row = users.get(account, users_type_index).value();
    cells.erase(users_alias);
    cells.erase(users_domain);
    cells.erase(users_type_index);
    id_to_name(cells, users_dial_plan, dial_plan, dial_plan_name);
    x.doc += str("<users>") + serialize_attributes(cells, str());

    str primary_display, names, displays;
    for (int a : user_alias.search_list(user_alias_user, id_text(account), 2147483647, 0, false)) {
        str const name = user_alias.get(a, user_alias_name);
        str const display = user_alias.get(a, user_alias_display_name);
        if (name == canonical) {
            primary_display = display;
            continue;
        }
        if (!names.empty())
            names += ' ';
        names += name;
        if (!displays.empty())
            displays += ' ';
        displays += display;
    }
    x.doc += str("<primary>") + xml_tree::txt2xml(canonical) + str("</primary><pd>") +
        xml_tree::txt2xml(primary_display) + str("</pd>");
    if (!names.empty())
        x.doc += str("<alias>") + xml_tree::txt2xml(names) + str("</alias><ad>") + xml_tree::txt2xml(displays) +
            str("</ad>");
    export_type_body(x, account, type, row);
    x.doc += str("</users>");
}

// ---- import ----

// The children of an element body: each stored as name to decoded text,
// except those named in `collect`, whose raw bodies go to their list.
void parse_attributes(str const& body, cell_map& cells, std::map<str, std::vector<str>*> const& collect = {})
{
    cells.clear();
    str rest = body;
    while (!rest.empty()) {
        str const segment = xml_tree::get_segment(rest);
        xml_tree const child(segment, true);
        str const name = child.get_name();
        if (name.empty())
            continue;
        auto const list = collect.find(name);
        if (list != collect.end())
            list->second->push_back(child.get_body());
        else
            cells[name] = child.get_content();
    }
}

// The cell's member put at path, and the cell set to it; false, with the
// cell unchanged, when there is no such member or it is empty.
bool set_wavefile(str const& column, cell_map& cells, staged_domain_archive const& staged, str const& path,
    std::set<str>& dirs)
{
    auto const cell = cells.find(column);
    if (cell == cells.end() || cell->second.empty())
        return false;
    str const file = staged_file(staged, cell->second);
    if (file.empty() || !place_staged(path, file, dirs))
        return false;
    cell->second = path;
    return true;
}

// An audio cell that named no usable member: a number is harmless, any other
// text would name a file the document chose.
void drop_foreign_path(str const& column, cell_map& cells)
{
    auto const cell = cells.find(column);
    if (cell != cells.end() && !audio_number(cell->second))
        cells.erase(cell);
}

void audio_cell(str const& column, cell_map& cells, staged_domain_archive const& staged, str const& path,
    std::set<str>& dirs)
{
    if (!set_wavefile(column, cells, staged, path, dirs))
        drop_foreign_path(column, cells);
}

// The MAC addresses an archive gives an extension, kept as a typed one is:
// upper-case hexadecimal digits without separators, a blank between
// addresses. The archive is a file anyone may have written: an entry that is
// no address (twelve hexadecimal digits, with ":", "-" or "." between them
// at most) is left out and logged. "*" and "?" (a phone still to be bound)
// stay.
str imported_macs(str const& value, int account)
{
    if (value == "*" || value == "?")
        return value;
    str kept;
    for (str const& entry : utils::split_list(value, ' ')) {
        str digits;
        bool clean = true;
        for (int k = 0; k < entry.length() && clean; k++) {
            unsigned char const c = static_cast<unsigned char>(entry[k]);
            if (utils::hex_digit(c) >= 0)
                digits += char(c);
            else
                clean = c == ':' || c == '-' || c == '.';
        }
        if (clean && digits.length() == 12) {
            kept += (kept.empty() ? str() : str(" ")) + digits.toupper();
            continue;
        }
        // The entry is outside text: only its printable bytes are logged.
        str shown;
        for (int k = 0; k < entry.length() && k < 40; k++) {
            unsigned char const c = static_cast<unsigned char>(entry[k]);
            shown += char(c > ' ' && c < 127 ? c : '?');
        }
        log_msg(log_group::general, 2,
            str::sprintf("Domain import: \"%s\" of account %s is no MAC address (twelve hexadecimal digits), left out",
                str::arg_str(shown), str::arg_str(user_alias.get(users.get(account, users_alias).value(), user_alias_name))));
    }
    return kept;
}

struct importer {
    int domain;
    str domain_id;
    staged_domain_archive const& staged;
    account_setup_function setup_account;
    std::set<int> entry_rows, button_rows, co_line_rows, extension_rows;
    // The folders files were linked into, synced at the end.
    std::set<str> dirs;

    void load_extension(int account, int row, cell_map& cells, std::vector<str> const& message_bodies,
        std::vector<str> const& adrbook_bodies)
    {
        auto const name_use = cells.find(extensions_name_use);
        if (name_use != cells.end() && !name_use->second.empty()) {
            str const file = staged_file(staged, name_use->second);
            if (!file.empty() && place_staged(recorded_name_file(account), file, dirs))
                name_use->second = c_true_text;
            else if (name_use->second != c_true_text)
                cells.erase(name_use);
        }

        str const old_list = cells[extensions_personal_greetings];
        str const old_active = cells[extensions_personal];
        str list, active;
        for (int i = 0;; i++) {
            str const field = old_list.get_field(i, ' ');
            if (field.empty())
                break;
            str const staged_member = staged_file(staged, field);
            if (staged_member.empty())
                continue;
            str const number = id_text(i + 1);
            str const file = personal_greeting_file(account, number);
            if (!place_staged(file, staged_member, dirs))
                continue;
            list += (list.empty() ? str() : str(" ")) + number;
            if (field == old_active || active.empty())
                active = file;
        }
        cells[extensions_personal_greetings] = list;
        cells[extensions_personal] = active;
        if (auto const mac = cells.find(extensions_mac); mac != cells.end())
            mac->second = imported_macs(mac->second, account);
        extensions.set(row, cells);
        extensions.write_row(row, false);
        extension_rows.insert(row);

        str const user = id_text(account);
        for (str const& body : message_bodies) {
            cell_map message;
            parse_attributes(body, message);
            int const m = messages.add_row(false);
            if (m == 0)
                continue;
            audio_cell(messages_filename, message, staged, str::sprintf("recordings/msg%d.wav", m), dirs);
            message[messages_user] = user;
            messages.set(m, message);
            messages.write_row(m, false);
        }
        for (str const& body : adrbook_bodies) {
            cell_map entry;
            parse_attributes(body, entry);
            int const a = adrbook.add_row(false);
            if (a == 0)
                continue;
            entry[adrbook_user] = user;
            entry[adrbook_domain] = domain_id;
            adrbook.set(a, entry);
            adrbook.write_row(a, false);
        }
    }

    void load_user(str const& element)
    {
        str names, displays, type, body, epid;
        cell_map cells;
        str rest = element;
        auto prepend = [](str& list, str const& text) { list = list.empty() ? text : text + str(" ") + list; };
        auto append = [](str& list, str const& text) { list = list.empty() ? text : list + str(" ") + text; };
        str primary_display;
        while (!rest.empty()) {
            xml_tree const child(xml_tree::get_segment(rest), true);
            str const name = child.get_name();
            if (name.empty())
                continue;
            if (name == c_primary)
                prepend(names, child.get_content());
            else if (name == c_secondary)
                append(names, child.get_content());
            else if (name == c_pd) {
                primary_display = child.get_content();
                prepend(displays, primary_display);
            } else if (name == c_ad)
                append(displays, child.get_content());
            else if (name == c_body)
                body = child.get_body();
            else if (name == users_epid)
                epid = child.get_content();
            else {
                cells[name] = child.get_content();
                if (name == users_type_name)
                    type = child.get_content();
            }
        }

        // The display forms are the names as they were entered, so each name
        // is derived again from its text; they stand in only when they give
        // the primary name and one form per name.
        std::vector<str> name_list, display_list;
        for (str const& n : utils::split_list(names, ' '))
            name_list.push_back(n);
        for (str const& d : utils::split_list(displays, ' '))
            display_list.push_back(d);
        bool const use_display = !primary_display.empty() && display_list.size() == name_list.size();
        int const account = setup_account ? setup_account(domain, use_display ? display_list : name_list, type) : 0;
        if (account == 0)
            return;

        // The links between the account and its rows are this installation's.
        cells.erase(users_alias);
        cells.erase(users_domain);
        cells.erase(users_type_index);
        cells.erase(users_type_name);
        users.set(account, cells);
        if (!epid.empty() && users.search(users_epid, epid) == 0)
            users.set(account, users_epid, epid, false, false);
        users.write_row(account, false);

        std::vector<str> message_bodies, adrbook_bodies;
        parse_attributes(body, cells, {{c_messages_element, &message_bodies}, {c_adrbook_element, &adrbook_bodies}});

        static char const* const types[] = {"extensions", "acds", "attendants", "callingcards", "colines",
            "conferences", "orbits", "hoots", "hunts", "ivrnodes", "srvflags"};
        bool known = false;
        for (char const* t : types)
            known = known || type == t;
        if (!known) {
            log_msg(log_group::general, 0, str::sprintf("Cannot load type %s", type));
            return;
        }
        table& t = get_table(type);
        int const row = t.add_row(false);
        if (row == 0)
            return;
        users.set(account, users_type_index, id_text(row), true, false);

        if (type == "extensions") {
            // What the export leaves out is run-time state or an id of the
            // exporting system: a document that carries it anyway is not
            // followed.
            for (str const* c : {&extensions_dial_plan, &extensions_email_status, &extensions_vm_indicator,
                     &extensions_dnd, &extensions_call_return, &extensions_call_redial, &extensions_available_timestamp,
                     &extensions_active_calls})
                cells.erase(*c);
            load_extension(account, row, cells, message_bodies, adrbook_bodies);
            return;
        }
        if (type == "acds") {
            cells.erase(acd_last_state);
            cells.erase(acd_agent_usage);
            for (str const* c : account_file_columns(type))
                audio_cell(*c, cells, staged, account_column_file(type, *c, account), dirs);
            auto const moh = cells.find(acd_moh);
            if (moh != cells.end() && !moh->second.empty()) {
                int const source = find_moh(moh->second);
                if (source != 0)
                    moh->second = id_text(source);
                else if (moh->second.is_number())
                    cells.erase(moh);
            }
        } else if (type == "attendants" || type == "ivrnodes") {
            for (str const* c : account_file_columns(type))
                audio_cell(*c, cells, staged, account_column_file(type, *c, account), dirs);
        } else if (type == "colines") {
            // Seizures and legs are run-time state of the exporting system.
            cells.erase(coline_seized_user);
            cells.erase(coline_seized_timestamp);
            cells.erase(coline_leg);
            co_line_rows.insert(row);
        }
        t.set(row, cells);
        t.write_row(row, false);
    }

    // A music-on-hold source by name: the domain's own, else one that
    // belongs to no domain; never another domain's.
    int find_moh(str const& name) const
    {
        int const own = mohs.search(moh_name, name, moh_domain, domain_id);
        return own != 0 ? own : mohs.search(moh_name, name, moh_domain, str());
    }

    // A dial plan of the domain by name, else a global one.
    int find_dial_plan(str const& name) const
    {
        int const own = dial_plan.search(dial_plan_name, name, dial_plan_domain, domain_id);
        return own != 0 ? own : dial_plan.search(dial_plan_name, name, dial_plan_global, c_true_text);
    }

    void load(xml_tree const& root)
    {
        str rest = root.get_body();
        while (!rest.empty()) {
            xml_tree const child(xml_tree::get_segment(rest), true);
            str const name = child.get_name();
            cell_map cells;
            if (name == c_domains_element) {
                parse_attributes(child.get_body(), cells);
                // The domain keeps the secrets it drew when it was made: a
                // copy of another domain's would let that domain's phones
                // fetch this one's configuration.
                drop_domain_secrets(cells);
                domains.set(domain, cells);
                domains.write_row(domain, false);
            } else if (name == c_adrbook_element) {
                parse_attributes(child.get_body(), cells);
                int const row = adrbook.add_row(false);
                if (row == 0)
                    continue;
                cells[adrbook_user] = str();
                cells[adrbook_domain] = domain_id;
                adrbook.set(row, cells);
                adrbook.write_row(row, false);
            } else if (name == c_users_element) {
                load_user(child.get_body());
            } else if (name == c_dial_plan_element) {
                std::vector<str> entry_bodies;
                parse_attributes(child.get_body(), cells, {{c_entry_element, &entry_bodies}});
                int const plan = dial_plan.add_row(false);
                if (plan == 0)
                    continue;
                cells[dial_plan_domain] = domain_id;
                dial_plan.set(plan, cells);
                dial_plan.write_row(plan, false);
                for (str const& body : entry_bodies) {
                    parse_attributes(body, cells);
                    int const entry = dial_plan_entry.add_row(false);
                    if (entry == 0)
                        continue;
                    cells[dial_plan_entry_id] = id_text(plan);
                    dial_plan_entry.set(entry, cells);
                    dial_plan_entry.write_row(entry, false);
                    entry_rows.insert(entry);
                }
            } else if (name == c_trunks_element) {
                parse_attributes(child.get_body(), cells);
                int const trunk = trunks.add_row(false);
                if (trunk == 0)
                    continue;
                cells[trunks_domain] = domain_id;
                trunks.set(trunk, cells);
                // The trigger tells the SIP-server half about the new trunk.
                trunks.write_row(trunk, true);
            } else if (name == c_button_list_element) {
                std::vector<str> button_bodies;
                parse_attributes(child.get_body(), cells, {{c_buttons_element, &button_bodies}});
                int const list = button_lists.add_row(false);
                if (list == 0)
                    continue;
                cells[button_list_domain] = domain_id;
                // An account id of the exporting system names no account here.
                cells[button_list_user] = str();
                button_lists.set(list, cells);
                button_lists.write_row(list, false);
                for (str const& body : button_bodies) {
                    parse_attributes(body, cells);
                    int const button = buttons.add_row(false);
                    if (button == 0)
                        continue;
                    cells[buttons_profile] = id_text(list);
                    buttons.set(button, cells);
                    buttons.write_row(button, false);
                    button_rows.insert(button);
                }
            }
        }
    }

    // A name that names no row keeps its text, unless the text is a number:
    // that would read as the id of some other domain's row.
    static void bind_cell(table& t, int row, str const& column, int found)
    {
        if (found != 0)
            t.set(row, column, id_text(found), true, false);
        else if (t.get(row, column).is_number())
            t.set(row, column, str(), true, false);
    }

    void bind()
    {
        auto bind_trunk = [this](table& t, int row, str const& column) {
            str const name = t.get(row, column);
            if (name.empty() || name == "-" || name == "+" || name == "*")
                return;
            bind_cell(t, row, column, trunks.search(trunks_name, name, trunks_domain, domain_id));
        };
        for (int entry : entry_rows)
            bind_trunk(dial_plan_entry, entry, dial_plan_entry_trunk);
        for (int button : button_rows) {
            str const name = buttons.get(button, buttons_user);
            int account = 0;
            if (!name.empty()) {
                int const alias = user_alias.search(user_alias_name, name, user_alias_domain, domain_id);
                account = alias ? user_alias.get(alias, user_alias_user).value() : 0;
                if (users.get(account, users_disabled) == c_true_text)
                    account = 0;
            }
            buttons.set(button, buttons_user, account ? id_text(account) : str(), true, false);
        }
        for (int line : co_line_rows)
            bind_trunk(colines, line, coline_trunk);
        // A key list of this domain by name; an id from elsewhere names none.
        for (int row : extension_rows) {
            str const name = extensions.get(row, extensions_profile);
            if (!name.empty())
                bind_cell(extensions, row, extensions_profile,
                    button_lists.search(button_list_name, name, button_list_domain, domain_id));
        }
        for (int account : users.search_list(users_domain, domain_id, 2147483647, 0, false)) {
            str const name = users.get(account, users_dial_plan);
            if (!name.empty())
                bind_cell(users, account, users_dial_plan, find_dial_plan(name));
        }
        str const default_plan = domains.get(domain, domains_default_dialplan);
        if (!default_plan.empty())
            bind_cell(domains, domain, domains_default_dialplan, find_dial_plan(default_plan));
        str const moh = domains.get(domain, domains_moh);
        if (!moh.empty())
            bind_cell(domains, domain, domains_moh, find_moh(moh));
    }
};

} // namespace

str recorded_name_file(int account) { return str::sprintf("recordings/name%d.wav", account); }

str personal_greeting_file(int account, str const& key)
{
    return str::sprintf("recordings/personal%d-%s.wav", account, key);
}

std::vector<str const*> const& account_file_columns(str const& type)
{
    static std::vector<str const*> const acd = {&acd_wavfile0, &acd_wavfile1, &acd_wavfile2, &acd_wavfile3,
        &acd_wavfile4, &acd_wavfile5, &acd_wavfile6, &acd_wavfile7, &acd_wavfile8, &acd_wavfile9};
    static std::vector<str const*> const attendant = {&attendants_wavfile_0, &attendants_wavfile_1,
        &attendants_wavfile_2, &attendants_wavfile_3, &attendants_wavfile_4, &attendants_wavfile_5};
    static std::vector<str const*> const ivr = {&ivrnodes_wavfile};
    static std::vector<str const*> const none;
    if (type == "acds")
        return acd;
    if (type == "attendants")
        return attendant;
    if (type == "ivrnodes")
        return ivr;
    return none;
}

str account_column_file(str const& type, str const& column, int account)
{
    std::vector<str const*> const& columns = account_file_columns(type);
    for (size_t i = 0; i < columns.size(); i++) {
        if (column != *columns[i])
            continue;
        if (type == "acds")
            return str::sprintf("recordings/acd%d_%d.wav", int(i), account);
        if (type == "ivrnodes")
            return str::sprintf("recordings/ivr%d.wav", account);
        return i == 0 ? str::sprintf("recordings/att%d.wav", account)
                      : str::sprintf("recordings/att%d_%d.wav", int(i), account);
    }
    return str();
}

void clear_account_file(str const& type, str const& column, int account)
{
    str const file = account_column_file(type, column, account);
    if (file.empty())
        return;
    str::remove_file(file, false);
    int const row = users.get(account, users_type_index).value();
    table& t = get_table(type);
    if (row > 0 && t.has_row(row))
        t.set(row, column, str(), true, false);
}

str account_picture_file(int account) { return str::sprintf("recordings/img%d.bmp", account); }

std::unique_ptr<tar_stream> domain_stream(int domain)
{
    exporter x;
    str const id = id_text(domain);
    x.doc = str("<?xml version=\"1.0\"?>\r\n<domain>");

    cell_map cells;
    domains.get(domain, cells);
    drop_domain_secrets(cells);
    id_to_name(cells, domains_default_dialplan, dial_plan, dial_plan_name);
    id_to_name(cells, domains_moh, mohs, moh_name);
    x.doc += serialize_attributes(cells, str("domains"));

    for (int a : domain_alias.search_list(domain_alias_domain, id, 2147483647, 0, false))
        x.doc += str("<alias>") + xml_tree::txt2xml(domain_alias.get(a, domain_alias_name)) + str("</alias>");

    for (int a : adrbook.search_list(adrbook_domain, id, adrbook_user, str(), 2147483647, 0, false)) {
        adrbook.get(a, cells);
        cells.erase(adrbook_user);
        cells.erase(adrbook_domain);
        x.doc += serialize_attributes(cells, c_adrbook_element);
    }

    for (int account : users.search_list(users_domain, id, 2147483647, 0, false))
        export_account(x, account);

    for (int t : trunks.search_list(trunks_domain, id, 2147483647, 0, false)) {
        trunks.get(t, cells);
        for (str const* c : {&trunks_domain, &trunks_uuid, &trunks_status, &trunks_status_minor})
            cells.erase(*c);
        x.doc += serialize_attributes(cells, str("trunks"));
    }

    for (int plan : dial_plan.search_list(dial_plan_domain, id, 2147483647, 0, false)) {
        dial_plan.get(plan, cells);
        cells.erase(dial_plan_domain);
        x.doc += str("<dial_plan>") + serialize_attributes(cells, str());
        for (int entry : dial_plan_entry.search_list(dial_plan_entry_id, id_text(plan), 2147483647, 0, false)) {
            dial_plan_entry.get(entry, cells);
            cells.erase(dial_plan_entry_id);
            auto const trunk = cells.find(dial_plan_entry_trunk);
            if (trunk != cells.end() && trunk->second.is_number() && trunk->second.value() != 0) {
                str const name = trunks.get(trunk->second.value(), trunks_name);
                if (name.empty())
                    cells.erase(trunk);
                else
                    trunk->second = name;
            }
            x.doc += serialize_attributes(cells, str("dial_plan_entry"));
        }
        x.doc += str("</dial_plan>");
    }

    for (int list : button_lists.search_list(button_list_domain, id, 2147483647, 0, false)) {
        button_lists.get(list, cells);
        cells.erase(button_list_domain);
        x.doc += str("<button_list>") + serialize_attributes(cells, str());
        for (int button : buttons.search_list(buttons_profile, id_text(list), 2147483647, 0, false)) {
            buttons.get(button, cells);
            cells.erase(buttons_profile);
            auto const user = cells.find(buttons_user);
            if (user != cells.end() && user->second.is_number() && user->second.value() != 0) {
                int const account = user->second.value();
                str const name = user_alias.get(users.get(account, users_alias).value(), user_alias_name);
                if (name.empty())
                    cells.erase(user);
                else
                    user->second = name;
            }
            x.doc += serialize_attributes(cells, str("buttons"));
        }
        x.doc += str("</button_list>");
    }
    x.doc += str("</domain>");

    // The recordings are taken as they are now and read as the archive is
    // sent, without the lock: a domain of many hours is no more memory
    // than a piece.
    auto archive = std::make_unique<tar_stream>();
    archive->add_content(c_domain_xml, x.doc);
    for (auto const& [name, path] : x.members)
        if (path.empty() || !archive->add_file(name, path))
            archive->add_content(name, str());
    return archive;
}

str save_domain(int domain) { return domain_stream(domain)->whole(); }

bool check_domain_archive(str const& archive, std::map<str, str>& members)
{
    members.clear();
    auto refuse = [&members](str const& why) {
        log_msg(log_group::general, 2, str::sprintf("Domain import refused: %s", why));
        members.clear();
        return false;
    };
    if (archive.empty())
        return refuse(str("the archive is empty"));
    tar_reader reader(archive);
    while (reader.next()) {
        if (reader.named_elsewhere)
            return refuse(str::sprintf("member %s has its name in another header", reader.name));
        if (!tar_reader::is_file(reader.type))
            return refuse(str::sprintf("member %s is no regular file (a link or a directory)", reader.name));
        if (reader.name != c_domain_xml && !audio_number(reader.name))
            return refuse(str::sprintf("member %s is neither the document nor an audio number", reader.name));
        if (members.count(reader.name))
            return refuse(str::sprintf("member %s appears twice", reader.name));
        members[reader.name] = reader.content;
    }
    if (reader.problem != tar_reader::fault::none)
        return refuse(reader.describe());
    auto const doc = members.find(c_domain_xml);
    if (doc == members.end())
        return refuse(str("the archive holds no domain.xml"));
    xml_tree const root(doc->second, true);
    if (root.get_name() != c_domain_root)
        return refuse(str("the document's root is not \"domain\""));
    return true;
}

staged_domain_archive::~staged_domain_archive()
{
    if (folder.empty())
        return;
    remove_tree(folder);
    // The root goes with the last staging (another import's keeps it).
    ::rmdir(import_staging_root);
}

std::unique_ptr<staged_domain_archive> stage_domain_archive(str const& archive)
{
    // Each import its own folder: two may stage at once.
    static std::atomic<unsigned> next {0};
    auto staged = std::make_unique<staged_domain_archive>();
    std::map<str, str> members;
    if (!check_domain_archive(archive, members))
        return staged;
    str const folder = str(import_staging_root) + str("/") + id_text(int(++next % 1000000000u));
    remove_tree(folder);
    // The root may go between the two, with another import's staging.
    int made = -1;
    for (int attempt = 0; attempt < 3 && made != 0; attempt++) {
        ::mkdir(import_staging_root, 0700);
        made = ::mkdir(path_string(folder).c_str(), 0700);
    }
    if (made != 0) {
        log_msg(log_group::general, 0,
            str::sprintf("Domain import refused: the folder %s could not be made: %S", folder,
                str::arg_cstr(strerror(errno))));
        return staged;
    }
    staged->folder = folder;
    for (auto& [name, content] : members) {
        if (name == c_domain_xml) {
            staged->document = content;
            continue;
        }
        staged->audio_members++;
        if (content.empty())
            continue;
        // Written through a synced temporary file, so that what is linked
        // into place is whole on disk.
        if (!content.write_file(folder + str("/") + name)) {
            log_msg(log_group::general, 0,
                str::sprintf("Domain import refused: the audio member %s could not be written", name));
            return staged;
        }
        staged->audio.insert(name);
        content = str();
    }
    staged->valid = true;
    return staged;
}

void remove_domain_import_stagings() { remove_tree(str(import_staging_root)); }

bool load_domain(int domain, staged_domain_archive const& staged, account_setup_function setup_account)
{
    if (!domains.has_row(domain) || !staged.valid)
        return false;
    str const name = domains.get(domain, domains_name);
    xml_tree const root(staged.document, true);
    importer in {domain, id_text(domain), staged, setup_account, {}, {}, {}, {}, {}};
    in.load(root);
    in.bind();
    // The recordings' names on disk as durable as the rows that name them.
    for (str const& dir : in.dirs)
        sync_folder(dir);
    domains.set(domain, domains_name, name, true, false);
    return true;
}

bool load_domain(int domain, str const& archive, account_setup_function setup_account)
{
    std::unique_ptr<staged_domain_archive> const staged = stage_domain_archive(archive);
    return load_domain(domain, *staged, setup_account);
}
