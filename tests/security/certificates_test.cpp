// Certificates: chains made by the openssl tool give the right verdicts, PEM
// import round-trips, the installation's own certificate reads back in
// openssl; the trusted root store reads ".cer" files.

#include <ctime>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/utils.h"
#include "security/auth.h"
#include "security/certificates.h"
#include "security/certs.h"
#include "security/rsa.h"
#include "tests/security/crypto_tools.h"

using namespace crypto_tools;

namespace {

// A small PKI made once per test: a root, an intermediate authority, leaves.
class Pki : public ::testing::Test {
protected:
    scratch dir;

    void SetUp() override
    {
        REQUIRE_TOOL("openssl");
        certificate::certmap.clear();
        dir.write("req.cnf",
            "[req]\ndistinguished_name = dn\nprompt = no\nstring_mask = default\n[dn]\n"
            "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
            "[leaf]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:pbx.example.com, DNS:*.voice.example.com\n"
            "[plain]\nbasicConstraints = CA:FALSE\n"
            "[cnonly]\nsubjectKeyIdentifier = hash\n");
        openssl(dir, "req -x509 -config req.cnf -extensions ca -newkey rsa:1024 -nodes -keyout root.key -out root.pem "
                     "-subj /CN=TestRoot -days 30 -sha256");
        make("inter", "root", "/CN=TestInter", "ca", "-days 20 -sha256");
        make("leaf", "root", "/CN=leaf.example.com", "leaf", "-days 10 -sha256");
    }

    // A key and a certificate for the subject, signed by the issuer's key.
    void make(std::string const& name, std::string const& issuer, std::string const& subj, std::string const& ext,
        std::string const& options)
    {
        openssl(dir, "req -new -config req.cnf -newkey rsa:1024 -nodes -keyout " + name + ".key -out " + name +
                ".csr -subj " + subj);
        openssl(dir, "x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
                ".key -CAcreateserial -out " + name + ".pem -extfile req.cnf -extensions " + ext + " " + options);
    }

    str pem(std::string const& name) { return to_str(dir.read(name + ".pem")); }
    str der_of(std::string const& name)
    {
        openssl(dir, "x509 -in " + name + ".pem -outform DER -out " + name + ".der");
        return to_str(dir.read(name + ".der"));
    }

    void trust(str const& type, std::string const& name, str const& domain)
    {
        certificate::import(type, domain, pem(name), str());
    }

