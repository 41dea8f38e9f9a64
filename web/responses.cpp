// Answers and file delivery: every HTTP answer of the web server leaves
// through one of these, each status line begins with the request's version.

#include "web/http.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/config.h"
#include "db/oem.h"
#include "db/webpages.h"
#include "foundation/trace.h"
#include "runtime/locks.h"
#include "web/dict.h"
#include "web/login.h"
#include "web/session.h"
#include "web/web_hooks.h"

namespace {

constexpr int stream_piece = 30000;

str const crlf("\r\n");
str const keep_alive_lines("Connection: Keep-Alive\r\nKeep-Alive: timeout=15\r\n");
// No page of the administration may be shown inside another site's frame,
// where clicks could be stolen.
str const frame_lines("X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n");

// Header values come from the request: no line break may split one header
// into two.
str header_value(str const& text)
{
    if (!text.contains_char('\r') && !text.contains_char('\n'))
        return text;
    str out;
    for (int i = 0; i < text.length(); i++)
        if (text[i] != '\r' && text[i] != '\n')
            out += static_cast<char>(text[i]);
    return out;
}

// An HTTP date has six blank-separated fields.
bool same_stamp(str const& stamp, str const& modified_since)
{
    for (int i = 0; i < 6; i++)
        if (stamp.get_field(i, ' ') != modified_since.get_field(i, ' '))
            return false;
    return true;
}

} // namespace

str get_content_type(str const& name)
{
    static struct {
        char const* ending;
        char const* type;
    } const types[] = {
        {".gif", "image/gif"},
        {".jpg", "image/jpg"},
        {".tif", "image/tiff"},
        {".bmp", "image/bmp"},
        {".ico", "image/x-icon"},
        {".css", "text/css"},
        {".wav", "audio/wav"},
    };
    str const last = name.rightstr(4);
    for (auto const& t : types)
        if (last == t.ending)
            return str(t.type);
    return str("application/octet-stream");
}

