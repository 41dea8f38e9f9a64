// The mailbox menus through one real daemon, walked by scripted phones that
// send their keys as telephone events in the media: the owner's phone reads,
// repeats, skips, saves, deletes, pauses, calls back, moves, copies and
// forwards with a comment its messages, composes one; records its name and
// a greeting, chooses among its greetings
// and sets a new code; a caller is let in by the code and cut off after
// three wrong ones; a caller escapes to the operator or leaves an urgent
// message whose recording the domain's longest message ends. Every step is
// checked by what the phone hears (the prompt's own waveform, the messages'
// tones) and by the rows and files on disk.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/call_audio.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/prompt_heard.h"
#include "tests/support/scripted_phone.h"
#include "tests/support/sip_peer.h"
#include "tests/support/soft_phone.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_text;
using phone = test_support::scripted_phone;
using clock_type = std::chrono::steady_clock;

// The tones of 42's four messages (three new ones, then a saved one from
// 41) and of 47's new one.
constexpr double message_hz[] = {700, 1100, 1500, 1900, 2300};
constexpr double hz41 = 350, hz46 = 600, name_hz = 500, greeting_hz = 800;

std::unique_ptr<daemon_process> d;
// 41's phone, registered: call-backs, star codes and the operator ring it.
std::unique_ptr<phone> p41;

