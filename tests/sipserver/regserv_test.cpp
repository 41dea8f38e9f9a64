// The registrar in the process: the policy queue and its retransmissions,
// find_registration, and the option-tag helpers.

#include <gtest/gtest.h>

#include <string>

#include "bus/queue.h"
#include "sip/sip_message.h"
#include "runtime/locks.h"
#include "security/auth.h"
#include "sipserver/regserv.h"
#include "sipserver/sip_send.h"
#include "tests/foundation/test_support.h"
#include "tests/support/text.h"

namespace {

str regserv_make(std::string const& s) { return str(s.data(), int(s.size())); }
std::string regserv_text(str const& v) { return test_text::text(v); }

sip_message regserv_request(int cseq, std::string const& user = "100", std::string const& call_id = "reg-1",
    std::string const& extra = "", std::string const& method = "REGISTER")
{
    sip_message m(regserv_make(method + " sip:localhost SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK"
        + std::to_string(cseq) + "\r\nFrom: <sip:" + user + "@localhost>;tag=1\r\nTo: <sip:" + user
        + "@localhost>;tag=t\r\nCall-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " " + method
        + "\r\nContact: <sip:" + user + "@192.0.2.7>\r\n" + extra + "Content-Length: 0\r\n\r\n"));
    m.source = ip_port(utils::compact_ip(str("192.0.2.7")), 5060);
    m.transport = transport_type(1);
    return m;
}

// The bus messages posted up since the last call, as one text.
std::string regserv_posted()
{
    std::string all;
    str envelope;
    while (ctrl_queue_pop(envelope))
        all += regserv_text(envelope);
    return all;
}

int count(std::string const& haystack, std::string const& needle)
{
    int n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        n++;
    return n;
}

struct Registrar : ::testing::Test {
    void SetUp() override
    {
        clear_reg_ins();
        regserv_posted();
    }
    void TearDown() override
    {
        clear_reg_ins();
        regserv_posted();
    }
};

} // namespace

// Before the policy arrives requests wait; a binding asks once; a
// retransmission of a waiting request is not queued again; the eleventh
// request pushes the first out.
TEST_F(Registrar, PolicyQueueAsksOnceAndSkipsRetransmissions)
{
    sip_message first = regserv_request(1);
    reg_in& r = create_registration(first);
    r.handle_register_request(first);
    sip_message again = regserv_request(1);
    r.handle_register_request(again);
    EXPECT_EQ(r.state().policy_queue.size(), 1u);
    for (int cseq = 2; cseq <= 11; cseq++) {
        sip_message m = regserv_request(cseq);
        r.handle_register_request(m);
    }
    ASSERT_EQ(int(r.state().policy_queue.size()), reg_queue_limit);
    EXPECT_EQ(r.state().policy_queue.front().cseq, 2u);
    std::string const up = regserv_posted();
    EXPECT_EQ(count(up, "<sns:GetRegisterPolicy>"), 1) << up;
    EXPECT_NE(up.find("<Transport>udp:192.0.2.7:5060</Transport>"), std::string::npos) << up;
}

