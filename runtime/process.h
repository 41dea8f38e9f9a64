#pragma once
// Process-wide names that the command line can change and the libraries read.

#include "foundation/str.h"

// The configuration file, relative to the working directory: "pbx.xml" unless
// "--config" names another.
extern str config_file;

// Whether the system uses IPv4 and IPv6; set by the start-up from the command
// line (IPv6 only when it can be bound) before the local routes are read.
extern bool system_ipv4;
extern bool system_ipv6;

// The web directory, prefix of every disk lookup of the file store: "html/"
// unless "--http-dir" names another (always ending in "/" or "\").
extern str http_root;
