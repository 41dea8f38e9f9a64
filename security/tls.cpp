#include "security/tls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>

#include "foundation/trace.h"
#include "foundation/utils.h"
#include "security/certificates.h"
#include "security/certs.h"
#include "security/rsa.h"

namespace {

enum content_type { ct_change_cipher_spec = 20, ct_alert = 21, ct_handshake = 22, ct_application_data = 23 };
enum handshake_type {
    hs_hello_request = 0,
    hs_client_hello = 1,
    hs_server_hello = 2,
    hs_certificate = 11,
    hs_server_key_exchange = 12,
    hs_certificate_request = 13,
    hs_server_hello_done = 14,
    hs_certificate_verify = 15,
    hs_client_key_exchange = 16,
    hs_finished = 20,
};

int const ext_server_name = 0;
int const ext_supported_groups = 10;
int const ext_ec_point_formats = 11;
int const ext_signature_algorithms = 13;
int const ext_extended_master_secret = 23;
int const ext_renegotiation_info = 0xff01;
int const group_x25519 = 0x001d;
int const group_p256 = 0x0017;
int const sig_rsa_pkcs1_sha1 = 0x0201;
int const sig_rsa_pkcs1_sha256 = 0x0401;
int const sig_rsa_pkcs1_sha384 = 0x0501;
int const sig_rsa_pkcs1_sha512 = 0x0601;
int const scsv_renegotiation = 0x00ff;
int const scsv_fallback = 0x5600;
int const version_tls12 = 0x0303;
int const version_tls10 = 0x0301;
int const version_ssl3 = 0x0300;

// SSL 3.0 MAC and Finished pads: 48 bytes for MD5, 40 for SHA-1.
str const pad1_48(static_cast<unsigned char>(0x36), 48), pad2_48(static_cast<unsigned char>(0x5c), 48);
str const pad1_40(static_cast<unsigned char>(0x36), 40), pad2_40(static_cast<unsigned char>(0x5c), 40);

enum class key_exchange { ecdhe, rsa };
enum class bulk { gcm, cbc, rc4 };
enum class mac_kind { none, md5, sha1, sha256, sha384 };

struct suite_info {
    int id;
    key_exchange kx;
    bulk cipher;
    int key_length;
    mac_kind mac;
};

// Every suite served. TLS 1.2 in the server's order: forward secrecy and
// AEAD first, RSA key exchange with CBC last; then the RC4 suites of the
// old protocols, which are chosen in the client's order.
constexpr suite_info suite_table[] = {
    {tls::suite_ecdhe_rsa_aes256_gcm, key_exchange::ecdhe, bulk::gcm, 32, mac_kind::none},
    {tls::suite_ecdhe_rsa_aes128_gcm, key_exchange::ecdhe, bulk::gcm, 16, mac_kind::none},
    {tls::suite_ecdhe_rsa_aes256_cbc_sha384, key_exchange::ecdhe, bulk::cbc, 32, mac_kind::sha384},
    {tls::suite_ecdhe_rsa_aes128_cbc_sha256, key_exchange::ecdhe, bulk::cbc, 16, mac_kind::sha256},
    {tls::suite_ecdhe_rsa_aes256_cbc_sha, key_exchange::ecdhe, bulk::cbc, 32, mac_kind::sha1},
    {tls::suite_ecdhe_rsa_aes128_cbc_sha, key_exchange::ecdhe, bulk::cbc, 16, mac_kind::sha1},
    {tls::suite_rsa_aes256_cbc_sha256, key_exchange::rsa, bulk::cbc, 32, mac_kind::sha256},
    {tls::suite_rsa_aes128_cbc_sha256, key_exchange::rsa, bulk::cbc, 16, mac_kind::sha256},
    {tls::suite_rsa_aes256_cbc_sha, key_exchange::rsa, bulk::cbc, 32, mac_kind::sha1},
    {tls::suite_rsa_aes128_cbc_sha, key_exchange::rsa, bulk::cbc, 16, mac_kind::sha1},
    {tls::suite_rsa_rc4_sha, key_exchange::rsa, bulk::rc4, 16, mac_kind::sha1},
    {tls::suite_rsa_rc4_md5, key_exchange::rsa, bulk::rc4, 16, mac_kind::md5},
};

suite_info const* find_suite(int id)
{
    for (suite_info const& s : suite_table)
        if (s.id == id)
            return &s;
    return nullptr;
}

int mac_size(mac_kind m)
{
    switch (m) {
    case mac_kind::md5: return 16;
    case mac_kind::sha1: return 20;
    case mac_kind::sha256: return 32;
    case mac_kind::sha384: return 48;
    default: return 0;
    }
}

// All ones when a < b, else zero; both below 2^31.
inline unsigned ct_less(unsigned a, unsigned b) { return 0u - ((a - b) >> 31); }
inline unsigned ct_equal(unsigned a, unsigned b) { return ~(ct_less(a, b) | ct_less(b, a)); }

bool same_bytes(str const& a, str const& b)
{
    if (a.length() != b.length())
        return false;
    unsigned char acc = 0;
    for (int i = 0; i < a.length(); i++)
        acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

str sha1_of(sha_context c)
{
    unsigned char out[20];
    sha1_final(c, out);
    return str(out, 20);
}

// A bounded reader over one message: a read past the end marks it bad and
// yields zeros or nothing, never bytes outside the message.
struct reader {
    str const& m;
    int pos = 0;
    bool bad = false;

    explicit reader(str const& message)
        : m(message)
    {
    }
    int left() const { return m.length() - pos; }
    bool done() const { return !bad && pos == m.length(); }
    unsigned number(int width)
    {
        if (left() < width) {
            bad = true;
            pos = m.length();
            return 0;
        }
        unsigned v = 0;
        for (int i = 0; i < width; i++)
            v = v << 8 | unsigned(m[pos + i]);
        pos += width;
        return v;
    }
    str fixed(int n)
    {
        if (n < 0 || left() < n) {
            bad = true;
            pos = m.length();
            return str();
        }
        str const r = m.substr(pos, n);
        pos += n;
        return r;
    }
    str vector(int width) { return fixed(int(number(width))); }
};

void put(str& out, unsigned v, int width)
{
    for (int i = width - 1; i >= 0; i--)
        out += static_cast<unsigned char>(v >> (8 * i));
}

str with_length(str const& body, int width)
{
    str r;
    put(r, unsigned(body.length()), width);
    r += body;
    return r;
}

str sha256_of(sha256_context c)
{
    unsigned char out[32];
    sha256_final(c, out);
    return str(out, 32);
}

// The session cache of the server role. A session resumes only where it
// was made (the same listener, the same server names) and brings back who
// the peer proved to be. The more sessions there are, the shorter a new or
// resumed one lives.
struct cached_session {
    std::chrono::steady_clock::time_point expiry;
    uint64_t used; // key in session_use: when it was stored or last resumed
    int protocol; // resumed only with the same version
    int cipher_suite;
    bool extended_master;
    str master_secret;
    str listener;
    str server_names;
    str client_info; // the name of the client's verified certificate
};
constinit mutex session_mutex {"tls_session_mutex"};
std::map<str, cached_session> sessions;
// Counts the changes of the installed authorities (drop_client_sessions).
// A handshake notes it before it checks a client's chain; when it has moved
// by the time the handshake ends, the check was made against authorities
// that are gone, and what it proved is kept neither in the connection nor
// in the cache. Raised under session_mutex, so that no session is stored
// between the change and the drop.
std::atomic<uint64_t> authority_generation {0};
// The session ids by their last use, the one unused longest first.
std::map<uint64_t, str> session_use;
uint64_t session_clock = 0;
// Beyond this the sessions unused longest make room: peers cannot grow the
// cache without end.
size_t max_sessions = 20000;

void erase_session_locked(std::map<str, cached_session>::iterator it)
{
    session_use.erase(it->second.used);
    sessions.erase(it);
}

void touch_session_locked(std::map<str, cached_session>::iterator it)
{
    session_use.erase(it->second.used);
    it->second.used = ++session_clock;
    session_use[it->second.used] = it->first;
}

// Prepared private keys, a few per certificate: preparing one (the CRT
// values, the Montgomery constants, a fresh blinding factor) costs more
// than the signature itself. A key is taken out under the lock and used
// without it, so concurrent handshakes never share one.
constinit mutex key_pool_mutex {"tls_key_pool_mutex"};
std::map<str, std::vector<rsa_keypair>> key_pool;
size_t const keys_kept = 16;

rsa_keypair take_key(certificate const& own)
{
    {
        mutex_lock g(key_pool_mutex);
        auto const it = key_pool.find(own.get_key_n());
        if (it != key_pool.end() && !it->second.empty()) {
            rsa_keypair k = std::move(it->second.back());
            it->second.pop_back();
            // The same modulus under another private key would be a
            // different certificate's: checked, not assumed.
            if (k.d == vint(own.get_key_d()))
                return k;
        }
    }
    rsa_keypair k;
    k.set(own.get_key_d(), own.get_key_e(), own.get_key_n(), own.get_key_p(), own.get_key_q());
    return k;
}

void give_back_key(certificate const& own, rsa_keypair&& k)
{
    mutex_lock g(key_pool_mutex);
    std::vector<rsa_keypair>& v = key_pool[own.get_key_n()];
    // Only the keys of a few certificates are kept: SNI names many.
    if (v.size() < keys_kept && key_pool.size() <= 64)
        v.push_back(std::move(k));
}

int session_duration_locked() { return 12000 / (int(sessions.size()) + 10) + 5; }

void drop_expired_locked(std::chrono::steady_clock::time_point now)
{
    for (auto it = sessions.begin(); it != sessions.end();) {
        auto const next = std::next(it);
        if (it->second.expiry <= now)
            erase_session_locked(it);
        it = next;
    }
}

bool all_zero(unsigned char const* p, int n)
{
    unsigned char acc = 0;
    for (int i = 0; i < n; i++)
        acc |= p[i];
    return acc == 0;
}

} // namespace

tls::tls()
{
    sha256_init(transcript);
    sha512_init(transcript384, true);
    sha1_init(transcript_sha1);
}

int tls::sessions_size()
{
    mutex_lock g(session_mutex);
    return int(sessions.size());
}

void tls::drop_client_sessions()
{
    mutex_lock g(session_mutex);
    authority_generation.fetch_add(1);
    for (auto it = sessions.begin(); it != sessions.end();) {
        auto const next = std::next(it);
        if (!it->second.client_info.empty())
            erase_session_locked(it);
        it = next;
    }
}

void tls::set_sessions_limit(int n)
{
    mutex_lock g(session_mutex);
    max_sessions = n > 0 ? size_t(n) : 1;
}

str tls::prf(str const& secret, str const& label, str const& seed, int length)
{
    // P_SHA256 gives whole blocks.
    return p_sha256(secret, label + seed, length).leftstr(length);
}

// Message types and lengths only: no byte of a message, a key or a random.
void tls::debug(char const* label, int type, int length) const
{
    log_msg(log_group::tls, 9,
        str::sprintf(
            "%s%S(type %d, %d bytes)", str::arg_str(description), label, str::arg_int(type), str::arg_int(length)));
}

bool tls::suite_sha384() const
{
    return cipher_suite == suite_ecdhe_rsa_aes256_gcm || cipher_suite == suite_ecdhe_rsa_aes256_cbc_sha384;
}

bool tls::cbc_suite() const
{
    suite_info const* s = find_suite(cipher_suite);
    return s && s->cipher == bulk::cbc;
}

bool tls::rsa_key_exchange() const
{
    suite_info const* s = find_suite(cipher_suite);
    return s && s->kx == key_exchange::rsa;
}

int tls::mac_length() const
{
    suite_info const* s = find_suite(cipher_suite);
    return s ? mac_size(s->mac) : 0;
}

// The PRF of the suite: over SHA-384 for AES-256-GCM, else SHA-256.
str tls::suite_prf(str const& secret, str const& label, str const& seed, int length) const
{
    if (suite_sha384())
        return p_sha384(secret, label + seed, length).leftstr(length);
    return prf(secret, label, seed, length);
}

// The hash of the handshake so far under the suite's PRF hash.
bool tls::take_rejected_report(str& subject, str& certificate_der)
{
    if (rejected_certificate.empty() || rejected_reported)
        return false;
    rejected_reported = true;
    certificate_der = rejected_certificate;
    // Read as it stands: the name is all the report needs.
    subject = certificate(certificate::c_domain, rejected_certificate).get_domain();
    return true;
}

str tls::transcript_hash() const
{
    if (!suite_sha384())
        return sha256_of(transcript);
    sha512_context c = transcript384;
    unsigned char out[48];
    sha512_final(c, out);
    return str(out, 48);
}

void tls::transcript_add(str const& message)
{
    transcript_md5.update(message);
    sha1_update(transcript_sha1, message.bytes(), unsigned(message.length()));
    sha256_update(transcript, message.bytes(), unsigned(message.length()));
    sha512_update(transcript384, message.bytes(), unsigned(message.length()));
}

bool tls::legacy_suite() const { return cipher_suite == suite_rsa_rc4_md5 || cipher_suite == suite_rsa_rc4_sha; }

// The MAC of a stream or CBC record: SSL 3.0's own construction, or HMAC
// over the TLS header fields. Received records enter with the version they
// carried.
str tls::record_mac(direction const& d, int type, str const& data, int record_version) const
{
    suite_info const* s = find_suite(cipher_suite);
    mac_kind const kind = s ? s->mac : mac_kind::none;
    bool const md5_mac = kind == mac_kind::md5;
    str head;
    put(head, unsigned(d.sequence >> 32), 4);
    put(head, unsigned(d.sequence), 4);
    put(head, unsigned(type), 1);
    if (protocol == version_ssl3) {
        put(head, unsigned(data.length()), 2);
        str const inner_in = d.mac_secret + (md5_mac ? pad1_48 : pad1_40) + head + data;
        str const inner = md5_mac ? auth_md5(inner_in) : auth_sha1(inner_in);
        str const outer_in = d.mac_secret + (md5_mac ? pad2_48 : pad2_40) + inner;
        return md5_mac ? auth_md5(outer_in) : auth_sha1(outer_in);
    }
    put(head, unsigned(record_version < 0 ? protocol : record_version), 2);
    put(head, unsigned(data.length()), 2);
    switch (kind) {
    case mac_kind::md5: return hmac_md5(d.mac_secret, head + data);
    case mac_kind::sha256: return hmac_sha256(d.mac_secret, head + data);
    case mac_kind::sha384: return hmac_sha384(d.mac_secret, head + data);
    default: return hmac_sha(d.mac_secret, head + data);
    }
}

// A received RC4 record: decrypted, then its MAC checked.
bool tls::open_rc4(int type, int record_version, str const& fragment, str& plain)
{
    int const m = mac_length();
    str const clear = reading.rc4.encrypt(fragment);
    if (clear.length() < m)
        return false;
    plain = clear.leftstr(clear.length() - m);
    return same_bytes(record_mac(reading, type, plain, record_version), clear.substr(clear.length() - m));
}

// A CBC record of TLS 1.2: a fresh IV, then MAC-then-encrypt with the
// padding RFC 5246 asks for.
void tls::seal_cbc(int type, str const& header, str const& slice)
{
    str plain = slice + record_mac(writing, type, slice);
    writing.sequence++;
    int const pad = 15 - plain.length() % 16;
    plain += str(static_cast<unsigned char>(pad), pad + 1);
    str fragment = utils::generate_randbin(16);
    unsigned char* out = fragment.writable(plain.length());
    aes_cbc_encrypt(writing.block, fragment.bytes(), plain.bytes(), out, plain.length());
    output_buffer += header;
    put(output_buffer, unsigned(fragment.length()), 2);
    output_buffer += fragment;
}

// A received CBC record. The padding and the MAC are checked without
// branching on either: a bad padding is taken as none, the MAC costs as
// many hash blocks whatever the padding said, and the received MAC is read
// from every place it could stand (the timing of Lucky Thirteen).
bool tls::open_cbc(int type, int record_version, str const& fragment, str& plain)
{
    int const m = mac_length();
    int const n = fragment.length() - 16;
    if (n < 16 || n % 16 != 0 || n < m + 1)
        return false;
    str clear;
    unsigned char* p = clear.writable(n);
    aes_cbc_decrypt(reading.block, fragment.bytes(), fragment.bytes() + 16, p, n);
    unsigned const pad = p[n - 1];
    unsigned good = ct_less(pad + unsigned(m), unsigned(n));
    int const span = n < 256 ? n : 256;
    for (int i = 1; i <= span; i++) {
        unsigned const in_padding = ct_less(unsigned(i), pad + 2);
        good &= ~(in_padding & (0u - unsigned((p[n - i] ^ pad) != 0)));
    }
    unsigned const data_length = unsigned(n - m) - ((pad + 1) & good);
    plain = str(p, int(data_length));
    str const expected = record_mac(reading, type, plain, record_version);
    // Hash blocks the shortest record would have needed beyond this one.
    suite_info const* s = find_suite(cipher_suite);
    int const block = s && s->mac == mac_kind::sha384 ? 128 : 64;
    int const tail = s && s->mac == mac_kind::sha384 ? 17 : 9;
    int const extra = (13 + (n - m) + tail + block - 1) / block - (13 + int(data_length) + tail + block - 1) / block;
    unsigned char const dummy[128] = {};
    sha512_context c384;
    sha256_context c256;
    sha_context c1;
    sha512_init(c384, true);
    sha256_init(c256);
    sha1_init(c1);
    for (int i = 0; i < extra; i++) {
        if (block == 128)
            sha512_update(c384, dummy, 128);
        else if (s && s->mac == mac_kind::sha256)
            sha256_update(c256, dummy, 64);
        else
            sha1_update(c1, dummy, 64);
    }
    unsigned char received[48] = {};
    int const lowest = n - m - 256 > 0 ? n - m - 256 : 0;
    for (int j = lowest; j < n; j++)
        for (int i = 0; i < m; i++)
            received[i] |= static_cast<unsigned char>(p[j] & ct_equal(unsigned(j), data_length + unsigned(i)));
    unsigned diff = 0;
    for (int i = 0; i < m; i++)
        diff |= unsigned(received[i] ^ static_cast<unsigned char>(expected[i]));
    good &= ct_equal(diff, 0);
    return good != 0;
}

// The TLS 1.0 PRF: P_MD5 over the first half of the secret XOR P_SHA-1
// over the second; the halves share the middle byte of an odd length.
str tls::prf10(str const& secret, str const& label, str const& seed, int length)
{
    int const half = (secret.length() + 1) / 2;
    str const a = p_md5(secret.leftstr(half), label + seed, length);
    str const b = p_sha(secret.substr(secret.length() - half), label + seed, length);
    str r;
    for (int i = 0; i < length; i++)
        r += static_cast<unsigned char>(a[i] ^ b[i]);
    return r;
}

// SSL 3.0's expansion: MD5(secret + SHA-1(salt + secret + seed)) for the
// salts "A", "BB", "CCC", ... until length bytes are made.
str tls::ssl3_expand(str const& secret, str const& seed, int length)
{
    str r;
    for (int i = 0; r.length() < length; i++) {
        str const salt(static_cast<unsigned char>('A' + i), i + 1);
        r += auth_md5(secret + auth_sha1(salt + secret + seed));
    }
    return r.leftstr(length);
}

// SSL 3.0's MD5 and SHA-1 pair over the handshake so far, the sender (the
// Finished) or nothing (CertificateVerify) and the master secret.
str tls::ssl3_digest(str const& sender) const
{
    md5 inner_md5 = transcript_md5;
    inner_md5.update(sender + master_secret + pad1_48);
    sha_context inner_sha = transcript_sha1;
    str const tail = sender + master_secret + pad1_40;
    sha1_update(inner_sha, tail.bytes(), unsigned(tail.length()));
    return auth_md5(master_secret + pad2_48 + inner_md5.final_bin()) +
        auth_sha1(master_secret + pad2_40 + sha1_of(inner_sha));
}

// What a client's CertificateVerify signs: the handshake so far under
// SHA-256 in TLS 1.2 (whatever the suite's PRF hash), MD5 and SHA-1 in the
// old protocols.
str tls::certificate_verify_hash() const
{
    if (protocol == version_ssl3)
        return ssl3_digest(str());
    if (protocol == version_tls10) {
        md5 m = transcript_md5;
        return m.final_bin() + sha1_of(transcript_sha1);
    }
    return sha256_of(transcript);
}

// The verify data of a Finished over the handshake so far: from_server
// names whose Finished it is.
str tls::finished_data(bool from_server) const
{
    if (protocol == version_ssl3)
        return ssl3_digest(from_server ? str("SRVR") : str("CLNT"));
    str const label = from_server ? str("server finished") : str("client finished");
    if (protocol == version_tls10) {
        md5 m = transcript_md5;
        return prf10(master_secret, label, m.final_bin() + sha1_of(transcript_sha1), 12);
    }
    return suite_prf(master_secret, label, transcript_hash(), 12);
}

// ---- record layer -------------------------------------------------------------------------------

str tls::filter_input(str const& bytes)
{
    if (st != state::closed)
        input_buffer += bytes;
    while (st != state::closed && input_buffer.length() >= 5) {
        int const type = input_buffer[0];
        int const version = input_buffer[1] << 8 | input_buffer[2];
        int const length = input_buffer[3] << 8 | input_buffer[4];
        // Protected records carry IV or nonce, MAC or tag and padding
        // besides the fragment.
        int const limit = !reading.active ? max_fragment
            : cbc_suite() || legacy_suite() ? max_fragment + 2048
                                            : max_fragment + 24;
        if (length > limit) {
            log_msg(
                log_group::tls, 5, description + str::sprintf("Record of %d bytes is too long", str::arg_int(length)));
            fail(record_overflow);
            break;
        }
        if ((version >> 8) != 3) {
            fail(decode_error);
            break;
        }
        if (input_buffer.length() < length + 5)
            break;
        str const header = input_buffer.leftstr(5);
        str const fragment = input_buffer.substr(5, length);
        input_buffer = input_buffer.substr(5 + length);
        if (!reading.active) {
            process_record(type, fragment);
            continue;
        }
        if (legacy_suite() || cbc_suite()) {
            str plain;
            bool const good = legacy_suite() ? open_rc4(type, version, fragment, plain)
                                             : open_cbc(type, version, fragment, plain);
            reading.sequence++;
            if (!good) {
                log_msg(log_group::tls, 3, description + str("Bad Record Mac"));
                fail(bad_record_mac);
                break;
            }
            if (plain.length() > max_fragment) {
                fail(record_overflow);
                break;
            }
            process_record(type, plain);
            continue;
        }
        // GCM: explicit nonce (8), ciphertext, tag (16); the additional data
        // is sequence, type, version and the plaintext length.
        if (length < 24) {
            fail(bad_record_mac);
            break;
        }
        unsigned char nonce[12];
        std::memcpy(nonce, reading.iv.bytes(), 4);
        std::memcpy(nonce + 4, fragment.bytes(), 8);
        str aad;
        put(aad, unsigned(reading.sequence >> 32), 4);
        put(aad, unsigned(reading.sequence), 4);
        aad += header.leftstr(3);
        put(aad, unsigned(length - 24), 2);
        str plain;
        if (!reading.cipher.open(nonce, aad, fragment.bytes() + 8, length - 8, plain)) {
            log_msg(log_group::tls, 3, description + str("Bad Record Mac"));
            fail(bad_record_mac);
            break;
        }
        reading.sequence++;
        process_record(type, plain);
    }
    str const r = input_plaintext;
    input_plaintext.clear();
    return r;
}

void tls::process_record(int type, str const& fragment)
{
    switch (type) {
    case ct_change_cipher_spec:
        process_change_cipher_spec(fragment);
        return;
    case ct_alert:
        process_alert(fragment);
        return;
    case ct_handshake:
        if (fragment.empty()) {
            fail(unexpected_message);
            return;
        }
        process_handshake(fragment);
        return;
    case ct_application_data:
        // Nothing of the peer's counts as data before both Finished have
        // been checked.
        if (st != state::established) {
            log_msg(log_group::tls, 5, description + str("Application data before the handshake is complete"));
            fail(unexpected_message);
            return;
        }
        input_plaintext += fragment;
        return;
    default:
        log_msg(log_group::tls, 5,
            description + str::sprintf("Received unknown type %d on record layer", str::arg_int(type)));
        fail(unexpected_message);
    }
}

void tls::send_record(int type, str const& data)
{
    int const n = data.length();
    for (int from = 0; from < n; from += max_fragment) {
        int const take = n - from < max_fragment ? n - from : max_fragment;
        str const slice = data.substr(from, take);
        str header;
        put(header, unsigned(type), 1);
        put(header, unsigned(protocol), 2);
        if (!writing.active) {
            output_buffer += header;
            put(output_buffer, unsigned(take), 2);
            output_buffer += slice;
            continue;
        }
        if (legacy_suite()) {
            // MAC, then RC4 over fragment and MAC.
            str sealed = slice + record_mac(writing, type, slice);
            writing.sequence++;
            sealed = writing.rc4.encrypt(sealed);
            output_buffer += header;
            put(output_buffer, unsigned(sealed.length()), 2);
            output_buffer += sealed;
            continue;
        }
        if (cbc_suite()) {
            seal_cbc(type, header, slice);
            continue;
        }
        unsigned char nonce[12];
        std::memcpy(nonce, writing.iv.bytes(), 4);
        str explicit_part;
        put(explicit_part, unsigned(writing.sequence >> 32), 4);
        put(explicit_part, unsigned(writing.sequence), 4);
        std::memcpy(nonce + 4, explicit_part.bytes(), 8);
        str aad = explicit_part;
        aad += header;
        put(aad, unsigned(take), 2);
        str const sealed = writing.cipher.seal(nonce, aad, slice.bytes(), take);
        writing.sequence++;
        output_buffer += header;
        put(output_buffer, unsigned(8 + sealed.length()), 2);
        output_buffer += explicit_part;
        output_buffer += sealed;
    }
}

str tls::filter_output(str const& data)
{
    if (st != state::closed) {
        output_plaintext += data;
        if (st == state::established && !output_plaintext.empty()) {
            send_record(ct_application_data, output_plaintext);
            output_plaintext.clear();
        }
    }
    str const r = output_buffer;
    output_buffer.clear();
    return r;
}

void tls::send_alert(int desc, int level)
{
    if (st == state::closed)
        return;
    debug("send_alert", desc, 2);
    str body;
    put(body, unsigned(level), 1);
    put(body, unsigned(desc), 1);
    send_record(ct_alert, body);
    alert_sent = true;
    sent_alert = desc;
    // A fatal alert, and our own close_notify, end the engine.
    if (level == 2 || desc == close_notify) {
        st = state::closed;
        output_plaintext.clear();
        input_buffer.clear();
    }
}

void tls::fail(int desc)
{
    if (st != state::closed)
        log_msg(log_group::tls, 5, description + str::sprintf("Handshake ended with alert %d", str::arg_int(desc)));
    send_alert(desc, 2);
    ecdh_private.clear();
}

void tls::process_alert(str const& body)
{
    if (body.length() != 2) {
        fail(decode_error);
        return;
    }
    int const level = body[0];
    int const desc = body[1];
    received_alert = desc;
    log_msg(log_group::tls, 5, description + str::sprintf("Alert(%d, %d)", str::arg_int(level), str::arg_int(desc)));
    if (desc == close_notify) {
        // Answer in kind, then nothing more in either direction.
        send_alert(close_notify, 1);
        st = state::closed;
        return;
    }
    if (level == 2 || desc != no_renegotiation) {
        st = state::closed;
        output_plaintext.clear();
        input_buffer.clear();
        ecdh_private.clear();
    }
}

// ---- handshake framing --------------------------------------------------------------------------

void tls::send_handshake(int type, str const& body)
{
    str m;
    put(m, unsigned(type), 1);
    put(m, unsigned(body.length()), 3);
    m += body;
    if (type != hs_hello_request)
        transcript_add(m);
    debug("send_handshake", type, body.length());
    send_record(ct_handshake, m);
}

void tls::process_handshake(str const& fragment)
{
    handshake_buffer += fragment;
    while (st != state::closed && handshake_buffer.length() >= 4) {
        int const type = handshake_buffer[0];
        int const length = handshake_buffer[1] << 16 | handshake_buffer[2] << 8 | handshake_buffer[3];
        if (length > max_handshake) {
            fail(decode_error);
            return;
        }
        if (handshake_buffer.length() < length + 4)
            return;
        str const message = handshake_buffer.leftstr(length + 4);
        handshake_buffer = handshake_buffer.substr(length + 4);
        process_message(type, message);
    }
}

// The one place that decides what may come next.
void tls::process_message(int type, str const& message)
{
    str const body = message.substr(4);
    debug("process_handshake", type, body.length());
    // The hash before this message: CertificateVerify and Finished are
    // checked against it.
    str const finished_before = type == hs_finished ? finished_data(!server) : str();
    str const signed_before = type == hs_certificate_verify ? certificate_verify_hash() : str();
    if (type != hs_hello_request)
        transcript_add(message);

    int expected = -1;
    switch (st) {
    case state::server_wait_client_hello: expected = hs_client_hello; break;
    case state::server_wait_certificate: expected = hs_certificate; break;
    case state::server_wait_key_exchange: expected = hs_client_key_exchange; break;
    case state::server_wait_certificate_verify: expected = hs_certificate_verify; break;
    case state::server_wait_finished: expected = hs_finished; break;
    case state::client_wait_server_hello: expected = hs_server_hello; break;
    case state::client_wait_certificate: expected = hs_certificate; break;
    case state::client_wait_key_exchange: expected = hs_server_key_exchange; break;
    case state::client_wait_hello_done:
        expected = (type == hs_certificate_request && !certificate_requested) ? hs_certificate_request
                                                                                : hs_server_hello_done;
        break;
    case state::client_wait_finished: expected = hs_finished; break;
    case state::established:
        // No renegotiation: a new hello is declined, everything else is out
        // of place.
        if ((server && type == hs_client_hello) || (!server && type == hs_hello_request)) {
            send_alert(no_renegotiation, 1);
            return;
        }
        break;
    default: break;
    }
    if (type != expected) {
        log_msg(log_group::tls, 5, description + str::sprintf("Unexpected handshake message %d", str::arg_int(type)));
        fail(unexpected_message);
        return;
    }
    switch (type) {
    case hs_client_hello: process_client_hello(body); break;
    case hs_certificate:
        if (server)
            process_client_certificate(body);
        else
            process_server_certificate(body);
        break;
    case hs_client_key_exchange: process_client_key_exchange(body); break;
    case hs_certificate_verify: process_certificate_verify(body, signed_before); break;
    case hs_server_hello: process_server_hello(body); break;
    case hs_server_key_exchange: process_server_key_exchange(body); break;
    case hs_certificate_request:
        certificate_requested = true;
        break;
    case hs_server_hello_done: process_server_hello_done(body); break;
    case hs_finished: {
        // The transcript now holds the Finished received; its check is
        // against the hash before it.
        if (!same_bytes(body, finished_before)) {
            log_msg(log_group::tls, 3, description + str("Finished failed"));
            fail(decrypt_error);
            return;
        }
        if (server && !resumed) {
            send_change_cipher_spec();
            send_finished();
            store_session();
        } else if (server) {
            // A resumed session's name holds only if no change of the
            // authorities dropped the session since it was taken up.
            mutex_lock g(session_mutex);
            client_name_still_vouched_locked();
        }
        st = state::established;
        log_msg(log_group::tls, 7, description + str("Handshake complete"));
        break;
    }
    default: break;
    }
}

void tls::process_change_cipher_spec(str const& body)
{
    debug("process_change_cipher_spec", 1, body.length());
    bool const expected =
        st == state::server_wait_change_cipher_spec || st == state::client_wait_change_cipher_spec;
    if (!expected || !handshake_buffer.empty()) {
        log_msg(log_group::tls, 5, description + str("ChangeCipherSpec out of place"));
        fail(unexpected_message);
        return;
    }
    // Any other body is unexpected (RFC 8446 5).
    if (body.length() != 1 || body[0] != 1) {
        fail(unexpected_message);
        return;
    }
    reading.active = true;
    reading.sequence = 0;
    st = server ? state::server_wait_finished : state::client_wait_finished;
}

void tls::send_change_cipher_spec()
{
    debug("send_change_cipher_spec", 1, 1);
    send_record(ct_change_cipher_spec, str(static_cast<unsigned char>(1), 1));
    writing.active = true;
    writing.sequence = 0;
}

void tls::send_finished()
{
    send_handshake(hs_finished, finished_data(server));
}

void tls::make_master_secret(str const& pre_master)
{
    if (protocol == version_ssl3)
        master_secret = ssl3_expand(pre_master, client_random + server_random, 48);
    else if (protocol == version_tls10)
        master_secret = prf10(pre_master, str("master secret"), client_random + server_random, 48);
    else if (extended_master)
        master_secret = suite_prf(pre_master, str("extended master secret"), transcript_hash(), 48);
    else
        master_secret = suite_prf(pre_master, str("master secret"), client_random + server_random, 48);
}

// Key block of AES-GCM: two keys (16 or 32 bytes), then two 4-byte nonce
// salts.
void tls::install_keys()
{
    if (legacy_suite()) {
        // MAC secrets (16 or 20 bytes each), then the two RC4 keys; stream
        // suites need no IVs.
        int const m = cipher_suite == suite_rsa_rc4_md5 ? 16 : 20;
        str const seed = server_random + client_random;
        str const block = protocol == version_ssl3 ? ssl3_expand(master_secret, seed, 2 * m + 32)
                                                   : prf10(master_secret, str("key expansion"), seed, 2 * m + 32);
        str const client_mac = block.substr(0, m), server_mac = block.substr(m, m);
        str const client_key = block.substr(2 * m, 16), server_key = block.substr(2 * m + 16, 16);
        writing.mac_secret = server ? server_mac : client_mac;
        reading.mac_secret = server ? client_mac : server_mac;
        writing.rc4.setup(server ? server_key : client_key);
        reading.rc4.setup(server ? client_key : server_key);
        return;
    }
    suite_info const* s = find_suite(cipher_suite);
    if (s && s->cipher == bulk::cbc) {
        // MAC secrets, then the AES keys; TLS 1.2 sends each IV with its
        // record.
        int const m = mac_size(s->mac), k = s->key_length;
        str const block = suite_prf(master_secret, str("key expansion"), server_random + client_random, 2 * m + 2 * k);
        str const client_mac = block.substr(0, m), server_mac = block.substr(m, m);
        str const client_key = block.substr(2 * m, k), server_key = block.substr(2 * m + k, k);
        writing.mac_secret = server ? server_mac : client_mac;
        reading.mac_secret = server ? client_mac : server_mac;
        writing.block.set_key((server ? server_key : client_key).bytes(), k);
        reading.block.set_key((server ? client_key : server_key).bytes(), k);
        return;
    }
    int const k = suite_sha384() ? 32 : 16;
    str const block = suite_prf(master_secret, str("key expansion"), server_random + client_random, 2 * k + 8);
    str const client_key = block.substr(0, k), server_key = block.substr(k, k);
    str const client_iv = block.substr(2 * k, 4), server_iv = block.substr(2 * k + 4, 4);
    writing.cipher.set_key(server ? server_key : client_key);
    writing.iv = server ? server_iv : client_iv;
    reading.cipher.set_key(server ? client_key : server_key);
    reading.iv = server ? client_iv : server_iv;
}

// The client's name was proved against the authorities installed now; if
// they changed since (the client held its Finished meanwhile), the
// connection goes on without the name. Under session_mutex, which the
// change is made under too.
bool tls::client_name_still_vouched_locked()
{
    if (client_info.empty() || client_checked_at == authority_generation.load())
        return true;
    log_msg(log_group::tls, 5,
        description + str("Client certificate checked before the authorities changed: the connection goes on "
                          "without its name, and its session is not kept"));
    client_info.clear();
    return false;
}

// Once the client's Finished has verified: only a whole handshake is kept,
// with the name its client certificate proved. A phone may hold its
// Finished while the administrator removes the authority that vouched for
// it; the sessions of client certificates were dropped then, and one stored
// now would bring the name back at every resumption.
void tls::store_session()
{
    auto const now = std::chrono::steady_clock::now();
    mutex_lock g(session_mutex);
    if (!client_name_still_vouched_locked())
        return;
    if (!session_caching || session_id.empty())
        return;
    drop_expired_locked(now);
    auto it = sessions.find(session_id);
    while (it == sessions.end() && !session_use.empty() && sessions.size() >= max_sessions)
        erase_session_locked(sessions.find(session_use.begin()->second));
    if (it == sessions.end())
        it = sessions.emplace(session_id, cached_session {}).first;
    cached_session& s = it->second;
    s.protocol = protocol;
    s.cipher_suite = cipher_suite;
    s.extended_master = extended_master;
    s.master_secret = master_secret;
    s.listener = session_listener;
    s.server_names = requested_names;
    s.client_info = client_info;
    s.expiry = now + std::chrono::seconds(session_duration_locked());
    touch_session_locked(it);
}

// ---- server role --------------------------------------------------------------------------------

void tls::process_client_hello(str const& body)
{
    reader r(body);
    int const version = int(r.number(2));
    client_random = r.fixed(32);
    str const offered_id = r.vector(1);
    str const suites = r.vector(2);
    str const compression = r.vector(1);
    str extensions;
    if (r.left() > 0)
        extensions = r.vector(2);
    if (r.bad || !r.done() || offered_id.length() > 32 || suites.empty() || (suites.length() & 1) ||
        compression.empty()) {
        fail(decode_error);
        return;
    }
    // TLS 1.2; SSL 3.0 and TLS 1.0 only where the installation allows
    // them for old phones (TLS 1.1 is answered with 1.0).
    if (version < version_tls12 && (!legacy || version < version_ssl3)) {
        log_msg(log_group::tls, 7,
            description +
                str::sprintf(
                    "SSL version %d.%d is not supported", str::arg_int(version >> 8), str::arg_int(version & 0xff)));
        fail(protocol_version);
        return;
    }
    client_version = version;
    bool null_compression = false;
    for (int i = 0; i < compression.length(); i++)
        null_compression = null_compression || compression[i] == 0;
    bool x25519_offered = false, p256_offered = false, groups_sent = false, signatures_sent = false;
    bool point_formats_sent = false, uncompressed = false;
    // The signature hashes the client takes with RSA, in the server's order.
    bool sig_sha256 = false, sig_sha384 = false, sig_sha512 = false, sig_sha1 = false;
    // Each extension is read whole: a length that does not fit, a list that
    // leaves bytes over or one of the wrong size is a decode_error, not a
    // guess (RFC 5246 7.4.1.4, RFC 6066, RFC 8422, RFC 7627).
    std::vector<int> seen;
    reader e(extensions);
    while (e.left() > 0) {
        int const ext_type = int(e.number(2));
        str const data = e.vector(2);
        if (e.bad) {
            fail(decode_error);
            return;
        }
        seen.push_back(ext_type);
        reader d(data);
        int alert = -1;
        switch (ext_type) {
        case ext_server_name: {
            bool host_named = false;
            str const list = d.vector(2);
            reader names(list);
            if (!d.done() || names.left() == 0)
                alert = decode_error;
            while (alert < 0 && names.left() > 0) {
                int const kind = int(names.number(1));
                str const name = names.vector(2);
                if (names.bad || name.empty()) {
                    alert = decode_error;
                    break;
                }
                if (kind != 0)
                    continue;
                // One name of a type (RFC 6066, section 3): which of two
                // host names the session would be made for is no guess.
                if (host_named) {
                    alert = decode_error;
                    break;
                }
                host_named = true;
                // A host name in ASCII letters, digits and punctuation:
                // no blank, control byte or byte above 126.
                for (int i = 0; i < name.length(); i++)
                    if (name[i] <= 0x20 || name[i] >= 0x7f)
                        alert = decode_error;
                if (alert >= 0)
                    break;
                requested_names = name.tolower();
                if (domain.empty() && certificate::has_certificate(certificate::c_domain, name))
                    domain = name;
            }
            break;
        }
        case ext_supported_groups: {
            groups_sent = true;
            str const groups = d.vector(2);
            if (!d.done() || groups.empty() || (groups.length() & 1)) {
                alert = decode_error;
                break;
            }
            for (int i = 0; i + 1 < groups.length(); i += 2) {
                int const g = groups[i] << 8 | groups[i + 1];
                x25519_offered = x25519_offered || g == group_x25519;
                p256_offered = p256_offered || g == group_p256;
            }
            break;
        }
        case ext_ec_point_formats: {
            point_formats_sent = true;
            str const formats = d.vector(1);
            if (!d.done() || formats.empty()) {
                alert = decode_error;
                break;
            }
            for (int i = 0; i < formats.length(); i++)
                uncompressed = uncompressed || formats[i] == 0;
            break;
        }
        case ext_signature_algorithms: {
            signatures_sent = true;
            str const algs = d.vector(2);
            if (!d.done() || algs.empty() || (algs.length() & 1)) {
                alert = decode_error;
                break;
            }
            for (int i = 0; i + 1 < algs.length(); i += 2) {
                int const alg = algs[i] << 8 | algs[i + 1];
                sig_sha256 = sig_sha256 || alg == sig_rsa_pkcs1_sha256;
                sig_sha384 = sig_sha384 || alg == sig_rsa_pkcs1_sha384;
                sig_sha512 = sig_sha512 || alg == sig_rsa_pkcs1_sha512;
                sig_sha1 = sig_sha1 || alg == sig_rsa_pkcs1_sha1;
            }
            break;
        }
        case ext_extended_master_secret:
            if (!data.empty())
                alert = decode_error;
            extended_master = true;
            break;
        case ext_renegotiation_info:
            // A first handshake carries the empty renegotiated_connection.
            if (data.length() != 1 || data[0] != 0)
                alert = handshake_failure;
            secure_renegotiation = true;
            break;
        default: break;
        }
        if (alert >= 0) {
            log_msg(log_group::tls, 5,
                description + str::sprintf("Malformed extension %d in client hello", str::arg_int(ext_type)));
            fail(alert);
            return;
        }
    }
    // No extension twice (RFC 5246 7.4.1.4).
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
        fail(illegal_parameter);
        return;
    }
    // Points are sent uncompressed; a client that cannot take them is told
    // so (RFC 8422 5.1.2).
    if (point_formats_sent && !uncompressed) {
        fail(illegal_parameter);
        return;
    }
    if (!null_compression) {
        fail(illegal_parameter);
        return;
    }
    point_formats_offered = point_formats_sent;
    // Without the extension a client takes SHA-1 (RFC 5246 7.4.1.4.1). A
    // key exchange signed with SHA-1 only for old phones ("tls_legacy"):
    // otherwise such a client gets no ECDHE suite.
    signature_hash = sig_sha256 ? sig_rsa_pkcs1_sha256
        : sig_sha384            ? sig_rsa_pkcs1_sha384
        : sig_sha512            ? sig_rsa_pkcs1_sha512
        : legacy && (sig_sha1 || !signatures_sent) ? sig_rsa_pkcs1_sha1
                                                   : 0;
    // X25519 first, else P-256, which a client without the extension is
    // taken to have.
    group = x25519_offered ? group_x25519 : (p256_offered || !groups_sent) ? group_p256 : 0;

