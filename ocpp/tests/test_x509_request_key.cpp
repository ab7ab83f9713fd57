#include <sys/stat.h>

#include <random>

#include "tools/x509/base64.h"
#include "tools/x509/certificate_request.h"
#include "tools/x509/private_key.h"
#include "x509_test_pki.h"

using namespace ocpp::x509;
using namespace x509test;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct CurveCase {
    unsigned int index;
    const char* curve;
    unsigned int bits;
};

TEST(X509PrivateKey, GeneratesEveryCurveOfTheTable) {
    TempDir dir;
    const std::vector<CurveCase> curves = {
        {0, "prime256v1", 256},      {1, "secp256k1", 256},       {2, "secp384r1", 384},
        {3, "secp521r1", 521},       {4, "brainpoolP256t1", 256}, {5, "brainpoolP384t1", 384},
        {6, "brainpoolP512t1", 512},
    };
    for (const auto& c : curves) {
        PrivateKey key(PrivateKey::Type::EC, c.index, "");
        ASSERT_TRUE(key.isValid()) << c.curve;
        EXPECT_EQ(key.keyAlgo(), "id-ecPublicKey");
        EXPECT_EQ(key.keyCurve(), c.curve);
        EXPECT_EQ(key.keySize(), c.bits);
        ASSERT_TRUE(key.privateToFile(dir / "ec.key"));
        std::string text = mustRun("openssl pkey -in " + (dir / "ec.key").string() + " -noout -text");
        EXPECT_NE(text.find("ASN1 OID: " + std::string(c.curve)), std::string::npos) << text;
    }

    PrivateKey rsa(PrivateKey::Type::RSA, 2048, "");
    ASSERT_TRUE(rsa.isValid());
    EXPECT_EQ(rsa.keyAlgo(), "rsaEncryption");
    EXPECT_EQ(rsa.keySize(), 2048u);
    EXPECT_TRUE(rsa.keyCurve().empty());

    for (const auto& [type, size] :
         std::vector<std::pair<PrivateKey::Type, unsigned int>>{{PrivateKey::Type::EC, 7},
                                                                {PrivateKey::Type::EC, 1000},
                                                                {PrivateKey::Type::RSA, 100},
                                                                {PrivateKey::Type::RSA, 1u << 20}}) {
        PrivateKey none(type, size, "secret");
        EXPECT_FALSE(none.isValid()) << size;
        EXPECT_TRUE(none.privatePem().empty());
        EXPECT_TRUE(none.publicPem().empty());
        EXPECT_TRUE(none.privatePemUnencrypted().empty());
        EXPECT_EQ(none.object(), nullptr);
        EXPECT_TRUE(none.sign("data", 4, Sha2::Type::SHA256).empty());
        EXPECT_FALSE(none.privateToFile(dir / "none.key"));
    }
    EXPECT_FALSE(fs::exists(dir / "none.key"));
}

