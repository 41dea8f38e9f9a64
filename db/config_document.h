#pragma once
// The configuration document: a whole configuration as one XML text, every
// numbered setting and the rows of the nineteen tables that describe
// domains, accounts, dial plans and trunks. The system writes it on request
// and applies one it is given (the default configuration, or a document
// fetched from a URL).
//
// A document carries the passwords and keys of the configuration, because a
// restored installation needs them: whoever writes it to a file or a page
// keeps it for the administrator alone.
//
// Everything here but read_config_document runs with ctrl_run_mutex held
// (the tables); config_mutex is taken only inside the settings operations.

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "db/config.h"
#include "db/db.h"
#include "foundation/str.h"

// The whole document: the declaration, then "<Config>", a "SetSetting" per
// setting id, each table's DeleteTable and SetEntry elements, "</Config>".
str serialize_config();
// The document as it is sent: made as it is read. The settings and the
// rows of its tables are copied when it is made (ctrl_run_mutex held: one
// block of cells per row, nothing more); measure and next make the text
// from that copy without any lock, a piece at a time, so that the time and
// memory of a document, which grow with the installation, hold no one. The
// text is that of serialize_config at the time of the copy.
struct config_snapshot;
class config_document_stream {
public:
    explicit config_document_stream(bool mask = false);
    ~config_document_stream();
    config_document_stream(config_document_stream const&) = delete;
    config_document_stream& operator=(config_document_stream const&) = delete;
    // Counts the text, before length() is asked.
    void measure();
    long long length() const { return total; }
    // The next bytes, at most `most`; empty at the end.
    str next(int most);
    // All of it in one str; empty when it would not fit one.
    str whole();

private:
    std::unique_ptr<config_snapshot> snapshot;
    long long total = 0;
    str pending; // made, not yet given
    int taken = 0;
    size_t at_table = 0, at_row = 0;
    bool finished = false;
};
// The same with every secret (a secret setting, a password or PIN of a
// table) as secret_mask, for a page: the whole document, secrets included,
// leaves only as the system administrator's download.
str serialize_config_for_page();

// Completion of a configuration fetch, with the outbound web client's
// arguments (tag, address, path, status, body, content type). A status
// outside 200 to 299 applies nothing; a body is applied as fetched.
void on_config_available(
    str const& tag, str const& address, str const& path, int status, str const& body, str const& content_type);

