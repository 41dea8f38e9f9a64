#include "db/db.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <string_view>

#include "foundation/trace.h"
#include "foundation/locks.h"

namespace {

// n items on the stack when few (a write sets a handful of columns), on the
// heap otherwise.
template <typename T, size_t N = 16>
struct few_items {
    T stack[N];
    std::vector<T> heap;
    T* data = stack;
    few_items(few_items const&) = delete;
    few_items& operator=(few_items const&) = delete;
    explicit few_items(size_t n)
    {
        if (n > N) {
            heap.resize(n);
            data = heap.data();
        }
    }
};

// A cell by position, as a copy; rows are sized to the columns, but a short
// row reads as empty rather than out of bounds.
inline str cell_at(table::row const& r, int pos) { return r.cells[size_t(pos)]; }

// Comparisons read the bytes in place: no copy for a row that does not match.
inline bool cell_is(table::row const& r, int pos, str const& value) { return r.cells.equals(size_t(pos), value); }

inline bool begins_with(std::string_view cell, str const& prefix)
{
    size_t n = size_t(prefix.length());
    return cell.size() >= n && (n == 0 || std::memcmp(cell.data(), prefix.bytes(), n) == 0);
}

inline bool cell_below(table::row const& r, int pos, str const& value)
{
    std::string_view const a = r.cells.view(size_t(pos));
    std::string_view const b(reinterpret_cast<char const*>(value.bytes()), size_t(value.length()));
    size_t const n = std::min(a.size(), b.size());
    int const c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    return c != 0 ? c < 0 : a.size() < b.size();
}

// Never 0, which marks a free slot.
size_t db_text_hash(str const& value)
{
    size_t h = std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<char const*>(value.bytes()), size_t(value.length())));
    return h ? h : 1;
}

// A block's address spread over the slots: blocks are aligned, so the low
// bits alone would crowd.
inline size_t db_address_hash(unsigned char const* p)
{
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(p)) * 0x9e3779b97f4a7c15ULL) >> 32);
}

// Room for a row of n cells holding text bytes; the count is set, the ends
// are not.
uint32_t* db_cells_allocate(size_t n, size_t text)
{
    if (n == 0)
        return nullptr;
    void* p = std::malloc(sizeof(uint32_t) * (1 + n) + text);
    if (!p)
        throw std::bad_alloc();
    auto* block = static_cast<uint32_t*>(p);
    block[0] = uint32_t(n);
    return block;
}

void log_refused_id(int id)
{
    log_msg(log_group::general, 2, str::sprintf("Row id %d out of range, ignoring request", id), str::null);
}

// Rows asked of the fallback table: the caller named a table that does not
// exist, and what it stores would be lost or mixed with other such rows.
void log_no_rows() { log_msg(log_group::general, 0, str("Table does not exist, ignoring request"), str::null); }

} // namespace

// ---- a row's cells ----

table::row_cells::row_cells(row_cells const& o)
{
    if (!o.block)
        return;
    size_t const bytes = o.allocated();
    block = static_cast<uint32_t*>(std::malloc(bytes));
    if (!block)
        throw std::bad_alloc();
    std::memcpy(block, o.block, bytes);
}

table::row_cells& table::row_cells::operator=(row_cells const& o)
{
    if (this != &o) {
        row_cells copy(o);
        *this = std::move(copy);
    }
    return *this;
}

table::row_cells& table::row_cells::operator=(row_cells&& o) noexcept
{
    if (this != &o) {
        std::free(block);
        block = o.block;
        o.block = nullptr;
    }
    return *this;
}

table::row_cells::~row_cells() { std::free(block); }

void table::row_cells::clear()
{
    std::free(block);
    block = nullptr;
}

size_t table::row_cells::allocated() const
{
    return block ? sizeof(uint32_t) * (1 + size_t(block[0])) + text_size() : 0;
}

void table::row_cells::resize(size_t n)
{
    size_t const old = size();
    if (n == old)
        return;
    size_t const kept = n < old ? (n ? block[n] : 0) : text_size();
    uint32_t* fresh = db_cells_allocate(n, kept);
    if (fresh) {
        size_t const common = std::min(n, old);
        if (common)
            std::memcpy(fresh + 1, block + 1, sizeof(uint32_t) * common);
        for (size_t i = common; i < n; i++)
            fresh[1 + i] = uint32_t(kept);
        if (kept)
            std::memcpy(reinterpret_cast<unsigned char*>(fresh + 1 + n), text(), kept);
    }
    std::free(block);
    block = fresh;
}

std::string_view table::row_cells::view(size_t i) const
{
    if (i >= size())
        return {};
    uint32_t const from = i ? block[i] : 0;
    return {reinterpret_cast<char const*>(text()) + from, size_t(block[1 + i] - from)};
}

str table::row_cells::operator[](size_t i) const
{
    std::string_view const v = view(i);
    return v.empty() ? str() : str(v.data(), int(v.size()));
}

bool table::row_cells::equals(size_t i, str const& value) const
{
    std::string_view const v = view(i);
    return value.compare_sensitiv(reinterpret_cast<unsigned char const*>(v.data()), int(v.size()));
}

