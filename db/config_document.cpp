#include "db/config_document.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "db/backup.h"
#include "db/config.h"
#include "db/db.h"
#include "db/languages.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"

namespace {
// The element names of the configuration document (the same words the
// management SOAP API uses).
str const c_doc_column("Column");
str const c_doc_config("Config");
str const c_doc_delete_table("DeleteTable");
str const c_doc_set_setting("SetSetting");
str const c_doc_delete_directory("DeleteDirectory");
str const c_doc_set_entry("SetEntry");
} // namespace

namespace {

// The tables a document carries, in the order it carries them.
table* const document_tables[] = {&domains, &domain_alias, &users, &user_alias, &extensions, &attendants,
    &callingcards, &hunts, &hoots, &srvflags, &ivrnodes, &acds, &conferences, &dial_plan, &dial_plan_entry, &adrbook,
    &trunks, &colines, &mohs};

str const c_declaration("<?xml version=\"1.0\" standalone=\"yes\"?>\r\n");
// The folder of the trusted root certificates.
str const c_root_certificates_dir("certs");

// A text in one exact-size block: the lengths are summed first, then the
// bytes copied, so a table of many rows is not grown step by step.
class document_writer {
public:
    // Pass one counts, pass two writes.
    void start_writing()
    {
        if (total > INT_MAX) {
            failed = true;
            return;
        }
        w = out.writable(int(total));
        end = w + total;
        counting = false;
    }

    void raw(char const* s, int n)
    {
        if (counting) {
            total += n;
        } else if (!failed) {
            memcpy(w, s, size_t(n));
            w += n;
        }
    }
    void raw(str const& s) { raw(reinterpret_cast<char const*>(s.bytes()), s.length()); }
    // Element text: always escaped.
    void text(str const& s)
    {
        if (counting) {
            total += xml_tree::txt2xml_length(s);
        } else if (!failed) {
            long long const k = xml_tree::txt2xml_to(w, end, s);
            if (k < 0)
                failed = true;
            else
                w += k;
        }
    }
    // An attribute value in double quotes: escaped only when it holds a
    // double quote itself, otherwise as it stands.
    void quoted(str const& s)
    {
        raw("\"", 1);
        if (s.contains_char('"'))
            text(s);
        else
            raw(s);
        raw("\"", 1);
    }
    void number(int v)
    {
        char b[16];
        int const k = snprintf(b, sizeof b, "%d", v);
        raw(b, k);
    }

    // Empty when the text would not fit one str.
    str result()
    {
        if (failed || w != end)
            return str();
        return out;
    }

    long long counted() const { return total; }

