// Writes the exchange's own prompts and music on hold as 16-bit PCM WAV
// files at 8000 Hz: music, signals and call progress made of tones and
// chords, and the spoken prompts synthesised by a speech program at build
// time, so that nothing recorded or taken from elsewhere is shipped.
// Usage: make_prompts <folder> [<speaker> <texts>...]; the folder gets
// audio_en/ (call progress and the key prompts), audio_moh/ (music and
// signals) and, for each table of texts named prompts_<language>.txt,
// audio_<language>/ with its spoken prompts, said by the program <speaker>,
// which takes "-v voice -w file text" and writes a 16-bit mono WAV at any
// rate. Without a speaker the key prompts are their DTMF pairs and nothing
// else is spoken.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using samples = std::vector<int16_t>;

void put_le(std::string& s, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        s += char((v >> (8 * i)) & 0xFF);
}

bool write_wav(std::string const& name, samples const& v)
{
    std::string h = "RIFF";
    uint32_t const data = uint32_t(v.size() * 2);
    put_le(h, data + 36, 4);
    h += "WAVEfmt ";
    put_le(h, 16, 4);
    put_le(h, 1, 2);
    put_le(h, 1, 2);
    put_le(h, 8000, 4);
    put_le(h, 16000, 4);
    put_le(h, 2, 2);
    put_le(h, 16, 2);
    h += "data";
    put_le(h, data, 4);
    for (int16_t x : v)
        put_le(h, uint16_t(x), 2);
    FILE* f = std::fopen(name.c_str(), "wb");
    if (!f)
        return false;
    bool const ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    return std::fclose(f) == 0 && ok;
}

// A sum of partials with a soft attack and release, ms long.
samples chord(std::vector<double> const& hz, int ms, double amplitude)
{
    int const n = ms * 8;
    samples v(size_t(n), 0);
    for (int i = 0; i < n; i++) {
        double x = 0;
        for (double f : hz)
            x += std::sin(2 * M_PI * f * i / 8000) + 0.3 * std::sin(4 * M_PI * f * i / 8000);
        double const edge = std::min(1.0, std::min(i, n - 1 - i) / 240.0);
        v[size_t(i)] = int16_t(std::lround(amplitude * edge * x / (1.3 * double(hz.size()))));
    }
    return v;
}

samples silence(int ms) { return samples(size_t(ms * 8), 0); }

samples join(std::vector<samples> const& parts)
{
    samples r;
    for (auto const& p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Low noise from a fixed linear congruential sequence (same file each build).
samples noise(int ms, int amplitude)
{
    samples v(size_t(ms * 8));
    uint32_t x = 12345;
    for (auto& s : v) {
        x = x * 1103515245u + 12345u;
        s = int16_t(int((x >> 16) % uint32_t(2 * amplitude + 1)) - amplitude);
    }
    return v;
}

// The 16-bit mono samples of a PCM WAV file and its rate; empty when the
// file is not one. The speech program's own output, read once at build.
samples read_wav(std::string const& name, int& rate)
{
    std::ifstream f(name, std::ios::binary);
    std::string const all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(all[at])) | uint32_t(uint8_t(all[at + 1])) << 8 | uint32_t(uint8_t(all[at + 2])) << 16 |
            uint32_t(uint8_t(all[at + 3])) << 24;
    };
    samples v;
    rate = 0;
    if (all.size() < 12 || all.compare(0, 4, "RIFF") != 0 || all.compare(8, 4, "WAVE") != 0)
        return v;
    bool pcm16 = false;
    for (size_t at = 12; at + 8 <= all.size();) {
        uint64_t const size = u32(at + 4);
        if (all.compare(at, 4, "fmt ") == 0 && at + 24 <= all.size()) {
            pcm16 = all[at + 8] == 1 && all[at + 10] == 1 && all[at + 22] == 16;
            rate = int(u32(at + 12));
        } else if (all.compare(at, 4, "data") == 0) {
            if (!pcm16 || rate <= 0)
                return v;
            // A program writing to a pipe may leave the size open: take what is there.
            size_t const n = size_t(std::min<uint64_t>(size, all.size() - at - 8)) / 2;
            v.resize(n);
            std::memcpy(v.data(), all.data() + at + 8, 2 * n);
            return v;
        }
        at += 8 + size + (size & 1);
    }
    return v;
}

