// The envelope and field texts, byte for byte; hostile field values that must
// stay values; the helpers get_tag and lookup_index; passwords kept out of
// the log.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "foundation/xml_utils.h"
#include "tests/bus/bus_test_support.h"

namespace {

using namespace bus_test;
using test_support::bus_peer;
using test_support::bus_record;

std::string const envelope_E = env_start;
std::string const envelope_end = "</env:Envelope>\r\n";

struct envelope_case {
    char const* what;
    void (*post)();
    bool down; // posted to srv_queue (else ctrl_queue)
    std::string text;
};

envelope_case const envelope_cases[] = {
    {"Reset", [] { soap_reset(); }, true, envelope_E + "<env:Body><sns:Reset></sns:Reset></env:Body>" + envelope_end},
    {"call control, empty body", [] { soap_send(str()); }, true, envelope_E + "<env:Body></env:Body>" + envelope_end},
    {"SIP server, empty body", [] { soap_send_request(str()); }, false, envelope_E + "<env:Body/>" + envelope_end},
    {"SetDialogPolicy with escaped credentials",
        [] {
            str b(soap::c_set_dialog_policy_start);
            bus_add_text(b, soap::c_call_id_start, soap::c_call_id_end, str("17"));
            bus_add_bool(b, soap::c_found_start, soap::c_found_end, true);
            bus_add_bool(b, soap::c_trusted_start, soap::c_trusted_end, false);
            bus_add_text(b, soap::c_realm_start, soap::c_realm_end, str("a&b.example"));
            bus_add_text(b, soap::c_username_start, soap::c_username_end, str("u<1>"));
            bus_add_text(b, soap::c_password_start, soap::c_password_end, str("p\"'"));
            bus_add_text(b, soap::c_challenge_refresh_start, soap::c_challenge_refresh_end, str());
            b += soap::c_set_dialog_policy_end;
            soap_send(b);
        },
        true,
        envelope_E
            + "<env:Body><sns:SetDialogPolicy><CallID>17</CallID><Found>true</Found><Trusted>false</Trusted>"
              "<Realm>a&amp;b.example</Realm><Username>u&lt;1&gt;</Username><Password>p&quot;&apos;</Password>"
              "<ChallengeRefresh></ChallengeRefresh></sns:SetDialogPolicy></env:Body>"
            + envelope_end},
    {"GetDialogPolicy from the SIP server",
        [] {
            str b(ssoap::c_soap_request_dialog_policy_start);
            bus_add_text(b, ssoap::c_call_id_start, ssoap::c_call_id_end, str("a84b4c76e66710@pc33"));
            bus_add_text(b, ssoap::c_from_start, ssoap::c_from_end, str("\"Bob\" <sip:40@example.com>;tag=1"));
            bus_add_text(b, ssoap::c_transport_start, ssoap::c_transport_end, str("udp"));
            b += ssoap::c_soap_request_dialog_policy_end;
            soap_send_request(b);
        },
        false,
        envelope_E
            + "<env:Body><sns:GetDialogPolicy><Call-ID>a84b4c76e66710@pc33</Call-ID>"
              "<From>&quot;Bob&quot; &lt;sip:40@example.com&gt;;tag=1</From><Transport>udp</Transport>"
              "</sns:GetDialogPolicy></env:Body>"
            + envelope_end},
    {"two elements, numbers checked",
        [] {
            str b(soap::c_registration_response_start);
            bus_add_number(b, soap::c_cseq_start, soap::c_cseq_end, str(" 4294967295 "));
            bus_add_int(b, soap::c_code_start, soap::c_code_end, -1);
            bus_add_number(b, soap::c_expires_start, soap::c_expires_end, str("3600</Expires>"));
            b += soap::c_registration_response_end;
            b += soap::c_reset_start;
            b += soap::c_reset_end;
            soap_send(b);
        },
        true,
        envelope_E
            + "<env:Body><sns:RegisterResponse><CSeq>4294967295</CSeq><Code>-1</Code></sns:RegisterResponse>"
              "<sns:Reset></sns:Reset></env:Body>"
            + envelope_end},
};

TEST(bus_envelope, posted_envelopes_are_byte_exact)
{
    for (auto const& c : envelope_cases) {
        clear_queues();
        c.post();
        str got;
        ASSERT_TRUE(c.down ? srv_queue_pop(got) : ctrl_queue_pop(got)) << c.what;
        EXPECT_EQ(to_std(got), c.text) << c.what;
        EXPECT_EQ(srv_queue_size(), 0) << c.what;
        EXPECT_TRUE((c.down ? pbxsrv_soap_timeout : tolmund_soap_timeout).pending()) << c.what << ": drain armed";
    }
    clear_queues();
}

// An element sent whole is byte for byte the body built field by field and
// sent, down to the SIP server and up to call control: escaped and plain
// texts, empty ones, fields left out, and more fields than the one-block
// writer takes at once.
TEST(bus_envelope, element_sent_whole_equals_the_built_body)
{
    str const texts[] = {str("17"), str(), str("a&b <c> \"d\" 'e'"), str("plain.example"), str("$m/noise.wav")};
    struct row {
        char const* what;
        std::vector<int> fields; // index into texts; -1 leaves the field out
    } const rows[] = {
        {"none", {}},
        {"one plain", {0}},
        {"escaped and empty", {2, 1, 3}},
        {"left out between", {0, -1, 2, -1, 4}},
        {"only left out", {-1, -1}},
        {"more than sixteen", {0, 2, 1, 3, 4, 0, 2, 1, 3, 4, 0, 2, 1, 3, 4, 0, -1, 2}},
    };
    for (bool const up : {false, true}) {
        str const& open = up ? ssoap::c_soap_register_request_start : soap::c_set_dialog_timeout_start;
        str const& close = up ? ssoap::c_soap_register_request_end : soap::c_set_dialog_timeout_end;
        str const& start = up ? ssoap::c_contact_start : soap::c_arg1_start;
        str const& end = up ? ssoap::c_contact_end : soap::c_arg1_end;
        auto send_whole = [&](std::initializer_list<bus_out_field> fields) {
            if (up)
                soap_send_request_element(open, fields, close);
            else
                soap_send_element(open, fields, close);
        };
        auto pop = [&](str& envelope) { return up ? ctrl_queue_pop(envelope) : srv_queue_pop(envelope); };
        for (auto const& r : rows) {
            SCOPED_TRACE(std::string(up ? "up: " : "down: ") + r.what);
            std::vector<bus_out_field> fields;
            str body = open;
            for (int f : r.fields) {
                fields.push_back({&start, &end, f < 0 ? nullptr : &texts[f]});
                if (f >= 0)
                    bus_add_text(body, start, end, texts[f]);
            }
            body += close;
            clear_queues();
            if (up)
                soap_send_request(body);
            else
                soap_send(body);
            str built;
            ASSERT_TRUE(pop(built));
            // The writer takes its fields as a list; the rows pass them in turn.
            switch (fields.size()) {
            case 0: send_whole({}); break;
            case 1: send_whole({fields[0]}); break;
            case 2: send_whole({fields[0], fields[1]}); break;
            case 3: send_whole({fields[0], fields[1], fields[2]}); break;
            case 5: send_whole({fields[0], fields[1], fields[2], fields[3], fields[4]}); break;
            default:
                ASSERT_EQ(fields.size(), 18u);
                send_whole({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7],
                    fields[8], fields[9], fields[10], fields[11], fields[12], fields[13], fields[14], fields[15],
                    fields[16], fields[17]});
            }
            str whole;
            ASSERT_TRUE(pop(whole));
            EXPECT_EQ(to_std(whole), to_std(built));
            EXPECT_EQ(srv_queue_size(), 0);
            EXPECT_EQ(ctrl_queue_size(), 0);
        }
    }
    clear_queues();
}

