// The reports of the SIP-server half about legs, played up the bus by the
// mirror: what call control answers down, and the rows it keeps or ends.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "callcontrol/calls.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/features.h"
#include "callcontrol/recording.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/config.h"
#include "foundation/timestamp.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

using namespace callcontrol_test;

// One message down as a line: its name and its fields in order.
std::string line(bus_record const& r)
{
    std::string l = r.name;
    for (auto const& f : r.fields)
        l += " " + f.first + "=" + f.second;
    return l;
}

std::vector<std::string> lines(std::vector<bus_record> const& down)
{
    std::vector<std::string> v;
    for (auto const& r : down)
        v.push_back(line(r));
    return v;
}

// The messages down reduced to the fields a test follows: the name, the
// leg, and the state code, music file or second leg.
std::vector<std::string> summary(std::vector<bus_record> const& down)
{
    std::vector<std::string> v;
    for (auto const& r : down) {
        std::string l = r.name + " " + r.field("CallID");
        if (r.name == "SetDialogState")
            l += " " + r.field("StateCode") + " " + r.field("StateReason");
        else if (r.name == "SetMohFile")
            l += " [" + r.field("MOHFile") + "] " + r.field("MOHDestination") + " " + r.field("MOHDelta");
        else if (r.name == "ConnectCalls")
            l = r.name + " " + r.fields.at(0).second + " " + r.fields.at(1).second;
        else if (r.name == "SetRecording")
            l += " " + r.field("ID") + " [" + r.field("RecordFile") + "]";
        v.push_back(l);
    }
    return v;
}

class LegEvents : public Calls {
protected:
    int d = 0;
    account ada, bob;
    std::vector<std::string> forks; // the bus names of bob's legs, by binding

    void SetUp() override
    {
        Calls::SetUp();
        install_dialog_report_handlers();
        recording_clear_pending();
        d = domain("example.com");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        bind(bob, "<sip:42@192.0.2.21:5060>", "reg-a@phone");
        bind(bob, "<sip:42@192.0.2.22:5060>", "reg-b@phone");
        bind(bob, "<sip:42@192.0.2.23:5060>", "reg-c@phone");
    }

    // Ada (leg "17") calls bob; each StartDialog gets its slot ("5", "6",
    // "7") with UpdateCID.
    void call()
    {
        auto const starts = ring();
        ASSERT_EQ(starts.size(), 3u);
        forks.clear();
        for (size_t i = 0; i < starts.size(); i++) {
            std::string const slot = std::to_string(5 + i);
            report("UpdateCID", {{"Old", starts[i].field("CallID")}, {"New", slot}});
            forks.push_back(slot);
        }
    }

    // Ada's INVITE: the StartDialog of each of bob's legs, not numbered yet.
    std::vector<bus_record> ring()
    {
        auto down = bus.ask("GetDialogState",
            bus_fields {{"Call-ID", "17"}, {"SIP-ID", "17@caller"}, {"URI", "sip:42@example.com"},
                {"From", "\"Ada\" <sip:41@example.com>;tag=f1"}, {"To", "<sip:42@example.com>"}, {"Trunk", ""},
                {"Replaces", ""}, {"Codec", ""}, {"Identity", ""}, {"Id", ""}, {"Transport", "udp:192.0.2.7:5060"},
                {"Privacy", "false"}});
        return named(down, "StartDialog");
    }

    std::vector<bus_record> report(std::string const& name, bus_fields const& fields)
    {
        return bus.ask(name, fields);
    }
    std::vector<bus_record> response(std::string const& leg, int code, std::string const& phrase)
    {
        return report("DialogResponse",
            {{"Call-ID", leg}, {"CSeq", "1"}, {"Code", std::to_string(code)}, {"Method", "INVITE"},
                {"State", "sendrecv"}, {"Redirect", ""}, {"Explanation", phrase}, {"HasSdp", "false"}});
    }
    std::vector<bus_record> hangup(std::string const& leg, std::string const& reason = "bye")
    {
        return report("DialogHangup", {{"Call-ID", leg}, {"Reason", reason}, {"Report", "vq " + leg}});
    }
    std::vector<bus_record> key(std::string const& leg, std::string const& k)
    {
        return report("DialogDTMF", {{"Call-ID", leg}, {"DTMF", k}});
    }

