// The e-mail spool folder: the sequence file and the record files.

#include "reports/spool.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/trace.h"

std::mutex email_mutex;
semaphore email_sema;

namespace {

char const spool_dir[] = "spool";
char const index_file[] = "spool/index.txt";
// Names tried after one that exists already (a sequence file that went
// back, records copied in by hand) before the write is given up.
constexpr int name_tries = 1000;

// The folder, 0700 also when it was made by someone else; false when it
// cannot be had.
bool spool_folder()
{
    if (::mkdir(spool_dir, 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::lstat(spool_dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if ((st.st_mode & 077) != 0)
        ::chmod(spool_dir, 0700);
    return true;
}

// The next sequence number, written back; 0 when the sequence file cannot
// be written. email_mutex held.
int next_sequence()
{
    int const n = str::read_file(str(index_file), true).value() + 1;
    if (n <= 0 || !str::sprintf("%d", n).write_file(str(index_file)))
        return 0;
    return n;
}

bool write_all(int fd, str const& text)
{
    int off = 0;
    while (off < text.length()) {
        ssize_t const k = ::write(fd, text.cbuffer() + off, size_t(text.length() - off));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        off += int(k);
    }
    return ::fdatasync(fd) == 0;
}

// Written whole into a temporary first, then linked under a name that must
// not exist yet: the thread never reads half a record, and no record is
// written over another. 1 done, 0 the name exists, -1 failed.
int create_exclusive(str const& name, str const& text)
{
    char tmp[] = "spool/.new-XXXXXX";
    int const fd = ::mkostemp(tmp, O_CLOEXEC);
    if (fd < 0)
        return -1;
    bool const ok = write_all(fd, text);
    ::close(fd);
    int result = -1;
    if (ok) {
        str path = name;
        if (::link(tmp, path.c_str()) == 0)
            result = 1;
        else if (errno == EEXIST)
            result = 0;
    }
    ::unlink(tmp);
    return result;
}

} // namespace

str spool_name(int sequence, int attempt) { return str::sprintf("spool/%07d-%02d.msg", sequence, attempt); }

int spool_attempt(str const& file)
{
    str const base = file.rightstr(file.length() - file.find(str("/")) - 1);
    return base.get_field(0, '.').get_field(1, '-').value();
}

bool spool_record(str const& text)
{
    {
        std::lock_guard<std::mutex> hold(email_mutex);
        int written = -1;
        str name;
        if (spool_folder()) {
            for (int i = 0; i < name_tries; i++) {
                int const n = next_sequence();
                if (n == 0)
                    break;
                name = spool_name(n, 0);
                written = create_exclusive(name, text);
                if (written != 0)
                    break;
            }
        }
        if (written != 1) {
            log_msg(log_group::email, 1,
                str::sprintf("Cannot write the e-mail record %s: %s", name, str(strerror(errno))));
            return false;
        }
    }
    email_sema.signal();
    return true;
}

str spool_requeue(str const& file, int attempt)
{
    for (int i = 0; i < name_tries; i++) {
        int const n = next_sequence();
        if (n == 0)
            break;
        str from = file;
        str to = spool_name(n, attempt);
        // A rename that would replace another record takes the next number.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return to;
        if (errno != EEXIST)
            break;
    }
    log_msg(log_group::email, 1, str::sprintf("Cannot requeue the e-mail record %s: %s", file, str(strerror(errno))));
    return str();
}
