// The TFTP server's handlers over real sockets: the test plays the main
// loop (each datagram of a request or transfer socket is handed in as it
// hands them) and the phone, from 127.0.0.2 and 127.0.0.3. Timers are not
// served here; the daemon test sees them run.
#include "provisioning/tftp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "db/webpages.h"
#include "foundation/utils_net.h"
#include "provisioning/pnp.h"
#include "tests/accounts/accounts_support.h"
#include "tests/provisioning/tftp_peer.h"

namespace {

using namespace accounts_test;
using namespace tftp_test;

char const* const tftp_description =
    "<plug-and-play>"
    "<file name=\"t-gen.cfg\"><pattern>gen.cfg</pattern><anonymous>true</anonymous></file>"
    "<file name=\"t-mac.cfg\"><pattern>m-############.cfg</pattern></file>"
    "<file name=\"t-http.cfg\"><pattern>http.cfg</pattern><protocol>http</protocol><anonymous>true</anonymous></file>"
    "<mac-range vendor=\"dst-vendor-a\">0A1B2C</mac-range>"
    "</plug-and-play>";

class Tftp : public Accounts {
protected:
    udp request;
    int request_port = 0;

    void SetUp() override
    {
        Accounts::SetUp();
        ASSERT_EQ(mkdir("tftp", 0700), 0);
        // Longer than a block: "{ip-adr}" is the address the phone reached.
        ASSERT_TRUE(load_description(tftp_description,
            {{"t-gen.cfg", std::string(600, 'g') + "|{ip-adr}|{mac}|{attribute filename}|{attribute x}"},
                {"t-mac.cfg", "who={loop-start}{account};{loop-end}"}, {"t-http.cfg", "http only"}},
            "127.0.0.2", "0a:1b:2c:00:00:02"));
        ASSERT_TRUE(request.set_port(0, str("\x7f\x00\x00\x01", 4), false));
        request_port = request.get_port();
    }
    void TearDown() override
    {
        tftp_write_ports.clear();
        utils::set_ip_files_root(str());
        for (auto id : {ctrl_settings::tftp_write, ctrl_settings::pnp_use_mac, ctrl_settings::pw_trusted})
            ctrl_write_setting(id, str());
    }
    // The main loop's part: every datagram waiting on the request socket
    // and on the transfer sockets, handed in.
    void pump()
    {
        // The first datagram may still be on its way; the rest are queued.
        int wait = 200;
        for (bool any = true; any; wait = 0) {
            any = false;
            std::vector<pollfd> fds {{request.get_socket(), POLLIN, 0}};
            for (auto const& entry : tftp_write_ports)
                fds.push_back({entry.second.sock.get_socket(), POLLIN, 0});
            if (poll(fds.data(), nfds_t(fds.size()), wait) <= 0)
                return;
            str bytes;
            ip_port from;
            if (fds[0].revents & POLLIN) {
                request.get_pdu(bytes, from, false);
                on_tftp_packet(request, bytes, from);
                any = true;
                continue;
            }
            for (auto& [number, transfer] : tftp_write_ports) {
                pollfd p {transfer.sock.get_socket(), POLLIN, 0};
                if (poll(&p, 1, 0) != 1)
                    continue;
                transfer.sock.get_pdu(bytes, from, false);
                on_tftp_packet(transfer, bytes, from);
                any = true;
                break;
            }
        }
    }
    // Sends a read request and takes the whole file, acknowledging each
    // block; "ERROR n text" when the server answered with an error.
    std::string fetch(phone const& p, std::string const& name)
    {
        p.send(request_port, rrq(name));
        pump();
        std::string content;
        for (int expected = 1;; expected++) {
            int from = 0;
            std::string const d = p.receive(from);
            if (d.size() >= 4 && d[1] == 5)
                return "ERROR " + std::to_string(uint8_t(d[3])) + " " + d.substr(4, d.size() - 5);
            if (d.size() < 4 || d[1] != 3 || d.substr(2, 2) != u16(expected))
                return "BAD";
            content += d.substr(4);
            p.send(from, ack(expected));
            pump();
            if (d.size() < 4 + 512)
                return content;
        }
    }
};

TEST_F(Tftp, RawAndGeneratedFilesInBlocks)
{
    phone const p("127.0.0.2");
    std::string const exact(512, 'e'), three(1100, 't');
    ASSERT_TRUE(S(exact).write_file(str("tftp/exact.bin")));
    ASSERT_TRUE(S(three).write_file(str("tftp/three.bin")));
    ASSERT_TRUE(S("gen").write_file(str("tftp/gen-raw.cfg")));
    struct row {
        std::string name, content;
    } const rows[] = {
        // Exactly one block: an empty second block ends it.
        {"exact.bin", exact},
        {"three.bin", three},
        // The server's own view of the request, whatever the query says.
        {"gen.cfg?filename=x&ip=1&mac=FFFFFFFFFFFF&x=y", std::string(600, 'g') + "|127.0.0.1|000000000000|"
                                                             "gen.cfg?filename=x&ip=1&mac=FFFFFFFFFFFF&x=y|y"},
        {"missing.cfg", "ERROR 1 File Not Found"},
        {"", "ERROR 1 File Not Found"},
        // An entry that does not allow TFTP.
        {"http.cfg", "ERROR 1 File Not Found"},
        // No way out of the folder, to a file or a template.
        {"../pbx.xml", "ERROR 1 File Not Found"},
        {"/etc/passwd", "ERROR 1 File Not Found"},
        {"tftp\\..\\pbx.xml", "ERROR 1 File Not Found"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(fetch(p, r.name), r.content);
        EXPECT_TRUE(tftp_write_ports.empty());
    }
    // Without its NUL the name reads as empty.
    p.send(request_port, std::string("\0\1exact.bin", 11));
    pump();
    int from = 0;
    EXPECT_EQ(p.receive(from), error(1, "File Not Found"));
    EXPECT_EQ(from, request_port);
}

TEST_F(Tftp, CredentialsGoOnlyToAPhoneItsMacIdentified)
{
    int const d = domain("pbx.example");
    account const a = extension(d, {"41"});
    set_extension_parm(a.user, extensions_mac, str("0A1B2C000002"));
    phone const known("127.0.0.2"), stranger("127.0.0.3");
    EXPECT_EQ(fetch(known, "m-0a1b2c000002.cfg"), "ERROR 2 Access violation");
    ctrl_write_setting(ctrl_settings::pnp_use_mac, str("true"));
    EXPECT_EQ(fetch(known, "m-0a1b2c000002.cfg"), "who=41;");
    // Not in the ARP table: not identified, whatever name it asks.
    EXPECT_EQ(fetch(stranger, "m-0a1b2c000002.cfg"), "ERROR 2 Access violation");
}

TEST_F(Tftp, StrangersRepetitionsAndStrayAcknowledgements)
{
    std::string const three(1100, 't');
    ASSERT_TRUE(S(three).write_file(str("tftp/three.bin")));
    phone const p("127.0.0.2"), third("127.0.0.2"), other("127.0.0.3");
    p.send(request_port, rrq("three.bin"));
    pump();
    int from = 0;
    EXPECT_EQ(p.receive(from), data(1, three.substr(0, 512)));
    int const transfer = from;
    // The same request again while it runs: dropped.
    p.send(request_port, rrq("three.bin"));
    pump();
    EXPECT_EQ(tftp_write_ports.size(), 1u);
    EXPECT_EQ(p.receive(from, 100), "");
    // Another port of the same phone, another address: ERROR 5 to them, the
    // transfer goes on.
    for (phone const* stranger : {&third, &other}) {
        stranger->send(transfer, ack(1));
        pump();
        EXPECT_EQ(stranger->receive(from), error(5, "Unknown transfer ID"));
        EXPECT_EQ(from, transfer);
        // An ERROR from a stranger is never answered, and ends nothing.
        stranger->send(transfer, error(0, "stop"));
        pump();
        EXPECT_EQ(stranger->receive(from, 100), "");
    }
    EXPECT_EQ(p.receive(from, 100), "");
    // An acknowledgement of another block triggers nothing.
    p.send(transfer, ack(0));
    p.send(transfer, ack(2));
    pump();
    EXPECT_EQ(p.receive(from, 100), "");
    p.send(transfer, ack(1));
    pump();
    EXPECT_EQ(p.receive(from), data(2, three.substr(512, 512)));
    // The phone cancels.
    p.send(transfer, error(0, "cancelled"));
    pump();
    EXPECT_TRUE(tftp_write_ports.empty());
    // The same name from another source port is a transfer of its own.
    p.send(request_port, rrq("three.bin"));
    third.send(request_port, rrq("three.bin"));
    pump();
    EXPECT_EQ(tftp_write_ports.size(), 2u);
}

TEST_F(Tftp, UnansweredBlocksGoFourTimesThenTheTransferEnds)
{
    ASSERT_TRUE(S("short").write_file(str("tftp/short.bin")));
    phone const p("127.0.0.2");
    p.send(request_port, rrq("short.bin"));
    pump();
    ASSERT_EQ(tftp_write_ports.size(), 1u);
    int const port = tftp_write_ports.begin()->first;
    int from = 0;
    for (int sending = 1; sending <= 4; sending++) {
        EXPECT_EQ(p.receive(from), data(1, "short")) << sending;
        retransmit(port); // the resend timer's end
    }
    EXPECT_EQ(p.receive(from, 100), "");
    EXPECT_TRUE(tftp_write_ports.empty());
    // The guard timer of a transfer that is gone does nothing.
    close_port(port);
}

TEST_F(Tftp, BlockNumbersWrapPastTheLast)
{
    std::string const content(3 * 512 + 7, 'w');
    ASSERT_TRUE(S(content).write_file(str("tftp/wrap.bin")));
    phone const p("127.0.0.2");
    p.send(request_port, rrq("wrap.bin"));
    pump();
    ASSERT_EQ(tftp_write_ports.size(), 1u);
    int from = 0;
    EXPECT_EQ(p.receive(from), data(1, content.substr(0, 512)));
    // As if 65,534 more blocks had gone before.
    tftp_write_ports.begin()->second.block = 65535;
    p.send(from, ack(65535));
    pump();
    EXPECT_EQ(p.receive(from), data(0, content.substr(512, 512)));
    p.send(from, ack(0));
    pump();
    EXPECT_EQ(p.receive(from), data(1, content.substr(1024, 512)));
    p.send(from, ack(1));
    pump();
    EXPECT_EQ(p.receive(from), data(2, content.substr(1536)));
    p.send(from, ack(2));
    pump();
    EXPECT_TRUE(tftp_write_ports.empty());
}

// A raw file that names a phone by its MAC is that phone's domain's: over
// TFTP, which carries no credentials, it goes to that phone (known by its
// MAC where MACs are trusted) or a trusted address; one naming no phone
// goes to anyone. Uploads come from trusted addresses alone.
TEST_F(Tftp, PhonesRawFilesGoOnlyToThatPhone)
{
    int const d = domain("pbx.example");
    int const other = domain("other.example");
    account const own = extension(d, {"41"});
    account const foreign = extension(other, {"51"});
    set_extension_parm(own.user, extensions_mac, str("0A1B2C000002"));
    set_extension_parm(foreign.user, extensions_mac, str("0A1B2C000051"));
    for (char const* name : {"raw-0a1b2c000002.cfg", "raw-0A1B2C000051.cfg", "raw-0a1b2c0000ff.cfg", "common.cfg"})
        ASSERT_TRUE(S(std::string("RAW ") + name).write_file(str("tftp/") + str(name)));
    phone const known("127.0.0.2"), stranger("127.0.0.3");
    ctrl_write_setting(ctrl_settings::tftp_write, str("true"));
    struct row {
        char const* use_mac;
        char const* trusted;
        phone const& p;
        std::string name, content;
    } const rows[] = {
        {"false", "", known, "raw-0a1b2c000002.cfg", "ERROR 2 Access violation"},
        {"true", "", known, "raw-0a1b2c000002.cfg", "RAW raw-0a1b2c000002.cfg"},
        // Another tenant's phone, a phone of no domain.
        {"true", "", known, "raw-0A1B2C000051.cfg", "ERROR 2 Access violation"},
        {"true", "", known, "raw-0a1b2c0000ff.cfg", "ERROR 2 Access violation"},
        {"true", "", stranger, "raw-0a1b2c000002.cfg", "ERROR 2 Access violation"},
        {"true", "", stranger, "common.cfg", "RAW common.cfg"},
        {"false", "127.0.0.3", stranger, "raw-0A1B2C000051.cfg", "RAW raw-0A1B2C000051.cfg"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name + " " + r.use_mac + " " + r.trusted);
        ctrl_write_setting(ctrl_settings::pnp_use_mac, str(r.use_mac));
        ctrl_write_setting(ctrl_settings::pw_trusted, str(r.trusted));
        EXPECT_EQ(fetch(r.p, r.name), r.content);
    }
    // The phone itself, no trusted address, uploads nothing.
    ctrl_write_setting(ctrl_settings::pw_trusted, str());
    ctrl_write_setting(ctrl_settings::pnp_use_mac, str("true"));
    known.send(request_port, wrq("raw-0a1b2c000002.cfg"));
    pump();
    int from = 0;
    EXPECT_EQ(known.receive(from), error(2, "Access violation"));
    EXPECT_EQ(s(str::read_file(str("tftp/raw-0a1b2c000002.cfg"), true)), "RAW raw-0a1b2c000002.cfg");
}

TEST_F(Tftp, UploadsOnlyWhereAllowedAndBounded)
{
    phone const trusted("127.0.0.2"), stranger("127.0.0.3");
    int from = 0;
    auto refused = [&](phone const& p, std::string const& name) {
        p.send(request_port, wrq(name));
        pump();
        return p.receive(from) == error(2, "Access violation") && tftp_write_ports.empty();
    };
    // Storing off (the default): refused, from anywhere.
    ctrl_write_setting(ctrl_settings::pw_trusted, str("127.0.0.2"));
    EXPECT_TRUE(refused(trusted, "up.cfg"));
    ctrl_write_setting(ctrl_settings::tftp_write, str("true"));
    EXPECT_TRUE(refused(stranger, "up.cfg"));
    for (char const* name : {"../up.cfg", "/tmp/up.cfg", "a\\up.cfg", "sub/up.cfg", ".up.cfg", " up.cfg", "",
             "x:y"})
        EXPECT_TRUE(refused(trusted, name)) << name;

    trusted.send(request_port, wrq("up.cfg"));
    pump();
    EXPECT_EQ(trusted.receive(from), ack(0));
    int const transfer = from;
    std::string const first(512, '1');
    trusted.send(transfer, data(1, first));
    pump();
    EXPECT_EQ(trusted.receive(from), ack(1));
    // Sent again after a lost ACK: acknowledged, not taken twice.
    trusted.send(transfer, data(1, first));
    pump();
    EXPECT_EQ(trusted.receive(from), ack(1));
    // Out of order, or from a stranger: not taken.
    trusted.send(transfer, data(3, "x"));
    pump();
    EXPECT_EQ(trusted.receive(from, 100), "");
    stranger.send(transfer, data(2, "evil"));
    pump();
    EXPECT_EQ(stranger.receive(from), error(5, "Unknown transfer ID"));
    trusted.send(transfer, data(2, "end"));
    pump();
    EXPECT_EQ(trusted.receive(from), ack(2));
    EXPECT_EQ(s(str::read_file(str("tftp/up.cfg"), true)), first + "end");
    struct stat st {};
    ASSERT_EQ(stat("tftp/up.cfg", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Once done, a repeat of the last block is acknowledged again.
    trusted.send(transfer, data(2, "end"));
    pump();
    EXPECT_EQ(trusted.receive(from), ack(2));
    tftp_write_ports.clear();

    // An upload beyond the limit ends with ERROR 3 and stores nothing.
    trusted.send(request_port, wrq("big.cfg"));
    pump();
    EXPECT_EQ(trusted.receive(from), ack(0));
    int const big = from;
    std::string const block(512, 'b');
    int blocks = 0;
    std::string answer;
    for (; blocks <= tftp_upload_limit / 512 + 1; blocks++) {
        trusted.send(big, data((blocks + 1) & 0xffff, block));
        pump();
        answer = trusted.receive(from);
        if (answer != ack((blocks + 1) & 0xffff))
            break;
    }
    EXPECT_EQ(blocks, tftp_upload_limit / 512);
    EXPECT_EQ(answer, error(3, "Disk full or allocation exceeded"));
    EXPECT_TRUE(tftp_write_ports.empty());
    EXPECT_FALSE(str::file_exists(str("tftp/big.cfg")));
}

// Hostile datagrams: none crashes the server, none is answered but with
// the errors RFC 1350 gives, and none opens a transfer.
TEST_F(Tftp, HostileDatagramsOnTheRequestPort)
{
    ctrl_write_setting(ctrl_settings::tftp_write, str("true"));
    ctrl_write_setting(ctrl_settings::pw_trusted, str("127.0.0.2"));
    phone const p("127.0.0.2");
    struct row {
        std::string datagram, answer; // "" for none
    } const rows[] = {
        {"", ""},
        {std::string("\0", 1), ""},
        {std::string("\1\1a\0octet\0", 10), ""},
        {std::string("\0\0a\0octet\0", 10), ""},
        {data(1, "x"), ""},
        {ack(1), ""},
        {error(1, "x"), ""},
        {std::string("\0\6a\0", 4), ""},
        {std::string("\0\xff", 2), ""},
        {std::string("\0\1", 2), error(1, "File Not Found")},
        {std::string("\0\1\0", 3), error(1, "File Not Found")},
        {rrq(std::string(60000, 'a')), error(1, "File Not Found")},
        {rrq(std::string("a\xff\x01\x7f")), error(1, "File Not Found")},
        {rrq("%2e%2e/pbx.xml"), error(1, "File Not Found")},
        {std::string("\0\2", 2), error(2, "Access violation")},
        {wrq(std::string(60000, 'a') + "/"), error(2, "Access violation")},
        {std::string("\0\2up.cfg", 8), error(2, "Access violation")},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.datagram.substr(0, 16));
        on_tftp_packet(request, S(r.datagram), p.address());
        int from = 0;
        EXPECT_EQ(p.receive(from, r.answer.empty() ? 50 : 2000), r.answer);
        EXPECT_TRUE(tftp_write_ports.empty());
    }
}

TEST_F(Tftp, HostileDatagramsOnATransfer)
{
    ASSERT_TRUE(S(std::string(1100, 'h')).write_file(str("tftp/h.bin")));
    ctrl_write_setting(ctrl_settings::tftp_write, str("true"));
    ctrl_write_setting(ctrl_settings::pw_trusted, str("127.0.0.2"));
    phone const p("127.0.0.2");
    struct row {
        bool upload;
        std::string datagram, answer; // answer "" for none
        bool ends;
    } const rows[] = {
        {false, "", "", false},
        {false, std::string("\0\4\0", 3), "", false},
        {false, std::string("\1\4\0\1", 4), "", false},
        {false, data(1, "x"), "", false},
        {false, std::string("\0\1a\0octet\0", 10), "", false},
        {false, std::string("\0\7\0\1", 4), "", false},
        {false, std::string("\0\5\0\0", 4), "", true}, // an ERROR without text or NUL
        {false, std::string("\0\5\0\2abc", 7), "", true},
        {true, ack(0), "", false},
        {true, ack(1), "", false},
        {true, data(0, "x"), ack(0), false}, // the block before the first: acknowledged, not taken
        {true, data(65535, "x"), "", false},
        {true, std::string("\0\3\0", 3), "", false},
        {true, error(4, std::string(1000, 'e')), "", true},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.datagram.substr(0, 16));
        tftp_write_ports.clear();
        int from = 0;
        p.send(request_port, r.upload ? wrq("h.cfg") : rrq("h.bin"));
        pump();
        std::string const first = p.receive(from);
        ASSERT_EQ(first.substr(0, 2), r.upload ? std::string("\0\4", 2) : std::string("\0\3", 2));
        ASSERT_EQ(tftp_write_ports.size(), 1u);
        tftp_result& t = tftp_write_ports.begin()->second;
        on_tftp_packet(t, S(r.datagram), p.address());
        EXPECT_EQ(p.receive(from, r.answer.empty() ? 50 : 2000), r.answer);
        EXPECT_EQ(tftp_write_ports.empty(), r.ends);
    }
    EXPECT_FALSE(str::file_exists(str("tftp/h.cfg")));
}

} // namespace
