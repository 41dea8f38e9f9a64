#include "security/rc4.h"

void cipher_rc4::setup(str const& key)
{
    i = j = 0;
    for (int k = 0; k < 256; k++)
        s[k] = k;
    int const len = key.length();
    unsigned char const* p = key.bytes();
    int t = 0;
    int pos = 0;
    for (int k = 0; k < 256; k++) {
        int const a = s[k];
        t = (t + a + (len ? p[pos] : 0)) & 255;
        s[k] = s[t];
        s[t] = a;
        if (++pos >= len)
            pos = 0;
    }
}

str cipher_rc4::encrypt(str const& data)
{
    int const n = data.length();
    if (n <= 0)
        return str();
    str out;
    unsigned char* w = out.writable(n);
    unsigned char const* p = data.bytes();
    int x = i, y = j;
    for (int k = 0; k < n; k++) {
        x = (x + 1) & 255;
        int const a = s[x];
        y = (y + a) & 255;
        int const b = s[y];
        s[x] = b;
        s[y] = a;
        w[k] = static_cast<unsigned char>(s[(a + b) & 255] ^ p[k]);
    }
    i = x;
    j = y;
    return out;
}
