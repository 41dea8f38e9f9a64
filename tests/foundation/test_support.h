#pragma once
// Fixtures shared by the foundation tests: a scratch working directory and a
// file that receives the lock alerts.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <cstdlib>
#include <ftw.h>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/mutex.h"
#include "foundation/str.h"

namespace test_support {

// Bytes the process holds: what the system heap has handed out (the large
// blocks it maps apart included: the slot arrays of a big table are such),
// less the blocks of the string bins' chunks that are free. Not under a
// sanitizer: its heap is not the one mallinfo2 counts.
inline long long held_bytes()
{
    str::flush_thread_cache();
    struct mallinfo2 const info = mallinfo2();
    long long held = (long long)info.uordblks + (long long)info.hblkhd;
    for (int k = 0; k < str::bin_count; k++)
        held -= (long long)str::free_blocks(k) * ((str::get_bin_size(k) + 32 + 15) & ~15);
    return held;
}

// A new empty directory that is the working directory while this lives;
// removed afterwards, read-only subdirectories included.
class scratch_dir {
public:
    explicit scratch_dir(char const* tag)
    {
        if (!getcwd(old_cwd, sizeof old_cwd))
            old_cwd[0] = 0;
        std::string pattern = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + tag + ".XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (mkdtemp(buf.data())) {
            path = buf.data();
            ok = chdir(path.c_str()) == 0;
        }
    }
    ~scratch_dir()
    {
        if (old_cwd[0] && chdir(old_cwd) != 0)
            return;
        if (path.empty())
            return;
        nftw(
            path.c_str(),
            [](char const* p, struct stat const*, int type, struct FTW*) {
                if (type == FTW_D)
                    chmod(p, 0700);
                return 0;
            },
            16, FTW_PHYS);
        nftw(
            path.c_str(), [](char const* p, struct stat const*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    scratch_dir(scratch_dir const&) = delete;
    scratch_dir& operator=(scratch_dir const&) = delete;

    std::string path;
    bool ok = false;

private:
    char old_cwd[4096];
};

// Points the lock alerts at a temporary file while this lives.
struct alert_file {
    char path[64] = "/tmp/tolmund-alert-XXXXXX";
    int fd;
    alert_file()
    {
        fd = mkstemp(path);
        alert_descriptor.store(fd);
    }
    ~alert_file()
    {
        alert_descriptor.store(-1);
        close(fd);
        unlink(path);
    }
    std::string text() const
    {
        std::string r;
        FILE* f = fopen(path, "r");
        if (!f)
            return r;
        char b[256];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0)
            r.append(b, n);
        fclose(f);
        return r;
    }
};

// What a child process writes as lock alerts when it holds the given locks,
// as threads of the running system may, while exit() runs the static
// destructors: a lock destroyed then says "Destroy Mutex".
inline std::string alerts_of_exit_holding(std::vector<mutex*> const& locks)
{
    alert_file alerts;
    pid_t child = fork();
    if (child < 0)
        return "<fork failed>";
    if (child == 0) {
        single_thread_mode = false;
        for (mutex* m : locks)
            m->lock();
        exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "<child failed>";
    return alerts.text();
}

#ifdef TOLMUND_SYSTEM_ALLOC
constexpr bool system_alloc = true; // the sanitizer build: no bins, no reuse
#else
constexpr bool system_alloc = false;
#endif

// A file's whole content, or "<missing>".
inline std::string slurp(char const* p)
{
    std::string r;
    int fd = open(p, O_RDONLY);
    if (fd < 0)
        return "<missing>";
    char b[4096];
    ssize_t k;
    while ((k = read(fd, b, sizeof b)) > 0)
        r.append(b, size_t(k));
    close(fd);
    return r;
}

// The names in a directory (without "." and ".."), sorted: the system's order
// is its own.
inline std::vector<std::string> entries(char const* p)
{
    std::vector<std::string> r;
    DIR* d = opendir(p);
    if (!d)
        return r;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            r.push_back(e->d_name);
    closedir(d);
    std::sort(r.begin(), r.end());
    return r;
}

}

// The log-capture helpers, shared by every test folder.
#include "tests/support/log_capture.h"
