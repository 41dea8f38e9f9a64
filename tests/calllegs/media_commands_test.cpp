// The media-path commands as the call-control half sends them: whole
// envelopes through the SIP-server end's dispatcher, acting on the legs of
// the table.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/ssoap.h"
#include "foundation/timeout.h"
#include "foundation/trace.h"
#include "media/audiofile.h"
#include "media/sconf.h"
#include "tests/calllegs/leg_test_support.h"
#include "tests/support/log_capture.h"

using namespace leg_test;

namespace {

void media_commands_deliver(std::string const& element)
{
    std::string const envelope
        = std::string(bus_envelope_start) + bus_body_start + element + bus_body_end + bus_envelope_end;
    handle_ssoap(str(envelope.c_str()));
}

bool logged(std::string const& needle) { return test_support::logged_containing(needle); }

std::set<int> dests(int n) { return call_ports[n].rtp_dests; }

class media_commands : public ::testing::Test {
protected:
    int a = -1, b = -1, c = -1, spare = -1;
    void SetUp() override
    {
        reset_table();
        drain_bus();
        log_up = true;
        level = 9;
        log_enabled[2] = true;
        {
            mutex_lock l(log_mutex);
            log_entries.clear();
        }
        a = leg("cmd-a");
        b = leg("cmd-b");
        c = leg("cmd-c");
        // A slot that was a leg and is free again.
        spare = leg("cmd-gone");
        call_port::erase_call_port(spare);
        drain_bus();
    }
    void TearDown() override
    {
        reset_table();
        drain_bus();
        confmixs.clear();
        log_up = false;
    }
    int leg(char const* id)
    {
        int const n = allocate_call_port(str(id), str("tag"));
        EXPECT_GE(n, 0);
        EXPECT_TRUE(call_ports[n].init(str(id)));
        return n;
    }
    std::string num(int n) { return std::to_string(n); }
};

// Which legs hear which after ConnectCalls: a set of legs becomes a mesh,
// names that resolve to nothing are skipped, a free slot stops it all.
TEST_F(media_commands, connect_calls_builds_the_mesh_of_the_named_legs)
{
    struct connect_case {
        std::string name;
        std::string body; // the CallID elements
        std::vector<std::set<int>> before; // a, b, c
        std::vector<std::set<int>> after;
        bool stopped;
    };
    std::string const A = num(a), B = num(b), C = num(c);
    auto id = [](std::string const& t) { return "<CallID>" + t + "</CallID>"; };
    std::vector<connect_case> const cases = {
        {"two slots", id(A) + id(B), {{}, {}, {}}, {{b}, {a}, {}}, false},
        {"three slots", id(A) + id(B) + id(C), {{}, {}, {}}, {{b, c}, {a, c}, {a, b}}, false},
        {"one leg and an empty text", id(A) + id(""), {{b}, {}, {}}, {{}, {}, {}}, false},
        {"by Call-ID, with prefix, named twice", "<sns:CallID>cmd-a</sns:CallID>" + id(B) + id(A), {{}, {}, {}},
            {{b}, {a}, {}}, false},
        {"out of range and unknown names are skipped", id("600") + id("-1") + id("nobody") + id(A) + id(B),
            {{}, {}, {}}, {{b}, {a}, {}}, false},
        {"a leg outside the set loses its role", id(A) + id(B), {{c}, {}, {a}}, {{b}, {a}, {a}}, false},
        {"a free slot stops the command", id(A) + id(num(spare)) + id(B), {{c}, {}, {}}, {{c}, {}, {}}, true},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        int const legs[3] = {a, b, c};
        for (int i = 0; i < 3; i++) {
            call_ports[legs[i]].set_rtp_dest(k.before[size_t(i)]);
            call_ports[legs[i]].sending = false;
        }
        {
            mutex_lock l(log_mutex);
            log_entries.clear();
        }
        media_commands_deliver("<sns:ConnectCalls>" + k.body + "</sns:ConnectCalls>");
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(dests(legs[i]), k.after[size_t(i)]) << "leg " << i;
        std::string const line = "Connect calls: Call " + num(spare) + " already disconnected";
        EXPECT_EQ(logged(line), k.stopped);
        if (!k.stopped) {
            EXPECT_TRUE(call_ports[a].sending);
            // Every destination holds an output buffer of its source.
            for (int i = 0; i < 3; i++)
                for (int d : k.after[size_t(i)])
                    EXPECT_GE(call_ports[d].find_obuf(legs[i], 0), 0) << legs[i] << " in " << d;
        }
        // A leg that no longer sends to the third holds no buffer there.
        if (!k.after[0].count(c)) {
            EXPECT_LT(call_ports[c].find_obuf(a, 0), 0);
        }
    }
}

// The other commands, each on its own leg state.
TEST_F(media_commands, leg_and_conference_commands_change_only_what_they_name)
{
    confmixs[7];
    struct command_case {
        std::string name;
        std::string element;
        std::function<void()> prepare;
        std::function<void()> check;
    };
    std::string const A = num(a), B = num(b), C = num(c);
    auto none = [] {};
    std::vector<command_case> const cases = {
        {"ChangeRTPDest adds and removes in order",
            "<sns:ChangeRTPDest><CallID>" + A + "</CallID><Add>" + B + "</Add><Add>cmd-c</Add><Sub>" + B
                + "</Sub><Add>900</Add></sns:ChangeRTPDest>",
            [&] { call_ports[a].set_rtp_dest({}); call_ports[a].sending = false; },
            [&] {
                EXPECT_EQ(dests(a), std::set<int>({c}));
                EXPECT_TRUE(call_ports[a].sending);
                EXPECT_LT(call_ports[b].find_obuf(a, 0), 0);
            }},
        {"ChangeRTPDest adding an existing destination still restarts sending",
            "<sns:ChangeRTPDest><CallID>" + A + "</CallID><Add>" + B + "</Add></sns:ChangeRTPDest>",
            [&] { call_ports[a].set_rtp_dest({b}); call_ports[a].sending = false; },
            [&] {
                EXPECT_EQ(dests(a), std::set<int>({b}));
                EXPECT_TRUE(call_ports[a].sending);
            }},
        {"ChangeRTPDest for no leg", "<sns:ChangeRTPDest><CallID>nobody</CallID><Add>" + B + "</Add></sns:ChangeRTPDest>",
            [&] { call_ports[a].set_rtp_dest({}); },
            [&] { EXPECT_TRUE(dests(a).empty()); }},
        {"CallMute true", "<sns:CallMute><CallID>" + A + "</CallID><Mute>true</Mute></sns:CallMute>",
            [&] { call_ports[a].muted = false; }, [&] { EXPECT_TRUE(call_ports[a].muted); }},
        {"CallMute True unmutes", "<sns:CallMute><CallID>" + A + "</CallID><Mute>True</Mute></sns:CallMute>",
            [&] { call_ports[a].muted = true; }, [&] { EXPECT_FALSE(call_ports[a].muted); }},
        {"CallMute by Call-ID", "<sns:CallMute><CallID>cmd-b</CallID><Mute>true</Mute></sns:CallMute>",
            [&] { call_ports[b].muted = false; },
            [&] {
                EXPECT_TRUE(call_ports[b].muted);
                EXPECT_FALSE(call_ports[a].muted);
            }},
        {"FaxDetection on", "<sns:FaxDetection><CallID>" + A + "</CallID><Fax>true</Fax></sns:FaxDetection>",
            [&] { call_ports[a].fax_detection = false; }, [&] { EXPECT_TRUE(call_ports[a].fax_detection); }},
        {"FaxDetection without Fax is off", "<sns:FaxDetection><CallID>" + A + "</CallID></sns:FaxDetection>",
            [&] { call_ports[a].fax_detection = true; }, [&] { EXPECT_FALSE(call_ports[a].fax_detection); }},
        {"StartT38", "<sns:StartT38><CallID>" + C + "</CallID></sns:StartT38>",
            [&] { call_ports[c].from = from_to_spec(str("\"Fax\" <sip:300@pbx>;tag=f")); },
            [&] {
                EXPECT_FALSE(call_ports[c].fax.empty());
                EXPECT_TRUE(call_ports[c].t38_socket.open() || call_ports[c].t38_socket6.open());
                EXPECT_TRUE(call_ports[a].fax.empty());
            }},
        {"SetPlaybackSpeed", "<sns:SetPlaybackSpeed><CallID>" + A + "</CallID><Speed>-2</Speed></sns:SetPlaybackSpeed>",
            none, [&] { EXPECT_EQ(call_ports[a].playback_speed, -2); }},
        {"SetPlaybackSpeed without Speed is 1", "<sns:SetPlaybackSpeed><CallID>" + A + "</CallID></sns:SetPlaybackSpeed>",
            [&] { call_ports[a].playback_speed = 3; }, [&] { EXPECT_EQ(call_ports[a].playback_speed, 1); }},
        {"SetPlaybackSpeed abc is 0",
            "<sns:SetPlaybackSpeed><CallID>" + A + "</CallID><Speed>abc</Speed></sns:SetPlaybackSpeed>", none,
            [&] { EXPECT_EQ(call_ports[a].playback_speed, 0); }},
        {"ConfMute", "<sns:ConfMute><Conference>7</Conference><Mute>true</Mute></sns:ConfMute>", none,
            [&] { EXPECT_TRUE(confmixs[7].muted()); }},
        {"ConfMute without a mixer", "<sns:ConfMute><Conference>8</Conference><Mute>true</Mute></sns:ConfMute>",
            none, [&] { EXPECT_EQ(confmixs.count(8), 0u); }},
        {"PlayConferenceAnnoucement queues behind the one playing",
            "<sns:PlayConferenceAnnoucement><Conference>7</Conference><Name>audio_en/conf_join.wav</Name>"
            "</sns:PlayConferenceAnnoucement>"
            "<sns:PlayConferenceAnnoucement><Conference>7</Conference><Name>a &amp; b.wav</Name>"
            "</sns:PlayConferenceAnnoucement>",
            none,
            [&] {
                EXPECT_EQ(s(confmixs[7].playing_name()), "audio_en/conf_join.wav");
                EXPECT_EQ(s(confmixs[7].queued()), "a & b.wav");
            }},
        {"PlayConferenceAnnoucement without a mixer",
            "<sns:PlayConferenceAnnoucement><Conference>9</Conference><Name>x.wav</Name></sns:PlayConferenceAnnoucement>",
            none, [&] { EXPECT_EQ(confmixs.count(9), 0u); }},
        {"SendAOC sends an INFO with the document",
            "<sns:SendAOC><CallID>" + A + "</CallID><AOC>&lt;aoc&gt;1 &amp; 2&lt;/aoc&gt;</AOC></sns:SendAOC>",
            [&] {
                call_port& l = call_ports[a];
                l.from = from_to_spec(sip_uri(str("sip:alice@example.com")));
                l.to = from_to_spec(sip_uri(str("sip:bob@example.com")));
                l.route_sets[l.to.tag()].routes.push_back(from_to_spec(sip_uri(str("sip:bob@192.0.2.5:5060"))));
            },
            [&] {
                ASSERT_EQ(sent().size(), 1u);
                sip_message const& info = sent().front();
                EXPECT_EQ(info.method, m_info);
                EXPECT_EQ(s(info.content_type), "application/vnd.etsi.aoc+xml");
                ASSERT_EQ(info.other_bodies.size(), 1u);
                EXPECT_EQ(s(info.other_bodies.front()), "<aoc>1 & 2</aoc>");
            }},
        {"SendAOC for a slot out of range", "<sns:SendAOC><CallID>512</CallID><AOC>x</AOC></sns:SendAOC>", none,
            [&] { EXPECT_TRUE(sent().empty()); }},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        sent().clear();
        k.prepare();
        media_commands_deliver(k.element);
        k.check();
    }
}

// A muted leg's audio reaches nobody; unmuted it flows again.
TEST_F(media_commands, a_muted_leg_is_not_passed_on)
{
    call_ports[a].payload_map.add(0, codec_ulaw);
    call_ports[b].payload_map.add(0, codec_ulaw);
    call_ports[a].set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), 40000));
    media_commands_deliver("<sns:ConnectCalls><CallID>" + num(a) + "</CallID><CallID>" + num(b) + "</CallID></sns:ConnectCalls>");
    call_ports[b].pt_mode = 0; // buffered, so what arrives can be counted
    media_address from;
    from.adr[0] = 127;
    from.adr[3] = 1;
    from.length = 4;
    from.port = 40000;
    auto packet = [](int seq) {
        std::vector<unsigned char> p(172, 0xFF);
        p[0] = 0x80;
        p[1] = 0;
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
        p[7] = uint8_t(seq * 160);
        p[6] = uint8_t((seq * 160) >> 8);
        return p;
    };
    int const at = call_ports[b].find_obuf(a, 0);
    ASSERT_GE(at, 0);
    media_commands_deliver("<sns:CallMute><CallID>" + num(a) + "</CallID><Mute>true</Mute></sns:CallMute>");
    auto p = packet(1);
    call_ports[a].on_rtp(p.data(), int(p.size()), from, rtimestamp::now_precise(), 0);
    EXPECT_EQ(call_ports[b].out_buffers[at].out_size(), 0);
    EXPECT_EQ(call_ports[a].rtp_packets_received, 1);
    media_commands_deliver("<sns:CallMute><CallID>" + num(a) + "</CallID><Mute>false</Mute></sns:CallMute>");
    p = packet(2);
    call_ports[a].on_rtp(p.data(), int(p.size()), from, rtimestamp::now_precise(), 0);
    EXPECT_EQ(call_ports[b].out_buffers[at].out_size(), 2); // two 10 ms frames
}

// DeleteFile removes a name inside the working directory, through the
// audio-file queue; ".." and paths leading outside are refused.
TEST_F(media_commands, delete_file_stays_inside_the_working_directory)
{
    char old_dir[PATH_MAX];
    ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
    char outer_template[] = "/tmp/tolmund-delete-XXXXXX";
    ASSERT_NE(mkdtemp(outer_template), nullptr);
    std::string const outer = outer_template;
    std::string const work = outer + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((work + "/recordings").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((work + "/empty").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outer.c_str(), (work + "/out").c_str()), 0);
    auto touch = [](std::string const& name) { std::ofstream(name) << "x"; };
    auto exists = [](std::string const& name) {
        struct stat st;
        return lstat(name.c_str(), &st) == 0;
    };
    ASSERT_EQ(chdir(work.c_str()), 0);
    char real_work[PATH_MAX];
    ASSERT_NE(realpath(".", real_work), nullptr);

    struct delete_case {
        std::string name;
        std::string file;   // created first, relative to the outer directory
        std::string named;  // as sent
        bool deleted;
    };
    std::vector<delete_case> const cases = {
        {"relative name", "work/recordings/r1.wav", "recordings/r1.wav", true},
        {"absolute name inside", "work/recordings/r2.wav", std::string(real_work) + "/recordings/r2.wav", true},
        {"an empty directory", "", "empty", true},
        {"dot dot", "secret.txt", "../secret.txt", false},
        {"dot dot inside the name", "work/recordings/r3.wav", "recordings/../recordings/r3.wav", false},
        {"absolute name outside", "secret2.txt", outer + "/secret2.txt", false},
        {"absolute name sharing the prefix", "work2.txt", std::string(real_work) + "2.txt", false},
        {"through a link leading out", "secret3.txt", "out/secret3.txt", false},
        {"the directory itself", "work", ".", false},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        std::string const path = k.file.empty() ? work + "/empty" : outer + "/" + k.file;
        if (!k.file.empty() && k.file != "work")
            touch(path);
        {
            mutex_lock l(log_mutex);
            log_entries.clear();
        }
        media_commands_deliver("<sns:DeleteFile><Name>" + k.named + "</Name></sns:DeleteFile>");
        audio_serve_requests();
        EXPECT_EQ(exists(path), !k.deleted);
        EXPECT_EQ(logged("is not inside the working directory, not deleted"), !k.deleted);
    }
    EXPECT_TRUE(exists(work));
    ASSERT_EQ(chdir(old_dir), 0);
    std::string const cleanup = "rm -rf '" + outer + "'";
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

} // namespace

