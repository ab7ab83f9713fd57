/*
 * Defines the CertificateSigned request, which delivers a certificate chain, and its status reply.
 * The request rows pair the chain with an optional use, the reply takes its layout from
 * statusRows, and RecordConverter20 joins each struct to its rows.
 */
#ifndef OCPP_MESSAGES_OCPP20_CERTIFICATE_SIGNED_H
#define OCPP_MESSAGES_OCPP20_CERTIFICATE_SIGNED_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/security_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct CertificateSignedReq {
    Optional<CustomDataType> customData;
    // The whole chain travels as one string, hence a larger size argument than the 5500 of the
    // certificate in Authorize.
    CiStringType<10000> certificateChain;
    // Optional lets a handler tell a request that names no use from one that names the zero
    // enumerator.
    Optional<ocpp::types::ocpp20::CertificateSigningUseEnumType> certificateType;
};

struct CertificateSignedConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::CertificateSignedStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct CertificateSignedReqRows {
    static auto rows() {
        using R = CertificateSignedReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(), rows::field("certificateChain", &R::certificateChain),
                            rows::enumeration("certificateType", &R::certificateType,
                                              t::CertificateSigningUseEnumTypeHelper));
    }
};

struct CertificateSignedConfRows {
    static auto rows() {
        // The helper passed here must belong to the enum type of the reply's status member, as it
        // supplies the texts for it.
        return statusRows<CertificateSignedConf>(ocpp::types::ocpp20::CertificateSignedStatusEnumTypeHelper);
    }
};

// clang-format off
class CertificateSignedReqConverter final : public RecordConverter20<CertificateSignedReq, CertificateSignedReqConverter, CertificateSignedReqRows> {};
class CertificateSignedConfConverter final : public RecordConverter20<CertificateSignedConf, CertificateSignedConfConverter, CertificateSignedConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_CERTIFICATE_SIGNED_H
