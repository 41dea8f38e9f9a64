// The request router: one complete HTTP request in, at most one answer
// out. The steps run in a fixed order; the paths that need no session come
// first.

#include "web/http.h"
#include "web/ajax.h"
#include "web/login.h"
#include "web/password_link.h"
#include "web/session.h"

#include "db/config.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "foundation/hex_digit.h"
#include "foundation/syslog_client.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_ip.h"
#include "security/auth.h"
#include "web/dict.h"
#include "web/form_token.h"
#include "web/quality_image.h"
#include "web/web_hooks.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

namespace {

str const field_ends(" \r\n");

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

// The files of the images store: the account pictures that phones fetch.
// Recordings lie in the same folder and are never served from here.
bool is_image_name(str const& name)
{
    str const extension = name.get_field(1, '.').tolower();
    return extension == "bmp" || extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "gif";
}

// The role a request's session gives it: 4 for none or not logged in.
int session_role(std::map<str, session>::iterator link) { return link == sessions.end() ? 4 : link->second.type; }

str soap_fault()
{
    return str("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<SOAP-ENV:Envelope "
               "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><SOAP-ENV:Fault>"
               "<faultcode>SOAP-ENV:Server</faultcode><faultstring>SOAP is not available</faultstring>"
               "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n");
}

} // namespace

str tftp_file(str const& name)
{
    char folder[PATH_MAX], file[PATH_MAX];
    std::string const path = "tftp/" + std::string(reinterpret_cast<char const*>(name.bytes()), size_t(name.length()));
    if (!realpath("tftp", folder) || !realpath(path.c_str(), file))
        return str();
    size_t const n = strlen(folder);
    struct stat st;
    if (strncmp(file, folder, n) != 0 || file[n] != '/' || stat(file, &st) != 0 || !S_ISREG(st.st_mode))
        return str();
    return str(file, int(strlen(file)));
}

raw_file_owner raw_file_owner_of(str const& name)
{
    raw_file_owner owner;
    // No file has a longer name; the scan below stays bounded.
    if (name.length() > NAME_MAX) {
        owner.domain = -1;
        return owner;
    }
    bool names_mac = false;
    std::vector<int> domains;
    auto mac_named = [&](str const& mac) {
        names_mac = true;
        owner.macs.push_back(mac.toupper());
        for (int row : macs.search_list(macs_adr, owner.macs.back(), INT_MAX, 0, false)) {
            int const account = macs.get(row, macs_user).value();
            if (account <= 0)
                continue;
            owner.phone_accounts.push_back(account);
            int const domain = users.get(account, users_domain).value();
            if (std::find(domains.begin(), domains.end(), domain) == domains.end())
                domains.push_back(domain);
        }
    };
    int const n = name.length();
    for (int start = 0; start < n;) {
        int end = start;
        while (end < n && utils::hex_digit(name[end]) >= 0)
            end++;
        // Every twelve digits of a longer run: the name may carry a MAC
        // between other hexadecimal text.
        for (int at = start; at + 12 <= end; at++)
            mac_named(name.substr(at, 12));
        start = end + 1;
    }
    // The forms with separators the import takes too: six pairs joined by
    // "-" or ":", three quads joined by ".".
    auto groups = [&](int at, int count, int width, char sep) {
        str mac;
        for (int g = 0; g < count; g++, at += width + 1) {
            if (at + width > n || (g > 0 && name[at - 1] != sep))
                return str();
            for (int k = 0; k < width; k++)
                if (utils::hex_digit(name[at + k]) < 0)
                    return str();
            mac += name.substr(at, width);
        }
        return mac;
    };
    for (int at = 0; at < n; at++)
        for (str const& mac : {groups(at, 6, 2, '-'), groups(at, 6, 2, ':'), groups(at, 3, 4, '.')})
            if (!mac.empty())
                mac_named(mac);
    if (names_mac)
        owner.domain = domains.size() == 1 && domains[0] > 0 ? domains[0] : -1;
    return owner;
}

namespace {

bool raw_file_administrator(int user, int domain)
{
    login_account a;
    return user > 0 && web_services.find_login_account &&
        web_services.find_login_account(str(), str(), -user, a) && a.domain == domain && a.admin == "true";
}

} // namespace

bool raw_file_readable(raw_file_owner const& owner, int user, int domain)
{
    if (owner.domain == 0)
        return true;
    if (owner.domain < 0 || domain != owner.domain)
        return false;
    return user == 0 ||
        std::find(owner.phone_accounts.begin(), owner.phone_accounts.end(), user) != owner.phone_accounts.end() ||
        raw_file_administrator(user, domain);
}