namespace {

// Commands that name a free slot, as the leg or as the one to relay to or
// listen: refused, so the next call in that slot relays into nobody's call
// and nobody's call relays into it.
TEST_F(media_commands, commands_for_a_free_slot_are_refused)
{
    std::string const A = num(a), S = num(spare);
    struct command_case {
        std::string name;
        std::string element;
    };
    std::vector<command_case> const cases = {
        {"ChangeRTPDest of the free slot", "<sns:ChangeRTPDest><CallID>" + S + "</CallID><Add>" + A + "</Add></sns:ChangeRTPDest>"},
        {"ChangeRTPDest to the free slot", "<sns:ChangeRTPDest><CallID>" + A + "</CallID><Add>" + S + "</Add></sns:ChangeRTPDest>"},
        {"SetListener on the free slot", "<sns:SetListener><CallID>" + S + "</CallID><Add>" + A + "</Add></sns:SetListener>"},
        {"SetListener of the free slot", "<sns:SetListener><CallID>" + A + "</CallID><Add>" + S + "</Add></sns:SetListener>"},
        {"CallMute of the free slot", "<sns:CallMute><CallID>" + S + "</CallID><Mute>true</Mute></sns:CallMute>"},
        {"SetPlaybackSpeed of the free slot", "<sns:SetPlaybackSpeed><CallID>" + S + "</CallID><Speed>3</Speed></sns:SetPlaybackSpeed>"},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        media_commands_deliver(k.element);
        EXPECT_TRUE(call_ports[spare].rtp_dests.empty());
        EXPECT_TRUE(call_ports[spare].listeners.empty());
        EXPECT_FALSE(call_ports[spare].muted);
        EXPECT_EQ(call_ports[spare].playback_speed, 1);
        EXPECT_TRUE(call_ports[a].rtp_dests.empty());
        EXPECT_TRUE(call_ports[a].listeners.empty());
        EXPECT_LT(call_ports[a].find_obuf(spare, 0), 0);
        EXPECT_LT(call_ports[a].find_obuf(spare, 1), 0);
    }
}

} // namespace

