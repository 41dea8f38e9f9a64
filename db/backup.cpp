#include "db/backup.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/config.h"
#include "db/archive_stream.h"
#include "db/config_document.h"
#include "db/db.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "foundation/locks.h"
#include "foundation/trace.h"

namespace {

// What a backup holds besides the configuration file, in this order: the
// folders of the configuration's tables and the recordings. A directory
// that does not exist (a table kept only in memory: lamps, regidx) gives its
// entry alone. A restore replaces each of these folders that the archive
// carries, whole, and nothing else.
char const* const backup_dirs[] = {"domain_alias", "domains", "trunks", "user_alias", "users", "acds", "adrbook",
    "attendants", "callingcards", "colines", "conferences", "orbits", "dial_plan", "dial_plan_entry", "extensions",
    "hoots", "hunts", "ivrnodes", "lamps", "messages", "mohs", "regidx", "registrations", "schedules", "srvflags",
    "button_lists", "buttons", "pnp_parms", "accesslist", "rates", "webpages", "recordings"};

// The folders of tables that are this installation's own and no archive
// replaces: its keys and the certificates its administrator installed (a
// key is a secret, and trust is the receiver's to give), its records, and
// its bookkeeping of its own temporary files.
struct kept_folder {
    str const* name;
    char const* why;
};
kept_folder const kept_folders[] = {
    {&c_certificates, "this installation's certificates and keys are kept"},
    {&c_trunk_cdr, "this installation's call records are kept"},
    {&c_ext_cdr, "this installation's call records are kept"},
    {&c_ivr_cdr, "this installation's call records are kept"},
    {&c_login, "this installation's records of agents' log-ins are kept"},
    {&c_wipers, "this installation's list of its own temporary files is kept"},
};

bool ends_with(str const& name, char const* tail)
{
    int const k = int(strlen(tail));
    return name.length() >= k && name.substr(name.length() - k) == tail;
}

// Why a member's name is not restored, or nullptr when it may be: inside
// the working directory and none of the system's own folders; path gets the
// name as the file functions take it.
char const* unrestorable_name(str const& name, str& path)
{
    if (!inside_working_dir(name, path))
        return "its name leads outside the working directory";
    // The system's own working folders (a restore being staged, the
    // snapshots of archives being sent) are no archive's to fill.
    if (path[0] == '.' && path != ".")
        return "it names a folder of the system's own";
    // Emptying it would take the prompts and everything else along.
    if (path == ".")
        return "it names the working directory itself";
    return nullptr;
}

// The first folder of a path below the working directory (the path itself
// when it has none).
str top_folder(str const& path)
{
    int const slash = path.find(str("/"));
    return slash < 0 ? path : path.leftstr(slash);
}

// Why a member that is not the configuration file is not restored, or
// nullptr when its folder is one the restore replaces. From elsewhere (an
// upload), the access and black lists stay this installation's, as a
// configuration document from elsewhere leaves them.
char const* folder_left_out(str const& top, bool from_elsewhere)
{
    for (char const* dir : backup_dirs)
        if (top == dir)
            return from_elsewhere && top == c_accesslist ? "this installation's access and black lists are kept"
                                                         : nullptr;
    for (kept_folder const& k : kept_folders)
        if (top == *k.name)
            return k.why;
    return "no backup holds it";
}

// What a member's header says it is, when it is neither a regular file nor
// a folder nor a hard link.
char const* member_kind(char type)
{
    switch (type) {
    case '2':
        return "it is a symbolic link";
    case '3':
    case '4':
        return "it is a device";
    case '6':
        return "it is a fifo";
    default:
        return "it is neither a regular file nor a folder";
    }
}

// The members a restore leaves out, for the log and the page: one line each,
// those below a folder left out whole counted under the folder.
class left_out_members {
public:
    void add(str const& name, str const& why, str const& folder = str())
    {
        log_msg(log_group::general, 0, str::sprintf("Configuration: Leaving out the tar member %s: %s", name, why));
        str const key = folder.empty() ? name : folder + str("/");
        auto [it, fresh] = entries.try_emplace(key, entry {why, name, 0});
        if (fresh)
            order.push_back(key);
        it->second.count++;
    }
    std::vector<str> lines() const
    {
        std::vector<str> r;
        for (str const& key : order) {
            entry const& e = entries.at(key);
            r.push_back(e.count == 1 ? e.first + str(" (") + e.why + str(")")
                                     : str::sprintf("%s (%d members: %s)", key, str::arg_int(e.count), e.why));
        }
        return r;
    }

private:
    struct entry {
        str why;
        str first;
        int count;
    };
    std::map<str, entry> entries;
    std::vector<str> order;
};

} // namespace

