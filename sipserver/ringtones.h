#pragma once
// The ring-tone description: per tone name, the header an outgoing INVITE
// carries for it, per phone family. Written on the call-control side, read
// by the call legs on the SIP side: the table has a small lock of its own,
// held only while an entry is copied in or out.

#include <vector>

#include "foundation/str.h"

// One "vendor" line of a tone.
struct ringtone_vendor_entry {
    str ua; // User-Agent pattern; empty matches every phone
    int kind = 0; // 2 Answer-Mode, 1 Call-Info, 0 Alert-Info
    str value; // header value with "{from-uri}" and "{to-uri}"
};

// One "tone" element.
struct ringtone_entry {
    std::vector<ringtone_vendor_entry> vendors;
    bool intercom = false;
};

// Reads a ring-tone description: its tones replace those of the same name;
// a text whose root is not "ringtones" changes nothing.
void read_ring_description(str const& xml);
int ringtone_entries_size();
// A copy of the named tone; false when there is none.
bool find_ringtone_entry(str const& name, ringtone_entry& out);
// The names of the tones of type "intercom", "internal" and "external" (the
// last such tone read); empty when none.
str call_info_auto_answer();
str call_info_internal();
str call_info_external();
// The names of the known tones, in byte order.
std::vector<str> ringtone_names();