    static int leg_of(std::string const& id) { return legs.search(leg_call_id, S(id)); }
    static std::string state_of(std::string const& id) { return s(legs.get(leg_of(id), leg_state)); }
    int cobj() const { return cobjs.first(); }

    // Ada's call answered on the second binding; the SIP half has
    // confirmed the end of the two others.
    void connected()
    {
        call();
        response(forks[1], 200, "OK");
        ASSERT_EQ(state_of(forks[1]), "connected");
        hangup(forks[0], "cancel");
        hangup(forks[2], "cancel");
        ASSERT_EQ(legs.size(), 2);
    }
};

// The forked call: the first binding rings, the second answers, the third
// refuses. Ringback goes to the caller, the answer connects and ends the
// other two with 1487, and the late refusal of an ended leg is ignored.
TEST_F(LegEvents, ForkedLegsRingAnswerAndLose)
{
    ctrl_write_setting(ctrl_settings::ring180, str("true"));
    call();

    auto down = response(forks[0], 180, "Ringing");
    EXPECT_EQ(summary(down),
        (std::vector<std::string> {"SetMohFile 17 [] 0 -512", "SetDialogState 17 180 Ringing"}));
    auto ring = named(down, "SetDialogState");
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0].field("PlayFile"), "audio_en/ringback.wav");
    EXPECT_EQ(ring[0].field("PlayLoop"), "true");
    EXPECT_EQ(ring[0].field("AnalyseDTMF"), "true");
    EXPECT_EQ(state_of(forks[0]), "alerting");

    down = response(forks[1], 200, "OK");
    EXPECT_EQ(summary(down), (std::vector<std::string> {
                                 "SetMohFile 17 [] 0 -512",
                                 "ClearDialogTimeout 17",
                                 "SetDialogState " + forks[0] + " 1487 Request Terminated",
                                 "SetDialogState " + forks[2] + " 1487 Request Terminated",
                                 "SetMohFile " + forks[1] + " [] 0 -512",
                                 "SetMohFile 17 [] 0 -512",
                                 "SetDialogState " + forks[1] + " 200 Ok",
                                 "SetDialogState 17 200 Ok",
                                 "ConnectCalls " + forks[1] + " 17",
                             }));
    EXPECT_EQ(state_of(forks[0]), "terminated");
    EXPECT_EQ(state_of(forks[2]), "terminated");
    EXPECT_EQ(state_of(forks[1]), "connected");
    EXPECT_EQ(state_of("17"), "connected");
    EXPECT_FALSE(legs.get(leg_of(forks[1]), leg_connect).empty());

    // Too late: the leg already lost.
    EXPECT_TRUE(response(forks[2], 486, "Busy Here").empty());
    EXPECT_TRUE(response(forks[0], 200, "OK").empty());
    EXPECT_EQ(legs.size(), 4);
}