    bool counting = true;

private:
    long long total = 0;
    bool failed = false;
    str out;
    unsigned char* w = nullptr;
    unsigned char* end = nullptr;
};

// A column that holds a password or a PIN: a page shows it masked.
bool is_secret_column(str const& table_name, str const& column)
{
    if (is_secret_account_column(table_name, column))
        return true;
    if (table_name == c_domains)
        return column == domains_email_pass || column == domains_prov_pass || column == domains_prov_pin;
    return table_name == c_trunks && column == trunks_reg_pass;
}

// A set secret as a page shows it.
str masked(str const& value) { return value.empty() ? str() : secret_mask; }

void write_settings(document_writer& d, str const (&values)[ctrl_settings::count], bool mask)
{
    for (int id = 0; id < ctrl_settings::count; id++) {
        d.raw("<SetSetting name=", 17);
        d.quoted(ctrl_setting_names[id]);
        d.raw(">", 1);
        d.text(mask && ctrl_setting_is_secret(ctrl_settings::setting(id)) ? masked(values[id]) : values[id]);
        d.raw("</SetSetting>", 13);
    }
}

void write_table_start(document_writer& d, str const& name)
{
    d.raw("<DeleteTable table=", 19);
    d.quoted(name);
    d.raw("/>", 2);
}

void write_row(document_writer& d, str const& name, std::map<str, int> const& columns, int id,
    table::row_cells const& cells, bool mask)
{
    d.raw("<SetEntry table=", 16);
    d.quoted(name);
    d.raw(" row=\"", 6);
    d.number(id);
    d.raw("\">", 2);
    // The column map is ordered by name, byte by byte.
    for (auto const& [column, pos] : columns) {
        d.raw("<Column name=", 13);
        d.quoted(column);
        d.raw(">", 1);
        if (pos < int(cells.size()))
            d.text(mask && is_secret_column(name, column) ? masked(cells[size_t(pos)]) : cells[size_t(pos)]);
        d.raw("</Column>", 9);
    }
    d.raw("</SetEntry>", 11);
}

void write_table(document_writer& d, table const& t, bool mask = false)
{
    write_table_start(d, t.name);
    for (auto const& [id, r] : t.rows)
        write_row(d, t.name, t.columns, id, r.cells, mask);
}

// The element name without a namespace prefix.
str local_name(str const& name)
{
    int colon = -1;
    for (int i = 0; i < name.length(); i++)
        if (name[i] == ':')
            colon = i;
    return colon < 0 ? name : name.substr(colon + 1);
}

// The decimal row id of a SetEntry; 0 for anything but digits. A number
// beyond any row id stays beyond it (the table refuses it) instead of
// wrapping onto a small one.
int row_id(str const& text)
{
    if (text.empty() || !text.is_number())
        return 0;
    long long v = 0;
    for (int i = 0; i < text.length(); i++) {
        int const c = text[i];
        if (c < '0' || c > '9')
            return 0;
        v = v * 10 + (c - '0');
        if (v > INT_MAX)
            return INT_MAX;
    }
    return int(v);
}

// The elements of a text one after the other, each whole: false when the
// text ends inside one (a document cut on the way), or holds anything but
// blanks after the last.
template <class Each> bool for_each_whole_element(str const& text, Each&& each)
{
    str rest = text;
    for (;;) {
        str const segment = xml_tree::get_first_segment(rest);
        if (segment.empty())
            return rest.strip(str::lws).empty();
        each(xml_tree(segment, false));
    }
}

// A SetEntry's columns by name (a later one of a name replaces the earlier);
// false when the entry is not whole.
bool read_columns(xml_tree const& e, std::map<str, str>& columns)
{
    return for_each_whole_element(e.get_body(), [&](xml_tree const& c) {
        if (!local_name(c.get_name()).icmp(c_doc_column))
            return;
        str const column = c.get_attribute(c_name);
        if (!column.empty())
            columns[column] = c.get_content();
    });
}

// One Config element's text into the document read so far, as applying it
// element by element would leave things. False when it is not whole.
bool read_config(str const& body, config_document& doc)
{
    bool whole = true;
    bool const elements_whole = for_each_whole_element(body, [&](xml_tree const& e) {
        str const name = local_name(e.get_name());
        if (name.icmp(c_doc_delete_table)) {
            config_document::table_change& t = doc.tables[e.get_attribute(c_table)];
            t.cleared = true;
            t.rows.clear();
        } else if (name.icmp(c_doc_set_setting)) {
            // The ids without a name are written with an empty one; read
            // back they would all land on the first of them, so only named
            // settings are set.
            str const setting = e.get_attribute(c_name);
            if (!setting.empty())
                doc.settings.emplace_back(setting, e.get_content());
        } else if (name.icmp(c_doc_delete_directory)) {
            str const dir = e.get_content();
            if (!dir.empty())
                doc.directories.push_back(dir);
        } else if (name.icmp(c_doc_set_entry)) {
            std::map<str, str> columns;
            if (!read_columns(e, columns)) {
                whole = false;
                return;
            }
            int const row = row_id(e.get_attribute(c_row));
            if (row == 0)
                return;
            config_document::row_change& r = doc.tables[e.get_attribute(c_table)].rows[row];
            // No column: the row goes, with what earlier entries set.
            if (columns.empty()) {
                r.reset = true;
                r.columns.clear();
                return;
            }
            for (auto& [column, value] : columns)
                r.columns[column] = std::move(value);
        }
    });
    return whole && elements_whole;
}

// The rows of a SetEntry sequence into a table, without writing.
void set_rows(table& t, config_document::table_change const& change, bool write)
{
    std::vector<table::column_value> values;
    for (auto const& [row, r] : change.rows) {
        if (r.reset && t.has_row(row))
            t.delete_row(row);
        // A name that is no column of the table is passed over; a row of
        // such names alone is not made.
        values.clear();
        for (auto const& [column, value] : r.columns)
            if (t.has_column(column))
                values.push_back({&column, &value});
        if (values.empty())
            continue;
        t.set_columns(row, values.data(), values.size(), false, false);
        // Only a row that is there is written: for a missing one write_row
        // would remove a file. Written behind once the daemon runs: the
        // rows' files go to disk in batches, off the lock.
        if (write && t.has_row(row))
            t.write_row(row, true);
    }
}

// Who a row of a table with secrets is, in this installation or any other:
// an account (an extension, a conference) by its name and its domain's
// name, a domain by its name, a trunk by its name and its domain's. A row id
// names another account in another installation: never a key. A row that
// two accounts claim is nobody's.
using row_owners = std::map<std::pair<str, int>, str>; // (table, row) -> who

void own_row(row_owners& owners, str const& table_name, int row, str const& who)
{
    auto const [at, added] = owners.emplace(std::make_pair(table_name, row), who);
    if (!added && at->second != who)
        at->second = str();
}

row_owners owners_now()
{
    row_owners owners;
    auto domain_name = [](str const& id) { return domains.get(id.value(), domains_name); };
    for (auto const& [id, r] : users.rows) {
        str const type = users.get(id, users_type_name);
        if (type != c_extensions && type != c_conferences)
            continue;
        int const alias = users.get(id, users_alias).value();
        str const name = user_alias.get(alias, user_alias_name);
        str const domain = domain_name(user_alias.get(alias, user_alias_domain));
        if (!name.empty() && !domain.empty())
            own_row(owners, type, users.get(id, users_type_index).value(), name + str("@") + domain);
    }
    for (auto const& [id, r] : domains.rows) {
        str const name = domains.get(id, domains_name);
        if (!name.empty())
            own_row(owners, c_domains, id, name);
    }
    for (auto const& [id, r] : trunks.rows) {
        str const name = trunks.get(id, trunks_name);
        if (!name.empty())
            own_row(owners, c_trunks, id, name + str("@") + domain_name(trunks.get(id, trunks_domain)));
    }
    return owners;
}

std::vector<std::pair<str, int>> secret_columns(table const& t)
{
    std::vector<std::pair<str, int>> secret;
    for (auto const& [column, pos] : t.columns)
        if (is_secret_column(t.name, column))
            secret.push_back({column, pos});
    return secret;
}

// The secrets of the tables' rows by owner and column, as they were before
// the document: a secret it sends as the page's mask keeps its value when
// the row is the same owner's.
using kept_secrets = std::map<std::pair<str, str>, str>; // (table and owner, column) -> secret

str owner_key(str const& table_name, str const& who) { return table_name + str("\n") + who; }

void keep_secrets(table const& t, row_owners const& owners, kept_secrets& kept)
{
    std::vector<std::pair<str, int>> const secret = secret_columns(t);
    if (secret.empty())
        return;
    for (auto const& [id, r] : t.rows) {
        auto const o = owners.find({t.name, id});
        if (o == owners.end() || o->second.empty())
            continue;
        for (auto const& [column, pos] : secret)
            if (pos < int(r.cells.size()) && !r.cells[size_t(pos)].empty())
                kept[{owner_key(t.name, o->second), column}] = r.cells[size_t(pos)];
    }
}

// The masked secrets of the rows a document set, once every table is as it
// leaves them (an account's row and its name and domain may come in other
// tables): the same owner's value here before. An owner this installation
// did not have keeps nobody's: an extension's password or PIN is drawn
// afresh ("*", which the repair after the document replaces), a domain's
// provisioning secrets are drawn by that repair too, any other secret stays
// empty.
void unmask_rows(table& t, std::vector<int> const& rows, row_owners const& owners, kept_secrets const& kept)
{
    std::vector<std::pair<str, int>> const secret = secret_columns(t);
    if (secret.empty())
        return;
    std::vector<std::pair<str, str>> values;
    for (int id : rows) {
        auto const r = t.rows.find(id);
        if (r == t.rows.end())
            continue;
        values.clear();
        auto const o = owners.find({t.name, id});
        str const who = o == owners.end() ? str() : o->second;
        for (auto const& [column, pos] : secret) {
            if (pos >= int(r->second.cells.size()) || r->second.cells[size_t(pos)] != secret_mask)
                continue;
            auto const k = who.empty() ? kept.end() : kept.find({owner_key(t.name, who), column});
            if (k != kept.end()) {
                values.push_back({column, k->second});
                last_config_document.masked++;
            } else {
                values.push_back({column, t.name == c_extensions ? str("*") : str()});
                last_config_document.masked_new++;
            }
        }
        for (auto const& [column, value] : values)
            t.set(id, column, value, false, false);
        if (!values.empty())
            t.write_row(id, true);
    }
}

// One table's rows as the document leaves them; ctrl_run_mutex held. The
// ids of the rows it set.
std::vector<int> apply_table(table& t, config_document::table_change& change)
{
    std::vector<int> ids;
    // An empty table that hands out 1 next is what deleting would make of
    // it: nothing to write.
    if (change.cleared && (t.size() > 0 || t.get_index() != 1))
        t.delete_row();
    if (!change.filled) {
        set_rows(t, change, true);
        for (auto const& [row, r] : change.rows)
            if (!r.columns.empty())
                ids.push_back(row);
        return ids;
    }
    // The cleared table is empty, as the filled one was before its rows:
    // the same rows, ids and indexes as setting them here, in one step.
    t.swap_rows(*change.filled);
    ids.reserve(t.rows.size());
    for (auto& [id, r] : t.rows) {
        r.dirty = true;
        ids.push_back(id);
    }
    for (int id : ids)
        t.write_row(id, true);
    // As a row set beyond the next id saves the moved one.
    if (!ids.empty())
        t.write_index();
    return ids;
}

void delete_directory(str const& dir)
{
    str path;
    if (!inside_working_dir(dir, path)) {
        log_msg(log_group::general, 0,
            str::sprintf("Loading Configuration: DeleteDirectory %s refused: it does not lie inside the working "
                         "directory",
                dir));
        return;
    }
    // Emptying the working directory takes the lock file, the log, the keys
    // and the default archive along: never, under any name.
    if (is_working_dir(path)) {
        log_msg(log_group::general, 0,
            str::sprintf("Loading Configuration: DeleteDirectory %s refused: it names the working directory "
                         "itself",
                dir));
        return;
    }
    // The rows of a table are the store's alone (a file taken from under it
    // is a row lost at the next start: the access list, the certificates),
    // and the root certificates are whom this installation trusts.
    str const first = path.get_field(0, '/');
    if (table_exists(first) || first == c_root_certificates_dir) {
        log_msg(log_group::general, 0,
            str::sprintf("Loading Configuration: DeleteDirectory %s refused: it holds this installation's tables "
                         "or trusted certificates",
                dir));
        return;
    }
    delete_dir(path);
}

} // namespace

