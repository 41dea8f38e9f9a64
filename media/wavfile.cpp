#include "media/wavfile.h"

namespace {

unsigned int wavfile_le32(unsigned char const* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (unsigned(p[3]) << 24); }
unsigned int le16(unsigned char const* p) { return p[0] | (p[1] << 8); }

} // namespace

bool is_wav_file(str const& content)
{
    int const n = content.length();
    if (n < 12)
        return false;
    unsigned char const* p = content.bytes();
    if (content.leftstr(4) != "RIFF" || content.substr(8, 4) != "WAVE")
        return false;
    bool format = false, data = false;
    // Each chunk's length is checked against what is left: a header that
    // claims more than the file holds is no WAV file.
    long long at = 12;
    while (at + 8 <= n) {
        str const id = content.substr(int(at), 4);
        unsigned int const size = wavfile_le32(p + at + 4);
        if (size > unsigned(n) - unsigned(at + 8))
            return false;
        if (id == "fmt ") {
            if (size < 16)
                return false;
            unsigned int const tag = le16(p + at + 8), channels = le16(p + at + 10);
            // PCM, A-law, mu-law (and the extensible wrapper), and GSM 06.10,
            // which the recorder writes and the player reads.
            if ((tag != 1 && tag != 6 && tag != 7 && tag != 0x31 && tag != 0xfffe) || channels == 0)
                return false;
            format = true;
        } else if (id == "data") {
            data = format;
        }
        at += 8 + size + (size & 1);
    }
    return format && data;
}

bool is_mono_8k_wav_file(str const& content)
{
    if (!is_wav_file(content))
        return false;
    // is_wav_file checked every chunk length against the file.
    unsigned char const* p = content.bytes();
    int const n = content.length();
    long long at = 12;
    while (at + 8 <= n) {
        unsigned int const size = wavfile_le32(p + at + 4);
        if (content.substr(int(at), 4) == "fmt " && (le16(p + at + 10) != 1 || wavfile_le32(p + at + 12) != 8000))
            return false;
        at += 8 + size + (size & 1);
    }
    return true;
}
