// What the block allocator holds, for the administrator: a one-line summary
// of the bins and two dumps into the "dump" directory, a numbered file with
// the summary and a file per string block in use.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/str.h"
#include "foundation/str_internal.h"

using str_internal::write_all;

namespace {

std::atomic<int> quick_dumps {0};

}

str str::get_meminfo()
{
    // Read without the lock: a count caught mid-change is good enough here.
    long long total = 0;
    int created[bin_count];
    for (int k = 0; k < bin_count; k++) {
        created[k] = __atomic_load_n(&block_size[k].created, __ATOMIC_RELAXED);
        total += (long long)created[k] * block_size[k].capacity;
    }
    char text[32 + bin_count * 24];
    int n = snprintf(text, sizeof text, "%lld:", total);
    for (int k = 0; k < bin_count; k++)
        n += snprintf(text + n, sizeof text - size_t(n), " %d/%d", block_size[k].capacity, created[k]);
    n += snprintf(text + n, sizeof text - size_t(n), " %lld", other_allocated.load(std::memory_order_relaxed));
    return str(text, n);
}

void str::quick_dump()
{
    int n = quick_dumps.fetch_add(1, std::memory_order_relaxed) + 1;
    get_meminfo().write_file(str::sprintf("dump/quickinfo_%d.txt", str::arg_int(n)));
}

void str::dump_everything()
{
    // Also creates the directory, before the lock: nothing below may allocate.
    get_meminfo().write_file(str("dump/info.txt"));
    // Every ring stripe first, then the allocator's lock: nobody holds a
    // stripe while waiting for `m`, and whoever holds `m` takes no stripe.
    lock_all_rings();
    m.lock();
    for (int k = 0; k < bin_count; k++) {
        for (reference* r = block_size[k].all_head; r; r = r->all_next) {
            str* owner = r->owner;
            if (!owner)
                continue;
            int min_start = 0;
            int max_end = 0;
            int ring = owner->count_references_nolock(min_start, max_end);
            char name[96];
            snprintf(name, sizeof name, "dump/s%p-%02d-%03d-%03d.bin", static_cast<void*>(r), ring, min_start, max_end);
            int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
            if (fd < 0)
                continue;
            write_all(fd, r->data(), r->size);
            ::close(fd);
        }
    }
    m.unlock();
    unlock_all_rings();
}
