#include "sipserver/trunk.h"

#include <algorithm>
#include <vector>

#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "db/config.h"
#include "foundation/gstrings.h"
#include "foundation/parse.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_text.h"
#include "foundation/xml_utils.h"
#include "runtime/locks.h"
#include "runtime/stun.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/policy.h"
#include "sipserver/sip.h"
#include "sipserver/sip_send.h"

trunk::table srvtrunks;
std::map<str, str> trunk::index_hash;
std::map<str, str> trunk::index_callid;
trunk_services_hooks trunk_services;

namespace {

// A granted interval above this is taken as this: no peer's number
// overflows a timer.
constexpr int max_interval = 10000000;
// The longest retry, in multiples of the retry setting.
constexpr int max_backoff_shift = 4;

str const c_line("line");
str const c_sip_instance("+sip.instance");
str const c_lt("<");
str const c_gt(">");
str const c_keepalive("keepalive");
str const c_stun("stun");
str const c_crlf("crlf");
str const c_interval("interval");
str const c_firewall("com.nortelnetworks.firewall");
str const trunk_c_lo("lo");
str const c_o("o");
str const trunk_c_x_pre_adr("{x-pre-adr}");
str const trunk_c_x_pre_port("{x-pre-port}");
str const c_x_pre_trans("{x-pre-trans}");
str const c_anonymous_uri("<sip:anonymous@anonymous.invalid>");
str const trunk_c_default_expires("3600");
str const trunk_c_supported_compact("k");

trunk* find(str const& name)
{
    srv_run_mutex.must_own("trunk lookup");
    auto t = srvtrunks.find(name);
    return t == srvtrunks.end() ? nullptr : t->second.get();
}

// The non-empty pieces of a text between separators.
std::vector<str> trunk_split(str const& text, str const& separators)
{
    std::vector<str> pieces;
    int const n = text.length();
    int start = 0;
    for (int i = 0; i <= n; i++) {
        if (i < n && !str::one_of(static_cast<unsigned char>(text[i]), separators))
            continue;
        if (i > start)
            pieces.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    return pieces;
}

str const c_blanks(" \t\r\n");

// The words of a blank-separated list.
std::set<str> word_set(str const& list)
{
    std::set<str> words;
    for (str const& w : trunk_split(list, c_blanks))
        words.insert(utils::own_copy(w));
    return words;
}

// A granted interval as a number, bounded.
int interval_value(str const& text)
{
    str const t = text.strip(str::lws);
    if (t.empty() || !t.is_number())
        return 0;
    // Digits only; a long run is simply large.
    if (t.length() > 8)
        return max_interval;
    return std::clamp(t.value(), 0, max_interval);
}

} // namespace

// ---- registration metrics ----

void registration_metrics::start(str const& registrar, str const&)
{
    sent_time = rtimestamp::now_precise();
    registrar_host = registrar;
}

str registration_metrics::end(int code, int expires)
{
    if (sent_time.empty() || code < 200)
        return str();
    rtimestamp const now = rtimestamp::now_precise();
    last_delay = now.diff_ms(sent_time);
    sent_time.clear();
    last_status = code;
    if (code >= 300) {
        failure_count++;
        if (code == 408)
            timeout_count++;
        if (code == 401 || code == 407)
            unauthorized_count++;
    } else {
        delay_sum += last_delay;
        delay_count++;
        success_count++;
    }
    str report;
    if (report_interval <= expires) {
        report = serialize(true);
    } else if (last_report.empty()) {
        last_report = now;
        return str();
    } else if (now.diff_ticks(last_report) >= rtimestamp::s2ticks(report_interval)) {
        report = serialize(false);
    }
    if (!report.empty()) {
        last_report = now;
        delay_sum = delay_count = success_count = failure_count = timeout_count = unauthorized_count = 0;
    }
    return report;
}

str registration_metrics::serialize(bool per_registration) const
{
    str r = str("x-RegData: RPN=") + registrar_host + str("\r\n");
    if (per_registration) {
        r += str::sprintf("x-RegMetrics: RRD=%d RRS=%d\r\n", str::arg_int(last_delay), str::arg_int(last_status));
        return r;
    }
    int const mean = delay_count == 0 ? 0 : (delay_sum + delay_count / 2) / delay_count;
    r += str::sprintf("x-RegIntMetrics: RMD=%d RSC=%d", str::arg_int(mean), str::arg_int(success_count));
    if (failure_count > 0)
        r += str::sprintf(" RFC=%d", str::arg_int(failure_count));
    if (timeout_count > 0)
        r += str::sprintf(" RFT=%d", str::arg_int(timeout_count));
    if (unauthorized_count > 0)
        r += str::sprintf(" RFU=%d", str::arg_int(unauthorized_count));
    r += str::sprintf(" RDU=%d\r\n", str::arg_int(rdu_count));
    return r;
}

// ---- indexes ----

trunk::table::iterator trunk::find_from_index(std::map<str, str> const& index, str const& key)
{
    srv_run_mutex.must_own("trunk::find_from_index");
    auto const i = index.find(key);
    if (i == index.end())
        return srvtrunks.end();
    return srvtrunks.find(i->second);
}

void trunk::add_to_index(std::map<str, str>& index, str const& key) const { index[key] = name; }

void trunk::remove_from_index(std::map<str, str>& index, str const& key) const
{
    auto const i = index.find(key);
    // Only the trunk's own entry: a later trunk may hold the key now.
    if (i != index.end() && i->second == name)
        index.erase(i);
}

trunk* trunk_index_callid(str const& call_id)
{
    auto const t = trunk::find_from_index(trunk::index_callid, call_id);
    return t == srvtrunks.end() ? nullptr : t->second.get();
}

// ---- the registration cycle ----

str trunk::log_name() const { return name + str(" (") + trunk_name + str(")"); }

void trunk::make_callid()
{
    if (!call_id.empty())
        return;
    // All three from the kernel's generator: the Call-ID and tag are what a
    // stranger would need to forge answers, the line what it would need to
    // pass as the trunk.
    call_id = utils::generate_randpat(8) + str("@pbx");
    str const r = utils::generate_randbin(4);
    unsigned const tag =
        ((unsigned(r[0]) << 24) | (unsigned(r[1]) << 16) | (unsigned(r[2]) << 8) | unsigned(r[3])) & 0x7fffffffu;
    from_tag = str::sprintf("%u", tag);
    line = utils::bin2hex(utils::generate_randbin(4), false);
    add_to_index(index_hash, line);
    add_to_index(index_callid, call_id);
    register_dialog(call_id, from_tag);
}

void trunk::advance(trunk_phase next, int seconds)
{
    phase = next;
    if (seconds < 0) {
        refresh_timer.clear();
        return;
    }
    refresh_timer.callback(
        sip_thread_queue, rtimestamp::s2ticks(seconds), callback_argument(&trunk::refresh_procedure, name));
}

int trunk::retry_seconds() const
{
    int base = ctrl_read_registry(ctrl_settings::trunk_retry_interval).value();
    if (base < 1)
        base = 60;
    int const shift = std::clamp(failures - 1, 0, max_backoff_shift);
    return base << shift;
}

void trunk::fall_silent()
{
    keep_alive_timer.clear();
    advance(trunk_phase::idle, -1);
    // Nor is a REGISTER still on its way repeated.
    std::vector<int> numbers;
    auto const [first, last] = pending_packet_callids.equal_range(call_id);
    for (auto i = first; i != last; ++i)
        numbers.push_back(i->second);
    for (int number : numbers)
        erase_pending_packet(number, call_id);
}

void trunk::start_register()
{
    if (disabled) {
        log_msg(log_group::trunk, 5,
            str::sprintf("Trunk %s is disabled. Not sending registration", str::arg_str(trunk_name)));
        // A disabled trunk sends nothing, keep-alives included.
        fall_silent();
        return;
    }
    make_callid();
    send_discover();
}

void trunk::send_discover()
{
    make_callid();
    collect_trusted.clear();
    collect_inbound.clear();
    // Where the provider speaks from: the associated addresses, and the
    // outbound proxy or else the registrar, resolved as a request to them
    // would be. Without them the trunk knows no address of its provider.
    str const next_hop = !outbound_proxy.empty() ? outbound_proxy
        : !registrar.empty()                      ? str("sip:") + registrar
                                                  : str();
    if (next_hop.empty() && addresses.empty()) {
        finish_trusted_address(name);
        return;
    }
    // A DISCOVER that never ends (no DNS answer) must not leave the trunk
    // silent: the next cycle starts after the DISCOVER's lifetime and the
    // retry time at the latest. The REGISTER's answer re-arms it.
    advance(trunk_phase::discovering, 32 + retry_seconds());
    from_to_spec const anonymous(c_anonymous_uri);
    sip_message m(m_discover, anonymous, anonymous, call_id, m_discover);
    m.request_uri = sip_uri(str("sip:") + registrar);
    m.outbound_proxy = outbound_proxy;
    m.trunk_name = name;
    for (str const& word : word_set(addresses))
        m.routing += str("discover ") + word + str("\r\n");
    if (!next_hop.empty()) {
        sip_uri hop(next_hop);
        if (hop.get_scheme().empty())
            hop.set_scheme(c_sip);
        m.routing += str("url ") + hop.serialize() + str("\r\n");
    }
    send_packet(m);
}

from_to_spec trunk::get_from() const
{
    str const host = get_via_adr(registrar);
    str const port = get_via_port(registrar);
    from_to_spec f(sip_uri(c_sip, account, host.contains_char(':') ? str("[") + host + str("]") : host, port));
    if (!display_name.empty())
        f.set_display_name(display_name);
    return f;
}

void trunk::send_register()
{
    if (disabled) {
        log_msg(log_group::trunk, 5,
            str::sprintf("Trunk %s is disabled. Not sending registration", str::arg_str(trunk_name)));
        fall_silent();
        return;
    }
    from_to_spec from = get_from();
    from_to_spec const to = from;
    from.set_tag(from_tag);
    sip_message m(m_register, from, to, call_id, m_register);
    str const ua = policy_user_agent();
    if (!ua.empty())
        m.add_other_header(c_user_agent, ua);

    bool const user_has_domain = auth_user.contains_char('@');
    str const contact_user = !auth_user.empty() && !user_has_domain ? auth_user : account;
    sip_uri contact_uri(c_sip, contact_user, trunk_c_x_pre_adr, trunk_c_x_pre_port);
    contact_uri.set_parameter(c_transport, c_x_pre_trans);
    contact_uri.set_parameter(c_line, line);
    from_to_spec contact(contact_uri);
    if (use_instance && !uuid.empty())
        contact.set_parm(c_sip_instance, c_lt + uuid + c_gt);
    m.contact.insert(m.contact.begin(), contact);
    m.expires = expires.empty() ? trunk_c_default_expires : expires;
    if (!proxy_require.empty())
        m.add_other_header(c_proxy_require, proxy_require);
    if (firewall)
        m.add_other_header(c_proxy_require, c_firewall);
    m.outbound_proxy = outbound_proxy;
    sip_uri const& from_uri = from.addr_spec();
    m.request_uri = sip_uri(c_sip, str(), from_uri.get_host(), from_uri.get_port());
    m.trunk_name = name;
    m.auth_user = auth_user;
    m.auth_password = password;
    m.add_other_header(c_supported, c_outbound);
    if (!auth_header.empty()) {
        str const answer = get_cnonce_string(m_register, m.request_uri.serialize());
        if (!answer.empty())
            m.add_other_header(auth_header, answer);
    }
    metrics.start(m.request_uri.get_host(), str());
    register_message = m;
    phase = trunk_phase::registering;
    send_packet(m);
}

void trunk::refresh_procedure(str const& name)
{
    if (trunk* t = find(name))
        t->send_discover();
}

void trunk::fail(sip_message const& response, str const& status)
{
    failures = std::min(failures + 1, max_backoff_shift + 1);
    int const seconds = retry_seconds();
    log_msg(log_group::trunk, 5,
        str::sprintf("Registration on trunk %s (%s) failed. Retry in %d seconds", str::arg_str(name),
            str::arg_str(trunk_name), str::arg_int(seconds)));
    str const report = metrics.end(response.status_code, 0);
    soap_trunk_status(
        name, status, str::sprintf("Registration failed, retry after %d seconds", str::arg_int(seconds)), report);
    keep_alive_timer.clear();
    advance(trunk_phase::waiting, seconds);
}

void trunk::on_register_response(sip_message const& response)
{
    srv_run_mutex.must_own("trunk::on_register_response");
    int const code = response.status_code;
    // A trunk disabled while its REGISTER was out arms nothing on the answer.
    if (code < 200 || disabled)
        return;
    bool const success = code < 300;
    if (success && !flow_transport.valid()) {
        flow_transport = response.transport;
        flow_address = ip_port(utils::own_copy(response.source.adr), response.source.port);
        interface = utils::own_copy(response.interface);
    } else if (!success && flow_transport.valid()) {
        log_msg(log_group::registration, 5,
            str::sprintf("Clearing outbound proxy for trunk %s (%s)", str::arg_str(name), str::arg_str(trunk_name)));
        flow_transport.clear();
        flow_address = ip_port();
        interface.clear();
    }
    check_supported(response);
    str const info = response.get_other_header(c_authentication_info, str());
    if (!info.empty()) {
        str const next = get_list_element(info, c_nextnonce, ',');
        if (!next.empty())
            auth_nonce = utils::own_copy(next);
    }

    int e = 0;
    if (success) {
        auto const& contacts = response.contact;
        if (contacts.size() == 1) {
            str const p = contacts.front().extract_parameter(c_expires);
            e = p.empty() ? interval_value(response.expires) : interval_value(p);
        } else if (contacts.size() > 1) {
            bool found = false;
            if (!line.empty())
                for (auto const& c : contacts)
                    if (c.addr_spec().get_parameter(c_line) == line) {
                        e = interval_value(c.extract_parameter(c_expires));
                        found = true;
                        break;
                    }
            if (!found) {
                log_msg(log_group::sip, 4,
                    str::sprintf("Registrar returned %d bindings, but line parameter has been erased",
                        str::arg_int(int(contacts.size()))));
                bool first = true;
                for (auto const& c : contacts) {
                    int const v = interval_value(c.extract_parameter(c_expires));
                    if (first || e == 0 || v < e)
                        e = v;
                    first = false;
                }
            }
        }
    }

    str const status = str::sprintf("%d ", str::arg_int(code)) + clean_reason_phrase(response.reason_phrase);
    if (!success) {
        fail(response, status);
        return;
    }
    failures = 0;
    if (e <= 0) {
        str const report = metrics.end(code, 0);
        soap_trunk_status(name, status, str("No refresh interval"), report);
        advance(trunk_phase::waiting, retry_seconds());
        return;
    }
    if (keep_alive_interval > 0 && keep_alive_kind == keep_alive_type::none)
        e = 2 * keep_alive_interval;
    str const report = metrics.end(code, e);
    // A registrar that grants a second or less would have the trunk send
    // without pause: the refresh waits at least a second.
    int const refresh = std::max(e / 2, 1);
    soap_trunk_status(name, status, str::sprintf("Refresh interval %d seconds", str::arg_int(refresh)), report);
    advance(trunk_phase::registered, refresh);
    if (!response.transport.is_udp()) {
        auto c = sip_connections.find(response.interface);
        if (c != sip_connections.end() && c->second.idle_timeout < e + 8)
            c->second.idle_timeout = e + 8;
        // The registration lives over it: kept when room runs out, also
        // where the provider opened it.
        mark_trunk_connection(response.interface);
    }
    setup_keep_alive();
}

// ---- digest ----

bool trunk::apply_security_policy(sip_message& request)
{
    if (request.authenticated)
        return false;
    if (check_md5(request, challenge_nonces, request.request_uri.get_host(), auth_user, password))
        return true;
    request.authenticated = true;
    return false;
}

str trunk::get_cnonce_string(str const& method, str const& uri)
{
    if (auth_qop.empty())
        return str();
    auth_nc++;
    str const nc = str::sprintf("%08d", str::arg_int(auth_nc));
    str const cnonce = ::get_cnonce_string();
    return digest_answer(
        auth_realm, auth_nonce, auth_user_used, auth_password_used, method, uri, auth_qop, nc, cnonce, auth_opaque);
}

// ---- keep-alive and the firewall option ----

void trunk::check_supported(sip_message const& response)
{
    if (firewall)
        return;
    for (str const& header : response.get_other_headers(c_supported, trunk_c_supported_compact, false, ',')) {
        for (str const& item : trunk_split(header, str(","))) {
            for (str const& word : trunk_split(item, c_blanks)) {
                if (word.get_field(0, ',').strip(str::lws) == c_firewall) {
                    firewall = true;
                    keep_alive_kind = keep_alive_type::crlf;
                    keep_alive_interval = 10;
                    return;
                }
            }
        }
    }
}

void trunk::setup_keep_alive()
{
    sip_uri const proxy(outbound_proxy);
    str const kind = outbound_proxy.empty() ? str() : proxy.get_parameter(c_keepalive);
    if (kind.icmp(c_stun) || kind.icmp(c_crlf)) {
        keep_alive_kind = kind.icmp(c_stun) ? keep_alive_type::stun : keep_alive_type::crlf;
        keep_alive_interval = interval_value(proxy.get_parameter(c_interval));
        if (keep_alive_interval == 0)
            keep_alive_interval = flow_transport.is_reliable() ? 60 : 20;
    } else if (keep_alive_interval == 0 && flow_transport.is_reliable()) {
        keep_alive_kind = keep_alive_type::crlf;
        keep_alive_interval = 30;
    }
    // A pending keep-alive stays unless it comes later than the interval
    // now asks: a shorter interval takes effect at once.
    bool const armed = keep_alive_timer.pending() && keep_alive_timer.ms() <= keep_alive_interval * 1000;
    if (keep_alive_interval > 0 && keep_alive_kind != keep_alive_type::none && !armed)
        keep_alive_timer.callback(
            sip_thread_queue, rtimestamp::s2ticks(keep_alive_interval), callback_argument(&send_keep_alive, name));
}

void send_keep_alive(str const& name)
{
    srv_run_mutex.must_own("send_keep_alive");
    trunk* t = find(name);
    if (!t)
        return;
    if (!t->interface.empty()) {
        str data;
        if (t->keep_alive_kind == keep_alive_type::stun) {
            stun_packet p(1, str());
            p.change_request = str(static_cast<unsigned char>(0), 4);
            data = p.serialize();
        } else if (t->keep_alive_kind == keep_alive_type::crlf) {
            data = str("\r\n");
        } else {
            data = str(static_cast<unsigned char>(0), 4);
        }
        send_on_interface(t->interface, t->flow_address, data, t->flow_transport);
    } else {
        log_msg(log_group::sip, 7,
            str::sprintf(
                "Cannot send keep alive on trunk %s because socket is not clear", str::arg_str(t->trunk_name)));
    }
    if (t->keep_alive_interval > 0 && t->keep_alive_kind != keep_alive_type::none)
        t->keep_alive_timer.callback(
            sip_thread_queue, rtimestamp::s2ticks(t->keep_alive_interval), callback_argument(&send_keep_alive, name));
}

// ---- the provider's addresses ----

void add_to_inbound(str const& name, str const& address)
{
    trunk* t = find(name);
    if (!t)
        return;
    // One written form, the one find_trunk writes a source in: IPv6 in
    // brackets, compressed and lower-case, and the port when there is one.
    str host, port;
    if (is_ipv6(address)) {
        host = address;
    } else {
        host = get_via_adr(address);
        port = get_via_port(address);
    }
    str text = host;
    if (is_ipv4(host) || is_ipv6(host))
        text = utils::readable_ip(utils::compact_ip(host), true);
    if (!port.empty())
        text += str(":") + port;
    t->collect_inbound.insert(utils::own_copy(text));
}

void add_to_trusted(str const& name, transport_type const& transport, ip_port const& address)
{
    if (trunk* t = find(name))
        t->collect_trusted.insert(utils::readable_ip(transport, address));
}

void finish_trusted_address(str const& name)
{
    trunk* t = find(name);
    if (!t)
        return;
    t->trusted_addresses = t->collect_trusted;
    t->inbound_addresses = t->collect_inbound;
    if (t->flow_transport.valid()) {
        t->flow_transport.clear();
        t->flow_address = ip_port();
        t->interface.clear();
    }
    str list;
    for (str const& a : t->addresses.empty() ? t->trusted_addresses : t->inbound_addresses)
        list += str(" ") + a;
    if (!list.empty())
        log_msg(log_group::trunk, 8,
            str::sprintf("Trunk %s (%s) is associated with the following addresses:%s", str::arg_str(t->name),
                str::arg_str(t->trunk_name), str::arg_str(list)));
    if (!t->account.empty())
        t->send_register();
    else
        // A gateway keeps what it found until it is set up again.
        t->advance(trunk_phase::idle, -1);
}

// ---- finding the trunk of a request ----

namespace {

// How strongly a request's source says it is a trunk's provider, weakest
// first. A trunk that knows the exact source (its registration flow, or an
// address with this port) outranks one that knows only the address.
enum class evidence { none, address, address_port, flow };

struct request_source {
    sip_message const& request;
    str address;        // the source address as text (IPv6 in brackets)
    str address_port;   // ... a colon and the port
    str trusted_prefix; // transport, colon, address, colon
};

evidence address_evidence(trunk const& t, request_source const& s)
{
    sip_message const& request = s.request;
    // A request made up here has no source: no address evidence.
    if (request.source.adr.empty())
        return evidence::none;
    if (t.flow_transport.valid() && t.flow_transport == request.transport && t.flow_address == request.source)
        return evidence::flow;
    bool address = false;
    if (t.addresses.empty()) {
        for (str const& entry : t.trusted_addresses) {
            if (entry.length() <= s.trusted_prefix.length() ||
                entry.substr(0, s.trusted_prefix.length()) != s.trusted_prefix)
                continue;
            address = true;
            int const port = entry.substr(s.trusted_prefix.length()).value();
            if (port == request.source.port || port == 0)
                return evidence::address_port;
        }
    } else {
        if (t.inbound_addresses.count(s.address_port) > 0)
            return evidence::address_port;
        address = t.inbound_addresses.count(s.address) > 0;
    }
    return address ? evidence::address : evidence::none;
}

str source_text(sip_message const& request) { return utils::readable_ip(request.source.adr, true); }

request_source source_of(sip_message const& request, str const& source)
{
    return {request, source, source + str::sprintf(":%d", str::arg_int(request.source.port)),
        request.transport.serialize() + str(":") + source + str(":")};
}

} // namespace

bool on_trunk_line(sip_message const& request, str const& name)
{
    srv_run_mutex.must_own("on_trunk_line");
    trunk const* t = find(name);
    if (!t || t->account.empty() || t->disabled)
        return false;
    str const source = source_text(request);
    evidence const e = address_evidence(*t, source_of(request, source));
    if (e == evidence::flow)
        return true;
    // The line value alone proves nothing where anybody may send it.
    str const line = request.request_uri.get_parameter(c_line);
    return !line.empty() && line == t->line && (t->trust_line || e != evidence::none);
}

str find_trunk(sip_message const& request)
{
    srv_run_mutex.must_own("find_trunk");
    str const source = source_text(request);
    request_source const s = source_of(request, source);

    // The strongest address evidence any trunk that takes calls has: only
    // trunks with that much compete below.
    evidence best = evidence::none;
    for (auto const& [name, tp] : srvtrunks)
        if (tp->direction != c_o && !tp->disabled)
            best = std::max(best, address_evidence(*tp, s));
    // A stream connection from a provider's own address carries the calls
    // the trunk keeps: it is the trunk's, kept as a registered phone's is
    // (a line value alone proves no address).
    if (best != evidence::none)
        mark_trunk_connection(request.interface);

    // The line value travels in clear in every REGISTER: it picks the trunk
    // among those the source proves, and alone only where the administrator
    // allows it.
    str const line = request.request_uri.get_parameter(c_line);
    if (!line.empty()) {
        auto const t = trunk::find_from_index(trunk::index_hash, line);
        // A disabled trunk is no trunk for anybody.
        if (t != srvtrunks.end() && !t->second->disabled) {
            evidence const e = address_evidence(*t->second, s);
            if (t->second->trust_line || (e != evidence::none && e >= best)) {
                log_msg(log_group::trunk, 5, str::sprintf("Identify trunk (line match) %s", str::arg_str(t->first)));
                return t->first;
            }
            log_msg(log_group::trunk, 4,
                str::sprintf("Line of trunk %s from %s, which is not its provider: ignored", str::arg_str(t->first),
                    str::arg_str(s.address_port)));
        }
    }
    if (best == evidence::none) {
        log_msg(log_group::trunk, 8,
            str::sprintf("Could not find a trunk (%d trunks)", str::arg_int(int(srvtrunks.size()))));
        return str();
    }

    str const host = request.request_uri.get_host();
    str const user = request.request_uri.get_user();
    bool const numeric_host = !utils::need_dns(host);
    str const from_user = request.from.addr_spec().get_user();
    str const from_host = request.from.addr_spec().get_host();
    bool const exact = best != evidence::address;

    enum { by_did, by_from, by_user, by_domain, by_address, candidates };
    str found[candidates];
    for (auto const& [name, tp] : srvtrunks) {
        trunk const& t = *tp;
        // Every rule needs the provider's own address, as exactly as the
        // best trunk has it: a Request-URI, From or number anybody can
        // write proves nothing, and a trunk whose port matches wins over
        // one on the same address that only shares it.
        if (t.direction == c_o || t.disabled || address_evidence(t, s) != best)
            continue;
        bool const domain = t.domain_names.count(host) > 0 || t.domain_names.count(c_localhost) > 0;
        bool const by_account = !t.account.empty() && t.account == user && numeric_host;
        bool const from =
            !t.account.empty() && !t.registrar.empty() && from_user == t.account && from_host == t.registrar;
        str const global =
            trunk_services.global_number ? trunk_services.global_number(t.country_code, t.area_code, user) : user;
        bool const did = !user.empty() && t.dids.count(global) > 0;
        if (did)
            found[by_did] = name;
        if (from)
            found[by_from] = name;
        if (by_account)
            found[by_user] = name;
        if (domain)
            found[by_domain] = name;
        found[by_address] = name;
    }
    static char const* const texts[candidates] = {
        "Identify trunk (IP address and DID match) %s",
        "Identify trunk (IP address and from match) %s",
        "Identify trunk (IP address and user match) %s",
        "Identify trunk (IP address and domain match) %s",
        "Identify trunk (IP address match) %s",
    };
    static char const* const exact_texts[candidates] = {
        "Identify trunk (IP address/port and DID match) %s",
        "Identify trunk (IP address/port and from match) %s",
        "Identify trunk (IP address/port and user match) %s",
        "Identify trunk (IP address/port and domain match) %s",
        "Identify trunk (IP address/port match) %s",
    };
    for (int i = 0; i < candidates; i++)
        if (!found[i].empty()) {
            log_msg(log_group::trunk, 5, str::sprintf((exact ? exact_texts : texts)[i], str::arg_str(found[i])));
            return found[i];
        }
    return str();
}

// ---- service access counters ----

void increase_service_access_fail_count(str const& name)
{
    if (name == trunk_c_lo)
        return;
    if (trunk* t = find(name))
        t->service_access_fail_count++;
}

void reset_service_access_fail_count(str const& name)
{
    if (name == trunk_c_lo)
        return;
    if (trunk* t = find(name))
        t->service_access_fail_count = 0;
}

int get_service_access_fail_count(str const& name)
{
    if (name == trunk_c_lo)
        return 0;
    trunk* t = find(name);
    return t ? t->service_access_fail_count : 0;
}

int srvtrunks_size() { return int(srvtrunks.size()); }

str clean_reason_phrase(str const& reason)
{
    str r;
    int const n = std::min(reason.length(), 128);
    for (int i = 0; i < n; i++) {
        int const c = reason[i];
        if (c >= 0x20 && c != 0x7f)
            r += char(c);
    }
    return r;
}

// ---- the bus ----

namespace {

// The fields of an element, decoded, each with whether it was there.
struct trunk_fields {
    struct field {
        str const* name;
        str value;
        bool present = false;
    };
    std::vector<field> fields;

