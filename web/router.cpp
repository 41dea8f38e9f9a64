// The request router: one complete HTTP request in, at most one answer
// out. The steps run in a fixed order; the paths that need no session come
// first.

#include "web/http.h"
#include "web/login.h"

#include "db/config.h"
#include "db/webpages.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "web/quality_image.h"
#include "web/web_hooks.h"

namespace {

str const field_ends(" \r\n");

bool is_loopback(str const& adr)
{
    static unsigned char const v4[] = {127, 0, 0, 1};
    static unsigned char const v6[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return (adr.length() == 4 && adr.compare_sensitiv(v4, 4)) || (adr.length() == 16 && adr.compare_sensitiv(v6, 16));
}

// A part of a version that is not a number counts as 0.
int version_part(str const& text) { return text.is_number() ? text.value() : 0; }

bool is_page_name(str const& name)
{
    str const extension = name.get_field(1, '.');
    return extension == "htm" || extension == "html" || extension == "xml" || extension == "txt" ||
        name.rightstr(3) == ".js" || name.rightstr(4) == ".csv";
}

str up_to_first_of(str const& text, char a, char b)
{
    for (int i = 0; i < text.length(); i++)
        if (text[i] == static_cast<unsigned char>(a) || text[i] == static_cast<unsigned char>(b))
            return text.leftstr(i);
    return text;
}

} // namespace

void http_request::handle_packet(str const& request)
{
    str const header = utils::get_header(request);
    str const request_line = header.get_line(0);
    str const content_type =
        header.get_record_content(str("Content-Type"), str("c"), ':', str::lws).get_field(0, ';').strip(str::lws).tolower();
    str const first_word = request_line.get_field(0, field_ends).get_field(0, '/');
    if (first_word == "http")
        return;

    str const session_id = cookie_session_id(header);
    session_link = session_id.empty() ? sessions.end() : sessions.find(session_id);
    bool const had_session = session_link != sessions.end();

    str const peer = connection.get_remote_adr().adr;
    if (!is_loopback(peer))
        web_authentication_result(peer, false);

    // The version goes back into every status line: only a version word
    // is taken as one.
    str const version = request_line.get_field(2, field_ends);
    if (version.leftstr(5) == "HTTP/")
        http_version = version;
    else
        http_version = str("HTTP/1.0");
    str const number = version.get_field(1, '/');
    if (version_part(number.get_field(0, '.')) < 2 && version_part(number.get_field(1, '.')) < 1)
        close_after_reply = true;
    else {
        str const connection_header = header.get_record_content(str("Connection"), ':', str::lws);
        if (!connection_header.empty() && connection_header.get_field(0, ';').strip(str::lws).icmp("close"))
            close_after_reply = true;
    }

    if (content_type == "text/xml" || content_type == "application/xml") {
        bool const trusted = utils::matches_netmask(peer, ctrl_read_registry(ctrl_settings::soap_trusted_ip).strip(str::lws));
        if (!trusted && !had_session) {
            log_msg(log_group::soap, 2,
                str::sprintf(
                    "SOAP: Request from untrusted IP address %s", str::arg_str(utils::readable_ip(peer, true))));
        } else {
            // The management API is not served by this build: a client gets
            // a fault it can read instead of a page.
            return_result(500, str("Internal Server Error"), str("application/xml"),
                str("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<SOAP-ENV:Envelope "
                    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><SOAP-ENV:Fault>"
                    "<faultcode>SOAP-ENV:Server</faultcode><faultstring>SOAP is not available</faultstring>"
                    "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n"));
            return;
        }
    }

    str const method = request_line.get_field(0, field_ends);
    str const url = request_line.get_field(1, field_ends);
    // A zero byte would cut a file name short where the system reads it,
    // naming another file than the one checked; no path holds control bytes.
    for (int i = 0; i < url.length(); i++) {
        if (url[i] < 32 || url[i] == 127) {
            error(str("400 Bad Request"), str("Bad request"));
            return;
        }
    }
    str path = url[0] == '/' ? url.substr(1) : url;
    str const file = up_to_first_of(path, '?', '&');
    str const first_segment = file.get_field(0, '/');
    bool const valid = valid_filename(file);

    if (file == "robots.txt") {
        get_file(file, str());
        return;
    }
    if (first_segment == "tftp" && valid) {
        int const size = str::file_size(file);
        if (size > 0 && size < 240000) {
            str const content = str::read_file(file, true);
            if (!content.empty()) {
                send_file(content, get_content_type(file), str(), true);
                return;
            }
        }
    }
    if (first_segment == "images" && valid) {
        str const content = str::read_file(str("recordings/") + file.get_field(1, '/'), true);
        if (!content.empty()) {
            send_file(content, get_content_type(file), str(), true);
            return;
        }
    }
    if (first_segment == "performance" && valid) {
        send_file(quality_image(file.get_field(1, '/').get_field(0, '.')), str("image/bmp"), str(), true);
        return;
    }
    if (file == path && first_segment != "img" && first_segment != "provisioning" && first_segment != "prov" &&
        !file.get_field(1, '/').empty() && valid) {
        str stamp;
        str const content = web_pages::get_file(file, stamp, 0, 0);
        if (!content.empty()) {
            send_file(content, get_content_type(file), stamp, true);
            return;
        }
    }
    if (first_segment == "x.cgi") {
        error(str("500 Loop Detected"), str("Request would create a loop"));
        return;
    }

    std::map<str, str> arguments;
    int const query = path.find(str("?"));
    if (query >= 0)
        convert_post_body(path.substr(query + 1), arguments);
    if (method == "POST" && content_type == "application/x-www-form-urlencoded")
        convert_post_body(utils::get_body(request), arguments);

    auto provisioning = [&](str const& name) {
        if (web_services.process_provisioning)
            web_services.process_provisioning(*this, name, request, arguments);
        else
            error(str("404 Not Found"), str("File ") + name + str(" not found"));
    };
    if (first_segment == "provisioning" || first_segment == "prov") {
        provisioning(file.get_rest(1, '/'));
        return;
    }

    str const user_agent = header.get_record_content(str("User-Agent"), ':', str::lws);
    if (!had_session &&
        (first_segment == "tftp" || (web_services.matches_ua && web_services.matches_ua(user_agent)))) {
        str const name = first_segment == "tftp" ? file.get_rest(1, '/') : file.strip('/');
        bool const name_ok = valid_filename(name);
        if (method == "PUT") {
            str const body = utils::get_body(request);
            log_msg(log_group::tftp, 6, str::sprintf("PnP: Receive %s:", str::arg_str(name)), body);
            if (ctrl_read_registry(ctrl_settings::tftp_write) == "true" && name_ok)
                body.write_file(str("tftp/") + name);
            send_file(str(), str(), str(), false);
            return;
        }
        if (name_ok && send_from_file_descriptor(str("tftp/") + name, str("application/octet-stream")))
            return;
        provisioning(name);
        return;
    }

    path = file;
    if (path.empty())
        path = str("login.htm");

    // Other methods are refused whatever the session.
    if (method != "GET" && method != "POST") {
        send(str::sprintf("%s 405 Method Not Allowed\r\nAllow: GET, POST\r\nContent-Type: text/plain\r\nContent-Length: "
                          "0\r\n\r\n",
            str::arg_str(http_version)));
        return;
    }

    // Sessions and login (web/login.cpp).
    {
        route_request q {request, header, method, path, arguments};
        if (route_session_paths(*this, q))
            return;
        path = q.path;
    }

    // A request that no step above served is answered as one without a
    // logged-in session: files that are no pages are delivered, pages need
    // a login.
    if (method == "GET" && arguments.empty() && valid_filename(path) && !is_page_name(path)) {
        get_file(path, get_modified_since(header));
        return;
    }
    error(str("403 Permission Denied"), str("Please log in with the appropriate permissions"));
}
