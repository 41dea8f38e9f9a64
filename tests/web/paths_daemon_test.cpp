// The request paths of the running daemon, spoken with curl over HTTP and
// HTTPS and with plain sockets where a browser would not send the bytes:
// logout, post.htm, the trusted address, click-to-dial, the downloads and a
// table of hostile requests.

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/gsm_wav.h"
#include "tests/support/sip_peer.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"
#include "media/audiofile.h"

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::tcp_client;

namespace {

// An answer read from curl's output: the shared reader's fields, and the
// status code alone.
struct answer : test_support::http_answer {
    // The code alone ("302"); "-" when nothing came.
    std::string code() const { return status.size() >= 12 ? status.substr(9, 3) : "-"; }
};

// Splits curl's "-i" output: the last header block (after any interim
// answer) and the body.
answer split(std::string const& out)
{
    answer a;
    size_t const end = out.find("\r\n\r\n");
    if (end == std::string::npos)
        return a;
    a.head = out.substr(0, end + 2);
    a.status = a.head.substr(0, a.head.find("\r\n"));
    a.body = out.substr(end + 4);
    return a;
}

// One plain request on a connection of its own.
answer ask(int port, std::string const& request, std::chrono::milliseconds timeout = 20s)
{
    tcp_client c;
    if (!c.connect(port) || !c.send(request))
        return answer();
    size_t end;
    while ((end = c.received.find("\r\n\r\n")) == std::string::npos)
        if (!c.read_at_least(c.received.size() + 1, timeout))
            return answer();
    answer out = split(c.received);
    std::string const length = out.header("Content-Length");
    size_t const n = length == "-" ? 0 : std::stoul(length);
    if (c.read_at_least(end + 4 + n, timeout))
        out.body = c.received.substr(end + 4, n);
    return out;
}

std::string form_escape(std::string const& v)
{
    std::string out;
    for (unsigned char c : v) {
        if (isalnum(c) || c == '.' || c == '-' || c == '_')
            out += char(c);
        else {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string paths_base64(std::string const& in)
{
    static char const t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {t[v >> 18], t[v >> 12 & 63], t[v >> 6 & 63], t[v & 63]};
    }
    if (in.size() - i == 1) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {t[v >> 18], t[v >> 12 & 63], '=', '='};
    } else if (in.size() - i == 2) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {t[v >> 18], t[v >> 12 & 63], t[v >> 6 & 63], '='};
    }
    return out;
}

class Paths : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    std::string curl;
    void SetUp() override
    {
        REQUIRE_TOOL("curl");
        curl = find_program("curl");
        o.settings["blacklist_attempts"] = "1000";
        o.rows = test_support::two_extensions(
            {{"web_pass", "pw-41-user"}}, {{"web_pass", "pw-42-admin"}, {"admin", "true"}});
    }
    // The pages come from the web root on disk, which stands before the
    // built-in store: what a page shows is then known here.
    void start()
    {
        ASSERT_TRUE(d.start(o)) << d.error;
        ASSERT_EQ(mkdir((d.dir() + "/html").c_str(), 0700), 0);
        for (char const* page : {"login.htm", "reg_index.htm", "dom_index.htm", "usr_index.htm", "remote_call.htm",
                 "pac_logout.htm", "reg_status.htm"})
            std::ofstream(d.dir() + "/html/" + page)
                << "<html><body>page " << page << (page == std::string("login.htm") ? " login_password" : "")
                << "</body></html>\n";
    }
    std::string base(bool https) const
    {
        return https ? "https://127.0.0.1:" + std::to_string(d.https_port)
                     : "http://127.0.0.1:" + std::to_string(d.http_port);
    }
    // One request with curl; cookie is the value of the cookie "session",
    // data a url-encoded body (a POST).
    answer fetch(bool https, std::string const& path, std::string const& cookie = "", std::string const& data = "",
        std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"-k", "-s", "-S", "-i", "--max-time", "20"};
        if (!cookie.empty())
            args.insert(args.end(), {"-H", "Cookie: session=" + cookie});
        if (!data.empty())
            args.insert(args.end(), {"--data", data});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(base(https) + path);
        child_result const c = run_child(curl, args, "/", 30s);
        EXPECT_TRUE(c.exited && c.exit_code == 0) << path << ": " << c.err;
        return split(c.out);
    }
    std::string admin_password()
    {
        std::string const text = d.read_file("initial_admin_password.txt");
        return text.substr(0, text.find('\n'));
    }
    // A logged-in session's id.
    std::string login(bool https, std::string const& account, std::string const& password, std::string const& type)
    {
        std::string const anonymous = fetch(https, "/").cookie();
        answer const in = fetch(https, "/login.htm", anonymous,
            "login_account=" + form_escape(account) + "&login_password=" + form_escape(password) +
                "&login_type=" + type + "&login=x");
        EXPECT_EQ(in.code(), "302") << in.head;
        return in.cookie();
    }
    static bool login_page(answer const& a) { return a.body.find("login_password") != std::string::npos; }
    // The token a built-in page of the session gives its forms.
    std::string form_token(std::string const& cookie, std::string const& page)
    {
        return test_support::form_token_in(fetch(false, page, cookie).body);
    }
};

