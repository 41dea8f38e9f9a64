// The web, LDAP, SNMP and TFTP listen ports and the web server's identity:
// expanding port settings, opening and re-opening the lists on free ports,
// the invalid-port and busy-port rules, the fallback to the default ports,
// and the lookups that other subsystems make on the open listeners.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db/config.h"
#include "tests/support/ports.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_net.h"
#include "runtime/bindings.h"
#include "runtime/process.h"
#include "tests/support/text.h"

namespace {

using cs = ctrl_settings;

std::string text(str const& v) { return test_text::text(v); }
str make(std::string const& s) { return str(s.data(), int(s.size())); }
str ip(char const* t) { return utils::compact_ip(str(t)); }

using test_support::free_port;

int free_tcp() { return free_port(SOCK_STREAM); }
int free_udp() { return free_port(SOCK_DGRAM); }

// n ports of the type, free and distinct: each is held while the next is
// looked for. Empty when not enough were found.
std::vector<int> free_ports(int type, int n)
{
    std::vector<int> ports, held;
    for (int i = 0; i < n; i++) {
        int fd = -1;
        int const port = free_port(type, &fd);
        if (!port)
            break;
        ports.push_back(port);
        held.push_back(fd);
    }
    for (int fd : held)
        close(fd);
    if (int(ports.size()) != n)
        ports.clear();
    return ports;
}

// Whether an IPv6 socket can be bound here at all.
bool ipv6_available()
{
    udp probe;
    bool const ok = probe.set_port(0, str('\0', 16), false);
    probe.close();
    return ok;
}

// A plain TCP connection to the loopback port succeeds: something listens.
bool accepts(char const* address, int port)
{
    bool const v6 = utils::compact_ip(str(address)).length() == 16;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int rc;
    if (v6) {
        sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(uint16_t(port));
        a.sin6_addr = in6addr_loopback;
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    close(fd);
    return rc == 0;
}

struct listener_view {
    std::string binding; // readable, IPv6 in brackets
    int port;
    bool tls;
    int protocol;
    bool operator==(listener_view const&) const = default;
};
void PrintTo(listener_view const& l, std::ostream* os)
{
    *os << l.binding << ":" << l.port << (l.tls ? " tls" : "") << " protocol " << l.protocol;
}

std::vector<listener_view> web_listeners()
{
    std::vector<listener_view> r;
    for (tcp_tls_socket const& s : http_ports)
        r.push_back({text(utils::readable_ip(s.get_binding(), true)), s.get_port(), s.tls, int(s.proto)});
    return r;
}

std::vector<int> web_sockets()
{
    std::vector<int> r;
    for (tcp_tls_socket const& s : http_ports)
        r.push_back(s.get_socket());
    return r;
}

std::vector<std::string> udp_list(std::list<udp> const& list)
{
    std::vector<std::string> r;
    for (udp const& u : list)
        r.push_back(text(utils::readable_ip(ip_port(u.get_binding(), u.get_port()))));
    return r;
}

// Each test starts from its own configuration file in a private directory,
// every setting at its default, the port lists empty, the log up with group
// 0 at level 9, and the IP families chosen by the test.
class Bindings : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tolmund-bindings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saved_config_file = config_file;
        config_file = make(dir + "/pbx.xml");
        saved = {system_ipv4, system_ipv6, check_ports, log_up, get_log_level(), log_enabled[0]};
        init_config();
        log_up = true;
        set_log_level(9);
        set_log_group(0, true);
        system_ipv4 = true;
        system_ipv6 = ipv6_available();
        // Texts that no earlier test applied: every opener starts afresh.
        check_ports = false;
        str reset = make("127.0.0.1:" + std::to_string(free_tcp()));
        reset += unique_blanks();
        open_web(reset, unique_blanks(), unique_blanks());
        open_udp(cs::ip_snmp_port, unique_blanks());
        open_udp(cs::ip_tftp_port, unique_blanks());
        http_ports.clear();
        check_ports = true;
        take_log();
    }

