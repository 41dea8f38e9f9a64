// Tar archives from outside (uploaded backups, default files): the reader
// walks any bytes without reading past their end, and what the writer makes
// of files cut from the input reads back as the same files.

#include <cstddef>
#include <cstdint>
#include <map>

#include "db/tar.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    str const input(data, int(size));

    // Any bytes as an archive: every member handed out lies inside them.
    tar_reader r(input);
    while (r.next())
        fuzz_expect(r.content.length() <= input.length(), "a member longer than the archive", r.content, input);
    std::map<str, str> read;
    (void)tar_file::disassemble(input, read);

    // The input cut into files: each byte below 8 ends a content and picks
    // the next file's name; empty contents are skipped, as the writer's
    // callers skip empty files.
    static char const* const names[] = {"pbx.xml", "users/1.xml", "users/2.xml", "recordings/a.wav", "d/e/f",
        "index.txt", "a", "b.xml"};
    tar_file t;
    std::map<str, str> written;
    int start = 0;
    int name = 0;
    for (int i = 0; i <= int(size); i++) {
        if (i < int(size) && data[i] >= 8)
            continue;
        if (i > start) {
            str const content = input.substr(start, i - start);
            t.add_filecontent(str(names[name]), content);
            written[str(names[name])] = content;
        }
        if (i < int(size))
            name = data[i];
        start = i + 1;
    }
    str const archive = t.serialize();
    fuzz_expect(archive.length() % 512 == 0, "an archive that is not whole blocks", archive);
    std::map<str, str> back;
    fuzz_expect(tar_file::disassemble(archive, back), "a written archive that does not read whole", archive);
    fuzz_expect(back == written, "files that do not read back", archive);
    return 0;
}