TEST_F(Paths, LogoutEndsTheSessionOverHttpAndHttps)
{
    start();
    for (bool https : {false, true}) {
        answer const first = fetch(https, "/");
        EXPECT_EQ(first.code(), "302");
        EXPECT_EQ(first.header("Location"), "login.htm");
        EXPECT_EQ(first.cookie().size(), 20u) << first.head;
        std::string const id = login(https, "admin", admin_password(), "system");
        ASSERT_EQ(id.size(), 20u);
        answer const home = fetch(https, "/reg_index.htm", id);
        EXPECT_EQ(home.code(), "200") << home.head;
        EXPECT_FALSE(login_page(home)) << https;
        EXPECT_EQ(fetch(https, "/pbx.tar", id).header("Content-Type"), "application/x-tar");

        answer const out = fetch(https, "/logout.htm", id);
        EXPECT_EQ(out.code(), "200") << out.head;
        EXPECT_TRUE(login_page(out)) << out.body.substr(0, 300);
        // The old cookie opens nothing any more: the login page again.
        for (char const* page : {"/reg_index.htm", "/"}) {
            answer const again = fetch(https, page, id);
            EXPECT_TRUE(login_page(again)) << page << "\n" << again.head << again.body;
        }
        EXPECT_NE(fetch(https, "/pbx.tar", id).header("Content-Type"), "application/x-tar");
    }

    // The console's logout: the page of its own, and its session is a
    // user's no more.
    answer const pac = fetch(false, "/pac_login.htm", "", "login_account=41%40localhost&login_password=pw-41-user");
    EXPECT_EQ(pac.header("Location"), "pac_user.htm") << pac.head;
    std::string const console = pac.cookie();
    ASSERT_EQ(console.size(), 20u);
    EXPECT_FALSE(login_page(fetch(false, "/usr_index.htm", console)));
    answer const out = fetch(false, "/pac_logout.htm", console);
    EXPECT_NE(out.body.find("page pac_logout.htm"), std::string::npos) << out.head;
    EXPECT_TRUE(login_page(fetch(false, "/usr_index.htm", console)));
}

TEST_F(Paths, PostHtmTakesCredentialsFromTheBodyAndFromTheQueryOnlyOverHttps)
{
    o.settings["log_level"] = "9"; // every line, to show none carries the password
    start();
    std::string const pw = admin_password();
    std::string const refused = "Please use parameters";
    struct row {
        bool https;
        std::string query, body;
        bool accepted;
    };
    row const rows[] = {
        {false, "", "user=admin&pass=" + form_escape(pw) + "&file=reg_status.htm", true},
        {false, "?user=admin&pass=" + form_escape(pw) + "&file=reg_status.htm", "", false},
        {true, "?user=admin&pass=" + form_escape(pw) + "&file=reg_status.htm", "", true},
        {false, "", "user=admin&pass=wrong&file=reg_status.htm", false},
        {false, "", "user=root&pass=" + form_escape(pw) + "&file=reg_status.htm", false},
        {false, "", "user=admin&pass=" + form_escape(pw), false}, // no file
    };
    for (row const& r : rows) {
        answer const a =
            r.body.empty() ? fetch(r.https, "/post.htm" + r.query) : fetch(r.https, "/post.htm" + r.query, "", r.body);
        if (r.accepted) {
            // The form action of an administrator's session: the page.
            EXPECT_EQ(a.code(), "200") << r.query << r.body << "\n" << a.head;
            EXPECT_NE(a.body.find("page reg_status.htm"), std::string::npos) << r.query << r.body << "\n" << a.body;
        } else {
            EXPECT_EQ(a.code(), "404") << r.query << r.body << "\n" << a.head;
            EXPECT_NE(a.body.find(refused), std::string::npos) << r.query << r.body;
        }
        EXPECT_EQ(a.cookie(), "-"); // the session lived for this request only
    }
    // The password never reaches a log line.
    EXPECT_EQ(d.output().find(pw), std::string::npos);
}

TEST_F(Paths, ATrustedAddressIsLoggedInAsAdministrator)
{
    o.settings["pw_trusted"] = "192.0.2.7\n127.0.0.1";
    start();
    answer const a = fetch(false, "/");
    EXPECT_EQ(a.code(), "302");
    EXPECT_EQ(a.header("Location"), "reg_index.htm") << a.head;
    std::string const id = a.cookie();
    ASSERT_EQ(id.size(), 20u) << a.head;
    answer const home = fetch(false, "/reg_index.htm", id);
    EXPECT_EQ(home.code(), "200");
    EXPECT_FALSE(login_page(home));
    EXPECT_EQ(fetch(false, "/pbx.tar", id).header("Content-Type"), "application/x-tar");
    // Credentials in the query count from here too.
    answer const post =
        fetch(false, "/post.htm?user=admin&pass=" + form_escape(admin_password()) + "&file=reg_status.htm");
    EXPECT_NE(post.body.find("page reg_status.htm"), std::string::npos) << post.head << post.body;
}

