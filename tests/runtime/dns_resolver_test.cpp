// The resolver against a real DNS server on loopback (dnsmasq) and against
// scripted servers that stay silent or answer as the test says: answers and
// the cache, lifetimes, joined questions, the resend schedule and the
// negative entry (driving the SIP timer queue by hand instead of waiting),
// forged answers, and the blocking gethostbyname. The test reads the DNS
// sockets itself and hands each datagram to the resolver, as the SIP socket
// thread does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/mutex.h"
#include "foundation/timeout.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_net.h"
#include "runtime/dns.h"
#include "runtime/process.h"
#include "sipserver/pbxsrv.h"
#include "tests/support/ports.h"
#include "tests/support/tools.h"
#include "tests/support/text.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using dns_resolver_dns = dns_resolver;

constexpr int dns_resolver_wait_ms = 3000;

std::string dns_resolver_text(str const& v) { return test_text::text(v); }
str dns_resolver_make(std::string const& s) { return str(s.data(), int(s.size())); }
str dns_resolver_ip(char const* t) { return utils::compact_ip(str(t)); }

std::string const dnsmasq = "/usr/sbin/dnsmasq";

// Callbacks note their number here, in the order they run.
std::vector<int> called;
void note(int n) { called.push_back(n); }

// A plain UDP socket of the test, bound to an address and port.
class test_socket {
public:
    test_socket(char const* address, int port)
    {
        sockaddr_storage a {};
        socklen_t len = make_address(address, port, a);
        fd = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~test_socket()
    {
        if (fd >= 0)
            close(fd);
    }
    bool ok() const { return fd >= 0; }
    int port() const
    {
        sockaddr_storage a {};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 0;
        return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }

    static socklen_t make_address(char const* address, int port, sockaddr_storage& a)
    {
        if (std::string(address).find(':') != std::string::npos) {
            auto* s = reinterpret_cast<sockaddr_in6*>(&a);
            s->sin6_family = AF_INET6;
            s->sin6_port = htons(uint16_t(port));
            inet_pton(AF_INET6, address, &s->sin6_addr);
            return sizeof *s;
        }
        auto* s = reinterpret_cast<sockaddr_in*>(&a);
        s->sin_family = AF_INET;
        s->sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, address, &s->sin_addr);
        return sizeof *s;
    }

    void send_to(std::string const& data, char const* address, int port) const
    {
        sockaddr_storage a {};
        socklen_t len = make_address(address, port, a);
        ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), len), ssize_t(data.size()));
    }

    // One datagram within ms (0: only what is there already); empty when
    // none came. Loopback delivers during sendto, so 0 is a sure "nothing".
    std::string receive(int ms) const
    {
        int from_port = 0;
        return receive_from(ms, from_port);
    }

    // The same, with the sender's port.
    std::string receive_from(int ms, int& from_port) const
    {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return {};
        char buf[2048];
        sockaddr_storage a {};
        socklen_t len = sizeof a;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
        from_port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }

    int fd = -1;
};

