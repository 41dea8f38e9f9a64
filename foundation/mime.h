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
// line ended by CR LF and one more CR LF after the last, else the text and
// one CR LF. Leading dots are the SMTP client's to double, not this.
void mime_append(str& body, str const& content_type, str const& text, bool line_wise);

// Header values in RFC 2047 Q encoded words (UTF-8).
// A byte outside 33..126, or "?", "=" or "_" (a blank counts).
bool needs_q_encoding(str const& value);
// `name` (with its colon) and the value: as it stands when it needs no
// encoding and fits, else as encoded words folded before column 72; with
// `keep_address` a trailing "<address>" stays unencoded.
str append_rfc2047_header(str const& name, str const& value, bool keep_address);

// The subject of a mail written as an HTML document: the text of its title
// element, its character references and line breaks read as the characters
// they stand for; empty, and a log line, when there is none.
str email_get_title(str const& html);
