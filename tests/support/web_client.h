#pragma once
// An HTTP client of the daemon for black-box tests of the web pages and form
// actions: one request per connection, the answer with its body, the login
// through the real login form, and form bodies (URL-encoded and multipart).

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/daemon.h"

namespace web_client {

using namespace std::chrono_literals;

struct answer {
    std::string status, head, body;
    bool closed = false; // the daemon closed the connection after the answer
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
        if (c[8] == '"')
            return c.substr(8, c.find('"', 9) - 7);
        return c.substr(8, c.find(';') - 8);
    }
};

// One request on a connection of its own; the answer with its body. With
// wait_close the connection is read until the daemon closes it.
inline answer ask(int port, std::string const& request, std::chrono::milliseconds timeout = 15s, bool wait_close = false)
{
    answer out;
    test_support::tcp_client c;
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
    if (wait_close)
        out.closed = c.read_until_closed(timeout);
    return out;
}

inline std::string get(std::string const& path, std::string const& cookie = "", std::string const& extra = "")
{
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!cookie.empty())
        r += "Cookie: session=" + cookie + "\r\n";
    return r + extra + "\r\n";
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

using fields = std::vector<std::pair<std::string, std::string>>;

inline std::string form_body(fields const& f)
{
    std::string body;
    for (auto const& [name, value] : f) {
        if (!body.empty())
            body += '&';
        body += form_escape(name) + "=" + form_escape(value);
    }
    return body;
}

inline std::string post(std::string const& path, std::string const& cookie, std::string const& content_type,
    std::string const& body, std::string const& host = "localhost")
{
    std::string r = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!cookie.empty())
        r += "Cookie: session=" + cookie + "\r\n";
    return r + "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
}

inline std::string post_form(std::string const& path, std::string const& cookie, fields const& f)
{
    return post(path, cookie, "application/x-www-form-urlencoded", form_body(f));
}

// One part of a multipart body; with a file name the part is a file.
struct part {
    part(std::string n, std::string v, std::string file = std::string())
        : name(std::move(n)), value(std::move(v)), filename(std::move(file))
    {
    }
    std::string name, value, filename;
};

inline std::string multipart_body(std::string const& boundary, std::vector<part> const& parts, bool closed = true)
{
    std::string body;
    for (part const& p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty())
            body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + p.value + "\r\n";
    }
    if (closed)
        body += "--" + boundary + "--\r\n";
    return body;
}

inline std::string post_login(std::string const& cookie, std::string const& account, std::string const& password,
    std::string const& type, bool login_cookie = false, std::string const& host = "localhost")
{
    std::string body = "login_account=" + form_escape(account) + "&login_password=" + form_escape(password) +
        "&login_type=" + type + "&login=Login";
    if (login_cookie)
        body += "&login_cookie=true";
    return post("/login.htm", cookie, "application/x-www-form-urlencoded", body, host);
}

// A fresh anonymous session's id.
inline std::string anonymous(int port) { return ask(port, get("/")).cookie(); }

// Logs in through the login form; the logged-in session's id, or "-" when
// the form did not take the credentials.
inline std::string login(int port, std::string const& account, std::string const& password, std::string const& type,
    std::string const& host = "localhost")
{
    answer const a = ask(port, post_login(anonymous(port), account, password, type, false, host));
    return a.header("Location") == "-" ? "-" : a.cookie();
}

// The administrator's first-start password, from the daemon's directory.
inline std::string initial_password(test_support::daemon_process const& d)
{
    std::string const text = d.read_file("initial_admin_password.txt");
    return text.substr(0, text.find('\n'));
}

} // namespace web_client
