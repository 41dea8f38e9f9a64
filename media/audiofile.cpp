#include "media/audiofile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gsm.h>

#include "db/backup.h"
#include "foundation/mutex.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "media/codec.h"
#include "media/wavfile.h"

namespace {

constexpr log_group log_media = log_group::media;

std::string to_std(str const& s) { return std::string(reinterpret_cast<char const*>(s.bytes()), size_t(s.length())); }

// ---- Headers ----

void put16(unsigned char* p, unsigned v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
uint32_t le32(unsigned char const* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The header of a recording with the audio length filled in (0 while it
// runs). GSM writes its "fact" sample count as well.
std::string wav_header(int format, uint32_t data_bytes, uint32_t fact_samples)
{
    bool const gsm = format == wav_gsm;
    std::string h(size_t(gsm ? wav_header_gsm : wav_header_linear), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(h.data());
    std::memcpy(p, "RIFF", 4);
    put32(p + 4, data_bytes == 0 ? 0 : data_bytes + (gsm ? 52 : 36));
    std::memcpy(p + 8, "WAVEfmt ", 8);
    put32(p + 16, gsm ? 20 : 16);
    put16(p + 20, gsm ? wav_gsm : wav_pcm);
    put16(p + 22, 1);
    put32(p + 24, 8000);
    put32(p + 28, gsm ? 1625 : 16000);
    put16(p + 32, gsm ? 65 : 2);
    put16(p + 34, gsm ? 0 : 16);
    if (gsm) {
        put16(p + 36, 2);
        put16(p + 38, 320);
        std::memcpy(p + 40, "fact", 4);
        put32(p + 44, 4);
        put32(p + 48, fact_samples);
        std::memcpy(p + 52, "data", 4);
        put32(p + 56, data_bytes);
    } else {
        std::memcpy(p + 36, "data", 4);
        put32(p + 40, data_bytes);
    }
    return h;
}

gsm_state* new_gsm()
{
    gsm_state* g = gsm_create();
    int one = 1;
    if (g)
        gsm_option(g, GSM_OPT_WAV49, &one);
    return g;
}

// ---- The read cache and the request queue ----

struct cache_entry {
    int use_count = 0;
    bool keep = false;
    std::shared_ptr<cached_file> file;
};

enum request_kind { req_read_open, req_read_close, req_append, req_delete, req_rename };

struct audio_request {
    request_kind kind;
    std::string name;
    std::string data; // append: audio; rename: the new name
    int format = 0;
    bool flag = false;
    bool last = false;
    long long length = 0;
};

// Never destroyed: the thread still waits while exit() runs destructors.
never_destroyed<mutex> audio_mutex_storage;
mutex& audio_mutex = audio_mutex_storage.v;
never_destroyed<semaphore> audio_sema_storage;
semaphore& audio_sema = audio_sema_storage.v;
never_destroyed<std::deque<audio_request>> audio_requests_storage;
std::deque<audio_request>& audio_requests = audio_requests_storage.v;
never_destroyed<std::map<std::string, cache_entry>> read_files_storage;
std::map<std::string, cache_entry>& read_files = read_files_storage.v;
// Bytes held by the cache; under audio_mutex.
long long cache_bytes = 0;
// A request is being served (its disk work runs without audio_mutex);
// under audio_mutex.
bool audio_serving = false;
// Recordings that lost audio since they were created (audio thread only):
// their FileWritten says so.
never_destroyed<std::set<std::string>> failed_storage;
std::set<std::string>& failed_recordings = failed_storage.v;

void queue(audio_request&& r, bool wake = true)
{
    {
        mutex_lock l(audio_mutex);
        audio_requests.push_back(std::move(r));
    }
    if (wake)
        audio_sema.signal();
}

// Caller holds audio_mutex.
void erase_entry(std::string const& name)
{
    auto it = read_files.find(name);
    if (it == read_files.end())
        return;
    if (it->second.file) {
        it->second.file->gone.store(true, std::memory_order_release);
        cache_bytes -= (long long)it->second.file->content.size();
    }
    read_files.erase(it);
}

void log_cannot_open(std::string const& name)
{
    if (log_check_condition(log_media, 3))
        log_add_message(log_media, 3, str::sprintf("Could not open WAV file %s", str::arg_cstr(name.c_str())));
}

// Loads a regular file below the working directory, bounded in size. The
// open does not block: a FIFO is opened without waiting and then refused.
// Caller does not hold audio_mutex.
bool load_file(std::string const& name, long long room, std::string& out)
{
    str path;
    if (!inside_working_dir(str(name.c_str()), path)) {
        if (log_check_condition(log_media, 3))
            log_add_message(log_media, 3,
                str::sprintf("Not reading %s: outside the working directory", str::arg_cstr(name.c_str())));
        return false;
    }
    std::string const p = to_std(path);
    int const fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && (st.st_size > audio_file_limit || st.st_size > room)) {
        if (log_check_condition(log_media, 3))
            log_add_message(log_media, 3,
                str::sprintf("Not reading %s: %d bytes are more than the audio cache takes", str::arg_cstr(p.c_str()),
                    str::arg_int(int(std::min<long long>(st.st_size, 0x7FFFFFFF)))));
        ok = false;
    }
    if (ok) {
        out.resize(size_t(st.st_size));
        size_t done = 0;
        while (done < out.size()) {
            ssize_t const r = ::pread(fd, out.data() + done, out.size() - done, off_t(done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            done += size_t(r);
        }
        if (done != out.size())
            out.clear();
    }
    ::close(fd);
    return ok;
}

void serve_read_open(std::string const& name, bool keep)
{
    auto it = read_files.find(name);
    if (it != read_files.end()) {
        it->second.use_count++;
        return;
    }
    long long const room = audio_cache_limit - cache_bytes;
    std::string content;
    bool ok;
    audio_mutex.unlock();
    ok = load_file(name, room, content);
    if (!ok)
        log_cannot_open(name);
    audio_mutex.lock();
    cache_entry& e = read_files[name];
    if (!e.file) {
        e.file = std::make_shared<cached_file>();
        e.file->content = std::move(content);
        cache_bytes += (long long)e.file->content.size();
        e.keep = keep;
    }
    e.use_count++;
}

void serve_read_close(std::string const& name)
{
    auto it = read_files.find(name);
    if (it == read_files.end())
        return;
    if (--it->second.use_count <= 0 && !it->second.keep && !audio_keep_all.load(std::memory_order_relaxed))
        erase_entry(name);
}

bool write_all(int fd, char const* p, size_t n)
{
    while (n > 0) {
        ssize_t const r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

void log_write_failure(std::string const& name, char const* what, int error)
{
    if (log_check_condition(log_media, 2))
        log_add_message(log_media, 2,
            str::sprintf("Recording %s: %s failed: %s", str::arg_cstr(name.c_str()), str::arg_cstr(what),
                str::arg_cstr(strerror(error))));
}

void serve_append(audio_request const& r)
{
    erase_entry(r.name);
    audio_mutex.unlock();
    bool const gsm = r.format == wav_gsm;
    if (r.flag)
        failed_recordings.erase(r.name);
    bool ok = true;
    // Recordings are private: 0600 whatever the umask.
    int const fd = r.flag ? ::open(r.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)
                          : ::open(r.name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        log_write_failure(r.name, "open", errno);
        ok = false;
    } else {
        if (r.flag) {
            std::string const h = wav_header(r.format, 0, 0);
            ok = write_all(fd, h.data(), h.size());
        } else
            ok = ::lseek(fd, 0, SEEK_END) >= 0;
        if (ok && !r.data.empty())
            ok = write_all(fd, r.data.data(), r.data.size());
        if (!ok)
            log_write_failure(r.name, "write", errno);
        if (ok) {
            // The sizes cover all audio in the file, audio an earlier
            // recording left in it included: the file length tells. They
            // are written with every piece, so that a recording cut by a
            // crash is a whole file up to its last piece.
            struct stat st;
            long long const header = gsm ? wav_header_gsm : wav_header_linear;
            long long audio = ::fstat(fd, &st) == 0 ? st.st_size - header : r.length;
            if (audio < 0)
                audio = 0;
            if (audio > 0xFFFFFFFFLL - 60)
                audio = 0xFFFFFFFFLL - 60;
            std::string const h = wav_header(r.format, uint32_t(audio), uint32_t(audio / 65 * 320));
            ok = ::pwrite(fd, h.data(), h.size(), 0) == ssize_t(h.size());
            if (!ok)
                log_write_failure(r.name, "header", errno);
        }
        if (::close(fd) != 0 && ok) {
            log_write_failure(r.name, "close", errno);
            ok = false;
        }
    }
    if (!ok)
        failed_recordings.insert(r.name);
    bool const whole = !failed_recordings.count(r.name);
    if (r.last)
        failed_recordings.erase(r.name);
    audio_mutex.lock();
    if (r.last && audio_file_written)
        audio_file_written(str(r.name.c_str()), whole);
}

void serve_delete(std::string const& name)
{
    erase_entry(name);
    audio_mutex.unlock();
    int r = ::unlink(name.c_str());
    if (r != 0 && (errno == EISDIR || errno == EPERM))
        r = ::rmdir(name.c_str());
    if (r != 0) {
        int const error = errno;
        if (error != ENOENT && log_check_condition(log_media, 4))
            log_add_message(log_media, 4,
                str::sprintf("Could not delete %s: %s", str::arg_cstr(name.c_str()), str::arg_cstr(strerror(error))));
    }
    audio_mutex.lock();
}

void serve_rename(std::string const& from, std::string const& to)
{
    erase_entry(from);
    erase_entry(to);
    audio_mutex.unlock();
    // Both names were confined below the working directory by the bus
    // handler: the directories made here stay inside it.
    str::create_path(str(to.c_str()));
    if (::rename(from.c_str(), to.c_str()) != 0) {
        log_write_failure(from, "rename", errno);
        failed_recordings.insert(to);
    } else if (failed_recordings.erase(from))
        failed_recordings.insert(to);
    audio_mutex.lock();
}

} // namespace

std::atomic<bool> audio_keep_all {false};
void (*audio_file_written)(str const& name, bool ok) = nullptr;

bool needs_swap()
{
    uint16_t const one = 1;
    unsigned char b[2];
    std::memcpy(b, &one, 2);
    return b[0] == 0;
}

unsigned int get_int(str const& s) { return unsigned(s[0]) | unsigned(s[1]) << 8 | unsigned(s[2]) << 16 | unsigned(s[3]) << 24; }

void read_open(str const& name, bool keep)
{
    std::string const n = to_std(name);
    {
        mutex_lock l(audio_mutex);
        auto it = read_files.find(n);
        if (keep && it != read_files.end()) {
            it->second.use_count++;
            return;
        }
        audio_requests.push_back({req_read_open, n, std::string(), 0, keep, false, 0});
    }
    audio_sema.signal();
}

void read_close(str const& name) { queue({req_read_close, to_std(name), std::string(), 0, false, false, 0}); }

std::shared_ptr<cached_file> read_cached(str const& name)
{
    std::string const n = to_std(name);
    mutex_lock l(audio_mutex);
    auto it = read_files.find(n);
    return it == read_files.end() ? nullptr : it->second.file;
}

void append_something(str const& name, str const& data, int format, bool create, bool last, long long length)
{
    queue({req_append, to_std(name), to_std(data), format, create, last, length});
}

void delete_something(str const& path) { queue({req_delete, to_std(path), std::string(), 0, false, false, 0}); }

void rename_something(str const& from, str const& to)
{
    queue({req_rename, to_std(from), to_std(to), 0, false, false, 0});
}

int audio_cached_files()
{
    mutex_lock l(audio_mutex);
    return int(read_files.size());
}

str get_audio_stat() { return str::sprintf("WAV cache: %d", str::arg_int(audio_cached_files())); }

void audio_serve_requests()
{
    mutex_lock l(audio_mutex);
    while (!audio_requests.empty()) {
        audio_request const r = std::move(audio_requests.front());
        audio_requests.pop_front();
        audio_serving = true;
        switch (r.kind) {
        case req_read_open: serve_read_open(r.name, r.flag); break;
        case req_read_close: serve_read_close(r.name); break;
        case req_append: serve_append(r); break;
        case req_delete: serve_delete(r.name); break;
        case req_rename: serve_rename(r.name, r.data); break;
        }
        audio_serving = false;
    }
}

bool audio_drain(int ms)
{
    // A rename queued without waking the thread is served too.
    audio_sema.signal();
    for (int waited = 0;; waited += 5) {
        {
            mutex_lock l(audio_mutex);
            if (audio_requests.empty() && !audio_serving)
                return true;
        }
        if (waited >= ms)
            return false;
        sleep_ms(5);
    }
}

void* audio_func(void*)
{
    for (;;) {
        audio_sema.wait();
        audio_serve_requests();
    }
}

// ---- The WAV layout ----

namespace {

// The layout from the file's first `have` bytes, of n in all: the data
// chunk's header must lie within them, its body may lie beyond.
bool parse_wav_head(unsigned char const* p, uint64_t have, uint64_t n, wav_layout& out)
{
    out = wav_layout {};
    if (have < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return false;
    bool fmt = false;
    uint64_t at = 12;
    // Every chunk must fit in the bytes left; the pad byte after a chunk of
    // odd length is skipped.
    while (n - at >= 8) {
        if (have - at < 8)
            return false;
        uint64_t const length = le32(p + at + 4);
        uint64_t const body = at + 8;
        if (length > n - body)
            return false;
        if (std::memcmp(p + at, "fmt ", 4) == 0) {
            if (length < 6 || have - body < 6)
                return false;
            out.format = p[body];
            out.channels = p[body + 2];
            out.rate = p[body + 4] + 256 * p[body + 5];
            fmt = true;
        } else if (std::memcmp(p + at, "data", 4) == 0) {
            out.data_offset = body;
            out.data_length = length;
            return true;
        }
        at = body + length + (length & 1);
        if (at > n || at > have)
            return false;
    }
    (void)fmt;
    return false;
}

// Two GSM frames of a 65-byte block as 320 little-endian 16-bit samples; a
// block that does not decode is silence.
void decode_gsm_block(gsm_state* g, unsigned char const* in, unsigned char* out)
{
    unsigned char block[66] = {};
    std::memcpy(block, in, 65);
    int16_t samples[320];
    if (gsm_decode(g, block, samples) < 0 || gsm_decode(g, block + 33, samples + 160) < 0)
        std::memset(samples, 0, sizeof samples);
    for (int16_t const v : samples) {
        *out++ = uint8_t(uint16_t(v) & 0xff);
        *out++ = uint8_t(uint16_t(v) >> 8);
    }
}

} // namespace

bool parse_wav(unsigned char const* p, uint64_t n, wav_layout& out) { return parse_wav_head(p, n, n, out); }

void get_audio_part(str const& content, str& data, int& format)
{
    data.clear();
    format = 0;
    wav_layout w;
    if (!parse_wav(content.bytes(), uint64_t(content.length()), w))
        return;
    format = w.format;
    data = content.substr(int(w.data_offset), int(w.data_length));
}

void wav_add(str const& result, str const& first, str const& second)
{
    str const a = str::read_file(first), b = str::read_file(second);
    str da, db;
    int fa = 0, fb = 0;
    get_audio_part(a, da, fa);
    get_audio_part(b, db, fb);
    if (!da.empty() && !db.empty() && fa != fb) {
        if (log_check_condition(log_media, 3))
            log_add_message(log_media, 3,
                str::sprintf("Cannot append %s to %s: Different codec", str::arg_str(first), str::arg_str(second)));
        return;
    }
    int const format = da.empty() ? fb : fa;
    uint32_t const total = uint32_t(da.length() + db.length());
    std::string out = wav_header(format == wav_gsm ? wav_gsm : wav_pcm, total, 12800);
    if (total == 0) {
        // An empty file still says it is one.
        put32(reinterpret_cast<unsigned char*>(out.data()) + 4, uint32_t(out.size() - 8));
    }
    out.append(reinterpret_cast<char const*>(da.bytes()), size_t(da.length()));
    out.append(reinterpret_cast<char const*>(db.bytes()), size_t(db.length()));
    str(reinterpret_cast<unsigned char const*>(out.data()), int(out.size())).write_file(result);
}

int finish_recording_file(str const& name)
{
    std::string const path = to_std(name);
    int const fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    unsigned char h[wav_header_linear] = {};
    struct stat st {};
    int ms = -1;
    if (::pread(fd, h, sizeof h, 0) == ssize_t(sizeof h) && std::memcmp(h, "RIFF", 4) == 0
        && std::memcmp(h + 8, "WAVE", 4) == 0 && ::fstat(fd, &st) == 0) {
        // Only the two layouts this system writes are mended.
        int const format = h[20] == wav_gsm ? wav_gsm : wav_pcm;
        long long const header = format == wav_gsm ? wav_header_gsm : wav_header_linear;
        long long audio = std::min<long long>(st.st_size - header, 0xFFFFFFFFLL - 60);
        // A piece cut in its middle is dropped: the reader wants whole ones.
        audio = format == wav_gsm ? audio / 65 * 65 : audio / 2 * 2;
        if (audio > 0 && (audio + header == st.st_size || ::ftruncate(fd, off_t(audio + header)) == 0)) {
            std::string const fixed = wav_header(format, uint32_t(audio), uint32_t(audio / 65 * 320));
            if (::pwrite(fd, fixed.data(), fixed.size(), 0) == ssize_t(fixed.size()))
                ms = int(format == wav_gsm ? audio / 65 * 40 : audio / 16);
        }
    }
    ::close(fd);
    return ms;
}

str wav_for_browser(str const& content)
{
    playable_wav w;
    w.open_content(content);
    if (!w.decoded())
        return content;
    str out;
    unsigned char* p = out.writable(int(w.length()));
    long long at = 0;
    for (str piece; !(piece = w.next(1 << 20)).empty(); at += piece.length())
        std::memcpy(p + at, piece.bytes(), size_t(piece.length()));
    return out.leftstr(int(at));
}

playable_wav::~playable_wav()
{
    if (fd >= 0)
        ::close(fd);
    if (gsm)
        gsm_destroy(gsm);
}

bool playable_wav::open_file(str const& path)
{
    std::string const name = to_std(path);
    int const f = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0)
        return false;
    struct stat st {};
    if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(f);
        return false;
    }
    fd = f;
    size = st.st_size;
    // The chunks before the audio lie in the first few bytes.
    unsigned char head[4096];
    long long const have = std::min<long long>(size, sizeof head);
    start(head, read_at(0, head, have) ? have : 0);
    return true;
}

void playable_wav::open_content(str const& c)
{
    content = c;
    size = c.length();
    start(c.bytes(), size);
}

void playable_wav::start(unsigned char const* head, long long have)
{
    total = size;
    wav_layout w;
    if (!parse_wav_head(head, uint64_t(have), uint64_t(size), w) || w.format != wav_gsm)
        return;
    gsm = new_gsm();
    if (!gsm)
        return;
    // Whole 65-byte blocks of two frames each; a torn last block is dropped.
    // The PCM file's sizes must fit its 32-bit fields.
    blocks = std::min<long long>(w.data_length / 65, (0xFFFFFFFFLL - 64) / 640);
    data_offset = (long long)w.data_offset;
    std::string h = wav_header(wav_pcm, uint32_t(blocks * 640), 0);
    if (blocks == 0)
        put32(reinterpret_cast<unsigned char*>(h.data()) + 4, uint32_t(h.size() - 8));
    header = str(reinterpret_cast<unsigned char const*>(h.data()), int(h.size()));
    total = header.length() + blocks * 640;
}

bool playable_wav::read_at(long long offset, unsigned char* p, long long n) const
{
    if (fd < 0) {
        if (offset + n > content.length())
            return false;
        std::memcpy(p, content.bytes() + offset, size_t(n));
        return true;
    }
    while (n > 0) {
        ssize_t const got = ::pread(fd, p, size_t(n), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        offset += got;
        n -= got;
    }
    return true;
}

str playable_wav::next(int most)
{
    long long const left = total - position;
    if (left <= 0)
        return str();
    str piece;
    if (!gsm) {
        // Not decoded: the stored bytes as they are.
        long long const n = std::min<long long>(left, std::max(most, 1));
        if (!read_at(position, piece.writable(int(n)), n))
            return str();
        position += n;
        return piece;
    }
    long long const head = std::max<long long>(header.length() - position, 0);
    long long const count = std::min(blocks - next_block, std::max<long long>((most - head) / 640, 1));
    unsigned char* out = piece.writable(int(head + count * 640));
    std::memcpy(out, header.bytes() + position, size_t(head));
    out += head;
    std::string in(size_t(count * 65), '\0');
    unsigned char* b = reinterpret_cast<unsigned char*>(in.data());
    if (count > 0 && !read_at(data_offset + next_block * 65, b, count * 65))
        return str();
    for (long long k = 0; k < count; k++)
        decode_gsm_block(gsm, b + k * 65, out + k * 640);
    next_block += count;
    position += head + count * 640;
    return piece;
}

// ---- read_file ----

struct read_file::reference {
    int use_count = 1;
    str name;
    bool available = false;
    int64_t data_offset = 0;
    int64_t position = 0;
    int64_t end = 0;
    int speed = 1;
    int format = 0;
    std::shared_ptr<cached_file> file;
    int16_t decoded[320];
    int decoded_count = 0;
    gsm_state* gsm = nullptr;
    ~reference()
    {
        if (gsm)
            gsm_destroy(gsm);
    }
};

read_file::read_file(str const& name) { open(name, false); }

read_file::read_file(read_file const& o)
    : ref(o.ref)
    , speed(o.speed)
{
    if (ref)
        ref->use_count++;
}

read_file& read_file::operator=(read_file const& o)
{
    if (this == &o)
        return *this;
    if (o.ref)
        o.ref->use_count++;
    close();
    ref = o.ref;
    speed = o.speed;
    return *this;
}

read_file::~read_file() { close(); }

void read_file::open(str const& name, bool keep)
{
    close();
    if (name.empty()) {
        if (log_check_condition(log_media, 1))
            log_add_message(log_media, 1, str("Trying to open file without filename"));
        return;
    }
    if (name.length() > 5 && std::memcmp(name.bytes(), "space", 5) == 0 && name.substr(5).value() > 0) {
        ref = new reference;
        ref->available = true;
        ref->format = wav_silence;
        ref->end = int64_t(name.substr(5).value()) * 1600;
        return;
    }
    ref = new reference;
    ref->name = name;
    read_open(name, keep);
}

void read_file::open_at(read_file const& o, bool keep)
{
    if (&o == this)
        return;
    close();
    speed = o.speed;
    if (!o.ref)
        return;
    reference const& from = *o.ref;
    if (from.format == wav_silence) {
        ref = new reference;
        ref->available = true;
        ref->format = wav_silence;
        ref->end = from.end;
        ref->position = from.position;
        ref->speed = from.speed;
        return;
    }
    open(from.name, keep);
    if (!ref || !from.available)
        return;
    ref->available = true;
    ref->file = from.file;
    ref->format = from.format;
    ref->data_offset = from.data_offset;
    ref->end = from.end;
    ref->position = from.position;
    ref->speed = from.speed;
    std::memcpy(ref->decoded, from.decoded, sizeof ref->decoded);
    ref->decoded_count = from.decoded_count;
    // A GSM decoder starts afresh: the frames to come decode without the
    // other's history, a difference of one frame's smoothing.
    if (from.format == wav_gsm)
        ref->gsm = new_gsm();
}

void read_file::close()
{
    if (!ref)
        return;
    if (--ref->use_count == 0) {
        if (!ref->name.empty())
            read_close(ref->name);
        delete ref;
    }
    ref = nullptr;
}

bool read_file::is_available() const { return ref && ref->available; }

str read_file::name() const { return ref ? ref->name : str(); }

bool read_file::read_header()
{
    std::shared_ptr<cached_file> f = read_cached(ref->name);
    if (!f)
        return false;
    ref->available = true;
    ref->file = f;
    wav_layout w;
    std::string const& c = f->content;
    if (!parse_wav(reinterpret_cast<unsigned char const*>(c.data()), c.size(), w))
        return true; // plays as empty
    ref->format = w.format;
    ref->data_offset = int64_t(w.data_offset);
    ref->end = int64_t(w.data_length);
    ref->position = 0;
    ref->speed = speed;
    if (ref->format == wav_gsm) {
        if (ref->gsm)
            gsm_destroy(ref->gsm);
        ref->gsm = new_gsm();
    }
    if (w.channels != 1 && log_check_condition(log_media, 2))
        log_add_message(log_media, 2,
            str::sprintf("WAV: File %s has %d channels (should be 1)", str::arg_str(ref->name), str::arg_int(w.channels)));
    if (w.rate != 8000 && log_check_condition(log_media, 2))
        log_add_message(log_media, 2,
            str::sprintf("WAV: File %s has a sampling rate of %d (should be 8000)", str::arg_str(ref->name),
                str::arg_int(w.rate)));
    return true;
}

bool read_file::read_samples(int16_t* out, int count)
{
    if (!ref || ref->speed == 0 || count <= 0) {
        std::memset(out, 0, size_t(std::max(count, 0)) * 2);
        return true;
    }
    reference& r = *ref;
    if (!r.available && !read_header()) {
        std::memset(out, 0, size_t(count) * 2);
        return true;
    }
    if (r.format == wav_silence) {
        int64_t const bytes = int64_t(count) * 2;
        if (r.position + bytes > r.end)
            return false;
        r.position += bytes;
        std::memset(out, 0, size_t(bytes));
        return true;
    }
    // A file written to, deleted or renamed ends its playback.
    if (!r.file || r.file->gone.load(std::memory_order_acquire))
        return false;
    unsigned char const* data = reinterpret_cast<unsigned char const*>(r.file->content.data()) + r.data_offset;
    auto step = [&r](int64_t consumed) {
        r.position += int64_t(r.speed) * consumed;
        if (r.position < 0) {
            r.position = 0;
            r.speed = 0;
        }
    };
    switch (r.format) {
    case wav_gsm: {
        int done = 0;
        while (done < count) {
            if (r.decoded_count == 0) {
                // Reads stop at the end of the data chunk.
                if (r.position + 65 > r.end || !r.gsm)
                    return false;
                unsigned char block[66] = {};
                std::memcpy(block, data + r.position, 65);
                if (gsm_decode(r.gsm, block, r.decoded) < 0 || gsm_decode(r.gsm, block + 33, r.decoded + 160) < 0)
                    std::memset(r.decoded, 0, sizeof r.decoded);
                r.decoded_count = 320;
                step(65);
            }
            int const n = std::min(count - done, r.decoded_count);
            std::memcpy(out + done, r.decoded + (320 - r.decoded_count), size_t(n) * 2);
            r.decoded_count -= n;
            done += n;
        }
        return true;
    }
    case wav_ulaw: {
        if (r.position + count > r.end)
            return false;
        unsigned char const* p = data + r.position;
        for (int i = 0; i < count; i++)
            out[i] = ulaw2linear[p[i]];
        step(count);
        return true;
    }
    default: {
        int64_t const bytes = int64_t(count) * 2;
        if (r.position + bytes > r.end)
            return false;
        unsigned char const* p = data + r.position;
        for (int i = 0; i < count; i++)
            out[i] = int16_t(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
        step(bytes);
        return true;
    }
    }
}

str read_file::read(int bytes)
{
    if (bytes <= 0)
        return str();
    str out;
    int16_t* p = reinterpret_cast<int16_t*>(out.writable(bytes));
    if (!read_samples(p, bytes / 2))
        return str();
    if (bytes & 1)
        reinterpret_cast<unsigned char*>(p)[bytes - 1] = 0;
    return out;
}

void read_file::set_speed(int s)
{
    speed = s;
    if (ref && ref->format != wav_silence)
        ref->speed = s;
}

void read_file::seek_ms(int ms)
{
    if (!ref)
        return;
    int64_t const step = ref->format == wav_gsm ? int64_t(ms / 40) * 65
        : ref->format == wav_ulaw                ? int64_t(ms / 10) * 80
                                                 : int64_t(ms / 10) * 160;
    if (step <= 0)
        return;
    ref->position = std::min(ref->position + step, ref->end);
}

int read_file::get_duration() const
{
    if (!ref)
        return 0;
    int64_t const e = ref->end;
    int64_t const ms = ref->format == wav_gsm ? e / 65 * 40 : ref->format == wav_ulaw ? e / 80 * 10 : e / 160 * 10;
    return int(std::min<int64_t>(ms, 0x7FFFFFFF));
}

void read_file::rewind()
{
    if (!ref)
        return;
    ref->position = 0;
    if (ref->format == wav_gsm) {
        if (ref->gsm)
            gsm_destroy(ref->gsm);
        ref->gsm = new_gsm();
        ref->decoded_count = 0;
    }
}

// ---- write_file ----

int recording_flush_bytes(int format) { return format == wav_gsm ? 1625 : 16000; }

struct write_file::reference {
    int use_count = 1;
    long long data_bytes = 0;
    long long limit = 0;
    long long frames = 0;
    str file_name;
    std::string pending;
    int format = wav_pcm;
    bool create = true;
    int16_t gsm_input[320];
    int gsm_count = 0;
    int sample_count = 0; // samples toward the next 10 ms frame
    gsm_state* gsm = nullptr;
    ~reference()
    {
        if (gsm)
            gsm_destroy(gsm);
    }
};

write_file::write_file(write_file const& o)
    : ref(o.ref)
{
    if (ref)
        ref->use_count++;
}

write_file& write_file::operator=(write_file const& o)
{
    if (this == &o)
        return *this;
    if (o.ref)
        o.ref->use_count++;
    close();
    ref = o.ref;
    return *this;
}

write_file::~write_file() { close(); }

void write_file::open(str const& name, int format, int seconds, bool append)
{
    close();
    ref = new reference;
    ref->file_name = name;
    ref->format = format == wav_gsm ? wav_gsm : wav_pcm;
    ref->limit = (long long)std::max(seconds, 0) * 100;
    ref->create = !(append && str::file_size(name) > 0);
    ref->pending.reserve(size_t(recording_flush_bytes(ref->format)) + 640);
    if (ref->format == wav_gsm)
        ref->gsm = new_gsm();
}

void write_file::write(str const& audio)
{
    write_samples(reinterpret_cast<int16_t const*>(audio.bytes()), audio.length() / 2);
}

// Every sample is kept, the first 20 ms and the last 120 ms of the call
// included: the recording is what was said.
void write_file::write_samples(int16_t const* samples, int count)
{
    if (!ref)
        return;
    reference& r = *ref;
    for (int i = 0; i < count; i++) {
        if (r.frames >= r.limit)
            return;
        if (++r.sample_count == 80) {
            r.sample_count = 0;
            r.frames++;
        }
        if (r.format == wav_gsm) {
            r.gsm_input[r.gsm_count++] = samples[i];
            if (r.gsm_count == 320) {
                r.gsm_count = 0;
                unsigned char block[66];
                gsm_encode(r.gsm, r.gsm_input, block);
                gsm_encode(r.gsm, r.gsm_input + 160, block + 32);
                r.pending.append(reinterpret_cast<char const*>(block), 65);
                r.data_bytes += 65;
            }
        } else {
            char const b[2] = {char(uint16_t(samples[i]) & 0xFF), char(uint16_t(samples[i]) >> 8)};
            r.pending.append(b, 2);
            r.data_bytes += 2;
        }
    }
    if (r.pending.size() >= size_t(recording_flush_bytes(r.format))) {
        append_something(r.file_name, str(reinterpret_cast<unsigned char const*>(r.pending.data()), int(r.pending.size())),
            r.format, r.create, false, r.data_bytes);
        r.create = false;
        r.pending.clear();
    }
}

void write_file::close()
{
    if (!ref)
        return;
    if (--ref->use_count == 0) {
        reference& r = *ref;
        append_something(r.file_name, str(reinterpret_cast<unsigned char const*>(r.pending.data()), int(r.pending.size())),
            r.format, r.create, true, r.data_bytes);
        delete ref;
    }
    ref = nullptr;
}

void write_file::change_filename(str const& name)
{
    if (!ref || name == ref->file_name)
        return;
    rename_something(ref->file_name, name);
    ref->file_name = name;
}