// One datagram read from a DNS socket within ms, with its sender.
bool receive(udp& s, int ms, str& data, ip_port& from)
{
    pollfd p {s.get_socket(), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    s.get_pdu(data, from, false);
    return !data.empty();
}

// What the SIP socket thread does when answers wait on the queries' own
// sockets: false when none came within ms.
bool pump(int ms = dns_resolver_wait_ms)
{
    pollfd p {dns_services.answer_descriptor(), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    dns_services.read_answers();
    return true;
}

// Descriptors open in the process.
int dns_resolver_open_descriptors()
{
    int n = 0;
    for (auto const& e : std::filesystem::directory_iterator("/proc/self/fd"))
        n += e.is_symlink() ? 1 : 0;
    return n;
}

// The answer a scripted server gives: the query turned into a reply with
// one A record for the question.
std::string a_reply(std::string const& query, std::string const& address)
{
    std::string r = query;
    r[2] = char(0x81);
    r[3] = char(0x80);
    r[7] = 1;
    str const a = dns_resolver_ip(address.c_str());
    r += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x01\x2C\x00\x04", 12) + dns_resolver_text(a);
    return r;
}

// Milliseconds until the first timer of the SIP queue; -1 when it is empty.
int next_timer_ms()
{
    rtimestamp now;
    unsigned int id = 0;
    return sip_thread_queue.delay(now, id, true);
}

bool ipv6_loopback()
{
    test_socket s("::1", 0);
    return s.ok();
}

class Dns : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = {system_ipv4, system_ipv6, log_up, get_log_level(), log_enabled[1]};
        log_up = true;
        set_log_level(9);
        set_log_group(1, true);
        dns_services.reset();
        called.clear();
        ASSERT_TRUE(dns_port4.set_port(0, str(), false));
        take_log();
    }

    void TearDown() override
    {
        stop_dnsmasq();
        dns_port4.close();
        dns_port6.close();
        dns_services.reset();
        dns_services.set_servers({}, 53);
        utils::set_ip_files_root(str());
        utils::reset_ip_state();
        take_log();
        system_ipv4 = saved.ipv4;
        system_ipv6 = saved.ipv6;
        log_up = saved.up;
        set_log_level(saved.level);
        set_log_group(1, saved.group1);
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }

    // dnsmasq on a free port of 127.0.0.1 (and ::1 when asked), serving
    // its records once it answers a query. A port taken between choosing and
    // binding (tests run in parallel) makes it exit: then another port.
    void start_dnsmasq(bool with_ipv6 = false)
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            port = test_support::free_port(SOCK_DGRAM);
            ASSERT_NE(port, 0);
            bool exited = false;
            ASSERT_NO_FATAL_FAILURE(spawn_dnsmasq(with_ipv6, exited));
            if (!exited) {
                dns_services.set_servers({dns_resolver_ip("127.0.0.1")}, port);
                return;
            }
        }
        FAIL() << "dnsmasq does not start";
    }

    void spawn_dnsmasq(bool with_ipv6, bool& exited)
    {
        REQUIRE_TOOL(dnsmasq.c_str());
        std::vector<std::string> args = {dnsmasq, "--no-daemon", "--port=" + std::to_string(port),
            std::string("--listen-address=127.0.0.1") + (with_ipv6 ? ",::1" : ""), "--bind-interfaces", "--no-resolv",
            "--no-hosts", "--conf-file=/dev/null", "--log-facility=/dev/null", "--local-ttl=300",
            "--host-record=pbx.example.net,192.0.2.10,2001:db8::10,5",
            "--host-record=v4only.example.net,192.0.2.20,3600", "--host-record=backup.example.net,192.0.2.11",
            "--cname=sip.example.net,pbx.example.net", "--srv-host=_sip._udp.example.net,pbx.example.net,5060,10,20",
            "--srv-host=_sip._udp.example.net,backup.example.net,5061,20,0",
            "--naptr-record=example.net,10,100,S,SIP+D2U,,_sip._udp.example.net"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Its start-up lines would only clutter the test's output.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        int const spawned = posix_spawn(&pid, dnsmasq.c_str(), &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        ASSERT_EQ(spawned, 0);

        // Serving once a query is answered; a bounded number of tries.
        test_socket probe("127.0.0.1", 0);
        ASSERT_TRUE(probe.ok());
        std::string const query = dns_resolver_text(make_query("pbx.example.net", 0x4242, dns_resolver_dns::dns_a));
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                exited = true;
                return;
            }
            probe.send_to(query, "127.0.0.1", port);
            if (!probe.receive(100).empty())
                return;
        }
        FAIL() << "dnsmasq does not answer";
    }

    void stop_dnsmasq()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    static void ask(char const* name, dns_resolver_dns::dns_type type, int n)
    {
        callback_argument cb(&note, n);
        dns_services.request_dns(str(name), type, cb);
    }

    static std::string lookup(char const* name, dns_resolver_dns::dns_type type, bool& found)
    {
        str v;
        found = dns_services.cache_lookup(str(name), type, v);
        return dns_resolver_text(v);
    }

    static int ttl_of(std::string const& key)
    {
        auto e = dns_services.answer_cache.find(dns_resolver_make(key));
        return e == dns_services.answer_cache.end() ? -1 : e->second.expiry_timer.seconds();
    }

    // The messages logged since the last call, a folded repeat unfolded.
    static std::vector<std::string> take_log()
    {
        static int marker = 0;
        std::string const flush = "dns test marker " + std::to_string(++marker);
        log_add_message(log_group::sip, 0, dns_resolver_make(flush), str::null);
        std::vector<std::string> r;
        log_mutex.lock();
        for (auto const& e : log_entries) {
            std::string const t = dns_resolver_text(e.text);
            int repeated = 0;
            if (!r.empty() && sscanf(t.c_str(), "Last message repeated %d times", &repeated) == 1) {
                for (int i = 1; i < repeated; i++)
                    r.push_back(r.back());
            } else if (t.rfind("dns test marker ", 0) != 0) {
                r.push_back(t);
            }
        }
        log_entries.clear();
        log_mutex.unlock();
        return r;
    }

    static bool logged(std::vector<std::string> const& log, std::string const& line)
    {
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    std::string make_dir()
    {
        char tmpl[] = "/tmp/tolmund-dns-XXXXXX";
        char* d = mkdtemp(tmpl);
        dir = d ? d : "";
        return dir;
    }

    struct {
        bool ipv4, ipv6, up;
        int level;
        bool group1;
    } saved {};
    pid_t pid = -1;
    int port = 0;
    std::string dir;
};

