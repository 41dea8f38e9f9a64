#pragma once
// The trusted root certificates: the ".cer" files of the directory "certs".
// Each root's Name is kept by its common name. Chains that TLS peers present
// are checked against the certificate store, not against this map.

#include <map>

#include "foundation/str.h"

struct root_certificate {
    str name; // the DER encoding of the Name, as set_tlv writes it
};

// Filled once at start-up, before any other thread exists; no lock.
extern std::map<str, root_certificate> root_ca;

// Reads the root certificates into root_ca.
void load_certs();
// The Name at position 3 of a certificate's first SEQUENCE with a version
// (the issuer; for a root also its subject) and its last common name in a
// PrintableString (or UTF8String); each empty when not found. der is
// consumed.
void parse_certificate(str der, str& name, str& common_name);
// Takes one tag-length-value element from the front of buffer; on a short
// buffer tag is 0, the buffer emptied and the failure logged.
void get_tlv(str& buffer, int& tag, str& value);
// One element: tag, length (0x82 and two bytes from 128 on, 0x83 and three
// from 65536 on), value.
str set_tlv(int tag, str const& value);
