// The formatter. One pass measures, one pass writes, so the result is
// allocated once. An argument of the wrong kind for its conversion prints
// nothing rather than being misread; a missing argument likewise.

#include <cstring>

#include "foundation/str.h"
#include "foundation/str_internal.h"

namespace {

// Writes what fits in out[0, cap) and returns the whole length.
int run(char const* f, str::fmt_arg const* args, int count, unsigned char* out, int cap)
{
    int len = 0;
    int next_arg = 0;
    auto put = [&](void const* p, int n) {
        if (n <= 0)
            return;
        if (len + n <= cap)
            memcpy(out + len, p, size_t(n));
        len += n;
    };
    auto put_byte = [&](unsigned char c) {
        if (len < cap)
            out[len] = c;
        len++;
    };
    auto take = [&]() -> str::fmt_arg const* { return next_arg < count ? &args[next_arg++] : nullptr; };
    auto as_int = [](str::fmt_arg const* a, bool& ok) -> int {
        ok = a && (a->kind == str::fmt_arg::k_int || a->kind == str::fmt_arg::k_unsigned);
        return ok ? a->i : 0;
    };

    char const* p = f;
    for (;;) {
        char const* run_start = p;
        while (*p && *p != '%')
            p++;
        put(run_start, int(p - run_start));
        if (!*p)
            return len;
        p++; // the '%'
        bool zero = false;
        int width = 0;
        bool has_width = false;
        if (*p == '0')
            zero = true;
        while (*p >= '0' && *p <= '9') {
            has_width = true;
            if (width < 100000)
                width = width * 10 + (*p - '0');
            p++;
        }
        char conv = *p;
        if (!conv)
            return len; // the format ended inside a specification
        p++;
        bool ok;
        switch (conv) {
        case 'd': {
            int v = as_int(take(), ok);
            if (!ok)
                break;
            char text[24];
            int n = str_internal::decimal(text, v < 0, str_internal::magnitude(v), zero ? width : 0);
            if (!zero && has_width)
                for (int i = n; i < width; i++)
                    put_byte(' ');
            put(text, n);
            break;
        }
        case 'u': {
            int v = as_int(take(), ok);
            if (!ok)
                break;
            char text[24];
            put(text, str_internal::decimal(text, false, unsigned(v), 0));
            break;
        }
        case 'c': {
            int v = as_int(take(), ok);
            if (ok)
                put_byte(static_cast<unsigned char>(v));
            break;
        }
        case 'x': {
            int v = as_int(take(), ok);
            if (!ok)
                break;
            char text[4];
            put(text, int(utils::write_hex_fixed(text, unsigned(v), 4, true) - text));
            break;
        }
        case 's': {
            str::fmt_arg const* a = take();
            if (a && a->kind == str::fmt_arg::k_str && a->s)
                put(a->s->bytes(), a->s->length());
            break;
        }
        case 'S': {
            str::fmt_arg const* a = take();
            if (a && a->kind == str::fmt_arg::k_cstr && a->cs)
                put(a->cs, int(strlen(a->cs)));
            break;
        }
        case 'h':
        case 'H': {
            str::fmt_arg const* a = take();
            if (!a || a->kind != str::fmt_arg::k_str || !a->s)
                break;
            bool const upper = conv == 'H';
            unsigned char const* b = a->s->bytes();
            for (int i = 0, n = a->s->length(); i < n; i++) {
                put_byte(static_cast<unsigned char>(utils::hex_char(b[i] >> 4, upper)));
                put_byte(static_cast<unsigned char>(utils::hex_char(b[i], upper)));
            }
            break;
        }
        case '%':
            put_byte('%');
            break;
        default:
            break; // not a conversion: dropped, consumes nothing
        }
    }
}
}

str str::vformat(char const* format, fmt_arg const* args, int count)
{
    if (!format)
        return str();
    // Most results are short: format once on the stack, then copy; a longer
    // one is measured by that pass and formatted again into its block.
    unsigned char first[512];
    int n = run(format, args, count, first, int(sizeof first));
    if (n <= int(sizeof first))
        return str(first, n);
    str r;
    run(format, args, count, r.writable(n), n);
    return r;
}
