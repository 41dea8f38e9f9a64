// Call detail records in process: the segments of a call object and its IVR
// CDR, the expiry of old records, the trunk and extension rows with the
// missed and duplicate rules, the file line and its file name, the template
// line, the SOAP document, the quality score and the CDR e-mail texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "db/timezones.h"
#include "foundation/utils.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

using namespace callcontrol_test;

// 15 March 2024 10:03:20 GMT and a minute later.
constexpr unsigned int t0 = 1710497000;

std::string count_fields(std::string const& line, char sep, int& n)
{
    n = 1;
    bool quoted = false;
    for (char c : line) {
        if (c == '"')
            quoted = !quoted;
        else if (c == sep && !quoted)
            n++;
    }
    return line;
}

class Cdr : public Calls {
protected:
    int d = 0;
    account ada, bob;

    void SetUp() override
    {
        Calls::SetUp();
        init_timezones();
        init_cdrs_tables();
        d = domain("example.com");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        ext_cdr.delete_row();
        trunk_cdr.delete_row();
        ivr_cdr.delete_row();
        // The calls here are of March 2024: kept, not expired at once.
        ctrl_write_registry(ctrl_settings::cdr_keep, str("1000w"), false);
    }

    static str stamp(unsigned int t, int ms = 0) { return str::sprintf("%u.%d", t, ms); }

    int call(char const* from, char const* to)
    {
        int const c = cobjs.add_row(false);
        cobjs.set(c, cobj_domain, num(d), false, false);
        cobjs.set(c, cobj_cid, str("pcid-1"), false, false);
        cobjs.set(c, cobj_from, str(from), false, false);
        cobjs.set(c, cobj_to, str(to), false, false);
        return c;
    }
    // A leg of the call; inbound legs come from the caller.
    int leg(int c, bool inbound, int extension_user, int trunk, char const* connect_offset)
    {
        int const l = leg_create(inbound, str("7"), str("sip-cid-7"), cobjs.get(c, cobj_from), cobjs.get(c, cobj_to),
            c, false);
        legs.set(l, leg_start, stamp(t0), false, false);
        if (connect_offset)
            legs.set(l, leg_connect, stamp(t0 + static_cast<unsigned int>(atoi(connect_offset))), false, false);
        if (extension_user)
            legs.set(l, leg_extension, num(extension_user), false, false);
        if (trunk)
            legs.set(l, leg_trunk, num(trunk), false, false);
        legs.set(l, leg_call_type, str("attendant"), false, false);
        return l;
    }
    int trunk_row(char const* name)
    {
        int const t = trunks.add_row(false);
        trunks.set(t, trunks_name, str(name), false, false);
        trunks.set(t, trunks_domain, num(d), false, false);
        return t;
    }
    cdr_values values(int c, int l, unsigned int end)
    {
        return gather_cdr_values(c, l, atimestamp(end));
    }
};