namespace {

using test_support::bus_peer;

// The reports of named timers that ran out within the limit, as "slot name
// argument", serving the SIP timer queue as its thread would.
std::vector<std::string> timer_reports_within(size_t count, std::chrono::milliseconds limit)
{
    semaphore wake;
    sip_thread_queue.register_wakeup(wake);
    std::vector<std::string> got;
    bus_peer peer;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // A short tick bounds each turn of the queue.
    timeout tick;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        tick.callback(sip_thread_queue, rtimestamp::ms2ticks(10), callback_argument(+[] { }));
        serve_timeout_queue_once(sip_thread_queue, wake, nullptr, true);
        peer.pump();
        for (size_t i = got.size(); i < peer.records().size(); i++) {
            auto const& r = peer.records()[i];
            if (r.name == "DialogTimoutReport")
                got.push_back(r.field("Call-ID") + " " + r.field("Arg1") + " " + r.field("Arg2"));
        }
    }
    sip_thread_queue.register_wakeup();
    return got;
}

void deliver_bus_down()
{
    str envelope;
    while (srv_queue_pop(envelope))
        handle_ssoap(envelope);
}

int frames_left(read_file& r)
{
    int16_t frame[80];
    int n = 0;
    while (n < 100000 && r.read_samples(frame, 80))
        n++;
    return n;
}