class MailboxMenus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        d = std::make_unique<daemon_process>();
        daemon_process::options o;
        o.settings["allow_empty_passwords"] = "true";
        std::pair<std::string, std::string> const open {"password", ""};
        std::pair<std::string, std::string> const no_name {"name_use", "false"};
        o.rows = test_support::numbered_extensions({
            {open, {"mb_enable", "false"}},
            {open, no_name, {"mb_pin", "1234"}},
            {open, no_name, {"mb_pin", "1234"}},
            {open, no_name, {"mb_pin", "2468"}},
            {open, no_name, {"mb_pin", "1357"}, {"mailbox_escape", "41"}},
            {open, no_name},
            {open, no_name, {"mb_pin", "1234"}},
            {open, no_name},
            {open, no_name, {"mb_timeout", "2"}},
        });
        // A recording ends after two seconds; the star codes the owner may
        // dial; attendant 60, whose greeting 42 may record.
        o.rows[0].columns.push_back({"max_mb_duration", "2"});
        o.rows[0].columns.push_back({"code_dnde", "*78"});
        o.rows[0].columns.push_back({"code_rec", "*98"});
        o.rows.push_back({"users", 10, {{"alias", "10"}, {"domain", "1"}, {"type", "attendants"}, {"id", "1"}}});
        o.rows.push_back({"user_alias", 10, {{"user", "10"}, {"domain", "1"}, {"name", "60"}, {"display", "60"}}});
        o.rows.push_back({"attendants", 1, {{"display", "Desk"}, {"admin", "42"}}});
        // 50, whose row names a greeting whose file is not there, as after
        // a configuration document, which carries rows, not recordings.
        o.rows.push_back({"users", 11, {{"alias", "11"}, {"domain", "1"}, {"type", "extensions"}, {"id", "10"}}});
        o.rows.push_back({"user_alias", 11, {{"user", "11"}, {"domain", "1"}, {"name", "50"}, {"display", "50"}}});
        o.rows.push_back({"extensions", 10,
            {open, no_name, {"personal", "recordings/personal11-1.wav"}, {"personal_greetings", "1"}}});
        ASSERT_TRUE(d->prepare()) << d->error;
        for (char const* folder : {"audio_en", "audio_moh"})
            std::filesystem::copy(test_support::prompts_dir() + "/" + folder, d->dir() + "/" + folder,
                std::filesystem::copy_options::recursive);
        std::string const recordings = d->dir() + "/recordings";
        std::filesystem::create_directories(recordings);
        ::chmod(recordings.c_str(), 0700);
        long const now = long(std::time(nullptr));
        // 42's four messages, and one of 47's.
        for (int i = 1; i <= 5; i++) {
            std::string const file = "recordings/m" + std::to_string(i) + ".wav";
            std::vector<int16_t> tone(3 * 8000);
            for (size_t s = 0; s < tone.size(); s++)
                tone[s] = int16_t(10000 * std::sin(2 * M_PI * message_hz[i - 1] * double(s) / 8000));
            ASSERT_TRUE(test_support::write_wav(d->dir() + "/" + file, tone, 8000));
            ::chmod((d->dir() + "/" + file).c_str(), 0600);
            o.rows.push_back({"messages", i,
                {{"user", i < 5 ? "2" : "7"}, {"type", "vmail"}, {"new", i != 4 ? "true" : "false"},
                    {"start", std::to_string(now - 600 + i) + ".0"}, {"filename", file},
                    {"callid", "c" + std::to_string(i) + "@phone"},
                    {"from", i < 4 ? "<sip:46@localhost>" : "<sip:41@localhost>"}, {"to", "<sip:42@localhost>"}}});
        }
        ASSERT_TRUE(d->start(o)) << d->error;
        p41 = std::make_unique<phone>();
        ASSERT_TRUE(p41->open("41", hz41, d->sip_udp_port)) << p41->sip.error;
        ASSERT_TRUE(p41->register_afresh()) << p41->sip.error << "\n" << d->output();
    }
    static void TearDownTestSuite()
    {
        p41.reset();
        d.reset();
    }

    // A phone on its own address that types its keys into the media.
    static std::unique_ptr<phone> phone_of(std::string const& name, double hz = 0)
    {
        auto p = std::make_unique<phone>();
        EXPECT_TRUE(p->open(name, hz, d->sip_udp_port)) << p->sip.error;
        p->events = true;
        return p;
    }

    // Types the keys, then listens until the condition holds; what was
    // heard before the last key does not count.
    static bool after_keys(
        phone& p, std::string const& keys, std::function<bool()> const& done, std::chrono::milliseconds limit)
    {
        p.typed += keys;
        return test_support::talk({&p}, limit, [&] {
            // What the last key brought counts from its first packet on.
            if (p.typed.size() > 1 || (p.typed.size() == 1 && p.key_step == 0)) {
                p.heard.clear();
                return false;
            }
            return done();
        });
    }

    // The phone hears the prompt after typing the keys.
    static testing::AssertionResult hears(
        phone& p, std::string const& prompt, std::string const& keys = "", std::chrono::milliseconds limit = 12000ms)
    {
        test_support::prompt_heard match(prompt);
        if (match.pattern.empty())
            return testing::AssertionFailure() << "no prompt " << prompt;
        if (after_keys(
                p, keys, [&] { return match.in(p.heard); }, limit))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << prompt << " not heard after \"" << keys << "\" (best match " << match.best
                                           << ", " << p.gaps << " gaps)\n"
                                           << d->output();
    }

    // The phone hears the tone after typing the keys.
    static testing::AssertionResult hears_tone(
        phone& p, double hz, std::string const& keys = "", std::chrono::milliseconds limit = 12000ms)
    {
        if (after_keys(
                p, keys, [&] { return p.heard.size() >= 1600 && p.recent(hz, 200) > 2500; }, limit))
            return testing::AssertionSuccess();
        double energy = 0;
        for (int16_t v : p.heard)
            energy += std::abs(int(v));
        return testing::AssertionFailure()
            << hz << " Hz not heard after \"" << keys << "\" (" << p.recent(hz, 200) << "; " << p.heard.size()
            << " samples of mean " << (p.heard.empty() ? 0 : energy / double(p.heard.size())) << ")\n"
            << d->output();
    }

    // The keys go out, and the daemon ends the call.
    static testing::AssertionResult hung_up(phone& p, std::string const& keys = "")
    {
        std::optional<sip_text> bye;
        after_keys(
            p, keys, [&] { return bool(bye = p.sip.expect("BYE ", {}, 1ms)); }, 10000ms);
        if (!bye)
            return testing::AssertionFailure() << "no BYE after \"" << keys << "\"\n" << d->output();
        p.sip.send(test_support::answer(*bye, "200 OK", "x", "", p.name));
        return testing::AssertionSuccess();
    }

    // 41's phone rings with a call from the number; it answers with the
    // status.
    static std::optional<sip_text> rings_41(std::string const& from, std::string const& status)
    {
        auto invite = p41->sip.expect("INVITE ", {}, 8000ms);
        if (!invite)
            return invite;
        EXPECT_NE(invite->header("From").find("sip:" + from + "@"), std::string::npos) << invite->raw;
        bool const take = status == "200 OK";
        p41->sip.send(test_support::answer(
            *invite, status, "t41", take ? test_support::pcmu_offer_on(p41->media.port) : "", "41"));
        if (take) {
            p41->daemon_rtp = test_support::audio_port(invite->body);
            EXPECT_TRUE(p41->sip.expect("ACK ", {}, 5000ms));
        }
        return invite;
    }

    // The row file once the condition holds (its last text when time ran
    // out).
    static std::string row_when(std::string const& name, std::function<bool(std::string const&)> const& ok)
    {
        std::string text = d->read_file(name);
        for (auto const until = clock_type::now() + 10s; !ok(text) && clock_type::now() < until;) {
            poll(nullptr, 0, 50);
            text = d->read_file(name);
        }
        return text;
    }
    static std::string row_with(std::string const& name, std::string const& part)
    {
        return row_when(name, [&](std::string const& t) { return t.find(part) != std::string::npos; });
    }
    static bool has(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }
    static bool exists(std::string const& name) { return std::filesystem::exists(d->dir() + "/" + name); }

    // The rows of `messages` on disk that hold every part.
    static std::vector<std::string> message_rows(std::vector<std::string> const& parts)
    {
        std::vector<std::string> found;
        for (auto const& f : test_support::files_in(d->dir() + "/messages")) {
            std::string const text = d->read_file("messages/" + f);
            bool all = true;
            for (auto const& part : parts)
                all = all && has(text, part);
            if (all)
                found.push_back(text);
        }
        return found;
    }
};

