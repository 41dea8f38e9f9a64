// The TLS engine's record layer and handshake in both roles.
// Raw mode: the bytes as a peer sent them,
// to a server (once without and once with the old protocols allowed) or to
// a client after its ClientHello, whole and cut into reads.
// Pair mode: a client and a server of the engine talk to each other over a
// fixed certificate, so that the key exchange (X25519 and P-256 with their
// point checks) and the protected records after it are reached; the input
// names changes to the bytes on the way (a bit flipped, a cut, a byte put
// in, or the rest of the input in place of what was sent).
// Script mode: a client of the target's own, which knows the server's key,
// speaks RSA key exchange with a suite the engine's client role never
// offers (AES-CBC at TLS 1.2, RC4 at TLS 1.0), sends a client certificate
// with its CertificateVerify when asked, and makes several connections in a
// row that offer the session of the one before: the resumed handshake, the
// CBC and RC4 records both ways and the cache's eviction (the cache holds
// two sessions here) are reached, and the input changes the client's bytes
// on the way as in pair mode.
// Properties: no application data comes out before the handshake is
// complete; what comes out is exactly a beginning of what the other side
// sent; the bytes delivered whole or in pieces end in the same state with
// the same alert; an ended engine takes no more data and sends none; with
// nothing changed on the way the handshake completes and the data arrives;
// in script mode also: a session is resumed exactly when it was offered
// under the name it was made for and no change of the client authorities
// ended it, a resumed one brings back the certificate's name unless the
// authorities changed before its handshake ended, and the cache never holds
// more than its limit.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "foundation/utils.h"
#include "security/auth.h"
#include "security/certificates.h"
#include "security/rc4.h"
#include "security/rsa.h"
#include "security/tls.h"
#include "security/tls_crypto.h"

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