void table::row_cells::set(size_t i, str const& value)
{
    if (i >= size())
        resize(i + 1);
    size_t const n = size();
    uint32_t const from = i ? block[i] : 0;
    uint32_t const to = block[1 + i];
    size_t const length = size_t(value.length());
    if (length == to - from) {
        if (length)
            std::memcpy(text() + from, value.bytes(), length);
        return;
    }
    size_t const total = text_size();
    size_t const grown = total - (to - from) + length;
    uint32_t* fresh = db_cells_allocate(n, grown);
    unsigned char* out = reinterpret_cast<unsigned char*>(fresh + 1 + n);
    std::memcpy(out, text(), from);
    if (length)
        std::memcpy(out + from, value.bytes(), length);
    std::memcpy(out + from + length, text() + to, total - to);
    for (size_t k = 0; k < n; k++)
        fresh[1 + k] = k < i ? block[1 + k] : uint32_t(block[1 + k] - (to - from) + length);
    std::free(block);
    block = fresh;
}

void table::row_cells::set_many(int const* positions, str const* const* values, size_t n)
{
    if (n == 0)
        return;
    bool same_lengths = true;
    for (size_t k = 0; k < n && same_lengths; k++)
        same_lengths = size_t(positions[k]) < size() && view(size_t(positions[k])).size() == size_t(values[k]->length());
    if (same_lengths) {
        for (size_t k = 0; k < n; k++)
            set(size_t(positions[k]), *values[k]);
        return;
    }
    // The changes by position, the last for a cell winning; few enough to
    // sort by insertion.
    struct change {
        size_t pos;
        str const* value;
    };
    few_items<change> change_buffer(n);
    change* const changes = change_buffer.data;
    size_t m = 0;
    for (size_t k = 0; k < n; k++) {
        size_t const pos = size_t(positions[k]);
        size_t at = m;
        while (at > 0 && changes[at - 1].pos > pos)
            at--;
        if (at > 0 && changes[at - 1].pos == pos) {
            changes[at - 1].value = values[k];
            continue;
        }
        for (size_t j = m; j > at; j--)
            changes[j] = changes[j - 1];
        changes[at] = {pos, values[k]};
        m++;
    }
    size_t const old_n = size();
    size_t const old_total = text_size();
    auto old_end = [&](size_t i) -> size_t { return i < old_n ? block[1 + i] : old_total; };
    auto old_start = [&](size_t i) -> size_t { return i == 0 ? 0 : old_end(i - 1); };
    size_t const need = std::max(old_n, changes[m - 1].pos + 1);
    size_t total = old_total;
    for (size_t j = 0; j < m; j++)
        total = total - (old_end(changes[j].pos) - old_start(changes[j].pos)) + size_t(changes[j].value->length());
    uint32_t* fresh = db_cells_allocate(need, total);
    unsigned char* out = reinterpret_cast<unsigned char*>(fresh + 1 + need);
    // Ends: each old end moved by what the changed cells up to it grew;
    // between two changed cells a plain shifted copy.
    uint32_t delta = 0; // modulo 2^32, as the ends are
    size_t i = 0;
    for (size_t j = 0; j <= m; j++) {
        size_t const stop = std::min(j < m ? changes[j].pos : need, old_n);
        for (; i < stop; i++)
            fresh[1 + i] = block[1 + i] + delta;
        for (; i < (j < m ? changes[j].pos : need); i++)
            fresh[1 + i] = uint32_t(old_total) + delta;
        if (j < m) {
            delta += uint32_t(changes[j].value->length()) - uint32_t(old_end(i) - old_start(i));
            fresh[1 + i] = uint32_t(old_end(i)) + delta;
            i++;
        }
    }
    // Texts: the unchanged runs between changed cells, copied whole.
    size_t from = 0;
    size_t to = 0;
    for (size_t j = 0; j < m; j++) {
        size_t const start = old_start(changes[j].pos);
        if (start > from) {
            std::memcpy(out + to, text() + from, start - from);
            to += start - from;
        }
        size_t const length = size_t(changes[j].value->length());
        if (length)
            std::memcpy(out + to, changes[j].value->bytes(), length);
        to += length;
        from = old_end(changes[j].pos);
    }
    if (old_total > from)
        std::memcpy(out + to, text() + from, old_total - from);
    std::free(block);
    block = fresh;
}

std::vector<str> table::row_cells::values() const
{
    std::vector<str> all;
    all.reserve(size());
    for (size_t i = 0; i < size(); i++)
        all.push_back((*this)[i]);
    return all;
}

// ---- rows by id ----

size_t table::row_map::home(int id) const
{
    // Fibonacci hashing: consecutive ids spread over the whole array, and so
    // do ids that differ only in their high bits.
    return shift >= 64 ? 0 : size_t((uint64_t(uint32_t(id)) * 0x9E3779B97F4A7C15ull) >> shift);
}

size_t table::row_map::find_slot(int id) const
{
    size_t const n = slots.size();
    if (n == 0)
        return n;
    size_t const mask = n - 1;
    for (size_t i = home(id); slots[i].used; i = (i + 1) & mask)
        if (slots[i].id == id)
            return i;
    return n;
}

