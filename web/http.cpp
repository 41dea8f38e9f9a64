#include "web/http.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "db/archive_stream.h"
#include "db/config.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_text.h"
#include "foundation/xml_utils.h"
#include "web/web_hooks.h"

std::map<str, session> sessions;

int sessions_size() { return static_cast<int>(sessions.size()); }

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

namespace {
// The connections that carry CSTA, by link number; under ctrl_run_mutex.
std::map<int, http_request*> csta_links;
int last_link = 0;
} // namespace

http_request::~http_request()
{
    close_files();
    end_spool();
    if (link_id != 0) {
        csta_links.erase(link_id);
        // Under ctrl_run_mutex, as every CSTA request.
        if (web_services.csta_link_closed)
            web_services.csta_link_closed(link_id);
    }
    if (wake_fd >= 0)
        ::close(wake_fd);
}

int http_request::csta_link()
{
    if (link_id != 0)
        return link_id;
    // Numbers are never reused: an event for a closed connection cannot
    // reach a later one.
    do
        last_link = last_link == 2147483647 ? 1 : last_link + 1;
    while (csta_links.count(last_link));
    link_id = last_link;
    csta_links[link_id] = this;
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return link_id;
}

void http_request::flush_events()
{
    if (wake_fd >= 0) {
        eventfd_t drained;
        eventfd_read(wake_fd, &drained);
    }
    if (pending_events.empty())
        return;
    str const frames = pending_events;
    pending_events = str();
    send(frames);
}

bool csta_link_send(int link, str const& frame)
{
    auto const it = csta_links.find(link);
    if (it == csta_links.end() || frame.empty())
        return false;
    http_request& r = *it->second;
    // A peer that reads nothing does not make the daemon hold its events
    // without end.
    if (r.pending_events.length() > r.max_request_length)
        return false;
    r.pending_events += frame;
    if (r.wake_fd >= 0)
        eventfd_write(r.wake_fd, 1);
    return true;
}

str csta_link_address(int link)
{
    auto const it = csta_links.find(link);
    return it == csta_links.end() ? str() : it->second->connection.get_remote_adr().adr;
}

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
    engine().set_description(str("HTTP ") + peer);
    // A session resumes only on the port that made it.
    engine().enable_session(str("HTTPS ") + utils::readable_ip(connection.get_local_adr()));
    engine().request_client_certificate(true);
    engine().allow_legacy(ctrl_read_registry(ctrl_settings::tls_legacy) == "true");
}

void http_request::on_input(str const& data, str& csta_state, int socket)
{
    if (!secure) {
        on_plain_input(data, csta_state, socket);
        return;
    }
    str const plain = engine().filter_input(data);
    on_tls_input(plain, engine().filter_output(str()), csta_state, socket);
}

void http_request::on_tls_input(str const& plain, str const& records, str& csta_state, int socket)
{
    if (!records.empty())
        connection.append_pdu(records);
    if (!plain.empty() && !engine().is_closed())
        on_plain_input(plain, csta_state, socket);
    // The close_notify of a connection that ends after its answer.
    if (close_after_reply && !engine().is_closed())
        engine().send_alert(tls::close_notify, 1);
    str const more = engine().filter_output(str());
    if (!more.empty())
        connection.append_pdu(more);
    if (engine().is_closed())
        close_after_reply = true;
}

tls& http_request::engine()
{
    if (!tls_engine)
        tls_engine = std::make_unique<tls>();
    return *tls_engine;
}

str http_request::outgoing(str const& bytes)
{
    if (!secure || bytes.empty())
        return bytes;
    return engine().filter_output(bytes);
}

void http_request::pause_answers(int ms)
{
    if (ms <= 0)
        return;
    rtimestamp until = rtimestamp::now_precise();
    until += rtimestamp::ms2ticks(ms);
    if (hold_until.empty() || hold_until < until)
        hold_until = until;
}

void http_request::resume_input()
{
    input_deferred = false;
    if (protocol == protocol_http)
        handle_http_input();
    else if (protocol == protocol_ldap && web_services.process_ldap)
        web_services.process_ldap(*this);
}

