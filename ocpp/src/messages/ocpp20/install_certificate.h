#ifndef OCPP_MESSAGES_OCPP20_INSTALL_CERTIFICATE_H
#define OCPP_MESSAGES_OCPP20_INSTALL_CERTIFICATE_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/security_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct InstallCertificateReq {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::InstallCertificateUseEnumType certificateType{};
    CiStringType<5500> certificate;
};

struct InstallCertificateConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::InstallCertificateStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct InstallCertificateReqRows {
    static auto rows() {
        using R = InstallCertificateReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(),
            rows::enumeration("certificateType", &R::certificateType, t::InstallCertificateUseEnumTypeHelper),
            rows::field("certificate", &R::certificate));
    }
};

struct InstallCertificateConfRows {
    static auto rows() {
        return statusRows<InstallCertificateConf>(
            ocpp::types::ocpp20::InstallCertificateStatusEnumTypeHelper);
    }
};

// clang-format off
class InstallCertificateReqConverter final : public RecordConverter20<InstallCertificateReq, InstallCertificateReqConverter, InstallCertificateReqRows> {};
class InstallCertificateConfConverter final : public RecordConverter20<InstallCertificateConf, InstallCertificateConfConverter, InstallCertificateConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_INSTALL_CERTIFICATE_H
