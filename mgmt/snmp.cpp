#include "mgmt/snmp.h"

#include <algorithm>
#include <climits>

#include "callcontrol/teardown.h"
#include "calllegs/call_port.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/locks.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "reports/email.h"
#include "runtime/process.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/sip.h"

namespace {

constexpr int tag_integer = 0x02;
constexpr int tag_octets = 0x04;
constexpr int tag_oid = 0x06;
constexpr int tag_sequence = 0x30;
constexpr int tag_get_request = 0xA0;
constexpr int tag_get_response = 0xA2;

// One element of a BER text: its tag and where its content lies.
struct ber_element {
    int tag = 0;
    int start = 0;
    int length = 0;
    int end() const { return start + length; }
};

// Takes the element at `at` that must end by `end`; false for a multi-byte
// tag, an indefinite or overlong length, or content past `end`.
bool take(str const& in, int& at, int end, ber_element& e)
{
    if (end - at < 2)
        return false;
    e.tag = in[at];
    if ((e.tag & 0x1f) == 0x1f)
        return false;
    int first = in[at + 1];
    at += 2;
    if (first < 0x80) {
        e.length = first;
    } else {
        int const n = first & 0x7f;
        if (n == 0 || n > 3 || end - at < n)
            return false;
        e.length = 0;
        for (int i = 0; i < n; i++)
            e.length = e.length << 8 | in[at++];
    }
    if (e.length > end - at)
        return false;
    e.start = at;
    at += e.length;
    return true;
}

// The header of an element with `length` content bytes: long form past 127.
str ber_header(int tag, int length)
{
    str h(static_cast<unsigned char>(tag), 1);
    if (length < 0x80) {
        h += static_cast<unsigned char>(length);
    } else if (length < 0x100) {
        h += str(static_cast<unsigned char>(0x81), static_cast<unsigned char>(length));
    } else if (length < 0x10000) {
        h += str(static_cast<unsigned char>(0x82), static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length));
    } else {
        h += str(static_cast<unsigned char>(0x83), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length));
    }
    return h;
}

str ber_wrap(int tag, str const& content) { return ber_header(tag, content.length()) + content; }

// The next sub-identifier of an object identifier's content: false for one
// cut off, padded with a leading 0x80 or beyond 32 bits.
bool next_subidentifier(str const& content, int& at, unsigned int& value)
{
    if (at >= content.length() || content[at] == 0x80)
        return false;
    unsigned long long v = 0;
    while (at < content.length()) {
        int const b = content[at++];
        v = v << 7 | static_cast<unsigned int>(b & 0x7f);
        if (v > 0xffffffffULL)
            return false;
        if (!(b & 0x80)) {
            value = static_cast<unsigned int>(v);
            return true;
        }
    }
    return false;
}

// Every sub-identifier of the content reads whole.
bool well_formed_oid(str const& packet, ber_element const& e)
{
    str const content = packet.substr(e.start, e.length);
    int at = 0;
    unsigned int sub = 0;
    while (at < content.length())
        if (!next_subidentifier(content, at, sub))
            return false;
    return !content.empty();
}

// An INTEGER whose content is 1 to 4 bytes: the request-id of every
// manager, error-status and error-index.
bool small_integer(ber_element const& e) { return e.tag == tag_integer && e.length >= 1 && e.length <= 4; }

// The value of an object that takes no row: 1 to 13 and 16 to 18.
int system_value(unsigned int object)
{
    switch (object) {
    case 1:
        return cobjs.size();
    case 2:
        return registrations.size();
    case 3:
        return messages.size();
    case 4:
        return static_cast<int>(snmp_call_attempts.load(std::memory_order_relaxed));
    case 5:
        return static_cast<int>(snmp_calls.load(std::memory_order_relaxed));
    case 6:
        return get_performance();
    case 7:
        return email_sent.load(std::memory_order_relaxed);
    case 8:
        return email_rejected.load(std::memory_order_relaxed);
    case 9:
        return email_alert.load(std::memory_order_relaxed);
    case 10:
        return static_cast<int>(sip_receive.load(std::memory_order_relaxed));
    case 11:
        return static_cast<int>(sip_transmit.load(std::memory_order_relaxed));
    case 12:
        return static_cast<int>(std::min<long long>(str::get_allocated_size(), INT_MAX));
    case 13:
        return legs.size();
    case 16:
        return start_time.empty() ? 0 : rtimestamp::now_precise().diff_s(start_time);
    case 17:
        return static_cast<int>(rtp_hangup_no_media.load(std::memory_order_relaxed));
    case 18:
        return static_cast<int>(rtp_hangup_media_timeout.load(std::memory_order_relaxed));
    default:
        return 0;
    }
}

int trunk_legs(int trunk) { return legs.count(leg_trunk, str::sprintf("%d", str::arg_int(trunk))); }

} // namespace

str get_integer(int value)
{
    unsigned char bytes[4] = {static_cast<unsigned char>(static_cast<unsigned int>(value) >> 24),
        static_cast<unsigned char>(static_cast<unsigned int>(value) >> 16),
        static_cast<unsigned char>(static_cast<unsigned int>(value) >> 8), static_cast<unsigned char>(value)};
    // Leading bytes that only repeat the sign of the next one are dropped.
    int first = 0;
    while (first < 3 &&
        ((bytes[first] == 0 && !(bytes[first + 1] & 0x80)) || (bytes[first] == 0xff && (bytes[first + 1] & 0x80))))
        first++;
    return str(bytes + first, 4 - first);
}

str add_response(str& bindings, str const& oid_element, int value)
{
    bindings += ber_wrap(tag_sequence, oid_element + ber_wrap(tag_integer, get_integer(value)));
    return bindings;
}