str http_date_text(long long now, int offset)
{
    static char const* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static char const* const months[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t const t = static_cast<time_t>(now + (offset > 0 ? offset : 0));
    struct tm g;
    gmtime_r(&t, &g);
    char buffer[64];
    if (offset <= 0)
        snprintf(buffer, sizeof buffer, "%s, %02d %s %d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday,
            months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    else
        snprintf(buffer, sizeof buffer, "%s, %02d-%s-%d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday,
            months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return str(buffer);
}

str http_date_of_stamp(str const& stamp)
{
    static char const* const months[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto month_of = [](str const& word) {
        str const name = word.strip(',');
        for (int i = 0; i < 12; i++)
            if (name == months[i])
                return i;
        return -1;
    };
    // The store writes the month first; an HTTP date has it third.
    int field = 0;
    int month = month_of(stamp.get_field(0, ' '));
    str day, year;
    if (month >= 0) {
        day = stamp.get_field(1, ' ');
        year = stamp.get_field(2, ' ');
        field = 3;
    } else {
        month = month_of(stamp.get_field(2, ' '));
        day = stamp.get_field(1, ' ');
        year = stamp.get_field(3, ' ');
        field = 4;
    }
    str const clock = stamp.get_field(field, ' ');
    str hour = clock.get_field(0, ':'), minute = clock.get_field(1, ':'), second = clock.get_field(2, ':');
    for (str const* part : {&day, &year, &hour, &minute, &second})
        if (!part->is_number())
            return str();
    if (month < 0 || day.value() < 1 || day.value() > 31 || year.value() < 1970 || hour.value() > 23 ||
        minute.value() > 59 || second.value() > 60)
        return str();
    struct tm g {};
    g.tm_year = year.value() - 1900;
    g.tm_mon = month;
    g.tm_mday = day.value();
    g.tm_hour = hour.value();
    g.tm_min = minute.value();
    g.tm_sec = second.value();
    return http_date_text(static_cast<long long>(timegm(&g)), 0);
}

str get_http_date_header(int offset)
{
    // Within one second every answer carries the same text: formatted once
    // per second, not per answer.
    static thread_local long long cached_second = -1;
    static thread_local str cached;
    long long const now = static_cast<long long>(time(nullptr));
    if (offset > 0)
        return http_date_text(now, offset);
    if (now != cached_second) {
        cached = http_date_text(now, 0);
        cached_second = now;
    }
    return cached;
}

str get_modified_since(str const& header_block)
{
    return header_block.get_record_content(str("If-Modified-Since"), ':', str::lws);
}

str session_cookie_header(str const& value, bool secure)
{
    return str::sprintf("Set-Cookie: session=%s; Path=/; HttpOnly; SameSite=Lax%S\r\n", str::arg_str(header_value(value)),
        str::arg_cstr(secure ? "; Secure" : ""));
}

str const& http_server_line()
{
    static str const line = str::sprintf("Server: PBX/%S (Linux)\r\n", str::arg_cstr(TOLMUND_VERSION));
    return line;
}

bool http_request::authenticated() const { return session_link != sessions.end() && session_link->second.type < 4; }

void http_request::return_result(int code, str const& reason, str const& type, str const& body)
{
    str answer = str::sprintf("%s %d %s\r\nContent-Type: %s\r\nCache-Control: no-store\r\nContent-Length: %d\r\n\r\n",
        str::arg_str(http_version),
        str::arg_int(code), str::arg_str(header_value(reason)), str::arg_str(header_value(type)),
        str::arg_int(body.length()));
    answer += body;
    send(answer);
}

void http_request::error(str const& status, str const& message)
{
    // The page of the other pages' style, in the session's language; the
    // message names what was asked for: as text, never as markup.
    str language;
    int role = 4;
    if (session_link != sessions.end()) {
        auto const l = session_link->second.vars.find(str("langsel"));
        if (l != session_link->second.vars.end())
            language = l->second;
        role = session_link->second.type;
    }
    if (language.empty())
        language = web_system_language();
    str const code = status.leftstr(3);
    str const kind = code == "403" || code == "404" ? code : str("other");
    auto text = [&](char const* item) { return get_field_text(lang_dict2(str("error"), str(item), language)); };
    static str const* const home[] = {&c_reg_link, &c_dom_link, &c_usr_link, &c_console_link};
    str const& back = role >= 0 && role < 4 ? *home[role] : c_login_htm;
    str const title = text((str("title_") + kind).c_str());
    str body("<!DOCTYPE html>\r\n<html lang=\"");
    body += text("html_lang");
    body += "\">\r\n<head>\r\n<meta charset=\"utf-8\">\r\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n<title>";
    body += title;
    body += " &middot; ";
    body += get_field_text(ctrl_read_registry(ctrl_settings::app_product));
    body += "</title>\r\n<link rel=\"stylesheet\" href=\"/style.css\">\r\n<link rel=\"icon\" href=\"/favicon.ico\">\r\n"
            "</head>\r\n<body class=\"login\">\r\n<main class=\"card errorpage\">\r\n"
            "<img class=\"logo\" src=\"/img/l11.gif\" alt=\"\">\r\n<h1>";
    body += title;
    body += "</h1>\r\n<p>";
    body += text((str("text_") + kind).c_str());
    body += "</p>\r\n<p class=\"detail\"><code>";
    body += get_field_text(status);
    body += "</code> ";
    body += get_field_text(message);
    body += "</p>\r\n<p><a class=\"cSubmit\" href=\"/";
    body += back;
    body += "\">";
    body += text(role < 4 ? "home" : "login");
    body += "</a></p>\r\n</main>\r\n</body>\r\n</html>\r\n";
    str answer = http_version;
    answer += ' ';
    answer += header_value(status);
    answer += "\r\nDate: ";
    answer += get_http_date_header(0);
    answer += "\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n";
    answer += frame_lines;
    answer += "Content-Length: ";
    answer += str(body.length(), 0);
    answer += "\r\n\r\n";
    answer += body;
    // Nothing of an aborted page is left for the next request.
    output.clear();
    send(answer);
}

void http_request::challenge(str const& realm)
{
    send(str::sprintf("%s 401 Unauthorized\r\nWww-Authenticate: Basic REALM=\"%s\"\r\nContent-Type: "
                      "text/plain\r\nCache-Control: no-store\r\nContent-Length: 22\r\n\r\nUnauthorized request\r\n",
        str::arg_str(http_version), str::arg_str(header_value(realm).strip('"'))));
}

void http_request::redirect_file(str const& location, str const& session_id)
{
    pause_answers(ctrl_read_number(ctrl_settings::web_redirect_pause, 1000));
    disable_level = 0;
    str const body = str::sprintf("<html><head>\r\n<title>Redirect</title>\r\n</head><body>\r\nIf you don't get "
                                  "redirected automatically, please click <a href=\"%s\">here</a>\r\n</body></html>\r\n",
        str::arg_str(get_field_text(location)));
    str answer = str::sprintf("%s 302 Moved Temporarily\r\nLocation: %s\r\nContent-Type: text/html\r\nCache-Control: "
                              "no-store\r\n",
        str::arg_str(http_version), str::arg_str(header_value(location)));
    if (!session_id.empty())
        answer += session_cookie_header(session_id, secure);
    answer += str::sprintf("Content-Length: %d\r\n\r\n", str::arg_int(body.length()));
    answer += body;
    send(answer);
}

void http_request::see_other(str const& location)
{
    disable_level = 0;
    send(str::sprintf("%s 303 See Other\r\nLocation: %s\r\nCache-Control: no-store\r\nContent-Length: 0\r\n\r\n",
        str::arg_str(http_version), str::arg_str(header_value(location))));
}

namespace {
char const* const form_refusals[] = {"dom_exists", "dom_name", "dom_archive", "aadr_exists", "invalid_user_name",
    "invalid_user_type", "no_more_dom_accounts", "no_more_dom_extensions", "user_exists", "csv_error",
    "pass_mismatch", "pass_short", "sip_pass_weak", "port_invalid", "legs_invalid", "action_refused"};
char const* const form_notes[] = {"message", "message_detail", "dom_created", "user_created", "port_failed", "csv_lines",
    "csv_more", "typed_one", "typed_other", "typed_type"};
}

bool form_refused(session const& s)
{
    for (char const* name : form_refusals) {
        auto const i = s.vars.find(str(name));
        if (i != s.vars.end() && !i->second.empty())
            return true;
    }
    return false;
}

void refuse_form(session& s) { s.vars[str("action_refused")] = str::t; }

void note_form_done(session& s, char const* message) { s.vars[str("message")] = str(message); }

void forget_form_results(session& s)
{
    for (char const* name : form_refusals)
        s.vars.erase(str(name));
    for (char const* name : form_notes)
        s.vars.erase(str(name));
}

namespace {

// The header of a whole file's answer of `length` bytes. A private one
// (the backup, the configuration document: every password in clear) is kept
// by no cache, the browser's included.
str file_answer_head(
    str const& version, long long length, str const& type, str const& stamp, bool keep_alive, bool kept_private = false)
{
    str answer = version;
    answer += " 200 Ok\r\nDate: ";
    answer += get_http_date_header(0);
    answer += "\r\nContent-Length: ";
    char digits[24];
    snprintf(digits, sizeof digits, "%lld", length);
    answer += digits;
    answer += crlf;
    answer += http_server_line();
    answer += frame_lines;
    if (keep_alive)
        answer += keep_alive_lines;
    str const modified = http_date_of_stamp(stamp);
    if (kept_private)
        answer += "Cache-Control: no-store\r\n";
    else if (modified.empty())
        answer += "Cache-Control: no-cache\r\n";
    else {
        answer += "Last-Modified: ";
        answer += modified;
        answer += "\r\nCache-Control: public\r\n";
    }
    if (!type.empty()) {
        answer += "Content-Type: ";
        answer += type;
        answer += crlf;
    }
    answer += crlf;
    return answer;
}

// A disk file read as the peer takes it.
class file_body : public body_source {
public:
    file_body(int descriptor, long long bytes)
        : fd(descriptor)
        , size(bytes)
    {
    }
    ~file_body() override { ::close(fd); }
    long long length() const override { return size; }
    str next(int most) override
    {
        str piece;
        unsigned char* p = piece.writable(most);
        ssize_t got;
        do
            got = ::read(fd, p, static_cast<size_t>(most));
        while (got < 0 && errno == EINTR);
        return piece.leftstr(got > 0 ? static_cast<int>(got) : 0);
    }

private:
    int fd;
    long long size;
};

} // namespace

std::unique_ptr<body_source> stored_file_source(str const& path)
{
    str p = path;
    int const fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // Only a plain file has a length to announce (a folder opens too).
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<file_body>(fd, static_cast<long long>(st.st_size));
}

void http_request::send_file(str const& body, str const& type, str const& stamp, bool keep_alive)
{
    str answer = file_answer_head(http_version, body.length(), type, stamp, keep_alive);
    answer += body;
    send(answer);
}

void http_request::send_private_file(str const& body, str const& type)
{
    str answer = file_answer_head(http_version, body.length(), type, str(), true, true);
    answer += body;
    send(answer);
}

void http_request::send_html_file(str const& type)
{
    str answer = http_version;
    answer += " 200 Ok\r\nDate: ";
    answer += get_http_date_header(0);
    answer += "\r\nContent-Type: ";
    answer += type;
    answer += "\r\nCache-Control: no-store\r\n";
    answer += http_server_line();
    answer += frame_lines;
    answer += page_headers;
    page_headers = str();
    answer += "Content-Length: ";
    answer += str(output.length(), 0);
    answer += "\r\n\r\n";
    answer += output;
    output.clear();
    send(answer);
}

bool http_request::send_from_file_descriptor(str const& path, str const& type)
{
    std::unique_ptr<body_source> file = stored_file_source(path);
    if (!file)
        return false;
    log_msg(log_group::web, 6, str::sprintf("HTTP Request %s", str::arg_str(path)));
    send_stream(std::move(file), type);
    return true;
}

void http_request::send_stream(std::unique_ptr<body_source> source, str const& type, bool kept_private)
{
    close_files();
    stream_left = source->length();
    send(file_answer_head(http_version, stream_left, type, str(), true, kept_private));
    stream = std::move(source);
}

bool http_request::send_playable_wav(str const& path, str const& content)
{
    if (web_services.playable_wav) {
        std::unique_ptr<body_source> source = web_services.playable_wav(path, content);
        if (!source || source->length() == 0)
            return false;
        send_stream(std::move(source), str("audio/wav"));
        return true;
    }
    if (!path.empty())
        return send_from_file_descriptor(path, str("audio/wav"));
    if (content.empty())
        return false;
    send_file(content, str("audio/wav"), str(), true);
    return true;
}

str http_request::stream_next()
{
    if (!stream)
        return str();
    str const piece = stream_left > 0 ? stream->next(static_cast<int>(std::min<long long>(stream_left, stream_piece)))
                                      : str();
    if (!piece.empty() && piece.length() <= stream_left) {
        stream_left -= piece.length();
        return piece;
    }
    // A read error, or a file that shrank since its length was announced:
    // the peer would wait for bytes that never come, or read the next
    // answer as body. Only closing the connection tells it.
    if (stream_left > 0 || !piece.empty()) {
        log_msg(log_group::web, 4, str("HTTP stream ended before its announced length, closing the connection"));
        close_after_reply = true;
        input.clear();
    }
    close_files();
    // The requests that waited behind the stream come next.
    if (!close_after_reply && !input.empty())
        input_deferred = true;
    return str();
}

str http_request::check_filecontent()
{
    str const piece = stream_next();
    if (piece.empty() && input_deferred && !connection.output_pending())
        resume_input();
    return piece;
}

void http_request::get_file(str const& name, str const& modified_since)
{
    str content, stored_stamp;
    str type_name = name;
    if (name == "img/l11.gif") {
        str const logo = ctrl_read_registry(ctrl_settings::app_logo);
        if (!logo.empty())
            content = str::read_file(logo, true);
        if (!content.empty())
            type_name = logo;
        else {
            content = oem::get_logo();
            if (!logo.empty())
                log_msg(log_group::web, 6, str::sprintf("Webserver: Could not read file %s", str::arg_str(logo)));
        }
    } else {
        content = web_pages::get_file(name, stored_stamp, 0, 0);
    }
    if (content.empty()) {
        error(str("404 Not Found"), str("File ") + name + str(" not found"));
        return;
    }

    str const extension = name.get_field(1, '.');
    auto page = [&](str const& type, bool always) {
        status = 200;
        disable_level = 0;
        output.clear();
        filter_file(content, name);
        if (session_link != sessions.end() && extension != "txt" && extension != "xml")
            forget_form_results(session_link->second);
        if (always || status == 200)
            send_html_file(type);
        else if (status == 403)
            error(str("403 Permission Denied"), str("Please log in with the appropriate permissions"));
        else
            error(str("404 Not Found"), str("File ") + name + str(" not found"));
    };
    if (extension == "htm" || extension == "html" || extension == "xml" || extension == "txt") {
        page(str(extension == "txt" ? "text/plain" : extension == "xml" ? "text/xml" : "text/html"), false);
        return;
    }
    if (name.rightstr(3) == ".js") {
        page(str("application/x-javascript"), true);
        return;
    }
    if (name.rightstr(4) == ".csv") {
        page(str("application/csv;charset=utf-8"), true);
        return;
    }

    str const type = get_content_type(type_name);
    str const stamp = http_date_of_stamp(stored_stamp);
    str answer = http_version;
    if (!stamp.empty() && same_stamp(stamp, modified_since)) {
        answer += " 304 Not Modified\r\nDate: ";
        answer += get_http_date_header(0);
        answer += crlf;
        answer += http_server_line();
        answer += keep_alive_lines;
        answer += "Cache-Control: public\r\n";
        answer += crlf;
        send(answer);
        return;
    }
    answer += " 200 Ok\r\nDate: ";
    answer += get_http_date_header(0);
    answer += crlf;
    answer += http_server_line();
    if (!stamp.empty()) {
        answer += keep_alive_lines;
        answer += "Last-Modified: ";
        answer += stamp;
        answer += "\r\nCache-Control: public\r\n";
    } else {
        answer += "Connection: Keep-Alive\r\nCache-Control: no-cache\r\n";
    }
    answer += "Content-Type: ";
    answer += type;
    answer += "\r\nContent-Length: ";
    answer += str(content.length(), 0);
    answer += "\r\n\r\n";
    answer += content;
    send(answer);
}