void table::row_map::insert_slot(iterator it)
{
    // The map holds the new row already. At most three quarters of the
    // slots are used: ids spread evenly, so the probe runs stay short, and
    // at half a table of 10,000 rows cost more in slots than in tree nodes.
    if (rows.size() * 4 > slots.size() * 3) {
        size_t n = 16;
        while (n * 3 < rows.size() * 4)
            n *= 2;
        std::vector<slot>(n).swap(slots);
        shift = 64 - __builtin_ctzll(n);
        for (auto r = rows.begin(); r != rows.end(); ++r)
            place(r);
        return;
    }
    place(it);
}

void table::row_map::place(iterator it)
{
    size_t const mask = slots.size() - 1;
    size_t i = home(it->first);
    while (slots[i].used)
        i = (i + 1) & mask;
    slots[i] = {it, it->first, true};
}

void table::row_map::erase_slot(size_t s)
{
    // Backward shift, as for the index heads.
    size_t const mask = slots.size() - 1;
    size_t i = s;
    for (size_t j = (i + 1) & mask; slots[j].used; j = (j + 1) & mask) {
        size_t const h = home(slots[j].id);
        bool stays = i < j ? (h > i && h <= j) : (h > i || h <= j);
        if (!stays) {
            slots[i] = slots[j];
            i = j;
        }
    }
    slots[i].used = false;
}

table::row_map::iterator table::row_map::find(int id)
{
    size_t const s = find_slot(id);
    return s < slots.size() ? slots[s].it : rows.end();
}

table::row_map::const_iterator table::row_map::find(int id) const
{
    size_t const s = find_slot(id);
    return s < slots.size() ? const_iterator(slots[s].it) : rows.end();
}

table::row& table::row_map::at(int id)
{
    auto it = find(id);
    return it != rows.end() ? it->second : rows.at(id);
}

table::row const& table::row_map::at(int id) const
{
    auto it = find(id);
    return it != rows.end() ? it->second : rows.at(id);
}

std::pair<table::row_map::iterator, bool> table::row_map::try_emplace(int id)
{
    auto it = find(id);
    if (it != rows.end())
        return {it, false};
    // New ids mostly come last: the hint saves the walk down the tree.
    if (rows.empty() || rows.rbegin()->first < id)
        it = rows.emplace_hint(rows.end(), id, row());
    else
        it = rows.try_emplace(id).first;
    insert_slot(it);
    return {it, true};
}

table::row_map::iterator table::row_map::erase(iterator it)
{
    size_t const s = find_slot(it->first);
    if (s < slots.size())
        erase_slot(s);
    return rows.erase(it);
}

size_t table::row_map::erase(int id)
{
    auto it = find(id);
    if (it == rows.end())
        return 0;
    erase(it);
    return 1;
}

void table::row_map::clear()
{
    rows.clear();
    std::vector<slot>().swap(slots);
    shift = 64;
}

void table::row_map::swap(row_map& other)
{
    rows.swap(other.rows);
    slots.swap(other.slots);
    std::swap(shift, other.shift);
}

// ---- index ----

size_t table::dbindex::hash_of(str const& value)
{
    // Folded to the 32 bits a head slot keeps; never 0, which marks a free
    // slot.
    size_t const h = db_text_hash(value);
    uint32_t const folded = uint32_t(h ^ (h >> 32));
    return folded ? folded : 1;
}

size_t table::dbindex::find_head(str const& value, size_t hash) const
{
    size_t const n = heads.size();
    if (n == 0)
        return n;
    size_t const mask = n - 1;
    for (size_t i = hash & mask; heads[i].hash != 0; i = (i + 1) & mask)
        if (heads[i].hash == hash && heads[i].it->first == value)
            return i;
    return n;
}

void table::dbindex::insert_head(value_map::iterator it, size_t hash)
{
    if ((head_count + 1) * 4 > heads.size() * 3) {
        std::vector<head_slot> old(std::max<size_t>(16, heads.size() * 2));
        old.swap(heads);
        size_t const mask = heads.size() - 1;
        for (auto const& s : old) {
            if (s.hash == 0)
                continue;
            size_t i = s.hash & mask;
            while (heads[i].hash != 0)
                i = (i + 1) & mask;
            heads[i] = s;
        }
    }
    size_t const mask = heads.size() - 1;
    size_t i = hash & mask;
    while (heads[i].hash != 0)
        i = (i + 1) & mask;
    heads[i].hash = uint32_t(hash);
    heads[i].it = it;
    heads[i].size = 1;
    head_count++;
}

void table::dbindex::erase_head(size_t slot)
{
    // Backward shift: later slots of the same probe run move up, so that no
    // free slot breaks a run.
    size_t const mask = heads.size() - 1;
    size_t i = slot;
    for (size_t j = (i + 1) & mask; heads[j].hash != 0; j = (j + 1) & mask) {
        size_t const home = heads[j].hash & mask;
        bool stays = i < j ? (home > i && home <= j) : (home > i || home <= j);
        if (!stays) {
            heads[i] = heads[j];
            i = j;
        }
    }
    heads[i].hash = 0;
    head_count--;
}

