#pragma once
// HTTP requests of the black-box web tests: one request per connection, the
// answer with its header and body, the login form's post, and form bodies
// (URL-encoded and multipart). Every wait has a deadline.

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/daemon.h"

namespace test_support {

struct http_answer {
    std::string status, head, body;
    bool closed = false; // the daemon closed the connection after the answer (asked for)
    // A form post is answered "303 See Other" and its page then got, as a
    // browser does: the status line and Location of that first answer
    // (empty when the answer was no 303).
    std::string redirect, location;
    // The value of a header line; "-" when there is none.
    std::string header(std::string const& name) const
    {
        size_t const a = head.find("\r\n" + name + ": ");
        if (a == std::string::npos)
            return "-";
        size_t const b = head.find("\r\n", a + 2);
        return head.substr(a + name.size() + 4, b - a - name.size() - 4);
    }
    // The value of the cookie "session" that the answer sets, a login
    // cookie with its quotes; "-" for none.
    std::string cookie() const
    {
        std::string const c = header("Set-Cookie");
        if (c.rfind("session=", 0) != 0)
            return "-";
        if (c.size() > 8 && c[8] == '"')
            return c.substr(8, c.find('"', 9) - 7);
        return c.substr(8, c.find(';') - 8);
    }
};

inline http_answer http_ask_once(int port, std::string const& request, std::chrono::milliseconds timeout,
    bool wait_close, std::string const& source);

// One request on a connection of its own. With wait_close the connection is
// then read until the daemon closes it (http_answer::closed); source names
// another loopback address to send from ("127.0.0.2"). A 303 is followed
// once with a GET carrying the request's Host and Cookie.
inline http_answer http_ask(int port, std::string const& request,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(15000), bool wait_close = false,
    std::string const& source = std::string())
{
    http_answer first = http_ask_once(port, request, timeout, wait_close, source);
    if (first.status.find(" 303 ") == std::string::npos || first.header("Location") == "-")
        return first;
    std::string const location = first.header("Location");
    std::string get = "GET " + (location[0] == '/' ? location : "/" + location) + " HTTP/1.1\r\n";
    for (char const* name : {"Host: ", "Cookie: "}) {
        size_t const a = request.find(std::string("\r\n") + name);
        size_t const head_end = request.find("\r\n\r\n");
        if (a != std::string::npos && a < head_end)
            get += request.substr(a + 2, request.find("\r\n", a + 2) - a);
    }
    http_answer then = http_ask_once(port, get + "\r\n", timeout, wait_close, source);
    then.redirect = first.status;
    then.location = location;
    return then;
}

inline http_answer http_ask_once(int port, std::string const& request, std::chrono::milliseconds timeout,
    bool wait_close, std::string const& source)
{
    http_answer out;
    tcp_client c;
    if (!c.connect_from(source, port) || !c.send(request))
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

// The status line of the one answer the connection gets; empty when it is
// closed without one, or none came by the deadline.
inline std::string answer_status(tcp_client& c, std::chrono::milliseconds timeout)
{
    while (c.received.find("\r\n\r\n") == std::string::npos)
        if (!c.read_at_least(c.received.size() + 1, timeout))
            return std::string();
    return c.received.substr(0, c.received.find("\r\n"));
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

// The form token of the sessions logged in by http_session, by session id:
// what the pages of the session put into their forms.
class form_token_book {
public:
    static void put(std::string const& cookie, std::string const& token)
    {
        std::lock_guard<std::mutex> hold(lock());
        tokens()[cookie] = token;
    }
    static std::string get(std::string const& cookie)
    {
        std::lock_guard<std::mutex> hold(lock());
        auto const i = tokens().find(cookie);
        return i == tokens().end() ? std::string() : i->second;
    }

private:
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    static std::map<std::string, std::string>& tokens()
    {
        static std::map<std::string, std::string> t;
        return t;
    }
};

// The token of the first form of a page that carries one; empty for none.
inline std::string form_token_in(std::string const& page)
{
    std::string const mark = "name=\"form_token\" value=\"";
    size_t const a = page.find(mark);
    if (a == std::string::npos)
        return std::string();
    size_t const from = a + mark.size();
    return page.substr(from, page.find('"', from) - from);
}

// A POST with the body as it stands, sent as a page of the session sends
// it: with the session's form token when it is known (X-Form-Token).
inline std::string http_post(std::string const& path, std::string const& cookie, std::string const& content_type,
    std::string const& body, std::string const& host = "localhost")
{
    std::string r = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!cookie.empty())
        r += "Cookie: session=" + cookie + "\r\n";
    std::string const token = cookie.empty() ? std::string() : form_token_book::get(cookie);
    if (!token.empty())
        r += "X-Form-Token: " + token + "\r\n";
    return r + "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
}

using form_fields_list = std::vector<std::pair<std::string, std::string>>;

inline std::string form_body(form_fields_list const& fields)
{
    std::string body;
    for (auto const& [name, value] : fields) {
        if (!body.empty())
            body += '&';
        body += form_escape(name) + "=" + form_escape(value);
    }
    return body;
}

inline std::string http_post_form(std::string const& path, std::string const& cookie, form_fields_list const& fields)
{
    return http_post(path, cookie, "application/x-www-form-urlencoded", form_body(fields));
}

// One part of a multipart body; with a file name the part is a file.
struct form_part {
    form_part(std::string n, std::string v, std::string file = std::string())
        : name(std::move(n))
        , value(std::move(v))
        , filename(std::move(file))
    {
    }
    std::string name, value, filename;
};

// The parts, each behind its delimiter; without `closed` the closing
// delimiter is left out (a body cut short).
inline std::string multipart_body(std::string const& boundary, std::vector<form_part> const& parts, bool closed = true)
{
    std::string body;
    for (form_part const& p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty())
            body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + p.value + "\r\n";
    }
    if (closed)
        body += "--" + boundary + "--\r\n";
    return body;
}

// The login form posted with the anonymous session's cookie; login_cookie
// asks for the cookie that outlives the session.
inline std::string http_login(std::string const& cookie, std::string const& account, std::string const& password,
    std::string const& type, bool login_cookie = false, std::string const& host = "localhost")
{
    std::string body = "login_account=" + form_escape(account) + "&login_password=" + form_escape(password) +
        "&login_type=" + type + "&login=Login";
    if (login_cookie)
        body += "&login_cookie=true";
    return http_post("/login.htm", cookie, "application/x-www-form-urlencoded", body, host);
}

// A logged-in session: the first visit's cookie, then the login; the
// session's cookie, or "-" when the login failed.
inline std::string http_session(int port, std::string const& account, std::string const& password,
    std::string const& type, std::string const& host = "localhost")
{
    std::string const anonymous = http_ask(port, http_get("/")).cookie();
    if (anonymous == "-")
        return anonymous;
    http_answer const in = http_ask(port, http_login(anonymous, account, password, type, false, host));
    if (in.status.find(" 302 ") == std::string::npos)
        return "-";
    std::string const id = in.cookie();
    // The home page's forms carry the session's token.
    std::string const token = form_token_in(http_ask(port, http_get("/", id)).body);
    if (!token.empty())
        form_token_book::put(id, token);
    return id;
}

// The administrator's first-start password, from the daemon's directory.
inline std::string initial_admin_password(daemon_process const& d)
{
    std::string const text = d.read_file("initial_admin_password.txt");
    return text.substr(0, text.find('\n'));
}

} // namespace test_support