// 42 calls its own mailbox twice. The first time it gives its code, plays
// the first message and again, skips it, saves the second, deletes the
// third, pauses and resumes the saved one, hears it with its envelope and
// the help, declines and then accepts calling its sender back. The second
// time it moves the skipped message to 46 and copies the saved one there,
// then dials a star code from the menu.
TEST_F(MailboxMenus, OwnerWalksTheMessages)
{
    auto p = phone_of("42");
    ASSERT_TRUE(p->call("42")) << p->sip.error << "\n" << d->output();
    ASSERT_TRUE(hears(*p, "ex_enter_access_code.wav"));
    ASSERT_TRUE(hears(*p, "mb_you_have.wav", "1234"));
    ASSERT_TRUE(hears_tone(*p, message_hz[0], "#"));
    EXPECT_TRUE(hears(*p, "mb_number.wav", "4"));
    EXPECT_TRUE(hears_tone(*p, message_hz[0]));
    ASSERT_TRUE(hears_tone(*p, message_hz[1], "#"));
    ASSERT_TRUE(hears_tone(*p, message_hz[2], "9"));
    EXPECT_TRUE(has(row_with("messages/2.xml", "<new>false</new>"), "<new>false</new>"));
    EXPECT_TRUE(has(d->read_file("messages/1.xml"), "<new>true</new>")) << "skipped, yet marked read";

    EXPECT_TRUE(hears(*p, "mb_message_deleted.wav", "7"));
    EXPECT_EQ(row_when("messages/3.xml", [](std::string const& t) { return t.empty(); }), "");
    // The audio thread removes the file behind the row.
    EXPECT_TRUE(test_support::eventually([] { return !exists("recordings/m3.wav"); }));
    ASSERT_TRUE(hears_tone(*p, message_hz[3]));

    // "2" pauses the message, "2" again goes on with it.
    after_keys(
        *p, "2", [] { return false; }, 800ms);
    EXPECT_LT(p->recent(message_hz[3], 500), 500) << "still playing after the pause";
    EXPECT_TRUE(hears_tone(*p, message_hz[3], "2"));
    EXPECT_TRUE(hears(*p, "bi_received.wav", "5"));
    EXPECT_TRUE(hears(*p, "mb_reverse.wav", "0"));
    EXPECT_TRUE(hears(*p, "mb_callback_number.wav", "8"));
    EXPECT_TRUE(hears(*p, "mb_end_of_message.wav", "*"));
    ASSERT_TRUE(hears_tone(*p, message_hz[3], "4"));
    ASSERT_TRUE(hears(*p, "mb_callback_number.wav", "8"));
    p->typed = "1";
    test_support::talk({p.get()}, 500ms, [&] { return p->typed.empty(); });
    EXPECT_TRUE(rings_41("42", "486 Busy Here")) << d->output();
    p->hang_up();

    ASSERT_TRUE(p->call("42")) << p->sip.error << "\n" << d->output();
    ASSERT_TRUE(hears(*p, "ex_enter_access_code.wav"));
    ASSERT_TRUE(hears(*p, "mb_you_have.wav", "1234"));
    ASSERT_TRUE(hears_tone(*p, message_hz[0], "#"));
    EXPECT_TRUE(hears(*p, "mb_move.wav", "6"));
    EXPECT_TRUE(hears(*p, "code_speeda.wav", "1"));
    EXPECT_TRUE(hears(*p, "mb_moving.wav", "46#"));
    std::string const moved = row_with("messages/1.xml", "<user>6</user>");
    EXPECT_TRUE(has(moved, "<user>6</user>")) << moved;
    EXPECT_TRUE(has(moved, "<new>true</new>")) << moved;
    // The moving announcement ends, and the saved message plays.
    ASSERT_TRUE(hears_tone(*p, message_hz[1], "", 20000ms));
    EXPECT_TRUE(hears(*p, "mb_sendmessagerecipalm.wav", "62"));
    EXPECT_TRUE(hears(*p, "mb_copied.wav", "46#"));
    // A new row of 46 besides the moved one, with a copy of the file.
    std::vector<std::string> copies;
    for (auto const& row : message_rows({"<user>6</user>"}))
        if (!has(row, "recordings/m1.wav"))
            copies.push_back(row);
    ASSERT_EQ(copies.size(), 1u);
    std::smatch copy;
    ASSERT_TRUE(std::regex_search(copies[0], copy, std::regex("<filename>(recordings/[^<]+)</filename>")));
    EXPECT_NE(copy[1], "recordings/m2.wav") << "the copy has a file of its own";
    EXPECT_EQ(d->read_file(copy[1]), d->read_file("recordings/m2.wav"));
    EXPECT_TRUE(has(d->read_file("messages/2.xml"), "<user>2</user>")) << "the original stays";
    EXPECT_TRUE(hears(*p, "mb_main_menu.wav", "#"));

    // A star code from the menu: do-not-disturb for 42, confirmed.
    EXPECT_TRUE(hears(*p, "code_dnde.wav", "*78#"));
    EXPECT_TRUE(has(row_with("extensions/2.xml", "<dnd>true</dnd>"), "<dnd>true</dnd>"));
    p->hang_up();
}

