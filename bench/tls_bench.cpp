// The TLS engine: full TLS 1.2 handshakes (ECDHE X25519, RSA-2048
// signature, AES-128-GCM) between two engines in the process, on several
// threads at once; AES-GCM records of 16 KiB; one X25519 operation.

#include <benchmark/benchmark.h>

#include "foundation/utils.h"
#include "security/certificates.h"
#include "security/rsa.h"
#include "security/tls.h"
#include "security/tls_crypto.h"

namespace {

// The installation's own certificate, trusted as a server's by the client.
void install_once()
{
    static bool const done = [] {
        rsa_keypair k;
        k.generate(2048);
        str const cert = certificate::make_self_signed(str("bench.example.com"), k);
        certificate const own =
            certificate::import(certificate::c_domain, str("bench.example.com"), cert, certificate::key_to_pem(k));
        certificate::certmap[certificate::c_default] = own;
        certificate::import(certificate::c_server, str("bench.example.com"), cert, str());
        return true;
    }();
    (void)done;
}

void BM_FullHandshake(benchmark::State& state)
{
    install_once();
    for (auto _ : state) {
        tls server, client;
        client.set_domain(str("bench.example.com"));
        client.start_client();
        for (int round = 0; round < 6 && !(client.is_established() && server.is_established()); round++) {
            server.filter_input(client.filter_output(str()));
            client.filter_input(server.filter_output(str()));
        }
        if (!client.is_established())
            state.SkipWithError("handshake failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullHandshake)->Threads(1)->Threads(4)->UseRealTime();

void BM_GcmRecord16k(benchmark::State& state)
{
    aes_gcm g;
    g.set_key(str(static_cast<unsigned char>(7), 16));
    unsigned char nonce[12] = {};
    str const data(static_cast<unsigned char>('x'), 16384);
    str const aad(static_cast<unsigned char>(0), 13);
    for (auto _ : state)
        benchmark::DoNotOptimize(g.seal(nonce, aad, data.bytes(), data.length()));
    state.SetBytesProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_GcmRecord16k)->Threads(1)->Threads(4)->UseRealTime();

void BM_X25519(benchmark::State& state)
{
    str const k = utils::generate_randbin(32);
    unsigned char out[32];
    for (auto _ : state) {
        x25519_base(out, k.bytes());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_X25519);

} // namespace

BENCHMARK_MAIN();
