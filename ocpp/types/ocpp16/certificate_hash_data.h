#ifndef OCPP_TYPES_OCPP16_CERTIFICATEHASHDATA_H
#define OCPP_TYPES_OCPP16_CERTIFICATEHASHDATA_H

#include <vector>

#include "ci_string_type.h"
#include "ocpp16/security_enums.h"

namespace ocpp {
namespace types {
namespace ocpp16 {

/** @brief Identification of a certificate by its issuer's hashes and its serial number */
struct CertificateHashDataType {
    HashAlgorithmEnumType hashAlgorithm{};
    CiStringType<128> issuerNameHash;
    CiStringType<128> issuerKeyHash;
    CiStringType<40> serialNumber;
};

/** @brief Certificate identification plus the OCSP responder to ask about it */
struct OcspRequestDataType {
    HashAlgorithmEnumType hashAlgorithm{};
    CiStringType<128> issuerNameHash;
    CiStringType<128> issuerKeyHash;
    CiStringType<40> serialNumber;
    CiStringType<512> responderURL;
};

/** @brief Identification of a certificate and of its sub-CA certificates */
struct CertificateHashDataChainType {
    GetCertificateIdUseEnumType certificateType{};
    CertificateHashDataType certificateHashData;
    std::vector<CertificateHashDataType> childCertificateHashData;
};

}  // namespace ocpp16
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP16_CERTIFICATEHASHDATA_H