// A REGISTER whose credentials were right waits for the call-control
// half's answer. Should that answer be late (a busy call-control half) past
// the binding's removal timer, the binding waits for it: removed, its nonce
// would go with it, and the phone's repetition of the request would be
// challenged again (a new binding knows no nonce). The repetition is
// absorbed, the answer admits the binding. A binding whose answer never
// comes goes after reg_answer_waits more waits.
TEST_F(Registrar, ABindingWaitsForTheAnswerToRightCredentials)
{
    mutex_lock hold(srv_run_mutex);
    for (bool const answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered late" : "never answered");
        std::string const id = answered ? "late-answer-1" : "late-answer-2";
        str const call_id(id.c_str());
        sip_message first = regserv_request(1, "100", id);
        reg_in& r = create_registration(first);
        r.handle_register_request(first);
        registrar_policy_set(regserv_make("<CallID>" + id + "</CallID><Found>true</Found><Trusted></Trusted>"
                                          "<Realm>localhost</Realm><Username>100</Username><Password>pw</Password>"));
        ASSERT_EQ(r.state().nonces.size(), 1u) << "challenged";
        str const nonce = *r.state().nonces.begin();
        str const response = auth_md5_hex(nonce, str("100"), str("localhost"), str("pw"), str("REGISTER"),
            str("sip:localhost"), str(), str(), str());
        std::string const credentials = "Authorization: Digest username=\"100\",realm=\"localhost\",nonce=\"" +
            regserv_text(nonce) + "\",uri=\"sip:localhost\",response=\"" + regserv_text(response) +
            "\",algorithm=MD5\r\n";
        sip_message second = regserv_request(2, "100", id, credentials);
        r.handle_register_request(second);
        ASSERT_EQ(r.state().response_queue.size(), 1u) << "proven, on its way to the call-control half";
        EXPECT_EQ(count(regserv_posted(), "<sns:RegisterRequest>"), 1);

        // The removal timer comes due, again and again, with no answer.
        for (int wait = 1; wait <= reg_answer_waits; wait++) {
            registration_timer_due(call_id);
            auto const still = reg_ins.find(call_id);
            ASSERT_NE(still, reg_ins.end()) << "removed while its request waits, after " << wait << " waits";
            ASSERT_EQ(still->second.get(), &r);
            // The phone repeats the request: the same binding takes it, as
            // the repetition of a request on its way.
            sip_message again = regserv_request(2, "100", id, credentials);
            r.handle_register_request(again);
            EXPECT_EQ(r.state().response_queue.size(), 1u);
            EXPECT_TRUE(r.state().nonces.empty()) << "challenged again";
            if (answered && wait == 2)
                break;
        }
        if (answered) {
            registrar_response(
                regserv_make("<CallID>" + id + "</CallID><CSeq>2</CSeq><Code>200</Code><Expires>3600</Expires>"));
            EXPECT_TRUE(r.confirmed);
            EXPECT_EQ(r.answer_waits, 0);
        } else {
            registration_timer_due(call_id);
            EXPECT_EQ(reg_ins.count(call_id), 0u) << "an answer that never comes is not waited for forever";
        }
        EXPECT_EQ(count(regserv_posted(), "<sns:RegisterRequest>"), 0) << "one question for one request";
    }
    clear_pending_packets();
}

// The binding a request comes from: only admitted bindings of the same
// source, transport and From user count, and two such are no answer.
TEST_F(Registrar, FindRegistration)
{
    sip_message a = regserv_request(1, "100", "reg-a");
    reg_in& ra = create_registration(a);
    ra.set_from(a.from);
    sip_message probe = regserv_request(5, "100", "other");
    EXPECT_EQ(regserv_text(find_registration(probe)), "") << "not admitted yet";
    ra.confirmed = true;
    EXPECT_EQ(regserv_text(find_registration(probe)), "reg-a");
    sip_message other_user = regserv_request(5, "101", "other");
    EXPECT_EQ(regserv_text(find_registration(other_user)), "");
    sip_message elsewhere = regserv_request(5, "100", "other");
    elsewhere.source.port = 5062;
    EXPECT_EQ(regserv_text(find_registration(elsewhere)), "");

    sip_message b = regserv_request(1, "100", "reg-b");
    reg_in& rb = create_registration(b);
    rb.set_from(b.from);
    rb.confirmed = true;
    EXPECT_EQ(regserv_text(find_registration(probe)), "") << "two bindings of the same user";
    EXPECT_EQ(find_registration_of_user(probe) != nullptr, true);
}

