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
// Everything here runs with ctrl_run_mutex held (the tables); config_mutex
// is taken only inside the settings operations.

#include <vector>

#include "db/config.h"
#include "foundation/str.h"

// The whole document: the declaration, then "<Config>", a "SetSetting" per
// setting id, each table's DeleteTable and SetEntry elements, "</Config>".
str serialize_config();
// The same with every secret (a secret setting, a password or PIN of a
// table) as secret_mask, for a page: the whole document, secrets included,
// leaves only as the system administrator's download.
str serialize_config_for_page();

// Completion of a configuration fetch, with the outbound web client's
// arguments (tag, address, path, status, body, content type). A status
// outside 200 to 299 applies nothing; a body is applied as fetched.
void on_config_available(
    str const& tag, str const& address, str const& path, int status, str const& body, str const& content_type);
// Applies every top-level "Config" element of body (the local name, letter
// case ignored) with process_config, after logging where the document came
// from. A body larger than config_document_limit is refused with a log line.
// The number of Config elements applied.
int apply_config_document(str const& source, str const& body);
// The same for a document that came from elsewhere (a fetch): this
// installation's listen ports and addresses and its administrator's login
// stay as they are (setting_kept_from_document). The default configuration,
// this installation's own, sets them.
int apply_fetched_config_document(str const& source, str const& body);
// The largest document applied: a floor for a fresh installation, and an
// allowance for every row of the tables a document carries (a row takes
// 1 to 2 KB in a document, an extension three rows).
inline constexpr long long config_document_floor = 16LL << 20;
inline constexpr long long config_document_per_row = 4096;
long long config_document_limit();
// Applies the text inside one "Config" element, element by element: each
// takes effect at once.
void process_config(str const& body);

// What the last document applied left as this installation had it, for the
// log and the maintenance page: reset by apply_config_document.
struct config_document_report {
    int configs = 0;            // Config elements applied
    str refused;                // why nothing was applied ("" when applied)
    std::vector<str> kept;      // the settings kept, by name, each once
    int masked = 0;             // secrets sent as the page's mask, kept
};
extern config_document_report last_config_document;
// Why a document does not take this value of the setting, or nullptr when it
// does. Not taken: this installation's listen ports and addresses (another
// machine's ports may be busy here, and the sender's web and SIP ports would
// cut this one off), the system administrator's login (the one who applies
// the document must not lock himself out), a secret sent as the page's mask
// (the mask means unchanged, as in the forms) and a file name that leads out
// of the working directory (the daemon may run as root).
// The ports, addresses and login are kept only from a fetched document.
char const* setting_kept_from_document(ctrl_settings::setting id, str const& value, bool fetched);
// Removes every file below the directory, which must lie inside the working
// directory; directories stay, and those whose names begin with "." are not
// entered.
void delete_dir(str const& dir);
