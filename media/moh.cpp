#include "media/moh.h"

#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db/config.h"
#include "foundation/mutex.h"
#include "foundation/timeout.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"

namespace {
constexpr log_group moh_log_media = log_group::media;
never_destroyed<std::map<int, moh_rtp>> moh_rtps_storage;
never_destroyed<mutex> moh_mutex_storage;
mutex& moh_mutex = moh_mutex_storage.v;

// Whether the setting names the address (4 or 16 bytes).
bool allowed_source(str const& from)
{
    str const list = ctrl_read_registry(ctrl_settings::moh_rtp_sources);
    for (int i = 0;; i++) {
        str const a = list.get_field(i, ' ');
        if (a.empty())
            return false;
        if (utils::compact_ip(a) == from)
            return true;
    }
}
} // namespace

std::map<int, moh_rtp>& moh_rtps = moh_rtps_storage.v;
std::atomic<unsigned int> moh_sockets_generation {0};
long long (*moh_uptime_ms)() = nullptr;

int moh_rtps_size() { return int(moh_rtps.size()); }

moh_rtp::~moh_rtp()
{
    if (fd >= 0)
        ::close(fd);
}

void moh_rtp::on_rtp(unsigned char const* p, int length, str const& from, bool to_group)
{
    // Only the configured source, or a group the port joined, may play
    // into the calls on hold: a stranger's packet changes nothing.
    if (!to_group && !allowed_source(from))
        return;
    if (length < 12 || p[0] == 0 || p[0] == 1 || (p[0] >> 6) != 2)
        return;
    int header = 12 + 4 * (p[0] & 0x0F);
    if (header > length)
        return;
    if (p[0] & 0x10) {
        if (header + 4 > length)
            return;
        header += 4 + 4 * (p[header + 2] << 8 | p[header + 3]);
        if (header > length)
            return;
    }
    int payload = length - header;
    // Padding is not audio.
    if (p[0] & 0x20) {
        int const pad = p[length - 1];
        if (pad == 0 || pad > payload)
            return;
        payload -= pad;
    }
    uint32_t const s = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
    rtimestamp const now = rtimestamp::now_precise();
    if (!have_ssrc) {
        ssrc = s;
        have_ssrc = true;
    } else if (s != ssrc) {
        if (now.diff_ms(last_packet) < 100)
            return;
        ssrc = s;
    }
    last_packet = now;
    int const id = get_local_codec(int(p[1] & 0x7F));
    if (id < 0 || payload <= 0)
        return;
    str const audio = decoder.decode(id, str(p + header, payload), true);
    int const frames = audio.length() / 160;
    if (frames == 0)
        return;
    mutex_lock l(moh_mutex);
    for (int f = 0; f < frames; f++) {
        std::memcpy(ring + write_position, audio.bytes() + f * 160, 160);
        write_position += 80;
        if (write_position >= ring_size)
            write_position = 0;
    }
}

void moh_rtp::get_samples(int position, int count, int16_t* out) const
{
    if (count < 1)
        return;
    std::memset(out, 0, size_t(count) * 2);
    mutex_lock l(moh_mutex);
    for (int f = 0; f + 80 <= count; f += 80) {
        if (position < 0 || position + 80 > ring_size)
            position = 0;
        std::memcpy(out + f, ring + position, 160);
        position += 80;
    }
}

int moh_rtp::get_position() const
{
    mutex_lock l(moh_mutex);
    return write_position;
}

namespace {
// Whether the destination of a datagram is a group that the setting names
// (and the port joined).
bool to_named_group(str const& to)
{
    bool const group = (to.length() == 4 && (to[0] & 0xF0) == 0xE0) || (to.length() == 16 && to[0] == 0xFF);
    return group && allowed_source(to);
}

// The 4- or 16-byte form of an address as the socket gave it; an IPv4
// address carried in IPv6 (::ffff:a.b.c.d) is given in its 4-byte form.
str compact(in6_addr const& a)
{
    static unsigned char const mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a.s6_addr, mapped, 12) == 0)
        return str(a.s6_addr + 12, 4);
    return str(a.s6_addr, 16);
}
} // namespace

