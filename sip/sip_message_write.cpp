// Building requests and responses, writing a message for one destination, and
// filling the local address placeholders.

#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "db/config.h"
#include "foundation/parse.h"
#include "foundation/str_internal.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "sip/local_addresses.h"
#include "sip/sip_message.h"

sip_message::sip_message(
    str const& method, from_to_spec const& from, from_to_spec const& to, str const& call_id, str const& cseq_method)
    : sip_message()
{
    is_request = true;
    this->method = method;
    this->from = from;
    this->to = to;
    this->call_id = call_id;
    this->cseq_method = cseq_method.empty() ? method : cseq_method;
    cseq = 0;
    max_forwards = 70;
}

sip_message::sip_message(int code, str const& reason, sip_message const& request)
    : sip_message()
{
    is_request = false;
    method = c_sip_20;
    status_code = code;
    reason_phrase = reason;
    from = request.from;
    to = request.to;
    call_id = request.call_id;
    cseq = request.cseq;
    cseq_method = request.cseq_method;
    via = request.via;
    record_route = request.record_route;
    path = request.path;
    interface = request.interface;
    call_port = request.call_port;
    max_forwards = 0;
}

// ---- address replacement table ----

namespace {

// Written once under `replacements_once`, read without a lock afterwards.
std::map<str, str> replacements;
std::once_flag replacements_once;

bool sip_message_write_is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

void fill_replacements()
{
    str text = ctrl_read_registry(ctrl_settings::ip_replacement_list).strip(str::lws);
    while (!text.empty()) {
        unsigned char const* p = text.bytes();
        int const n = text.length();
        int end = 0;
        while (end < n && !sip_message_write_is_blank(p[end]))
            end++;
        // A line break ends the entry; what follows it up to the next blank
        // is not read.
        int line = 0;
        while (line < end && p[line] != '\r' && p[line] != '\n')
            line++;
        str const entry = text.leftstr(line);
        int rest = end;
        while (rest < n && sip_message_write_is_blank(p[rest]))
            rest++;
        text = text.substr(rest).strip(str::lws);

        int const slash = entry.find(str("/"));
        if (slash < 0)
            continue;
        str const address = entry.leftstr(slash).strip(str::lws);
        str replacement = entry.substr(slash + 1);
        if (int const further = replacement.find(str("/")); further >= 0)
            replacement = replacement.leftstr(further);
        replacement = replacement.strip(str::lws);
        if (!utils::is_address(address) || replacement.empty())
            continue;
        replacements[address] = replacement;
        log_msg(log_group::sip, 5, str::sprintf("SIP IP address representation: %s -> %s", address, replacement));
    }
}

} // namespace

// Both halves of the process may come here first at the same time; the table
// is filled exactly once and never changed, so readers need no lock.
void read_replacements() { std::call_once(replacements_once, fill_replacements); }

str sip_message::replace_address(str const& address)
{
    read_replacements();
    if (replacements.empty())
        return address;
    auto const i = replacements.find(address);
    return i == replacements.end() ? address : i->second;
}

// ---- placeholders ----

namespace {

struct span {
    unsigned char const* p;
    int n;
};

// Spans in a buffer on the stack; a message of unusual size spills to the
// heap.
class span_list {
public:
    span_list() = default;
    span_list(span_list const&) = delete;
    span_list& operator=(span_list const&) = delete;

    [[gnu::always_inline]] void push(unsigned char const* p, int n)
    {
        if (n <= 0)
            return;
        if (count == capacity)
            grow();
        data[count++] = {p, n};
    }
    int size() const { return count; }
    int length(int from, int to) const
    {
        int n = 0;
        for (int i = from; i < to; i++)
            n += data[i].n;
        return n;
    }
    unsigned char* copy(unsigned char* w, int from, int to) const
    {
        for (int i = from; i < to; i++) {
            memcpy(w, data[i].p, size_t(data[i].n));
            w += data[i].n;
        }
        return w;
    }

private:
    [[gnu::noinline, gnu::cold]] void grow()
    {
        std::vector<span> bigger(size_t(capacity) * 2);
        memcpy(bigger.data(), data, sizeof(span) * size_t(count));
        heap.swap(bigger);
        data = heap.data();
        capacity *= 2;
    }

