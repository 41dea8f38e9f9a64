// Star codes that act on calls, through one real daemon with scripted phones
// that speak PCMU tones: 41 talks with 42, and 43 listens (hears both, is
// heard by nobody), teaches (heard by 42 alone) or barges in (all hear each
// other). A held call parked by code hears music, is retrieved by the orbit
// typed on the keypad, and a parked call left waiting rings its parker again.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "media/codec.h"
#include "tests/support/call_audio.h"
#include "tests/support/daemon.h"
#include "tests/support/prompt_heard.h"
#include "tests/support/rtp_phone.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/scripted_phone.h"
#include "tests/support/soft_phone.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::rtp_phone;
using test_support::sip_peer;
using test_support::sip_text;
using clock_type = std::chrono::steady_clock;

constexpr double hz41 = 350, hz42 = 1000, hz43 = 1450;

std::string offer(int port, char const* direction = "") { return test_support::pcmu_offer_on(port, direction); }

using phone = test_support::scripted_phone;

std::unique_ptr<daemon_process> d;

class CallCodes : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        d = std::make_unique<daemon_process>();
        daemon_process::options o;
        o.settings["allow_empty_passwords"] = "true";
        o.rows = {{"domains", 1,
                      {{"name", "localhost"}, {"code_barge", "*81"}, {"code_teach", "*82"}, {"code_listen", "*83"},
                          {"code_park", "*85"}, {"code_retrieve", "*86"}, {"code_cfr", "*70"}, {"code_dnde", "*78"},
                          {"code_cfae", "*71"}, {"code_cfad", "*72"}, {"code_vme", "*95"}, {"code_vmd", "*96"}, {"code_pickup", "*87"}}},
            {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}}};
        std::vector<std::vector<std::pair<std::string, std::string>>> const columns = {
            {{"orbits", "700"}},
            {{"mb_pin", "1234"}, {"vm_indicator", "2/0"}},
            {{"barge", "42"}, {"teach", "42"}, {"listen", "42"}, {"orbits", "*"}},
        };
        for (int i = 0; i < 3; i++) {
            std::string const id = std::to_string(i + 1), n = std::to_string(41 + i);
            o.rows.push_back({"users", i + 1, {{"alias", id}, {"domain", "1"}, {"type", "extensions"}, {"id", id}}});
            o.rows.push_back({"user_alias", i + 1, {{"user", id}, {"domain", "1"}, {"name", n}, {"display", n}}});
            std::vector<std::pair<std::string, std::string>> e = {{"password", ""}, {"mb_enable", "false"}};
            e.insert(e.end(), columns[size_t(i)].begin(), columns[size_t(i)].end());
            o.rows.push_back({"extensions", i + 1, e});
        }
        // 700 waits for ever; 701 reminds its parker after a second.
        for (int i = 0; i < 2; i++) {
            std::string const user = std::to_string(10 + i), row = std::to_string(i + 1), n = std::to_string(700 + i);
            o.rows.push_back({"users", 10 + i, {{"alias", user}, {"domain", "1"}, {"type", "orbits"}, {"id", row}}});
            o.rows.push_back({"user_alias", 10 + i, {{"user", user}, {"domain", "1"}, {"name", n}, {"display", n}}});
            o.rows.push_back({"orbits", i + 1, {{"reminder", i == 0 ? "false" : "1"}}});
        }
        ASSERT_TRUE(d->start(o)) << d->error;
        std::filesystem::copy(test_support::prompts_dir(), d->dir(), std::filesystem::copy_options::recursive);
    }
    static void TearDownTestSuite() { d.reset(); }

    static std::unique_ptr<phone> make_phone(std::string const& name, double hz)
    {
        auto p = std::make_unique<phone>();
        EXPECT_TRUE(p->open(name, hz, d->sip_udp_port)) << p->sip.error;
        EXPECT_TRUE(p->register_afresh()) << p->sip.error;
        return p;
    }

    // The exchange's next new call to the phone, answered.
    static bool answer_call(phone& p)
    {
        auto invite = p.sip.expect("INVITE ", {}, 8000ms);
        if (!invite)
            return false;
        p.sip.send(test_support::answer(*invite, "200 OK", "t" + p.name, offer(p.media.port), p.name));
        p.daemon_rtp = test_support::audio_port(invite->body);
        // The dialog as the called side sees it, for a hang-up of its own.
        std::string const contact = invite->header("Contact");
        p.uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
        p.from = invite->header("To") + ";tag=t" + p.name;
        p.to = invite->header("From");
        p.call_id = invite->header("Call-ID");
        return bool(p.sip.expect("ACK ", {}, 5000ms));
    }

    // 41 calls 42, who answers.
    static bool talk_41_42(phone& a, phone& b)
    {
        a.invite("42");
        return answer_call(b) && a.answered();
    }

    // A phone's own second line, on its address.
    static bool second_line(phone& line, phone const& of)
    {
        line.name = of.name;
        line.sip.source = of.sip.source;
        return line.sip.open(sip_peer::udp, AF_INET, d->sip_udp_port);
    }
};

