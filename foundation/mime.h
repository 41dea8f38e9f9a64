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

// Writers of the multipart e-mail bodies.
// A fresh boundary: "b-" and 26 characters from the kernel's generator.
str mime_get_boundary();
// "name: value" and CR LF.
void mime_add_header(str& body, str const& name, str const& value);
// "--boundary" and CR LF; mime_terminate writes the closing "--boundary--".
void mime_section(str& body, str const& boundary);
void mime_terminate(str& body, str const& boundary);
// "Content-Type: type", CR LF, an empty line, then the text: line-wise each
// line ended by CR LF with a line "." written as "..", and an empty line
// after the last, else the text and one CR LF.
void mime_append(str& body, str const& content_type, str const& text, bool line_wise);
