#pragma once
// The small pieces both ends of CSTA build their XML documents from.

#include <map>

#include "foundation/str.h"
#include "foundation/xml_utils.h"

namespace cti {

inline str const declaration("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");

// Values of the documents come from devices and applications: escaped.
inline str x(str const& value) { return xml_tree::txt2xml(value); }

inline str element(char const* name, str const& value)
{
    return str("<") + str(name) + str(">") + x(value) + str("</") + str(name) + str(">");
}

inline str child(std::map<str, str> const& c, char const* name)
{
    auto const it = c.find(str(name));
    return it == c.end() ? str() : it->second;
}

// The decoded text of a child.
inline str text(std::map<str, str> const& c, char const* name) { return xml_tree::xml2txt(child(c, name)); }

} // namespace cti
