#include "runtime/tunnel.h"

#include <climits>

str const tunnel_packet::magic("TUNN");

namespace {

constexpr int header_size = 8;
constexpr int max_value = 0xFFFFFF;

enum element : int { e_payload = 1, e_address = 2, e_port = 3, e_transport = 4 };

// Up to four bytes, most significant first.
unsigned int read_number(unsigned char const* p, int n)
{
    unsigned int v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

void write_number(unsigned char* w, unsigned int v, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        w[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
}

unsigned char* put_tlv(unsigned char* w, int type, unsigned char const* value, int n)
{
    w[0] = static_cast<unsigned char>(type);
    write_number(w + 1, static_cast<unsigned int>(n), 3);
    for (int i = 0; i < n; i++)
        w[4 + i] = value[i];
    return w + 4 + n;
}

bool has_magic(str const& bytes)
{
    unsigned char const* p = bytes.bytes();
    unsigned char const* m = tunnel_packet::magic.bytes();
    return bytes.length() >= 4 && p[0] == m[0] && p[1] == m[1] && p[2] == m[2] && p[3] == m[3];
}

unsigned int total_length(str const& bytes) { return read_number(bytes.bytes() + 4, 4); }

} // namespace

void add_tlv(str& out, int type, str const& value)
{
    int const n = value.length() < max_value ? value.length() : max_value;
    put_tlv(out.writable(4 + n), type, value.bytes(), n);
}

void tunnel_packet::clear()
{
    payload.clear();
    adr.clear();
    transport = port_none;
}

void tunnel_packet::parse(str const& bytes)
{
    clear();
    long long const size = bytes.length();
    if (size < header_size || !has_magic(bytes))
        return;
    long long const total = total_length(bytes);
    if (size < total)
        return;

    unsigned char const* p = bytes.bytes();
    // 64-bit offsets: a 3-byte length added near the end must not wrap.
    for (long long pos = header_size; pos + 4 < total;) {
        int const type = p[pos];
        long long const n = read_number(p + pos + 1, 3);
        long long const from = pos + 4;
        long long const to = from + n < total ? from + n : total;
        int const len = static_cast<int>(to - from);
        switch (type) {
        case e_payload:
            payload.assign_view(bytes, static_cast<int>(from), static_cast<int>(to));
            break;
        case e_address:
            if (len == 4 || len == 16)
                adr.adr.assign_view(bytes, static_cast<int>(from), static_cast<int>(to));
            break;
        case e_port: {
            // Any length; as with a 4-byte number only the last four bytes count.
            int const skip = len > 4 ? len - 4 : 0;
            unsigned int const port = read_number(p + from + skip, len - skip);
            if (port <= 0xFFFF)
                adr.port = static_cast<int>(port);
            break;
        }
        case e_transport:
            if (len == 1 && p[from] >= port_udp && p[from] <= port_tls)
                transport = static_cast<port_type>(p[from]);
            break;
        default:
            break;
        }
        pos = from + n;
    }
}

str tunnel_packet::serialize() const
{
    int const address = adr.adr.length();
    int const body = payload.length();
    if (body > max_value || address > max_value)
        return str();
    // Elements 2, 3 and 4 before the payload, so a reader has the endpoint
    // before the message.
    long long const total = header_size + (4 + address) + (4 + 2) + (4 + 1) + (4 + body);
    if (total > INT_MAX)
        return str();

    str out;
    unsigned char* w = out.writable(static_cast<int>(total));
    for (int i = 0; i < 4; i++)
        w[i] = magic.bytes()[i];
    write_number(w + 4, static_cast<unsigned int>(total), 4);
    w += header_size;
    w = put_tlv(w, e_address, adr.adr.bytes(), address);
    unsigned char number[2];
    write_number(number, static_cast<unsigned int>(adr.port), 2);
    w = put_tlv(w, e_port, number, 2);
    unsigned char const kind = static_cast<unsigned char>(transport);
    w = put_tlv(w, e_transport, &kind, 1);
    put_tlv(w, e_payload, payload.bytes(), body);
    return out;
}

bool tunnel_packet::is_tunnel(str const& bytes) { return bytes.length() > 3 && has_magic(bytes); }

int tunnel_packet::get_length(str const& bytes)
{
    if (bytes.length() < header_size)
        return 0;
    unsigned int const total = total_length(bytes);
    return total > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(total);
}

bool tunnel_packet::is_complete(str const& bytes)
{
    return bytes.length() >= header_size && static_cast<unsigned int>(bytes.length()) >= total_length(bytes);
}
