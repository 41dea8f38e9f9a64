#pragma once
// Process-wide names that the command line can change and the libraries read.

#include "foundation/str.h"

// The configuration file, relative to the working directory: "pbx.xml" unless
// "--config" names another.
extern str config_file;
