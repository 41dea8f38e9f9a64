#include "sip/sdp.h"

#include <algorithm>

#include <cstring>
#include <utility>

#include "foundation/gstrings.h"
#include "foundation/utils.h"
#include "sip/sip_uri.h"

str const m_line::m_audio("audio");
str const m_line::m_video("video");
str const m_line::m_image("image");
str const m_line::m_rtp_avp("RTP/AVP");
str const m_line::m_rtp_savp("RTP/SAVP");
str const m_line::m_rtp_avpf("RTP/AVPF");
str const m_line::m_rtp_savpf("RTP/SAVPF");
str const m_line::m_udptl("udptl");
str const m_line::m_tcp("tcp");
str const m_line::m_t38("t38");

bool m_line::is_rtp(str const& profile)
{
    return profile == m_rtp_avp || profile == m_rtp_savp || profile == m_rtp_avpf || profile == m_rtp_savpf;
}

bool m_line::is_secure(str const& profile) { return profile == m_rtp_savp || profile == m_rtp_savpf; }

bool m_line::has_feedback(str const& profile) { return profile == m_rtp_avpf || profile == m_rtp_savpf; }

str const sdp::a_offer("offer");
str const sdp::a_answer("answer");

str const a_sendrecv("a=sendrecv");
str const a_sendonly("a=sendonly");
str const a_recvonly("a=recvonly");
str const a_inactive("a=inactive");
str const c_crypto("a=crypto");

