#ifndef OCPP_MESSAGES_OCPP20_GET_15118_EV_CERTIFICATE_H
#define OCPP_MESSAGES_OCPP20_GET_15118_EV_CERTIFICATE_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/security_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

/** Received from the central system, never sent */
struct Get15118EVCertificateReq {
    Optional<CustomDataType> customData;
    CiStringType<50> iso15118SchemaVersion;
    ocpp::types::ocpp20::CertificateActionEnumType action{};
    CiStringType<5600> exiRequest;
};

struct Get15118EVCertificateConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::Iso15118EVCertificateStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
    CiStringType<5600> exiResponse;
};

struct Get15118EVCertificateReqRows {
    static auto rows() {
        using R = Get15118EVCertificateReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::field("iso15118SchemaVersion", &R::iso15118SchemaVersion),
                            rows::enumeration("action", &R::action, t::CertificateActionEnumTypeHelper),
                            rows::field("exiRequest", &R::exiRequest));
    }
};

struct Get15118EVCertificateConfRows {
    static auto rows() {
        using R = Get15118EVCertificateConf;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(),
            rows::enumeration("status", &R::status, t::Iso15118EVCertificateStatusEnumTypeHelper),
            rows::object("statusInfo", &R::statusInfo, t::StatusInfoTypeRows::rows()),
            rows::field("exiResponse", &R::exiResponse));
    }
};

// clang-format off
class Get15118EVCertificateReqConverter final : public RecordConverter20<Get15118EVCertificateReq, Get15118EVCertificateReqConverter, Get15118EVCertificateReqRows> {};
class Get15118EVCertificateConfConverter final : public RecordConverter20<Get15118EVCertificateConf, Get15118EVCertificateConfConverter, Get15118EVCertificateConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_GET_15118_EV_CERTIFICATE_H
