#pragma once
// tls: the TLS engine of one stream connection, a pure byte filter. It owns
// no socket and no thread: the owner feeds it what the socket read
// (filter_input gives back the application data) and hands it what is to be
// sent (filter_output gives back the bytes for the socket, handshake replies
// included).
//
// The protocol is TLS 1.2 with RSA signatures (the certificate of the
// installation, or the one named by the client's SNI). The server prefers
// forward secrecy and AEAD: ECDHE (X25519, else P-256) with AES-GCM, then
// ECDHE with AES-CBC, and RSA key exchange with AES-CBC only for clients
// that offer nothing better; the TLS 1.2 PRF over SHA-256 or SHA-384, the
// extended master secret when the peer offers it, secure renegotiation
// signalled but never done. Where the installation allows it for old
// phones ("tls_legacy"), the server role also answers SSL 3.0 and TLS 1.0
// clients, and TLS 1.2 clients that offer nothing else it serves, with RSA
// key exchange and RC4 (MD5 or SHA-1 MAC) at TLS 1.0; the client role
// always speaks TLS 1.2 with ECDHE and AES-GCM.
// Each role's handshake is an explicit state machine: a message out of
// place ends the engine with a fatal alert, as does any fatal alert sent or
// received. Nothing of the key material is ever logged: the trace shows
// message types and lengths only.

#include <vector>

#include "foundation/mutex.h"
#include "foundation/str.h"
#include "security/auth.h"
#include "security/rc4.h"
#include "security/tls_crypto.h"

class tls {
public:
    enum alert_description {
        close_notify = 0,
        unexpected_message = 10,
        bad_record_mac = 20,
        record_overflow = 22,
        handshake_failure = 40,
        bad_certificate = 42,
        unsupported_certificate = 43,
        certificate_unknown = 46,
        illegal_parameter = 47,
        unknown_ca = 48,
        decode_error = 50,
        decrypt_error = 51,
        protocol_version = 70,
        inappropriate_fallback = 86,
        internal_error = 80,
        no_renegotiation = 100,
    };

    // Every state of both roles; `closed` is the end of either.
    enum class state {
        server_wait_client_hello,
        server_wait_certificate,
        server_wait_key_exchange,
        server_wait_certificate_verify,
        server_wait_change_cipher_spec,
        server_wait_finished,
        client_wait_server_hello,
        client_wait_certificate,
        client_wait_key_exchange,
        client_wait_hello_done,
        client_wait_change_cipher_spec,
        client_wait_finished,
        established,
        closed,
    };

    static constexpr int max_fragment = 16384;
    // The longest handshake message taken: a certificate chain of some
    // depth fits, a peer cannot make the engine buffer more.
    static constexpr int max_handshake = 65536;
    // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
    static constexpr int suite_ecdhe_rsa_aes128_gcm = 0xc02f;
    // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384: the PRF and the handshake hash
    // over SHA-384.
    static constexpr int suite_ecdhe_rsa_aes256_gcm = 0xc030;
    // ECDHE with AES-CBC and HMAC (SHA-1, SHA-256, SHA-384).
    static constexpr int suite_ecdhe_rsa_aes128_cbc_sha = 0xc013;
    static constexpr int suite_ecdhe_rsa_aes256_cbc_sha = 0xc014;
    static constexpr int suite_ecdhe_rsa_aes128_cbc_sha256 = 0xc027;
    static constexpr int suite_ecdhe_rsa_aes256_cbc_sha384 = 0xc028;
    // RSA key exchange with AES-CBC, for clients that offer nothing else.
    static constexpr int suite_rsa_aes128_cbc_sha = 0x002f;
    static constexpr int suite_rsa_aes256_cbc_sha = 0x0035;
    static constexpr int suite_rsa_aes128_cbc_sha256 = 0x003c;
    static constexpr int suite_rsa_aes256_cbc_sha256 = 0x003d;
    // The old suites, with SSL 3.0 and TLS 1.0 behind the setting
    // "tls_legacy": RSA key exchange, RC4 and an MD5 or SHA-1 MAC.
    static constexpr int suite_rsa_rc4_md5 = 0x0004;
    static constexpr int suite_rsa_rc4_sha = 0x0005;

    tls();

    void set_description(str const& text) { description = text + ": "; }
    void set_domain(str const& name) { domain = name; }
    void verify_certs(bool on) { verify = on; }
    // Client role: authorities (DER) trusted for the server's chain besides
    // the installed and the system's ones.
    void trust_authorities(std::vector<str> const& der) { extra_authorities = der; }
    // Server role: sessions are cached and resumed, each only on the
    // listener it was made on (its protocol and local port, "HTTPS 443"):
    // what one port's handshake established does not open another.
    void enable_session(str const& listener)
    {
        session_caching = true;
        session_listener = listener;
    }
    void request_client_certificate(bool on) { request_certificate = on; }
    // The server role also speaks SSL 3.0 and TLS 1.0 with the RC4 suites,
    // for old phones; off by default.
    void allow_legacy(bool on) { legacy = on; }

    void start_client();
    str filter_input(str const& bytes);
    str filter_output(str const& data);
    void send_alert(int description, int level);