TEST_F(Cdr, SegmentsAddUpAndEndInOneIvrRecord)
{
    int const c = call("<sip:41@example.com>", "<sip:42@example.com>");
    cobjs.set(c, cobj_ivr_type, str("attendant"), false, false);
    cobjs.set(c, cobj_termination_reason, str("missed"), false, false);
    begin_cdr_segment(c, cobj_duration_ivr);
    str const opened = cobjs.get(c, cobj_segment_start);
    // The same type again neither closes nor restarts the segment.
    begin_cdr_segment(c, cobj_duration_ivr);
    EXPECT_EQ(s(cobjs.get(c, cobj_segment_start)), s(opened));

    // Each segment is made to have begun a known time ago.
    auto back = [&](int ms) {
        atimestamp t = atimestamp::now();
        str const now = t.serialize();
        unsigned long long const at = static_cast<unsigned long long>(now.get_field(0, '.').value()) * 1000
            + static_cast<unsigned long long>(now.get_field(1, '.').value()) - static_cast<unsigned long long>(ms);
        cobjs.set(c, cobj_segment_start, str::sprintf("%u.%u", unsigned(at / 1000), unsigned(at % 1000)), false,
            false);
    };
    back(3000);
    begin_cdr_segment(c, cobj_duration_ring);
    back(5000);
    begin_cdr_segment(c, cobj_duration_talk);
    back(60000);
    // Ended while on hold for 2 s.
    atimestamp const now = atimestamp::now();
    cobjs.set(c, cobj_hold_start, str::sprintf("%u.%d", unsigned(now.get_time() - 2), now.get_ms()), false, false);
    cobjs.set(c, cobj_duration_hold, str("1000"), false, false);
    begin_cdr_segment(c, str());
    EXPECT_TRUE(cobjs.get(c, cobj_hold_start).empty());
    EXPECT_TRUE(cobjs.get(c, cobj_segment_type).empty());

    ASSERT_EQ(ivr_cdr.count(), 1);
    int const r = ivr_cdr.first();
    auto near = [](str const& v, int want) { return v.value() >= want && v.value() < want + 300; };
    EXPECT_TRUE(near(ivr_cdr.get(r, ivr_cdr_duration_ivr), 3000)) << s(ivr_cdr.get(r, ivr_cdr_duration_ivr));
    EXPECT_TRUE(near(ivr_cdr.get(r, ivr_cdr_duration_ring), 5000)) << s(ivr_cdr.get(r, ivr_cdr_duration_ring));
    EXPECT_TRUE(near(ivr_cdr.get(r, ivr_cdr_duration_talk), 60000)) << s(ivr_cdr.get(r, ivr_cdr_duration_talk));
    EXPECT_TRUE(near(ivr_cdr.get(r, ivr_cdr_duration_hold), 3000)) << s(ivr_cdr.get(r, ivr_cdr_duration_hold));
    EXPECT_EQ(s(ivr_cdr.get(r, ivr_cdr_primary_cid)), "pcid-1");
    EXPECT_EQ(s(ivr_cdr.get(r, ivr_cdr_type)), "attendant");
    EXPECT_EQ(s(ivr_cdr.get(r, ivr_cdr_reason)), "missed");
    EXPECT_EQ(s(ivr_cdr.get(r, ivr_cdr_domain)), std::to_string(d));
    EXPECT_EQ(s(ivr_cdr.get(r, ivr_cdr_time_start)), s(cobjs.get(c, cobj_segment_start)));

    // A second leg's end writes nothing more.
    begin_cdr_segment(c, str());
    EXPECT_EQ(ivr_cdr.count(), 1);
}

TEST_F(Cdr, ACallObjectWithoutSegmentsWritesNoIvrRecord)
{
    int const c = call("<sip:41@example.com>", "<sip:42@example.com>");
    begin_cdr_segment(c, str());
    EXPECT_EQ(ivr_cdr.count(), 0);
}

TEST_F(Cdr, OldRecordsExpireTwentyFiveAtATime)
{
    ctrl_write_registry(ctrl_settings::cdr_keep, str("1h"), false);
    unsigned int const now = static_cast<unsigned int>(atimestamp::now().get_time());
    // Row 1 has no time at all; 2 to 30 are two hours old; then young ones.
    ivr_cdr.set(ivr_cdr.add_row(false), ivr_cdr_primary_cid, str("no-time"), true, false);
    for (int i = 0; i < 29; i++)
        ivr_cdr.set(ivr_cdr.add_row(false), ivr_cdr_time_start, stamp(now - 7200 + i), true, false);
    for (int i = 0; i < 3; i++)
        ivr_cdr.set(ivr_cdr.add_row(false), ivr_cdr_time_start, stamp(now - 60), true, false);
    int const first_young = ivr_cdr.last() - 2;

    remove_expired_cdrs(ctrl_settings::cdr_keep, atimestamp::now(), ivr_cdr, ivr_cdr_time_start);
    EXPECT_EQ(ivr_cdr.count(), 33 - 25);
    EXPECT_EQ(ivr_cdr.first(), 26);
    remove_expired_cdrs(ctrl_settings::cdr_keep, atimestamp::now(), ivr_cdr, ivr_cdr_time_start);
    EXPECT_EQ(ivr_cdr.count(), 3);
    EXPECT_EQ(ivr_cdr.first(), first_young);
    remove_expired_cdrs(ctrl_settings::cdr_keep, atimestamp::now(), ivr_cdr, ivr_cdr_time_start);
    EXPECT_EQ(ivr_cdr.count(), 3);
}

