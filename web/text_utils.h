#pragma once
// Text conversions of the web server that other subsystems use too: CSV
// cells and lines, form bodies and URLs, the escapes for HTML bodies,
// attributes and script strings, keypad digits of names and the clean-up of
// typed telephone numbers. No state, no lock, no log; a character is a byte.

#include <map>

#include "foundation/str.h"
#include "foundation/utils_text.h"

// The separator of a CSV text: TAB, "," or ";" (";" when none is found).
char get_csv_seperator(str const& text);
// Lines, cells and values: the foundation's, one copy for every user.
using utils::get_csv_cell;
using utils::get_csv_line;
using utils::get_csv_value;

// A form body or query string into result (keys lower case, values stripped).
void convert_post_body(str const& body, std::map<str, str>& result);
void add_to_result(std::map<str, str>& result, str const& key, str const& value);
// "+" a blank, "&" a line feed, "=" a colon, "%xx" the byte.
str url_decode(str const& text);
// Letters, digits, "_", "." and "-" kept, blank "+", the rest "%xx".
str url_encode(str const& text);
// The map holds key (or key + ".x", an image button) with a non-empty value.
bool check_exists2(std::map<str, str> const& map, str const& key);

// "&#N;" for the byte.
str hexchar(unsigned char byte);
// The address of a To or Contact value as a reader wants it: without the
// display name, the angle brackets and the header's parameters (tag,
// instance, expiry); the address's own parameters stay.
str readable_uri(str const& value);
// For an attribute value: quote, "<", ">", "&" and apostrophe as "&#N;".
str get_field_text(str const& text);
// For an HTML body: line breaks as "<br>", blanks at a line start as
// "&nbsp;", "<", ">" and "&" as "&#N;".
str get_html_text(str const& text);
// Text for an XML element or attribute: the five markup characters as
// entities, control characters (which XML 1.0 cannot carry) as blanks.
str get_xml_text(str const& text);
// A backslash before each quote and backslash.
str html_quote(str const& text);
// A backslash before each quote.
str conv_html_str(str const& text);
// A backslash and three octal digits.
str javascript_character(unsigned char byte);
// For a script string literal: quote, "<", ">", "&", apostrophe,
// backslash and bytes 0 to 31 as octal escapes.
str get_javascript_text(str const& text);

// One phone keypad digit per byte ("0" for what is not a letter).
str key_representation(str const& text);

