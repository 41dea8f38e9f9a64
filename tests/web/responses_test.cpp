#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db/config.h"
#include "db/webpages.h"
#include "foundation/utils.h"
#include "runtime/locks.h"
#include "tests/foundation/test_support.h"
#include "tests/support/loopback_connection.h"
#include "web/adrbook.h"
#include "web/http.h"
#include "web/quality_image.h"
#include "web/web_hooks.h"

namespace {

std::string responses_s(str const& v) { return std::string(v.cbuffer() ? v.cbuffer() : "", size_t(v.length())); }
str responses_S(std::string const& v) { return str(v.data(), int(v.size())); }

long long utc(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<long long>(timegm(&t));
}

TEST(Responses, ContentTypes)
{
    struct row {
        char const* name;
        char const* type;
    };
    row const rows[] = {
        {"a.gif", "image/gif"},
        {"img/x.jpg", "image/jpg"},
        {"a.tif", "image/tiff"},
        {"a.bmp", "image/bmp"},
        {"favicon.ico", "image/x-icon"},
        {"style.css", "text/css"},
        {"m.wav", "audio/wav"},
        {"x.GIF", "application/octet-stream"}, // case-sensitive
        {"a.png", "application/octet-stream"},
        {"gif", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (row const& r : rows)
        EXPECT_EQ(responses_s(get_content_type(str(r.name))), r.type) << r.name;
}

TEST(Responses, DateTexts)
{
    struct row {
        long long now;
        int offset;
        char const* text;
    };
    row const rows[] = {
        {utc(2011, 3, 5, 13, 7, 9), 0, "Sat, 05 Mar 2011 13:07:09 GMT"},
        {utc(2026, 12, 11, 23, 59, 0), 0, "Fri, 11 Dec 2026 23:59:00 GMT"}, // Friday stays Friday
        {utc(2011, 3, 5, 12, 7, 9), 3600, "Sat, 05-Mar-2011 13:07:09 GMT"},
        {utc(2026, 12, 31, 23, 30, 0), 3600, "Fri, 01-Jan-2027 00:30:00 GMT"},
        {utc(2024, 2, 29, 1, 2, 3), -5, "Thu, 29 Feb 2024 01:02:03 GMT"},
    };
    for (row const& r : rows)
        EXPECT_EQ(responses_s(http_date_text(r.now, r.offset)), r.text) << r.now;
    // Now, to the second.
    time_t const before = time(nullptr);
    std::string const now = responses_s(get_http_date_header(0));
    time_t const after = time(nullptr);
    EXPECT_TRUE(now == responses_s(http_date_text(before, 0)) || now == responses_s(http_date_text(after, 0))) << now;

    // The stored files' stamps, and dates already in the HTTP form.
    struct stamp_row {
        char const* stamp;
        char const* date; // empty: no Last-Modified
    } const stamps[] = {
        {"Mar, 5 2011 13:07:09 GMT", "Sat, 05 Mar 2011 13:07:09 GMT"},
        {"Dec, 14 2026 00:00:00 GMT", "Mon, 14 Dec 2026 00:00:00 GMT"},
        {"Sat, 05 Mar 2011 13:07:09 GMT", "Sat, 05 Mar 2011 13:07:09 GMT"},
        {"Foo, 5 2011 13:07:09 GMT", ""},
        {"Mar, 5 2011 25:07:09 GMT", ""},
        {"Mar, 5 2011", ""},
        {"", ""},
    };
    for (stamp_row const& r : stamps)
        EXPECT_EQ(responses_s(http_date_of_stamp(str(r.stamp))), r.date) << r.stamp;
}

TEST(Responses, ModifiedSince)
{
    EXPECT_EQ(responses_s(get_modified_since(str("GET / HTTP/1.1\r\nif-modified-since:  Mar, 05 2011 GMT \r\n\r\n"))),
        "Mar, 05 2011 GMT");
    EXPECT_EQ(responses_s(get_modified_since(str("GET / HTTP/1.1\r\nHost: x\r\n\r\n"))), "");
}

TEST(QualityImage, BarsAndSizes)
{
    auto u32 = [](std::string const& b, size_t at) {
        return unsigned(uint8_t(b[at])) | unsigned(uint8_t(b[at + 1])) << 8 | unsigned(uint8_t(b[at + 2])) << 16 |
            unsigned(uint8_t(b[at + 3])) << 24;
    };
    // The 4-bit entry of pixel (x, y), y counted from the bottom row.
    auto pixel = [&](std::string const& b, int x, int y) {
        unsigned const width = u32(b, 18);
        size_t const row = ((width + 1) / 2 + 3) / 4 * 4;
        uint8_t const byte = uint8_t(b[118 + y * row + x / 2]);
        return x % 2 == 0 ? byte >> 4 : byte & 15;
    };
    struct row {
        std::string text;
        unsigned width, height;
        std::vector<std::string> columns; // per column from the bottom: entries
    };
    row const rows[] = {
        {"abc", 3, 2, {"00", "30", "33"}},
        {"c", 1, 2, {"22"}},
        {"", 0, 1, {}},
        {"0123", 4, 1, {"0", "0", "0", "0"}},
        {"Ab{", 3, 26, {}}, // "{" is 26 high
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.text);
        std::string const b = responses_s(quality_image(responses_S(r.text)));
        ASSERT_GE(b.size(), 118u);
        EXPECT_EQ(b.substr(0, 2), "BM");
        EXPECT_EQ(u32(b, 2), b.size());
        EXPECT_EQ(u32(b, 10), 118u);
        EXPECT_EQ(u32(b, 18), r.width);
        EXPECT_EQ(u32(b, 22), r.height);
        EXPECT_EQ(uint8_t(b[28]), 4);
        EXPECT_EQ(b.substr(54, 16), std::string("\xff\xff\xff\xff\0\0\0\xff\0\0\xff\xff\0\xff\0\xff", 16));
        for (size_t x = 0; x < r.columns.size(); x++)
            for (size_t y = 0; y < r.columns[x].size(); y++)
                EXPECT_EQ(pixel(b, int(x), int(y)), r.columns[x][y] - '0') << x << "," << y;
    }
    // The width comes from a request path: bounded.
    std::string const wide = responses_s(quality_image(responses_S(std::string(100000, 'z'))));
    EXPECT_EQ(u32(wide, 18), unsigned(quality_image_max_bars));
}

// A request object in a scratch directory, fed as the connection thread
// feeds it, holding ctrl_run_mutex as that thread does.
class Delivery : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    test_support::loopback peer;
    std::unique_ptr<http_request> request;
    str csta_state;

    std::unique_ptr<http_request> fresh()
    {
        auto r = std::make_unique<http_request>(peer.accept());
        EXPECT_GE(r->connection.get_socket(), 0);
        return r;
    }

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-web");
        ASSERT_TRUE(scratch->ok);
        ctrl_run_mutex.lock();
        web_pages::init();
        // No connection thread here to write held answers once their pause
        // is over: the pauses are off.
        for (auto pause : {ctrl_settings::web_redirect_pause, ctrl_settings::web_failure_pause})
            ctrl_write_setting(pause, str("0"));
        request = fresh();
    }
    void TearDown() override
    {
        request.reset();
        for (auto pause : {ctrl_settings::web_redirect_pause, ctrl_settings::web_failure_pause})
            ctrl_write_setting(pause, str());
        ctrl_run_mutex.unlock();
        web_services = web_hooks();
    }
    void feed(std::string const& bytes)
    {
        request->on_input(responses_S(bytes), csta_state, -1);
    }
    std::string queued() { return responses_s(request->connection.get_pending()); }
    // The Cache-Control lines of an answer's header.
    static int cache_controls(std::string const& answer)
    {
        std::string const head = answer.substr(0, answer.find("\r\n\r\n") + 2);
        int n = 0;
        for (size_t at = head.find("\r\nCache-Control:"); at != std::string::npos;
             at = head.find("\r\nCache-Control:", at + 1))
            n++;
        return n;
    }
    static std::string header(std::string const& answer, std::string const& name)
    {
        size_t const a = answer.find("\r\n" + name + ": ");
        if (a == std::string::npos)
            return "-";
        size_t const b = answer.find("\r\n", a + 2);
        return answer.substr(a + name.size() + 4, b - a - name.size() - 4);
    }
};

