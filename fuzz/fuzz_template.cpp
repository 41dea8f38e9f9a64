// Page templates through the template engine, as files on disk or rows of
// the web pages table may hold them, for a visitor without a session.
// Properties: text without a tag is copied as it is, the nesting depth of
// filled files comes back to where it was, and what is written stays within
// a bound of the template's size.

#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "web/http.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 16384)
        return 0;
    str const content(data, int(size));
    http_request r {tcp::connection()};
    r.filter_file(content, str("fuzz"));
    fuzz_expect(r.template_depth == 0, "the nesting depth comes back", content);
    bool tagless = true;
    for (size_t i = 0; i < size && tagless; i++)
        tagless = data[i] != '{';
    if (tagless && r.status == 200)
        fuzz_expect(r.output == content, "text without a tag is copied", content, r.output);
    fuzz_expect(r.output.length() <= 64 * int(size) + 65536, "the page stays within a bound", content);
    return 0;
}