TEST_F(Paths, ArchivesAndGraphsOnlyForTheAdministrator)
{
    start();
    std::string const admin = login(false, "admin", admin_password(), "system");
    std::string const user = login(false, "41", "pw-41-user", "user");
    std::string const domain_admin = login(false, "42", "pw-42-admin", "domain");
    answer const tar = fetch(false, "/pbx.tar", admin);
    EXPECT_EQ(tar.code(), "200");
    EXPECT_EQ(tar.header("Content-Type"), "application/x-tar");
    ASSERT_GT(tar.body.size(), 512u);
    EXPECT_NE(tar.body.find("pbx.xml"), std::string::npos);
    answer const by_id = fetch(false, "/domain.tar?domain=1", admin);
    answer const by_name = fetch(false, "/domain.tar?domain=localhost", admin);
    EXPECT_EQ(by_id.header("Content-Type"), "application/x-tar") << by_id.head;
    EXPECT_EQ(by_id.body.size(), by_name.body.size());
    EXPECT_NE(fetch(false, "/domain.tar?domain=99", admin).header("Content-Type"), "application/x-tar");
    // The archives and the configuration document carry every password in
    // clear: no cache keeps them.
    answer const config = fetch(false, "/config.xml", admin);
    EXPECT_EQ(config.code(), "200") << config.head;
    for (answer const* secret : {&tar, &by_id, &config}) {
        EXPECT_EQ(secret->header("Cache-Control"), "no-store") << secret->head;
        EXPECT_EQ(secret->head.find("Cache-Control", secret->head.find("Cache-Control") + 1), std::string::npos)
            << secret->head;
    }
    EXPECT_EQ(fetch(false, "/mos.bmp", admin).header("Content-Type"), "image/bmp");

    struct row {
        std::string page;
        std::string const* session;
    };
    row const rows[] = {
        {"/pbx.tar", &user},
        {"/pbx.tar", &domain_admin},
        {"/domain.tar?domain=1", &user},
        {"/domain.tar?domain=1", &domain_admin},
        {"/performance.bmp", &user},
        {"/calls.bmp", &domain_admin},
        {"/certificate.cert?id=1", &user},
    };
    for (row const& r : rows) {
        answer const a = fetch(false, r.page, *r.session);
        EXPECT_EQ(a.code(), "403") << r.page << "\n" << a.head;
        EXPECT_NE(a.header("Content-Type"), "application/x-tar");
        EXPECT_NE(a.header("Content-Type"), "image/bmp");
    }
    // Without a session: nothing of it.
    answer const none = fetch(false, "/pbx.tar");
    EXPECT_NE(none.code(), "200") << none.head;
    EXPECT_NE(none.header("Content-Type"), "application/x-tar");
}

TEST_F(Paths, MessagesGoToTheirOwnerAndTheDomainsAdministratorOnly)
{
    o.rows.push_back(
        {"messages", 1, {{"user", "1"}, {"filename", "recordings/msg1.wav"}, {"new", "true"}, {"callid", "c1"}}});
    o.rows.push_back({"messages", 2, {{"user", "2"}, {"filename", "recordings/msg2.wav"}, {"callid", "c2"}}});
    // A row naming a file outside the recordings.
    o.rows.push_back({"messages", 3, {{"user", "1"}, {"filename", "pbx.xml"}, {"callid", "c3"}}});
    // The files are there before the start, which checks the rows.
    ASSERT_TRUE(d.prepare());
    ASSERT_EQ(mkdir((d.dir() + "/recordings").c_str(), 0700), 0);
    std::string const one = "RIFF-message-one", two = "RIFF-message-two";
    std::ofstream(d.dir() + "/recordings/msg1.wav", std::ios::binary) << one;
    std::ofstream(d.dir() + "/recordings/msg2.wav", std::ios::binary) << two;
    start();

    std::string const user = login(false, "41", "pw-41-user", "user");
    std::string const domain_admin = login(true, "42", "pw-42-admin", "domain");
    answer const own = fetch(false, "/message.wav?msg=1", user);
    EXPECT_EQ(own.code(), "200");
    EXPECT_EQ(own.header("Content-Type"), "audio/wav");
    EXPECT_EQ(own.body, one);
    // Heard, the message is read, and the owner's indicator says so: one new
    // (the row of pbx.xml) and one saved.
    std::string const portal = fetch(false, "/pac_user.htm", user).body;
    EXPECT_NE(portal.find("<dd id=\"me_vm\">1/1 (0/0)</dd>"), std::string::npos) << portal;
    struct row {
        bool https;
        std::string page;
        std::string const* session;
    };
    row const refused[] = {
        {false, "/message.wav?msg=2", &user},
        {false, "/message.wav?msg=3", &user},
        {false, "/message.wav?msg=9", &user},
        {false, "/images/msg2.wav", &user},
        {false, "/images/msg2.wav", nullptr},
        {false, "/message.wav?msg=2", nullptr},
    };
    for (row const& r : refused) {
        answer const a = fetch(r.https, r.page, r.session ? *r.session : "");
        EXPECT_NE(a.code(), "200") << r.page << "\n" << a.head;
        EXPECT_EQ(a.body.find("RIFF-message"), std::string::npos) << r.page;
        EXPECT_EQ(a.body.find("<pw_pass>"), std::string::npos) << r.page;
    }
    // The domain's administrator may hear both.
    EXPECT_EQ(fetch(true, "/message.wav?msg=2", domain_admin).body, two);
    EXPECT_EQ(fetch(true, "/message.wav?msg=1", domain_admin).body, one);
}

