#pragma once
// A plain UDP socket on 127.0.0.1 that plays a phone's media end: it sends
// RTP to a leg's port and reads what the exchange sends back; and the PCMU
// tone and key event packets such a phone sends, and the level of a tone in
// what it hears.

#include <chrono>
#include <cmath>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/utils_ip.h"
#include "media/codec.h"

namespace test_support {

struct rtp_phone {
    int fd = -1;
    int port = 0;
    rtp_phone()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~rtp_phone() { close(fd); }
    rtp_phone(rtp_phone const&) = delete;
    rtp_phone& operator=(rtp_phone const&) = delete;
    ip_port address() const { return ip_port(str("\x7f\x00\x00\x01", 4), port); }
    void send_to(int to_port, std::vector<unsigned char> const& packet) const
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(to_port));
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The next datagram within the deadline; empty when none came.
    std::vector<unsigned char> receive(std::chrono::milliseconds deadline = std::chrono::milliseconds(2000)) const
    {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, int(deadline.count())) != 1)
            return {};
        std::vector<unsigned char> b(2048);
        ssize_t const n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }
    void drain() const
    {
        while (!receive(std::chrono::milliseconds(50)).empty()) { }
    }
};

// One 20 ms PCMU packet, numbered n, of a tone of the amplitude (0 Hz:
// silence).
inline std::vector<unsigned char> pcmu_tone_packet(double hz, int n, uint32_t ssrc, int amplitude = 8000)
{
    std::vector<unsigned char> p(12 + 160);
    p[0] = 0x80;
    p[1] = 0;
    p[2] = uint8_t(n >> 8);
    p[3] = uint8_t(n);
    uint32_t const ts = uint32_t(n) * 160;
    for (int i = 0; i < 4; i++) {
        p[4 + i] = uint8_t(ts >> (24 - 8 * i));
        p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    }
    for (int i = 0; i < 160; i++) {
        int const sample = hz == 0 ? 0 : int(amplitude * std::sin(2 * M_PI * hz * double(n * 160 + i) / 8000));
        p[12 + i] = linear2ulaw[size_t(sample / 4 + 8192)];
    }
    return p;
}

// One telephone-event packet of a key (0-9, 10 for "*", 11 for "#"): its
// end flag, the duration so far, sequence number, the event's timestamp.
inline std::vector<unsigned char> rtp_event_packet(
    int key, bool end, int duration, int seq, uint32_t ts, int pt, uint32_t ssrc)
{
    std::vector<unsigned char> p(16);
    p[0] = 0x80;
    p[1] = uint8_t(pt);
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    for (int i = 0; i < 4; i++) {
        p[4 + i] = uint8_t(ts >> (24 - 8 * i));
        p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    }
    p[12] = uint8_t(key);
    p[13] = uint8_t((end ? 0x80 : 0) | 10);
    p[14] = uint8_t(duration >> 8);
    p[15] = uint8_t(duration);
    return p;
}

// The amplitude of a frequency in 8 kHz samples.
inline double tone_level(int16_t const* v, size_t n, double hz)
{
    double re = 0, im = 0;
    for (size_t i = 0; i < n; i++) {
        re += v[i] * std::cos(2 * M_PI * hz * double(i) / 8000);
        im += v[i] * std::sin(2 * M_PI * hz * double(i) / 8000);
    }
    return n == 0 ? 0 : 2 * std::sqrt(re * re + im * im) / double(n);
}

} // namespace test_support
