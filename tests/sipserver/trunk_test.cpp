// Trunks of the SIP-server half: the registration statistics, the decision
// table that finds the trunk of a request, the SetupTrunk fields, and on the
// wire the registration at a provider (a scripted registrar, and Kamailio
// with Digest authentication), its refresh, the retries after failures, the
// keep-alives, and a call from a phone at the provider reaching the exchange
// as the trunk's, also where two providers share an address. The wire tests run the SIP threads of this process; the
// test plays call control on the real bus queues. The threads serve every
// test of the process: each starts without the trunks of the others.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "accounts/numbers.h"
#include "bus/queue.h"
#include "bus/ssoap.h"
#include "db/config.h"
#include "foundation/utils_ip.h"
#include "runtime/dns.h"
#include "runtime/locks.h"
#include "sip/sip_message.h"
#include "sipserver/sip.h"
#include "sipserver/trunk.h"
#include "tests/calllegs/wire/wire_support.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/kamailio.h"

namespace {

using namespace std::chrono_literals;
using namespace wire_support;
using trunk_clock_type = std::chrono::steady_clock;
using test_support::bus_fields;
using test_support::bus_peer;
using test_support::bus_record;
using test_support::sip_peer;
using test_support::sip_text;

str trunk_make(std::string const& s) { return str(s.data(), int(s.size())); }
std::string trunk_text(str const& v) { return test_support::to_std(v); }

// SetupTrunk as the call-control half writes it, every element in its
// order; the test's own values replace the usual ones.
bus_fields setup_fields(bus_fields const& own)
{
    bus_fields f = {{"Name", "7"}, {"TrunkName", "Provider"}, {"DisplayName", "Office"}, {"Account", ""},
        {"Registrar", ""}, {"Username", ""}, {"Password", ""}, {"OutboundProxy", ""}, {"Expires", "3600"},
        {"Keepalive", ""}, {"RequestTimeout", ""}, {"RfcRtp", "false"}, {"AnalogTrunk", "false"}, {"DTMF", "false"},
        {"UseUUID", ""}, {"UUID", ""}, {"InterOffice", "false"}, {"DialPlan", ""}, {"Domains", "localhost"},
        {"IcidValue", ""}, {"DID", ""}, {"AreaCode", ""}, {"CountryCode", ""}};
    return test_support::with_fields(f, own);
}

// The inner text of an element, as a handler takes it.
str trunk_body_of(std::string const& name, bus_fields const& fields)
{
    std::string const whole = trunk_text(bus_peer::element(name, fields));
    size_t const open = whole.find('>') + 1;
    size_t const close = whole.rfind("</");
    return trunk_make(whole.substr(open, close - open));
}

// The trunks a test set up go with it, and what an earlier test left goes
// before the next: deleted as DeleteTrunk does, with the registrations,
// retries and keep-alives they keep going, their requests still repeated
// dropped, and their status messages on the way up passed over.
void forget_trunks()
{
    {
        mutex_lock l(srv_run_mutex);
        std::vector<std::string> names;
        for (auto const& [name, t] : srvtrunks)
            names.push_back(trunk_text(name));
        for (std::string const& name : names)
            trunk_delete(trunk_body_of("DeleteTrunk", {{"Name", name}}));
        clear_pending_packets();
    }
    for (str envelope; ctrl_queue_pop(envelope);) { }
}

// The SIP half on ports of this test's own, with no trunk yet.
int start_trunk_half()
{
    int const port = start_sip_half();
    forget_trunks();
    return port;
}

// ---- registration statistics ----

struct metrics_case {
    char const* what;
    std::vector<std::pair<int, int>> answers; // (code, expires) in order
    int last_delay_ms;                        // of the last answer
    bool first_report_past;                   // the last report 300 s ago
    std::string report;
};

} // namespace

TEST(RegistrationMetrics, ReportsPerRegistrationOrPerInterval)
{
    metrics_case const cases[] = {
        {"a long registration reports itself", {{200, 3600}}, 85, false,
            "x-RegData: RPN=192.0.2.1\r\nx-RegMetrics: RRD=85 RRS=200\r\n"},
        {"a short one reports nothing on its first answer", {{200, 120}}, 5, false, ""},
        {"the interval form, once 300 s passed", {{200, 120}}, 3, true,
            "x-RegData: RPN=192.0.2.1\r\nx-RegIntMetrics: RMD=3 RSC=1 RDU=0\r\n"},
        {"then nothing again for 300 s", {{200, 120}, {200, 120}}, 3, true, ""},
        {"a local 408 counts as failure and time-out", {{408, 0}}, 1, true,
            "x-RegData: RPN=192.0.2.1\r\nx-RegIntMetrics: RMD=0 RSC=0 RFC=1 RFT=1 RDU=0\r\n"},
        {"a 407 counts as failure and unauthorized", {{407, 0}}, 1, true,
            "x-RegData: RPN=192.0.2.1\r\nx-RegIntMetrics: RMD=0 RSC=0 RFC=1 RFU=1 RDU=0\r\n"},
    };
    for (auto const& c : cases) {
        registration_metrics m;
        if (c.first_report_past) {
            m.last_report = rtimestamp::now_precise();
            m.last_report += -rtimestamp::s2ticks(301);
        }
        str report;
        for (size_t i = 0; i < c.answers.size(); i++) {
            m.start(str("192.0.2.1"), str());
            int const delay = i + 1 == c.answers.size() ? c.last_delay_ms : 3;
            m.sent_time += -rtimestamp::ms2ticks(delay);
            report = m.end(c.answers[i].first, c.answers[i].second);
        }
        // The clock runs on between the answer and its report: a slow
        // (sanitized) build may add some milliseconds to the delay measured.
        std::string got = trunk_text(report);
        for (char const* key : {"RRD=", "RMD="}) {
            size_t const at = got.find(key), want = c.report.find(key);
            if (at == std::string::npos || want == std::string::npos)
                continue;
            size_t const end = got.find_first_not_of("0123456789", at + 4);
            int const measured = std::stoi(got.substr(at + 4, end - at - 4));
            int const expected = std::stoi(c.report.substr(want + 4));
            if (measured >= expected && measured <= expected + 50)
                got.replace(at + 4, end - at - 4, std::to_string(expected));
        }
        EXPECT_EQ(got, c.report) << c.what;
    }
    // Delays of 2 and 3 ms average to 3 ((5 + 1) / 2); an answer with nothing
    // pending changes nothing.
    registration_metrics m;
    m.delay_sum = 5;
    m.delay_count = 2;
    m.success_count = 2;
    m.registrar_host = str("h");
    EXPECT_EQ(trunk_text(m.serialize(false)), "x-RegData: RPN=h\r\nx-RegIntMetrics: RMD=3 RSC=2 RDU=0\r\n");
    EXPECT_TRUE(m.end(200, 3600).empty());
    EXPECT_EQ(m.success_count, 2);
}

TEST(Trunks, ReasonPhrasesLoseTheirControlBytes)
{
    EXPECT_EQ(trunk_text(clean_reason_phrase(str("Forbidden\r\nX-Injected: 1"))), "ForbiddenX-Injected: 1");
    EXPECT_EQ(trunk_text(clean_reason_phrase(str("OK"))), "OK");
    EXPECT_EQ(clean_reason_phrase(str(std::string(300, 'a').c_str())).length(), 128);
}