// The SIP half numbers each leg started here (UpdateCID) a moment after its
// StartDialog. A caller who hangs up before that (the BYE overtakes the
// numbering) still ends every leg: each is named by its number once it has
// one, else by the Call-ID it was started with, never by nothing.
TEST_F(LegEvents, ACallerGoneBeforeTheLegsAreNumberedEndsThemAll)
{
    auto const starts = ring();
    ASSERT_EQ(starts.size(), 3u);
    report("UpdateCID", {{"Old", starts[0].field("CallID")}, {"New", "5"}});
    auto const down = hangup("17");
    EXPECT_EQ(summary(down), (std::vector<std::string> {
                                 "SetDialogState 17 486 Busy Here",
                                 "SetDialogState 5 486 Busy Here",
                                 "SetDialogState " + starts[1].field("CallID") + " 486 Busy Here",
                                 "SetDialogState " + starts[2].field("CallID") + " 486 Busy Here",
                             }));
    // The later numbering finds the leg; the SIP half's report of its end
    // removes it.
    report("UpdateCID", {{"Old", starts[1].field("CallID")}, {"New", "6"}});
    EXPECT_EQ(state_of("6"), "terminated");
    EXPECT_TRUE(hangup("6").empty());
    EXPECT_EQ(leg_of("6"), 0);
}

// A refusal of one binding while another still rings leaves the caller
// waiting; the refusal of the last one ends the call with its code.
TEST_F(LegEvents, RefusalsEndTheCallOnlyWithTheLastBinding)
{
    call();
    auto down = response(forks[0], 486, "Busy Here");
    EXPECT_EQ(summary(down), (std::vector<std::string> {"SetDialogState " + forks[0] + " 486 Busy Here"}));
    response(forks[1], 603, "Decline");
    down = response(forks[2], 480, "Temporarily Unavailable");
    EXPECT_EQ(summary(down), (std::vector<std::string> {
                                 "SetDialogState 17 480 Temporarily Unavailable",
                                 "SetDialogState " + forks[2] + " 480 Temporarily Unavailable",
                             }));
    for (auto const& f : forks)
        EXPECT_EQ(state_of(f), "terminated") << f;
    EXPECT_EQ(state_of("17"), "terminated");
}

// A BYE from the caller ends the answered leg too; as the SIP half confirms
// each end the rows go, the call is counted once, and the callee is free
// again from then.
TEST_F(LegEvents, ByeRemovesTheRowsAndCountsTheCall)
{
    connected();
    EXPECT_EQ(s(cobjs.get(cobj(), cobj_state)), "connected");
    std::uint32_t const calls = snmp_calls;
    std::uint32_t const attempts = snmp_call_attempts;

    auto down = hangup("17");
    EXPECT_EQ(summary(down), (std::vector<std::string> {
                                 "SetDialogState 17 486 Busy Here",
                                 "SetDialogState " + forks[1] + " 486 Busy Here",
                             }));
    EXPECT_EQ(legs.size(), 1);
    EXPECT_EQ(cobjs.size(), 1);
    EXPECT_EQ(state_of(forks[1]), "terminated");
    EXPECT_TRUE(get_extension_parm(bob.user, extensions_available_timestamp).empty());

    EXPECT_TRUE(hangup(forks[1]).empty());
    EXPECT_EQ(legs.size(), 0);
    EXPECT_EQ(cobjs.size(), 0);
    EXPECT_EQ(snmp_calls.load(), calls + 1);
    EXPECT_EQ(snmp_call_attempts.load(), attempts);
    // 16 hexadecimal digits of the monotonic clock.
    EXPECT_EQ(get_extension_parm(bob.user, extensions_available_timestamp).length(), 16);

    // Once gone, a report about the leg finds nothing.
    EXPECT_TRUE(hangup(forks[1]).empty());
    EXPECT_TRUE(response(forks[1], 200, "OK").empty());
}

// A call that only rang counts as an attempt.
TEST_F(LegEvents, AnUnansweredCallCountsAsAnAttempt)
{
    call();
    std::uint32_t const calls = snmp_calls;
    std::uint32_t const attempts = snmp_call_attempts;
    hangup("17", "cancel");
    for (auto const& f : forks)
        hangup(f, "cancel");
    EXPECT_EQ(cobjs.size(), 0);
    EXPECT_EQ(snmp_call_attempts.load(), attempts + 1);
    EXPECT_EQ(snmp_calls.load(), calls);
    EXPECT_TRUE(get_extension_parm(bob.user, extensions_available_timestamp).empty());
}

