// Multipart form bodies from outside (every upload of the web pages): any
// bytes split without reading past them, and the fields of a body that
// split, written again as file parts, split into the same fields.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "webadmin/actions.h"

namespace {

// A name the rebuilt header can carry in its quotes.
bool plain_name(str const& name)
{
    for (int i = 0; i < name.length(); i++)
        if (name[i] == '"' || name[i] == '\r' || name[i] == '\n' || name[i] == ';' || name[i] == '\\')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    str const input(data, int(size));
    form_fields first;
    if (!split_multipart(input, str("B0und"), first))
        return 0;
    for (auto const& f : first)
        fuzz_expect(f.second.length() <= input.length(), "a value longer than the body", f.second, input);

    // A boundary that none of the values holds.
    str boundary("z0");
    for (bool clash = true; clash;) {
        clash = false;
        for (auto const& f : first)
            clash = clash || f.second.find(boundary) >= 0;
        if (clash)
            boundary += 'q';
    }
    str body;
    form_fields kept;
    for (auto const& f : first) {
        if (!plain_name(f.first))
            continue;
        kept[f.first] = f.second;
        body += str("--") + boundary + str("\r\nContent-Disposition: form-data; name=\"") + f.first +
            str("\"; filename=\"f\"\r\n\r\n") + f.second + str("\r\n");
    }
    body += str("--") + boundary + str("--\r\n");
    form_fields again;
    fuzz_expect(split_multipart(body, boundary, again), "a rebuilt body does not split", body);
    fuzz_expect(again == kept, "the rebuilt body gives other fields", body);
    return 0;
}
