// Form bodies and query strings (convert_post_body). Properties: keys come
// out lower case and values without surrounding blanks, no more pairs than
// separators allow, and the pairs written again with url_encode read back
// to the same map.

#include <cstdint>
#include <map>

#include "fuzz/fuzz_check.h"
#include "web/text_utils.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 65536)
        return 0;
    str const body(data, int(size));
    std::map<str, str> first;
    convert_post_body(body, first);
    int separators = 0;
    for (size_t i = 0; i < size; i++)
        separators += data[i] == '&' || data[i] == '?';
    fuzz_expect(int(first.size()) <= separators + 1, "a pair per separated part at most", body);
    str again;
    for (auto const& [key, value] : first) {
        fuzz_expect(!key.empty() && key == key.tolower(), "keys are lower case", body, key);
        fuzz_expect(value == value.strip(str::lws), "values are stripped", body, value);
        if (!again.empty())
            again += '&';
        again += url_encode(key) + str("=") + url_encode(value);
    }
    std::map<str, str> second;
    convert_post_body(again, second);
    fuzz_expect(second == first, "written and read again, the same pairs", body, again);
    return 0;
}