bool raw_file_writable(raw_file_owner const& owner, int user, int domain)
{
    return owner.domain > 0 && domain == owner.domain && raw_file_administrator(user, domain);
}

bool peer_is_trusted(str const& adr)
{
    str const readable = utils::readable_ip(adr, true);
    str const list = ctrl_read_registry(ctrl_settings::pw_trusted);
    // Each line whole: "127.0.0.1 [::1]" on one line matches no address.
    int start = 0;
    for (int i = 0; i <= list.length(); i++) {
        if (i < list.length() && list[i] != '\r' && list[i] != '\n')
            continue;
        if (i > start && list.substr(start, i - start) == readable)
            return true;
        start = i + 1;
    }
    return false;
}

void http_request::handle_packet(str const& request)
{
    str const header = utils::get_header(request);
    str const request_line = header.get_line(0);
    str const content_type =
        header.get_record_content(str("Content-Type"), str("c"), ':', str::lws).get_field(0, ';').strip(str::lws).tolower();
    str const first_word = request_line.get_field(0, field_ends).get_field(0, '/');
    if (first_word == "http")
        return;

    request_header = header;
    request_method = request_line.get_field(0, field_ends);
    post_redirect_get = false;
    str const session_id = cookie_session_id(header);
    session_link = session_id.empty() ? sessions.end() : sessions.find(session_id);
    bool const had_session = session_link != sessions.end();
    // A session that is used holds its place against new logins.
    if (had_session)
        note_session_use(session_id);

    str const peer = connection.get_remote_adr().adr;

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

    // A page of another site may not make the browser change anything here
    // on its user's behalf.
    // The password link's page sends no referrer, so a browser posts its form
    // with "Origin: null": there the link's own token, checked by the page,
    // proves the post.
    bool const link_post = request_line.get_field(1, field_ends).get_field(0, '?') == str("/") + password_link_path &&
        header.get_record_content(str("Origin"), ':', str::lws) == "null";
    if (request_line.get_field(0, field_ends) == "POST" && !same_origin(header) && !link_post) {
        error(str("403 Permission Denied"), str("Cross-site request refused"));
        return;
    }

    if (content_type == "text/xml" || content_type == "application/xml") {
        bool const trusted = utils::matches_netmask(peer, ctrl_read_registry(ctrl_settings::soap_trusted_ip).strip(str::lws));
        int const role = session_role(session_link);
        if (!trusted && role > 3) {
            log_msg(log_group::soap, 2,
                str::sprintf(
                    "SOAP: Request from untrusted IP address %s", str::arg_str(utils::readable_ip(peer, true))));
        } else {
            // Admitted by the cookie alone: a browser sends that along with
            // any request a page of another site makes it send, so the
            // session's form token must come too. Trusted programs need none.
            if (!trusted) {
                std::map<str, str> none;
                if (char const* why = change_refusal(*this, none)) {
                    log_refused_change(*this, why);
                    error(str("403 Permission Denied"), str("Form token missing"));
                    return;
                }
            }
            str const body = utils::get_body(request);
            int code = 200;
            str reason, answer;
            if (!web_services.soap_on_http) {
                // The management API is not served by this build: a client
                // gets a fault it can read instead of a page.
                code = 500;
                reason = str("Internal Server Error");
                answer = soap_fault();
            } else if (!body.empty()) {
                if (session_link != sessions.end())
                    web_services.soap_on_http(session_link->second, trusted, role, body, code, reason, answer);
                else {
                    log_msg(log_group::soap, 8,
                        str::sprintf("SOAP: Request from IP address %s without a session",
                            str::arg_str(utils::readable_ip(peer, true))));
                    session scratch;
                    web_services.soap_on_http(scratch, trusted, role, body, code, reason, answer);
                }
            }
            return_result(code, reason, str("application/xml"), answer);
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
    bool const trusted_peer = peer_is_trusted(peer);
    // A file of "tftp/" is a phone's configuration, its credentials among
    // them: it goes to a phone that authenticates as over provisioning (an
    // account's or the domain's provisioning credentials, or its client
    // certificate), or to a trusted address. True when answered.
    auto tftp_raw_file = [&](str const& name) {
        str const real = valid_filename(name) ? tftp_file(name) : str();
        if (real.empty())
            return false;
        if (!trusted_peer) {
            str const authorization = header.get_record_content(str("Authorization"), ':', str::lws);
            int user = 0, domain = 0;
            if (!get_authentication(request, authorization, user, domain)) {
                if (authorization.empty())
                    challenge(ctrl_read_registry(ctrl_settings::app_product));
                else
                    error(str("400 Check Authorization"), str("Check the password settings on your device"));
                return true;
            }
            // A phone's file is its domain's: not another phone's, nor
            // another tenant's.
            if (!raw_file_readable(raw_file_owner_of(name), user, domain)) {
                log_msg(log_group::tftp, 5,
                    str::sprintf("Raw file %s refused to %s", str::arg_str(name),
                        str::arg_str(utils::readable_ip(peer, false))));
                error(str("403 Forbidden"), str("Forbidden"));
                return true;
            }
        }
        int const size = str::file_size(real);
        if (first_segment == "tftp" && size > 0 && size < 240000) {
            str const content = str::read_file(real, true);
            if (!content.empty()) {
                send_file(content, get_content_type(file), str(), true);
                return true;
            }
        }
        return send_from_file_descriptor(real, str("application/octet-stream"));
    };
    // A PUT stores (below), it never fetches what it would replace.
    if (first_segment == "tftp" && valid && method != "PUT" && tftp_raw_file(file.get_rest(1, '/')))
        return;
    if (first_segment == "images" && valid && is_image_name(file.get_field(1, '/'))) {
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

    std::map<str, str> arguments, query_arguments;
    int const query = path.find(str("?"));
    if (query >= 0)
        convert_post_body(path.substr(query + 1), query_arguments);
    arguments = query_arguments;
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

    // Reached from a mail, with or without a session: the token is the proof.
    if (first_segment == password_link_path) {
        serve_password_link(*this, method, arguments);
        return;
    }

    // Credentials in the address end up in histories and proxies' logs:
    // they count only where nobody between could read them.
    bool const query_credentials = secure || trusted_peer;

    if (!had_session && first_segment == "post.htm") {
        close_after_reply = true;
        // Looked up without entering empty fields into what the form
        // action receives.
        auto argument = [&](char const* name) {
            auto const i = arguments.find(str(name));
            return i == arguments.end() ? str() : i->second;
        };
        str const file_arg = argument("file");
        str const user = argument("user");
        str const pass = argument("pass");
        bool const from_query = query_arguments.count(str("user")) || query_arguments.count(str("pass"));
        bool const given = !user.empty() || !pass.empty();
        credential_check_place const place(*this);
        if (given && !place.taken()) {
            refuse_credential_check(*this);
            return;
        }
        bool ok = given && (!from_query || query_credentials) && !file_arg.empty() &&
            !ctrl_read_registry(ctrl_settings::pw_user).empty() && user == ctrl_read_registry(ctrl_settings::pw_user) &&
            check_admin_password(pass);
        if (!ok) {
            if (given)
                failed_credential(*this, user);
            error(str("404 Not Found"),
                str("Please use parameters \"user\", \"pass\" and \"file\" to provide "
                    "credentals and to specify which file to fetch"));
            return;
        }
        proved_credential(*this, user);
        arguments.erase(str("user"));
        arguments.erase(str("pass"));
        session temporary;
        temporary.type = 0;
        temporary.vars[str("lang")] = web_system_language();
        temporary.vars[str("type")] = str("admin");
        str const domain_arg = argument("domain");
        int const domain = !domain_arg.empty() && web_services.find_domain ? web_services.find_domain(domain_arg) : 0;
        if (domain != 0) {
            temporary.vars[str("domain")] = str::sprintf("%d", str::arg_int(domain));
            login_account a;
            str const account = argument("account");
            if (!account.empty() && web_services.find_login_account &&
                web_services.find_login_account(account, str(), domain, a)) {
                str const id = str::sprintf("%d", str::arg_int(a.account));
                temporary.vars[str("id")] = id;
                temporary.vars[str("ext")] = str::sprintf("%d", str::arg_int(a.ext));
                temporary.vars[str("name")] = id;
            }
        }
        set_language(ctrl_read_registry(ctrl_settings::languages_web), temporary.vars[str("lang")],
            temporary.vars[str("langsel")]);
        str const id = new_session_id();
        sessions[id] = temporary;
        session_link = sessions.find(id);
        // Posted credentials stand for the form token; from a query they
        // only open a page.
        if (method == "POST")
            arguments[form_token_name] = session_form_token(session_link->second);
        post_file(file_arg, arguments);
        sessions.erase(id);
        session_link = sessions.end();
        return;
    }

    str const user_agent = header.get_record_content(str("User-Agent"), ':', str::lws);
    if (!had_session &&
        (first_segment == "tftp" || (web_services.matches_ua && web_services.matches_ua(user_agent)))) {
        str const name = first_segment == "tftp" ? file.get_rest(1, '/') : file.strip('/');
        bool const name_ok = valid_filename(name);
        if (method == "PUT") {
            str const body = utils::get_body(request);
            // The file may hold a phone's passwords: its size goes to the
            // log, never its bytes.
            log_msg(log_group::tftp, 6,
                str::sprintf("PnP: Receive %s: %d bytes", str::arg_str(name), str::arg_int(body.length())));
            // Written only from a trusted or phone network, and only with
            // credentials: the files hold phones' settings. A phone's file is
            // its domain administrator's to write; a file of the system, the
            // system administrator's (his trusted address, or his own login
            // name and password).
            bool allowed = ctrl_read_registry(ctrl_settings::tftp_write) == "true" && name_ok &&
                (trusted_peer || (web_services.phone_network && web_services.phone_network(peer)));
            if (allowed) {
                str const authorization = header.get_record_content(str("Authorization"), ':', str::lws);
                str const basic = authorization.get_field(0, ' ').icmp("Basic") ?
                    utils::decode64(authorization.get_field(1, ' ')) : str();
                str const admin = ctrl_read_registry(ctrl_settings::pw_user);
                int user = 0, domain = 0;
                if (!admin.empty() && basic.get_field(0, ':') == admin) {
                    allowed = check_admin_password(basic.substr(admin.length() + 1));
                    if (allowed)
                        proved_credential(*this, admin);
                    else
                        failed_credential(*this, admin);
                } else
                    allowed = !authorization.empty() && get_authentication(request, authorization, user, domain) &&
                        (trusted_peer || raw_file_writable(raw_file_owner_of(name), user, domain));
            }
            if (!allowed) {
                log_msg(log_group::tftp, 5,
                    str::sprintf("PnP: %s refused to %s", str::arg_str(name), str::arg_str(utils::readable_ip(peer, false))));
                error(str("403 Forbidden"), str("Forbidden"));
                return;
            }
            body.write_file(str("tftp/") + name);
            send_file(str(), str(), str(), false);
            return;
        }
        if (tftp_raw_file(name))
            return;
        provisioning(name);
        return;
    }

    path = file;
    if (path.empty()) {
        static str const* const home[] = {&c_reg_link, &c_dom_link, &c_usr_link, &c_console_link};
        int const role = session_role(session_link);
        path = role < 4 ? *home[role] : c_login_htm;
    }

    if (had_session && (path == "logout.htm" || path == "pac_logout.htm")) {
        bool const pac = path == "pac_logout.htm";
        end_remembered_login(*this, header);
        get_file(pac ? str("pac_logout.htm") : c_login_htm, str());
        page_headers = str(); // sent with the page, or with nothing when none was
        // The request may have waited for its answer without the lock.
        session_link = sessions.find(session_id);
        if (session_link != sessions.end()) {
            if (pac)
                log_session_out(session_id, session_link->second, {"allow", "type"}, web_system_language(), 5);
            else
                log_session_out(
                    session_id, session_link->second, {"allow"}, web_system_language(), anonymous_session_seconds());
        }
        session_link = sessions.end();
        return;
    }

    if (had_session && first_segment == "ajax.htm") {
        handle_ajax(*this, request, session_id);
        return;
    }

    // The administrator's sessions are bounded as any account's.
    if (!had_session && trusted_peer) {
        make_room_for_login(session_type_word(0), peer);
        session s;
        s.type = 0;
        s.vars[str("lang")] = web_system_language();
        s.vars[str("admin")] = str("true");
        int const only = web_services.single_domain ? web_services.single_domain() : 0;
        if (only != 0)
            s.vars[str("domain")] = str::sprintf("%d", str::arg_int(only));
        str const id = new_session_id();
        send_syslog(str::sprintf("Administrator logged in from %s (session=%s)",
            str::arg_str(utils::readable_ip(peer, false)), str::arg_str(session_log_name(id))));
        setup_session(s, id);
        book_login(id, session_type_word(0), peer);
        // The same page again with the cookie; the login page would log the
        // new session out at once, and a name that is no file goes home.
        str const again = path == c_login_htm || !valid_filename(path) ? c_reg_link : path;
        redirect_file(again, id);
        return;
    }

    // Other methods are refused whatever the session.
    if (method != "GET" && method != "POST") {
        send(str::sprintf("%s 405 Method Not Allowed\r\nAllow: GET, POST\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nContent-Length: "
                          "0\r\n\r\n",
            str::arg_str(http_version)));
        return;
    }

    // Sessions and login (web/login.cpp).
    {
        route_request q {request, header, method, path, arguments, query_arguments, query_credentials};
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