    // TLS 1.2 in the server's order; ECDHE only with a group and a
    // signature the client takes.
    bool fallback = false;
    auto offered = [&](int id) {
        for (int i = 0; i + 1 < suites.length(); i += 2)
            if ((suites[i] << 8 | suites[i + 1]) == id)
                return true;
        return false;
    };
    for (int i = 0; i + 1 < suites.length(); i += 2) {
        int const s = suites[i] << 8 | suites[i + 1];
        secure_renegotiation = secure_renegotiation || s == scsv_renegotiation;
        fallback = fallback || s == scsv_fallback;
    }
    int chosen = 0;
    if (version >= version_tls12) {
        protocol = version_tls12;
        for (suite_info const& s : suite_table) {
            if (s.cipher == bulk::rc4 || !offered(s.id))
                continue;
            if (s.kx == key_exchange::ecdhe && (group == 0 || signature_hash == 0))
                continue;
            chosen = s.id;
            break;
        }
    }
    // The old protocols: RC4 in the client's order. A TLS 1.2 client that
    // offers nothing else served here is answered at TLS 1.0.
    if (!chosen && legacy) {
        for (int i = 0; !chosen && i + 1 < suites.length(); i += 2) {
            int const s = suites[i] << 8 | suites[i + 1];
            if (s == suite_rsa_rc4_sha || s == suite_rsa_rc4_md5)
                chosen = s;
        }
        if (chosen || version < version_tls12)
            protocol = version == version_ssl3 ? version_ssl3 : version_tls10;
    }
    // A client that retried with a lower version than it could have had.
    if (fallback && version < version_tls12) {
        fail(inappropriate_fallback);
        return;
    }
    if (!domain.empty())
        log_msg(
            log_group::tls, 7, description + str::sprintf("Received client hello for domain %s", str::arg_str(domain)));
    if (protocol != version_tls12)
        // The old protocols: RSA key exchange, no extended master secret.
        extended_master = false;