TEST(Trunks, TrunkStatusLeavesOutWhatIsEmpty)
{
    bus_peer peer;
    soap_trunk_status(str("7"), str("408 Request Timeout"), str(), str());
    soap_trunk_status(str("7"), str("200 OK"), str("Refresh interval 30 seconds"), str("x-RegData: RPN=h\r\n"));
    peer.pump();
    auto const status = peer.named("TrunkStatus");
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].raw, "<Trunk>7</Trunk><Message>408 Request Timeout</Message>");
    EXPECT_EQ(status[1].raw,
        "<Trunk>7</Trunk><Message>200 OK</Message><Minor>Refresh interval 30 seconds</Minor>"
        "<Report>x-RegData: RPN=h\r\n</Report>");
}

// ---- finding the trunk of a request ----

namespace {

struct trunk_row {
    char const* name;
    char const* account;
    char const* registrar;
    char const* addresses; // configured: then inbound entries count
    std::vector<char const*> trusted;
    std::vector<char const*> inbound;
    char const* domains;
    char const* dids;
    char const* direction;
    bool disabled;
};

trunk& add_trunk(trunk_row const& r)
{
    auto& slot = srvtrunks[str(r.name)];
    slot = std::make_unique<trunk>();
    trunk& t = *slot;
    t.name = str(r.name);
    t.trunk_name = str(r.name);
    t.account = str(r.account);
    t.registrar = str(r.registrar);
    t.addresses = str(r.addresses);
    for (char const* a : r.trusted)
        t.trusted_addresses.insert(str(a));
    for (char const* a : r.inbound)
        t.inbound_addresses.insert(str(a));
    for (str const& d : {str(r.domains)})
        for (int i = 0; !d.get_field(i, ' ').empty(); i++)
            t.domain_names.insert(d.get_field(i, ' '));
    for (int i = 0; !str(r.dids).get_field(i, ' ').empty(); i++)
        t.dids.insert(str(r.dids).get_field(i, ' '));
    t.country_code = str("49");
    t.area_code = str("30");
    t.direction = str(r.direction);
    t.disabled = r.disabled;
    return t;
}

sip_message incoming(
    std::string const& uri, std::string const& from, char const* source, int port, char const* transport = "udp")
{
    sip_message m(trunk_make("INVITE " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.200;branch=z9hG4bK-1\r\nFrom: " + from +
        ";tag=1\r\nTo: <" + uri + ">\r\nCall-ID: find@x\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n"));
    m.source = ip_port(utils::compact_ip(str(source)), port);
    m.transport = transport_type(str(transport));
    return m;
}

struct find_case {
    char const* what;
    std::vector<trunk_row> trunks;
    std::string uri;
    std::string from;
    char const* source;
    int port;
    char const* expected;
};

} // namespace

