// Call recording on the call-control side, played over the bus by the
// mirror: the recordings an answer starts by the accounts' flags and the
// names they get from the template; the phone's own recording that becomes
// a mailbox message only once FileWritten says the file was written; client
// matter codes that rename each pending recording; and the reduction that
// keeps every name below "recordings".
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "accounts/report_hooks.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/leg_events.h"
#include "callcontrol/recording.h"
#include "db/config.h"
#include "db/timezones.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

using namespace callcontrol_test;

class Recording : public Calls {
protected:
    int d = 0;
    account ada, bob;
    std::string fork; // bob's leg on the bus

    void SetUp() override
    {
        Calls::SetUp();
        install_dialog_report_handlers();
        recording_clear_pending();
        init_timezones();
        d = domain("example.com");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        bind(bob, "<sip:42@192.0.2.21:5060>", "reg-a@phone");
    }

    // Ada (leg "17") calls bob, whose phone (leg "5") answers.
    std::vector<bus_record> answered(std::string const& from = "\"Ada\" <sip:41@example.com>;tag=f1")
    {
        auto down = bus.ask("GetDialogState",
            bus_fields {{"Call-ID", "17"}, {"SIP-ID", "17@caller"}, {"URI", "sip:42@example.com"}, {"From", from},
                {"To", "<sip:42@example.com>"}, {"Trunk", ""}, {"Replaces", ""}, {"Codec", ""}, {"Identity", ""},
                {"Id", ""}, {"Transport", "udp:192.0.2.7:5060"}, {"Privacy", "false"}});
        auto starts = named(down, "StartDialog");
        EXPECT_EQ(starts.size(), 1u);
        if (starts.empty())
            return {};
        fork = "5";
        bus.ask("UpdateCID", {{"Old", starts[0].field("CallID")}, {"New", fork}});
        return bus.ask("DialogResponse",
            {{"Call-ID", fork}, {"CSeq", "1"}, {"Code", "200"}, {"Method", "INVITE"}, {"State", "sendrecv"},
                {"Redirect", ""}, {"Explanation", "OK"}, {"HasSdp", "false"}});
    }
    static int leg_of(std::string const& id) { return legs.search(leg_call_id, S(id)); }
    int cobj() const { return cobjs.first(); }

    std::vector<bus_record> rec(std::string const& leg, std::string const& state)
    {
        return named(bus.ask("DialogRec", {{"Call-ID", leg}, {"State", state}}), "SetRecording");
    }
    std::vector<bus_record> written(std::string const& file, std::string const& status = "")
    {
        bus_fields f {{"File", file}};
        if (!status.empty())
            f.push_back({"Status", status});
        return bus.ask("FileWritten", f);
    }
    // A mu-law WAV of that many seconds at 8000 bytes a second.
    static void wav(std::string const& name, int seconds)
    {
        std::string const dir = name.substr(0, name.rfind('/'));
        str::create_path(S(name));
        auto le32 = [](std::string& s, unsigned v) {
            for (int i = 0; i < 4; i++)
                s += char((v >> (8 * i)) & 0xff);
        };
        unsigned const data = 8000u * unsigned(seconds);
        std::string h = "RIFF";
        le32(h, 36 + data);
        h += "WAVEfmt ";
        le32(h, 16);
        h += std::string("\x07\x00\x01\x00", 4);
        le32(h, 8000);
        le32(h, 8000);
        h += std::string("\x01\x00\x08\x00", 4);
        h += "data";
        le32(h, data);
        h += std::string(data, '\xff');
        std::ofstream(name, std::ios::binary) << h;
    }
};