    span local[128];
    std::vector<span> heap;
    span* data = local;
    int count = 0;
    int capacity = 128;
};

enum placeholder { ph_trans, ph_adr, ph_adrs, ph_port, ph_ipv, ph_http, ph_https, ph_none };

placeholder placeholder_of(unsigned char const* name, int n)
{
    struct entry {
        char const* name;
        int n;
        placeholder id;
    };
    static constexpr entry names[] = {{"x-pre-trans", 11, ph_trans}, {"x-pre-adr", 9, ph_adr},
        {"x-pre-adrs", 10, ph_adrs}, {"x-pre-port", 10, ph_port}, {"x-pre-ipv", 9, ph_ipv}, {"x-pre-http", 10, ph_http},
        {"x-pre-https", 11, ph_https}};
    for (entry const& e : names)
        if (e.n == n && memcmp(e.name, name, size_t(n)) == 0)
            return e.id;
    return ph_none;
}

bool all_zero(str const& adr)
{
    unsigned char const* p = adr.bytes();
    for (int i = 0, n = adr.length(); i < n; i++)
        if (p[i])
            return false;
    return true;
}

// The values of the placeholders for one destination, transport and
// interface, each worked out on first use and kept for the rest of the
// message: a Via, a Contact and an SDP body usually ask for the same ones.
class fill_context {
public:
    fill_context(str const& destination, transport_type const& transport, str const& interface)
        : destination(destination)
        , transport(transport)
        , interface(interface)
    {
    }

    span value(placeholder id)
    {
        switch (id) {
        case ph_trans:
            if (!have_trans) {
                trans = transport.serialize();
                have_trans = true;
            }
            return of(trans);
        case ph_adr:
            identity();
            return of(adr);
        case ph_port:
            identity();
            return {reinterpret_cast<unsigned char const*>(port_text), port_length};
        case ph_adrs:
            if (!have_adrs) {
                adrs = sip_message::replace_address(utils::readable_ip(media_address(), false));
                have_adrs = true;
            }
            return of(adrs);
        case ph_ipv:
            return {reinterpret_cast<unsigned char const*>(destination.length() == 16 ? "IP6" : "IP4"), 3};
        case ph_http:
            if (!have_http) {
                http = local_addresses.http_identity ? local_addresses.http_identity(destination, false) : str();
                have_http = true;
            }
            return of(http);
        case ph_https:
            if (!have_https) {
                https = local_addresses.http_identity ? local_addresses.http_identity(destination, true) : str();
                have_https = true;
            }
            return of(https);
        default:
            return {nullptr, 0};
        }
    }

private:
    static span of(str const& s) { return {s.bytes(), s.length()}; }

    void identity()
    {
        if (have_identity)
            return;
        have_identity = true;
        ip_port const id = local_identity(interface);
        adr = sip_message::replace_address(utils::readable_ip(id.adr, true));
        port_length = int(std::to_chars(port_text, port_text + sizeof port_text, id.port).ptr - port_text);
    }

    str media_address() const
    {
        str const& rtp = destination.length() == 16 ? rtp_binding6 : rtp_binding4;
        if (rtp.length() == (destination.length() == 16 ? 16 : 4) && !all_zero(rtp))
            return rtp;
        return local_identity(str()).adr;
    }

    ip_port local_identity(str const& on) const
    {
        return local_addresses.sip_identity ? local_addresses.sip_identity(on, transport, destination) : ip_port();
    }

    str const& destination;
    transport_type const& transport;
    str const& interface;
    bool have_trans = false, have_identity = false, have_adrs = false, have_http = false, have_https = false;
    str trans, adr, adrs, http, https;
    char port_text[12] = {};
    int port_length = 0;
};

// The text as spans of itself and of the context's values. Filling stops at
// a placeholder without "}" or with an unknown name; the search goes on after
// each inserted value, so a value holding "{x-pre-" is never filled again.
void fill_spans(str const& text, fill_context& ctx, span_list& out)
{
    unsigned char const* const p = text.bytes();
    int const n = text.length();
    int const k = pre_reserved.length();
    int done = 0;
    for (;;) {
        int const open = find_placeholder(p, n, done);
        if (open < 0)
            break;
        auto const* close = static_cast<unsigned char const*>(memchr(p + open + k, '}', size_t(n - open - k)));
        if (!close)
            break;
        int const name_end = int(close - p);
        int name_length = 0;
        while (open + 1 + name_length < name_end && p[open + 1 + name_length] != ' ')
            name_length++;
        placeholder const id = placeholder_of(p + open + 1, name_length);
        if (id == ph_none)
            break;
        out.push(p + done, open - done);
        span const v = ctx.value(id);
        out.push(v.p, v.n);
        done = name_end + 1;
    }
    out.push(p + done, n - done);
}

} // namespace