// SRV and NAPTR lines in a fixed order: the server chooses its own.
std::string sorted_lines(std::string const& v)
{
    if (v.find("\r\n") == std::string::npos)
        return v;
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < v.size()) {
        size_t j = v.find("\r\n", i);
        if (j == std::string::npos)
            j = v.size();
        lines.push_back(v.substr(i, j - i));
        i = j + 2;
    }
    std::sort(lines.begin(), lines.end());
    std::string r;
    for (auto const& l : lines)
        r += l + "\r\n";
    return r;
}

TEST_F(Dns, AnswersOfARealServer)
{
    ASSERT_NO_FATAL_FAILURE(start_dnsmasq());
    struct {
        char const* name;
        dns_resolver_dns::dns_type type;
        char const* value; // lines sorted for SRV and NAPTR
        char const* alias; // the end of the cached alias chain
    } const cases[] = {
        {"pbx.example.net", dns_resolver_dns::dns_a, "192.0.2.10", "pbx.example.net"},
        {"pbx.example.net", dns_resolver_dns::dns_aaaa, "[2001:db8::10]", "pbx.example.net"},
        {"_sip._udp.example.net", dns_resolver_dns::dns_srv, "10 20 pbx.example.net 5060\r\n20 0 backup.example.net 5061\r\n",
            "_sip._udp.example.net"},
        {"example.net", dns_resolver_dns::dns_naptr, "10 100 S SIP+D2U - _sip._udp.example.net\r\n", "example.net"},
        {"sip.example.net", dns_resolver_dns::dns_a, "192.0.2.10", "pbx.example.net"},
        {"sip.example.net", dns_resolver_dns::dns_aaaa, "[2001:db8::10]", "pbx.example.net"},
        // Refused and empty answers are cached as negative ones.
        {"nowhere.example.org", dns_resolver_dns::dns_a, "", "nowhere.example.org"},
        {"v4only.example.net", dns_resolver_dns::dns_aaaa, "", "v4only.example.net"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(get_type(c.type)) + " " + c.name);
        dns_services.reset();
        called.clear();
        bool found = true;
        lookup(c.name, c.type, found);
        ASSERT_FALSE(found);
        ask(c.name, c.type, ++n);
        EXPECT_TRUE(called.empty());
        ASSERT_TRUE(pump());
        EXPECT_EQ(called, std::vector<int> {n});
        EXPECT_TRUE(dns_services.request_map.empty());
        EXPECT_TRUE(dns_services.pending_map.empty());
        std::string const v = lookup(c.name, c.type, found);
        EXPECT_TRUE(found);
        EXPECT_EQ(sorted_lines(v), c.value);
        EXPECT_EQ(dns_resolver_text(dns_services.resolve_alias(str(c.name))), c.alias);
        // Nothing more came: one question, one answer.
        EXPECT_FALSE(pump(0));
    }
}