// The answering extension is recorded by the domain's flag, the caller not
// (its own flag "false" overrides the domain); the name follows the
// default template and the leg keeps it in `rec`.
TEST_F(Recording, AnswerStartsTheRecordingsTheFlagsAsk)
{
    domains.set(d, domains_rec_extension, str("true"), false, false);
    domains.set(d, domains_rec_internal, str("true"), true, false);
    extensions.set(ada.row, extensions_rec_internal, str("false"), true, false);
    auto recs = named(answered(), "SetRecording");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].field("CallID"), fork);
    EXPECT_EQ(recs[0].field("ID"), "tape");
    EXPECT_EQ(recs[0].field("RecordCompress"), "false");
    EXPECT_EQ(recs[0].field("Duration"), "3600");
    EXPECT_EQ(recs[0].field("Append"), "false");
    std::string const file = recs[0].field("RecordFile");
    EXPECT_TRUE(std::regex_match(file, std::regex(R"(recordings/example\.com/42/\d{8}-\d{6}-i-41\.wav)"))) << file;
    EXPECT_EQ(s(legs.get(leg_of(fork), leg_rec)), file);
    // The same name again on the leg starts nothing. The name holds no time
    // here, or a second that ends between the two would make it another.
    ctrl_write_setting(ctrl_settings::record_location, str("$r/$a-$i.wav"));
    start_recording(cobj(), leg_of(fork), bob.user, str("i"), str());
    EXPECT_EQ(named(bus.take_down(), "SetRecording").size(), 1u);
    start_recording(cobj(), leg_of(fork), bob.user, str("i"), str());
    EXPECT_TRUE(named(bus.take_down(), "SetRecording").empty());
}

TEST_F(Recording, NoTemplateNoRecording)
{
    ctrl_write_setting(ctrl_settings::record_location, str(""));
    domains.set(d, domains_rec_extension, str("true"), true, false);
    EXPECT_TRUE(named(answered(), "SetRecording").empty());
}

// A caller's number that tries to climb out of the folder becomes a plain
// name part.
TEST_F(Recording, HostileCallerNumberGivesASafeName)
{
    ctrl_write_setting(ctrl_settings::record_location, str("$r/$n/$a-$i.wav"));
    domains.set(d, domains_rec_extension, str("true"), true, false);
    answered();
    bus.take_down();
    cobjs.set(cobj(), cobj_from, str("\"x\" <sip:..%2F..%2F.ssh\\authorized@evil.example>"), true, false);
    legs.set(leg_of(fork), leg_rec, str(), true, false);
    start_recording(cobj(), leg_of(fork), bob.user, str("i"), str());
    auto recs = named(bus.take_down(), "SetRecording");
    ASSERT_EQ(recs.size(), 1u);
    std::string const file = recs[0].field("RecordFile");
    EXPECT_EQ(file.rfind("recordings/", 0), 0u) << file;
    EXPECT_EQ(file.find(".."), std::string::npos) << file;
    EXPECT_EQ(file.find('\\'), std::string::npos) << file;
    EXPECT_EQ(std::count(file.begin(), file.end(), '/'), 2) << file;
}

