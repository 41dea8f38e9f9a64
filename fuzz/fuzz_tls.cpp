// The TLS engine's record layer and handshake in both roles on any bytes:
// the first byte chooses the role and how the rest is cut into reads; a
// server runs once without and once with the old protocols allowed.
// Properties: no application data comes out before the handshake is
// complete; the bytes delivered whole or in pieces end in the same state
// with the same alert; an ended engine takes no more data and sends none.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "security/tls.h"

namespace {

struct outcome {
    tls::state st;
    int alert;
};

outcome run(str const& bytes, bool client, bool legacy, int piece)
{
    tls engine;
    engine.allow_legacy(legacy);
    if (client)
        engine.start_client();
    engine.filter_output(str());
    for (int at = 0; at < bytes.length(); at += piece) {
        str const plain = engine.filter_input(bytes.substr(at, piece));
        fuzz_expect(plain.empty() || engine.is_established(), "application data before the handshake", bytes,
            plain);
        engine.filter_output(str());
    }
    if (engine.is_closed()) {
        str const more = engine.filter_output(str("data"));
        fuzz_expect(more.empty(), "an ended engine sent more", bytes, more);
    }
    return {engine.get_state(), engine.last_alert_sent()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1 || size > 70000)
        return 0;
    bool const client = data[0] & 1;
    int const piece = 1 + (data[0] >> 1);
    str const bytes(data + 1, int(size - 1));
    for (bool const legacy : {false, true}) {
        if (legacy && client)
            break;
        outcome const whole = run(bytes, client, legacy, bytes.length() ? bytes.length() : 1);
        outcome const cut = run(bytes, client, legacy, piece);
        fuzz_expect(whole.st == cut.st && whole.alert == cut.alert, "pieces ended differently from the whole", bytes);
    }
    return 0;
}