// Resamples to 8000 Hz through a windowed-sinc low-pass at 3600 Hz, so that
// nothing above the telephone band folds back into it.
samples to_8000(samples const& in, int rate)
{
    if (rate == 8000)
        return in;
    double const ratio = double(rate) / 8000, cutoff = 3600.0 / rate;
    int const half = int(std::ceil(8 * ratio));
    size_t const n = size_t(double(in.size()) / ratio);
    samples out(n);
    for (size_t k = 0; k < n; k++) {
        double const centre = double(k) * ratio;
        long const first = long(centre) - half, last = long(centre) + half;
        double acc = 0;
        for (long i = std::max(0L, first); i <= last && i < long(in.size()); i++) {
            double const t = double(i) - centre;
            double const sinc = t == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * t) / (M_PI * t);
            double const window = 0.5 + 0.5 * std::cos(M_PI * t / (half + 1));
            acc += in[size_t(i)] * sinc * window;
        }
        out[k] = int16_t(std::lround(std::max(-32768.0, std::min(32767.0, acc))));
    }
    return out;
}

// Brings the loudest sample to about -6 dB and trims the silence the speech
// program puts around the words, leaving 60 ms at each end.
samples level(samples v)
{
    int peak = 0;
    for (int16_t x : v)
        peak = std::max(peak, std::abs(int(x)));
    if (peak == 0)
        return v;
    size_t first = 0, last = v.size();
    while (first < last && std::abs(int(v[first])) < peak / 50)
        first++;
    while (last > first && std::abs(int(v[last - 1])) < peak / 50)
        last--;
    samples r(480, 0);
    for (size_t i = first; i < last; i++)
        r.push_back(int16_t(long(v[i]) * 16000 / peak));
    r.insert(r.end(), 480, 0);
    return r;
}

