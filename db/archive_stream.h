#pragma once
// A tar archive made as it is read: the backup and a domain's archive of
// any size, sent a piece at a time. Its members are fixed while the caller
// holds ctrl_run_mutex (the rows on disk are then those in memory); its
// bytes are read later without any lock, each piece a bounded amount of
// memory however large the archive.
//
// A file is linked into a snapshot folder of its own when it is added, so
// that what is sent is the file as it was then: a row rewritten (renamed
// over), a message deleted or a restore meanwhile changes nothing of it.
// Where no link can be made (the file lies on another file system), the
// file is read from its place and its length is fixed when added; a file
// that shrank by then ends the archive short, which the reader must treat
// as a failure (next gives nothing before length() bytes).

#include <memory>
#include <string>
#include <vector>

#include "foundation/str.h"

class tar_stream {
public:
    tar_stream();
    // Removes the snapshot and closes the file being read. No lock needed.
    ~tar_stream();
    tar_stream(tar_stream const&) = delete;
    tar_stream& operator=(tar_stream const&) = delete;

    // Members in archive order. False, with `refused` saying why, for a
    // name the archive cannot hold (tar_file::storable) and for a file that
    // cannot be taken (add_file).
    bool add_dir(str const& name);
    bool add_content(str const& name, str const& content);
    // The regular file at path, as it is now, under name. False when it is
    // gone (then `refused` stays empty: nothing was there to hold) or when
    // it cannot be taken (`refused` says why).
    bool add_file(str const& name, str const& path);

    // The archive's bytes: every member's header, content and padding, and
    // the two closing blocks.
    long long length() const { return total + 2 * 512; }
    // The next bytes, at most `most`; empty at the end, and empty early when
    // a file can no longer be read as it was added.
    str next(int most);
    // All of it in one str (tests, the import of what was just exported);
    // empty when it could not be read whole or would not fit one str.
    str whole();

    str refused;

private:
    struct member {
        str name;
        char type;       // '0' or '5'
        long long size;  // content bytes
        str content;     // held in memory, or
        str path;        // read from this file (a link in the snapshot or the file itself)
        bool linked = false;
    };
    bool open_current();
    void close_current();
    void remove_snapshot();

    std::vector<member> members;
    unsigned int time;
    long long total = 0;
    str snapshot; // the folder of links, made on the first file
    int links = 0;
    // Reading: the member, the offset within its header + content +
    // padding, and the file open for it.
    size_t at = 0;
    long long offset = 0;
    int fd = -1;
    bool failed = false;
};

// The folder below the working directory that holds the snapshots of
// archives being sent; a dot folder, which no backup, restore or document
// walks into. Emptied at start-up: a snapshot left by a process that ended
// is no one's.
extern char const* const archive_snapshot_root;
void remove_archive_snapshots();
// Removes a folder and everything below it (not following links).
void remove_tree(str const& dir);
// A path for the system calls.
std::string path_string(str const& path);
// The names in a folder, "." and ".." left out, in byte order (a listing's
// own order is the file system's); none when it cannot be read. Exact
// names: a blank in one does not cut it.
std::vector<std::string> folder_names(std::string const& path);