    void TearDown() override
    {
        http_ports.clear();
        snmp_ports.clear();
        tftp_read_ports.clear();
        take_log();
        system_ipv4 = saved.ipv4;
        system_ipv6 = saved.ipv6;
        check_ports = saved.check;
        log_up = saved.up;
        set_log_level(saved.level);
        set_log_group(0, saved.group0);
        config_file = saved_config_file;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    static str unique_blanks()
    {
        static int n = 0;
        return make(std::string(size_t(++n), ' '));
    }

    static void open_web(str const& http, str const& https, str const& ldap)
    {
        ctrl_write_setting(cs::ip_http_port, http);
        ctrl_write_setting(cs::ip_https_port, https);
        ctrl_write_setting(cs::ip_ldap_port, ldap);
        http_set_port();
    }

    static void open_udp(cs::setting id, str const& value)
    {
        ctrl_write_setting(id, value);
        if (id == cs::ip_snmp_port)
            snmp_set_port();
        else
            init_tftp();
    }

    // The messages logged since the last call, a folded repeat unfolded.
    static std::vector<std::string> take_log()
    {
        static int marker = 0;
        // A new text writes out the repeat count of the one before.
        std::string const flush = "bindings test marker " + std::to_string(++marker);
        log_add_message(log_group::general, 0, make(flush), str::null);
        std::vector<std::string> r;
        log_mutex.lock();
        for (auto const& e : log_entries) {
            std::string const t = text(e.text);
            int repeated = 0;
            if (!r.empty() && sscanf(t.c_str(), "Last message repeated %d times", &repeated) == 1) {
                for (int i = 1; i < repeated; i++)
                    r.push_back(r.back());
            } else if (t != flush && t.rfind("bindings test marker ", 0) != 0) {
                r.push_back(t);
            }
        }
        log_entries.clear();
        log_mutex.unlock();
        return r;
    }

    static int count(std::vector<std::string> const& log, std::string const& t)
    {
        int n = 0;
        for (auto const& l : log)
            n += l == t;
        return n;
    }

    int families() const { return int(system_ipv4) + int(system_ipv6); }

    std::string dir;
    str saved_config_file;
    struct {
        bool ipv4, ipv6, check, up;
        int level;
        bool group0;
    } saved {};
};

// ---- replace_addresses ----

TEST_F(Bindings, ReplaceAddressesExpandsEachBinding)
{
    struct row {
        char const* setting;
        bool v4, v6;
        std::vector<std::string> bindings;
    };
    row const rows[] = {
        // A bare port: every local address of each family in use.
        {"80", true, true, {"0.0.0.0/80", "[::]/80"}},
        {"80", true, false, {"0.0.0.0/80"}},
        {"80", false, true, {"[::]/80"}},
        {"80", false, false, {}},
        // Addresses with a port: exactly those, whatever the families.
        {"192.168.1.10:8080 [::1]:8080", true, true, {"192.168.1.10/8080", "::1/8080"}},
        {"192.168.1.10:8080 [::1]:8080", false, false, {"192.168.1.10/8080", "::1/8080"}},
        {"[2001:db8::1]:8443", true, true, {"2001:db8::1/8443"}},
        {"127.0.0.1:5060 9000", true, false, {"127.0.0.1/5060", "0.0.0.0/9000"}},
        // Blanks: leading ones skipped, a run counts as one.
        {"   8080    8443  ", true, true, {"0.0.0.0/8080", "[::]/8080", "0.0.0.0/8443", "[::]/8443"}},
        {"", true, true, {}},
        {"    ", true, true, {}},
        // A line end ends a binding.
        {"8080\r\n", true, false, {"0.0.0.0/8080"}},
        {"8080\n", true, false, {"0.0.0.0/8080"}},
        {"127.0.0.1:8080\r\n8443", true, false, {"127.0.0.1/8080", "0.0.0.0/8443"}},
        // An address without a port is read as a bare port (port 192).
        {"192.168.1.10", true, true, {"0.0.0.0/192.168.1.10", "[::]/192.168.1.10"}},
        // A colon inside brackets does not start the port.
        {"[::1]", true, false, {"0.0.0.0/[::1]"}},
        {"[fe80::1]:5061 [::]:443", false, false, {"fe80::1/5061", "::/443"}},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string("'") + r.setting + "' v4 " + std::to_string(r.v4) + " v6 " + std::to_string(r.v6));
        system_ipv4 = r.v4;
        system_ipv6 = r.v6;
        std::list<str> out;
        replace_addresses(str(r.setting), out);
        std::vector<std::string> got;
        for (str const& b : out)
            got.push_back(text(b));
        EXPECT_EQ(got, r.bindings);
    }
}

