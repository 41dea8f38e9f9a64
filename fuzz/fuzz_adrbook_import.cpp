// Address-book CSV as an administrator uploads it, into the shared book of
// one domain with a second domain beside it. Every entry stored is a line
// of the text with a name and a number, every such line is in the book
// afterwards, a text without one changes nothing, and no row of the other
// domain (or a user's own row) moves.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/tables.h"
#include "foundation/utils_text.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_tables.h"
#include "web/text_utils.h"
#include "accounts/numbers.h"
#include "webadmin/adrbook_forms.h"

namespace {

// Every column of the rows that are not the shared book of domain 1.
std::map<int, str> others()
{
    std::map<int, str> out;
    for (int row : adrbook.search_list(2147483647, 0, false)) {
        if (adrbook.get(row, adrbook_domain) == "1" && adrbook.get(row, adrbook_user).empty())
            continue;
        str all;
        for (str const* c : {&adrbook_domain, &adrbook_user, &adrbook_number, &adrbook_first_name,
                 &adrbook_last_name, &adrbook_speed, &adrbook_cmc})
            all += adrbook.get(row, *c) + str("|");
        out[row] = all;
    }
    return out;
}

std::set<str> shared_numbers()
{
    std::set<str> out;
    for (int row : adrbook.search_list(adrbook_domain, str("1"), 2147483647, 0, false))
        if (adrbook.get(row, adrbook_user).empty())
            out.insert(adrbook.get(row, adrbook_number));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 8192)
        return 0;
    fuzz_tables("fuzz_adrbook_import");
    // The book starts with one entry of its own, and the other domain and
    // a user of this one have theirs.
    adrbook.delete_row(adrbook_domain, str("1"), adrbook_user, str());
    if (others().empty()) {
        int const theirs = adrbook.add_row(false);
        adrbook.set(theirs, adrbook_domain, str("2"), false, false);
        adrbook.set(theirs, adrbook_number, str("4930111"), false, false);
        adrbook.set(theirs, adrbook_first_name, str("Other"), true, false);
        int const own = adrbook.add_row(false);
        adrbook.set(own, adrbook_domain, str("1"), false, false);
        adrbook.set(own, adrbook_user, str("7"), false, false);
        adrbook.set(own, adrbook_number, str("4930222"), false, false);
        adrbook.set(own, adrbook_first_name, str("Own"), true, false);
    }
    int const before_row = adrbook.add_row(false);
    adrbook.set(before_row, adrbook_domain, str("1"), false, false);
    adrbook.set(before_row, adrbook_number, str("4930333"), false, false);
    adrbook.set(before_row, adrbook_first_name, str("Kept"), true, false);

    str const input(data, int(size));
    std::map<int, str> const untouched = others();
    std::set<str> const before = shared_numbers();

    // The lines as the import reads them: a name and a number make an entry.
    std::set<str> expected;
    str text = input;
    char const sep = get_csv_seperator(text);
    while (!text.empty()) {
        str line = get_csv_line(text, sep);
        str const first = get_csv_cell(line, sep), last = get_csv_cell(line, sep), number = get_csv_cell(line, sep);
        str const global = purify_telnumber_input(1, number);
        if ((!first.empty() || !last.empty()) && !global.empty())
            expected.insert(global);
    }

    int const stored = import_adrbook(1, 0, input, true);
    std::set<str> const after = shared_numbers();
    if (expected.empty()) {
        fuzz_expect(stored == 0, "entries stored from a text without one", input);
        fuzz_expect(after == before, "a text without an entry changed the book", input);
    } else {
        fuzz_expect(after == expected, "the book is not the text's entries", input);
        fuzz_expect(stored > 0, "a text with entries stored none", input);
    }
    fuzz_expect(others() == untouched, "a row of another book changed", input);
    return 0;
}
