#pragma once
// Text-shaped data: word lists, the header/body boundary of a message and the
// framing of messages in a stream buffer, element content of HTML or XML
// text, and line wrapping for e-mails and calendar lines. No state and no
// lock: any thread may call these.

#include <cstddef>
#include <functional>
#include <list>
#include <set>
#include <string_view>

#include "foundation/str.h"

namespace utils {

// The hash of a map keyed by std::string that is searched with a
// std::string_view over bytes on the stack (with std::equal_to<>): a lookup
// allocates nothing.
struct view_hash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view> {}(k); }
};

// The non-empty fields of text between sep bytes, in order; fields are not
// trimmed.
std::list<str> split_list(str const& text, char sep);
std::set<str> split_set(str const& text, char sep);
// The words joined by single blanks (a blank before every word but the first
// that lands in an empty result).
str create_list(std::list<str> const& words);
str create_set(std::set<str> const& words);

// A count of seconds as h:mm:ss, or mm:ss under an hour, for the pages; a
// negative count (clocks stepped back) shows as no time, the empty text
// stays empty.
str duration_text(str const& seconds);
// A count with its noun for the pages' answers: "1 trunk", "2 trunks".
str counted_text(int n, char const* one, char const* more);

// The bytes of text in a block of their own. A value read out of a message
// is a view that keeps the whole message alive; what outlives the message
// (a binding, a table cell) keeps a copy instead.
str own_copy(str const& text);

// Number of leading blank, TAB, CR, LF and zero bytes.
int get_leading_whitespace(str const& text);
// Offset of the first body byte after the first empty line (CR LF CR LF,
// CR CR or LF LF) found after the leading whitespace; 0 when there is none.
int get_body_pos(str const& text);
// The header without the leading whitespace, with its closing empty line;
// empty when there is no empty line.
str get_header(str const& text);
// The bytes after the empty line; empty when there is none.
str get_body(str const& text);

enum class packet_state {
    complete,   // the result is the first message
    incomplete, // wait for more bytes
    broken,     // no message can be cut from this stream: drop the connection
};

// The most bytes one message may have when the caller names no limit of its
// own. Callers that buffer more (the web server's uploads) pass their own.
constexpr int max_packet_length = 16777216;

// The first complete message of a stream buffer, as a view of it: the header
// after the leading whitespace plus the body bytes its Content-Length (or "l")
// names. Without such a line the body is empty when stream is set, otherwise
// the rest of the buffer. The length is read from the message's own header
// only and must be plain decimal digits; a length that is not, two different
// lengths, a message longer than limit, or more than limit bytes without the
// end of a header make the stream broken. The buffer is not changed: the
// caller removes get_leading_whitespace(buffer) bytes and then the message.
str get_first_packet(str const& buffer, bool stream, packet_state& state, int limit);
// The same with max_packet_length; empty both while incomplete and when
// broken.
str get_first_packet(str const& buffer, bool stream);

// get_first_packet in stream mode for a buffer that grows between calls, at
// a cost per call of the bytes that are new: the search for the empty line
// that ends a header resumes where the last one stopped, and once a header is
// complete the message's size is kept until its body is in. Any change at the
// front of the buffer is told with consumed().
class packet_scanner {
public:
    str first_packet(str const& buffer, packet_state& state, int limit);
    // Bytes were taken off the front of the buffer: start afresh.
    void consumed() { blanks = scanned = 0, needed = 0; }
    // Bytes of a header have come and its empty line has not.
    bool header_pending() const { return needed == 0 && scanned > blanks; }
    // Bytes of a message have come and it is not complete yet.
    bool message_pending() const { return needed > 0 || scanned > blanks; }
    // Header complete: the buffer length the message needs; 0 before.
    long long message_length() const { return needed; }

private:
    int blanks = 0;         // leading whitespace, skipped
    int scanned = 0;        // leading bytes that hold no complete header
    long long needed = 0;   // header complete: the buffer length the message needs
};

// The content of the first element whose name begins with tag (given in
// lower case; letters of the text match in either case), in the text's own
// letters; empty when the element or its closing tag is missing.
str get_xml_content(str const& text, str const& tag);

// Lines of at most n bytes, each ended by CR LF, broken at blanks;
// continuation lines keep the indent, two more under a "- " or "o " bullet.
// A word longer than the room stands alone on its line (and is logged).
str line_wrap(str const& text, int n);
// Folds the text as one line into pieces of at most n bytes joined by CR LF;
// each continuation begins with blanks. No CR LF after the last piece.
str line_indent(str const& text, int n);

// The path without one trailing '/' or '\'.
str get_dirname(str const& path);

// ---- the one-line-per-item texts the web pages edit ----
// Removes the first record line from text and returns it: it ends at the
// first LF outside double quotes; CR and LF at both its ends are dropped.
// Without an LF the whole rest is the line and text becomes empty.
str get_csv_line(str& text, char sep);
// Removes the first cell from line and returns it: an unquoted cell runs to
// the separator; a quoted one to the next single double quote, a doubled
// quote giving one, what follows it up to the separator dropped.
str get_csv_cell(str& line, char sep);
// The value as one cell: quoted, quotes doubled, when it holds the
// separator, a double quote, CR or LF; otherwise as it is.
str get_csv_value(str const& value, char sep);
// The text for a JavaScript string literal: CR dropped, ' and \ escaped,
// LF written as \n.
str get_javascript(str const& text);

}
