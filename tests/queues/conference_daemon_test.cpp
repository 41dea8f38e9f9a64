// Conference rooms and paging groups through the real daemon, with scripted
// phones on their own loopback addresses that speak PCMU, each its own
// tone, and press keys with INFO: PINs, the mix (each member hears the
// others and not itself), the keypad codes, the entry and exit tones;
// paging to auto-answered members, to a multicast group, and recorded
// pages played later, oldest first. One daemon serves the suite.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "media/codec.h"
#include "tests/support/daemon.h"
#include "tests/support/rtp_phone.h"
#include "tests/support/sdp.h"
#include "tests/support/scripted_phone.h"
#include "tests/support/sip_peer.h"
#include "tests/support/soft_phone.h"
#include "tests/support/soft_phone_tone.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::rtp_phone;
using test_support::sip_peer;
using test_support::sip_text;
using clock_type = std::chrono::steady_clock;

// The tones: each phone's own voice, and the exchange's tones.
constexpr double hz41 = 350, hz42 = 1000, hz43 = 1450, hz44 = 1800;
constexpr double ding = 659.25, dong = 523.25, page_high = 783.99;

int audio_port(std::string const& body)
{
    std::smatch m;
    return std::regex_search(body, m, std::regex("m=audio ([0-9]+) ")) ? std::stoi(m[1]) : 0;
}

