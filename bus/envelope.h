#pragma once
// The envelope of the control bus and the helpers every builder and handler
// of both halves uses: the field writer, the envelope reader and the logger.
//
// A message is one SOAP envelope without declaration and without white space
// between its pieces, ended by CR LF; its body holds one element per command
// or report, each element its fields. Every text field is escaped on the way
// in, so no value can add an element to a message.

#include <functional>

#include "foundation/str.h"

// The envelope texts; each half's vocabulary holds them as its own constants.
#define BUS_SOAP_ENV_URI "http://schemas.xmlsoap.org/soap/envelope/"
#define BUS_SNS_URI "urn:tolmund"
inline constexpr char const bus_envelope_start[]
    = "<env:Envelope xmlns:env=\"" BUS_SOAP_ENV_URI "\" xmlns:sns=\"" BUS_SNS_URI "\">";
inline constexpr char const bus_envelope_end[] = "</env:Envelope>\r\n";
inline constexpr char const bus_body_start[] = "<env:Body>";
inline constexpr char const bus_body_end[] = "</env:Body>";
inline constexpr char const bus_body_empty[] = "<env:Body/>";

// The name without its namespace prefix: "sns:Reset" and "Reset" give
// "Reset". Byte for byte, so names stay case-sensitive.
str get_tag(str const& name);

// Field writers: start tag, value, end tag appended to out.
// Text that may hold anything is escaped (' " & < >).
void bus_add_text(str& out, str const& start, str const& end, str const& text);
void bus_add_int(str& out, str const& start, str const& end, int value);
void bus_add_bool(str& out, str const& start, str const& end, bool value);
// A numeric field given as text (a CSeq, an Expires value) goes in only when
// it is a number; it is written without the blanks around it. Returns false,
// writing nothing, for anything else.
bool bus_add_number(str& out, str const& start, str const& end, str const& text);

// "true" or "false"; decimal text with a leading "-" when negative.
str bool2xml(bool value);
str int2xml(int value);

// One field of a message written whole (soap_send_element): its tags and
// its text, escaped as bus_add_text does; a null text leaves the field out.
struct bus_out_field {
    str const* start;
    str const* end;
    str const* text;
};

// One received element: its name as sent and its raw inner text (the fields,
// still escaped).
using bus_element_fn = void (*)(void* context, str const& name, str const& body);
// Reads an envelope: every element of every body child, in order, goes to
// each(). Other children of the root (a Header) and white space are skipped.
// Returns false, calling nothing, when the root element is not named
// envelope_name (after get_tag) or the text is no element; root_name gets the
// root's full name either way.
bool bus_read_envelope(str const& envelope, str const& envelope_name, str const& body_name, str& root_name,
    bus_element_fn each, void* context);

// One field of a received element: its name as sent and its raw value.
using bus_field_fn = void (*)(void* context, str const& name, str const& value);
// The fields of an element's inner text, in order; white space is skipped.
void bus_read_fields(str const& body, bus_field_fn each, void* context);

// The decoded value of the last field of that name in an element's inner
// text; empty when absent.
str bus_field(str const& body, str const& name);

// The text with the value of every Password element (any prefix) replaced by
// "********", for the log: a password never reaches a log line.
str bus_mask_passwords(str const& text);
// The text with the value of each element that `secret` picks, given its tag
// (prefix dropped) and value in turn, replaced by "********".
str bus_mask_elements(str const& text, std::function<bool(str const& tag, str const& value)> const& secret);