    if (session_caching && !offered_id.empty()) {
        auto const now = std::chrono::steady_clock::now();
        mutex_lock g(session_mutex);
        auto const it = sessions.find(offered_id);
        // A session resumes only with its own version and suite, which the
        // client must offer again, on the listener and under the server
        // names it was made for (RFC 6066, section 3).
        if (it != sessions.end() && it->second.expiry > now && it->second.protocol == protocol &&
            offered(it->second.cipher_suite) && it->second.extended_master == extended_master &&
            it->second.listener == session_listener && it->second.server_names == requested_names) {
            session_id = offered_id;
            cipher_suite = it->second.cipher_suite;
            master_secret = it->second.master_secret;
            client_info = it->second.client_info;
            // Cached names are of the authorities installed now: a change
            // drops them under this lock.
            client_checked_at = authority_generation.load();
            it->second.expiry = now + std::chrono::seconds(session_duration_locked());
            touch_session_locked(it);
            resumed = true;
        }
    }
    if (!resumed && !chosen) {
        log_msg(log_group::tls, 5, description + str("No common cipher suite in client hello"));
        fail(handshake_failure);
        return;
    }
    if (resumed) {
        log_msg(log_group::tls, 7, description + str("Resuming session"));
        group = 0;
        send_server_flight();
        install_keys();
        send_change_cipher_spec();
        send_finished();
        st = state::server_wait_change_cipher_spec;
        return;
    }
    cipher_suite = chosen;
    if (rsa_key_exchange())
        group = 0;
    session_id = session_caching ? utils::generate_randbin(32) : str();
    send_server_flight();
}

