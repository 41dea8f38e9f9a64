// Reading and writing whole files, creating the directories on the way, and
// listing directories. Configuration, table rows, keys and certificates all
// pass through here, so what is written is private to the process's user and
// a rewrite never leaves half a file behind.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/str.h"
#include "foundation/str_internal.h"
#include "foundation/trace.h"

using str_internal::write_all;

namespace {

str const c_slash("/");
str const c_dot(".");
str const c_dotdot("..");

constexpr mode_t file_mode = 0600;
constexpr mode_t dir_mode = 0700;
// A temporary file is the target's name with this and six unique characters.
constexpr char tmp_tag[] = ".tmp";
constexpr int tmp_suffix = 6;
// Beyond this a file cannot become one str.
constexpr off_t largest_file = 0x7ff00000;

// A path as the C library wants it, NUL-terminated on the stack. A name too
// long for any path, or with a zero byte in it, is not ok: every call on it
// fails.
struct files_path {
    char p[PATH_MAX];
    int len;
    bool ok;

    files_path(str const& name, bool clean)
        : len(name.length())
        , ok(len < PATH_MAX && !memchr(name.bytes(), 0, size_t(len)))
    {
        if (!ok) {
            p[0] = 0;
            return;
        }
        memcpy(p, name.bytes(), size_t(len));
        p[len] = 0;
        if (clean)
            for (int i = 0; i < len; i++)
                if (p[i] == '\\')
                    p[i] = '/';
    }
};

// Sizes are reported as signed 32-bit numbers; a larger file still exists.
int size32(off_t n) { return n > INT_MAX ? INT_MAX : int(n); }

// The temporary for rewriting path: same directory, the file name cut so
// that the tag and suffix still fit a directory entry. False when no name
// fits.
bool tmp_name(files_path const& path, char* out)
{
    char const* slash = strrchr(path.p, '/');
    int dir_len = slash ? int(slash - path.p) + 1 : 0;
    int base_len = path.len - dir_len;
    int room = NAME_MAX - int(sizeof tmp_tag - 1) - tmp_suffix;
    if (base_len > room)
        base_len = room;
    int n = dir_len + base_len;
    if (n + int(sizeof tmp_tag - 1) + tmp_suffix >= PATH_MAX)
        return false;
    memcpy(out, path.p, size_t(n));
    memcpy(out + n, tmp_tag, sizeof tmp_tag - 1);
    n += int(sizeof tmp_tag - 1);
    memset(out + n, 'X', tmp_suffix);
    out[n + tmp_suffix] = 0;
    return true;
}

}

str purify_filename(str const& name)
{
    unsigned char const* p = name.bytes();
    int len = name.length();
    unsigned char const* b = static_cast<unsigned char const*>(memchr(p, '\\', size_t(len)));
    if (!b)
        return name;
    str r;
    unsigned char* w = r.writable(len);
    memcpy(w, p, size_t(len));
    for (int i = int(b - p); i < len; i++)
        if (w[i] == '\\')
            w[i] = '/';
    return r;
}

void str::create_path(str const& name)
{
    str p = purify_filename(name);
    char built[PATH_MAX];
    int len = 0;
    if (p.length() > 0 && p.bytes()[0] == '/')
        built[len++] = '/';
    for (int n = 0;; n++) {
        str part = p.get_field(n, c_slash);
        int k = part.length();
        if (k == 0 || memchr(part.bytes(), 0, size_t(k)))
            return;
        // Every part before the last names a directory; existing ones are fine.
        if (len > 0 && !(len == 1 && built[0] == '/')) {
            built[len] = 0;
            ::mkdir(built, dir_mode);
            built[len++] = '/';
        }
        if (len + k >= PATH_MAX)
            return;
        memcpy(built + len, part.bytes(), size_t(k));
        len += k;
    }
}

str str::read_file(str const& name, bool quiet)
{
    if (name.empty())
        return str();
    files_path path(name, true);
    if (!path.ok)
        return str();
    int fd = ::open(path.p, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return str();
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        if (!quiet)
            log_msg(log_group::general, 0, str::sprintf("Could not fstat %s", str::arg_str(purify_filename(name))));
        ::close(fd);
        return str();
    }
    str r;
    if (st.st_size > 0) {
        if (st.st_size <= largest_file) {
            int n = int(st.st_size);
            unsigned char* d = r.writable(n);
            int got = 0;
            while (got < n) {
                ssize_t k = ::read(fd, d + got, size_t(n - got));
                if (k < 0 && errno == EINTR)
                    continue;
                if (k <= 0)
                    break;
                got += int(k);
            }
            // Part of a file is worse than none.
            if (got < n)
                r.clear();
        }
    } else {
        // Files the system reports as empty may still have content (/proc).
        unsigned char chunk[2048];
        for (;;) {
            ssize_t k = ::read(fd, chunk, sizeof chunk);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                break;
            r.append(chunk, int(k));
        }
    }
    ::close(fd);
    return r;
}

