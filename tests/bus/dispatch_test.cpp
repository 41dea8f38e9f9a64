// The two dispatchers: table order and names, elements in order, unknown ones
// skipped, what is not an envelope logged; the queues and their drains;
// Reset; the bus peer answering questions.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap.h"
#include "bus/soap_vocab.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "foundation/timeout.h"
#include "tests/bus/bus_test_support.h"

namespace {

using namespace bus_test;
using test_support::bus_answer;
using test_support::bus_peer;
using test_support::bus_record;

std::string const E = env_start;
std::string const end = "</env:Envelope>\r\n";

std::string names(bus_table const& t)
{
    std::string r;
    for (int i = 0; i < t.size; i++) {
        EXPECT_NE(t.entries[i].handler, nullptr) << i;
        r += (r.empty() ? "" : " ") + to_std(*t.entries[i].name);
    }
    return r;
}

TEST(bus_dispatch, tables_name_every_message_in_order)
{
    EXPECT_EQ(names(soap_table),
        "RRU RegisterRequest GetRegisterPolicy RegisterExpires BlackListAdr GetDialogPolicy GetDialogState "
        "DialogResponse DialogHangup DialogEOF DialogDTMF DialogEND DialogTimoutReport DialogHold DialogRec CMC "
        "DialogRefer TrunkStatus AdminEmail UpdateCID FileWritten TAPI Message DNSResponse RequestPassword "
        "ReportRejectedCertificate");
    EXPECT_EQ(names(ssoap_table),
        "SetRegisterPolicy RegisterResponse SetDialogTimeout ClearDialogTimeout SetDialogPolicy SetDialogState "
        "StartDialog SetCodecs SendRefer SendReinvite SetDialogCID SetListener SetupTrunk DeleteTrunk "
        "ReregisterTrunk SetDialogCredentials SendNotify SendNotifyTalk DeleteFile FaxDetection CallMute ConfMute "
        "PlayConferenceAnnoucement StartT38 SetRecording ChangeRecordFilename SetPlayfile SetPlaybackSpeed "
        "SetMohFile ChangeRTPDest ConnectCalls Reset SendMessage DNSRequest SendPassword SetPassword MoveIVR SendAOC "
        "MessageAnswer");
}

// Every message one end sends has an entry in the other end's table.
TEST(bus_dispatch, every_sent_message_is_known_to_the_other_end)
{
    str const* const down[] = {&soap::c_reset_start, &soap::c_set_register_policy_start,
        &soap::c_set_dialog_policy_start, &soap::c_set_dialog_state_start, &soap::c_start_dialog_start,
        &soap::c_set_codecs_start, &soap::c_send_password_start, &soap::c_send_refer_start,
        &soap::c_send_reinvite_start, &soap::c_set_recording_start, &soap::c_change_record_filename_start,
        &soap::c_set_fax_detection_start, &soap::c_set_playfile_start, &soap::c_set_mohfile_start,
        &soap::c_change_destination_start, &soap::c_connect_calls_start, &soap::c_registration_response_start,
        &soap::c_set_dialog_timeout_start, &soap::c_set_playback_speed_start, &soap::c_dns_request_start,
        &soap::c_clear_dialog_timeout_start, &soap::c_conference_annoucement_start, &soap::c_setup_trunk_start,
        &soap::c_delete_trunk_start, &soap::c_reregister_trunk_start, &soap::c_send_notify_start,
        &soap::c_send_notify_talk_start, &soap::c_send_message_start, &soap::c_set_password_start,
        &soap::c_send_aoc_start, &soap::c_move_ivr_start, &soap::c_set_callerid_start,
        &soap::c_set_listener_start, &soap::c_delete_file_start, &soap::c_provide_dialog_credentials_start,
        &soap::c_message_answer_start};
    str const* const up[] = {&ssoap::c_soap_register_expires_start, &ssoap::c_soap_register_request_start,
        &ssoap::c_soap_dialog_response_start, &ssoap::c_soap_dialog_hangup_start, &ssoap::c_soap_dialog_refer_start,
        &ssoap::c_soap_dialog_rec_start, &ssoap::c_soap_cmc_start, &ssoap::c_soap_dialog_hold_start,
        &ssoap::c_soap_request_dialog_policy_start, &ssoap::c_soap_request_dialog_state_start,
        &ssoap::c_soap_request_register_policy_start, &ssoap::c_soap_request_dialog_dtmf_start,
        &ssoap::c_soap_request_dialog_end_start, &ssoap::c_soap_request_dialog_eof_start,
        &ssoap::c_soap_trunk_status_start, &ssoap::c_soap_admin_email_start, &ssoap::c_soap_file_written_start,
        &ssoap::c_soap_blacklist_adr_start, &ssoap::c_soap_send_tapi_start, &ssoap::c_soap_request_password_start,
        &ssoap::c_soap_message_start, &ssoap::c_soap_dialog_timout_report_start, &ssoap::c_soap_dns_response_start};
    auto name_of = [](str const& start) {
        std::string const t = to_std(start); // "<sns:Name>"
        return S(t.substr(5, t.size() - 6));
    };
    for (str const* s : down)
        EXPECT_NE(bus_find(ssoap_table, name_of(*s)), nullptr) << to_std(*s);
    for (str const* s : up)
        EXPECT_NE(bus_find(soap_table, name_of(*s)), nullptr) << to_std(*s);
}

// A table of recording handlers under real names: what ran, with which body.
std::vector<std::string> ran;
template <int I> void record(str const& body) { ran.push_back(std::to_string(I) + ":" + to_std(body)); }

bus_handler const test_entries[] = {
    {&ssoap::c_soap_set_dialog_state, &record<0>},
    {&ssoap::c_soap_start_dialog, &record<1>},
    {&ssoap::c_soap_set_codecs, &record<2>},
    {&ssoap::c_soap_set_codecs, &record<3>}, // never reached: the first match wins
};
bus_table const test_table {test_entries, 4};

struct dispatch_case {
    char const* what;
    std::string envelope;
    std::vector<std::string> ran;
    bool started;
    int logged; // lines "SOAP: Unrecognized type"
};

std::vector<dispatch_case> const dispatch_cases = {
    {"state then start", E + "<env:Body><sns:SetDialogState><CallID>1</CallID></sns:SetDialogState>"
                             "<sns:StartDialog><CallID>a&amp;b</CallID></sns:StartDialog></env:Body>" + end,
        {"0:<CallID>1</CallID>", "1:<CallID>a&amp;b</CallID>"}, true, 0},
    {"unknown between two known", E + "<env:Body><sns:SetCodecs>x</sns:SetCodecs><sns:Bogus><A>1</A></sns:Bogus>"
                                      "<sns:SetDialogState>y</sns:SetDialogState></env:Body>" + end,
        {"2:x", "0:y"}, false, 0},
    {"empty body", E + "<env:Body/>" + end, {}, false, 0},
    {"empty body, both tags", E + "<env:Body></env:Body>" + end, {}, false, 0},
    {"header skipped", E + "<env:Header><sns:SetCodecs>h</sns:SetCodecs></env:Header>"
                           "<env:Body><sns:SetCodecs>b</sns:SetCodecs></env:Body>" + end,
        {"2:b"}, false, 0},
    {"any prefix or none", "<soap:Envelope><Body><x:SetCodecs>1</x:SetCodecs><SetCodecs>2</SetCodecs></Body>"
                           "</soap:Envelope>",
        {"2:1", "2:2"}, false, 0},
    {"case-sensitive names", E + "<env:Body><sns:setcodecs>1</sns:setcodecs><sns:SETCODECS/></env:Body>" + end,
        {}, false, 0},
    {"white space and a declaration", "<?xml version=\"1.0\"?>\r\n" + E + "\r\n <env:Body>\r\n <sns:SetCodecs>1"
                                      "</sns:SetCodecs>\r\n\t<sns:SetCodecs>2</sns:SetCodecs>\r\n</env:Body>\r\n" + end,
        {"2:1", "2:2"}, false, 0},
    {"two bodies", E + "<env:Body><sns:SetCodecs>1</sns:SetCodecs></env:Body><env:Body><sns:StartDialog>2"
                       "</sns:StartDialog></env:Body>" + end,
        {"2:1", "1:2"}, true, 0},
    {"root Message", "<sns:Message><sns:SetCodecs>1</sns:SetCodecs></sns:Message>", {}, false, 1},
    {"not XML", "hello", {}, false, 1},
};

TEST(bus_dispatch, sip_server_dispatcher_cases)
{
    log_on log;
    for (auto const& c : dispatch_cases) {
        ran.clear();
        clear_log();
        EXPECT_EQ(ssoap_dispatch(S(c.envelope), test_table), c.started) << c.what;
        EXPECT_EQ(ran, c.ran) << c.what;
        auto const logged = log_on::matching("SOAP: Unrecognized type, expect envelope|");
        EXPECT_EQ(int(logged.size()), c.logged) << c.what;
        if (c.logged) {
            EXPECT_EQ(logged[0], "SOAP: Unrecognized type, expect envelope|" + c.envelope) << c.what;
        }
    }
    ran.clear();
    clear_log();
    EXPECT_FALSE(ssoap_dispatch(str(), test_table));
    EXPECT_TRUE(log_on::lines().empty()) << "an empty string is skipped without a log";
}

TEST(bus_dispatch, call_control_dispatcher_cases)
{
    log_on log;
    for (auto const& c : dispatch_cases) {
        ran.clear();
        clear_log();
        soap_dispatch(S(c.envelope), test_table);
        EXPECT_EQ(ran, c.ran) << c.what;
        EXPECT_EQ(int(log_on::matching("SOAP: Unrecognized type").size()), c.logged) << c.what;
    }
    clear_log();
    soap_dispatch(S(dispatch_cases[9].envelope), test_table);
    EXPECT_EQ(log_on::lines(), std::vector<std::string> {"SOAP: Unrecognized type sns:Message, expect envelope"});
    clear_log();
    soap_dispatch(str(), test_table);
    EXPECT_EQ(log_on::lines(), std::vector<std::string> {"SOAP: Unrecognized type , expect envelope"})
        << "an empty message is logged on the call-control half";
}

// Both real dispatchers reach the least handlers, which say what they got.
TEST(bus_dispatch, real_tables_reach_the_least_handlers)
{
    log_on log;
    EXPECT_TRUE(handle_ssoap(S(E + "<env:Body><sns:SetDialogState/><sns:Unknown/><sns:StartDialog/>"
                                   "<sns:PlayConferenceAnnoucement/></env:Body>" + end)));
    soap_on_request(S(E + "<env:Body><sns:DialogTimoutReport/><sns:ReportRejectedCertificate/><sns:DialogHold/>"
                          "</env:Body>" + end));
    std::vector<std::string> got;
    for (auto const& l : log_on::matching("SOAP: unhandled "))
        got.push_back(l.substr(16));
    EXPECT_EQ(got, (std::vector<std::string> {"SetDialogState", "StartDialog", "PlayConferenceAnnoucement",
                       "DialogTimoutReport", "ReportRejectedCertificate", "DialogHold"}));
}

// Runs every due entry of a timer queue, as its serving thread would.
int run_due(timeout_queue& q)
{
    int n = 0;
    for (;;) {
        rtimestamp now;
        unsigned int id = 0;
        if (q.delay(now, id, false) != 0)
            return n;
        q.next();
        n++;
    }
}

TEST(bus_queues, two_posts_one_drain_in_order)
{
    log_on log;
    clear_queues();
    run_due(sip_thread_queue);
    run_due(http_thread_queue);
    bus_peer::post("SetCodecs", {{"CallID", "1"}});
    bus_peer::post("SetDialogState", {{"CallID", "2"}});
    soap_send_request(str("<sns:DialogEND><Call-ID>3</Call-ID></sns:DialogEND>"));
    soap_send_request(str("<sns:DialogHangup><Call-ID>4</Call-ID></sns:DialogHangup>"));
    EXPECT_EQ(srv_queue_size(), 2);
    EXPECT_TRUE(log_on::matching("SOAP: unhandled").empty()) << "posting never runs a handler";
    unsigned long const srv_before = srv_messages_handled, ctrl_before = ctrl_messages_handled;
    EXPECT_EQ(run_due(sip_thread_queue), 1) << "one pending drain for the burst";
    EXPECT_EQ(run_due(http_thread_queue), 1);
    EXPECT_EQ(srv_queue_size(), 0);
    EXPECT_EQ(srv_messages_handled - srv_before, 2u);
    EXPECT_EQ(ctrl_messages_handled - ctrl_before, 2u);
    std::vector<std::string> got;
    for (auto const& l : log_on::matching("SOAP: unhandled "))
        got.push_back(l.substr(16, l.find('|') - 16));
    EXPECT_EQ(got, (std::vector<std::string> {"SetCodecs", "SetDialogState", "DialogEND", "DialogHangup"}));
}

unsigned long handled_when_the_timer_ran;
void note_handled() { handled_when_the_timer_ran = srv_messages_handled; }

// A post behind a waiting message leaves the drain where it is armed: a
// burst of posts does not push the drain behind timers armed meanwhile, and
// each post costs no work on the timer queue. Once a drain has emptied the
// queue, the next post arms it again; every message is handled once, in
// posting order.
TEST(bus_queues, a_post_behind_waiting_messages_keeps_the_drain_in_its_place)
{
    log_on log;
    clear_queues();
    run_due(sip_thread_queue);
    clear_log();
    for (int round = 0; round < 2; round++) {
        unsigned long const before = srv_messages_handled;
        handled_when_the_timer_ran = 0;
        bus_peer::post("SetCodecs", {{"CallID", std::to_string(10 * round)}});
        timeout other;
        other.callback(sip_thread_queue, 0LL, callback_argument(&note_handled));
        bus_peer::post("SetCodecs", {{"CallID", std::to_string(10 * round + 1)}});
        bus_peer::post("SetCodecs", {{"CallID", std::to_string(10 * round + 2)}});
        EXPECT_EQ(run_due(sip_thread_queue), 2) << "round " << round;
        EXPECT_EQ(handled_when_the_timer_ran - before, 3u) << "round " << round << ": the drain ran first";
        EXPECT_EQ(srv_queue_size(), 0);
        EXPECT_FALSE(pbxsrv_soap_timeout.pending());
    }
    std::vector<std::string> got;
    for (auto const& l : log_on::matching("SOAP: unhandled SetCodecs|")) {
        auto const id = l.find("ID>");
        got.push_back(l.substr(id + 3, l.find('<', id) - id - 3));
    }
    EXPECT_EQ(got, (std::vector<std::string> {"0", "1", "2", "10", "11", "12"}));
}

// The pause after a StartDialog holds back the next message, not the SIP
// timer thread: a timer due in the pause runs in it, and a message posted in
// the pause waits for its end behind the ones queued before it.
TEST(bus_queues, a_start_dialog_pauses_the_bus_not_the_timer_thread)
{
    log_on log;
    clear_queues();
    run_due(sip_thread_queue);
    clear_log();
    unsigned long const before = srv_messages_handled;
    handled_when_the_timer_ran = 0;
    bus_peer::post("SetDialogState", {});
    bus_peer::post("StartDialog", {{"CallID", "x"}});
    bus_peer::post("SetCodecs", {});
    auto const t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run_due(sip_thread_queue), 1);
    EXPECT_EQ(srv_messages_handled - before, 2u) << "the drain stops after the StartDialog";
    timeout other;
    other.callback(sip_thread_queue, 0LL, callback_argument(&note_handled));
    bus_peer::post("SetDialogCID", {});

