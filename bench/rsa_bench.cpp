// RSA-2048 private and public operations per second, next to the rate of
// `openssl speed rsa2048` (one core) measured in the same run. Several
// threads run with the string allocator's locks live, as in the daemon.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>

#include "foundation/mutex.h"
#include "foundation/utils.h"
#include "security/auth.h"
#include "security/rsa.h"

namespace {

// Locks live from the start, as in the running daemon.
bool const locks_live = [] {
    single_thread_mode = false;
    return true;
}();

rsa_keypair const& shared_key()
{
    static rsa_keypair const k = [] {
        rsa_keypair r;
        r.generate(2048);
        return r;
    }();
    return k;
}

double thread_cpu_seconds()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// sign/s of `openssl speed -seconds 3 rsa2048`; 0 when the tool is missing.
double openssl_sign_rate()
{
    static double const rate = [] {
        FILE* f = popen("openssl speed -seconds 3 rsa2048 2>/dev/null", "r");
        if (!f)
            return 0.0;
        char line[512];
        double r = 0;
        while (fgets(line, sizeof line, f)) {
            std::istringstream in(line);
            std::string a, b, c, s1, s2;
            double sign = 0;
            if (in >> a >> b >> c >> s1 >> s2 >> sign && a == "rsa" && b == "2048" && c == "bits")
                r = sign;
        }
        pclose(f);
        return r;
    }();
    return rate;
}

void BM_rsa2048_private(benchmark::State& state)
{
    rsa_keypair k = shared_key(); // each thread its own copy, as each connection
    str const digest = auth_sha256(str("benchmark"));
    // openssl speed divides by its CPU time unless told otherwise; the
    // ratio is formed the same way, from this thread's CPU time.
    double const c0 = thread_cpu_seconds();
    long long n = 0;
    for (auto _ : state) {
        str const sig = k.sign(sig_digest::sha256, digest);
        benchmark::DoNotOptimize(sig.length());
        n++;
    }
    double const secs = thread_cpu_seconds() - c0;
    state.SetItemsProcessed(n);
    if (state.thread_index() == 0) {
        double const theirs = openssl_sign_rate();
        state.counters["openssl_sign_per_s"] = theirs;
        if (theirs > 0 && secs > 0)
            state.counters["ratio_per_thread"] = (double(n) / secs) / theirs;
    }
}
BENCHMARK(BM_rsa2048_private)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

// What a handshake pays when its connection sets up the key anew: the key's
// preparation from its bytes, a fresh blinding factor, one decryption.
void BM_rsa2048_private_fresh_key(benchmark::State& state)
{
    rsa_keypair const& k = shared_key();
    str const d = k.d.serialize(0), e = k.e.serialize(0), n = k.n.serialize(0), p = k.p.serialize(0),
              q = k.q.serialize(0);
    str block = utils::generate_randbin(256);
    block.set_character(0, 0);
    str const c = k.encrypt_key(block);
    for (auto _ : state) {
        rsa_keypair fresh;
        fresh.set(d, e, n, p, q);
        benchmark::DoNotOptimize(fresh.decrypt_key(c).length());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rsa2048_private_fresh_key)->Threads(1)->Threads(4)->UseRealTime();

void BM_rsa2048_public(benchmark::State& state)
{
    rsa_keypair const& k = shared_key();
    str const e = k.e.serialize(0), n = k.n.serialize(0);
    rsa_keypair priv = k;
    str const digest = auth_sha256(str("benchmark"));
    str const sig = priv.sign(sig_digest::sha256, digest);
    for (auto _ : state)
        benchmark::DoNotOptimize(rsa_keypair::verify_pkcs1(e, n, sig, sig_digest::sha256, digest));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rsa2048_public)->Threads(1)->Threads(4)->UseRealTime();

void BM_rsa2048_keygen(benchmark::State& state)
{
    for (auto _ : state) {
        rsa_keypair k;
        k.generate(2048);
        benchmark::DoNotOptimize(k.n.count_bits());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rsa2048_keygen)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