    bool alerted() const { return alert_sent; }
    // A fatal alert was sent or received, or the peer closed: nothing more
    // passes in either direction.
    bool is_closed() const { return st == state::closed; }
    bool is_established() const { return st == state::established; }
    bool is_server() const { return server; }
    state get_state() const { return st; }
    // The last alert this engine sent (-1 none) and the last it received.
    int last_alert_sent() const { return sent_alert; }
    int last_alert_received() const { return received_alert; }
    bool certificate_rejected() const { return !rejected_certificate.empty(); }
    str get_rejected_certificate() const { return rejected_certificate; }
    // Once per engine: the certificate (DER) that was not accepted and its
    // domain name, for the owner to report for manual approval.
    bool take_rejected_report(str& subject, str& certificate);
    str get_client_info() const { return client_info; }
    str get_server_info() const { return server_info; }
    bool session_resumed() const { return resumed; }
    int get_cipher_suite() const { return cipher_suite; }
    // The ECDHE group of the handshake (0x001d X25519, 0x0017 P-256), 0
    // for RSA key exchange.
    int get_group() const { return group; }

    static int sessions_size();
    // Ends every cached session that carries a client's certificate: the
    // authorities that vouched for it changed, and a resumption must not
    // bring back a name no installed authority vouches for any more. A
    // handshake that checked its client's chain before this call and ends
    // after it keeps neither the name nor its session. Called after the
    // store changed.
    static void drop_client_sessions();
    // The most sessions kept (20000 unless changed); beyond it the one
    // unused longest makes room.
    static void set_sessions_limit(int n);
    // The TLS 1.2 PRF over SHA-256.
    static str prf(str const& secret, str const& label, str const& seed, int length);
    // The TLS 1.0 PRF (P_MD5 XOR P_SHA-1) and SSL 3.0's MD5/SHA-1 expansion
    // (master secret from the pre-master secret and the randoms, key block
    // from the master secret and the randoms in the other order).
    static str prf10(str const& secret, str const& label, str const& seed, int length);
    static str ssl3_expand(str const& secret, str const& seed, int length);
    // The negotiated protocol version: 0x0303, or 0x0301 / 0x0300.
    int get_version() const { return protocol; }

private:
    struct direction {
        aes_gcm cipher;
        aes_block block;  // the CBC suites
        cipher_rc4 rc4;   // the old suites
        str mac_secret;   // the CBC and the old suites
        str iv; // the 4 implicit bytes of the nonce
        uint64_t sequence = 0;
        bool active = false;
    };

    bool server = true;
    state st = state::server_wait_client_hello;
    str description;
    str domain;
    bool verify = true;
    bool session_caching = false;
    str session_listener;
    // The host name of the client's server_name, lower-cased: a session
    // resumes only under the name it was made for.
    str requested_names;
    bool request_certificate = false;
    bool legacy = false;
    int protocol = 0x0303;
    int client_version = 0;

    str input_buffer, input_plaintext, output_plaintext, output_buffer, handshake_buffer;
    direction reading, writing;

    str client_random, server_random, session_id, master_secret;
    int cipher_suite = 0;
    bool extended_master = false;
    bool secure_renegotiation = false;
    bool point_formats_offered = false;
    bool resumed = false;
    bool certificate_requested = false;
    str ecdh_private; // 32 bytes, cleared once used
    int group = 0;     // of the ECDHE key exchange
    int signature_hash = 0; // the server's choice among the client's offers
    // The handshake so far under both PRF hashes: the suite is not known
    // when the first messages pass.
    sha256_context transcript;
    sha512_context transcript384;
    // The same for the Finished of TLS 1.0 and SSL 3.0.
    md5 transcript_md5;
    sha_context transcript_sha1;

    std::vector<str> peer_chain;
    std::vector<str> extra_authorities;
    str peer_modulus, peer_exponent;

    str client_info, server_info, rejected_certificate;
    // The count of authority changes when the client's chain was checked.
    uint64_t client_checked_at = 0;
    bool rejected_reported = false;
    bool alert_sent = false;
    int sent_alert = -1;
    int received_alert = -1;

    void process_record(int type, str const& fragment);
    void process_handshake(str const& fragment);
    void process_message(int type, str const& message);
    void process_change_cipher_spec(str const& body);
    void process_alert(str const& body);
    void send_record(int type, str const& data);
    void send_handshake(int type, str const& body);
    void fail(int description);
    void debug(char const* label, int type, int length) const;
    void log(int level, str const& text) const;
    str transcript_hash() const;
    void transcript_add(str const& message);
    bool suite_sha384() const;
    bool legacy_suite() const;
    bool cbc_suite() const;
    bool rsa_key_exchange() const;
    int mac_length() const;
    str record_mac(direction const& d, int type, str const& data, int record_version = -1) const;
    void seal_cbc(int type, str const& header, str const& slice);
    bool open_cbc(int type, int record_version, str const& fragment, str& plain);
    bool open_rc4(int type, int record_version, str const& fragment, str& plain);
    str ssl3_digest(str const& sender) const;
    str finished_data(bool from_server) const;
    str certificate_verify_hash() const;
    void process_rsa_key_exchange(str const& body);
    void key_exchange_done();
    str suite_prf(str const& secret, str const& label, str const& seed, int length) const;

    // Server role
    void process_client_hello(str const& body);
    void send_server_flight();
    bool read_certificate_list(str const& body);
    void process_client_certificate(str const& body);
    void process_client_key_exchange(str const& body);
    void process_certificate_verify(str const& body, str const& hash_before);
    // Client role
    void send_client_hello();
    void process_server_hello(str const& body);
    void process_server_certificate(str const& body);
    void process_server_key_exchange(str const& body);
    void process_server_hello_done(str const& body);

    void send_change_cipher_spec();
    void send_finished();
    bool process_finished(str const& body);
    void make_master_secret(str const& pre_master);
    bool client_name_still_vouched_locked();
    void install_keys();
    void store_session();
};