TEST_F(Dns, CacheLifetimeHasAFloorAndEntriesExpire)
{
    ASSERT_NO_FATAL_FAILURE(start_dnsmasq());
    ask("pbx.example.net", dns_resolver_dns::dns_a, 1);
    ASSERT_TRUE(pump());
    ask("v4only.example.net", dns_resolver_dns::dns_a, 2);
    ASSERT_TRUE(pump());
    ask("_sip._udp.example.net", dns_resolver_dns::dns_srv, 3);
    ASSERT_TRUE(pump());
    EXPECT_EQ(called, (std::vector<int> {1, 2, 3}));
    auto log = take_log();
    EXPECT_TRUE(logged(log, "DNS: Add A pbx.example.net 192.0.2.10 (ttl=60)"));

    // The server said 5 s; the cache keeps it a minute.
    EXPECT_EQ(ttl_of("A pbx.example.net"), 60);
    EXPECT_EQ(ttl_of("A v4only.example.net"), 3600);
    EXPECT_EQ(ttl_of("SRV _sip._udp.example.net"), 300);

    // The first timer now is the minute of pbx.example.net; running it
    // removes that entry only.
    int const ms = next_timer_ms();
    EXPECT_GT(ms, 59000);
    EXPECT_LE(ms, 60000);
    sip_thread_queue.next();
    bool found = true;
    lookup("pbx.example.net", dns_resolver_dns::dns_a, found);
    EXPECT_FALSE(found);
    EXPECT_EQ(lookup("v4only.example.net", dns_resolver_dns::dns_a, found), "192.0.2.20");
    EXPECT_TRUE(found);
    log = take_log();
    EXPECT_TRUE(logged(log, "DNS: A pbx.example.net expired"));

    // Storing a key again replaces the value and restarts its lifetime,
    // without a second "Add" line.
    dns_services.add_cache("v4only.example.net", "192.0.2.21", 90, dns_resolver_dns::dns_a);
    EXPECT_EQ(lookup("v4only.example.net", dns_resolver_dns::dns_a, found), "192.0.2.21");
    EXPECT_EQ(ttl_of("A v4only.example.net"), 90);
    log = take_log();
    EXPECT_TRUE(log.empty()) << log.front();
}

TEST_F(Dns, QuestionsForOneNameShareOneQuery)
{
    test_socket server("127.0.0.1", 0);
    ASSERT_TRUE(server.ok());
    dns_services.set_servers({dns_resolver_ip("127.0.0.1")}, server.port());

    ask("pbx.example.net", dns_resolver_dns::dns_a, 1);
    ask("pbx.example.net", dns_resolver_dns::dns_a, 2);
    ask("PBX.Example.net", dns_resolver_dns::dns_a, 3); // names fold case
    ask("pbx.example.net", dns_resolver_dns::dns_aaaa, 4);
    int source = 0;
    std::string const query = server.receive_from(dns_resolver_wait_ms, source);
    ASSERT_FALSE(query.empty());
    EXPECT_EQ(query.substr(2), dns_resolver_text(make_query("pbx.example.net", 0, dns_resolver_dns::dns_a)).substr(2));
    std::string const query6 = server.receive(0);
    EXPECT_EQ(query6.substr(2), dns_resolver_text(make_query("pbx.example.net", 0, dns_resolver_dns::dns_aaaa)).substr(2));
    EXPECT_TRUE(server.receive(0).empty()) << "a joined question went out again";
    ASSERT_EQ(dns_services.request_map.size(), 2u);

    server.send_to(a_reply(query, "192.0.2.30"), "127.0.0.1", source);
    ASSERT_TRUE(pump());
    EXPECT_EQ(called, (std::vector<int> {1, 2, 3}));
    bool found = false;
    EXPECT_EQ(lookup("pbx.example.net", dns_resolver_dns::dns_a, found), "192.0.2.30");
    EXPECT_EQ(dns_services.request_map.size(), 1u);
    EXPECT_EQ(dns_services.pending_map.size(), 1u);

    // Each question has its own random id.
    EXPECT_NE(query.substr(0, 2), query6.substr(0, 2));
}

