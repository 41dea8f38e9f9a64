// SRTP per packet as the legs do it: protect a 20 ms PCMU packet (172
// bytes) with the 80-bit tag, and check and decrypt it on the receiving
// side, each under srv_run_mutex as on the RTP thread; next to the two
// halves of the work (AES-CM key stream alone, HMAC-SHA1 alone).

#include <benchmark/benchmark.h>

#include <cstring>

#include "foundation/mutex.h"
#include "media/srtp.h"
#include "runtime/locks.h"

namespace {

str const master("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x00"
                 "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e",
    30);

struct pair_ctx {
    srtp_ctx tx, rx;
    pair_ctx()
    {
        tx.tag_len = rx.tag_len = 10;
        srtp_init(tx, master.leftstr(16), master.substr(16), str("\x01\x02\x03\x04", 4));
        srtp_init(rx, master.leftstr(16), master.substr(16), str(static_cast<unsigned char>(0), 4));
    }
};

void fill(unsigned char* p, uint32_t index)
{
    p[0] = 0x80;
    p[1] = 0;
    p[2] = uint8_t(index >> 8);
    p[3] = uint8_t(index);
    std::memset(p + 4, 0, 4);
    p[8] = 1;
    p[9] = 2;
    p[10] = 3;
    p[11] = 4;
    std::memset(p + 12, 0x55, 160);
}

void BM_SrtpProtect(benchmark::State& state)
{
    if (state.thread_index() == 0 && single_thread_mode)
        single_thread_mode = false;
    pair_ctx c;
    unsigned char packet[200];
    uint32_t index = 0;
    for (auto _ : state) {
        fill(packet, index);
        srv_run_mutex.lock();
        int const n = srtp_protect(c.tx, packet, 172, 12, index++);
        srv_run_mutex.unlock();
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SrtpUnprotect(benchmark::State& state)
{
    if (state.thread_index() == 0 && single_thread_mode)
        single_thread_mode = false;
    pair_ctx c;
    // A second of packets made beforehand, taken in turn; the receiver is
    // started afresh before it would see an index again.
    constexpr int count = 4096;
    static thread_local unsigned char made[count][200];
    for (int i = 0; i < count; i++) {
        fill(made[i], uint32_t(i));
        srtp_protect(c.tx, made[i], 172, 12, uint32_t(i));
    }
    unsigned char packet[200];
    int i = 0;
    for (auto _ : state) {
        if (i == count) {
            i = 0;
            for (srtp_stream& s : c.rx.streams)
                s = {};
            c.rx.uses = 0;
        }
        std::memcpy(packet, made[i++], 182);
        int length = 182;
        uint64_t index = 0;
        srv_run_mutex.lock();
        srtp_result const r = srtp_unprotect(c.rx, packet, &length, 12, &index);
        srv_run_mutex.unlock();
        if (r != srtp_ok)
            state.SkipWithError("refused");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AesCmKeystream160(benchmark::State& state)
{
    pair_ctx c;
    unsigned char payload[160] = {};
    for (auto _ : state) {
        srtp_set_index(c.tx, 0, 1);
        aes_cm_encrypt_block(c.tx.rtp_ctx, payload, 160);
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(state.iterations() * 160);
}

void BM_HmacSha1Packet(benchmark::State& state)
{
    pair_ctx c;
    unsigned char packet[176] = {}, mac[20];
    for (auto _ : state) {
        hmac_sha1_digest(c.tx.rtp_auth, packet, 172, packet + 172, 4, mac);
        benchmark::DoNotOptimize(mac);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_SrtpProtect)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SrtpUnprotect)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_AesCmKeystream160);
BENCHMARK(BM_HmacSha1Packet);
BENCHMARK_MAIN();