str table::serialize() const
{
    document_writer d;
    for (int pass = 0; pass < 2; pass++) {
        write_table(d, *this);
        if (pass == 0)
            d.start_writing();
    }
    return d.result();
}

namespace {

// The text of a unit of a snapshot: exact size, counted first.
template <class Write> str unit_text(Write&& write)
{
    document_writer d;
    write(d);
    d.start_writing();
    write(d);
    return d.result();
}

} // namespace

// What a document is made from: the settings and the rows of its tables as
// they were when it was asked for.
struct config_snapshot {
    struct table_copy {
        str name;
        std::map<str, int> columns;
        std::vector<std::pair<int, table::row_cells>> rows;
    };
    bool mask = false;
    str values[ctrl_settings::count];
    std::vector<table_copy> tables;
};

namespace {

// Unit (0, 0) opens the document with the settings, (t, 0) clears table t
// (from 1), (t, r) is its row r (from 1), (tables + 1, 0) closes it.
void write_snapshot_unit(document_writer& d, config_snapshot const& s, size_t table, size_t row)
{
    if (table == 0) {
        d.raw(c_declaration);
        d.raw("<Config>", 8);
        write_settings(d, s.values, s.mask);
    } else if (table > s.tables.size()) {
        d.raw("</Config>", 9);
    } else if (row == 0) {
        write_table_start(d, s.tables[table - 1].name);
    } else {
        config_snapshot::table_copy const& c = s.tables[table - 1];
        auto const& [id, cells] = c.rows[row - 1];
        write_row(d, c.name, c.columns, id, cells, s.mask);
    }
}

// The unit after (table, row); false after the last.
bool next_snapshot_unit(config_snapshot const& s, size_t& table, size_t& row)
{
    if (table > s.tables.size())
        return false;
    if (table > 0 && row < s.tables[table - 1].rows.size()) {
        row++;
        return true;
    }
    table++;
    row = 0;
    return true;
}

} // namespace