TEST_F(Cdr, ExtensionRowsFollowTheMissedAndDuplicateRules)
{
    struct row_case {
        char const* what;
        bool inbound;
        bool connected;
        char const* reason;
        char const* call_type; // expected ct; nullptr: no row
    };
    row_case const cases[] = {
        {"answered, the extension dialled", true, true, "", "d"},
        {"answered, the extension was called", false, true, "", "r"},
        {"unanswered, missed", false, false, "missed", "m"},
        {"unanswered, not missed", false, false, "", nullptr},
        {"unanswered, the extension dialled", true, false, "missed", nullptr},
    };
    for (auto const& k : cases) {
        ext_cdr.delete_row();
        int const c = call("<sip:41@example.com>", "<sip:42@example.com>");
        cobjs.set(c, cobj_termination_reason, str(k.reason), false, false);
        int const l = leg(c, k.inbound, bob.user, 0, k.connected ? "2" : nullptr);
        send_leg_cdr(c, l);
        if (!k.call_type) {
            EXPECT_EQ(ext_cdr.count(), 0) << k.what;
            continue;
        }
        ASSERT_EQ(ext_cdr.count(), 1) << k.what;
        int const r = ext_cdr.first();
        EXPECT_EQ(s(ext_cdr.get(r, ext_cdr_call_type)), k.call_type) << k.what;
        EXPECT_EQ(s(ext_cdr.get(r, ext_cdr_call_id)), "pcid-1") << k.what;
        EXPECT_EQ(s(ext_cdr.get(r, ext_cdr_primary_cid)), "pcid-1") << k.what;
        EXPECT_EQ(s(ext_cdr.get(r, ext_cdr_direction)), k.inbound ? "in" : "out") << k.what;
        EXPECT_EQ(s(ext_cdr.get(r, ext_cdr_extension)), std::to_string(bob.user)) << k.what;
        EXPECT_EQ(s(ext_cdr.get(r, ext_cdr_from)), "<sip:41@example.com>") << k.what;
        EXPECT_EQ(ext_cdr.get(r, ext_cdr_connect).empty(), !k.connected) << k.what;
        EXPECT_EQ(trunk_cdr.count(), 0) << k.what;
    }

    // A second registration of the same extension rang unanswered: the same
    // call id and from make it a duplicate, no second missed row.
    ext_cdr.delete_row();
    int const c = call("<sip:41@example.com>", "<sip:42@example.com>");
    cobjs.set(c, cobj_termination_reason, str("missed"), false, false);
    send_leg_cdr(c, leg(c, false, bob.user, 0, nullptr));
    send_leg_cdr(c, leg(c, false, bob.user, 0, nullptr));
    EXPECT_EQ(ext_cdr.count(), 1);
}

TEST_F(Cdr, AnUnansweredTrunkLegGivesATrunkRowWithoutConnect)
{
    int const t = trunk_row("provider");
    int const c = call("<sip:41@example.com>", "<sip:0301234@example.com>");
    int const l = leg(c, false, 0, t, nullptr);
    legs.set(l, leg_charge_user, num(ada.user), false, false);
    legs.set(l, leg_charge_remote_party, str("+49301234"), false, false);
    legs.set(l, leg_source, str("127.0.0.1:5060"), false, false);
    send_leg_cdr(c, l);
    ASSERT_EQ(trunk_cdr.count(), 1);
    int const r = trunk_cdr.first();
    EXPECT_TRUE(trunk_cdr.get(r, trunk_cdr_connect).empty());
    EXPECT_EQ(s(trunk_cdr.get(r, trunk_cdr_trunk)), std::to_string(t));
    EXPECT_EQ(s(trunk_cdr.get(r, trunk_cdr_direction)), "out");
    EXPECT_EQ(s(trunk_cdr.get(r, trunk_cdr_local_party)), "41");
    EXPECT_EQ(s(trunk_cdr.get(r, trunk_cdr_remote_party)), "+49301234");
    EXPECT_EQ(s(trunk_cdr.get(r, trunk_cdr_start)), s(stamp(t0)));
    EXPECT_EQ(s(trunk_cdr.get(r, trunk_cdr_ipadr)), "127.0.0.1:5060");
    EXPECT_FALSE(trunk_cdr.get(r, trunk_cdr_end).empty());
    EXPECT_EQ(ext_cdr.count(), 0);

    str const document = cdr_soap_document(values(c, l, t0 + 30));
    EXPECT_LT(s(document).find("<TrunkName>provider</TrunkName>"), s(document).find("<TimeEnd>"));
    EXPECT_EQ(s(document).find("TimeConnected"), std::string::npos) << s(document);
    EXPECT_EQ(s(document).find("Duration"), std::string::npos) << s(document);
}

