#ifndef OCPP_TYPES_OCPP20_MONITORING_TYPES_H
#define OCPP_TYPES_OCPP20_MONITORING_TYPES_H

#include <vector>

#include "date_time.h"
#include "ocpp20/device_model_types.h"
#include "ocpp20/monitoring_enums.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Variable monitoring and events, members in JSON order

struct VariableMonitoringType {
    Optional<CustomDataType> customData;
    int id = 0;
    bool transaction = false;
    float value = 0.0f;
    MonitorEnumType type{};
    int severity = 0;
};

struct MonitoringDataType {
    Optional<CustomDataType> customData;
    ComponentType component;
    VariableType variable;
    std::vector<VariableMonitoringType> variableMonitoring;
};

struct SetMonitoringDataType {
    Optional<CustomDataType> customData;
    Optional<int> id;
    Optional<bool> transaction;
    float value = 0.0f;
    MonitorEnumType type{};
    int severity = 0;
    ComponentType component;
    VariableType variable;
};

struct SetMonitoringResultType {
    Optional<CustomDataType> customData;
    Optional<int> id;
    Optional<StatusInfoType> statusInfo;
    SetMonitoringStatusEnumType status{};
    MonitorEnumType type{};
    ComponentType component;
    VariableType variable;
    int severity = 0;
};

struct ClearMonitoringResultType {
    Optional<CustomDataType> customData;
    ClearMonitoringStatusEnumType status{};
    int id = 0;
    Optional<StatusInfoType> statusInfo;
};

struct EventDataType {
    Optional<CustomDataType> customData;
    int eventId = 0;
    DateTime timestamp;
    EventTriggerEnumType trigger{};
    Optional<int> cause;
    CiStringType<2500> actualValue;
    Optional<CiStringType<50>> techCode;
    Optional<CiStringType<500>> techInfo;
    Optional<bool> cleared;
    Optional<CiStringType<36>> transactionId;
    ComponentType component;
    Optional<int> variableMonitoringId;
    EventNotificationEnumType eventNotificationType{};
    VariableType variable;
};

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_MONITORING_TYPES_H