bool str::write_file(str const& name) const
{
    create_path(name);
    files_path path(name, true);
    char tmp[PATH_MAX];
    int fd = -1;
    if (path.ok && tmp_name(path, tmp))
        fd = ::mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        log_msg(
            log_group::general, 0, str::sprintf("Could not open %s for writing", str::arg_str(purify_filename(name))));
        return false;
    }
    // mkostemp already creates 0600; said again so the mode never depends on
    // the C library.
    ::fchmod(fd, file_mode);
    bool written = write_all(fd, bytes(), length());
    // The bytes reach the disk before the name does, so that a power cut
    // leaves the old file or the new one, never an empty or short one.
    if (written && ::fdatasync(fd) != 0)
        written = false;
    if (::close(fd) != 0)
        written = false;
    if (!written) {
        ::unlink(tmp);
        log_msg(log_group::general, 0, str::sprintf("Could not write %s", str::arg_str(purify_filename(name))));
        return false;
    }
    if (::rename(tmp, path.p) != 0) {
        // The target cannot be replaced (a directory, say): as good as not
        // being able to open it.
        ::unlink(tmp);
        log_msg(
            log_group::general, 0, str::sprintf("Could not open %s for writing", str::arg_str(purify_filename(name))));
        return false;
    }
    return true;
}

bool str::append_file(str const& name) const
{
    create_path(name);
    files_path path(name, true);
    int fd = path.ok ? ::open(path.p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, file_mode) : -1;
    if (fd < 0) {
        log_msg(
            log_group::general, 0, str::sprintf("Could not open %s for writing", str::arg_str(purify_filename(name))));
        return false;
    }
    bool written = write_all(fd, bytes(), length());
    if (::close(fd) != 0)
        written = false;
    if (!written)
        log_msg(log_group::general, 0, str::sprintf("Could not write %s", str::arg_str(purify_filename(name))));
    return written;
}

void str::rename_file(str const& from, str const& to)
{
    files_path a(from, false);
    files_path b(to, false);
    if (a.ok && b.ok && ::rename(a.p, b.p) == 0)
        return;
    log_msg(log_group::general, 1, str::sprintf("Cannot rename file %s to %s", str::arg_str(from), str::arg_str(to)),
        str::null);
}

void str::remove_file(str const& name, bool quiet)
{
    files_path path(name, false);
    if (path.ok && ::unlink(path.p) == 0)
        return;
    if (!quiet)
        log_msg(log_group::general, 1, str::sprintf("Cannot remove file %s", str::arg_str(name)));
}

void str::remove_temporaries(str const& name)
{
    files_path path(name, true);
    char pattern[PATH_MAX];
    if (!path.ok || path.len == 0 || !tmp_name(path, pattern))
        return;
    // pattern is the directory, the cut file name, the tag and the suffix.
    char* slash = strrchr(pattern, '/');
    char const* base = slash ? slash + 1 : pattern;
    size_t const prefix = strlen(base) - tmp_suffix;
    char dir[PATH_MAX];
    if (slash) {
        size_t const k = size_t(slash - pattern);
        memcpy(dir, pattern, k);
        dir[k] = 0;
        if (k == 0)
            strcpy(dir, "/");
    } else {
        strcpy(dir, ".");
    }
    DIR* d = ::opendir(dir);
    if (!d)
        return;
    int const dfd = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
        if (strlen(e->d_name) == prefix + tmp_suffix && memcmp(e->d_name, base, prefix) == 0)
            ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(d);
}

int str::file_size(str const& name)
{
    if (name.empty())
        return 0;
    files_path path(name, true);
    if (!path.ok)
        return 0;
    // Non-blocking so that a FIFO cannot hold the caller.
    int fd = ::open(path.p, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return 0;
    struct stat st;
    int n = ::fstat(fd, &st) == 0 ? size32(st.st_size) : 0;
    ::close(fd);
    return n;
}

bool str::file_exists(str const& name) { return file_size(name) > 0; }

bool str::file_present(str const& name)
{
    if (name.empty())
        return false;
    files_path path(name, true);
    struct stat st;
    return path.ok && ::stat(path.p, &st) == 0 && S_ISREG(st.st_mode);
}

str str::get_dir(str const& name, bool details)
{
    str d = purify_filename(name);
    if (d.length() > 0 && d.bytes()[d.length() - 1] == '/')
        d = d.leftstr(d.length() - 1);
    files_path path(d, false);
    DIR* dir = path.ok && path.len > 0 ? ::opendir(path.p) : nullptr;
    if (!dir)
        return str();
    int dfd = ::dirfd(dir);
    str r;
    while (struct dirent* e = ::readdir(dir)) {
        if (c_dot == e->d_name || c_dotdot == e->d_name)
            continue;
        r.append(e->d_name, int(strlen(e->d_name)));
        if (details) {
            struct stat st;
            bool is_dir = false;
            int size = 0;
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                is_dir = S_ISDIR(st.st_mode);
                size = size32(st.st_size);
            }
            char number[16];
            int k = snprintf(number, sizeof number, "%d", size);
            r += str::space;
            r += is_dir ? str::c_dir : str::c_file;
            r += str::space;
            r.append(number, k);
        }
        r += str::crlf;
    }
    ::closedir(dir);
    return r;
}
