#include "security/password.h"

#include <cstring>

#include "foundation/utils.h"
#include "security/auth.h"

namespace {

int const iterations_now = 100000;
str const scheme("pbkdf2-sha256");

// HMAC-SHA256 with the key's pads hashed once: the loop copies the two
// prepared contexts instead of hashing the pads again.
struct hmac_state {
    sha256_context inner, outer;
    explicit hmac_state(str const& key)
    {
        unsigned char k[64] = {0};
        if (key.length() > 64) {
            sha256_context c;
            sha256_init(c);
            sha256_update(c, key.bytes(), key.length());
            sha256_final(c, k);
        } else if (key.length() > 0)
            memcpy(k, key.bytes(), key.length());
        unsigned char pad[64];
        for (int i = 0; i < 64; i++)
            pad[i] = k[i] ^ 0x36;
        sha256_init(inner);
        sha256_update(inner, pad, 64);
        for (int i = 0; i < 64; i++)
            pad[i] = k[i] ^ 0x5c;
        sha256_init(outer);
        sha256_update(outer, pad, 64);
    }
    void mac(unsigned char const* data, unsigned int n, unsigned char* out) const
    {
        sha256_context c = inner;
        sha256_update(c, data, n);
        unsigned char h[32];
        sha256_final(c, h);
        c = outer;
        sha256_update(c, h, 32);
        sha256_final(c, out);
    }
};

bool from_hex(str const& text, str& out)
{
    if (text.length() % 2)
        return false;
    out = str();
    for (int i = 0; i < text.length(); i += 2) {
        int const a = utils::hex_digit(static_cast<unsigned char>(text[i]));
        int const b = utils::hex_digit(static_cast<unsigned char>(text[i + 1]));
        if (a < 0 || b < 0)
            return false;
        out += static_cast<unsigned char>(a * 16 + b);
    }
    return true;
}

str password_to_hex(str const& bytes) { return str::sprintf("%h", str::arg_str(bytes)); }

} // namespace

bool equal_in_constant_time(str const& a, str const& b)
{
    if (a.length() != b.length())
        return false;
    unsigned char d = 0;
    for (int i = 0; i < a.length(); i++)
        d |= a[i] ^ b[i];
    return d == 0;
}

str pbkdf2_sha256(str const& password, str const& salt, int iterations, int length)
{
    hmac_state const h(password);
    str result;
    for (unsigned int block = 1; result.length() < length; block++) {
        str first = salt;
        unsigned char counter[4] = {static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
            static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        first += str(reinterpret_cast<char const*>(counter), 4);
        unsigned char u[32], t[32];
        h.mac(first.bytes(), first.length(), u);
        memcpy(t, u, 32);
        for (int i = 1; i < iterations; i++) {
            h.mac(u, 32, u);
            for (int j = 0; j < 32; j++)
                t[j] ^= u[j];
        }
        int const take = length - result.length() < 32 ? length - result.length() : 32;
        result += str(reinterpret_cast<char const*>(t), take);
    }
    return result;
}

str password_hash(str const& password)
{
    str const salt = utils::generate_randbin(16);
    return str::sprintf("%s$%d$%s$%s", str::arg_str(scheme), str::arg_int(iterations_now), str::arg_str(password_to_hex(salt)),
        str::arg_str(password_to_hex(pbkdf2_sha256(password, salt, iterations_now, 32))));
}

bool password_verify(str const& stored, str const& password, bool& outdated)
{
    outdated = false;
    if (stored.get_field(0, '$') == scheme) {
        str const count = stored.get_field(1, '$');
        str salt, hash;
        if (!count.is_number() || count.length() > 8 || !from_hex(stored.get_field(2, '$'), salt) ||
            !from_hex(stored.get_field(3, '$'), hash) || hash.length() < 16 || hash.length() > 64)
            return false;
        int const n = count.value();
        if (n < 1 || n > 10000000)
            return false;
        return equal_in_constant_time(pbkdf2_sha256(password, salt, n, hash.length()), hash);
    }
    if (stored.length() == 32) {
        bool const ok = equal_in_constant_time(auth_md5_hex(password), stored.tolower());
        outdated = ok;
        return ok;
    }
    return false;
}