// Who hears whom once 43 joined 41's call with 42 by each code.
TEST_F(CallCodes, ListenTeachAndBargeGiveTheirMedia)
{
    struct row {
        char const* code;
        bool tapper_hears_41, tapper_hears_42, heard_by_41, heard_by_42;
    } const rows[] = {
        {"*8342", true, true, false, false},
        {"*8242", true, true, false, true},
        {"*8142", true, true, true, true},
    };
    constexpr double loud = 400;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.code);
        auto a = make_phone("41", hz41);
        auto b = make_phone("42", hz42);
        auto c = make_phone("43", hz43);
        ASSERT_TRUE(talk_41_42(*a, *b)) << d->output();
        ASSERT_TRUE(c->call(r.code)) << c->sip.error << "\n" << d->output();
        test_support::talk({a.get(), b.get(), c.get()}, 1600ms);
        EXPECT_EQ(c->recent(hz41, 800) > loud, r.tapper_hears_41) << c->recent(hz41, 800);
        EXPECT_EQ(c->recent(hz42, 800) > loud, r.tapper_hears_42) << c->recent(hz42, 800);
        EXPECT_EQ(a->recent(hz43, 800) > loud, r.heard_by_41) << a->recent(hz43, 800);
        EXPECT_EQ(b->recent(hz43, 800) > loud, r.heard_by_42) << b->recent(hz43, 800);
        // The call itself goes on between its parties (mixed now, its first
        // frames may come late on a busy machine: a lower bar).
        EXPECT_GT(a->recent(hz42, 800), loud / 4);
        EXPECT_GT(b->recent(hz41, 800), loud / 4);
        EXPECT_TRUE(c->hang_up());
        EXPECT_TRUE(a->hang_up());
        EXPECT_TRUE(b->sip.expect("BYE ", {}, 5000ms));
    }
}