TEST(X509PrivateKey, PassphraseProtectsTheStoredPem) {
    TempDir dir;
    PrivateKey key(PrivateKey::Type::EC, 0, "secret");
    ASSERT_TRUE(key.isValid());
    EXPECT_EQ(key.privatePem().rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    ASSERT_TRUE(key.privateToFile(dir / "enc.key"));
    const std::string file = (dir / "enc.key").string();
    mustRun("openssl pkey -in " + file + " -passin pass:secret -noout");
    EXPECT_NE(run("openssl pkey -in " + file + " -passin pass:wrong -noout").status, 0);
    EXPECT_NE(mustRun("openssl asn1parse -in " + file).find("aes-256-cbc"), std::string::npos);

    PrivateKey same(key.privatePem(), "secret");
    EXPECT_TRUE(same.isValid());
    EXPECT_EQ(same.privatePem(), key.privatePem());
    EXPECT_EQ(same.publicPem(), key.publicPem());
    PrivateKey from_file(dir / "enc.key", std::string("secret"));
    EXPECT_TRUE(from_file.isValid());

    for (const char* wrong : {"", "wrong", "secret "}) {
        PrivateKey failed(key.privatePem(), wrong);
        EXPECT_FALSE(failed.isValid()) << wrong;
        EXPECT_TRUE(failed.privatePem().empty());
        EXPECT_EQ(failed.object(), nullptr);
    }

    const std::string clear = key.privatePemUnencrypted();
    EXPECT_EQ(clear.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    writeText(dir / "clear.key", clear);
    mustRun("openssl pkey -in " + (dir / "clear.key").string() + " -noout");

    PrivateKey copy(same);
    EXPECT_TRUE(copy.isValid());
    EXPECT_EQ(copy.privatePem().rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(copy.publicPem(), key.publicPem());
    EXPECT_NE(copy.object(), same.object());
    PrivateKey assigned(PrivateKey::Type::EC, 2, "");
    assigned = same;
    assigned = *&assigned;
    EXPECT_EQ(assigned.publicPem(), key.publicPem());
    EXPECT_EQ(assigned.privatePem().rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
}

TEST(X509PrivateKey, LoadsTheFormsOfTheOpensslTool) {
    Pki pki;
    const std::string base = pki.key("base", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048").string();
    const std::string ec = pki.key("ec").string();
    struct Form {
        const char* name;
        std::string command;
        const char* passphrase;
        const char* algo;
    };
    const std::vector<Form> forms = {
        {"traditional RSA", "openssl rsa -in " + base + " -traditional", "", "rsaEncryption"},
        {"traditional encrypted RSA", "openssl rsa -in " + base + " -traditional -aes128 -passout pass:pw",
         "pw", "rsaEncryption"},
        {"traditional EC", "openssl ec -in " + ec, "", "id-ecPublicKey"},
        {"PKCS#8 EC", "openssl pkey -in " + ec, "", "id-ecPublicKey"},
        {"PKCS#8 encrypted RSA", "openssl pkcs8 -topk8 -in " + base + " -v2 aes-256-cbc -passout pass:pw",
         "pw", "rsaEncryption"},
        {"ed25519", "openssl genpkey -algorithm ed25519", "", "ED25519"},
    };
    for (const auto& form : forms) {
        std::string pem = mustRun(form.command + " 2>/dev/null");
        PrivateKey key(pem, form.passphrase);
        ASSERT_TRUE(key.isValid()) << form.name << "\n" << pem;
        EXPECT_EQ(key.keyAlgo(), form.algo) << form.name;
        EXPECT_EQ(key.privatePem(), pem) << form.name;
        EXPECT_EQ(key.publicPem().rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    }

    // An encrypted key without passphrase fails at once (no terminal prompt)
    std::string encrypted = mustRun(forms[4].command);
    EXPECT_FALSE(PrivateKey(encrypted, "").isValid());

    PrivateKey missing(pki.path("missing.key"), "");
    EXPECT_FALSE(missing.isValid());
    PrivateKey folder(pki.dir(), "");
    EXPECT_FALSE(folder.isValid());
}

TEST(X509PrivateKey, MalformedKeysAreRejected) {
    PrivateKey good(PrivateKey::Type::EC, 0, "");
    std::string pem = good.privatePemUnencrypted();
    std::string body;
    for (size_t pos = pem.find('\n') + 1; pem.compare(pos, 5, "-----") != 0; pos = pem.find('\n', pos) + 1) {
        body += pem.substr(pos, pem.find('\n', pos) - pos);
    }
    std::vector<uint8_t> der = base64::decode(body);
    ASSERT_FALSE(der.empty());

    const std::vector<std::string> inputs = {"",
                                             "garbage",
                                             pem.substr(0, pem.size() / 2),
                                             "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
                                             good.publicPem(),
                                             std::string(der.begin(), der.end())};
    for (const auto& input : inputs) {
        PrivateKey key(input, "pass");
        EXPECT_FALSE(key.isValid());
        EXPECT_TRUE(key.privatePem().empty());
        EXPECT_TRUE(key.publicPem().empty());
        EXPECT_TRUE(key.sign("abc", 3, Sha2::Type::SHA256).empty());
    }

    std::mt19937 random(99);
    for (int round = 0; round < 200; round++) {
        std::vector<uint8_t> mutated = der;
        mutated[random() % mutated.size()] ^= static_cast<uint8_t>(1 + random() % 255);
        PrivateKey key(pemOf(mutated, "PRIVATE KEY"), "");
        if (key.isValid()) {
            PrivateKey copy(key);
            key.sign("abc", 3, Sha2::Type::SHA256);
        }
    }
}

TEST(X509PrivateKey, PrivateFileIsWrittenSafely) {
    TempDir dir;
    PrivateKey key(PrivateKey::Type::EC, 0, "");
    PrivateKey other(PrivateKey::Type::EC, 0, "");
    const auto target = dir / "cp.key";

    mode_t old_mask = ::umask(0);
    bool written = key.privateToFile(target);
    ::umask(old_mask);
    ASSERT_TRUE(written);
    EXPECT_TRUE(S_ISREG(modeOf(target)));
    EXPECT_EQ(modeOf(target) & 07777, 0600u);
    EXPECT_EQ(readText(target), key.privatePem());
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"cp.key"});
    mustRun("openssl pkey -in " + target.string() + " -noout");

    // An existing, readable file is replaced
    fs::permissions(target, fs::perms(0644));
    ASSERT_TRUE(other.privateToFile(target));
    EXPECT_EQ(readText(target), other.privatePem());
    EXPECT_EQ(modeOf(target) & 07777, 0600u);

    // A symbolic link at the target is replaced, its destination untouched
    writeText(dir / "victim", "keep");
    fs::remove(target);
    fs::create_symlink(dir / "victim", target);
    ASSERT_TRUE(key.privateToFile(target));
    EXPECT_TRUE(S_ISREG(modeOf(target)));
    EXPECT_EQ(readText(dir / "victim"), "keep");
    EXPECT_EQ(readText(target), key.privatePem());

    // Relative path into the current folder
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_TRUE(key.privateToFile("relative.key"));
    fs::current_path(previous);
    EXPECT_EQ(readText(dir / "relative.key"), key.privatePem());

    // Folders that are not private, and targets that cannot be written
    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms(0777));
    fs::create_directory(dir / "group");
    fs::permissions(dir / "group", fs::perms(0770));
    fs::create_directory(dir / "target_is_folder");
    EXPECT_FALSE(key.privateToFile(dir / "shared" / "cp.key"));
    EXPECT_FALSE(key.privateToFile(dir / "group" / "cp.key"));
    EXPECT_FALSE(key.privateToFile(dir / "missing" / "cp.key"));
    EXPECT_FALSE(key.privateToFile(dir / "cp.key" / "below.key"));
    EXPECT_FALSE(key.privateToFile(dir.path() / ".."));
    EXPECT_FALSE(key.privateToFile(dir / "target_is_folder"));
    EXPECT_TRUE(entriesOf(dir / "shared").empty());
    EXPECT_TRUE(entriesOf(dir / "group").empty());
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"cp.key", "group", "relative.key", "shared",
                                                               "target_is_folder", "victim"}));

    ASSERT_TRUE(key.publicToFile(dir / "cp.pub"));
    mustRun("openssl pkey -pubin -in " + (dir / "cp.pub").string() + " -noout");
    EXPECT_FALSE(key.publicToFile(dir / "missing" / "cp.pub"));
}

