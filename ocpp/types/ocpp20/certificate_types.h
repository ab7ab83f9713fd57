#ifndef OCPP_TYPES_OCPP20_CERTIFICATE_TYPES_H
#define OCPP_TYPES_OCPP20_CERTIFICATE_TYPES_H

#include <vector>

#include "ocpp20/common_types.h"
#include "ocpp20/security_enums.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Certificates named by the hashes of their issuer and their serial number, members in JSON
// order; the hash texts are kept as they arrive

struct CertificateHashDataType {
    Optional<CustomDataType> customData;
    HashAlgorithmEnumType hashAlgorithm{};
    CiStringType<128> issuerNameHash;
    CiStringType<128> issuerKeyHash;
    CiStringType<40> serialNumber;
};

struct OCSPRequestDataType {
    Optional<CustomDataType> customData;
    HashAlgorithmEnumType hashAlgorithm{};
    CiStringType<128> issuerNameHash;
    CiStringType<128> issuerKeyHash;
    CiStringType<40> serialNumber;
    CiStringType<512> responderURL;
};

struct CertificateHashDataChainType {
    Optional<CustomDataType> customData;
    CertificateHashDataType certificateHashData;
    GetCertificateIdUseEnumType certificateType{};
    std::vector<CertificateHashDataType> childCertificateHashData;
};

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_CERTIFICATE_TYPES_H