config_document_stream::config_document_stream(bool mask)
    : snapshot(std::make_unique<config_snapshot>())
{
    snapshot->mask = mask;
    // The values are copied under their lock (handles only).
    config_mutex.lock();
    for (int id = 0; id < ctrl_settings::count; id++)
        snapshot->values[id] = ctrl_setting_values[id];
    config_mutex.unlock();
    // One block of cells per row is all that is copied under
    // ctrl_run_mutex; the text, many times their size, is made from the
    // copy.
    for (table const* t : document_tables) {
        config_snapshot::table_copy& c = snapshot->tables.emplace_back();
        c.name = t->name;
        c.columns = t->columns;
        c.rows.reserve(t->rows.size());
        for (auto const& [id, r] : t->rows)
            c.rows.emplace_back(id, r.cells);
    }
}

config_document_stream::~config_document_stream() = default;

void config_document_stream::measure()
{
    long long n = 0;
    size_t table = 0, row = 0;
    do {
        document_writer d;
        write_snapshot_unit(d, *snapshot, table, row);
        n += d.counted();
    } while (next_snapshot_unit(*snapshot, table, row));
    total = n;
}

str config_document_stream::next(int most)
{
    while (pending.length() - taken < most && !finished) {
        str const unit = unit_text([&](document_writer& d) { write_snapshot_unit(d, *snapshot, at_table, at_row); });
        if (taken > 0) {
            pending = pending.substr(taken);
            taken = 0;
        }
        pending += unit;
        finished = !next_snapshot_unit(*snapshot, at_table, at_row);
    }
    int const n = std::min(most, pending.length() - taken);
    str const piece = pending.substr(taken, n);
    taken += n;
    return piece;
}