struct RequestCase {
    PrivateKey::Type type;
    unsigned int size;
    Sha2::Type sha;
    const char* algorithm;
    const char* printed;  // as openssl req -text names it
};

TEST(X509CertificateRequest, CreatedRequestsVerifyWithTheOpensslTool) {
    TempDir dir;
    const std::vector<RequestCase> cases = {
        {PrivateKey::Type::EC, 0, Sha2::Type::SHA256, "ecdsa-with-SHA256", "ecdsa-with-SHA256"},
        {PrivateKey::Type::EC, 2, Sha2::Type::SHA384, "ecdsa-with-SHA384", "ecdsa-with-SHA384"},
        {PrivateKey::Type::EC, 6, Sha2::Type::SHA512, "ecdsa-with-SHA512", "ecdsa-with-SHA512"},
        {PrivateKey::Type::RSA, 2048, Sha2::Type::SHA256, "RSA-SHA256", "sha256WithRSAEncryption"},
        {PrivateKey::Type::RSA, 2048, Sha2::Type::SHA512, "RSA-SHA512", "sha512WithRSAEncryption"},
    };
    for (const auto& c : cases) {
        PrivateKey key(c.type, c.size, "pass");
        ASSERT_TRUE(key.isValid());
        X509Document::Subject subject;
        subject.country = "FR";
        subject.commonName = "cp001";
        CertificateRequest request(subject, key, c.sha);
        ASSERT_TRUE(request.isValid()) << c.algorithm;
        EXPECT_EQ(request.signatureAlgorithm(), c.algorithm);
        EXPECT_EQ(request.signatureHash(), c.algorithm);
        EXPECT_EQ(request.publicKeyAlgorithm(), key.keyAlgo());
        EXPECT_EQ(request.publicKeySize(), key.keySize());
        EXPECT_EQ(request.publicKeyCurve(), key.keyCurve());
        EXPECT_EQ(request.subjectString(), "C = FR, CN = cp001");
        EXPECT_TRUE(request.extensionNames().empty());

        ASSERT_TRUE(request.toFile(dir / "req.csr"));
        const std::string file = (dir / "req.csr").string();
        std::string output = mustRun("openssl req -in " + file + " -noout -verify");
        EXPECT_NE(output.find("verify OK"), std::string::npos) << output;
        EXPECT_EQ(mustRun("openssl req -in " + file + " -noout -subject -nameopt oneline"),
                  "subject=C = FR, CN = cp001\n");
        EXPECT_NE(mustRun("openssl req -in " + file + " -noout -text")
                      .find("Signature Algorithm: " + std::string(c.printed)),
                  std::string::npos);
    }
}