namespace {

// Every file and folder below dir, in name order (a listing's order is the
// file system's); false, with the stream's `refused` set, at the first file
// the archive cannot hold. Only regular files and folders: a symbolic link
// is not followed out of the tree.
bool backup_add_tree(tar_stream& archive, str const& dir)
{
    if (!archive.add_dir(dir))
        return false;
    std::string const path = path_string(dir);
    for (std::string const& name : folder_names(path)) {
        std::string const child = path + "/" + name;
        str const child_name(child.c_str());
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (!backup_add_tree(archive, child_name))
                return false;
        } else if (S_ISREG(st.st_mode)) {
            if (!archive.add_file(child_name, child_name) && !archive.refused.empty())
                return false;
        }
    }
    return true;
}

} // namespace

str backup_config_name()
{
    str path;
    if (inside_working_dir(config_file, path) && !is_working_dir(path) && tar_file::storable(path))
        return path;
    return str("pbx.xml");
}

std::unique_ptr<tar_stream> backup_stream(str& why)
{
    // The archive is read from disk: every row still waiting goes there
    // first. Those queued already (a document's thousands) are waited for
    // without the lock, as the flush holds it for all it writes; a disk that
    // keeps failing them is found by the flush. Until the lock is given up
    // after the flush no row file changes, so the snapshot is the tables as
    // they are in memory.
    ctrl_run_mutex.unlock();
    wait_tables_written(10000);
    ctrl_run_mutex.lock();
    if (!flush_tables()) {
        why = str("rows could not be written to disk (see the log): a backup now would not hold them");
        return nullptr;
    }
    // The files are linked one by one, as many as the installation has:
    // without ctrl_run_mutex, while the table writer holds the rows back.
    str const config_name = backup_config_name();
    str const config_path = config_file;
    hold_table_writes();
    ctrl_run_mutex.unlock();
    auto archive = std::make_unique<tar_stream>();
    archive->add_file(config_name, config_path);
    bool whole = archive->refused.empty();
    for (char const* dir : backup_dirs)
        if (whole)
            whole = backup_add_tree(*archive, str(dir));
    release_table_writes();
    ctrl_run_mutex.lock();
    if (!whole) {
        why = archive->refused;
        log_msg(log_group::general, 0, str::sprintf("Backup refused: %s", why));
        return nullptr;
    }
    return archive;
}

str get_tar()
{
    // Taken here too (it is recursive): backup_stream gives it up and takes
    // it back, which only the lock's holder may do.
    mutex_lock lock(ctrl_run_mutex);
    str why;
    std::unique_ptr<tar_stream> archive = backup_stream(why);
    return archive ? archive->whole() : str();
}

void erase_dir(str const& dir)
{
    static str const audio("audio_");
    static str const index("index.txt");
    for_each_dir_entry(dir, [&](str const& name, str const& path, bool is_dir) {
        if (is_dir) {
            // Prompts and music on hold are no data of the backup; dot
            // folders are the system's own (a restore being staged, the
            // snapshots of archives being sent).
            if (!name.leftstr(audio.length()).cmp(audio) && name[0] != '.')
                erase_dir(path);
        } else if (ends_with(name, ".xml") || ends_with(name, ".wav") || name.cmp(index)) {
            str::remove_file(path, true);
        }
    });
}

void put_dir(str const& dir)
{
    for_each_dir_entry(dir, [&](str const&, str const& entry, bool is_dir) {
        if (is_dir) {
            put_dir(entry);
            // c_str may end the text in place: a copy of our own.
            str path = entry;
            if (::rmdir(path.c_str()) != 0)
                log_msg(log_group::general, 1, str::sprintf("Cannot remove directory %s", path));
        } else {
            str::remove_file(entry);
        }
    });
}