TEST(FindTrunk, DecisionTable)
{
    forget_trunks();
    trunk_services.global_number = [](str const& cc, str const& area, str const& number) {
        return get_global_number(cc, area, number);
    };
    std::vector<find_case> const cases = {
        {"no trunk at all", {}, "sip:100@pbx.example", "<sip:a@b>", "192.0.2.10", 5060, ""},
        {"address only: the name sorting last wins, 9 over 10",
            {{"10", "", "", "", {"udp:192.0.2.10:5060"}, {}, "", "", "", false},
                {"9", "", "", "", {"udp:192.0.2.10:5060"}, {}, "", "", "", false}},
            "sip:100@pbx.example", "<sip:a@b>", "192.0.2.10", 5060, "9"},
        {"address and port beats address alone",
            {{"1", "", "", "", {"udp:192.0.2.10:5070"}, {}, "", "", "", false},
                {"2", "", "", "", {"udp:192.0.2.10:5060"}, {}, "", "", "", false},
                {"3", "", "", "", {"udp:192.0.2.10:5070"}, {}, "", "", "", false}},
            "sip:100@pbx.example", "<sip:a@b>", "192.0.2.10", 5060, "2"},
        {"a trusted port 0 matches every port",
            {{"1", "", "", "", {"udp:192.0.2.10:5070"}, {}, "", "", "", false},
                {"2", "", "", "", {"udp:192.0.2.10:0"}, {}, "", "", "", false},
                {"3", "", "", "", {"udp:192.0.2.10:5070"}, {}, "", "", "", false}},
            "sip:100@pbx.example", "<sip:a@b>", "192.0.2.10", 5099, "2"},
        {"another transport is another address", {{"1", "", "", "", {"tcp:192.0.2.10:5060"}, {}, "", "", "", false}},
            "sip:100@pbx.example", "<sip:a@b>", "192.0.2.10", 5060, ""},
        {"configured addresses: inbound entries count, trusted ones do not",
            {{"1", "", "", "prov.example", {"udp:192.0.2.10:5060"}, {"192.0.2.99"}, "", "", "", false},
                {"2", "", "", "prov.example", {}, {"192.0.2.10:5060"}, "", "", "", false}},
            "sip:100@pbx.example", "<sip:a@b>", "192.0.2.10", 5060, "2"},
        {"an inbound address without port matches any port",
            {{"1", "", "", "prov.example", {}, {"192.0.2.10"}, "", "", "", false}}, "sip:100@pbx.example", "<sip:a@b>",
            "192.0.2.10", 4000, "1"},
        {"an IPv6 source in brackets", {{"1", "", "", "[2001:db8::1]", {}, {"[2001:db8::1]:5060"}, "", "", "", false}},
            "sip:100@pbx.example", "<sip:a@b>", "2001:db8::1", 5060, "1"},
        {"DID before everything else",
            {{"1", "", "", "", {"udp:192.0.2.10:5060"}, {}, "pbx.example", "", "", false},
                {"2", "", "", "", {"udp:192.0.2.10:0"}, {}, "", "+4930123456", "", false}},
            "sip:030123456@pbx.example", "<sip:a@b>", "192.0.2.10", 5060, "2"},
        {"From match among trunks on one address and port",
            {{"1", "acc", "reg.example", "", {"udp:192.0.2.10:5060"}, {}, "", "", "", false},
                {"2", "", "", "", {"udp:192.0.2.10:5060"}, {}, "", "", "", false}},
            "sip:100@pbx.example", "<sip:acc@reg.example>", "192.0.2.10", 5060, "1"},
        {"a From header alone makes no stranger a trunk",
            {{"2", "acc", "reg.example", "", {"udp:192.0.2.10:5060"}, {}, "", "", "", false}}, "sip:100@pbx.example",
            "<sip:acc@reg.example>", "198.51.100.7", 5060, ""},
        {"user match with a numeric Request-URI host",
            {{"1", "acc", "", "", {"udp:192.0.2.10:5060"}, {}, "", "", "", false},
                {"2", "", "", "", {"udp:192.0.2.10:5060"}, {}, "", "", "", false}},
            "sip:acc@192.0.2.1", "<sip:x@y>", "192.0.2.10", 5060, "1"},
        {"no user match with a host name",
            {{"1", "acc", "", "", {"udp:192.0.2.10:5060"}, {}, "", "", "", false},
                {"2", "", "", "", {"udp:192.0.2.10:5060"}, {}, "", "", "", false}},
            "sip:acc@pbx.example", "<sip:x@y>", "192.0.2.10", 5060, "2"},
        {"address+port and domain beats address and domain",
            {{"1", "", "", "", {"udp:192.0.2.10:5070"}, {}, "pbx.example", "", "", false},
                {"2", "", "", "", {"udp:192.0.2.10:5060"}, {}, "pbx.example", "", "", false},
                {"3", "", "", "", {"udp:192.0.2.10:5070"}, {}, "pbx.example", "", "", false}},
            "sip:100@pbx.example", "<sip:a@b>", "192.0.2.10", 5060, "2"},
        {"address+port beats address and domain",
            {{"1", "", "", "", {"udp:192.0.2.10:5070"}, {}, "localhost", "", "", false},
                {"2", "", "", "", {"udp:192.0.2.10:5060"}, {}, "", "", "", false}},
            "sip:100@pbx.example", "<sip:a@b>", "192.0.2.10", 5060, "2"},
        {"two trunks on one address: the port decides before the DID",
            {{"1", "", "", "", {"udp:192.0.2.10:5060"}, {}, "pbx.example", "+4930123456", "", false},
                {"2", "", "", "", {"udp:192.0.2.10:5070"}, {}, "pbx.example", "+4930123456 +4930999", "", false}},
            "sip:030999@pbx.example", "<sip:a@b>", "192.0.2.10", 5060, "1"},
        {"... and from the other port the other trunk",
            {{"1", "", "", "", {"udp:192.0.2.10:5060"}, {}, "pbx.example", "+4930123456", "", false},
                {"2", "", "", "", {"udp:192.0.2.10:5070"}, {}, "pbx.example", "+4930999", "", false}},
            "sip:030123456@pbx.example", "<sip:a@b>", "192.0.2.10", 5070, "2"},
        {"configured addresses on one host: the port decides before the DID",
            {{"1", "", "", "gw", {}, {"192.0.2.10:5060"}, "", "", "", false},
                {"2", "", "", "gw", {}, {"192.0.2.10"}, "", "+4930123456", "", false}},
            "sip:030123456@pbx.example", "<sip:a@b>", "192.0.2.10", 5060, "1"},
        {"a domain alone (no address learned) makes no stranger a trunk",
            {{"1", "", "", "", {}, {}, "localhost pbx.example", "", "", false}}, "sip:100@pbx.example", "<sip:a@b>",
            "198.51.100.7", 5060, ""},
        {"outbound-only and disabled trunks match nothing",
            {{"1", "", "", "", {"udp:192.0.2.10:5060"}, {}, "", "", "o", false},
                {"2", "", "", "", {"udp:192.0.2.10:5060"}, {}, "", "", "", true}},
            "sip:100@pbx.example", "<sip:a@b>", "192.0.2.10", 5060, ""},
    };
    mutex_lock l(srv_run_mutex);
    for (auto const& c : cases) {
        srvtrunks.clear();
        trunk::index_hash.clear();
        for (auto const& r : c.trunks)
            add_trunk(r);
        EXPECT_EQ(trunk_text(find_trunk(incoming(c.uri, c.from, c.source, c.port))), c.expected) << c.what;
    }

    // The line of a trunk identifies it together with its provider's
    // address; from anywhere else only where the administrator allows it.
    // The line of a disabled trunk identifies nothing, a guessed one neither.
    srvtrunks.clear();
    trunk& t = add_trunk({"5", "acc", "", "", {"udp:192.0.2.10:5060"}, {}, "", "", "", false});
    t.make_callid();
    ASSERT_EQ(t.line.length(), 8);
    // Not the digest of the name any more: not e4da3b7f for "5".
    EXPECT_NE(trunk_text(t.line), "e4da3b7f");
    std::string const with_line = "sip:acc@192.0.2.1;line=" + trunk_text(t.line);
    EXPECT_EQ(trunk_text(find_trunk(incoming(with_line, "<sip:x@y>", "192.0.2.10", 5060))), "5");
    EXPECT_EQ(trunk_text(find_trunk(incoming(with_line, "<sip:x@y>", "198.51.100.7", 5060))), "")
        << "a stranger who saw a REGISTER is no trunk";
    t.trust_line = true;
    EXPECT_EQ(trunk_text(find_trunk(incoming(with_line, "<sip:x@y>", "198.51.100.7", 5060))), "5");
    t.trust_line = false;
    EXPECT_EQ(trunk_text(find_trunk(incoming("sip:acc@192.0.2.1;line=e4da3b7f", "<sip:x@y>", "192.0.2.10", 5060))), "5")
        << "a guessed line is no line; the address still is the trunk's";
    EXPECT_EQ(trunk_text(find_trunk(incoming("sip:acc@192.0.2.1;line=e4da3b7f", "<sip:x@y>", "198.51.100.7", 5060))), "");
    // Two trunks at one provider: the line picks among those the source
    // proves, but not one the source proves less than another.
    trunk& other = add_trunk({"6", "", "", "", {"udp:192.0.2.10:5070"}, {}, "", "", "", false});
    other.make_callid();
    std::string const other_line = "sip:acc@192.0.2.1;line=" + trunk_text(other.line);
    EXPECT_EQ(trunk_text(find_trunk(incoming(other_line, "<sip:x@y>", "192.0.2.10", 5060))), "5");
    EXPECT_EQ(trunk_text(find_trunk(incoming(other_line, "<sip:x@y>", "192.0.2.10", 5070))), "6");
    other.trusted_addresses.insert(str("udp:192.0.2.10:5060"));
    EXPECT_EQ(trunk_text(find_trunk(incoming(other_line, "<sip:x@y>", "192.0.2.10", 5060))), "6");
    EXPECT_EQ(trunk_text(find_trunk(incoming(with_line, "<sip:x@y>", "192.0.2.10", 5060))), "5");
    // The registration flow is the strongest evidence: a request on it is
    // its trunk's, whatever another trunk knows of the address.
    other.trusted_addresses.erase(str("udp:192.0.2.10:5060"));
    other.flow_transport = transport_type(str("udp"));
    other.flow_address = ip_port(utils::compact_ip(str("192.0.2.10")), 5060);
    EXPECT_EQ(trunk_text(find_trunk(incoming("sip:100@pbx.example", "<sip:a@b>", "192.0.2.10", 5060))), "6");
    t.disabled = true;
    EXPECT_EQ(trunk_text(find_trunk(incoming(with_line, "<sip:x@y>", "192.0.2.10", 5060))), "6")
        << "the line of a disabled trunk counts for nothing";
    trunk::index_hash.clear();
    trunk::index_callid.clear();
    srvtrunks.clear();
}

// ---- SetupTrunk, DeleteTrunk ----