// The caller's leg is answered by the exchange for the mailbox or the
// call-back offer, yet talk time is only what the callee talked: a call the
// callee let ring, or one that ended in a mailbox, counts the call object's
// talk segments alone, and its connect stamp moves so that end minus
// connect agrees; an answered call keeps its leg's time.
TEST_F(Cdr, TalkTimeIsOnlyTheTimeTheCalleeTalked)
{
    struct talk_case {
        char const* what;
        char const* reason;
        char const* type;
        char const* talk_ms;
        int talk;
    };
    for (auto const& k : {talk_case {"answered", "", "attendant", "55000", 60},
             talk_case {"answered, no segments", "", "", "", 60},
             talk_case {"rang, then the mailbox", "missed", "mailbox", "", 0},
             talk_case {"rang, then the call-back offer", "missed", "attendant", "0", 0},
             talk_case {"mailbox without ringing", "", "mailbox", "", 0},
             talk_case {"missed, then answered", "missed", "attendant", "20400", 21}}) {
        int const c = call("<sip:42@example.com>", "<sip:41@example.com>");
        cobjs.set(c, cobj_termination_reason, str(k.reason), false, false);
        cobjs.set(c, cobj_ivr_type, str(k.type), false, false);
        cobjs.set(c, cobj_duration_talk, str(k.talk_ms), false, false);
        int const l = leg(c, true, bob.user, 0, "5");
        cdr_values const v = values(c, l, t0 + 65);
        EXPECT_EQ(v.talk_seconds, k.talk) << k.what;
        EXPECT_EQ(atimestamp(v.end).get_time() - atimestamp(v.connect).get_time(), k.talk) << k.what;
        // The row ends now, long after the leg's connect of 2024.
        send_leg_cdr(c, l);
        int const r = ext_cdr.search(ext_cdr_extension, num(bob.user));
        ASSERT_NE(r, 0) << k.what;
        if (k.talk == 60)
            EXPECT_EQ(s(ext_cdr.get(r, ext_cdr_connect)), s(stamp(t0 + 5))) << k.what;
        else
            EXPECT_EQ(atimestamp(ext_cdr.get(r, ext_cdr_end)).get_time()
                    - atimestamp(ext_cdr.get(r, ext_cdr_connect)).get_time(),
                k.talk)
                << k.what;
        ext_cdr.delete_row();
        legs.delete_row(l);
        cobjs.delete_row(c);
    }
}

TEST_F(Cdr, TheSoapDocumentHasItsElementsInOrderAndEscaped)
{
    int const c = call("\"A<B>&C\" <sip:41@example.com>", "<sip:42@example.com>");
    cobjs.set(c, cobj_duration_ring, str("4999"), false, false);
    int const l = leg(c, true, ada.user, 0, "5");
    cdr_values const v = values(c, l, t0 + 5 + 3725);
    EXPECT_EQ(v.talk_seconds, 3725);
    EXPECT_EQ(s(cdr_soap_document(v)),
        "<sns:CDR><PrimaryCallID>pcid-1</PrimaryCallID><CallID>sip-cid-7</CallID>"
        "<From>&quot;A&lt;B&gt;&amp;C&quot; &lt;sip:41@example.com&gt;</From>"
        "<To>&lt;sip:42@example.com&gt;</To><Direction>I</Direction><Type>attendant</Type>"
        "<RemoteParty></RemoteParty><LocalParty></LocalParty><TrunkName></TrunkName><TrunkID>0</TrunkID>"
        "<Domain>example.com</Domain><LocalTime>20240315100320</LocalTime><TimeStart>20240315100320</TimeStart>"
        "<RingDuration>4</RingDuration><Extension>41@example.com</Extension>"
        "<TimeConnected>20240315100325</TimeConnected><DurationHHMMSS>1:02:05</DurationHHMMSS>"
        "<Duration>3725</Duration><TimeEnd>20240315110530</TimeEnd></sns:CDR>");
}

