#pragma once
// The certificate store: certificates and keys by type and domain.

#include <map>

#include "foundation/mutex.h"
#include "foundation/str.h"

class certificate {
public:
    // Installs the built-in default certificate under "default".
    static void init();

    // Keyed by the type, a blank and the domain ("default" alone for the
    // built-in one). Every access holds m.
    static std::map<str, certificate> certmap;
    static mutex m;
};

// Fills the store from the `certificates` table; once, at start-up, after
// certificate::init.
void load_certificates();
