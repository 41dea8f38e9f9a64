#pragma once
// One SDP body: the few session fields the exchange uses and its media
// descriptions, every other media-level line carried as raw text. The origin
// and connection lines are written with the {x-pre-ipv} placeholder so that
// one description serves IPv4 and IPv6 destinations alike.
//
// Values parsed from a body are views of the received text. A received value
// never carries a live "{x-pre-" into the output: the "{" that opens one is
// stored as "%7B", so the message writer cannot fill a peer's text with the
// system's own address. Values the system sets itself are written as they are.

#include <vector>

#include "foundation/str.h"

class m_line {
public:
    static str const m_audio, m_video, m_image, m_rtp_avp, m_rtp_savp, m_rtp_avpf, m_rtp_savpf, m_udptl, m_tcp,
        m_t38;
    // The RTP profiles a leg takes: AVP, SAVP and their feedback twins AVPF
    // and SAVPF, which carry the same media.
    static bool is_rtp(str const& profile);
    // SAVP or SAVPF: the stream is keyed.
    static bool is_secure(str const& profile);
    // AVPF or SAVPF.
    static bool has_feedback(str const& profile);

    m_line() = default;
    m_line(m_line const&) = default;
    m_line& operator=(m_line const&) = default;
    m_line(m_line&&) noexcept = default;
    m_line& operator=(m_line&&) noexcept = default;

    // The port is not a positive number.
    bool empty() const;
    // Values of every "a=<name>:<value>" line, in order.
    std::vector<str> get_attributes(str const& name) const;
    str get_attribute(str const& name) const;
    str get_ptime() const;
    // "8 PCMA/8000" for payload type 8, or empty.
    str get_rtpmap(int payload_type) const;
    void remove_rtpmap(int payload_type);

    str media;
    str port;
    str protocol;
    std::vector<str> formats;
    std::vector<str> attributes; // every other line of the media part, whole
    str direction;               // "a=sendrecv" and so on, or empty
};

class sdp {
public:
    static str const a_offer, a_answer;

    sdp();
    sdp(str const& text);
    sdp(sdp const&) = default;
    sdp& operator=(sdp const&) = default;
    sdp(sdp&&) noexcept = default;
    sdp& operator=(sdp&&) noexcept = default;
    sdp& operator=(str const& text);

    void clear();
    // No media description, or the first one has no formats.
    bool empty() const;
    str serialize(bool keep_crypto) const;
    // Direction of the first audio description without "a="; "sendrecv"
    // when there is no audio.
    str get_sdp_state() const;
    void set_sdp_state(str const& state);
    str get_port(str const& media) const;

    // "offer" or "answer" while the description is one in an exchange;
    // never written.
    str mark;
    str user;
    str session_id;
    str session_version;
    str origin_address;
    str timing;
    str session_name;
    str bandwidth;
    str connection_address;
    std::vector<str> attributes; // session-level "a=" lines other than directions
    std::vector<m_line> media;

private:
    void parse(str const& text);
};

extern str const a_sendrecv, a_sendonly, a_recvonly, a_inactive, c_crypto;

// The text without its "a=crypto" lines (in any case), each with its line
// end: how a body that is not a parsed description leaves outside TLS. The
// text itself when it has none.
str drop_crypto_lines(str const& text);

// At least three characters, beginning with "a=".
bool is_aline(str const& line);
// The line without its first two characters.
str get_aline(str const& line);

// A new offer from a received one: the first audio, video and T.38 image
// description with a positive port, under a fresh origin, without crypto lines.
str generate_offer_from_offer(str const& text);
str generate_answer_from_offer(str const& text);
str generate_answer_from_answer(str const& text);
str generate_offer_initial();
