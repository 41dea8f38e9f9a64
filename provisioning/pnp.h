#pragma once
// The plug-and-play description: which provisioning file serves which
// phone, the User-Agents of phones fetching over HTTP, MAC ranges per vendor,
// and the template parameters. Read at start-up and when the administrator
// hands in a new text.

#include <map>
#include <vector>

#include "foundation/str.h"
#include "foundation/mutex.h"

struct pnp_entry {
    str encoding;
    str pattern;
    str vendor;
    str pnp_vendor, pnp_model, pnp_version;
    str pnp_url, pnp_content_type;
    bool tftp = true, http = true, https = true;
    bool anonymous = false;
};

// By entry name, in ascending byte order. Written under ctrl_run_mutex and
// a lock of their own, which the SIP server's plug-and-play answer takes to
// read them.
extern std::map<str, pnp_entry> pnp_entries;
extern std::map<str, str> pnp_macs;
extern std::vector<str> pnp_ua;

void read_pnp_description(str const& xml);
int pnp_entries_size();
int pnp_ua_size();

// Replaces every "{name}" by the variable of the lower-cased name; a name
// the map lacks yields nothing. Unbalanced braces stay as text.
str filter_config_url(str const& url, std::map<str, str> const& variables);
// Hands the lookup to the SIP server's plug-and-play answer; at start-up.
void install_pnp_lookup();
