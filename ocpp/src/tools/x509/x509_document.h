#ifndef OCPP_X509_X509_DOCUMENT_H
#define OCPP_X509_X509_DOCUMENT_H

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace ocpp::x509 {

/** Base of the X.509 documents: certificates and certificate requests */
class X509Document {
public:
    /** Distinguished name, entry by entry (empty when the name has no such entry) */
    struct Subject {
        std::string country;
        std::string state;
        std::string locality;
        std::string organization;
        std::string organizationUnit;
        std::string commonName;
        std::string emailAddress;
    };

    /** X.509 v3 extensions understood by the toolbox */
    struct Extensions {
        struct BasicConstraints {
            bool present = false;
            bool isCa = false;
            unsigned int pathLength = 0;
        };
        BasicConstraints basicConstraints;
        std::vector<std::string> issuerAltNames;
        std::vector<std::string> subjectAltNames;
    };

    virtual ~X509Document();

    /** Writes the PEM text to the file (created or truncated) */
    bool toFile(const std::filesystem::path& path) const;

    bool isValid() const { return m_is_valid; }
    const std::string& pem() const { return m_pem; }
    const Subject& subject() const { return m_subject; }
    const std::string& subjectString() const { return m_subject_string; }
    const std::string& signatureAlgorithm() const { return m_signature_algo; }
    const std::string& signatureHash() const { return m_signature_hash; }
    const std::vector<uint8_t>& publicKey() const { return m_public_key; }
    const std::string& publicKeyString() const { return m_public_key_string; }
    unsigned int publicKeySize() const { return m_public_key_size; }
    const std::string& publicKeyAlgorithm() const { return m_public_key_algo; }
    const std::string& publicKeyCurve() const { return m_public_key_curve; }
    const Extensions& extensions() const { return m_extensions; }
    const std::vector<std::string>& extensionNames() const { return m_extension_names; }
    /** Parsed OpenSSL object (X509* or X509_REQ*), null when nothing parsed */
    const void* object() const { return m_openssl_object; }

protected:
    explicit X509Document(const std::string& pem);
    explicit X509Document(const std::filesystem::path& path);
    /** Copies every field, the OpenSSL pointer included: the subclass replaces it by a duplicate */
    X509Document(const X509Document& copy);
    void swapDocument(X509Document& other) noexcept;

    /** Seconds since the epoch of an ASN1_TIME, whatever the local time zone; 0 when unreadable */
    static std::time_t convertAsn1Time(const void* asn1_time);
    /** UTF-8 text of an ASN1_STRING; empty when it cannot be converted */
    static std::string convertAsn1String(const void* asn1_string);
    /** One-line text of an X509_NAME */
    static std::string convertX509Name(const void* name);
    /** Texts of a STACK_OF(GENERAL_NAME), which is taken over and freed */
    static std::vector<std::string> convertGeneralNames(void* names);
    /** Fills the subject record from an X509_NAME */
    static void parseSubjectString(const void* name, Subject& subject);
    /** Fills the public-key fields from an EVP_PKEY; leaves them empty for a null key */
    void parsePublicKey(const void* key);

    bool m_is_valid;
    std::string m_pem;
    Subject m_subject;
    std::string m_subject_string;
    std::string m_signature_algo;
    std::string m_signature_hash;
    std::vector<uint8_t> m_public_key;
    std::string m_public_key_string;
    unsigned int m_public_key_size;
    std::string m_public_key_algo;
    std::string m_public_key_curve;
    Extensions m_extensions;
    std::vector<std::string> m_extension_names;
    void* m_openssl_object;
};

}  // namespace ocpp::x509

#endif  // OCPP_X509_X509_DOCUMENT_H
