#pragma once
// A real soft phone (baresip) for black-box tests: one instance with a
// configuration of its own, driven through standard input, its output
// collected for the waits. It can play a WAV file as its microphone and
// record what it sends and hears, and be held to some codecs.

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/ports.h"
#include "tests/support/tools.h"

namespace test_support {

inline char const* const baresip = "/usr/bin/baresip";

// The phones' own RTP ports: the exchange's lie above them, and the ports
// tests choose for listeners below them.
inline constexpr int soft_phone_rtp_low = 40000, soft_phone_rtp_high = 48000;

// What a phone plays and records, and which codecs it offers.
struct soft_phone_audio {
    // A WAV file (16-bit mono at the codec's sample rate) played as the
    // microphone, once; empty: the phone's own bridge.
    std::string source;
    // The directory in which the phone writes what it sends ("-enc.wav")
    // and what it hears ("-dec.wav"); empty: nothing is written.
    std::string record;
    // The account's codec list ("PCMA", "G722"); empty: all loaded.
    std::string codecs;
    // Codec modules loaded besides G.711 ("g722", "g726", "gsm").
    std::vector<std::string> modules;
    // SIP over TLS to the exchange (the port given is its TLS port) with
    // SRTP required ("mediaenc srtp-mand", SDES keys).
    bool srtp = false;
    // More parameters of the account line (";mwi=yes").
    std::string account_params;
};

class soft_phone {
public:
    ~soft_phone() { stop(); }

    // The host part of the phone's address of record: the account's domain.
    std::string domain = "localhost";
    // The display name of its address (a quoted string's inside, escaped
    // as there); empty: none.
    std::string display_name;
    // The phone book ("\"42\" <sip:42@localhost>"), the first one current:
    // "/message" sends to it.
    std::vector<std::string> contacts;
    // The SIP messages the phone sends and receives go to its output too.
    bool sip_trace = false;

    // A port found free may still be taken by another process before
    // baresip binds it, and then it ends at once: it is started again on a
    // fresh port.
    //
    // baresip's mwi module re-subscribes every entry of its own list from a
    // timer 1 ms after it loads, appending as it walks: when the
    // registration was answered before that timer ran, its main loop
    // subscribes forever and never reads an answer (the faster the exchange
    // answers, the likelier). Such a phone is started again; a sound one
    // subscribes once and prints the first NOTIFY's body.
    bool start(std::string const& dir, std::string const& user, std::string const& password, int sip_port,
        soft_phone_audio const& audio = {})
    {
        bool const mwi = std::find(audio.modules.begin(), audio.modules.end(), "mwi") != audio.modules.end();
        for (int attempt = 0; attempt < 5; attempt++) {
            if (!launch(dir, user, password, sip_port, audio))
                return false;
            if (wait_for("baresip is ready", std::chrono::milliseconds(10000)) != std::string::npos &&
                (!mwi || !mwi_subscribes_forever()))
                return true;
            stop();
            output_.clear();
        }
        return false;
    }