// The binding whose credentials a MESSAGE from elsewhere is challenged with:
// the first admitted REGISTER binding, in Call-ID order, of the whole
// address-of-record of the From (user as written, host in any case), never
// one of another tenant's account of the same number. The index gives what a
// walk over every binding gave.
TEST_F(Registrar, FindRegistrationOfUserAcrossTenants)
{
    struct binding {
        char const* user;
        char const* host;
        char const* call_id;
        bool confirmed;
        char const* event;
    };
    binding const bindings[] = {
        {"100", "a.example", "b-a", true, ""},
        {"100", "b.example", "b-b", true, ""},
        {"100", "B.EXAMPLE", "a-B", true, ""}, // before b-b in Call-ID order
        {"1000", "a.example", "c-1", true, ""},
        {"10", "a.example", "c-2", true, ""},
        {"200", "a.example", "d-1", false, ""},
        {"300", "a.example", "e-1", true, "presence"},
        {"400", "a.example.com", "f-1", true, ""},
        {"Alice", "a.example", "g-1", true, ""},
    };
    auto from = [](std::string const& user, std::string const& host, std::string const& call_id) {
        sip_message m(regserv_make("MESSAGE sip:1@" + host + " SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5070;branch=z9hG4bKm\r\n"
                                                     "From: <sip:" + user + "@" + host + ">;tag=m\r\nTo: <sip:1@" + host +
            ">\r\nCall-ID: " + call_id + "\r\nCSeq: 1 MESSAGE\r\nContact: <sip:" + user + "@192.0.2.9:5070>\r\n"
                                         "Content-Length: 0\r\n\r\n"));
        m.source = ip_port(utils::compact_ip(str("192.0.2.9")), 5070);
        m.transport = transport_type(1);
        return m;
    };
    for (binding const& b : bindings) {
        sip_message m = from(b.user, b.host, b.call_id);
        reg_in& r = create_registration(m);
        r.set_from(m.from);
        r.confirmed = b.confirmed;
        r.event = str(b.event);
    }
    // What the walk over every binding found.
    auto walked = [](sip_message const& m) -> reg_in* {
        sip_uri const& account = m.from.addr_spec();
        for (auto& [id, r] : reg_ins)
            if (r->confirmed && r->event.empty() && r->from_user == account.get_user() &&
                same_address_of_record(from_to_spec(r->from).addr_spec(), account))
                return r.get();
        return nullptr;
    };
    struct probe {
        char const* user;
        char const* host;
        char const* expected; // Call-ID, "" for none
    };
    probe const probes[] = {
        {"100", "a.example", "b-a"},
        {"100", "A.Example", "b-a"},
        {"100", "b.example", "a-B"},
        {"100", "c.example", ""},
        {"10", "a.example", "c-2"},
        {"1000", "a.example", "c-1"},
        {"1", "a.example", ""},
        {"200", "a.example", ""},     // not admitted
        {"300", "a.example", ""},     // a subscription
        {"400", "a.example", ""},     // another host
        {"400", "a.example.com", "f-1"},
        {"alice", "a.example", ""},   // the user as written
        {"Alice", "a.example", "g-1"},
    };
    for (probe const& p : probes) {
        SCOPED_TRACE(std::string(p.user) + "@" + p.host);
        sip_message const m = from(p.user, p.host, "probe");
        reg_in const* found = find_registration_of_user(m);
        EXPECT_EQ(found ? regserv_text(found->call_id) : std::string(), p.expected);
        EXPECT_EQ(found, walked(m));
    }
    // A binding that goes leaves the index: the next of the account is found.
    remove_registration(str("a-B"));
    regserv_posted();
    reg_in const* after = find_registration_of_user(from("100", "b.example", "probe"));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(regserv_text(after->call_id), "b-b");
}

// A MESSAGE costs the lookup the bindings of its account, however many other
// accounts are bound.
TEST_F(Registrar, FindRegistrationOfUserVisitsOnlyTheAccountsBindings)
{
    mutex_lock hold(srv_run_mutex);
    int const n = 2000;
    for (int i = 0; i < n; i++) {
        sip_message m = regserv_request(1, std::to_string(10000 + i), "cost-" + std::to_string(i));
        reg_in& r = create_registration(m);
        r.set_from(m.from);
        r.confirmed = true;
    }
    for (int const i : {0, n / 2, n - 1}) {
        sip_message const probe = regserv_request(5, std::to_string(10000 + i), "probe");
        long long const before = indexed_bindings_visited;
        reg_in const* found = find_registration_of_user(probe);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(regserv_text(found->call_id), "cost-" + std::to_string(i));
        EXPECT_LE(indexed_bindings_visited - before, 2) << "bindings looked at";
    }
    sip_message const stranger = regserv_request(5, "99999", "probe");
    long long const before = indexed_bindings_visited;
    EXPECT_EQ(find_registration_of_user(stranger), nullptr);
    EXPECT_LE(indexed_bindings_visited - before, 1) << "bindings looked at";
}

TEST_F(Registrar, EventlistAndHeaderLists)
{
    struct row {
        std::string extra;
        std::string expected;
    };
    row const rows[] = {
        {"Event: dialog\r\nSupported: replaces, eventlist\r\n", "eventlist"},
        {"Event: Dialog;x=1\r\nk: EventList;q=1\r\n", "eventlist"},
        {"Event: presence\r\nSupported: eventlist\r\n", ""},
        {"Event: dialog\r\nSupported: replaces\r\n", ""},
    };
    for (row const& r : rows) {
        sip_message m = regserv_request(1, "100", "c", r.extra, "SUBSCRIBE");
        EXPECT_EQ(regserv_text(check_for_eventlist(m)), r.expected) << r.extra;
    }
    sip_message m = regserv_request(1, "100", "c", "Supported: path, outbound\r\nSupported: gruu\r\n");
    EXPECT_EQ(regserv_text(get_header_list(m, str("Supported"), str("k"))), "path,outbound,gruu");
}

