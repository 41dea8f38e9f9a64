// The prompts made at build time: every prompt name the exchange's code
// plays ("$a/...", "$t/..." and "$m/..." in its sources, and the music on
// hold) is there as a WAV file the reader plays, 16-bit mono at 8000 Hz,
// not silent; the spoken ones hold speech of a plausible length.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "media/audiofile.h"
#include "media/wavfile.h"
#include "tests/support/daemon.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(std::string const& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The prompt paths as the code names them, folder placeholder included.
std::set<std::string> names_in_sources()
{
    std::set<std::string> names;
    std::regex const prompt(R"re("(\$[atm]/[a-z0-9_]+\.wav))re");
    for (auto const& e : fs::recursive_directory_iterator(test_support::source_dir())) {
        std::string const rel = fs::relative(e.path(), test_support::source_dir()).string();
        if (!e.is_regular_file() || rel.rfind("tests/", 0) == 0 || rel.rfind("build", 0) == 0 || rel[0] == '.')
            continue;
        std::string const ext = e.path().extension().string();
        if (ext != ".cpp" && ext != ".h")
            continue;
        std::string const text = slurp(e.path().string());
        for (std::sregex_iterator i(text.begin(), text.end(), prompt), end; i != end; ++i)
            names.insert((*i)[1].str());
    }
    return names;
}

// Where a placeholder's file lies in the default language.
std::string on_disk(std::string const& name)
{
    std::string const folder = name[1] == 'm' ? "/audio_moh/" : "/audio_en/";
    return test_support::prompts_dir() + folder + name.substr(3);
}

// Length in ms and peak of a prompt as the exchange reads it; -1 when it is
// no playable 16-bit mono 8 kHz WAV.
struct measured {
    int ms = -1;
    int peak = 0;
};

measured measure(std::string const& path)
{
    measured m;
    std::string const content = slurp(path);
    wav_layout w;
    if (!is_wav_file(str(content.data(), int(content.size()))) ||
        !parse_wav(reinterpret_cast<unsigned char const*>(content.data()), content.size(), w) || w.format != 1 ||
        w.channels != 1 || w.rate != 8000)
        return m;
    m.ms = int(w.data_length / 16);
    for (uint64_t i = 0; i + 1 < w.data_length; i += 2) {
        auto const at = size_t(w.data_offset + i);
        int const s = int16_t(uint16_t(uint8_t(content[at]) | uint8_t(content[at + 1]) << 8));
        m.peak = std::max(m.peak, std::abs(s));
    }
    return m;
}

TEST(Prompts, EveryNameTheCodePlaysIsThere)
{
    std::set<std::string> names = names_in_sources();
    // The catalogue's key prompts and the music on hold, whatever the code
    // spells out at run time.
    for (char const* key : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "star", "pound"})
        names.insert(std::string("$a/bi_press_") + key + ".wav");
    names.insert("$m/moh.wav");
    ASSERT_GT(names.size(), 20u) << "the sources were not found";
    for (std::string const& n : names) {
        measured const m = measure(on_disk(n));
        EXPECT_GE(m.ms, 100) << n;
        // The comfort noise is meant to be barely heard.
        EXPECT_GT(m.peak, n == "$m/noise.wav" ? 20 : 4000) << n;
    }
}

// The names of a language's speech table.
std::set<std::string> spoken_names(std::string const& language)
{
    std::set<std::string> names;
    std::ifstream table(test_support::source_dir() + "/tools/prompts_" + language + ".txt");
    std::string line;
    while (std::getline(table, line))
        if (!line.empty() && line[0] != '#')
            names.insert(line.substr(0, line.find('\t')));
    return names;
}

// A German caller hears every prompt an English one hears, the menus that
// wait for a key included.
TEST(Prompts, EveryEnglishPromptIsSpokenInGerman)
{
    std::set<std::string> const english = spoken_names("en");
    std::set<std::string> const german = spoken_names("de");
    ASSERT_GT(english.size(), 100u);
    for (std::string const& n : english) {
        EXPECT_EQ(german.count(n), 1u) << n;
        EXPECT_GE(measure(test_support::prompts_dir() + "/audio_de/" + n + ".wav").ms, 200) << n;
    }
}

// Every line of the speech tables became a spoken prompt: speech is not
// one steady tone, so the loudness of its 20 ms blocks varies widely, and
// its length fits its words.
TEST(Prompts, SpokenPromptsHoldSpeech)
{
    for (std::string const language : {"en", "de"}) {
        SCOPED_TRACE(language);
        std::ifstream table(test_support::source_dir() + "/tools/prompts_" + language + ".txt");
        ASSERT_TRUE(table);
        std::string line;
        int lines = 0;
        while (std::getline(table, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            lines++;
            size_t const tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << line;
            std::string const path =
                test_support::prompts_dir() + "/audio_" + language + "/" + line.substr(0, tab) + ".wav";
            measured const m = measure(path);
            size_t const words = size_t(std::count(line.begin() + long(tab), line.end(), ' ')) + 1;
            EXPECT_GE(m.ms, 200) << path;
            EXPECT_LE(m.ms, 1500 + int(words) * 600) << path;
            // Block energies: speech has loud syllables and near-silent gaps.
            std::string const content = slurp(path);
            wav_layout w;
            ASSERT_TRUE(parse_wav(reinterpret_cast<unsigned char const*>(content.data()), content.size(), w)) << path;
            double lo = 1e300, hi = 0;
            for (uint64_t b = 0; b + 320 <= w.data_length; b += 320) {
                double e = 0;
                for (uint64_t i = 0; i < 320; i += 2) {
                    auto const at = size_t(w.data_offset + b + i);
                    double const s = int16_t(uint16_t(uint8_t(content[at]) | uint8_t(content[at + 1]) << 8));
                    e += s * s;
                }
                lo = std::min(lo, e);
                hi = std::max(hi, e);
            }
            EXPECT_GT(hi, 100 * (lo + 1)) << path;
        }
        EXPECT_GT(lines, 0);
    }
}

} // namespace