// A GSM 6.10 WAV file as recordings are stored: 65-byte blocks of two
// frames, `seconds` long, its audio from a fixed pseudo-random sequence.
std::string gsm_recording(int seconds)
{
    uint32_t const data = uint32_t(seconds) * 25 * 65;
    std::string w = test_support::gsm_wav_header(uint32_t(seconds) * 25);
    uint32_t x = 12345;
    for (uint32_t i = 0; i < data; i++) {
        x = x * 1103515245 + 12345;
        w += char(x >> 16);
    }
    return w;
}

TEST_F(Paths, AnHourLongRecordingDownloadsWholeWhileTheLoginPageAnswers)
{
    o.rows.push_back({"messages", 1, {{"user", "1"}, {"filename", "recordings/msg1.wav"}, {"callid", "c1"}}});
    ASSERT_TRUE(d.prepare());
    ASSERT_EQ(mkdir((d.dir() + "/recordings").c_str(), 0700), 0);
    std::string const stored = gsm_recording(3600);
    std::ofstream(d.dir() + "/recordings/msg1.wav", std::ios::binary) << stored;
    start();
    str const expected_s = wav_for_browser(str(stored.data(), int(stored.size())));
    std::string const expected(reinterpret_cast<char const*>(expected_s.bytes()), size_t(expected_s.length()));
    ASSERT_EQ(expected.size(), 44u + 3600u * 25 * 640);

    std::string const user = login(false, "41", "pw-41-user", "user");
    // The browser reads slowly, from an address of its own: a few seconds
    // for the whole hour, during which the exchange answers as ever.
    std::string const file = d.dir() + "/downloaded.wav";
    child_result download;
    std::thread reader([&] {
        download = run_child(curl,
            {"-s", "-S", "--interface", "127.0.0.2", "--limit-rate", "12M", "--max-time", "120", "-o", file, "-H",
                "Cookie: session=" + user, "http://127.0.0.1:" + std::to_string(d.http_port) + "/message.wav?msg=1"},
            "/", 150s);
    });
    std::atomic<bool> done {false};
    std::thread watch([&] {
        reader.join();
        done = true;
    });
    std::chrono::milliseconds slowest {0};
    int asked = 0;
    while (!done) {
        auto const t0 = std::chrono::steady_clock::now();
        // A browser without a session is sent to the login page.
        answer const page = ask(d.http_port, "GET /login.htm HTTP/1.1\r\nHost: pbx\r\n\r\n", 10s);
        auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(page.header("Location"), "login.htm") << page.head;
        slowest = std::max(slowest, took);
        asked++;
        std::this_thread::sleep_for(20ms);
    }
    watch.join();
    EXPECT_TRUE(download.exited && download.exit_code == 0) << download.err;
    EXPECT_GT(asked, 10);
    EXPECT_LT(slowest.count(), 500) << asked << " requests";
    std::string const got = d.read_file("downloaded.wav");
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);

    // Over HTTPS the pieces go through the connection's TLS engine alike.
    child_result const secure = run_child(curl,
        {"-k", "-s", "-S", "--max-time", "120", "-o", d.dir() + "/secure.wav", "-H", "Cookie: session=" + user,
            base(true) + "/message.wav?msg=1"},
        "/", 150s);
    EXPECT_TRUE(secure.exited && secure.exit_code == 0) << secure.err;
    std::string const over_tls = d.read_file("secure.wav");
    ASSERT_EQ(over_tls.size(), expected.size());
    EXPECT_TRUE(over_tls == expected);
}

