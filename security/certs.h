#pragma once
// The trusted root certificates: the ".cer" files of the directory "certs".

#include <map>

#include "foundation/str.h"

// The DER encoding of each root's name, by its common name. Filled once at
// start-up, before any other thread exists; no lock.
extern std::map<str, str> root_ca;

// Reads the root certificates into root_ca.
void load_certs();