// The changes the input names from `at` on; a change of the last kind
// takes the rest of the input as what it puts in place.
std::vector<change> read_changes(str const& input, int at, str& rest)
{
    std::vector<change> changes;
    for (; at + 4 <= input.length(); at += 4) {
        change const c {input[at] & 0x1f, input[at] >> 5, input[at + 1] << 8 | input[at + 2], input[at + 3]};
        changes.push_back(c);
        if (c.kind >= 3) {
            rest = input.substr(at + 4);
            break;
        }
    }
    return changes;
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

    str rest;
    std::vector<change> const changes = read_changes(input, 0, rest);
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


// ---- script mode --------------------------------------------------------------------------------

int const sessions_limit = 2;
// The server's certificate and key as the script's client knows them.
certificate identity;

struct script_suite {
    int id;
    int version;
    bool rc4;
    int mac; // bytes: 16 HMAC-MD5, 20 HMAC-SHA-1, 32 HMAC-SHA-256
    int key;
};
script_suite const script_suites[] = {
    {tls::suite_rsa_aes128_cbc_sha, 0x0303, false, 20, 16},
    {tls::suite_rsa_aes256_cbc_sha, 0x0303, false, 20, 32},
    {tls::suite_rsa_aes128_cbc_sha256, 0x0303, false, 32, 16},
    {tls::suite_rsa_aes256_cbc_sha256, 0x0303, false, 32, 32},
    {tls::suite_rsa_rc4_sha, 0x0301, true, 20, 16},
    {tls::suite_rsa_rc4_md5, 0x0301, true, 16, 16},
};

str bytes_of(unsigned v, int n)
{
    str r;
    for (int i = n - 1; i >= 0; i--)
        r += static_cast<unsigned char>(v >> (8 * i));
    return r;
}
str vec(str const& s, int n) { return bytes_of(unsigned(s.length()), n) + s; }
str handshake_message(int type, str const& body) { return bytes_of(unsigned(type), 1) + vec(body, 3); }

// One direction's protection.
struct script_side {
    str mac_secret;
    aes_block aes;
    cipher_rc4 rc4;
    uint64_t sequence = 0;
    bool active = false;
};

// The client's side of one connection: it builds its messages by hand, and
// takes what the server sent apart again, giving up at the first thing it
// does not expect.
struct script_client {
    explicit script_client(script_suite const& s) : suite(s) {}

    script_suite suite;
    str client_random = utils::generate_randbin(32);
    str server_random, session_id, master_secret, transcript;
    script_side out, in;
    str received, handshake_bytes, data;
    bool change_cipher_spec = false, failed = false, keys_ready = false;

    str mac(script_side const& d, int type, str const& body) const
    {
        str const head = bytes_of(unsigned(d.sequence >> 32), 4) + bytes_of(unsigned(d.sequence), 4) +
            bytes_of(unsigned(type), 1) + bytes_of(unsigned(suite.version), 2) + bytes_of(unsigned(body.length()), 2);
        return suite.mac == 16 ? hmac_md5(d.mac_secret, head + body)
            : suite.mac == 20  ? hmac_sha(d.mac_secret, head + body)
                               : hmac_sha256(d.mac_secret, head + body);
    }
    str record(int type, str const& body)
    {
        str fragment = body;
        if (out.active) {
            str plain = body + mac(out, type, body);
            out.sequence++;
            if (suite.rc4)
                fragment = out.rc4.encrypt(plain);
            else {
                int const pad = 15 - plain.length() % 16;
                plain += str(static_cast<unsigned char>(pad), pad + 1);
                fragment = utils::generate_randbin(16);
                unsigned char* w = fragment.writable(plain.length());
                aes_cbc_encrypt(out.aes, fragment.bytes(), plain.bytes(), w, plain.length());
            }
        }
        return bytes_of(unsigned(type), 1) + bytes_of(unsigned(suite.version), 2) + vec(fragment, 2);
    }
    // A handshake message, counted in the transcript.
    str send_handshake(int type, str const& body)
    {
        str const m = handshake_message(type, body);
        transcript += m;
        return record(22, m);
    }
    str prf(str const& secret, str const& label, str const& seed, int length) const
    {
        return suite.version == 0x0303 ? tls::prf(secret, label, seed, length)
                                       : tls::prf10(secret, label, seed, length);
    }
    str handshake_hash() const
    {
        return suite.version == 0x0303 ? auth_sha256(transcript) : auth_md5(transcript) + auth_sha1(transcript);
    }
    str finished(char const* label) const { return prf(master_secret, str(label), handshake_hash(), 12); }
    void install_keys()
    {
        str const block = prf(master_secret, str("key expansion"), server_random + client_random,
            2 * suite.mac + 2 * suite.key);
        out.mac_secret = block.substr(0, suite.mac);
        in.mac_secret = block.substr(suite.mac, suite.mac);
        str const client_key = block.substr(2 * suite.mac, suite.key);
        str const server_key = block.substr(2 * suite.mac + suite.key, suite.key);
        if (suite.rc4) {
            out.rc4.setup(client_key);
            in.rc4.setup(server_key);
        } else {
            out.aes.set_key(client_key.bytes(), suite.key);
            in.aes.set_key(server_key.bytes(), suite.key);
        }
        keys_ready = true;
    }
    // Opens a protected record; false when it does not.
    bool open(int type, str const& fragment, str& plain)
    {
        str clear;
        if (suite.rc4)
            clear = in.rc4.encrypt(fragment);
        else {
            int const n = fragment.length() - 16;
            if (n < 16 || n % 16)
                return false;
            unsigned char* w = clear.writable(n);
            aes_cbc_decrypt(in.aes, fragment.bytes(), fragment.bytes() + 16, w, n);
            int const pad = clear[n - 1];
            if (pad + 1 + suite.mac > n)
                return false;
            clear = clear.leftstr(n - pad - 1);
        }
        if (clear.length() < suite.mac)
            return false;
        plain = clear.leftstr(clear.length() - suite.mac);
        bool const good = mac(in, type, plain) == clear.substr(clear.length() - suite.mac);
        in.sequence++;
        return good;
    }
    // Takes in what the server sent: handshake bytes, the ChangeCipherSpec
    // and application data; an alert or anything unreadable ends it.
    void take(str const& bytes)
    {
        received += bytes;
        // Protected records wait for the keys.
        while (!failed && received.length() >= 5 && (!in.active || keys_ready)) {
            int const type = received[0];
            int const length = received[3] << 8 | received[4];
            if (received.length() < 5 + length)
                break;
            str plain = received.substr(5, length);
            received = received.substr(5 + length);
            if (in.active && !open(type, str(plain), plain)) {
                failed = true;
                break;
            }
            if (type == 22)
                handshake_bytes += plain;
            else if (type == 20 && !in.active && plain == str("\x01", 1)) {
                change_cipher_spec = true;
                in.active = true;
            } else if (type == 23 && in.active)
                data += plain;
            else
                failed = true;
        }
    }
    // The next whole handshake message of the given type, counted in the
    // transcript; false when the next is another or none.
    bool message(int type, str& body)
    {
        if (failed || handshake_bytes.length() < 4 || handshake_bytes[0] != type)
            return false;
        int const length = handshake_bytes[1] << 16 | handshake_bytes[2] << 8 | handshake_bytes[3];
        if (handshake_bytes.length() < 4 + length)
            return false;
        body = handshake_bytes.substr(4, length);
        transcript += handshake_bytes.leftstr(4 + length);
        handshake_bytes = handshake_bytes.substr(4 + length);
        return true;
    }
};

// The pre-master secret for the server's public key (PKCS#1 v1.5 type 2).
str encrypt_for_server(str const& secret)
{
    rsa_keypair server_key;
    server_key.set(identity.get_exponent(), identity.get_modulo());
    int const k = server_key.size();
    str padding;
    while (padding.length() < k - 3 - secret.length()) {
        str const r = utils::generate_randbin(1);
        if (r[0] != 0)
            padding += r;
    }
    return server_key.encrypt_key(str("\x00\x02", 2) + padding + str("\x00", 1) + secret);
}

// What one connection left for the next: the session and whether a
// certificate proved the client in it.
struct script_session {
    str id, master_secret;
    bool named = false;
    bool with_certificate = false;
    bool dropped = false; // the authorities changed while it was resumed
};

void script_mode(str const& input)
{
    if (input.length() < 2)
        return;
    script_suite const suite = script_suites[input[0] % (sizeof script_suites / sizeof script_suites[0])];
    int const flags = input[1];
    bool const send_certificate = flags & 1;
    int const connections = 1 + ((flags >> 1) & 3);
    bool const offer = flags & 8;
    bool const unnamed_later = flags & 16;
    bool const authorities_change = flags & 32;
    // The authorities change while the client of a resumed handshake holds
    // its Finished.
    bool const change_in_resumption = flags & 64;
    str rest;
    std::vector<change> const changes = read_changes(input, 2, rest);
    str const client_data("GET / HTTP/1.1\r\nHost: fuzz.test\r\n\r\n");
    str const server_data("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    int transfer = 0;
    script_session previous;
    for (int n = 0; n < connections; n++) {
        tls server;
        server.enable_session(str("fuzz script"));
        server.allow_legacy(true);
        server.request_client_certificate(true);
        script_client c(suite);
        bool const named = n == 0 || !unnamed_later;
        str const offered = offer ? previous.id : str();
        bool const dropped = n > 0 && authorities_change;
        if (dropped)
            tls::drop_client_sessions();
        str to_server;
        // One transfer to the server: the changes named for it on the way.
        auto deliver = [&](str bytes) {
            for (change const& ch : changes)
                if (ch.transfer == transfer)
                    apply(ch, bytes, rest);
            transfer++;
            str const got = server.filter_input(bytes);
            fuzz_expect(got.empty() || server.is_established() || server.is_closed(),
                "script: data before the handshake", got);
            to_server += got;
            c.take(server.filter_output(str()));
        };

        str extensions;
        if (named)
            extensions = bytes_of(0, 2) + vec(vec(bytes_of(0, 1) + vec(str("fuzz.test"), 2), 2), 2);
        str const hello = bytes_of(unsigned(suite.version), 2) + c.client_random + vec(offered, 1) +
            vec(bytes_of(unsigned(suite.id), 2), 2) + vec(bytes_of(0, 1), 1) + vec(extensions, 2);
        deliver(c.send_handshake(1, hello));
        str body;
        bool resumed = false;
        if (c.message(2, body) && body.length() >= 35) {
            c.server_random = body.substr(2, 32);
            c.session_id = body.substr(35, body[34]);
            resumed = !offered.empty() && c.session_id == offered;
        } else
            c.failed = true;
        bool with_certificate = false;
        if (resumed) {
            // The session's secret, the new randoms: the server's Finished
            // first, then the client's.
            c.master_secret = previous.master_secret;
            c.install_keys();
            c.take(str());
            str const expected = c.finished("server finished");
            bool const good = c.change_cipher_spec && c.message(20, body) && body == expected;
            if (!good)
                c.failed = true;
            str flight = c.record(20, str("\x01", 1));
            c.out.active = true;
            flight += c.send_handshake(20, c.finished("client finished"));
            flight += c.record(23, client_data);
            if (change_in_resumption)
                tls::drop_client_sessions();
            if (!c.failed)
                deliver(flight);
            with_certificate = previous.with_certificate;
        } else if (!c.failed) {
            bool requested = false;
            if (!c.message(11, body))
                c.failed = true;
            if (c.message(13, body))
                requested = true;
            if (!c.message(14, body))
                c.failed = true;
            str flight;
            with_certificate = requested && send_certificate;
            if (requested)
                flight += c.send_handshake(11, vec(with_certificate ? vec(identity.get_body(), 3) : str(), 3));
            str const pre_master = bytes_of(unsigned(suite.version), 2) + utils::generate_randbin(46);
            flight += c.send_handshake(16, vec(encrypt_for_server(pre_master), 2));
            c.master_secret = c.prf(pre_master, str("master secret"), c.client_random + c.server_random, 48);
            if (with_certificate) {
                rsa_keypair key;
                key.set(identity.get_key_d(), identity.get_key_e(), identity.get_key_n(), identity.get_key_p(),
                    identity.get_key_q());
                str const signature = suite.version == 0x0303
                    ? key.sign(sig_digest::sha256, c.handshake_hash())
                    : key.sign(sig_digest::md5_sha1, c.handshake_hash());
                flight += c.send_handshake(15,
                    (suite.version == 0x0303 ? bytes_of(0x0401, 2) : str()) + vec(signature, 2));
            }
            flight += c.record(20, str("\x01", 1));
            c.install_keys();
            c.out.active = true;
            flight += c.send_handshake(20, c.finished("client finished"));
            flight += c.record(23, client_data);
            if (!c.failed) {
                deliver(flight);
                str const expected = c.finished("server finished");
                if (!(c.change_cipher_spec && c.message(20, body) && body == expected))
                    c.failed = true;
            }
        }
        if (server.is_established())
            c.take(server.filter_output(server_data));
        expect_start_of(to_server, client_data, "script: the server received other data than was sent");
        expect_start_of(c.data, server_data, "script: the client received other data than was sent");
        if (server.is_closed())
            fuzz_expect(server.filter_output(str("more")).empty(), "script: an ended engine sent more");
        fuzz_expect(tls::sessions_size() <= sessions_limit, "script: the cache holds more than its limit");
        if (changes.empty()) {
            bool const resumable = !offered.empty() && named == previous.named &&
                !((dropped || previous.dropped) && previous.with_certificate);
            fuzz_expect(!c.failed && server.is_established(), "script: an unchanged handshake did not complete");
            fuzz_expect(resumed == resumable && server.session_resumed() == resumable,
                "script: a session was resumed where it should not, or not where it should");
            fuzz_expect(to_server == client_data && c.data == server_data, "script: unchanged data did not arrive",
                to_server, c.data);
            // A name proved against authorities that changed before the
            // handshake ended is not the connection's.
            bool const proved = with_certificate && !(resumed && change_in_resumption);
            fuzz_expect(server.get_client_info() == (proved ? str("fuzz.test") : str()),
                "script: the client is not who its certificate says", server.get_client_info());
        }
        if (c.failed || !server.is_established())
            return;
        previous = {c.session_id, c.master_secret, named, with_certificate, resumed && change_in_resumption};
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The server's certificate and key; the client trusts it as it stands,
    // and the server takes it from a client too (the engine's client role
    // and the script's present it when asked).
    certificate own;
    own.load_text(certificate::c_default, str(fuzz_certificate), str(fuzz_key));
    certificate::certmap[certificate::c_default] = own;
    identity = own;
    certificate::import(certificate::c_server, str("fuzz.test"), str(fuzz_certificate), str());
    certificate::import(certificate::c_client, str("fuzz.test"), str(fuzz_certificate), str());
    refresh_client_authorities();
    tls::set_sessions_limit(sessions_limit);
    return 0;
}

// The first byte: bit 1 off is raw mode (bit 0 a client, the rest the size
// of the pieces); bit 1 on and bit 0 off is pair mode (bit 2 the old
// protocols allowed, bit 3 a client certificate asked for); bits 0 and 1 on
// is script mode, whose next byte chooses the suite and the one after it:
// bit 0 a client certificate sent when asked, bits 1-2 the connections after
// the first, bit 3 each offers the session of the one before, bit 4 they
// name no server, bit 5 the client authorities change before each, bit 6
// they change while the client of a resumed handshake holds its Finished.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1 || size > 70000)
        return 0;
    str const bytes(data + 1, int(size - 1));
    if ((data[0] & 3) == 3)
        script_mode(bytes);
    else if (data[0] & 2)
        pair_mode(data[0], bytes);
    else
        raw_mode(data[0], bytes);
    return 0;
}
