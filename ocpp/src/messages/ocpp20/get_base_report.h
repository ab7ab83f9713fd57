#ifndef OCPP_MESSAGES_OCPP20_GET_BASE_REPORT_H
#define OCPP_MESSAGES_OCPP20_GET_BASE_REPORT_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/device_model_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct GetBaseReportReq {
    Optional<CustomDataType> customData;
    int requestId = 0;
    ocpp::types::ocpp20::ReportBaseEnumType reportBase{};
};

struct GetBaseReportConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::GenericDeviceModelStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

class GetBaseReportReqConverter final : public MessageConverter<GetBaseReportReq, GetBaseReportReqConverter> {
public:
    static auto rows() {
        using R = GetBaseReportReq;
        return rows::record(
            customDataRow<R>(), rows::field("requestId", &R::requestId),
            rows::enumeration("reportBase", &R::reportBase, ocpp::types::ocpp20::ReportBaseEnumTypeHelper));
    }
};

class GetBaseReportConfConverter final
    : public MessageConverter<GetBaseReportConf, GetBaseReportConfConverter> {
public:
    static auto rows() {
        return statusRows<GetBaseReportConf>(ocpp::types::ocpp20::GenericDeviceModelStatusEnumTypeHelper);
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_GET_BASE_REPORT_H