// A slot that disappears under a live call ends the whole call; a slot
// whose row is gone changes nothing.
TEST_F(LegEvents, DialogEndOfALiveLegEndsTheCall)
{
    connected();
    auto down = report("DialogEND", {{"Call-ID", "17"}});
    auto states = named(down, "SetDialogState");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].field("StateCode"), "486");
    EXPECT_EQ(states[1].field("CallID"), forks[1]);
    EXPECT_TRUE(report("DialogEND", {{"Call-ID", "99"}}).empty());
}

// Hold from the caller: music to the other side, 200 to both; retrieve
// reconnects them. The hold time adds up over holds.
TEST_F(LegEvents, HoldPlaysMusicAndRetrieveReconnects)
{
    connected();
    auto down = report("DialogHold", {{"Call-ID", "17"}, {"State", "sendonly"}});
    EXPECT_EQ(summary(down), (std::vector<std::string> {
                                 "SetMohFile " + forks[1] + " [moh.wav] 65536 4",
                                 "SetDialogState 17 200 Ok",
                                 "SetDialogState " + forks[1] + " 200 Ok",
                             }));
    EXPECT_EQ(state_of("17"), "holding");
    EXPECT_EQ(state_of(forks[1]), "onhold");
    EXPECT_FALSE(cobjs.get(cobj(), cobj_hold_start).empty());

    // The hold began two seconds ago.
    atimestamp started = atimestamp::now();
    started.add_s(-2);
    cobjs.set(cobj(), cobj_hold_start, started.serialize(), false, false);
    down = report("DialogHold", {{"Call-ID", "17"}, {"State", "sendrecv"}});
    EXPECT_EQ(summary(down), (std::vector<std::string> {
                                 "SetMohFile 17 [] 0 -512",
                                 "SetMohFile " + forks[1] + " [] 0 -512",
                                 "SetDialogState 17 200 Ok",
                                 "SetDialogState " + forks[1] + " 200 Ok",
                                 "ConnectCalls 17 " + forks[1],
                             }));
    EXPECT_EQ(state_of("17"), "connected");
    EXPECT_EQ(state_of(forks[1]), "connected");
    EXPECT_TRUE(cobjs.get(cobj(), cobj_hold_start).empty());
    int const first = cobjs.get(cobj(), cobj_duration_hold).value();
    EXPECT_GE(first, 2000);
    EXPECT_LT(first, 2500);

    report("DialogHold", {{"Call-ID", forks[1]}, {"State", "inactive"}});
    started = atimestamp::now();
    started.add_s(-3);
    cobjs.set(cobj(), cobj_hold_start, started.serialize(), false, false);
    report("DialogHold", {{"Call-ID", forks[1]}, {"State", ""}});
    int const both = cobjs.get(cobj(), cobj_duration_hold).value();
    EXPECT_GE(both, 5000);
    EXPECT_LT(both, 6000);

    // A retrieve on a leg never held adds nothing.
    report("DialogHold", {{"Call-ID", "17"}, {"State", "sendrecv"}});
    EXPECT_EQ(cobjs.get(cobj(), cobj_duration_hold).value(), both);
    EXPECT_TRUE(report("DialogHold", {{"Call-ID", "99"}, {"State", "sendonly"}}).empty());
}