str config_document_stream::whole()
{
    measure();
    if (total > INT_MAX)
        return str();
    str out;
    for (str piece = next(1 << 20); !piece.empty(); piece = next(1 << 20))
        out += piece;
    return out.length() == total ? out : str();
}

namespace {

str write_document(bool mask)
{
    config_document_stream doc(mask);
    return doc.whole();
}

} // namespace

str serialize_config() { return write_document(false); }

str serialize_config_for_page() { return write_document(true); }

void on_config_available(
    str const& tag, str const& address, str const& path, int status, str const& body, str const& content_type)
{
    if (status < 200 || status > 299) {
        log_msg(log_group::web, 2, str::sprintf("Loading Configuration: Server returned %d", status));
        return;
    }
    apply_fetched_config_document(address + path, body);
}

long long config_document_limit()
{
    long long rows = 0;
    for (table const* t : document_tables)
        rows += t->size();
    return config_document_floor + config_document_per_row * rows;
}

config_document start_config_document(str const& source)
{
    config_document doc;
    doc.source = source;
    // A document grows with every account: bounded by what the installation
    // holds, not by the backup archive's setting.
    doc.limit = config_document_limit();
    for (table const* t : document_tables)
        doc.empty_tables[t->name] = t->shadow_of();
    return doc;
}

bool read_config_document(str const& body, config_document& doc)
{
    doc.bytes = body.length();
    str const& source = doc.source;
    long long const limit = doc.limit;
    if (body.length() > limit) {
        doc.refused = str::sprintf("the document is larger than the limit of %d bytes",
            str::arg_int(int(std::min<long long>(limit, INT_MAX))));
        log_msg(log_group::general, 0,
            str::sprintf("Loading Configuration: The document from %s is refused: %d bytes, more than the "
                         "limit of %d; nothing applied",
                source, body.length(), int(std::min<long long>(limit, INT_MAX))));
        return false;
    }
    // An answer of text (a page of the server's, an error in words) is no
    // document at all, whatever became of it on the way.
    int first = 0;
    while (first < body.length() && (body[first] == ' ' || body[first] == '\t' || body[first] == '\r' ||
                                        body[first] == '\n'))
        first++;
    if (first == body.length() || body[first] != '<') {
        doc.refused = str("the answer is no configuration document: it is not XML");
        log_msg(log_group::general, 0,
            str::sprintf("Loading Configuration: The answer from %s is no XML document (%d bytes); nothing applied",
                source, body.length()));
        return false;
    }
    bool whole = true;
    bool const top_whole = for_each_whole_element(body, [&](xml_tree const& e) {
        if (whole && local_name(e.get_name()).icmp(c_doc_config)) {
            whole = read_config(e.get_body(), doc);
            doc.configs++;
        }
    });
    if (!whole || !top_whole) {
        doc.refused = str("the document was cut off on the way: it is not whole");
        log_msg(log_group::general, 0,
            str::sprintf("Loading Configuration: The document from %s ends inside an element (%d bytes): it is "
                         "not whole; nothing applied",
                source, body.length()));
        doc.configs = 0;
        doc.settings.clear();
        doc.directories.clear();
        doc.tables.clear();
        return false;
    }
    // The rows of the tables it clears are set here, into tables declared
    // as the real ones: the work that grows with the document stays off
    // ctrl_run_mutex.
    for (auto& [name, change] : doc.tables) {
        auto const empty = doc.empty_tables.find(name);
        if (!change.cleared || empty == doc.empty_tables.end())
            continue;
        change.filled = std::move(empty->second);
        set_rows(*change.filled, change, false);
        change.rows.clear();
    }
    return true;
}