namespace {

str const c_zero_zero("0 0");

struct received {
    bool dangerous; // the body holds "{x-pre-" somewhere
    str take(str const& v) const { return dangerous ? neutralise_placeholders(v) : v; }
};

// The direction constant a whole line equals, or null.
str const* direction_of(unsigned char const* p, int n)
{
    if (n != 10 || p[0] != 'a' || p[1] != '=')
        return nullptr;
    for (str const* d : {&a_sendrecv, &a_sendonly, &a_recvonly, &a_inactive})
        if (d->compare_sensitiv(p, n))
            return d;
    return nullptr;
}

// Media, port, protocol and formats from the text after "m=": blank-separated
// fields, a run of blanks counting as one.
void read_m_line(str const& text, int a, int b, received const& r, m_line& m)
{
    unsigned char const* p = text.bytes();
    int field = 0;
    int i = a;
    for (;;) {
        while (i < b && p[i] == ' ')
            i++;
        if (i == b)
            return;
        int e = i;
        while (e < b && p[e] != ' ')
            e++;
        str v = r.take(text.view(i, e));
        switch (field) {
        case 0:
            m.media = std::move(v);
            break;
        case 1:
            m.port = std::move(v);
            break;
        case 2:
            m.protocol = std::move(v);
            break;
        default:
            m.formats.push_back(std::move(v));
            break;
        }
        field++;
        i = e;
    }
}

// Splits an attribute line "a=<name>:<value>"; false when it is no a-line.
// Colons right after the first belong to neither part.
bool split_aline(str const& line, int& name_end, int& value_start)
{
    unsigned char const* p = line.bytes();
    int n = line.length();
    if (n < 3 || p[0] != 'a' || p[1] != '=')
        return false;
    void const* colon = memchr(p + 2, ':', n - 2);
    if (!colon) {
        name_end = value_start = n;
        return true;
    }
    name_end = int(static_cast<unsigned char const*>(colon) - p);
    value_start = name_end;
    while (value_start < n && p[value_start] == ':')
        value_start++;
    return true;
}

bool aline_named(str const& line, str const& name, int& value_start)
{
    int name_end;
    return split_aline(line, name_end, value_start) && name.compare_sensitiv(line.bytes() + 2, name_end - 2);
}

// Index of the first rtpmap line for the payload type, or -1.
int find_rtpmap(std::vector<str> const& lines, int payload_type)
{
    for (size_t i = 0; i < lines.size(); i++) {
        int value_start;
        if (aline_named(lines[i], c_rtpmap, value_start) &&
            lines[i].view(value_start, lines[i].length()).get_field(0, ' ').value() == payload_type)
            return int(i);
    }
    return -1;
}

// The line at p[i] is an "a=crypto" line, in any case and after any blanks
// or tabs: the name ends at a colon, a blank, a tab or the line's end. Peers
// differ in how strictly they read it, and a key must not leave on a guess.
bool crypto_line_at(unsigned char const* p, int n, int i)
{
    static char const name[] = "a=crypto";
    while (i < n && (p[i] == ' ' || p[i] == '\t'))
        ++i;
    if (n - i < 8)
        return false;
    for (int k = 0; k < 8; ++k) {
        unsigned char c = p[i + k];
        if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<unsigned char>(name[k]))
            return false;
    }
    if (n - i == 8)
        return true;
    unsigned char const c = p[i + 8];
    return c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_crypto_line(str const& line) { return crypto_line_at(line.bytes(), line.length(), 0); }

// The text is measured first and then written into one block of its size.
struct measure {
    int n = 0;
    void put(str const& s) { n += s.length(); }
    void put(char const*, int k) { n += k; }
};

struct fill {
    unsigned char* w;
    void put(str const& s)
    {
        if (s.length())
            memcpy(w, s.bytes(), s.length());
        w += s.length();
    }
    void put(char const* s, int k)
    {
        memcpy(w, s, k);
        w += k;
    }
};

#define PUT_LITERAL(w, s) (w).put(s, int(sizeof(s) - 1))

// A line of the SRTP profiles goes out as its plain twin when it carries no
// key: a phone is never offered (or answered) RTP/SAVP it cannot key, and
// outside TLS no key leaves.
str const& written_profile(sdp const& d, m_line const& m, bool keep_crypto)
{
    bool const savp = m.protocol == m_line::m_rtp_savp;
    if (!m_line::is_secure(m.protocol))
        return m.protocol;
    if (keep_crypto) {
        for (str const& a : m.attributes)
            if (is_crypto_line(a))
                return m.protocol;
        for (str const& a : d.attributes)
            if (is_crypto_line(a))
                return m.protocol;
    }
    return savp ? m_line::m_rtp_avp : m_line::m_rtp_avpf;
}

template <class W> void write_sdp(sdp const& d, bool keep_crypto, W& w)
{
    // An empty origin field would shift the ones after it when read back.
    PUT_LITERAL(w, "v=0\r\no=");
    if (d.user.empty())
        PUT_LITERAL(w, "-");
    w.put(d.user);
    PUT_LITERAL(w, " ");
    if (d.session_id.empty())
        PUT_LITERAL(w, "0");
    w.put(d.session_id);
    PUT_LITERAL(w, " ");
    if (d.session_version.empty())
        PUT_LITERAL(w, "0");
    w.put(d.session_version);
    PUT_LITERAL(w, " IN {x-pre-ipv} ");
    w.put(d.origin_address);
    PUT_LITERAL(w, "\r\ns=");
    w.put(d.session_name);
    PUT_LITERAL(w, "\r\nc=IN {x-pre-ipv} ");
    w.put(d.connection_address);
    PUT_LITERAL(w, "\r\n");
    if (!d.bandwidth.empty()) {
        PUT_LITERAL(w, "b=");
        w.put(d.bandwidth);
        PUT_LITERAL(w, "\r\n");
    }
    PUT_LITERAL(w, "t=");
    w.put(d.timing);
    PUT_LITERAL(w, "\r\n");
    for (str const& a : d.attributes) {
        if (!keep_crypto && is_crypto_line(a))
            continue;
        w.put(a);
        PUT_LITERAL(w, "\r\n");
    }
    for (m_line const& m : d.media) {
        // Empty fields as for the origin: they would shift the formats.
        PUT_LITERAL(w, "m=");
        if (m.media.empty())
            PUT_LITERAL(w, "-");
        w.put(m.media);
        PUT_LITERAL(w, " ");
        if (m.port.empty())
            PUT_LITERAL(w, "0");
        w.put(m.port);
        PUT_LITERAL(w, " ");
        if (m.protocol.empty())
            PUT_LITERAL(w, "-");
        w.put(written_profile(d, m, keep_crypto));
        if (m.formats.empty())
            PUT_LITERAL(w, " 0");
        for (str const& f : m.formats) {
            PUT_LITERAL(w, " ");
            w.put(f);
        }
        PUT_LITERAL(w, "\r\n");
        for (str const& a : m.attributes) {
            if (!keep_crypto && is_crypto_line(a))
                continue;
            w.put(a);
            PUT_LITERAL(w, "\r\n");
        }
    }
}

#undef PUT_LITERAL

str random_session_id() { return str(utils::rand(), 0); }

} // namespace