// Whichever party of the joined call hangs up, the call ends for the one
// who joined it too, in every mode.
TEST_F(CallCodes, TheTapEndsWithTheCallItJoined)
{
    struct row {
        char const* code;
        char const* leaves;
    } const rows[] = {
        {"*8142", "41"},
        {"*8142", "42"},
        {"*8242", "41"},
        {"*8242", "42"},
        {"*8342", "41"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(std::string(r.code) + ", " + r.leaves + " hangs up");
        auto a = make_phone("41", hz41);
        auto b = make_phone("42", hz42);
        auto c = make_phone("43", hz43);
        ASSERT_TRUE(talk_41_42(*a, *b)) << d->output();
        ASSERT_TRUE(c->call(r.code)) << c->sip.error << "\n" << d->output();
        phone& leaving = std::string(r.leaves) == "41" ? *a : *b;
        phone& staying = std::string(r.leaves) == "41" ? *b : *a;
        EXPECT_TRUE(leaving.hang_up()) << leaving.sip.error;
        EXPECT_TRUE(staying.sip.expect("BYE ", {}, 5000ms)) << d->output();
        auto bye = c->sip.expect("BYE ", {}, 5000ms);
        ASSERT_TRUE(bye) << "the tapping phone stays in a call that has ended\n" << d->output();
        c->sip.send(test_support::answer(*bye, "200 OK", "x", "", "43"));
    }
}

// 41 holds 42 and parks the call by code on its orbit 700: 42 hears music;
// 43 dials the retrieve code, types 700 on the keypad and talks with 42.
// Parked on 701, the call rings 41 again after a second.
TEST_F(CallCodes, ParkWithMusicRetrieveByKeypadAndTheReminder)
{
    for (char const* orbit : {"", "701"}) {
        SCOPED_TRACE(orbit);
        auto a = make_phone("41", hz41);
        auto b = make_phone("42", hz42);
        ASSERT_TRUE(talk_41_42(*a, *b)) << d->output();
        int const cseq = ++a->cseq;
        a->sip.send(a->in_dialog("INVITE", cseq, "application/sdp", offer(a->media.port, "a=sendonly\r\n")));
        ASSERT_TRUE(a->sip.expect("SIP/2.0 200", {{"CSeq", std::to_string(cseq) + " INVITE"}})) << d->output();
        a->sip.send(a->in_dialog("ACK", cseq));

        phone code;
        ASSERT_TRUE(second_line(code, *a));
        ASSERT_TRUE(code.call(std::string("*85") + orbit)) << d->output();
        // The held line ends; the parked party hears the music.
        auto bye = a->sip.expect("BYE ", {}, 8000ms);
        ASSERT_TRUE(bye) << d->output();
        a->sip.send(test_support::answer(*bye, "200 OK", "x", "", "41"));
        test_support::talk({b.get()}, 1000ms);
        double energy = 0;
        for (int16_t v : b->heard)
            energy += std::abs(int(v));
        ASSERT_FALSE(b->heard.empty());
        EXPECT_GT(energy / double(b->heard.size()), 100.0) << "silence in the orbit";

        if (std::string(orbit).empty()) {
            auto c = make_phone("43", hz43);
            ASSERT_TRUE(c->call("*86")) << d->output();
            ASSERT_TRUE(c->press("700")) << d->output();
            test_support::talk({b.get(), c.get()}, 1600ms);
            EXPECT_GT(c->recent(hz42, 800), 400.0);
            EXPECT_GT(b->recent(hz43, 800), 400.0);
            EXPECT_TRUE(c->hang_up());
        } else {
            // The reminder rings the parker with the parked call.
            auto reminder = a->sip.expect("INVITE ", {}, 8000ms);
            ASSERT_TRUE(reminder) << d->output();
            a->sip.send(test_support::answer(*reminder, "200 OK", "r41", offer(a->media.port), "41"));
            a->daemon_rtp = test_support::audio_port(reminder->body);
            ASSERT_TRUE(a->sip.expect("ACK ", {}, 5000ms));
            test_support::talk({a.get(), b.get()}, 1600ms);
            EXPECT_GT(a->recent(hz42, 800), 400.0);
            EXPECT_GT(b->recent(hz41, 800), 400.0);
            std::string const contact = reminder->header("Contact");
            std::string const target = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
            a->sip.send("BYE " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                        "Max-Forwards: 70\r\nFrom: " + reminder->header("To") + ";tag=r41\r\nTo: "
                + reminder->header("From") + "\r\nCall-ID: " + reminder->header("Call-ID")
                + "\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n");
        }
        EXPECT_TRUE(b->sip.expect("BYE ", {}, 8000ms)) << d->output();
    }
}

// 41's phone takes over extension 42 with 42's PIN: the phone is told of
// 42's mailbox, and 42's row names 41 as its seat.
TEST_F(CallCodes, HotDeskingMovesTheLampToTheNewPhone)
{
    auto a = make_phone("41", hz41);
    phone code;
    ASSERT_TRUE(second_line(code, *a));
    ASSERT_TRUE(code.call("*70")) << d->output();
    ASSERT_TRUE(code.press("421234")) << d->output();
    auto lamp = a->sip.expect(
        [](sip_text const& m) {
            return m.method() == "NOTIFY" && m.body.find("Message-Account: sip:42@localhost") != std::string::npos;
        },
        8000ms);
    ASSERT_TRUE(lamp) << a->sip.error << "\n" << d->output();
    EXPECT_NE(lamp->body.find("Messages-Waiting: yes"), std::string::npos) << lamp->body;
    std::string row;
    auto const until = clock_type::now() + 10s;
    while (row.find("<cfr>41</cfr>") == std::string::npos && clock_type::now() < until && poll(nullptr, 0, 50) == 0)
        row = d->read_file("extensions/2.xml");
    EXPECT_NE(row.find("<cfr>41</cfr>"), std::string::npos) << row;
    // The same again signs the phone out: calls to 42 ring 42 again.
    ASSERT_TRUE(code.call("*70")) << d->output();
    ASSERT_TRUE(code.press("421234")) << d->output();
    auto const back = clock_type::now() + 10s;
    while (row.find("<cfr>41</cfr>") != std::string::npos && clock_type::now() < back && poll(nullptr, 0, 50) == 0)
        row = d->read_file("extensions/2.xml");
    EXPECT_EQ(row.find("<cfr>41</cfr>"), std::string::npos) << row;
}

// How closely the prompt file's loudest fifth of a second appears in what
// the phone heard: the best normalised correlation at any offset.
double prompt_match(std::vector<int16_t> const& heard, std::string const& prompt)
{
    test_support::prompt_heard match(prompt, SIZE_MAX);
    match.in(heard, 2);
    return match.best;
}

// 43 dials each code: the exchange answers, plays the confirmation (told
// by its waveform in what the phone hears) and hangs up; 43's row on disk
// holds what the codes set.
TEST_F(CallCodes, SettingCodesAreHeardAndStored)
{
    struct row {
        char const* code;
        char const* prompt;
    } const rows[] = {
        {"*78", "code_dnde.wav"},
        {"*72", "code_cfad.wav"},
        {"*71-0777", "code_cf2.wav"},
        {"*96", "code_vmd.wav"},
        // Voicemail by e-mail needs an address.
        {"*95", "code_unavailable.wav"},
    };
    auto c = make_phone("43", 0);
    for (auto const& r : rows) {
        SCOPED_TRACE(r.code);
        ASSERT_TRUE(c->call(r.code)) << d->output();
        std::vector<int16_t> heard;
        std::optional<sip_text> bye;
        auto const until = clock_type::now() + 15s;
        while (!bye && clock_type::now() < until) {
            c->media.send_to(c->daemon_rtp, test_support::pcmu_tone_packet(0, c->sent++, 0x43));
            for (auto packet = c->media.receive(20ms); packet.size() > 12; packet = c->media.receive(0ms))
                for (size_t i = 12; i < packet.size(); i++)
                    heard.push_back(ulaw2linear[packet[i]]);
            bye = c->sip.expect("BYE ", {}, 1ms);
        }
        ASSERT_TRUE(bye) << d->output();
        c->sip.send(test_support::answer(*bye, "200 OK", "x", "", "43"));
        EXPECT_GT(prompt_match(heard, r.prompt), 0.8);
        // Another prompt does not pass for this one.
        EXPECT_LT(prompt_match(heard, std::string(r.prompt) == "code_dnde.wav" ? "code_vmd.wav" : "code_dnde.wav"), 0.6);
    }
    std::string stored;
    auto const until = clock_type::now() + 10s;
    while (stored.find("<vmail_option>keep</vmail_option>") == std::string::npos && clock_type::now() < until
        && poll(nullptr, 0, 50) == 0)
        stored = d->read_file("extensions/3.xml");
    for (char const* column :
        {"<dnd>true</dnd>", "<cfa>0777</cfa>", "<vmail_option>keep</vmail_option>", "<email_vmail>none</email_vmail>"})
        EXPECT_NE(stored.find(column), std::string::npos) << column << "\n" << stored;
}

// 41's call rings 42; 43 picks it up with the code once it has rung its
// second, and talks with 41.
TEST_F(CallCodes, PickupTalksWithTheCaller)
{
    auto a = make_phone("41", hz41);
    auto b = make_phone("42", hz42);
    auto c = make_phone("43", hz43);
    a->invite("42");
    auto rung = b->sip.expect("INVITE ", {}, 8000ms);
    ASSERT_TRUE(rung) << d->output();
    b->sip.send(test_support::answer(*rung, "180 Ringing", "t42", "", "42"));
    bool taken = false;
    auto const until = clock_type::now() + 5s;
    while (!taken && clock_type::now() < until) {
        taken = c->call("*87");
        if (!taken)
            poll(nullptr, 0, 100);
    }
    ASSERT_TRUE(taken) << d->output();
    ASSERT_TRUE(a->answered()) << d->output();
    EXPECT_TRUE(b->sip.expect("CANCEL ", {}, 5000ms));
    test_support::talk({a.get(), c.get()}, 1600ms);
    EXPECT_GT(a->recent(hz43, 800), 400.0);
    EXPECT_GT(c->recent(hz41, 800), 400.0);
    EXPECT_TRUE(c->hang_up());
    EXPECT_TRUE(a->sip.expect("BYE ", {}, 5000ms));
}

} // namespace
