#pragma once
// One STUN message in the classic layout: a 20-byte header (type, length of
// the attribute part, 16-byte transaction ID) and type-length-value
// attributes without padding. Parsed from received bytes or built and
// serialised for sending; the SIP UDP ports answer Binding Requests with it
// and trunks discover their public address with it.
//
// Parsing never fails and never reads beyond the bytes given: a short or
// inconsistent message gives empty or shortened fields. The attribute fields
// are views into `raw`. One object is used by one thread at a time.

#include "foundation/str.h"

class stun_packet {
public:
    str raw;           // the bytes parsed, or those of the last serialize
    str integrity_key; // key of the MESSAGE-INTEGRITY serialize appends; empty: none
    int type = 0;      // 1 Binding Request, 0x0101 Binding Response
    str transaction_id;

    // The last value of each attribute type 1 to 21; empty when absent.
    str mapped_address;     // 1
    str response_address;   // 2
    str change_request;     // 3
    str source_address;     // 4
    str changed_address;    // 5
    str username;           // 6
    str password;           // 7
    str message_integrity;  // 8: as received; serialize computes its own
    str error_code;         // 9
    str unknown_attributes; // 10
    str reflected_from;     // 11
    str attribute_12;
    str attribute_13;
    str attribute_14;
    str magic_cookie; // 15: written first
    str attribute_16;
    str attribute_17;
    str attribute_18;
    str attribute_19;
    str attribute_20;
    str attribute_21;

    // The 2-byte types of unrecognised attributes below 0x8000 (the range a
    // receiver must understand), in order of appearance.
    str unknown_types;

    explicit stun_packet(str const& bytes);
    // An empty message; an empty transaction ID is replaced by 16 random
    // digits and lower-case letters from the kernel's generator.
    stun_packet(int type, str const& transaction_id);

    // Fills every field but `integrity_key` from the bytes.
    void parse(str const& bytes);
    str serialize();
    void add_message_integrity(str const& key) { integrity_key = key; }
    // The message ends in a MESSAGE-INTEGRITY that the length field covers
    // and whose HMAC-SHA1 with `key` matches.
    bool check_integrity(str const& key) const;

    // The field of an attribute type 1 to 21; null for any other type.
    str* attribute(int t);
    str const* attribute(int t) const;

    // An address value: 0, family (1 IPv4, 2 IPv6), port, address bytes.
    static str get_adr(int family, str const& address, int port);
    // Reads an 8-byte IPv4 address value; anything else is logged and leaves
    // address and port unchanged.
    static void conv_adr(str const& value, str& address, int& port);
    static str get_int(int value);
    static int conv_int(str const& bytes);
    static int get_type(str const& bytes);
    // The size of the whole message the header announces; 0 until the
    // 20-byte header is there.
    static int get_length(str const& bytes);
    static bool is_magic_cookie(str const& bytes);
};

// The unsigned 16-bit big-endian number at offset; bytes beyond the end
// count as 0.
int get_short(str const& bytes, int offset);
// Appends type, length and value. A value has at most 65,535 bytes on the
// wire: a longer one is cut there, so the length field stays true.
void add_attribute(str& out, str const& value, int type);