std::string offer(int port)
{
    return std::string(test_sdp::offer_session) + "m=audio " + std::to_string(port) +
        " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

std::vector<unsigned char> tone_packet(double hz, int n, uint32_t ssrc)
{
    return test_support::pcmu_tone_packet(hz, n, ssrc, 6000);
}

double level_at(int16_t const* v, size_t n, double hz) { return test_support::tone_level(v, n, hz); }

using phone = test_support::scripted_phone;

std::unique_ptr<daemon_process> d;
std::unique_ptr<rtp_phone> multicast_listener;

std::vector<std::pair<std::string, std::string>> ext_columns() { return {{"password", ""}, {"mb_enable", "false"}}; }

class Conferences : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        multicast_listener = std::make_unique<rtp_phone>();
        d = std::make_unique<daemon_process>();
        daemon_process::options o;
        o.settings["allow_empty_passwords"] = "true";
        o.settings["timeout_conference"] = "60";
        o.rows = {{"domains", 1, {{"name", "localhost"}}}, {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}}};
        int id = 1;
        for (std::string n : {"41", "42", "43", "44"}) {
            std::string const s = std::to_string(id);
            o.rows.push_back({"users", id, {{"alias", s}, {"domain", "1"}, {"type", "extensions"}, {"id", s}}});
            o.rows.push_back({"user_alias", id, {{"user", s}, {"domain", "1"}, {"name", n}, {"display", n}}});
            o.rows.push_back({"extensions", id, ext_columns()});
            id++;
        }
        auto account = [&](int user, std::string const& type, int row, std::string const& name) {
            std::string const s = std::to_string(user);
            o.rows.push_back({"users", user, {{"alias", s}, {"domain", "1"}, {"type", type}, {"id", std::to_string(row)}}});
            o.rows.push_back({"user_alias", user, {{"user", s}, {"domain", "1"}, {"name", name}, {"display", name}}});
        };
        // 80: PINs, tones on entry and exit. 81: no PIN, silent. 82: names.
        // 83: set open, with PINs still stored.
        account(10, "conferences", 1, "80");
        o.rows.push_back({"conferences", 1, {{"type", ""}, {"pin", "1234"}, {"upin", "5678"}, {"intro", ""}}});
        account(13, "conferences", 4, "83");
        o.rows.push_back({"conferences", 4, {{"type", "open"}, {"pin", "1234"}, {"upin", "5678"}, {"intro", ""}}});
        account(11, "conferences", 2, "81");
        o.rows.push_back({"conferences", 2, {{"type", "open"}, {"intro", "none"}}});
        account(12, "conferences", 3, "82");
        o.rows.push_back({"conferences", 3, {{"type", "open"}, {"intro", "ask_name"}}});
        // 70: call mode for 42 and 43, paged by 41 only. 71: multicast to
        // the listener. 72: recorded, played to 42.
        account(20, "hoots", 1, "70");
        o.rows.push_back({"hoots", 1, {{"ext", "42 43"}, {"perm", "41"}, {"mode", "call"}, {"display", "Hall"}}});
        account(21, "hoots", 2, "71");
        o.rows.push_back({"hoots", 2, {{"ext", ""}, {"perm", "*"}, {"mode", "multicast"},
            {"ip", "127.0.0.1:" + std::to_string(multicast_listener->port)}, {"codec", "0"}}});
        account(22, "hoots", 3, "72");
        o.rows.push_back({"hoots", 3, {{"ext", "42"}, {"perm", "41"}, {"mode", "call"}, {"record", "true"}}});
        ASSERT_TRUE(d->start(o)) << d->error;
        // The prompts and tones, read when they play.
        std::filesystem::copy(test_support::prompts_dir(), d->dir(), std::filesystem::copy_options::recursive);
    }
    static void TearDownTestSuite()
    {
        d.reset();
        multicast_listener.reset();
    }

    // A phone on its own loopback address, registered when asked.
    static std::unique_ptr<phone> make_phone(std::string const& name, double hz, bool registered)
    {
        auto p = std::make_unique<phone>();
        EXPECT_TRUE(p->open(name, hz, d->sip_udp_port)) << p->sip.error;
        if (registered) {
            EXPECT_TRUE(p->register_afresh()) << p->sip.error;
        }
        return p;
    }

    // The phone calls the number; true once the exchange answered and the
    // ACK went out.
    static bool call(phone& p, std::string const& number) { return p.call(number); }

    // A call the exchange makes to the phone, answered at once.
    static std::optional<sip_text> answer_call(phone& p, std::chrono::milliseconds wait = 8000ms)
    {
        auto invite = p.sip.expect([&](sip_text const& m) {
            return m.method() == "INVITE" && p.calls_seen.insert(m.header("Call-ID")).second;
        }, wait);
        if (!invite)
            return invite;
        p.sip.send(test_support::answer(*invite, "200 OK", "t" + p.name, offer(p.media.port), p.name));
        p.daemon_rtp = audio_port(invite->body);
        p.call_id = invite->header("Call-ID");
        return invite;
    }

    static std::string in_dialog(phone const& p, std::string const& method, int cseq, std::string const& type,
        std::string const& body)
    {
        return p.in_dialog(method, cseq, type, body);
    }

    // Keys as INFO, each answered.
    static void press(phone& p, std::string const& keys) { ASSERT_TRUE(p.press(keys)) << p.name << " " << p.sip.error << d->output(); }

    static void hang_up(phone& p) { EXPECT_TRUE(p.hang_up()) << p.sip.error; }

    // The phones speak in real time and keep what they hear until the
    // condition holds or the time is up; true when it held.
    static bool talk(std::vector<phone*> const& phones, std::chrono::milliseconds limit,
        std::function<bool()> const& done)
    {
        return test_support::talk(phones, limit, done);
    }
};

// A wrong PIN is refused and the right one admits; the third wrong PIN of a
// call hangs it up.
TEST_F(Conferences, PinTriesAreCounted)
{
    auto p = make_phone("44", hz44, false);
    ASSERT_TRUE(call(*p, "80")) << p->sip.error << d->output();
    for (int i = 0; i < 2; i++)
        ASSERT_NO_FATAL_FAILURE(press(*p, "0000"));
    // Still up: a third wrong one ends the call.
    ASSERT_NO_FATAL_FAILURE(press(*p, "0000"));
    auto bye = p->sip.expect("BYE ", {}, 5000ms);
    ASSERT_TRUE(bye) << p->sip.error << d->output();
    p->sip.send(test_support::answer(*bye, "200 OK", "x"));
}