TEST_F(Bindings, ReplaceAddressesAppends)
{
    system_ipv4 = true;
    system_ipv6 = false;
    std::list<str> out {str("first")};
    replace_addresses(str("81 10.0.0.1:82"), out);
    std::vector<std::string> got;
    for (str const& b : out)
        got.push_back(text(b));
    EXPECT_EQ(got, (std::vector<std::string> {"first", "0.0.0.0/81", "10.0.0.1/82"}));
}

// ---- the web listeners ----

TEST_F(Bindings, WebListenersOpenInSettingOrderAndOnlyWhenChanged)
{
    std::vector<int> const ports = free_ports(SOCK_STREAM, 4);
    ASSERT_EQ(ports.size(), 4u);
    int const http = ports[0], https = ports[1], ldap = ports[2], ldap2 = ports[3];
    open_web(make(std::to_string(http)), make("127.0.0.1:" + std::to_string(https)), make(std::to_string(ldap)));

    std::vector<listener_view> want {{"0.0.0.0", http, false, 0}};
    if (system_ipv6)
        want.push_back({"[::]", http, false, 0});
    want.push_back({"127.0.0.1", https, true, 0});
    want.push_back({"0.0.0.0", ldap, false, 3});
    if (system_ipv6)
        want.push_back({"[::]", ldap, false, 3});
    EXPECT_EQ(web_listeners(), want);
    for (int fd : web_sockets())
        EXPECT_GE(fd, 0);
    EXPECT_TRUE(accepts("127.0.0.1", http));
    EXPECT_TRUE(accepts("127.0.0.1", https));
    EXPECT_TRUE(accepts("127.0.0.1", ldap));
    if (system_ipv6) {
        EXPECT_TRUE(accepts("::1", http));
        EXPECT_FALSE(accepts("::1", https)); // bound to 127.0.0.1 only
    }

    // Unchanged settings: the same sockets, nothing opened.
    std::vector<int> const before = web_sockets();
    take_log();
    http_set_port();
    EXPECT_EQ(web_sockets(), before);
    EXPECT_EQ(web_listeners(), want);
    for (std::string const& l : take_log())
        EXPECT_EQ(l.find("Opening socket"), std::string::npos) << l;

    // One setting changed: the whole list is opened anew.
    open_web(make(std::to_string(http)), make("127.0.0.1:" + std::to_string(https)),
        make("127.0.0.1:" + std::to_string(ldap2)));
    std::vector<listener_view> want2(want.begin(), want.begin() + (system_ipv6 ? 3 : 2));
    want2.push_back({"127.0.0.1", ldap2, false, 3});
    EXPECT_EQ(web_listeners(), want2);
    EXPECT_TRUE(accepts("127.0.0.1", ldap2));
    EXPECT_FALSE(accepts("127.0.0.1", ldap)); // the old listener is closed
    EXPECT_TRUE(accepts("127.0.0.1", http));  // and the unchanged port open again
}

TEST_F(Bindings, WebListenersFollowTheFamiliesInUse)
{
    int const port = free_tcp();
    ASSERT_NE(port, 0);
    system_ipv6 = false;
    open_web(make(std::to_string(port)), unique_blanks(), unique_blanks());
    EXPECT_EQ(web_listeners(), (std::vector<listener_view> {{"0.0.0.0", port, false, 0}}));

    if (!ipv6_available())
        return;
    system_ipv4 = false;
    system_ipv6 = true;
    open_web(make(std::to_string(port) + " "), unique_blanks(), unique_blanks());
    EXPECT_EQ(web_listeners(), (std::vector<listener_view> {{"[::]", port, false, 0}}));
    EXPECT_TRUE(accepts("::1", port));
    EXPECT_FALSE(accepts("127.0.0.1", port)); // IPv6-only on the any address
}

