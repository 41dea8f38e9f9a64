// The texts an administrator's upload or form brings to the domain code:
// the one-line-per-item CSV of dial plans and button profiles, whose cells
// must read back as written, and domain archives, of which only the
// document and audio numbers are ever accepted.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "db/loadsave.h"
#include "foundation/utils_text.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    str const input(data, int(size));

    // The input cut into cells at zero bytes, written as one line and read
    // back: the same cells.
    std::vector<str> cells;
    int start = 0;
    for (int i = 0; i <= int(size); i++) {
        if (i < int(size) && data[i] != 0)
            continue;
        cells.push_back(input.substr(start, i - start));
        start = i + 1;
    }
    str line;
    for (size_t i = 0; i < cells.size(); i++)
        line += (i ? str(";") : str()) + utils::get_csv_value(cells[i], ';');
    str text = line + str("\nnext\n");
    str got = utils::get_csv_line(text, ';');
    for (str const& cell : cells) {
        str const back = utils::get_csv_cell(got, ';');
        fuzz_expect(back == cell, "a cell that does not read back", cell, back);
    }
    fuzz_expect(text == str("next\n"), "a line that took more than itself", text);

    // Any bytes as a domain archive: accepted members are the document and
    // audio numbers alone.
    std::map<str, str> members;
    if (check_domain_archive(input, members)) {
        for (auto const& [name, content] : members) {
            bool digits = name.length() > 0;
            for (int i = 0; i < name.length(); i++)
                digits = digits && name[i] >= '0' && name[i] <= '9';
            fuzz_expect(name == str("domain.xml") || digits, "a member name that was accepted", name);
            fuzz_expect(content.length() <= input.length(), "a member longer than the archive", content, input);
        }
    }
    return 0;
}