int apply_config_document(config_document& doc)
{
    last_config_document = config_document_report();
    if (doc.configs == 0) {
        last_config_document.refused = doc.refused.empty() ? str("it holds no Config element") : doc.refused;
        return 0;
    }
    last_config_document.configs = doc.configs;
    log_msg(log_group::general, 1,
        str::sprintf("Loading Configuration: Applying the document from %s (%d bytes)", doc.source,
            str::arg_int(int(std::min<long long>(doc.bytes, INT_MAX)))));
    // One save after the last setting, not one per setting: a whole
    // document sets every one of them.
    bool settings_changed = false;
    for (auto const& [name, value] : doc.settings) {
        ctrl_settings::setting const id = ctrl_variable_lookup(name);
        if (id == ctrl_settings::not_found)
            continue;
        if (char const* why = setting_kept_from_document(id, value, doc.fetched)) {
            // The same value as here is no value kept.
            if (value == ctrl_read_registry(id))
                continue;
            str const& own_name = ctrl_setting_names[id];
            if (value == secret_mask)
                last_config_document.masked++;
            else if (std::find(last_config_document.kept.begin(), last_config_document.kept.end(), own_name) ==
                last_config_document.kept.end())
                last_config_document.kept.push_back(own_name);
            log_msg(log_group::general, 1,
                str::sprintf("Loading Configuration: %s kept as it is here: %S", own_name, str::arg_cstr(why)));
            continue;
        }
        ctrl_write_registry(id, value, false);
        settings_changed = true;
    }
    if (settings_changed)
        save_config();
    for (str const& dir : doc.directories)
        delete_directory(dir);
    std::vector<std::pair<table*, config_document::table_change*>> changed;
    for (auto& [name, change] : doc.tables) {
        if (!table_exists(name))
            continue;
        if (char const* why = table_kept_from_document(name, doc.fetched)) {
            last_config_document.kept.push_back(name);
            log_msg(log_group::general, 1,
                str::sprintf("Loading Configuration: the table %s kept as it is here: %S", name, str::arg_cstr(why)));
            continue;
        }
        changed.emplace_back(&get_table(name), &change);
    }
    // Whose each secret is, before any table changes.
    row_owners const owners_before = owners_now();
    kept_secrets kept;
    for (auto const& [t, change] : changed)
        keep_secrets(*t, owners_before, kept);
    std::vector<std::pair<table*, std::vector<int>>> set;
    for (auto const& [t, change] : changed)
        set.emplace_back(t, apply_table(*t, *change));
    row_owners const owners_after = owners_now();
    for (auto const& [t, rows] : set)
        unmask_rows(*t, rows, owners_after, kept);
    return doc.configs;
}

namespace {

int read_and_apply(config_document& doc, str const& body)
{
    if (!read_config_document(body, doc) || !hold_config_document(doc, body)) {
        last_config_document = config_document_report();
        last_config_document.refused = doc.refused;
        return 0;
    }
    int const applied = apply_config_document(doc);
    release_held_config_documents();
    return applied;
}

} // namespace

int apply_config_document(str const& source, str const& body)
{
    config_document doc = start_config_document(source);
    return read_and_apply(doc, body);
}

int apply_fetched_config_document(str const& source, str const& body)
{
    config_document doc = start_config_document(source);
    doc.fetched = true;
    return read_and_apply(doc, body);
}

void process_config(str const& body)
{
    config_document doc;
    doc.source = str("a Config element");
    if (!read_config(body, doc)) {
        log_msg(log_group::general, 0, str("Loading Configuration: A Config element is not whole; nothing applied"));
        return;
    }
    doc.configs = 1;
    apply_config_document(doc);
}

// ---- documents held until their rows are written ----