// ServerHello; on a full handshake also Certificate, ServerKeyExchange
// (ECDHE), CertificateRequest and ServerHelloDone.
void tls::send_server_flight()
{
    server_random = utils::generate_randbin(32);
    str hello;
    put(hello, unsigned(protocol), 2);
    hello += server_random;
    hello += with_length(session_id, 1);
    put(hello, unsigned(cipher_suite), 2);
    put(hello, 0, 1);
    str ext;
    if (secure_renegotiation) {
        put(ext, ext_renegotiation_info, 2);
        put(ext, 1, 2);
        put(ext, 0, 1);
    }
    if (extended_master) {
        put(ext, ext_extended_master_secret, 2);
        put(ext, 0, 2);
    }
    // Only what the client offered is answered (RFC 5246 7.4.1.4, RFC
    // 8422 5.2).
    if (group != 0 && point_formats_offered) {
        // Uncompressed points only.
        put(ext, ext_ec_point_formats, 2);
        put(ext, 2, 2);
        put(ext, 1, 1);
        put(ext, 0, 1);
    }
    if (!ext.empty())
        hello += with_length(ext, 2);
    send_handshake(hs_server_hello, hello);
    if (resumed)
        return;

    certificate const own = certificate::get_certificate(certificate::c_domain, domain);
    std::vector<str> const chain = own.get_cert();
    str list;
    for (str const& c : chain)
        list += with_length(c, 3);
    send_handshake(hs_certificate, with_length(list, 3));

    if (!rsa_key_exchange()) {
        // The ECDHE share, signed with the certificate's key.
        str pub;
        if (group == group_x25519) {
            ecdh_private = utils::generate_randbin(32);
            unsigned char x[32];
            x25519_base(x, ecdh_private.bytes());
            pub = str(x, 32);
        } else {
            ecdh_private = p256_private();
            pub = p256_public(ecdh_private);
        }
        str params;
        put(params, 3, 1); // named_curve
        put(params, unsigned(group), 2);
        params += with_length(pub, 1);
        str const signed_part = client_random + server_random + params;
        sig_digest const kind = signature_hash == sig_rsa_pkcs1_sha1 ? sig_digest::sha1
            : signature_hash == sig_rsa_pkcs1_sha384                 ? sig_digest::sha384
            : signature_hash == sig_rsa_pkcs1_sha512                 ? sig_digest::sha512
                                                                     : sig_digest::sha256;
        str const digest = kind == sig_digest::sha1 ? auth_sha1(signed_part)
            : kind == sig_digest::sha384            ? auth_sha384(signed_part)
            : kind == sig_digest::sha512            ? auth_sha512(signed_part)
                                                    : auth_sha256(signed_part);
        rsa_keypair key = take_key(own);
        str const signature = own.get_key_d().empty() ? str() : key.sign(kind, digest);
        if (!signature.empty())
            give_back_key(own, std::move(key));
        if (signature.empty()) {
            log_msg(log_group::tls, 1, description + str("No usable key for the certificate"));
            fail(internal_error);
            return;
        }
        str ske = params;
        put(ske, unsigned(signature_hash), 2);
        ske += with_length(signature, 2);
        send_handshake(hs_server_key_exchange, ske);
    }

    std::vector<str> authorities;
    // SSL 3.0 clients without a certificate answer with an alert of their
    // own; they are not asked.
    if (request_certificate && protocol != version_ssl3) {
        mutex_lock g(certificate::m);
        authorities = certificate::client_ca_names;
    }
    // Asked for only when some installed authority could vouch for one.
    certificate_requested = !authorities.empty();
    if (certificate_requested) {
        str request;
        put(request, 1, 1);
        put(request, 1, 1); // rsa_sign
        if (protocol == version_tls12) {
            str algs;
            put(algs, sig_rsa_pkcs1_sha256, 2);
            request += with_length(algs, 2);
        }
        str names;
        for (str const& n : authorities)
            names += with_length(set_tlv(0x30, n), 2);
        request += with_length(names, 2);
        send_handshake(hs_certificate_request, request);
    }
    send_handshake(hs_server_hello_done, str());
    st = certificate_requested ? state::server_wait_certificate : state::server_wait_key_exchange;
}

