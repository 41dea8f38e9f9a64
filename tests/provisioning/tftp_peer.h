#pragma once
// A phone's side of TFTP for the tests: a socket on a loopback address of
// its own that talks to a server on 127.0.0.1, and the packets of RFC 1350.
// Every wait has a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "db/webpages.h"
#include "foundation/str.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_net.h"
#include "provisioning/pnp.h"

namespace tftp_test {

struct phone {
    int fd = -1;
    int port = 0;
    explicit phone(char const* address)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~phone() { close(fd); }
    phone(phone const&) = delete;
    phone& operator=(phone const&) = delete;
    void send(int to, std::string const& bytes) const
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(to));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The next datagram and the port it came from; "" when none came
    // within the time.
    std::string receive(int& from, int ms = 2000) const
    {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "";
        char buffer[70000];
        sockaddr_in a {};
        socklen_t len = sizeof a;
        ssize_t const n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&a), &len);
        from = ntohs(a.sin_port);
        return n < 0 ? "" : std::string(buffer, size_t(n));
    }
    // As the server's handlers take a sender.
    ip_port address() const
    {
        sockaddr_in a {};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ip_port(str(reinterpret_cast<char const*>(&a.sin_addr), 4), port);
    }
};

inline std::string u16(int n) { return std::string {char((n >> 8) & 0xff), char(n & 0xff)}; }
inline std::string rrq(std::string const& name) { return std::string("\0\1", 2) + name + std::string("\0octet\0", 7); }
inline std::string wrq(std::string const& name) { return std::string("\0\2", 2) + name + std::string("\0octet\0", 7); }
inline std::string ack(int block) { return std::string("\0\4", 2) + u16(block); }
inline std::string data(int block, std::string const& bytes) { return std::string("\0\3", 2) + u16(block) + bytes; }
inline std::string error(int code, std::string const& text)
{
    return std::string("\0\5", 2) + u16(code) + text + '\0';
}

// An ARP table below `root` (for utils::set_ip_files_root) naming one
// neighbour: "127.0.0.2", "0a:1b:2c:00:00:02".
inline bool write_arp_table(str const& root, char const* address, char const* mac)
{
    return str::sprintf("IP address       HW type     Flags       HW address            Mask     Device\n"
                        "%S        0x1         0x2         %S     *        lo\n",
        str::arg_cstr(address), str::arg_cstr(mac))
        .write_file(root + str("/proc/net/arp"));
}

// A description of the test's own in place of any other, its templates as
// disk files of "html/" (name, text; the name of the entry), and an ARP
// table in "arp/" that names one neighbour: "127.0.0.2",
// "0a:1b:2c:00:00:02". Needs the scratch directory as working directory.
inline bool load_description(char const* description,
    std::initializer_list<std::pair<char const*, std::string>> templates, char const* neighbour, char const* mac)
{
    web_pages::init();
    pnp_entries.clear();
    read_pnp_description(str(description));
    for (auto const& [name, text] : templates)
        if (!str(text.data(), int(text.size())).write_file(str("html/") + str(name)))
            return false;
    if (!write_arp_table(str("arp"), neighbour, mac))
        return false;
    utils::set_ip_files_root(str("arp"));
    return true;
}

} // namespace tftp_test
