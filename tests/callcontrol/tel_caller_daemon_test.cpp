// A provider's caller ID written as a tel: URI reaches the extension's phone
// (baresip) and the call record with the number whole: From and To of a
// trunk call in tel: form, with a phone context, parameters and a display
// name, or a bare short number.
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/soft_phone.h"
#include "tests/support/tools.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::soft_phone;

std::chrono::milliseconds const tel_step(15000);

// The value of the header after the first line at or after `from` of the
// phone's trace that starts with `start`; empty when none.
std::string traced_header(std::string const& trace, size_t from, std::string const& start, std::string const& name)
{
    size_t const m = trace.find(start, from);
    if (m == std::string::npos)
        return "";
    size_t const h = trace.find("\n" + name + ": ", m);
    if (h == std::string::npos)
        return "";
    size_t const v = h + 3 + name.size();
    return trace.substr(v, trace.find_first_of("\r\n", v) - v);
}

TEST(TelCaller, TrunkCallerIdInTelFormReachesThePhoneWhole)
{
    REQUIRE_TOOL(test_support::baresip);
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    // The provider's gateway, on a host of its own.
    sip_peer provider;
    provider.source = "127.0.0.5";
    ASSERT_TRUE(provider.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << provider.error;

    daemon_process::options o;
    o.rows = test_support::two_extensions({{"password", "pw41-secret"}}, {{"password", "pw42-secret"}});
    for (auto& row : o.rows)
        if (row.table == "domains")
            row.columns.push_back({"cdr_adr", "file"});
    o.rows.push_back({"trunks", 1,
        {{"name", "provider"}, {"domain", "1"}, {"type", "gateway"},
            {"outbound_proxy", "127.0.0.5:" + std::to_string(provider.port())}, {"aadr", "127.0.0.5"}}});
    ASSERT_TRUE(d.start(o)) << d.error;

    soft_phone phone;
    phone.sip_trace = true;
    std::string const base = d.root() + "/phones";
    std::filesystem::create_directories(base);
    ASSERT_TRUE(phone.start(base + "/42", "42", "pw42-secret", d.sip_udp_port));
    ASSERT_NE(phone.wait_for("registered successfully", tel_step), std::string::npos) << phone.output();

    struct tel_case {
        char const* from;
        char const* to;
        char const* shown_from; // in the From the phone gets
    } const cases[] = {
        {"\"Bob\" <tel:+4930555;phone-context=+49>", "<sip:42@localhost>", "<sip:+4930555;phone-context=+49@"},
        // A number that names an extension stays the outside number it is:
        // in the domain's context, where the domain has no country code.
        {"<tel:41>", "<tel:42>", "<sip:41;phone-context=localhost@"},
    };
    int n = 0;
    for (tel_case const& k : cases) {
        SCOPED_TRACE(k.from);
        provider.new_call();
        size_t const mark = phone.output().size();
        provider.send("INVITE sip:42@localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                      "Max-Forwards: 70\r\nFrom: " + std::string(k.from) + ";tag={tag}\r\nTo: " + k.to +
            "\r\nCall-ID: {call-id}\r\nCSeq: 1 INVITE\r\nContact: <sip:gw@{host}>\r\n"
            "P-Asserted-Identity: " + std::string(k.from) + "\r\n"
            "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" + test_sdp::pcmu_offer);
        ASSERT_NE(phone.wait_for("Call established", tel_step, mark), std::string::npos)
            << phone.output().substr(mark) << "\ndaemon:\n" << d.output();
        std::string const from = traced_header(phone.output(), mark, "INVITE sip:42", "From");
        EXPECT_NE(from.find(k.shown_from), std::string::npos) << from << "\n" << phone.output().substr(mark);
        EXPECT_NE(from.find(";user=phone"), std::string::npos) << from;
        if (k.from[0] == '"') {
            EXPECT_EQ(from.rfind("\"Bob\" <", 0), 0u) << from;
        }
        // Nothing of the number is taken for a host.
        EXPECT_EQ(phone.output().find("tel:localhost", mark), std::string::npos) << phone.output().substr(mark);
        EXPECT_EQ(phone.output().find("<localhost:4", mark), std::string::npos) << phone.output().substr(mark);

        auto ok = provider.expect("SIP/2.0 200", {{"CSeq", "1 INVITE"}}, tel_step);
        ASSERT_TRUE(ok) << provider.error;
        std::string const contact = ok->header("Contact");
        std::string const uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
        std::string const dialog = "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\nFrom: " +
            std::string(k.from) + ";tag={tag}\r\nTo: " + ok->header("To") + "\r\nCall-ID: {call-id}\r\n";
        provider.send("ACK " + uri + " SIP/2.0\r\n" + dialog + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
        provider.send("BYE " + uri + " SIP/2.0\r\n" + dialog + "CSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(provider.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}}, tel_step)) << provider.error;
        ASSERT_NE(phone.wait_for("session closed", tel_step, mark), std::string::npos) << phone.output();
        n++;
    }

    // The call records: both legs of each call, the first caller's number
    // whole.
    std::string const file = "cdr/localhost/" + test_support::cdr_file_day() + ".csv";
    std::string text;
    for (auto const until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        text = d.read_file(file);
        if (std::count(text.begin(), text.end(), '\n') >= 2 * n)
            break;
        poll(nullptr, 0, 50);
    }
    EXPECT_NE(text.find("+4930555"), std::string::npos) << text;
    EXPECT_EQ(text.find("tel:localhost"), std::string::npos) << text;
    EXPECT_EQ(text.find("localhost:41"), std::string::npos) << text;
}

} // namespace
