#include "sip/sip_trace.h"

#include "db/config.h"
#include "foundation/trace.h"
#include "foundation/transport_type.h"

str const crypto_key_placeholder("[removed]");

namespace {

constexpr int packet_level = 5;

// The caller has asked log_check_condition and removed the keys.
void log_packet(str const& packet, str const& direction, str const& address)
{
    log_add_message(log_group::sip, packet_level,
        str::sprintf("SIP %s %s:", str::arg_str(direction), str::arg_str(address)), packet);
}

bool switched_off(ctrl_settings::setting id, str const& address)
{
    return ctrl_read_registry(id).cmp(str::f) && !is_on_watchlist(address);
}

ctrl_settings::setting switch_for(str const& method)
{
    static str const subscribe("SUBSCRIBE");
    static str const notify("NOTIFY");
    if (method.cmp(c_register))
        return ctrl_settings::log_sip_register;
    if (method.cmp(subscribe) || method.cmp(notify))
        return ctrl_settings::log_sip_subnot;
    return ctrl_settings::log_sip_dialog;
}

// A bare IPv6 address ("2001:db8::1") is a host of its own: cut at its first
// colon it would match nothing but a host named like its first group.
str watch_host(str const& text)
{
    unsigned char const* p = text.bytes();
    int const n = text.length();
    int colons = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] == '[')
            return get_via_adr(text);
        colons += p[i] == ':';
    }
    return colons > 1 ? text.strip(str::lws) : get_via_adr(text);
}

bool is_key_end(unsigned char c) { return c == '|' || c == ';' || c == ' ' || c == '\t'; }

bool sip_trace_is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// The end of the line starting at i: its CR or LF, or n.
int line_end(unsigned char const* p, int i, int n)
{
    while (i < n && p[i] != '\r' && p[i] != '\n')
        i++;
    return i;
}

// A packet with spans replaced by the placeholder, built only once a span
// is found: a packet with nothing to hide is handed back as it is.
struct redaction {
    str const& packet;
    str out;
    int copied = 0;
    bool changed = false;

    explicit redaction(str const& packet)
        : packet(packet)
    {
    }
    void replace(int a, int b)
    {
        out.append(packet.bytes() + copied, a - copied);
        out += crypto_key_placeholder;
        copied = b;
        changed = true;
    }
    str result()
    {
        if (!changed)
            return packet;
        out.append(packet.bytes() + copied, packet.length() - copied);
        return out;
    }
};

// Where the crypto parameters of an "a=crypto" line begin ([i, e) is the
// line without its end); -1 for any other line. Blanks before the line and
// around "=" do not hide it, nor does letter case.
int crypto_line(unsigned char const* p, int i, int e)
{
    static str const crypto("crypto");
    while (i < e && sip_trace_is_blank(p[i]))
        i++;
    if (i >= e || (p[i] | 0x20) != 'a')
        return -1;
    i++;
    while (i < e && sip_trace_is_blank(p[i]))
        i++;
    if (i >= e || p[i] != '=')
        return -1;
    i++;
    while (i < e && sip_trace_is_blank(p[i]))
        i++;
    if (e - i < crypto.length() || !crypto.compare_insensitiv(p + i, crypto.length()))
        return -1;
    return i + crypto.length();
}

} // namespace

str redact_crypto_keys(str const& packet)
{
    static str const key_method("inline:");
    int const km = key_method.length();
    unsigned char const* p = packet.bytes();
    int const n = packet.length();
    redaction r(packet);
    int i = 0;
    while (i < n) {
        int const e = line_end(p, i, n);
        int const params = crypto_line(p, i, e);
        if (params >= 0) {
            // One line may offer several keys, separated by ";".
            for (int j = params; j + km <= e;) {
                if (!key_method.compare_insensitiv(p + j, km)) {
                    j++;
                    continue;
                }
                // Blanks after "inline:" do not end the key: it follows them.
                int a = j + km;
                while (a < e && sip_trace_is_blank(p[a]))
                    a++;
                int b = a;
                while (b < e && !is_key_end(p[b]))
                    b++;
                if (b > a)
                    r.replace(a, b);
                j = b;
            }
        }
        i = e;
        while (i < n && (p[i] == '\r' || p[i] == '\n'))
            i++;
    }
    return r.result();
}

