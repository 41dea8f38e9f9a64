#pragma once
// Trunks on the call-control side: the trunk text, saving a trunk from the
// web form or the management API, and keeping the SIP-server half's copy of
// every trunk in step through the table trigger of `trunks`. Everything here
// runs with ctrl_run_mutex held.
//
// The trigger itself stays header-only: the table store's own tests install
// it without linking the account code.

#include <map>

#include "db/tables.h"
#include "foundation/str.h"

// The variables of the web session that asks (see accounts/domain.h).
using form_vars = std::map<str, str>;

// Where a trunk change goes: SetupTrunk and DeleteTrunk once init_trunks ran;
// a change before then has nowhere to go and is dropped.
inline void (*trunk_removed)(int id) = nullptr;
inline void (*trunk_changed)(int id) = nullptr;

// Runs after a trunk's row was written or removed: a row whose name is empty
// is gone and the trunk goes with it; any other change sets it up again.
inline void trunk_trigger(str const& table_name, int id)
{
    if (trunks.get(id, trunks_name).empty()) {
        if (trunk_removed)
            trunk_removed(id);
    } else if (trunk_changed) {
        trunk_changed(id);
    }
}

// After every trunk row has been set up at start-up: from now on each write
// of a trunk row reaches the SIP-server half.
inline void setup_trunks() { trunks.set_trigger(trunk_trigger); }

// What a trunk text shows in place of the password, and what it reads back
// as "keep the stored one".
inline constexpr char const trunk_password_mask[] = "********";

// The text of the trunk: a comment line, then "Key: value" CR LF per setting,
// the password always masked. Empty when the row does not exist.
str serialize_trunk(int trunk);
// Applies a trunk text to the existing row: every recognised key sets its
// column, the row is then written once (one SetupTrunk), and the CO lines
// follow the Colines line (none without one). The mask as RegPass keeps the
// stored password.
void parse_trunk(int trunk, str const& text, form_vars& vars);
// The save action of the trunk text page: the trunk must belong to the
// session's domain; false, nothing changed and a log line otherwise.
bool save_trunk(form_vars& vars, int domain, int trunk, str const& text);

// Saves a trunk of the domain from the management API's fields (the column
// names); the field "trunk" names the row to change, empty for a new one
// (whose id is written back there). Returns the row, 0 when refused:
// "dom_name" for a bad or empty name, "dom_exists" for a name another trunk
// of the domain has, "aadr_exists" for an associated address a trunk of
// another domain already claims; "name" then holds the stripped name.
int create_trunk(form_vars& vars, int domain, std::map<str, str>& args);
// The same from the web form ("pass1"/"pass2", "reg_global", "use_epid"),
// with log lines. Two empty or unequal password fields keep the stored
// password; so does the mask.
int setup_trunk(form_vars& vars, int domain, std::map<str, str>& form);
// SetupTrunk for one trunk row.
void setup_trunk(int trunk);
// ReregisterTrunk: a trunk the SIP side holds registers again at once.
void reregister_trunk(int trunk);
// The trunk with its CO lines and the dial-plan entries that use it; the
// trigger sends DeleteTrunk. Always true.
bool delete_trunk(form_vars& vars, int trunk);

// True when the trunk may act for accounts of the domain: its own domain,
// or any domain for a global trunk. The identities a trunk asserts and the
// calls it claims are limited to these domains.
bool trunk_serves_domain(int trunk, int domain);

// TrunkStatus from the SIP-server half: the outcome of a registration goes
// into the trunk's status columns, the log and, as the trunk asks, e-mail.
void trunk_status_report(str const& body);
void install_trunk_status();