// Three members with PINs: each hears the two others and not itself; the
// entry and exit tones; the own mute, the chair's mute all and clear.
TEST_F(Conferences, ThreeMembersHearEachOther)
{
    auto p41 = make_phone("41", hz41, false);
    auto p42 = make_phone("42", hz42, false);
    auto p43 = make_phone("43", hz43, false);
    std::vector<phone*> const all = {p41.get(), p42.get(), p43.get()};
    ASSERT_TRUE(call(*p41, "80")) << p41->sip.error << d->output();
    ASSERT_TRUE(call(*p42, "80")) << p42->sip.error;
    ASSERT_TRUE(call(*p43, "80")) << p43->sip.error;
    // A wrong PIN first, then the moderator's and the users'.
    ASSERT_NO_FATAL_FAILURE(press(*p42, "1111"));
    ASSERT_NO_FATAL_FAILURE(press(*p41, "1234"));
    ASSERT_NO_FATAL_FAILURE(press(*p42, "5678"));

    auto hears = [](phone const& p, double f) { return p.recent(f) > 300; };
    auto mixed = [&]() {
        return hears(*p41, hz42) && hears(*p41, hz43) && hears(*p42, hz41) && hears(*p42, hz43) && hears(*p43, hz41) &&
            hears(*p43, hz42);
    };
    // 43 enters while 41 and 42 talk: they hear the entry tone.
    bool ding_heard = false;
    ASSERT_TRUE(talk(all, 20000ms, [&]() {
        if (p43->sent == 5)
            press(*p43, "5678");
        ding_heard = ding_heard || (hears(*p41, ding) && p41->recent(ding, 200) > 1000);
        return mixed();
    })) << d->output();
    EXPECT_TRUE(ding_heard);
    // Nobody hears its own voice.
    talk(all, 1000ms, [] { return false; });
    EXPECT_LT(p41->recent(hz41, 800), 150);
    EXPECT_LT(p42->recent(hz42, 800), 150);
    EXPECT_LT(p43->recent(hz43, 800), 150);
    EXPECT_GT(p41->recent(hz42, 800), 300);

    // *1 mutes 42's own line, *2 lets it back.
    int ticks = 0;
    ASSERT_NO_FATAL_FAILURE(press(*p42, "*1"));
    EXPECT_TRUE(talk(all, 5000ms, [&] { return ++ticks > 30 && !hears(*p41, hz42) && !hears(*p43, hz42); }));
    ASSERT_NO_FATAL_FAILURE(press(*p42, "*2"));
    EXPECT_TRUE(talk(all, 5000ms, [&] { return hears(*p41, hz42) && hears(*p43, hz42); }));

    // *7 of a participant does nothing; of the chair it leaves only the
    // chair heard; *8 opens the conference again.
    ASSERT_NO_FATAL_FAILURE(press(*p42, "*7"));
    ticks = 0;
    EXPECT_FALSE(talk(all, 1500ms, [&] { return ++ticks > 30 && !hears(*p41, hz42); }));
    ASSERT_NO_FATAL_FAILURE(press(*p41, "*7"));
    ticks = 0;
    EXPECT_TRUE(talk(all, 5000ms, [&] {
        return ++ticks > 30 && !hears(*p41, hz42) && !hears(*p43, hz42) && hears(*p42, hz41) && hears(*p43, hz41);
    }));
    ASSERT_NO_FATAL_FAILURE(press(*p41, "*8"));
    EXPECT_TRUE(talk(all, 5000ms, mixed));

    // 43 leaves: the others hear the exit tone.
    hang_up(*p43);
    std::vector<phone*> const two = {p41.get(), p42.get()};
    EXPECT_TRUE(talk(two, 5000ms, [&] { return p41->recent(dong, 200) > 1000 || p42->recent(dong, 200) > 1000; }));

    // The chair's *9 hangs up every other member; the chair stays.
    ASSERT_NO_FATAL_FAILURE(press(*p41, "*9"));
    auto bye = p42->sip.expect("BYE ", {}, 5000ms);
    ASSERT_TRUE(bye) << p42->sip.error << d->output();
    p42->sip.send(test_support::answer(*bye, "200 OK", "x"));
    EXPECT_TRUE(p41->sip.silent_for(300ms));
    hang_up(*p41);
}