TEST(SetupTrunk, FieldsIdentityAndDeletion)
{
    forget_trunks();
    ctrl_write_setting(ctrl_settings::max_ring_duration, str("60"));
    install_trunk_bus_handlers();
    auto setup = [](bus_fields const& own) {
        mutex_lock l(srv_run_mutex);
        trunk_setup(trunk_body_of("SetupTrunk", setup_fields(own)));
    };
    // A gateway (no account): resolved only; its addresses are literals.
    setup({{"Address", "192.0.2.10:5060 2001:DB8::1"}, {"Domains", "pbx.example other.example"},
        {"DID", "+4930123 +4930124"}, {"UseUUID", "false"}, {"Keepalive", "30"}, {"RfcRtp", "TRUE"},
        {"Disabled", "True"}, {"Expires", ""}, {"Password", "s3cret"}});
    std::string line, call_id;
    {
        mutex_lock l(srv_run_mutex);
        ASSERT_EQ(srvtrunks.count(str("7")), 1u);
        trunk const& t = *srvtrunks[str("7")];
        EXPECT_EQ(trunk_text(t.trunk_name), "Provider");
        EXPECT_EQ(trunk_text(t.first_domain), "pbx.example");
        EXPECT_EQ(t.domain_names.size(), 2u);
        EXPECT_EQ(t.dids.count(str("+4930124")), 1u);
        EXPECT_TRUE(t.use_instance) << "UseUUID false sets it";
        EXPECT_EQ(t.keep_alive_interval, 30);
        EXPECT_TRUE(t.rfc_rtp) << "flags in any letter case";
        EXPECT_FALSE(t.disabled) << "Disabled only when exactly true";
        EXPECT_EQ(trunk_text(t.expires), "") << "a present empty Expires stays empty";
        EXPECT_EQ(t.request_timeout, 92);
        EXPECT_EQ(trunk_text(t.auth_user), "");
        // The DISCOVER of literals ends at once with both addresses.
        EXPECT_EQ(t.inbound_addresses.count(str("192.0.2.10:5060")), 1u);
        EXPECT_EQ(t.inbound_addresses.count(str("[2001:db8::1]")), 1u);
        EXPECT_EQ(t.line.length(), 8);
        line = trunk_text(t.line);
        call_id = trunk_text(t.call_id);
    }
    // Set up again: the settings of the second message, the identity of the
    // first; Expires absent means 3600; UseUUID true clears the flag.
    bus_fields second = setup_fields({{"UseUUID", "true"}, {"Address", "192.0.2.11"}, {"Keepalive", "x"}});
    for (auto i = second.begin(); i != second.end(); ++i)
        if (i->first == "Expires") {
            second.erase(i);
            break;
        }
    {
        mutex_lock l(srv_run_mutex);
        trunk_setup(trunk_body_of("SetupTrunk", second));
        trunk const& t = *srvtrunks[str("7")];
        EXPECT_EQ(trunk_text(t.line), line);
        EXPECT_EQ(trunk_text(t.call_id), call_id);
        EXPECT_FALSE(t.use_instance);
        EXPECT_EQ(t.keep_alive_interval, 30) << "a Keepalive that is no number keeps the interval";
        EXPECT_EQ(trunk_text(t.expires), "3600");
        EXPECT_EQ(t.inbound_addresses.count(str("192.0.2.11")), 1u);
        EXPECT_EQ(t.inbound_addresses.count(str("192.0.2.10:5060")), 0u);
        EXPECT_EQ(trunk_text(find_trunk(incoming("sip:x@192.0.2.1;line=" + line, "<sip:x@y>", "192.0.2.11", 1))), "7");
        EXPECT_EQ(trunk_text(find_trunk(incoming("sip:x@192.0.2.1;line=" + line, "<sip:x@y>", "198.51.100.7", 1))), "");
        EXPECT_FALSE(srvtrunks[str("7")]->trust_line) << "a SetupTrunk without TrustLine trusts no line alone";
        // An empty UseUUID leaves the flag; TrustLine true lets the line
        // alone identify the trunk.
        trunk_setup(trunk_body_of("SetupTrunk", setup_fields({{"UseUUID", ""}, {"TrustLine", "true"}})));
        EXPECT_FALSE(srvtrunks[str("7")]->use_instance);
        EXPECT_EQ(trunk_text(find_trunk(incoming("sip:x@192.0.2.1;line=" + line, "<sip:x@y>", "198.51.100.7", 1))), "7");
    }
    {
        mutex_lock l(srv_run_mutex);
        trunk_delete(trunk_body_of("DeleteTrunk", {{"Name", "7"}}));
        EXPECT_EQ(srvtrunks.count(str("7")), 0u);
        EXPECT_EQ(trunk::index_hash.count(trunk_make(line)), 0u);
        EXPECT_EQ(trunk::index_callid.count(trunk_make(call_id)), 0u);
        EXPECT_EQ(trunk_text(find_trunk(incoming("sip:x@192.0.2.1;line=" + line, "<sip:x@y>", "192.0.2.11", 5060))), "");
        // Unknown names: nothing.
        trunk_delete(trunk_body_of("DeleteTrunk", {{"Name", "8"}}));
        trunk_reregister(trunk_body_of("ReregisterTrunk", {{"Name", "8"}}));
        EXPECT_TRUE(srvtrunks.empty());
    }
}

// ---- on the wire, with a scripted registrar ----

namespace {

// TrunkStatus messages as they come, with when each came.
struct status_watch {
    explicit status_watch(bus_peer& p)
        : peer(p)
    {
    }
    bus_peer& peer;
    std::vector<trunk_clock_type::time_point> times;
    std::vector<bus_record> records;

    // Waits until `count` have come.
    bool wait(size_t count, std::chrono::milliseconds timeout)
    {
        auto const end = trunk_clock_type::now() + timeout;
        for (;;) {
            peer.pump();
            auto const all = peer.named("TrunkStatus");
            while (records.size() < all.size()) {
                records.push_back(all[records.size()]);
                times.push_back(trunk_clock_type::now());
            }
            if (records.size() >= count)
                return true;
            if (trunk_clock_type::now() > end)
                return false;
            poll(nullptr, 0, 5);
        }
    }
    double gap(size_t i) const { return std::chrono::duration<double>(times[i] - times[i - 1]).count(); }
};

// A REGISTER at the scripted registrar, or nullopt.
std::optional<sip_text> next_register(sip_peer& registrar, std::chrono::milliseconds timeout = 5000ms)
{
    return registrar.expect([](sip_text const& m) { return m.method() == "REGISTER"; }, timeout);
}

} // namespace

namespace {

struct TrunkWire : ::testing::Test {
    void TearDown() override { forget_trunks(); }
};

} // namespace

