#pragma once
// Domain export and import: one domain of the exchange as a tar archive
// ("domain.tar") holding the document "domain.xml" and one member per audio
// file, named by small decimal numbers. Rows refer to each other by ids,
// which mean nothing in another installation: the document names the rows
// instead, and the import binds the names to the new rows at the end.
//
// Everything here runs with ctrl_run_mutex held (the tables), but the
// staging of an archive to import (stage_domain_archive).

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "db/archive_stream.h"
#include "foundation/str.h"

// The recordings of an account, by the names the mailbox gives them.
str recorded_name_file(int account);                     // "recordings/name%d.wav"
str personal_greeting_file(int account, str const& key); // "recordings/personal%d-%s.wav"

// The prompts of the feature accounts: one file per column, named by the
// system from the account, never from a form or a document, so that no cell
// can name another account's file. Attendants "wavfile" and "wf1".."wf5",
// queues "wavfile0".."wavfile9", IVR nodes "wavfile". What a column may
// hold, what the account's deletion removes and what its export reads.
// The file of that column of an account of the type; empty when the column
// holds no file of its own.
str account_column_file(str const& type, str const& column, int account);
// Deletes the file of that column of the account and empties the column of
// its row in the type's table (when the row exists). Nothing for a column
// that holds no file of its own.
void clear_account_file(str const& type, str const& column, int account);
// The type's file columns, in the order the export numbers them.
std::vector<str const*> const& account_file_columns(str const& type);
// The picture an extension's phones show, below "recordings".
str account_picture_file(int account); // "recordings/img%d.bmp"

// The archive of the domain: the document made now (ctrl_run_mutex held),
// the recordings taken as they are now and read as the archive is read,
// without any lock. Files named in rows are taken only below the working
// directory; another name is left out with a log line.
std::unique_ptr<tar_stream> domain_stream(int domain);
// The same read whole into one str.
str save_domain(int domain);

// Sets up an account of the type with its names (display texts, the primary
// first) in the domain: the account code's set-up, handed in by the caller,
// as the table layer does not build on it. Returns the account, 0 when it
// refuses.
using account_setup_function = int (*)(int domain, std::vector<str> const& names, str const& type);

// Checks a whole archive before anything of it is used: every header sound,
// no member cut short, only regular files named "domain.xml" or by an audio
// number, each once, and a document whose root is "domain". False, with a
// log line naming the fault, otherwise. members gets the files.
bool check_domain_archive(str const& archive, std::map<str, str>& members);

// An archive checked and its audio written to disk before the import: the
// part whose time grows with the archive, which needs no table and so runs
// without ctrl_run_mutex (stage_domain_archive alone of this file). Each
// non-empty audio member is a file below ".import/<n>/", named by its
// number, 0600 and synced; load_domain then only links them into place,
// however large they are. The staging goes with the object, after an
// import or a refusal alike; one a crash left goes at the next start
// (remove_domain_import_stagings).
struct staged_domain_archive {
    bool valid = false; // checked (check_domain_archive) and staged whole
    str document;       // "domain.xml"
    str folder;         // the staging folder; empty when none was made
    std::set<str> audio; // the audio members staged: every non-empty one
    int audio_members = 0; // every audio member, empty ones too
    staged_domain_archive() = default;
    staged_domain_archive(staged_domain_archive const&) = delete;
    staged_domain_archive& operator=(staged_domain_archive const&) = delete;
    ~staged_domain_archive();
};
std::unique_ptr<staged_domain_archive> stage_domain_archive(str const& archive);
// Start-up, before anything imports: the stagings a crash left.
void remove_domain_import_stagings();

// Imports a staged archive into the domain: new rows with new ids, names
// bound back to ids, audio linked into place under the new ids. The domain
// keeps its name and aliases. False, with nothing written, when the
// archive is not valid.
bool load_domain(int domain, staged_domain_archive const& staged, account_setup_function setup_account);
// The same, staged here first (an archive held in memory, as the tests
// give it).
bool load_domain(int domain, str const& archive, account_setup_function setup_account);
