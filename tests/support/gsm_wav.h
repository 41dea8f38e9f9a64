#pragma once
// The header of a GSM 6.10 WAV file as the exchange stores recordings:
// WAV49, 65-byte blocks of two 160-sample frames, 8 kHz mono.

#include <cstdint>
#include <string>

namespace test_support {

inline std::string gsm_wav_header(uint32_t blocks)
{
    auto put = [](std::string& s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            s += char((v >> (8 * i)) & 0xff);
    };
    std::string h = "RIFF";
    put(h, blocks * 65 + 52, 4);
    h += "WAVEfmt ";
    put(h, 20, 4);
    put(h, 0x31, 2); // GSM 6.10
    put(h, 1, 2);
    put(h, 8000, 4);
    put(h, 1625, 4);
    put(h, 65, 2);
    put(h, 0, 2);
    put(h, 2, 2);
    put(h, 320, 2);
    h += "fact";
    put(h, 4, 4);
    put(h, blocks * 320, 4);
    h += "data";
    put(h, blocks * 65, 4);
    return h;
}

} // namespace test_support