void table::dbindex::add(int id, row& r, str const& value)
{
    index_entry& entry = r.entries[slot];
    if (sparse && value.empty()) {
        if (entry != by_value.end()) {
            erase_entry(entry);
            entry = by_value.end();
            filed--;
        }
        return;
    }
    if (entry != by_value.end())
        erase_entry(entry);
    else
        filed++;
    // A multimap inserts behind the entries of an equal key: that is what
    // keeps index order within one value.
    auto it = by_value.emplace(value, id);
    entry = it;
    size_t const hash = hash_of(value);
    if (it == by_value.begin() || std::prev(it)->first != value)
        insert_head(it, hash);
    else if (size_t const s = find_head(value, hash); s < heads.size())
        heads[s].size++;
}

void table::dbindex::erase_entry(value_map::iterator it)
{
    size_t const s = find_head(it->first, hash_of(it->first));
    if (s < heads.size()) {
        if (heads[s].it == it) {
            // The group's head goes: the next equal entry, if any, takes over.
            auto after = std::next(it);
            if (after != by_value.end() && after->first == it->first) {
                heads[s].it = after;
                heads[s].size--;
            } else
                erase_head(s);
        } else
            heads[s].size--;
    }
    by_value.erase(it);
}

void table::dbindex::remove(row& r)
{
    if (!r.entries)
        return;
    index_entry& entry = r.entries[slot];
    if (entry == by_value.end())
        return;
    erase_entry(entry);
    entry = by_value.end();
    filed--;
}

void table::dbindex::clear()
{
    std::vector<head_slot>().swap(heads);
    head_count = 0;
    filed = 0;
    by_value.clear();
}

table::dbindex::value_map::const_iterator table::dbindex::group(str const& value) const
{
    size_t const s = find_head(value, hash_of(value));
    return s < heads.size() ? value_map::const_iterator(heads[s].it) : by_value.cend();
}

int table::dbindex::group_size(str const& value) const
{
    size_t const s = find_head(value, hash_of(value));
    return s < heads.size() ? heads[s].size : 0;
}

// ---- set-up ----

table::table(bool persistent_)
    : persistent(persistent_)
{
}

table::table(bool persistent_, role r)
    : persistent(persistent_)
    , keeps_rows(r == role::store)
{
}

void table::add_column(str const& column_name, bool indexed)
{
    if (column_name.empty())
        return;
    auto it = columns.find(column_name);
    if (it != columns.end()) {
        int pos = it->second;
        bool has_index = indexes.find(pos) != indexes.end();
        if (indexed == has_index)
            return;
        if (indexed)
            refresh(pos);
        else {
            indexes.erase(pos);
            reslot_indexes_nolock();
        }
        return;
    }
    int pos = static_cast<int>(columns.size());
    columns.emplace(column_name, pos);
    rebuild_column_slots();
    for (auto& [id, r] : rows)
        if (r.cells.size() < columns.size())
            r.cells.resize(columns.size());
    if (indexed)
        refresh(pos);
}

void table::rebuild_column_slots()
{
    column_names.assign(columns.size(), str());
    size_t n = 16;
    while (n < 2 * columns.size())
        n *= 2;
    column_slots.assign(n, column_slot {});
    column_addresses.assign(n, column_address {});
    for (auto const& [column_name, pos] : columns) {
        if (pos < 0 || size_t(pos) >= column_names.size())
            continue;
        str& kept = column_names[size_t(pos)];
        kept = column_name;
        size_t const hash = db_text_hash(kept);
        size_t i = hash & (n - 1);
        while (column_slots[i].hash != 0)
            i = (i + 1) & (n - 1);
        column_slots[i] = {hash, pos};
        size_t a = db_address_hash(kept.bytes()) & (n - 1);
        while (column_addresses[a].bytes != nullptr)
            a = (a + 1) & (n - 1);
        column_addresses[a] = {kept.bytes(), kept.length(), pos};
    }
}

void table::refresh(int position)
{
    if (position < 0 || position >= static_cast<int>(columns.size()))
        return;
    dbindex& ix = indexes[position];
    if (ix.slot == dbindex::unplaced)
        reslot_indexes_nolock();
    ix.clear();
    ix.sparse = sparse_indexes;
    for (auto& [id, r] : rows) {
        give_entries_nolock(r);
        r.entries[ix.slot] = ix.by_value.end();
    }
    for (auto& [id, r] : rows)
        ix.add(id, r, cell_at(r, position));
}

void table::skip_empty_in_indexes()
{
    sparse_indexes = true;
    for (auto& [pos, ix] : indexes)
        refresh(pos);
}

table::dbindex const* table::leading_index(int pos, str const& value) const
{
    auto ix = indexes.find(pos);
    if (ix == indexes.end() || (ix->second.sparse && value.empty()))
        return nullptr;
    return &ix->second;
}

void table::give_entries_nolock(row& r)
{
    if (r.entries || indexes.empty())
        return;
    r.entries = std::make_unique<index_entry[]>(indexes.size());
    for (auto& [pos, ix] : indexes)
        r.entries[ix.slot] = ix.by_value.end();
}

void table::reslot_indexes_nolock()
{
    size_t const n = indexes.size();
    for (auto& [id, r] : rows) {
        std::unique_ptr<index_entry[]> moved;
        if (n != 0) {
            moved = std::make_unique<index_entry[]>(n);
            size_t s = 0;
            for (auto& [pos, ix] : indexes) {
                moved[s++] = r.entries && ix.slot != dbindex::unplaced ? r.entries[ix.slot] : ix.by_value.end();
            }
        }
        r.entries = std::move(moved);
    }
    size_t s = 0;
    for (auto& [pos, ix] : indexes)
        ix.slot = s++;
}