namespace {

// "config-held-<n>.xml", or "config-held-<n>-fetched.xml" for a document
// from elsewhere (which keeps this installation's ports and trust): the
// body as it came, nothing else, so that holding it copies nothing.
str const c_held_prefix("config-held-");
str const c_held_fetched("-fetched.xml");
str const c_held_own(".xml");

std::mutex held_mutex;       // a leaf lock
long long held_next = 0;     // 0: not yet counted from the working directory
std::vector<str> held_names; // held and not yet released

struct held_document {
    long long number = 0;
    str name;
    bool fetched = false;
};

// The held documents in the working directory, oldest first.
std::vector<held_document> held_on_disk()
{
    std::vector<held_document> found;
    for_each_dir_entry(str("."), [&](str const& name, str const&, bool is_dir) {
        if (is_dir || name.length() <= c_held_prefix.length() || name.leftstr(c_held_prefix.length()) != c_held_prefix)
            return;
        str const rest = name.substr(c_held_prefix.length());
        int digits = 0;
        long long number = 0;
        while (digits < rest.length() && digits < 15 && rest[digits] >= '0' && rest[digits] <= '9')
            number = number * 10 + (rest[digits++] - '0');
        str const tail = rest.substr(digits);
        if (digits == 0 || (tail != c_held_fetched && tail != c_held_own))
            return;
        found.push_back({number, name, tail == c_held_fetched});
    });
    std::sort(found.begin(), found.end(),
        [](held_document const& a, held_document const& b) { return a.number < b.number; });
    return found;
}

// The renames and removals of the working directory survive a power cut.
void sync_working_dir()
{
    int const fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

void remove_held(std::vector<str> const& names)
{
    for (str const& name : names)
        str::remove_file(name, true);
    if (!names.empty())
        sync_working_dir();
}

} // namespace

bool hold_config_document(config_document& doc, str const& body)
{
    str name;
    {
        std::lock_guard<std::mutex> l(held_mutex);
        if (held_next == 0) {
            held_next = 1;
            for (held_document const& h : held_on_disk())
                held_next = std::max(held_next, h.number + 1);
        }
        name = c_held_prefix + str::sprintf("%d", str::arg_int(int(held_next++ % 1000000000))) +
            (doc.fetched ? c_held_fetched : c_held_own);
    }
    if (!body.write_file(name)) {
        doc.refused = str("the document could not be kept on disk until it is written");
        log_msg(log_group::general, 0,
            str::sprintf("Loading Configuration: The document from %s could not be kept on disk until it is "
                         "written; nothing applied",
                doc.source));
        return false;
    }
    sync_working_dir();
    std::lock_guard<std::mutex> l(held_mutex);
    held_names.push_back(name);
    return true;
}

void release_held_config_documents()
{
    std::vector<str> names;
    {
        std::lock_guard<std::mutex> l(held_mutex);
        names.swap(held_names);
    }
    if (!names.empty())
        when_tables_written([names] { remove_held(names); });
}

int resume_held_config_documents(std::function<void(str const&, str const&, bool)> const& apply)
{
    std::vector<held_document> const held = held_on_disk();
    std::vector<str> names;
    for (held_document const& h : held) {
        names.push_back(h.name);
        str const body = str::read_file(h.name, true);
        log_msg(log_group::general, 0,
            str::sprintf("Loading Configuration: %s was applied but not yet written when the exchange stopped: "
                         "applied again",
                h.name));
        apply(h.name, body, h.fetched);
    }
    {
        std::lock_guard<std::mutex> l(held_mutex);
        held_next = held.empty() ? std::max(held_next, 1LL) : std::max(held_next, held.back().number + 1);
    }
    if (!names.empty())
        when_tables_written([names] { remove_held(names); });
    return int(held.size());
}

config_document_report last_config_document;

namespace {

// This machine's own: what it listens on and where, and the login of its
// system administrator.
bool receivers_own_setting(ctrl_settings::setting id)
{
    switch (id) {
    case ctrl_settings::ip_http_port:
    case ctrl_settings::ip_https_port:
    case ctrl_settings::ip_sip_udp_port:
    case ctrl_settings::ip_sip_tcp_port:
    case ctrl_settings::ip_sip_tls_port:
    case ctrl_settings::ip_snmp_port:
    case ctrl_settings::ip_tftp_port:
    case ctrl_settings::ip_ldap_port:
    case ctrl_settings::ip_ntp_port:
    case ctrl_settings::port_begin:
    case ctrl_settings::port_end:
    case ctrl_settings::port_bind4:
    case ctrl_settings::port_bind6:
    case ctrl_settings::ip_manual_ip1:
    case ctrl_settings::ip_manual_ip2:
    case ctrl_settings::pw_user:
    case ctrl_settings::pw_pass:
        return true;
    default:
        return false;
    }
}

// Whom this machine trusts, and with what: the addresses trusted for
// management, passwords, SNMP, tunnels and configuration orders, the
// authorities it checks servers against. A document is the sender's word:
// taking these from it would let the sender name itself trusted.
bool receivers_trust_setting(ctrl_settings::setting id)
{
    switch (id) {
    case ctrl_settings::pw_trusted:
    case ctrl_settings::soap_trusted_ip:
    case ctrl_settings::snmp_trusted_ip:
    case ctrl_settings::tunnel_peers:
    case ctrl_settings::message_management:
    case ctrl_settings::config_order_ip:
    case ctrl_settings::web_client_authorities:
    case ctrl_settings::smtp_authority:
        return true;
    default:
        return false;
    }
}

// How this machine protects itself: its black list's bounds, whether an
// empty password logs in, where its log goes. A sender that raised the
// attempts, shortened the time, let empty passwords in or sent the log
// (logins and addresses) to a server of its own would have opened this
// machine as surely as if it had named itself trusted.
bool receivers_protection_setting(ctrl_settings::setting id)
{
    switch (id) {
    case ctrl_settings::blacklist_expires:
    case ctrl_settings::blacklist_attempts:
    case ctrl_settings::blacklist_period:
    case ctrl_settings::blacklist_window:
    case ctrl_settings::allow_empty_passwords:
    case ctrl_settings::syslog_server_ip:
        return true;
    default:
        return false;
    }
}

// Settings that name a file, or a pattern of file names, that the daemon
// opens, writes, removes or serves.
bool file_name_setting(ctrl_settings::setting id)
{
    switch (id) {
    case ctrl_settings::log_filename:
    case ctrl_settings::cdr_file_name:
    case ctrl_settings::record_location:
    case ctrl_settings::pnp_description:
    case ctrl_settings::ring_description:
    case ctrl_settings::app_logo:
        return true;
    default:
        return false;
    }
}

} // namespace

char const* table_kept_from_document(str const& name, bool fetched)
{
    // The access and black list, this installation's own key and the
    // certificates its administrator approved: whom it trusts, as the
    // trusted addresses are.
    if (fetched && (name == accesslist.name || name == certificates.name))
        return "whom this installation trusts stays its own";
    return nullptr;
}

char const* setting_kept_from_document(ctrl_settings::setting id, str const& value, bool fetched)
{
    if (fetched && receivers_own_setting(id))
        return id == ctrl_settings::pw_user || id == ctrl_settings::pw_pass
            ? "the system administrator's login stays this installation's"
            : "a listen port or address stays this installation's";
    if (fetched && receivers_trust_setting(id))
        return "whom this installation trusts stays its own";
    if (fetched && receivers_protection_setting(id))
        return "this installation's protections stay its own";
    if (value == secret_mask && ctrl_setting_is_secret(id))
        return "the mask of a secret leaves it unchanged";
    str path;
    if (file_name_setting(id) && !value.empty() &&
        (value.contains_char('\\') || value.contains_char(':') || !inside_working_dir(value, path) || is_working_dir(path)))
        return "a file name stays inside the working directory";
    return nullptr;
}

str kept_in_words(std::vector<str> const& names)
{
    std::vector<str> words;
    for (str const& name : names) {
        str word;
        ctrl_settings::setting const id = ctrl_variable_lookup(name);
        if (id == ctrl_settings::pw_user || id == ctrl_settings::pw_pass)
            word = str("system administrator's login");
        else if (id != ctrl_settings::not_found && receivers_own_setting(id))
            word = str("listen ports and addresses");
        else if (id != ctrl_settings::not_found && receivers_trust_setting(id))
            word = str("trusted addresses and authorities");
        else if (id != ctrl_settings::not_found && receivers_protection_setting(id))
            word = str("protections (black-list bounds, empty passwords, syslog server)");
        else if (id != ctrl_settings::not_found && file_name_setting(id))
            word = str("file names (a name leading out of the working folder is not taken)");
        else if (name == accesslist.name)
            word = str("access and black lists");
        else if (name == certificates.name)
            word = str("certificates");
        else
            word = name;
        if (std::find(words.begin(), words.end(), word) == words.end())
            words.push_back(word);
    }
    str text;
    for (str const& word : words)
        text += (text.empty() ? str() : str(", ")) + word;
    return text;
}

void delete_dir(str const& dir)
{
    for_each_dir_entry(dir, [](str const& name, str const& path, bool is_dir) {
        if (!is_dir)
            str::remove_file(path, true);
        else if (name[0] != '.')
            delete_dir(path);
    });
}