// 43 records its name and a greeting, hears both back, chooses the system
// greeting and then its own again, and sets a new code, which opens the
// mailbox to 41's phone after the greeting.
TEST_F(MailboxMenus, OwnerRecordsNameAndGreetingAndSetsANewCode)
{
    auto p = phone_of("43");
    ASSERT_TRUE(p->call("43")) << p->sip.error << "\n" << d->output();
    ASSERT_TRUE(hears(*p, "ex_enter_access_code.wav"));
    ASSERT_TRUE(hears(*p, "mb_main_menu.wav", "1234"));

    ASSERT_TRUE(hears(*p, "mb_record_name_start.wav", "3"));
    ASSERT_TRUE(hears(*p, "audio_moh/mb_beep.wav"));
    p->hz = name_hz;
    test_support::talk({p.get()}, 1200ms);
    p->hz = 0;
    EXPECT_TRUE(hears(*p, "mb_record_name_verify.wav", "#"));
    EXPECT_TRUE(hears_tone(*p, name_hz, "1"));
    EXPECT_TRUE(hears(*p, "mb_main_menu.wav", "2"));
    EXPECT_TRUE(has(row_with("extensions/3.xml", "<name_use>true</name_use>"), "<name_use>true</name_use>"));
    EXPECT_TRUE(exists("recordings/name3.wav"));

    ASSERT_TRUE(hears(*p, "mb_record_greet_start.wav", "4"));
    ASSERT_TRUE(hears(*p, "audio_moh/mb_beep.wav"));
    p->hz = greeting_hz;
    test_support::talk({p.get()}, 1200ms);
    p->hz = 0;
    EXPECT_TRUE(hears(*p, "mb_record_name_verify.wav", "#"));
    EXPECT_TRUE(hears_tone(*p, greeting_hz, "1"));
    EXPECT_TRUE(hears(*p, "mb_main_menu.wav", "2"));
    std::string const greeting = "recordings/personal3-1.wav";
    std::string row = row_with("extensions/3.xml", "<personal>" + greeting + "</personal>");
    EXPECT_TRUE(has(row, "<personal>" + greeting + "</personal>")) << row;
    EXPECT_TRUE(has(row, "<personal_greetings>1</personal_greetings>")) << row;

    // The list offers the greeting; "0" takes the system's with the name,
    // "1" the greeting again.
    EXPECT_TRUE(hears_tone(*p, greeting_hz, "9"));
    EXPECT_TRUE(hears(*p, "mb_main_menu.wav", "0"));
    row = row_when(
        "extensions/3.xml", [](std::string const& t) { return !has(t, "recordings/personal3-1.wav</personal>"); });
    EXPECT_FALSE(has(row, "<personal>recordings/")) << row;
    EXPECT_TRUE(hears(*p, "mb_main_menu.wav", "91"));
    EXPECT_TRUE(has(row_with("extensions/3.xml", "<personal>" + greeting), "<personal>" + greeting));

    // A new code of the domain's length (four), read back, "1" keeps it.
    EXPECT_TRUE(hears(*p, "mb_pin_greet.wav", "2"));
    EXPECT_TRUE(hears(*p, "mb_pin_verify1.wav", "5678"));
    EXPECT_TRUE(hears(*p, "mb_main_menu.wav", "1"));
    row = row_with("extensions/3.xml", "<mb_pin>5678</mb_pin>");
    EXPECT_TRUE(has(row, "<mb_pin>5678</mb_pin>")) << row;
    p->hang_up();

    // 41 reaches 43's mailbox, hears the greeting, and opens it with the
    // new code; the old one no longer does.
    phone line;
    ASSERT_TRUE(line.open("41", 0, d->sip_udp_port));
    line.events = true;
    ASSERT_TRUE(line.call("43")) << line.sip.error << "\n" << d->output();
    EXPECT_TRUE(hears_tone(line, greeting_hz));
    EXPECT_TRUE(hears(line, "ex_enter_access_code.wav", "*"));
    EXPECT_TRUE(hears(line, "mb_wrong_pin.wav", "1234"));
    EXPECT_TRUE(hears(line, "mb_main_menu.wav", "5678"));
    line.hang_up();
}

