// What counts as a WAV file before a prompt is stored.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/wavfile.h"

namespace {

std::string wavfile_le32(unsigned v)
{
    std::string s;
    for (int i = 0; i < 4; i++)
        s += char((v >> (8 * i)) & 0xff);
    return s;
}
std::string le16(unsigned v) { return std::string {char(v & 0xff), char((v >> 8) & 0xff)}; }

std::string fmt(unsigned tag, unsigned channels)
{
    return "fmt " + wavfile_le32(16) + le16(tag) + le16(channels) + wavfile_le32(8000) + wavfile_le32(16000) + le16(2) + le16(16);
}

std::string riff(std::string const& chunks) { return "RIFF" + wavfile_le32(unsigned(4 + chunks.size())) + "WAVE" + chunks; }

} // namespace

TEST(WavFile, Cases)
{
    std::string const data = "data" + wavfile_le32(4) + std::string(4, '\0');
    struct row {
        char const* what;
        std::string content;
        bool wav;
    };
    std::vector<row> const rows = {
        {"PCM", riff(fmt(1, 1) + data), true},
        {"A-law", riff(fmt(6, 1) + data), true},
        {"mu-law", riff(fmt(7, 1) + data), true},
        {"GSM 06.10, as recordings are written", riff(fmt(0x31, 1) + data), true},
        {"an odd chunk padded before the data", riff(fmt(1, 1) + "LIST" + wavfile_le32(3) + "abc" + std::string(1, '\0') + data),
            true},
        {"empty", "", false},
        {"text", "<html>not audio</html>", false},
        {"RIFF of another kind", "RIFF" + wavfile_le32(4) + "AVI ", false},
        {"no format chunk", riff(data), false},
        {"data before the format", riff(data + fmt(1, 1)), false},
        {"a compressed format", riff(fmt(0x55, 1) + data), false},
        {"no channels", riff(fmt(1, 0) + data), false},
        {"a chunk longer than the file", riff(fmt(1, 1) + "data" + wavfile_le32(1000000) + "abcd"), false},
        {"a chunk length near 4 GB", riff(fmt(1, 1) + "data" + wavfile_le32(0xfffffff8u) + "abcd"), false},
        {"a format chunk cut short", riff("fmt " + wavfile_le32(8) + le16(1) + le16(1) + wavfile_le32(8000) + data), false},
    };
    for (row const& r : rows)
        EXPECT_EQ(is_wav_file(str(r.content.data(), int(r.content.size()))), r.wav) << r.what;
}
