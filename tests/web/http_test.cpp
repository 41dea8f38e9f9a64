#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <vector>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "accounts/numbers.h"
#include "db/config.h"
#include "web/http.h"
#include "web/session.h"
#include "tests/support/text.h"

namespace {

std::string http_s(str const& v) { return test_text::text(v); }
str lo4() { return str(static_cast<unsigned char>(127), 0, 0, 1); }


TEST(HttpRequest, ProtocolFromTheFirstBytes)
{
    struct row {
        std::string input;
        int protocol;
    };
    row const rows[] = {
        {"GET / HTTP/1.1\r\n", http_request::protocol_http},
        {"POST", http_request::protocol_http},
        {"\r\n \tGET", http_request::protocol_http}, // leading white space skipped
        {"Z", http_request::protocol_http},
        {"<StartApplicationSession>", http_request::protocol_csta},
        {"  <x/>", http_request::protocol_csta},
        {std::string("\0\0\0\x1e\0\0\0\x01<St", 12), http_request::protocol_csta}, // framed: "<" as ninth byte
        {"12345678<", http_request::protocol_csta},
        {"  12345678<", http_request::protocol_csta}, // counted after the white space
        {"12345678", http_request::protocol_unknown}, // too short to hold a ninth byte
        {"1234567<x", http_request::protocol_unknown},
        {"get / HTTP/1.1", http_request::protocol_unknown}, // lower case is not a method
        {"\x16\x03\x01", http_request::protocol_unknown},
        {"", http_request::protocol_unknown},
        {" \r\n\t", http_request::protocol_unknown},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.input);
        EXPECT_EQ(http_request::choose_protocol(str(r.input.data(), int(r.input.size()))), r.protocol);
    }
}

// A request object on a real accepted connection, with the client's end.
class Connection : public ::testing::Test {
protected:
    tcp listener;
    tcp::connection client;
    std::unique_ptr<http_request> request;
    str csta_state;

    void SetUp() override
    {
        ASSERT_TRUE(listener.set_port(0, lo4()));
        accept_one();
    }