void table::add_to_indexes_nolock(int id, row& r)
{
    give_entries_nolock(r);
    for (auto& [pos, ix] : indexes)
        ix.add(id, r, cell_at(r, pos));
}

void table::remove_from_indexes_nolock(row& r)
{
    for (auto& [pos, ix] : indexes)
        ix.remove(r);
}

// ---- cells and rows ----

int table::get_column(str const& column_name) const
{
    if (column_names.size() != columns.size() || column_slots.empty()) {
        auto it = columns.find(column_name);
        return it == columns.end() ? -1 : it->second;
    }
    unsigned char const* const bytes = column_name.bytes();
    int const length = column_name.length();
    size_t const mask = column_slots.size() - 1;
    for (size_t a = db_address_hash(bytes) & mask; column_addresses[a].bytes != nullptr; a = (a + 1) & mask)
        if (column_addresses[a].bytes == bytes && column_addresses[a].length == length)
            return column_addresses[a].pos;
    size_t const hash = db_text_hash(column_name);
    for (size_t i = hash & mask; column_slots[i].hash != 0; i = (i + 1) & mask)
        if (column_slots[i].hash == hash && column_names[size_t(column_slots[i].pos)] == column_name)
            return column_slots[i].pos;
    return -1;
}

str table::get(int id, str const& column) const
{
    ctrl_run_mutex.must_own("table::get");
    if (id == 0)
        return str();
    int const pos = get_column(column);
    if (pos < 0)
        return str();
    auto r = rows.find(id);
    if (r == rows.end())
        return str();
    return cell_at(r->second, pos);
}

str table::cell(int id, str const& column) const
{
    ctrl_run_mutex.must_own("table::cell");
    if (id == 0)
        return str::null;
    int const pos = get_column(column);
    if (pos < 0)
        return str::null;
    auto r = rows.find(id);
    return r == rows.end() ? str::null : cell_at(r->second, pos);
}

bool table::cell_equals(int id, str const& column, str const& value) const
{
    int const pos = id != 0 ? get_column(column) : -1;
    auto r = pos >= 0 ? rows.find(id) : rows.end();
    return r == rows.end() ? value.empty() : cell_is(r->second, pos, value);
}

void table::get(int id, std::map<str, str>& values) const
{
    values.clear();
    auto r = rows.find(id);
    if (id == 0 || r == rows.end())
        return;
    for (auto const& [column_name, pos] : columns)
        values.emplace_hint(values.end(), column_name, cell_at(r->second, pos));
}

void table::set(int id, str const& column, str const& value, bool write, bool run_trigger)
{
    if (id == 0)
        return;
    int const pos = get_column(column);
    if (pos < 0)
        return;
    auto r = rows.find(id);
    if (r != rows.end()) {
        row& target = r->second;
        if (target.cells.size() < columns.size())
            target.cells.resize(columns.size());
        if (!cell_is(target, pos, value)) {
            target.dirty = true;
            target.cells.set(size_t(pos), value);
        }
        auto ix = indexes.find(pos);
        // Even an unchanged value moves the row behind its equals.
        if (ix != indexes.end()) {
            give_entries_nolock(target);
            ix->second.add(id, target, value);
        }
    } else {
        if (!keeps_rows) {
            log_no_rows();
            return;
        }
        if (!create_on_set) {
            log_msg(log_group::general, 2, str("Writing to row that does not exist, ignoring request"), str::null);
            return;
        }
        if (id < 1 || id > max_row_id) {
            log_refused_id(id);
            return;
        }
        if (id >= next_id) {
            next_id = id + 1;
            write_index();
        }
        row& fresh = rows[id];
        fresh.cells.resize(columns.size());
        fresh.dirty = !value.empty();
        fresh.cells.set(size_t(pos), value);
        give_entries_nolock(fresh);
        for (auto& [ipos, ix] : indexes)
            ix.add(id, fresh, ipos == pos ? value : str::null);
    }
    if (write)
        write_row(id, run_trigger);
    check();
}

void table::set(int id, std::map<str, str> const& values)
{
    for (auto const& [column_name, value] : values)
        if (has_column(column_name))
            set(id, column_name, value, false, false);
}

