#ifndef OCPP_MESSAGES_OCPP20_GET_CERTIFICATE_STATUS_H
#define OCPP_MESSAGES_OCPP20_GET_CERTIFICATE_STATUS_H

#include "messages/ocpp20/certificate_converters.h"
#include "messages/ocpp20/message_rows.h"
#include "ocpp20/security_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

/** Received from the central system, never sent */
struct GetCertificateStatusReq {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::OCSPRequestDataType ocspRequestData;
};

struct GetCertificateStatusConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::GetCertificateStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
    Optional<CiStringType<5500>> ocspResult;
};

struct GetCertificateStatusReqRows {
    static auto rows() {
        using R = GetCertificateStatusReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(), rows::object("ocspRequestData", &R::ocspRequestData,
                                                             t::OCSPRequestDataTypeRows::rows()));
    }
};

struct GetCertificateStatusConfRows {
    static auto rows() {
        using R = GetCertificateStatusConf;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("status", &R::status, t::GetCertificateStatusEnumTypeHelper),
                            rows::object("statusInfo", &R::statusInfo, t::StatusInfoTypeRows::rows()),
                            rows::field("ocspResult", &R::ocspResult));
    }
};

// clang-format off
class GetCertificateStatusReqConverter final : public RecordConverter20<GetCertificateStatusReq, GetCertificateStatusReqConverter, GetCertificateStatusReqRows> {};
class GetCertificateStatusConfConverter final : public RecordConverter20<GetCertificateStatusConf, GetCertificateStatusConfConverter, GetCertificateStatusConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_GET_CERTIFICATE_STATUS_H
