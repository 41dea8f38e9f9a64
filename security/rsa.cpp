#include "security/rsa.h"

#include <cstring>
#include <vector>

#include "foundation/utils.h"

namespace {

// DigestInfo prefixes (RFC 8017 section 9.2, note 1).
unsigned char const md5_info[] = {
    0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
unsigned char const sha1_info[] = {
    0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
unsigned char const sha256_info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
    0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
unsigned char const sha384_info[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
    0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
unsigned char const sha512_info[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
    0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

str digest_info(sig_digest kind)
{
    switch (kind) {
    case sig_digest::md5:
        return str(md5_info, int(sizeof md5_info));
    case sig_digest::sha1:
        return str(sha1_info, int(sizeof sha1_info));
    case sig_digest::sha256:
        return str(sha256_info, int(sizeof sha256_info));
    case sig_digest::sha384:
        return str(sha384_info, int(sizeof sha384_info));
    case sig_digest::sha512:
        return str(sha512_info, int(sizeof sha512_info));
    default:
        return str();
    }
}

int digest_length(sig_digest kind)
{
    switch (kind) {
    case sig_digest::md5:
        return 16;
    case sig_digest::sha1:
        return 20;
    case sig_digest::sha256:
        return 32;
    case sig_digest::sha384:
        return 48;
    case sig_digest::sha512:
        return 64;
    case sig_digest::md5_sha1:
        return 36;
    default:
        return -1;
    }
}

// A random value in 2 .. n - 2.
vint random_below(vint const& n)
{
    int const bytes = (n.count_bits() + 7) / 8;
    vint const top = n - vint(2);
    for (;;) {
        vint r = vint(utils::generate_randbin(bytes + 8)) % top;
        if (r > vint(1))
            return r;
    }
}

std::vector<uint32_t> const& small_primes()
{
    static std::vector<uint32_t> const primes = [] {
        constexpr int limit = 1 << 14;
        std::vector<bool> composite(limit, false);
        std::vector<uint32_t> v;
        for (int i = 3; i < limit; i += 2) {
            if (composite[size_t(i)])
                continue;
            v.push_back(uint32_t(i));
            for (int k = i * i; k < limit; k += 2 * i)
                composite[size_t(k)] = true;
        }
        return v;
    }();
    return primes;
}

// The remainder of a big-endian byte string by a small number.
uint32_t mod_small(str const& be, uint32_t m)
{
    uint64_t r = 0;
    unsigned char const* p = be.bytes();
    for (int i = 0; i < be.length(); i++)
        r = ((r << 8) | p[i]) % m;
    return uint32_t(r);
}

bool miller_rabin(vint const& v, int rounds)
{
    montgomery ctx;
    if (!ctx.prepare(v))
        return false;
    vint const nm1 = v - vint(1);
    int s = 0;
    while (!nm1.get_bit(s))
        s++;
    vint const dd = nm1 >> s;
    for (int round = 0; round < rounds; round++) {
        vint x = ctx.pow(random_below(v), dd);
        if (x == 1 || x == nm1)
            continue;
        bool witness = true;
        for (int k = 1; k < s && witness; k++) {
            x = ctx.mul(x, x);
            if (x == nm1)
                witness = false;
        }
        if (witness)
            return false;
    }
    return true;
}

} // namespace

void rsa_keypair::set(str const& es, str const& ns)
{
    e = vint(es);
    n = vint(ns);
    prepare();
}

void rsa_keypair::set(str const& ds, str const& es, str const& ns, str const& ps, str const& qs)
{
    d = vint(ds);
    e = vint(es);
    n = vint(ns);
    p = vint(ps);
    q = vint(qs);
    if (!p.empty()) {
        dp = d % (p - vint(1));
        dq = d % (q - vint(1));
        cp = (q.invmod(p) * q) % n;
        cq = (p.invmod(q) * p) % n;
    }
    prepare();
}

void rsa_keypair::prepare()
{
    mont_n = montgomery();
    mont_p = montgomery();
    mont_q = montgomery();
    blind = unblind = vint();
    mont_n.prepare(n);
    if (!p.empty() && !q.empty()) {
        mont_p.prepare(p);
        mont_q.prepare(q);
    }
}

str rsa_keypair::encrypt_key(str const& block) const
{
    vint const m(block);
    vint const c = mont_n.ready() ? (e.empty() ? vint(1) : mont_n.pow(m, e)) : vint::exptmod(m, e, n);
    return c.serialize(block.length());
}

vint rsa_keypair::private_op(vint const& c)
{
    if (!dp.empty() && !dq.empty() && mont_p.ready() && mont_q.ready() && mont_n.ready()) {
        vint const m1 = mont_p.pow(c, dp);
        vint const m2 = mont_q.pow(c, dq);
        vint m = mont_n.mul(m1 % n, cp) + mont_n.mul(m2 % n, cq);
        if (m >= n)
            m = m - n;
        // A fault in one half would give a result that factors n.
        if (e.empty() || mont_n.pow(m, e) == mont_n.reduce(c))
            return m;
    }
    if (mont_n.ready())
        return mont_n.pow(c, d);
    return vint::exptmod(c, d, n);
}

str rsa_keypair::decrypt_key(str const& data)
{
    vint c(data);
    if (!mont_n.ready() || e.empty())
        return private_op(c).serialize(0);
    c = mont_n.reduce(c);
    if (blind.empty()) {
        vint r, ri;
        do {
            r = random_below(n);
            ri = r.fast_invmod(n) % n;
        } while (ri.empty());
        blind = mont_n.pow(r, e);
        unblind = ri;
    } else {
        blind = mont_n.mul(blind, blind);
        unblind = mont_n.mul(unblind, unblind);
    }
    vint const m = private_op(mont_n.mul(c, blind));
    return mont_n.mul(m, unblind).serialize(0);
}

str rsa_keypair::verify_signature(str const& e, str const& n, str const& signature)
{
    return vint::exptmod(vint(signature), vint(e), vint(n)).serialize(0);
}

str rsa_keypair::emsa_pkcs1(sig_digest kind, str const& digest, int k)
{
    str const info = digest_info(kind);
    // TLS 1.0 signs MD5 and SHA-1 together without a DigestInfo.
    if ((info.empty() && kind != sig_digest::md5_sha1) || digest.length() != digest_length(kind))
        return str();
    int const t = info.length() + digest.length();
    if (k < t + 11)
        return str();
    str block;
    unsigned char* w = block.writable(k);
    w[0] = 0x00;
    w[1] = 0x01;
    std::memset(w + 2, 0xff, size_t(k - t - 3));
    w[k - t - 1] = 0x00;
    if (!info.empty())
        std::memcpy(w + k - t, info.bytes(), size_t(info.length()));
    std::memcpy(w + k - digest.length(), digest.bytes(), size_t(digest.length()));
    return block;
}

str rsa_keypair::sign(sig_digest kind, str const& digest)
{
    int const k = size();
    str const block = emsa_pkcs1(kind, digest, k);
    if (block.empty() || d.empty())
        return str();
    return vint(decrypt_key(block)).serialize(k);
}

bool rsa_keypair::verify_pkcs1(str const& e, str const& n, str const& signature, sig_digest kind, str const& digest)
{
    vint const vn(n), ve(e), vs(signature);
    int const k = (vn.count_bits() + 7) / 8;
    if (vn.empty() || ve.empty() || vn.even() || vs >= vn || signature.length() > k)
        return false;
    str const expected = emsa_pkcs1(kind, digest, k);
    if (expected.empty())
        return false;
    montgomery ctx;
    ctx.prepare(vn);
    return ctx.pow(vs, ve).serialize(k) == expected;
}

bool is_probable_prime(vint const& v, int rounds)
{
    if (v.even())
        return v == 2;
    if (v.count_bits() <= 14) {
        int const x = v.value();
        if (x < 2)
            return false;
        for (int k = 3; k * k <= x; k += 2)
            if (x % k == 0)
                return false;
        return true;
    }
    str const be = v.serialize(0);
    for (uint32_t pr : small_primes())
        if (mod_small(be, pr) == 0)
            return false;
    return miller_rabin(v, rounds);
}

vint generate_prime(int bits)
{
    std::vector<uint32_t> const& primes = small_primes();
    int const bytes = (bits + 7) / 8;
    std::vector<uint32_t> rest(primes.size());
    for (;;) {
        str raw = utils::generate_randbin(bytes);
        unsigned char* w = raw.buffer();
        int const extra = bytes * 8 - bits; // unused bits at the top
        w[0] &= static_cast<unsigned char>(0xff >> extra);
        // The top two bits set: the product of two such primes has all its bits.
        int const top = 7 - extra;
        w[0] |= static_cast<unsigned char>(1 << top);
        if (top > 0)
            w[0] |= static_cast<unsigned char>(1 << (top - 1));
        else
            w[1] |= 0x80;
        w[bytes - 1] |= 1;
        for (size_t i = 0; i < primes.size(); i++)
            rest[i] = mod_small(raw, primes[i]);
        uint32_t const rest_e = mod_small(raw, 65537);
        vint const base(raw);
        // Walk odd numbers upward; the sieve drops most of them by their
        // remainders before any exponentiation is spent.
        for (uint32_t delta = 0; delta < (1u << 16); delta += 2) {
            bool divisible = (rest_e + delta) % 65537 == 1;
            for (size_t i = 0; i < primes.size() && !divisible; i++)
                divisible = (rest[i] + delta) % primes[i] == 0;
            if (divisible)
                continue;
            vint const candidate = base + vint(int(delta));
            if (candidate.count_bits() != bits)
                break;
            if (miller_rabin(candidate, 1) && miller_rabin(candidate, 5))
                return candidate;
        }
    }
}

bool rsa_keypair::generate(int bits)
{
    if (bits < 512)
        return false;
    vint const pub(65537);
    for (;;) {
        vint const a = generate_prime(bits - bits / 2);
        vint const b = generate_prime(bits / 2);
        if (a == b)
            continue;
        vint const mod = a * b;
        if (mod.count_bits() != bits)
            continue;
        vint const phi = (a - vint(1)) * (b - vint(1));
        vint priv = pub.invmod(phi);
        while (priv.negative && !priv.empty())
            priv = priv + phi;
        priv = priv % phi;
        if (priv.empty())
            continue;
        // The larger prime first, as PKCS#1 writers usually order them.
        vint const& first = a > b ? a : b;
        vint const& second = a > b ? b : a;
        set(priv.serialize(0), pub.serialize(0), mod.serialize(0), first.serialize(0), second.serialize(0));
        return true;
    }
}
