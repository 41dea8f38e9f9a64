// The check of names from outside against the working directory, apart
// from the backup code so that a unit that only needs the check does not
// link the backup and restore machinery.
#include "db/backup.h"

#include "foundation/trace.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

bool inside_working_dir(str const& name, str& path)
{
    str const clean = purify_filename(name);
    int const n = clean.length();
    unsigned char const* p = clean.bytes();
    if (n == 0 || p[0] == '/' || memchr(p, 0, size_t(n)))
        return false;
    // The parts, without empty and "." ones; ".." anywhere is refused.
    std::vector<std::string> parts;
    for (int a = 0; a <= n;) {
        int b = a;
        while (b < n && p[b] != '/')
            b++;
        std::string const part(reinterpret_cast<char const*>(p + a), size_t(b - a));
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts.push_back(part);
        a = b + 1;
    }
    if (parts.empty()) {
        path = str(".");
        return true;
    }
    // The deepest part that exists now, resolved through every link on the
    // way, must still lie in the working directory. What does not exist yet
    // is created as plain directories and files below it.
    char cwd[PATH_MAX];
    if (!::realpath(".", cwd))
        return false;
    std::string joined, existing = ".";
    for (std::string const& part : parts) {
        std::string const next = joined.empty() ? part : joined + "/" + part;
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0)
            break;
        existing = joined = next;
    }
    char real[PATH_MAX];
    if (!::realpath(existing.c_str(), real))
        return false; // a dangling link, or one that cannot be followed
    size_t const k = strlen(cwd);
    bool const inside = strcmp(cwd, "/") == 0 ||
        (strncmp(real, cwd, k) == 0 && (real[k] == 0 || real[k] == '/'));
    if (!inside)
        return false;
    std::string all;
    for (std::string const& part : parts)
        all += (all.empty() ? "" : "/") + part;
    path = str(all.c_str(), int(all.size()));
    return true;
}

bool is_working_dir(str const& path)
{
    if (path == ".")
        return true;
    char cwd[PATH_MAX], real[PATH_MAX];
    std::string const name(reinterpret_cast<char const*>(path.bytes()), size_t(path.length()));
    // What cannot be resolved is no directory that exists now.
    if (!::realpath(".", cwd) || !::realpath(name.c_str(), real))
        return false;
    return strcmp(cwd, real) == 0;
}

void remove_working_file(str const& name, bool quiet)
{
    if (name.empty())
        return;
    str path;
    if (!inside_working_dir(name, path) || path == ".") {
        log_msg(log_group::general, 2, str::sprintf("Not removing %s: it lies outside the working directory", name));
        return;
    }
    str::remove_file(path, quiet);
}
