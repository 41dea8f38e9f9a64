#include "security/certificates.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include <unistd.h>

#include "db/config.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_ip.h"
#include "security/auth.h"
#include "security/rsa.h"
#include "security/tls.h"

std::map<str, certificate> certificate::certmap;
constinit mutex certificate::m {"certificate_mutex"};
std::vector<str> certificate::client_ca_names;

str const certificate::c_domain("domain");
str const certificate::c_server("server");
str const certificate::c_client("client");
str const certificate::c_default("default");
str const certificate::c_rejected_server("rs");
str const certificate::c_rejected_client("rc");

namespace {

// Object identifiers, content octets.
str const oid_sha1_rsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x05", 9);
str const oid_md5_rsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x04", 9);
str const oid_sha256_rsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b", 9);
str const oid_sha384_rsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0c", 9);
str const oid_sha512_rsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0d", 9);
str const oid_rsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);
str const oid_ec_public_key("\x2a\x86\x48\xce\x3d\x02\x01", 7);
str const oid_cn("\x55\x04\x03", 3);
str const oid_ou("\x55\x04\x0b", 3);
str const oid_basic_constraints("\x55\x1d\x13", 3);
str const oid_alt_name("\x55\x1d\x11", 3);

// Where the operating system keeps the authorities it trusts.
char const* const system_certificate_folder = "/etc/ssl/certs";

// The next element of a DER buffer, whatever its tag (definite lengths of
// up to four bytes); false, and the buffer emptied, when it is cut short.
bool next_element(str& buffer, unsigned char& tag, str& content)
{
    int const len = buffer.length();
    unsigned char const* p = buffer.bytes();
    if (len < 2) {
        buffer = str();
        return false;
    }
    tag = p[0];
    unsigned long long l = p[1];
    int header = 2;
    if (l & 0x80) {
        int const n = int(l & 0x7f);
        if (n < 1 || n > 4 || len < 2 + n) {
            buffer = str();
            return false;
        }
        l = 0;
        for (int i = 0; i < n; i++)
            l = (l << 8) | p[2 + i];
        header = 2 + n;
    }
    if (l > static_cast<unsigned long long>(len - header)) {
        buffer = str();
        return false;
    }
    content = buffer.substr(header, int(l));
    buffer = buffer.substr(header + int(l));
    return true;
}

// A DER element.
str der(unsigned char tag, str const& value)
{
    int const n = value.length();
    str out;
    out += tag;
    if (n < 0x80) {
        out += static_cast<unsigned char>(n);
    } else {
        int bytes = n > 0xffffff ? 4 : n > 0xffff ? 3 : n > 0xff ? 2 : 1;
        out += static_cast<unsigned char>(0x80 | bytes);
        for (int i = bytes - 1; i >= 0; i--)
            out += static_cast<unsigned char>(n >> (8 * i));
    }
    out += value;
    return out;
}

// A positive INTEGER from big-endian bytes.
str der_integer(str const& big_endian)
{
    int k = 0;
    while (k < big_endian.length() - 1 && big_endian[k] == 0)
        k++;
    str v = big_endian.substr(k);
    if (v.empty())
        v = str(static_cast<unsigned char>(0), 1);
    if (v[0] & 0x80)
        v = str(static_cast<unsigned char>(0), 1) + v;
    return der(0x02, v);
}

str strip_zeros(str const& s)
{
    int k = 0;
    while (k < s.length() && s[k] == 0)
        k++;
    return s.substr(k);
}

