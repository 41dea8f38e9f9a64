#pragma once
// Certificates and the certificate store.
//
// A certificate holds a chain of DER certificates (leaf first), the values
// the TLS engine needs of the leaf, and optionally the PKCS#1 private key
// that belongs to it (read from PKCS#1 or unencrypted PKCS#8 PEM). A chain
// received with the type "client" or "server" is checked: every signature
// must be an exact PKCS#1 v1.5 encoding with SHA-1, SHA-256, SHA-384 or
// SHA-512 (MD5 is refused), every issuer a certification authority
// (basicConstraints CA:TRUE), every certificate within its validity, and the
// topmost one signed by an installed certificate of the same type or, for a
// server's chain, by an authority the operating system trusts
// (/etc/ssl/certs). Failure shows as empty values (modulo, exponent, domain).
//
// The store keeps certificates by "type domain" (the domain lower-cased); the
// entry "default" is the installation's own certificate and key, made on the
// first start and kept in the `certificates` table.

#include <map>
#include <vector>

#include "foundation/mutex.h"
#include "foundation/str.h"

class rsa_keypair;

class certificate {
public:
    certificate() = default;
    certificate(str const& type, std::vector<str> const& chain, str const& key);
    certificate(str const& type, str const& body);
    // A server's chain, checked as "server" where the authorities given
    // (DER) are trusted besides the installed and the system's ones.
    certificate(std::vector<str> const& chain, std::vector<str> const& authorities);

    // Reads the chain and, for "client" and "server", checks it at the
    // current time.
    void parse_cert(str const& type);
    // The same check at a given time (seconds since 1970).
    void parse_cert(str const& type, long long now);
    void parse_cert(str const& type, long long now, std::vector<str> const& authorities);
    void parse_key();
    void load_text(str const& type, str const& certificate_text, str const& key_text);

    std::vector<str> get_cert() const { return chain; }
    str get_body() const { return chain.empty() ? str() : chain.front(); }
    str get_issuer() const { return issuer; }
    str get_subject() const { return subject; }
    str get_domain() const { return domain; }
    str get_modulo() const { return modulo; }
    str get_exponent() const { return exponent; }
    str get_key() const { return key; }
    str get_key_n() const { return key_n; }
    str get_key_e() const { return key_e; }
    str get_key_d() const { return key_d; }
    str get_key_p() const { return key_p; }
    str get_key_q() const { return key_q; }
    // The private key read is the one of the leaf's public key: it signs
    // what the leaf's public key verifies.
    bool key_matches() const;
    // The leaf's basicConstraints say it is a certification authority.
    bool is_ca() const { return ca; }
    // The leaf's subjectAltName DNS entries, lower-cased.
    std::vector<str> get_alt_names() const { return alt_names; }
    // The host name is covered by the leaf: by its DNS entries when it has
    // any, otherwise by its common name; "*." covers exactly one label. An
    // IP address is covered by the leaf's address entries.
    bool matches_name(str const& host) const;

    // The domain text of a Name's content octets: the last common name or
    // organisational unit.
    static str filter_domain(str const& name);

    static certificate import(str const& type, str const& domain, str const& certificate_text, str const& key_text);
    static certificate get_certificate(str const& type, str const& domain);
    static bool has_certificate(str const& type, str const& domain);
    static void remove(str const& type, str const& domain);
    // Installs the installation's own certificate under "default": the row
    // of type "default" of the `certificates` table, made on the first start
    // with a new 2048-bit key and a self-signed certificate for the system's
    // name. Nothing is built in.
    static void init();

    // A self-signed certificate (PEM) for the name, with the key's public
    // half, signed with SHA-256; valid from a day before now for 20 years.
    static str make_self_signed(str const& name, rsa_keypair& key);
    // The PKCS#1 RSAPrivateKey of a key with its primes, as PEM.
    static str key_to_pem(rsa_keypair const& key);

    // Keyed by the type, a blank and the domain ("default" alone for the
    // installation's own). Every access holds m, for the map operation and
    // the copy only.
    static std::map<str, certificate> certmap;
    static mutex m;
    // The issuers of the "client" entries: the authorities whose client
    // certificates the TLS server asks for.
    static std::vector<str> client_ca_names;

    static str const c_domain, c_server, c_client, c_default, c_rejected_server, c_rejected_client;

private:
    std::vector<str> chain;
    str issuer, subject, domain, modulo, exponent;
    bool ca = false;
    std::vector<str> alt_names;
    std::vector<str> alt_addresses; // binary, 4 or 16 bytes
    str key, key_n, key_e, key_d, key_p, key_q;
};

// The content of the DER element at the front of buffer when its tag is the
// one expected (removed from buffer); empty otherwise. Zero bytes in front
// are passed over. Never reads past the end.
str read_element(unsigned char tag, str& buffer);
// The RSAPrivateKey (PKCS#1 DER) inside a PKCS#8 PrivateKeyInfo; empty when
// it holds no RSA key.
str unwrap_pkcs8(str const& der_key);
// The PEM text holds an elliptic-curve private key (an "EC PRIVATE KEY"
// block, or a PKCS#8 one of id-ecPublicKey): a key the TLS engine cannot
// sign with, and that no RSA certificate's public key matches.
bool holds_ec_key(str const& key_text);
// The decoded PEM blocks between the markers, in text order.
std::vector<str> parse_import_file(str const& text, str const& begin_marker, str const& end_marker);
// Makes the store what the `certificates` table holds: every row installed,
// the entry of a row that went removed, the client authorities named anew.
// At start-up after certificate::init, and after every change of the table
// (the certificate page, a management call, a soft restart).
void load_certificates();
// The authorities the TLS server names to clients again from the "client"
// entries of the running store: after one was installed or removed.
void refresh_client_authorities();