    // A new request on a connection of its own.
    void accept_one()
    {
        sockaddr_storage ss {};
        socklen_t len = sizeof ss;
        ASSERT_EQ(getsockname(listener.get_socket(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
        int const port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        client = tcp::connection(ip_port(lo4(), port));
        ASSERT_GE(client.get_socket(), 0);
        pollfd p {listener.get_socket(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        request = std::make_unique<http_request>(listener);
        ASSERT_GE(request->connection.get_socket(), 0);
    }

    void feed(std::string const& bytes)
    {
        request->on_input(str(bytes.data(), int(bytes.size())), csta_state, request->connection.get_socket());
    }
    // What the request queued, without sending it.
    std::string queued() { return http_s(request->connection.get_pending()); }
};

TEST_F(Connection, StartValues)
{
    EXPECT_EQ(request->protocol, http_request::protocol_unknown);
    EXPECT_EQ(request->max_request_length, 1048576);
    EXPECT_FALSE(request->close_after_reply);
    EXPECT_FALSE(request->secure);
    EXPECT_FALSE(request->streaming());
    EXPECT_EQ(http_s(request->http_version), "HTTP/1.1");
    EXPECT_TRUE(request->session_link == sessions.end());
    EXPECT_TRUE(request->check_filecontent().empty());
}

TEST_F(Connection, ARequestIsAnsweredOnlyOnceItsHeaderIsComplete)
{
    feed("GET /x.cgi HTTP/1.1\r\nHost: pbx\r\n");
    EXPECT_EQ(request->protocol, http_request::protocol_http);
    EXPECT_EQ(queued(), ""); // the header is not complete yet
    EXPECT_FALSE(request->close_after_reply);

    feed("\r\n");
    std::string const answer = queued();
    EXPECT_EQ(answer.rfind("HTTP/1.1 500 Loop Detected\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("</code> Request would create a loop</p>"), std::string::npos) << answer;
    EXPECT_FALSE(request->close_after_reply); // HTTP/1.1 keeps the connection
    EXPECT_TRUE(request->input.empty());

    // The answer reaches the peer.
    request->send(str(answer.data(), int(answer.size())));
    ASSERT_TRUE(request->connection.send_pdu(str()));
    pollfd p {client.get_socket(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(http_s(client.get_pdu()), answer);
}

TEST_F(Connection, RequestWithBodyWaitsForTheWholeBodyAndPipelinedOnesFollowInOrder)
{
    feed("\r\nPOST /x.cgi HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
    EXPECT_EQ(queued(), "");
    // The rest of the body and two more requests in one read: each waits
    // until the answer before it is written, as the connection thread does
    // it, and then comes back for the next.
    feed("cde\r\nGET /nothing/there.gif HTTP/1.1\r\n\r\nGET /x.cgi HTTP/1.1\r\n\r\n");
    std::string answers = queued();
    EXPECT_EQ(answers.find(" 404 Not Found"), std::string::npos) << answers;
    for (int i = 0; i < 3 && request->input_deferred; i++) {
        request->resume_input();
        answers += queued();
    }
    EXPECT_FALSE(request->input_deferred);
    size_t const first = answers.find(" 500 Loop Detected");
    size_t const second = answers.find(" 404 Not Found");
    size_t const third = answers.find(" 500 Loop Detected", first + 1);
    ASSERT_NE(first, std::string::npos) << answers;
    ASSERT_NE(second, std::string::npos) << answers;
    ASSERT_NE(third, std::string::npos) << answers;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_TRUE(request->input.empty());
}

// Each read costs its own bytes, not the request's: after 600 KB of a header
// without its end, three thousand one-byte reads take about as long as after a
// short start (a scan from the first byte would take seconds). Blank lines
// before a request are no cheaper a way in.
TEST_F(Connection, SlowInputIsNotScannedAgain)
{
    using clock = std::chrono::steady_clock;
    auto dribble = [this](std::string const& start) {
        request = std::make_unique<http_request>(tcp::connection());
        feed(start);
        auto const t0 = clock::now();
        for (int i = 0; i < 3000; i++)
            feed("a");
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
    };
    long long const short_start = dribble("GET / HTTP/1.1\r\nX: ");
    long long const long_start = dribble("GET / HTTP/1.1\r\nX: " + std::string(600000, 'x'));
    EXPECT_LT(long_start, short_start * 10 + 250) << short_start;
    EXPECT_EQ(request->protocol, http_request::protocol_http);
    EXPECT_FALSE(request->request_deadline.empty());
    auto blanks = [this]() {
        request = std::make_unique<http_request>(tcp::connection());
        auto const t0 = clock::now();
        feed(std::string(600000, '\n'));
        for (int i = 0; i < 3000; i++)
            feed("\r\n");
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
    };
    EXPECT_LT(blanks(), short_start * 10 + 250);
    EXPECT_EQ(request->protocol, http_request::protocol_unknown);
    EXPECT_TRUE(request->input.empty());
    EXPECT_TRUE(request->request_deadline.empty());
}

// The time from a request's first byte to its body's end is the connection
// thread's to bound: the request says when it is up. A body beyond a MiB
// gets the time again for each MiB.
TEST_F(Connection, RequestDeadlineHoldsUntilTheBodyEnds)
{
    EXPECT_TRUE(request->request_deadline.empty());
    feed("\r\n");
    EXPECT_TRUE(request->request_deadline.empty()); // blank lines start nothing
    rtimestamp const before = rtimestamp::now_precise();
    feed("POST /x.cgi HTTP/1.1\r\n");
    rtimestamp const deadline = request->request_deadline;
    ASSERT_FALSE(deadline.empty());
    long long const span = deadline.diff_ms(before);
    EXPECT_GE(span, 30000);
    EXPECT_LE(span, 31000);
    feed("Host: x\r\nContent-Length: 5\r\n");
    EXPECT_EQ(request->request_deadline.diff_ms(deadline), 0); // later bytes do not move it
    feed("\r\nab");
    EXPECT_EQ(request->request_deadline.diff_ms(deadline), 0); // nor does the body
    feed("cde");
    EXPECT_TRUE(request->request_deadline.empty());
    (void)queued();
    // Only the administrator may send that much.
    sessions[str("abcdefghij0123456789")].type = 0;
    feed("POST /x.cgi HTTP/1.1\r\nCookie: session=abcdefghij0123456789\r\nContent-Length: 3145728\r\n\r\nabc");
    EXPECT_EQ(queued(), "");
    EXPECT_GE(request->request_deadline.diff_ms(before), 4 * 30000);
    EXPECT_LE(request->request_deadline.diff_ms(before), 4 * 30000 + 1000);
    sessions.clear();
}

TEST_F(Connection, UndecidedInputStaysUnansweredAndTheChoiceIsKept)
{
    feed("  ");
    EXPECT_EQ(request->protocol, http_request::protocol_unknown);
    feed("get / HTTP/1.1\r\n\r\n"); // lower case is no method
    EXPECT_EQ(request->protocol, http_request::protocol_unknown);
    EXPECT_EQ(queued(), "");
    EXPECT_FALSE(request->close_after_reply);

    request = std::make_unique<http_request>(tcp::connection());
    feed("<StartApplicationSession/>");
    EXPECT_EQ(request->protocol, http_request::protocol_csta);
    feed("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(request->protocol, http_request::protocol_csta); // never revised
}

// A body beyond the limit is refused as soon as its header announces it,
// with 413, and the connection closes after the answer; only the
// administrator's limit is max_tcp_length.
TEST_F(Connection, OnlyAnAdministratorMayExceedTheLimit)
{
    std::string const head =
        "POST /upload HTTP/1.1\r\nCookie: lang=en; session=abcdefghij0123456789 x\r\nContent-Length: 9999999\r\n\r\n";
    struct row {
        char const* who;
        int type; // of the session; -1: none
        bool refused;
    } const rows[] = {
        {"no session", -1, true},
        {"a user", 2, true},
        {"the administrator", 0, false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.who);
        accept_one();
        if (r.type >= 0)
            sessions[str("abcdefghij0123456789")].type = r.type;
        feed(head);
        EXPECT_EQ(request->close_after_reply, r.refused);
        if (r.refused) {
            EXPECT_EQ(queued().substr(0, 32), "HTTP/1.1 413 Content Too Large\r\n");
            EXPECT_TRUE(request->input.empty());
            EXPECT_FALSE(request->linger_until.empty()); // the rest is read and dropped
            continue;
        }
        // The request waits for its body, and the connection thread asks
        // the limit after every read: the administrator's holds too.
        EXPECT_EQ(queued(), "");
        EXPECT_FALSE(request->input.empty());
        EXPECT_FALSE(request->packet_really_too_long());
        EXPECT_EQ(request->max_request_length, 16777216);
        EXPECT_FALSE(request->packet_really_too_long());
        feed(std::string(16777216, 'x'));
        EXPECT_TRUE(request->packet_really_too_long());
    }
    sessions.clear();
}

// However large the announced length, a request beyond the limit is too
// large (413), not malformed; only a length that is no number is a bad
// request.
TEST_F(Connection, AnyLengthBeyondTheLimitIsAnswered413)
{
    struct row {
        char const* length;
        char const* status;
    } const rows[] = {
        {"2000000", "413 Content Too Large"},
        {"16777215", "413 Content Too Large"},
        {"16777216", "413 Content Too Large"},
        {"16777217", "413 Content Too Large"},
        {"99999999999999999999999", "413 Content Too Large"},
        {"0000000000000000000016777300", "413 Content Too Large"},
        {"12x", "400 Bad Request"},
        {"-5", "400 Bad Request"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.length);
        accept_one();
        feed(std::string("POST /upload HTTP/1.1\r\nContent-Length: ") + r.length + "\r\n\r\nabc");
        std::string const answer = queued();
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), std::string("HTTP/1.1 ") + r.status) << answer.substr(0, 200);
        EXPECT_TRUE(request->close_after_reply);
    }
}

TEST(Purify, TelephoneNumbers)
{
    struct row {
        char const* text;
        char const* result;
    };
    row const rows[] = {
        {"+1 (555) 010-0/12.3", "+15550100123"},
        {"0171 22", "017122"},
        {"40", "40"},
        {"alice", "alice"},       // a word stays
        {"1+2", "1+2"},           // "+" only in front
        {"555-CALL", "555-CALL"}, // letters keep the text unchanged
        {"", ""},
    };
    for (row const& r : rows)
        EXPECT_EQ(http_s(purify_telnumber_input(1, str(r.text))), r.result) << r.text;
}

TEST(Sessions, SizeIsTheMap)
{
    sessions.clear();
    EXPECT_EQ(sessions_size(), 0);
    sessions[str("a")];
    sessions[str("b")].type = 0;
    EXPECT_EQ(sessions_size(), 2);
    sessions.clear();
}

// The address of a visitor by its letter: a to d four IPv4 hosts; x and y
// two hosts of one IPv6 network (/64), z a host of another.
str http_visitor_address(char letter)
{
    if (letter >= 'a' && letter <= 'd')
        return str(static_cast<unsigned char>(192), 0, 2, static_cast<unsigned char>(letter));
    unsigned char a[16] = {0x20, 0x01, 0x0d, 0xb8};
    if (letter == 'z')
        a[7] = 1;
    a[15] = static_cast<unsigned char>(letter);
    return str(reinterpret_cast<char const*>(a), 16);
}

// Visitors' sessions by their source: a source's oldest gives way when it
// holds its share; when the bound of all is reached, the oldest of the
// source holding the most (of sources that hold as many, the one whose
// oldest came first), whatever the order they came in.
TEST(Sessions, VisitorsAreBoundedPerSourceAndOverall)
{
    struct row {
        char const* what;
        char const* per_source;
        char const* overall;
        char const* sources; // one letter for each visitor, in order
        char const* kept;    // '+' for each visitor whose session lives on
    } const rows[] = {
        {"a source's share", "2", "10", "aaab", "-+++"},
        {"the bound of all", "5", "3", "abcd", "-+++"},
        {"the bound of all: the source holding the most gives way", "5", "4", "abbbc", "+-+++"},
        {"the bound of all: the first to come keeps its place", "5", "4", "abbbbcc", "+---+++"},
        {"both: the share first, then the bound", "2", "3", "aabac", "--+++"},
        {"an IPv6 network is one source", "2", "10", "xyxz", "-+++"},
        {"below both", "3", "5", "abab", "++++"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        sessions.clear();
        ctrl_write_setting(ctrl_settings::web_anonymous_per_source, str(r.per_source));
        ctrl_write_setting(ctrl_settings::web_anonymous_sessions, str(r.overall));
        std::vector<str> ids;
        for (char const* s = r.sources; *s; s++)
            ids.push_back(create_anonymous_session(str("en"), http_visitor_address(*s)));
        std::string kept;
        for (str const& id : ids)
            kept += sessions.count(id) ? '+' : '-';
        EXPECT_EQ(kept, r.kept);
        EXPECT_EQ(visitor_sessions(), int(std::count(kept.begin(), kept.end(), '+')));
        EXPECT_EQ(sessions_size(), visitor_sessions());
        for (str const& id : ids)
            remove_session(id);
        EXPECT_EQ(visitor_sessions(), 0);
    }
    // A visitor who logs in leaves the book: its place is free for the next.
    ctrl_write_setting(ctrl_settings::web_anonymous_per_source, str("2"));
    ctrl_write_setting(ctrl_settings::web_anonymous_sessions, str("10"));
    str const first = create_anonymous_session(str("en"), http_visitor_address('a'));
    str const second = create_anonymous_session(str("en"), http_visitor_address('a'));
    auto link = sessions.find(first);
    link->second.type = 2;
    str const logged_in = renew_session_id(link);
    str const third = create_anonymous_session(str("en"), http_visitor_address('a'));
    EXPECT_EQ(sessions.count(second), 1u);
    EXPECT_EQ(sessions.count(third), 1u);
    EXPECT_EQ(sessions.count(logged_in), 1u);
    EXPECT_EQ(visitor_sessions(), 2);
    for (str const& id : {logged_in, second, third})
        remove_session(id);
    EXPECT_EQ(visitor_sessions(), 0);
    ctrl_write_setting(ctrl_settings::web_anonymous_per_source, str());
    ctrl_write_setting(ctrl_settings::web_anonymous_sessions, str());
    sessions.clear();
}


// Logged-in sessions by account and address: a login makes room by ending a
// session never used since its login, else the least recently used (at an
// address, one of the account holding the most there).
TEST(Sessions, LoginsAreBoundedPerAccountAndAddress)
{
    struct row {
        char const* what;
        char const* per_account;
        char const* per_address;
        // One login a word: account digit, address letter (as above), and
        // "*" when the session is used after its login.
        char const* logins;
        char const* kept; // '+' for each login whose session lives on
    } const rows[] = {
        {"an account's unused give way", "2", "10", "1a 1b 1c", "-++"},
        {"a session in use stays", "2", "10", "1a* 1b 1c", "+-+"},
        {"all in use: the least recently used gives way", "2", "10", "1a* 1b* 1c", "-++"},
        {"other accounts have room of their own", "1", "10", "1a* 2a 3a", "+++"},
        {"an address: the account holding the most gives way", "3", "3", "1a 1a 2a* 2a", "-+++"},
        {"an address full of sessions in use: the least recently used", "3", "2", "1a* 2a* 3a 3b", "-+++"},
        {"an IPv6 network is one address", "5", "2", "1x* 2y* 3x 3z", "-+++"},
        {"at an address, one never used before one in use", "5", "2", "1x* 2x 3x", "+-+"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        sessions.clear();
        ctrl_write_setting(ctrl_settings::web_sessions_per_account, str(r.per_account));
        ctrl_write_setting(ctrl_settings::web_sessions_per_address, str(r.per_address));
        std::vector<str> ids;
        std::istringstream logins(r.logins);
        for (std::string login; logins >> login;) {
            str const account(login.substr(0, 1).c_str());
            make_room_for_login(account, http_visitor_address(login[1]));
            str const id = new_session_id();
            sessions[id].type = 2;
            book_login(id, account, http_visitor_address(login[1]));
            if (login.size() > 2)
                note_session_use(id);
            ids.push_back(id);
        }
        std::string kept;
        for (str const& id : ids)
            kept += sessions.count(id) ? '+' : '-';
        EXPECT_EQ(kept, r.kept);
        for (str const& id : ids)
            remove_session(id);
        for (char const* account : {"1", "2", "3"})
            EXPECT_EQ(login_sessions_of(str(account)), 0) << account;
    }
    // A session logged out leaves the book: its place is free for the next.
    ctrl_write_setting(ctrl_settings::web_sessions_per_account, str("1"));
    str const first = new_session_id();
    sessions[first].type = 2;
    book_login(first, str("1"), http_visitor_address('a'));
    note_session_use(first);
    EXPECT_EQ(login_sessions_of(str("1")), 1);
    log_session_out(first, sessions[first], {}, str("en"), 60);
    EXPECT_EQ(login_sessions_of(str("1")), 0);
    make_room_for_login(str("1"), http_visitor_address('b'));
    EXPECT_EQ(sessions.count(first), 1u); // logged out, not ended
    ctrl_write_setting(ctrl_settings::web_sessions_per_account, str());
    ctrl_write_setting(ctrl_settings::web_sessions_per_address, str());
    sessions.clear();
}

}
