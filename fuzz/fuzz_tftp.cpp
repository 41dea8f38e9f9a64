// TFTP datagrams from a phone: the first to the request port, the others to
// the transfer it opened (each datagram: two bytes of length, then its
// bytes). Read requests for stored and missing files, with and without
// options; write requests with uploads allowed from the trusted peer; ACK,
// DATA and ERROR in any order. Properties: every datagram that comes back
// is a whole TFTP packet (DATA of at most one block, ACK, or ERROR with a
// code and its NUL); no DATA carries the bytes of a file outside the
// working folder; nothing is written outside the folder's "tftp"; no more
// transfers run for one source than it may hold.

#include <cstddef>
#include <cstdint>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "db/config.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_tables.h"
#include "provisioning/tftp.h"
#include "runtime/udp.h"

namespace {

str const outside_secret("SECRET-OUTSIDE-THE-FOLDER");

struct tftp_sockets {
    udp port, peer;
    ip_port peer_adr;
    bool ready = false;
    std::set<std::string> outer, inner; // the folders' names after set-up
};

tftp_sockets& sockets()
{
    static tftp_sockets s;
    static bool made = false;
    if (made)
        return s;
    made = true;
    fuzz_tables("fuzz_tftp");
    // The folder of the tables holds a file no transfer may read, and the
    // working folder below it is where the server lives.
    outside_secret.write_file(str("secret"));
    if (mkdir("inner", 0700) != 0 || chdir("inner") != 0 || mkdir("tftp", 0700) != 0)
        abort();
    str("# a stored phone file\r\nline=1\r\n").write_file(str("tftp/phone.cfg"));
    str(std::string(1300, 'b').c_str()).write_file(str("tftp/three-blocks.bin"));
    ctrl_write_setting(ctrl_settings::tftp_write, str("true"));
    ctrl_write_setting(ctrl_settings::pw_trusted, str("127.0.0.1"));
    str const lo(static_cast<unsigned char>(127), 0, 0, 1);
    s.ready = s.port.set_port(0, lo, false) && s.peer.set_port(0, lo, false);
    s.peer_adr = ip_port(lo, s.peer.get_port());
    s.outer = fuzz_names_in("..");
    s.inner = fuzz_names_in(".");
    return s;
}

// A whole TFTP packet as the server sends them.
bool whole_packet(str const& p)
{
    if (p.length() < 4 || p[0] != 0)
        return false;
    switch (p[1]) {
    case 3:
        return p.length() <= 4 + tftp_block_size;
    case 4:
        return p.length() == 4;
    case 5:
        return p.length() >= 5 && p[2] == 0 && p[3] >= 1 && p[3] <= 8 && p[p.length() - 1] == 0 &&
            p.substr(4, p.length() - 5).find(str("\0", 1)) < 0;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    tftp_sockets& s = sockets();
    if (!s.ready || size > 8192)
        return 0;
    str const in(data, int(size));
    int at = 0, sent = 0;
    while (at + 2 <= in.length()) {
        int const n = (in[at] << 8 | in[at + 1]) % 700;
        at += 2;
        str const packet = in.substr(at, n);
        at += n;
        // The newest transfer of the peer takes what follows its request.
        if (sent == 0 || tftp_write_ports.empty())
            on_tftp_packet(s.port, packet, s.peer_adr);
        else
            on_tftp_packet(std::prev(tftp_write_ports.end())->second, packet, s.peer_adr);
        sent++;
        fuzz_expect(int(tftp_write_ports.size()) <= tftp_source_transfers, "transfers of one source", in);
        for (;;) {
            str reply;
            ip_port from;
            s.peer.get_pdu(reply, from, false);
            if (reply.empty())
                break;
            fuzz_expect(whole_packet(reply), "a whole TFTP packet", packet, reply);
            fuzz_expect(reply.find(outside_secret) < 0, "a file outside the folder was read", packet, reply);
        }
    }
    // Ended with the input: timers and sockets go with the entries.
    tftp_write_ports.clear();
    fuzz_expect(fuzz_names_in("..") == s.outer, "a file written beside the working folder", in);
    std::set<std::string> now = fuzz_names_in(".");
    fuzz_expect(now == s.inner, "a file written in the working folder outside tftp", in);
    return 0;
}
