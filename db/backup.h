#pragma once
// Backup and restore of the whole configuration as a tar archive: the
// configuration file, the folder of every table of the configuration with
// its row files, and the call recordings. The tables that are the
// installation's own (its certificates and keys, its call records, its
// agents' log-ins, its list of temporary files) are in no backup, and a
// restore leaves them as they are. The same restore loads the default
// configuration ("default.tar", or a configuration document).
//
// The web pages offer backup_stream as a download for the administrator alone (it
// holds every password) and hand an uploaded archive to put_tar, or a large
// one spooled to disk to stage_restore. Every function here but
// stage_restore runs with ctrl_run_mutex held, or during start-up before the
// threads run.

#include <memory>
#include <vector>

#include "db/archive_stream.h"
#include "db/tar.h"
#include "foundation/str.h"

// The backup: the configuration file, every table folder with its row files,
// and the recordings, each whole. Called under ctrl_run_mutex: rows still
// waiting are written first (those already queued waited for with the lock
// given up), and the files are taken as they are then, linked into the
// snapshot with the lock given up meanwhile (the table writer holds rows
// back until the snapshot is whole); read as a stream without any lock, any
// size. Null, with `why` and a log line, when it cannot hold every file (a
// name no archive holds, a file that cannot be read, rows that cannot be
// written): a backup is never sent without a file it should hold.
std::unique_ptr<tar_stream> backup_stream(str& why);
// The same read whole into one str (tests), ctrl_run_mutex taken for it;
// empty when refused.
str get_tar();
// The configuration file's name in a backup: its own path when that lies
// inside the working directory, else "pbx.xml". A restore writes that
// member to config_file.
str backup_config_name();

// What the last restore did, for the log and the maintenance page.
struct restore_report {
    bool restored = false;
    str refused;            // why nothing was restored ("" when restored)
    bool damaged = false;   // refused for the archive itself: damaged, cut off, empty
    std::vector<str> kept;  // settings kept as this installation had them
    // Members not restored, each with the reason (or a folder's with their
    // count), and files that could not be put in place.
    std::vector<str> left_out;
};
extern restore_report last_restore;
// Restores from an archive and then performs the soft restart, which reloads
// settings and tables from what was written. The archive is read and checked
// whole first: an empty archive, or one with a header that cannot be used
// (bad checksum, bad length, a member longer than the archive), is refused
// with a log line and nothing changes. Restored are the configuration file
// and the folders of a backup (backup_dirs) that the archive carries, each
// replaced whole; every other table and file stays as it was. Left out, each
// named in last_restore.left_out and the log: names outside the working
// directory or in the system's own dot folders, symbolic links, devices,
// fifos, hard links to nothing restored before them, the folders of the
// tables that are this installation's own, the access and black lists from
// elsewhere, and whatever no backup holds. A member that could not be put
// in place (a file named as a folder of a backup) refuses the archive
// whole.
//
// All or nothing: the archive is first written whole below ".restore" and
// synced; only then does the installation change (finish_restore), so a
// failure before (a full disk, say) leaves it as it was, and a crash after
// is finished by the next start. An archive from elsewhere (an upload)
// keeps this installation's listen ports and addresses, its
// administrator's login, its access and black lists and whatever else a
// configuration document from elsewhere keeps (setting_kept_from_document);
// the default configuration, this installation's own, keeps only what any
// document keeps. False when nothing was restored (last_restore says why).
bool put_tar(str const& archive, bool from_elsewhere = true);
// The soft restart put_tar ends with: the daemon's start-up, above the table
// store, installs it (runtime/startup.h restart); unset, put_tar only restores.
extern void (*backup_restart)();
// put_tar without the soft restart. For put_tar and the tests.
bool restore_archive(str const& archive, bool from_elsewhere = true);

// A restore in two steps, for an archive of any size in a file (an upload
// spooled to disk). stage_restore reads the archive from fd, from offset
// for length bytes, a piece at a time, checks it and writes it whole below
// ".restore", synced: it changes nothing of the installation and needs no
// lock (only the file system and the log), so that its time, which grows
// with the archive, holds no one. config_name is backup_config_name(),
// taken under the lock; from_elsewhere as for put_tar. One restore at a
// time: another is refused. The staging is removed when the object goes,
// unless restore_staged committed it.
struct staged_restore {
    bool staged = false;    // whole below ".restore", synced
    bool damaged = false;   // refused for the archive itself
    str refused;            // why not
    str archived_config;    // the archive's configuration file
    str dirs;               // the folders it replaces, one a line
    std::vector<str> left_out; // what it leaves out, for last_restore
    bool owns = false;      // holds the one restore under way
    bool committed = false;
    staged_restore() = default;
    staged_restore(staged_restore const&) = delete;
    staged_restore& operator=(staged_restore const&) = delete;
    ~staged_restore();
};
std::unique_ptr<staged_restore> stage_restore(
    int fd, long long offset, long long length, str const& config_name, bool from_elsewhere = true);
// Under ctrl_run_mutex: the kept settings, the commit, the tables emptied
// and the staged files put in place, as restore_archive does (without the
// soft restart); last_restore tells. False when nothing was restored.
bool restore_staged(staged_restore& staged, bool from_elsewhere = true);
// Puts a committed restore in place (the start-up calls it before the
// configuration is read, for a restore a crash interrupted); removes a
// staging that never committed. True when a restore was put in place. Done
// once: the commit goes even when files could not be put in place (named in
// not_placed and the log), so that no later start puts the archive in place
// again over what was done since.
bool finish_restore(std::vector<str>* not_placed = nullptr);
// Replaces the configuration by the default configuration: the file named by
// default_file in the working directory, else the shipped one. A text that
// starts with "<?xml" is applied as a configuration document, anything else
// restored as a backup archive; then the configuration file is saved. False,
// with a log line, when there is no default or nothing of it was applied.
bool restore_default_config();
// Whether there is a default configuration to restore, on disk or shipped.
bool default_config_available();

// Calls f(name, path, is_directory) for each entry that str::get_dir lists
// in dir ("." and ".." are not listed).
template <class F> void for_each_dir_entry(str const& dir, F f)
{
    static str const directory("dir");
    str listing = str::get_dir(dir, true);
    while (!listing.empty()) {
        str const line = listing.get_first_line();
        str const name = line.get_field(0, ' ');
        if (name.empty())
            continue;
        f(name, dir + str("/") + name, line.get_field(1, ' ').cmp(directory));
    }
}

// Removes the data files below dir: names ending in ".xml" or ".wav" and
// "index.txt". Directories whose names begin with "audio_" (prompts, music
// on hold) or "." (the system's own) are not entered; no directory is
// removed.
void erase_dir(str const& dir);
// Empties dir completely, subdirectories included; dir itself stays.
void put_dir(str const& dir);
// Writes the file, creating missing directories.
void put_file(str const& name, str const& content);

// Whether a name from outside (an archive entry, a document) lies inside the
// working directory: relative, no ".." part, and not leading out through a
// symbolic link that exists now. path gets the name as the file functions
// take it (slashes, no "." or empty parts; "." for the directory itself).
bool inside_working_dir(str const& name, str& path);
// Whether a path that inside_working_dir gave ("." included) is the working
// directory itself, also through a symbolic link.
bool is_working_dir(str const& path);
// Removes a file that a row names, only when the name lies inside the
// working directory; another name is refused with a log line and nothing is
// removed. quiet: a file that cannot be removed (already gone) is not
// logged. An empty name does nothing.
void remove_working_file(str const& name, bool quiet);