TEST(RecordingNames, NamePartsAreReduced)
{
    struct row {
        char const* in;
        char const* out;
    } const rows[] = {
        {"+4930123456", "+4930123456"},
        {"../../etc/passwd", "etcpasswd"},
        {"..\\..\\x", "x"},
        {".hidden", "hidden"},
        {"a b;c|d$e", "abcde"},
        {"user@example.com", "user@example.com"},
        {"A-z_0.9", "A-z_0.9"},
        {"%cmc%", "cmc"},
        {"\r\n", ""},
        {"", ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(s(recording_name_part(str(r.in))), r.out) << r.in;
}

class Templates : public Calls {
protected:
    int d = 0;
    account ada;
    void SetUp() override
    {
        Calls::SetUp();
        init_timezones();
        d = domain("example.com");
        ada = extension(d, {"41"});
    }
    std::string fill(char const* t, char const* extra = "", char const* cmc = "", char const* caller = "0301234")
    {
        return s(substitute_template(str(t), d, ada.user, str("o"), str(caller), str("42"), str("UTC"), str(cmc),
            str("abc@pbx"), str(extra)));
    }
};

TEST_F(Templates, Placeholders)
{
    std::string const day = fill("$r/$d.wav").substr(11, 8);
    ASSERT_TRUE(std::regex_match(day, std::regex(R"(\d{8})"))) << fill("$r/$d.wav");
    struct row {
        char const* templ;
        char const* extra;
        char const* cmc;
        std::string out;
    } const rows[] = {
        {"$r/$d-$x.wav", "", "", "recordings/" + day + ".wav"},
        {"$r/$d-$x.wav", "agent", "", "recordings/" + day + "-agent.wav"},
        {"$R/$O/$A-$I-$N-$U.wav", "", "", "recordings/example.com/41-o-0301234-42.wav"},
        {"$r/$c.wav", "", "", "recordings/%cmc%.wav"},
        {"$r/$c.wav", "", "77", "recordings/77.wav"},
        {"$r/$c.wav", "", "../7", "recordings/7.wav"},
        {"$r/$$$l$z.wav$", "", "", "recordings/$abc@pbx.wav"},
        {"$r/$m/$x", "", "", "recordings/example.com"},
        // Names that would leave the folder are refused whole.
        {"/tmp/$n.wav", "", "", ""},
        {"$r/../$n.wav", "", "", ""},
        {"$r/./$n.wav", "", "", ""},
        {"recordings\\..\\x.wav", "", "", ""},
        {"$n.wav", "", "", ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(fill(r.templ, r.extra, r.cmc), r.out) << r.templ;
}

// The phone's own recording: the message exists only once the file does.
// A lost file leaves nothing; a written one becomes a "rec" message with
// its length, under the mailbox's name for it.
TEST_F(Recording, OnDemandRecordingBecomesAMessageWhenWritten)
{
    answered();
    auto on = rec("17", "on");
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].field("ID"), "record");
    EXPECT_EQ(on[0].field("RecordCompress"), "true");
    std::string const lost = on[0].field("RecordFile");
    EXPECT_EQ(lost.rfind("recordings/rec", 0), 0u) << lost;
    // The automatic recordings' list is not this one's.
    EXPECT_TRUE(legs.get(leg_of("17"), leg_rec).empty());
    EXPECT_TRUE(rec("17", "on").empty()) << "one at a time on a leg";
    EXPECT_EQ(rec("17", "off").size(), 1u);
    EXPECT_EQ(messages.first(), 0);
    written(lost, "failed");
    EXPECT_EQ(messages.first(), 0);
    // Reported as written but not there: no message either.
    on = rec("17", "on");
    ASSERT_EQ(on.size(), 1u);
    rec("17", "off");
    written(on[0].field("RecordFile"));
    EXPECT_EQ(messages.first(), 0);

    on = rec("17", "on");
    ASSERT_EQ(on.size(), 1u);
    std::string const file = on[0].field("RecordFile");
    rec("17", "off");
    wav(file, 3);
    written(file, "ok");
    int const m = messages.first();
    ASSERT_NE(m, 0);
    EXPECT_EQ(s(messages.get(m, messages_type)), "rec");
    EXPECT_EQ(messages.get(m, messages_user).value(), ada.user);
    EXPECT_EQ(s(messages.get(m, messages_new)), "false");
    EXPECT_EQ(s(messages.get(m, messages_duration)), "3");
    std::string const name = "recordings/msg" + std::to_string(m) + ".wav";
    EXPECT_EQ(s(messages.get(m, messages_filename)), name);
    EXPECT_GT(str::file_size(S(name)), 0);
    EXPECT_LE(str::file_size(S(file)), 0);
    // The same report again makes no second message.
    written(file, "ok");
    EXPECT_EQ(messages.size(), 1);
}

struct mailed {
    int account;
    std::string subject, content_type, body;
};
std::vector<mailed> mails;

// With recordings mailed, the written recording goes to its owner as an
// attachment; with the setting "false" nothing is mailed.
TEST_F(Recording, WrittenRecordingIsMailedToItsOwner)
{
    mails.clear();
    report_hooks.send_email = [](int account, str const& subject, str const& type, str const&, str const& body) {
        mails.push_back({account, s(subject), s(type), s(body)});
        return true;
    };
    answered();
    for (char const* setting : {"false", "true"}) {
        ctrl_write_setting(ctrl_settings::send_recording, str(setting));
        auto on = rec("17", "on");
        ASSERT_EQ(on.size(), 1u);
        rec("17", "off");
        wav(on[0].field("RecordFile"), 1);
        written(on[0].field("RecordFile"));
    }
    report_hooks.send_email = nullptr;
    EXPECT_EQ(messages.size(), 2);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].account, ada.user);
    std::string const type = mails[0].content_type;
    ASSERT_EQ(type.rfind("multipart/mixed; boundary=\"b-", 0), 0u) << type;
    std::string const boundary = type.substr(type.find('"') + 1, 28);
    EXPECT_NE(mails[0].body.find("--" + boundary + "--"), std::string::npos);
    EXPECT_NE(mails[0].body.find("Content-Type: audio/wav; name=\"msg"), std::string::npos);
    // The WAV header, in Base64.
    EXPECT_NE(mails[0].body.find("UklGR"), std::string::npos);
}

