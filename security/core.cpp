#include "security/core.h"

#include <climits>
#include <cstring>

// The general operations work on a plain vector of 32-bit digits and turn it
// into the canonical str once at the end; the exponentiation of an odd
// modulus (all of RSA) never leaves its fixed limb arrays.

namespace {

using mag = std::vector<uint32_t>;
using u64 = uint64_t;
using u128 = unsigned __int128;

mag to_mag(str const& s)
{
    int const n = s.length() / 4;
    mag m(static_cast<size_t>(n));
    if (n)
        std::memcpy(m.data(), s.bytes(), static_cast<size_t>(n) * 4);
    return m;
}

void strip(mag& a)
{
    while (!a.empty() && a.back() == 0)
        a.pop_back();
}

str to_str(mag a)
{
    strip(a);
    if (a.empty())
        return str();
    return str(reinterpret_cast<unsigned char const*>(a.data()), static_cast<int>(a.size() * 4));
}

int cmp(mag const& a, mag const& b)
{
    if (a.size() != b.size())
        return a.size() > b.size() ? 1 : -1;
    for (size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    return 0;
}

mag add(mag const& a, mag const& b)
{
    mag const& x = a.size() >= b.size() ? a : b;
    mag const& y = a.size() >= b.size() ? b : a;
    mag r(x.size() + 1);
    u64 c = 0;
    for (size_t i = 0; i < x.size(); i++) {
        c += u64(x[i]) + (i < y.size() ? y[i] : 0);
        r[i] = uint32_t(c);
        c >>= 32;
    }
    r[x.size()] = uint32_t(c);
    strip(r);
    return r;
}

// a - b, a not below b.
mag sub(mag const& a, mag const& b)
{
    mag r(a.size());
    u64 borrow = 0;
    for (size_t i = 0; i < a.size(); i++) {
        u64 const d = u64(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
        r[i] = uint32_t(d);
        borrow = (d >> 32) ? 1 : 0;
    }
    strip(r);
    return r;
}

// In place, a not below b.
void sub_in(mag& a, mag const& b)
{
    u64 borrow = 0;
    for (size_t i = 0; i < a.size(); i++) {
        if (i >= b.size() && !borrow)
            break;
        u64 const d = u64(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
        a[i] = uint32_t(d);
        borrow = (d >> 32) ? 1 : 0;
    }
    strip(a);
}

// Column accumulators: a low half goes to column i + j, the high half to
// i + j + 1; one pass at the end carries. A column takes at most 2·n halves
// below 2^32 each, far from overflowing 64 bits for any size RSA uses.
mag mul(mag const& a, mag const& b)
{
    if (a.empty() || b.empty())
        return mag();
    std::vector<u64> col(a.size() + b.size() + 1, 0);
    for (size_t i = 0; i < a.size(); i++) {
        u64 const ai = a[i];
        if (!ai)
            continue;
        for (size_t j = 0; j < b.size(); j++) {
            u64 const p = ai * b[j];
            col[i + j] += uint32_t(p);
            col[i + j + 1] += p >> 32;
        }
    }
    mag r(col.size());
    u64 c = 0;
    for (size_t k = 0; k < col.size(); k++) {
        c += col[k];
        r[k] = uint32_t(c);
        c >>= 32;
    }
    strip(r);
    return r;
}

mag shift(mag const& a, int n)
{
    if (a.empty() || n == 0)
        return a;
    if (n > 0) {
        size_t const w = size_t(n / 32);
        int const s = n % 32;
        mag r(w, 0);
        r.insert(r.end(), a.begin(), a.end());
        if (s) {
            uint32_t carry = 0;
            for (size_t i = w; i < r.size(); i++) {
                uint32_t const d = r[i];
                r[i] = (d << s) | carry;
                carry = d >> (32 - s);
            }
            if (carry)
                r.push_back(carry);
        }
        return r;
    }
    size_t const w = size_t(-(long long)n / 32);
    int const s = int(-(long long)n % 32);
    if (w >= a.size())
        return mag();
    mag r(a.begin() + long(w), a.end());
    if (s) {
        for (size_t i = 0; i < r.size(); i++) {
            u64 const hi = i + 1 < r.size() ? r[i + 1] : 0;
            r[i] = uint32_t(((hi << 32) | r[i]) >> s);
        }
    }
    strip(r);
    return r;
}

void shr1_in(mag& a)
{
    for (size_t i = 0; i < a.size(); i++)
        a[i] = (a[i] >> 1) | (i + 1 < a.size() ? a[i + 1] << 31 : 0);
    strip(a);
}

// Binary long division: the divisor is moved up whole digits until it
// exceeds the dividend, then comes down one bit at a time.
void divmod(mag const& a, mag const& b, mag& q, mag& r)
{
    q.clear();
    r.clear();
    if (b.empty())
        return;
    if (cmp(a, b) < 0) {
        r = a;
        return;
    }
    mag d = b;
    size_t t = 0;
    while (cmp(d, a) <= 0) {
        d.insert(d.begin(), 0);
        t++;
    }
    r = a;
    q.assign(t, 0);
    for (size_t digit = t; digit-- > 0;) {
        uint32_t word = 0;
        for (int bit = 0; bit < 32; bit++) {
            word <<= 1;
            shr1_in(d);
            if (cmp(d, r) <= 0) {
                sub_in(r, d);
                word |= 1;
            }
        }
        q[digit] = word;
    }
    strip(q);
}

int bits_of(mag const& a)
{
    if (a.empty())
        return 0;
    return int(a.size() - 1) * 32 + (32 - __builtin_clz(a.back()));
}

// The sign applies to a non-zero magnitude only.
vint make(bool negative, mag m)
{
    vint v;
    v.digits = to_str(std::move(m));
    v.negative = negative && !v.digits.empty();
    return v;
}

} // namespace

vint const vint::zero;
vint const vint::one(1);

vint::vint(int v)
{
    negative = v < 0;
    unsigned int const m = v < 0 ? 0u - unsigned(v) : unsigned(v);
    if (m)
        digits = digit2str(m);
}

vint::vint(str const& big_endian)
{
    int const len = big_endian.length();
    unsigned char const* p = big_endian.bytes();
    mag m(size_t((len + 3) / 4), 0);
    for (int i = 0; i < len; i++) {
        int const k = len - 1 - i; // byte significance
        m[size_t(k / 4)] |= uint32_t(p[i]) << (8 * (k % 4));
    }
    digits = to_str(std::move(m));
}

str vint::digit2str(unsigned int const& d) { return str(reinterpret_cast<unsigned char const*>(&d), 4); }

str vint::serialize(int length) const
{
    mag const m = to_mag(digits);
    int const bytes = (bits_of(m) + 7) / 8;
    int const out = bytes <= length ? length : bytes;
    if (out <= 0)
        return str();
    str r;
    unsigned char* w = r.writable(out);
    std::memset(w, 0, size_t(out));
    for (int k = 0; k < bytes; k++)
        w[out - 1 - k] = static_cast<unsigned char>(m[size_t(k / 4)] >> (8 * (k % 4)));
    return r;
}

int vint::value() const
{
    if (digits.empty())
        return 0;
    uint32_t d;
    std::memcpy(&d, digits.bytes(), 4);
    // Negated as unsigned: the digit 2^31 of the most negative int stays itself.
    return static_cast<int>(negative ? 0u - d : d);
}

bool vint::even() const { return digits.empty() || (digits.bytes()[0] & 1) == 0; }

int vint::count_bits() const { return bits_of(to_mag(digits)); }

int vint::get_bit(int i) const
{
    if (i < 0 || i / 32 >= count_digits())
        return 0;
    uint32_t d;
    std::memcpy(&d, digits.bytes() + (i / 32) * 4, 4);
    return int((d >> (i % 32)) & 1);
}

vint vint::abs() const
{
    vint r(*this);
    r.negative = false;
    return r;
}

bool vint::operator>(vint const& o) const
{
    check();
    o.check();
    if (!negative && o.negative)
        return true;
    if (negative && !o.negative)
        return false;
    if (!negative)
        return simple_gt(digits, o.digits);
    return simple_gt(o.digits, digits);
}

bool vint::operator==(int v) const
{
    if (v == 0)
        return empty();
    if (count_digits() != 1 || (v < 0) != negative)
        return false;
    uint32_t d;
    std::memcpy(&d, digits.bytes(), 4);
    return d == (v < 0 ? 0u - unsigned(v) : unsigned(v));
}

vint vint::operator-(vint const& o) const
{
    mag const a = to_mag(digits), b = to_mag(o.digits);
    if (!negative && !o.negative) {
        if (cmp(a, b) > 0)
            return make(false, sub(a, b));
        mag r = sub(b, a);
        return make(true, std::move(r));
    }
    if (negative && o.negative) {
        if (cmp(b, a) > 0)
            return make(false, sub(b, a));
        mag r = sub(a, b);
        return make(true, std::move(r));
    }
    mag r = add(a, b);
    return make(negative && true, std::move(r));
}

vint vint::operator+(vint const& o) const
{
    if (negative == o.negative) {
        mag r = add(to_mag(digits), to_mag(o.digits));
        return make(negative && true, std::move(r));
    }
    if (negative)
        return o - abs();
    return *this - o.abs();
}

vint vint::operator-=(vint const& o)
{
    *this = *this - o;
    return *this;
}

vint vint::operator*(vint const& o) const
{
    mag r = mul(to_mag(digits), to_mag(o.digits));
    return make(negative != o.negative && true, std::move(r));
}

vint vint::operator/(vint const& o) const
{
    mag q, r;
    divmod(to_mag(digits), to_mag(o.digits), q, r);
    return make(negative != o.negative, std::move(q));
}

vint vint::operator/(int v) const
{
    if (v == 2) {
        mag m = to_mag(digits);
        shr1_in(m);
        return make(negative, std::move(m));
    }
    return *this / vint(v);
}

// Remainder of the magnitudes; callers pass non-negative operands.
vint vint::operator%(vint const& o) const
{
    mag q, r;
    divmod(to_mag(digits), to_mag(o.digits), q, r);
    return make(false, std::move(r));
}

vint vint::operator<<(int n) const
{
    if (n < 1)
        return *this;
    return make(negative, shift(to_mag(digits), n));
}

vint vint::operator>>(int n) const
{
    if (n < 1)
        return *this;
    return make(negative, shift(to_mag(digits), -n));
}

bool vint::simple_gt(str const& a, str const& b) { return cmp(to_mag(a), to_mag(b)) > 0; }
str vint::simple_add(str const& a, str const& b) { return to_str(add(to_mag(a), to_mag(b))); }
str vint::simple_sub(str const& a, str const& b) { return to_str(sub(to_mag(a), to_mag(b))); }
str vint::simple_mul(str const& a, str const& b) { return to_str(mul(to_mag(a), to_mag(b))); }

void vint::simple_div(str const& a, str const& b, str& q, str& r)
{
    mag mq, mr;
    divmod(to_mag(a), to_mag(b), mq, mr);
    q = to_str(std::move(mq));
    r = to_str(std::move(mr));
}

str vint::simple_mod(str const& a, str const& b)
{
    if (simple_gt(b, a))
        return a;
    str q, r;
    simple_div(a, b, q, r);
    return r;
}

str vint::simple_shift(str const& a, int n) { return to_str(shift(to_mag(a), n)); }
str vint::simple_strip(str const& a) { return to_str(to_mag(a)); }

vint vint::exptmod(vint const& base, vint const& exp, vint const& mod)
{
    if (exp.empty())
        return vint(1);
    return base.mod_pow(exp, mod);
}

vint vint::mod_pow(vint const& exp, vint const& mod) const
{
    if (exp.empty())
        return vint(1);
    if (mod.empty())
        return vint();
    vint const m = mod.abs();
    if (m.odd()) {
        montgomery ctx;
        ctx.prepare(m);
        return ctx.pow(*this, exp);
    }
    // Even modulus: right-to-left with Barrett reduction.
    vint b = abs() % m;
    if (negative && !b.empty())
        b = m - b;
    int const k = m.count_digits();
    vint const mu = (vint(1) << (64 * k)) / m;
    vint result(1);
    int const nbits = exp.count_bits();
    for (int i = 0; i < nbits; i++) {
        if (exp.get_bit(i))
            result = barrett_reduction(result * b, m, mu);
        b = barrett_reduction(b * b, m, mu);
        if (b == 1 && i + 1 < nbits)
            break;
    }
    return result % m;
}

vint vint::barrett_reduction(vint const& x, vint const& m, vint const& mu)
{
    mag const mx = to_mag(x.digits), mm = to_mag(m.digits), mmu = to_mag(mu.digits);
    size_t const k = mm.size();
    if (!k)
        return vint();
    mag q1 = mx.size() > k - 1 ? mag(mx.begin() + long(k - 1), mx.end()) : mag();
    mag const q2 = mul(q1, mmu);
    mag q3 = q2.size() > k + 1 ? mag(q2.begin() + long(k + 1), q2.end()) : mag();
    mag r1(mx.begin(), mx.begin() + long(std::min(mx.size(), k + 1)));
    strip(r1);
    // r2 = (q3·m) mod B^(k+1): only the low k + 1 digits are formed.
    mag r2(k + 1, 0);
    for (size_t i = 0; i < q3.size() && i < k + 1; i++) {
        if (!q3[i])
            continue;
        u64 carry = 0;
        size_t j = 0;
        for (; j < k && i + j < k + 1; j++) {
            u64 const t = u64(q3[i]) * mm[j] + r2[i + j] + carry;
            r2[i + j] = uint32_t(t);
            carry = t >> 32;
        }
        if (i + j < k + 1)
            r2[i + j] = uint32_t(carry);
    }
    strip(r2);
    mag r;
    if (cmp(r1, r2) >= 0) {
        r = sub(r1, r2);
    } else {
        mag big(k + 2, 0);
        big[k + 1] = 1;
        r = sub(add(r1, big), r2);
    }
    while (cmp(r, mm) >= 0)
        sub_in(r, mm);
    return make(false, std::move(r));
}

vint vint::invmod(vint const& mod) const
{
    if (mod.negative || mod.empty() || empty())
        return vint();
    if (mod.odd())
        return fast_invmod(mod);
    vint const x = abs(), y = mod;
    if (x.even() && y.even())
        return vint();
    vint u = x, v = y, A(1), B, C, D(1);
    do {
        while (u.even() && !u.empty()) {
            u = u / 2;
            if (A.odd() || B.odd()) {
                A = A + y;
                B = B - x;
            }
            A = A / 2;
            B = B / 2;
        }
        while (v.even() && !v.empty()) {
            v = v / 2;
            if (C.odd() || D.odd()) {
                C = C + y;
                D = D - x;
            }
            C = C / 2;
            D = D / 2;
        }
        if (u >= v) {
            u = u - v;
            A = A - C;
            B = B - D;
        } else {
            v = v - u;
            C = C - A;
            D = D - B;
        }
    } while (!u.empty());
    if (!(v == 1))
        return vint();
    return C;
}

namespace {

// Signed working values of the inverse, changed in place: a key's
// preparation and every first blinding run thousands of steps on them.
struct signed_mag {
    bool neg = false;
    mag m;
};

void add_mag_in(mag& a, mag const& b)
{
    if (a.size() < b.size())
        a.resize(b.size(), 0);
    u64 c = 0;
    for (size_t i = 0; i < a.size(); i++) {
        if (i >= b.size() && !c)
            break;
        c += u64(a[i]) + (i < b.size() ? b[i] : 0);
        a[i] = uint32_t(c);
        c >>= 32;
    }
    if (c)
        a.push_back(uint32_t(c));
}

// a = b - a, b not below a.
void rsub_mag_in(mag& a, mag const& b)
{
    a.resize(b.size(), 0);
    u64 borrow = 0;
    for (size_t i = 0; i < b.size(); i++) {
        u64 const d = u64(b[i]) - a[i] - borrow;
        a[i] = uint32_t(d);
        borrow = (d >> 32) ? 1 : 0;
    }
    strip(a);
}

void sub_signed(signed_mag& a, signed_mag const& b)
{
    if (a.neg != b.neg) {
        add_mag_in(a.m, b.m);
        return;
    }
    if (cmp(a.m, b.m) >= 0) {
        sub_in(a.m, b.m);
    } else {
        rsub_mag_in(a.m, b.m);
        a.neg = !a.neg;
    }
    if (a.m.empty())
        a.neg = false;
}

void halve(signed_mag& a)
{
    shr1_in(a.m);
    if (a.m.empty())
        a.neg = false;
}

bool odd_mag(mag const& a) { return !a.empty() && (a[0] & 1); }

} // namespace

vint vint::fast_invmod(vint const& mod) const
{
    mag const x = to_mag(mod.digits), y = to_mag(digits);
    if (x.empty() || y.empty() || (!odd_mag(x) && !odd_mag(y)))
        return vint();
    signed_mag const sx {false, x};
    signed_mag u {false, x}, v {false, y}, B, D {false, mag {1}};
    do {
        while (!odd_mag(u.m)) {
            halve(u);
            if (odd_mag(B.m))
                sub_signed(B, sx);
            halve(B);
        }
        while (!odd_mag(v.m)) {
            halve(v);
            if (odd_mag(D.m))
                sub_signed(D, sx);
            halve(D);
        }
        if (cmp(u.m, v.m) >= 0) {
            sub_signed(u, v);
            sub_signed(B, D);
        } else {
            sub_signed(v, u);
            sub_signed(D, B);
        }
    } while (!u.m.empty());
    if (!(v.m.size() == 1 && v.m[0] == 1))
        return vint();
    while (D.neg) {
        signed_mag const neg_mod {true, x}; // D + mod = D - (-mod)
        sub_signed(D, neg_mod);
    }
    return make(negative, std::move(D.m));
}

// ---- Montgomery ----

bool montgomery::prepare(vint const& modulus)
{
    n = 0;
    if (modulus.negative || modulus.empty() || modulus.even())
        return false;
    mod = modulus;
    mag const d = to_mag(modulus.digits);
    int const limbs_needed = int((d.size() + 1) / 2);
    m.assign(size_t(limbs_needed), 0);
    for (size_t i = 0; i < d.size(); i++)
        m[i / 2] |= u64(d[i]) << (32 * (i % 2));
    // Newton's iteration doubles the correct low bits of the inverse.
    u64 inv = m[0];
    for (int i = 0; i < 6; i++)
        inv *= 2 - m[0] * inv;
    m0inv = 0 - inv;
    // R^2 mod m: 2^(b-1) (b the modulus's bit length) doubled up to R mod m
    // and n times more gives the Montgomery form of 2^n; six Montgomery
    // squarings take that to 2^(64n), whose Montgomery form is R^2.
    int const k = limbs_needed;
    int const b = modulus.count_bits();
    std::vector<u64> x(size_t(k), 0);
    x[size_t((b - 1) / 64)] = u64(1) << ((b - 1) % 64);
    auto double_mod = [&] {
        u64 const top = x[size_t(k - 1)] >> 63;
        for (int j = k - 1; j > 0; j--)
            x[size_t(j)] = (x[size_t(j)] << 1) | (x[size_t(j - 1)] >> 63);
        x[0] <<= 1;
        bool ge = top != 0;
        if (!ge) {
            ge = true;
            for (int j = k - 1; j >= 0; j--)
                if (x[size_t(j)] != m[size_t(j)]) {
                    ge = x[size_t(j)] > m[size_t(j)];
                    break;
                }
        }
        if (ge) {
            u64 borrow = 0;
            for (int j = 0; j < k; j++) {
                u128 const dd = u128(x[size_t(j)]) - m[size_t(j)] - borrow;
                x[size_t(j)] = u64(dd);
                borrow = u64(dd >> 64) ? 1 : 0;
            }
        }
    };
    if (b == 1) { // the modulus 1: every residue is 0
        r2 = std::vector<u64>(size_t(k), 0);
        n = k;
        return true;
    }
    for (int i = 0; i < 64 * k - (b - 1) + k; i++)
        double_mod();
    n = k;
    std::vector<u64> t(size_t(2 * k + 1));
    for (int i = 0; i < 6; i++)
        mont_sqr(x.data(), x.data(), t.data());
    r2 = x;
    return true;
}

namespace {

// The kernels take the limb count as a template argument for the sizes RSA
// uses, so the compiler unrolls them; NC = 0 is the general form.

// r - m (through d) when r, with the carry c2 above it, is not below m, else
// r, into out; both cases do the same work. d may be out when r is not.
template <int NC> inline void subtract_if_not_below(int nrt, u64* out, u64* d, u64 const* r, u64 const* m, u64 c2)
{
    int const n = NC ? NC : nrt;
    u64 borrow = 0;
    for (int j = 0; j < n; j++) {
        u128 const dd = u128(r[j]) - m[j] - borrow;
        d[j] = u64(dd);
        borrow = u64(dd >> 64) & 1;
    }
    // r >= m exactly when the subtraction did not borrow, or the top carry
    // was set.
    u64 const take_diff = 0 - u64(c2 | (borrow ^ 1));
    for (int j = 0; j < n; j++)
        out[j] = (d[j] & take_diff) | (r[j] & ~take_diff);
}

// t·R^-1 mod m into out; t holds 2n limbs and is destroyed.
template <int NC> void redc_k(int nrt, u64* out, u64* t, u64 const* m, u64 m0inv)
{
    int const n = NC ? NC : nrt;
    u64 c2 = 0;
    for (int i = 0; i < n; i++) {
        u64 const u = t[i] * m0inv;
        u64 carry = 0;
        for (int j = 0; j < n; j++) {
            u128 const s = u128(u) * m[j] + t[i + j] + carry;
            t[i + j] = u64(s);
            carry = u64(s >> 64);
        }
        u128 const s = u128(t[i + n]) + carry + c2;
        t[i + n] = u64(s);
        c2 = u64(s >> 64);
    }
    u64 diff[NC ? NC : 1];
    std::vector<u64> spill;
    u64* d = diff;
    if (!NC) {
        spill.resize(size_t(n));
        d = spill.data();
    }
    subtract_if_not_below<NC>(n, out, d, t + n, m, c2);
}

} // namespace

void montgomery::redc(uint64_t* out, uint64_t* t) const
{
    switch (n) {
    case 8: redc_k<8>(n, out, t, m.data(), m0inv); break;
    case 16: redc_k<16>(n, out, t, m.data(), m0inv); break;
    case 32: redc_k<32>(n, out, t, m.data(), m0inv); break;
    default: redc_k<0>(n, out, t, m.data(), m0inv); break;
    }
}

// Product scanning with the reduction folded into each column (Koc's
// "FIPS" form): every column is summed in a three-word accumulator, with no
// row of partial products written to memory and back.
template <int NC> void fips_k(int nrt, u64* out, u64 const* a, u64 const* b, u64 const* m, u64 m0inv, u64* q)
{
    int const n = NC ? NC : nrt;
    u128 acc = 0; // the low two words of the accumulator
    u64 top = 0;  // the third
    auto mac = [&](u64 x, u64 y) {
        u128 const p = u128(x) * y;
        acc += p;
        top += acc < p;
    };
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < i; j++) {
            mac(a[j], b[i - j]);
            mac(q[j], m[i - j]);
        }
        mac(a[i], b[0]);
        q[i] = u64(acc) * m0inv;
        mac(q[i], m[0]); // the low word becomes zero
        acc = (acc >> 64) | (u128(top) << 64);
        top = 0;
    }
    for (int i = n; i < 2 * n; i++) {
        for (int j = i - n + 1; j < n; j++) {
            mac(a[j], b[i - j]);
            mac(q[j], m[i - j]);
        }
        q[i - n] = u64(acc); // q[j] for j <= i - n is no longer read
        acc = (acc >> 64) | (u128(top) << 64);
        top = 0;
    }
    subtract_if_not_below<NC>(n, out, out, q, m, u64(acc));
}

// The same for a square: each column's cross products are summed once and
// doubled, which saves a quarter of the multiplications.
template <int NC> void fips_sqr_k(int nrt, u64* out, u64 const* a, u64 const* m, u64 m0inv, u64* q)
{
    int const n = NC ? NC : nrt;
    u128 acc = 0;
    u64 top = 0;
    auto mac = [&](u64 x, u64 y) {
        u128 const p = u128(x) * y;
        acc += p;
        top += acc < p;
    };
    for (int i = 0; i < 2 * n; i++) {
        u128 pacc = 0;
        u64 ptop = 0;
        int const lo = i < n ? 0 : i - n + 1;
        for (int j = lo; j < i - j; j++) {
            u128 const p = u128(a[j]) * a[i - j];
            pacc += p;
            ptop += pacc < p;
        }
        ptop = (ptop << 1) | u64(pacc >> 127);
        pacc <<= 1;
        if ((i & 1) == 0) {
            u128 const p = u128(a[i / 2]) * a[i / 2];
            pacc += p;
            ptop += pacc < p;
        }
        acc += pacc;
        top += ptop + (acc < pacc);
        if (i < n) {
            for (int j = 0; j < i; j++)
                mac(q[j], m[i - j]);
            q[i] = u64(acc) * m0inv;
            mac(q[i], m[0]);
        } else {
            for (int j = i - n + 1; j < n; j++)
                mac(q[j], m[i - j]);
            q[i - n] = u64(acc);
        }
        acc = (acc >> 64) | (u128(top) << 64);
        top = 0;
    }
    subtract_if_not_below<NC>(n, out, out, q, m, u64(acc));
}

void montgomery::mont_mul(uint64_t* out, uint64_t const* a, uint64_t const* b, uint64_t* t) const
{
    switch (n) {
    case 8: fips_k<8>(n, out, a, b, m.data(), m0inv, t); break;
    case 16: fips_k<16>(n, out, a, b, m.data(), m0inv, t); break;
    case 32: fips_k<32>(n, out, a, b, m.data(), m0inv, t); break;
    default: fips_k<0>(n, out, a, b, m.data(), m0inv, t); break;
    }
}

void montgomery::mont_sqr(uint64_t* out, uint64_t const* a, uint64_t* t) const
{
    switch (n) {
    case 8: fips_sqr_k<8>(n, out, a, m.data(), m0inv, t); break;
    case 16: fips_sqr_k<16>(n, out, a, m.data(), m0inv, t); break;
    case 32: fips_sqr_k<32>(n, out, a, m.data(), m0inv, t); break;
    default: fips_sqr_k<0>(n, out, a, m.data(), m0inv, t); break;
    }
}

void montgomery::to_limbs(vint const& v, uint64_t* out) const
{
    std::memset(out, 0, sizeof(u64) * size_t(n));
    mag const d = to_mag(v.digits);
    for (size_t i = 0; i < d.size() && i / 2 < size_t(n); i++)
        out[i / 2] |= u64(d[i]) << (32 * (i % 2));
}

vint montgomery::from_limbs(uint64_t const* a, int count)
{
    mag d(size_t(2 * count));
    for (int i = 0; i < count; i++) {
        d[size_t(2 * i)] = uint32_t(a[i]);
        d[size_t(2 * i + 1)] = uint32_t(a[i] >> 32);
    }
    return make(false, std::move(d));
}

// x mod m into out (normal form). Below m·R, one reduction and one
// multiplication by R^2 do it; anything larger takes the long division.
bool montgomery::reduce_limbs(vint const& x, uint64_t* out) const
{
    int const digits = x.count_digits();
    if (digits <= 2 * n && !vint::simple_gt(x.digits, mod.digits) && !(x.abs() == mod)) {
        to_limbs(x, out);
        return true;
    }
    std::vector<u64> t(size_t(2 * n + 1), 0), tmp(size_t(2 * n + 1));
    vint v = x.abs();
    if (digits > 4 * n || !vint::simple_gt(mod.digits, vint::simple_shift(v.digits, -64 * n)))
        v = v % mod;
    mag const d = to_mag(v.digits);
    for (size_t i = 0; i < d.size(); i++)
        t[i / 2] |= u64(d[i]) << (32 * (i % 2));
    std::vector<u64> low(static_cast<size_t>(n));
    redc(low.data(), t.data());
    mont_mul(out, low.data(), r2.data(), tmp.data());
    return true;
}

vint montgomery::reduce(vint const& x) const
{
    if (!n)
        return vint();
    std::vector<u64> r(static_cast<size_t>(n));
    reduce_limbs(x, r.data());
    vint v = from_limbs(r.data(), n);
    if (x.negative && !v.empty())
        v = mod - v;
    return v;
}

vint montgomery::mul(vint const& a, vint const& b) const
{
    if (!n)
        return vint();
    std::vector<u64> x(static_cast<size_t>(n)), y(static_cast<size_t>(n)), r(static_cast<size_t>(n)), t(size_t(2 * n + 1));
    reduce_limbs(a, x.data());
    reduce_limbs(b, y.data());
    mont_mul(r.data(), x.data(), y.data(), t.data());
    mont_mul(x.data(), r.data(), r2.data(), t.data());
    return from_limbs(x.data(), n);
}

vint montgomery::pow(vint const& base, vint const& exp) const
{
    if (exp.empty())
        return vint(1);
    if (!n)
        return vint();
    size_t const N = size_t(n);
    int const bits = exp.count_bits();
    // A fixed window, and a multiplication for every window (by 1 when its
    // bits are zero), so the sequence of operations does not follow the
    // exponent's bits; the table is read whole for every look-up.
    int const w = bits > 512 ? 5 : bits > 128 ? 4 : bits > 32 ? 3 : 1;
    size_t const entries = size_t(1) << w;
    std::vector<u64> table(entries * N), acc(N), tmp(N), sel(N), t(2 * N + 1), b(N), one(N, 0);
    one[0] = 1;
    reduce_limbs(base, b.data());
    if (base.negative) {
        vint const v = from_limbs(b.data(), n);
        if (!v.empty())
            to_limbs(mod - v, b.data());
    }
    mont_mul(table.data(), one.data(), r2.data(), t.data()); // R mod m: 1 in Montgomery form
    mont_mul(table.data() + N, b.data(), r2.data(), t.data());
    for (size_t k = 2; k < entries; k++)
        mont_mul(table.data() + k * N, table.data() + (k - 1) * N, table.data() + N, t.data());

    mag const e = to_mag(exp.digits);
    auto bit = [&](int i) { return int((e[size_t(i / 32)] >> (i % 32)) & 1); };
    int const windows = (bits + w - 1) / w;
    bool first = true;
    for (int win = windows - 1; win >= 0; win--) {
        unsigned idx = 0;
        for (int k = w - 1; k >= 0; k--) {
            int const pos = win * w + k;
            idx = (idx << 1) | unsigned(pos < bits ? bit(pos) : 0);
        }
        if (w == 1) {
            if (!first)
                mont_sqr(acc.data(), acc.data(), t.data());
            if (idx) {
                if (first)
                    acc.assign(table.begin() + long(N), table.begin() + long(2 * N));
                else
                    mont_mul(acc.data(), acc.data(), table.data() + N, t.data());
            } else if (first) {
                acc.assign(table.begin(), table.begin() + long(N));
            }
            first = false;
            continue;
        }
        std::fill(sel.begin(), sel.end(), 0);
        for (size_t k = 0; k < entries; k++) {
            u64 const mask = 0 - u64(k == idx);
            u64 const* src = table.data() + k * N;
            for (size_t j = 0; j < N; j++)
                sel[j] |= src[j] & mask;
        }
        if (first) {
            acc = sel;
            first = false;
            continue;
        }
        for (int k = 0; k < w; k++)
            mont_sqr(acc.data(), acc.data(), t.data());
        mont_mul(acc.data(), acc.data(), sel.data(), t.data());
    }
    mont_mul(tmp.data(), acc.data(), one.data(), t.data());
    return from_limbs(tmp.data(), n);
}