bool handle_object_identifier(str const& oid_element, str& bindings)
{
    int at = 0;
    ber_element e;
    if (!take(oid_element, at, oid_element.length(), e) || e.tag != tag_oid || at != oid_element.length())
        return false;
    str const content = oid_element.substr(e.start, e.length);
    int pos = 0;
    unsigned int sub = 0;
    for (unsigned int const want : {43u, 6u, 1u, 4u, 1u, snmp_enterprise, 1u})
        if (!next_subidentifier(content, pos, sub) || sub != want)
            return false;
    unsigned int object = 0;
    if (pos < content.length() && !next_subidentifier(content, pos, object))
        return false;
    if (object > 18)
        return false;
    if (object == 0) {
        log_msg(log_group::snmp, 8, str::sprintf("SNMP: Unknown ID %d", str::arg_int(0)));
        return true;
    }
    int value = 0;
    if (object == 14 || object == 15) {
        unsigned int trunk = 0;
        if (!next_subidentifier(content, pos, trunk) || trunk > 0x7fffffff || !trunks.has_row(static_cast<int>(trunk)))
            return false;
        int const t = static_cast<int>(trunk);
        if (object == 15 && trunks.get(t, trunks_type) != trunks_type_register)
            return false;
        value = object == 14 ? trunk_legs(t) : trunks.get(t, trunks_status).value();
    } else {
        value = system_value(object);
    }
    add_response(bindings, oid_element, value);
    return true;
}

str snmp_answer(str const& packet, str const& community)
{
    int at = 0;
    ber_element message;
    if (packet.empty())
        return str();
    if (packet[0] != tag_sequence || !take(packet, at, packet.length(), message) || at != packet.length()) {
        log_msg(log_group::snmp, 5, str("SNMP: Not a SNMP PDU (packet ignored)"));
        return str();
    }
    // Version 0 (SNMPv1) and the community, byte for byte; v2c and v3
    // messages end here too. The community itself is a secret: not logged.
    at = message.start;
    ber_element version, given, pdu;
    if (!take(packet, at, message.end(), version) || version.tag != tag_integer || version.length != 1 ||
        packet[version.start] != 0 || !take(packet, at, message.end(), given) || given.tag != tag_octets ||
        packet.substr(given.start, given.length) != community) {
        log_msg(log_group::snmp, 5, str("SNMP: Expecting SNMPv1 community (packet ignored)"));
        return str();
    }
    if (!take(packet, at, message.end(), pdu) || at != message.end())
        return str();
    if (pdu.tag != tag_get_request) {
        log_msg(log_group::snmp, 5, str("SNMP: Expecting GET (packet ignored)"));
        if (get_log_level() > 8)
            log_msg(log_group::snmp, 9, utils::bin2hex(packet, false));
        return str();
    }
    at = pdu.start;
    ber_element request_id, error_status, error_index, list;
    if (!take(packet, at, pdu.end(), request_id) || !small_integer(request_id) ||
        !take(packet, at, pdu.end(), error_status) || !small_integer(error_status) ||
        !take(packet, at, pdu.end(), error_index) || !small_integer(error_index) ||
        !take(packet, at, pdu.end(), list) || list.tag != tag_sequence || at != pdu.end())
        return str();
    str bindings;
    at = list.start;
    while (at < list.end()) {
        ber_element binding;
        if (!take(packet, at, list.end(), binding))
            return str();
        if (binding.tag != tag_sequence)
            continue;
        int inner = binding.start;
        ber_element oid, value;
        if (!take(packet, inner, binding.end(), oid) || oid.tag != tag_oid || !well_formed_oid(packet, oid) ||
            !take(packet, inner, binding.end(), value) || inner != binding.end())
            return str();
        str const element = packet.substr(binding.start, oid.end() - binding.start);
        if (!handle_object_identifier(element, bindings))
            log_msg(log_group::snmp, 8,
                str::sprintf(
                    "SNMP: Received unknown object identifier %s", str::arg_str(utils::bin2hex(element, false))));
    }
    str const version_and_community = packet.substr(version.start - 2, 3) + ber_wrap(tag_octets, community);
    str const body = packet.substr(request_id.start - 2, request_id.length + 2) +
        str(static_cast<unsigned char>(tag_integer), static_cast<unsigned char>(1), static_cast<unsigned char>(0)) +
        str(static_cast<unsigned char>(tag_integer), static_cast<unsigned char>(1), static_cast<unsigned char>(0)) +
        ber_wrap(tag_sequence, bindings);
    return ber_wrap(tag_sequence, version_and_community + ber_wrap(tag_get_response, body));
}

void on_snmp_pdu(udp& port, str const& data, ip_port const& from)
{
    ctrl_run_mutex.must_own("on_snmp_pdu");
    str const trusted = ctrl_read_registry(ctrl_settings::snmp_trusted_ip).strip(str(" \t"));
    if (!utils::matches_netmask(from.adr, trusted)) {
        log_msg(log_group::snmp, 5,
            str::sprintf("SNMP: Received packet from non-trusted source %s", str::arg_str(utils::readable_ip(from))));
        return;
    }
    // No community is built in: without one the agent answers nobody.
    str const community = ctrl_read_registry(ctrl_settings::ip_snmp_community);
    if (community.empty()) {
        log_msg(log_group::snmp, 5, str("SNMP: No community set (packet ignored)"));
        return;
    }
    str const answer = snmp_answer(data, community);
    if (answer.empty())
        return;
    port.set_destination(from);
    port.send_pdu(answer, false);
}
