#pragma once
// One URI of SIP signalling. The received text is kept and split only when a
// part is first asked for (const accessors too); it is rebuilt only after a
// part changed, so a forwarded URI leaves as it came in.

#include <cstdint>
#include <vector>

#include "foundation/parse.h"
#include "foundation/str.h"

// A name and a value: URI parameters and headers, header parameters and the
// other headers of a message.
struct header {
    str name;
    str value;
    header() = default;
    header(str const& n, str const& v)
        : name(n)
        , value(v)
    {
    }
};

// Bytes written unescaped in the user and password, in parameters and in
// headers.
inline constexpr charset user_unreserved(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.!~*'()&=+$,;?/");
inline constexpr charset param_unreserved(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.!~*'()[]/:&+$");
inline constexpr charset hnv_unreserved(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.!~*'()[]/?:+$");

// The opening of a local address placeholder.
extern str const pre_reserved;
// Offset of the first "{x-pre-" in p[from..n), or -1.
int find_placeholder(unsigned char const* p, int n, int from);

// Bytes outside `allowed` as "%XX". A placeholder passes unchanged, and so
// does the "%7B" of an inert one ("%7Bx-pre-"), so a value decoded from a
// peer's text is written as the peer wrote it.
str escape(str const& text, charset const& allowed);
// Decoding never creates a placeholder: a "{x-pre-" that some "%XX" spelt is
// given back inert, its "{" as "%7B".
void deescape(str& text);
char hexchar(char high, char low);

// The system writes "{x-pre-adr}" and the like wherever the message writer is
// to fill in its own address; text from a peer must never be filled, or a
// peer could make us write our address wherever it likes. So safety lies in
// the value: every parser of a peer's text stores it with each "{x-pre-"
// written "%7Bx-pre-" (this function), and every decoder of such text
// (`deescape`, quoted strings) keeps that form instead of reviving the "{".
// Whatever is copied or rebuilt from a received value therefore holds no
// live placeholder, while text the system assigns itself keeps its own.
// In a URI "%7B" reads as the same byte; in a display name or header
// parameter the escape stays visible, which only a value made to attack us
// ever shows. Gives the text itself when it holds no placeholder.
str neutralise_placeholders(str const& text);

// How a decoder resolves escapes: "%XX" in URI parts, a backslash before any
// byte in quoted strings.
enum class escape_kind { percent, backslash };
// The bytes decoded from p[i..n) begin "{x-pre-" and at least one of those
// seven came from an escape: decoding would create a placeholder there.
bool decodes_to_placeholder(unsigned char const* p, int n, int i, escape_kind kind);

class sip_uri {
public:
    sip_uri();
    sip_uri(str const& text);
    sip_uri(str const& scheme, str const& user, str const& host, str const& port);
    sip_uri& operator=(str const& text);

    str get_scheme() const;
    str get_user() const;
    str get_pass() const;
    str get_host() const;
    str get_port() const;
    bool has_parameter(str const& name) const;
    str get_parameter(str const& name) const;
    int num_parameters() const;
    str get_header(str const& name) const;

    void set_scheme(str const& v);
    void set_user(str const& v);
    void set_host(str const& v);
    void set_port(str const& v);
    void set_parameter(str const& name, str const& value);
    void set_header(str const& name, str const& value);
    void clear_headers();

    void parse() const
    {
        if (parse_pending)
            do_parse();
    }
    void do_parse() const;
    str serialize() const;
    bool empty() const { return serialize().empty(); }
    void clear();
    bool operator==(sip_uri const& o) const;
    bool operator!=(sip_uri const& o) const { return !(*this == o); }

private:
    mutable str text;
    mutable uint8_t parse_pending;
    mutable uint8_t modified;
    mutable str scheme;
    mutable str user;
    mutable str pass;
    mutable str host;
    mutable str port;
    mutable std::vector<header> parameters;
    mutable std::vector<header> headers;
};

// The same account: user parts equal, hosts equal ignoring case. Scheme,
// port and parameters name no other account.
bool same_address_of_record(sip_uri const& a, sip_uri const& b);
