// WAV files from outside (uploads, prompts, greetings) through the header
// parser, the upload check and the audio extraction. Properties: the audio a
// parsed file reports lies inside the input, what get_audio_part hands out
// is exactly that range, and nothing but RIFF/WAVE passes the upload check.

#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "media/audiofile.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    str const content(data, static_cast<int>(size));
    wav_layout w;
    bool const parsed = parse_wav(data, size, w);
    if (parsed) {
        fuzz_expect(w.data_offset <= size && w.data_length <= size - w.data_offset,
            "the reported audio fits in the input", content);
        fuzz_expect(w.data_offset >= 20, "the audio follows the RIFF and chunk headers", content);
    }
    str audio;
    int format = -1;
    get_audio_part(content, audio, format);
    if (parsed) {
        fuzz_expect(audio.length() == int(w.data_length)
                && (w.data_length == 0 || std::memcmp(audio.bytes(), data + w.data_offset, w.data_length) == 0),
            "get_audio_part gives the data chunk", content, audio);
        fuzz_expect(format == w.format, "get_audio_part gives the format", content);
    } else
        fuzz_expect(audio.empty() && format == 0, "nothing from a refused file", content, audio);
    bool const riff = size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0;
    fuzz_expect(riff || !is_wav_file(content), "only RIFF/WAVE passes the upload check", content);
    return 0;
}