    // The chain (leaf first) checked as a server's.
    bool accepted(std::vector<std::string> const& names, long long at = 0, str const& type = certificate::c_server)
    {
        std::vector<str> chain;
        for (auto const& n : names)
            chain.push_back(der_of(n));
        certificate c;
        c = certificate(certificate::c_default, chain, str()); // read only
        certificate checked;
        checked = c;
        checked.parse_cert(type, at ? at : static_cast<long long>(time(nullptr)));
        certificate fresh(type, chain, str());
        if (!at) {
            EXPECT_EQ(fresh.get_modulo().empty(), checked.get_modulo().empty());
        }
        return !checked.get_modulo().empty() && !checked.get_domain().empty();
    }
};

TEST_F(Pki, ChainVerdicts)
{
    // Nothing installed: nothing is trusted.
    EXPECT_FALSE(accepted({"leaf"}));
    trust(certificate::c_server, "root", str("TestRoot"));
    EXPECT_TRUE(accepted({"leaf"}));
    // Installed for the other direction only.
    EXPECT_FALSE(accepted({"leaf"}, 0, certificate::c_client));

    make("deep", "inter", "/CN=deep.example.com", "plain", "-days 5 -sha256");
    EXPECT_TRUE(accepted({"deep", "inter"}));
    // The intermediate left out: its issuer is not installed.
    EXPECT_FALSE(accepted({"deep"}));

    // A leaf acting as an authority.
    make("child", "leaf", "/CN=child.example.com", "plain", "-days 5 -sha256");
    EXPECT_FALSE(accepted({"child", "leaf"}));

    // Expired, and not yet valid.
    long long const now = static_cast<long long>(time(nullptr));
    EXPECT_TRUE(accepted({"leaf"}, now + 9 * 86400));
    EXPECT_FALSE(accepted({"leaf"}, now + 11 * 86400));
    EXPECT_FALSE(accepted({"leaf"}, now - 2 * 86400));

    // Signed with SHA-1: accepted; with MD5: refused.
    make("sha1", "root", "/CN=sha1.example.com", "plain", "-days 5 -sha1");
    EXPECT_TRUE(accepted({"sha1"}));
    make("md5", "root", "/CN=md5.example.com", "plain", "-days 5 -md5");
    str const md5 = der_of("md5");
    EXPECT_NE(to_std(md5).find(std::string("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x04", 9)), std::string::npos);
    EXPECT_FALSE(accepted({"md5"}));

    // A changed byte in the signed part.
    str bad = der_of("leaf");
    bad.set_character(60, static_cast<unsigned char>(bad[60] ^ 1));
    certificate tampered(certificate::c_server, std::vector<str> {bad}, str());
    EXPECT_TRUE(tampered.get_modulo().empty());

    // Signed by another root of the same name that is not the installed one.
    openssl(dir, "req -x509 -config req.cnf -extensions ca -newkey rsa:1024 -nodes -keyout fake.key -out fake.pem "
                 "-subj /CN=TestRoot -days 30 -sha256");
    make("forged", "fake", "/CN=pbx.example.com", "leaf", "-days 5 -sha256");
    EXPECT_FALSE(accepted({"forged"}));
}

// Chains signed with SHA-384 and SHA-512, as servers and as clients, from
// an installed authority; a changed byte still refuses them.
TEST_F(Pki, Sha384AndSha512Signatures)
{
    make("inter384", "root", "/CN=TestInter384", "ca", "-days 20 -sha384");
    make("leaf512", "inter384", "/CN=l512.example.com", "plain", "-days 5 -sha512");
    make("leaf384", "root", "/CN=l384.example.com", "plain", "-days 5 -sha384");
    for (str const& type : {certificate::c_server, certificate::c_client}) {
        SCOPED_TRACE(to_std(type));
        certificate::certmap.clear();
        trust(type, "root", str("TestRoot"));
        EXPECT_TRUE(accepted({"leaf384"}, 0, type));
        EXPECT_TRUE(accepted({"leaf512", "inter384"}, 0, type));
        str bad = der_of("leaf384");
        bad.set_character(60, static_cast<unsigned char>(bad[60] ^ 1));
        EXPECT_TRUE(certificate(type, std::vector<str> {bad}, str()).get_modulo().empty());
    }
}

// A root installed without CA:TRUE may stand for itself, not for others.
TEST_F(Pki, InstalledNonAuthorityVouchesOnlyForItself)
{
    openssl(dir, "req -x509 -config req.cnf -extensions plain -newkey rsa:1024 -nodes -keyout self.key -out self.pem "
                 "-subj /CN=self.example.com -days 30 -sha256");
    trust(certificate::c_server, "self", str("self.example.com"));
    EXPECT_TRUE(accepted({"self"}));
    make("under", "self", "/CN=under.example.com", "plain", "-days 5 -sha256");
    EXPECT_FALSE(accepted({"under"}));
}

TEST_F(Pki, NamesMatchAltNamesFirstThenCommonName)
{
    trust(certificate::c_server, "root", str("TestRoot"));
    certificate const leaf(certificate::c_server, std::vector<str> {der_of("leaf")}, str());
    ASSERT_FALSE(leaf.get_modulo().empty());
    EXPECT_EQ(leaf.get_domain(), str("leaf.example.com"));
    struct row {
        char const* host;
        bool match;
    } const rows[] = {
        {"pbx.example.com", true},
        {"PBX.Example.COM", true},
        {"pbx.example.com.", true},
        {"a.voice.example.com", true},
        {"a.b.voice.example.com", false},
        {"voice.example.com", false},
        {"leaf.example.com", false}, // the common name does not count beside alternative names
        {"other.example.com", false},
        {"", false},
    };
    for (row const& r : rows)
        EXPECT_EQ(leaf.matches_name(str(r.host)), r.match) << r.host;

    make("cn", "root", "/CN=cn.example.com", "cnonly", "-days 5 -sha256");
    certificate const cn(certificate::c_server, std::vector<str> {der_of("cn")}, str());
    EXPECT_TRUE(cn.matches_name(str("cn.example.com")));
    EXPECT_FALSE(cn.matches_name(str("x.cn.example.com")));
    make("wild", "root", "/CN=*.example.com", "cnonly", "-days 5 -sha256");
    certificate const wild(certificate::c_server, std::vector<str> {der_of("wild")}, str());
    EXPECT_TRUE(wild.matches_name(str("a.example.com")));
    EXPECT_FALSE(wild.matches_name(str("a.b.example.com")));
    make("tld", "root", "/CN=*.com", "cnonly", "-days 5 -sha256");
    certificate const tld(certificate::c_server, std::vector<str> {der_of("tld")}, str());
    EXPECT_FALSE(tld.matches_name(str("example.com")));
}

// An address is named only by the address entries of the alternative names.
TEST_F(Pki, AddressesMatchAddressEntries)
{
    trust(certificate::c_server, "root", str("TestRoot"));
    dir.write("ip.cnf", "[ip]\nbasicConstraints = CA:FALSE\nsubjectAltName = IP:127.0.0.1, IP:2001:db8::5, "
                        "DNS:pbx.example.com\n");
    openssl(dir, "req -new -config req.cnf -newkey rsa:1024 -nodes -keyout ip.key -out ip.csr -subj /CN=127.0.0.9");
    openssl(dir, "x509 -req -in ip.csr -CA root.pem -CAkey root.key -CAcreateserial -out ip.pem -extfile ip.cnf "
                 "-extensions ip -days 5 -sha256");
    certificate const c(certificate::c_server, std::vector<str> {der_of("ip")}, str());
    ASSERT_FALSE(c.get_modulo().empty());
    struct row {
        char const* host;
        bool match;
    } const rows[] = {
        {"127.0.0.1", true},
        {"2001:db8::5", true},
        {"[2001:DB8:0::5]", true},
        {"127.0.0.2", false},
        {"127.0.0.9", false}, // the common name does not count beside alternative names
        {"pbx.example.com", true},
    };
    for (row const& r : rows)
        EXPECT_EQ(c.matches_name(str(r.host)), r.match) << r.host;
    // The leaf names hosts only: no address is covered.
    certificate const leaf(certificate::c_server, std::vector<str> {der_of("leaf")}, str());
    EXPECT_FALSE(leaf.matches_name(str("127.0.0.1")));
}

// A server's chain may end at an authority the operating system trusts; a
// client's may not, and an installed authority of the name comes first.
TEST_F(Pki, ServerChainsMayEndAtTheSystemsAuthorities)
{
    // Any RSA authority of the system's folder, shown as its own chain.
    str root;
    for (char const* name : {"ISRG_Root_X1.pem", "DigiCert_Global_Root_CA.pem", "GlobalSign_Root_CA.pem"}) {
        str const text = str::read_file(str("/etc/ssl/certs/") + str(name), true);
        std::vector<str> const blocks =
            parse_import_file(text, str("BEGIN CERTIFICATE"), str("END CERTIFICATE"));
        if (!blocks.empty()) {
            root = blocks.front();
            break;
        }
    }
    ASSERT_FALSE(root.empty()) << "no known authority in /etc/ssl/certs: install the Debian package ca-certificates";
    certificate const as_server(certificate::c_server, std::vector<str> {root}, str());
    EXPECT_FALSE(as_server.get_modulo().empty());
    certificate const as_client(certificate::c_client, std::vector<str> {root}, str());
    EXPECT_TRUE(as_client.get_modulo().empty());
    // Our own leaf is signed by no authority of the system.
    EXPECT_FALSE(accepted({"leaf"}));
}

TEST_F(Pki, PemImportRoundTrips)
{
    openssl(dir, "rsa -in leaf.key -traditional -out leaf.rsa");
    str const chain_text = pem("leaf") + pem("inter");
    certificate const c =
        certificate::import(certificate::c_domain, str("Pbx.Example.COM"), chain_text, to_str(dir.read("leaf.rsa")));
    std::vector<str> const chain = c.get_cert();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], der_of("leaf"));
    EXPECT_EQ(chain[1], der_of("inter"));
    EXPECT_EQ(c.get_domain(), str("leaf.example.com"));
    std::string const modulus = openssl(dir, "x509 -in leaf.pem -noout -modulus");
    EXPECT_EQ("Modulus=" + to_std(utils::bin2hex(c.get_modulo(), true)) + "\n", modulus);
    EXPECT_EQ(vint(c.get_key_n()), vint(c.get_modulo()));
    // The key works: it signs what the certificate's key opens.
    rsa_keypair k;
    k.set(c.get_key_d(), c.get_key_e(), c.get_key_n(), c.get_key_p(), c.get_key_q());
    str const digest = auth_sha256(str("hello"));
    EXPECT_TRUE(rsa_keypair::verify_pkcs1(
        c.get_exponent(), c.get_modulo(), k.sign(sig_digest::sha256, digest), sig_digest::sha256, digest));

    // The store: the domain lower-cased, the type as it stands.
    EXPECT_TRUE(certificate::has_certificate(certificate::c_domain, str("pbx.example.com")));
    EXPECT_TRUE(certificate::has_certificate(certificate::c_domain, str("PBX.example.com")));
    EXPECT_FALSE(certificate::has_certificate(str("Domain"), str("pbx.example.com")));
    EXPECT_EQ(certificate::get_certificate(certificate::c_domain, str("pbx.example.com")).get_body(), chain[0]);
    EXPECT_TRUE(certificate::get_certificate(certificate::c_server, str("nobody.example.com")).get_body().empty());
    certificate::remove(certificate::c_domain, str("pbx.example.com"));
    EXPECT_FALSE(certificate::has_certificate(certificate::c_domain, str("pbx.example.com")));

}