// A PIN ended with "#" joins (the key comes while the confirmation plays),
// and a room set open joins without a PIN although PINs are stored in it:
// each time the two members hear each other.
TEST_F(Conferences, PoundEndedPinAndOpenRoomJoin)
{
    struct row {
        char const* what;
        char const* room;
        char const* first;
        char const* second;
    } const rows[] = {
        {"PINs ended with #", "80", "5678#", "1234#"},
        {"open room with PINs stored", "83", "", ""},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        auto p41 = make_phone("41", hz41, false);
        auto p42 = make_phone("42", hz42, false);
        ASSERT_TRUE(call(*p41, r.room)) << p41->sip.error << d->output();
        if (*r.first) {
            ASSERT_NO_FATAL_FAILURE(press(*p41, r.first));
        }
        ASSERT_TRUE(call(*p42, r.room)) << p42->sip.error;
        if (*r.second) {
            ASSERT_NO_FATAL_FAILURE(press(*p42, r.second));
        }
        EXPECT_TRUE(talk({p41.get(), p42.get()}, 20000ms, [&] {
            return p41->recent(hz42) > 300 && p42->recent(hz41) > 300;
        })) << d->output();
        hang_up(*p41);
        hang_up(*p42);
    }
}

// A recorded name belongs to its conference and is wiped when the last
// member leaves.
TEST_F(Conferences, NamesAreWipedWithTheLastMember)
{
    auto p = make_phone("43", hz43, false);
    ASSERT_TRUE(call(*p, "82")) << p->sip.error << d->output();
    namespace fs = std::filesystem;
    auto names = [] {
        int n = 0;
        for (auto const& e : fs::directory_iterator(d->dir() + "/recordings"))
            n += e.path().filename().string().rfind("conf", 0) == 0 && e.path().filename().string().rfind("conference", 0) != 0;
        return n;
    };
    fs::create_directories(d->dir() + "/recordings");
    int const before = names();
    // The name question and its beep, then the name, then "#".
    ASSERT_TRUE(talk({p.get()}, 15000ms, [&] { return p->recent(1000, 100) > 2000; })) << d->output();
    talk({p.get()}, 1000ms, [] { return false; });
    ASSERT_NO_FATAL_FAILURE(press(*p, "#"));
    EXPECT_TRUE(talk({p.get()}, 10000ms, [&] { return names() > before; })) << d->output();
    hang_up(*p);
    auto const until = clock_type::now() + 5s;
    while (names() > before && clock_type::now() < until)
        p->sip.silent_for(50ms);
    EXPECT_EQ(names(), before);
}