void http_request::on_plain_input(str const& data, str& csta_state, int)
{
    if (spool_fd >= 0 && spool_left > 0) {
        spool_input(data);
        return;
    }
    if (input.empty())
        input = data;
    else
        input += data;
    // During a pause the input is only kept: the connection thread comes
    // back to it when the held answers are out.
    if (paused()) {
        input_deferred = !input.empty();
        return;
    }
    if (protocol == protocol_unknown) {
        // Blank lines before the first request decide nothing: dropped, so
        // that they are not looked at again with every new byte. Zero bytes
        // stay: a CSTA frame begins with two.
        int blanks = 0;
        while (blanks < input.length() && str::one_of(static_cast<unsigned char>(input[blanks]), str::lws))
            blanks++;
        if (blanks > 0)
            input = input.substr(blanks);
        protocol = choose_protocol(input);
    }
    switch (protocol) {
    case protocol_http:
        handle_http_input();
        return;
    case protocol_csta:
        handle_csta_input(csta_state);
        return;
    case protocol_ldap:
        if (web_services.process_ldap) {
            web_services.process_ldap(*this);
            return;
        }
        // No directory is served: the peer learns it at once.
        input.clear();
        close_after_reply = true;
        return;
    default:
        return;
    }
}

void http_request::handle_http_input()
{
    while (!input.empty() && !close_after_reply) {
        // A file still streaming owns the connection's output: the next
        // answer waits until its last byte is out (check_filecontent).
        if (streaming())
            return;
        // One answer at a time: the next request waits until the last
        // answer is written and its pause is over, so that a peer that
        // stops reading, or has gone, is served no further.
        if (paused() || connection.output_pending()) {
            input_deferred = true;
            return;
        }
        utils::packet_state state = utils::packet_state::incomplete;
        // The size limit is the connection thread's to enforce (an
        // administrator may go beyond the ordinary one).
        int const limit = max_request_length > utils::max_packet_length ? max_request_length : utils::max_packet_length;
        str const request = scan.first_packet(input, state, limit);
        if (state == utils::packet_state::incomplete) {
            // A system administrator's archive goes to disk as it comes,
            // whatever its size.
            if (scan.message_length() > spool_from && spool_wanted()) {
                start_spool();
                return;
            }
            // The header announces a body beyond the limit: refused now,
            // before the peer spends its time sending it.
            if (scan.message_length() > max_request_length && too_long(scan.message_length())) {
                refuse_too_long();
                return;
            }
            if (!scan.message_pending()) {
                request_started.clear();
                request_deadline.clear();
                return;
            }
            // The whole request has a deadline, header and body alike; a
            // large body gets the time again for each MiB.
            if (request_started.empty()) {
                request_started = rtimestamp::now_precise();
                request_timeout_ms = ctrl_read_number(ctrl_settings::web_request_timeout, 30000);
            }
            long long const span = static_cast<long long>(request_timeout_ms) * (1 + (scan.message_length() >> 20));
            request_deadline = request_started;
            request_deadline += rtimestamp::ms2ticks(span);
            return;
        }
        request_started.clear();
        request_deadline.clear();
        if (state == utils::packet_state::broken) {
            // A length beyond what any request may have is a request too
            // large, however many digits it has, not a malformed one;
            // unless it is an archive for the system administrator.
            if (announces_too_much(limit) && spool_wanted()) {
                start_spool();
                return;
            }
            if (announces_too_much(limit)) {
                refuse_too_long();
                return;
            }
            // No request can be cut from what follows: answered once, then
            // the connection ends.
            input.clear();
            scan.consumed();
            error(str("400 Bad Request"), str("Bad request"));
            close_after_reply = true;
            return;
        }
        int const skip = utils::get_leading_whitespace(input) + request.length();
        if (!acceptable_request(request))
            return;
        input = input.substr(skip);
        scan.consumed();
        requests_begun++;
        handle_packet(request);
    }
}