TEST_F(Cdr, TheFileLineQuotesOnlyWhatWouldBreakIt)
{
    int const t = trunk_row("provider");
    int const c = call("\"Smith, John \\\"JJ\\\"\" <sip:41@example.com>", "<sip:42@example.com>");
    int const l = leg(c, true, ada.user, 0, "5");
    cdr_values const v = values(c, l, t0 + 65);
    str const line = create_cdr_line(v.domain, v.primary_call_id, v.sip_call_id, v.from, v.to, v.direction_letter,
        str("41"), str("+4930;1"), str(), t, str("0.1"), str(), v.start, v.connect, v.end, str(), str(), str(),
        v.call_type, str());
    std::string const display = s(get_display_name(v.from, d, str()));
    ASSERT_NE(display.find(','), std::string::npos) << display;
    std::string quoted = "\"";
    for (char ch : display) {
        if (ch == '"')
            quoted += '"';
        quoted += ch;
    }
    quoted += '"';
    EXPECT_EQ(s(line),
        "example.com,pcid-1,sip-cid-7," + quoted +
            ",42,I,attendant,20240315100320,20240315100325,20240315100425,provider,41,+4930;1,,,,,\r\n");

    // With ";" as separator the remote party is the one that needs quotes,
    // and the display name not.
    ctrl_write_registry(ctrl_settings::cdr_field_seperator, str(";"), false);
    str const semi = create_cdr_line(v.domain, v.primary_call_id, v.sip_call_id, v.from, v.to, v.direction_letter,
        str("41"), str("+4930;1"), str(), t, str(), str(), v.start, str(), v.end, str(), str(), str(), v.call_type,
        str());
    int n = 0;
    count_fields(s(semi), ';', n);
    EXPECT_EQ(n, 18) << s(semi);
    EXPECT_NE(s(semi).find(";\"+4930;1\";"), std::string::npos) << s(semi);
    ctrl_write_registry(ctrl_settings::cdr_call_quality_report, str("true"), false);
    str const with_report = create_cdr_line(v.domain, v.primary_call_id, v.sip_call_id, v.from, v.to,
        v.direction_letter, str("41"), str("r"), str(), 0, str(), str(), v.start, str(), v.end, str(), str(),
        str("VQSessionReport\r\nLocalMetrics:"), v.call_type, str());
    count_fields(s(with_report), ';', n);
    EXPECT_EQ(n, 19) << s(with_report);
    // The report's line break stays inside its quotes: one line.
    EXPECT_EQ(s(with_report).find("\r\n"), s(with_report).find("\r\nLocalMetrics"));
    EXPECT_EQ(s(with_report).substr(s(with_report).size() - 4), ";;\r\n");

    EXPECT_TRUE(create_cdr_line(0, v.primary_call_id, v.sip_call_id, v.from, v.to, v.direction_letter, str(),
        str(), str(), 0, str(), str(), v.start, str(), v.end, str(), str(), str(), v.call_type, str())
                    .empty());
}

TEST_F(Cdr, FileNamesComeFromThePatternAndStayBelowTheDirectory)
{
    str const date = get_soap_time(static_cast<unsigned int>(atimestamp::now().get_time()), str()).leftstr(8);
    struct name_case {
        char const* pattern;
        std::string expected;
    };
    name_case const cases[] = {
        {"", "cdr/example.com/" + s(date) + ".csv"},
        {"calls/$m-$d.txt", "calls/example.com-" + s(date) + ".txt"},
        // Not a pattern (no .csv or .txt): the setting is used.
        {"calls/$m", "cdr/example.com/" + s(date) + ".csv"},
        {"a$x$$b.csv", "a$b.csv"},
        {"../outside.csv", ""},
        {"/tmp/outside.csv", ""},
        {"cdr/../../outside.csv", ""},
    };
    for (auto const& k : cases)
        EXPECT_EQ(s(cdr_file_for(str(k.pattern), d)), k.expected) << k.pattern;
    // A setting that names no file at all.
    ctrl_write_registry(ctrl_settings::cdr_file_name, str(), false);
    EXPECT_EQ(s(cdr_file_for(str(), d)), "");
    EXPECT_EQ(s(generate_file_name(str("x$"), num(d), str())), "x");
}

