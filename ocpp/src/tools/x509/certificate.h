#ifndef OCPP_X509_CERTIFICATE_H
#define OCPP_X509_CERTIFICATE_H

#include "tools/x509/sha2.h"
#include "tools/x509/x509_document.h"

namespace ocpp::x509 {

class CertificateRequest;
class PrivateKey;

/** X.509 certificate, possibly followed by further PEM blocks (its chain) */
class Certificate : public X509Document {
public:
    explicit Certificate(const std::filesystem::path& path);
    explicit Certificate(const std::string& pem);
    /** Issues a certificate for the request, signed by the issuer's key */
    Certificate(const CertificateRequest& certificate_request, const Certificate& issuer,
                const PrivateKey& issuer_private_key, Sha2::Type sha, unsigned int days);
    /** Issues a self-signed certificate for the request */
    Certificate(const CertificateRequest& certificate_request, const PrivateKey& private_key, Sha2::Type sha,
                unsigned int days);
    Certificate(const Certificate& copy);
    Certificate(Certificate&& other) noexcept;
    Certificate& operator=(const Certificate& copy);
    Certificate& operator=(Certificate&& other) noexcept;
    ~Certificate() override;

    /** Verifies the certificate at the current time. Trust anchors are only the entries of
     *  the given list that are genuinely self-signed; the other entries of the list and the
     *  further certificates of this certificate's own PEM text serve as intermediates. */
    bool verify(const std::vector<Certificate>& ca_list) const;
    /** Same trust rules as verify(ca_list), with every validity checked at the given time */
    bool verify(const std::vector<Certificate>& ca_list, std::time_t at) const;

    /** Verifies a signature over a buffer with the certificate's public key */
    bool verify(const std::vector<uint8_t>& signature, const void* buffer, size_t size, Sha2::Type sha) const;

    /** Verifies a signature over a file's contents with the certificate's public key */
    bool verify(const std::vector<uint8_t>& signature, const std::string& filepath, Sha2::Type sha) const;

    const std::vector<std::string>& pemChain() const { return m_pem_chain; }
    const std::vector<Certificate>& certificateChain() const { return m_certificate_chain; }
    const std::vector<uint8_t>& serialNumber() const { return m_serial_number; }
    const std::string& serialNumberString() const { return m_serial_number_string; }
    const std::string& serialNumberHexString() const { return m_serial_number_hex_string; }
    std::time_t validityFrom() const { return m_validity_from; }
    std::time_t validityTo() const { return m_validity_to; }
    const Subject& issuer() const { return m_issuer; }
    const std::string& issuerString() const { return m_issuer_string; }
    const std::vector<uint8_t>& issuerDer() const { return m_issuer_der; }
    /** Issuer name equals the subject name and the signature verifies with the certificate's own key */
    bool isSelfSigned() const { return m_is_self_signed; }

private:
    void* loadX509(const std::string& pem) const;
    void readInfos();
    void extractPemChain();
    void convertCertificateRequest(const void* request, const void* issuer, const void* key, Sha2::Type sha,
                                   unsigned int days);
    void swap(Certificate& other) noexcept;

    static bool verify(const Certificate& certificate, const std::vector<Certificate>& ca_list, const std::time_t* at);

    std::vector<std::string> m_pem_chain;
    std::vector<Certificate> m_certificate_chain;
    std::vector<uint8_t> m_serial_number;
    std::string m_serial_number_string;
    std::string m_serial_number_hex_string;
    std::time_t m_validity_from;
    std::time_t m_validity_to;
    Subject m_issuer;
    std::string m_issuer_string;
    std::vector<uint8_t> m_issuer_der;
    bool m_is_self_signed;
};

}  // namespace ocpp::x509

#endif  // OCPP_X509_CERTIFICATE_H