// A caller who types three wrong codes is cut off; the code is unchanged
// and the next call from the same phone gets in with the right one.
TEST_F(MailboxMenus, ThreeWrongCodesEndTheCall)
{
    auto p = phone_of("45");
    ASSERT_TRUE(p->call("44")) << p->sip.error << "\n" << d->output();
    ASSERT_TRUE(hears(*p, "mb_you_have_reached.wav"));
    // A digit during the greeting starts the code; after the second wrong
    // one the code is asked again.
    EXPECT_TRUE(hears(*p, "mb_wrong_pin.wav", "1357"));
    EXPECT_TRUE(hears(*p, "ex_enter_access_code.wav"));
    EXPECT_TRUE(hears(*p, "mb_wrong_pin.wav", "2222"));
    // "#" leaves the prompt, "#" gives the empty code: the third.
    EXPECT_TRUE(hung_up(*p, "##"));
    EXPECT_TRUE(has(d->read_file("extensions/4.xml"), "<mb_pin>2468</mb_pin>"));
    EXPECT_TRUE(message_rows({"<user>4</user>"}).empty()) << "the caller left a message";

    ASSERT_TRUE(p->call("44")) << p->sip.error << "\n" << d->output();
    ASSERT_TRUE(hears(*p, "mb_you_have_reached.wav"));
    EXPECT_TRUE(hears(*p, "ex_enter_access_code.wav", "*"));
    EXPECT_TRUE(hears(*p, "mb_main_menu.wav", "2468"));
    p->hang_up();
}

// A greeting named in the row whose file is not there: the caller hears the
// standard announcement (as for an extension without a greeting), the
// leave-a-message prompt and the beep, not the beep alone.
TEST_F(MailboxMenus, MissingGreetingFileGivesTheStandardAnnouncement)
{
    ASSERT_FALSE(exists("recordings/personal11-1.wav"));
    auto p = phone_of("46");
    ASSERT_TRUE(p->call("50")) << p->sip.error << "\n" << d->output();
    EXPECT_TRUE(hears(*p, "mb_you_have_reached.wav"));
    EXPECT_TRUE(hears(*p, "mb_leave_msg_after_tone.wav"));
    EXPECT_TRUE(hears(*p, "audio_moh/mb_beep.wav"));
    p->hang_up();
}

// A caller of 45's mailbox escapes with "0" to 45's operator, 41, and
// talks with it; the next time "#" cuts the greeting short, the recording
// stops after the domain's two seconds, "3" marks the message urgent and
// "9" sends it: a new urgent message of 45 with its recording.
TEST_F(MailboxMenus, CallerEscapesOrLeavesAnUrgentMessage)
{
    auto p = phone_of("46", hz46);
    ASSERT_TRUE(p->call("45")) << p->sip.error << "\n" << d->output();
    ASSERT_TRUE(hears(*p, "mb_you_have_reached.wav"));
    p->typed = "0";
    test_support::talk({p.get()}, 500ms, [&] { return p->typed.empty(); });
    ASSERT_TRUE(rings_41("46", "200 OK")) << d->output();
    test_support::talk({p.get(), p41.get()}, 1600ms);
    EXPECT_GT(p->recent(hz41, 800), 400.0);
    EXPECT_GT(p41->recent(hz46, 800), 400.0);
    EXPECT_TRUE(p->hang_up());
    auto bye = p41->sip.expect("BYE ", {}, 5000ms);
    ASSERT_TRUE(bye) << d->output();
    p41->sip.send(test_support::answer(*bye, "200 OK", "t41", "", "41"));
    p41->daemon_rtp = 0;

    ASSERT_TRUE(p->call("45")) << p->sip.error << "\n" << d->output();
    ASSERT_TRUE(hears(*p, "mb_you_have_reached.wav"));
    ASSERT_TRUE(hears(*p, "audio_moh/mb_beep.wav", "#"));
    ASSERT_TRUE(hears(*p, "mb_after_recording.wav", "", 10000ms));
    EXPECT_TRUE(hears(*p, "mb_message_urgent.wav", "3"));
    EXPECT_TRUE(hears(*p, "mb_thank_you_for_message.wav", "9"));
    EXPECT_TRUE(hung_up(*p));
    std::vector<std::string> rows;
    for (auto const until = clock_type::now() + 10s; rows.empty() && clock_type::now() < until; poll(nullptr, 0, 50))
        rows = message_rows({"<user>5</user>", "<urgent>urgent</urgent>", "<new>true</new>"});
    ASSERT_EQ(rows.size(), 1u);
    std::smatch file;
    ASSERT_TRUE(std::regex_search(rows[0], file, std::regex("<filename>(recordings/[^<]+)</filename>"))) << rows[0];
    EXPECT_TRUE(exists(file[1])) << rows[0];
}

