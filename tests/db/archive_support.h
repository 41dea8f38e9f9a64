#pragma once
// Helpers of the archive and backup tests: tar members built byte by byte
// (independently of the writer under test, so hostile ones can be made),
// the system's tar run with a deadline, and directory trees read whole.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/child_process.h"

namespace archive_support {

namespace fs = std::filesystem;

inline std::string octal(unsigned long long v, int digits)
{
    std::string r(size_t(digits), '0');
    for (int i = digits - 1; i >= 0 && v; i--, v >>= 3)
        r[size_t(i)] = char('0' + (v & 7));
    return r;
}

// A header as the classic format has it: name, mode, owner, group, size,
// time, checksum (six digits, a zero byte, a blank), type, link name.
// checksum_delta spoils the checksum by that much.
inline std::string header(std::string const& name, unsigned long long size, char type,
    std::string const& link = std::string(), int checksum_delta = 0)
{
    std::string h(512, '\0');
    auto place = [&](size_t at, std::string const& s) { h.replace(at, s.size(), s); };
    place(0, name.substr(0, 100));
    place(100, type == '5' ? "0000755" : "0000644");
    place(108, "0001750");
    place(116, "0001750");
    place(124, octal(size, 11));
    place(136, octal(1700000000, 11));
    h[156] = type;
    place(157, link.substr(0, 100));
    place(148, "        ");
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    place(148, octal(sum + unsigned(checksum_delta), 6));
    h[154] = '\0';
    h[155] = ' ';
    return h;
}

inline std::string padded(std::string const& content)
{
    return content + std::string((512 - content.size() % 512) % 512, '\0');
}

inline std::string file_member(std::string const& name, std::string const& content)
{
    return header(name, content.size(), '0') + padded(content);
}

inline std::string dir_member(std::string const& name) { return header(name + "/", 0, '5'); }

inline std::string end_blocks() { return std::string(1024, '\0'); }

inline std::string slurp(std::string const& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream b;
    b << f.rdbuf();
    return b.str();
}

inline void put(std::string const& path, std::string const& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

// Every regular file below root, by relative path, and every directory (as
// "name/" with an empty content); links are listed as "-> target" and not
// followed.
inline std::map<std::string, std::string> tree(std::string const& root)
{
    std::map<std::string, std::string> r;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string const rel = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            r[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            r[rel + "/"] = "";
        else if (it->is_regular_file())
            r[rel] = slurp(it->path().string());
    }
    return r;
}

// The permission bits of every file and directory below root that are not
// those the system gives its own (0600 and 0700); empty when all are.
inline std::vector<std::string> not_private(std::string const& root)
{
    std::vector<std::string> r;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink())
            continue;
        auto const perms = it->symlink_status().permissions() & fs::perms::all;
        auto const wanted = it->is_directory() ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
        if (perms != wanted)
            r.push_back(fs::relative(it->path(), root).string());
    }
    return r;
}

// The system's tar, run in cwd; empty error when it ran.
inline child_result run_tar(std::vector<std::string> const& args, std::string const& cwd)
{
    std::string const tar = find_program("tar");
    if (tar.empty()) {
        child_result r;
        r.error = "tar is not installed";
        return r;
    }
    return run_child(tar, args, cwd, std::chrono::seconds(30));
}

} // namespace archive_support