bool table::set_columns(int id, column_value const* values, size_t n, bool write, bool run_trigger)
{
    if (id == 0)
        return false;
    few_items<int> position_buffer(n);
    int* const positions = position_buffer.data;
    for (size_t k = 0; k < n; k++) {
        positions[k] = get_column(*values[k].column);
        if (positions[k] < 0) {
            log_msg(log_group::general, 2,
                str::sprintf("Column %s does not exist, ignoring request", str::arg_str(*values[k].column)),
                str::null);
            return false;
        }
    }
    auto r = rows.find(id);
    if (r == rows.end()) {
        // A new row: the rules of set decide whether it may be made, with
        // its first column; the others then go in with one block, as for a
        // row that was there (setting a wide row's cells one by one rebuilt
        // its block for each: a document of thousands of accounts took
        // seconds under the lock).
        if (n == 0)
            return false;
        set(id, *values[0].column, *values[0].value, false, false);
        r = rows.find(id);
        if (r == rows.end())
            return false;
    }
    {
        row& target = r->second;
        if (target.cells.size() < columns.size())
            target.cells.resize(columns.size());
        bool changed = false;
        few_items<str const*> text_buffer(n);
        str const** const texts = text_buffer.data;
        for (size_t k = 0; k < n; k++) {
            texts[k] = values[k].value;
            changed = changed || !cell_is(target, positions[k], *values[k].value);
        }
        if (changed) {
            target.dirty = true;
            target.cells.set_many(positions, texts, n);
        }
        // Even an unchanged value moves the row behind its equals, in the
        // order the columns came.
        for (size_t k = 0; k < n; k++) {
            auto ix = indexes.find(positions[k]);
            if (ix != indexes.end()) {
                give_entries_nolock(target);
                ix->second.add(id, target, *values[k].value);
            }
        }
    }
    if (write)
        write_row(id, run_trigger);
    return true;
}

int table::add_row(bool write)
{
    if (!keeps_rows) {
        log_no_rows();
        return 0;
    }
    // Ids below 1 are never handed out (the loader never leaves next_id
    // there); ids in use are skipped.
    if (next_id < 1)
        next_id = 1;
    while (next_id <= max_row_id && rows.find(next_id) != rows.end())
        next_id++;
    if (next_id > max_row_id) {
        // Starting again at 1 would hand out the ids of deleted rows that
        // others may still name; the table takes no more rows.
        write_index();
        log_msg(log_group::general, 0,
            str::sprintf("Table %s has no row ids left, ignoring request", str::arg_str(name)), str::null);
        return 0;
    }
    int const id = next_id++;
    auto r = rows.emplace_hint(rows.end(), id, row());
    r->second.cells.resize(columns.size());
    r->second.dirty = write;
    write_index();
    give_entries_nolock(r->second);
    for (auto& [pos, ix] : indexes)
        ix.add(id, r->second, str::null);
    if (write)
        write_row(id, true);
    check();
    return id;
}

void table::delete_row(int id)
{
    auto r = rows.find(id);
    if (id == 0 || r == rows.end())
        return;
    remove_from_indexes_nolock(r->second);
    rows.erase(r);
    write_row(id, true);
    write_index();
    check();
}

void table::delete_row(str const& column, str const& value)
{
    int const pos = get_column(column);
    if (pos < 0)
        return;
    if (dbindex const* ix = leading_index(pos, value)) {
        // Collected first: each removal changes the group being walked.
        std::vector<int> ids;
        auto const& by_value = ix->by_value;
        for (auto it = ix->group(value); it != by_value.end() && it->first == value; ++it)
            ids.push_back(it->second);
        for (int id : ids)
            delete_row(id);
    } else {
        // Stepping by id, not by iterator: the trigger may change the table.
        for (auto r = rows.begin(); r != rows.end();) {
            int id = r->first;
            if (cell_is(r->second, pos, value))
                delete_row(id);
            r = rows.upper_bound(id);
        }
    }
    check();
}

void table::delete_row(str const& column1, str const& value1, str const& column2, str const& value2)
{
    int const pos1 = get_column(column1);
    int const pos2 = get_column(column2);
    if (pos1 < 0 || pos2 < 0)
        return;
    if (dbindex const* ix = leading_index(pos1, value1)) {
        std::vector<int> ids;
        auto const& by_value = ix->by_value;
        for (auto it = ix->group(value1); it != by_value.end() && it->first == value1; ++it) {
            auto r = rows.find(it->second);
            if (r != rows.end() && cell_is(r->second, pos2, value2))
                ids.push_back(it->second);
        }
        for (int id : ids)
            delete_row(id);
    } else {
        for (auto r = rows.begin(); r != rows.end();) {
            int id = r->first;
            if (cell_is(r->second, pos1, value1) && cell_is(r->second, pos2, value2))
                delete_row(id);
            r = rows.upper_bound(id);
        }
    }
    check();
}

void table::swap_rows(table& other)
{
    rows.swap(other.rows);
    // The indexes' slots in every row's entries are the same in both, as
    // both declared the same indexes in the same order.
    indexes.swap(other.indexes);
    std::swap(next_id, other.next_id);
}

std::unique_ptr<table> table::shadow_of() const
{
    auto t = std::make_unique<table>(false);
    std::vector<str const*> names(columns.size(), nullptr);
    for (auto const& [column_name, pos] : columns)
        names[size_t(pos)] = &column_name;
    if (sparse_indexes)
        t->skip_empty_in_indexes();
    for (size_t pos = 0; pos < names.size(); pos++)
        t->add_column(*names[pos], indexes.count(int(pos)) != 0);
    t->create_on_set = create_on_set;
    t->keeps_rows = keeps_rows;
    return t;
}

void table::delete_row()
{
    // Row by row, indexes included, so that a trigger finds the table
    // consistent (and the queries can trust an index entry to name a row).
    for (auto r = rows.begin(); r != rows.end();) {
        int id = r->first;
        remove_from_indexes_nolock(r->second);
        rows.erase(r);
        write_row(id, true);
        r = rows.upper_bound(id);
    }
    next_id = 1;
    write_index();
    check();
}