TEST_F(TrunkWire, RegisterContentsKeepAlivesAndFirewallOption)
{
    int const port = start_trunk_half();
    bus_peer peer;
    sip_peer registrar;
    ASSERT_TRUE(registrar.open(sip_peer::udp, AF_INET, port)) << registrar.error;
    std::string const at = "127.0.0.1:" + std::to_string(registrar.port());
    bus_peer::post("SetupTrunk",
        setup_fields({{"Account", "4930123"}, {"Registrar", at}, {"Username", "u"}, {"Password", "pw"},
            {"OutboundProxy", "sip:" + at + ";keepalive=CRLF;interval=1"}, {"UUID", "urn:uuid:1234"},
            {"UseUUID", "false"}, {"ProxyRequire", "x-custom"}}));
    auto reg = next_register(registrar);
    ASSERT_TRUE(reg) << registrar.error;
    std::string const contact = reg->header("Contact");
    EXPECT_NE(contact.find("<sip:u@127.0.0.1:" + std::to_string(port) + ";transport=udp;line="), std::string::npos)
        << contact;
    EXPECT_NE(contact.find(";+sip.instance=\"<urn:uuid:1234>\""), std::string::npos) << contact;
    EXPECT_EQ(reg->start_line, "REGISTER sip:" + at + " SIP/2.0");
    EXPECT_NE(reg->header("From").find("<sip:4930123@" + at + ">;tag="), std::string::npos) << reg->header("From");
    EXPECT_EQ(reg->header("Expires"), "3600");
    EXPECT_EQ(reg->header("Supported"), "outbound");
    EXPECT_EQ(reg->header("Proxy-Require"), "x-custom");
    std::string const call_id = reg->header("Call-ID");
    EXPECT_EQ(call_id.size(), 12u);
    EXPECT_EQ(call_id.substr(8), "@pbx");

    // Accepted for an hour: the report of this registration and the
    // refresh interval; then CR LF every second on the registration flow.
    registrar.send(reply(*reg, "200 OK", "r1", "Contact: " + contact + ";expires=3600\r\n"));
    status_watch status {peer};
    ASSERT_TRUE(status.wait(1, 5s));
    EXPECT_EQ(status.records[0].field("Trunk"), "7");
    EXPECT_EQ(status.records[0].field("Message"), "200 OK");
    EXPECT_EQ(status.records[0].field("Minor"), "Refresh interval 1800 seconds");
    std::string const report = status.records[0].field("Report");
    EXPECT_EQ(report.rfind("x-RegData: RPN=127.0.0.1\r\nx-RegMetrics: RRD=", 0), 0u) << report;
    EXPECT_NE(report.find(" RRS=200\r\n"), std::string::npos) << report;
    std::vector<trunk_clock_type::time_point> beats;
    auto const end = trunk_clock_type::now() + 6s;
    while (beats.size() < 3 && trunk_clock_type::now() < end) {
        std::string const raw = registrar.receive_raw(2s);
        if (raw == "\r\n")
            beats.push_back(trunk_clock_type::now());
    }
    ASSERT_EQ(beats.size(), 3u);
    for (size_t i = 1; i < beats.size(); i++) {
        double const gap = std::chrono::duration<double>(beats[i] - beats[i - 1]).count();
        EXPECT_GT(gap, 0.7);
        EXPECT_LT(gap, 1.8);
    }

    // STUN every second after the next setup, on a registrar that offers
    // the firewall option: the next REGISTER asks for it.
    bus_peer::post("SetupTrunk",
        setup_fields({{"Account", "4930123"}, {"Registrar", at}, {"Username", "u"}, {"Password", "pw"},
            {"OutboundProxy", "sip:" + at + ";keepalive=stun;interval=1"}, {"Expires", "2"}}));
    reg = next_register(registrar);
    ASSERT_TRUE(reg) << registrar.error;
    EXPECT_EQ(reg->header("Call-ID"), call_id) << "one Call-ID for the life of the trunk";
    EXPECT_EQ(reg->header("Contact").find("+sip.instance"), std::string::npos) << "no UUID, no instance";
    registrar.send(reply(*reg, "200 OK", "r1",
        "Contact: " + reg->header("Contact") + ";expires=2\r\nSupported: path, com.nortelnetworks.firewall\r\n"));
    ASSERT_TRUE(status.wait(2, 5s));
    EXPECT_EQ(status.records[1].field("Minor"), "Refresh interval 1 seconds");
    bool stun = false;
    std::optional<sip_text> refreshed;
    auto const until = trunk_clock_type::now() + 5s;
    while ((!stun || !refreshed) && trunk_clock_type::now() < until) {
        std::string const raw = registrar.receive_raw(1s);
        if (raw.size() >= 20 && raw[0] == 0 && raw[1] == 1)
            stun = true;
        else if (raw.rfind("REGISTER ", 0) == 0)
            refreshed = test_support::parse_sip_text(raw);
    }
    EXPECT_TRUE(stun) << "no STUN binding request on the flow";
    ASSERT_TRUE(refreshed) << "no refresh after half the granted second";
    EXPECT_EQ(refreshed->header("Proxy-Require"), "com.nortelnetworks.firewall");
}

// The interval a 2xx grants, from its Contacts or its Expires, and what the
// trunk makes of it.
TEST_F(TrunkWire, RefreshIntervalFromTheAnswer)
{
    int const port = start_trunk_half();
    bus_peer peer;
    sip_peer registrar;
    ASSERT_TRUE(registrar.open(sip_peer::udp, AF_INET, port)) << registrar.error;
    std::string const at = "127.0.0.1:" + std::to_string(registrar.port());
    bus_fields const trunk = {{"Account", "4930123"}, {"Registrar", at}, {"Password", "pw"}};
    struct answer_case {
        char const* what;
        // "{own}" stands for the REGISTER's own Contact.
        std::string headers;
        char const* minor;
    };
    std::vector<answer_case> const cases = {
        {"one Contact with expires", "Contact: {own};expires=120\r\nExpires: 999\r\n", "Refresh interval 60 seconds"},
        {"one Contact without: the Expires header", "Contact: {own}\r\nExpires: 90\r\n", "Refresh interval 45 seconds"},
        {"neither", "Contact: {own}\r\n", "No refresh interval"},
        {"no Contact", "Expires: 90\r\n", "No refresh interval"},
        {"the binding with the trunk's line among others",
            "Contact: <sip:a@192.0.2.1>;expires=50, {own};expires=200\r\nContact: <sip:b@192.0.2.2>;expires=70\r\n",
            "Refresh interval 100 seconds"},
        {"the line erased: the smallest, a 0 replaced by the next",
            "Contact: <sip:a@192.0.2.1>;expires=0, <sip:b@192.0.2.2>;expires=80, <sip:c@192.0.2.3>;expires=40\r\n",
            "Refresh interval 20 seconds"},
        {"a granted second: at least a second between REGISTERs", "Contact: {own};expires=1\r\n",
            "Refresh interval 1 seconds"},
        {"a huge number is bounded", "Contact: {own};expires=99999999999999999999\r\n",
            "Refresh interval 5000000 seconds"},
    };
    status_watch status {peer};
    bus_peer::post("SetupTrunk", setup_fields(trunk));
    for (size_t i = 0; i < cases.size(); i++) {
        auto reg = next_register(registrar);
        ASSERT_TRUE(reg) << cases[i].what << ": " << registrar.error;
        std::string own = reg->header("Contact");
        std::string headers = cases[i].headers;
        for (size_t at_own; (at_own = headers.find("{own}")) != std::string::npos;)
            headers.replace(at_own, 5, own);
        registrar.send(reply(*reg, "200 OK", "r", headers));
        ASSERT_TRUE(status.wait(i + 1, 5s)) << cases[i].what;
        EXPECT_EQ(status.records[i].field("Minor"), cases[i].minor) << cases[i].what;
        bus_peer::post("ReregisterTrunk", {{"Name", "7"}});
    }
    // A numeric keep-alive interval without a kind: the refresh is the
    // keep-alive.
    bus_peer::post("SetupTrunk", setup_fields(test_support::with_fields(trunk, {{"Keepalive", "30"}})));
    for (;;) {
        auto reg = next_register(registrar);
        ASSERT_TRUE(reg) << registrar.error;
        // The REGISTER the last ReregisterTrunk sent may come first.
        registrar.send(reply(*reg, "200 OK", "r", "Contact: " + reg->header("Contact") + ";expires=3600\r\n"));
        ASSERT_TRUE(status.wait(status.records.size() + 1, 5s));
        if (status.records.back().field("Minor") != "Refresh interval 1800 seconds")
            break;
    }
    EXPECT_EQ(status.records.back().field("Minor"), "Refresh interval 30 seconds");
}