// A binding lives for hours: it keeps what it needs in blocks of its own,
// not the request texts or bus messages its values were read from (each
// padded here far beyond any block a kept value needs).
TEST_F(Registrar, AdmittedBindingKeepsNothingOfItsRequestsOrBusMessages)
{
    std::string const pad(3000, 'p');
    reg_in* r = nullptr;
    {
        sip_message first = regserv_request(1, "100", "reg-own", "User-Agent: phone\r\nX-Pad: " + pad + "\r\n");
        first.authenticated = true;
        r = &create_registration(first);
        r->handle_register_request(first);
    }
    registrar_policy_set(regserv_make("<CallID>reg-own</CallID><Found>true</Found><Trusted></Trusted><Realm>localhost</Realm>"
                              "<Username>100</Username><Password>pw</Password><Pad>" +
        pad + "</Pad>"));
    ASSERT_EQ(r->state().response_queue.size(), 1u);
    EXPECT_NE(regserv_posted().find("<sns:RegisterRequest>"), std::string::npos);
    registrar_response(
        regserv_make("<CallID>reg-own</CallID><CSeq>1</CSeq><Code>200</Code><Expires>3600</Expires><Pad>" + pad + "</Pad>"));
    ASSERT_TRUE(r->confirmed);
    ASSERT_FALSE(r->route_set.empty());
    struct kept_value {
        char const* name;
        str value;
    };
    kept_value const kept[] = {{"Call-ID", r->call_id}, {"index key", reg_ins.begin()->first}, {"From", r->from},
        {"From user", r->from_user}, {"To", r->to}, {"Contact", r->route_set.back()}, {"User-Agent", r->user_agent},
        {"realm", r->realm}, {"user", r->user}, {"password", r->password}};
    for (kept_value const& k : kept) {
        EXPECT_FALSE(k.value.empty()) << k.name;
        EXPECT_LT(k.value.buffer_size(), 1000) << k.name << ": " << regserv_text(k.value);
    }
    EXPECT_EQ(regserv_text(r->user_agent), "phone");
    EXPECT_EQ(regserv_text(r->route_set.back()), "<sip:100@192.0.2.7>");
}

// An admitted binding holds its own texts in one block, each a view of it
// (one ring of handles), and is still found by its Call-ID and its source;
// a later change gives the changed text a block of its own and keeps the
// rest.
TEST_F(Registrar, AdmittedBindingHoldsItsTextsInOneBlock)
{
    mutex_lock hold(srv_run_mutex);
    sip_message m = regserv_request(1, "100", "one-block-7f3a@192.0.2.7", "User-Agent: desk phone 1.2\r\n");
    m.authenticated = true;
    reg_in& r = create_registration(m);
    r.handle_register_request(m);
    registrar_policy_set(regserv_make("<CallID>one-block-7f3a@192.0.2.7</CallID><Found>true</Found><Trusted></Trusted>"
                                      "<Realm>localhost</Realm><Username>100</Username><Password>secret-pw</Password>"));
    registrar_response(
        regserv_make("<CallID>one-block-7f3a@192.0.2.7</CallID><CSeq>1</CSeq><Code>200</Code><Expires>3600</Expires>"));
    ASSERT_TRUE(r.confirmed);
    ASSERT_FALSE(r.route_set.empty());
    struct kept_value {
        char const* name;
        str const* value;
        char const* expected;
    } const kept[] = {{"Call-ID", &r.call_id, "one-block-7f3a@192.0.2.7"}, {"From", &r.from, nullptr},
        {"From user", &r.from_user, "100"}, {"To", &r.to, nullptr}, {"user", &r.user, "100"},
        {"password", &r.password, "secret-pw"}, {"User-Agent", &r.user_agent, "desk phone 1.2"},
        {"Contact", &r.route_set.back(), "<sip:100@192.0.2.7>"}};
    int const ring = r.call_id.count_references();
    EXPECT_GE(ring, int(std::size(kept))) << "every text a view of one block";
    for (kept_value const& k : kept) {
        if (k.expected) {
            EXPECT_EQ(regserv_text(*k.value), k.expected) << k.name;
        }
        EXPECT_EQ(k.value->count_references(), ring) << k.name;
    }
    EXPECT_EQ(regserv_text(r.to).rfind("<sip:100@", 0), 0u) << regserv_text(r.to);
    auto const found = reg_ins.find(str("one-block-7f3a@192.0.2.7"));
    ASSERT_NE(found, reg_ins.end());
    EXPECT_EQ(found->second.get(), &r);
    EXPECT_EQ(found->first.count_references(), ring) << "the index key shares the block";
    auto const from_there = ipadr2regs.find(ipadr2regs_key(r.transport, r.source));
    ASSERT_NE(from_there, ipadr2regs.end());
    EXPECT_EQ(from_there->second.count(str("one-block-7f3a@192.0.2.7")), 1u);
    EXPECT_EQ(regserv_text(find_registration(m)), "one-block-7f3a@192.0.2.7");

    // A new password: its own block, the rest as it was.
    registrar_policy_set(regserv_make("<CallID>one-block-7f3a@192.0.2.7</CallID><Found>true</Found><Trusted></Trusted>"
                                      "<Realm>localhost</Realm><Username>100</Username><Password>other-pw</Password>"));
    EXPECT_EQ(regserv_text(r.password), "other-pw");
    EXPECT_EQ(r.password.count_references(), 1);
    EXPECT_EQ(regserv_text(r.from_user), "100");
    EXPECT_EQ(regserv_text(r.route_set.back()), "<sip:100@192.0.2.7>");
}