    explicit trunk_fields(std::initializer_list<str const*> names)
    {
        for (str const* n : names)
            fields.push_back(field {n, str(), false});
    }
    static void each(void* context, str const& name, str const& value)
    {
        auto& self = *static_cast<trunk_fields*>(context);
        str const tag = get_tag(name);
        for (field& f : self.fields)
            if (tag == *f.name) {
                f.value = utils::own_copy(xml_tree::xml2txt(value));
                f.present = true;
            }
    }
    void read(str const& body) { bus_read_fields(body, &each, this); }
    field const& get(str const& name) const
    {
        for (field const& f : fields)
            if (f.name == &name)
                return f;
        static field const none {nullptr, str(), false};
        return none;
    }
    str const& operator[](str const& name) const { return get(name).value; }
};

// Step 4 of SetupTrunk, and ReregisterTrunk.
void restart(trunk& t)
{
    if (t.account.empty())
        t.send_discover();
    else
        t.start_register();
}

} // namespace

void trunk_setup(str const& body)
{
    srv_run_mutex.must_own("trunk_setup");
    using namespace ssoap;
    trunk_fields f {&c_header_name, &c_header_display_name, &c_header_reg_display, &c_header_reg_account,
        &c_header_reg_registrar, &c_header_reg_user, &c_header_reg_pass, &c_header_outbound, &c_header_expires,
        &c_header_reg_keep, &c_header_request_timeout, &c_header_rfcrtp, &c_header_analog_trunk, &c_header_dtmf,
        &c_header_use_uuid, &c_header_uuid, &c_header_direction, &c_header_disabled, &c_header_proxyrequire,
        &c_header_address, &c_header_domains, &c_header_icid_value, &c_header_did, &c_header_area_code,
        &c_header_country_code, &c_header_trust_line};
    f.read(body);
    str const name = f[c_header_name];
    if (name.empty() || name == trunk_c_lo) {
        log_msg(log_group::trunk, 4, str("SetupTrunk without a usable name ignored"));
        return;
    }
    auto& slot = srvtrunks[name];
    if (!slot)
        slot = std::make_unique<trunk>();
    trunk& t = *slot;
    str const username = f[c_header_reg_user].empty() ? f[c_header_reg_account] : f[c_header_reg_user];
    // New credentials make the stored challenge worthless: the next REGISTER
    // waits for a fresh one instead of proving the old ones.
    if (username != t.auth_user || f[c_header_reg_pass] != t.password) {
        t.auth_qop.clear();
        t.auth_nc = 0;
        t.auth_realm.clear();
        t.auth_nonce.clear();
        t.auth_user_used.clear();
        t.auth_password_used.clear();
        t.auth_opaque.clear();
        t.auth_header.clear();
    }
    t.name = name;
    t.trunk_name = f[c_header_display_name];
    t.display_name = f[c_header_reg_display];
    t.account = f[c_header_reg_account];
    t.registrar = f[c_header_reg_registrar];
    t.auth_user = username;
    t.password = f[c_header_reg_pass];
    auto const& expires = f.get(c_header_expires);
    t.expires = expires.present ? expires.value : trunk_c_default_expires;
    t.addresses = f[c_header_address];
    t.icid_value = f[c_header_icid_value];
    t.domain_names = word_set(f[c_header_domains]);
    auto const domains = trunk_split(f[c_header_domains], c_blanks);
    t.first_domain = domains.empty() ? str() : utils::own_copy(domains.front());
    t.direction = f[c_header_direction];
    t.disabled = f[c_header_disabled] == str::t;
    t.proxy_require = f[c_header_proxyrequire];
    str const use_uuid = f[c_header_use_uuid];
    if (!use_uuid.empty())
        t.use_instance = use_uuid == str::f;
    t.uuid = f[c_header_uuid];
    str const keep = f[c_header_reg_keep].strip(str::lws);
    if (!keep.empty() && keep.is_number()) {
        t.keep_alive_interval = interval_value(keep);
        t.keep_alive_kind = keep_alive_type::none;
    }
    str const request_timeout = f[c_header_request_timeout].strip(str::lws);
    t.request_timeout = !request_timeout.empty() && request_timeout.is_number()
        ? interval_value(request_timeout)
        : ctrl_read_registry(ctrl_settings::max_ring_duration).value() + 32;
    t.rfc_rtp = f[c_header_rfcrtp].icmp(str::t);
    t.analog_trunk = f[c_header_analog_trunk].icmp(str::t);
    t.dtmf = f[c_header_dtmf].icmp(str::t);
    t.outbound_proxy = f[c_header_outbound];
    t.dids = word_set(f[c_header_did]);
    t.country_code = f[c_header_country_code];
    t.area_code = f[c_header_area_code];
    t.trust_line = f[c_header_trust_line] == str::t;
    restart(t);
}

void trunk_delete(str const& body)
{
    srv_run_mutex.must_own("trunk_delete");
    str const name = bus_field(body, ssoap::c_header_name);
    auto const i = srvtrunks.find(name);
    if (i == srvtrunks.end())
        return;
    trunk& t = *i->second;
    t.fall_silent();
    t.remove_from_index(trunk::index_hash, t.line);
    t.remove_from_index(trunk::index_callid, t.call_id);
    if (!t.call_id.empty())
        unregister_dialog(t.call_id, t.from_tag);
    srvtrunks.erase(i);
}

void trunk_reregister(str const& body)
{
    srv_run_mutex.must_own("trunk_reregister");
    if (trunk* t = find(bus_field(body, ssoap::c_header_name)))
        restart(*t);
}

void install_trunk_bus_handlers()
{
    bus_install(ssoap::c_soap_setup_trunk, &trunk_setup);
    bus_install(ssoap::c_soap_delete_trunk, &trunk_delete);
    bus_install(ssoap::c_soap_reregister_trunk, &trunk_reregister);
}
