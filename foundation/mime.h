#pragma once
// MIME multipart bodies, in SIP messages and in e-mails.

#include <vector>

#include "foundation/str.h"

// The parts of a MIME multipart body between "--" boundary lines: a non-empty
// preamble first, each part with its headers, empty line and content (with
// the CR LF before the next delimiter); ends at the closing delimiter. A part
// not followed by a delimiter is not returned. A delimiter counts only at the
// start of a line and when "--" or the line end (after blanks) follows it.
std::vector<str> mime_split_up(str const& body, str const& boundary);
