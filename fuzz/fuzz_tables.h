#pragma once
// The tables of a fuzz target, in a folder of their own made once per
// process, with the domains "one.test" (1) and "two.test" (2): what an
// import into one domain must leave alone lives in the other. The process
// enters that folder on its first input, before libFuzzer reads the corpus
// folders: they are given with whole paths.

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <dirent.h>

#include <unistd.h>

#include "db/config.h"
#include "db/tables.h"
#include "foundation/mutex.h"

// False when the tables were there already.
inline bool fuzz_tables(char const* tag)
{
    static bool done = false;
    if (done)
        return false;
    done = true;
    char folder[64];
    snprintf(folder, sizeof folder, "/tmp/%s.XXXXXX", tag);
    if (!mkdtemp(folder) || chdir(folder) != 0)
        abort();
    single_thread_mode = true;
    init_config();
    init_tables();
    for (char const* name : {"one.test", "two.test"}) {
        int const d = domains.add_row(false);
        domains.set(d, domains_name, str(name), true, false);
    }
    return true;
}

// The names in a folder (not below it): what a target compares to find a
// file written where it should not be.
inline std::set<std::string> fuzz_names_in(char const* folder)
{
    std::set<std::string> out;
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d))
            out.insert(e->d_name);
        closedir(d);
    }
    return out;
}
