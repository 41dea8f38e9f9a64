// Audio files: WAV written by the recorder and read back by the player, the
// read cache and its use counts, hostile files, the conference mixer and the
// music-on-hold sources. The audio thread's work is done in the test by
// audio_serve_requests, in the order the requests were queued.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "db/config.h"
#include "foundation/utils.h"
#include "media/audiofile.h"
#include "media/codec.h"
#include "media/moh.h"
#include "media/sconf.h"
#include "tests/media/audio_test_support.h"

using namespace media_test;

namespace {

std::string s_of(str const& v) { return std::string(v.cbuffer(), size_t(v.length())); }

std::string file_text(std::string const& name)
{
    std::ifstream f(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void put(std::string const& name, std::string const& content)
{
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f << content;
}

uint32_t le32(std::string const& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16
        | uint32_t(uint8_t(s[at + 3])) << 24;
}

std::string le(uint32_t v, int n = 4)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += char((v >> (8 * i)) & 0xFF);
    return r;
}

// A WAV file with one fmt chunk and the data as given.
std::string wav(int format, std::string const& data, int channels = 1, int rate = 8000)
{
    std::string fmt = le(format, 2) + le(channels, 2) + le(rate) + le(rate * 2) + le(2, 2) + le(16, 2);
    std::string body = "WAVEfmt " + le(16) + fmt + "data" + le(uint32_t(data.size())) + data;
    return "RIFF" + le(uint32_t(body.size())) + body;
}

std::string pcm_bytes(std::vector<int16_t> const& v)
{
    std::string r;
    for (int16_t s : v)
        r += le(uint16_t(s), 2);
    return r;
}

// Amplitude of the component at hz (a single DFT bin over the samples).
double level_at(std::vector<int16_t> const& v, double hz, size_t from = 0)
{
    double re = 0, im = 0;
    size_t const n = v.size() - from;
    for (size_t i = from; i < v.size(); i++) {
        re += v[i] * std::cos(2 * M_PI * hz * double(i) / 8000);
        im += v[i] * std::sin(2 * M_PI * hz * double(i) / 8000);
    }
    return 2 * std::sqrt(re * re + im * im) / double(n);
}

// Reads a file whole through a reader, 10 ms at a time.
std::vector<int16_t> wav_play(read_file& r, int max_frames = 100000)
{
    std::vector<int16_t> out;
    for (int i = 0; i < max_frames; i++) {
        int16_t f[80];
        if (!r.read_samples(f, 80))
            break;
        out.insert(out.end(), f, f + 80);
    }
    return out;
}

std::vector<std::pair<std::string, bool>>& written()
{
    static std::vector<std::pair<std::string, bool>> v;
    return v;
}

// Each test in a fresh working directory.
class audio_files : public ::testing::Test {
protected:
    std::string dir, old;
    void SetUp() override
    {
        char cwd[4096];
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        old = cwd;
        char t[] = "/tmp/tolmund-wav-XXXXXX";
        ASSERT_TRUE(mkdtemp(t));
        dir = t;
        ASSERT_EQ(chdir(t), 0);
        written().clear();
        audio_file_written = [](str const& name, bool ok) {
            written().push_back({std::string(name.cbuffer(), size_t(name.length())), ok});
        };
        audio_serve_requests();
    }
    void TearDown() override
    {
        audio_serve_requests();
        // A file opened for music on hold stays cached under its name after
        // its reader is gone, for the life of the process: each file is
        // removed through the audio thread, as the exchange removes one, so
        // that the next test finds the cache empty.
        for (auto const& e : std::filesystem::recursive_directory_iterator(dir))
            if (!e.is_directory())
                delete_something(str(std::filesystem::relative(e.path(), dir).c_str()));
        audio_serve_requests();
        audio_file_written = nullptr;
        moh_uptime_ms = nullptr;
        EXPECT_EQ(chdir(old.c_str()), 0);
        std::string const cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // A recording of the samples, finished and served.
    void record(char const* name, int format, std::vector<int16_t> const& v, int seconds = 600)
    {
        write_file w;
        w.open(str(name), format, seconds, false);
        for (size_t at = 0; at + 80 <= v.size(); at += 80)
            w.write(to_str(v.data() + at, 80));
        w.close();
        audio_serve_requests();
    }
    read_file opened(char const* name)
    {
        read_file r;
        r.open(str(name), false);
        audio_serve_requests();
        return r;
    }
};

TEST_F(audio_files, pcm_round_trip_keeps_every_sample_and_fills_the_header)
{
    // Two seconds: more than one 64000-byte flush, so the recording is
    // written in pieces and finished by the last.
    std::vector<int16_t> const tone = sine(1000, 8000, 40 * 800);
    record("rec.wav", wav_pcm, tone);
    std::string const f = file_text("rec.wav");
    ASSERT_EQ(f.size(), 44u + 64000u);
    EXPECT_EQ(f.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(f, 4), 64036u);
    EXPECT_EQ(f.substr(36, 4), "data");
    EXPECT_EQ(le32(f, 40), 64000u);
    struct stat st;
    ASSERT_EQ(stat("rec.wav", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "recordings are private";
    ASSERT_EQ(written().size(), 1u);
    EXPECT_EQ(written()[0].first, "rec.wav");
    EXPECT_TRUE(written()[0].second);

    read_file r = opened("rec.wav");
    // The first 20 ms and the last 120 ms are kept too: all of it comes back.
    std::vector<int16_t> const back = wav_play(r);
    EXPECT_EQ(back, tone);
    EXPECT_EQ(r.get_duration(), 4000);
    EXPECT_TRUE(is_wav_file(str(f.data(), int(f.size()))));
}


// A recording reaches the disk as it goes: a crash while it runs loses at
// most its last second, and what is on disk is a whole file at any moment.
TEST_F(audio_files, running_recording_is_on_disk_a_second_at_a_time)
{
    struct format_case {
        char const* name;
        int format;
        uint32_t header;
        uint32_t per_second;
    };
    for (format_case const& c : {format_case {"pcm", wav_pcm, 44, 16000}, format_case {"gsm", wav_gsm, 60, 1625}}) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> const tone = sine(600, 8000, 8000 * 5 / 2);
        write_file w;
        w.open(str("run.wav"), c.format, 600, false);
        for (size_t at = 0; at + 80 <= tone.size(); at += 80)
            w.write(to_str(tone.data() + at, 80));
        audio_serve_requests();
        // Two and a half seconds given, the file not closed: two seconds on
        // disk, with sizes that say so.
        std::string const f = file_text("run.wav");
        ASSERT_EQ(f.size(), c.header + 2 * c.per_second);
        EXPECT_EQ(le32(f, 4), f.size() - 8);
        EXPECT_EQ(le32(f, c.header - 4), 2 * c.per_second);
        read_file r = opened("run.wav");
        EXPECT_GT(level_at(wav_play(r), 600, 800), 5000);
        EXPECT_EQ(r.get_duration(), 2000);
        r.close();
        EXPECT_TRUE(written().empty()) << "not finished before its close";
        w.close();
        audio_serve_requests();
        // The rest at the close: whole GSM blocks only.
        EXPECT_GE(file_text("run.wav").size(), c.header + 2 * c.per_second + c.per_second * 2 / 5);
        written().clear();
    }
}

// What a crash leaves (sizes of 0, a piece cut in its middle) is made whole
// at the next start, and its length told; a file without audio is not.
TEST_F(audio_files, cut_recording_is_made_whole)
{
    std::string pcm = wav(wav_pcm, std::string(16001, '\x11'));
    pcm.replace(4, 4, le(0));
    pcm.replace(40, 4, le(0));
    put("cut.wav", pcm);
    EXPECT_EQ(finish_recording_file(str("cut.wav")), 1000);
    std::string const f = file_text("cut.wav");
    ASSERT_EQ(f.size(), 44u + 16000u);
    EXPECT_EQ(le32(f, 4), 16036u);
    EXPECT_EQ(le32(f, 40), 16000u);

    write_file w;
    w.open(str("g.wav"), wav_gsm, 600, false);
    std::vector<int16_t> const tone = sine(600, 8000, 8000 * 3);
    for (size_t at = 0; at + 80 <= tone.size(); at += 80)
        w.write(to_str(tone.data() + at, 80));
    w.close();
    audio_serve_requests();
    std::string g = file_text("g.wav");
    g.replace(4, 4, le(0));
    g.replace(56, 4, le(0));
    g += std::string(30, '\0'); // half a block
    put("g.wav", g);
    EXPECT_EQ(finish_recording_file(str("g.wav")), 3000);
    EXPECT_EQ(file_text("g.wav").size(), 60u + 3 * 1625u);
    read_file r = opened("g.wav");
    EXPECT_EQ(wav_play(r).size(), 3u * 8000);
    EXPECT_EQ(r.get_duration(), 3000);
    r.close();
    audio_serve_requests();

    put("empty.wav", wav(wav_pcm, std::string()));
    EXPECT_EQ(finish_recording_file(str("empty.wav")), -1);
    EXPECT_EQ(finish_recording_file(str("missing.wav")), -1);
    put("text.wav", std::string(100, 'x'));
    EXPECT_EQ(finish_recording_file(str("text.wav")), -1);
}

TEST_F(audio_files, gsm_round_trip_has_the_sixty_byte_header_and_the_tone)
{
    std::vector<int16_t> const tone = sine(700, 8000, 8000);
    record("rec.wav", wav_gsm, tone);
    std::string const f = file_text("rec.wav");
    // 8000 samples: 25 blocks of 320.
    ASSERT_EQ(f.size(), 60u + 25 * 65);
    EXPECT_EQ(le32(f, 4), 25u * 65 + 52);
    EXPECT_EQ(le32(f, 16), 20u);
    EXPECT_EQ(uint8_t(f[20]), 0x31);
    EXPECT_EQ(f.substr(40, 4), "fact");
    EXPECT_EQ(f.substr(52, 4), "data");
    EXPECT_EQ(le32(f, 56), 25u * 65);
    read_file r = opened("rec.wav");
    std::vector<int16_t> const back = wav_play(r);
    EXPECT_EQ(r.get_duration(), 1000);
    ASSERT_EQ(back.size(), 8000u);
    EXPECT_GT(level_at(back, 700, 800), 5000);
    EXPECT_LT(level_at(back, 1500, 800), 800);
}

// Browsers and mail readers play no GSM: a GSM recording is handed to them
// as 16-bit PCM with the same tone, anything else as it is.
TEST_F(audio_files, a_gsm_recording_reaches_a_browser_as_pcm_with_its_tone)
{
    std::vector<int16_t> const tone = sine(700, 8000, 8000);
    record("rec.wav", wav_gsm, tone);
    std::string const f = file_text("rec.wav");
    std::string const out = s_of(wav_for_browser(str(f.data(), int(f.size()))));
    ASSERT_EQ(out.size(), 44u + 16000u);
    EXPECT_EQ(out.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(out, 4), 16036u);
    EXPECT_EQ(uint8_t(out[20]), wav_pcm);
    EXPECT_EQ(uint8_t(out[34]), 16u) << "bits per sample";
    EXPECT_EQ(le32(out, 24), 8000u);
    EXPECT_EQ(le32(out, 28), 16000u) << "bytes per second";
    EXPECT_EQ(out.substr(36, 4), "data");
    EXPECT_EQ(le32(out, 40), 16000u);
    put("pcm.wav", out);
    read_file r = opened("pcm.wav");
    std::vector<int16_t> const back = wav_play(r);
    ASSERT_EQ(back.size(), 8000u);
    EXPECT_GT(level_at(back, 700, 800), 5000);
    EXPECT_LT(level_at(back, 1500, 800), 800);

    for (std::string const& kept : {wav(wav_pcm, std::string(100, 'a')), wav(wav_ulaw, std::string(80, 'u')),
             std::string("not a wav file")})
        EXPECT_EQ(s_of(wav_for_browser(str(kept.data(), int(kept.size())))), kept);
}

// The same file made a piece at a time, from the disk: the pieces join to
// what wav_for_browser gives, none larger than asked (but one block), the
// mail's text is its base64 in lines of 72; a file that shrinks under the
// reader ends short of its announced length.
TEST_F(audio_files, a_recording_is_decoded_piece_by_piece_from_its_file)
{
    record("rec.wav", wav_gsm, sine(700, 8000, 24000));
    std::string const f = file_text("rec.wav");
    std::string const whole = s_of(wav_for_browser(str(f.data(), int(f.size()))));
    for (int most : {100, 1000, 30000}) {
        playable_wav w;
        ASSERT_TRUE(w.open_file(str("rec.wav")));
        EXPECT_TRUE(w.decoded());
        EXPECT_EQ(w.length(), (long long)whole.size());
        std::string joined;
        for (str piece; !(piece = w.next(most)).empty();) {
            EXPECT_LE(piece.length(), std::max(most, 44 + 640)) << most;
            joined += s_of(piece);
        }
        EXPECT_TRUE(joined == whole) << most;
    }
    // A file of another kind comes as it is.
    std::string const pcm = wav(wav_pcm, std::string(5000, 'p'));
    put("pcm.wav", pcm);
    playable_wav p;
    ASSERT_TRUE(p.open_file(str("pcm.wav")));
    EXPECT_FALSE(p.decoded());
    std::string joined;
    for (str piece; !(piece = p.next(777)).empty();)
        joined += s_of(piece);
    EXPECT_EQ(joined, pcm);

    playable_wav cut;
    ASSERT_TRUE(cut.open_file(str("rec.wav")));
    long long got = cut.next(30000).length();
    ASSERT_EQ(truncate("rec.wav", 60 + 65 * 10), 0);
    for (str piece; !(piece = cut.next(30000)).empty();)
        got += piece.length();
    EXPECT_LT(got, cut.length());
    EXPECT_FALSE(playable_wav().open_file(str("missing.wav")));
}

TEST_F(audio_files, ulaw_files_play_eighty_file_bytes_per_ten_ms)
{
    std::vector<int16_t> const tone = sine(440, 8000, 4000);
    str const codes = codec::encode_ulaw(to_str(tone));
    put("u.wav", wav(wav_ulaw, std::string(codes.cbuffer(), size_t(codes.length()))));
    read_file r = opened("u.wav");
    std::vector<int16_t> const back = wav_play(r);
    EXPECT_EQ(r.get_duration(), 500);
    ASSERT_EQ(back.size(), 4000u);
    EXPECT_GT(level_at(back, 440), 7000);
    std::string const f = file_text("u.wav");
    EXPECT_TRUE(is_wav_file(str(f.data(), int(f.size()))));
}

TEST_F(audio_files, hostile_files_are_refused_and_play_as_empty)
{
    std::string const good = wav(wav_pcm, std::string(320, '\x01'));
    struct hostile {
        char const* name;
        std::string content;
    };
    std::string huge_chunk = good;
    huge_chunk.replace(16, 4, le(0xFFFFFFFF)); // fmt length past the end
    std::string long_data = good;
    long_data.replace(40, 4, le(100000)); // data length past the end
    std::string short_fmt = "RIFF" + le(20) + "WAVEfmt " + le(2) + "ab" + "data" + le(0);
    std::string odd_then_wrong = "RIFF" + le(0) + "WAVE" + "LIST" + le(3) + "abc"
        + "data" + le(1000); // padded chunk followed by a lying data chunk
    std::string wrapping = "RIFF" + le(0) + "WAVE" + "junk" + le(0xFFFFFFF8) + "data" + le(4) + "abcd";
    std::vector<hostile> const cases = {
        {"empty", ""},
        {"not RIFF", "RIFX" + good.substr(4)},
        {"not WAVE", good.substr(0, 8) + "AVI " + good.substr(12)},
        {"only the RIFF header", good.substr(0, 12)},
        {"chunk header cut", good.substr(0, 17)},
        {"fmt longer than the file", huge_chunk},
        {"data longer than the file", long_data},
        {"fmt too short", short_fmt},
        {"lying data after an odd chunk", odd_then_wrong},
        {"length that wraps the offset", wrapping},
        {"no data chunk", "RIFF" + le(28) + "WAVEfmt " + le(16) + good.substr(20, 16)},
    };
    for (hostile const& h : cases) {
        SCOPED_TRACE(h.name);
        wav_layout w;
        EXPECT_FALSE(parse_wav(reinterpret_cast<unsigned char const*>(h.content.data()), h.content.size(), w));
        put("h.wav", h.content);
        read_file r = opened("h.wav");
        int16_t f[80];
        EXPECT_FALSE(r.read_samples(f, 80)) << "plays as empty";
        EXPECT_EQ(r.get_duration(), 0);
        r.close();
        audio_serve_requests();
    }
    // The pad byte after an odd chunk is skipped: the data after it is found.
    std::string const padded = "RIFF" + le(0) + "WAVE" + "LIST" + le(3) + "abc" + std::string(1, '\0') + "data"
        + le(4) + "\x01\x02\x03\x04";
    wav_layout w;
    ASSERT_TRUE(parse_wav(reinterpret_cast<unsigned char const*>(padded.data()), padded.size(), w));
    EXPECT_EQ(w.data_offset, 32u);
    EXPECT_EQ(w.data_length, 4u);
}

TEST_F(audio_files, silence_names_play_tenths_of_a_second)
{
    read_file r;
    r.open(str("space5"), false);
    int frames = 0;
    int16_t f[80];
    while (r.read_samples(f, 80) && frames < 1000) {
        for (int16_t s : f)
            ASSERT_EQ(s, 0);
        frames++;
    }
    EXPECT_EQ(frames, 50);
    // "space" alone and "space0" are file names.
    for (char const* name : {"space", "space0"}) {
        read_file n;
        n.open(str(name), false);
        EXPECT_FALSE(n.is_available()) << name;
    }
    EXPECT_EQ(s_of(get_audio_stat()), "WAV cache: 0");
}

TEST_F(audio_files, the_cache_counts_its_readers_and_keeps_music)
{
    put("a.wav", wav(wav_pcm, std::string(1600, '\0')));
    read_file one = opened("a.wav");
    read_file two = opened("a.wav");
    EXPECT_EQ(s_of(get_audio_stat()), "WAV cache: 1");
    one.close();
    audio_serve_requests();
    EXPECT_EQ(s_of(get_audio_stat()), "WAV cache: 1") << "the second reader still plays it";
    two.close();
    audio_serve_requests();
    EXPECT_EQ(s_of(get_audio_stat()), "WAV cache: 0");

    read_file music;
    music.open(str("a.wav"), true);
    audio_serve_requests();
    music.close();
    audio_serve_requests();
    EXPECT_EQ(s_of(get_audio_stat()), "WAV cache: 1") << "music on hold stays loaded";

    // Writing to a cached file ends its readers' playback.
    read_file playing;
    playing.open(str("a.wav"), true);
    int16_t f[80];
    ASSERT_TRUE(playing.read_samples(f, 80));
    record("a.wav", wav_pcm, sine(500, 1000, 800));
    EXPECT_FALSE(playing.read_samples(f, 80));
}

TEST_F(audio_files, only_regular_files_below_the_working_directory_are_read)
{
    ASSERT_EQ(mkfifo("pipe.wav", 0600), 0);
    put("../tolmund-outside.wav", wav(wav_pcm, std::string(1600, '\x10')));
    for (char const* name : {"pipe.wav", "../tolmund-outside.wav", "/etc/passwd", "missing.wav"}) {
        SCOPED_TRACE(name);
        read_file r = opened(name); // a FIFO must not block the thread
        int16_t f[80];
        EXPECT_FALSE(r.read_samples(f, 80));
        EXPECT_TRUE(r.is_available());
    }
    std::remove("../tolmund-outside.wav");
}

TEST_F(audio_files, a_recording_that_cannot_be_written_is_reported_as_failed)
{
    record("no-such-dir/rec.wav", wav_pcm, sine(500, 1000, 1600));
    ASSERT_EQ(written().size(), 1u);
    EXPECT_EQ(written()[0].first, "no-such-dir/rec.wav");
    EXPECT_FALSE(written()[0].second) << "a lost recording is never reported as written";
}

TEST_F(audio_files, a_renamed_recording_goes_on_under_its_new_name)
{
    write_file w;
    w.open(str("tape-%cmc%.wav"), wav_pcm, 600, false);
    std::vector<int16_t> const tone = sine(500, 1000, 8000);
    for (int at = 0; at < 4000; at += 80)
        w.write(to_str(tone.data() + at, 80));
    w.change_filename(str("calls/tape-42.wav"));
    for (int at = 4000; at < 8000; at += 80)
        w.write(to_str(tone.data() + at, 80));
    w.close();
    audio_serve_requests();
    std::string const f = file_text("calls/tape-42.wav");
    ASSERT_EQ(f.size(), 44u + 16000);
    EXPECT_EQ(le32(f, 40), 16000u);
    ASSERT_EQ(written().size(), 1u);
    EXPECT_TRUE(written()[0].second);
}

TEST_F(audio_files, appending_counts_the_audio_already_in_the_file)
{
    record("m.wav", wav_pcm, sine(500, 1000, 800));
    write_file w;
    w.open(str("m.wav"), wav_pcm, 600, true);
    std::vector<int16_t> const more = sine(500, 1000, 800);
    for (int at = 0; at < 800; at += 80)
        w.write(to_str(more.data() + at, 80));
    w.close();
    audio_serve_requests();
    std::string const f = file_text("m.wav");
    ASSERT_EQ(f.size(), 44u + 3200);
    EXPECT_EQ(le32(f, 40), 3200u);
    EXPECT_EQ(le32(f, 4), 3236u);
}

TEST_F(audio_files, the_length_limit_stops_taking_audio)
{
    record("l.wav", wav_pcm, sine(500, 1000, 16000), 1);
    EXPECT_EQ(file_text("l.wav").size(), 44u + 16000);
}

TEST_F(audio_files, wav_add_joins_two_recordings_of_one_codec)
{
    put("a.wav", wav(wav_pcm, std::string(100, 'a')));
    put("b.wav", wav(wav_pcm, std::string(60, 'b')));
    put("g.wav", wav(wav_gsm, std::string(65, 'g')));
    wav_add(str("ab.wav"), str("a.wav"), str("b.wav"));
    std::string const f = file_text("ab.wav");
    ASSERT_EQ(f.size(), 44u + 160);
    EXPECT_EQ(le32(f, 40), 160u);
    EXPECT_EQ(le32(f, 4), 196u);
    EXPECT_EQ(f.substr(44), std::string(100, 'a') + std::string(60, 'b'));
    wav_add(str("ag.wav"), str("a.wav"), str("g.wav"));
    EXPECT_FALSE(std::ifstream("ag.wav").good()) << "different codecs are not joined";
}

// ---- The conference mixer ----

struct delivered {
    std::vector<std::vector<int16_t>> by_slot = std::vector<std::vector<int16_t>>(8);
};
delivered& mixed()
{
    static delivered d;
    return d;
}

class mixer : public audio_files {
protected:
    void SetUp() override
    {
        audio_files::SetUp();
        mixed() = delivered {};
        mixer_services.allocate = nullptr;
        mixer_services.release = nullptr;
        mixer_services.deliver = [](int slot, int16_t const* f) {
            if (slot < 8)
                mixed().by_slot[size_t(slot)].insert(mixed().by_slot[size_t(slot)].end(), f, f + 80);
        };
    }
    void TearDown() override
    {
        confmixs.clear();
        mixer_services = confmix_services {};
        audio_files::TearDown();
    }
};

TEST_F(mixer, each_participant_hears_the_others_and_not_itself_and_all_hear_the_announcement)
{
    // Three phones with their own tones; an announcement of 1800 Hz.
    put("ann.wav", wav(wav_pcm, pcm_bytes(sine(1800, 3000, 8000))));
    confmix& m = confmixs.try_emplace(1, 1).first->second;
    m.add_participant(1);
    m.add_participant(2);
    m.add_participant(3);
    m.set_play_file(str("ann.wav"));
    audio_serve_requests();
    double const hz[4] = {0, 400, 700, 1100};
    std::vector<int16_t> tones[4];
    for (int p = 1; p <= 3; p++)
        tones[p] = sine(hz[p], 4000, 8000);
    for (int frame = 0; frame < 100; frame++) {
        for (int p = 1; p <= 3; p++)
            m.add_audio(p, tones[p].data() + frame * 80);
        m.broadcast();
    }
    for (int p = 1; p <= 3; p++) {
        SCOPED_TRACE(p);
        std::vector<int16_t> const& heard = mixed().by_slot[size_t(p)];
        ASSERT_EQ(heard.size(), 8000u);
        for (int o = 1; o <= 3; o++)
            if (o == p)
                EXPECT_LT(level_at(heard, hz[o]), 100) << "hears itself";
            else
                EXPECT_GT(level_at(heard, hz[o]), 3500) << "misses " << o;
        EXPECT_GT(level_at(heard, 1800), 2500) << "misses the announcement";
    }
    m.remove_participant(1);
    m.remove_participant(2);
    m.remove_participant(3);
    EXPECT_TRUE(m.empty());
}

TEST_F(mixer, a_full_ring_drops_frames_and_quiet_echo_is_not_mixed)
{
    confmix m(2);
    m.add_participant(4);
    std::vector<int16_t> const loud = sine(500, 6000, 80);
    for (int i = 0; i < 8; i++)
        m.add_audio(4, loud.data());
    confmix::part p;
    // The others are loud, this one only hears their echo.
    p.out_level = 2048;
    std::vector<int16_t> const quiet = sine(500, 500, 80);
    for (int i = 0; i < 200; i++)
        EXPECT_FALSE(p.is_speaking(quiet.data()));
    p.threshold = 2000;
    for (int i = 0; i < 2000; i++)
        p.is_speaking(quiet.data());
    EXPECT_EQ(p.threshold, 1024) << "decays to 1024, not below";
    // Slots outside the table are not served.
    m.add_participant(512);
    m.add_participant(-1);
    m.broadcast();
    EXPECT_EQ(m.participants(), 1);
    m.remove_participant(4);
}

// ---- Music on hold ----

TEST_F(audio_files, a_file_source_starts_where_the_uptime_puts_it_and_loops)
{
    // 1 s of a ramp: sample i carries i.
    std::vector<int16_t> ramp(8000);
    for (int i = 0; i < 8000; i++)
        ramp[size_t(i)] = int16_t(i);
    put("m.wav", wav(wav_pcm, pcm_bytes(ramp)));
    static long long uptime = 0;
    uptime = 2250; // 2.25 s: a quarter into the third pass
    moh_uptime_ms = [] { return uptime; };
    moh_file m;
    m.open(0, str("m.wav"));
    audio_serve_requests();
    int16_t f[80];
    m.read(f, 80); // loaded by now: starts at the common point
    EXPECT_EQ(f[0], 2000);
    for (int i = 0; i < 74; i++)
        m.read(f, 80);
    m.read(f, 80);
    EXPECT_EQ(f[0], 0) << "loops to the start";
    moh_uptime_ms = nullptr;
}

TEST_F(audio_files, a_stream_source_takes_only_checked_packets_from_the_configured_source)
{
    ctrl_write_setting(ctrl_settings::moh_rtp_sources, str());
    init_codecs();
    refresh_local_codec_maping();
    moh_rtp r;
    std::string const source("\x0a\x00\x00\x05", 4), stranger("\x0a\x00\x00\x06", 4);
    std::vector<int16_t> const tone = sine(600, 8000, 160);
    str const codes = codec::encode_ulaw(to_str(tone));
    auto packet = [&](unsigned char first, std::string const& extra) {
        std::string p;
        p += char(first);
        p += char(0);
        p += std::string(6, '\0');
        p += std::string("\x11\x22\x33\x44", 4);
        p += extra;
        p += std::string(codes.cbuffer(), size_t(codes.length()));
        return p;
    };
    auto feed = [&](std::string const& p, std::string const& from) {
        r.on_rtp(reinterpret_cast<unsigned char const*>(p.data()), int(p.size()), str(from.data(), int(from.size())));
    };
    std::string const plain = packet(0x80, "");
    feed(plain, source);
    EXPECT_EQ(r.get_position(), 0) << "an empty setting turns the stream off";

    ctrl_write_setting(ctrl_settings::moh_rtp_sources, str("10.0.0.5"));
    feed(plain, stranger);
    EXPECT_EQ(r.get_position(), 0) << "a stranger plays nothing";
    struct row {
        char const* name;
        std::string p;
    };
    std::vector<row> const bad = {
        {"fifteen CSRCs past the end", std::string(1, char(0x8F)) + plain.substr(1, 11)},
        {"extension length past the end", packet(0x90, std::string("\0\0\xff\xff", 4))},
        {"extension header cut", std::string(1, char(0x90)) + plain.substr(1, 13)},
        {"version 1", packet(0x40, "")},
        {"short", plain.substr(0, 11)},
    };
    for (row const& b : bad) {
        feed(b.p, source);
        EXPECT_EQ(r.get_position(), 0) << b.name;
    }
    // Two CSRCs and an extension of one word: the payload starts at 28.
    feed(packet(0x92, std::string(8, '\0') + std::string("\0\0\0\x01", 4) + std::string(4, '\0')), source);
    EXPECT_EQ(r.get_position(), 160);
    std::vector<int16_t> got(160);
    r.get_samples(0, 160, got.data());
    EXPECT_GT(level_at(got, 600), 6000);
    ctrl_write_setting(ctrl_settings::moh_rtp_sources, str());
}

} // namespace