str drop_crypto_lines(str const& text)
{
    unsigned char const* p = text.bytes();
    int const n = text.length();
    // Kept ranges; the text itself when there is nothing to drop.
    std::vector<std::pair<int, int>> kept;
    int from = 0;
    for (int pos = 0; pos < n;) {
        int e = pos;
        while (e < n && p[e] != '\r' && p[e] != '\n')
            ++e;
        // One line end: CR LF, LF CR, CR or LF.
        int next = e;
        if (next < n) {
            unsigned char const pair = p[next] == '\r' ? '\n' : '\r';
            ++next;
            if (next < n && p[next] == pair)
                ++next;
        }
        if (crypto_line_at(p, e, pos)) {
            if (pos > from)
                kept.emplace_back(from, pos);
            from = next;
        }
        pos = next;
    }
    if (from == 0)
        return text;
    if (n > from)
        kept.emplace_back(from, n);
    int size = 0;
    for (auto const& k : kept)
        size += k.second - k.first;
    str r;
    if (size == 0)
        return r;
    unsigned char* w = r.writable(size);
    for (auto const& k : kept) {
        memcpy(w, p + k.first, size_t(k.second - k.first));
        w += k.second - k.first;
    }
    return r;
}

// ---- m_line ----

bool m_line::empty() const { return port.value() <= 0; }

std::vector<str> m_line::get_attributes(str const& name) const
{
    std::vector<str> r;
    for (str const& a : attributes) {
        int value_start;
        if (aline_named(a, name, value_start))
            r.push_back(a.view(value_start, a.length()));
    }
    return r;
}

str m_line::get_attribute(str const& name) const
{
    for (str const& a : attributes) {
        int value_start;
        if (aline_named(a, name, value_start))
            return a.view(value_start, a.length());
    }
    return str();
}

str m_line::get_ptime() const { return get_attribute(c_ptime); }

str m_line::get_rtpmap(int payload_type) const
{
    int i = find_rtpmap(attributes, payload_type);
    if (i < 0)
        return str();
    str const& a = attributes[size_t(i)];
    int name_end, value_start;
    split_aline(a, name_end, value_start);
    return a.view(value_start, a.length());
}

void m_line::remove_rtpmap(int payload_type)
{
    int i = find_rtpmap(attributes, payload_type);
    if (i >= 0)
        attributes.erase(attributes.begin() + i);
}

// ---- sdp ----

sdp::sdp() { clear(); }

sdp::sdp(str const& text) { parse(text); }

sdp& sdp::operator=(str const& text)
{
    parse(text);
    return *this;
}

void sdp::clear()
{
    mark.clear();
    user = c_minus;
    session_id = random_session_id();
    session_version = session_id;
    origin_address.clear();
    timing = c_zero_zero;
    session_name = c_minus;
    bandwidth.clear();
    connection_address.clear();
    attributes.clear();
    media.clear();
}

