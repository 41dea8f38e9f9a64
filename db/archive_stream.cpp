#include "db/archive_stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/tar.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"

char const* const archive_snapshot_root = ".archives";

namespace {

std::atomic<int> snapshot_counter {0};


} // namespace

std::string path_string(str const& path)
{
    return std::string(reinterpret_cast<char const*>(path.bytes()), size_t(path.length()));
}

std::vector<std::string> folder_names(std::string const& path)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (!d)
        return names;
    while (dirent* e = ::readdir(d)) {
        std::string const name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void remove_tree(str const& dir)
{
    std::string const path = path_string(dir);
    for (std::string const& name : folder_names(path)) {
        std::string const child = path + "/" + name;
        struct stat st {};
        if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            remove_tree(str(child.c_str()));
        else
            ::unlink(child.c_str());
    }
    ::rmdir(path.c_str());
}

void remove_archive_snapshots() { remove_tree(str(archive_snapshot_root)); }

tar_stream::tar_stream()
    : time(static_cast<unsigned int>(ntp_time()))
{
}

tar_stream::~tar_stream()
{
    close_current();
    remove_snapshot();
}

void tar_stream::remove_snapshot()
{
    if (snapshot.empty())
        return;
    // What was read is gone already; only what was never asked for is left.
    for (size_t i = at; i < members.size(); i++)
        if (members[i].linked)
            ::unlink(path_string(members[i].path).c_str());
    remove_tree(snapshot);
    snapshot.clear();
    // The last snapshot takes the folder with it (another one keeps it).
    ::rmdir(archive_snapshot_root);
}

bool tar_stream::add_dir(str const& name)
{
    str const entry = name + str("/");
    if (!tar_file::storable(entry)) {
        refused = str::sprintf("the folder %s cannot be named in an archive", name);
        return false;
    }
    members.push_back(member {entry, '5', 0, str(), str()});
    total += tar_file::block;
    return true;
}

bool tar_stream::add_content(str const& name, str const& content)
{
    if (!tar_file::storable(name)) {
        refused = str::sprintf("the file %s cannot be named in an archive", name);
        return false;
    }
    members.push_back(member {name, '0', content.length(), content, str()});
    total += tar_file::block + content.length() + tar_file::padding(content.length());
    return true;
}

bool tar_stream::add_file(str const& name, str const& path)
{
    if (!tar_file::storable(name)) {
        refused = str::sprintf(
            "the file %s cannot be named in an archive (more than %d bytes, or a blank or other byte a name "
            "there cannot hold)",
            name, str::arg_int(tar_file::max_name));
        return false;
    }
    std::string const from = path_string(path);
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return false;
        refused = str::sprintf("the file %s cannot be read: %S", path, str::arg_cstr(strerror(errno)));
        return false;
    }
    if (!S_ISREG(st.st_mode))
        return false;
    long long const size = st.st_size;
    if (size > tar_file::max_member) {
        refused = str::sprintf("the file %s is larger than an archive member can be (8 GiB)", path);
        return false;
    }
    member m {name, '0', size, str(), path};
    if (snapshot.empty()) {
        ::mkdir(archive_snapshot_root, 0700);
        str const dir = str::sprintf("%S/%d-%d", str::arg_cstr(archive_snapshot_root), str::arg_int(int(getpid())),
            str::arg_int(snapshot_counter.fetch_add(1)));
        if (::mkdir(path_string(dir).c_str(), 0700) == 0)
            snapshot = dir;
    }
    if (!snapshot.empty()) {
        str const link = str::sprintf("%s/%d", snapshot, str::arg_int(links++));
        if (::link(from.c_str(), path_string(link).c_str()) == 0) {
            m.path = link;
            m.linked = true;
        } else if (errno == ENOENT) {
            return false;
        }
        // Another file system: read from its place when its turn comes.
    }
    members.push_back(m);
    total += tar_file::block + size + tar_file::padding(size);
    return true;
}

bool tar_stream::open_current()
{
    member& m = members[at];
    std::string const p = path_string(m.path);
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (m.linked) {
        // The descriptor keeps the content; the snapshot lets go of it now.
        ::unlink(p.c_str());
        m.linked = false;
    }
    return fd >= 0;
}

void tar_stream::close_current()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

str tar_stream::next(int most)
{
    str piece;
    if (failed || most <= 0)
        return piece;
    int const closing = 2 * tar_file::block;
    unsigned char* const out = piece.writable(most);
    int filled = 0;
    while (filled < most) {
        if (at == members.size()) {
            // The two closing blocks: offset counts into them.
            long long const left = closing - offset;
            if (left <= 0)
                break;
            int const n = int(std::min<long long>(left, most - filled));
            memset(out + filled, 0, size_t(n));
            filled += n;
            offset += n;
            continue;
        }
        member& m = members[at];
        long long const content_end = tar_file::block + m.size;
        long long const member_end = content_end + tar_file::padding(m.size);
        if (offset < tar_file::block) {
            str const h = tar_file::make_header(m.name, m.size, m.type, time);
            int const n = int(std::min<long long>(tar_file::block - offset, most - filled));
            memcpy(out + filled, h.bytes() + offset, size_t(n));
            filled += n;
            offset += n;
        } else if (offset < content_end) {
            int const want = int(std::min<long long>(content_end - offset, most - filled));
            if (!m.content.empty() || m.path.empty()) {
                memcpy(out + filled, m.content.bytes() + (offset - tar_file::block), size_t(want));
                filled += want;
                offset += want;
                continue;
            }
            if (fd < 0 && !open_current()) {
                log_msg(log_group::general, 1, str::sprintf("Archive: %s can no longer be read", m.name));
                failed = true;
                break;
            }
            ssize_t got;
            do
                got = ::read(fd, out + filled, size_t(want));
            while (got < 0 && errno == EINTR);
            if (got <= 0) {
                log_msg(log_group::general, 1,
                    str::sprintf("Archive: %s is shorter than when the archive was made", m.name));
                failed = true;
                break;
            }
            filled += int(got);
            offset += got;
        } else if (offset < member_end) {
            int const n = int(std::min<long long>(member_end - offset, most - filled));
            memset(out + filled, 0, size_t(n));
            filled += n;
            offset += n;
        } else {
            close_current();
            m.content = str();
            at++;
            offset = 0;
        }
    }
    // What was made before a failure is not sent: the archive is cut.
    if (failed)
        return str();
    return piece.leftstr(filled);
}

str tar_stream::whole()
{
    long long const n = length();
    if (n > str::max_length)
        return str();
    str all;
    for (;;) {
        str const piece = next(1 << 20);
        if (piece.empty())
            break;
        all += piece;
    }
    return all.length() == n ? all : str();
}