// A phone that keeps asking cannot pile up recordings waiting for files.
TEST_F(Recording, OnDemandRequestsAreBoundedPerCall)
{
    answered();
    int started = 0;
    for (int i = 0; i < 3 * max_pending_recordings; i++) {
        started += int(rec(i % 2 ? fork : "17", "on").size());
        rec(i % 2 ? fork : "17", "off");
    }
    EXPECT_EQ(started, max_pending_recordings);
    EXPECT_TRUE(rec("17", "maybe").empty());
    EXPECT_TRUE(rec("99", "on").empty());
}

// Each pending name is renamed by itself and `rec` follows; a name without
// the placeholder is left alone; a code that is not digits is no code.
TEST_F(Recording, ClientMatterCodeRenamesEachPendingRecording)
{
    answered();
    int const leg = leg_of(fork);
    legs.set(leg, leg_rec, str("recordings/%cmc%-a.wav recordings/plain.wav recordings/x-%cmc%.wav"), true, false);
    bus.take_down();

    EXPECT_TRUE(bus.ask("CMC", {{"Call-ID", "17"}, {"Cmc", "../../etc"}}).empty());
    EXPECT_TRUE(cobjs.get(cobj(), cobj_cmc).empty());

    auto down = named(bus.ask("CMC", {{"Call-ID", "17"}, {"Cmc", "4711"}}), "ChangeRecordFilename");
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(down[0].field("CallID"), fork);
    EXPECT_EQ(down[0].field("ID"), "tape");
    EXPECT_EQ(down[0].field("RecordFile"), "recordings/4711-a.wav");
    EXPECT_EQ(down[1].field("RecordFile"), "recordings/x-4711.wav");
    EXPECT_EQ(s(legs.get(leg, leg_rec)), "recordings/4711-a.wav recordings/plain.wav recordings/x-4711.wav");
    EXPECT_EQ(s(cobjs.get(cobj(), cobj_cmc)), "4711");
    // Nothing pending any more: a second code renames nothing.
    EXPECT_TRUE(named(bus.ask("CMC", {{"Call-ID", "17"}, {"Cmc", "12"}}), "ChangeRecordFilename").empty());
}

// An answer recorded with "$c" before the code is known carries the
// placeholder until the code arrives.
TEST_F(Recording, TemplateWithCodeWaitsForIt)
{
    ctrl_write_setting(ctrl_settings::record_location, str("$r/$c/$i-$n.wav"));
    domains.set(d, domains_rec_extension, str("true"), true, false);
    auto recs = named(answered(), "SetRecording");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].field("RecordFile"), "recordings/%cmc%/i-41.wav");
    auto down = named(bus.ask("CMC", {{"Call-ID", fork}, {"Cmc", "0815"}}), "ChangeRecordFilename");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].field("RecordFile"), "recordings/0815/i-41.wav");
}

TEST_F(Recording, CodesByRule)
{
    answered();
    struct row {
        char const* rule;
        char const* last;
        char const* code;
        char const* stored;
    } const rows[] = {
        {"A4", "", "0001", "0001"},
        {"A4", "0001", "0002", "0002"},
        {"A2", "99", "100", "100"},
        {"A", "7", "8", "8"},
        {"R0", "x", "", "x"},
        {"Q3", "x", "", "x"},
        {"", "x", "", "x"},
    };
    for (auto const& r : rows) {
        domains.set(d, domains_last_cmc, str(r.last), true, false);
        EXPECT_EQ(s(call_add_cmc(cobj(), d, str(r.rule))), r.code) << r.rule;
        EXPECT_EQ(s(domains.get(d, domains_last_cmc)), r.stored) << r.rule;
    }
    std::string const random = s(call_add_cmc(cobj(), d, str("R6")));
    EXPECT_TRUE(std::regex_match(random, std::regex(R"(\d{6})"))) << random;
    EXPECT_EQ(s(cobjs.get(cobj(), cobj_cmc)), random);
}

} // namespace