// The domain's recording codes keyed on an extension's leg switch
// recording on and off; the keys that complete a code start the next code
// afresh, a pause of more than 5 s starts a new collection, and the
// collection keeps a bounded tail.
TEST_F(LegEvents, KeyedCodesSwitchRecording)
{
    domains.set(d, domains_code_record_start, str("*1"), false, false);
    domains.set(d, domains_code_record_end, str("*2"), true, false);
    call();
    // With codes in the domain both extensions' legs report their keys.
    auto answer = named(response(forks[1], 200, "OK"), "SetDialogState");
    ASSERT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer[2].field("CallID"), forks[1]);
    EXPECT_EQ(answer[2].field("AnalyseDTMF"), "true");
    EXPECT_EQ(answer[3].field("CallID"), "17");
    EXPECT_EQ(answer[3].field("AnalyseDTMF"), "true");
    int const caller = leg_of("17");

    EXPECT_TRUE(key("17", "*").empty());
    auto down = key("17", "1");
    auto rec = named(down, "SetRecording");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].field("CallID"), "17");
    EXPECT_EQ(rec[0].field("ID"), "record");
    EXPECT_EQ(rec[0].field("RecordCompress"), "true");
    EXPECT_EQ(rec[0].field("Duration"), "3600");
    EXPECT_EQ(rec[0].field("Append"), "false");
    // No `messages` row before the recording exists; the leg's list of
    // automatic recordings is not this one's.
    EXPECT_EQ(messages.first(), 0);
    std::string const file = rec[0].field("RecordFile");
    EXPECT_EQ(file.rfind("recordings/rec", 0), 0u) << file;
    EXPECT_EQ(file.substr(file.size() - 4), ".wav") << file;
    EXPECT_TRUE(legs.get(caller, leg_rec).empty());
    EXPECT_TRUE(legs.get(caller, leg_dtmf_digits).empty());
    // The code again while recording starts nothing more.
    key("17", "*");
    EXPECT_TRUE(named(key("17", "1"), "SetRecording").empty());
    EXPECT_EQ(messages.first(), 0);

    // Without the clear, "*2" would read "*1*2".
    key("17", "*");
    down = key("17", "2");
    EXPECT_EQ(summary(down), (std::vector<std::string> {"SetRecording 17 record []"}));

    // The answering extension's leg has codes of its own.
    key(forks[1], "*");
    EXPECT_EQ(summary(key(forks[1], "1")).size(), 1u);

    // A pause of six seconds: the "*" before it is forgotten.
    key("17", "*");
    rtimestamp old = rtimestamp::now_precise();
    old += -rtimestamp::s2ticks(6);
    legs.set(caller, leg_dtmf_stamp, old.serialize(), false, false);
    EXPECT_TRUE(key("17", "1").empty());
    EXPECT_EQ(s(legs.get(caller, leg_dtmf_digits)), "1");

    for (int i = 0; i < 100; i++)
        key("17", "9");
    EXPECT_EQ(legs.get(caller, leg_dtmf_digits).length(), 32);
}

// An answer on a leg that needs a confirmation key plays the prompt and
// connects nothing; the key (the first field of the symbol) connects.
TEST_F(LegEvents, ConfirmationKeyConnects)
{
    call();
    int const leg = leg_of(forks[0]);
    legs.set(leg, leg_connect_symbol, str("5 mailbox"), false, false);
    auto down = response(forks[0], 200, "OK");
    EXPECT_TRUE(named(down, "ConnectCalls").empty());
    auto prompt = named(down, "SetDialogState");
    ASSERT_EQ(prompt.size(), 1u);
    EXPECT_EQ(prompt[0].field("CallID"), forks[0]);
    EXPECT_EQ(prompt[0].field("StateCode"), "200");
    EXPECT_EQ(prompt[0].field("PlayLoop"), "true");
    EXPECT_EQ(prompt[0].field("AnalyseDTMF"), "true");
    std::string const file = prompt[0].field("PlayFile");
    EXPECT_EQ(file.find("space10 "), 0u) << file;
    EXPECT_NE(file.find("audio_en/aa_trying_to_reach.wav"), std::string::npos) << file;
    EXPECT_NE(file.find("audio_en/bi_press_5.wav space20"), std::string::npos) << file;

    // Another key is an ordinary key.
    EXPECT_TRUE(named(key(forks[0], "4"), "ConnectCalls").empty());
    down = key(forks[0], "5");
    auto connect = named(down, "ConnectCalls");
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(line(connect[0]), "ConnectCalls CallID=" + forks[0] + " CallID=17");
    EXPECT_TRUE(legs.get(leg, leg_connect_symbol).empty());
    EXPECT_EQ(state_of(forks[1]), "terminated");
}