// Runs the speech program for one text into a scratch file, without a shell.
bool speak(std::string const& speaker, std::string voice, std::string const& text, std::string const& out)
{
    std::string w = "-w", v = "-v";
    std::vector<char*> args {const_cast<char*>(speaker.c_str()), v.data(), voice.data(), w.data(),
        const_cast<char*>(out.c_str()), const_cast<char*>(text.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, speaker.c_str(), nullptr, nullptr, args.data(), environ) != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every line "name<TAB>text" of the table becomes folder/name.wav.
bool speak_all(std::string const& speaker, std::string const& voice, std::string const& texts, std::string const& folder)
{
    std::ifstream table(texts);
    if (!table)
        return false;
    std::string const scratch = folder + ".speech.wav";
    std::string line;
    int made = 0;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t const tab = line.find('\t');
        std::string const name = line.substr(0, tab == std::string::npos ? 0 : tab);
        if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
            std::fprintf(stderr, "make_prompts: bad line: %s\n", line.c_str());
            return false;
        }
        int rate = 0;
        if (!speak(speaker, voice, line.substr(tab + 1), scratch)) {
            std::fprintf(stderr, "make_prompts: %s could not say: %s\n", speaker.c_str(), line.c_str());
            return false;
        }
        samples const said = read_wav(scratch, rate);
        if (said.empty() || !write_wav(folder + name + ".wav", level(to_8000(said, rate)))) {
            std::fprintf(stderr, "make_prompts: no speech for: %s\n", line.c_str());
            return false;
        }
        made++;
    }
    ::unlink(scratch.c_str());
    return made > 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3) {
        std::fprintf(stderr, "usage: make_prompts <folder> [<speaker> <texts>...]\n");
        return 1;
    }
    std::string const root = argv[1];
    std::string const en = root + "/audio_en/", moh = root + "/audio_moh/";
    ::mkdir(root.c_str(), 0755);
    ::mkdir(en.c_str(), 0755);
    ::mkdir(moh.c_str(), 0755);

    // Music on hold: a slow I-vi-IV-V progression in C, twice, 16 s.
    double const C = 261.63, D = 293.66, E = 329.63, F = 349.23, G = 392.0, A = 440.0, B = 493.88;
    samples bar;
    for (auto const& c : std::vector<std::vector<double>> {{C, E, G}, {A / 2, C, E}, {F / 2, A / 2, C}, {G / 2, B / 2, D}})
        bar = join({bar, chord(c, 2000, 5000)});
    samples const music = join({bar, bar});
    bool ok = write_wav(moh + "moh.wav", music) && write_wav(moh + "hold.wav", music);
    ok = ok && write_wav(moh + "noise.wav", noise(2000, 60));
    ok = ok && write_wav(moh + "mb_beep.wav", chord({1000}, 250, 8000));
    ok = ok && write_wav(moh + "dingdong.wav", join({chord({659.25}, 400, 8000), chord({523.25}, 600, 8000)}));
    ok = ok && write_wav(moh + "dongding.wav", join({chord({523.25}, 400, 8000), chord({659.25}, 600, 8000)}));
    // A page begins with three rising notes and ends with them falling.
    ok = ok && write_wav(moh + "page_begin.wav",
        join({chord({523.25}, 200, 8000), chord({659.25}, 200, 8000), chord({783.99}, 400, 8000)}));
    ok = ok && write_wav(moh + "page_end.wav",
        join({chord({783.99}, 200, 8000), chord({659.25}, 200, 8000), chord({523.25}, 400, 8000)}));
    // A service flag switched: rising when it goes on, falling when off.
    ok = ok && write_wav(moh + "bi_gong1.wav", join({chord({392.0, 784.0}, 300, 8000), chord({523.25, 1046.5}, 500, 8000)}));
    ok = ok && write_wav(moh + "bi_gong2.wav", join({chord({523.25, 1046.5}, 300, 8000), chord({392.0, 784.0}, 500, 8000)}));
    ok = ok && write_wav(moh + "bi_charge1.wav", chord({1400}, 120, 6000));
    ok = ok
        && write_wav(moh + "bi_charge3.wav",
            join({chord({1400}, 120, 6000), silence(80), chord({1400}, 120, 6000), silence(80), chord({1400}, 120, 6000)}));

    // Call progress of the default tone language.
    ok = ok && write_wav(en + "ringback.wav", join({chord({425}, 1000, 6000), silence(4000)}));
    ok = ok && write_wav(en + "ring.wav", join({chord({425, 480}, 1000, 6000), silence(4000)}));
    // Key prompts: the key's own DTMF pair, which every caller recognises.
    struct key {
        char const* name;
        double low, high;
    };
    key const keys[] = {{"0", 941, 1336}, {"1", 697, 1209}, {"2", 697, 1336}, {"3", 697, 1477}, {"4", 770, 1209},
        {"5", 770, 1336}, {"6", 770, 1477}, {"7", 852, 1209}, {"8", 852, 1336}, {"9", 852, 1477},
        {"star", 941, 1209}, {"pound", 941, 1477}};
    for (key const& k : keys)
        ok = ok && write_wav(en + "bi_press_" + k.name + ".wav", join({chord({k.low, k.high}, 300, 7000), silence(200)}));
    if (!ok) {
        std::fprintf(stderr, "make_prompts: cannot write below %s\n", root.c_str());
        return 1;
    }
    // Spoken prompts replace the key tones of the same names. The language
    // is in the table's name: prompts_<language>.txt.
    for (int i = 3; i < argc; i++) {
        std::string const texts = argv[i];
        size_t const base = texts.rfind("prompts_");
        size_t const dot = texts.rfind(".txt");
        if (base == std::string::npos || dot == std::string::npos || dot <= base + 8) {
            std::fprintf(stderr, "make_prompts: no language in the name %s\n", texts.c_str());
            return 1;
        }
        std::string const language = texts.substr(base + 8, dot - base - 8);
        std::string const folder = root + "/audio_" + language + "/";
        ::mkdir(folder.c_str(), 0755);
        if (!speak_all(argv[2], language == "en" ? "en-us" : language, texts, folder))
            return 1;
    }
    return 0;
}