// A disabled trunk sends nothing: no REGISTER, no refresh, no keep-alive.
TEST_F(TrunkWire, DisabledTrunkFallsSilent)
{
    int const port = start_trunk_half();
    bus_peer peer;
    sip_peer registrar;
    ASSERT_TRUE(registrar.open(sip_peer::udp, AF_INET, port)) << registrar.error;
    std::string const at = "127.0.0.1:" + std::to_string(registrar.port());
    bus_fields const trunk = {{"Account", "4930123"}, {"Registrar", at}, {"Password", "pw"}, {"Expires", "2"},
        {"OutboundProxy", "sip:" + at + ";keepalive=crlf;interval=1"}};
    bus_peer::post("SetupTrunk", setup_fields(test_support::with_fields(trunk, {{"Disabled", "true"}})));
    bus_peer::post("ReregisterTrunk", {{"Name", "7"}});
    EXPECT_TRUE(registrar.silent_for(1500ms)) << "a trunk set up disabled registers";
    bus_peer::post("SetupTrunk", setup_fields(trunk));
    auto reg = next_register(registrar);
    ASSERT_TRUE(reg) << registrar.error;
    // Registered: refreshes and keep-alives come until a CR LF has.
    bool beat = false;
    for (auto const end = trunk_clock_type::now() + 5s; !beat && trunk_clock_type::now() < end;) {
        if (reg)
            registrar.send(reply(*reg, "200 OK", "r", "Contact: " + reg->header("Contact") + ";expires=2\r\n"));
        std::string const raw = registrar.receive_raw(2s);
        beat = raw == "\r\n";
        reg = beat ? std::nullopt : test_support::parse_sip_text(raw);
    }
    ASSERT_TRUE(beat);
    bus_peer::post("SetupTrunk", setup_fields(test_support::with_fields(trunk, {{"Disabled", "true"}})));
    // What was on its way before the message was handled.
    for (auto const end = trunk_clock_type::now() + 3s; trunk_clock_type::now() < end && !registrar.receive_raw(300ms).empty();) { }
    EXPECT_TRUE(registrar.silent_for(2500ms)) << "a disabled trunk refreshes or keeps alive";
}

TEST_F(TrunkWire, FailuresAreRetriedLaterEachTime)
{
    ctrl_write_setting(ctrl_settings::trunk_retry_interval, str("1"));
    int const port = start_trunk_half();
    bus_peer peer;
    sip_peer registrar;
    ASSERT_TRUE(registrar.open(sip_peer::udp, AF_INET, port)) << registrar.error;
    std::string const at = "127.0.0.1:" + std::to_string(registrar.port());
    bus_peer::post("SetupTrunk", setup_fields({{"Account", "4930123"}, {"Registrar", at}, {"Password", "pw"}}));
    status_watch status {peer};
    std::vector<trunk_clock_type::time_point> sent;
    for (int i = 0; i < 3; i++) {
        auto reg = next_register(registrar);
        ASSERT_TRUE(reg) << "attempt " << i << ": " << registrar.error;
        sent.push_back(trunk_clock_type::now());
        registrar.send(reply(*reg, "403 Forbidden", "r"));
        ASSERT_TRUE(status.wait(size_t(i + 1), 5s));
    }
    EXPECT_EQ(status.records[0].field("Message"), "403 Forbidden");
    EXPECT_EQ(status.records[0].field("Minor"), "Registration failed, retry after 1 seconds");
    EXPECT_EQ(status.records[1].field("Minor"), "Registration failed, retry after 2 seconds");
    EXPECT_EQ(status.records[2].field("Minor"), "Registration failed, retry after 4 seconds");
    double const first = std::chrono::duration<double>(sent[1] - sent[0]).count();
    double const second = std::chrono::duration<double>(sent[2] - sent[1]).count();
    EXPECT_GT(first, 0.8);
    EXPECT_LT(first, 2.0);
    EXPECT_GT(second, 1.8);
    EXPECT_LT(second, 3.5);
    // A success ends the back-off.
    auto reg = next_register(registrar, 8s);
    ASSERT_TRUE(reg) << registrar.error;
    registrar.send(reply(*reg, "200 OK", "r", "Contact: " + reg->header("Contact") + ";expires=2\r\n"));
    ASSERT_TRUE(status.wait(4, 5s));
    EXPECT_EQ(status.records[3].field("Minor"), "Refresh interval 1 seconds");
}

namespace {

// A registrar on a TCP listener of 127.0.0.1: it takes the exchange's
// connection and reads what comes on it, keep-alives apart from messages.
class stream_registrar {
public:
    stream_registrar()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 4);
        port = test_support::local_port(listener);
    }
    ~stream_registrar()
    {
        if (conn >= 0)
            close(conn);
        close(listener);
    }
    // The next message (CR LF keep-alives before it are counted with their
    // time); nullopt at the deadline.
    std::optional<sip_text> next(std::chrono::milliseconds wait)
    {
        auto const end = trunk_clock_type::now() + wait;
        for (;;) {
            while (buffer.compare(0, 2, "\r\n") == 0) {
                buffer.erase(0, 2);
                beats.push_back(trunk_clock_type::now());
            }
            size_t const head = buffer.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::string const m = buffer.substr(0, head + 4);
                buffer.erase(0, head + 4);
                return test_support::parse_sip_text(m);
            }
            if (!fill(end))
                return std::nullopt;
        }
    }
    // Waits until `count` keep-alives came.
    bool wait_beats(size_t count, std::chrono::milliseconds wait)
    {
        auto const end = trunk_clock_type::now() + wait;
        for (;;) {
            while (buffer.compare(0, 2, "\r\n") == 0) {
                buffer.erase(0, 2);
                beats.push_back(trunk_clock_type::now());
            }
            if (beats.size() >= count)
                return true;
            if (!fill(end))
                return false;
        }
    }
    void send(std::string const& trunk_text) const
    {
        [[maybe_unused]] ssize_t n = ::send(conn, trunk_text.data(), trunk_text.size(), MSG_NOSIGNAL);
    }

    int port = 0;
    std::vector<trunk_clock_type::time_point> beats;

