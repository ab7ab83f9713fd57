/*
 * Checks the certificate classes against the openssl command line tool, which makes the keys and
 * certificates and serves as the reference for parsed fields, hashes and issued certificates. The
 * fixture builds one PKI before its first test and shares it through a static pointer; some tests
 * add certificates to it under new names. PEM text flows from that PKI into Certificate objects,
 * which are then read, copied, written to files or verified against a list of installed
 * certificates. Besides genuine chains there are forged, expired, altered and malformed ones,
 * which must fail without throwing or leaving OpenSSL errors queued.
 */
#include <openssl/err.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include "tools/x509/base64.h"
#include "tools/x509/certificate.h"
#include "tools/x509/certificate_request.h"
#include "tools/x509/private_key.h"
#include "tools/x509/sha2.h"
#include "x509_test_pki.h"

using namespace ocpp::x509;
using namespace x509test;

namespace {

// Joins the texts as they are, without adding separators, so callers can also slip in noise or key
// blocks.
std::string chain(std::initializer_list<std::string> pems) {
    std::string text;
    for (const auto& pem : pems) {
        text += pem;
    }
    return text;
}

// Converts an existing name.pem to name.der in the PKI folder and returns its bytes. The
// certificate must have been issued before.
std::vector<uint8_t> derOf(const Pki& pki, const std::string& name) {
    fs::path der = pki.path(name + ".der");
    mustRun("openssl x509 -in " + pki.path(name + ".pem").string() + " -outform DER -out " + der.string());
    return readBytes(der);
}

/** Only the PEM text and its blocks may be set on a certificate that did not parse */
void expectEmptyFields(const Certificate& cert) {
    EXPECT_FALSE(cert.isValid());
    EXPECT_EQ(cert.object(), nullptr);
    EXPECT_TRUE(cert.subjectString().empty());
    EXPECT_TRUE(cert.issuerString().empty());
    EXPECT_TRUE(cert.serialNumber().empty());
    EXPECT_TRUE(cert.serialNumberHexString().empty());
    EXPECT_TRUE(cert.issuerDer().empty());
    EXPECT_TRUE(cert.publicKey().empty());
    EXPECT_TRUE(cert.extensionNames().empty());
    // Time 0 is also a real date, so callers need isValid() to tell a missing validity from one
    // that starts in 1970.
    EXPECT_EQ(cert.validityFrom(), 0);
    EXPECT_EQ(cert.validityTo(), 0);
    EXPECT_FALSE(cert.isSelfSigned());
}

// Switches the time zone of the whole process for one scope. Threads that convert local times
// meanwhile would see the change too.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        m_had = (old != nullptr);
        // Copied before setenv() runs, because that call may invalidate the pointer returned by
        // getenv().
        m_old = m_had ? old : "";
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A variable that was unset before is removed again, since an empty TZ is not the same as
    // none. tzset() makes the C library take up the restored value.
    ~ScopedTimeZone() {
        if (m_had) {
            ::setenv("TZ", m_old.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    bool m_had;
    std::string m_old;
};

/** One PKI for the whole file: keys and certificates made by the openssl tool */
class X509Certificates : public ::testing::Test {
protected:
    // Order matters here: an issuer must exist before anything is issued under its name. The names
    // given to the certificates are the keys that pem() and cert() look up in the tests.
    static void SetUpTestSuite() {
        s_pki = new Pki();
        Pki& pki = *s_pki;
        pki.root("root", "/C=FR/O=Example/CN=Test Root CA");
        pki.issue("inter", "/C=FR/O=Example/CN=Test Intermediate CA", "root", "ca_ext");
        pki.issue("leaf", "/C=FR/O=Example/CN=cp001", "inter");
        pki.issue("direct", "/C=FR/O=Example/CN=cp002", "root");
        // Fixed dates far from today keep these two certificates outside their validity on any run
        // between 2021 and 2090.
        pki.issue("expired", "/C=FR/O=Example/CN=cp-expired", "inter", "leaf_ext", "20200101000000Z",
                  "20210101000000Z");
        pki.issue("future", "/C=FR/O=Example/CN=cp-future", "inter", "leaf_ext", "20900101000000Z",
                  "20910101000000Z");
        // A leaf used as if it were a CA
        pki.issue("evil", "/C=FR/O=Example/CN=cp-evil", "leaf");

        // A home-made chain with the same names as the real one
        pki.root("forged_root", "/C=FR/O=Example/CN=Test Root CA");
        // Same subject names as the real chain but other keys, so only a signature check can tell
        // the two chains apart.
        pki.issue("forged_inter", "/C=FR/O=Example/CN=Test Intermediate CA", "forged_root", "ca_ext");
        pki.issue("forged_leaf", "/C=FR/O=Example/CN=cp001", "forged_inter");

        // Issuer name equal to its subject name, but signed by another key (no key identifiers)
        pki.root("other", "/CN=Fake Root");
        pki.issue("fake_root", "/CN=Fake Root", "other", "nokid_ext", "", "", "",
                  "[ nokid_ext ]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign\n");
        pki.issue("fake_leaf", "/CN=cp-fake", "fake_root");

        // A valid leaf whose signature was altered
        std::vector<uint8_t> der = derOf(pki, "leaf");
        // The signature value is the last field of a certificate, so this flips one bit of it. No
        // DER length changes, and the certificate still parses but no longer verifies.
        der.back() ^= 0x01;
        writeText(pki.path("tampered.pem"), pemOf(der, "CERTIFICATE"));
    }

    // Runs once after the last test of the suite; resetting the pointer keeps it from dangling.
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }

    static std::string pem(const std::string& name) { return s_pki->pem(name); }
    // Parses afresh on each call, so a test may move from or assign to the result without
    // affecting others.
    static Certificate cert(const std::string& name) { return Certificate(pem(name)); }

    // Static because googletest creates a new fixture object for each test, while the key
    // generation should run only once.
    static Pki* s_pki;
};

Pki* X509Certificates::s_pki = nullptr;

TEST_F(X509Certificates, FieldsMatchTheOpensslTool) {
    Pki& pki = *s_pki;
    // The serial, the dates and the alternative names are fixed here, so the expected values below
    // can be written out in full.
    pki.issue(
        "fields", "/C=FR/ST=Somewhere/O=Example/CN=cp001", "inter", "san_ext", "20240101000000Z",
        "20340101000000Z", "0AFF01",
        "[ san_ext ]\n"
        "basicConstraints = CA:FALSE\n"
        "subjectAltName = DNS:cp001.example.com, email:ops@example.com, IP:192.168.1.10, IP:2001:db8::1, "
        "URI:https://example.com/cp001\n");
    const std::string path = pki.path("fields.pem").string();
    // Braces are needed: with parentheses this line would declare a function that takes a path.
    Certificate leaf{fs::path(path)};
    Certificate inter = cert("inter");
    ASSERT_TRUE(leaf.isValid());

    // The tool prefixes the name with "subject=" and ends it with a line break, so both are added
    // before the comparison.
    EXPECT_EQ("subject=" + leaf.subjectString() + "\n",
              mustRun("openssl x509 -in " + path + " -noout -subject -nameopt oneline"));
    EXPECT_EQ("issuer=" + leaf.issuerString() + "\n",
              mustRun("openssl x509 -in " + path + " -noout -issuer -nameopt oneline"));
    EXPECT_EQ(leaf.subjectString(), "C = FR, ST = Somewhere, O = Example, CN = cp001");
    EXPECT_EQ(leaf.subject().country, "FR");
    EXPECT_EQ(leaf.subject().state, "Somewhere");
    EXPECT_EQ(leaf.subject().organization, "Example");
    EXPECT_EQ(leaf.subject().commonName, "cp001");
    EXPECT_TRUE(leaf.subject().locality.empty());
    EXPECT_EQ(leaf.issuer().commonName, "Test Intermediate CA");

    EXPECT_EQ(leaf.serialNumber(), (std::vector<uint8_t>{0x0a, 0xff, 0x01}));
    EXPECT_EQ(leaf.serialNumberString(), "0a:ff:01");
    EXPECT_EQ(leaf.serialNumberHexString(), "0aff01");

    // Certificate times are UTC, so the result must not depend on the local zone. Reading midnight
    // as New York time would give 1704085200, which is 18000 seconds too late. The certificate is
    // parsed anew inside the scope so that the conversion happens under the changed zone.
    for (const char* zone : {"UTC0", "America/New_York", "Asia/Kolkata"}) {
        ScopedTimeZone tz(zone);
        Certificate again(leaf.pem());
        EXPECT_EQ(again.validityFrom(), 1704067200) << zone;  // 2024-01-01T00:00:00Z
        EXPECT_EQ(again.validityTo(), 2019686400) << zone;    // 2034-01-01T00:00:00Z
    }

    // The names keep the order of the extension. Its URI entry is not among them; DNS, email and
    // IP entries are.
    EXPECT_EQ(
        leaf.extensions().subjectAltNames,
        (std::vector<std::string>{"cp001.example.com", "ops@example.com", "192.168.1.10", "2001:db8::1"}));
    EXPECT_TRUE(leaf.extensions().issuerAltNames.empty());
    EXPECT_TRUE(leaf.extensions().basicConstraints.present);
    EXPECT_FALSE(leaf.extensions().basicConstraints.isCa);
    // The certificate sets no path length, yet 0 is reported. The field alone therefore does not
    // distinguish "no limit given" from "pathlen:0".
    EXPECT_EQ(leaf.extensions().basicConstraints.pathLength, 0u);
    // openssl ca adds the key identifiers by itself
    EXPECT_EQ(leaf.extensionNames(),
              (std::vector<std::string>{"X509v3 Basic Constraints", "X509v3 Subject Alternative Name",
                                        "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier"}));

    EXPECT_EQ(leaf.signatureAlgorithm(), "ecdsa-with-SHA256");
    EXPECT_EQ(leaf.signatureHash(), "SHA256");
    EXPECT_EQ(leaf.publicKeyAlgorithm(), "id-ecPublicKey");
    EXPECT_EQ(leaf.publicKeyCurve(), "prime256v1");
    EXPECT_EQ(leaf.publicKeySize(), 256u);

    // The key bytes are the end of the DER SubjectPublicKeyInfo
    fs::path spki = pki.path("fields.spki");
    mustRun("openssl x509 -in " + path + " -noout -pubkey | openssl pkey -pubin -outform DER -out " +
            spki.string());
    std::vector<uint8_t> spki_der = readBytes(spki);
    // An uncompressed P-256 point: the marker byte 04 and two coordinates of 32 bytes each.
    ASSERT_EQ(leaf.publicKey().size(), 65u);
    EXPECT_TRUE(std::equal(leaf.publicKey().begin(), leaf.publicKey().end(), spki_der.end() - 65));
    // Two digits per byte and a colon between neighbours: 65 * 2 + 64 = 194 characters.
    EXPECT_EQ(leaf.publicKeyString().size(), 65u * 3u - 1u);
    EXPECT_EQ(leaf.publicKeyString().substr(0, 3), "04:");

    // OCPP certificate hash data, as the openssl OCSP request computes it
    fs::path request = pki.path("fields.ocsp");
    // The tool applies -issuer and the digest to the -cert that follows them, so the order of
    // these options matters.
    mustRun("openssl ocsp -issuer " + pki.path("inter.pem").string() + " -sha256 -cert " + path +
            " -no_nonce -reqout " + request.string());
    std::string text = mustRun("openssl ocsp -reqin " + request.string() + " -req_text");
    Sha2 sha(Sha2::Type::SHA256);
    // The name hash covers the issuer name as DER, taken from the leaf itself.
    sha.compute(leaf.issuerDer().data(), leaf.issuerDer().size());
    std::string name_hash = sha.resultString();
    // The key hash needs the issuer's own certificate, as the leaf does not carry that key. It
    // covers the bare key bytes without the SubjectPublicKeyInfo header. The first digest was
    // saved as text before this call because the Sha2 object is used again.
    sha.compute(inter.publicKey().data(), inter.publicKey().size());
    std::string key_hash = sha.resultString();
    // The tool prints hexadecimal in upper case and the classes in lower case. The cast keeps
    // negative char values away from toupper(), where they would be undefined.
    auto upper = [](std::string s) {
        for (auto& c : s) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return s;
    };
    EXPECT_NE(text.find("Issuer Name Hash: " + upper(name_hash)), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer Key Hash: " + upper(key_hash)), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: " + upper(leaf.serialNumberHexString())), std::string::npos) << text;
}

TEST_F(X509Certificates, BasicConstraintsAndKeyKinds) {
    Pki& pki = *s_pki;
    // Path length 2 gives a value that differs from the 0 reported when no limit is set.
    pki.issue("pathlen", "/CN=Path CA", "root", "pl_ext", "", "", "",
              "[ pl_ext ]\nbasicConstraints = critical, CA:TRUE, pathlen:2\n");
    Certificate with_length = cert("pathlen");
    EXPECT_TRUE(with_length.extensions().basicConstraints.present);
    EXPECT_TRUE(with_length.extensions().basicConstraints.isCa);
    EXPECT_EQ(with_length.extensions().basicConstraints.pathLength, 2u);

    Certificate root = cert("root");
    EXPECT_TRUE(root.extensions().basicConstraints.isCa);
    EXPECT_EQ(root.extensions().basicConstraints.pathLength, 0u);

    pki.key("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    // Signed with SHA-384 so that the hash is read from the certificate: a fixed "SHA256" would
    // fail below.
    mustRun("openssl req -x509 -new -config " + pki.config() + " -key " + pki.path("rsa.key").string() +
            " -subj /CN=rsa -days 10 -sha384 -out " + pki.path("rsa.pem").string());
    Certificate rsa = cert("rsa");
    EXPECT_EQ(rsa.publicKeyAlgorithm(), "rsaEncryption");
    EXPECT_EQ(rsa.publicKeySize(), 2048u);
    // RSA keys have no curve, so the string stays empty.
    EXPECT_TRUE(rsa.publicKeyCurve().empty());
    EXPECT_EQ(rsa.signatureAlgorithm(), "RSA-SHA384");
    EXPECT_EQ(rsa.signatureHash(), "SHA384");
    EXPECT_TRUE(rsa.extensionNames().empty());
}

// One verification: the first certificate in the text is the one to check, the others may serve as
// its intermediates. Both lists hold names from the shared PKI.
struct ChainCase {
    const char* name;
    std::vector<std::string> text;     // certificates of the PEM text, in order
    std::vector<std::string> ca_list;  // installed certificates
    bool verifies;
};

TEST_F(X509Certificates, VerifiesOnlyAgainstInstalledRoots) {
    // A chain must end at an installed certificate that is signed by its own key. With "leaf"
    // alone, the list {root, inter} succeeds because "inter" fills the gap and "root" ends the
    // chain. With {inter} alone it fails, since an installed intermediate is no end point. A root
    // that comes only with the text never counts, and "fake_root" fails although its issuer and
    // subject names are equal.
    const std::vector<ChainCase> cases = {
        {"leaf and intermediate", {"leaf", "inter"}, {"root"}, true},
        {"leaf issued by the root", {"direct"}, {"root"}, true},
        {"root against itself", {"root"}, {"root"}, true},
        {"intermediate taken from the list", {"leaf"}, {"root", "inter"}, true},
        {"complete chain with its root", {"leaf", "inter", "root"}, {"root"}, true},
        {"missing intermediate", {"leaf"}, {"root"}, false},
        {"own root is no trust anchor", {"leaf", "inter", "root"}, {}, false},
        {"intermediate only is no trust anchor", {"leaf", "inter"}, {"inter"}, false},
        {"forged chain", {"forged_leaf", "forged_inter", "forged_root"}, {"root"}, false},
        {"forged chain without roots", {"forged_leaf", "forged_inter", "forged_root"}, {}, false},
        {"forged intermediate under the real root", {"forged_leaf", "forged_inter"}, {"root"}, false},
        {"forged chain, real root in the text", {"forged_leaf", "forged_inter", "root"}, {"root"}, false},
        {"expired leaf", {"expired", "inter"}, {"root"}, false},
        {"not yet valid leaf", {"future", "inter"}, {"root"}, false},
        {"leaf used as a CA", {"evil", "leaf", "inter"}, {"root"}, false},
        {"altered signature", {"tampered", "inter"}, {"root"}, false},
        {"anchor with matching names only", {"fake_leaf"}, {"fake_root"}, false},
        {"anchor with matching names only, in the text", {"fake_leaf", "fake_root"}, {"fake_root"}, false},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& name : c.text) {
            text += pem(name);
        }
        std::vector<Certificate> ca_list;
        for (const auto& name : c.ca_list) {
            ca_list.push_back(cert(name));
        }
        Certificate certificate(text);
        // Parsing must succeed even in the failing cases; otherwise a false from verify() would
        // say nothing about the chain rules.
        ASSERT_TRUE(certificate.isValid()) << c.name;
        // The chain includes the first certificate itself, not only the ones after it.
        EXPECT_EQ(certificate.certificateChain().size(), c.text.size()) << c.name;
        EXPECT_EQ(certificate.verify(ca_list), c.verifies) << c.name;
    }
}

TEST_F(X509Certificates, SelfSignedNeedsMatchingNamesAndOwnSignature) {
    EXPECT_TRUE(cert("root").isSelfSigned());
    EXPECT_TRUE(cert("forged_root").isSelfSigned());
    EXPECT_FALSE(cert("inter").isSelfSigned());
    EXPECT_FALSE(cert("leaf").isSelfSigned());

    Certificate fake = cert("fake_root");
    ASSERT_TRUE(fake.isValid());
    // Equal names are the point of this certificate: a check that compared only names would take
    // it for self-signed.
    EXPECT_EQ(fake.subjectString(), fake.issuerString());
    EXPECT_FALSE(fake.isSelfSigned());
}

TEST_F(X509Certificates, PemBlocksAndChain) {
    Certificate single = cert("leaf");
    ASSERT_EQ(single.pemChain().size(), 1u);
    ASSERT_EQ(single.certificateChain().size(), 1u);
    EXPECT_EQ(single.certificateChain()[0].serialNumber(), single.serialNumber());
    EXPECT_TRUE(single.certificateChain()[0].isValid());

    // The noise must neither become a block nor disturb the ones around it. The fields of the
    // object come from the leaf, the first certificate in the text.
    Certificate triple(chain({pem("leaf"), "\nnoise between blocks\n", pem("inter"), pem("root")}));
    ASSERT_EQ(triple.pemChain().size(), 3u);
    EXPECT_EQ(triple.pemChain()[1].rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    // A block ends with the dashes of its end line; the line break after them is not part of it.
    EXPECT_EQ(triple.pemChain()[1].substr(triple.pemChain()[1].size() - 5), "-----");
    ASSERT_EQ(triple.certificateChain().size(), 3u);
    EXPECT_EQ(triple.certificateChain()[0].subjectString(), triple.subjectString());
    EXPECT_EQ(triple.certificateChain()[1].subject().commonName, "Test Intermediate CA");
    EXPECT_EQ(triple.certificateChain()[2].subject().commonName, "Test Root CA");

    // A key block before the certificate: the certificate is still found
    Certificate keyed(chain({readText(s_pki->path("leaf.key")), pem("leaf")}));
    ASSERT_TRUE(keyed.isValid());
    EXPECT_EQ(keyed.subject().commonName, "cp001");
    // The key block takes up an entry of its own, so entry 0 is invalid here although the object
    // is valid. Code that walks the chain has to check each entry.
    ASSERT_EQ(keyed.certificateChain().size(), 2u);
    EXPECT_FALSE(keyed.certificateChain()[0].isValid());
    EXPECT_TRUE(keyed.certificateChain()[1].isValid());
}

TEST_F(X509Certificates, CopiesOwnTheirCertificate) {
    std::vector<Certificate> roots{cert("root")};
    Certificate original(chain({pem("leaf"), pem("inter")}));
    Certificate copy(original);
    // Different pointers show a deep copy. If two objects shared one OpenSSL certificate, both
    // destructors would free it. The entries of the chain need the same treatment.
    EXPECT_NE(copy.object(), original.object());
    EXPECT_NE(copy.certificateChain()[1].object(), original.certificateChain()[1].object());

    Certificate assigned = cert("root");
    assigned = copy;
    // Self-assignment must not free the certificate before copying it. The detour through the
    // address keeps compilers from warning about it.
    assigned = *&assigned;
    Certificate moved(std::move(copy));
    {
        Certificate temporary(original);
        // The temporary is destroyed at the end of this block, so the loop below would catch an
        // object that still depends on it.
        original = std::move(temporary);
    }
    for (const Certificate* c : {&original, &assigned, &moved}) {
        EXPECT_TRUE(c->isValid());
        EXPECT_EQ(c->subject().commonName, "cp001");
        EXPECT_EQ(c->certificateChain().size(), 2u);
        // Verification needs the intermediate as well, so this also shows that the chain survived
        // the copies and moves.
        EXPECT_TRUE(c->verify(roots));
    }
}

TEST_F(X509Certificates, FilesRoundTrip) {
    TempDir dir;
    Certificate original(chain({pem("leaf"), pem("inter")}));
    ASSERT_TRUE(original.toFile(dir / "chain.pem"));
    Certificate loaded(dir / "chain.pem");
    EXPECT_EQ(loaded.pem(), original.pem());
    EXPECT_TRUE(loaded.verify({cert("root")}));

    // toFile() does not create missing folders; it reports the failure by returning false.
    EXPECT_FALSE(original.toFile(dir / "missing" / "chain.pem"));
    Certificate missing(dir / "nothing.pem");
    // An unreadable file does not throw: it gives an invalid certificate with no text.
    EXPECT_TRUE(missing.pem().empty());
    expectEmptyFields(missing);
    Certificate folder(dir.path());
    expectEmptyFields(folder);
}

TEST_F(X509Certificates, MalformedTextGivesInvalidCertificate) {
    const std::string leaf = pem("leaf");
    std::vector<uint8_t> der = derOf(*s_pki, "leaf");
    std::string without_body_line = leaf;
    // 64 base64 characters and the line break, so exactly the first body line goes. What is left
    // is still proper base64, but it lacks the start of the DER.
    without_body_line.erase(leaf.find('\n') + 1, 65);
    std::string no_end = leaf.substr(0, leaf.find("-----END"));
    std::string nul_inside = leaf;
    // The middle of the text lies inside the base64 body. The string keeps its full length, so the
    // end line is still there behind the NUL.
    nul_inside[leaf.size() / 2] = '\0';
    std::string bad_chars = leaf;
    bad_chars.replace(leaf.find('\n') + 10, 4, "!*?#");

    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"empty", ""},
        {"garbage", "this is not a certificate"},
        {"binary DER", std::string(der.begin(), der.end())},
        {"markers only", "----- ----- ----- -----"},
        {"empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
        {"tiny block", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
        {"first half", leaf.substr(0, leaf.size() / 2)},
        {"missing end line", no_end},
        {"body line removed", without_body_line},
        {"NUL inside", nul_inside},
        {"bad characters", bad_chars},
        {"DER truncated",
         pemOf(std::vector<uint8_t>(der.begin(), der.begin() + der.size() / 2), "CERTIFICATE")},
        {"many markers", std::string(5000, '-')},
        {"private key only", readText(s_pki->path("leaf.key"))},
    };
    std::vector<Certificate> roots{cert("root")};
    for (const auto& [name, text] : inputs) {
        // The OpenSSL error queue belongs to the thread and survives calls. Without clearing it,
        // an error from an earlier round would be blamed on this input.
        ERR_clear_error();
        Certificate certificate(text);
        EXPECT_EQ(ERR_peek_error(), 0u) << name << ": OpenSSL errors left behind";
        expectEmptyFields(certificate);
        EXPECT_FALSE(certificate.verify(roots)) << name;
        // The overload that checks a signature over data must also return false when there is no
        // public key to check with.
        EXPECT_FALSE(
            certificate.verify(std::vector<uint8_t>{1, 2, 3}, text.data(), text.size(), Sha2::Type::SHA256))
            << name;
        for (const auto& entry : certificate.certificateChain()) {
            EXPECT_FALSE(entry.isValid()) << name;
        }
        // An invalid certificate is no trust anchor either
        EXPECT_FALSE(cert("direct").verify({certificate})) << name;
    }
}

TEST_F(X509Certificates, MutatedDerNeverVerifies) {
    std::vector<uint8_t> der = derOf(*s_pki, "leaf");
    std::vector<Certificate> roots{cert("root")};
    const std::string inter = pem("inter");
    // A fixed seed, so the round number in a failure message is enough to reproduce it.
    std::mt19937 random(1234);
    for (int round = 0; round < 300; round++) {
        std::vector<uint8_t> mutated = der;
        int flips = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < flips; i++) {
            // The mask is between 1 and 255 and never 0, so each step really changes the byte it
            // hits.
            mutated[random() % mutated.size()] ^= static_cast<uint8_t>(1 + random() % 255);
        }
        if (round % 10 == 0) {
            // Each tenth round also cuts the data. The remainder is below the current size, so the
            // result is always shorter and may be empty.
            mutated.resize(random() % mutated.size());
        }
        Certificate certificate(pemOf(mutated, "CERTIFICATE") + inter);
        // Two flips can hit the same byte with the same mask and cancel out, which would leave a
        // genuine leaf that rightly verifies.
        if (mutated != der) {
            EXPECT_FALSE(certificate.verify(roots)) << "round " << round;
        }
        // Copying must also work for certificates that did not parse, where there is no OpenSSL
        // object to duplicate.
        Certificate copy(certificate);
        EXPECT_EQ(copy.isValid(), certificate.isValid());
    }
}

TEST_F(X509Certificates, IssuesFromRequests) {
    TempDir dir;
    PrivateKey ca_key(PrivateKey::Type::EC, 0, "");
    X509Document::Extensions ca_extensions;
    ca_extensions.basicConstraints = {true, true, 1};
    ca_extensions.subjectAltNames = {"ca.example.com"};
    CertificateRequest ca_request({"FR", "", "", "Example", "", "Issuing CA", ""}, ca_extensions, ca_key,
                                  Sha2::Type::SHA256);
    // Without an issuer argument the certificate is self-signed: the subject of the request also
    // becomes the issuer. The hash passed here decides the signature, not the SHA-256 used for the
    // request.
    Certificate ca(ca_request, ca_key, Sha2::Type::SHA384, 30);
    ASSERT_TRUE(ca.isValid());
    EXPECT_TRUE(ca.isSelfSigned());
    EXPECT_EQ(ca.signatureHash(), "SHA384");
    // The lifetime is given in days: 30 * 86400 = 2592000 seconds.
    EXPECT_EQ(ca.validityTo() - ca.validityFrom(), 30 * 86400);
    // Some seconds of tolerance, because the clock moves on between issuing and this check.
    EXPECT_LE(std::abs(ca.validityFrom() - std::time(nullptr)), 5);
    // 20 bytes is the longest serial number that RFC 5280 allows.
    EXPECT_EQ(ca.serialNumber().size(), 20u);
    // The issuer alternative names are taken from the issuer's subject alternative names, and here
    // the issuer is the certificate itself.
    EXPECT_EQ(ca.extensions().issuerAltNames, ca.extensions().subjectAltNames);
    EXPECT_TRUE(ca.extensions().basicConstraints.isCa);
    ASSERT_TRUE(ca.toFile(dir / "ca.pem"));
    // The two -no options keep the system's certificates out, so only the given file can make the
    // check succeed.
    mustRun("openssl verify -no-CApath -no-CAstore -CAfile " + (dir / "ca.pem").string() + " " +
            (dir / "ca.pem").string());
    // Extensions are allowed only in version 3 certificates.
    EXPECT_NE(mustRun("openssl x509 -in " + (dir / "ca.pem").string() + " -noout -text").find("Version: 3"),
              std::string::npos);

    PrivateKey leaf_key(PrivateKey::Type::RSA, 2048, "");
    X509Document::Extensions leaf_extensions;
    leaf_extensions.subjectAltNames = {"cp001.example.com", "10.0.0.1"};
    CertificateRequest leaf_request({"FR", "", "", "Example", "", "cp001", ""}, leaf_extensions, leaf_key,
                                    Sha2::Type::SHA256);
    // Subject, key and alternative names come from the request, the issuer names from the CA
    // certificate, and the signature from the CA key. An RSA leaf under an EC issuer shows that
    // the two key types need not match.
    Certificate leaf(leaf_request, ca, ca_key, Sha2::Type::SHA256, 10);
    ASSERT_TRUE(leaf.isValid());
    EXPECT_FALSE(leaf.isSelfSigned());
    EXPECT_EQ(leaf.issuerString(), ca.subjectString());
    EXPECT_EQ(leaf.extensions().subjectAltNames, leaf_extensions.subjectAltNames);
    EXPECT_EQ(leaf.extensions().issuerAltNames, std::vector<std::string>{"ca.example.com"});
    EXPECT_EQ(leaf.publicKey(), leaf_request.publicKey());
    EXPECT_TRUE(leaf.verify({ca}));
    ASSERT_TRUE(leaf.toFile(dir / "leaf.pem"));
    mustRun("openssl verify -no-CApath -no-CAstore -CAfile " + (dir / "ca.pem").string() + " " +
            (dir / "leaf.pem").string());

    // Signed with a key that is not the issuer's: issued, but it does not verify
    Certificate wrong_key(leaf_request, ca, leaf_key, Sha2::Type::SHA256, 10);
    // isValid() tells only that a certificate was built and parsed; the constructor accepts a key
    // that does not belong to the issuer.
    ASSERT_TRUE(wrong_key.isValid());
    EXPECT_FALSE(wrong_key.verify({ca}));

    // Self-signed with a key that is not the request's: never taken as self-signed
    Certificate wrong_self(leaf_request, ca_key, Sha2::Type::SHA256, 10);
    ASSERT_TRUE(wrong_self.isValid());
    EXPECT_EQ(wrong_self.subjectString(), wrong_self.issuerString());
    EXPECT_FALSE(wrong_self.isSelfSigned());

    CertificateRequest invalid_request(std::string("garbage"));
    PrivateKey invalid_key(std::string("garbage"), "");
    // Each call spoils one input: the request, the issuer, the signing key, and then the key of
    // the self-signed form. All of them must give an empty certificate instead of a partly filled
    // one.
    expectEmptyFields(Certificate(invalid_request, ca, ca_key, Sha2::Type::SHA256, 10));
    expectEmptyFields(Certificate(leaf_request, Certificate(std::string()), ca_key, Sha2::Type::SHA256, 10));
    expectEmptyFields(Certificate(leaf_request, ca, invalid_key, Sha2::Type::SHA256, 10));
    expectEmptyFields(Certificate(leaf_request, invalid_key, Sha2::Type::SHA256, 10));
}

}  // namespace
