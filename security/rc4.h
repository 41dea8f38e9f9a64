#pragma once
// RC4, the bulk cipher of the two TLS suites: one state per direction of a
// connection, used by one thread at a time.

#include "foundation/str.h"

class cipher_rc4 {
public:
    cipher_rc4() = default;
    // The key schedule; starts a new key stream. An empty key acts as zeros.
    void setup(str const& key);
    // data XOR the next bytes of the key stream; decrypting is the same call.
    str encrypt(str const& data);

private:
    int i = 0;
    int j = 0;
    int s[256];
};
