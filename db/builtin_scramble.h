#pragma once
// The built-in files are kept scrambled in the program so that they do not
// show up as plain text in the binary. The same call scrambles (at build time)
// and restores (when a file is registered): each byte is XORed with a key
// stream that depends on its position only.

inline void builtin_scramble(unsigned char* p, int n)
{
    unsigned int k = 0x6d2b79f5u;
    for (int i = 0; i < n; i++) {
        k = k * 1103515245u + 12345u;
        p[i] ^= static_cast<unsigned char>(k >> 23);
    }
}
