// The TLS engine's record layer and handshake in both roles.
// Raw mode: the bytes as a peer sent them,
// to a server (once without and once with the old protocols allowed) or to
// a client after its ClientHello, whole and cut into reads.
// Pair mode: a client and a server of the engine talk to each other over a
// fixed certificate, so that the key exchange (X25519 and P-256 with their
// point checks) and the protected records after it are reached; the input
// names changes to the bytes on the way (a bit flipped, a cut, a byte put
// in, or the rest of the input in place of what was sent).
// Properties: no application data comes out before the handshake is
// complete; what comes out is exactly a beginning of what the other side
// sent; the bytes delivered whole or in pieces end in the same state with
// the same alert; an ended engine takes no more data and sends none; with
// nothing changed on the way the handshake completes and the data arrives.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "security/certificates.h"
#include "security/tls.h"

namespace {

// A self-signed certificate for fuzz.test with its 1024-bit key (small, so
// that each handshake signs fast); valid until 2048.
char const fuzz_certificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICBDCCAW2gAwIBAgIUZw/1w2OcAlKKQiztHiSDmcsp1qQwDQYJKoZIhvcNAQEL\n"
    "BQAwFDESMBAGA1UEAwwJZnV6ei50ZXN0MB4XDTI2MTIxNjIxMTcxNVoXDTQ4MTEx\n"
    "MDIxMTcxNVowFDESMBAGA1UEAwwJZnV6ei50ZXN0MIGfMA0GCSqGSIb3DQEBAQUA\n"
    "A4GNADCBiQKBgQC2xZRbPQt9VRWbXUaMDjNjFryXYGgLQJTYloc7B2qSLpvklYmb\n"
    "3OPudyspQMt+Lh+/2g6EuCtPj/REkP9JmNNRzZ54HFx7fJwQtGpch4Yh+1jTp8nM\n"
    "u54inwtj8A8Y12Thqnl9vFcZd7X8sgwhG84nqnImFV8uaUJ+HPmPs+P3YQIDAQAB\n"
    "o1MwUTAdBgNVHQ4EFgQUsd8brdNNfV5/dJfk/pjiV9qOc7IwHwYDVR0jBBgwFoAU\n"
    "sd8brdNNfV5/dJfk/pjiV9qOc7IwDwYDVR0TAQH/BAUwAwEB/zANBgkqhkiG9w0B\n"
    "AQsFAAOBgQA8b5/D0n6TnrhPUv3c/4LBBXIh1XmoyhLiz2DpN12TQizKm4n75FRk\n"
    "QqhdwALevCYbOAZTIjTb9Gs4dB9EfzEQj6gpDsNlmzZ9P85ZXEt9GMvk5TtwpVnU\n"
    "w3UTNV7+niIu/RqLu7TRzm5n4fy+EzG+cUhYgcQZW4nrxxMVUvE6fQ==\n"
    "-----END CERTIFICATE-----\n";
char const fuzz_key[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXQIBAAKBgQC2xZRbPQt9VRWbXUaMDjNjFryXYGgLQJTYloc7B2qSLpvklYmb\n"
    "3OPudyspQMt+Lh+/2g6EuCtPj/REkP9JmNNRzZ54HFx7fJwQtGpch4Yh+1jTp8nM\n"
    "u54inwtj8A8Y12Thqnl9vFcZd7X8sgwhG84nqnImFV8uaUJ+HPmPs+P3YQIDAQAB\n"
    "AoGBAItIYHlzOMlHSNMALx3WSJTPo+KcJk3E5mlztRRn33ANMuHsj1SG7fAxQmQK\n"
    "q8i5r5pNu1iq3N6h7l0+Pj3Ax/A5r3UHPHVNuPnAPKDdm1hjrvvHeHnTmch7A4s5\n"
    "1VwwJ4HgERW0xZPP/MUwEC/2GUu814rIbAOMMOAd0nL3rltBAkEA5nx16GRWC38o\n"
    "/HxOVmSD0hY79rqdmF6R8mvcJKxfYb1GPqJKi5FYv9pTp7sQRIgAX3jST/c1MdQO\n"
    "tIxg9Ic7aQJBAMsA+/i3mp9xqJZmWnP4ov/0RGzT8XfgwyJX2XPNbyR5IYVHx6/b\n"
    "JnP6iEl5sr6M/6TNi1CgBlZveWJlRkZDNTkCQQCX2iQsqf5usKamQpeyH6MhxPhY\n"
    "w/aUrqnlV97AYriswnEHTxFiBq68J/G5rms3W4szW3zkpnBrldTiayJtuLMRAkAV\n"
    "ycNBjKNB3bcUfWPT8qm8AwGdFJpkHXGULA2gyjnVllKstWmPTFwyMn+SM0emAAgo\n"
    "Lg931dUYTdqfXvNN80SxAkAvEfWfjsaRTJDJHh2AWduh7+LVGSriSMlL6h0b495g\n"
    "OEgGyY8FNeCCn+5jIMQUSrDtrFHkAyuMbi93AUsanTNI\n"
    "-----END RSA PRIVATE KEY-----\n";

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

void raw_mode(unsigned char first, str const& bytes)
{
    bool const client = first & 1;
    int const piece = 1 + (first >> 2);
    for (bool const legacy : {false, true}) {
        if (legacy && client)
            break;
        outcome const whole = run(bytes, client, legacy, bytes.length() ? bytes.length() : 1);
        outcome const cut = run(bytes, client, legacy, piece);
        fuzz_expect(whole.st == cut.st && whole.alert == cut.alert, "pieces ended differently from the whole", bytes);
    }
}

// One change to the bytes of one transfer: 4 bytes of input each, the
// transfer's number (low 5 bits) and the kind (high 3 bits), a position
// (2 bytes) and a value.
struct change {
    int transfer, kind, position, value;
};

void apply(change const& c, str& bytes, str const& rest)
{
    if (bytes.empty())
        return;
    int const at = c.position % bytes.length();
    switch (c.kind) {
    case 0: bytes.set_character(at, static_cast<unsigned char>(bytes[at] ^ (c.value ? c.value : 1))); break;
    case 1: bytes = bytes.leftstr(at); break;
    case 2: bytes = bytes.leftstr(at) + str(static_cast<unsigned char>(c.value), 1) + bytes.substr(at); break;
    default: bytes = rest; break;
    }
}

// Whatever one side hands on is exactly the start of what the other sent.
void expect_start_of(str const& received, str const& sent, char const* what)
{
    fuzz_expect(received.length() <= sent.length() && received == sent.leftstr(received.length()), what, received,
        sent);
}

void pair_mode(unsigned char first, str const& input)
{
    tls client, server;
    server.enable_session(str("fuzz"));
    server.allow_legacy(first & 4);
    server.request_client_certificate(first & 8);
    client.set_domain(str("fuzz.test"));
    client.start_client();

    std::vector<change> changes;
    str rest;
    for (int at = 0; at + 4 <= input.length(); at += 4) {
        change const c {input[at] & 0x1f, input[at] >> 5, input[at + 1] << 8 | input[at + 2], input[at + 3]};
        changes.push_back(c);
        if (c.kind >= 3) {
            rest = input.substr(at + 4);
            break;
        }
    }
    str const client_data("OPTIONS sip:fuzz.test SIP/2.0\r\nContent-Length: 0\r\n\r\n");
    str const server_data("SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    str to_server, to_client;
    bool server_sent = false;
    int transfer = 0;
    // One transfer: the changes named for it, then the receiver takes it.
    auto deliver = [&](tls& to, str& bytes, str& received, char const* what) {
        for (change const& c : changes)
            if (c.transfer == transfer)
                apply(c, bytes, rest);
        transfer++;
        str const got = to.filter_input(bytes);
        // Data comes only from an established engine (which a later record
        // of the same read may have ended).
        fuzz_expect(got.empty() || to.is_established() || to.is_closed(), what, got);
        received += got;
    };
    str c2s = client.filter_output(client_data);
    for (int round = 0; round < 12; round++) {
        deliver(server, c2s, to_server, "server: data before the handshake");
        str s2c = server.filter_output(str());
        if (server.is_established() && !server_sent) {
            s2c += server.filter_output(server_data);
            server_sent = true;
        }
        deliver(client, s2c, to_client, "client: data before the handshake");
        c2s = client.filter_output(str());
        if (c2s.empty() && s2c.empty() && transfer > 2)
            break;
    }
    expect_start_of(to_server, client_data, "the server received other data than was sent");
    expect_start_of(to_client, server_data, "the client received other data than was sent");
    for (tls* e : {&client, &server})
        if (e->is_closed())
            fuzz_expect(e->filter_output(str("more")).empty(), "an ended engine sent more");
    if (changes.empty()) {
        fuzz_expect(client.is_established() && server.is_established(), "an unchanged handshake did not complete");
        fuzz_expect(to_server == client_data && to_client == server_data, "unchanged data did not arrive", to_server,
            to_client);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The server's certificate and key; the client trusts it as it stands.
    certificate own;
    own.load_text(certificate::c_default, str(fuzz_certificate), str(fuzz_key));
    certificate::certmap[certificate::c_default] = own;
    certificate::import(certificate::c_server, str("fuzz.test"), str(fuzz_certificate), str());
    return 0;
}

// The first byte: bit 1 off is raw mode (bit 0 a client, the rest the size
// of the pieces); bit 1 on is pair mode (bit 2 the old protocols allowed,
// bit 3 a client certificate asked for).
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1 || size > 70000)
        return 0;
    str const bytes(data + 1, int(size - 1));
    if (data[0] & 2)
        pair_mode(data[0], bytes);
    else
        raw_mode(data[0], bytes);
    return 0;
}