void sdp::parse(str const& text)
{
    mark.clear();
    attributes.clear();
    media.clear();
    unsigned char const* p = text.bytes();
    int len = text.length();
    received const r {find_placeholder(p, len, 0) >= 0};

    // The first line of each kind anywhere counts (for b= the first that
    // is not empty), so a body without session-level c= or b= takes them
    // from its first media part. They are
    // found in the one pass below: a record is a line whose name (after any
    // leading "=") is one letter, in either case, and runs on over
    // continuation lines: a line after a CR LF that begins with a blank or a
    // tab.
    enum { rec_o, rec_s, rec_t, rec_b, rec_c, rec_count };
    int rec_a[rec_count], rec_e[rec_count];
    bool found[rec_count] = {};
    int open = -1;
    bool after_crlf = false;
    str const* session_direction = nullptr;
    bool in_media = false;
    int pos = 0;
    while (pos < len) {
        int next = pos + str::line_start(p + pos, len - pos, 1, false);
        int e = next;
        while (e > pos && (p[e - 1] == '\r' || p[e - 1] == '\n'))
            e--;
        unsigned char const* l = p + pos;
        int n = e - pos;
        bool const continuation = after_crlf && n > 0 && (l[0] == ' ' || l[0] == '\t');
        after_crlf = next - e == 2 && p[e] == '\r' && p[e + 1] == '\n';
        if (continuation) {
            if (open >= 0)
                rec_e[open] = e;
        } else {
            open = -1;
            int a = pos;
            while (a < e && p[a] == '=')
                ++a;
            if (a < e && (a + 1 == e || p[a + 1] == '=')) {
                int k = -1;
                switch (p[a] | 0x20) {
                case 'o':
                    k = rec_o;
                    break;
                case 's':
                    k = rec_s;
                    break;
                case 't':
                    k = rec_t;
                    break;
                case 'b':
                    k = rec_b;
                    break;
                case 'c':
                    k = rec_c;
                    break;
                }
                // An empty bandwidth is not written, so on reading it back
                // the next b= line would take its place: an empty one does
                // not count.
                if (k >= 0 && (!found[k] || (k == rec_b && rec_a[k] == rec_e[k]))) {
                    found[k] = true;
                    rec_a[k] = std::min(a + 2, e);
                    rec_e[k] = e;
                    open = k;
                }
            }
        }
        if (n >= 2 && l[0] == 'm' && l[1] == '=') {
            in_media = true;
            media.emplace_back();
            m_line& m = media.back();
            read_m_line(text, pos + 2, e, r, m);
            if (session_direction)
                m.direction = *session_direction;
        } else if (!in_media) {
            if (n >= 2 && l[0] == 'a' && l[1] == '=') {
                if (str const* d = direction_of(l, n))
                    session_direction = d;
                else
                    attributes.push_back(r.take(text.view(pos, e)));
            }
        } else if (n >= 2 && l[1] == '=' && l[0] != ' ' && l[0] != '\t') {
            // A line that begins with a blank or a tab is not one of its own:
            // written after a CR LF it would continue the line before it.
            if (str const* d = direction_of(l, n))
                media.back().direction = *d;
            else
                media.back().attributes.push_back(r.take(text.view(pos, e)));
        }
        pos = next;
    }

    auto record = [&](int k) { return found[k] ? text.view(rec_a[k], rec_e[k]) : str(); };
    str const o = record(rec_o);
    user = r.take(o.get_field(0, ' '));
    session_id = r.take(o.get_field(1, ' '));
    session_version = r.take(o.get_field(2, ' '));
    origin_address = r.take(o.get_field(5, ' '));
    session_name = r.take(record(rec_s));
    timing = r.take(record(rec_t));
    bandwidth = r.take(record(rec_b));
    connection_address = r.take(record(rec_c).get_field(2, ' '));
}

bool sdp::empty() const { return media.empty() || media.front().formats.empty(); }

str sdp::serialize(bool keep_crypto) const
{
    measure m;
    write_sdp(*this, keep_crypto, m);
    str r;
    fill f {r.writable(m.n)};
    write_sdp(*this, keep_crypto, f);
    return r;
}

str sdp::get_sdp_state() const
{
    for (m_line const& m : media)
        if (m.media == m_line::m_audio)
            return m.direction.substr(2);
    return c_sendrecv;
}

void sdp::set_sdp_state(str const& state)
{
    str const direction = c_aprefix + state;
    for (m_line& m : media)
        if (m.media == m_line::m_audio)
            m.direction = direction;
}

str sdp::get_port(str const& kind) const
{
    for (m_line const& m : media)
        if (m.media == kind)
            return m.port;
    return str();
}

// ---- free functions ----

bool is_aline(str const& line) { return line.length() >= 3 && line[0] == 'a' && line[1] == '='; }

str get_aline(str const& line) { return line.substr(2); }

namespace {
// T.38 lines carry "t38" as their format after the transport ("udptl",
// "RTP/AVP", "tcp"); some peers put it in the protocol place.
bool is_t38(m_line const& m)
{
    if (m.protocol.icmp(m_line::m_t38))
        return true;
    for (str const& f : m.formats)
        if (f.icmp(m_line::m_t38))
            return true;
    return false;
}
}

str generate_offer_from_offer(str const& text)
{
    sdp const received(text);
    m_line audio, video, image;
    for (m_line const& m : received.media) {
        if (m.media == m_line::m_audio) {
            if (audio.empty())
                audio = m;
        } else if (m.media == m_line::m_video) {
            if (video.empty())
                video = m;
        } else if (m.media == m_line::m_image && is_t38(m)) {
            if (image.empty())
                image = m;
        }
    }
    sdp offer;
    for (m_line* m : {&audio, &video, &image})
        if (!m->empty())
            offer.media.push_back(std::move(*m));
    return offer.serialize(false);
}

str generate_answer_from_offer(str const&) { return str(); }

str generate_answer_from_answer(str const&) { return str(); }

str generate_offer_initial() { return str(); }