TEST(bus_envelope, put_in_envelope_wraps_any_body)
{
    EXPECT_EQ(to_std(soap_put_in_envelope(str("<sns:X></sns:X>"))), envelope_E + "<env:Body><sns:X></sns:X></env:Body>" + envelope_end);
}

// A value that tries to close its field, open another one or a new message,
// or smuggle references, stays one value of one field.
TEST(bus_envelope, hostile_values_never_add_an_element)
{
    char const* const hostile[] = {
        "</Password><Password>x",
        "<Password>",
        "</Realm></sns:SetDialogPolicy><sns:Reset></sns:Reset><sns:SetDialogPolicy><Realm>",
        "&amp;",
        "&lt;sns:Reset&gt;",
        "&#60;Reset&#62;",
        "\"'<>&",
        "</env:Body></env:Envelope>\r\n<env:Envelope><env:Body><sns:Reset></sns:Reset>",
        "<![CDATA[<Password>]]>",
        "<!-- -->",
        "<?xml version=\"1.0\"?>",
        "&aquot;",
        "]]>",
        "\xc3\xa4<\xff>",
        "",
    };
    for (char const* v : hostile) {
        str b(soap::c_set_dialog_policy_start);
        bus_add_text(b, soap::c_realm_start, soap::c_realm_end, str(v));
        bus_add_text(b, soap::c_password_start, soap::c_password_end, str(v));
        b += soap::c_set_dialog_policy_end;
        std::vector<bus_record> read;
        ASSERT_TRUE(bus_peer::read(soap_put_in_envelope(b), read)) << v;
        ASSERT_EQ(read.size(), 1u) << v;
        EXPECT_EQ(read[0].name, "SetDialogPolicy") << v;
        ASSERT_EQ(read[0].fields.size(), 2u) << v;
        EXPECT_EQ(read[0].fields[0].first, "Realm") << v;
        EXPECT_EQ(read[0].fields[1].first, "Password") << v;
        // The SIP side decodes each value once (xml2txt also knows &aquot;,
        // which the writer never produces, since it escapes the ampersand).
        EXPECT_EQ(read[0].fields[0].second, v) << v;
        EXPECT_EQ(read[0].fields[1].second, v) << v;
    }
}