    bool launch(std::string const& dir, std::string const& user, std::string const& password, int sip_port,
        soft_phone_audio const& audio)
    {
        namespace fs = std::filesystem;
        fs::create_directories(dir);
        int const port = free_sip_listen_port();
        std::ofstream config(dir + "/config");
        config << "poll_method epoll\n"
                  "sip_listen 127.0.0.1:"
               << port
               << "\n"
                  "module_path /usr/lib/baresip/modules\n"
                  "module stdio.so\n"
                  "module g711.so\n";
        for (std::string const& m : audio.modules)
            config << "module " << m << ".so\n";
        config << "module aubridge.so\n";
        if (audio.srtp)
            config << "module srtp.so\n"
                      "sip_verify_server no\n";
        if (!audio.source.empty())
            config << "module aufile.so\n";
        if (!audio.record.empty()) {
            fs::create_directories(audio.record);
            config << "module sndfile.so\n"
                      "snd_path "
                   << audio.record << "\n";
        }
        if (!contacts.empty())
            config << "module_app contact.so\n";
        config << "module_app account.so\n"
                  "module_app menu.so\n"
                  "audio_player aubridge,"
               << user << "\n";
        if (audio.source.empty())
            config << "audio_source aubridge," << user << "\n";
        else
            config << "audio_source aufile," << audio.source << "\n";
        config << "audio_alert aubridge," << user << "\n"
               << "rtp_ports " << soft_phone_rtp_low << "-" << soft_phone_rtp_high << "\n";
        config.close();
        std::string const transport = audio.srtp ? "tls" : "udp";
        std::string const named = display_name.empty() ? "" : "\"" + display_name + "\" ";
        std::ofstream(dir + "/accounts") << named << "<sip:" << user << "@" << domain << ";transport=" << transport
                                         << ">;auth_pass=" << password << ";outbound=\"sip:127.0.0.1:" << sip_port
                                         << ";transport=" << transport << "\";regint=60"
                                         << (audio.codecs.empty() ? "" : ";audio_codecs=" + audio.codecs)
                                         << (audio.srtp ? ";mediaenc=srtp-mand" : "") << audio.account_params
                                         << ";answermode=auto\n";
        {
            std::ofstream book(dir + "/contacts");
            for (std::string const& c : contacts)
                book << c << "\n";
        }
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        pid_t const parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // A test killed before its destructors ran (a time-out, an
            // abort) takes its phone along: a baresip left looping in its
            // mwi module grew to the machine's whole memory.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            if (sip_trace)
                execl(baresip, baresip, "-s", "-f", dir.c_str(), static_cast<char*>(nullptr));
            else
                execl(baresip, baresip, "-f", dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        return pid_ > 0;
    }

    void command(std::string const& line)
    {
        std::string const l = line + "\n";
        ssize_t const n = write(to_, l.data(), l.size());
        (void)n;
    }

    // Waits for the text in the output (from `from` on); its position, or
    // npos at the deadline.
    size_t wait_for(std::string const& text, std::chrono::milliseconds timeout, size_t from = 0)
    {
        using namespace std::chrono;
        auto const end = steady_clock::now() + timeout;
        for (;;) {
            size_t const at = output_.find(text, from);
            if (at != std::string::npos)
                return at;
            auto const left = duration_cast<milliseconds>(end - steady_clock::now()).count();
            if (left <= 0)
                return std::string::npos;
            pollfd p {from_, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0)
                continue;
            char buf[4096];
            ssize_t const n = read(from_, buf, sizeof buf);
            if (n <= 0)
                return std::string::npos;
            output_.append(buf, size_t(n));
        }
    }

    std::string const& output() const { return output_; }

    // Whether the mwi module subscribed a second time before the first
    // subscription's NOTIFY body came (the loop above); a phone that shows
    // neither within the wait is left to the test.
    bool mwi_subscribes_forever()
    {
        static constexpr char subscribing[] = "mwi: subscribing";
        size_t const first = wait_for(subscribing, std::chrono::milliseconds(10000));
        if (first == std::string::npos)
            return false;
        size_t const after = first + sizeof subscribing - 1;
        using namespace std::chrono;
        auto const end = steady_clock::now() + milliseconds(10000);
        for (;;) {
            size_t const again = output_.find(subscribing, after);
            size_t const body = output_.find("Messages-Waiting:", after);
            if (again != std::string::npos || body != std::string::npos)
                return again < body;
            auto const left = duration_cast<milliseconds>(end - steady_clock::now());
            if (left.count() <= 0 || wait_for("\n", left, output_.size()) == std::string::npos)
                return false;
        }
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; i++)
                poll(nullptr, 0, 10);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        to_ = from_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string output_;
};

// A domain "localhost" and two extensions, 41 and 42, with their passwords.
inline std::vector<table_row> two_extensions()
{
    return two_extensions({{"password", "pw41-secret"}}, {{"password", "pw42-secret"}});
}

// A WAV file of 16-bit mono samples.
inline bool write_wav(std::string const& path, std::vector<int16_t> const& samples, int rate)
{
    auto le32 = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; i++)
            s += char((v >> (8 * i)) & 0xff);
    };
    auto le16 = [](std::string& s, uint16_t v) {
        s += char(v & 0xff);
        s += char(v >> 8);
    };
    uint32_t const data = uint32_t(2 * samples.size());
    std::string h = "RIFF";
    le32(h, 36 + data);
    h += "WAVEfmt ";
    le32(h, 16);
    le16(h, 1);
    le16(h, 1);
    le32(h, uint32_t(rate));
    le32(h, uint32_t(2 * rate));
    le16(h, 2);
    le16(h, 16);
    h += "data";
    le32(h, data);
    std::ofstream f(path, std::ios::binary);
    f.write(h.data(), std::streamsize(h.size()));
    f.write(reinterpret_cast<char const*>(samples.data()), std::streamsize(data));
    return bool(f);
}

// The 16-bit mono samples of a WAV file and its sample rate, read as far as
// the file has been written (a recording still open has no sizes yet).
struct wav_samples {
    int rate = 0;
    std::vector<int16_t> samples;
};

inline wav_samples read_wav(std::string const& path)
{
    wav_samples w;
    std::ifstream f(path, std::ios::binary);
    std::string const all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (all.size() < 12 || all.compare(0, 4, "RIFF") != 0 || all.compare(8, 4, "WAVE") != 0)
        return w;
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(all[at])) | uint32_t(uint8_t(all[at + 1])) << 8 | uint32_t(uint8_t(all[at + 2])) << 16 |
            uint32_t(uint8_t(all[at + 3])) << 24;
    };
    for (size_t at = 12; at + 8 <= all.size();) {
        std::string const id = all.substr(at, 4);
        uint32_t const size = u32(at + 4);
        if (id == "fmt " && at + 16 <= all.size())
            w.rate = int(u32(at + 12));
        if (id == "data") {
            size_t const n = (all.size() - at - 8) / 2;
            w.samples.resize(n);
            if (n)
                std::memcpy(w.samples.data(), all.data() + at + 8, 2 * n);
            return w;
        }
        at += 8 + size + (size & 1);
    }
    return w;
}

} // namespace test_support