// 49 rings and does not answer: the caller hears the offers with their
// keys, "To be called back, press 1. To leave a message, press 2.", and "2"
// leads to 49's mailbox, which records the message.
TEST_F(MailboxMenus, NoAnswerOfferNamesItsKeys)
{
    auto p49 = phone_of("49");
    ASSERT_TRUE(p49->register_afresh()) << p49->sip.error << d->output();
    auto p = phone_of("46", hz46);
    ASSERT_TRUE(p->call("49")) << p->sip.error << "\n" << d->output();
    auto ringing = p49->sip.expect("INVITE ", {}, 5000ms);
    ASSERT_TRUE(ringing) << p49->sip.error << d->output();
    p49->sip.send(test_support::answer(*ringing, "180 Ringing", "t49", "", "49"));
    ASSERT_TRUE(hears(*p, "aa_no_answer.wav", "", 15000ms));
    ASSERT_TRUE(hears(*p, "aa_receive_callback.wav"));
    ASSERT_TRUE(hears(*p, "bi_press_1.wav"));
    ASSERT_TRUE(hears(*p, "aa_leave_message.wav"));
    ASSERT_TRUE(hears(*p, "bi_press_2.wav"));
    ASSERT_TRUE(hears(*p, "audio_moh/mb_beep.wav", "2"));
    test_support::talk({p.get()}, 1500ms);
    EXPECT_TRUE(p->hang_up());
    std::vector<std::string> rows;
    for (auto const until = clock_type::now() + 10s; rows.empty() && clock_type::now() < until; poll(nullptr, 0, 50))
        rows = message_rows({"<user>9</user>", "<new>true</new>"});
    ASSERT_EQ(rows.size(), 1u);
    std::smatch file;
    ASSERT_TRUE(std::regex_search(rows[0], file, std::regex("<filename>(recordings/[^<]+)</filename>"))) << rows[0];
    EXPECT_TRUE(exists(file[1])) << rows[0];
}

// 42 records attendant 60's greeting by star code: its own code and "#",
// five seconds of speech after the beep, then the key the prompt names or
// hanging up. The file keeps all that was said, and the attendant plays it.
TEST_F(MailboxMenus, AttendantGreetingByStarCodeKeepsWhatWasSaid)
{
    std::string const file = "recordings/att10.wav";
    for (bool const by_key : {true, false}) {
        SCOPED_TRACE(by_key ? "ended by #" : "ended by hanging up");
        auto p = phone_of("42");
        ASSERT_TRUE(p->call("*9860")) << p->sip.error << "\n" << d->output();
        ASSERT_TRUE(hears(*p, "ex_enter_access_code.wav"));
        // The "#" that ends the code goes out while the prompt plays.
        ASSERT_TRUE(hears(*p, "code_record_start.wav", "1234"));
        ASSERT_TRUE(hears(*p, "audio_moh/mb_beep.wav", "#"));
        p->hz = greeting_hz;
        test_support::talk({p.get()}, 5000ms);
        p->hz = 0;
        if (by_key)
            EXPECT_TRUE(hung_up(*p, "#"));
        else
            EXPECT_TRUE(p->hang_up());
        // The tone's length in the file, counted in 20 ms pieces.
        double spoken = 0, length = 0, last = 0;
        test_support::eventually([&] {
            auto const wav = test_support::read_wav(d->dir() + "/" + file);
            std::vector<int16_t> piece(160);
            spoken = 0;
            for (size_t at = 0; wav.rate == 8000 && at + piece.size() <= wav.samples.size(); at += piece.size()) {
                std::copy_n(wav.samples.begin() + long(at), piece.size(), piece.begin());
                if (test_support::level_at(piece, greeting_hz) > 2000) {
                    spoken += 0.02;
                    last = double(at + piece.size()) / 8000;
                }
            }
            length = wav.rate == 0 ? 0 : double(wav.samples.size()) / wav.rate;
            return spoken >= 4.0;
        }, 10000ms);
        EXPECT_GE(spoken, 4.0) << length << " s in the file";
        // The recording ends with the speech, not long after it.
        EXPECT_LE(length, last + 2.0) << spoken << " s of speech";
        EXPECT_TRUE(has(row_with("attendants/1.xml", "<wavfile>" + file), "<wavfile>" + file));
    }
    auto caller = phone_of("46");
    ASSERT_TRUE(caller->call("60")) << caller->sip.error << "\n" << d->output();
    EXPECT_TRUE(hears_tone(*caller, greeting_hz));
    caller->hang_up();
}

