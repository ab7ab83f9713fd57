#ifndef OCPP_MESSAGES_OCPP20_SIGN_CERTIFICATE_H
#define OCPP_MESSAGES_OCPP20_SIGN_CERTIFICATE_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/provisioning_enums.h"
#include "ocpp20/security_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct SignCertificateReq {
    Optional<CustomDataType> customData;
    CiStringType<5500> csr;
    Optional<ocpp::types::ocpp20::CertificateSigningUseEnumType> certificateType;
};

struct SignCertificateConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::GenericStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct SignCertificateReqRows {
    static auto rows() {
        using R = SignCertificateReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(), rows::field("csr", &R::csr),
                            rows::enumeration("certificateType", &R::certificateType,
                                              t::CertificateSigningUseEnumTypeHelper));
    }
};

struct SignCertificateConfRows {
    static auto rows() {
        return statusRows<SignCertificateConf>(ocpp::types::ocpp20::GenericStatusEnumTypeHelper);
    }
};

// clang-format off
class SignCertificateReqConverter final : public RecordConverter20<SignCertificateReq, SignCertificateReqConverter, SignCertificateReqRows> {};
class SignCertificateConfConverter final : public RecordConverter20<SignCertificateConf, SignCertificateConfConverter, SignCertificateConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_SIGN_CERTIFICATE_H