    semaphore wake;
    auto const deadline = t0 + std::chrono::seconds(5);
    while ((srv_queue_size() > 0 || pbxsrv_soap_timeout.pending() || other.pending())
        && std::chrono::steady_clock::now() < deadline)
        serve_timeout_queue_once(sip_thread_queue, wake, nullptr, false);
    auto const took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(handled_when_the_timer_ran - before, 2u) << "the other timer ran in the pause";
    EXPECT_GE(took, std::chrono::milliseconds(5));
    EXPECT_EQ(srv_queue_size(), 0);
    std::vector<std::string> got;
    for (auto const& l : log_on::matching("SOAP: unhandled "))
        got.push_back(l.substr(16, l.find('|') - 16));
    EXPECT_EQ(got, (std::vector<std::string> {"SetDialogState", "StartDialog", "SetCodecs", "SetDialogCID"}));
    pbxsrv_soap_timeout.clear();
}

TEST(bus_queues, reset_ends_the_legs_and_empties_the_tables)
{
    static std::vector<std::string> calls;
    static std::map<std::string, int> legs;
    calls.clear();
    legs = {{"a@h", 3}, {"b@h", 600}, {"c@h", 7}, {"d@h", 0}};
    bus_services.call_port_find = [](str const& id) {
        auto i = legs.find(to_std(id));
        return i == legs.end() ? -1 : i->second;
    };
    bus_services.call_port_slots = [](std::vector<int>& slots) {
        std::map<int, int> by_slot; // call_port_map is kept in slot order
        for (auto const& l : legs)
            by_slot[l.second] = 1;
        for (auto const& s : by_slot)
            slots.push_back(s.first);
    };
    bus_services.call_port_end = [](int slot) {
        calls.push_back("end " + std::to_string(slot));
        soap_send_request(S("<sns:DialogEND><Call-ID>" + std::to_string(slot) + "</Call-ID></sns:DialogEND>"));
    };
    bus_services.call_port_map_clear = [] {
        calls.push_back("legs");
        legs.clear();
    };
    bus_services.registrar_clear = [] { calls.push_back("registrar"); };
    bus_services.connections_clear = [] { calls.push_back("connections"); };
    bus_services.mixers_clear = [] { calls.push_back("mixers"); };
    bus_services.transactions_clear = [] { calls.push_back("transactions"); };
    bus_services.trunks_clear = [] { calls.push_back("trunks"); };

    clear_queues();
    run_due(sip_thread_queue);
    bus_peer peer;
    soap_reset();
    EXPECT_EQ(lookup_index(str("c@h")), 7);
    EXPECT_EQ(run_due(sip_thread_queue), 1);
    EXPECT_EQ(calls, (std::vector<std::string> {"registrar", "end 0", "end 3", "end 7", "legs", "connections",
                         "registrar", "mixers", "transactions", "trunks"}));
    EXPECT_TRUE(legs.empty());
    EXPECT_EQ(lookup_index(str("c@h")), -1);
    EXPECT_EQ(srv_queue_size(), 0);
    EXPECT_TRUE(bus_peer::take_down().empty()) << "nothing is answered on the bus";
    EXPECT_EQ(peer.pump(), 3);
    ASSERT_EQ(peer.records().size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(peer.records()[i].name, "DialogEND");
    EXPECT_EQ(peer.records()[2].field("Call-ID"), "7");
    bus_services = ssoap_services {};
    clear_queues();
}

TEST(bus_peer, answers_questions_from_its_table_and_records_everything)
{
    clear_queues();
    bus_peer peer({
        {"GetDialogPolicy", "From", "<sip:41@example.com>", "SetDialogPolicy",
            {{"Found", "true"}, {"Trusted", "false"}, {"Realm", "example.com"}, {"Username", "41"},
                {"Password", "pw</Password><X>"}}},
        {"GetDialogPolicy", "", "", "SetDialogPolicy", {{"Found", "false"}}},
        {"GetDialogState", "", "", "SetDialogState", {{"StateCode", "180"}}},
    });
    auto ask = [](char const* name, std::string const& call_id, std::string const& from) {
        str b(S(std::string("<sns:") + name + ">"));
        bus_add_text(b, ssoap::c_call_id_start, ssoap::c_call_id_end, S(call_id));
        bus_add_text(b, ssoap::c_from_start, ssoap::c_from_end, S(from));
        b += S(std::string("</sns:") + name + ">");
        soap_send_request(b);
    };
    ask("GetDialogPolicy", "c1@h", "<sip:41@example.com>");
    ask("GetDialogPolicy", "c2&<@h", "<sip:99@example.com>");
    ask("GetDialogState", "5", "x");
    soap_send_request(str("<sns:DialogHangup><Call-ID>5</Call-ID><Reason>bye</Reason></sns:DialogHangup>"
                          "<sns:NotABusMessage/>"));
    EXPECT_EQ(peer.pump(), 4);
    ASSERT_EQ(peer.records().size(), 4u) << "unknown names are not messages of the call-control end";
    EXPECT_EQ(peer.records()[1].field("Call-ID"), "c2&<@h");
    EXPECT_EQ(peer.named("DialogHangup").at(0).field("Reason"), "bye");

    auto const down = bus_peer::take_down();
    ASSERT_EQ(down.size(), 3u);
    EXPECT_EQ(down[0].name, "SetDialogPolicy");
    EXPECT_EQ(down[0].fields, (test_support::bus_fields {{"CallID", "c1@h"}, {"Found", "true"}, {"Trusted", "false"},
                                  {"Realm", "example.com"}, {"Username", "41"}, {"Password", "pw</Password><X>"}}));
    EXPECT_EQ(down[1].fields, (test_support::bus_fields {{"CallID", "c2&<@h"}, {"Found", "false"}}));
    EXPECT_EQ(down[2].name, "SetDialogState");
    EXPECT_EQ(down[2].field("StateCode"), "180");
    clear_queues();
}

} // namespace