void table::reset_row(int id)
{
    if (!has_row(id) && (id < 0 || id > max_row_id)) {
        log_refused_id(id);
        return;
    }
    for (auto const& [column_name, pos] : columns)
        set(id, column_name, str::null, false, false);
    write_row(id, true);
    check();
}

// ---- queries ----

void table::conditions::add(table const& t, str const& column, str const& wanted)
{
    int const p = t.get_column(column);
    if (p < 0) {
        undeclared = true;
        return;
    }
    pos[count] = p;
    value[count] = &wanted;
    count++;
}

bool table::matches_nolock(row const& r, conditions const& c, int from) const
{
    for (int i = from; i < c.count; i++)
        if (!cell_is(r, c.pos[i], *c.value[i]))
            return false;
    return true;
}

template <class Visit> void table::visit_matches_nolock(conditions const& c, bool backwards, Visit&& visit) const
{
    if (c.undeclared)
        return;
    dbindex const* ix = c.count > 0 ? leading_index(c.pos[0], *c.value[0]) : nullptr;
    if (ix) {
        auto const& by_value = ix->by_value;
        str const& leading = *c.value[0];
        auto head = ix->group(leading);
        if (head == by_value.end())
            return;
        // Every index entry names a row, and the leading pair holds within
        // its group: one pair needs no look at the row.
        auto candidate = [&](int id) {
            if (c.count == 1)
                return visit(id);
            auto r = rows.find(id);
            if (r == rows.end() || !matches_nolock(r->second, c, 1))
                return true;
            return visit(id);
        };
        if (!backwards) {
            if (!candidate(head->second))
                return;
            // More wanted: bound the group once instead of comparing every
            // entry's value (a cache miss each) on the way.
            auto const end = by_value.upper_bound(leading);
            for (auto it = std::next(head); it != end; ++it)
                if (!candidate(it->second))
                    return;
        } else {
            for (auto it = by_value.upper_bound(leading); it != head;) {
                --it;
                if (!candidate(it->second))
                    return;
            }
        }
        return;
    }
    if (!backwards) {
        for (auto const& [id, r] : rows)
            if (matches_nolock(r, c, 0) && !visit(id))
                return;
    } else {
        for (auto it = rows.rbegin(); it != rows.rend(); ++it)
            if (matches_nolock(it->second, c, 0) && !visit(it->first))
                return;
    }
}

int table::first() const { return rows.empty() ? 0 : rows.begin()->first; }

int table::last() const { return rows.empty() ? 0 : rows.rbegin()->first; }

int table::next(int id) const
{
    auto r = rows.find(id);
    if (id == 0 || r == rows.end() || ++r == rows.end())
        return 0;
    return r->first;
}

int table::prev(int id) const
{
    auto r = rows.find(id);
    if (id == 0 || r == rows.end() || r == rows.begin())
        return 0;
    return (--r)->first;
}

int table::next(int id, str const& column) const
{
    int const pos = get_column(column);
    auto r = rows.find(id);
    if (pos < 0 || id == 0 || r == rows.end())
        return 0;
    auto ix = indexes.find(pos);
    if (ix != indexes.end() && !(ix->second.sparse && r->second.cells.view(size_t(pos)).empty())) {
        auto const& by_value = ix->second.by_value;
        row const& own = r->second;
        if (!own.entries || own.entries[ix->second.slot] == by_value.end())
            return 0;
        auto const at = own.entries[ix->second.slot];
        auto it = std::next(at);
        return it != by_value.end() && it->first == at->first ? it->second : 0;
    }
    str const wanted = cell_at(r->second, pos);
    for (++r; r != rows.end(); ++r)
        if (cell_is(r->second, pos, wanted))
            return r->first;
    return 0;
}

int table::prev(int id, str const& column) const
{
    int const pos = get_column(column);
    auto r = rows.find(id);
    if (pos < 0 || id == 0 || r == rows.end())
        return 0;
    auto ix = indexes.find(pos);
    if (ix != indexes.end() && !(ix->second.sparse && r->second.cells.view(size_t(pos)).empty())) {
        auto const& by_value = ix->second.by_value;
        row const& own = r->second;
        if (!own.entries || own.entries[ix->second.slot] == by_value.end() ||
            own.entries[ix->second.slot] == by_value.begin())
            return 0;
        auto const at = own.entries[ix->second.slot];
        auto it = std::prev(at);
        return it->first == at->first ? it->second : 0;
    }
    str const wanted = cell_at(r->second, pos);
    while (r != rows.begin()) {
        --r;
        if (cell_is(r->second, pos, wanted))
            return r->first;
    }
    return 0;
}

table::conditions table::make_conditions(str const& column1, str const& value1) const
{
    conditions c;
    c.add(*this, column1, value1);
    return c;
}

table::conditions table::make_conditions(
    str const& column1, str const& value1, str const& column2, str const& value2) const
{
    conditions c = make_conditions(column1, value1);
    c.add(*this, column2, value2);
    return c;
}

int table::find_nolock(conditions const& c, bool backwards) const
{
    int found = 0;
    visit_matches_nolock(c, backwards, [&](int id) { return found = id, false; });
    return found;
}