bool is_digit_run(str const& s, int from, int n)
{
    for (int i = from; i < from + n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

int two(str const& s, int at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
long long days_from_civil(int y, int mo, int d)
{
    y -= mo <= 2;
    long long const era = (y >= 0 ? y : y - 399) / 400;
    long long const yoe = y - era * 400;
    long long const doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// UTCTime "YYMMDDHHMMSSZ" or GeneralizedTime "YYYYMMDDHHMMSSZ" as seconds
// since 1970; false for any other form.
bool read_time(unsigned char tag, str const& t, long long& out)
{
    int year, at;
    if (tag == 0x17 && t.length() == 13 && is_digit_run(t, 0, 12) && t[12] == 'Z') {
        year = two(t, 0);
        year += year < 50 ? 2000 : 1900;
        at = 2;
    } else if (tag == 0x18 && t.length() == 15 && is_digit_run(t, 0, 14) && t[14] == 'Z') {
        year = two(t, 0) * 100 + two(t, 2);
        at = 4;
    } else {
        return false;
    }
    int const mo = two(t, at), d = two(t, at + 2), h = two(t, at + 4), mi = two(t, at + 6), s = two(t, at + 8);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    out = days_from_civil(year, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

str time_text(long long t)
{
    time_t const tt = time_t(t);
    tm g;
    gmtime_r(&tt, &g);
    char buf[20];
    if (g.tm_year + 1900 < 2050) {
        strftime(buf, sizeof buf, "%y%m%d%H%M%SZ", &g);
        return der(0x17, str(buf));
    }
    strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &g);
    return der(0x18, str(buf));
}

// What the chain check needs of one certificate.
struct cert_fields {
    str signed_part, sig_oid, signature, issuer, subject, modulus, exponent;
    long long not_before = 0, not_after = 0;
    bool times = false;
    bool ca = false;
    std::vector<str> dns_names;
    std::vector<str> ip_names; // 4 or 16 bytes each
};

void read_extensions(str exts, cert_fields& f)
{
    str list = read_element(0x30, exts);
    while (!list.empty()) {
        unsigned char tag;
        str ext;
        if (!next_element(list, tag, ext) || tag != 0x30)
            break;
        str const oid = read_element(0x06, ext);
        read_element(0x01, ext); // critical
        str value = read_element(0x04, ext);
        if (oid == oid_basic_constraints) {
            str bc = read_element(0x30, value);
            str const flag = read_element(0x01, bc);
            f.ca = flag.length() == 1 && flag[0] != 0;
        } else if (oid == oid_alt_name) {
            str names = read_element(0x30, value);
            while (!names.empty()) {
                unsigned char t;
                str name;
                if (!next_element(names, t, name))
                    break;
                if (t == 0x82)
                    f.dns_names.push_back(name.tolower());
                else if (t == 0x87 && (name.length() == 4 || name.length() == 16))
                    f.ip_names.push_back(name);
            }
        }
    }
}

cert_fields read_fields(str const& body)
{
    cert_fields f;
    str b = body;
    str content = read_element(0x30, b);
    // The signed part is the first element of the content, whole.
    if (content.length() >= 2) {
        str probe = content;
        unsigned char tag;
        str inner;
        int const before = probe.length();
        if (next_element(probe, tag, inner))
            f.signed_part = content.leftstr(before - probe.length());
    }
    str tbs = read_element(0x30, content);
    str alg = read_element(0x30, content);
    f.sig_oid = read_element(0x06, alg);
    f.signature = strip_zeros(read_element(0x03, content));

    read_element(0xa0, tbs);
    read_element(0x02, tbs);
    read_element(0x30, tbs);
    f.issuer = read_element(0x30, tbs);
    str validity = read_element(0x30, tbs);
    f.subject = read_element(0x30, tbs);
    str spki = read_element(0x30, tbs);
    str exts = read_element(0xa3, tbs);

    unsigned char t1 = 0, t2 = 0;
    str v1, v2;
    if (next_element(validity, t1, v1) && next_element(validity, t2, v2))
        f.times = read_time(t1, v1, f.not_before) && read_time(t2, v2, f.not_after);

    read_element(0x30, spki);
    str key_bits = read_element(0x03, spki);
    str key_seq = read_element(0x30, key_bits);
    f.modulus = strip_zeros(read_element(0x02, key_seq));
    f.exponent = strip_zeros(read_element(0x02, key_seq));
    read_extensions(exts, f);
    return f;
}

str store_key(str const& type, str const& domain) { return str::sprintf("%s %s", type, domain.tolower()); }

// The authorities the operating system trusts, by subject Name: RSA
// authorities only, as the engine verifies nothing else. Read once, on the
// first chain that needs them, and never changed after.
struct system_authority {
    str modulus, exponent;
};
std::multimap<str, system_authority> system_authorities;
std::once_flag system_authorities_read;

bool readable_certificate_file(str const& name)
{
    int const n = name.length();
    return n > 4 && (name.substr(n - 4).tolower() == ".pem" || name.substr(n - 4).tolower() == ".crt");
}

void read_system_authorities()
{
    std::set<str> seen;
    str rest = str::get_dir(str(system_certificate_folder), false);
    while (!rest.empty()) {
        str const name = rest.get_first_line().strip(str(" \t\r\n")).get_field(0, ' ');
        if (!readable_certificate_file(name))
            continue;
        str const text = str::read_file(str(system_certificate_folder) + str("/") + name, true);
        for (str const& der : parse_import_file(text, str("BEGIN CERTIFICATE"), str("END CERTIFICATE"))) {
            if (!seen.insert(der).second)
                continue;
            cert_fields const f = read_fields(der);
            if (f.ca && !f.modulus.empty() && !f.exponent.empty())
                system_authorities.emplace(f.subject, system_authority {f.modulus, f.exponent});
        }
    }
    log_msg(log_group::tls, 7,
        str::sprintf("%d trusted authorities read from %s", int(system_authorities.size()), system_certificate_folder));
}

str pem(char const* what, str const& der_bytes)
{
    return str::sprintf("-----BEGIN %S-----\r\n", what) + utils::encode64(der_bytes, 16) +
        str::sprintf("\r\n-----END %S-----\r\n", what);
}

// The name of this installation: the system name setting, else the host's.
str system_name()
{
    str name = ctrl_read_registry(ctrl_settings::sys_name).strip(str(" \t\r\n"));
    if (name.empty()) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0)
            name = str(host);
    }
    if (name.empty())
        name = str("localhost");
    return name.tolower();
}

} // namespace

str read_element(unsigned char tag, str& buffer)
{
    for (;;) {
        if (buffer.length() < 2)
            return str();
        if (buffer[0] != 0)
            break;
        buffer = buffer.substr(1);
    }
    unsigned char const* p = buffer.bytes();
    if (p[0] != tag)
        return str();
    int const len = buffer.length();
    unsigned long long l = p[1];
    int start = 2;
    if (l >= 0x80) {
        int const n = int(l & 0x0f);
        l = 0;
        for (int i = 0; i < n && 2 + i < len; i++)
            l = ((l << 8) | p[2 + i]) & 0xffffffffull;
        start = 2 + n;
    }
    if (start >= len || l >= static_cast<unsigned long long>(len - start)) {
        str const rest = start < len ? buffer.substr(start) : str();
        buffer = str();
        return rest;
    }
    str const content = buffer.substr(start, int(l));
    buffer = buffer.substr(start + int(l));
    return content;
}

std::vector<str> parse_import_file(str const& text, str const& begin_marker, str const& end_marker)
{
    std::vector<str> out;
    str const blanks(" \t\r\n");
    str buffer;
    bool collecting = false;
    int const len = text.length();
    int pos = 0;
    while (pos < len) {
        int end = pos;
        while (end < len && text[end] != '\n')
            end++;
        str const line = text.substr(pos, end - pos).strip(blanks);
        pos = end + 1;
        if (line.empty())
            continue;
        if (line[0] == '-') {
            str const marker = line.strip('-').toupper();
            if (marker == begin_marker) {
                collecting = true;
                buffer = str();
            } else if (marker == end_marker) {
                out.push_back(utils::decode64(buffer));
            }
            continue;
        }
        if (collecting)
            buffer += line;
    }
    return out;
}

certificate::certificate(str const& type, std::vector<str> const& c, str const& k)
    : chain(c)
{
    parse_cert(type);
    if (!k.empty()) {
        key = k;
        parse_key();
    }
}

certificate::certificate(str const& type, str const& body)
    : chain {body}
{
    parse_cert(type);
}

certificate::certificate(std::vector<str> const& c, std::vector<str> const& authorities)
    : chain(c)
{
    parse_cert(c_server, static_cast<long long>(time(nullptr)), authorities);
}

str certificate::filter_domain(str const& name)
{
    str result;
    str rest = name;
    while (!rest.empty()) {
        str set = read_element(0x31, rest);
        if (set.empty())
            break;
        str attr = read_element(0x30, set);
        str const oid = read_element(0x06, attr);
        if (oid != oid_cn && oid != oid_ou)
            continue;
        // Printable and T.61 strings, and the UTF-8 and IA5 strings that
        // certificate tools write today.
        result = str();
        unsigned char tag;
        str value;
        if (next_element(attr, tag, value) && (tag == 0x14 || tag == 0x13 || tag == 0x0c || tag == 0x16))
            result = value;
    }
    return result;
}

void certificate::parse_cert(str const& type) { parse_cert(type, static_cast<long long>(time(nullptr))); }

void certificate::parse_cert(str const& type, long long now) { parse_cert(type, now, {}); }

void certificate::parse_cert(str const& type, long long now, std::vector<str> const& authorities)
{
    if (chain.empty()) {
        issuer = subject = domain = modulo = exponent = str();
        ca = false;
        alt_names.clear();
        alt_addresses.clear();
        return;
    }
    std::vector<cert_fields> f;
    f.reserve(chain.size());
    for (str const& body : chain)
        f.push_back(read_fields(body));

    if (type == c_client || type == c_server) {
        // A chain that fails leaves nothing behind, also not the values of an
        // earlier reading.
        issuer = subject = domain = modulo = exponent = str();
        ca = false;
        alt_names.clear();
        alt_addresses.clear();
        for (size_t k = f.size(); k-- > 0;) {
            cert_fields const& c = f[k];
            str const name = filter_domain(c.subject);
            if (c.modulus.empty() || c.exponent.empty() || !c.times) {
                log_msg(log_group::tls, 4, str("Certificate could not be verified"));
                return;
            }
            if (now < c.not_before || now > c.not_after) {
                log_msg(log_group::tls, 4, str::sprintf("Certificate for %s is outside its validity period", name));
                return;
            }
            // The keys that may have signed it: one, or for the topmost
            // certificate of a server's chain every system authority of
            // its issuer's Name.
            std::vector<system_authority> issuers;
            if (k + 1 == f.size()) {
                str const issuer_name = filter_domain(c.issuer);
                if (has_certificate(type, issuer_name)) {
                    certificate const anchor = get_certificate(type, issuer_name);
                    // An installed certificate vouches for others only as an
                    // authority; itself it may be installed as it stands.
                    bool const same = anchor.get_body() == chain[k];
                    if (!same && (!anchor.ca || anchor.subject != c.issuer)) {
                        log_msg(
                            log_group::tls, 4, str::sprintf("Certificate for %s is not issued by an authority", name));
                        return;
                    }
                    issuers.push_back({anchor.modulo, anchor.exponent});
                } else if (type == c_server) {
                    // Servers out there show chains of the authorities the
                    // system trusts; what the administrator installed comes
                    // first.
                    std::call_once(system_authorities_read, &read_system_authorities);
                    auto const [first, last] = system_authorities.equal_range(c.issuer);
                    for (auto i = first; i != last; ++i)
                        issuers.push_back(i->second);
                    for (str const& der : authorities) {
                        cert_fields const a = read_fields(der);
                        if (a.ca && a.subject == c.issuer && !a.modulus.empty() && !a.exponent.empty())
                            issuers.push_back({a.modulus, a.exponent});
                    }
                }
                if (issuers.empty()) {
                    log_msg(log_group::tls, 4, str::sprintf("Certificate for %s not available", issuer_name));
                    return;
                }
            } else {
                cert_fields const& up = f[k + 1];
                if (!up.ca || up.subject != c.issuer) {
                    log_msg(log_group::tls, 4, str::sprintf("Certificate for %s is not issued by an authority", name));
                    return;
                }
                issuers.push_back({up.modulus, up.exponent});
            }
            sig_digest kind = sig_digest::none;
            str digest;
            if (c.sig_oid == oid_sha256_rsa) {
                kind = sig_digest::sha256;
                digest = auth_sha256(c.signed_part);
            } else if (c.sig_oid == oid_sha384_rsa) {
                kind = sig_digest::sha384;
                digest = auth_sha384(c.signed_part);
            } else if (c.sig_oid == oid_sha512_rsa) {
                kind = sig_digest::sha512;
                digest = auth_sha512(c.signed_part);
            } else if (c.sig_oid == oid_sha1_rsa) {
                kind = sig_digest::sha1;
                digest = auth_sha1(c.signed_part);
            } else if (c.sig_oid == oid_md5_rsa) {
                log_msg(
                    log_group::tls, 4, str::sprintf("Certificate for %s is signed with MD5, which is refused", name));
                return;
            }
            bool signed_by_issuer = false;
            for (system_authority const& i : issuers)
                signed_by_issuer = signed_by_issuer ||
                    (kind != sig_digest::none && rsa_keypair::verify_pkcs1(i.exponent, i.modulus, c.signature, kind, digest));
            if (!signed_by_issuer) {
                log_msg(log_group::tls, 4, str("Certificate could not be verified"));
                return;
            }
        }
    }
    cert_fields const& leaf = f.front();
    issuer = leaf.issuer;
    subject = leaf.subject;
    modulo = leaf.modulus;
    exponent = leaf.exponent;
    domain = filter_domain(leaf.subject);
    ca = leaf.ca;
    alt_names = leaf.dns_names;
    alt_addresses = leaf.ip_names;
}

void certificate::parse_key()
{
    str k = key;
    str seq = read_element(0x30, k);
    // The version is exactly one zero byte; read_element would pass over a
    // zero byte in front of a tag, so it is looked at directly.
    if (seq.length() < 3 || seq[0] != 0x02 || seq[1] != 0x01 || seq[2] != 0x00) {
        log_msg(log_group::tls, 5, str("Cannot read private RSA key"));
        return;
    }
    seq = seq.substr(3);
    key_n = read_element(0x02, seq);
    key_e = read_element(0x02, seq);
    key_d = read_element(0x02, seq);
    key_p = read_element(0x02, seq);
    key_q = read_element(0x02, seq);
}

void certificate::load_text(str const& type, str const& certificate_text, str const& key_text)
{
    chain = parse_import_file(certificate_text, str("BEGIN CERTIFICATE"), str("END CERTIFICATE"));
    parse_cert(type);
    if (!key_text.empty()) {
        std::vector<str> const keys =
            parse_import_file(key_text, str("BEGIN RSA PRIVATE KEY"), str("END RSA PRIVATE KEY"));
        if (!keys.empty())
            key = keys.front();
        else {
            // The PKCS#8 form that openssl writes by default: the same key
            // inside a PrivateKeyInfo.
            std::vector<str> const wrapped =
                parse_import_file(key_text, str("BEGIN PRIVATE KEY"), str("END PRIVATE KEY"));
            if (!wrapped.empty())
                key = unwrap_pkcs8(wrapped.front());
        }
        parse_key();
    }
}

namespace {

// The algorithm identifier of a PKCS#8 PrivateKeyInfo (version 0), with the
// key's own encoding in key; empty for anything else.
str pkcs8_algorithm(str const& der_key, str& key)
{
    str outer = der_key;
    str info = read_element(0x30, outer);
    if (info.length() < 3 || info[0] != 0x02 || info[1] != 0x01 || info[2] != 0x00)
        return str();
    info = info.substr(3);
    str algorithm = read_element(0x30, info);
    str const oid = read_element(0x06, algorithm);
    key = read_element(0x04, info);
    return oid;
}

} // namespace

str unwrap_pkcs8(str const& der_key)
{
    str key;
    return pkcs8_algorithm(der_key, key) == oid_rsa ? key : str();
}

bool holds_ec_key(str const& key_text)
{
    if (!parse_import_file(key_text, str("BEGIN EC PRIVATE KEY"), str("END EC PRIVATE KEY")).empty())
        return true;
    str key;
    for (str const& wrapped : parse_import_file(key_text, str("BEGIN PRIVATE KEY"), str("END PRIVATE KEY")))
        if (pkcs8_algorithm(wrapped, key) == oid_ec_public_key)
            return true;
    return false;
}

bool certificate::key_matches() const
{
    // The key's INTEGER keeps its sign byte; the modulus read from the
    // certificate has none.
    int zeros = 0;
    while (zeros < key_n.length() && key_n[zeros] == 0)
        zeros++;
    if (modulo.empty() || key_n.substr(zeros) != modulo || key_d.empty())
        return false;
    // The same modulus says nothing of the rest: a private exponent cut or
    // altered, or a public exponent that is not the certificate's, would
    // make every signature of a handshake fail. The key signs as the TLS
    // server signs, and the certificate's public key must verify it.
    rsa_keypair k;
    k.set(key_d, key_e, key_n, key_p, key_q);
    str const digest = auth_sha256(utils::generate_randbin(32));
    str const signature = k.sign(sig_digest::sha256, digest);
    return !signature.empty() && rsa_keypair::verify_pkcs1(exponent, modulo, signature, sig_digest::sha256, digest);
}

bool certificate::matches_name(str const& host) const
{
    str h = host.tolower();
    while (!h.empty() && h[h.length() - 1] == '.')
        h = h.leftstr(h.length() - 1);
    if (h.length() > 2 && h[0] == '[' && h[h.length() - 1] == ']')
        h = h.substr(1, h.length() - 2);
    if (h.empty())
        return false;
    // An address is named by the address entries of the subject's
    // alternative names; the common name counts only where there are no
    // alternative names at all.
    if (!utils::need_dns(h)) {
        str const binary = utils::compact_ip(h);
        for (str const& a : alt_addresses)
            if (a == binary)
                return true;
        return alt_names.empty() && alt_addresses.empty() && domain.tolower() == h;
    }
    std::vector<str> names = alt_names;
    if (names.empty() && alt_addresses.empty() && !domain.empty())
        names.push_back(domain.tolower());
    for (str const& pattern : names) {
        if (pattern == h)
            return true;
        // "*.example.com" covers "a.example.com" only: one whole label, and
        // never directly under a top-level name.
        if (pattern.length() > 2 && pattern[0] == '*' && pattern[1] == '.') {
            str const base = pattern.substr(1); // ".example.com"
            if (base.substr(1).find(str(".")) < 0)
                continue;
            int const label = h.length() - base.length();
            if (label < 1 || h.substr(label) != base)
                continue;
            if (h.leftstr(label).find(str(".")) < 0)
                return true;
        }
    }
    return false;
}

certificate certificate::import(str const& type, str const& dom, str const& certificate_text, str const& key_text)
{
    certificate c;
    c.load_text(c_default, certificate_text, key_text);
    str const k = store_key(type, dom);
    std::lock_guard<::mutex> g(m);
    certmap[k] = c;
    return c;
}

certificate certificate::get_certificate(str const& type, str const& dom)
{
    str const k = store_key(type, dom);
    std::lock_guard<::mutex> g(m);
    auto it = certmap.find(k);
    if (it != certmap.end())
        return it->second;
    if (type == c_domain) {
        it = certmap.find(c_default);
        if (it != certmap.end())
            return it->second;
    }
    return certificate();
}

bool certificate::has_certificate(str const& type, str const& dom)
{
    str const k = store_key(type, dom);
    std::lock_guard<::mutex> g(m);
    return certmap.find(k) != certmap.end();
}

void certificate::remove(str const& type, str const& dom)
{
    str const k = store_key(type, dom);
    std::lock_guard<::mutex> g(m);
    certmap.erase(k);
}

str certificate::key_to_pem(rsa_keypair const& k)
{
    vint const one(1);
    vint const dp = k.d % (k.p - one), dq = k.d % (k.q - one);
    vint qinv = k.q.invmod(k.p);
    while (qinv.negative && !qinv.empty())
        qinv = qinv + k.p;
    qinv = qinv % k.p;
    str body = der(0x02, str(static_cast<unsigned char>(0), 1));
    vint const* const parts[] = {&k.n, &k.e, &k.d, &k.p, &k.q, &dp, &dq, &qinv};
    for (vint const* v : parts)
        body += der_integer(v->serialize(0));
    return pem("RSA PRIVATE KEY", der(0x30, body));
}

str certificate::make_self_signed(str const& name, rsa_keypair& k)
{
    str const null_param = der(0x05, str());
    str const sig_alg = der(0x30, der(0x06, oid_sha256_rsa) + null_param);
    // A printable string where the name allows it, UTF-8 otherwise.
    bool printable = true;
    for (int i = 0; i < name.length(); i++) {
        int const c = name[i];
        if (!(isalnum(c) || c == ' ' || c == '\'' || c == '(' || c == ')' || c == '+' || c == ',' || c == '-' ||
                c == '.' || c == '/' || c == ':' || c == '=' || c == '?'))
            printable = false;
    }
    str const rdn = der(0x31, der(0x30, der(0x06, oid_cn) + der(printable ? 0x13 : 0x0c, name)));
    str const dn = der(0x30, rdn);
    str serial = utils::generate_randbin(16);
    serial.set_character(0, static_cast<unsigned char>((serial[0] & 0x7f) | 0x40));
    long long const now = static_cast<long long>(time(nullptr));
    str const validity = der(0x30, time_text(now - 86400) + time_text(now + 20LL * 365 * 86400));
    str const spki = der(0x30,
        der(0x30, der(0x06, oid_rsa) + null_param) +
            der(0x03,
                str(static_cast<unsigned char>(0), 1) +
                    der(0x30, der_integer(k.n.serialize(0)) + der_integer(k.e.serialize(0)))));
    // Not an authority: it vouches for itself only.
    str const basic = der(0x30,
        der(0x06, oid_basic_constraints) + der(0x01, str(static_cast<unsigned char>(0xff), 1)) +
            der(0x04, der(0x30, str())));
    str const alt = der(0x30, der(0x06, oid_alt_name) + der(0x04, der(0x30, der(0x82, name))));
    str const tbs = der(0x30,
        der(0xa0, der(0x02, str("\x02", 1))) + der_integer(serial) + sig_alg + dn + validity + dn + spki +
            der(0xa3, der(0x30, basic + alt)));
    str const sig = k.sign(sig_digest::sha256, auth_sha256(tbs));
    if (sig.empty())
        return str();
    str const cert = der(0x30, tbs + sig_alg + der(0x03, str(static_cast<unsigned char>(0), 1) + sig));
    return pem("CERTIFICATE", cert);
}

void certificate::init()
{
    // The installation's own key: the row of type "default"; made on the
    // first start, never shipped, so no two installations share a key.
    int row = 0;
    for (int r = certificates.first(); r && !row; r = certificates.next(r))
        if (certificates.get(r, certificate_type) == c_default)
            row = r;
    str cert_text, key_text;
    if (row) {
        cert_text = certificates.get(row, certificate_public);
        key_text = certificates.get(row, certificate_private);
    }
    certificate c;
    c.load_text(c_domain, cert_text, key_text);
    if (c.modulo.empty() || c.key_n.empty() || c.key_n.substr(c.key_n[0] == 0 ? 1 : 0) != c.modulo) {
        str const name = system_name();
        rsa_keypair k;
        k.generate(2048);
        cert_text = make_self_signed(name, k);
        key_text = key_to_pem(k);
        if (!row)
            row = certificates.add_row(false);
        certificates.set(row, certificate_private, key_text, false, false);
        certificates.set(row, certificate_public, cert_text, false, false);
        certificates.set(row, certificate_type, c_default, false, false);
        certificates.set(row, certificate_subject, name, true, true);
        log_msg(log_group::tls, 4, str::sprintf("Created the key and certificate of this installation for %s", name));
        c = certificate();
        c.load_text(c_domain, cert_text, key_text);
    }
    std::lock_guard<::mutex> g(m);
    certmap[c_default] = c;
}

namespace {

// The store's keys that rows of the table installed, so that a row gone
// takes its entry along.
std::set<str> keys_from_rows;

} // namespace

void load_certificates()
{
    std::vector<int> empty_rows;
    std::set<str> keys;
    str const blanks(" \t\r\n");
    for (int row = certificates.first(); row; row = certificates.next(row)) {
        str const type = certificates.get(row, certificate_type);
        // The installation's own row is certificate::init's.
        if (type == certificate::c_default)
            continue;
        str const subject = certificates.get(row, certificate_subject).strip(blanks);
        if (subject.empty()) {
            empty_rows.push_back(row);
            continue;
        }
        certificate::import(type, subject, certificates.get(row, certificate_public),
            certificates.get(row, certificate_private));
        keys.insert(store_key(type, subject));
    }
    for (int row : empty_rows)
        certificates.delete_row(row);
    {
        // Nothing is trusted that the table does not hold.
        std::lock_guard<::mutex> g(certificate::m);
        for (str const& key : keys_from_rows)
            if (keys.count(key) == 0)
                certificate::certmap.erase(key);
        keys_from_rows = keys;
    }
    refresh_client_authorities();
}

void refresh_client_authorities()
{
    str const prefix = certificate::c_client + str(" ");
    {
        std::lock_guard<::mutex> g(certificate::m);
        std::vector<str> names;
        for (auto const& [key, c] : certificate::certmap)
            if (key.leftstr(prefix.length()) == prefix && !c.get_issuer().empty())
                names.push_back(c.get_issuer());
        certificate::client_ca_names = names;
    }
    // A session resumed later would bring back a name that the removed
    // authority vouched for; the phone proves itself again instead.
    tls::drop_client_sessions();
}
