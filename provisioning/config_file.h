#pragma once
// Phone configuration files: a template filled with the values of the phone,
// its accounts and their domain, and the administrator's copy of the result.
// Runs on the caller's thread with ctrl_run_mutex held.

#include <map>
#include <vector>

#include "foundation/str.h"

// The encoding whose values are XML-escaped.
extern str const c_xml_encoding;

// The first "{...}" without another "{" inside; the tag is trimmed. Leaves
// the outputs alone when there is none.
bool find_tag(str const& text, str& prefix, str& tag, str& rest);
// XML-escaped for the encoding "xml", else unchanged.
str do_encode(str const& value, str const& encoding);
// Empty for a file name that is no plug-and-play entry. attributes may gain
// empty entries.
str filter_config_file(str const& text, str const& file, str const& encoding, std::vector<int> const& accounts,
    std::map<str, str>& attributes, int loop_index);
// The generated file for the entry, as sent to the phone; empty for an
// unknown entry. Keeps a copy per account below "generated" when tftp_log is
// on, with every secret masked.
str tftp_get_config(std::vector<int> const& accounts, str const& entry, std::map<str, str>& attributes);