int table::count_nolock(conditions const& c) const
{
    if (!c.undeclared && c.count == 1)
        if (auto ix = indexes.find(c.pos[0]); ix != indexes.end()) {
            if (ix->second.sparse && c.value[0]->empty())
                return int(rows.size() - ix->second.filed);
            return ix->second.group_size(*c.value[0]);
        }
    int n = 0;
    visit_matches_nolock(c, false, [&](int) { return ++n, true; });
    return n;
}

int table::first(str const& column, str const& value) const
{
    return find_nolock(make_conditions(column, value), false);
}

int table::search(str const& column, str const& value) const { return first(column, value); }

int table::first(str const& column1, str const& value1, str const& column2, str const& value2) const
{
    return find_nolock(make_conditions(column1, value1, column2, value2), false);
}

int table::search(str const& column1, str const& value1, str const& column2, str const& value2) const
{
    return first(column1, value1, column2, value2);
}

int table::search(str const& column1, str const& value1, str const& column2, str const& value2, str const& column3,
    str const& value3) const
{
    conditions c = make_conditions(column1, value1, column2, value2);
    c.add(*this, column3, value3);
    return find_nolock(c, false);
}

int table::last(str const& column, str const& value) const { return find_nolock(make_conditions(column, value), true); }

int table::last(str const& column1, str const& value1, str const& column2, str const& value2) const
{
    return find_nolock(make_conditions(column1, value1, column2, value2), true);
}

int table::count(str const& column, str const& value) const { return count_nolock(make_conditions(column, value)); }

int table::count(str const& column1, str const& value1, str const& column2, str const& value2) const
{
    return count_nolock(make_conditions(column1, value1, column2, value2));
}

bool table::match_leftstr(str const& column1, str const& value1, str const& column2, str const& prefix) const
{
    conditions c;
    c.add(*this, column1, value1);
    int pos2 = get_column(column2);
    if (pos2 < 0)
        return false;
    bool found = false;
    visit_matches_nolock(c, false, [&](int id) {
        found = begins_with(rows.find(id)->second.cells.view(size_t(pos2)), prefix);
        return !found;
    });
    return found;
}

std::set<int> table::list_nolock(conditions const& c, int max, int skip, bool reverse) const
{
    std::set<int> result;
    if (c.undeclared || max <= 0)
        return result;
    auto take = [&](int id) {
        if (skip > 0) {
            skip--;
            return true;
        }
        result.insert(id);
        return static_cast<int>(result.size()) < max;
    };
    if (!reverse) {
        visit_matches_nolock(c, false, take);
        return result;
    }
    // Newest first by id, whatever the index says.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (matches_nolock(it->second, c, 0) && !take(it->first))
            break;
    return result;
}

std::set<int> table::search_list(int max, int skip, bool reverse) const
{
    return list_nolock(conditions(), max, skip, reverse);
}

std::set<int> table::search_list(str const& column, str const& value, int max, int skip, bool reverse) const
{
    conditions c;
    c.add(*this, column, value);
    return list_nolock(c, max, skip, reverse);
}

std::set<int> table::search_list(
    str const& column1, str const& value1, str const& column2, str const& value2, int max, int skip, bool reverse) const
{
    conditions c;
    c.add(*this, column1, value1);
    c.add(*this, column2, value2);
    return list_nolock(c, max, skip, reverse);
}

std::set<int> table::search_list(str const& column1, str const& value1, str const& column2, str const& value2,
    str const& column3, str const& value3, int max, int skip, bool reverse) const
{
    conditions c;
    c.add(*this, column1, value1);
    c.add(*this, column2, value2);
    c.add(*this, column3, value3);
    return list_nolock(c, max, skip, reverse);
}

std::set<int> table::search_greater(str const& column1, str const& value1, str const& column2, str const& value2) const
{
    std::set<int> result;
    int pos1 = get_column(column1);
    int pos2 = get_column(column2);
    if (pos1 < 0 || pos2 < 0)
        return result;
    // Every value is at least the empty one: a sparse index lacks those.
    if (dbindex const* ix = leading_index(pos1, value1)) {
        auto const& by_value = ix->by_value;
        for (auto it = by_value.lower_bound(value1); it != by_value.end(); ++it) {
            auto r = rows.find(it->second);
            if (r != rows.end() && cell_is(r->second, pos2, value2))
                result.insert(it->second);
        }
        return result;
    }
    for (auto const& [id, r] : rows)
        if (!cell_below(r, pos1, value1) && cell_is(r, pos2, value2))
            result.emplace_hint(result.end(), id);
    return result;
}

std::set<int> table::search_unequal(str const& column, str const& value) const
{
    std::set<int> result;
    int pos = get_column(column);
    if (pos < 0)
        return result;
    for (auto const& [id, r] : rows)
        if (!cell_is(r, pos, value))
            result.emplace_hint(result.end(), id);
    return result;
}

str table::get_info() const
{
    str info =
        str::sprintf("idx=%d size=%d col=%d", next_id, static_cast<int>(rows.size()), static_cast<int>(columns.size()));
    for (auto const& [pos, ix] : indexes)
        info += str::sprintf(" %d %d", static_cast<int>(ix.by_value.size()), static_cast<int>(ix.filed));
    return info;
}
