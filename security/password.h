#pragma once
// Stored passwords: a salted PBKDF2-HMAC-SHA256 hash written as one text
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>", and the check that
// also accepts the older form (32 hexadecimal digits of MD5).

#include "foundation/str.h"

// PBKDF2 (RFC 8018) with HMAC-SHA256: `length` bytes.
str pbkdf2_sha256(str const& password, str const& salt, int iterations, int length);
// A new stored form of the password, with a fresh salt from the kernel.
str password_hash(str const& password);
// True when the password matches the stored text. `outdated` becomes true
// when the stored text is in the older form and should be rewritten.
bool password_verify(str const& stored, str const& password, bool& outdated);
// Comparison whose time does not depend on where the texts differ.
bool equal_in_constant_time(str const& a, str const& b);