TEST_F(Paths, ClickToDialRingsTheUsersOwnPhone)
{
    // The phone of 41 registers without credentials.
    o.settings["allow_empty_passwords"] = "true";
    for (auto& row : o.rows)
        if (row.table == "extensions")
            row.columns.push_back({"password", ""});
    start();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    phone.send(test_support::register_request("41"));
    ASSERT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << phone.error;

    std::string const user = login(false, "41", "pw-41-user", "user");
    // The call button of the user's pages posts with the session's token.
    std::string const token = "form_token=" + form_token(user, "/usr_settings.htm");
    answer const linked = fetch(false, "/remote_call.htm?dest=42", user);
    EXPECT_EQ(linked.code(), "401") << "a link of another site started a call\n" << linked.head;
    answer const page = fetch(false, "/remote_call.htm?dest=42", user, token);
    EXPECT_NE(page.code(), "401") << page.head;
    EXPECT_NE(page.code(), "403") << page.head;
    auto const rung = phone.expect("INVITE ", {}, 10s);
    ASSERT_TRUE(rung) << phone.error;
    // The phone sees the call as its own call to the destination.
    EXPECT_NE(rung->header("From").find("sip:41@"), std::string::npos) << rung->raw;
    EXPECT_NE(rung->header("To").find("sip:42@"), std::string::npos) << rung->raw;
    phone.send("SIP/2.0 486 Busy Here\r\nVia: " + rung->header("Via") + "\r\nFrom: " + rung->header("From") +
        "\r\nTo: " + rung->header("To") + ";tag=x1\r\nCall-ID: " + rung->header("Call-ID") +
        "\r\nCSeq: " + rung->header("CSeq") + "\r\nContent-Length: 0\r\n\r\n");

    // The portal's page names the call it started: the Call-ID of the
    // INVITE that rings the user's phone.
    answer const portal = fetch(false, "/pac_remote_call.htm?dest=42", user, token);
    std::string const mark = "data-call-id=\"";
    size_t const at = portal.body.find(mark);
    ASSERT_NE(at, std::string::npos) << portal.body;
    size_t const from = at + mark.size();
    std::string const portal_call = portal.body.substr(from, portal.body.find('"', from) - from);
    EXPECT_FALSE(portal_call.empty());
    bool seen = false;
    for (int i = 0; i < 10 && !seen; i++) {
        auto const invite = phone.expect("INVITE ", {}, 10s);
        if (!invite)
            break;
        if (invite->header("Call-ID") != portal_call)
            continue;
        seen = true;
        EXPECT_NE(invite->header("To").find("sip:42@"), std::string::npos) << invite->raw;
        phone.send("SIP/2.0 486 Busy Here\r\nVia: " + invite->header("Via") + "\r\nFrom: " + invite->header("From") +
            "\r\nTo: " + invite->header("To") + ";tag=x2\r\nCall-ID: " + portal_call +
            "\r\nCSeq: " + invite->header("CSeq") + "\r\nContent-Length: 0\r\n\r\n");
    }
    EXPECT_TRUE(seen) << portal_call << " " << phone.error;

    // Another account's phone is not the user's to ring.
    answer const other = fetch(false, "/remote_call.htm?dest=43&src=42", user, token);
    EXPECT_EQ(other.code(), "403") << other.head;

    // The credentials of the link: from the query only over HTTPS, from a
    // header everywhere.
    std::string const link = "/remote_call.htm?user=41%40localhost&dest=42&auth=41%40localhost%3Apw-41-user";
    answer const plain = fetch(false, link);
    EXPECT_EQ(plain.code(), "401") << plain.head;
    EXPECT_EQ(plain.header("Www-Authenticate"), "Basic REALM=\"localhost\"") << plain.head;
    EXPECT_NE(fetch(true, link).code(), "401");
    EXPECT_NE(fetch(false, "/remote_call.htm?user=41%40localhost&dest=42", "", "",
                  {"-H", "Authorization: Basic " + paths_base64("41@localhost:pw-41-user")})
                  .code(),
        "401");
    // One new call each (an unanswered INVITE may come again).
    std::set<std::string> calls;
    while (calls.size() < 2) {
        auto const again = phone.expect("INVITE ", {}, 10s);
        if (!again)
            break;
        if (again->header("Call-ID") != rung->header("Call-ID") && again->header("Call-ID") != portal_call)
            calls.insert(again->header("Call-ID"));
    }
    EXPECT_EQ(calls.size(), 2u) << phone.error;

}