bool http_request::acceptable_request(str const& request)
{
    // Checked before any answer: a request beyond the limit is not served,
    // however the reads cut it.
    if (request.length() > max_request_length && packet_really_too_long()) {
        refuse_too_long();
        return false;
    }
    // Only Content-Length frames a body here: a chunked body would be read
    // as further requests, which a proxy in front frames otherwise.
    if (!utils::get_header(request).get_record_content(str("Transfer-Encoding"), ':', str::lws).empty()) {
        input.clear();
        scan.consumed();
        error(str("400 Bad Request"), str("Transfer-Encoding is not supported"));
        close_after_reply = true;
        return false;
    }
    return true;
}

str element_local_name(str const& name)
{
    int const colon = name.find(str(":"));
    return colon >= 0 ? name.get_field(1, ':') : name;
}

int csta_service_index(str const& name)
{
    static char const* const services[] = {"StartApplicationSession", "StopApplicationSession",
        "ResetApplicationSessionTimer", "GetSwitchingFunctionCaps", "GetLogicalDeviceInformation", "GetCSTAFeatures",
        "SnapshotDevice", "GetSwitchingFunctionDevices", "MonitorStart", "MonitorStop", "AlternateCall", "AnswerCall",
        "ClearConnection", "ConsultationCall", "DeflectCall", "GenerateDigits", "HoldCall", "MakeCall",
        "ReconnectCall", "RetrieveCall", "SingleStepTransferCall", "TransferCall", "GetMessageWaitingIndicator",
        "SetMessageWaitingIndicator", "GetDoNotDisturb", "SetDoNotDisturb", "GetForwarding", "SetForwarding",
        "DirectedPickupCall"};
    for (int i = 0; i < int(sizeof services / sizeof services[0]); i++)
        if (name.icmp(services[i]))
            return i + 1;
    return 0;
}

str csta_frame(str const& invoke_id, str const& message)
{
    if (8 + message.length() > csta_max_frame)
        return str();
    int const length = (8 + message.length()) & 0xffff;
    str frame(static_cast<unsigned char>(0), static_cast<unsigned char>(0), static_cast<unsigned char>(length >> 8),
        static_cast<unsigned char>(length & 0xff));
    for (int i = 0; i < 4; i++)
        frame += static_cast<char>(i < invoke_id.length() ? invoke_id[i] : '0');
    frame += message;
    return frame;
}

namespace {

// The answer while no CTI service is installed: what its table gives for
// a request it does not serve.
void csta_not_supported(str const& prefix, int& status, str& status_text, str& response)
{
    status = 500;
    status_text = str("serviceNotSupported");
    response = csta_frame(prefix.substr(4, 4),
        str("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CSTAErrorCode "
            "xmlns=\"http://www.ecma-international.org/standards/ecma-323/csta/ed4\"><operation>"
            "serviceNotSupported</operation></CSTAErrorCode>"));
}

} // namespace

void http_request::handle_csta_input(str& csta_state)
{
    for (;;) {
        input = input.lstrip(str::lws);
        if (input.empty())
            return;
        if (csta_mode == csta_framing::undecided)
            csta_mode = input[0] == '<' ? csta_framing::bare : csta_framing::framed;
        if (csta_mode == csta_framing::bare) {
            // Elements without a frame: cut by their nesting alone.
            handle_csta_elements(str(), str(), csta_state);
            return;
        }
        if (input.length() < 8)
            return;
        // The frame's own length (header and invoke id included) says where
        // it ends, however the stream was cut into reads.
        int const length = input[2] << 8 | input[3];
        if (length < 8) {
            log_msg(log_group::web, 4, str("CSTA frame shorter than its header, closing the connection"));
            input.clear();
            close_after_reply = true;
            return;
        }
        if (input.length() < length)
            return;
        str const prefix = input.substr(0, 8);
        str const elements = input.substr(8, length - 8);
        input = input.substr(length);
        handle_csta_elements(elements, prefix, csta_state);
        if (close_after_reply)
            return;
    }
}