TEST_F(Cdr, TheTemplateLineFillsItsPlaceholders)
{
    int const c = call("\"Ann\" <sip:41@example.com>", "<sip:0301234@example.com>");
    cobjs.set(c, cobj_segment_start, stamp(t0), false, false);
    cobjs.set(c, cobj_duration_ring, str("7400"), false, false);
    cobjs.set(c, cobj_duration_hold, str("2600"), false, false);
    int const l = leg(c, true, ada.user, 0, "10");
    cdr_values const v = values(c, l, t0 + 70);
    struct template_case {
        char const* format;
        char const* expected;
    };
    template_case const cases[] = {
        {"$(primary_call_id)|$3o|$(nosuch)|$$", "pcid-1|  I||$"},
        {"$4m", ".com"},
        {"$20m", "         example.com"},
        {"$w$5e$10c$5d", "20240315100320   41   0301234   60"},
        {"$F $T $A $E $W.", "41@example.com 0301234@example.com 7 2 ."},
        {"$d $C $s", "60 60 57"},
        {"$b/$B $S", "20240315/100320 1710497000"},
        {"end$", "end"},
        {"open $(primary_call_id", "open primary_call_id"},
        {"$i $v $y|", "sip-cid-7 attendant |"},
    };
    for (auto const& k : cases)
        EXPECT_EQ(s(cdr_template_line(str(k.format), v)), k.expected) << k.format;
    EXPECT_EQ(s(length_arg(str("ab"), 4)), "  ab");
    EXPECT_EQ(s(length_arg(str("alpha"), 4)), "lpha");
    EXPECT_EQ(s(length_arg(str("alpha"), 0)), "alpha");

    // A caller's name with a line break does not break the line.
    cobjs.set(c, cobj_from, str("\"x\r\nInjected: 1\" <sip:41@example.com>"), false, false);
    str const line = cdr_template_line(str("$f"), values(c, l, t0 + 70));
    EXPECT_FALSE(line.contains_char('\r') || line.contains_char('\n')) << s(line);
}

TEST(CdrQuality, TheMosScoreOfAReport)
{
    struct mos_case {
        char const* report;
        int score;
    };
    mos_case const cases[] = {
        {"VQSessionReport: CallTerm\r\nLocalMetrics:\r\nQualityEst:MOSLQ=3.9 MOSCQ=4.1\r\nRemoteMetrics:\r\n"
         "QualityEst:MOSLQ=3.5 MOSCQ=3.6\r\n",
            39},
        {"QualityEst:MOSCQ=4.1\r\nLocalMetrics:\r\n", 127},
        {"LocalMetrics:\nQualityEst: moscq=4.25\n", 127},
        {"RemoteMetrics:\nQualityEst:MOSCQ=5\n", 50},
        {"LocalMetrics:\nQualityEst:MOSCQ=2.5\nRemoteMetrics:\nQualityEst:MOSCQ=x\n", 25},
        {"LocalMetrics:\nQualityEst:MOSCQ=99999999999999.9\n", 127},
        {"", 127},
    };
    for (auto const& k : cases)
        EXPECT_EQ(get_mos_score(str(k.report)), k.score) << k.report;
}

