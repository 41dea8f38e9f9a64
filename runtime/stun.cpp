#include "runtime/stun.h"

#include "foundation/trace.h"
#include "foundation/utils.h"
#include "security/auth.h"

namespace {

constexpr int stun_header_size = 20;
constexpr int stun_max_value = 0xFFFF;
constexpr int integrity_type = 8;
constexpr int integrity_size = 20; // HMAC-SHA1

// Indexed by attribute type; 0 is no attribute.
str stun_packet::*const fields[22] = {nullptr, &stun_packet::mapped_address, &stun_packet::response_address,
    &stun_packet::change_request, &stun_packet::source_address, &stun_packet::changed_address, &stun_packet::username,
    &stun_packet::password, &stun_packet::message_integrity, &stun_packet::error_code, &stun_packet::unknown_attributes,
    &stun_packet::reflected_from, &stun_packet::attribute_12, &stun_packet::attribute_13, &stun_packet::attribute_14,
    &stun_packet::magic_cookie, &stun_packet::attribute_16, &stun_packet::attribute_17, &stun_packet::attribute_18,
    &stun_packet::attribute_19, &stun_packet::attribute_20, &stun_packet::attribute_21};

// The cookie first, then by type; MESSAGE-INTEGRITY is computed, not copied.
constexpr int write_order[] = {15, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21};

void put_short(unsigned char* w, int v)
{
    w[0] = static_cast<unsigned char>((v >> 8) & 0xFF);
    w[1] = static_cast<unsigned char>(v & 0xFF);
}

int wire_size(str const& value) { return value.length() < stun_max_value ? value.length() : stun_max_value; }

unsigned char* put_attribute(unsigned char* w, str const& value, int type)
{
    int const n = wire_size(value);
    put_short(w, type);
    put_short(w + 2, n);
    for (int i = 0; i < n; i++)
        w[4 + i] = value.bytes()[i];
    return w + 4 + n;
}

// No early exit: the time taken does not tell how much of a forged MAC was right.
bool same_secret(str const& a, str const& b)
{
    if (a.length() != b.length())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.length(); i++)
        diff |= a.bytes()[i] ^ b.bytes()[i];
    return diff == 0;
}

} // namespace

int get_short(str const& bytes, int offset)
{
    if (offset < 0 || offset >= bytes.length())
        return 0;
    return (bytes[offset] << 8) | bytes[offset + 1];
}

void add_attribute(str& out, str const& value, int type)
{
    put_attribute(out.writable(4 + wire_size(value)), value, type);
}

stun_packet::stun_packet(str const& bytes) { parse(bytes); }

stun_packet::stun_packet(int t, str const& id)
    : type(t)
    , transaction_id(id.empty() ? utils::generate_randpat(16) : id)
{
}

str* stun_packet::attribute(int t) { return t >= 1 && t <= 21 ? &(this->*fields[t]) : nullptr; }

str const* stun_packet::attribute(int t) const { return t >= 1 && t <= 21 ? &(this->*fields[t]) : nullptr; }

void stun_packet::parse(str const& bytes)
{
    raw = bytes;
    for (int t = 1; t <= 21; t++)
        attribute(t)->clear();
    unknown_types.clear();

    int const size = raw.length();
    type = get_short(raw, 0);
    int const declared = get_short(raw, 2);
    // The length field decides where the attributes start. When it claims
    // more than there is, everything after the type and length is the ID and
    // no attribute is read.
    int id_end = size - declared;
    if (id_end < 4)
        id_end = size;
    if (size > 4)
        transaction_id.assign_view(raw, 4, id_end);
    else
        transaction_id.clear();

    // 64-bit offsets: a length added near the int limit must not wrap.
    for (long long pos = id_end; pos < size;) {
        int const t = get_short(raw, int(pos));
        int const n = get_short(raw, int(pos) + 2);
        long long const from = pos + 4 < size ? pos + 4 : size;
        long long const to = from + n < size ? from + n : size;
        pos += 4 + n;
        if (str* field = attribute(t)) {
            field->assign_view(raw, int(from), int(to));
        } else {
            log_msg(log_group::sip, 8, str::sprintf("STUN: Unknown message attribute type %d", t));
            if (t < 0x8000) {
                unsigned char* w = unknown_types.writable(2);
                put_short(w, t);
            }
        }
    }
}

str stun_packet::serialize()
{
    // The ID always fills its 16 bytes: a shorter or longer one parsed from
    // a malformed message would move where the attributes start.
    int const id = 16;
    int const given = transaction_id.length() < id ? transaction_id.length() : id;
    int attributes = 0;
    for (int t : write_order) {
        str const& v = *attribute(t);
        if (!v.empty())
            attributes += 4 + wire_size(v);
    }

    str out;
    unsigned char* w = out.writable(4 + id + attributes);
    put_short(w, type);
    put_short(w + 2, integrity_key.empty() ? attributes : attributes + 4 + integrity_size);
    for (int i = 0; i < id; i++)
        w[4 + i] = i < given ? transaction_id.bytes()[i] : 0;
    w += 4 + id;
    for (int t : write_order) {
        str const& v = *attribute(t);
        if (!v.empty())
            w = put_attribute(w, v, t);
    }

    // The MAC covers the header with the length already counting the MAC.
    if (!integrity_key.empty())
        add_attribute(out, hmac_sha(integrity_key, out), integrity_type);
    raw = out;
    return out;
}

bool stun_packet::check_integrity(str const& key) const
{
    int const p = raw.length() - 4 - integrity_size;
    if (p < stun_header_size)
        return false;
    if (get_short(raw, p) != integrity_type || get_short(raw, p + 2) != integrity_size)
        return false;
    return same_secret(hmac_sha(key, raw.substr(0, p)), message_integrity);
}

str stun_packet::get_adr(int family, str const& address, int port)
{
    str r;
    unsigned char* w = r.writable(4 + address.length());
    w[0] = 0;
    w[1] = static_cast<unsigned char>(family);
    put_short(w + 2, port);
    for (int i = 0; i < address.length(); i++)
        w[4 + i] = address.bytes()[i];
    return r;
}

void stun_packet::conv_adr(str const& value, str& address, int& port)
{
    if (value.length() != 8) {
        log_msg(log_group::sip, 2, str::sprintf("Cannot extract address (wrong size %d)", value.length()));
        return;
    }
    if (value[1] != 1) {
        log_msg(log_group::sip, 2, str("Cannot extract address (No IPv4 address)"));
        return;
    }
    port = get_short(value, 2);
    address = value.substr(4, 4);
}

str stun_packet::get_int(int value) { return utils::int2str(static_cast<unsigned int>(value), 4); }

int stun_packet::conv_int(str const& bytes)
{
    unsigned int const v = (static_cast<unsigned int>(bytes[0]) << 24) | (static_cast<unsigned int>(bytes[1]) << 16) |
        (static_cast<unsigned int>(bytes[2]) << 8) | static_cast<unsigned int>(bytes[3]);
    return static_cast<int>(v);
}

int stun_packet::get_type(str const& bytes) { return get_short(bytes, 0); }

int stun_packet::get_length(str const& bytes) { return bytes.length() > 19 ? stun_header_size + get_short(bytes, 2) : 0; }

bool stun_packet::is_magic_cookie(str const& bytes)
{
    return bytes.length() >= 28 && bytes[24] == 0x72 && bytes[25] == 0xC6 && bytes[26] == 0x4B && bytes[27] == 0xC6;
}
