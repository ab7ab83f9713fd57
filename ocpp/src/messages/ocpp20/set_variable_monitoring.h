#ifndef OCPP_MESSAGES_OCPP20_SET_VARIABLE_MONITORING_H
#define OCPP_MESSAGES_OCPP20_SET_VARIABLE_MONITORING_H

#include <vector>

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/monitoring_converters.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct SetVariableMonitoringReq {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::SetMonitoringDataType> setMonitoringData;
};

struct SetVariableMonitoringConf {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::SetMonitoringResultType> setMonitoringResult;
};

class SetVariableMonitoringReqConverter final
    : public MessageConverter<SetVariableMonitoringReq, SetVariableMonitoringReqConverter> {
public:
    static auto rows() {
        using R = SetVariableMonitoringReq;
        return rows::record(customDataRow<R>(),
                            rows::list("setMonitoringData", &R::setMonitoringData,
                                       ocpp::types::ocpp20::SetMonitoringDataTypeRows::rows()));
    }
};

class SetVariableMonitoringConfConverter final
    : public MessageConverter<SetVariableMonitoringConf, SetVariableMonitoringConfConverter> {
public:
    static auto rows() {
        using R = SetVariableMonitoringConf;
        return rows::record(customDataRow<R>(),
                            rows::list("setMonitoringResult", &R::setMonitoringResult,
                                       ocpp::types::ocpp20::SetMonitoringResultTypeRows::rows()));
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_SET_VARIABLE_MONITORING_H
