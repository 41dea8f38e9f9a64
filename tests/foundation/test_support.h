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
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/mutex.h"

namespace test_support {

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

#include "foundation/trace.h"

namespace test_support {

struct logged {
    int level;
    std::string text;
    std::string attachment;
};

// The log up at level 9 with every group on, then emptied; a distinct entry
// first, so that the log's folding of repeated lines hides nothing a test
// looks for.
inline void open_test_log(char const* marker)
{
    log_up = true;
    set_log_level(9);
    for (int g = 0; g < log_groups; g++)
        set_log_group(g, true);
    set_log_length(100);
    log_add_message(log_group::general, 9, str(marker));
    clear_log();
}

inline std::vector<logged> logged_now()
{
    auto text = [](str const& v) { return std::string(reinterpret_cast<char const*>(v.bytes()), size_t(v.length())); };
    std::vector<logged> r;
    log_mutex.lock();
    for (auto const& e : log_entries)
        r.push_back({e.level, text(e.text), text(e.attachment)});
    log_mutex.unlock();
    return r;
}

// Empties the log behind a distinct entry of its own, so that the next
// message is never folded into an equal one logged before.
inline void forget_log()
{
    static int marker = 0;
    log_add_message(log_group::general, 0, str::sprintf("test marker %d", str::arg_int(++marker)), str::null);
    log_mutex.lock();
    log_entries.clear();
    log_mutex.unlock();
}

// What was logged since the last forget_log, which it then does.
inline std::vector<logged> take_log()
{
    std::vector<logged> r = logged_now();
    forget_log();
    return r;
}

}