// MoveIVR: the second leg takes over the first one's announcement at the
// point it reached (reading on without moving the first), its music
// volumes, recordings, conference and named timers, which then report the
// second leg's slot with their own arguments; the first keeps its state.
TEST_F(media_commands, move_ivr_hands_the_media_state_to_the_other_leg)
{
    char dir_template[] = "/tmp/tolmund-move-ivr-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string const dir = dir_template;
    std::string const record = dir + "/rec.wav";

    call_port& from = call_ports[a];
    call_port& to = call_ports[b];
    from.set_play_file(str("space20 space30"), false);
    ASSERT_TRUE(from.player.is_open());
    int16_t frame[80];
    for (int i = 0; i < 50; i++) // a quarter of the first file (2 s)
        ASSERT_TRUE(from.player.read_samples(frame, 80));
    from.set_moh_vol_val(-12);
    from.set_conf_dest(7);
    from.add_record_file(str("r1"), str(record.c_str()), false, 600, false);
    bus_peer::post("SetDialogTimeout", {{"CallID", num(a)}, {"Arg1", "ivrto"}, {"Arg2", "a<b&c"}, {"Expires", "200"}});
    bus_peer::post("SetDialogTimeout", {{"CallID", num(a)}, {"Arg1", "park"}, {"Arg2", "9"}, {"Expires", "60000"}});
    deliver_bus_down();
    ASSERT_EQ(from.timers.size(), 2u);

    media_commands_deliver("<sns:MoveIVR><From>" + num(a) + "</From><To>" + num(b) + "</To></sns:MoveIVR>");

    EXPECT_EQ(s(to.play_file), "space20 space30");
    ASSERT_EQ(to.play_list.size(), 1u);
    EXPECT_EQ(s(to.play_list.front()), "space30");
    ASSERT_TRUE(to.player.is_open());
    // Each reads on from the same point, on its own.
    EXPECT_EQ(frames_left(to.player), 150);
    EXPECT_EQ(frames_left(from.player), 150);
    EXPECT_EQ(to.moh_vol_val, -12);
    EXPECT_EQ(to.conf_id, 7);
    EXPECT_EQ(from.conf_id, 7);
    EXPECT_EQ(confmixs[7].participants(), 2);
    ASSERT_EQ(to.recordings.count(str("r1")), 1u);
    EXPECT_EQ(s(to.recordings[str("r1")].file_name), record);
    EXPECT_EQ(to.timers.size(), 2u);
    EXPECT_EQ(s(to.timers[str("park")].argument), "9");

    // Both legs' "ivrto" run out, each for its own slot, with the argument.
    auto got = timer_reports_within(2, std::chrono::seconds(10));
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {num(a) + " ivrto a<b&c", num(b) + " ivrto a<b&c"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // The recording lives on with the second leg once the first ends.
    call_port::erase_call_port(a);
    drain_bus();
    EXPECT_EQ(confmixs[7].participants(), 1);
    ASSERT_EQ(to.recordings.count(str("r1")), 1u);
    EXPECT_TRUE(to.recordings[str("r1")].writer.is_open());
    to.add_record_file(str("r1"), str(), false, 0, false);
    std::string const cleanup = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

// MoveIVR names plain slot numbers in range, both legs in use; anything
// else changes nothing.
TEST_F(media_commands, move_ivr_with_a_bad_slot_changes_nothing)
{
    call_ports[a].set_conf_dest(7);
    std::string const A = num(a), B = num(b);
    for (std::string const& element : {
             "<sns:MoveIVR><From>" + A + "</From><To>512</To></sns:MoveIVR>",
             "<sns:MoveIVR><From>" + A + "</From><To>-1</To></sns:MoveIVR>",
             "<sns:MoveIVR><From>cmd-a</From><To>" + B + "</To></sns:MoveIVR>",
             "<sns:MoveIVR><From>" + A + "</From><To>cmd-b</To></sns:MoveIVR>",
             "<sns:MoveIVR><From>" + A + "</From><To>" + num(spare) + "</To></sns:MoveIVR>",
             "<sns:MoveIVR><From>" + num(spare) + "</From><To>" + B + "</To></sns:MoveIVR>",
             "<sns:MoveIVR><From>" + A + "</From></sns:MoveIVR>",
         }) {
        SCOPED_TRACE(element);
        media_commands_deliver(element);
        EXPECT_EQ(call_ports[b].conf_id, 0);
        EXPECT_EQ(call_ports[spare].conf_id, 0);
        EXPECT_EQ(confmixs[7].participants(), 1);
    }
}

} // namespace

namespace {

// A leg that ends leaves its conference, or the mixer would go on feeding
// the slot and the next call in it; the last one out ends the mixer.
TEST_F(media_commands, an_ended_leg_leaves_its_conference)
{
    call_ports[a].set_conf_dest(5);
    call_ports[b].set_conf_dest(5);
    ASSERT_EQ(confmixs[5].participants(), 2);
    call_port::erase_call_port(a);
    ASSERT_EQ(confmixs.count(5), 1u);
    EXPECT_EQ(confmixs[5].participants(), 1);
    call_port::erase_call_port(b);
    EXPECT_EQ(confmixs.count(5), 0u);
    drain_bus();
}

} // namespace

namespace {

// A phone's socket on loopback: what a leg sends it, as sequence number and
// timestamp of each packet.
struct media_commands_phone_socket {
    int fd = -1;
    int port = 0;
    media_commands_phone_socket()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !bound_address(fd, address, port))
            port = 0;
    }
    ~media_commands_phone_socket()
    {
        if (fd >= 0)
            close(fd);
    }
    // The next packet's sequence number and timestamp; false after a second.
    bool next(int& seq, unsigned& ts)
    {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)
            return false;
        unsigned char b[2048];
        ssize_t const n = recv(fd, b, sizeof b, 0);
        if (n < 12)
            return false;
        seq = b[2] << 8 | b[3];
        ts = unsigned(b[4]) << 24 | unsigned(b[5]) << 16 | unsigned(b[6]) << 8 | b[7];
        return true;
    }
};