// Call mode: the members' phones are called with the auto-answer hint; the
// page begins 3 s after the calls went out when a member does not answer.
// A caller without the right is refused with 403 and nobody is called.
TEST_F(Conferences, LivePageToAutoAnsweredMembers)
{
    auto p41 = make_phone("41", hz41, false);
    auto p42 = make_phone("42", 0, true);
    auto p43 = make_phone("43", 0, true);
    auto p44 = make_phone("44", hz44, false);

    p44->sip.new_call();
    p44->sip.send("INVITE sip:70@localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                  "Max-Forwards: 70\r\nFrom: <sip:44@localhost>;tag={tag}\r\nTo: <sip:70@localhost>\r\n"
                  "Call-ID: {call-id}\r\nCSeq: 1 INVITE\r\nContact: <sip:44@{host}>\r\n"
                  "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" + offer(p44->media.port));
    auto refused = p44->sip.expect([](sip_text const& m) { return m.status() >= 200; }, 5000ms);
    ASSERT_TRUE(refused) << p44->sip.error << d->output();
    EXPECT_EQ(refused->status(), 403);
    EXPECT_TRUE(p42->sip.silent_for(500ms)) << p42->sip.skipped.back().raw;

    ASSERT_TRUE(call(*p41, "70")) << p41->sip.error << d->output();
    auto const called = clock_type::now();
    auto invite42 = answer_call(*p42);
    ASSERT_TRUE(invite42) << p42->sip.error << d->output();
    // The auto-answer hint of the ring tones ("intercom").
    EXPECT_EQ(invite42->header("Answer-Mode"), "Auto") << invite42->raw;
    EXPECT_NE(invite42->header("From").find("Hall"), std::string::npos) << invite42->raw;
    // 43 rings and never answers.
    auto invite43 = p43->sip.expect("INVITE ");
    ASSERT_TRUE(invite43) << p43->sip.error;
    p43->sip.send(test_support::answer(*invite43, "180 Ringing", "t43"));

    std::vector<phone*> const both = {p41.get(), p42.get()};
    clock_type::time_point tone_at {};
    bool caller_tone = false;
    ASSERT_TRUE(talk(both, 10000ms, [&] {
        if (tone_at == clock_type::time_point {} && p42->recent(page_high, 100) > 1000)
            tone_at = clock_type::now();
        caller_tone = caller_tone || p41->recent(page_high, 100) > 1000;
        return tone_at != clock_type::time_point {} && p42->recent(hz41) > 1000;
    })) << d->output();
    auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(tone_at - called);
    EXPECT_GE(waited.count(), 2500);
    EXPECT_LT(waited.count(), 6000);
    // The caller hears the begin tone too, to know when to speak.
    EXPECT_TRUE(caller_tone);

    // The caller's hang-up: the end tone, then the member's call ends.
    hang_up(*p41);
    auto cancel = p43->sip.expect("CANCEL ", {}, 5000ms);
    EXPECT_TRUE(cancel) << p43->sip.error << d->output();
    EXPECT_TRUE(talk({p42.get()}, 5000ms, [&] { return p42->recent(dong, 100) > 1000; })) << d->output();
    auto bye = p42->sip.expect("BYE ", {}, 5000ms);
    ASSERT_TRUE(bye) << p42->sip.error << d->output();
    p42->sip.send(test_support::answer(*bye, "200 OK", "x"));
}

// Two members answer a live page: whenever their begin tones end, each
// hears the caller's voice for five seconds, ten times out of ten. The
// fault this guards left the second member with nothing (0 of 50 tenths);
// a loaded machine under ThreadSanitizer drops a few tenths (44 of 50 seen
// with four tests at once on two cores), so seven in ten is the bar.
TEST_F(Conferences, LivePageReachesEveryAnsweringMember)
{
    for (int run = 0; run < 10; run++) {
        SCOPED_TRACE(run);
        auto p41 = make_phone("41", hz41, false);
        auto p42 = make_phone("42", 0, true);
        auto p43 = make_phone("43", 0, true);
        ASSERT_TRUE(call(*p41, "70")) << p41->sip.error << d->output();
        ASSERT_TRUE(answer_call(*p42)) << p42->sip.error << d->output();
        ASSERT_TRUE(answer_call(*p43)) << p43->sip.error << d->output();
        // Every 100 ms from the first voice a member hears: whether packets
        // came and carried the voice.
        struct listener {
            phone* p;
            clock_type::time_point next {};
            size_t size = 0;
            int windows = 0, voiced = 0;
        };
        std::vector<listener> members = {{p42.get()}, {p43.get()}};
        auto const heard_enough = [&] {
            bool all = true;
            for (listener& m : members) {
                auto const now = clock_type::now();
                if (m.next == clock_type::time_point {}) {
                    if (m.p->recent(hz41, 100) > 1000) {
                        m.next = now + 100ms;
                        m.size = m.p->heard.size();
                    }
                } else if (now >= m.next && m.windows < 50) {
                    m.windows++;
                    m.voiced += m.p->heard.size() >= m.size + 400 && m.p->recent(hz41, 100) > 500;
                    m.size = m.p->heard.size();
                    m.next += 100ms;
                }
                all = all && m.windows >= 50;
            }
            return all;
        };
        EXPECT_TRUE(talk({p41.get(), p42.get(), p43.get()}, 15000ms, heard_enough)) << d->output();
        for (listener const& m : members)
            EXPECT_GE(m.voiced, 35) << m.p->name << " heard the page in " << m.voiced << " of " << m.windows
                                    << " tenths of a second";
        hang_up(*p41);
        for (phone* p : {p42.get(), p43.get()}) {
            auto bye = p->sip.expect("BYE ", {}, 5000ms);
            ASSERT_TRUE(bye) << p->sip.error << d->output();
            p->sip.send(test_support::answer(*bye, "200 OK", "x"));
        }
    }
}

