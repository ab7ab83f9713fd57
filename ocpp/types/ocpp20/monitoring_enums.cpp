#include "ocpp20/monitoring_enums.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

OCPP20_ENUM_HELPER(Monitor, OCPP20_MONITOR_ROWS)
OCPP20_ENUM_HELPER(MonitoringBase, OCPP20_MONITORING_BASE_ROWS)
OCPP20_ENUM_HELPER(MonitoringCriterion, OCPP20_MONITORING_CRITERION_ROWS)
OCPP20_ENUM_HELPER(SetMonitoringStatus, OCPP20_SET_MONITORING_STATUS_ROWS)
OCPP20_ENUM_HELPER(ClearMonitoringStatus, OCPP20_CLEAR_MONITORING_STATUS_ROWS)
OCPP20_ENUM_HELPER(EventNotification, OCPP20_EVENT_NOTIFICATION_ROWS)
OCPP20_ENUM_HELPER(EventTrigger, OCPP20_EVENT_TRIGGER_ROWS)

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp
