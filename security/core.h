#pragma once
// vint: the signed arbitrary-precision integer under RSA. The magnitude lives
// in a str as 32-bit digits, least significant first, in machine byte order,
// never with a zero digit on top; zero is the empty str. Byte strings that
// carry numbers are unsigned big-endian.
//
// Modular exponentiation with an odd modulus (every RSA modulus and prime)
// runs in Montgomery form on 64-bit limbs with a fixed window; an even
// modulus takes Barrett reduction. Nothing here reports an error: division
// by zero and missing inverses give 0.

#include <cstdint>
#include <vector>

#include "foundation/str.h"

class vint {
public:
    bool negative = false;
    str digits;

    static vint const zero;
    static vint const one;

    vint() = default;
    vint(int v);
    explicit vint(str const& big_endian);
    vint(vint const& o) = default;
    vint& operator=(vint const& o) = default;

    // Exactly length bytes with zeros in front when the magnitude fits,
    // otherwise (and for 0) the minimal form.
    str serialize(int length) const;
    int value() const;
    static str digit2str(unsigned int const& d);

    bool empty() const { return digits.empty(); }
    bool even() const;
    bool odd() const { return !even(); }
    int count_digits() const { return digits.length() / 4; }
    int num_digits() const { return count_digits(); }
    int count_bits() const;
    int get_bit(int i) const;
    vint abs() const;
    void negate() { negative = !negative; }
    void check() const { }

    bool operator>(vint const& o) const;
    bool operator<(vint const& o) const { return o > *this; }
    bool operator>=(vint const& o) const { return !(*this < o); }
    bool operator<=(vint const& o) const { return o >= *this; }
    bool operator==(vint const& o) const { return negative == o.negative && digits == o.digits; }
    bool operator==(int v) const;
    bool operator!=(int v) const { return !(*this == v); }

    vint operator+(vint const& o) const;
    vint operator-(vint const& o) const;
    vint operator-=(vint const& o);
    vint operator*(vint const& o) const;
    vint operator/(vint const& o) const;
    vint operator/(int v) const;
    vint operator%(vint const& o) const;
    vint operator<<(int n) const;
    vint operator>>(int n) const;

    vint mod_pow(vint const& exp, vint const& mod) const;
    static vint exptmod(vint const& base, vint const& exp, vint const& mod);
    vint invmod(vint const& mod) const;
    vint fast_invmod(vint const& mod) const;
    static vint barrett_reduction(vint const& x, vint const& m, vint const& mu);

    // Magnitude helpers on canonical digit strings.
    static bool simple_gt(str const& a, str const& b);
    static str simple_add(str const& a, str const& b);
    static str simple_sub(str const& a, str const& b);
    static str simple_mul(str const& a, str const& b);
    static void simple_div(str const& a, str const& b, str& q, str& r);
    static str simple_mod(str const& a, str const& b);
    static str simple_shift(str const& a, int n);
    static str simple_strip(str const& a);
};

// Exponentiation modulo one odd modulus, prepared once and reused (RSA keeps
// one per modulus and prime). Values are 64-bit limbs, least significant
// first. A prepared context is read-only: any thread may use it.
class montgomery {
public:
    montgomery() = default;
    // False (and not ready) for an even, zero or negative modulus.
    bool prepare(vint const& mod);
    bool ready() const { return n > 0; }
    // base^exp mod m; base of any size; exp zero gives 1.
    vint pow(vint const& base, vint const& exp) const;
    // a·b mod m, for a and b below m.
    vint mul(vint const& a, vint const& b) const;
    // x mod m.
    vint reduce(vint const& x) const;
    vint const& modulus() const { return mod; }

private:
    using limbs = std::vector<uint64_t>;
    int n = 0;            // limbs of the modulus
    uint64_t m0inv = 0;   // -m^-1 mod 2^64
    limbs m;              // the modulus
    limbs r2;             // R^2 mod m, R = 2^(64n)
    vint mod;

    void mont_mul(uint64_t* out, uint64_t const* a, uint64_t const* b, uint64_t* t) const;
    void mont_sqr(uint64_t* out, uint64_t const* a, uint64_t* t) const;
    void redc(uint64_t* out, uint64_t* t) const; // t: 2n+1 limbs, destroyed
    void to_limbs(vint const& v, uint64_t* out) const; // v below m
    bool reduce_limbs(vint const& x, uint64_t* out) const;
    static vint from_limbs(uint64_t const* a, int count);
};