void http_request::handle_csta_elements(str elements, str const& prefix, str& csta_state)
{
    // Bare elements wait in input for their end; framed ones are whole.
    bool const bare = prefix.empty();
    str& text = bare ? input : elements;
    for (;;) {
        text = text.lstrip(str::lws);
        str const segment = xml_tree::get_first_segment(text);
        if (segment.empty())
            return;
        xml_tree const tree(segment, true);
        str const name = element_local_name(tree.get_name());
        if (name.empty())
            continue;
        int const service = csta_service_index(name);
        if (service == 0)
            log_msg(log_group::web, 6, str::sprintf("Unsupported CSTA request %s", str::arg_str(name)));
        int status = 200;
        str status_text, devices, response;
        if (web_services.csta_request)
            web_services.csta_request(
                service, prefix, tree.get_body(), status, status_text, devices, response, csta_state, csta_link());
        else
            csta_not_supported(prefix, status, status_text, response);
        if (response.empty())
            continue;
        send(response);
        if (service == int(csta_service::get_switching_function_devices) && web_services.csta_devices_message) {
            str message;
            web_services.csta_devices_message(devices, message);
            if (!message.empty())
                send(message);
        }
    }
}

void http_request::send(str const& bytes)
{
    if (!bytes.empty())
        connection.append_pdu(outgoing(bytes));
}

str http_request::session_cookie(str const& header)
{
    str const cookie = header.get_record_content(str("Cookie"), ':', str::lws);
    for (int i = 0;; i++) {
        str const element = cookie.get_field(i, ';').strip(str::lws);
        if (element.empty())
            return str();
        int const eq = element.find(str("="));
        if (eq > 0 && element.leftstr(eq).strip(str::lws).icmp("session"))
            return element.substr(eq + 1).strip(str::lws).strip('"');
    }
}

str http_request::cookie_session_id(str const& header) { return session_cookie(header).get_field(0, ' '); }

bool http_request::packet_really_too_long() { return too_long(input.length()); }

bool http_request::announces_too_much(int limit)
{
    str const header = utils::get_header(input);
    if (header.empty())
        return false;
    str const length = header.get_record_content(str("Content-Length"), ':', str::lws).strip(str::lws);
    if (length.empty())
        return false;
    for (int i = 0; i < length.length(); i++)
        if (length[i] < '0' || length[i] > '9')
            return false;
    int digits = 0; // significant ones: leading zeros say nothing
    while (digits < length.length() && length[digits] == '0')
        digits++;
    str const significant = length.substr(digits);
    return significant.length() > 9 || significant.value() > limit - header.length();
}

bool http_request::too_long(long long length)
{
    // Only a system administrator's upload may exceed the ordinary limit,
    // and then only up to max_tcp_length: there is always a limit.
    str const id = cookie_session_id(utils::get_header(input));
    auto const s = id.empty() ? sessions.end() : sessions.find(id);
    if (s == sessions.end() || s->second.type != 0)
        return true;
    str const setting = ctrl_read_registry(ctrl_settings::max_tcp_length);
    int const limit = setting.is_number() && setting.value() > 0 ? setting.value() : 16777216;
    if (length > limit)
        return true;
    if (limit > max_request_length)
        max_request_length = limit;
    return false;
}

void http_request::refuse_too_long()
{
    log_msg(log_group::web, 4,
        str::sprintf("Received too long packet from %s",
            str::arg_str(utils::readable_ip(connection.get_remote_adr().adr, false))));
    input.clear();
    scan.consumed();
    request_started.clear();
    request_deadline.clear();
    // Not a request of CSTA or the directory: those peers get no page. The
    // request was never routed: no session of an earlier one shows.
    session_link = sessions.end();
    if (protocol == protocol_http || protocol == protocol_unknown)
        error(str("413 Content Too Large"), str("The request is larger than this server takes"));
    close_after_reply = true;
    // The rest of the body is read and dropped for a while after the
    // answer: closing on unread bytes would reset the connection, and the
    // answer with it, before the peer read it.
    linger_until = rtimestamp::now_precise();
    linger_until += rtimestamp::ms2ticks(linger_ms);
}

void http_request::close_files() { stream.reset(); }

void http_request::end_spool()
{
    if (spool_fd >= 0) {
        ::close(spool_fd);
        ::unlink(spool_path.c_str());
        spool_fd = -1;
    }
    spool_left = spool_length = 0;
    spool_header.clear();
    spooled_fields.clear();
}

