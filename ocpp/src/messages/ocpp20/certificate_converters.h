/*
 * Maps the certificate hash records to JSON keys. The Rows structs are kept apart from the
 * converters so that messages can nest them: Authorize uses the OCSP rows, while
 * CustomerInformation and DeleteCertificate use the plain hash rows. The converters at the end
 * handle the same records on their own, so a change to a row reaches both uses.
 */
#ifndef OCPP_MESSAGES_OCPP20_CERTIFICATE_CONVERTERS_H
#define OCPP_MESSAGES_OCPP20_CERTIFICATE_CONVERTERS_H

#include "messages/ocpp20/common_converters.h"
#include "ocpp20/certificate_types.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

struct CertificateHashDataTypeRows {
    static auto rows() {
        using R = CertificateHashDataType;
        return rows::record(
            customDataRow<R>(),
            rows::enumeration("hashAlgorithm", &R::hashAlgorithm, HashAlgorithmEnumTypeHelper),
            rows::field("issuerNameHash", &R::issuerNameHash),
            rows::field("issuerKeyHash", &R::issuerKeyHash), rows::field("serialNumber", &R::serialNumber));
    }
};

// Repeats the hash rows and adds responderURL. Member pointers belong to one struct type, so the
// two tables are separate and a change to a common key has to be made in both.
struct OCSPRequestDataTypeRows {
    static auto rows() {
        using R = OCSPRequestDataType;
        return rows::record(
            customDataRow<R>(),
            rows::enumeration("hashAlgorithm", &R::hashAlgorithm, HashAlgorithmEnumTypeHelper),
            rows::field("issuerNameHash", &R::issuerNameHash),
            rows::field("issuerKeyHash", &R::issuerKeyHash), rows::field("serialNumber", &R::serialNumber),
            rows::field("responderURL", &R::responderURL));
    }
};

// Must stay below CertificateHashDataTypeRows: its rows() has a deduced return type, which the
// compiler has to see before the call.
struct CertificateHashDataChainTypeRows {
    static auto rows() {
        using R = CertificateHashDataChainType;
        // A record with two children yields one certificateHashData object and a
        // childCertificateHashData list of two elements, both built from the same rows.
        return rows::record(
            customDataRow<R>(),
            rows::object("certificateHashData", &R::certificateHashData, CertificateHashDataTypeRows::rows()),
            rows::enumeration("certificateType", &R::certificateType, GetCertificateIdUseEnumTypeHelper),
            rows::optionalList("childCertificateHashData", &R::childCertificateHashData,
                               CertificateHashDataTypeRows::rows()));
    }
};

// clang-format off
class CertificateHashDataTypeConverter final : public RecordConverter20<CertificateHashDataType, CertificateHashDataTypeConverter, CertificateHashDataTypeRows> {};
class OCSPRequestDataTypeConverter final : public RecordConverter20<OCSPRequestDataType, OCSPRequestDataTypeConverter, OCSPRequestDataTypeRows> {};
class CertificateHashDataChainTypeConverter final : public RecordConverter20<CertificateHashDataChainType, CertificateHashDataChainTypeConverter, CertificateHashDataChainTypeRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_CERTIFICATE_CONVERTERS_H
