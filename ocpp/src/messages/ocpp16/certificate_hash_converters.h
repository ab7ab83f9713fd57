/*
 * Lists, for three certificate records, which JSON member belongs to which record member, as the
 * input of RecordConverter. The rows of the plain hash record are used twice in the chain record,
 * so its class must stay defined first: the return type of rows() is deduced and known only after
 * its body. The OCSP request record spells out its own rows instead of reusing them.
 */
#ifndef OCPP_MESSAGES_OCPP16_CERTIFICATEHASHCONVERTERS_H
#define OCPP_MESSAGES_OCPP16_CERTIFICATEHASHCONVERTERS_H

#include "messages/record_converter.h"
#include "ocpp16/certificate_hash_data.h"

namespace ocpp {
namespace messages {
namespace ocpp16 {

/** @brief The key hash is written before the name hash */
class CertificateHashDataTypeConverter
    : public RecordConverter<ocpp::types::ocpp16::CertificateHashDataType, CertificateHashDataTypeConverter> {
public:
    static auto rows() {
        using R = ocpp::types::ocpp16::CertificateHashDataType;
        // Swapping the two issuer rows would change the order of the members written, not the
        // names they are written under.
        return rows::record(
            rows::enumeration("hashAlgorithm", &R::hashAlgorithm, ocpp::types::ocpp16::HashAlgorithmEnumTypeHelper),
            rows::field("issuerKeyHash", &R::issuerKeyHash), rows::field("issuerNameHash", &R::issuerNameHash),
            rows::field("serialNumber", &R::serialNumber));
    }
};

class OcspRequestDataTypeConverter
    : public RecordConverter<ocpp::types::ocpp16::OcspRequestDataType, OcspRequestDataTypeConverter> {
public:
    static auto rows() {
        using R = ocpp::types::ocpp16::OcspRequestDataType;
        // The first four rows match those of CertificateHashDataType but point into another record
        // type, so a change to one list does not reach the other.
        return rows::record(
            rows::enumeration("hashAlgorithm", &R::hashAlgorithm, ocpp::types::ocpp16::HashAlgorithmEnumTypeHelper),
            rows::field("issuerKeyHash", &R::issuerKeyHash), rows::field("issuerNameHash", &R::issuerNameHash),
            rows::field("serialNumber", &R::serialNumber), rows::field("responderURL", &R::responderURL));
    }
};

class CertificateHashDataChainTypeConverter
    : public RecordConverter<ocpp::types::ocpp16::CertificateHashDataChainType,
                             CertificateHashDataChainTypeConverter> {
public:
    static auto rows() {
        using R = ocpp::types::ocpp16::CertificateHashDataChainType;
        // Both hash members take the same rows, so a row added to CertificateHashDataTypeConverter
        // applies to the single object and to the list entries alike.
        return rows::record(rows::enumeration("certificateType", &R::certificateType,
                                              ocpp::types::ocpp16::GetCertificateIdUseEnumTypeHelper),
                            rows::object("certificateHashData", &R::certificateHashData,
                                         CertificateHashDataTypeConverter::rows()),
                            rows::list("childCertificateHashData", &R::childCertificateHashData,
                                       CertificateHashDataTypeConverter::rows()));
    }
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_CERTIFICATEHASHCONVERTERS_H