// Requests a browser would not send, and their status lines.
TEST_F(Paths, HostileRequests)
{
    o.settings["soap_trusted_ip"] = "192.0.2.1";
    o.settings["log_level"] = "9"; // every line, to show none carries a session id
    start();
    std::string const admin = login(false, "admin", admin_password(), "system");
    std::string const anonymous = "Cookie: session=" + fetch(false, "/").cookie() + "\r\n";
    std::string const host = "Host: 127.0.0.1:" + std::to_string(d.http_port) + "\r\n";
    std::string const cookie = "Cookie: session=" + admin + "\r\n";
    std::string const form = "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 6\r\n\r\nsave=1";
    struct row {
        std::string request, status;
    };
    row const rows[] = {
        {"BREW / HTTP/1.1\r\n" + host + "\r\n", "405 Method Not Allowed"},
        {"PUT /reg_index.htm HTTP/1.1\r\n" + host + cookie + "Content-Length: 0\r\n\r\n", "405 Method Not Allowed"},
        {"DELETE /pbx.tar HTTP/1.1\r\n" + host + cookie + "\r\n", "405 Method Not Allowed"},
        {"GET /../pbx.xml HTTP/1.1\r\n" + host + "\r\n", "302 Moved Temporarily"}, // to the login
        {"GET /../pbx.xml HTTP/1.1\r\n" + host + cookie + "\r\n", "404 Not Found"},
        {"GET /images/../pbx.xml HTTP/1.1\r\n" + host + "\r\n", "403 Permission Denied"},
        {"GET //etc/passwd HTTP/1.1\r\n" + host + "\r\n", "403 Permission Denied"},
        {"GET /images/%2e%2e%2fpbx.xml HTTP/1.1\r\n" + host + "\r\n", "302 Moved Temporarily"}, // not decoded: a page
        {"GET /tftp/..%2fpbx.xml HTTP/1.1\r\n" + host + "\r\n", "404 Not Found"},
        {"GET /images/msg1.wav HTTP/1.1\r\n" + host + "\r\n", "404 Not Found"},
        {"GET /x.cgi HTTP/1.1\r\n" + host + "\r\n", "500 Loop Detected"},
        // A page of another site posting with the administrator's cookie.
        {"POST /reg_settings.htm HTTP/1.1\r\n" + host + cookie + "Origin: http://evil.example\r\n" + form,
            "403 Permission Denied"},
        {"POST /reg_settings.htm HTTP/1.1\r\n" + host + cookie + "Origin: null\r\n" + form, "403 Permission Denied"},
        {"POST /reg_settings.htm HTTP/1.1\r\n" + host + cookie + "Referer: http://evil.example/x.htm\r\n" + form,
            "403 Permission Denied"},
        // Without the session's token, from wherever it comes.
        {"POST /reg_settings.htm HTTP/1.1\r\n" + host + cookie + form, "403 Permission Denied"},
        {"POST /login.htm HTTP/1.1\r\n" + host + "Origin: https://evil.example:443\r\n" + form,
            "403 Permission Denied"},
        // A SOAP body without trust and without a logged-in session is an
        // ordinary request.
        {"POST /x.cgi HTTP/1.1\r\n" + host + "Content-Type: text/xml\r\nContent-Length: 7\r\n\r\n<a></a>",
            "500 Loop Detected"},
        {"POST /x.cgi HTTP/1.1\r\n" + host + anonymous + "Content-Type: text/xml\r\nContent-Length: 7\r\n\r\n<a></a>",
            "500 Loop Detected"},
        // With a logged-in session's cookie but not its form token: what a
        // cross-site post carries, refused by the management API.
        {"POST /x.cgi HTTP/1.1\r\n" + host + cookie + "Content-Type: text/xml\r\nContent-Length: 7\r\n\r\n<a></a>",
            "403 Permission Denied"},
        // The AJAX back end is not served by this build.
        {"GET /ajax.htm?action=x HTTP/1.1\r\n" + host + cookie + "\r\n", "404 Not Found"},
        // Line breaks in the name of a click-to-dial user never reach a header.
        {"GET /remote_call.htm?user=x%0d%0aSet-Cookie:%20a%3Db%22@localhost&dest=1 HTTP/1.1\r\n" + host + "\r\n",
            "401 Unauthorized"},
    };
    for (row const& r : rows) {
        answer const a = ask(d.http_port, r.request);
        EXPECT_EQ(a.status, "HTTP/1.1 " + r.status) << r.request << "\n" << a.head;
        EXPECT_EQ(a.head.find("Set-Cookie: a="), std::string::npos) << r.request;
        if (r.status.rfind("405", 0) == 0) {
            EXPECT_EQ(a.header("Allow"), "GET, POST") << a.head;
        }
        if (r.status.rfind("401", 0) == 0) {
            EXPECT_EQ(a.header("Www-Authenticate"), "Basic REALM=\"Tolmund PBX\"") << a.head;
        }
    }
    // The same POST from the exchange's own page goes through.
    std::string const token = "save=1&form_token=" + form_token(admin, "/reg_settings.htm");
    answer const own = ask(d.http_port,
        "POST /reg_settings.htm HTTP/1.1\r\n" + host + cookie + "Origin: http://127.0.0.1:" +
            std::to_string(d.http_port) + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(token.size()) + "\r\n\r\n" + token);
    EXPECT_NE(own.status.find(" "), std::string::npos);
    EXPECT_EQ(own.head.find("Cross-site"), std::string::npos);
    EXPECT_EQ(own.body.find("Cross-site"), std::string::npos) << own.head;
    // No log line carries a session id (and the web group does write).
    EXPECT_NE(d.output().find("Web Server: File"), std::string::npos);
    EXPECT_EQ(d.output().find(admin), std::string::npos);
}