// The certificate list of a Certificate message into peer_chain; false,
// having failed the connection, when it is malformed.
bool tls::read_certificate_list(str const& body)
{
    reader r(body);
    str const list = r.vector(3);
    if (!r.done()) {
        fail(decode_error);
        return false;
    }
    reader l(list);
    peer_chain.clear();
    while (l.left() > 0) {
        str const c = l.vector(3);
        if (l.bad || c.empty()) {
            fail(decode_error);
            return false;
        }
        peer_chain.push_back(c);
    }
    return true;
}

void tls::process_client_certificate(str const& body)
{
    if (!read_certificate_list(body))
        return;
    st = state::server_wait_key_exchange;
}

void tls::process_client_key_exchange(str const& body)
{
    if (rsa_key_exchange()) {
        process_rsa_key_exchange(body);
        return;
    }
    reader r(body);
    str const point = r.vector(1);
    if (!r.done() || point.empty() || ecdh_private.empty()) {
        fail(decode_error);
        return;
    }
    str shared;
    if (group == group_x25519) {
        // A share of another size is no X25519 key (RFC 8446 4.2.8.2).
        if (point.length() != 32) {
            fail(illegal_parameter);
            return;
        }
        unsigned char x[32];
        x25519(x, ecdh_private.bytes(), point.bytes());
        if (!all_zero(x, 32))
            shared = str(x, 32);
        std::memset(x, 0, 32);
    } else {
        // Empty unless the point lies on the curve.
        shared = p256_shared(ecdh_private, point);
    }
    ecdh_private.clear();
    if (shared.empty()) {
        fail(illegal_parameter);
        return;
    }
    make_master_secret(shared);
    key_exchange_done();
}