// 47 forwards its message to 48 with a spoken comment, which the time
// limit ends, then composes a message and sends it to 48 too: 48 has both,
// each with its recording.
TEST_F(MailboxMenus, OwnerForwardsWithACommentAndComposes)
{
    auto p = phone_of("47");
    ASSERT_TRUE(p->call("47")) << p->sip.error << "\n" << d->output();
    ASSERT_TRUE(hears(*p, "ex_enter_access_code.wav"));
    ASSERT_TRUE(hears(*p, "mb_you_have.wav", "1234"));
    ASSERT_TRUE(hears_tone(*p, message_hz[4], "#"));
    EXPECT_TRUE(hears(*p, "mb_move.wav", "6"));
    EXPECT_TRUE(hears(*p, "code_record_start.wav", "3"));
    // The comment ends after the domain's longest message, two seconds, and
    // the forwarding is offered again. Timed from before the beep: the beep
    // is heard late on a loaded machine, the recording starts at its end.
    auto const spoken = clock_type::now();
    ASSERT_TRUE(hears(*p, "audio_moh/mb_beep.wav"));
    p->hz = name_hz;
    EXPECT_TRUE(hears(*p, "mb_move.wav", "", 8000ms));
    EXPECT_GE(clock_type::now() - spoken, 1900ms);
    p->hz = 0;
    std::string row = row_with("messages/5.xml", "<comment>recordings/");
    std::smatch comment;
    ASSERT_TRUE(std::regex_search(row, comment, std::regex("<comment>(recordings/[^<]+)</comment>"))) << row;
    std::string const comment_file = comment[1];
    EXPECT_TRUE(hears(*p, "code_speeda.wav", "1"));
    EXPECT_TRUE(hears(*p, "mb_moving.wav", "48#"));
    row = row_with("messages/5.xml", "<user>8</user>");
    EXPECT_TRUE(has(row, "<user>8</user>")) << row;
    EXPECT_TRUE(has(row, "<new>true</new>")) << row;
    EXPECT_TRUE(has(row, "<comment>" + comment_file + "</comment>")) << row;
    EXPECT_TRUE(exists(comment_file)) << comment_file;
    // Nothing left to hear: the menu.
    ASSERT_TRUE(hears(*p, "mb_main_menu.wav", "", 20000ms));

    EXPECT_TRUE(hears(*p, "mb_recordmessage.wav", "5"));
    ASSERT_TRUE(hears(*p, "audio_moh/mb_beep.wav"));
    p->hz = greeting_hz;
    test_support::talk({p.get()}, 1200ms);
    p->hz = 0;
    EXPECT_TRUE(hears(*p, "mb_move.wav", "#"));
    EXPECT_TRUE(hears(*p, "code_speeda.wav", "1"));
    EXPECT_TRUE(hears(*p, "mb_moving.wav", "48#"));
    std::vector<std::string> composed;
    for (auto const until = clock_type::now() + 10s; composed.empty() && clock_type::now() < until;
         poll(nullptr, 0, 50))
        for (auto const& r : message_rows({"<user>8</user>", "<type>vmail</type>", "<new>true</new>"}))
            if (!has(r, "recordings/m5.wav"))
                composed.push_back(r);
    ASSERT_EQ(composed.size(), 1u);
    std::smatch file;
    ASSERT_TRUE(std::regex_search(composed[0], file, std::regex("<filename>(recordings/[^<]+)</filename>")));
    std::string const name = file[1];
    for (auto const until = clock_type::now() + 10s; !exists(name) && clock_type::now() < until;)
        poll(nullptr, 0, 50);
    EXPECT_TRUE(exists(name)) << composed[0];
    EXPECT_TRUE(message_rows({"<user>7</user>"}).empty()) << "47 keeps a row";
    p->hang_up();
}


// The key that the nine powers of a detector line tell (697, 770, 852, 941,
// 1100, 1209, 1336, 1477, 1633 Hz): a row and a column well above the rest;
// 0 when they tell none.
char key_of_powers(std::string const& list)
{
    std::istringstream in(list);
    long p[9];
    for (long& v : p)
        if (!(in >> v))
            return 0;
    long const m = *std::max_element(p, p + 9);
    int row = -1, col = -1, present = 0;
    for (int k = 0; k < 9; k++) {
        if (m <= 0 || p[k] * 10 <= m)
            continue;
        present++;
        if (k < 4 && row < 0)
            row = k;
        else if (k > 4 && col < 0)
            col = k - 5;
    }
    static char const grid[4][4] = {{'1', '2', '3', 'A'}, {'4', '5', '6', 'B'}, {'7', '8', '9', 'C'}, {'*', '0', '#', 'D'}};
    return present == 2 && row >= 0 && col >= 0 ? grid[row][col] : 0;
}

