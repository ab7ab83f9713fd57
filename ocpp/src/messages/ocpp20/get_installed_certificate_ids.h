#ifndef OCPP_MESSAGES_OCPP20_GET_INSTALLED_CERTIFICATE_IDS_H
#define OCPP_MESSAGES_OCPP20_GET_INSTALLED_CERTIFICATE_IDS_H

#include <vector>

#include "messages/ocpp20/certificate_converters.h"
#include "messages/ocpp20/message_rows.h"
#include "ocpp20/security_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct GetInstalledCertificateIdsReq {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::GetCertificateIdUseEnumType> certificateType;
};

struct GetInstalledCertificateIdsConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::GetInstalledCertificateStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
    std::vector<ocpp::types::ocpp20::CertificateHashDataChainType> certificateHashDataChain;
};

struct GetInstalledCertificateIdsReqRows {
    static auto rows() {
        using R = GetInstalledCertificateIdsReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::optionalEnumerations("certificateType", &R::certificateType,
                                                       t::GetCertificateIdUseEnumTypeHelper));
    }
};

struct GetInstalledCertificateIdsConfRows {
    static auto rows() {
        using R = GetInstalledCertificateIdsConf;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(),
            rows::enumeration("status", &R::status, t::GetInstalledCertificateStatusEnumTypeHelper),
            rows::object("statusInfo", &R::statusInfo, t::StatusInfoTypeRows::rows()),
            rows::optionalList("certificateHashDataChain", &R::certificateHashDataChain,
                               t::CertificateHashDataChainTypeRows::rows()));
    }
};

// clang-format off
class GetInstalledCertificateIdsReqConverter final : public RecordConverter20<GetInstalledCertificateIdsReq, GetInstalledCertificateIdsReqConverter, GetInstalledCertificateIdsReqRows> {};
class GetInstalledCertificateIdsConfConverter final : public RecordConverter20<GetInstalledCertificateIdsConf, GetInstalledCertificateIdsConfConverter, GetInstalledCertificateIdsConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_GET_INSTALLED_CERTIFICATE_IDS_H
