#pragma once
// What the administration tests read from and write into the daemon's
// directory: rows on disk in a readable form, and a WAV file the uploads
// take.

#include <string>

namespace webadmin_test {

// A row file as "<column>value</column>" text: binary rows (the address
// book's) are turned into that form, XML rows stay as they are.
inline std::string row_text(std::string const& file)
{
    if (file.compare(0, 4, "TLVB") != 0)
        return file;
    std::string out;
    size_t at = 4;
    auto be = [&](size_t n) {
        unsigned long v = 0;
        for (size_t i = 0; i < n; i++)
            v = (v << 8) | (unsigned char)file[at + i];
        at += n;
        return v;
    };
    while (at + 2 <= file.size()) {
        size_t const name_length = be(2);
        if (at + name_length + 4 > file.size())
            break;
        std::string const name = file.substr(at, name_length);
        at += name_length;
        size_t const value_length = be(4);
        if (at + value_length > file.size())
            break;
        out += "<" + name + ">" + file.substr(at, value_length) + "</" + name + ">";
        at += value_length;
    }
    return out;
}

// A WAV file that playback takes: 16-bit PCM of the channels and rate.
inline std::string wav(int channels = 1, int rate = 8000, int samples = 8)
{
    std::string w = "RIFF";
    auto le32 = [&w](unsigned v) {
        for (int i = 0; i < 4; i++)
            w += char((v >> (8 * i)) & 0xff);
    };
    auto le16 = [&w](unsigned v) {
        w += char(v & 0xff);
        w += char((v >> 8) & 0xff);
    };
    unsigned const data = unsigned(samples) * 2 * unsigned(channels);
    le32(36 + data);
    w += "WAVEfmt ";
    le32(16);
    le16(1);
    le16(unsigned(channels));
    le32(unsigned(rate));
    le32(unsigned(rate) * 2 * unsigned(channels));
    le16(2 * unsigned(channels));
    le16(16);
    w += "data";
    le32(data);
    for (unsigned i = 0; i < data; i++)
        w += char(i * 37 + 5);
    return w;
}

} // namespace webadmin_test
