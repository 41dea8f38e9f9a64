#pragma once
// HTTP requests of the black-box web tests: one request per connection, the
// answer with its header and body, the login form's post. Every wait has a
// deadline.

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/daemon.h"

namespace test_support {

struct http_answer {
    std::string status, head, body;
    // The value of a header line; "-" when there is none.
    std::string header(std::string const& name) const
    {
        size_t const a = head.find("\r\n" + name + ": ");
        if (a == std::string::npos)
            return "-";
        size_t const b = head.find("\r\n", a + 2);
        return head.substr(a + name.size() + 4, b - a - name.size() - 4);
    }
    // The value of the cookie "session" that the answer sets; "-" for none.
    std::string cookie() const
    {
        std::string const c = header("Set-Cookie");
        if (c.rfind("session=", 0) != 0)
            return "-";
        return c.substr(8, c.find(';') - 8);
    }
};

// One request on a connection of its own.
inline http_answer http_ask(int port, std::string const& request,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(15000))
{
    http_answer out;
    tcp_client c;
    if (!c.connect(port) || !c.send(request))
        return out;
    size_t end;
    while ((end = c.received.find("\r\n\r\n")) == std::string::npos)
        if (!c.read_at_least(c.received.size() + 1, timeout))
            return out;
    out.head = c.received.substr(0, end + 2);
    out.status = out.head.substr(0, out.head.find("\r\n"));
    std::string const length = out.header("Content-Length");
    size_t const n = length == "-" ? 0 : std::stoul(length);
    if (c.read_at_least(end + 4 + n, timeout))
        out.body = c.received.substr(end + 4, n);
    return out;
}

inline std::string http_get(std::string const& path, std::string const& cookie = "")
{
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!cookie.empty())
        r += "Cookie: session=" + cookie + "\r\n";
    return r + "\r\n";
}

inline std::string form_escape(std::string const& v)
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

// The login form posted with the anonymous session's cookie.
inline std::string http_login(
    std::string const& cookie, std::string const& account, std::string const& password, std::string const& type)
{
    std::string const body = "login_account=" + form_escape(account) + "&login_password=" + form_escape(password) +
        "&login_type=" + type + "&login=Login";
    return "POST /login.htm HTTP/1.1\r\nHost: localhost\r\nCookie: session=" + cookie +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
}

// A logged-in session: the first visit's cookie, then the login; the
// session's cookie, or "-" when the login failed.
inline std::string http_session(
    int port, std::string const& account, std::string const& password, std::string const& type)
{
    std::string const anonymous = http_ask(port, http_get("/")).cookie();
    if (anonymous == "-")
        return anonymous;
    http_answer const in = http_ask(port, http_login(anonymous, account, password, type));
    return in.status.find(" 302 ") == std::string::npos ? std::string("-") : in.cookie();
}

} // namespace test_support
