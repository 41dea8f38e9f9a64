// A persistent table's directory: "index.txt" with the next row id and one
// file per row, in XML or in TLVB. Row files also arrive inside backup
// archives, so every reader here is bounded by the bytes it was given and a
// damaged file yields what can be read of it, never a failure of the load.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/db.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "foundation/locks.h"

str const c_index_file("/index.txt");
str const c_table_file("/table.xml");
str const c_xml(".xml");
str const c_tlvb("TLVB");
str const c_row("row");
str const c_table("table");
str const c_index("index");

namespace {

constexpr char xml_header[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
constexpr int xml_header_length = int(sizeof xml_header) - 1;
// A TLVB record keeps the column name's length in two bytes.
constexpr int max_tlvb_name = 0xffff;

inline unsigned char* put(unsigned char* w, void const* p, int n)
{
    memcpy(w, p, size_t(n));
    return w + n;
}
inline unsigned char* put(unsigned char* w, str const& s) { return put(w, s.bytes(), s.length()); }

// The number as str::value reads it (blanks, a sign, the digits up to the
// first other byte), but saturated instead of wrapped: above INT_MAX it is
// INT_MAX + 1.
long long read_decimal(str const& s)
{
    unsigned char const* p = s.bytes();
    int const n = s.length();
    int i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t'))
        i++;
    if (i < n && p[i] == '+')
        i++;
    bool negative = false;
    if (i < n && p[i] == '-') {
        negative = true;
        i++;
    }
    long long v = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; i++)
        if ((v = v * 10 + (p[i] - '0')) > INT_MAX)
            return INT_MAX + 1LL;
    return negative ? -v : v;
}

// The row id a directory entry names: the decimal part before the first ".",
// which must be followed by exactly ".xml". -1 for every other entry. The
// id is read without wrapping (above INT_MAX it is INT_MAX + 1), so that a
// long number cannot alias a small id; it may be 0 or beyond max_row_id.
long long entry_id(str const& listing, int a, int b)
{
    unsigned char const* p = listing.bytes() + a;
    int const n = b - a;
    void const* dot = memchr(p, '.', size_t(n));
    if (!dot)
        return -1;
    int const k = int(static_cast<unsigned char const*>(dot) - p);
    if (n - k != c_xml.length() || memcmp(p + k, c_xml.bytes(), size_t(c_xml.length())) != 0)
        return -1;
    str const part = listing.view(a, a + k);
    if (!part.is_number())
        return -1;
    return read_decimal(part);
}

// A temporary left by a process that died while rewriting a row or the
// index: "<id>.xml.tmp" or "index.txt.tmp", and six more characters.
bool stale_temporary(str const& listing, int a, int b)
{
    static char const row_tag[] = ".xml.tmp";
    static char const index_tag[] = "index.txt.tmp";
    int const row_len = int(sizeof row_tag - 1);
    int const index_len = int(sizeof index_tag - 1);
    unsigned char const* p = listing.bytes() + a;
    int const n = b - a;
    if (n == index_len + 6 && memcmp(p, index_tag, size_t(index_len)) == 0)
        return true;
    int digits = 0;
    while (digits < n && p[digits] >= '0' && p[digits] <= '9')
        digits++;
    return digits > 0 && n == digits + row_len + 6 && memcmp(p + digits, row_tag, size_t(row_len)) == 0;
}

void pause_ms(int ms)
{
    timespec t = {ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) { }
}

// Big-endian number of `size` bytes at pos; bytes beyond the end count as 0.
unsigned long long read_be(unsigned char const* p, int n, int pos, int size)
{
    unsigned long long v = 0;
    for (int k = 0; k < size; k++)
        v = (v << 8) | (pos + k < n ? p[pos + k] : 0);
    return v;
}

str row_path_of(str const& name, int id)
{
    return str::sprintf("%s/%d%s", str::arg_str(name), str::arg_int(id), str::arg_str(c_xml));
}

bool path_exists(str const& path)
{
    str p = path;
    return ::access(p.c_str(), F_OK) == 0;
}

// Whether the file is a regular file holding no bytes (and so was read
// whole, as nothing).
bool empty_file(str const& path)
{
    str p = path;
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// Keeps the bytes of a row file that cannot be read whole beside it, under
// its name with ".bad", for whoever mends it; an earlier copy with other
// bytes is kept too, the new one taking ".bad.1" and on. The name of the
// copy, or empty when none could be made.
str copy_aside(str const& path, str const& content)
{
    str const bad = path + str(".bad");
    for (int n = 0; n < 10; n++) {
        str const copy = n == 0 ? bad : bad + str::sprintf(".%d", str::arg_int(n));
        if (path_exists(copy)) {
            if (str::read_file(copy, true) == content && (!content.empty() || empty_file(copy)))
                return copy;
            continue;
        }
        return content.write_file(copy) ? copy : str();
    }
    return str();
}

bool table_files_is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

str const c_blanks(" \t\r\n");

bool only_blanks(str const& s)
{
    for (int i = 0; i < s.length(); i++)
        if (!table_files_is_blank(s.bytes()[i]))
            return false;
    return true;
}

// A declaration or comment: read over, as the parser does.
bool is_aside(str const& segment)
{
    unsigned char const* p = segment.bytes();
    int const n = segment.length();
    return n >= 2 && p[0] == '<' && (p[1] == '?' || p[1] == '!');
}

// A segment (without blanks around it) that holds one whole element of that
// name: "<name ...>...</name>" or "<name .../>".
bool whole_element(str const& segment, str const& name)
{
    unsigned char const* p = segment.bytes();
    int const n = segment.length();
    int const k = name.length();
    if (k == 0 || n < k + 3 || p[0] != '<')
        return false;
    void const* gt = memchr(p, '>', size_t(n));
    if (gt == p + n - 1 && p[n - 2] == '/')
        return true;
    return n >= 2 * k + 5 && p[n - k - 3] == '<' && p[n - k - 2] == '/' &&
        memcmp(p + n - k - 1, name.bytes(), size_t(k)) == 0 && p[n - 1] == '>';
}

// Reads the XML row form, handing each child element to cell(name, child);
// false when anything is lost: only declarations, comments and blanks may
// stand around a whole root "row", whose children must be whole elements
// with blanks (or comments) between them. A file cut short, or with text
// that nothing reads, fails.
template <class Cell> bool read_xml_row(str const& content, Cell&& cell)
{
    str rest = content;
    str root;
    for (;;) {
        str const segment = xml_tree::get_first_segment(rest).strip(c_blanks);
        if (segment.empty())
            return false;
        if (!is_aside(segment)) {
            root = segment;
            break;
        }
    }
    if (!only_blanks(rest) || !whole_element(root, c_row))
        return false;
    xml_tree const r(root, false);
    if (r.get_name() != c_row)
        return false;
    str body = r.get_body();
    while (!body.empty()) {
        str const segment = xml_tree::get_first_segment(body).strip(c_blanks);
        if (segment.empty())
            return only_blanks(body);
        if (is_aside(segment))
            continue;
        xml_tree const child(segment, false);
        if (!whole_element(segment, child.name))
            return false;
        cell(child.name, child);
    }
    return true;
}

// Reads the TLVB form, handing each record to cell(name, value); false when
// the records do not fill the bytes exactly.
template <class Cell> bool read_tlvb_row(str const& content, Cell&& cell)
{
    unsigned char const* p = content.bytes();
    int const len = content.length();
    long long pos = c_tlvb.length();
    while (pos < len) {
        if (len - pos < 2)
            return false;
        long long const name_length = (long long)read_be(p, len, int(pos), 2);
        if (len - pos - 2 < name_length + 4)
            return false;
        str const column = content.view(int(pos + 2), int(pos + 2 + name_length));
        pos += 2 + name_length;
        long long const value_length = (long long)read_be(p, len, int(pos), 4);
        if (len - pos - 4 < value_length)
            return false;
        cell(column, content.view(int(pos + 4), int(pos + 4 + value_length)));
        pos += 4 + value_length;
    }
    return true;
}

// The XML form: header, then the non-empty cells in column name order.
str xml_form(std::map<str, int> const& columns, std::vector<str> const& cells)
{
    long long total = xml_header_length;
    bool any = false;
    for (auto const& [column, pos] : columns) {
        if (size_t(pos) >= cells.size() || cells[size_t(pos)].empty())
            continue;
        any = true;
        total += 2LL * column.length() + 5 + xml_tree::txt2xml_length(cells[size_t(pos)]);
    }
    total += any ? 11 : 6; // "<row>" "</row>" or "<row/>"
    if (total > INT_MAX)
        return str();
    str r;
    unsigned char* w = r.writable(int(total));
    unsigned char const* const end = w + total;
    w = put(w, xml_header, xml_header_length);
    if (!any) {
        put(w, "<row/>", 6);
        return r;
    }
    w = put(w, "<row>", 5);
    for (auto const& [column, pos] : columns) {
        if (size_t(pos) >= cells.size() || cells[size_t(pos)].empty())
            continue;
        *w++ = '<';
        w = put(w, column);
        *w++ = '>';
        long long const escaped = xml_tree::txt2xml_to(w, end, cells[size_t(pos)]);
        if (escaped < 0)
            return str();
        w += escaped;
        *w++ = '<';
        *w++ = '/';
        w = put(w, column);
        *w++ = '>';
    }
    put(w, "</row>", 6);
    return r;
}

// The TLVB form: "TLVB", then (name length, name, value length, value) per
// non-empty cell in column name order, lengths big-endian.
str tlvb_form(std::map<str, int> const& columns, std::vector<str> const& cells)
{
    long long total = c_tlvb.length();
    for (auto const& [column, pos] : columns) {
        if (size_t(pos) >= cells.size() || cells[size_t(pos)].empty() || column.length() > max_tlvb_name)
            continue;
        total += 6LL + column.length() + cells[size_t(pos)].length();
    }
    if (total > INT_MAX)
        return str();
    str r;
    unsigned char* w = r.writable(int(total));
    w = put(w, c_tlvb);
    for (auto const& [column, pos] : columns) {
        if (size_t(pos) >= cells.size() || cells[size_t(pos)].empty() || column.length() > max_tlvb_name)
            continue;
        str const& v = cells[size_t(pos)];
        unsigned const n = unsigned(column.length());
        unsigned const l = unsigned(v.length());
        *w++ = (unsigned char)(n >> 8);
        *w++ = (unsigned char)n;
        w = put(w, column);
        *w++ = (unsigned char)(l >> 24);
        *w++ = (unsigned char)(l >> 16);
        *w++ = (unsigned char)(l >> 8);
        *w++ = (unsigned char)l;
        w = put(w, v);
    }
    return r;
}

}

str row_file_content(std::map<str, int> const& columns, std::vector<str> const& cells, bool binary)
{
    return binary ? tlvb_form(columns, cells) : xml_form(columns, cells);
}

str row_file_path(str const& name, int id) { return row_path_of(name, id); }

void table::read_table(str const& dir, int pause, int every)
{
    // Changes still queued reach the disk before it is read again; no write
    // of an earlier batch is left to land in the directory meanwhile.
    flush_tables();
    rows.clear();
    for (auto& [pos, index] : indexes)
        index.clear();
    damaged.clear();
    next_id = 1;
    // Nothing of this directory has been saved yet (a restore may have put
    // another one in its place): the next write_index writes the file.
    saved_next_id = 0;
    name = dir;
    read_index();
    // A nameless table would read the file-system root.
    if (!persistent || name.empty())
        return;
    if (every < 1)
        every = 1;

    str const listing = str::get_dir(name);
    unsigned char const* p = listing.bytes();
    int const n = listing.length();
    int counted = 0;
    long long highest = 0;
    for (int at = 0; at < n;) {
        void const* cr = memchr(p + at, '\r', size_t(n - at));
        int const e = cr ? int(static_cast<unsigned char const*>(cr) - p) : n;
        long long const id = entry_id(listing, at, e);
        if (id < 0) {
            // The listing was taken after the flush above, with no batch of
            // the writer in progress: such a file is never one that a write
            // still needs.
            if (stale_temporary(listing, at, e))
                str::remove_file(name + str("/") + listing.view(at, e), true);
            at = e + 2;
            continue;
        }
        str const entry = listing.view(at, e);
        at = e + 2;
        if (id > max_row_id) {
            // From an archive or an older version: left on disk, unread.
            log_msg(log_group::general, 0,
                str::sprintf(
                    "Row file %s/%s has an id out of range, not loaded", str::arg_str(name), str::arg_str(entry)));
            if (id <= INT_MAX)
                damaged.insert(int(id));
        } else if (id > 0) {
            read_row(int(id));
            if (id > highest)
                highest = id;
        }
        if (pause > 0 && ++counted >= every) {
            counted = 0;
            ctrl_run_mutex.must_own("read_table");
            ctrl_run_mutex.unlock();
            pause_ms(pause);
            ctrl_run_mutex.lock();
        }
    }
    // An index file that is missing or fell behind must not let a new row
    // take the id of a stored one, damaged or not.
    if (next_id <= highest)
        next_id = int(highest + 1);
}

void table::read_ids()
{
    read_index();
    if (!persistent || name.empty())
        return;
    str const listing = str::get_dir(name);
    unsigned char const* p = listing.bytes();
    int const n = listing.length();
    long long highest = 0;
    for (int at = 0; at < n;) {
        void const* cr = memchr(p + at, '\r', size_t(n - at));
        int const e = cr ? int(static_cast<unsigned char const*>(cr) - p) : n;
        long long const id = entry_id(listing, at, e);
        if (id <= max_row_id && id > highest)
            highest = id;
        at = e + 2;
    }
    if (next_id <= highest)
        next_id = int(highest + 1);
}

void table::read_index()
{
    if (name.empty())
        return;
    str const content = str::read_file(name + c_index_file, true);
    if (content.empty())
        return;
    // Ids below 1 are never handed out. A number beyond the id range (one
    // above the highest id means the ids are used up) is refused: next_id
    // starts from 1, and the loader raises it above every row on disk.
    long long const v = read_decimal(content);
    if (v > max_row_id + 1LL)
        log_msg(log_group::general, 0,
            str::sprintf("Table %s: next row id in %s%s out of range, ignored", str::arg_str(name), str::arg_str(name),
                str::arg_str(c_index_file)));
    next_id = v < 1 || v > max_row_id + 1LL ? 1 : int(v);
}

void table::read_row(int id)
{
    if (id < 1 || id > max_row_id || name.empty())
        return;
    str const path = row_path_of(name, id);
    str const content = str::read_file(path, true);
    if (content.empty() && !path_exists(path))
        return; // gone since the directory was listed
    // The cells go into the row only once the whole file has been read.
    std::vector<std::pair<int, str>> found;
    auto position = [&](str const& column) { return get_column(column); };
    bool whole = false;
    if (content.length() >= c_tlvb.length() && memcmp(content.bytes(), c_tlvb.bytes(), size_t(c_tlvb.length())) == 0)
        whole = read_tlvb_row(content, [&](str const& column, str const& value) {
            int const pos = column.empty() ? -1 : position(column);
            if (pos >= 0)
                found.emplace_back(pos, value);
        });
    else if (!content.empty())
        whole = read_xml_row(content, [&](str const& column, xml_tree const& child) {
            int const pos = position(column);
            if (pos >= 0)
                found.emplace_back(pos, child.get_content());
        });
    if (!whole) {
        // Kept as it is on disk and left out: a row made of part of it would
        // be written back over it at its next change, and a row missing for
        // this start is not a row deleted (see `damaged`).
        damaged.insert(id);
        str const copy = content.empty() && !empty_file(path) ? str() : copy_aside(path, content);
        if (copy.empty())
            log_msg(log_group::general, 0,
                str::sprintf("Row file %s could not be read whole, not loaded", str::arg_str(path)));
        else
            log_msg(log_group::general, 0,
                str::sprintf("Row file %s could not be read whole, not loaded; copied to %s", str::arg_str(path),
                    str::arg_str(copy)));
        return;
    }
    damaged.erase(id);
    auto [it, created] = rows.try_emplace(id);
    row& r = it->second;
    // A row read again (two entries naming one id, or a row made during a
    // pause) must not stand twice in an index.
    if (!created)
        remove_from_indexes_nolock(r);
    if (r.cells.size() < columns.size())
        r.cells.resize(columns.size());
    for (auto const& [pos, value] : found)
        r.cells.set(size_t(pos), value);
    add_to_indexes_nolock(id, r);
}

void table::write_row(int id, bool run_trigger)
{
    if (id == 0 || !persistent)
        return;
    if (!name.empty()) {
        auto it = rows.find(id);
        // A missing row has its file removed; a clean one is up to date.
        if (it == rows.end() || it->second.dirty)
            queue_row_nolock(id);
    }
    if (run_trigger && trigger)
        trigger(name, id);
}

void table::write_index()
{
    if (!persistent || name.empty() || next_id == saved_next_id)
        return;
    if (id_block > 1) {
        // Within the ids the file reserved already: nothing to write. Back
        // below them (the table was emptied, ids start again at 1): the
        // file says so exactly, as any table's.
        if (saved_next_id != 0 && next_id < saved_next_id && next_id > saved_next_id - id_block)
            return;
        if (saved_next_id != 0 && next_id <= saved_next_id - id_block)
            saved_next_id = next_id;
        else
            saved_next_id = int(std::min<long long>((long long)next_id + id_block, max_row_id + 1LL));
    } else
        saved_next_id = next_id;
    queue_index_nolock();
}

int table::index_value() const
{
    // A failed write cleared the reservation: the next id itself then.
    return id_block > 1 ? std::max(saved_next_id, next_id) : next_id;
}

void table::write_description()
{
    if (!persistent || name.empty())
        return;
    static str const index_attribute(" index=\"true\"");
    long long total = xml_header_length;
    for (auto const& [column, pos] : columns)
        total += 11 + xml_tree::txt2xml_length(column) + (indexes.count(pos) ? index_attribute.length() : 0);
    total += columns.empty() ? 8 : 15; // "<table/>" or "<table>" "</table>"
    if (total > INT_MAX)
        return;
    str r;
    unsigned char* w = r.writable(int(total));
    unsigned char const* const end = w + total;
    w = put(w, xml_header, xml_header_length);
    if (columns.empty()) {
        put(w, "<table/>", 8);
    } else {
        w = put(w, "<table>", 7);
        for (auto const& [column, pos] : columns) {
            w = put(w, "<row", 4);
            if (indexes.count(pos))
                w = put(w, index_attribute);
            *w++ = '>';
            long long const escaped = xml_tree::txt2xml_to(w, end, column);
            if (escaped < 0)
                return;
            w += escaped;
            w = put(w, "</row>", 6);
        }
        put(w, "</table>", 8);
    }
    r.write_file(name + c_table_file);
}

void table::read_description()
{
    columns.clear();
    rows.clear();
    indexes.clear();
    if (name.empty())
        return;
    str const content = str::read_file(name + c_table_file, true);
    if (content.empty())
        return;
    xml_tree const root(content, true);
    if (root.get_name() != c_table)
        return;
    str body = root.get_body();
    while (!body.empty()) {
        xml_tree const child(xml_tree::get_segment(body), false);
        if (child.name != c_row)
            continue;
        str const column = child.get_content();
        if (!column.empty())
            add_column(column, child.get_attribute(c_index) == "true");
    }
}
