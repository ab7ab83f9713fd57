#ifndef OCPP_MESSAGES_OCPP20_MONITORING_CONVERTERS_H
#define OCPP_MESSAGES_OCPP20_MONITORING_CONVERTERS_H

#include "messages/ocpp20/device_model_converters.h"
#include "ocpp20/monitoring_types.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

struct VariableMonitoringTypeRows {
    static auto rows() {
        using R = VariableMonitoringType;
        return rows::record(customDataRow<R>(), rows::field("id", &R::id),
                            rows::field("transaction", &R::transaction), rows::field("value", &R::value),
                            rows::enumeration("type", &R::type, MonitorEnumTypeHelper),
                            rows::field("severity", &R::severity));
    }
};

struct MonitoringDataTypeRows {
    static auto rows() {
        using R = MonitoringDataType;
        return rows::record(
            customDataRow<R>(), rows::object("component", &R::component, ComponentTypeRows::rows()),
            rows::object("variable", &R::variable, VariableTypeRows::rows()),
            rows::list("variableMonitoring", &R::variableMonitoring, VariableMonitoringTypeRows::rows()));
    }
};

struct SetMonitoringDataTypeRows {
    static auto rows() {
        using R = SetMonitoringDataType;
        return rows::record(customDataRow<R>(), rows::field("id", &R::id),
                            rows::field("transaction", &R::transaction), rows::field("value", &R::value),
                            rows::enumeration("type", &R::type, MonitorEnumTypeHelper),
                            rows::field("severity", &R::severity),
                            rows::object("component", &R::component, ComponentTypeRows::rows()),
                            rows::object("variable", &R::variable, VariableTypeRows::rows()));
    }
};

struct SetMonitoringResultTypeRows {
    static auto rows() {
        using R = SetMonitoringResultType;
        return rows::record(customDataRow<R>(), rows::field("id", &R::id),
                            rows::object("statusInfo", &R::statusInfo, StatusInfoTypeRows::rows()),
                            rows::enumeration("status", &R::status, SetMonitoringStatusEnumTypeHelper),
                            rows::enumeration("type", &R::type, MonitorEnumTypeHelper),
                            rows::object("component", &R::component, ComponentTypeRows::rows()),
                            rows::object("variable", &R::variable, VariableTypeRows::rows()),
                            rows::field("severity", &R::severity));
    }
};

struct ClearMonitoringResultTypeRows {
    static auto rows() {
        using R = ClearMonitoringResultType;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("status", &R::status, ClearMonitoringStatusEnumTypeHelper),
                            rows::field("id", &R::id),
                            rows::object("statusInfo", &R::statusInfo, StatusInfoTypeRows::rows()));
    }
};

struct EventDataTypeRows {
    static auto rows() {
        using R = EventDataType;
        return rows::record(
            customDataRow<R>(), rows::field("eventId", &R::eventId), rows::field("timestamp", &R::timestamp),
            rows::enumeration("trigger", &R::trigger, EventTriggerEnumTypeHelper),
            rows::field("cause", &R::cause), rows::field("actualValue", &R::actualValue),
            rows::field("techCode", &R::techCode), rows::field("techInfo", &R::techInfo),
            rows::field("cleared", &R::cleared), rows::field("transactionId", &R::transactionId),
            rows::object("component", &R::component, ComponentTypeRows::rows()),
            rows::field("variableMonitoringId", &R::variableMonitoringId),
            rows::enumeration("eventNotificationType", &R::eventNotificationType,
                              EventNotificationEnumTypeHelper),
            rows::object("variable", &R::variable, VariableTypeRows::rows()));
    }
};

// clang-format off
class VariableMonitoringTypeConverter final : public RecordConverter20<VariableMonitoringType, VariableMonitoringTypeConverter, VariableMonitoringTypeRows> {};
class MonitoringDataTypeConverter final : public RecordConverter20<MonitoringDataType, MonitoringDataTypeConverter, MonitoringDataTypeRows> {};
class SetMonitoringDataTypeConverter final : public RecordConverter20<SetMonitoringDataType, SetMonitoringDataTypeConverter, SetMonitoringDataTypeRows> {};
class SetMonitoringResultTypeConverter final : public RecordConverter20<SetMonitoringResultType, SetMonitoringResultTypeConverter, SetMonitoringResultTypeRows> {};
class ClearMonitoringResultTypeConverter final : public RecordConverter20<ClearMonitoringResultType, ClearMonitoringResultTypeConverter, ClearMonitoringResultTypeRows> {};
class EventDataTypeConverter final : public RecordConverter20<EventDataType, EventDataTypeConverter, EventDataTypeRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_MONITORING_CONVERTERS_H