private:
    bool fill(trunk_clock_type::time_point end)
    {
        int const left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - trunk_clock_type::now()).count());
        if (left <= 0)
            return false;
        pollfd p {conn >= 0 ? conn : listener, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return false;
        if (conn < 0) {
            conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            return conn >= 0;
        }
        char data[4096];
        ssize_t const n = recv(conn, data, sizeof data, 0);
        if (n <= 0)
            return false;
        buffer.append(data, size_t(n));
        return true;
    }

    int listener = -1;
    int conn = -1;
    std::string buffer;
};

} // namespace

// Registered over TCP: the connection lives as long as the registration
// and carries CR LF keep-alives, every 30 s unless the outbound proxy
// names its own kind and interval.
TEST_F(TrunkWire, StreamRegistrationKeepsItsConnection)
{
    int const port = start_trunk_half();
    (void)port;
    bus_peer peer;
    stream_registrar registrar;
    std::string const at = "127.0.0.1:" + std::to_string(registrar.port);
    bus_peer::post("SetupTrunk",
        setup_fields({{"Account", "4930123"}, {"Registrar", at}, {"Password", "pw"},
            {"OutboundProxy", "sip:" + at + ";transport=tcp"}}));
    auto reg = registrar.next(5s);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->method(), "REGISTER");
    EXPECT_NE(reg->header("Contact").find(";transport=tcp;line="), std::string::npos) << reg->header("Contact");
    registrar.send(reply(*reg, "200 OK", "r", "Contact: " + reg->header("Contact") + ";expires=600\r\n"));
    status_watch status {peer};
    ASSERT_TRUE(status.wait(1, 5s));
    EXPECT_EQ(status.records[0].field("Minor"), "Refresh interval 300 seconds");
    {
        mutex_lock l(srv_run_mutex);
        trunk const& t = *srvtrunks[str("7")];
        EXPECT_EQ(t.keep_alive_kind, keep_alive_type::crlf);
        EXPECT_EQ(t.keep_alive_interval, 30);
        EXPECT_TRUE(t.flow_transport.is_tcp());
        auto const c = sip_connections.find(t.interface);
        ASSERT_NE(c, sip_connections.end());
        EXPECT_GE(c->second.idle_timeout, 608) << "the connection outlives the registration";
    }
    bus_peer::post("SetupTrunk",
        setup_fields({{"Account", "4930123"}, {"Registrar", at}, {"Password", "pw"},
            {"OutboundProxy", "sip:" + at + ";transport=tcp;keepalive=crlf;interval=1"}}));
    reg = registrar.next(5s);
    ASSERT_TRUE(reg) << "the next REGISTER on the same connection";
    registrar.send(reply(*reg, "200 OK", "r", "Contact: " + reg->header("Contact") + ";expires=600\r\n"));
    ASSERT_TRUE(status.wait(2, 5s));
    size_t const before = registrar.beats.size();
    ASSERT_TRUE(registrar.wait_beats(before + 3, 6s));
    for (size_t i = before + 1; i < registrar.beats.size(); i++) {
        double const gap = std::chrono::duration<double>(registrar.beats[i] - registrar.beats[i - 1]).count();
        EXPECT_GT(gap, 0.5);
        EXPECT_LT(gap, 1.8);
    }
}

// The provider's addresses by name: a configured host name gives inbound
// addresses (IPv6 in brackets, with the port apart), an outbound proxy gives
// trusted destinations; requests from them are the trunk's.
TEST_F(TrunkWire, DiscoverLearnsTheProvidersAddressesByName)
{
    test_support::dnsmasq dns;
    ASSERT_TRUE(
        dns.start({"--host-record=prov.example.test,127.0.0.1,::1", "--host-record=proxy.example.test,127.0.0.1"}))
        << "dnsmasq does not start " << test_support::missing_tool("/usr/sbin/dnsmasq");
    dns_services.set_servers({utils::compact_ip(str("127.0.0.1"))}, dns.port);
    start_trunk_half();
    bus_peer::post("SetupTrunk", setup_fields({{"Name", "7"}, {"Address", "prov.example.test:5070"}}));
    bus_peer::post("SetupTrunk", setup_fields({{"Name", "8"}, {"OutboundProxy", "sip:proxy.example.test:5080"}}));
    auto const end = trunk_clock_type::now() + 5s;
    std::set<std::string> inbound, trusted;
    while (trunk_clock_type::now() < end && (inbound.size() < 2 || trusted.empty())) {
        poll(nullptr, 0, 20);
        mutex_lock l(srv_run_mutex);
        inbound.clear();
        trusted.clear();
        if (srvtrunks.count(str("7")))
            for (str const& a : srvtrunks[str("7")]->inbound_addresses)
                inbound.insert(trunk_text(a));
        if (srvtrunks.count(str("8")))
            for (str const& a : srvtrunks[str("8")]->trusted_addresses)
                trusted.insert(trunk_text(a));
    }
    EXPECT_EQ(inbound, (std::set<std::string> {"127.0.0.1:5070", "[::1]:5070"}));
    EXPECT_EQ(trusted, (std::set<std::string> {"udp:127.0.0.1:5080"}));
    mutex_lock l(srv_run_mutex);
    EXPECT_EQ(trunk_text(find_trunk(incoming("sip:100@pbx.example", "<sip:a@b>", "::1", 5070))), "7");
    EXPECT_EQ(trunk_text(find_trunk(incoming("sip:100@pbx.example", "<sip:a@b>", "127.0.0.1", 5080))), "8");
    // The same address from another port: by address alone, where the
    // inbound list names ports, nothing.
    EXPECT_EQ(trunk_text(find_trunk(incoming("sip:100@pbx.example", "<sip:a@b>", "127.0.0.1", 5090))), "8");
    EXPECT_EQ(trunk_text(find_trunk(incoming("sip:100@pbx.example", "<sip:a@b>", "::1", 5090))), "");
}

// ---- against Kamailio ----

namespace {

struct trunk_at_kamailio : ::testing::Test {
    test_support::kamailio kamailio;
    void SetUp() override
    {
        REQUIRE_TOOL(test_support::kamailio::program);
        REQUIRE_TOOL(test_support::kamailio::control_program);
        ctrl_write_setting(ctrl_settings::trunk_retry_interval, str("1"));
        ASSERT_TRUE(kamailio.start("4930123", "secret")) << "Kamailio does not start";
    }
    void TearDown() override { forget_trunks(); }
    std::string registrar() const { return "127.0.0.1:" + std::to_string(kamailio.port); }
};

} // namespace

