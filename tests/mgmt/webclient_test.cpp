// The outbound HTTP client: the answer parser fed in pieces, the request
// bytes, and whole requests against a Python application server over HTTP
// and HTTPS (certificates made by openssl for each run), with the callback
// on the control timer thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/config.h"
#include "foundation/locks.h"
#include "foundation/mutex.h"
#include "foundation/utils_net.h"
#include "mgmt/webclient.h"
#include "runtime/dns.h"
#include "tests/support/bus_peer.h"
#include "tests/support/http_peer.h"
#include "tests/support/ports.h"
#include "tests/support/tcp_listener.h"
#include "tests/support/tools.h"

namespace {

using namespace std::chrono_literals;

std::string webclient_text(str const& v) { return std::string(v.cbuffer(), size_t(v.length())); }

// ---- the answer parser ----

struct answer_case {
    char const* name;
    std::vector<std::string> pieces;
    bool close; // the peer closes after the last piece
    bool whole; // whole before any close
    int status;
    char const* body;
    char const* content_type;
};

answer_case const answer_cases[] = {
    {"length in two reads", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", "cde"}, false, true, 200, "abcde", ""},
    {"chunks with an extension",
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n4\r\nWi",
            "ki\r\n5;name=value\r\npedia\r\n", "0\r\n\r\n"},
        false, true, 200, "Wikipedia", "text/plain"},
    {"chunked named in another case, with a trailer",
        {"HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked ; x\r\n\r\n3\r\nabc\r\n0\r\nX: y\r\n\r\n"}, false, true, 200,
        "abc", ""},
    {"up to the close", {"HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n\r\nuntil ", "the close"}, true, false, 200,
        "until the close", "a/b"},
    {"interim answer first",
        {"HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nfinal"},
        false, true, 201, "final", ""},
    {"interim answer without a length",
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false, true, 200, "ok", ""},
    {"compact names", {"HTTP/1.1 200 OK\r\nc: text/x\r\nl: 2\r\n\r\nokEXTRA"}, false, true, 200, "ok", "text/x"},
    {"leading line ends and LF LF", {"\r\n\r\nHTTP/1.0 404 No\nContent-Length: 1\n\nz"}, false, true, 404, "z", ""},
    {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, true, 204, "", ""},
    {"closed before the length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, true, false, 200, "abc", ""},
    {"closed inside the header", {"HTTP/1.1 503 Busy\r\nContent-Le"}, true, false, 503, "", ""},
    {"nothing at all", {}, true, false, 0, "", ""},
};

TEST(WebAnswer, EachFramingWholeInPiecesAndByteByByte)
{
    for (answer_case const& c : answer_cases) {
        for (bool bytewise : {false, true}) {
            http_answer a;
            http_answer::result r = http_answer::result::more;
            for (std::string const& p : c.pieces) {
                if (bytewise) {
                    for (char ch : p)
                        if (r == http_answer::result::more)
                            r = a.add(&ch, 1);
                } else if (r == http_answer::result::more) {
                    r = a.add(p.data(), int(p.size()));
                }
            }
            EXPECT_EQ(r == http_answer::result::whole, c.whole) << c.name << (bytewise ? " bytewise" : "");
            if (c.close)
                a.at_close();
            EXPECT_EQ(a.status(), c.status) << c.name;
            EXPECT_EQ(webclient_text(a.body()), c.body) << c.name << (bytewise ? " bytewise" : "");
            EXPECT_EQ(webclient_text(a.content_type()), c.content_type) << c.name;
        }
    }
}

// A body that stops before the end its header announced, or one without
// length whose transport did not end in order, is known as cut, so that
// nobody acts on part of it.
TEST(WebAnswer, AnAnswerCutShortIsKnown)
{
    struct cut_case {
        char const* name;
        std::string bytes;
        bool clean; // the transport ended in order
        bool cut;
    } const cases[] = {
        {"length, half of it", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcde", true, true},
        {"chunks, no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true, true},
        {"chunks, inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", true, true},
        {"to the close, ended in order", "HTTP/1.1 200 OK\r\n\r\nall of it", true, false},
        {"to the close, ended by anyone", "HTTP/1.1 200 OK\r\n\r\nall of it?", false, true},
        {"whole by its length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false},
        {"inside the header", "HTTP/1.1 200 OK\r\nContent-Le", true, false},
    };
    for (cut_case const& c : cases) {
        http_answer a;
        a.add(c.bytes.data(), int(c.bytes.size()));
        a.at_close(c.clean);
        EXPECT_TRUE(a.whole()) << c.name;
        EXPECT_EQ(a.cut(), c.cut) << c.name;
    }
    // A limit of the caller's own, above and below the default.
    std::string const big = "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n";
    EXPECT_EQ(http_answer(8 << 20).add(big.data(), int(big.size())), http_answer::result::more);
    std::string const small = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    EXPECT_EQ(http_answer(50).add(small.data(), int(small.size())), http_answer::result::too_long);
}

TEST(WebAnswer, AnswersBeyondTheCapEnd)
{
    {
        http_answer a;
        std::string const h = "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n";
        EXPECT_EQ(a.add(h.data(), int(h.size())), http_answer::result::too_long) << "a length past the cap";
    }
    {
        http_answer a;
        std::string const h = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n";
        EXPECT_EQ(a.add(h.data(), int(h.size())), http_answer::result::too_long) << "a chunk size past the cap";
    }
    {
        http_answer a;
        std::string const h = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        http_answer::result r = a.add(h.data(), int(h.size()));
        std::string const chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
        int sent = 0;
        while (r == http_answer::result::more && sent < 1000) {
            r = a.add(chunk.data(), int(chunk.size()));
            sent++;
        }
        EXPECT_EQ(r, http_answer::result::too_long);
        EXPECT_LE(sent * int(chunk.size()), http_answer::max_size + int(chunk.size()));
    }
    {
        http_answer a;
        std::string const h = "HTTP/1.1 200 OK\r\n\r\n";
        http_answer::result r = a.add(h.data(), int(h.size()));
        std::string const block(65536, 'y');
        int sent = 0;
        while (r == http_answer::result::more && sent < 1000) {
            r = a.add(block.data(), int(block.size()));
            sent++;
        }
        EXPECT_EQ(r, http_answer::result::too_long) << "an answer up to the close";
    }
}

TEST(WebAnswer, ManySmallChunksCostTimeInProportion)
{
    // Re-parsing from the start on each read would take minutes here.
    http_answer a;
    std::string const h = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    a.add(h.data(), int(h.size()));
    std::string const chunk = "10\r\n0123456789abcdef\r\n";
    auto const start = std::chrono::steady_clock::now();
    int const n = 180000;
    http_answer::result r = http_answer::result::more;
    for (int i = 0; i < n && r == http_answer::result::more; i++)
        r = a.add(chunk.data(), int(chunk.size()));
    r = a.add("0\r\n\r\n", 5);
    EXPECT_EQ(r, http_answer::result::whole);
    EXPECT_EQ(a.body().length(), n * 16);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// ---- the request bytes ----

TEST(WebPacket, RequestBytesAndUrls)
{
    std::string const tail = "Accept-Language: en-us\r\nUser-Agent: " + webclient_text(ctrl_read_registry(ctrl_settings::app_user_agent))
        + "/" TOLMUND_VERSION "\r\n\r\n";
    struct packet_case {
        char const* url;
        char const* method;
        char const* body;
        char const* headers;
        std::string expected;
    };
    packet_case const cases[] = {
        {"http://h.example", "GET", "", "Accept: */*\r\n", "GET / HTTP/1.1\r\nHost: h.example\r\nAccept: */*\r\n" + tail},
        {"http://h.example:8080", "GET", "", "", "GET / HTTP/1.1\r\nHost: h.example:8080\r\n" + tail},
        {"https://h.example/a/b?x=1", "GET", "", "", "GET /a/b?x=1 HTTP/1.1\r\nHost: h.example:443\r\n" + tail},
        {"http://[::1]/v6", "GET", "", "", "GET /v6 HTTP/1.1\r\nHost: [::1]\r\n" + tail},
        {"http://h.example/post", "POST", "0123456789", "SOAPAction: IvrInput\r\nContent-Type: text/xml\r\n",
            "POST /post HTTP/1.1\r\nHost: h.example\r\nContent-Length: 10\r\nSOAPAction: IvrInput\r\n"
            "Content-Type: text/xml\r\n" + tail + "0123456789"},
    };
    for (packet_case const& c : cases) {
        webclient_request q;
        ASSERT_TRUE(http_client_make_request(str(c.url), str(c.method), str(c.body), str(c.headers), q)) << c.url;
        EXPECT_EQ(webclient_text(get_packet(q)), c.expected) << c.url;
    }
    webclient_request plain;
    plain.mode = webclient_request::mode_plain;
    plain.body = str("raw|bytes\r\n");
    EXPECT_EQ(webclient_text(get_packet(plain)), "raw|bytes\r\n");

    struct url_case {
        char const* url;
        char const* scheme;
        char const* address;
        char const* path;
    };
    url_case const urls[] = {
        {"https://h.example/a/b?x=1", "https", "h.example:443", "/a/b?x=1"},
        {"http://h.example:8080", "http", "h.example:8080", "/"},
        {"http://[::1]/x", "http", "[::1]:80", "/x"},
        {"http://[::1]:81/x", "http", "[::1]:81", "/x"},
        {"http:///x", "http", "/x:80", "/"},
        {"HTTP://h.example/", "kept", "", ""},
        {"ftp://h.example/", "kept", "", ""},
        {"h.example:8080/x", "kept", "", ""},
    };
    for (url_case const& u : urls) {
        str scheme("kept"), address("old"), path("old");
        split_http_url(str(u.url), scheme, address, path);
        EXPECT_EQ(webclient_text(scheme), u.scheme) << u.url;
        EXPECT_EQ(webclient_text(address), u.address) << u.url;
        EXPECT_EQ(webclient_text(path), u.path) << u.url;
    }
}

// ---- whole requests ----

struct completion {
    std::string tag, address, path, body, content_type;
    int status = 0;
    std::thread::id thread;
};

std::mutex done_mutex;
std::condition_variable done_changed;
std::vector<completion> done;
std::thread::id client_thread;

void record(str const& tag, str const& address, str const& path, int status, str const& body, str const& type)
{
    std::lock_guard<std::mutex> l(done_mutex);
    done.push_back({webclient_text(tag), webclient_text(address), webclient_text(path), webclient_text(body), webclient_text(type), status, std::this_thread::get_id()});
    done_changed.notify_all();
}

// The completions with these tags, waiting up to the deadline for them.
std::map<std::string, completion> wait_tags(std::vector<std::string> const& tags, std::chrono::seconds limit = 30s)
{
    std::unique_lock<std::mutex> l(done_mutex);
    std::map<std::string, completion> found;
    done_changed.wait_for(l, limit, [&] {
        found.clear();
        for (completion const& c : done)
            for (std::string const& t : tags)
                if (c.tag == t)
                    found[t] = c;
        return found.size() == tags.size();
    });
    return found;
}

using test_support::http_peer;

class WebClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (single_thread_mode)
            single_thread_mode = false;
        char pattern[] = "/tmp/webclient-XXXXXX";
        dir = mkdtemp(pattern);
        // The client's thread never returns: it ends with the process.
        static std::once_flag started;
        std::call_once(started, [] {
            std::thread t(run_web_client);
            client_thread = t.get_id();
            t.detach();
        });
        ctrl_write_setting(ctrl_settings::web_client_delay, str("10"));
        // The completions of earlier tests are not this one's: a test that
        // reads the whole list (its order, what is missing) starts empty.
        std::lock_guard<std::mutex> l(done_mutex);
        done.clear();
    }
    void TearDown() override { test_support::command_output("rm -rf " + dir); }

    void get(std::string const& tag, std::string const& url)
    {
        mutex_lock hold(ctrl_run_mutex);
        http_client_request(str(tag.c_str()), str(url.c_str()), record);
    }
    void post(std::string const& tag, std::string const& scheme, std::string const& address, std::string const& path,
        std::string const& body, std::string const& headers)
    {
        mutex_lock hold(ctrl_run_mutex);
        http_client_request(str(tag.c_str()), str(scheme.c_str()), str(address.c_str()), str(path.c_str()),
            str("POST"), str(body.c_str()), str(headers.c_str()), record);
    }

    std::string dir;
    test_support::bus_timer_threads timers;
};

std::string user_agent_line()
{
    return "User-Agent: " + webclient_text(ctrl_read_registry(ctrl_settings::app_user_agent)) + "/" TOLMUND_VERSION "\r\n";
}

TEST_F(WebClient, TheServerGetsTheExactRequestBytes)
{
    http_peer peer(HTTP_PEER_SCRIPT, dir + "/http.log");
    ASSERT_GT(peer.port, 0);
    std::string const a = peer.address();
    post("post", "http", a, "/echo/post?x=1", "<doc>0123</doc>", "SOAPAction: IvrInput\r\nContent-Type: text/xml\r\n");
    get("get", "http://" + a);
    get("get-path", "http://127.0.0.1:" + std::to_string(peer.port) + "/echo/plain");
    auto const got = wait_tags({"post", "get", "get-path"});
    ASSERT_EQ(got.size(), 3u);
    std::string const tail = "Accept-Language: en-us\r\n" + user_agent_line() + "\r\n";
    EXPECT_EQ(got.at("post").body,
        "POST /echo/post?x=1 HTTP/1.1\r\nHost: " + a + "\r\nContent-Length: 15\r\nSOAPAction: IvrInput\r\n"
            "Content-Type: text/xml\r\n" + tail + "<doc>0123</doc>");
    EXPECT_EQ(got.at("post").status, 200);
    EXPECT_EQ(got.at("post").content_type, "application/octet-stream");
    EXPECT_EQ(got.at("post").address, a);
    EXPECT_EQ(got.at("post").path, "/echo/post?x=1");
    EXPECT_EQ(got.at("get").status, 404) << "the root is no echo";
    EXPECT_EQ(got.at("get").path, "/");
    EXPECT_EQ(got.at("get-path").body, "GET /echo/plain HTTP/1.1\r\nHost: " + a + "\r\nAccept: */*\r\n" + tail);
    for (auto const& [tag, c] : got) {
        EXPECT_NE(c.thread, client_thread) << tag << ": callbacks run on the control timer thread";
        EXPECT_NE(c.thread, std::this_thread::get_id()) << tag;
    }
}

TEST_F(WebClient, EachFramingOfTheAnswerReachesTheCallback)
{
    http_peer peer(HTTP_PEER_SCRIPT, dir + "/framing.log");
    ASSERT_GT(peer.port, 0);
    std::string const base = "http://" + peer.address();
    struct framing_case {
        char const* path;
        int status;
        char const* body;
        char const* content_type;
    };
    framing_case const cases[] = {
        {"/split", 200, "abcde", ""},
        {"/chunked", 200, "Wikipedia", "text/plain"},
        {"/close", 200, "until the close", "text/plain"},
        {"/continue", 201, "final", ""},
        {"/compact", 200, "ok", "text/x-compact"},
        {"/status/302", 302, "", ""},
        {"/status/500", 500, "", ""},
    };
    std::vector<std::string> tags;
    for (framing_case const& c : cases) {
        tags.push_back(c.path);
        get(c.path, base + c.path);
    }
    auto const got = wait_tags(tags);
    ASSERT_EQ(got.size(), tags.size());
    for (framing_case const& c : cases) {
        completion const& r = got.at(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.content_type, c.content_type) << c.path;
    }
    // Delivered in the order the requests finished, which is queue order.
    std::lock_guard<std::mutex> l(done_mutex);
    std::vector<std::string> order;
    for (completion const& c : done)
        order.push_back(c.tag);
    EXPECT_EQ(order, tags);
}

TEST_F(WebClient, SlowAndEndlessAnswersEndAtTheirTimeOutOrCap)
{
    http_peer peer(HTTP_PEER_SCRIPT, dir + "/slow.log");
    ASSERT_GT(peer.port, 0);
    ctrl_write_setting(ctrl_settings::web_client_delay, str("2"));
    auto const start = std::chrono::steady_clock::now();
    get("silent", "http://" + peer.address() + "/silent");
    auto got = wait_tags({"silent"}, 20s);
    ASSERT_EQ(got.size(), 1u);
    auto const took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 10s);
    // The header came, the body stopped short: no answer, nothing of it.
    EXPECT_EQ(got.at("silent").status, 0);
    EXPECT_EQ(got.at("silent").body, "");

    // The time-out bounds the request, not each wait.
    ctrl_write_setting(ctrl_settings::web_client_delay, str("20"));
    auto const start2 = std::chrono::steady_clock::now();
    get("endless", "http://" + peer.address() + "/endless");
    got = wait_tags({"endless"}, 40s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start2, 15s) << "ended by the cap";
    EXPECT_EQ(got.at("endless").status, 0);
    EXPECT_EQ(got.at("endless").body, "");
}

TEST_F(WebClient, APlainRequestAndWhatIsRefused)
{
    test_support::tcp_listener line(false);
    ASSERT_GT(line.port, 0);
    {
        mutex_lock hold(ctrl_run_mutex);
        plain_client_request(str("plain"), str::sprintf("127.0.0.1:%d", line.port), str("a|b\r\n"), record);
        // Nothing is queued for an empty address, one that would add lines,
        // or a URL that is not http or https.
        http_client_request(str("x"), str("http"), str(), str("/"), str("GET"), str(), str(), record);
        http_client_request(str("x"), str("http"), str("h\r\nX: y"), str("/"), str("GET"), str(), str(), record);
        http_client_request(str("x"), str("ftp://127.0.0.1/"), record);
        plain_client_request(str("x"), str(), str("z"), record);
    }
    auto const lines = line.wait_for(1, 30s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "a|b\r\n");
    // A port nobody listens on: completed at once, no status.
    int const port = test_support::free_port(SOCK_STREAM);
    auto const start = std::chrono::steady_clock::now();
    get("refused", "http://127.0.0.1:" + std::to_string(port) + "/");
    auto const got = wait_tags({"plain", "refused"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(got.at("plain").status, 200);
    EXPECT_EQ(got.at("plain").body, "");
    EXPECT_EQ(got.at("plain").content_type, "");
    EXPECT_EQ(got.at("refused").status, 0);
    std::lock_guard<std::mutex> l(done_mutex);
    for (completion const& c : done)
        EXPECT_NE(c.tag, "x");
}

// ---- HTTPS ----

// A test authority and server certificates made by openssl in the folder.
bool make_certificates(std::string const& dir)
{
    std::string const script = "set -e; cd " + dir + R"(
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -sha256 -subj "/CN=Tolmund Test Authority" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
q openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 30 -sha256 -subj "/CN=Tolmund Test Authority" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
leaf() { # name san authority
  q openssl req -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr -subj "/CN=$1" -addext "subjectAltName=$2"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$2" > $1.ext
  q openssl x509 -req -in $1.csr -CA $3.pem -CAkey $3.key -CAcreateserial -out $1.pem -days 30 -sha256 -extfile $1.ext
}
leaf good IP:127.0.0.1 ca
leaf wrong DNS:other.example.test ca
leaf wild DNS:*.example.test ca
leaf unknown IP:127.0.0.1 other-ca
q openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/CN=expired" -addext subjectAltName=IP:127.0.0.1
mkdir -p cadb; : > cadb/index.txt; echo 01 > cadb/serial
printf '[ca]\ndefault_ca=x\n[x]\ndatabase=cadb/index.txt\nserial=cadb/serial\nnew_certs_dir=cadb\ndefault_md=sha256\npolicy=p\ncopy_extensions=copy\nunique_subject=no\n[p]\ncommonName=supplied\n' > ca.cnf
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem -startdate 20200101000000Z -enddate 20200201000000Z -notext
echo made)";
    return test_support::command_output("bash -c '" + [&] {
        std::string s;
        for (char c : script)
            s += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return s;
    }() + "'") == "made\n";
}

void resolve_to_loopback(char const* name)
{
    // The names are looked up as the daemon does, through the resolver's
    // cache, for IPv4 only.
    system_ipv4 = true;
    system_ipv6 = false;
    dns_services.add_cache(str(name), str("127.0.0.1"), 3600, dns_resolver::dns_a);
    dns_services.add_cache(str(name), str(), 3600, dns_resolver::dns_aaaa);
}

TEST_F(WebClient, TheTlsClientSendsOnlyToAVerifiedServer)
{
    REQUIRE_TOOL("openssl");
    ASSERT_TRUE(make_certificates(dir));
    http_peer good(HTTP_PEER_SCRIPT, dir + "/good.log", dir + "/good.pem", dir + "/good.key");
    http_peer wrong(HTTP_PEER_SCRIPT, dir + "/wrong.log", dir + "/wrong.pem", dir + "/wrong.key");
    http_peer wild(HTTP_PEER_SCRIPT, dir + "/wild.log", dir + "/wild.pem", dir + "/wild.key");
    http_peer unknown(HTTP_PEER_SCRIPT, dir + "/unknown.log", dir + "/unknown.pem", dir + "/unknown.key");
    http_peer expired(HTTP_PEER_SCRIPT, dir + "/expired.log", dir + "/expired.pem", dir + "/expired.key");
    for (http_peer const* p : {&good, &wrong, &wild, &unknown, &expired})
        ASSERT_GT(p->port, 0) << p->log;
    resolve_to_loopback("a.example.test");
    resolve_to_loopback("b.a.example.test");
    // The authority is named by the setting, as a file below the working
    // directory.
    ASSERT_EQ(chdir(dir.c_str()), 0);

    // Without the setting the test authority is trusted by nobody.
    ctrl_write_setting(ctrl_settings::web_client_authorities, str(""));
    get("untrusted", "https://" + good.address() + "/echo/untrusted");
    ASSERT_EQ(wait_tags({"untrusted"}).size(), 1u);

    ctrl_write_setting(ctrl_settings::web_client_authorities, str("ca.pem"));
    struct tls_case {
        char const* tag;
        http_peer const* peer;
        char const* host;
        bool reaches;
    };
    tls_case const cases[] = {
        {"good", &good, "127.0.0.1", true},
        {"wrong", &wrong, "127.0.0.1", false},
        {"wild", &wild, "a.example.test", true},
        {"wild-deeper", &wild, "b.a.example.test", false},
        {"unknown", &unknown, "127.0.0.1", false},
        {"expired", &expired, "127.0.0.1", false},
    };
    std::vector<std::string> tags;
    for (tls_case const& c : cases) {
        tags.push_back(c.tag);
        post(c.tag, "https", c.peer->address(c.host), std::string("/echo/") + c.tag, "body", "");
    }
    auto const got = wait_tags(tags);
    ASSERT_EQ(got.size(), tags.size());
    std::string const tail = "Accept-Language: en-us\r\n" + user_agent_line() + "\r\nbody";
    for (tls_case const& c : cases) {
        completion const& r = got.at(c.tag);
        std::string const seen = c.peer->requests();
        if (c.reaches) {
            EXPECT_EQ(r.status, 200) << c.tag;
            EXPECT_EQ(r.body, std::string("POST /echo/") + c.tag + " HTTP/1.1\r\nHost: " + c.peer->address(c.host)
                    + "\r\nContent-Length: 4\r\n" + tail)
                << c.tag;
            EXPECT_NE(seen.find(std::string("/echo/") + c.tag + "\n"), std::string::npos) << c.tag;
        } else {
            EXPECT_EQ(r.status, 0) << c.tag;
            EXPECT_EQ(seen.find(std::string("/echo/") + c.tag + "\n"), std::string::npos) << c.tag << ": " << seen;
        }
    }
    EXPECT_EQ(got.size(), tags.size());
    EXPECT_EQ(good.requests().find("/echo/untrusted"), std::string::npos);
    auto const untrusted = wait_tags({"untrusted"});
    EXPECT_EQ(untrusted.at("untrusted").status, 0);
}

} // namespace
