#ifndef OCPP_X509_CERTIFICATE_REQUEST_H
#define OCPP_X509_CERTIFICATE_REQUEST_H

#include "tools/x509/private_key.h"
#include "tools/x509/sha2.h"
#include "tools/x509/x509_document.h"

namespace ocpp::x509 {

/** PKCS#10 certificate signing request */
class CertificateRequest : public X509Document {
public:
    explicit CertificateRequest(const std::filesystem::path& path);
    explicit CertificateRequest(const std::string& pem);
    /** Creates a request for the subject, with the basic constraints and subject alternative
     *  names of the extensions, signed by the key with the digest */
    CertificateRequest(const Subject& subject, const Extensions& extensions, const PrivateKey& private_key,
                       Sha2::Type sha);
    CertificateRequest(const Subject& subject, const PrivateKey& private_key, Sha2::Type sha);
    CertificateRequest(const CertificateRequest& copy);
    CertificateRequest(CertificateRequest&& other) noexcept;
    CertificateRequest& operator=(const CertificateRequest& copy);
    CertificateRequest& operator=(CertificateRequest&& other) noexcept;
    ~CertificateRequest() override;

private:
    void readInfos();
    void create(const Subject& subject, const Extensions& extensions, const PrivateKey& private_key,
                Sha2::Type sha);
};

}  // namespace ocpp::x509

#endif  // OCPP_X509_CERTIFICATE_REQUEST_H
