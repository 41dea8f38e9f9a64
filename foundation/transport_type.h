#pragma once
// The SIP transport of a message or connection, and the host part of a
// "host:port" text. Header-only for now: the foundation formats transports
// in address texts but must not link the SIP server.

#include "foundation/gstrings.h"
#include "foundation/str.h"

struct transport_type {
    // 0 none, 1 UDP, 2 TCP, 3 TLS
    int value = 0;

    transport_type() = default;
    explicit transport_type(int v)
        : value(v)
    {
    }
    // "udp", "tcp" or "tls" in any case; any other text gives none.
    explicit transport_type(str const& name)
        : value(name.icmp(c_udp)     ? 1
                  : name.icmp(c_tcp) ? 2
                  : name.icmp(c_tls) ? 3
                                     : 0)
    {
    }

    void clear() { value = 0; }
    bool valid() const { return value != 0; }
    bool is_udp() const { return value == 1; }
    bool is_tcp() const { return value == 2; }
    bool is_tls() const { return value == 3; }
    bool is_reliable() const { return value == 2 || value == 3; }
    bool operator==(transport_type const& o) const { return value == o.value; }
    bool operator!=(transport_type const& o) const { return value != o.value; }

    str serialize() const
    {
        switch (value) {
        case 1:
            return c_udp;
        case 2:
            return c_tcp;
        case 3:
            return c_tls;
        default:
            return str();
        }
    }
};

// The host of a sent-by text: inside "[" "]" when there is such a pair, else
// before the first ":", blanks around removed; the whole text when neither.
inline str get_via_adr(str const& text)
{
    unsigned char const* p = text.bytes();
    int const n = text.length();
    int open = -1, close = -1, colon = -1;
    for (int i = 0; i < n; i++) {
        if (p[i] == '[' && open < 0)
            open = i;
        else if (p[i] == ']' && open >= 0) {
            close = i;
            break;
        } else if (p[i] == ':' && colon < 0)
            colon = i;
    }
    if (open >= 0 && close > open)
        return text.substr(open + 1, close - open - 1).strip(str::lws);
    if (colon >= 0)
        return text.leftstr(colon).strip(str::lws);
    return text;
}

// The port of a sent-by text: after the first ":" outside "[" "]", blanks
// around removed; empty when there is none.
inline str get_via_port(str const& text)
{
    unsigned char const* p = text.bytes();
    int const n = text.length();
    bool inside = false;
    for (int i = 0; i < n; i++) {
        if (p[i] == '[')
            inside = true;
        else if (p[i] == ']')
            inside = false;
        else if (p[i] == ':' && !inside)
            return text.substr(i + 1).strip(str::lws);
    }
    return str();
}