// A transfer leaves b, relayed unchanged from a, connected to c: whether a
// ends just before or just after the ConnectCalls of b and c (before the
// send clock of b ticks), b's phone gets c's packets numbered on from the
// last one it had, not in a's numbering moved into c's, which the phone
// takes for packets from the past and drops.
TEST_F(media_commands, a_leg_passed_on_to_another_keeps_its_own_numbering)
{
    struct order_case {
        char const* name;
        bool old_leg_ends_first;
    } const cases[] = {{"old leg ends after the connect", false}, {"old leg ends before the connect", true}};
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        reset_table();
        drain_bus();
        a = leg("xfer-a");
        b = leg("xfer-b");
        c = leg("xfer-c");
        media_commands_phone_socket phone;
        ASSERT_NE(phone.port, 0);
        for (int n : {a, b, c})
            call_ports[n].payload_map.add(0, codec_ulaw);
        call_ports[a].set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), 40000));
        call_ports[c].set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), 40002));
        call_ports[b].set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), phone.port));
        media_commands_deliver("<sns:ConnectCalls><CallID>" + num(a) + "</CallID><CallID>" + num(b) + "</CallID></sns:ConnectCalls>");
        ASSERT_EQ(call_ports[b].pt_mode, 1);

        int seq = 0, last_seq = 0;
        unsigned ts = 0, last_ts = 0;
        for (int i = 0; i < 3; i++) {
            auto p = rtp_packet(1000 + i, 8000 + 160u * unsigned(i), 0x41414141);
            call_ports[a].on_rtp(p.data(), int(p.size()), loopback(40000), rtimestamp::now_precise(), 0);
            ASSERT_TRUE(phone.next(last_seq, last_ts));
        }

        auto connect = [&] {
            media_commands_deliver("<sns:ConnectCalls><CallID>" + num(c) + "</CallID><CallID>" + num(b) + "</CallID></sns:ConnectCalls>");
        };
        if (!k.old_leg_ends_first)
            connect();
        call_port::erase_call_port(a);
        if (k.old_leg_ends_first)
            connect();
        drain_bus();
        ASSERT_EQ(call_ports[b].pt_mode, 1);

        for (int i = 0; i < 3; i++) {
            auto p = rtp_packet(50000 + i, 3000000 + 160u * unsigned(i), 0x43434343);
            call_ports[c].on_rtp(p.data(), int(p.size()), loopback(40002), rtimestamp::now_precise(), 0);
            ASSERT_TRUE(phone.next(seq, ts));
            EXPECT_EQ(seq, (last_seq + 1) & 0xFFFF) << "packet " << i << " of the new party";
            EXPECT_EQ(ts, last_ts + 160) << "packet " << i << " of the new party";
            last_seq = seq;
            last_ts = ts;
        }
    }
}

} // namespace