TEST_F(Dns, ResendScheduleThenANegativeEntry)
{
    test_socket first("127.0.0.1", 0);
    ASSERT_TRUE(first.ok());
    int const server_port = first.port();
    test_socket second("127.0.0.2", server_port);
    if (!second.ok())
        GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    dns_services.set_servers({dns_resolver_ip("127.0.0.1"), dns_resolver_ip("127.0.0.2")}, server_port);

    // When each timer was armed: a loaded machine may look at it late.
    auto armed = std::chrono::steady_clock::now();
    ask("silent.example.net", dns_resolver_dns::dns_srv, 1);
    // The first transmission goes to the current server only.
    std::string const query = first.receive(dns_resolver_wait_ms);
    ASSERT_FALSE(query.empty());
    EXPECT_TRUE(second.receive(0).empty());
    EXPECT_TRUE(dns_services.server_list.empty());

    // Then at 0.5, 1.5, 3.5, 7.5, 11.5 and 15.5 s to every server; the
    // question ends at 19.5 s.
    int const delays[7] = {500, 1000, 2000, 4000, 4000, 4000, 4000};
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        int const ms = next_timer_ms();
        auto const since = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - armed).count();
        EXPECT_GE(ms + since + 20, delays[i]);
        EXPECT_LE(ms, delays[i]);
        EXPECT_TRUE(called.empty());
        armed = std::chrono::steady_clock::now();
        sip_thread_queue.next();
        if (i < 6) {
            EXPECT_EQ(first.receive(0), query);
            EXPECT_EQ(second.receive(0), query);
        }
    }
    EXPECT_TRUE(first.receive(0).empty());
    EXPECT_TRUE(second.receive(0).empty());
    EXPECT_EQ(dns_services.server_list.size(), 2u);

    EXPECT_EQ(called, std::vector<int> {1});
    EXPECT_TRUE(dns_services.request_map.empty());
    bool found = false;
    EXPECT_EQ(lookup("silent.example.net", dns_resolver_dns::dns_srv, found), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(ttl_of("SRV silent.example.net"), 60);
    // Only the negative entry's timer is left.
    EXPECT_GT(next_timer_ms(), 59000);
}

TEST_F(Dns, NoServerAtAll)
{
    utils::reset_ip_state(); // no name server known
    ask("pbx.example.net", dns_resolver_dns::dns_a, 1);
    auto log = take_log();
    EXPECT_TRUE(logged(log, "DNS: No server found"));
    for (int i = 0; i < 7; i++)
        sip_thread_queue.next();
    EXPECT_EQ(called, std::vector<int> {1});
    bool found = false;
    EXPECT_EQ(lookup("pbx.example.net", dns_resolver_dns::dns_a, found), "");
    EXPECT_TRUE(found);
}

TEST_F(Dns, AServerThatAnswersBecomesTheFirstOne)
{
    ASSERT_NO_FATAL_FAILURE(start_dnsmasq());
    test_socket silent("127.0.0.2", port);
    if (!silent.ok())
        GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    dns_services.set_servers({dns_resolver_ip("127.0.0.2"), dns_resolver_ip("127.0.0.1")}, port);

    ask("pbx.example.net", dns_resolver_dns::dns_a, 1);
    EXPECT_FALSE(silent.receive(dns_resolver_wait_ms).empty());
    EXPECT_EQ(dns_resolver_text(dns_services.current_server), dns_resolver_text(dns_resolver_ip("127.0.0.2")));
    // The first resend reaches both; the second server answers.
    sip_thread_queue.next();
    EXPECT_FALSE(silent.receive(0).empty());
    ASSERT_TRUE(pump());
    EXPECT_EQ(called, std::vector<int> {1});
    EXPECT_EQ(dns_resolver_text(dns_services.current_server), dns_resolver_text(dns_resolver_ip("127.0.0.1")));

    // The next question goes to it first and is answered without a resend.
    ask("pbx.example.net", dns_resolver_dns::dns_aaaa, 2);
    ASSERT_TRUE(pump());
    EXPECT_EQ(called, (std::vector<int> {1, 2}));
    EXPECT_TRUE(silent.receive(0).empty());
    bool found = false;
    EXPECT_EQ(lookup("pbx.example.net", dns_resolver_dns::dns_aaaa, found), "[2001:db8::10]");
}

