#include "web/http.h"


#include <atomic>
#include <unistd.h>

#include "db/config.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"

std::map<str, session> sessions;

int sessions_size() { return static_cast<int>(sessions.size()); }

// Until the web server exists every HTTP request gets this and the
// connection ends once it is sent.
static str const unavailable_response("HTTP/1.1 503 Service Unavailable\r\n"
                                      "Content-Length: 0\r\n"
                                      "Connection: close\r\n"
                                      "\r\n");

http_request::http_request(tcp& listener)
    : session_link(sessions.end())
    , http_version("HTTP/1.1")
    , connection(listener)
{
}

http_request::http_request(tcp::connection const& accepted)
    : session_link(sessions.end())
    , http_version("HTTP/1.1")
    , connection(accepted)
{
}

http_request::~http_request() { close_files(); }

int http_request::choose_protocol(str const& buffered)
{
    int i = 0;
    int const n = buffered.length();
    while (i < n && (buffered[i] == ' ' || buffered[i] == '\t' || buffered[i] == '\r' || buffered[i] == '\n'))
        i++;
    if (i == n)
        return protocol_unknown;
    int const first = buffered[i];
    if (first >= 'A' && first <= 'Z')
        return protocol_http;
    // A CSTA frame may start with its 8-byte prefix before the element.
    if (first == '<' || (n - i > 8 && buffered[i + 8] == '<'))
        return protocol_csta;
    return protocol_unknown;
}

void http_request::start_tls(str const& peer)
{
    engine.set_description(str("HTTP ") + peer);
    engine.enable_session(true);
    engine.request_client_certificate(true);
    engine.allow_legacy(ctrl_read_registry(ctrl_settings::tls_legacy) == "true");
}

void http_request::on_input(str const& data, str& csta_state, int socket)
{
    if (!secure) {
        on_plain_input(data, csta_state, socket);
        return;
    }
    str const plain = engine.filter_input(data);
    on_tls_input(plain, engine.filter_output(str()), csta_state, socket);
}

void http_request::on_tls_input(str const& plain, str const& records, str& csta_state, int socket)
{
    if (!records.empty())
        connection.append_pdu(records);
    if (!plain.empty() && !engine.is_closed())
        on_plain_input(plain, csta_state, socket);
    // The close_notify of a connection that ends after its answer.
    if (close_after_reply && !engine.is_closed())
        engine.send_alert(tls::close_notify, 1);
    str const more = engine.filter_output(str());
    if (!more.empty())
        connection.append_pdu(more);
    if (engine.is_closed())
        close_after_reply = true;
}

str http_request::outgoing(str const& bytes)
{
    if (!secure || bytes.empty())
        return bytes;
    return engine.filter_output(bytes);
}

void http_request::on_plain_input(str const& data, str& csta_state, int socket)
{
    input += data;
    if (protocol == protocol_unknown) {
        // Blank lines before the first request decide nothing: dropped, so
        // that they are not looked at again with every new byte.
        int const blanks = utils::get_leading_whitespace(input);
        if (blanks > 0)
            input = input.substr(blanks);
        protocol = choose_protocol(input);
    }
    if (header_started.empty() && !input.empty() && protocol != protocol_csta)
        header_started = rtimestamp::now_precise();
    switch (protocol) {
    case protocol_http: {
        utils::packet_state state = utils::packet_state::incomplete;
        // The size limit is the connection thread's to enforce (an
        // administrator may go beyond it), not a reason to call the stream
        // broken here.
        int const limit = max_request_length > utils::max_packet_length ? max_request_length : utils::max_packet_length;
        str const request = scan.first_packet(input, state, limit);
        if (!scan.header_pending())
            header_started.clear();
        if (state == utils::packet_state::incomplete)
            return;
        // A complete request, or a stream no request can be cut from: either
        // way the one answer there is, and the connection ends after it.
        input.clear();
        scan.consumed();
        header_started.clear();
        if (!close_after_reply) {
            send(unavailable_response);
            close_after_reply = true;
        }
        static std::atomic<bool> said {false};
        log_not_built(said, "http_request: the web server is not built yet");
        return;
    }
    case protocol_csta: {
        static std::atomic<bool> said {false};
        log_not_built(said, "http_request: CSTA is not built yet");
        return;
    }
    case protocol_ldap: {
        static std::atomic<bool> said {false};
        log_not_built(said, "http_request: LDAP is not built yet");
        return;
    }
    default:
        return;
    }
}

void http_request::send(str const& bytes)
{
    if (!bytes.empty())
        connection.append_pdu(outgoing(bytes));
}

bool http_request::packet_really_too_long()
{
    // Only a system administrator's upload may exceed the ordinary limit.
    str const header = utils::get_header(input);
    str const cookie = header.get_record_content(str("Cookie"), ':', str::lws);
    str id;
    for (int i = 0;; i++) {
        str const element = cookie.get_field(i, ';').strip(str::lws);
        if (element.empty())
            break;
        int const eq = element.find(str("="));
        if (eq > 0 && element.leftstr(eq).strip(str::lws).icmp("session")) {
            id = element.substr(eq + 1).strip(str::lws).get_field(0, ' ');
            break;
        }
    }
    auto const s = id.empty() ? sessions.end() : sessions.find(id);
    if (s != sessions.end() && s->second.type == 0) {
        str const limit = ctrl_read_registry(ctrl_settings::max_tcp_length);
        max_request_length = limit.is_number() ? limit.value() : 16777216;
        return false;
    }
    return true;
}

void http_request::close_files()
{
    if (stream_fd >= 0)
        ::close(stream_fd);
    stream_fd = -1;
}

str http_request::check_filecontent() { return str(); }

void init_lang_dict()
{
    static std::atomic<bool> said {false};
    log_not_built(said, "init_lang_dict: the translation dictionary is not built yet");
}

