#include <random>

#include "tools/x509/base64.h"
#include "tools/x509/certificate.h"
#include "tools/x509/private_key.h"
#include "tools/x509/sha2.h"
#include "tools/x509/signature.h"
#include "x509_test_pki.h"

using namespace ocpp::x509;
using namespace x509test;

namespace {

std::vector<uint8_t> randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

const char* digestOption(Sha2::Type sha) {
    switch (sha) {
        case Sha2::Type::SHA256:
            return "-sha256";
        case Sha2::Type::SHA384:
            return "-sha384";
        default:
            return "-sha512";
    }
}

struct KeyKind {
    const char* name;
    const char* genpkey;
};

const std::vector<KeyKind> KEY_KINDS = {
    {"ec_p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
    {"ec_p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"},
    {"rsa2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
};

const std::vector<Sha2::Type> DIGESTS = {Sha2::Type::SHA256, Sha2::Type::SHA384, Sha2::Type::SHA512};

TEST(X509Signature, InteroperatesWithOpensslDgst) {
    Pki pki;
    const std::vector<uint8_t> data = randomBytes(5000, 1);
    const fs::path data_file = pki.path("data.bin");
    writeBytes(data_file, data.data(), data.size());

    for (const auto& kind : KEY_KINDS) {
        const fs::path key_file = pki.key(kind.name, kind.genpkey);
        const fs::path pub_file = pki.path(std::string(kind.name) + ".pub");
        const fs::path crt_file = pki.path(std::string(kind.name) + ".pem");
        mustRun("openssl pkey -in " + key_file.string() + " -pubout -out " + pub_file.string());
        mustRun("openssl req -x509 -new -config " + pki.config() + " -key " + key_file.string() +
                " -subj /CN=signer -days 10 -out " + crt_file.string());
        PrivateKey key(key_file, "");
        Certificate certificate(crt_file);
        ASSERT_TRUE(key.isValid()) << kind.name;
        ASSERT_TRUE(certificate.isValid()) << kind.name;

        for (Sha2::Type sha : DIGESTS) {
            const std::string what = std::string(kind.name) + " " + digestOption(sha);
            const fs::path sig = pki.path("sig.bin");

            // Signed here, checked by the tool: over a buffer and over a file
            for (const auto& signature :
                 {key.sign(data.data(), data.size(), sha), key.sign(data_file.string(), sha),
                  sign(data.data(), data.size(), sha, key.object())}) {
                ASSERT_FALSE(signature.empty()) << what;
                writeBytes(sig, signature.data(), signature.size());
                EXPECT_EQ(
                    mustRun(std::string("openssl dgst ") + digestOption(sha) + " -verify " +
                            pub_file.string() + " -signature " + sig.string() + " " + data_file.string()),
                    "Verified OK\n")
                    << what;
            }

            // Signed by the tool, checked here
            mustRun(std::string("openssl dgst ") + digestOption(sha) + " -sign " + key_file.string() +
                    " -out " + sig.string() + " " + data_file.string());
            const std::vector<uint8_t> signature = readBytes(sig);
            EXPECT_TRUE(certificate.verify(signature, data.data(), data.size(), sha)) << what;
            EXPECT_TRUE(certificate.verify(signature, data_file.string(), sha)) << what;
            EXPECT_TRUE(verify(signature, data.data(), data.size(), sha, key.object())) << what;
            EXPECT_TRUE(verify(signature, data_file.string(), sha, key.object())) << what;

            Sha2::Type other = (sha == Sha2::Type::SHA256) ? Sha2::Type::SHA512 : Sha2::Type::SHA256;
            EXPECT_FALSE(certificate.verify(signature, data.data(), data.size(), other)) << what;
            std::vector<uint8_t> changed = data;
            changed[2500] ^= 0x80;
            EXPECT_FALSE(certificate.verify(signature, changed.data(), changed.size(), sha)) << what;
            EXPECT_FALSE(certificate.verify(signature, data.data(), data.size() - 1, sha)) << what;
        }
    }
}

TEST(X509Signature, FirmwareSignatureFromWrappedBase64) {
    Pki pki;
    const fs::path key_file = pki.key("fw", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    mustRun("openssl req -x509 -new -config " + pki.config() + " -key " + key_file.string() +
            " -subj /CN=firmware-signer -days 10 -out " + pki.path("fw.pem").string());
    const std::vector<uint8_t> image = randomBytes(70000, 3);
    writeBytes(pki.path("image.bin"), image.data(), image.size());
    // openssl base64 wraps its output into lines of 64 characters
    const std::string wrapped = mustRun("openssl dgst -sha256 -sign " + key_file.string() + " " +
                                        pki.path("image.bin").string() + " | openssl base64");
    ASSERT_GT(std::count(wrapped.begin(), wrapped.end(), '\n'), 1);

    Certificate signer(pki.path("fw.pem"));
    auto signature = base64::decode(wrapped);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_TRUE(signer.verify(signature, pki.path("image.bin").string(), Sha2::Type::SHA256));
    EXPECT_FALSE(signer.verify(signature, key_file.string(), Sha2::Type::SHA256));
}

TEST(X509Signature, FilePiecesMatchTheBuffer) {
    TempDir dir;
    PrivateKey key(PrivateKey::Type::EC, 0, "");
    for (size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 3000u}) {
        std::vector<uint8_t> data = randomBytes(size, static_cast<unsigned>(size));
        writeBytes(dir / "f.bin", data.data(), data.size());
        const uint8_t* buffer = data.empty() ? reinterpret_cast<const uint8_t*>("") : data.data();
        std::vector<uint8_t> from_file = key.sign((dir / "f.bin").string(), Sha2::Type::SHA384);
        std::vector<uint8_t> from_buffer = key.sign(buffer, data.size(), Sha2::Type::SHA384);
        ASSERT_FALSE(from_file.empty());
        EXPECT_TRUE(verify(from_file, buffer, data.size(), Sha2::Type::SHA384, key.object())) << size;
        EXPECT_TRUE(verify(from_buffer, (dir / "f.bin").string(), Sha2::Type::SHA384, key.object())) << size;
    }
}

TEST(X509Signature, HostileInputsFail) {
    TempDir dir;
    PrivateKey key(PrivateKey::Type::EC, 0, "");
    PrivateKey rsa(PrivateKey::Type::RSA, 2048, "");
    const std::string data = "payload";
    std::vector<uint8_t> good = key.sign(data.data(), data.size(), Sha2::Type::SHA256);
    ASSERT_TRUE(verify(good, data.data(), data.size(), Sha2::Type::SHA256, key.object()));

    std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    std::vector<uint8_t> extended = good;
    extended.push_back(0);
    const std::vector<std::vector<uint8_t>> signatures = {{},
                                                          {0x30},
                                                          {0x30, 0x00},
                                                          truncated,
                                                          extended,
                                                          randomBytes(72, 5),
                                                          randomBytes(1 << 20, 6),
                                                          std::vector<uint8_t>(256, 0xff)};
    for (const auto& signature : signatures) {
        EXPECT_FALSE(verify(signature, data.data(), data.size(), Sha2::Type::SHA256, key.object()));
        EXPECT_FALSE(verify(signature, data.data(), data.size(), Sha2::Type::SHA256, rsa.object()));
    }

    writeBytes(dir / "f.bin", data.data(), data.size());
    EXPECT_TRUE(verify(good, (dir / "f.bin").string(), Sha2::Type::SHA256, key.object()));
    for (const std::string& path : {(dir / "missing").string(), dir.path().string(), std::string()}) {
        EXPECT_TRUE(key.sign(path, Sha2::Type::SHA256).empty()) << path;
        EXPECT_FALSE(verify(good, path, Sha2::Type::SHA256, key.object())) << path;
    }

    EXPECT_TRUE(sign(nullptr, 4, Sha2::Type::SHA256, key.object()).empty());
    EXPECT_TRUE(sign(data.data(), data.size(), Sha2::Type::SHA256, nullptr).empty());
    EXPECT_TRUE(sign((dir / "f.bin").string(), Sha2::Type::SHA256, nullptr).empty());
    EXPECT_FALSE(verify(good, nullptr, 0, Sha2::Type::SHA256, key.object()));
    EXPECT_FALSE(verify(good, data.data(), data.size(), Sha2::Type::SHA256, nullptr));
    EXPECT_FALSE(verify(good, (dir / "f.bin").string(), Sha2::Type::SHA256, nullptr));

    Certificate invalid(std::string("garbage"));
    EXPECT_FALSE(invalid.verify(good, data.data(), data.size(), Sha2::Type::SHA256));
    EXPECT_FALSE(invalid.verify(good, (dir / "f.bin").string(), Sha2::Type::SHA256));

    // A key kind that takes no digest gives no signature
    PrivateKey ed25519(mustRun("openssl genpkey -algorithm ed25519"), "");
    ASSERT_TRUE(ed25519.isValid());
    EXPECT_TRUE(ed25519.sign(data.data(), data.size(), Sha2::Type::SHA256).empty());
}

TEST(X509Sha2, MatchesOpensslDgst) {
    TempDir dir;
    for (size_t size : {0u, 3u, 64u, 1000u}) {
        std::vector<uint8_t> data = randomBytes(size, 11);
        writeBytes(dir / "d.bin", data.data(), data.size());
        for (Sha2::Type sha : DIGESTS) {
            std::string expected =
                mustRun(std::string("openssl dgst -r ") + digestOption(sha) + " " + (dir / "d.bin").string());
            expected = expected.substr(0, expected.find(' '));

            Sha2 whole(sha);
            whole.compute(data.data(), data.size());
            EXPECT_EQ(whole.resultString(), expected) << size;

            Sha2 pieces(sha);
            ASSERT_TRUE(pieces.init());
            for (size_t i = 0; i < size; i += 7) {
                ASSERT_TRUE(pieces.update(data.data() + i, std::min<size_t>(7, size - i)));
            }
            std::vector<uint8_t> result = pieces.finalize();
            EXPECT_EQ(pieces.resultString(), expected);
            EXPECT_EQ(result.size() * 2, expected.size());
        }
    }
}

TEST(X509Sha2, StatesWithoutDigest) {
    for (const auto& [sha, length] : std::vector<std::pair<Sha2::Type, size_t>>{
             {Sha2::Type::SHA256, 64}, {Sha2::Type::SHA384, 96}, {Sha2::Type::SHA512, 128}}) {
        Sha2 digest(sha);
        EXPECT_EQ(digest.resultString(), std::string(length, '0'));
        // Updating or finishing without a started digest changes nothing
        EXPECT_FALSE(digest.update("abc", 3));
        EXPECT_EQ(digest.finalize(), std::vector<uint8_t>(length / 2, 0));
        digest.compute("abc", 3);
        const std::string abc = digest.resultString();
        EXPECT_FALSE(digest.update("abc", 3));
        EXPECT_EQ(digest.resultString(), abc);
        ASSERT_TRUE(digest.init());
        EXPECT_FALSE(digest.update(nullptr, 3));
        EXPECT_TRUE(digest.update(nullptr, 0));
    }
    Sha2 sha256(Sha2::Type::SHA256);
    sha256.compute("abc", 3);
    EXPECT_EQ(sha256.resultString(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    sha256.compute(nullptr, 0);
    EXPECT_EQ(sha256.resultString(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(X509Base64, InteroperatesWithOpensslBase64) {
    TempDir dir;
    for (size_t size : {1u, 2u, 3u, 4u, 5u, 47u, 48u, 49u, 1000u}) {
        std::vector<uint8_t> data = randomBytes(size, static_cast<unsigned>(size) + 100);
        writeBytes(dir / "d.bin", data.data(), data.size());
        const std::string single = mustRun("openssl base64 -A -in " + (dir / "d.bin").string());
        const std::string wrapped = mustRun("openssl base64 -in " + (dir / "d.bin").string());

        EXPECT_EQ(base64::encode(data.data(), data.size()), single) << size;
        EXPECT_EQ(base64::decode(single), data) << size;
        EXPECT_EQ(base64::decode(wrapped), data) << size;

        std::string crlf;
        for (char c : wrapped) {
            crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
        }
        EXPECT_EQ(base64::decode(" \t" + crlf + "  \n"), data) << size;

        writeText(dir / "e.txt", base64::encode(data.data(), data.size()));
        mustRun("openssl base64 -d -A -in " + (dir / "e.txt").string() + " -out " +
                (dir / "back.bin").string());
        EXPECT_EQ(readBytes(dir / "back.bin"), data) << size;
    }
}

TEST(X509Base64, PaddingAndMalformedText) {
    const std::vector<std::pair<std::string, std::string>> valid = {
        {"aGVsbG8gd29ybGQ=", "hello world"},
        {"aGVsbG8gd29ybGQ=\n", "hello world"},
        {"Zg==\r\n", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm 9v\nYmFy", "foobar"},
    };
    for (const auto& [text, expected] : valid) {
        EXPECT_EQ(base64::decode(text), std::vector<uint8_t>(expected.begin(), expected.end())) << text;
    }
    for (const std::string& text : std::vector<std::string>{"", "   \n", "Zm9vY", "Zg=", "Zg",
                                                            "Z===", "====", "Zg=a", "Z=g=", "Zm9v!A==",
                                                            "Zm9v\x01"
                                                            "A==",
                                                            std::string("Zm\0v", 4), "Zm9vYmFy===="}) {
        EXPECT_TRUE(base64::decode(text).empty()) << text;
    }
    EXPECT_TRUE(base64::encode(nullptr, 3).empty());
    EXPECT_TRUE(base64::encode("abc", 0).empty());
}

}  // namespace
