#pragma once
// Audio files: the WAV reader and writer of the media engine, the read cache
// and the audio-file thread that does every disk operation for them.
//
// Readers and writers run on the SIP-server threads under srv_run_mutex and
// never touch the disk: a reader takes its bytes from the read cache, a
// writer hands its audio to the audio thread as requests.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/str.h"
#include "media/wavfile.h" // is_wav_file, the upload check

struct gsm_state;

// The format tags the reader understands (low byte of the tag).
constexpr int wav_pcm = 1;
constexpr int wav_ulaw = 7;
constexpr int wav_gsm = 0x31;
constexpr int wav_silence = 255;

// Header sizes of the two layouts this system writes.
constexpr int wav_header_linear = 44;
constexpr int wav_header_gsm = 60;

// Limits of the read cache: one file, and all files held together. A larger
// file is refused (logged, played as empty); a load that would pass the total
// is refused the same way until readers close other files.
constexpr long long audio_file_limit = 64LL << 20;
constexpr long long audio_cache_limit = 512LL << 20;

// True when the host stores 16-bit values big-endian.
bool needs_swap();
// Little-endian 32-bit value of the first four bytes (missing bytes as 0).
unsigned int get_int(str const& four_bytes);

// The whole content of one cached file, shared by the cache and its readers.
// gone is set when the file is written to, deleted or renamed: its readers
// stop at their next read without taking a lock.
struct cached_file {
    std::string content;
    std::atomic<bool> gone {false};
};

// Reader of a WAV file (or of "spaceN" silence) in 16-bit host-order samples
// at 8000 Hz. Copies share one reference.
class read_file {
public:
    struct reference;

    read_file() = default;
    explicit read_file(str const& name);
    read_file(read_file const& o);
    read_file& operator=(read_file const& o);
    ~read_file();

    void open(str const& name, bool keep);
    // A reader of its own on o's file at o's point: reading one does not
    // move the other (a copy shares the point).
    void open_at(read_file const& o, bool keep);
    void close();
    bool is_open() const { return ref != nullptr; }
    bool is_available() const;
    // The next bytes of audio; zeros while paused or loading; empty at the end.
    str read(int bytes);
    // The allocation-free form for the 10 ms paths: fills samples (count of
    // them) and returns true, or returns false at the end of the audio.
    // Paused or loading fills zeros and returns true.
    bool read_samples(int16_t* samples, int count);
    void set_speed(int s);
    void seek_ms(int ms);
    int get_duration() const;
    void rewind();
    // Name of the open file (empty for silence or when closed).
    str name() const;

private:
    reference* ref = nullptr;
    int speed = 1;
    bool read_header();
};

// The bytes of one second of a recording in the format: a piece of this
// size is handed to the audio thread.
int recording_flush_bytes(int format);

// Writer of a recording. Copies share one reference; the last close
// finishes the file. The audio goes to the disk a second at a time (with
// the header's sizes brought up to date), so that a crash loses at most
// the last second of it.
class write_file {
public:
    struct reference;

    write_file() = default;
    write_file(write_file const& o);
    write_file& operator=(write_file const& o);
    ~write_file();

    void open(str const& name, int format, int seconds, bool append);
    void write(str const& audio);
    void write_samples(int16_t const* samples, int count);
    void close();
    bool is_open() const { return ref != nullptr; }
    void change_filename(str const& name);

private:
    reference* ref = nullptr;
};

// Audio and format byte of a whole WAV file in memory; data empty and format
// 0 when not found.
void get_audio_part(str const& content, str& data, int& format);
// Writes to result a WAV file with the audio of first followed by second.
void wav_add(str const& result, str const& first, str const& second);

// Makes a recording that was cut off (by a crash) a whole file: the sizes
// in its header from its length, a last piece cut in its middle dropped.
// The length of its audio in milliseconds; -1 when it is not a recording of
// this system's layouts or holds no audio. Works on the file directly.
int finish_recording_file(str const& name);

// The WAV file as a browser or a mail reader plays it: a GSM 6.10 recording
// decoded to 16-bit PCM (none of them plays GSM); any other content as it is.
// Whole, in memory: for short files; playable_wav makes it piece by piece.
str wav_for_browser(str const& content);

// A stored WAV file as wav_for_browser gives it, made a piece at a time as
// the pieces are asked for, so that an hour of recording (57 MB as PCM) is
// never held whole nor decoded in one pass. The work and memory of a piece
// are bounded whatever the file's length. Touches only its own file: no lock
// is needed, and none should be held for the decoding.
class playable_wav {
public:
    playable_wav() = default;
    ~playable_wav();
    playable_wav(playable_wav const&) = delete;
    playable_wav& operator=(playable_wav const&) = delete;

    // False when the path is no plain file that can be opened.
    bool open_file(str const& path);
    // Over a file read already.
    void open_content(str const& content);
    // Bytes of the whole playable file.
    long long length() const { return total; }
    // The file is a GSM recording being decoded (else it comes as stored).
    bool decoded() const { return gsm != nullptr; }
    // The next piece: at most `most` bytes, or one block's 640 when `most`
    // is smaller. Empty at the end, or when the file can no longer be read
    // (it shrank): the caller compares what it got with length().
    str next(int most);

private:
    void start(unsigned char const* head, long long have);
    bool read_at(long long offset, unsigned char* p, long long n) const;
    int fd = -1;
    str content;
    long long size = 0; // of the stored file
    str header; // of the PCM file, while a GSM file is decoded
    long long data_offset = 0;
    long long blocks = 0; // whole GSM blocks of the stored file
    long long next_block = 0;
    long long position = 0; // bytes given so far
    long long total = 0;
    gsm_state* gsm = nullptr;
};

// What the reader finds in a file's header: its format, and where its audio
// lies. Every offset and length fits in the content; false when the content
// is not a RIFF/WAVE file with a data chunk.
struct wav_layout {
    int format = 0;
    int channels = 1;
    int rate = 8000;
    uint64_t data_offset = 0;
    uint64_t data_length = 0;
};
bool parse_wav(unsigned char const* p, uint64_t n, wav_layout& out);

// ---- The audio thread ----

// The thread's body; never returns.
[[noreturn]] void* audio_func(void* arg);
// Keep every loaded file for the life of the process ("--flash").
extern std::atomic<bool> audio_keep_all;

// A reader opens or closes a file of the cache.
void read_open(str const& name, bool keep);
void read_close(str const& name);
// The cached content of a file, null when the cache holds none (not loaded
// yet). Takes audio_mutex.
std::shared_ptr<cached_file> read_cached(str const& name);
// Queues a piece of a recording; last finishes it and reports it.
void append_something(str const& name, str const& data, int format, bool create, bool last, long long length);
// Queues the removal of a file (or an empty directory), after the requests
// queued before it. The path is the caller's to check.
void delete_something(str const& path);
// Queues a rename; runs with the next request that wakes the thread.
void rename_something(str const& from, str const& to);
// Performs the requests queued so far, in order: the thread's work, and what
// a test calls in its stead.
void audio_serve_requests();
// Waits until every request queued so far has been served (the last
// pieces of the recordings closed before the call, say), at most ms; false
// when the time ran out first.
bool audio_drain(int ms);
// "WAV cache: N".
str get_audio_stat();
// The number of audio files held in memory.
int audio_cached_files();

// Reports a finished recording (ok false: the file could not be written
// whole). Installed by the call legs, which post FileWritten; null: nothing.
extern void (*audio_file_written)(str const& name, bool ok);
