// A persistent table's directory: "index.txt" with the next row id and one
// file per row, in XML or in TLVB. Row files also arrive inside backup
// archives, so every reader here is bounded by the bytes it was given and a
// damaged file yields what can be read of it, never a failure of the load.

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "db/db.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "runtime/locks.h"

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

// Bytes the value takes once escaped the way xml_tree::txt2xml escapes it.
long long escaped_length(str const& v)
{
    unsigned char const* p = v.bytes();
    int const n = v.length();
    long long total = n;
    for (int i = 0; i < n; i++) {
        switch (p[i]) {
        case '\'':
        case '"':
            total += 5;
            break;
        case '&':
            total += 4;
            break;
        case '<':
        case '>':
            total += 3;
            break;
        default:
            break;
        }
    }
    return total;
}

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
// which must be followed by exactly ".xml". -1 for every other entry; 0 and
// ids beyond max_row_id for a row file that names no loadable row.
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
    // Read without wrapping, so that a long number cannot alias a small id.
    long long const v = read_decimal(part);
    return v < 1 || v > table::max_row_id ? 0 : v;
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

// The XML form: header, then the non-empty cells in column name order.
str xml_form(std::map<str, int> const& columns, std::vector<str> const& cells)
{
    long long total = xml_header_length;
    bool any = false;
    for (auto const& [column, pos] : columns) {
        if (size_t(pos) >= cells.size() || cells[size_t(pos)].empty())
            continue;
        any = true;
        total += 2LL * column.length() + 5 + escaped_length(cells[size_t(pos)]);
    }
    total += any ? 11 : 6; // "<row>" "</row>" or "<row/>"
    if (total > INT_MAX)
        return str();
    str r;
    unsigned char* w = r.writable(int(total));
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
        w = put(w, xml_tree::txt2xml(cells[size_t(pos)]));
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
    next_id = 1;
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
        at = e + 2;
        if (id > 0)
            read_row(int(id));
        if (pause > 0 && ++counted >= every) {
            counted = 0;
            ctrl_run_mutex.must_own("read_table");
            ctrl_run_mutex.unlock();
            pause_ms(pause);
            ctrl_run_mutex.lock();
        }
    }
}

void table::read_index()
{
    if (name.empty())
        return;
    str const content = str::read_file(name + c_index_file, true);
    if (content.empty())
        return;
    // Ids below 1 are never handed out; a number beyond the id range would
    // make next_id overflow. Both start again from 1, and add_row then skips
    // the ids of the rows on disk.
    long long const v = read_decimal(content);
    next_id = v < 1 || v > max_row_id + 1LL ? 1 : int(v);
}

void table::read_row(int id)
{
    if (id < 1 || id > max_row_id || name.empty())
        return;
    str const content = str::read_file(row_path_of(name, id), true);
    if (content.empty())
        return;
    auto [it, created] = rows.try_emplace(id);
    row& r = it->second;
    // A row read again (two entries naming one id, or a row made during a
    // pause) must not stand twice in an index.
    if (!created)
        remove_from_indexes_nolock(id);
    if (r.cells.size() < columns.size())
        r.cells.resize(columns.size());

    unsigned char const* p = content.bytes();
    int const len = content.length();
    if (len >= c_tlvb.length() && memcmp(p, c_tlvb.bytes(), size_t(c_tlvb.length())) == 0) {
        int pos = c_tlvb.length();
        while (pos < len) {
            int const name_length = int(read_be(p, len, pos, 2));
            pos = pos + 2 < len ? pos + 2 : len;
            int const name_end = name_length < len - pos ? pos + name_length : len;
            str const column = content.view(pos, name_end);
            pos = name_end;
            unsigned long long const value_length = read_be(p, len, pos, 4);
            pos = pos + 4 < len ? pos + 4 : len;
            int const value_end = value_length < (unsigned long long)(len - pos) ? pos + int(value_length) : len;
            if (!column.empty()) {
                auto c = columns.find(column);
                if (c != columns.end())
                    r.cells[size_t(c->second)] = content.view(pos, value_end);
            }
            pos = value_end;
        }
    } else {
        xml_tree const root(content, true);
        if (root.get_name() == c_row) {
            str body = root.get_body();
            while (!body.empty()) {
                xml_tree const child(xml_tree::get_segment(body), false);
                if (child.name.empty())
                    continue;
                auto c = columns.find(child.name);
                if (c != columns.end())
                    r.cells[size_t(c->second)] = child.get_content();
            }
        }
    }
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
    // Saved only once on disk: a retry at the next move of next_id keeps a
    // restart from handing out an id twice.
    if (str::sprintf("%d", str::arg_int(next_id)).write_file(name + c_index_file))
        saved_next_id = next_id;
}

void table::write_description()
{
    if (!persistent || name.empty())
        return;
    static str const index_attribute(" index=\"true\"");
    long long total = xml_header_length;
    for (auto const& [column, pos] : columns)
        total += 11 + escaped_length(column) + (indexes.count(pos) ? index_attribute.length() : 0);
    total += columns.empty() ? 8 : 15; // "<table/>" or "<table>" "</table>"
    if (total > INT_MAX)
        return;
    str r;
    unsigned char* w = r.writable(int(total));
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
            w = put(w, xml_tree::txt2xml(column));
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