bool moh_rtp::set_port(int p)
{
    port = p;
    if (fd >= 0)
        return true;
    // One socket for both families where the host has IPv6: IPv4 senders
    // arrive as mapped addresses. Without IPv6, a plain IPv4 socket.
    fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool bound = false;
    int one = 1, zero = 0;
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
        sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(uint16_t(p));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!bound) {
            ::close(fd);
            fd = -1;
        }
    }
    if (!bound) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(p));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    if (!bound) {
        if (log_check_condition(moh_log_media, 3))
            log_add_message(moh_log_media, 3, str::sprintf("Music on hold: cannot bind port %d", str::arg_int(p)));
        ::close(fd);
        fd = -1;
        return false;
    }
    // The groups of the setting are joined; their packets count as from
    // the configured source.
    str const list = ctrl_read_registry(ctrl_settings::moh_rtp_sources);
    for (int i = 0;; i++) {
        str const g = list.get_field(i, ' ');
        if (g.empty())
            break;
        str const raw = utils::compact_ip(g);
        if (raw.length() == 4 && (raw[0] & 0xF0) == 0xE0) {
            ip_mreq m {};
            std::memcpy(&m.imr_multiaddr, raw.bytes(), 4);
            ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        } else if (raw.length() == 16 && raw[0] == 0xFF) {
            ipv6_mreq m {};
            std::memcpy(&m.ipv6mr_multiaddr, raw.bytes(), 16);
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
        }
    }
    moh_sockets_generation.fetch_add(1, std::memory_order_release);
    rtp_thread_queue.trigger_wakeup();
    return true;
}

void moh_rtp::receive()
{
    unsigned char buffer[2048];
    for (int i = 0; i < 16; i++) {
        sockaddr_storage from {};
        alignas(cmsghdr) char control[256];
        iovec v {buffer, sizeof buffer};
        msghdr m {};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t const n = ::recvmsg(fd, &m, MSG_DONTWAIT);
        if (n <= 0)
            return;
        if (m.msg_flags & MSG_TRUNC)
            continue;
        str sender;
        if (from.ss_family == AF_INET)
            sender = str(reinterpret_cast<unsigned char const*>(&reinterpret_cast<sockaddr_in const&>(from).sin_addr), 4);
        else if (from.ss_family == AF_INET6)
            sender = compact(reinterpret_cast<sockaddr_in6 const&>(from).sin6_addr);
        else
            continue;
        // The address the datagram was sent to tells a group's packet.
        str to;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                to = str(reinterpret_cast<unsigned char const*>(&info.ipi_addr), 4);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                to = compact(info.ipi6_addr);
            }
        }
        on_rtp(buffer, int(n), sender, !to.empty() && to_named_group(to));
    }
}

void moh_file::open(int, str const& n)
{
    name = n;
    if (n.get_field(0, ':') == "rtp") {
        kind = 2;
        port = n.get_field(1, ':').value();
        moh_rtp& r = moh_rtps[port];
        r.set_port(port);
        rtp_position = r.get_position() + 640;
        read_count = 0;
        return;
    }
    kind = 0;
    // A file source ("file:NAME") plays NAME from the music folder, where the
    // web form uploads it: a plain name only, never a path out of it.
    static str const file_kind("file:");
    if (n.leftstr(file_kind.length()) == file_kind) {
        str const plain = n.substr(file_kind.length());
        if (plain.empty() || plain[0] == '.' || plain.contains_char('/') || plain.contains_char('\\')) {
            name.clear();
            return;
        }
        file.open(str("audio_moh/") + plain, true);
    } else {
        file.open(n, true);
    }
    sync_pending = true;
}

void moh_file::close(int)
{
    name.clear();
    file.close();
}

void moh_file::read(int16_t* out, int count)
{
    if (name.empty()) {
        std::memset(out, 0, size_t(count) * 2);
        return;
    }
    if (kind == 2) {
        auto it = moh_rtps.find(port);
        if (it == moh_rtps.end()) {
            std::memset(out, 0, size_t(count) * 2);
            return;
        }
        moh_rtp const& r = it->second;
        while (rtp_position + count > moh_rtp::ring_size)
            rtp_position -= moh_rtp::ring_size;
        r.get_samples(rtp_position, count, out);
        rtp_position += count;
        if (read_count++ % 16 == 0) {
            int lag = r.get_position() - rtp_position;
            if (lag < 0)
                lag += moh_rtp::ring_size;
            if (lag > 960)
                rtp_position += count;
            else if (lag < 320)
                rtp_position -= count;
        }
        return;
    }
    if (sync_pending) {
        if (!file.is_available()) {
            if (!file.read_samples(out, count) || !file.is_available())
                return;
            // Just loaded: the samples read came from the start; the
            // common point is taken from the next read on.
        }
        int const d = file.get_duration() / 10;
        if (d == 0) {
            std::memset(out, 0, size_t(count) * 2);
            return;
        }
        long long const e = moh_uptime_ms ? moh_uptime_ms() / 10 : 0;
        // From the start of the file, whatever the load read already.
        file.rewind();
        file.seek_ms(int(e % d) * 10);
        sync_pending = false;
    }
    if (file.read_samples(out, count))
        return;
    file.rewind();
    if (!file.read_samples(out, count))
        std::memset(out, 0, size_t(count) * 2);
}

str moh_file::read(int bytes)
{
    str out;
    read(reinterpret_cast<int16_t*>(out.writable(bytes)), bytes / 2);
    return out;
}