// A port outside 1..65535 takes the service's default. 192.0.2.1 is not an
// address of this host, so the default port cannot be bound there and
// nothing depends on whether 80 or 443 are free; the bind failure is then
// logged (and, with checking off, left out).
TEST_F(Bindings, InvalidWebPortTakesTheDefault)
{
    struct row {
        char const* setting;
        bool tls;
        tcp_tls_socket::protocol protocol;
        char const* given; // as the log names it
        int taken;
    };
    // A text that is no number is named as it stands, never as the number
    // its first digits make.
    row const rows[] = {
        {"192.0.2.1:0", false, tcp_tls_socket::undecided, "0", 80},
        {"192.0.2.1:70000", false, tcp_tls_socket::undecided, "70000", 80},
        {"192.0.2.1:99999", false, tcp_tls_socket::undecided, "99999", 80},
        {"192.0.2.1:-1", true, tcp_tls_socket::undecided, "\"-1\"", 443},
        {"192.0.2.1:65536", true, tcp_tls_socket::undecided, "65536", 443},
        {"192.0.2.1:8o8o", false, tcp_tls_socket::undecided, "\"8o8o\"", 80},
        // LDAP falls back like plain HTTP.
        {"192.0.2.1:0", false, tcp_tls_socket::ldap, "0", 80},
        {"192.0.2.1:abc", false, tcp_tls_socket::ldap, "\"abc\"", 80},
    };
    check_ports = false;
    for (row const& r : rows) {
        SCOPED_TRACE(r.setting);
        http_ports.clear();
        take_log();
        http_set_port2(str(r.setting), r.tls, r.protocol);
        std::vector<std::string> const log = take_log();
        EXPECT_EQ(count(log,
                      "HTTP: Port number " + std::string(r.given) + " is invalid, taking " +
                          std::to_string(r.taken) + " instead"),
            1);
        if (http_ports.empty())
            EXPECT_EQ(count(log,
                          "Could not open TCP port " + std::to_string(r.taken) + " for " +
                              (r.protocol == tcp_tls_socket::ldap ? "LDAP"
                                      : r.tls                     ? "HTTPS"
                                                                  : "HTTP") +
                              ": " + strerror(EADDRNOTAVAIL) + "; left out"),
                1);
        else // a host that can bind foreign addresses
            EXPECT_EQ(web_listeners(), (std::vector<listener_view> {{"192.0.2.1", r.taken, r.tls, int(r.protocol)}}));
    }
}

TEST_F(Bindings, BusyWebPortIsLeftOutWithoutPortChecking)
{
    int held = -1;
    int const busy = free_port(SOCK_STREAM, &held);
    ASSERT_NE(busy, 0);
    int const other = free_tcp();
    ASSERT_NE(other, 0);
    check_ports = false;
    http_set_port2(make("127.0.0.1:" + std::to_string(busy) + " 127.0.0.1:" + std::to_string(other)), false,
        tcp_tls_socket::undecided);
    close(held);
    // Not fatal, and not called so: the port is left out.
    EXPECT_EQ(
        count(take_log(),
            "Could not open TCP port " + std::to_string(busy) + " for HTTP: " + strerror(EADDRINUSE) + "; left out"),
        1);
    EXPECT_EQ(web_listeners(), (std::vector<listener_view> {{"127.0.0.1", other, false, 0}}));
    EXPECT_FALSE(std::filesystem::exists("pbx_startup_err.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/pbx_startup_err.txt"));
}

