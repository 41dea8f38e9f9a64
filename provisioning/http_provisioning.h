#pragma once
// Phones that fetch their files over HTTP or HTTPS: the same generated
// files as over TFTP, but an entry that is not anonymous wants the phone
// identified, by its MAC or by Basic credentials. On the connection's
// thread with ctrl_run_mutex held.

#include <map>

#include "foundation/str.h"

class http_request;

// Answers one request for `name` on the connection (200, 401, 400 or 404).
void process_provisioning(http_request& r, str const& name, str const& request, std::map<str, str>& parameters);
// Hands the handler and the User-Agent test to the web server; at start-up.
void install_http_provisioning();
