// Transcoding throughput: a PCMU <-> G.729 call through the transcoder, next
// to bcg729 alone coding the same frames (the bound), and the rates of the
// G.722, G.726 and GSM coders. The transcoder runs as in the daemon: each
// packet under srv_run_mutex, with the lock live.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "foundation/mutex.h"
#include "media/codec.h"
#include "media/dtmf.h"
#include "media/tone.h"
#include "runtime/locks.h"

namespace {

constexpr int packet_samples = 160; // 20 ms
constexpr int packets = 100;        // two seconds of speech-like audio

// Two seconds of a voiced, gliding signal with some noise: closer to what
// a speech coder sees than a steady tone.
std::vector<int16_t> const& test_audio()
{
    static std::vector<int16_t> const audio = [] {
        std::vector<int16_t> v(packet_samples * packets);
        unsigned seed = 12345;
        for (size_t i = 0; i < v.size(); ++i) {
            double t = double(i) / 8000;
            double f0 = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
            double x = 0;
            for (int h = 1; h <= 12; ++h)
                x += std::sin(2 * M_PI * f0 * h * t) * 2500 / h;
            x *= 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
            seed = seed * 1103515245 + 12345;
            x += int((seed >> 16) % 601) - 300;
            v[i] = static_cast<int16_t>(std::lround(x));
        }
        return v;
    }();
    return audio;
}

struct call_payloads {
    std::vector<str> pcmu; // from the PCMU party, 20 ms each
    std::vector<str> g729; // from the G.729 party, 20 ms each
};

call_payloads const& payloads()
{
    static call_payloads const p = [] {
        call_payloads r;
        codec tx_u, tx_g;
        auto const& a = test_audio();
        for (int i = 0; i < packets; ++i) {
            str s(reinterpret_cast<unsigned char const*>(a.data() + i * packet_samples), 2 * packet_samples);
            r.pcmu.push_back(tx_u.encode(codec_ulaw, s));
            r.g729.push_back(tx_g.encode(codec_g729, s));
        }
        return r;
    }();
    return p;
}

struct transcoded_call {
    codec rx_u, tx_g, rx_g, tx_u;
};

struct bcg729_call {
    bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
    bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
    ~bcg729_call()
    {
        closeBcg729EncoderChannel(enc);
        closeBcg729DecoderChannel(dec);
    }
};

// One 20 ms packet each way of a PCMU <-> G.729 call, as the legs run it
// under the lock: the PCMU leg's receiver decodes, the G.729 leg's sender
// encodes, and back. Not inlined, so that instruction counts
// (valgrind --tool=callgrind) can be read per packet.
[[gnu::noinline]] size_t transcoded_packet(transcoded_call& c, call_payloads const& p, int i)
{
    mutex_lock lock(srv_run_mutex);
    str a = c.rx_u.decode(codec_ulaw, p.pcmu[i], true);
    str to_g = c.tx_g.encode(codec_g729, a);
    str b = c.rx_g.decode(codec_g729, p.g729[i], true);
    str to_u = c.tx_u.encode(codec_ulaw, b);
    return to_g.length() + to_u.length();
}

// The bound: bcg729 alone coding the same frames, the PCMU party's audio
// (as u-law carries it) and the G.729 party's frames.
[[gnu::noinline]] size_t bcg729_packet(bcg729_call& c, std::vector<int16_t> const& audio, call_payloads const& p, int i)
{
    uint8_t bits[10];
    int16_t out[80];
    size_t sum = 0;
    for (int f = 0; f < 2; ++f) {
        uint8_t len;
        bcg729Encoder(c.enc, audio.data() + i * packet_samples + 80 * f, bits, &len);
        bcg729Decoder(c.dec, p.g729[i].bytes() + 10 * f, 10, 0, 0, 0, out);
        sum += bits[0] + out[0];
    }
    return sum;
}

// The PCMU party's audio after u-law, which is what the G.729 coder gets.
std::vector<int16_t> const& pcmu_audio()
{
    static std::vector<int16_t> const audio = [] {
        std::vector<int16_t> v;
        for (str const& s : payloads().pcmu) {
            str d = codec::decode_ulaw(s);
            size_t at = v.size();
            v.resize(at + d.length() / 2);
            std::memcpy(v.data() + at, d.bytes(), d.length());
        }
        return v;
    }();
    return audio;
}

void BM_G729CallTranscoded(benchmark::State& state)
{
    single_thread_mode = false;
    call_payloads const& p = payloads();
    transcoded_call c;
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(transcoded_packet(c, p, i));
        if (++i == packets)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations() * 4); // G.729 frames: 2 coded, 2 decoded
    // 50 packets each way make one second of one call.
    state.counters["calls"] = benchmark::Counter(double(state.iterations()) / 50, benchmark::Counter::kIsRate);
}

void BM_G729CallBcg729Alone(benchmark::State& state)
{
    call_payloads const& p = payloads();
    auto const& audio = pcmu_audio();
    bcg729_call c;
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bcg729_packet(c, audio, p, i));
        if (++i == packets)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations() * 4);
    state.counters["calls"] = benchmark::Counter(double(state.iterations()) / 50, benchmark::Counter::kIsRate);
}

// One 20 ms packet coded and decoded per iteration, under the lock.
void coder_rate(benchmark::State& state, int const& id)
{
    single_thread_mode = false;
    auto const& audio = test_audio();
    codec tx, rx;
    std::vector<str> in;
    for (int i = 0; i < packets; ++i)
        in.emplace_back(reinterpret_cast<unsigned char const*>(audio.data() + i * packet_samples), 2 * packet_samples);
    int i = 0;
    for (auto _ : state) {
        mutex_lock lock(srv_run_mutex);
        str out = rx.decode(id, tx.encode(id, in[i]), true);
        benchmark::DoNotOptimize(out.length());
        if (++i == packets)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["calls"] = benchmark::Counter(double(state.iterations()) / 100, benchmark::Counter::kIsRate);
}

void BM_G722Packet(benchmark::State& state) { coder_rate(state, codec_g722); }
void BM_G726Packet(benchmark::State& state) { coder_rate(state, codec_g726); }
void BM_GsmPacket(benchmark::State& state) { coder_rate(state, codec_gsm); }
void BM_PcmaPacket(benchmark::State& state) { coder_rate(state, codec_alaw); }

// The in-band detectors on every received 20 ms packet of a leg.
void BM_DtmfRecognitionPacket(benchmark::State& state)
{
    dtmf_gain_value = 512;
    auto const& audio = test_audio();
    dtmf_recognition r;
    int i = 0;
    for (auto _ : state) {
        r.calc_dtmf(audio.data() + i * packet_samples, packet_samples);
        benchmark::DoNotOptimize(r.count_history(' '));
        if (++i == packets)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ToneDetectionPacket(benchmark::State& state)
{
    tone_gain_value = 256;
    auto const& audio = test_audio();
    tone_detection t;
    int i = 0;
    for (auto _ : state) {
        t.calc_tone(audio.data() + i * packet_samples, packet_samples);
        benchmark::DoNotOptimize(t.disconnected());
        if (++i == packets)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_G729CallTranscoded)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_G729CallBcg729Alone)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_G722Packet)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_G726Packet)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_GsmPacket)->Threads(1)->UseRealTime();
BENCHMARK(BM_PcmaPacket)->Threads(1)->UseRealTime();
BENCHMARK(BM_DtmfRecognitionPacket);
BENCHMARK(BM_ToneDetectionPacket);

BENCHMARK_MAIN();