// The named timer builders, and a report for a leg that is gone.
TEST_F(LegEvents, TimerMessagesDown)
{
    soap_dialog_timer_entry_output(str("17"), str("5000"), str("ivrto"), str("a<b&c"));
    soap_dialog_timer_entry_output(str("17"), str(), str("ivrto"), str());
    soap_dialog_timer_clear(str("17"));
    auto down = bus.take_down();
    EXPECT_EQ(lines(down), (std::vector<std::string> {
                               "SetDialogTimeout CallID=17 Arg1=ivrto Arg2=a<b&c Expires=5000",
                               "SetDialogTimeout CallID=17 Arg1=ivrto Arg2=",
                               "ClearDialogTimeout CallID=17",
                           }));
    EXPECT_NE(down[0].raw.find("<Arg2>a&lt;b&amp;c</Arg2>"), std::string::npos) << down[0].raw;
    connected();
    EXPECT_TRUE(report("DialogTimoutReport", {{"Call-ID", "17"}, {"Arg1", "tocrg"}, {"Arg2", ""}}).empty());
    EXPECT_TRUE(report("DialogTimoutReport", {{"Call-ID", "99"}, {"Arg1", "x"}, {"Arg2", ""}}).empty());
}

// A CMC is stored on the call; UpdateCID names the leg by its slot.
TEST_F(LegEvents, ClientMatterCodeAndUpdateCid)
{
    connected();
    report("CMC", {{"Call-ID", "17"}, {"Cmc", "4711"}});
    EXPECT_EQ(s(cobjs.get(cobj(), cobj_cmc)), "4711");
    report("CMC", {{"Call-ID", "99"}, {"Cmc", "1"}});
    EXPECT_EQ(s(cobjs.get(cobj(), cobj_cmc)), "4711");
    int const leg = leg_of(forks[1]);
    report("UpdateCID", {{"Old", s(legs.get(leg, leg_sip_id))}, {"New", "77"}});
    EXPECT_EQ(leg_of("77"), leg);
}

// Legs past the age limit are ended when a call object ends: each leaves
// its dump, and the SIP half is told to end the dialog and its timers.
TEST_F(LegEvents, ExpiredLegsAreCollected)
{
    ctrl_write_setting(ctrl_settings::max_call_duration, str("60"));
    EXPECT_EQ(leg_expiry_age(), 660);
    ctrl_write_setting(ctrl_settings::max_call_duration, str("0"));
    EXPECT_EQ(leg_expiry_age(), 28800);
    ctrl_write_setting(ctrl_settings::max_call_duration, str("60"));

    connected();
    int const caller = leg_of("17");
    int const callee = leg_of(forks[1]);
    // The clock moved on: the caller's leg started 700 s ago, the callee's
    // 600 s ago.
    atimestamp past = atimestamp::now();
    past.add_s(-700);
    legs.set(caller, leg_start, past.serialize(), false, false);
    past.add_s(100);
    legs.set(callee, leg_start, past.serialize(), false, false);
    bus.take_down();

    // Another call object ends.
    int const other = cobjs.add_row(false);
    cobj_hangup(other, 486, str("Busy Here"));
    auto down = bus.take_down();
    EXPECT_EQ(summary(down), (std::vector<std::string> {
                                 "ClearDialogTimeout 17",
                                 "SetDialogState 17 408 Request Timeout",
                             }));
    EXPECT_FALSE(legs.has_row(caller));
    EXPECT_TRUE(legs.has_row(callee));

    std::ifstream in("expired-" + std::to_string(caller) + ".txt", std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    std::string const dump = text.str();
    int count = 0;
    for (size_t at = dump.find("\r\n"); at != std::string::npos; at = dump.find("\r\n", at + 2))
        count++;
    EXPECT_EQ(count, 28);
    EXPECT_EQ(dump.find("reference: " + std::to_string(cobj()) + "\r\ncall_id: 17\r\n"), 0u) << dump;
    EXPECT_NE(dump.find("\r\nstate: connected\r\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\r\ntapi: \r\n"), std::string::npos) << dump;
}

} // namespace