TEST_F(Cdr, TheCdrEmailTexts)
{
    // The extension placed the call (o "in"): the called party in the
    // subject, direction O, 61 s of talk.
    int const c = call("<sip:41@example.com>", "<sip:42@example.com>");
    int const l = leg(c, true, ada.user, 0, "4");
    send_leg_cdr(c, l);
    ASSERT_EQ(ext_cdr.count(), 1);
    int const row = ext_cdr.first();
    ext_cdr.set(row, ext_cdr_end, stamp(t0 + 65), false, false);
    EXPECT_EQ(s(ext_cdr_email_subject(row)), "CDR for call with <sip:42@example.com>");
    std::string const text = s(ext_cdr_email_text(row));
    EXPECT_EQ(text,
        "From: <sip:41@example.com>\r\nTo: <sip:42@example.com>\r\nDirection: O\r\nType: attendant\r\n"
        "Domain: example.com\r\nExtension: " + s(get_canonical_name(ada.user, str())) +
            "\r\nRedirect: <sip:42@example.com>\r\nLocalTime: 20240315100320\r\nStart: 20240315100320\r\n"
            "Connect: 20240315100324\r\nDurationHHMMSS: 0:01:01\r\nDurationSec: 61\r\nEnd: 20240315100425\r\n");

    // Received and missed: the caller in the subject, no connect lines; a
    // From with a line break cannot add a header.
    ext_cdr.delete_row();
    int const m = call("\"Eve\r\nBcc: x@y\" <sip:99@example.com>", "<sip:42@example.com>");
    cobjs.set(m, cobj_termination_reason, str("missed"), false, false);
    send_leg_cdr(m, leg(m, false, bob.user, 0, nullptr));
    ASSERT_EQ(ext_cdr.count(), 1);
    int const missed = ext_cdr.first();
    std::string const subject = s(ext_cdr_email_subject(missed));
    EXPECT_EQ(subject.find_first_of("\r\n"), std::string::npos) << subject;
    EXPECT_EQ(subject.rfind("CDR for call with \"Eve", 0), 0u) << subject;
    std::string const missed_text = s(ext_cdr_email_text(missed));
    EXPECT_NE(missed_text.find("Direction: I\r\n"), std::string::npos);
    EXPECT_EQ(missed_text.find("Connect"), std::string::npos);
    EXPECT_EQ(missed_text.find("Duration"), std::string::npos);
    EXPECT_EQ(missed_text.find("\r\nBcc"), std::string::npos);

    // The trunk e-mail: the alert line below the threshold only.
    int const t = trunk_row("provider");
    int const tc = call("<sip:41@example.com>", "<sip:0301234@example.com>");
    int const tl = leg(tc, false, 0, t, "3");
    legs.set(tl, leg_charge_remote_party, str("+49301234"), false, false);
    legs.set(tl, leg_cqdr, str("LocalMetrics:\r\nQualityEst:MOSCQ=2.5\r\n"), false, false);
    cdr_values v = values(tc, tl, t0 + 3 + 61);
    EXPECT_EQ(s(trunk_cdr_email_subject(v)), "Trunk CDR for call with +49301234");
    std::string const alert = s(trunk_cdr_email_text(v, 30));
    EXPECT_EQ(alert.rfind("Alert: true\r\nFrom: <sip:41@example.com>\r\n", 0), 0u) << alert;
    EXPECT_NE(alert.find("TrunkName: provider\r\nTrunkID: " + std::to_string(t) + "\r\n"), std::string::npos);
    EXPECT_NE(alert.find("DurationHHMMSS: 0:01:01\r\nDurationSec: 61\r\n"), std::string::npos) << alert;
    EXPECT_EQ(s(trunk_cdr_email_text(v, 25)).find("Alert"), std::string::npos);
    v.mos = 127;
    EXPECT_EQ(s(trunk_cdr_email_text(v, 200)).find("Alert"), std::string::npos);

    // One part without a report, two with one.
    auto parts = [](str const& body, str const& boundary) {
        std::string const b = s(body), delimiter = "--" + s(boundary) + "\r\n";
        int n = 0;
        for (size_t at = b.find(delimiter); at != std::string::npos; at = b.find(delimiter, at + 1))
            n++;
        return n;
    };
    str const boundary("b-test");
    str const one = cdr_email_body(boundary, str("From: a\r\n"), str("text/plain"), false, str());
    EXPECT_EQ(parts(one, boundary), 1);
    EXPECT_EQ(s(one),
        "This is a multi-part message in MIME format.\r\n\r\n--b-test\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Type: text/plain\r\n\r\n" + s(utils::encode64(str("From: a\r\n"), 18)) + "\r\n--b-test--\r\n");
    EXPECT_EQ(parts(cdr_email_body(boundary, str("x"), str("text/plain"), true, str()), boundary), 2);
}

TEST(CdrLists, OnlyTheSystemAdministratorSetsNetworkDestinations)
{
    EXPECT_FALSE(cdr_list_has_network(str("file mailto:a@b;c@d file:x.csv")));
    EXPECT_TRUE(cdr_list_has_network(str("file  HTTPS://x/y")));
    EXPECT_TRUE(cdr_list_has_network(str("cdr:10.0.0.1:9000")));
    EXPECT_TRUE(cdr_list_has_network(str("http://h/p")));
    EXPECT_FALSE(cdr_list_has_network(str("")));
}

} // namespace
