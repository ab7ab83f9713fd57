#ifndef OCPP_MESSAGES_OCPP20_SET_MONITORING_BASE_H
#define OCPP_MESSAGES_OCPP20_SET_MONITORING_BASE_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/device_model_enums.h"
#include "ocpp20/monitoring_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct SetMonitoringBaseReq {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::MonitoringBaseEnumType monitoringBase{};
};

struct SetMonitoringBaseConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::GenericDeviceModelStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

class SetMonitoringBaseReqConverter final
    : public MessageConverter<SetMonitoringBaseReq, SetMonitoringBaseReqConverter> {
public:
    static auto rows() {
        using R = SetMonitoringBaseReq;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("monitoringBase", &R::monitoringBase,
                                              ocpp::types::ocpp20::MonitoringBaseEnumTypeHelper));
    }
};

class SetMonitoringBaseConfConverter final
    : public MessageConverter<SetMonitoringBaseConf, SetMonitoringBaseConfConverter> {
public:
    static auto rows() {
        return statusRows<SetMonitoringBaseConf>(ocpp::types::ocpp20::GenericDeviceModelStatusEnumTypeHelper);
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_SET_MONITORING_BASE_H