// The keys each log line at level 9 shows: the key of a DialogDTMF envelope,
// of "Received DTMF" / "Received INFO DTMF", and the key whose tone the
// detector's powers tell.
std::string keys_in_logs(std::string const& dir)
{
    static std::regex const key_line(
        "<DTMF>([^<]*)<|Received (?:INFO )?DTMF (\\S+)|DTMF: Power:((?: -?[0-9]+){9})");
    std::string keys;
    for (auto const& f : test_support::files_in(dir)) {
        if (f.rfind("log", 0) != 0)
            continue;
        std::ifstream in(dir + "/" + f);
        std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::sregex_iterator m(text.begin(), text.end(), key_line), end; m != end; ++m) {
            if ((*m)[3].matched) {
                if (char const k = key_of_powers((*m)[3].str()))
                    keys += k;
            } else {
                keys += (*m)[1].matched ? (*m)[1].str() : (*m)[2].str();
            }
        }
    }
    return keys;
}

// The log lines that hold the text as a number of its own.
std::vector<std::string> log_lines_with_number(std::string const& dir, std::string const& number)
{
    std::regex const whole("(^|[^0-9])" + number + "([^0-9]|$)");
    std::vector<std::string> found;
    for (auto const& f : test_support::files_in(dir)) {
        if (f.rfind("log", 0) != 0)
            continue;
        std::ifstream in(dir + "/" + f);
        for (std::string line; std::getline(in, line);)
            if (std::regex_search(line, whole))
                found.push_back(line);
    }
    return found;
}

// The owner types the code of its mailbox at log level 9, by telephone
// events and by INFO: while the code is asked for, every line that shows a
// key shows "*", the detector's powers included, also for the tone of the
// code's last key that still arrives as the menu starts; the menu choice
// after it ("3") is shown as typed.
TEST(MailboxKeysInTheLog, CodeIsHiddenAndTheMenuChoiceShown)
{
    struct row {
        char const* what;
        bool events;
    };
    for (row const& r : {row {"telephone events", true}, row {"INFO", false}}) {
        SCOPED_TRACE(r.what);
        daemon_process dl;
        daemon_process::options o;
        o.settings["allow_empty_passwords"] = "true";
        o.settings["log_level"] = "9";
        o.rows = test_support::numbered_extensions(
            {{{"password", ""}, {"name_use", "false"}, {"mb_pin", "2468"}}});
        ASSERT_TRUE(dl.prepare()) << dl.error;
        for (char const* folder : {"audio_en", "audio_moh"})
            std::filesystem::copy(test_support::prompts_dir() + "/" + folder, dl.dir() + "/" + folder,
                std::filesystem::copy_options::recursive);
        ASSERT_TRUE(dl.start(o)) << dl.error;
        phone p;
        ASSERT_TRUE(p.open("41", 0, dl.sip_udp_port)) << p.sip.error;
        p.events = r.events;
        auto hears = [&](std::string const& prompt, std::string const& keys) {
            if (r.events)
                p.typed += keys;
            else if (!p.press(keys))
                return false;
            p.heard.clear();
            test_support::prompt_heard match(prompt);
            return test_support::talk({&p}, 15000ms, [&] {
                // What the last key brought counts from its first packet on.
                if (p.typed.size() > 1 || (p.typed.size() == 1 && p.key_step == 0)) {
                    p.heard.clear();
                    return false;
                }
                return match.in(p.heard);
            });
        };
        ASSERT_TRUE(p.call("41")) << p.sip.error << "\n" << dl.output();
        ASSERT_TRUE(hears("ex_enter_access_code.wav", "")) << dl.output();
        ASSERT_TRUE(hears("mb_main_menu.wav", "2468")) << dl.output();
        ASSERT_TRUE(hears("mb_record_name_start.wav", "3")) << dl.output();
        std::string keys;
        EXPECT_TRUE(test_support::eventually([&] {
            keys = keys_in_logs(dl.dir());
            return keys.find('3') != std::string::npos;
        })) << keys;
        EXPECT_EQ(keys.find_first_of("2468"), std::string::npos) << "a digit of the code in the log: " << keys;
        EXPECT_NE(keys.find('*'), std::string::npos) << keys;
        EXPECT_EQ(log_lines_with_number(dl.dir(), "2468"), std::vector<std::string>());
        p.hang_up();
    }
}

} // namespace