// What an admitted binding costs the registrar: its object, its texts and
// its index entries, not copies of its requests, answers or bus messages
// (the answers kept for repetitions are dropped before counting). The
// figure is the process's own count of what it holds, so other threads'
// load changes nothing.
// The heap's count is the whole process's, and so that of the threads and
// earlier tests of this one: the bindings are counted in a fresh copy of the
// test binary, which tells what it found on standard error.
TEST_F(Registrar, AdmittedBindingsStayWithinTheirMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's heap is not the one mallinfo2 counts";
#endif
    auto const child = [] {
        int const n = 2000;
        auto bind = [](int i) {
            std::string const user = std::to_string(10000 + i);
            std::string const id = "mem-" + std::to_string(i) + "-3c2e7a91@192.0.2.7";
            sip_message m = regserv_request(1, user, id, "User-Agent: desk phone 1.2\r\n");
            m.source.port = 5060 + i % 1000;
            m.authenticated = true;
            create_registration(m).handle_register_request(m);
            registrar_policy_set(regserv_make("<CallID>" + id + "</CallID><Found>true</Found><Trusted></Trusted>"
                                      "<Realm>localhost</Realm><Username>" + user + "</Username><Password>pw" + user +
                                      "</Password>"));
            registrar_response(
                regserv_make("<CallID>" + id + "</CallID><CSeq>1</CSeq><Code>200</Code><Expires>3600</Expires>"));
        };
        {
            mutex_lock hold(srv_run_mutex);
            bind(n); // the first of each kind of index and shared text
            regserv_posted();
            clear_pending_packets();
        }
        long long const before = test_support::held_bytes();
        int bindings = 0, confirmed = 0;
        {
            mutex_lock hold(srv_run_mutex);
            for (int i = 0; i < n; i++)
                bind(i);
            regserv_posted();
            bindings = int(reg_ins.size());
            for (auto const& [id, r] : reg_ins)
                confirmed += r->confirmed ? 1 : 0;
            clear_pending_packets();
        }
        long long const per_binding = (test_support::held_bytes() - before) / n;
        std::string found;
        if (bindings != n + 1 || confirmed != n + 1)
            found = std::to_string(bindings) + " bindings, " + std::to_string(confirmed) + " confirmed\n";
        // Measured at 1,392 bytes; 1,651 with a block for each of its texts
        // (Call-ID, From, To, password, Contact); 1,825 with the queues, nonces and NOTIFY
        // dialogs in every binding, idle or not; 2,087 when the index of
        // addresses-of-record kept a tree node, a set node and a copy of the key
        // for each binding, and each binding a block of its own for its source
        // address.
        if (per_binding >= 1430)
            found += std::to_string(per_binding) + " bytes per binding\n";
        if (per_binding <= 300)
            found += std::to_string(per_binding) + " bytes per binding: the count must see the bindings\n";
        fputs(found.c_str(), stderr);
        fflush(stderr);
        _exit(found.empty() ? 0 : 1);
    };
    std::string const style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}