TEST(X509CertificateRequest, SubjectAndExtensions) {
    TempDir dir;
    PrivateKey key(PrivateKey::Type::EC, 0, "");
    X509Document::Subject subject{"FR",       "Somewhere", "Zürich",         "Example",
                                  "Chargers", "cp001",     "ops@example.com"};
    X509Document::Extensions extensions;
    extensions.basicConstraints = {true, true, 1};
    extensions.subjectAltNames = {"cp001.example.com", "ops@example.com", "192.168.1.10", "2001:db8::1"};
    extensions.issuerAltNames = {"ignored.example.com"};
    CertificateRequest request(subject, extensions, key, Sha2::Type::SHA256);
    ASSERT_TRUE(request.isValid());
    EXPECT_EQ(request.subject().locality, "Zürich");
    EXPECT_EQ(request.subject().emailAddress, "ops@example.com");
    EXPECT_EQ(request.subjectString(),
              "C = FR, ST = Somewhere, L = Z\\C3\\BCrich, O = Example, OU = Chargers, "
              "CN = cp001, emailAddress = ops@example.com");
    // Requests do not read their extensions back
    EXPECT_TRUE(request.extensions().subjectAltNames.empty());
    EXPECT_FALSE(request.extensions().basicConstraints.present);

    ASSERT_TRUE(request.toFile(dir / "req.csr"));
    const std::string file = (dir / "req.csr").string();
    EXPECT_EQ("subject=" + request.subjectString() + "\n",
              mustRun("openssl req -in " + file + " -noout -subject -nameopt oneline"));
    std::string text = mustRun("openssl req -in " + file + " -noout -text");
    EXPECT_NE(text.find("DNS:cp001.example.com, email:ops@example.com, IP Address:192.168.1.10, "
                        "IP Address:2001:DB8:0:0:0:0:0:1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("CA:TRUE, pathlen:1"), std::string::npos) << text;
    EXPECT_EQ(text.find("ignored.example.com"), std::string::npos);
    const std::string asn1 = mustRun("openssl asn1parse -in " + file);
    EXPECT_NE(asn1.find("UTF8STRING        :FR"), std::string::npos);
    // CAs refuse an e-mail address of any other string type
    EXPECT_NE(asn1.find("IA5STRING         :ops@example.com"), std::string::npos) << asn1;

    extensions.basicConstraints = {true, false, 3};
    extensions.subjectAltNames.clear();
    CertificateRequest not_ca(subject, extensions, key, Sha2::Type::SHA256);
    ASSERT_TRUE(not_ca.toFile(dir / "not_ca.csr"));
    text = mustRun("openssl req -in " + (dir / "not_ca.csr").string() + " -noout -text");
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
    EXPECT_EQ(text.find("pathlen"), std::string::npos) << text;
    EXPECT_EQ(text.find("Alternative Name"), std::string::npos) << text;
}

TEST(X509CertificateRequest, ReadsRequestsAndRejectsMalformedOnes) {
    Pki pki;
    const fs::path path = pki.request("cli", "/C=DE/O=Maker/CN=station-7");
    CertificateRequest request(path);
    ASSERT_TRUE(request.isValid());
    EXPECT_EQ(request.subject().country, "DE");
    EXPECT_EQ(request.subject().organization, "Maker");
    EXPECT_EQ(request.subject().commonName, "station-7");
    EXPECT_EQ(request.signatureAlgorithm(), "ecdsa-with-SHA256");
    EXPECT_EQ(request.publicKeyCurve(), "prime256v1");
    EXPECT_EQ(request.publicKey().size(), 65u);

    CertificateRequest copy(request);
    EXPECT_TRUE(copy.isValid());
    EXPECT_NE(copy.object(), request.object());
    CertificateRequest assigned(std::string(""));
    assigned = copy;
    CertificateRequest moved(std::move(copy));
    EXPECT_EQ(assigned.subjectString(), request.subjectString());
    EXPECT_EQ(moved.subjectString(), request.subjectString());

    const std::string pem = request.pem();
    const std::vector<std::string> inputs = {
        "", "garbage", pem.substr(0, pem.size() / 2),
        "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n",
        readText(pki.path("cli.key"))};
    for (const auto& input : inputs) {
        CertificateRequest bad(input);
        EXPECT_FALSE(bad.isValid());
        EXPECT_EQ(bad.object(), nullptr);
        EXPECT_TRUE(bad.subjectString().empty());
        EXPECT_TRUE(bad.publicKey().empty());
    }
    EXPECT_FALSE(CertificateRequest(pki.path("missing.csr")).isValid());

    PrivateKey no_key(std::string("garbage"), "");
    CertificateRequest without_key(X509Document::Subject{"FR", "", "", "", "", "cp", ""}, no_key,
                                   Sha2::Type::SHA256);
    EXPECT_FALSE(without_key.isValid());
    EXPECT_TRUE(without_key.pem().empty());

    // Mutated DER must never crash or leak
    fs::path der_path = pki.path("cli.der");
    mustRun("openssl req -in " + path.string() + " -outform DER -out " + der_path.string());
    std::vector<uint8_t> der = readBytes(der_path);
    std::mt19937 random(7);
    for (int round = 0; round < 200; round++) {
        std::vector<uint8_t> mutated = der;
        mutated[random() % mutated.size()] ^= static_cast<uint8_t>(1 + random() % 255);
        CertificateRequest r(pemOf(mutated, "CERTIFICATE REQUEST"));
        CertificateRequest c(r);
        EXPECT_EQ(c.isValid(), r.isValid());
    }
}

}  // namespace