// The caller hears the begin tone whatever the members do: all answer at
// once (the page starts before the 3 s are up), or all refuse (the page
// starts at once with nobody to hear it).
TEST_F(Conferences, CallerHearsTheBeginTone)
{
    struct row {
        char const* what;
        bool answer, caller_sends;
    } const rows[] = {
        {"all answer", true, true},
        {"all refuse", false, true},
        {"all answer, the caller sends nothing", true, false},
        {"all refuse, the caller sends nothing", false, false},
        {"none answers in time", false, true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        bool const answer = r.answer;
        bool const ringing = std::string(r.what) == "none answers in time";
        auto p41 = make_phone("41", hz41, false);
        p41->sends = r.caller_sends;
        auto p42 = make_phone("42", 0, true);
        auto p43 = make_phone("43", 0, true);
        ASSERT_TRUE(call(*p41, "70")) << p41->sip.error << d->output();
        auto const called = clock_type::now();
        for (phone* p : {p42.get(), p43.get()}) {
            if (answer) {
                ASSERT_TRUE(answer_call(*p)) << p->sip.error << d->output();
                continue;
            }
            auto invite = p->sip.expect("INVITE ");
            ASSERT_TRUE(invite) << p->sip.error;
            p->sip.send(test_support::answer(*invite, ringing ? "180 Ringing" : "486 Busy Here", "t" + p->name));
        }
        clock_type::time_point tone_at {};
        EXPECT_TRUE(talk({p41.get()}, 6000ms, [&] {
            if (p41->recent(page_high, 100) > 1000)
                tone_at = clock_type::now();
            return tone_at != clock_type::time_point {};
        })) << d->output();
        auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(tone_at - called).count();
        if (ringing)
            EXPECT_GE(waited, 2500);
        else
            EXPECT_LT(waited, 2500);
        hang_up(*p41);
        if (answer)
            for (phone* p : {p42.get(), p43.get()}) {
                auto bye = p->sip.expect("BYE ", {}, 5000ms);
                ASSERT_TRUE(bye) << p->sip.error << d->output();
                p->sip.send(test_support::answer(*bye, "200 OK", "x"));
            }
    }
}

// Multicast mode: the caller's voice goes to the group address.
TEST_F(Conferences, MulticastPageReachesTheGroup)
{
    auto p41 = make_phone("41", hz41, false);
    ASSERT_TRUE(call(*p41, "71")) << p41->sip.error << d->output();
    std::vector<int16_t> got;
    auto const until = clock_type::now() + 10s;
    bool voice = false, tone = false, caller_tone = false;
    int n = 0;
    while (clock_type::now() < until && !(voice && tone && caller_tone)) {
        p41->media.send_to(p41->daemon_rtp, tone_packet(hz41, n++, 41));
        auto packet = multicast_listener->receive(20ms);
        for (size_t i = 12; i < packet.size(); i++)
            got.push_back(ulaw2linear[packet[i]]);
        size_t const k = std::min(got.size(), size_t(800));
        tone = tone || level_at(got.data() + got.size() - k, k, page_high) > 1000;
        voice = voice || level_at(got.data() + got.size() - k, k, hz41) > 1000;
        for (;;) {
            auto back = p41->media.receive(0ms);
            if (back.size() <= 12)
                break;
            for (size_t i = 12; i < back.size(); i++)
                p41->heard.push_back(ulaw2linear[back[i]]);
        }
        caller_tone = caller_tone || p41->recent(page_high, 100) > 1000;
    }
    EXPECT_TRUE(tone) << d->output();
    EXPECT_TRUE(voice);
    EXPECT_TRUE(caller_tone);
    hang_up(*p41);
}

// Two pages recorded while the member does not answer are played one after
// the other, oldest first, each on its own call; each is then deleted.
TEST_F(Conferences, RecordedPagesPlayOldestFirst)
{
    auto p42 = make_phone("42", 0, true);
    double const voices[] = {700, 1250};
    for (double v : voices) {
        auto p41 = make_phone("41", v, false);
        ASSERT_TRUE(call(*p41, "72")) << p41->sip.error << d->output();
        talk({p41.get()}, 1500ms, [] { return false; });
        hang_up(*p41);
    }
    for (double v : voices) {
        SCOPED_TRACE(v);
        auto invite = answer_call(*p42, 10000ms);
        ASSERT_TRUE(invite) << p42->sip.error << d->output();
        double const other = v == voices[0] ? voices[1] : voices[0];
        bool wrong = false;
        EXPECT_TRUE(talk({p42.get()}, 8000ms, [&] {
            wrong = wrong || p42->recent(other, 200) > 1000;
            return p42->recent(v, 200) > 1000;
        })) << d->output();
        EXPECT_FALSE(wrong);
        auto bye = p42->sip.expect("BYE ", {}, 10000ms);
        ASSERT_TRUE(bye) << p42->sip.error << d->output();
        p42->sip.send(test_support::answer(*bye, "200 OK", "x"));
    }
}

// A real soft phone: paging a multicast group it hears the begin tone; in
// a room it hears the other member, who hears its voice.
TEST_F(Conferences, SoftPhonePagesAndJoinsARoom)
{
    REQUIRE_TOOL(test_support::baresip);
    namespace fs = std::filesystem;
    std::string const base = d->root() + "/phones";
    fs::create_directories(base);
    test_support::soft_phone_audio audio;
    audio.source = base + "/tone44.wav";
    audio.record = base + "/heard44";
    audio.codecs = "PCMU";
    ASSERT_TRUE(test_support::write_wav(audio.source, test_support::tone(test_support::caller_hz, 8000), 8000));
    test_support::soft_phone p44;
    ASSERT_TRUE(p44.start(base + "/44", "44", "", d->sip_udp_port, audio));
    ASSERT_NE(p44.wait_for("registered successfully", 10000ms), std::string::npos) << p44.output() << d->output();

    // The loudest 100 ms of a frequency in the recording of the phone's
    // latest call (one file per call, named by its start); the most found
    // until the deadline or `enough`.
    auto heard_at = [&](double hz, std::chrono::milliseconds limit, double enough) {
        double most = 0;
        auto const until = clock_type::now() + limit;
        while (clock_type::now() < until && most < enough) {
            std::string latest;
            for (auto const& e : fs::directory_iterator(audio.record)) {
                std::string const name = e.path().string();
                if (name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0 && name > latest)
                    latest = name;
            }
            auto const w = test_support::read_wav(latest);
            for (size_t at = 0; at + 800 <= w.samples.size(); at += 400)
                most = std::max(most, level_at(w.samples.data() + at, 800, hz));
            multicast_listener->receive(50ms);
        }
        return most;
    };

    p44.command("/dial sip:71@localhost");
    ASSERT_NE(p44.wait_for("Call established", 10000ms), std::string::npos) << p44.output() << d->output();
    EXPECT_GT(heard_at(page_high, 8000ms, 1000), 1000) << p44.output() << d->output();
    p44.command("/hangup");

    // Room 81: no PIN, no tones.
    auto p42 = make_phone("42", hz42, false);
    size_t const at = p44.output().size();
    p44.command("/dial sip:81@localhost");
    ASSERT_NE(p44.wait_for("Call established: sip:81", 10000ms, at), std::string::npos) << p44.output() << d->output();
    ASSERT_TRUE(call(*p42, "81")) << p42->sip.error << d->output();
    EXPECT_TRUE(talk({p42.get()}, 10000ms, [&] { return p42->recent(test_support::caller_hz) > 1000; })) << d->output();
    EXPECT_GT(heard_at(hz42, 8000ms, 1000), 1000) << p44.output();
    hang_up(*p42);
}

} // namespace
