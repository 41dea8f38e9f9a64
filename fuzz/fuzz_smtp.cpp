// SMTP server replies and spool records from outside. Replies: the codes
// read from the bytes whole equal those read from the same bytes in two
// pieces (the reader resumes where the bytes stopped). Records: a record
// read, written and read again keeps every field, and no single-line field
// holds a line break.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "reports/email.h"

namespace {

std::vector<int> codes(std::vector<str> const& pieces)
{
    std::vector<int> r;
    str buffer;
    for (str const& p : pieces) {
        buffer += p;
        for (;;) {
            str method;
            bool offered = false;
            int const code = get_retcode(buffer, method, offered);
            if (code == 0)
                break;
            r.push_back(code);
        }
    }
    return r;
}

bool one_line(str const& v)
{
    for (int i = 0; i < v.length(); i++)
        if (v[i] == '\r' || v[i] == '\n')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    str const text(data, int(size));
    int const cut = size ? int(data[0]) % int(size + 1) : 0;
    fuzz_expect(codes({text}) == codes({text.leftstr(cut), text.substr(cut)}), "reply codes whole and in pieces",
        text.leftstr(cut), text.substr(cut));

    email const first(text);
    for (str const* v : {&first.from, &first.to, &first.user, &first.subject, &first.content_type,
             &first.transfer_encoding})
        fuzz_expect(one_line(*v), "a record field holds a line break", *v);
    email const again(first.serialize());
    fuzz_expect(again.from == first.from && again.to == first.to && again.user == first.user &&
            again.subject == first.subject && again.content_type == first.content_type &&
            again.transfer_encoding == first.transfer_encoding && again.domain == first.domain &&
            again.body == first.body,
        "record read, written and read again", first.serialize(), again.serialize());
    return 0;
}
