// SNMPv1 GetRequests at an agent as fast as it answers: a window of requests
// in flight on one socket, each answer sending the next. Prints the answers
// per second. Usage: snmp_load host port community seconds oid... (dotted,
// under 1.3.6.1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string tlv(int tag, std::string const& content)
{
    std::string h(1, char(tag));
    if (content.size() < 0x80)
        h += char(content.size());
    else
        h += std::string {char(0x82), char(content.size() >> 8), char(content.size() & 0xff)};
    return h + content;
}

std::string oid(std::string const& dotted)
{
    std::vector<unsigned long> arcs;
    for (size_t at = dotted[0] == '.' ? 1 : 0; at < dotted.size();) {
        size_t const dot = dotted.find('.', at);
        arcs.push_back(std::stoul(dotted.substr(at, dot - at)));
        at = dot == std::string::npos ? dotted.size() : dot + 1;
    }
    std::string c(1, char(arcs[0] * 40 + arcs[1]));
    for (size_t i = 2; i < arcs.size(); i++) {
        unsigned long v = arcs[i];
        std::string b(1, char(v & 0x7f));
        while (v >>= 7)
            b.insert(b.begin(), char(0x80 | (v & 0x7f)));
        c += b;
    }
    return tlv(0x06, c);
}

std::string request(unsigned id, std::string const& community, std::string const& bindings)
{
    std::string const rid =
        tlv(0x02, std::string {char(0x40 | (id >> 24 & 0x3f)), char(id >> 16), char(id >> 8), char(id)});
    return tlv(0x30,
        tlv(0x02, std::string(1, '\0')) + tlv(0x04, community) +
            tlv(0xA0, rid + std::string {0x02, 0x01, 0x00, 0x02, 0x01, 0x00} + tlv(0x30, bindings)));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s host port community seconds oid...\n", argv[0]);
        return 2;
    }
    std::string const community = argv[3];
    double const seconds = std::atof(argv[4]);
    std::string bindings;
    for (int i = 5; i < argc; i++)
        bindings += tlv(0x30, oid(argv[i]) + std::string {0x05, 0x00});
    int const fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(std::atoi(argv[2])));
    inet_pton(AF_INET, argv[1], &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return 1;
    unsigned id = 1;
    int const window = 8;
    for (int i = 0; i < window; i++) {
        std::string const r = request(id++, community, bindings);
        send(fd, r.data(), r.size(), 0);
    }
    long answers = 0, bytes_in = 0;
    auto const start = std::chrono::steady_clock::now();
    auto const end = start + std::chrono::duration<double>(seconds);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            // A lost datagram: put one back in flight.
            std::string const r = request(id++, community, bindings);
            send(fd, r.data(), r.size(), 0);
            continue;
        }
        ssize_t const n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            continue;
        answers++;
        bytes_in += n;
        std::string const r = request(id++, community, bindings);
        send(fd, r.data(), r.size(), 0);
    }
    double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f %ld\n", double(answers) / elapsed, answers ? bytes_in / answers : 0);
    return answers > 0 ? 0 : 1;
}