TEST_F(trunk_at_kamailio, TrunkRegistersWithDigestRefreshesAndIsInTheLocationTable)
{
    start_trunk_half();
    bus_peer peer;
    bus_peer::post("SetupTrunk",
        setup_fields({{"Account", "4930123"}, {"Registrar", registrar()}, {"Password", "secret"}, {"Expires", "4"}}));
    status_watch status {peer};
    ASSERT_TRUE(status.wait(3, 10s)) << kamailio.location_table();
    for (auto const& r : status.records) {
        EXPECT_EQ(r.field("Message"), "200 OK");
        EXPECT_EQ(r.field("Minor"), "Refresh interval 2 seconds");
    }
    // Refreshed at half the granted time: never early, always before the
    // 4 s ran out, and 2 s apart on the whole (a loaded machine may hold one
    // refresh back a little, and the next one follows its own clock).
    double total = 0;
    for (size_t i = 1; i < status.records.size(); i++) {
        EXPECT_GT(status.gap(i), 1.5);
        EXPECT_LT(status.gap(i), 4.0);
        total += status.gap(i);
    }
    EXPECT_LT(total / double(status.records.size() - 1), 3.0);
    std::string line, call_id;
    {
        mutex_lock l(srv_run_mutex);
        trunk const& t = *srvtrunks[str("7")];
        // The first REGISTER was challenged (qop auth) and answered; the
        // refreshes carried the credentials at once, counting the nonce.
        EXPECT_EQ(trunk_text(t.auth_header), "Authorization");
        EXPECT_EQ(trunk_text(t.auth_realm), "127.0.0.1");
        EXPECT_GE(t.auth_nc, 2);
        line = trunk_text(t.line);
        call_id = trunk_text(t.call_id);
    }
    std::string const table = kamailio.location_table();
    EXPECT_NE(table.find("AoR: 4930123"), std::string::npos) << table;
    EXPECT_NE(table.find(";line=" + line), std::string::npos) << table;
    EXPECT_NE(table.find("Call-ID: " + call_id), std::string::npos) << table;
}

TEST_F(trunk_at_kamailio, WrongPasswordFailsAndIsRetried)
{
    start_trunk_half();
    bus_peer peer;
    bus_peer::post("SetupTrunk",
        setup_fields({{"Account", "4930123"}, {"Registrar", registrar()}, {"Password", "wrong"}, {"Expires", "4"}}));
    status_watch status {peer};
    ASSERT_TRUE(status.wait(2, 10s));
    EXPECT_EQ(status.records[0].field("Message"), "401 Unauthorized");
    EXPECT_EQ(status.records[0].field("Minor"), "Registration failed, retry after 1 seconds");
    EXPECT_EQ(status.records[1].field("Message"), "401 Unauthorized");
    EXPECT_EQ(status.records[1].field("Minor"), "Registration failed, retry after 2 seconds");
    EXPECT_GT(status.gap(1), 0.8);
    EXPECT_LT(status.gap(1), 2.5);
    EXPECT_EQ(kamailio.location_table().find("AoR: 4930123"), std::string::npos);
    // The right password: registered at the next setup.
    bus_peer::post("SetupTrunk",
        setup_fields({{"Account", "4930123"}, {"Registrar", registrar()}, {"Password", "secret"}, {"Expires", "4"}}));
    bool registered = false;
    for (size_t n = 3; !registered && status.wait(n, 10s); n++)
        registered = status.records.back().field("Message") == "200 OK";
    EXPECT_TRUE(registered);
    EXPECT_NE(kamailio.location_table().find("AoR: 4930123"), std::string::npos);
}

TEST_F(trunk_at_kamailio, CallFromAPhoneAtTheProviderComesInOnTheTrunk)
{
    start_trunk_half();
    bus_peer peer;
    bus_peer::post(
        "SetupTrunk", setup_fields({{"Account", "4930123"}, {"Registrar", registrar()}, {"Password", "secret"}}));
    status_watch status {peer};
    ASSERT_TRUE(status.wait(1, 10s));
    ASSERT_EQ(status.records[0].field("Message"), "200 OK");

    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, kamailio.port)) << phone.error;
    phone.send("REGISTER sip:{target} SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
               "From: <sip:phone@{target}>;tag={tag}\r\nTo: <sip:phone@{target}>\r\nCall-ID: {call-id}\r\n"
               "CSeq: 1 REGISTER\r\nContact: <sip:phone@{host}>\r\nExpires: 60\r\nMax-Forwards: 70\r\n"
               "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << phone.error;
    phone.new_call();
    std::string const sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    phone.send("INVITE sip:4930123@{target} SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
               "From: <sip:phone@{target}>;tag={tag}\r\nTo: <sip:4930123@{target}>\r\nCall-ID: {call-id}\r\n"
               "CSeq: 1 INVITE\r\nContact: <sip:phone@{host}>\r\nMax-Forwards: 70\r\n"
               "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" +
        sdp);
    auto policy = wait_bus(peer, "GetDialogPolicy", 1, 10s);
    ASSERT_EQ(policy.size(), 1u);
    EXPECT_EQ(policy[0].field("Trunk"), "7");
    EXPECT_NE(policy[0].field("From").find("sip:phone@"), std::string::npos) << policy[0].field("From");
}

// Two trunks at two providers on one address, differing in port, with the
// same numbers (the domain's): a call the first provider sends from its
// address and port, without a line (a binding it holds for the exchange
// besides the trunk's own), is the first trunk's, not the one whose name
// sorts last.
TEST_F(trunk_at_kamailio, TwoProvidersOnOneAddressAreToldApartByPort)
{
    test_support::kamailio second;
    ASSERT_TRUE(second.start("4930999", "other")) << "Kamailio does not start";
    trunk_services.global_number = [](str const& cc, str const& area, str const& number) {
        return get_global_number(cc, area, number);
    };
    int const port = start_trunk_half();
    bus_peer peer;
    bus_fields const numbers = {{"DID", "+4930555"}, {"CountryCode", "49"}, {"AreaCode", "30"}};
    std::string const other = "127.0.0.1:" + std::to_string(second.port);
    bus_peer::post("SetupTrunk",
        setup_fields(test_support::with_fields({{"Name", "7"}, {"Account", "4930123"}, {"Registrar", registrar()},
                                                   {"OutboundProxy", "sip:" + registrar()}, {"Password", "secret"}},
            numbers)));
    bus_peer::post("SetupTrunk",
        setup_fields(test_support::with_fields({{"Name", "8"}, {"Account", "4930999"}, {"Registrar", other},
                                                   {"OutboundProxy", "sip:" + other}, {"Password", "other"}},
            numbers)));
    status_watch status {peer};
    ASSERT_TRUE(status.wait(2, 10s));
    for (auto const& r : status.records)
        ASSERT_EQ(r.field("Message"), "200 OK") << r.field("Trunk");

    // The first provider routes the number to the exchange.
    sip_peer binding;
    ASSERT_TRUE(binding.open(sip_peer::udp, AF_INET, kamailio.port)) << binding.error;
    binding.send("REGISTER sip:{target} SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                 "From: <sip:+4930555@{target}>;tag={tag}\r\nTo: <sip:+4930555@{target}>\r\nCall-ID: {call-id}\r\n"
                 "CSeq: 1 REGISTER\r\nContact: <sip:+4930555@127.0.0.1:" +
        std::to_string(port) +
        ">\r\nExpires: 60\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(binding.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << binding.error;

    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, kamailio.port)) << phone.error;
    phone.new_call();
    phone.send("INVITE sip:+4930555@{target} SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
               "From: <sip:phone@{target}>;tag={tag}\r\nTo: <sip:+4930555@{target}>\r\nCall-ID: {call-id}\r\n"
               "CSeq: 1 INVITE\r\nContact: <sip:phone@{host}>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    auto policy = wait_bus(peer, "GetDialogPolicy", 1, 10s);
    ASSERT_EQ(policy.size(), 1u);
    EXPECT_EQ(policy[0].field("Trunk"), "7");
}