str replace_x_pre(str const& text, str const& destination, transport_type const& transport, str const& interface)
{
    if (find_placeholder(text.bytes(), text.length(), 0) < 0)
        return text;
    fill_context ctx(destination, transport, interface);
    span_list spans;
    fill_spans(text, ctx, spans);
    str r;
    spans.copy(r.writable(spans.length(0, spans.size())), 0, spans.size());
    return r;
}

// ---- writing ----

namespace {

// The output as a list of spans into the message, its temporaries and the
// fill context, copied once into a block of the exact size.
class writer {
public:
    explicit writer(fill_context& ctx)
        : ctx(ctx)
    {
    }

    template <int N> void lit(char const (&s)[N]) { spans.push(reinterpret_cast<unsigned char const*>(s), N - 1); }
    void raw(str const& s) { spans.push(s.bytes(), s.length()); }
    void filled(str const& s) { fill_spans(s, ctx, spans); }
    // A temporary that must live until the copy.
    str const& hold(str&& s)
    {
        if (kept < int(sizeof keep / sizeof keep[0])) {
            keep[kept] = std::move(s);
            return keep[kept++];
        }
        // A growing vector moves the handles, not the blocks the spans point
        // into.
        more.push_back(std::move(s));
        return more.back();
    }
    void number(long long v)
    {
        char* const b = numbers[used++];
        spans.push(reinterpret_cast<unsigned char const*>(b), int(std::to_chars(b, b + 24, v).ptr - b));
    }
    int mark() const { return spans.size(); }
    int length(int from, int to) const { return spans.length(from, to); }
    // The headers (after body_end) first, then the body spans before them.
    str join(int body_end) const
    {
        str r;
        unsigned char* w = r.writable(spans.length(0, spans.size()));
        w = spans.copy(w, body_end, spans.size());
        spans.copy(w, 0, body_end);
        return r;
    }

private:
    fill_context& ctx;
    span_list spans;
    str keep[12];
    std::vector<str> more;
    char numbers[3][24];
    int kept = 0;
    int used = 0;
};

str boundary_of(str const& content_type)
{
    int const semi = content_type.find(str(";"));
    return semi < 0 ? str() : get_list_element(content_type.substr(semi + 1), str("boundary"), ';');
}

bool holds(str const& text, str const& pattern)
{
    return memmem(text.bytes(), size_t(text.length()), pattern.bytes(), size_t(pattern.length())) != nullptr;
}

// A boundary no body contains.
str fresh_boundary(std::vector<str> const& a, std::vector<str> const& b)
{
    for (int n = 0;; ++n) {
        str const candidate = str::sprintf("tolmund-boundary-%d", str::arg_int(n));
        bool clash = false;
        for (str const& t : a)
            clash = clash || holds(t, candidate);
        for (str const& t : b)
            clash = clash || holds(t, candidate);
        if (!clash)
            return candidate;
    }
}

} // namespace