TEST(bus_envelope, numeric_fields_go_in_only_as_numbers)
{
    struct row {
        char const* text;
        bool ok;
        char const* written;
    } const rows[] = {
        {"42", true, "<CSeq>42</CSeq>"},
        {" 7\t", true, "<CSeq>7</CSeq>"},
        {"-3", true, "<CSeq>-3</CSeq>"},
        {"4294967296", true, "<CSeq>4294967296</CSeq>"},
        {"", false, ""},
        {"1<2", false, ""},
        {"12</CSeq><Code>200", false, ""},
        {"0x10", false, ""},
        {"--1", false, ""},
        {"3600&amp;", false, ""},
    };
    for (auto const& r : rows) {
        str out;
        EXPECT_EQ(bus_add_number(out, ssoap::c_cseq_start, ssoap::c_cseq_end, str(r.text)), r.ok) << r.text;
        EXPECT_EQ(to_std(out), r.written) << r.text;
    }
}

TEST(bus_envelope, bool_and_int_texts)
{
    EXPECT_EQ(to_std(bool2xml(true)), "true");
    EXPECT_EQ(to_std(bool2xml(false)), "false");
    EXPECT_EQ(to_std(int2xml(0)), "0");
    EXPECT_EQ(to_std(int2xml(-2147483647 - 1)), "-2147483648");
    EXPECT_EQ(to_std(int2xml(511)), "511");
}

// The element writers add tags and value in one step onto what the message
// holds so far; a copy taken before keeps its own text.
TEST(bus_envelope, element_writers_append_tags_and_value)
{
    struct row {
        std::function<void(str&)> add;
        char const* written;
    } const rows[] = {
        {[](str& b) { bus_add_int(b, soap::c_code_start, soap::c_code_end, 0); }, "<Code>0</Code>"},
        {[](str& b) { bus_add_int(b, soap::c_code_start, soap::c_code_end, 180); }, "<Code>180</Code>"},
        {[](str& b) { bus_add_int(b, soap::c_code_start, soap::c_code_end, -2147483647 - 1); },
            "<Code>-2147483648</Code>"},
        {[](str& b) { bus_add_int(b, soap::c_code_start, soap::c_code_end, 2147483647); }, "<Code>2147483647</Code>"},
        {[](str& b) { bus_add_bool(b, soap::c_found_start, soap::c_found_end, true); }, "<Found>true</Found>"},
        {[](str& b) { bus_add_bool(b, soap::c_found_start, soap::c_found_end, false); }, "<Found>false</Found>"},
        {[](str& b) { bus_add_text(b, soap::c_realm_start, soap::c_realm_end, str("plain.example")); },
            "<Realm>plain.example</Realm>"},
        {[](str& b) { bus_add_text(b, soap::c_realm_start, soap::c_realm_end, str("a<b")); }, "<Realm>a&lt;b</Realm>"},
        {[](str& b) { bus_add_text(b, soap::c_realm_start, soap::c_realm_end, str()); }, "<Realm></Realm>"},
    };
    for (auto const& r : rows) {
        str const head("<x>");
        str b = head;
        r.add(b);
        EXPECT_EQ(to_std(b), std::string("<x>") + r.written) << r.written;
        EXPECT_EQ(to_std(head), "<x>") << r.written;
        str empty;
        r.add(empty);
        EXPECT_EQ(to_std(empty), r.written) << r.written;
    }
}