namespace {

// The offset where the credentials of an Authorization or
// Proxy-Authorization header line [i, e) begin (after the scheme word and
// its blanks); -1 for any other line.
int credentials_start(unsigned char const* p, int i, int e)
{
    static str const names[] = {str("Authorization"), str("Proxy-Authorization")};
    for (str const& name : names) {
        int const k = name.length();
        if (e - i <= k || !name.compare_insensitiv(p + i, k))
            continue;
        int j = i + k;
        while (j < e && sip_trace_is_blank(p[j]))
            j++;
        if (j >= e || p[j] != ':')
            continue;
        j++;
        while (j < e && sip_trace_is_blank(p[j]))
            j++;
        while (j < e && !sip_trace_is_blank(p[j]))
            j++;
        while (j < e && sip_trace_is_blank(p[j]))
            j++;
        return j < e ? j : -1;
    }
    return -1;
}

} // namespace

str redact_packet(str const& packet)
{
    str const text = redact_crypto_keys(packet);
    unsigned char const* p = text.bytes();
    int const n = text.length();
    redaction r(text);
    int i = 0;
    while (i < n) {
        int e = line_end(p, i, n);
        // The headers end at the first empty line.
        if (e == i)
            break;
        int const c = credentials_start(p, i, e);
        if (c >= 0) {
            // Folded continuation lines belong to the value.
            for (;;) {
                int k = e;
                if (k < n && p[k] == '\r')
                    k++;
                if (k < n && p[k] == '\n')
                    k++;
                if (k >= n || !sip_trace_is_blank(p[k]))
                    break;
                e = line_end(p, k, n);
            }
            r.replace(c, e);
        }
        i = e;
        if (i < n && p[i] == '\r')
            i++;
        if (i < n && p[i] == '\n')
            i++;
    }
    return r.result();
}

bool is_on_watchlist(str const& address)
{
    str list = ctrl_read_registry(ctrl_settings::log_sip_watchlist);
    if (list.empty())
        return false;
    unsigned char const* p = address.bytes();
    int const n = address.length();
    int colon = 0;
    while (colon < n && p[colon] != ':')
        colon++;
    str host = watch_host(colon < n ? address.substr(colon + 1) : address);
    for (int i = 0;; i++) {
        str entry = list.get_field(i, ' ');
        if (entry.empty())
            return false;
        if (watch_host(entry).cmp(host))
            return true;
    }
}

void trace_dialog_packet(str const& packet, str const& direction, str const& address)
{
    if (!log_check_condition(log_group::sip, packet_level) || switched_off(ctrl_settings::log_sip_dialog, address))
        return;
    log_packet(redact_packet(packet), direction, address);
}

void add_trace(sip_message const& message, str const& address, str const& direction, str const& packet)
{
    add_trace(message.call_port, message.cseq_method, address, direction, packet);
}

void add_trace(int call_port, str const& cseq_method, str const& address, str const& direction, str const& packet)
{
    if (call_port >= 0 && call_port < call_port_count) {
        // The leg keeps the text and may show it later: no key goes there
        // either.
        str clean = redact_packet(packet);
        if (call_port_add_log && call_port_add_log(call_port, clean, direction, address))
            return;
        if (log_check_condition(log_group::sip, packet_level) && !switched_off(ctrl_settings::log_sip_dialog, address))
            log_packet(clean, direction, address);
        return;
    }
    // The cheap check first: with the SIP group off nothing needs the
    // settings.
    if (!log_check_condition(log_group::sip, packet_level) || switched_off(switch_for(cseq_method), address))
        return;
    log_packet(redact_packet(packet), direction, address);
}
