#ifndef OCPP_X509_PRIVATE_KEY_H
#define OCPP_X509_PRIVATE_KEY_H

#include <openssl/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/x509/sha2.h"

namespace ocpp::x509 {

/** RSA or EC key pair */
class PrivateKey {
public:
    enum class Type { RSA = 0, EC = 1 };

    /** Generates a key: RSA with the modulus size in bits, or EC with a curve index (0 prime256v1,
     *  1 secp256k1, 2 secp384r1, 3 secp521r1, 4 brainpoolP256t1, 5 brainpoolP384t1, 6 brainpoolP512t1);
     *  a non-empty passphrase encrypts the stored private PEM (PKCS#8, AES-256-CBC) */
    PrivateKey(Type type, unsigned int size_or_curve, const std::string& passphrase);
    /** Loads a private key PEM; the passphrase decrypts it when it is encrypted */
    PrivateKey(const std::string& pem_private_key, const std::string& passphrase);
    PrivateKey(const std::filesystem::path& pem_file, const std::string& passphrase);
    /** The copy stores its private key unencrypted */
    PrivateKey(const PrivateKey& copy);
    PrivateKey& operator=(const PrivateKey& copy);
    virtual ~PrivateKey();

    /** Private key as unencrypted PKCS#8 PEM; empty without a key */
    std::string privatePemUnencrypted() const;

    /** Writes the stored private PEM with mode 0600: into a uniquely named file created
     *  exclusively next to the target, then renamed over it. The target's folder must be
     *  private (owned by this user or root, not writable by group or others). */
    bool privateToFile(const std::filesystem::path& path) const;
    /** Writes the public PEM to the file (created or truncated) */
    bool publicToFile(const std::filesystem::path& path) const;

    std::vector<uint8_t> sign(const void* data, size_t size, Sha2::Type sha) const;
    std::vector<uint8_t> sign(const std::string& filepath, Sha2::Type sha) const;

    bool isValid() const { return m_is_valid; }
    const std::string& privatePem() const { return m_private_pem; }
    const std::string& publicPem() const { return m_public_pem; }
    unsigned int keySize() const { return m_size; }
    const std::string& keyAlgo() const { return m_algo; }
    const std::string& keyCurve() const { return m_curve; }
    /** OpenSSL key, owned by this object; null without a key */
    EVP_PKEY* object() const { return m_openssl_object; }

private:
    void readKey(const std::string& passphrase);
    void readKeySizeAlgo(EVP_PKEY* key);

    bool m_is_valid;
    std::string m_private_pem;
    std::string m_public_pem;
    unsigned int m_size;
    std::string m_algo;
    std::string m_curve;
    EVP_PKEY* m_openssl_object;
};

}  // namespace ocpp::x509

#endif  // OCPP_X509_PRIVATE_KEY_H