// The key in either of openssl's forms gives the same parts: PKCS#1 ("RSA
// PRIVATE KEY") and unencrypted PKCS#8 ("PRIVATE KEY", openssl 3's
// default); a PKCS#8 key of another algorithm, or an encrypted one, none.
TEST_F(Pki, PrivateKeysInPkcs1AndPkcs8)
{
    openssl(dir, "rsa -in leaf.key -traditional -out leaf.rsa");
    openssl(dir, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key");
    openssl(dir, "pkcs8 -topk8 -in leaf.key -passout pass:secret -out encrypted.key");
    certificate reference;
    reference.load_text(certificate::c_domain, pem("leaf"), to_str(dir.read("leaf.rsa")));
    ASSERT_FALSE(reference.get_key_d().empty());
    ASSERT_TRUE(reference.key_matches());
    struct row {
        char const* what;
        char const* file;
        bool read;
    } const rows[] = {
        {"PKCS#1", "leaf.rsa", true},
        {"PKCS#8", "leaf.key", true},
        {"PKCS#8 of an EC key", "ec.key", false},
        {"encrypted PKCS#8", "encrypted.key", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        str const text = to_str(dir.read(r.file));
        ASSERT_FALSE(text.empty());
        certificate const c = certificate::import(certificate::c_domain, str("k.example.com"), pem("leaf"), text);
        EXPECT_FALSE(c.get_modulo().empty());
        EXPECT_EQ(c.key_matches(), r.read);
        if (!r.read) {
            EXPECT_TRUE(c.get_key_d().empty());
            continue;
        }
        EXPECT_EQ(c.get_key_n(), reference.get_key_n());
        EXPECT_EQ(c.get_key_e(), reference.get_key_e());
        EXPECT_EQ(c.get_key_d(), reference.get_key_d());
        EXPECT_EQ(c.get_key_p(), reference.get_key_p());
        EXPECT_EQ(c.get_key_q(), reference.get_key_q());
    }
    // Another certificate's key is read but does not match.
    certificate other;
    other.load_text(certificate::c_domain, pem("inter"), to_str(dir.read("leaf.key")));
    EXPECT_FALSE(other.get_key_d().empty());
    EXPECT_FALSE(other.key_matches());
}

// The installation's certificate and key as the first start makes them.
TEST_F(Pki, SelfSignedCertificateReadsInOpenssl)
{
    rsa_keypair k;
    ASSERT_TRUE(k.generate(2048));
    str const cert = certificate::make_self_signed(str("pbx.example.com"), k);
    str const key = certificate::key_to_pem(k);
    dir.write("own.pem", to_std(cert));
    dir.write("own.key", to_std(key));
    std::string const text = openssl(dir, "x509 -in own.pem -noout -text");
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << text;
    EXPECT_NE(text.find("CN = pbx.example.com"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:pbx.example.com"), std::string::npos) << text;
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_EQ(openssl(dir, "x509 -in own.pem -noout -modulus"), openssl(dir, "rsa -in own.key -noout -modulus"));
    EXPECT_NE(openssl(dir, "rsa -in own.key -check -noout").find("RSA key ok"), std::string::npos);
    // Its signature checks with its own key.
    openssl(dir, "verify -check_ss_sig -partial_chain -CAfile own.pem own.pem");
    // And it reads back here.
    certificate c;
    c.load_text(certificate::c_domain, cert, key);
    EXPECT_EQ(c.get_domain(), str("pbx.example.com"));
    EXPECT_EQ(vint(c.get_key_n()), k.n);
    EXPECT_TRUE(c.matches_name(str("pbx.example.com")));
}

TEST(DerReader, ElementsAndMalformedInput)
{
    str b("\x00\x30\x03\x02\x01\x05\x04\x00", 8);
    str seq = read_element(0x30, b);
    EXPECT_EQ(seq, str("\x02\x01\x05", 3));
    EXPECT_EQ(b, str("\x04\x00", 2));
    // A wrong tag leaves the buffer.
    EXPECT_TRUE(read_element(0x30, b).empty());
    EXPECT_EQ(b.length(), 2);
    // A length past the end gives what is there and empties the buffer.
    str cut("\x30\x84\xff\xff\xff\xff\x01\x02", 8);
    EXPECT_EQ(read_element(0x30, cut), str("\x01\x02", 2));
    EXPECT_TRUE(cut.empty());
    str one("\x30", 1);
    EXPECT_TRUE(read_element(0x30, one).empty());
    // Random bytes never read past the end (the sanitizer builds watch).
    for (int i = 0; i < 200; i++) {
        str junk = utils::generate_randbin(1 + i);
        certificate c(certificate::c_server, std::vector<str> {junk}, junk);
        EXPECT_TRUE(c.get_modulo().empty());
        str name, cn;
        parse_certificate(junk, name, cn);
    }
    // An empty chain stores empty values.
    certificate empty(certificate::c_server, std::vector<str>(), str());
    EXPECT_TRUE(empty.get_domain().empty());
}

TEST(DerReader, PemBlocks)
{
    str const text("junk\r\n-----begin certificate-----\r\n  QUJD\r\nREVG \r\n-----END CERTIFICATE-----\r\n"
                   "-----BEGIN OTHER-----\r\nWFla\r\n-----END OTHER-----\r\n"
                   "-----BEGIN CERTIFICATE-----\nR0hJ\n-----END CERTIFICATE-----\n");
    std::vector<str> const blocks = parse_import_file(text, str("BEGIN CERTIFICATE"), str("END CERTIFICATE"));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], str("ABCDEF"));
    EXPECT_EQ(blocks[1], str("GHI"));
}

TEST(RootStore, TlvCodec)
{
    str const v200(static_cast<unsigned char>('x'), 200);
    EXPECT_EQ(set_tlv(0x30, v200).leftstr(4), str("\x30\x82\x00\xc8", 4));
    EXPECT_EQ(set_tlv(0x30, str("ab")), str("\x30\x02" "ab", 4));
    EXPECT_EQ(set_tlv(0x04, str(static_cast<unsigned char>(0), 70000)).leftstr(5), str("\x04\x83\x01\x11\x70", 5));
    str b("\x30\x81\x05" "abcde" "z", 9);
    int tag;
    str value;
    get_tlv(b, tag, value);
    EXPECT_EQ(tag, 0x30);
    EXPECT_EQ(value, str("abcde"));
    EXPECT_EQ(b, str("z"));
    str shortb("\x30\x81\x05" "abcd", 7);
    get_tlv(shortb, tag, value);
    EXPECT_EQ(tag, 0);
    EXPECT_TRUE(shortb.empty());
}

TEST_F(Pki, RootStoreReadsCerFiles)
{
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(mkdir(dir.file("certs").c_str(), 0700), 0);
    openssl(dir, "req -x509 -config req.cnf -extensions ca -newkey rsa:1024 -nodes -keyout r2.key -out r2.pem "
                 "-subj /CN=SecondRoot -days 30 -sha256");
    dir.write("certs/ROOT.CER", to_std(pem("root")));
    dir.write("certs/second.pem", to_std(pem("r2")));
    dir.write("certs/raw.cer", to_std(der_of("r2")));
    // Two blocks in one file: the first one's text decides.
    dir.write("certs/both.cer", to_std(pem("inter")) + to_std(pem("r2")));
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    root_ca.clear();
    load_certs();
    ASSERT_EQ(chdir(old), 0);
    ASSERT_EQ(root_ca.count(str("TestRoot")), 1u);
    // The blocks of both.cer are joined before decoding: a first block whose
    // Base64 text ends in '=' ends the data there; otherwise the second
    // certificate's name comes in too.
    bool const padded = der_of("inter").length() % 3 != 0;
    EXPECT_EQ(root_ca.count(str("SecondRoot")), padded ? 0u : 1u);
    // The Name kept is the issuer's, whole.
    str name, cn;
    parse_certificate(der_of("root"), name, cn);
    EXPECT_EQ(cn, str("TestRoot"));
    EXPECT_EQ(root_ca[str("TestRoot")].name, name);
    EXPECT_EQ(name[0], 0x30);
    // second.pem and raw.cer are not read.
    EXPECT_EQ(root_ca.size(), padded ? 1u : 2u);
}

} // namespace