TEST_F(Paths, AnonymousSessionsExpireAfterTheirSetting)
{
    o.settings["web_anonymous_timeout"] = "3";
    o.settings["session_timeout"] = "3600";
    start();
    std::string const logged_in = login(false, "41", "pw-41-user", "user");
    std::string const anonymous = fetch(false, "/").cookie();
    // Reloading the login page does not keep an anonymous session alive.
    EXPECT_TRUE(login_page(fetch(false, "/login.htm", anonymous)));
    auto const deadline = std::chrono::steady_clock::now() + 15s;
    answer a;
    do {
        std::this_thread::sleep_for(250ms);
        a = fetch(false, "/login.htm", anonymous);
    } while (a.code() != "302" && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(a.code(), "302") << "the anonymous session never went";
    EXPECT_EQ(a.header("Location"), "login.htm");
    EXPECT_NE(a.cookie(), anonymous);
    // The logged-in session lives on its own time.
    answer const page = fetch(false, "/usr_index.htm", logged_in);
    EXPECT_EQ(page.code(), "200") << page.head;
    EXPECT_FALSE(login_page(page));
}

} // namespace

namespace {

// A phone logs in by its TLS client certificate only when an installed
// authority vouches for it; the name in it is looked up as a MAC address.
TEST_F(Paths, ClientCertificateLogsAPhoneInOnlyWhenItVerifies)
{
    REQUIRE_TOOL("openssl");
    std::string const openssl = find_program("openssl");
    ASSERT_TRUE(d.prepare());
    std::string const certs = d.root() + "/certs";
    ASSERT_EQ(mkdir(certs.c_str(), 0700), 0);
    std::ofstream(certs + "/req.cnf") << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n"
                                         "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
                                         "[leaf]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:001565aabbcc\n";
    auto run = [&](std::string const& line) {
        std::vector<std::string> args;
        for (size_t a = 0, b; a < line.size(); a = b + 1) {
            b = line.find(' ', a);
            if (b == std::string::npos)
                b = line.size();
            args.push_back(line.substr(a, b - a));
        }
        child_result const c = run_child(openssl, args, certs, 60s);
        ASSERT_TRUE(c.exited && c.exit_code == 0) << line << "\n" << c.err;
    };
    // A trusted root and its phone, and a phone of the same name that
    // vouches for itself.
    run("req -x509 -config req.cnf -extensions ca -newkey rsa:2048 -nodes -keyout root.key -out root.pem "
        "-subj /CN=Testroot -days 30 -sha256");
    run("req -new -config req.cnf -newkey rsa:2048 -nodes -keyout phone.key -out phone.csr -subj /CN=001565aabbcc");
    run("x509 -req -in phone.csr -CA root.pem -CAkey root.key -CAcreateserial -out phone.pem -extfile req.cnf "
        "-extensions leaf -days 10 -sha256");
    run("req -x509 -config req.cnf -extensions leaf -newkey rsa:2048 -nodes -keyout self.key -out self.pem "
        "-subj /CN=001565aabbcc -days 10 -sha256");
    std::ifstream in(certs + "/root.pem");
    std::string const root((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(root.empty());
    o.rows.push_back({"certificates", 2, {{"type", "client"}, {"subject", "Testroot"}, {"public", root}}});
    // The phone of extension 41.
    for (auto& row : o.rows)
        if (row.table == "extensions" && row.id == 1)
            row.columns.push_back({"mac", "00:15:65:aa:bb:cc"});
    start();

    struct row {
        std::string cert;
        std::string code;
    };
    row const rows[] = {
        {"phone", "200"},
        {"self", "401"}, // no authority vouches for it
        {"", "401"},
    };
    for (row const& r : rows) {
        std::vector<std::string> extra;
        if (!r.cert.empty())
            extra = {"--cert", certs + "/" + r.cert + ".pem", "--key", certs + "/" + r.cert + ".key"};
        answer const a = fetch(true, "/usr_index.htm?auth=basic", "", "", extra);
        EXPECT_EQ(a.code(), r.code) << r.cert << "\n" << a.head;
        if (r.code == "200") {
            EXPECT_NE(a.body.find("page usr_index.htm"), std::string::npos) << a.body;
        }
        EXPECT_EQ(a.cookie(), "-"); // for this request only
    }
    // Over plain HTTP there is no certificate to count.
    EXPECT_EQ(fetch(false, "/usr_index.htm?auth=basic").code(), "401");
}

} // namespace

namespace {

// Every way in answers a wrong credential after the pause, and meanwhile
// the exchange serves others: the pause gives the lock up.
TEST_F(Paths, EveryFailedCredentialWaits)
{
    o.settings["web_failure_pause"] = ""; // the daemon's own 5 s
    start();
    std::string const anonymous = fetch(false, "/").cookie();
    std::string const host = "Host: localhost\r\n";
    std::string const form = "Content-Type: application/x-www-form-urlencoded\r\n";
    auto post = [&](std::string const& path, std::string const& cookie, std::string const& body) {
        return "POST " + path + " HTTP/1.1\r\n" + host + cookie + form +
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::string const requests[] = {
        post("/login.htm", "Cookie: session=" + anonymous + "\r\n",
            "login_account=41&login_password=x&login_type=user&login=x"),
        post("/pac_login.htm", "", "login_account=41%40localhost&login_password=x"),
        post("/post.htm", "", "user=admin&pass=x&file=reg_status.htm"),
        "GET /usr_index.htm?auth=basic HTTP/1.1\r\n" + host + "Authorization: Basic " + paths_base64("41@localhost:x") +
            "\r\n\r\n",
        "GET /remote_call.htm?user=41%40localhost&dest=42 HTTP/1.1\r\n" + host + "Authorization: Basic " +
            paths_base64("41@localhost:x") + "\r\n\r\n",
        // A login cookie whose check value is not the exchange's.
        "GET /usr_index.htm HTTP/1.1\r\n" + host +
            "Cookie: session=\"abcdefghij0123456789 41 user 9999999999 00\"\r\n\r\n",
    };
    constexpr size_t n = std::size(requests);
    std::chrono::steady_clock::duration took[n] {};
    answer got[n];
    auto const begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            got[i] = ask(d.http_port, requests[i], 30s);
            took[i] = std::chrono::steady_clock::now() - begin;
        });
    // Answered while the failed credentials still wait their 5 s.
    answer const other = ask(d.http_port, "GET /robots.txt HTTP/1.1\r\n\r\n", 4s);
    auto const other_took = std::chrono::steady_clock::now() - begin;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(other.status, "HTTP/1.1 200 Ok");
    EXPECT_LT(other_took, 4s);
    for (size_t i = 0; i < n; i++) {
        EXPECT_FALSE(got[i].status.empty()) << requests[i];
        EXPECT_GE(took[i], 4500ms) << requests[i];
        // The two login forms show themselves again, with no session; the
        // others refuse.
        if (i < 2) {
            EXPECT_TRUE(login_page(got[i])) << got[i].head;
            EXPECT_EQ(got[i].head.find("Set-Cookie: session="), std::string::npos) << got[i].head;
        } else {
            EXPECT_NE(got[i].code(), "200") << requests[i] << "\n" << got[i].head;
        }
    }
}

} // namespace

namespace {

// The bar image of "abc", byte for byte: a white column, one green pixel,
// two green pixels, over HTTP and HTTPS alike.
TEST_F(Paths, QualityBarsByteForByte)
{
    start();
    std::string expected("BM\x7e\0\0\0\0\0\0\0\x76\0\0\0", 14);
    expected += std::string(
        "\x28\0\0\0\3\0\0\0\2\0\0\0\1\0\4\0\0\0\0\0\0\0\0\0\xc4\x0e\0\0\xc4\x0e\0\0\x10\0\0\0\x10\0\0\0", 40);
    expected += std::string("\xff\xff\xff\xff\0\0\0\xff\0\0\xff\xff\0\xff\0\xff", 16) + std::string(48, '\0');
    expected += std::string("\x03\x30\0\0\x00\x30\0\0", 8);
    for (bool https : {false, true}) {
        answer const a = fetch(https, "/performance/abc.bmp");
        EXPECT_EQ(a.code(), "200");
        EXPECT_EQ(a.header("Content-Type"), "image/bmp");
        EXPECT_TRUE(a.body == expected) << https << ": " << a.body.size() << " bytes";
    }
}

} // namespace

namespace {

// A telephone number of the domain names it: the extension typed beside it
// logs in there.
TEST_F(Paths, LoginExtensionFindsTheDomainByItsNumber)
{
    o.rows.push_back({"user_alias", 3, {{"user", "2"}, {"domain", "1"}, {"name", "+12125550100"}}});
    start();
    struct row {
        std::string account, extension, password, location;
    };
    row const rows[] = {
        {"(212) 555-0100", "41", "pw-41-user", "usr_index.htm"},
        {"(212) 555-0199", "41", "pw-41-user", "-"}, // no such number: "(212) 555-0199" is no account
    };
    for (row const& r : rows) {
        std::string const anonymous = fetch(false, "/").cookie();
        answer const a = fetch(false, "/login.htm", anonymous,
            "login_account=" + form_escape(r.account) + "&login_extension=" + r.extension +
                "&login_password=" + r.password + "&login_type=user&login=x");
        EXPECT_EQ(a.header("Location"), r.location) << r.account << "\n" << a.head;
    }
}

} // namespace
