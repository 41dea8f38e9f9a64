// Tar archives from outside (uploaded backups, default files): the reader
// walks any bytes without reading past their end, and what the writer makes
// of files cut from the input reads back as the same files.

#include <cstddef>
#include <cstdint>
#include <map>

#include <sys/mman.h>
#include <unistd.h>

#include "db/tar.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    str const input(data, int(size));

    // Any bytes as an archive: every member handed out lies inside them,
    // and the reader of an archive in a file (a restore's upload) hands
    // out the same members and meets the same fault.
    static int const file = ::memfd_create("fuzz_tar", MFD_CLOEXEC);
    bool const in_file = file >= 0 && ::ftruncate(file, 0) == 0 && ::pwrite(file, data, size, 0) == ssize_t(size);
    tar_reader r(input);
    tar_file_reader f(file, 0, static_cast<long long>(size));
    while (r.next()) {
        fuzz_expect(r.content.length() <= input.length(), "a member longer than the archive", r.content, input);
        if (!in_file)
            continue;
        fuzz_expect(f.next(), "the file's reader ends before the memory's", input);
        fuzz_expect(f.type == r.type && f.name == r.name && f.size == r.content.length() &&
                f.named_elsewhere == r.named_elsewhere,
            "the readers hand out different members", input);
        fuzz_expect(f.read_content() == r.content, "the readers read different contents", input);
    }
    if (in_file) {
        fuzz_expect(!f.next(), "the file's reader goes on past the memory's", input);
        fuzz_expect(f.problem == r.problem, "the readers meet different faults", input);
    }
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