void put_file(str const& name, str const& content) { content.write_file(name); }

namespace {

// A restore is staged here, whole and on disk, before anything of the
// installation changes; "commit" is written last, and from then on the
// restore is finished (finish_restore), by this process or, after a crash,
// by the next start.
char const* const restore_staging = ".restore";
char const* const restore_staged_files = ".restore/new";
char const* const restore_staged_config = ".restore/config";
char const* const restore_commit_file = ".restore/commit";


bool restore_sync_dir(char const* dir)
{
    int const fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool const ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A member's content, read from the archive in pieces, written without a
// sync of its own: one sync of the file system follows the whole staging.
bool restore_write_staged(str const& name, tar_file_reader& archive, str& why)
{
    str const path = str(restore_staged_files) + str("/") + name;
    str::create_path(path);
    std::string const p = path_string(path);
    // A name given twice gets a file of its own: the first may share its
    // content with a hard link.
    ::unlink(p.c_str());
    int const fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    bool ok = fd >= 0 && archive.copy_content(fd);
    int const err = errno;
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    if (!ok && archive.problem == tar_reader::fault::none)
        why = str::sprintf("%s could not be written: %S", name, str::arg_cstr(strerror(err)));
    return ok;
}

bool restore_sync_fs()
{
    int const fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool const ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

// The archive's settings with this installation's own kept (the listen
// ports and addresses, the administrator's login, and whatever else a
// configuration document from elsewhere keeps): the configuration file the
// restore writes. An archive without one gives the defaults and the kept.
str restore_kept_config(str const& archived, bool from_elsewhere, std::vector<str>& kept, str& why)
{
    std::vector<std::pair<str, str>> elements;
    if (!archived.empty() && !read_config_elements(archived, elements)) {
        why = str("the archive's configuration file is damaged");
        return str();
    }
    for (int i = 0; i < ctrl_settings::count; i++) {
        auto const id = ctrl_settings::setting(i);
        str const& name = ctrl_setting_names[i];
        if (name.empty())
            continue;
        auto e = std::find_if(elements.begin(), elements.end(), [&](auto const& p) { return p.first.icmp(name); });
        str const archived_value = e == elements.end() ? str() : e->second;
        if (!setting_kept_from_document(id, archived_value, from_elsewhere))
            continue;
        str const own = ctrl_saved_value(id);
        if (e != elements.end() && e->second == own)
            continue;
        if (e == elements.end())
            elements.emplace_back(name, own);
        else
            e->second = own;
        if (e != elements.end() || !own.empty())
            kept.push_back(name);
    }
    return config_text(elements);
}

// Writes the staged configuration and commits: from here on the restore
// is finished, by this process or by the next start. The caller holds
// ctrl_run_mutex (the kept settings are read).
bool restore_commit(staged_restore const& staged, bool from_elsewhere, std::vector<str>& kept, str& why)
{
    str const config = restore_kept_config(staged.archived_config, from_elsewhere, kept, why);
    if (config.empty())
        return false;
    if (!config.write_file(str(restore_staged_config)) ||
        !staged.dirs.write_file(str(restore_staging) + str("/dirs"))) {
        why = str("the staged configuration could not be written");
        return false;
    }
    if (!restore_sync_fs()) {
        why = str::sprintf("the staged files could not be synced: %S", str::arg_cstr(strerror(errno)));
        return false;
    }
    if (!str("commit\n").write_file(str(restore_commit_file)) || !restore_sync_dir(restore_staging)) {
        why = str("the restore could not be committed");
        return false;
    }
    return true;
}

// A hard link of the archive, staged as a second name of the file staged
// before it.
bool restore_link_staged(str const& name, str const& target, str& why)
{
    str const path = str(restore_staged_files) + str("/") + name;
    str::create_path(path);
    std::string const to = path_string(path);
    std::string const from = path_string(str(restore_staged_files) + str("/") + target);
    ::unlink(to.c_str());
    if (::link(from.c_str(), to.c_str()) == 0)
        return true;
    why = str::sprintf("%s could not be written: %S", name, str::arg_cstr(strerror(errno)));
    return false;
}

// Puts the staged files in place: every file below dir (relative to the
// staged root), linked where the file system allows, else copied; those
// that could not be are named in not_placed.
void restore_place_staged(str const& rel, std::vector<str>& not_placed)
{
    std::string const from_dir = path_string(str(restore_staged_files) + (rel.empty() ? str() : str("/") + rel));
    for (std::string const& n : folder_names(from_dir)) {
        str const target = rel.empty() ? str(n.c_str()) : rel + str("/") + str(n.c_str());
        std::string const from = from_dir + "/" + n;
        std::string const to = path_string(target);
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            str::create_path(target + str("/."));
            restore_place_staged(target, not_placed);
            continue;
        }
        str::create_path(target);
        ::unlink(to.c_str());
        if (::link(from.c_str(), to.c_str()) == 0)
            continue;
        // Another file system (a recordings folder mounted elsewhere).
        if (!str::read_file(str(from.c_str()), true).write_file(target) && st.st_size > 0) {
            log_msg(log_group::general, 0, str::sprintf("Configuration: %s could not be put in place", target));
            not_placed.push_back(target);
        }
    }
}

// The folders a staged restore replaces, one a line, as the staging wrote
// them; only those that name a folder of a backup.
std::vector<str> restore_replaced_folders(str const& lines)
{
    std::vector<str> folders;
    for (int i = 0;; i++) {
        str const dir = lines.get_line(i);
        if (dir.empty())
            break;
        str path;
        if (unrestorable_name(dir, path) == nullptr && top_folder(path) == path &&
            folder_left_out(path, false) == nullptr)
            folders.push_back(path);
    }
    return folders;
}

} // namespace

restore_report last_restore;

bool finish_restore(std::vector<str>* not_placed)
{
    if (!str::file_exists(str(restore_commit_file))) {
        // A restore_staging that never committed changed nothing: it goes.
        remove_tree(str(restore_staging));
        return false;
    }
    // Only the folders the archive carries are emptied, each whole before
    // anything is put in place, so that an entry for a folder never removes
    // a file that the archive put there before it. Every other table (the
    // call records, the certificates and keys) stays as it is.
    for (str const& folder : restore_replaced_folders(str::read_file(str(restore_staging) + str("/dirs"), true))) {
        put_dir(folder);
        str::create_path(folder + str("/."));
    }
    std::vector<str> failed;
    restore_place_staged(str(), failed);
    str const config = str::read_file(str(restore_staged_config), true);
    if (config.empty() || !config.write_file(config_file))
        failed.push_back(config_file);
    restore_sync_fs();
    // Done once: what could not be put in place is said now, and a later
    // start never puts the archive in place again over what was done since.
    if (!failed.empty())
        log_msg(log_group::general, 0,
            str::sprintf("Configuration: %d files of the restore could not be put in place and are left out",
                str::arg_int(int(failed.size()))));
    if (not_placed)
        *not_placed = failed;
    ::unlink(restore_commit_file);
    restore_sync_dir(restore_staging);
    remove_tree(str(restore_staging));
    return true;
}

namespace {

// One restore at a time: the staging folder is the restore's alone.
std::atomic<bool> restore_under_way {false};

} // namespace

staged_restore::~staged_restore()
{
    if (!owns)
        return;
    if (!committed)
        remove_tree(str(restore_staging));
    restore_under_way = false;
}

std::unique_ptr<staged_restore> stage_restore(
    int fd, long long offset, long long length, str const& config_name, bool from_elsewhere)
{
    auto s = std::make_unique<staged_restore>();
    bool idle = false;
    if (!restore_under_way.compare_exchange_strong(idle, true)) {
        s->refused = str("another restore is under way");
        return s;
    }
    s->owns = true;
    if (fd < 0 || length <= 0) {
        log_msg(log_group::general, 0, str("Configuration: No tar file specified"));
        s->refused = str("no archive was given");
        s->damaged = true;
        return s;
    }
    remove_tree(str(restore_staging));
    ::mkdir(restore_staging, 0700);
    if (::mkdir(restore_staged_files, 0700) != 0) {
        s->refused = str::sprintf(
            "the folder %S could not be made: %S", str::arg_cstr(restore_staged_files), str::arg_cstr(strerror(errno)));
        return s;
    }
    tar_file_reader r(fd, offset, length);
    bool any = false, members = false;
    left_out_members left_out;
    // The folders the archive carries (each replaced whole), and the files
    // staged so far, which a hard link may name.
    std::set<str> carried;
    std::set<str> staged_files;
    while (r.next()) {
        // The headers that carry the next member's real name.
        if (r.type == 'L' || r.type == 'K' || r.type == 'x' || r.type == 'g')
            continue;
        members = true;
        if (r.named_elsewhere) {
            left_out.add(r.name, str("its name is longer than a backup holds"));
            continue;
        }
        str path;
        if (char const* why = unrestorable_name(r.name, path)) {
            left_out.add(r.name, str(why));
            continue;
        }
        bool const is_dir = tar_reader::is_dir(r.type);
        bool const is_link = r.type == '1';
        if (!tar_reader::is_file(r.type) && !is_dir && !is_link) {
            left_out.add(r.name, str(member_kind(r.type)));
            continue;
        }
        if (path == config_name && !is_dir) {
            if (is_link) {
                left_out.add(r.name, str("it is a hard link, where the configuration file belongs"));
                continue;
            }
            // Read whole: the settings are merged with this installation's.
            s->archived_config = r.read_content();
            any = true;
            continue;
        }
        str const top = top_folder(path);
        if (char const* why = folder_left_out(top, from_elsewhere)) {
            // A file in the place of a folder is named alone; whatever
            // lies in a folder left out is counted under the folder.
            left_out.add(r.name, str(why), top == path && !is_dir ? str() : top);
            continue;
        }
        if (!is_dir && top == path) {
            // Nothing could put it in place: the exchange keeps a folder
            // under that name.
            s->refused = str::sprintf("%s is a file in the archive, where the exchange keeps a folder", r.name);
            log_msg(log_group::general, 0,
                str::sprintf("Configuration: The archive is refused whole: %s; nothing was changed", s->refused));
            return s;
        }
        if (is_link) {
            str target;
            if (unrestorable_name(r.link_name, target) != nullptr || staged_files.count(target) == 0) {
                left_out.add(r.name,
                    str::sprintf("it is a hard link to %s, which the archive does not restore before it", r.link_name));
                continue;
            }
            if (!restore_link_staged(path, target, s->refused))
                return s;
            staged_files.insert(path);
        } else if (is_dir) {
            str::create_path(str(restore_staged_files) + str("/") + path + str("/."));
        } else if (restore_write_staged(path, r, s->refused)) {
            staged_files.insert(path);
        } else {
            if (r.problem == tar_reader::fault::none)
                return s;
            break;
        }
        carried.insert(top);
        any = true;
    }
    if (r.problem != tar_reader::fault::none) {
        log_msg(log_group::general, 0, r.describe());
        log_msg(log_group::general, 0, str("Configuration: The archive is refused whole; nothing was changed"));
        s->refused = str("the archive is damaged");
        s->damaged = true;
        return s;
    }
    if (!r.ends_with_zeros()) {
        log_msg(log_group::general, 0,
            str("Configuration: The archive has no end: it was cut off on the way; nothing was changed"));
        s->refused = str("the archive was cut off on the way");
        s->damaged = true;
        return s;
    }
    s->left_out = left_out.lines();
    if (!any) {
        log_msg(log_group::general, 0, str("Configuration: The archive holds nothing to restore; nothing was changed"));
        s->refused = str("the archive holds nothing to restore");
        for (str const& line : s->left_out)
            s->refused += str("; left out: ") + line;
        s->damaged = !members;
        return s;
    }
    for (str const& folder : carried) {
        // A folder the archive fills must be one here: found now, while
        // nothing has changed, not when the files are put in place.
        struct stat st {};
        if (::stat(path_string(folder).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            s->refused = str::sprintf("%s is a file here, where the archive restores a folder", folder);
            log_msg(log_group::general, 0,
                str::sprintf("Configuration: The archive is refused whole: %s; nothing was changed", s->refused));
            return s;
        }
        s->dirs += folder + str("\n");
    }
    if (!restore_sync_fs()) {
        s->refused = str::sprintf("the staged files could not be synced: %S", str::arg_cstr(strerror(errno)));
        return s;
    }
    s->staged = true;
    return s;
}

bool restore_staged(staged_restore& staged, bool from_elsewhere)
{
    last_restore = restore_report();
    last_restore.refused = staged.refused;
    last_restore.damaged = staged.damaged;
    std::vector<str> kept;
    if (staged.staged && !restore_commit(staged, from_elsewhere, kept, last_restore.refused))
        staged.staged = false;
    if (!staged.staged) {
        if (!last_restore.damaged)
            log_msg(log_group::general, 0,
                str::sprintf(
                    "Configuration: The restore could not be staged (%s); nothing was changed", last_restore.refused));
        return false;
    }
    staged.committed = true;
    // Emptied in memory, their files gone (clear_tables writes the removals
    // before it returns), so nothing queued lands on what is put in place:
    // the tables the archive carries, and no other.
    std::vector<str> const replaced = restore_replaced_folders(staged.dirs);
    clear_tables(replaced);
    std::vector<str> not_placed;
    finish_restore(&not_placed);
    last_restore.left_out = staged.left_out;
    for (str const& name : not_placed)
        last_restore.left_out.push_back(name + str(" (it could not be put in place; see the log)"));
    last_restore.restored = true;
    last_restore.kept = kept;
    str kept_names;
    for (str const& name : kept)
        kept_names += (kept_names.empty() ? str() : str(", ")) + name;
    log_msg(log_group::general, 0,
        str::sprintf("Configuration: Successfully loaded configuration%S%s",
            str::arg_cstr(kept_names.empty() ? "" : "; kept this installation's "), kept_names));
    return true;
}

bool restore_archive(str const& archive, bool from_elsewhere)
{
    // An archive in memory (the default configuration, a small upload) is
    // read through the same walk as one in a file.
    int const fd = ::memfd_create("restore", MFD_CLOEXEC);
    bool written = fd >= 0;
    for (int done = 0; written && done < archive.length();) {
        ssize_t const n = ::write(fd, archive.bytes() + done, size_t(archive.length() - done));
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            done += int(n);
    }
    std::unique_ptr<staged_restore> staged;
    if (written)
        staged = stage_restore(fd, 0, archive.length(), backup_config_name(), from_elsewhere);
    if (fd >= 0)
        ::close(fd);
    if (!staged) {
        last_restore = restore_report();
        last_restore.refused = str("the archive could not be read");
        return false;
    }
    return restore_staged(*staged, from_elsewhere);
}

void (*backup_restart)() = nullptr;

bool put_tar(str const& archive, bool from_elsewhere)
{
    if (!restore_archive(archive, from_elsewhere))
        return false;
    // restart writes every dirty row before it reads the tables again.
    if (backup_restart)
        backup_restart();
    return true;
}

bool default_config_available()
{
    return !default_file.empty() &&
        (str::file_exists(default_file) || !web_pages::get_default(default_file).empty());
}

bool restore_default_config()
{
    last_restore = restore_report();
    if (default_file.empty()) {
        log_msg(
            log_group::general, 0, str("Cannot restore default configuration because there is no filename for this."));
        return false;
    }
    str content = str::read_file(default_file, true);
    if (content.empty())
        content = web_pages::get_default(default_file);
    if (content.empty()) {
        log_msg(log_group::general, 0,
            str("Cannot restore default configuration because the default configuration cannot be found."));
        return false;
    }
    log_msg(log_group::general, 0, str("Restoring default configuration"));
    bool const restored = content.leftstr(5) == "<?xml" ? apply_config_document(default_file, content) > 0
                                                         : put_tar(content, false);
    if (!restored)
        return false;
    save_config();
    return true;
}
