#include "db/backup.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "db/config.h"
#include "db/config_document.h"
#include "db/db.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "foundation/trace.h"

namespace {

// What a backup holds besides the configuration file, in this order: the
// table directories and the recordings. A directory that does not exist
// gives its entry alone.
char const* const backup_dirs[] = {"domain_alias", "domains", "trunks", "user_alias", "users", "acds", "adrbook",
    "attendants", "callingcards", "colines", "conferences", "orbits", "dial_plan", "dial_plan_entry", "extensions",
    "hoots", "hunts", "ivrnodes", "lamps", "messages", "mohs", "regidx", "registrations", "schedules", "srvflags",
    "button_lists", "buttons", "pnp_parms", "accesslist", "recordings"};

str const c_default_certificate("default");

bool ends_with(str const& name, char const* tail)
{
    int const k = int(strlen(tail));
    return name.length() >= k && name.substr(name.length() - k) == tail;
}

// Not through a link: a backup takes what lies in the tree, not what a link
// in it points at.
bool regular_file(str const& path)
{
    str p = path;
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What an archive restores, checked whole before anything changes.
struct restore_plan {
    std::vector<str> dirs;
    std::vector<std::pair<str, str>> files; // name, content (views of the archive)
};

// An archive ends in two blocks of zeros. One cut off on the way at the end
// of a member passes every check of its headers and would restore only a
// part: without the end, nothing is restored.
bool has_end_blocks(str const& archive)
{
    int const n = archive.length();
    if (n < 2 * tar_file::block)
        return false;
    for (int i = n - 2 * tar_file::block; i < n; i++)
        if (archive[i] != 0)
            return false;
    return true;
}

bool read_backup(str const& archive, restore_plan& plan)
{
    tar_reader r(archive);
    while (r.next()) {
        // The headers that carry the next member's real name.
        if (r.type == 'L' || r.type == 'K' || r.type == 'x' || r.type == 'g')
            continue;
        if (r.named_elsewhere) {
            log_msg(log_group::general, 0,
                str::sprintf("Configuration: Skipping the tar member %s: its name is longer than a backup "
                             "holds",
                    r.name));
            continue;
        }
        if (!tar_reader::is_file(r.type) && !tar_reader::is_dir(r.type)) {
            log_msg(log_group::general, 0,
                str::sprintf(
                    "Configuration: Skipping the tar member %s: it is neither a regular file nor a directory", r.name));
            continue;
        }
        str path;
        if (!inside_working_dir(r.name, path)) {
            log_msg(log_group::general, 0,
                str::sprintf(
                    "Configuration: Refusing the tar member %s: its name leads outside the working directory", r.name));
            continue;
        }
        if (path == ".") {
            // Emptying it would take the prompts and everything else along.
            log_msg(log_group::general, 0,
                str::sprintf(
                    "Configuration: Refusing the tar member %s: it names the working directory itself", r.name));
            continue;
        }
        if (tar_reader::is_dir(r.type))
            plan.dirs.push_back(path);
        else
            plan.files.emplace_back(path, r.content);
    }
    if (r.problem != tar_reader::fault::none) {
        log_msg(log_group::general, 0, r.describe());
        log_msg(log_group::general, 0, str("Configuration: The archive is refused whole; nothing was changed"));
        return false;
    }
    if (!has_end_blocks(archive)) {
        log_msg(log_group::general, 0,
            str("Configuration: The archive has no end: it was cut off on the way; nothing was changed"));
        return false;
    }
    if (plan.dirs.empty() && plan.files.empty()) {
        log_msg(log_group::general, 0, str("Configuration: The archive holds nothing to restore; nothing was changed"));
        return false;
    }
    return true;
}

} // namespace

str get_tar()
{
    // The archive is read from disk: every row still waiting goes there first.
    flush_tables();
    tar_file archive;
    archive.set_limit(ctrl_read_registry(ctrl_settings::max_tar).value());
    archive.add_file(config_file);
    for (char const* dir : backup_dirs)
        add_whole_dir(archive, str(dir));
    return archive.serialize();
}

void add_whole_dir(tar_file& archive, str const& dir)
{
    archive.add_dir(dir);
    // Nothing below a name this long can be named in an archive; this also
    // bounds the depth of the walk.
    if (dir.length() >= tar_file::max_name)
        return;
    for_each_dir_entry(dir, [&](str const&, str const& path, bool is_dir) {
        if (is_dir)
            add_whole_dir(archive, path);
        else if (regular_file(path))
            archive.add_file(path);
    });
}

void erase_dir(str const& dir)
{
    static str const audio("audio_");
    static str const index("index.txt");
    for_each_dir_entry(dir, [&](str const& name, str const& path, bool is_dir) {
        if (is_dir) {
            if (!name.leftstr(audio.length()).cmp(audio))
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

bool restore_archive(str const& archive)
{
    if (archive.empty()) {
        log_msg(log_group::general, 0, str("Configuration: No tar file specified"));
        return false;
    }
    restore_plan plan;
    if (!read_backup(archive, plan))
        return false;
    // The installation's own key (the "default" certificate row) is in no
    // archive: a restore keeps it, or the system would take a new identity.
    str own_certificate, own_key, own_subject;
    for (int r = certificates.first(); r; r = certificates.next(r))
        if (certificates.get(r, certificate_type) == c_default_certificate) {
            own_certificate = certificates.get(r, certificate_public);
            own_key = certificates.get(r, certificate_private);
            own_subject = certificates.get(r, certificate_subject);
            break;
        }
    // Emptied in memory, their files gone (clear_tables writes the removals
    // before it returns), so nothing queued lands on what is written next.
    clear_tables();
    erase_dir(str("."));
    // The directories are emptied first, so that an entry for a directory
    // never removes a file that the archive put there before it.
    for (str const& dir : plan.dirs) {
        put_dir(dir);
        str::create_path(dir + str("/."));
    }
    for (auto const& [name, content] : plan.files)
        put_file(name, content);
    if (!own_key.empty()) {
        int const row = certificates.add_row(false);
        certificates.set(row, certificate_private, own_key, false, false);
        certificates.set(row, certificate_public, own_certificate, false, false);
        certificates.set(row, certificate_type, c_default_certificate, false, false);
        certificates.set(row, certificate_subject, own_subject, true, true);
    }
    log_msg(log_group::general, 0, str("Configuration: Successfully loaded configuration"));
    return true;
}

void (*backup_restart)() = nullptr;

bool put_tar(str const& archive)
{
    if (!restore_archive(archive))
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
                                                         : put_tar(content);
    if (!restored)
        return false;
    save_config();
    return true;
}
