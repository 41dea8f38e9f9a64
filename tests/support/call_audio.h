#pragma once
// What the daemon tests of calls with audio share: the audio port of a
// session description, PCMU packets of a tone, the level of a frequency in
// samples, the files of a folder, little-endian fields of a WAV, and the
// in-dialog requests of extension 41's scripted phone.

#include <dirent.h>

#include <cmath>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "media/codec.h"
#include "tests/support/rtp_phone.h"
#include "tests/support/sip_peer.h"

namespace test_support {

// The audio port a session description names; 0 when none.
inline int audio_port(std::string const& body)
{
    std::smatch m;
    return std::regex_search(body, m, std::regex("m=audio ([0-9]+) ")) ? std::stoi(m[1]) : 0;
}

// One 20 ms PCMU packet of a tone, numbered n.
inline std::vector<unsigned char> tone_packet(double hz, int n, uint32_t ssrc) { return pcmu_tone_packet(hz, n, ssrc); }

// The amplitude of the frequency in 8 kHz samples.
inline double level_at(std::vector<int16_t> const& v, double hz) { return tone_level(v.data(), v.size(), hz); }

// The names of the entries of a folder but "." ones.
inline std::vector<std::string> files_in(std::string const& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

inline uint32_t le32(std::string const& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16
        | uint32_t(uint8_t(s[at + 3])) << 24;
}

// 41's phone calls the number with the session description as its offer.
inline std::string invite_from_41(std::string const& number, std::string const& sdp)
{
    return "INVITE sip:" + number + "@localhost SIP/2.0\r\n"
           "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:41@localhost>;tag={tag}\r\n"
           "To: <sip:" + number + "@localhost>\r\n"
           "Call-ID: {call-id}\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:41@{host}>\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: {content-length}\r\n\r\n"
        + sdp;
}

// An in-dialog request of 41's phone in the call its INVITE made.
inline std::string in_dialog(sip_text const& ok, std::string const& method, int cseq)
{
    std::string const contact = ok.header("Contact");
    std::string const uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
    return method + " " + uri + " SIP/2.0\r\n"
        "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:41@localhost>;tag={tag}\r\n"
        "To: " + ok.header("To") + "\r\nCall-ID: {call-id}\r\n"
        "CSeq: " + std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

// A request of the caller inside the call its INVITE made (the 200 gives
// the dialog, its From the caller's), with a body of the type.
inline std::string in_dialog_body(
    sip_text const& ok, std::string const& method, int cseq, std::string const& type, std::string const& body)
{
    std::string const contact = ok.header("Contact");
    std::string const uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
    return method + " " + uri + " SIP/2.0\r\n"
        "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
        "From: " + ok.header("From") + "\r\nTo: " + ok.header("To") + "\r\nCall-ID: {call-id}\r\n"
        "CSeq: " + std::to_string(cseq) + " " + method + "\r\nContent-Type: " + type +
        "\r\nContent-Length: {content-length}\r\n\r\n" + body;
}

} // namespace test_support