TEST(bus_envelope, get_tag_drops_the_prefix)
{
    struct row {
        char const* name;
        char const* tag;
    } const rows[] = {
        {"sns:Reset", "Reset"},
        {"Reset", "Reset"},
        {"env:Body", "Body"},
        {"Body", "Body"},
        {"x:SetCodecs", "SetCodecs"},
        {"a:b:c", "b"},
        {"", ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(to_std(get_tag(str(r.name))), r.tag) << r.name;
}

TEST(bus_envelope, lookup_index_numbers_and_call_ids)
{
    static std::map<std::string, int> map;
    map = {{"abc@host", 4}, {"x y", 9}};
    bus_services.call_port_find = [](str const& id) {
        auto i = map.find(to_std(id));
        return i == map.end() ? -1 : i->second;
    };
    struct row {
        char const* ref;
        int slot;
    } const rows[] = {
        {"12", 12},
        {" 7 ", 7},
        {"\t7\t", 7},
        {"-5", -5},
        {"600", 600},
        {"abc@host", 4},
        {"x y", 9},
        {"unknown@host", -1},
        {"12a", -1},
        {"", -1},
    };
    for (auto const& r : rows)
        EXPECT_EQ(lookup_index(str(r.ref)), r.slot) << r.ref;
    bus_services.call_port_find = nullptr;
    EXPECT_EQ(lookup_index(str("abc@host")), -1) << "without call legs nothing is mapped";
    EXPECT_EQ(lookup_index(str("3")), 3);
}

TEST(bus_envelope, passwords_are_masked)
{
    struct row {
        char const* text;
        char const* masked;
    } const rows[] = {
        {"<Password>secret</Password>", "<Password>********</Password>"},
        {"<Password></Password>", "<Password>********</Password>"},
        {"<x:Password>s&amp;t</x:Password>", "<x:Password>********</x:Password>"},
        {"<Username>u</Username><Password>p</Password><Realm>r</Realm><Password>q</Password>",
            "<Username>u</Username><Password>********</Password><Realm>r</Realm><Password>********</Password>"},
        {"<Password a=\"1\">p</Password>", "<Password a=\"1\">********</Password>"},
        {"<Password>unterminated", "<Password>********"},
        {"<Password/>", "<Password/>"},
        {"<PasswordHint>h</PasswordHint>", "<PasswordHint>h</PasswordHint>"},
        {"no tags at all", "no tags at all"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(to_std(bus_mask_passwords(str(r.text))), r.masked) << r.text;
}

// The bus logger writes what it posts and what it cannot read, never a
// password.
TEST(bus_envelope, passwords_never_reach_the_log)
{
    log_on log;
    clear_queues();
    str b(soap::c_provide_dialog_credentials_start);
    bus_add_text(b, soap::c_call_id_start, soap::c_call_id_end, str("5"));
    bus_add_text(b, soap::c_username_start, soap::c_username_end, str("alice"));
    bus_add_text(b, soap::c_password_start, soap::c_password_end, str("s3cr3t<&>"));
    b += soap::c_provide_dialog_credentials_end;
    soap_send(b);
    // Not an envelope: the SIP server logs the whole text.
    handle_ssoap(str("<Message><Password>s3cr3t</Password></Message>"));
    handle_ssoap(str("<env:Envelope><env:Body><sns:SetDialogCredentials><Password>s3cr3t</Password>"
                     "</sns:SetDialogCredentials></env:Body></env:Envelope>"));
    auto const lines = log_on::lines();
    EXPECT_EQ(log_on::matching("SOAP: to SIP server|").size(), 1u);
    EXPECT_EQ(log_on::matching("SOAP: Unrecognized type, expect envelope|<Message><Password>********").size(), 1u);
    EXPECT_EQ(log_on::matching("SOAP: unhandled SetDialogCredentials|<Password>********</Password>").size(), 1u);
    for (auto const& l : lines)
        EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
    clear_queues();
}

// How far behind the halves are is the age of the oldest message waiting,
// in either direction, not how many wait: a burst just posted is young,
// one message left waiting is old, and an empty bus waits for nothing.
TEST(bus_queue, oldest_wait_is_the_age_of_the_first_message_waiting)
{
    clear_queues();
    EXPECT_EQ(bus_oldest_wait_ms(), 0);
    for (bool const down : {true, false}) {
        SCOPED_TRACE(down ? "to the SIP server" : "to call control");
        auto post = [down] {
            if (down)
                soap_send(S("<sns:Reset></sns:Reset>"));
            else
                soap_send_request(str());
        };
        post();
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (bus_oldest_wait_ms() < 200 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int const old = bus_oldest_wait_ms();
        ASSERT_GE(old, 200);
        for (int i = 0; i < 300; i++)
            post();
        int const before = bus_oldest_wait_ms();
        EXPECT_GE(before, old);
        // The old one read, the burst behind it is younger by the 200 ms.
        str e;
        ASSERT_TRUE(down ? srv_queue_pop(e) : ctrl_queue_pop(e));
        EXPECT_LT(bus_oldest_wait_ms(), before);
        clear_queues();
        EXPECT_EQ(bus_oldest_wait_ms(), 0);
    }
}

} // namespace