namespace {

using namespace callcontrol_test;

// Prompt lists: placeholders become the audio folders; an entry that would
// lead out of them, or a language that is no folder name, never reaches a
// leg.
TEST_F(Calls, PromptListsStayInsideTheAudioFolders)
{
    struct row {
        char const* list;
        char const* language;
        char const* expanded;
    };
    std::vector<row> const rows = {
        {"$a/aa_trying.wav  $a/b.wav", "fr", "audio_fr/aa_trying.wav audio_fr/b.wav"},
        {"$m/hold.wav space5 $ $x/y.wav", "en", "audio_moh/hold.wav space5 $ $x/y.wav"},
        {"$a/../../etc/passwd ok.wav", "en", "ok.wav"},
        {"/etc/passwd ../x.wav a/../../b.wav a..b.wav", "en", "a..b.wav"},
        {"$a/x.wav", "../../etc", "audio_en/x.wav"},
        {"$t/ring.wav", "en", "audio_en/ring.wav"},
        {"recordings/msg..wav", "en", "recordings/msg..wav"},
        // Blanks before, between and after the entries; a line break ends
        // its entry, and an entry that starts with one ends the list.
        {"  $a/x.wav   b.wav  ", "en", "audio_en/x.wav b.wav"},
        {"a.wav\r\nb.wav c.wav", "en", "a.wav c.wav"},
        {"a.wav \nb.wav c.wav", "en", "a.wav"},
        {"", "en", ""},
        {"   ", "en", ""},
    };
    for (row const& r : rows) {
        ctrl_write_setting(ctrl_settings::language_audio, str(r.language));
        EXPECT_EQ(test_support::to_std(get_play_file(str(), str(r.list))), r.expanded) << r.list;
    }
    ctrl_write_setting(ctrl_settings::language_audio, str());
}

// SetDialogState field by field: the flags, the cache and Ring180 only where
// they apply, the picture only when there is one, texts escaped.
TEST_F(Calls, SetDialogStateFields)
{
    struct row {
        char const* list;
        bool loop, alert, cache;
        char const* conf;
        bool analyse;
        int code;
        char const* reason;
        char const* picture;
        bool moderator;
        char const* raw;
    };
    std::vector<row> const rows = {
        {"$m/noise.wav", true, false, true, "", true, 100, "Session Progress", "", false,
            "<CallID>17</CallID><PlayFile>audio_moh/noise.wav</PlayFile><PlayLoop>true</PlayLoop>"
            "<PlayAlert>false</PlayAlert><ConfDest></ConfDest><AnalyseDTMF>true</AnalyseDTMF><Cache>true</Cache>"
            "<StateCode>100</StateCode><StateReason>Session Progress</StateReason><Moderator>false</Moderator>"},
        {"", false, true, false, "conf-1", false, 180, "Ringing", "pic.jpg", true,
            "<CallID>17</CallID><PlayFile></PlayFile><PlayLoop>false</PlayLoop><PlayAlert>true</PlayAlert>"
            "<ConfDest>conf-1</ConfDest><AnalyseDTMF>false</AnalyseDTMF><StateCode>180</StateCode>"
            "<Ring180>true</Ring180><StateReason>Ringing</StateReason><Picture>pic.jpg</Picture>"
            "<Moderator>true</Moderator>"},
        {"a.wav b.wav", false, false, false, "", false, 183, "R&D <early>", "", false,
            "<CallID>17</CallID><PlayFile>a.wav b.wav</PlayFile><PlayLoop>false</PlayLoop><PlayAlert>false</PlayAlert>"
            "<ConfDest></ConfDest><AnalyseDTMF>false</AnalyseDTMF><StateCode>183</StateCode>"
            "<Ring180>false</Ring180><StateReason>R&amp;D &lt;early&gt;</StateReason><Moderator>false</Moderator>"},
        {"", false, false, false, "", false, -1, "", "", false,
            "<CallID>17</CallID><PlayFile></PlayFile><PlayLoop>false</PlayLoop><PlayAlert>false</PlayAlert>"
            "<ConfDest></ConfDest><AnalyseDTMF>false</AnalyseDTMF><StateCode>-1</StateCode>"
            "<StateReason></StateReason><Moderator>false</Moderator>"},
    };
    for (row const& r : rows) {
        bus.take_down();
        soap_dialog_state_entry_output(0, str("17"), str(r.list), r.loop, r.alert, r.cache, str(r.conf), r.analyse,
            r.code, str(r.reason), str(r.picture), r.moderator);
        auto down = bus.take_down();
        ASSERT_EQ(down.size(), 1u) << r.raw;
        EXPECT_EQ(down[0].name, "SetDialogState") << r.raw;
        EXPECT_EQ(down[0].raw, r.raw);
    }
}

// Music sources as the leg gets them: a "file:" source is a file of the
// music folder unless it brings a placeholder of its own; a stream and an
// empty source go as they are.
TEST_F(Calls, MusicSourcesReachTheLegAsFilesOfTheirFolder)
{
    struct row {
        char const* source;
        char const* sent;
    };
    std::vector<row> const rows = {
        {"file:moh.wav", "audio_moh/moh.wav"},
        {"file:$a/pb_hold.wav", "audio_en/pb_hold.wav"},
        {"moh.wav", "moh.wav"},
        {"rtp:5000", "rtp:5000"},
        {"", ""},
    };
    ctrl_write_setting(ctrl_settings::language_audio, str("en"));
    for (row const& r : rows) {
        bus.take_down();
        soap_set_mohfile(str("17"), str(r.source), 65536, 4);
        auto const down = bus.take_down();
        ASSERT_EQ(down.size(), 1u) << r.source;
        EXPECT_EQ(down[0].field("MOHFile"), r.sent) << r.source;
    }
    ctrl_write_setting(ctrl_settings::language_audio, str());
}

// The provisional code a feature plays to its caller: the trunk's own choice
// for a trunk leg, the setting for an extension's leg, progress for anyone
// else; "true" counts in any letter case.
TEST_F(Calls, RingbackCodeFollowsWhereTheLegCameFrom)
{
    struct row {
        char const* trunk_ring180; // nullptr: no trunk
        bool extension;
        char const* setting;
        int code;
    };
    std::vector<row> const rows = {
        {"TRUE", false, "false", 180},
        {"false", true, "true", 183},
        {nullptr, true, "True", 180},
        {nullptr, true, "false", 183},
        {nullptr, false, "true", 183},
        {nullptr, false, "false", 183},
    };
    int const d = domain("example.com");
    account const ada = extension(d, {"41"});
    for (row const& r : rows) {
        ctrl_write_setting(ctrl_settings::ring180, str(r.setting));
        int const leg = legs.add_row(false);
        if (r.trunk_ring180) {
            int const t = trunks.add_row(false);
            trunks.set(t, trunks_ring180, str(r.trunk_ring180), false, false);
            legs.set(leg, leg_trunk, num(t), false, false);
        }
        if (r.extension)
            legs.set(leg, leg_extension, num(ada.user), false, false);
        EXPECT_EQ(get_ringback_code(leg), r.code) << (r.trunk_ring180 ? r.trunk_ring180 : "-") << " " << r.extension << " " << r.setting;
    }
    ctrl_write_setting(ctrl_settings::ring180, str());
}

} // namespace