bool http_request::spool_wanted()
{
    str const header = utils::get_header(input);
    if (!header.leftstr(5).cmp(str("POST ")))
        return false;
    str const type = header.get_record_content(str("Content-Type"), ':', str::lws);
    if (!type.get_field(0, ';').strip(str::lws).icmp("multipart/form-data"))
        return false;
    // One length, told once: two could frame the body two ways.
    str const lower = header.tolower();
    int const length_line = lower.find(str("\ncontent-length"));
    if (length_line < 0 || lower.substr(length_line + 1).find(str("\ncontent-length")) >= 0)
        return false;
    str const id = cookie_session_id(header);
    auto const s = id.empty() ? sessions.end() : sessions.find(id);
    return s != sessions.end() && s->second.type == 0;
}

bool http_request::start_spool()
{
    int const skip = utils::get_leading_whitespace(input);
    int const found = input.substr(skip).find(str("\r\n\r\n"));
    int const blank = found < 0 ? -1 : found + skip;
    // The body's length as announced: plain digits, at most 18 of them.
    str const length = utils::get_header(input).get_record_content(str("Content-Length"), ':', str::lws).strip(str::lws);
    long long body = length.empty() || length.length() > 18 ? -1 : 0;
    for (int i = 0; body >= 0 && i < length.length(); i++)
        body = length[i] >= '0' && length[i] <= '9' ? body * 10 + (length[i] - '0') : -1;
    // The restore stages a second copy: both must fit, with room left.
    struct statvfs fs {};
    long long const free_bytes =
        ::statvfs(".", &fs) == 0 ? static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) : 0;
    if (blank < 0 || body <= 0 || 2 * body + (64LL << 20) > free_bytes) {
        log_msg(log_group::web, 1,
            str::sprintf("An upload of %S bytes does not fit the disk (%S bytes free)",
                str::arg_cstr(std::to_string(body).c_str()), str::arg_cstr(std::to_string(free_bytes).c_str())));
        refuse_too_long();
        return false;
    }
    ::mkdir(archive_snapshot_root, 0700);
    static std::atomic<unsigned> uploads {0};
    spool_path = str::sprintf("%S/upload-%d-%d", str::arg_cstr(archive_snapshot_root), str::arg_int(int(::getpid())),
        str::arg_int(int(++uploads))).c_str();
    spool_fd = ::open(spool_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (spool_fd < 0) {
        log_msg(log_group::web, 0,
            str::sprintf("An upload cannot be written to %S: %S", str::arg_cstr(spool_path.c_str()),
                str::arg_cstr(strerror(errno))));
        input.clear();
        scan.consumed();
        error(str("503 Service Unavailable"), str("The upload cannot be stored now"));
        close_after_reply = true;
        return false;
    }
    spool_length = spool_left = body;
    spool_header = input.view(skip, blank + 4);
    // The whole request keeps its deadline, the time again for each MiB.
    request_started = rtimestamp::now_precise();
    request_timeout_ms = ctrl_read_number(ctrl_settings::web_request_timeout, 30000);
    request_deadline = request_started;
    request_deadline += rtimestamp::ms2ticks(static_cast<long long>(request_timeout_ms) * (1 + (body >> 20)));
    str const first = input.substr(blank + 4);
    input.clear();
    scan.consumed();
    spool_input(first);
    return true;
}

void http_request::spool_input(str const& data)
{
    int const n = static_cast<long long>(data.length()) < spool_left ? data.length() : int(spool_left);
    for (int done = 0; done < n;) {
        ssize_t const w = ::write(spool_fd, data.bytes() + done, size_t(n - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            log_msg(log_group::web, 0,
                str::sprintf("An upload cannot be written to %S: %S", str::arg_cstr(spool_path.c_str()),
                    str::arg_cstr(strerror(errno))));
            end_spool();
            input.clear();
            scan.consumed();
            error(str("503 Service Unavailable"), str("The upload cannot be stored now"));
            close_after_reply = true;
            return;
        }
        done += int(w);
    }
    spool_left -= n;
    if (n < data.length())
        input = input.empty() ? data.substr(n) : input + data.substr(n);
    if (spool_left > 0)
        return;
    request_started.clear();
    request_deadline.clear();
    requests_begun++;
    handle_packet(spool_header);
    end_spool();
    if (!input.empty() && !close_after_reply)
        handle_http_input();
}


