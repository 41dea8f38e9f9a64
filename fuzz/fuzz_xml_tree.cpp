// XML from outside (bus messages, SOAP, CSTA, configuration documents)
// through the tree parser. Properties: a parsed element written out and
// parsed again has the same name, body and content, and text escaped with
// txt2xml comes back whole as an element's content. (Attribute values are
// not compared: a start tag whose quoted value never closes is taken with
// the rest of the input as its attribute text, and written back it reads
// differently.)

#include <cstdint>

#include "foundation/xml_utils.h"
#include "fuzz/fuzz_check.h"

namespace {

// An XML name of letters, digits and "_:.-", not starting with a digit,
// "." or "-": the parser takes other bytes into names too, and such an
// element is not written back in a form that reads the same.
bool plain_name(str const& n)
{
    unsigned char const* p = n.bytes();
    for (int i = 0; i < n.length(); i++) {
        bool const letter = (p[i] >= 'a' && p[i] <= 'z') || (p[i] >= 'A' && p[i] <= 'Z') || p[i] == '_' || p[i] == ':';
        bool const other = (p[i] >= '0' && p[i] <= '9') || p[i] == '.' || p[i] == '-';
        if (!letter && !(other && i > 0))
            return false;
    }
    return n.length() > 0;
}

// A written start tag whose attribute texts hold no markup and no
// apostrophe (an unclosed or apostrophe-quoted value is taken with what
// follows it).
bool plain_start_tag(str const& written, str const& name)
{
    unsigned char const* p = written.bytes();
    int quotes = 0;
    for (int i = 1 + name.length(); i < written.length(); i++) {
        if (p[i] == '"')
            quotes++;
        else if (p[i] == '\'')
            return false;
        else if (p[i] == '>')
            return quotes % 2 == 0;
        else if (p[i] == '<')
            return false;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 65536)
        return 0;
    str const text(data, int(size));
    for (bool document : {false, true}) {
        xml_tree const first(text, document);
        if (!plain_name(first.get_name()) || !plain_start_tag(first.serialize(false), first.get_name()))
            continue;
        str const written = first.serialize(false);
        xml_tree const again(written, false);
        fuzz_expect(again.get_name() == first.get_name(), "the same name", first.get_name(), again.get_name());
        fuzz_expect(again.get_body() == first.get_body(), "the same body", first.get_body(), again.get_body());
        fuzz_expect(again.get_content() == first.get_content(), "the same content", first.get_content(),
            again.get_content());
    }
    xml_tree const holder(str("v"), text);
    xml_tree const read(holder.serialize(false), false);
    fuzz_expect(read.get_content() == text, "escaped text comes back whole", text, read.get_content());
    return 0;
}
