// A configuration document from outside (a fetched URL, the default file):
// read and applied whatever its bytes, and then the installation's own
// document is a fixed point: written, applied again and written again, it
// gives the same text. A document that is not whole changes nothing.

#include <cstddef>
#include <cstdint>

#include "db/config_document.h"
#include "db/db.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_tables.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    if (fuzz_tables("fuzz-config-document"))
        // Queued, not synced row by row: the property lives in memory.
        write_tables_behind();
    str const input(data, int(size));

    str const before = serialize_config();
    config_document doc = start_config_document(str("fuzz"));
    bool const whole = read_config_document(input, doc);
    if (!whole)
        fuzz_expect(serialize_config() == before, "a document that is not whole changed the configuration",
            before, serialize_config());
    else
        apply_config_document(doc);

    str const first = serialize_config();
    fuzz_expect(!first.empty(), "no document written");
    config_document again = start_config_document(str("itself"));
    fuzz_expect(read_config_document(first, again),
        "the installation's own document does not read whole", first);
    apply_config_document(again);
    str const second = serialize_config();
    fuzz_expect(second == first, "the document applied again writes another", first, second);
    return 0;
}