// The master secret is made: keys ready for the client's ChangeCipherSpec,
// and a client certificate waits for its proof.
void tls::key_exchange_done()
{
    install_keys();
    st = peer_chain.empty() ? state::server_wait_change_cipher_spec : state::server_wait_certificate_verify;
}

// RSA key exchange. A block that does not decrypt to a well-formed secret
// of the offered version gives a random one instead, without a word and in
// the same time: the Finished then fails, and the peer learns nothing of
// which check failed (RFC 5246 7.4.7.1).
void tls::process_rsa_key_exchange(str const& body)
{
    str encrypted = body;
    if (protocol != version_ssl3) {
        reader r(body);
        encrypted = r.vector(2);
        if (!r.done()) {
            fail(decode_error);
            return;
        }
    }
    certificate const own = certificate::get_certificate(certificate::c_domain, domain);
    rsa_keypair key = take_key(own);
    int const k = key.size();
    str const substitute = utils::generate_randbin(48);
    str pre_master = substitute;
    if (k > 59 && encrypted.length() == k && vint(encrypted) < key.n) {
        // 00 02, at least 8 non-zero padding bytes, 00, the 48-byte secret
        // that starts with the version the client offered.
        str const block = vint(key.decrypt_key(encrypted)).serialize(k);
        unsigned char const* b = block.bytes();
        unsigned good = ct_equal(b[0], 0) & ct_equal(b[1], 2) & ct_equal(b[k - 49], 0);
        for (int i = 2; i < k - 49; i++)
            good &= ~ct_equal(b[i], 0);
        good &= ct_equal(b[k - 48], unsigned(client_version >> 8)) & ct_equal(b[k - 47], unsigned(client_version & 0xff));
        str chosen;
        unsigned char* pm = chosen.writable(48);
        for (int i = 0; i < 48; i++)
            pm[i] = static_cast<unsigned char>((b[k - 48 + i] & good) | (substitute[i] & ~good));
        pre_master = chosen;
    }
    if (k > 0)
        give_back_key(own, std::move(key));
    make_master_secret(pre_master);
    key_exchange_done();
}

