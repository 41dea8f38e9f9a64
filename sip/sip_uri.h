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

// Bytes outside `allowed` as "%XX"; a placeholder passes unchanged.
str escape(str const& text, charset const& allowed);
void deescape(str& text);
char hexchar(char high, char low);
// Every "{x-pre-" written as "%7Bx-pre-", so the sender's filling of local
// addresses never sees it; the text itself when there is none.
// A peer could otherwise make us write our own address wherever it likes.
// Values assigned as text count as received (see `mark_local`) and are
// written with that "{" escaped, so the filling needs no knowledge of where
// each byte came from. In a URI "%7B" reads as the same byte; in a display
// name or header parameter the escape stays visible, which only a value made
// to attack us ever shows.
str neutralise_placeholders(str const& text);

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

    // Text assigned to a URI counts as received from a peer: a "{x-pre-" in
    // it, or in any part parsed from it, is written escaped so the sender
    // never fills it with our own address. Code that assigns a text of its
    // own holding placeholders declares it with this; URIs built from parts
    // are the system's own from the start.
    void mark_local() { from_outside = 0; }
    bool is_from_outside() const { return from_outside != 0; }

private:
    mutable str text;
    mutable uint8_t parse_pending;
    mutable uint8_t modified;
    mutable uint8_t from_outside;
    mutable str scheme;
    mutable str user;
    mutable str pass;
    mutable str host;
    mutable str port;
    mutable std::vector<header> parameters;
    mutable std::vector<header> headers;
};