// Once the exchange runs (the fixture opened its listeners already), a new
// web port that cannot be opened ends nothing, even with the port check on:
// the exchange goes on serving on the port it had and says so. Forked, so
// that a process that would end takes only the child along.
TEST_F(Bindings, BusyWebPortAfterStartKeepsTheOldOne)
{
    int const own = free_tcp();
    ASSERT_NE(own, 0);
    int held = -1;
    int const busy = free_port(SOCK_STREAM, &held);
    ASSERT_NE(busy, 0);
    str const before = make("127.0.0.1:" + std::to_string(own));
    str const after = make("127.0.0.1:" + std::to_string(busy));
    auto const child = [&] {
        check_ports = false;
        open_web(before, unique_blanks(), unique_blanks());
        check_ports = true;
        open_web(after, unique_blanks(), unique_blanks());
        bool const kept = web_listeners() == std::vector<listener_view> {{"127.0.0.1", own, false, 0}} &&
            accepts("127.0.0.1", own);
        std::vector<std::string> const log = take_log();
        bool const said = std::count_if(log.begin(), log.end(), [](std::string const& l) {
            return l.find("serving on the ones it had") != std::string::npos;
        }) == 1;
        // What went wrong shows as the child's message.
        fprintf(stderr, "kept %d, said %d\n", int(kept), int(said));
        _exit(kept && said ? 0 : 2);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    close(held);
}

// A change of one web port leaves the other listeners as they are: the
// same socket serves on (binding it anew would meet the old one, which the
// connections it accepted keep open), and a port that cannot be opened
// leaves every listener it had, with the reason for the page.
TEST_F(Bindings, AChangeKeepsTheListenersItDoesNotTouch)
{
    int const http = free_tcp(), https = free_tcp(), other = free_tcp();
    ASSERT_TRUE(http != 0 && https != 0 && other != 0);
    int held = -1;
    int const busy = free_port(SOCK_STREAM, &held);
    ASSERT_NE(busy, 0);
    auto socket_of = [](int port) {
        for (tcp_tls_socket const& s : http_ports)
            if (s.get_port() == port)
                return s.get_socket();
        return -1;
    };
    check_ports = false;
    open_web(make("127.0.0.1:" + std::to_string(http)), make("127.0.0.1:" + std::to_string(https)), unique_blanks());
    int const served = socket_of(http);
    ASSERT_GE(served, 0);
    open_web(make("127.0.0.1:" + std::to_string(http)), make("127.0.0.1:" + std::to_string(other)), unique_blanks());
    EXPECT_EQ(socket_of(http), served);
    EXPECT_EQ(socket_of(https), -1);
    EXPECT_GE(socket_of(other), 0);
    EXPECT_TRUE(text(http_ports_not_opened).empty());
    open_web(make("127.0.0.1:" + std::to_string(busy)), make("127.0.0.1:" + std::to_string(other)), unique_blanks());
    EXPECT_EQ(socket_of(http), served);
    EXPECT_EQ(socket_of(busy), -1);
    EXPECT_TRUE(accepts("127.0.0.1", http));
    EXPECT_NE(text(http_ports_not_opened).find("could not all be opened"), std::string::npos);
    // Back to the ports it serves on: nothing to open, and nothing failed.
    open_web(make("127.0.0.1:" + std::to_string(http)), make("127.0.0.1:" + std::to_string(other)), unique_blanks());
    EXPECT_EQ(socket_of(http), served);
    EXPECT_TRUE(text(http_ports_not_opened).empty()) << text(http_ports_not_opened);
    close(held);
}

TEST_F(Bindings, BusyWebPortEndsTheProcessWithPortChecking)
{
    int held = -1;
    int const busy = free_port(SOCK_STREAM, &held);
    ASSERT_NE(busy, 0);
    check_ports = true;
    str const setting = make("127.0.0.1:" + std::to_string(busy));
    // The forked child holds the busy port too and writes into the test's
    // directory.
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0)
                _exit(3);
            http_set_port2(setting, false, tcp_tls_socket::undecided);
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    close(held);
    std::ifstream in(dir + "/pbx_startup_err.txt", std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream content;
    content << in.rdbuf();
    // The reason comes with the port.
    EXPECT_EQ(content.str(),
        "FATAL: Could not open TCP port " + std::to_string(busy) + " for HTTP: " + strerror(EADDRINUSE));
}

// With no listener opened at all the settings fall back to "80" and "443",
// for this run only: the configuration file keeps the operator's ports,
// whatever saves it. With no IP family in use the bare default ports open
// nothing either, which makes the fallback itself deterministic: the second
// pass finds its settings unchanged and stops.
TEST_F(Bindings, NoWebListenerFallsBackToTheDefaultPortsOnce)
{
    system_ipv4 = false;
    system_ipv6 = false;
    open_web(make("8080"), make("8443"), unique_blanks());
    std::vector<std::string> const log = take_log();
    EXPECT_TRUE(http_ports.empty());
    EXPECT_GE(count(log, "Could not get http port, resetting to use default setting"), 1);
    EXPECT_EQ(text(ctrl_read_registry(cs::ip_http_port)), "80");
    EXPECT_EQ(text(ctrl_read_registry(cs::ip_https_port)), "443");
    save_config();
    std::ifstream in(dir + "/pbx.xml", std::ios::binary);
    std::stringstream saved_file;
    saved_file << in.rdbuf();
    EXPECT_NE(saved_file.str().find("<ip_http_port>8080</ip_http_port>"), std::string::npos) << saved_file.str();
    EXPECT_NE(saved_file.str().find("<ip_https_port>8443</ip_https_port>"), std::string::npos) << saved_file.str();

    // Nothing changed since: no further fallback.
    http_set_port();
    EXPECT_EQ(count(take_log(), "Could not get http port, resetting to use default setting"), 0);
}

// ---- lookups on the open listeners ----

TEST_F(Bindings, PortLookupsGoByFamilyKindAndListOrder)
{
    bool const v6 = ipv6_available();
    struct want {
        char const* address;
        tcp_tls_socket::protocol protocol;
        bool tls;
    };
    want const listeners[] = {
        {"127.0.0.1", tcp_tls_socket::ldap, false},      // 0
        {"127.0.0.1", tcp_tls_socket::csta, false},      // 1: never a web port
        {"127.0.0.1", tcp_tls_socket::http, false},      // 2
        {"127.0.0.1", tcp_tls_socket::undecided, false}, // 3
        {"127.0.0.1", tcp_tls_socket::undecided, true},  // 4
        {"::1", tcp_tls_socket::undecided, false},       // 5
        {"::1", tcp_tls_socket::ldap, false},            // 6
    };
    std::vector<int> const ports = free_ports(SOCK_STREAM, int(std::size(listeners)));
    ASSERT_EQ(ports.size(), std::size(listeners));
    for (size_t i = 0; i < std::size(listeners); i++) {
        want const& l = listeners[i];
        if (!v6 && utils::compact_ip(str(l.address)).length() == 16)
            break;
        http_ports.emplace_back(l.tls, l.protocol);
        ASSERT_TRUE(http_ports.back().set_port(ports[i], ip(l.address))) << l.address << ":" << ports[i];
    }
    auto const p = [&](int i) { return std::to_string(ports[size_t(i)]); };
    // Only the length of the address counts: any IPv4 address finds the
    // IPv4 listeners.
    str const some4 = ip("10.9.8.7"), some6 = ip("2001:db8::77");
    EXPECT_EQ(text(get_http_port(false, some4)), p(2));
    EXPECT_EQ(text(get_http_port(true, some4)), p(4));
    EXPECT_EQ(text(get_ldap_port(some4)), p(0));
    EXPECT_EQ(text(get_http_port(true, some6)), "");
    if (v6) {
        EXPECT_EQ(text(get_http_port(false, some6)), p(5));
        EXPECT_EQ(text(get_ldap_port(some6)), p(6));
    }
    // An address of neither length finds nothing.
    EXPECT_EQ(text(get_http_port(false, str())), "");
    EXPECT_EQ(text(get_ldap_port(str("abc"))), "");

    http_ports.clear();
    EXPECT_EQ(text(get_http_port(false, some4)), "");
    EXPECT_EQ(text(get_ldap_port(some4)), "");
}

// The local address toward each remote comes from explicit routes, so it
// does not depend on this host's interfaces; the IPv4 broadcast address is
// one the host cannot route to.
class Identity : public Bindings {
protected:
    void SetUp() override
    {
        Bindings::SetUp();
        utils::reset_ip_state();
        ctrl_write_setting(cs::ip_routing_list,
            str("198.51.100.0/255.255.255.0/10.20.30.40 2001:db8:1::/ffff:ffff:ffff::/2001:db8::5"));
        utils::init_explicit_routing();
    }
    void TearDown() override
    {
        utils::reset_ip_state();
        Bindings::TearDown();
    }

    static void listen_on(char const* address, int port, bool tls, tcp_tls_socket::protocol protocol)
    {
        http_ports.emplace_back(tls, protocol);
        ASSERT_TRUE(http_ports.back().set_port(port, ip(address))) << address << ":" << port;
    }
};

TEST_F(Identity, HostTextTowardARemote)
{
    std::vector<int> const ports = free_ports(SOCK_STREAM, 4);
    ASSERT_EQ(ports.size(), 4u);
    int const p = ports[0], q = ports[1], l = ports[2], t = ports[3];
    std::string const P = std::to_string(p), Q = std::to_string(q);
    str const v4 = ip("198.51.100.9"), v6 = ip("2001:db8:1::9"), unroutable = ip("255.255.255.255");
    ASSERT_TRUE(utils::get_ip_adr(unroutable).empty());

    // No web listener: the standard port's form.
    EXPECT_EQ(text(http_identity(v4, false)), "10.20.30.40");
    EXPECT_EQ(text(http_identity(v4, true)), "10.20.30.40");
    EXPECT_EQ(text(http_identity(v6, false)), "[2001:db8::5]");
    EXPECT_EQ(text(http_identity(unroutable, false)), "localhost");
    EXPECT_EQ(text(http_identity(unroutable, true)), "localhost");

    // An LDAP listener is no web listener.
    listen_on("127.0.0.1", l, false, tcp_tls_socket::ldap);
    EXPECT_EQ(text(http_identity(v4, false)), "10.20.30.40");

    // A plain listener on another port: that port, for plain HTTP only.
    listen_on("127.0.0.1", p, false, tcp_tls_socket::undecided);
    struct row {
        str remote;
        bool tls;
        std::string identity;
    };
    row const rows[] = {
        {v4, false, "10.20.30.40:" + P},
        {v6, false, "[2001:db8::5]:" + P},
        {unroutable, false, "localhost:" + P},
        {v4, true, "10.20.30.40"},
        {v6, true, "[2001:db8::5]"},
        {unroutable, true, "localhost"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(text(utils::readable_ip(r.remote, true)) + (r.tls ? " tls" : ""));
        EXPECT_EQ(text(http_identity(r.remote, r.tls)), r.identity);
    }

    // The last listener of the kind wins; a TLS one counts for HTTPS only.
    listen_on("127.0.0.1", q, false, tcp_tls_socket::http);
    EXPECT_EQ(text(http_identity(v4, false)), "10.20.30.40:" + Q);
    listen_on("127.0.0.1", t, true, tcp_tls_socket::undecided);
    EXPECT_EQ(text(http_identity(v4, true)), "10.20.30.40:" + std::to_string(t));
    EXPECT_EQ(text(http_identity(unroutable, true)), "localhost:" + std::to_string(t));
    EXPECT_EQ(text(http_identity(v4, false)), "10.20.30.40:" + Q);
}

// The root of links that leave the system: the setting when given, else the
// scheme (https only with a TLS listener, another scheme as written) and the
// host toward the outside with the listener's port.
TEST_F(Identity, ClickRoot)
{
    ctrl_write_setting(cs::ip_routing_list, str("192.0.2.0/255.255.255.0/10.20.30.41"));
    utils::init_explicit_routing();
    std::vector<int> const ports = free_ports(SOCK_STREAM, 2);
    ASSERT_EQ(ports.size(), 2u);
    std::string const P = std::to_string(ports[0]), T = std::to_string(ports[1]);
    struct row {
        char const* root;
        char const* scheme;
        std::string link;
    };
    auto check = [](std::vector<row> const& rows) {
        for (row const& r : rows) {
            SCOPED_TRACE(std::string(r.root) + "|" + r.scheme);
            ctrl_write_setting(cs::c2d_root, str(r.root));
            ctrl_write_setting(cs::pref_http_scheme, str(r.scheme));
            EXPECT_EQ(text(click_root()), r.link);
        }
    };
    check({{"https://pbx.example.com", "http", "https://pbx.example.com"}, {"", "http", "http://10.20.30.41"},
        {"", "", "http://10.20.30.41"}, {"", "https", "http://10.20.30.41"}});
    listen_on("127.0.0.1", ports[0], false, tcp_tls_socket::undecided);
    check({{"", "http", "http://10.20.30.41:" + P}, {"", "https", "http://10.20.30.41:" + P}});
    listen_on("127.0.0.1", ports[1], true, tcp_tls_socket::undecided);
    check({{"", "", "https://10.20.30.41:" + T}, {"", "https", "https://10.20.30.41:" + T},
        {"", "http", "http://10.20.30.41:" + P}, {"", "web", "web://10.20.30.41:" + P}});
    ctrl_write_setting(cs::c2d_root, str());
    ctrl_write_setting(cs::pref_http_scheme, str("http"));
}

// A listener really on the standard port needs a privileged port that may
// be taken on this host: the case runs where it can be bound.
TEST_F(Identity, ListenerOnTheStandardPortGivesTheBareHost)
{
    str const v4 = ip("198.51.100.9"), v6 = ip("2001:db8:1::9"), unroutable = ip("255.255.255.255");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        http_ports.clear();
        http_ports.emplace_back(tls, tcp_tls_socket::undecided);
        if (!http_ports.back().set_port(tls ? 443 : 80, ip("127.0.0.77")))
            GTEST_SKIP() << "port " << (tls ? 443 : 80) << " cannot be bound on 127.0.0.77 here";
        EXPECT_EQ(text(http_identity(v4, tls)), "10.20.30.40");
        EXPECT_EQ(text(http_identity(v6, tls)), "[2001:db8::5]");
        EXPECT_EQ(text(http_identity(unroutable, tls)), "localhost");
    }
}

// ---- SNMP and TFTP ----

TEST_F(Bindings, UdpPortsOpenWhenTheirSettingChanges)
{
    struct service {
        cs::setting id;
        std::list<udp>* list;
    } const services[] = {{cs::ip_snmp_port, &snmp_ports}, {cs::ip_tftp_port, &tftp_read_ports}};
    for (service const& s : services) {
        SCOPED_TRACE(text(ctrl_variable_lookup(s.id)));
        std::vector<int> const ports = free_ports(SOCK_DGRAM, 3);
        ASSERT_EQ(ports.size(), 3u);
        int const a = ports[0], b = ports[1], c = ports[2];
        std::string setting = "127.0.0.1:" + std::to_string(a);
        std::vector<std::string> want {"127.0.0.1:" + std::to_string(a)};
        if (system_ipv6) {
            setting += " [::1]:" + std::to_string(b);
            want.push_back("[::1]:" + std::to_string(b));
        }
        open_udp(s.id, make(setting));
        EXPECT_EQ(udp_list(*s.list), want);
        std::vector<int> fds;
        for (udp const& u : *s.list)
            fds.push_back(u.get_socket());

        // Unchanged: the same sockets, nothing opened.
        take_log();
        open_udp(s.id, make(setting));
        std::vector<int> again;
        for (udp const& u : *s.list)
            again.push_back(u.get_socket());
        EXPECT_EQ(again, fds);
        for (std::string const& l : take_log())
            EXPECT_EQ(l.find("Opening socket"), std::string::npos) << l;

        // A bare port on the families in use.
        open_udp(s.id, make(std::to_string(c)));
        std::vector<std::string> bare {"0.0.0.0:" + std::to_string(c)};
        if (system_ipv6)
            bare.push_back("[::]:" + std::to_string(c));
        EXPECT_EQ(udp_list(*s.list), bare);

        // Nothing configured: the list is closed.
        open_udp(s.id, unique_blanks());
        EXPECT_TRUE(s.list->empty());
    }
}

// A UDP port that cannot be bound is left out and never ends the process,
// port checking or not.
TEST_F(Bindings, BusyUdpPortIsLeftOut)
{
    struct row {
        cs::setting id;
        std::list<udp>* list;
        char const* service;
    } const rows[] = {{cs::ip_snmp_port, &snmp_ports, "SNMP"}, {cs::ip_tftp_port, &tftp_read_ports, "TFTP"}};
    check_ports = true;
    for (row const& r : rows) {
        SCOPED_TRACE(r.service);
        int held = -1;
        int const busy = free_port(SOCK_DGRAM, &held);
        int const other = free_udp();
        ASSERT_TRUE(busy && other);
        take_log();
        open_udp(r.id, make("127.0.0.1:" + std::to_string(busy) + " 127.0.0.1:" + std::to_string(other)));
        close(held);
        EXPECT_EQ(count(take_log(), "Could not open UDP port " + std::to_string(busy) + " for " + r.service), 1);
        EXPECT_EQ(udp_list(*r.list), (std::vector<std::string> {"127.0.0.1:" + std::to_string(other)}));
    }
}

// "0" is invalid: SNMP takes 161 on each family in use, with one message per
// family. Whether 161 can be bound here (privileges, another agent) does not
// matter; either it is open or its failure is logged.
TEST_F(Bindings, InvalidSnmpPortTakes161OnEachFamily)
{
    open_udp(cs::ip_snmp_port, make("0"));
    std::vector<std::string> const log = take_log();
    EXPECT_EQ(count(log, "SNMP: Port number 0 is invalid, taking 161 instead"), families());
    int const failed = count(log, "Could not open UDP port 161 for SNMP");
    EXPECT_EQ(int(snmp_ports.size()) + failed, families());
    for (udp const& u : snmp_ports)
        EXPECT_EQ(u.get_port(), 161);
    snmp_ports.clear();
}

TEST_F(Bindings, InvalidTftpPortTakes69)
{
    // Not an address of this host: 69 is not bound there, whatever is free.
    open_udp(cs::ip_tftp_port, make("192.0.2.1:70000"));
    std::vector<std::string> const log = take_log();
    EXPECT_EQ(count(log, "TFTP: Port number 70000 is invalid, taking 69 instead"), 1);
    if (tftp_read_ports.empty())
        EXPECT_EQ(count(log, "Could not open UDP port 69 for TFTP"), 1);
    else
        EXPECT_EQ(udp_list(tftp_read_ports), (std::vector<std::string> {"192.0.2.1:69"}));
}

} // namespace
