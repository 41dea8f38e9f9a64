// Writes the exchange's own prompts and music on hold as 16-bit PCM WAV
// files at 8000 Hz, all made of tones and chords: nothing recorded, nothing
// taken from elsewhere. Usage: make_prompts <folder>; the folder gets
// audio_en/ (tones and key prompts) and audio_moh/ (music and signals).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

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

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_prompts <folder>\n");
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
    return 0;
}