// The client's certificate counts only once it has signed the handshake.
void tls::process_certificate_verify(str const& body, str const& hash_before)
{
    reader r(body);
    int const alg = protocol == version_tls12 ? int(r.number(2)) : 0;
    str const signature = r.vector(2);
    if (!r.done()) {
        fail(decode_error);
        return;
    }
    // Noted before the chain meets the store: a change after this point is
    // seen when the handshake ends (store_session).
    client_checked_at = authority_generation.load();
    certificate const peer(certificate::c_client, peer_chain, str());
    // A chain that no installed authority vouches for names nobody: the
    // connection goes on without a client name.
    if (peer.get_modulo().empty()) {
        log_msg(log_group::tls, 5, description + str("Client certificate not verified"));
        // Kept for the administrator, who may approve it.
        rejected_certificate = peer_chain.back();
        st = state::server_wait_change_cipher_spec;
        return;
    }
    sig_digest const kind = protocol == version_tls12 ? sig_digest::sha256 : sig_digest::md5_sha1;
    if ((protocol == version_tls12 && alg != sig_rsa_pkcs1_sha256) ||
        !rsa_keypair::verify_pkcs1(peer.get_exponent(), peer.get_modulo(), signature, kind, hash_before)) {
        log_msg(log_group::tls, 3, description + str("Client certificate signature does not verify"));
        fail(decrypt_error);
        return;
    }
    client_info = peer.get_domain();
    log_msg(log_group::tls, 9, description + str::sprintf("Client cert domain %s", str::arg_str(client_info)));
    st = state::server_wait_change_cipher_spec;
}