TEST_F(Dns, ForgedAnswersAreIgnored)
{
    test_socket dns_server("127.0.0.1", 0);
    ASSERT_TRUE(dns_server.ok());
    port = dns_server.port();
    dns_services.set_servers({dns_resolver_ip("127.0.0.1")}, port);
    ask("pbx.example.net", dns_resolver_dns::dns_a, 1);
    int source = 0;
    std::string const query = dns_server.receive_from(dns_resolver_wait_ms, source);
    ASSERT_FALSE(query.empty());
    std::string const bytes = a_reply(query, "192.0.2.10");
    str const genuine = dns_resolver_make(bytes);
    ip_port const server(dns_resolver_ip("127.0.0.1"), port);

    // The same bytes from the right address but another port, and from the
    // right port of another address.
    test_socket other_port("127.0.0.1", 0);
    test_socket other_address("127.0.0.2", port);
    ASSERT_TRUE(other_port.ok());
    std::vector<test_socket const*> rogues = {&other_port};
    if (other_address.ok())
        rogues.push_back(&other_address);
    for (auto const* rogue : rogues) {
        // The query's own socket is connected to the server: the kernel
        // drops what comes from elsewhere.
        rogue->send_to(bytes, "127.0.0.1", source);
        EXPECT_FALSE(pump(0));
        // The shared socket takes it; the resolver turns it away.
        rogue->send_to(bytes, "127.0.0.1", dns_port4.get_port());
        str data;
        ip_port from;
        ASSERT_TRUE(receive(dns_port4, dns_resolver_wait_ms, data, from));
        EXPECT_NE(from, server);
        dns_services.on_pdu_available(data, from);
    }

    // From the server, but for an id nobody asked, or for another question.
    std::string other_id = bytes;
    other_id[1] = char(other_id[1] ^ 0x01);
    dns_services.on_pdu_available(dns_resolver_make(other_id), server);
    std::string other_name = bytes;
    size_t const at = other_name.find("pbx");
    ASSERT_NE(at, std::string::npos);
    other_name[at + 2] = 'y';
    dns_services.on_pdu_available(dns_resolver_make(other_name), server);

    EXPECT_TRUE(called.empty());
    EXPECT_TRUE(dns_services.answer_cache.empty());
    EXPECT_EQ(dns_services.request_map.size(), 1u);
    auto const log = take_log();
    EXPECT_TRUE(logged(log,
        "DNS: Ignoring answer " + std::to_string(extract_id(genuine)) +
            " from 127.0.0.1:" + std::to_string(other_port.port())));

    // The genuine answer is still taken.
    dns_services.on_pdu_available(genuine, server);
    EXPECT_EQ(called, std::vector<int> {1});
    bool found = false;
    EXPECT_EQ(lookup("pbx.example.net", dns_resolver_dns::dns_a, found), "192.0.2.10");
    // A replay after the question ended changes nothing.
    dns_services.add_cache("pbx.example.net", "192.0.2.99", 60, dns_resolver_dns::dns_a);
    dns_services.on_pdu_available(genuine, server);
    EXPECT_EQ(lookup("pbx.example.net", dns_resolver_dns::dns_a, found), "192.0.2.99");
    EXPECT_EQ(called, std::vector<int> {1});
}

TEST_F(Dns, EachTransmissionLeavesFromItsOwnPort)
{
    int const descriptors = dns_resolver_open_descriptors();
    test_socket server("127.0.0.1", 0);
    ASSERT_TRUE(server.ok());
    test_socket other_port("127.0.0.1", 0);
    ASSERT_TRUE(other_port.ok());
    dns_services.set_servers({dns_resolver_ip("127.0.0.1")}, server.port());

    ask("pbx.example.net", dns_resolver_dns::dns_a, 1);
    ask("backup.example.net", dns_resolver_dns::dns_a, 2);
    sip_thread_queue.next(); // the first resend of one of them
    struct sent {
        std::string query;
        int port;
    };
    std::vector<sent> queries(3);
    for (auto& q : queries) {
        q.query = server.receive_from(dns_resolver_wait_ms, q.port);
        ASSERT_FALSE(q.query.empty());
        EXPECT_NE(q.port, dns_port4.get_port());
    }
    EXPECT_NE(queries[0].port, queries[1].port);
    EXPECT_NE(queries[0].port, queries[2].port);
    EXPECT_NE(queries[1].port, queries[2].port);
    // The resend is one of the two queries, unchanged, from a third port.
    EXPECT_TRUE(queries[2].query == queries[0].query || queries[2].query == queries[1].query);
    EXPECT_EQ(dns_services.open_sockets(), 3);

    std::string wrong_id = a_reply(queries[0].query, "192.0.2.99");
    wrong_id[1] = char(wrong_id[1] ^ 0x01);
    struct {
        char const* what;
        test_socket const* from;
        std::string datagram;
        bool delivered; // reaches the query's socket at all
    } const rogues[] = {
        {"from another port", &other_port, a_reply(queries[0].query, "192.0.2.99"), false},
        {"with another id", &server, wrong_id, true},
    };
    for (auto const& r : rogues) {
        SCOPED_TRACE(r.what);
        r.from->send_to(r.datagram, "127.0.0.1", queries[0].port);
        EXPECT_EQ(pump(r.delivered ? dns_resolver_wait_ms : 0), r.delivered);
        EXPECT_TRUE(called.empty());
        EXPECT_TRUE(dns_services.answer_cache.empty());
    }

    // The answers end both questions and close every socket they used, the
    // resent one's two as well.
    server.send_to(a_reply(queries[0].query, "192.0.2.10"), "127.0.0.1", queries[0].port);
    ASSERT_TRUE(pump());
    server.send_to(a_reply(queries[1].query, "192.0.2.11"), "127.0.0.1", queries[1].port);
    ASSERT_TRUE(pump());
    EXPECT_EQ(called, (std::vector<int> {1, 2}));
    bool found = false;
    EXPECT_EQ(lookup("pbx.example.net", dns_resolver_dns::dns_a, found), "192.0.2.10");
    EXPECT_EQ(lookup("backup.example.net", dns_resolver_dns::dns_a, found), "192.0.2.11");
    EXPECT_EQ(dns_services.open_sockets(), 0);
    EXPECT_TRUE(dns_services.request_map.empty());
    // The test's own two sockets are all that is new.
    EXPECT_EQ(dns_resolver_open_descriptors(), descriptors + 2);
}

