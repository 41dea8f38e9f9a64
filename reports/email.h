#pragma once
// E-mail building blocks shared with SIP bodies.

#include <vector>

#include "foundation/str.h"

// The parts of a MIME multipart body between "--" boundary lines: a non-empty
// preamble first, each part with its headers, empty line and content (with
// the CR LF before the next delimiter); ends at the closing delimiter. A part
// not followed by a delimiter is not returned.
std::vector<str> mime_split_up(str const& body, str const& boundary);
