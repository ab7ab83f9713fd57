#ifndef OCPP_MESSAGES_OCPP20_GET_MONITORING_REPORT_H
#define OCPP_MESSAGES_OCPP20_GET_MONITORING_REPORT_H

#include <vector>

#include "messages/ocpp20/device_model_converters.h"
#include "messages/ocpp20/message_rows.h"
#include "ocpp20/monitoring_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct GetMonitoringReportReq {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::ComponentVariableType> componentVariable;
    int requestId = 0;
    std::vector<ocpp::types::ocpp20::MonitoringCriterionEnumType> monitoringCriteria;
};

struct GetMonitoringReportConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::GenericDeviceModelStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

class GetMonitoringReportReqConverter final
    : public MessageConverter<GetMonitoringReportReq, GetMonitoringReportReqConverter> {
public:
    static auto rows() {
        using R = GetMonitoringReportReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::optionalList("componentVariable", &R::componentVariable,
                                               t::ComponentVariableTypeRows::rows()),
                            rows::field("requestId", &R::requestId),
                            rows::optionalEnumerations("monitoringCriteria", &R::monitoringCriteria,
                                                       t::MonitoringCriterionEnumTypeHelper));
    }
};

class GetMonitoringReportConfConverter final
    : public MessageConverter<GetMonitoringReportConf, GetMonitoringReportConfConverter> {
public:
    static auto rows() {
        return statusRows<GetMonitoringReportConf>(
            ocpp::types::ocpp20::GenericDeviceModelStatusEnumTypeHelper);
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_GET_MONITORING_REPORT_H