TEST_F(Delivery, StoredFilesCarryTheirStampAndRevalidate)
{
    ASSERT_EQ(mkdir("html", 0700), 0);
    ASSERT_EQ(mkdir("html/img", 0700), 0);
    ASSERT_TRUE(str("GIF89a-test").write_file(str("html/img/alert.gif")));
    feed("GET /img/alert.gif HTTP/1.1\r\n\r\n");
    std::string const first = queued();
    ASSERT_EQ(first.rfind("HTTP/1.1 200 Ok\r\n", 0), 0u) << first;
    std::string const stamp = header(first, "Last-Modified");
    ASSERT_NE(stamp, "-");
    EXPECT_EQ(header(first, "Keep-Alive"), "timeout=15");
    EXPECT_EQ(header(first, "Cache-Control"), "public");
    EXPECT_EQ(header(first, "Content-Type"), "image/gif");
    EXPECT_EQ(header(first, "Server"), std::string("PBX/") + TOLMUND_VERSION + " (Linux)");
    std::string const body = first.substr(first.find("\r\n\r\n") + 4);
    EXPECT_EQ(header(first, "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(body.substr(0, 3), "GIF");

    struct row {
        std::string since;
        bool not_modified;
    };
    // Five fields are compared; a sixth does not count.
    std::vector<row> const rows = {
        {stamp, true},
        {stamp + " extra", true},
        {"x" + stamp, false},
        {"", false},
    };
    for (row const& r : rows) {
        feed("GET /img/alert.gif HTTP/1.1\r\nIf-Modified-Since: " + r.since + "\r\n\r\n");
        std::string const answer = queued();
        if (r.not_modified) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 304 Not Modified\r\nDate: ", 0), 0u) << answer;
            EXPECT_EQ(answer.find("Content-Length"), std::string::npos) << answer;
            EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
        } else
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 Ok\r\n", 0), 0u) << r.since;
    }
}

TEST_F(Delivery, MissingAndFoundFilesNameThemselvesEscapedAndReportNothing)
{
    static std::vector<std::pair<std::string, bool>> reports;
    reports.clear();
    web_services.authentication_result = [](rtimestamp const&, str const& adr, bool ok, str const&, str const& protocol) {
        reports.push_back({responses_s(protocol), ok});
    };
    feed("GET /img/<script>alert('x')</script>.gif HTTP/1.1\r\n\r\n");
    std::string const answer = queued();
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\nDate: ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("</code> File img/&#60;script&#62;alert(&#39;x&#39;)&#60;/script&#62;.gif not found</p>"),
        std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("<script>"), std::string::npos);
    // A file proves no credential, found or not: the black list hears of
    // neither.
    EXPECT_TRUE(reports.empty());

    ASSERT_EQ(mkdir("html", 0700), 0);
    ASSERT_EQ(mkdir("html/img", 0700), 0);
    ASSERT_TRUE(str("GIF89a-test").write_file(str("html/img/alert.gif")));
    feed("GET /img/alert.gif HTTP/1.1\r\n\r\n");
    EXPECT_EQ(queued().rfind("HTTP/1.1 200 Ok\r\n", 0), 0u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(Delivery, PagesAreNeverCachedAndTheirTypeFollowsTheExtension)
{
    // A disk file below the web root takes the place of the stored one.
    struct row {
        std::string name, type;
    };
    row const rows[] = {
        {"robots.txt", "text/plain"},
    };
    for (row const& r : rows) {
        feed("GET /" + r.name + " HTTP/1.1\r\nIf-Modified-Since: whatever\r\n\r\n");
        std::string const answer = queued();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 Ok\r\nDate: ", 0), 0u) << answer;
        EXPECT_EQ(header(answer, "Content-Type"), r.type);
        EXPECT_EQ(header(answer, "Cache-Control"), "no-store");
        EXPECT_EQ(cache_controls(answer), 1) << answer;
        EXPECT_EQ(header(answer, "Last-Modified"), "-");
    }
}

TEST_F(Delivery, HttpTenClosesAndConnectionCloseToo)
{
    struct row {
        std::string request;
        bool close;
    };
    row const rows[] = {
        {"GET /x.cgi HTTP/1.0\r\n\r\n", true},
        {"GET /x.cgi\r\n\r\n", true},
        {"GET /x.cgi HTTP/0.9\r\n\r\n", false},
        {"GET /x.cgi HTTP/1.1\r\n\r\n", false},
        {"GET /x.cgi HTTP/1.1\r\nConnection: Close\r\n\r\n", true},
        {"GET /x.cgi HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false},
    };
    for (row const& r : rows) {
        request = fresh();
        feed(r.request);
        EXPECT_EQ(request->close_after_reply, r.close) << r.request;
        EXPECT_NE(queued().find(" 500 Loop Detected"), std::string::npos) << r.request;
    }
    // Nothing after the closing request is answered.
    request = fresh();
    feed("GET /x.cgi HTTP/1.0\r\n\r\nGET /x.cgi HTTP/1.1\r\n\r\n");
    std::string const answers = queued();
    EXPECT_EQ(answers.find("HTTP/1.0 500"), 0u);
    EXPECT_EQ(answers.find("HTTP/1.1 500"), std::string::npos) << answers;
}

TEST_F(Delivery, NoSessionPaths)
{
    ASSERT_EQ(mkdir("recordings", 0700), 0);
    ASSERT_EQ(mkdir("tftp", 0700), 0);
    ASSERT_TRUE(str("RIFFwav").write_file(str("recordings/x.wav")));
    ASSERT_TRUE(str("BMpicture").write_file(str("recordings/u3.bmp")));
    ASSERT_TRUE(str("cfg").write_file(str("tftp/a.cfg")));
    struct row {
        std::string request, status, type;
    };
    row const rows[] = {
        // The images store holds the account pictures; a recording beside
        // them is never served from here.
        {"GET /images/u3.bmp HTTP/1.1", "200 Ok", "image/bmp"},
        {"GET /images/x.wav HTTP/1.1", "404 Not Found", "text/html"},
        // A phone's file goes to a phone with credentials (or a trusted
        // address), below.
        {"GET /tftp/a.cfg HTTP/1.1", "401 Unauthorized", "text/plain"},
        {"GET /performance/bcd.bmp HTTP/1.1", "200 Ok", "image/bmp"},
        {"GET /x.cgi HTTP/1.1", "500 Loop Detected", "text/html"},
        {"GET /images/../pbx.xml HTTP/1.1", "403 Permission Denied", "text/html"},
        {"GET /tftp/../../etc/passwd HTTP/1.1", "404 Not Found", "text/html"}, // no file, no provisioning
        {"GET /nothing.gif?x=1 HTTP/1.1", "403 Permission Denied", "text/html"},
        {"DELETE /img/alert.gif HTTP/1.1", "405 Method Not Allowed", "text/plain"},
        {"GET / HTTP/1.1", "302 Moved Temporarily", "text/html"}, // to the login page
        {std::string("GET /images/x.wav\0.gif HTTP/1.1", 31), "400 Bad Request", "text/html"},
        {"GET /images/x.wav\t.gif HTTP/1.1", "400 Bad Request", "text/html"},
        {"GET /images/%2e%2e/pbx.xml HTTP/1.1", "302 Moved Temporarily",
            "text/html"}, // no decoding: a page name, to the login
        {"GET //etc/passwd HTTP/1.1", "403 Permission Denied", "text/html"},
        {"GET /" + std::string(100000, 'a') + "/b.gif HTTP/1.1", "404 Not Found", "text/html"},
    };
    for (row const& r : rows) {
        feed(r.request + "\r\n\r\n");
        std::string const answer = queued();
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + r.status + "\r\n", 0), 0u) << r.request << "\n" << answer;
        EXPECT_EQ(header(answer, "Content-Type"), r.type) << r.request;
        // Exactly one: two lines leave it to each cache which counts.
        EXPECT_EQ(cache_controls(answer), 1) << r.request << "\n" << answer;
    }
    ctrl_write_registry(ctrl_settings::pw_trusted, str("127.0.0.1"), false);
    feed("GET /tftp/a.cfg HTTP/1.1\r\n\r\n");
    std::string const from_trusted = queued();
    EXPECT_EQ(from_trusted.rfind("HTTP/1.1 200 Ok\r\n", 0), 0u) << from_trusted;
    EXPECT_EQ(header(from_trusted, "Content-Type"), "application/octet-stream");
    ctrl_write_registry(ctrl_settings::pw_trusted, str(), false);
    feed("PUT /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(header(queued(), "Allow"), "GET, POST");
    feed("GET /performance/bcd.bmp HTTP/1.1\r\n\r\n");
    std::string const image = queued();
    EXPECT_EQ(image.substr(image.find("\r\n\r\n") + 4), responses_s(quality_image(str("bcd"))));
}

TEST_F(Delivery, SoapWithoutTrustIsAnOrdinaryRequestAndWithTrustAFault)
{
    std::string const soap =
        "POST /x.cgi HTTP/1.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 7\r\n\r\n<a></a>";
    ctrl_write_registry(ctrl_settings::soap_trusted_ip, str("192.0.2.1"), false);
    feed(soap);
    EXPECT_NE(queued().find(" 500 Loop Detected"), std::string::npos);
    ctrl_write_registry(ctrl_settings::soap_trusted_ip, str("127.0.0.1"), false);
    feed(soap);
    EXPECT_NE(queued().find("<faultcode>"), std::string::npos);
    ctrl_write_registry(ctrl_settings::soap_trusted_ip, str("192.0.2.1"), false);
    sessions[str("abcdefghij0123456789")].type = 0;
    feed("POST /x.cgi HTTP/1.1\r\nCookie: session=abcdefghij0123456789\r\nContent-Type: application/xml\r\n"
         "Content-Length: 7\r\n\r\n<a></a>");
    std::string const answer = queued();
    sessions.clear();
    // A session's cookie alone is what a cross-site post carries: without the
    // session's form token the management API refuses it.
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 Permission Denied\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("<faultcode>"), std::string::npos) << answer;
}

TEST_F(Delivery, StreamedFileComesInPiecesAndPipelinedRequestsWait)
{
    std::string content;
    for (int i = 0; i < 70000; i++)
        content += char('a' + i % 26);
    ASSERT_TRUE(responses_S(content).write_file(str("big.bin")));
    feed("GET /x.cgi HTTP/1.1\r\n\r\n");
    (void)queued();
    ASSERT_TRUE(request->send_from_file_descriptor(str("big.bin"), str("application/octet-stream")));
    std::string const head = queued();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 Ok\r\n", 0), 0u);
    EXPECT_EQ(header(head, "Content-Length"), "70000");
    // A request that arrives meanwhile waits for the stream's end.
    feed("GET /x.cgi HTTP/1.1\r\n\r\n");
    EXPECT_EQ(queued(), "");
    std::vector<size_t> pieces;
    std::string body;
    for (;;) {
        str const piece = request->check_filecontent();
        if (piece.empty())
            break;
        pieces.push_back(size_t(piece.length()));
        body += responses_s(piece);
    }
    EXPECT_EQ(pieces, (std::vector<size_t> {30000, 30000, 10000}));
    EXPECT_EQ(body, content);
    EXPECT_FALSE(request->streaming());
    EXPECT_NE(queued().find(" 500 Loop Detected"), std::string::npos);
    EXPECT_FALSE(request->close_after_reply);
}

TEST_F(Delivery, AStreamCutShortClosesTheConnection)
{
    ASSERT_TRUE(responses_S(std::string(50000, 'x')).write_file(str("big.bin")));
    ASSERT_TRUE(request->send_from_file_descriptor(str("big.bin"), str("application/octet-stream")));
    (void)queued();
    EXPECT_EQ(request->check_filecontent().length(), 30000);
    // The file shrinks under the stream.
    ASSERT_EQ(truncate("big.bin", 30000), 0);
    feed("GET /x.cgi HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(request->check_filecontent().empty());
    EXPECT_TRUE(request->close_after_reply);
    EXPECT_EQ(queued(), ""); // the waiting request is not answered on a broken body
    EXPECT_FALSE(request->streaming());
}

TEST_F(Delivery, AnswerTexts)
{
    request->challenge(str("example.com"));
    EXPECT_EQ(queued(), "HTTP/1.1 401 Unauthorized\r\nWww-Authenticate: Basic REALM=\"example.com\"\r\nContent-Type: "
                        "text/plain\r\nCache-Control: no-store\r\nContent-Length: 22\r\n\r\nUnauthorized request\r\n");
    request->return_result(200, str("OK"), str("application/xml"), str("<x/>"));
    EXPECT_EQ(queued(), "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nCache-Control: no-store\r\n"
                        "Content-Length: 4\r\n\r\n<x/>");
    // A file that holds secrets is kept by no cache.
    request->send_private_file(str("<secret/>"), str("application/xml"));
    std::string const secret = queued();
    EXPECT_EQ(header(secret, "Cache-Control"), "no-store");
    EXPECT_EQ(cache_controls(secret), 1) << secret;
    request->send_file(str(), str(), str(), false);
    std::string const empty = queued();
    EXPECT_EQ(header(empty, "Content-Length"), "0");
    EXPECT_EQ(header(empty, "Cache-Control"), "no-cache");
    EXPECT_EQ(empty.substr(empty.size() - 4), "\r\n\r\n");
    EXPECT_EQ(empty.find("Content-Type"), std::string::npos);
    request->redirect_file(str("login.htm?a=\"><script>"), str("abcdefghij0123456789"));
    std::string const redirect = queued();
    EXPECT_EQ(cache_controls(redirect), 1) << redirect;
    EXPECT_EQ(redirect.rfind("HTTP/1.1 302 Moved Temporarily\r\nLocation: login.htm?a=\"><script>\r\n", 0), 0u);
    EXPECT_EQ(header(redirect, "Set-Cookie"), "session=abcdefghij0123456789; Path=/; HttpOnly; SameSite=Lax");
    EXPECT_NE(redirect.find("<a href=\"login.htm?a=&#34;&#62;&#60;script&#62;\">here</a>"), std::string::npos)
        << redirect;
    // A line break in the location splits no header.
    request->redirect_file(str("a\r\nSet-Cookie: x=1"), str());
    std::string const split = queued();
    EXPECT_EQ(header(split.substr(0, split.find("\r\n\r\n") + 2), "Set-Cookie"), "-") << split;
}

// The CTI handlers, as installed at start-up: what they were handed.
struct csta_call {
    int service;
    std::string prefix, body;
};
std::vector<csta_call> csta_calls;

TEST_F(Delivery, CstaFramesAreCutByTheirLengthField)
{
    csta_calls.clear();
    web_services.csta_request = [](int service, str const& prefix, str const& body, int& status, str& text,
                                    str& devices, str& response, str& state, int socket) {
        csta_calls.push_back({service, responses_s(prefix), responses_s(body)});
        response = csta_frame(prefix.substr(4, 4), str("<ok/>"));
        devices = str("d1");
    };
    web_services.csta_devices_message = [](str const& devices, str& message) { message = str("DEV:") + devices; };
    std::string const xml = "<?xml version=\"1.0\"?><csta:MakeCall xmlns:csta=\"x\"><callingDevice>1</callingDevice>"
                            "</csta:MakeCall>";
    std::string const frame = responses_s(csta_frame(str("0042"), responses_S(xml)));
    // Split inside the length field, inside the element, and two frames in
    // one read after that.
    std::vector<std::vector<std::string>> const splits = {
        {frame.substr(0, 3), frame.substr(3)},
        {frame.substr(0, 20), frame.substr(20, 30), frame.substr(50)},
        {frame + frame},
    };
    for (auto const& parts : splits) {
        request = fresh();
        csta_calls.clear();
        for (size_t i = 0; i < parts.size(); i++) {
            feed(parts[i]);
            if (i + 1 < parts.size()) {
                EXPECT_TRUE(csta_calls.empty()) << i;
            }
        }
        size_t const frames = parts.size() == 1 ? 2 : 1;
        ASSERT_EQ(csta_calls.size(), frames);
        for (auto const& c : csta_calls) {
            EXPECT_EQ(c.service, 18);
            EXPECT_EQ(c.prefix, frame.substr(0, 8));
            EXPECT_EQ(c.body, "<callingDevice>1</callingDevice>");
        }
        std::string answers;
        for (size_t i = 0; i < frames; i++)
            answers += responses_s(csta_frame(str("0042"), str("<ok/>")));
        EXPECT_EQ(queued(), answers);
    }
    // A connection that began with a bare element stays bare: text before
    // the next element is no length field, however the reads fall.
    request = fresh();
    csta_calls.clear();
    feed("<MakeCal");
    feed("l/>x");           // stray text: its element is dropped
    feed("<MakeCall/>");
    feed("<MakeCall/>");
    EXPECT_EQ(csta_calls.size(), 2u);
    EXPECT_TRUE(request->input.empty());

    // GetSwitchingFunctionDevices: the device list follows its answer.
    request = fresh();
    feed(responses_s(csta_frame(str("0007"), str("<GETSWITCHINGFUNCTIONDEVICES/>"))));
    EXPECT_EQ(queued(), responses_s(csta_frame(str("0007"), str("<ok/>"))) + "DEV:d1");
}

TEST_F(Delivery, CstaWithoutItsServiceIsAnsweredNotSupported)
{
    struct row {
        std::string name;
        int index;
    };
    row const rows[] = {{"StartApplicationSession", 1}, {"makecall", 18}, {"DirectedPickupCall", 29},
        {"x:GetCSTAFeatures", 6}, {"GetCSTAFeature", 0}, {"Unknown", 0}, {"", 0}};
    for (row const& r : rows)
        EXPECT_EQ(csta_service_index(element_local_name(responses_S(r.name))), r.index) << r.name;
    feed(responses_s(csta_frame(str("0001"), str("<MakeCall><x/></MakeCall>"))));
    std::string const answer = queued();
    EXPECT_EQ(answer.substr(4, 4), "0001");
    EXPECT_EQ(size_t(uint8_t(answer[2]) << 8 | uint8_t(answer[3])), answer.size());
    EXPECT_NE(answer.find("<operation>serviceNotSupported</operation>"), std::string::npos) << answer;
    EXPECT_FALSE(request->close_after_reply);
    // A length shorter than the header can never be cut: the connection ends.
    request = fresh();
    feed(std::string("\0\0\0\3abcd<x/>", 12));
    EXPECT_TRUE(request->close_after_reply);
}

TEST_F(Delivery, LdapWithoutItsServerClosesTheConnection)
{
    request->protocol = http_request::protocol_ldap;
    feed(std::string("\x30\x0c\x02\x01\x01\x60\x07\x02\x01\x03\x04\x00\x80\x00", 14));
    EXPECT_TRUE(request->close_after_reply);
    EXPECT_TRUE(request->input.empty());
}

TEST_F(Delivery, TftpFilesArePutWhenAllowedAndStreamedWhenLarge)
{
    ASSERT_EQ(mkdir("tftp", 0700), 0);
    // One phone account, 41@localhost with the web password "pw".
    web_services.find_domain = [](str const& name) { return name == "localhost" ? 1 : 0; };
    web_services.find_login_account = [](str const& name, str const&, int domain, login_account& out) {
        if (domain != 1 || name != "41")
            return false;
        out.account = 7;
        out.domain = 1;
        out.extension = true;
        out.web_pass = str("pw");
        return true;
    };
    static bool phone_net;
    phone_net = false;
    web_services.phone_network = [](str const&) { return phone_net; };
    std::string const good = "Authorization: Basic " + responses_s(utils::encode64(str("41@localhost:pw"), 2147483647)) + "\r\n";
    std::string const bad = "Authorization: Basic " + responses_s(utils::encode64(str("41@localhost:no"), 2147483647)) + "\r\n";
    struct row {
        std::string setting, trusted, auth, path, written; // written: the file's name below tftp, or "" for none
        bool phone_network = false;
    };
    row const rows[] = {
        {"false", "127.0.0.1", good, "tftp/a.cfg", ""},
        {"true", "127.0.0.1", good, "tftp/a.cfg", "a.cfg"},
        {"true", "192.0.2.1\n127.0.0.1", good, "tftp/a.cfg", "a.cfg"},
        // A trusted address still gives its credentials.
        {"true", "127.0.0.1", "", "tftp/a.cfg", ""},
        {"true", "127.0.0.1", bad, "tftp/a.cfg", ""},
        // Credentials from a network that is neither trusted nor a phones'.
        {"true", "", good, "tftp/a.cfg", ""},
        // From a phones' network an account's credentials write no file of
        // the system: that is the system administrator's.
        {"true", "", good, "tftp/a.cfg", "", true},
        {"true", "127.0.0.1 [::1]", good, "tftp/a.cfg", ""},
        {"true", "127.0.0.1", good, "tftp/../pbx.xml", ""},
        {"true", "127.0.0.1", good, "tftp/.hidden", ""},
        {"true", "127.0.0.1", good, "tftp/x:y", ""},
    };
    for (row const& r : rows) {
        ctrl_write_registry(ctrl_settings::tftp_write, str(r.setting.c_str()), false);
        ctrl_write_registry(ctrl_settings::pw_trusted, str(r.trusted.c_str()), false);
        phone_net = r.phone_network;
        feed("PUT /" + r.path + " HTTP/1.1\r\nHost: localhost\r\n" + r.auth + "Content-Length: 4\r\n\r\nbody");
        std::string const answer = queued();
        // A refused upload says so.
        char const* const status = r.written.empty() ? "HTTP/1.1 403 Forbidden\r\n" : "HTTP/1.1 200 Ok\r\n";
        EXPECT_EQ(answer.rfind(status, 0), 0u) << r.path << " " << r.trusted << "\n" << answer;
        if (!r.written.empty()) {
            EXPECT_EQ(header(answer, "Content-Length"), "0");
        }
        if (!r.written.empty())
            EXPECT_EQ(responses_s(str::read_file(str(("tftp/" + r.written).c_str()), true)), "body") << r.path;
        else
            EXPECT_FALSE(str::file_exists(str(("tftp/" + r.path.substr(5)).c_str()))) << r.path << " " << r.trusted;
        unlink("tftp/a.cfg");
    }
    EXPECT_FALSE(str::file_exists(str("pbx.xml")));
    ctrl_write_registry(ctrl_settings::tftp_write, str("false"), false);
    // Read from a trusted address (a phone would give its credentials).
    ctrl_write_registry(ctrl_settings::pw_trusted, str("127.0.0.1"), false);

    // 240000 bytes and more: streamed after a header of its own.
    std::string big(240000, 'b');
    big[0] = 'B';
    ASSERT_TRUE(responses_S(big).write_file(str("tftp/big.cfg")));
    feed("GET /tftp/big.cfg HTTP/1.1\r\n\r\n");
    std::string const head = queued();
    EXPECT_EQ(header(head, "Content-Length"), "240000");
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    std::string body;
    for (str piece; !(piece = request->check_filecontent()).empty();)
        body += responses_s(piece);
    EXPECT_EQ(body, big);

    // Neither a file nor a provisioning service: not found.
    feed("GET /tftp/none.cfg HTTP/1.1\r\n\r\n");
    EXPECT_EQ(queued().rfind("HTTP/1.1 404 Not Found", 0), 0u);
    feed("GET /tftp/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(queued().rfind("HTTP/1.1 404 Not Found", 0), 0u);
    ctrl_write_registry(ctrl_settings::pw_trusted, str(), false);
}

TEST_F(Delivery, ProvisioningRequestsReachTheirService)
{
    static std::vector<std::string> names;
    names.clear();
    web_services.process_provisioning = [](http_request& r, str const& name, str const&, std::map<str, str>& a) {
        names.push_back(responses_s(name) + "|" + responses_s(a[str("mac")]));
        r.send_file(str("cfg"), str("text/plain"), str(), true);
    };
    web_services.matches_ua = [](str const& ua) { return ua == "Phone/1.0"; };
    ASSERT_EQ(mkdir("tftp", 0700), 0);
    ASSERT_TRUE(responses_S(std::string(300000, 'p')).write_file(str("tftp/phone.cfg")));
    // Each answer taken as the connection thread writes it: the next
    // request waits until then.
    for (char const* q : {"GET /prov/001565000000.cfg?mac=0015 HTTP/1.1\r\n\r\n",
             "GET /provisioning/a.xml HTTP/1.1\r\n\r\n", "GET /other.cfg HTTP/1.1\r\nUser-Agent: Phone/1.0\r\n\r\n"}) {
        feed(q);
        (void)queued();
    }
    EXPECT_EQ(names, (std::vector<std::string> {"001565000000.cfg|0015", "a.xml|", "other.cfg|"}));
    (void)queued();
    // A phone's own file on disk goes out as it is, to a phone that
    // authenticates (here: from a trusted address).
    feed("GET /phone.cfg HTTP/1.1\r\nUser-Agent: Phone/1.0\r\n\r\n");
    EXPECT_EQ(queued().rfind("HTTP/1.1 401 Unauthorized", 0), 0u);
    ctrl_write_registry(ctrl_settings::pw_trusted, str("127.0.0.1"), false);
    feed("GET /phone.cfg HTTP/1.1\r\nUser-Agent: Phone/1.0\r\n\r\n");
    EXPECT_EQ(header(queued(), "Content-Length"), "300000");
    EXPECT_TRUE(request->streaming());
    ctrl_write_registry(ctrl_settings::pw_trusted, str(), false);
}

}