// ---- client role --------------------------------------------------------------------------------

void tls::start_client()
{
    server = false;
    send_client_hello();
}

static bool is_ip_literal(str const& name)
{
    if (name.empty())
        return false;
    bool digits_and_dots = true;
    for (int i = 0; i < name.length(); i++) {
        int const c = name[i];
        if (c == ':' || c == '[')
            return true;
        if (!((c >= '0' && c <= '9') || c == '.'))
            digits_and_dots = false;
    }
    return digits_and_dots;
}

void tls::send_client_hello()
{
    client_random = utils::generate_randbin(32);
    str hello;
    put(hello, version_tls12, 2);
    hello += client_random;
    put(hello, 0, 1); // no session to resume
    str suites;
    put(suites, suite_ecdhe_rsa_aes128_gcm, 2);
    put(suites, suite_ecdhe_rsa_aes256_gcm, 2);
    put(suites, scsv_renegotiation, 2);
    hello += with_length(suites, 2);
    put(hello, 1, 1);
    put(hello, 0, 1);
    str ext;
    if (!domain.empty() && !is_ip_literal(domain)) {
        str entry;
        put(entry, 0, 1);
        entry += with_length(domain, 2);
        put(ext, ext_server_name, 2);
        ext += with_length(with_length(entry, 2), 2);
    }
    put(ext, ext_supported_groups, 2);
    put(ext, 4, 2);
    put(ext, 2, 2);
    put(ext, group_x25519, 2);
    put(ext, ext_ec_point_formats, 2);
    put(ext, 2, 2);
    put(ext, 1, 1);
    put(ext, 0, 1);
    put(ext, ext_signature_algorithms, 2);
    put(ext, 4, 2);
    put(ext, 2, 2);
    put(ext, sig_rsa_pkcs1_sha256, 2);
    put(ext, ext_extended_master_secret, 2);
    put(ext, 0, 2);
    hello += with_length(ext, 2);
    send_handshake(hs_client_hello, hello);
    st = state::client_wait_server_hello;
}

void tls::process_server_hello(str const& body)
{
    reader r(body);
    int const version = int(r.number(2));
    server_random = r.fixed(32);
    session_id = r.vector(1);
    int const suite = int(r.number(2));
    int const compression = int(r.number(1));
    str extensions;
    if (r.left() > 0)
        extensions = r.vector(2);
    if (r.bad || !r.done() || session_id.length() > 32) {
        fail(decode_error);
        return;
    }
    if (version != version_tls12) {
        fail(protocol_version);
        return;
    }
    // Only what was offered may be chosen.
    if ((suite != suite_ecdhe_rsa_aes128_gcm && suite != suite_ecdhe_rsa_aes256_gcm) || compression != 0) {
        log_msg(log_group::tls, 5,
            description + str::sprintf("Server chose suite %x, which was not offered", str::arg_int(suite)));
        fail(illegal_parameter);
        return;
    }
    cipher_suite = suite;
    reader e(extensions);
    while (e.left() > 0) {
        int const ext_type = int(e.number(2));
        str const data = e.vector(2);
        if (e.bad) {
            fail(decode_error);
            return;
        }
        if (ext_type == ext_extended_master_secret)
            extended_master = true;
        else if (ext_type == ext_renegotiation_info) {
            if (data.length() != 1 || data[0] != 0) {
                fail(handshake_failure);
                return;
            }
            secure_renegotiation = true;
        }
    }
    st = state::client_wait_certificate;
}

void tls::process_server_certificate(str const& body)
{
    if (!read_certificate_list(body))
        return;
    if (peer_chain.empty()) {
        fail(unknown_ca);
        return;
    }
    certificate const peer(peer_chain, extra_authorities);
    server_info = peer.get_domain();
    if (peer.get_modulo().empty() || peer.get_exponent().empty() || peer.get_exponent().length() > 4) {
        // Kept for the administrator, who may approve it; until then this
        // connection carries nothing.
        rejected_certificate = peer_chain.back();
        log_msg(log_group::tls, 4, description + str::sprintf("Certificate of %s rejected", str::arg_str(domain)));
        fail(unsupported_certificate);
        return;
    }
    if (verify && !domain.empty() && !peer.matches_name(domain)) {
        log_msg(log_group::tls, 4,
            description +
                str::sprintf("Certificate of %s does not match %s", str::arg_str(server_info), str::arg_str(domain)));
        rejected_certificate = peer_chain.front();
        fail(certificate_unknown);
        return;
    }
    peer_modulus = peer.get_modulo();
    peer_exponent = peer.get_exponent();
    st = state::client_wait_key_exchange;
}

void tls::process_server_key_exchange(str const& body)
{
    reader r(body);
    int const curve_type = int(r.number(1));
    int const group = int(r.number(2));
    str const point = r.vector(1);
    int const params_length = r.pos;
    int const alg = int(r.number(2));
    str const signature = r.vector(2);
    if (!r.done()) {
        fail(decode_error);
        return;
    }
    if (curve_type != 3 || group != group_x25519 || point.length() != 32 || alg != sig_rsa_pkcs1_sha256) {
        fail(illegal_parameter);
        return;
    }
    str const signed_part = client_random + server_random + body.leftstr(params_length);
    if (!rsa_keypair::verify_pkcs1(peer_exponent, peer_modulus, signature, sig_digest::sha256,
            auth_sha256(signed_part))) {
        log_msg(log_group::tls, 3, description + str("Server key exchange signature does not verify"));
        fail(decrypt_error);
        return;
    }
    ecdh_private = point; // the server's public value until ServerHelloDone
    st = state::client_wait_hello_done;
}

void tls::process_server_hello_done(str const& body)
{
    if (!body.empty()) {
        fail(decode_error);
        return;
    }
    str const server_public = ecdh_private;
    // A client certificate goes only with a key to prove it.
    certificate own;
    if (certificate_requested) {
        own = certificate::get_certificate(certificate::c_domain, domain);
        str list;
        if (!own.get_key_d().empty())
            for (str const& c : own.get_cert())
                list += with_length(c, 3);
        send_handshake(hs_certificate, with_length(list, 3));
    }
    str const secret = utils::generate_randbin(32);
    unsigned char pub[32], shared[32];
    x25519_base(pub, secret.bytes());
    x25519(shared, secret.bytes(), server_public.bytes());
    ecdh_private.clear();
    if (all_zero(shared, 32)) {
        fail(illegal_parameter);
        return;
    }
    send_handshake(hs_client_key_exchange, with_length(str(pub, 32), 1));
    make_master_secret(str(shared, 32));
    std::memset(shared, 0, 32);
    if (certificate_requested && !own.get_key_d().empty()) {
        rsa_keypair key;
        key.set(own.get_key_d(), own.get_key_e(), own.get_key_n(), own.get_key_p(), own.get_key_q());
        str const signature = key.sign(sig_digest::sha256, sha256_of(transcript));
        str cv;
        put(cv, sig_rsa_pkcs1_sha256, 2);
        cv += with_length(signature, 2);
        send_handshake(hs_certificate_verify, cv);
    }
    install_keys();
    send_change_cipher_spec();
    send_finished();
    st = state::client_wait_change_cipher_spec;
}