TEST_F(Dns, QueriesBeyondTheCapShareTheCommonSocket)
{
    test_socket server("127.0.0.1", 0);
    ASSERT_TRUE(server.ok());
    dns_services.set_servers({dns_resolver_ip("127.0.0.1")}, server.port());
    int const cap = 256;
    // Each query read as it comes: the server's buffer holds fewer.
    std::vector<int> ports;
    for (int i = 0; i <= cap; i++) {
        ask(("host" + std::to_string(i) + ".example.net").c_str(), dns_resolver_dns::dns_a, i);
        int p = 0;
        ASSERT_FALSE(server.receive_from(dns_resolver_wait_ms, p).empty());
        ports.push_back(p);
    }
    EXPECT_EQ(dns_services.open_sockets(), cap);
    EXPECT_NE(ports[cap - 1], dns_port4.get_port());
    EXPECT_EQ(ports[cap], dns_port4.get_port());
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(std::unique(ports.begin(), ports.end()) - ports.begin(), cap + 1);
    auto const log = take_log();
    EXPECT_TRUE(logged(log, "DNS: 256 queries in flight, host256.example.net goes out on the shared socket"));
    dns_services.reset();
    EXPECT_EQ(dns_services.open_sockets(), 0);
}

TEST_F(Dns, Ipv6Server)
{
    if (!ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_NO_FATAL_FAILURE(start_dnsmasq(true));
    str any6(static_cast<unsigned char const*>(nullptr), 16);
    ASSERT_TRUE(dns_port6.set_port(0, any6, false));
    dns_services.set_servers({dns_resolver_ip("::1")}, port);
    ask("pbx.example.net", dns_resolver_dns::dns_aaaa, 1);
    ASSERT_TRUE(pump());
    EXPECT_EQ(called, std::vector<int> {1});
    bool found = false;
    EXPECT_EQ(lookup("pbx.example.net", dns_resolver_dns::dns_aaaa, found), "[2001:db8::10]");
    EXPECT_EQ(dns_resolver_text(dns_services.current_server), dns_resolver_text(dns_resolver_ip("::1")));
}

TEST_F(Dns, NameWithoutDotGetsTheSearchDomain)
{
    ASSERT_NO_FATAL_FAILURE(start_dnsmasq());
    std::string const d = make_dir();
    ASSERT_FALSE(d.empty());
    std::filesystem::create_directories(d + "/etc");
    std::ofstream(d + "/etc/resolv.conf") << "search example.net\nnameserver 127.0.0.1\n";
    utils::set_ip_files_root(dns_resolver_make(d));
    utils::init_ip();
    ASSERT_EQ(dns_resolver_text(utils::get_default_domain()), "example.net");

    ask("pbx", dns_resolver_dns::dns_a, 1);
    ASSERT_EQ(dns_services.pending_map.size(), 1u);
    EXPECT_EQ(dns_resolver_text(dns_services.pending_map.begin()->first), "A pbx.example.net");
    EXPECT_EQ(dns_resolver_text(dns_services.request_map.begin()->second.request_name), "pbx.example.net");
    ASSERT_TRUE(pump());
    EXPECT_EQ(called, std::vector<int> {1});
    bool found = false;
    EXPECT_EQ(lookup("pbx", dns_resolver_dns::dns_a, found), "192.0.2.10");
    EXPECT_EQ(lookup("pbx.example.net", dns_resolver_dns::dns_a, found), "192.0.2.10");
    EXPECT_TRUE(found);
}

TEST_F(Dns, NamesThatAreNeverAsked)
{
    test_socket server("127.0.0.1", 0);
    ASSERT_TRUE(server.ok());
    dns_services.set_servers({dns_resolver_ip("127.0.0.1")}, server.port());

    // An empty name: logged, no request, no callback ever.
    ask("", dns_resolver_dns::dns_a, 1);
    EXPECT_TRUE(dns_services.request_map.empty());
    EXPECT_EQ(next_timer_ms(), -1);
    EXPECT_TRUE(logged(take_log(), "DNS: Cannot resolve empty DNS address"));

    // A label over 63 bytes: nothing goes out and the question fails at
    // once, on the timer thread, like an unanswered one.
    std::string const long_label = std::string(64, 'a') + ".example.net";
    ask(long_label.c_str(), dns_resolver_dns::dns_a, 2);
    ask(long_label.c_str(), dns_resolver_dns::dns_a, 3);
    EXPECT_TRUE(server.receive(0).empty());
    EXPECT_TRUE(called.empty());
    EXPECT_EQ(next_timer_ms(), 0);
    sip_thread_queue.next();
    EXPECT_EQ(called, (std::vector<int> {2, 3}));
    bool found = false;
    EXPECT_EQ(lookup(long_label.c_str(), dns_resolver_dns::dns_a, found), "");
    EXPECT_TRUE(found);
    EXPECT_TRUE(server.receive(0).empty());
}

TEST_F(Dns, CachedAliasesAreFollowedWithABound)
{
    dns_services.add_cache("sip.example.net", "example.net", 300, dns_resolver_dns::dns_cname);
    dns_services.add_cache("example.net", "192.0.2.5", 300, dns_resolver_dns::dns_a);
    bool found = false;
    EXPECT_EQ(lookup("sip.example.net", dns_resolver_dns::dns_a, found), "192.0.2.5");
    EXPECT_TRUE(found);
    EXPECT_EQ(dns_resolver_text(dns_services.resolve_alias("sip.example.net")), "example.net");
    lookup("sip.example.net", dns_resolver_dns::dns_aaaa, found);
    EXPECT_FALSE(found);

    // A loop built from separate answers: the lookup ends as a failure, the
    // alias walk ends somewhere in the loop.
    dns_services.add_cache("a.example.net", "b.example.net", 300, dns_resolver_dns::dns_cname);
    dns_services.add_cache("b.example.net", "a.example.net", 300, dns_resolver_dns::dns_cname);
    EXPECT_EQ(lookup("a.example.net", dns_resolver_dns::dns_a, found), "");
    EXPECT_TRUE(found);
    std::string const end = dns_resolver_text(dns_services.resolve_alias("a.example.net"));
    EXPECT_TRUE(end == "a.example.net" || end == "b.example.net") << end;
}

// gethostbyname blocks its own thread; this one plays the SIP socket thread.
class DnsBlocking : public Dns {
protected:
    str resolve(str const& name)
    {
        single_thread_mode = false;
        std::atomic<bool> done {false};
        str result;
        std::thread t([&] {
            result = dns_services.gethostbyname(name);
            done = true;
        });
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (!done && std::chrono::steady_clock::now() < deadline)
            pump(50);
        EXPECT_TRUE(done) << "gethostbyname still waiting";
        t.join();
        return result;
    }
};

TEST_F(DnsBlocking, GethostbynameWaitsForTheAnswer)
{
    ASSERT_NO_FATAL_FAILURE(start_dnsmasq());
    struct {
        bool ipv6;
        char const* name;
        char const* address;
    } const cases[] = {
        {true, "192.0.2.1", "192.0.2.1"},
        {true, "[2001:db8::1]", "[2001:db8::1]"},
        {true, "pbx.example.net", "[2001:db8::10]"},
        {false, "pbx.example.net", "192.0.2.10"},
        {true, "v4only.example.net", "192.0.2.20"},
        {true, "sip.example.net", "[2001:db8::10]"},
        {true, "nowhere.example.org", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.ipv6 ? " with IPv6" : ""));
        dns_services.reset();
        system_ipv4 = true;
        system_ipv6 = c.ipv6;
        auto const start = std::chrono::steady_clock::now();
        EXPECT_EQ(dns_resolver_text(resolve(str(c.name))), c.address);
        // Woken by the answer, not by the half-second poll.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 450ms);
    }
}

} // namespace