// A document read whole, not yet applied: what it leaves of settings, rows
// and directories, as applying its elements one by one would leave them.
// Reading takes no lock and touches no table, so that a document of an
// installation of thousands of accounts is read off ctrl_run_mutex and
// applied under it in one short step.
struct config_document {
    // A SetEntry's effect on its row: deleted first (an entry without
    // columns), then these columns set (none: the row stays deleted).
    struct row_change {
        bool reset = false;
        std::map<str, str> columns;
    };
    struct table_change {
        bool cleared = false; // a DeleteTable came; the rows are those after it
        std::map<int, row_change> rows;
        // A cleared table's rows as the document leaves them, filled while
        // reading: applying swaps them in.
        std::unique_ptr<table> filled;
    };
    str source;
    // From elsewhere (a fetch): this installation's listen ports and
    // addresses, its administrator's login and its trust stay as they are
    // (setting_kept_from_document). The default configuration, this
    // installation's own, sets them.
    bool fetched = false;
    long long limit = 0; // the largest body read
    str refused;         // why reading took nothing ("" when it was read whole)
    // Empty tables declared as each table of the document's list, made
    // under ctrl_run_mutex by start_config_document: reading fills those
    // the document clears.
    std::map<str, std::unique_ptr<table>> empty_tables;
    long long bytes = 0;
    int configs = 0; // the Config elements read
    std::vector<std::pair<str, str>> settings; // (name, value), in document order
    std::vector<str> directories;              // DeleteDirectory names, in order
    std::map<str, table_change> tables;        // by the name the document gives
};
// A document to read, from the source: its limit (config_document_limit)
// and its empty tables. ctrl_run_mutex held.
config_document start_config_document(str const& source);
// Reads every top-level "Config" element of body (the local name, letter
// case ignored) into a document started with start_config_document; no
// lock needed. False, logged, with nothing read, when the body is larger
// than the limit or is not whole: an element, the root's included, that
// does not end (a document cut on the way) changes nothing.
bool read_config_document(str const& body, config_document& doc);
// Applies a document read whole, as one step: ctrl_run_mutex held. The
// settings are saved once, the rows are written behind; a table the
// document clears takes the rows filled while reading. Once for each
// document read. The number of Config elements applied.
int apply_config_document(config_document& doc);
// Both, on the caller's thread (the default configuration at start-up).
int apply_config_document(str const& source, str const& body);
// The same for a document that came from elsewhere (config_document's
// `fetched`).
int apply_fetched_config_document(str const& source, str const& body);
// The largest document applied: a floor that holds an installation of
// 10,000 accounts, and an allowance for every row of the tables a document
// carries (a row takes 1 to 2 KB in a document, an account three rows).
inline constexpr long long config_document_floor = 96LL << 20;
inline constexpr long long config_document_per_row = 4096;
long long config_document_limit();
// A document is held on disk from before its first change until every row
// it changed is written (when_tables_written): a start after a crash finds
// it and applies it again, so that the installation is the one before it or
// the one after it, never a mix of both. Held whole (a temporary, synced,
// renamed) in the working directory; false, logged, with doc.refused set,
// when it could not be: the document is then not applied. No lock needed:
// the reader of a fetched document holds it before it takes ctrl_run_mutex.
bool hold_config_document(config_document& doc, str const& body);
// After the apply (or the refusal) of the documents held so far: they are
// removed once their rows are written.
void release_held_config_documents();
// At start, after the tables are read and before anything changes them:
// each document a stop left held, oldest first, is given to `apply` (its
// file name as the source, its body, whether it came from elsewhere), then
// released as above. The number of them.
int resume_held_config_documents(std::function<void(str const& source, str const& body, bool fetched)> const& apply);
// Applies the text inside one "Config" element, when it is whole.
void process_config(str const& body);
// Removes every file below the directory, which must lie inside the working
// directory; directories stay, and those whose names begin with "." are not
// entered.
void delete_dir(str const& dir);

// What the last document applied left as this installation had it, for the
// log and the maintenance page: reset by apply_config_document.
struct config_document_report {
    int configs = 0;            // Config elements applied
    str refused;                // why nothing was applied ("" when applied)
    std::vector<str> kept;      // the settings kept, by name, each once
    int masked = 0;             // secrets sent as the page's mask, kept
    // Secrets sent as the mask for an account, domain or trunk this
    // installation did not have: drawn afresh, or left empty.
    int masked_new = 0;
};
extern config_document_report last_config_document;
// Why a document does not take this value of the setting, or nullptr when it
// does. Not taken: this installation's listen ports and addresses (another
// machine's ports may be busy here, and the sender's web and SIP ports would
// cut this one off), the system administrator's login (the one who applies
// the document must not lock himself out), whom this installation trusts
// (the addresses trusted for management, passwords, SNMP, tunnels and
// configuration orders, message_management, the authorities it checks
// servers against: the sender would name itself), a secret sent as the page's mask
// (the mask means unchanged, as in the forms) and a file name that leads out
// of the working directory (the daemon may run as root).
// The ports, addresses, login and trust are kept only from a fetched
// document.
char const* setting_kept_from_document(ctrl_settings::setting id, str const& value, bool fetched);
// Why a document does not change the rows of the table, or nullptr when it
// does: from elsewhere, the tables of whom this installation trusts (its
// access and black list, its own key and the certificates it approved) stay
// as they are, as its trusted addresses do.
char const* table_kept_from_document(str const& name, bool fetched);
// What was kept, in the pages' words, from the names of the settings and
// tables kept (config_document_report's, a restore's): "listen ports and
// addresses, system administrator's login", each kind once, in the order of
// its first name. A name of no kind stands as it is.
str kept_in_words(std::vector<str> const& names);
