#ifndef OCPP_MESSAGES_OCPP20_SET_MONITORING_LEVEL_H
#define OCPP_MESSAGES_OCPP20_SET_MONITORING_LEVEL_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/provisioning_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct SetMonitoringLevelReq {
    Optional<CustomDataType> customData;
    int severity = 0;
};

struct SetMonitoringLevelConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::GenericStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

class SetMonitoringLevelReqConverter final
    : public MessageConverter<SetMonitoringLevelReq, SetMonitoringLevelReqConverter> {
public:
    static auto rows() {
        return rows::record(customDataRow<SetMonitoringLevelReq>(),
                            rows::field("severity", &SetMonitoringLevelReq::severity));
    }
};

class SetMonitoringLevelConfConverter final
    : public MessageConverter<SetMonitoringLevelConf, SetMonitoringLevelConfConverter> {
public:
    static auto rows() {
        return statusRows<SetMonitoringLevelConf>(ocpp::types::ocpp20::GenericStatusEnumTypeHelper);
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_SET_MONITORING_LEVEL_H