str sip_message::serialize(str const& destination, transport_type const& transport) const
{
    bool const compact = ctrl_read_registry(ctrl_settings::short_header).icmp("true");
    fill_context ctx(destination, transport, interface);
    writer w(ctx);

    // The body comes first so that Content-Length is known; it is moved
    // behind the headers when joined. SRTP keys go out only inside TLS, also
    // from a description that stands in another body (a multipart part
    // without a type of its own).
    bool const keep_crypto = transport.is_tls();
    // Both live until the text is joined: the spans point into them.
    str const* type = &content_type;
    str written_type, boundary;
    size_t const bodies = sdp_bodies.size() + other_bodies.size();
    bool const multipart = is_multipart(content_type);
    if (bodies > 1 ||
        (bodies == 1 && multipart &&
            (!sdp_bodies.empty() || !sdp_part_headers.empty() || !other_part_headers.empty()))) {
        // Several bodies go out as one multipart body with its boundary;
        // a received one keeps the boundary and type it came with. (A sender
        // may still put a whole multipart text into one other body.)
        std::vector<str> texts;
        texts.reserve(bodies);
        for (sdp const& s : sdp_bodies)
            texts.push_back(s.serialize(keep_crypto));
        if (multipart)
            boundary = boundary_of(content_type);
        if (boundary.empty()) {
            boundary = fresh_boundary(texts, other_bodies);
            written_type =
                multipart ? content_type + str(";boundary=") + boundary : str("multipart/mixed;boundary=") + boundary;
            type = &written_type;
        }
        str const& b = boundary;
        auto part = [&](str const& headers, bool sdp_part, str const& content, bool fill) {
            w.lit("--");
            w.raw(b);
            w.lit("\r\n");
            if (!headers.empty()) {
                w.raw(headers);
                w.lit("\r\n");
            } else if (sdp_part)
                w.lit("Content-Type: application/sdp\r\n");
            w.lit("\r\n");
            if (fill)
                w.filled(content);
            else
                w.raw(content);
            // The delimiter must start a line of its own.
            int const n = content.length();
            if (n > 0 && content.bytes()[n - 1] != '\n')
                w.lit("\r\n");
        };
        static str const none;
        for (size_t i = 0; i < sdp_bodies.size(); ++i)
            part(i < sdp_part_headers.size() ? sdp_part_headers[i] : none, true, w.hold(std::move(texts[i])), true);
        for (size_t i = 0; i < other_bodies.size(); ++i)
            part(i < other_part_headers.size() ? other_part_headers[i] : none, false,
                keep_crypto ? other_bodies[i] : w.hold(drop_crypto_lines(other_bodies[i])), false);
        w.lit("--");
        w.raw(b);
        w.lit("--\r\n");
    } else {
        for (sdp const& s : sdp_bodies)
            w.filled(w.hold(s.serialize(keep_crypto)));
        for (str const& b : other_bodies)
            w.raw(keep_crypto ? b : w.hold(drop_crypto_lines(b)));
    }
    int const body_end = w.mark();
    int const body_length = w.length(0, body_end);

    if (is_request) {
        w.raw(method);
        w.lit(" ");
        w.filled(w.hold(request_uri.serialize()));
        w.lit(" SIP/2.0\r\n");
    } else {
        w.lit("SIP/2.0 ");
        w.number(status_code);
        w.lit(" ");
        w.raw(reason_phrase);
        w.lit("\r\n");
    }
    for (str const& v : via) {
        if (compact)
            w.lit("v: ");
        else
            w.lit("Via: ");
        w.filled(v);
        w.lit("\r\n");
    }
    auto name_addrs = [&w](std::vector<from_to_spec> const& list, auto const& name) {
        for (from_to_spec const& e : list) {
            w.lit(name);
            w.filled(w.hold(e.angle_content()));
            w.lit("\r\n");
        }
    };
    name_addrs(route, "Route: ");
    name_addrs(record_route, "Record-Route: ");
    name_addrs(path, "Path: ");

    // A message without From or To (the answer to a request that lacked
    // one) is not given an empty "<>", which reads as a broken one.
    if (!from.empty()) {
        if (compact)
            w.lit("f: ");
        else
            w.lit("From: ");
        w.raw(w.hold(from.angle_content()));
        w.lit("\r\n");
    }
    if (!to.empty()) {
        if (compact)
            w.lit("t: ");
        else
            w.lit("To: ");
        w.raw(w.hold(to.angle_content()));
        w.lit("\r\n");
    }
    if (compact)
        w.lit("i: ");
    else
        w.lit("Call-ID: ");
    w.raw(call_id);
    w.lit("\r\n");
    // A message without CSeq is not given an empty one that reads as wrong.
    if (cseq != 0 || !cseq_method.empty()) {
        w.lit("CSeq: ");
        w.number(cseq);
        w.lit(" ");
        w.raw(cseq_method);
        w.lit("\r\n");
    }
    if (is_request) {
        w.lit("Max-Forwards: ");
        w.number(max_forwards);
        w.lit("\r\n");
    }
    if (compact)
        name_addrs(contact, "m: ");
    else
        name_addrs(contact, "Contact: ");
    for (header const& h : other_headers) {
        w.raw(h.name);
        w.lit(": ");
        w.filled(h.value);
        w.lit("\r\n");
    }
    if (!expires.empty()) {
        w.lit("Expires: ");
        w.raw(expires);
        w.lit("\r\n");
    }
    if (!type->empty()) {
        if (compact)
            w.lit("c: ");
        else
            w.lit("Content-Type: ");
        w.raw(*type);
        w.lit("\r\n");
    }
    if (compact)
        w.lit("l: ");
    else
        w.lit("Content-Length: ");
    w.number(body_length);
    w.lit("\r\n\r\n");
    return w.join(body_end);
}
