#ifndef OCPP_TYPES_OCPP20_MONITORING_ENUMS_H
#define OCPP_TYPES_OCPP20_MONITORING_ENUMS_H

#include "ocpp20/enum_rows.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Variable monitoring and events: enumerations numbered by row position, and their text tables

#define OCPP20_MONITOR_ROWS(ROW)          \
    ROW(UpperThreshold, "UpperThreshold") \
    ROW(LowerThreshold, "LowerThreshold") \
    ROW(Delta, "Delta")                   \
    ROW(Periodic, "Periodic")             \
    ROW(PeriodicClockAligned, "PeriodicClockAligned")
OCPP20_ENUM_TYPE(Monitor, OCPP20_MONITOR_ROWS)

#define OCPP20_MONITORING_BASE_ROWS(ROW)  \
    ROW(All, "All")                       \
    ROW(FactoryDefault, "FactoryDefault") \
    ROW(HardWiredOnly, "HardWiredOnly")
OCPP20_ENUM_TYPE(MonitoringBase, OCPP20_MONITORING_BASE_ROWS)

#define OCPP20_MONITORING_CRITERION_ROWS(ROW)       \
    ROW(ThresholdMonitoring, "ThresholdMonitoring") \
    ROW(DeltaMonitoring, "DeltaMonitoring")         \
    ROW(PeriodicMonitoring, "PeriodicMonitoring")
OCPP20_ENUM_TYPE(MonitoringCriterion, OCPP20_MONITORING_CRITERION_ROWS)

#define OCPP20_SET_MONITORING_STATUS_ROWS(ROW)            \
    ROW(Accepted, "Accepted")                             \
    ROW(UnknownComponent, "UnknownComponent")             \
    ROW(UnknownVariable, "UnknownVariable")               \
    ROW(UnsupportedMonitorType, "UnsupportedMonitorType") \
    ROW(Rejected, "Rejected")                             \
    ROW(Duplicate, "Duplicate")
OCPP20_ENUM_TYPE(SetMonitoringStatus, OCPP20_SET_MONITORING_STATUS_ROWS)

#define OCPP20_CLEAR_MONITORING_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                    \
    ROW(Rejected, "Rejected")                    \
    ROW(NotFound, "NotFound")
OCPP20_ENUM_TYPE(ClearMonitoringStatus, OCPP20_CLEAR_MONITORING_STATUS_ROWS)

#define OCPP20_EVENT_NOTIFICATION_ROWS(ROW)             \
    ROW(HardWiredNotification, "HardWiredNotification") \
    ROW(HardWiredMonitor, "HardWiredMonitor")           \
    ROW(PreconfiguredMonitor, "PreconfiguredMonitor")   \
    ROW(CustomMonitor, "CustomMonitor")
OCPP20_ENUM_TYPE(EventNotification, OCPP20_EVENT_NOTIFICATION_ROWS)

#define OCPP20_EVENT_TRIGGER_ROWS(ROW) \
    ROW(Alerting, "Alerting")          \
    ROW(Delta, "Delta")                \
    ROW(Periodic, "Periodic")
OCPP20_ENUM_TYPE(EventTrigger, OCPP20_EVENT_TRIGGER_ROWS)

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_MONITORING_ENUMS_H
